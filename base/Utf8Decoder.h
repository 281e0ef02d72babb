// Utf8Decoder: the validating UTF-8 decoder, which says why a sequence is not valid,
// and the validity checks built on it. Used to check text that comes from outside
// (WebSocket text frames, names and settings) and by the checked converters.
//
// A valid sequence is the shortest encoding of a code point up to U+10FFFF that is not
// a surrogate. The decoder reads nothing at or beyond `end`.
//
// Thread-safety: pure functions.
#ifndef VELL_BASE_UTF8DECODER_H_
#define VELL_BASE_UTF8DECODER_H_

#include <cstddef>
#include <cstdint>

namespace Vell::Utf8 {

enum DecodeStatus : int32_t {
  kDecoded = 0,              // the cursor is behind the code point
  kTruncated = 1,            // the range ended inside a sequence, or was empty
  kInvalidLead = 2,          // a continuation byte (0x80-0xBF) or 0xF8-0xFF
  kMissingContinuation = 3,  // a byte other than 0x80-0xBF where one was needed
  kOverlong = 4,             // more bytes than the code point needs
  kInvalidCodePoint = 5,     // a surrogate (U+D800-U+DFFF) or above U+10FFFF
};

// The length of the sequence a lead byte starts (1 to 4) and the lead's payload bits;
// 0 for a byte that cannot start one (a continuation byte, or 0xF8-0xFF).
inline size_t SequenceLength(uint32_t lead, uint32_t* payload) {
  if (lead < 0x80) {
    *payload = lead;
    return 1;
  }
  if ((lead & 0xE0) == 0xC0) {
    *payload = lead & 0x1F;
    return 2;
  }
  if ((lead & 0xF0) == 0xE0) {
    *payload = lead & 0x0F;
    return 3;
  }
  if ((lead & 0xF8) == 0xF0) {
    *payload = lead & 0x07;
    return 4;
  }
  return 0;
}

// Decodes the sequence at cursor. On kDecoded stores the code point (when codePoint
// is not null) and moves the cursor behind the sequence; on any other status the
// cursor stays at the start of the offending sequence.
inline int32_t DecodeCodePoint(const char*& cursor, const char* end, uint32_t* codePoint) {
  if (cursor >= end) return kTruncated;
  const auto* bytes = reinterpret_cast<const unsigned char*>(cursor);
  const size_t available = static_cast<size_t>(end - cursor);
  uint32_t value;
  const size_t length = SequenceLength(bytes[0], &value);
  if (length == 0) return kInvalidLead;
  for (size_t i = 1; i < length; ++i) {
    if (i >= available) return kTruncated;
    uint32_t next = bytes[i];
    if ((next & 0xC0) != 0x80) return kMissingContinuation;
    value = (value << 6) | (next & 0x3F);
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return kInvalidCodePoint;
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length]) return kOverlong;
  if (codePoint) *codePoint = value;
  cursor += length;
  return kDecoded;
}

}  // namespace Vell::Utf8

namespace Vell::Text {

// True when the range is valid UTF-8 to its end (an empty range is).
bool IsValidUtf8(const char* data, uint32_t size);
// IsValidUtf8 over the text without its NUL; false for null.
bool IsValidUtf8CString(const char* text);

}  // namespace Vell::Text

#endif  // VELL_BASE_UTF8DECODER_H_
