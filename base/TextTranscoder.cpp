/*
 * Converts between UTF-8 and UTF-16 leniently: malformed input is carried through as code points
 * instead of stopping the conversion. Each conversion decodes one code point at a time, advancing
 * a cursor, and passes the encoded units to a string or a BufferWriter. The sized conversions run
 * the same loop twice, first without a buffer to count the units and then into a string of exactly
 * that size.
 */
#include "base/TextTranscoder.h"

#include <cstring>

#include "base/Utf8Decoder.h"

namespace Vell::Text {

namespace {

// Stores units under the buffer rule: past the capacity, into the last slot.
template <typename Unit>
class BufferWriter {
 public:
  BufferWriter(Unit* buffer, int32_t capacity)
      : buffer_(capacity > 0 ? buffer : nullptr),
        capacity_(capacity > 0 ? static_cast<size_t>(capacity) : 0) {}

  // Without a buffer this only counts. With one, the count stops at the capacity and later units
  // overwrite the last slot: capacity 3 and units a, b, c, d, e leave a, b, e and a count of 3.
  void Put(Unit unit) {
    if (!buffer_) {
      ++count_;
    } else if (count_ < capacity_) {
      buffer_[count_++] = unit;
    } else {
      buffer_[capacity_ - 1] = unit;
    }
  }
  size_t Count() const { return count_; }

 private:
  Unit* buffer_;
  size_t capacity_;
  size_t count_ = 0;
};

size_t SourceLength(const char* source, uint32_t length) {
  // The terminator is counted as part of the source, so it is converted too and appears in the
  // output and its count: "abc" gives 4.
  return length == kNulTerminated ? std::strlen(source) + 1 : length;
}

size_t SourceLength(const char16_t* source, uint32_t length) {
  if (length != kNulTerminated) return length;
  size_t units = 0;
  while (source[units] != 0) ++units;
  return units + 1;
}

// One code point from a UTF-16 range: a high surrogate followed by a low one makes a
// pair; any other surrogate stands for itself.
uint32_t DecodeUtf16(const char16_t*& cursor, const char16_t* end) {
  uint32_t unit = *cursor++;
  if (unit >= 0xD800 && unit <= 0xDBFF && cursor < end && *cursor >= 0xDC00 &&
      *cursor <= 0xDFFF) {
    uint32_t low = *cursor++;
    // For example, 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  return unit;
}

// An unpaired surrogate takes the three-byte branch like any other value of that size: 0xD800
// becomes ED A0 80.
template <typename Put>
void PutUtf8(uint32_t codePoint, Put&& put) {
  if (codePoint < 0x80) {
    put(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    put(static_cast<char>(0xC0 | (codePoint >> 6)));
    put(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    put(static_cast<char>(0xE0 | (codePoint >> 12)));
    put(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    put(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    put(static_cast<char>(0xF0 | (codePoint >> 18)));
    put(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    put(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    put(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

}  // namespace

// Reads the lead byte unconditionally, so the cursor must be before `end`.
uint32_t DecodeUtf8(const char*& cursor, const char* end) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(cursor);
  const uint32_t lead = bytes[0];
  uint32_t value;
  const size_t length = Utf8::SequenceLength(lead, &value);
  // A byte that starts no sequence, or a sequence cut off by `end`, yields the byte's own value
  // and advances by one, so the caller's loop always makes progress.
  if (length == 0 || static_cast<size_t>(end - cursor) < length) {
    ++cursor;
    return lead;
  }
  for (size_t i = 1; i < length; ++i) value = (value << 6) | (bytes[i] & 0x3F);
  cursor += length;
  return value;
}

// Appends to `output`, keeping what it already holds.
void EncodeUtf8(const char16_t* begin, const char16_t* end, std::string& output) {
  while (begin < end) {
    PutUtf8(DecodeUtf16(begin, end), [&output](char byte) { output.push_back(byte); });
  }
}

size_t Utf8ToUtf16Buffer(const char* source, uint32_t length, char16_t* buffer,
                         int32_t capacity) {
  if (!source) return 0;
  const char* cursor = source;
  const char* end = source + SourceLength(source, length);
  BufferWriter<char16_t> writer(buffer, capacity);
  while (cursor < end) {
    uint32_t codePoint = DecodeUtf8(cursor, end);
    if (codePoint < 0x10000) {
      writer.Put(static_cast<char16_t>(codePoint));
    } else {
      // 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 offset in the same addition:
      // 0x1F600 >> 10 is 0x7D, giving 0xD83D, and the low half is 0xDC00 + 0x200 = 0xDE00.
      writer.Put(static_cast<char16_t>(0xD7C0 + (codePoint >> 10)));
      writer.Put(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    }
  }
  return writer.Count();
}

size_t Utf16ToUtf8Buffer(const char16_t* source, uint32_t length, char* buffer,
                         int32_t capacity) {
  if (!source) return 0;
  const char16_t* cursor = source;
  const char16_t* end = source + SourceLength(source, length);
  BufferWriter<char> writer(buffer, capacity);
  while (cursor < end) {
    PutUtf8(DecodeUtf16(cursor, end), [&writer](char byte) { writer.Put(byte); });
  }
  return writer.Count();
}

size_t Utf8ToWideSized(const char* source, uint32_t length, std::u16string& out) {
  size_t count = Utf8ToUtf16Buffer(source, length, nullptr, 0);
  // The second pass takes its capacity as an int32_t, so a larger count could not be passed on.
  if (count > static_cast<size_t>(INT32_MAX)) {
    out.clear();
    return 0;
  }
  out.resize(count);
  if (count > 0) Utf8ToUtf16Buffer(source, length, out.data(), static_cast<int32_t>(count));
  return count;
}

size_t Utf8ToWideInto(const std::string& source, std::u16string& out) {
  // A size equal to kNulTerminated would be taken as a request to search for the NUL, so sizes
  // from there up are refused.
  if (source.size() >= kNulTerminated) {
    out.clear();
    return 0;
  }
  return Utf8ToWideSized(source.data(), static_cast<uint32_t>(source.size()), out);
}

size_t Utf8CStringToWideInto(const char* source, std::u16string& out) {
  size_t length = source ? std::strlen(source) : 0;
  if (length >= kNulTerminated) {
    out.clear();
    return 0;
  }
  // The length is passed explicitly, so the terminator does not end up in `out`; a null source
  // gives an empty result.
  return Utf8ToWideSized(source ? source : "", static_cast<uint32_t>(length), out);
}

}  // namespace Vell::Text

