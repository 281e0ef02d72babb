#include "base/TextConverter.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <cuchar>
#include <new>

#include "base/Utf8Decoder.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Vell {

namespace {

// Texts of this many units or more are refused: their converted size could not be
// counted without wrapping.
constexpr size_t kMaxUnits = SIZE_MAX / 4;

template <typename Unit>
bool IsErrorText(const std::basic_string<Unit>& text) {
  if (text.size() != Text::kConversionErrorText.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != static_cast<Unit>(Text::kConversionErrorText[i])) return false;
  }
  return true;
}

template <typename Unit>
std::basic_string<Unit> Checked(std::basic_string<Unit>&& result) {
  if (IsErrorText(result)) result.clear();
  return std::move(result);
}

// How many of the 16 bytes at in are ASCII before the first that is not, having
// widened all 16 into out (the caller only keeps that many). Needs 16 bytes of input and
// 16 units of room.
template <typename Unit>
inline size_t WidenAsciiBlock(const unsigned char* in, Unit* out) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  unsigned high = static_cast<unsigned>(_mm_movemask_epi8(bytes));
  __m128i low = _mm_unpacklo_epi8(bytes, zero);
  __m128i highHalf = _mm_unpackhi_epi8(bytes, zero);
  if constexpr (sizeof(Unit) == 2) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), highHalf);
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(low, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(low, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpacklo_epi16(highHalf, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm_unpackhi_epi16(highHalf, zero));
  }
  return high == 0 ? 16 : static_cast<size_t>(__builtin_ctz(high));
#else
  size_t run = 0;
  while (run < 16 && in[run] < 0x80) {
    out[run] = in[run];
    ++run;
  }
  return run;
#endif
}

// UTF-8 to UTF-16 or UTF-32; false on the first invalid sequence. The rules are those
// of Utf8::DecodeCodePoint, written out per sequence length for speed.
template <typename Unit>
bool DecodeAll(const char* data, size_t size, std::basic_string<Unit>& out) {
  out.clear();
  if (size == 0) return true;
  if (size > kMaxUnits) return false;
  // Never more units than bytes.
  out.resize(size);
  Unit* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  const auto* end = p + size;
  auto fail = [&out] {
    out.clear();
    return false;
  };
  while (p < end) {
    uint32_t lead = *p;
    if (lead < 0x80) {
      if (end - p >= 16) {
        size_t run = WidenAsciiBlock(p, o);
        p += run;
        o += run;
      } else {
        *o++ = static_cast<Unit>(lead);
        ++p;
      }
      continue;
    }
    const size_t available = static_cast<size_t>(end - p);
    // Away from the end, the sequence's bytes are read as one little-endian word and
    // their continuation marks checked together.
    uint32_t word;
    if (available >= 4) {
      std::memcpy(&word, p, 4);
    } else {
      word = lead;
      for (size_t i = 1; i < available; ++i) word |= uint32_t{p[i]} << (8 * i);
    }
    uint32_t codePoint;
    if (lead >= 0xC2 && lead <= 0xDF) {
      // Alphabetic scripts other than Latin come as runs of two-byte sequences: four
      // at a time while eight bytes hold four of them, each 16-bit lane of the word a
      // lead (not an overlong one) and its continuation byte.
      if (available >= 8) {
        uint64_t block;
        std::memcpy(&block, p, 8);
        if ((block & 0xC0E0C0E0C0E0C0E0ull) == 0x80C080C080C080C0ull &&
            (((block & 0x001E001E001E001Eull) + 0x7FFF7FFF7FFF7FFFull) &
             0x8000800080008000ull) == 0x8000800080008000ull) {
          uint64_t units = ((block & 0x001F001F001F001Full) << 6) |
                           ((block >> 8) & 0x003F003F003F003Full);
          if constexpr (sizeof(Unit) == 2) {
            std::memcpy(o, &units, 8);
          } else {
            for (int i = 0; i < 4; ++i) o[i] = static_cast<Unit>((units >> (16 * i)) & 0xFFFF);
          }
          o += 4;
          p += 8;
          continue;
        }
      }
      if (available < 2 || (word & 0xC000) != 0x8000) return fail();
      codePoint = ((lead & 0x1F) << 6) | ((word >> 8) & 0x3F);
      // A second one from the same word when it is there.
      if (available >= 4 && (word & 0xC0E00000) == 0x80C00000 && (word & 0x001E0000) != 0) {
        o[0] = static_cast<Unit>(codePoint);
        o[1] = static_cast<Unit>(((word >> 10) & 0x7C0) | ((word >> 24) & 0x3F));
        o += 2;
        p += 4;
        continue;
      }
      p += 2;
    } else if ((lead & 0xF0) == 0xE0) {
      if (available < 3 || (word & 0xC0C000) != 0x808000) return fail();
      codePoint = ((lead & 0x0F) << 12) | (((word >> 8) & 0x3F) << 6) | ((word >> 16) & 0x3F);
      if (codePoint < 0x800 || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return fail();
      p += 3;
      // Likewise for runs of three-byte sequences (most East Asian text).
      if (available >= 7 && (p[0] & 0xF0) == 0xE0) {
        uint32_t next;
        std::memcpy(&next, p, 4);
        uint32_t second = ((next & 0x0F) << 12) | (((next >> 8) & 0x3F) << 6) |
                          ((next >> 16) & 0x3F);
        if ((next & 0xC0C000) == 0x808000 && second >= 0x800 &&
            (second < 0xD800 || second > 0xDFFF)) {
          o[0] = static_cast<Unit>(codePoint);
          o[1] = static_cast<Unit>(second);
          o += 2;
          p += 3;
          continue;
        }
      }
    } else if ((lead & 0xF8) == 0xF0) {
      if (available < 4 || (word & 0xC0C0C000) != 0x80808000) return fail();
      codePoint = ((lead & 0x07) << 18) | (((word >> 8) & 0x3F) << 12) |
                  (((word >> 16) & 0x3F) << 6) | ((word >> 24) & 0x3F);
      if (codePoint < 0x10000 || codePoint > 0x10FFFF) return fail();
      p += 4;
      if constexpr (sizeof(Unit) == 2) {
        *o++ = static_cast<Unit>(0xD7C0 + (codePoint >> 10));
        *o++ = static_cast<Unit>(0xDC00 + (codePoint & 0x3FF));
        continue;
      }
    } else {
      // Continuation bytes, the overlong leads 0xC0 and 0xC1, and 0xF8 to 0xFF.
      return fail();
    }
    *o++ = static_cast<Unit>(codePoint);
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return true;
}

inline char* PutUtf8(uint32_t codePoint, char* o) {
  if (codePoint < 0x80) {
    *o++ = static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    *o++ = static_cast<char>(0xC0 | (codePoint >> 6));
    *o++ = static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    *o++ = static_cast<char>(0xE0 | (codePoint >> 12));
    *o++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | (codePoint >> 18));
    *o++ = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    *o++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (codePoint & 0x3F));
  }
  return o;
}

// A two- or three-byte sequence as a little-endian word, first byte lowest.
inline uint32_t TwoBytes(uint32_t unit) {
  return (0xC0 | (unit >> 6)) | ((0x80 | (unit & 0x3F)) << 8);
}
inline uint32_t ThreeBytes(uint32_t unit) {
  return (0xE0 | (unit >> 12)) | ((0x80 | ((unit >> 6) & 0x3F)) << 8) |
         ((0x80 | (unit & 0x3F)) << 16);
}

// UTF-16 to UTF-8; false on a surrogate that is not part of a pair.
bool EncodeAll(const char16_t* data, size_t size, std::string& out) {
  out.clear();
  if (size == 0) return true;
  if (size > kMaxUnits) return false;
  // At most three bytes per unit (a pair of units makes four), and two bytes of room
  // for writing three-byte sequences in wider stores.
  out.resize(size * 3 + 2);
  char* o = out.data();
  const char16_t* in = data;
  const char16_t* end = data + size;
  while (in < end) {
    uint32_t unit = *in;
    if (unit < 0x80) {
#if defined(__SSE2__)
      if (end - in >= 8) {
        // Narrows all eight units and keeps those before the first above 0x7F.
        __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(-128)),
                                        _mm_setzero_si128());
        unsigned notAscii = ~static_cast<unsigned>(_mm_movemask_epi8(ascii)) & 0xFFFF;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(units, units));
        size_t run = notAscii == 0 ? 8 : static_cast<size_t>(__builtin_ctz(notAscii)) / 2;
        in += run;
        o += run;
        continue;
      }
#endif
      *o++ = static_cast<char>(unit);
      ++in;
      continue;
    }
    if (unit < 0x800 && end - in >= 4) {
      // Four units of a run of two-byte characters at a time: every 16-bit lane below
      // 0x800 and not below 0x80 becomes its two bytes in place.
      uint64_t block;
      std::memcpy(&block, in, 8);
      if ((block & 0xF800F800F800F800ull) == 0 &&
          (((block & 0x0780078007800780ull) + 0x7FFF7FFF7FFF7FFFull) &
           0x8000800080008000ull) == 0x8000800080008000ull) {
        uint64_t bytes = 0x80C080C080C080C0ull | ((block >> 6) & 0x001F001F001F001Full) |
                         ((block & 0x003F003F003F003Full) << 8);
        std::memcpy(o, &bytes, 8);
        o += 8;
        in += 4;
        continue;
      }
    }
    ++in;
    if (unit < 0x800) {
      uint32_t bytes = TwoBytes(unit);
      // Runs of two-byte characters are written two at a time.
      if (in < end && *in >= 0x80 && *in < 0x800) {
        bytes |= TwoBytes(*in++) << 16;
        std::memcpy(o, &bytes, 4);
        o += 4;
      } else {
        std::memcpy(o, &bytes, 2);
        o += 2;
      }
    } else if (unit < 0xD800 || unit > 0xDFFF) {
      uint64_t bytes = ThreeBytes(unit);
      // Likewise runs of three-byte characters, in one eight-byte store.
      if (in < end && *in >= 0x800 && (*in < 0xD800 || *in > 0xDFFF)) {
        bytes |= uint64_t{ThreeBytes(*in++)} << 24;
        std::memcpy(o, &bytes, 8);
        o += 6;
      } else {
        std::memcpy(o, &bytes, 4);
        o += 3;
      }
    } else if (unit <= 0xDBFF && in < end && *in >= 0xDC00 && *in <= 0xDFFF) {
      uint32_t low = *in++;
      o = PutUtf8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), o);
    } else {
      out.clear();
      return false;
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return true;
}

bool EncodeUtf32(const char32_t* data, size_t size, std::string& out) {
  out.clear();
  if (size > kMaxUnits) return false;
  out.resize(size * 4);
  char* o = out.data();
  for (size_t i = 0; i < size; ++i) {
    uint32_t codePoint = data[i];
    if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      out.clear();
      return false;
    }
    o = PutUtf8(codePoint, o);
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return true;
}

size_t Utf16Length(const char16_t* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

}  // namespace

namespace Text {

std::u16string Utf8ToWide(const std::string& text) {
  std::u16string out;
  DecodeAll(text.data(), text.size(), out);
  return Checked(std::move(out));
}

std::u16string Utf8CStringToWide(const char* text) {
  std::u16string out;
  if (text) DecodeAll(text, std::strlen(text), out);
  return Checked(std::move(out));
}

std::string WideToUtf8(const char16_t* text) {
  std::string out;
  if (text) EncodeAll(text, Utf16Length(text), out);
  return Checked(std::move(out));
}

std::string WideStringToUtf8(const std::u16string& text) {
  std::string out;
  EncodeAll(text.data(), text.size(), out);
  return Checked(std::move(out));
}

std::u32string Utf8ToUtf32(const std::string& text) {
  std::u32string out;
  DecodeAll(text.data(), text.size(), out);
  return Checked(std::move(out));
}

std::u32string Utf8CStringToUtf32(const char* text) {
  std::u32string out;
  if (text) DecodeAll(text, std::strlen(text), out);
  return Checked(std::move(out));
}

std::string Utf32ToUtf8(const std::u32string& text) {
  std::string out;
  size_t length = 0;
  while (length < text.size() && text[length] != 0) ++length;
  EncodeUtf32(text.data(), length, out);
  return Checked(std::move(out));
}

std::string WideToUtf8Checked(const std::string& text) {
  std::u16string wide = Utf8ToWide(text);
  std::string out;
  std::mbstate_t state{};
  char bytes[MB_LEN_MAX];
  const char16_t* cursor = wide.data();
  const char16_t* end = cursor + wide.size();
  while (cursor < end) {
    char32_t codePoint = *cursor++;
    if (codePoint >= 0xD800 && codePoint <= 0xDBFF && cursor < end) {
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (*cursor++ - 0xDC00);
    }
    size_t written = std::c32rtomb(bytes, codePoint, &state);
    if (written == static_cast<size_t>(-1)) return std::string();
    out.append(bytes, written);
  }
  return Checked(std::move(out));
}

}  // namespace Text

TextConverter::Pointer TextConverter::Create() {
  return Pointer(new (std::nothrow) TextConverter, &TextConverter::Destroy);
}

void TextConverter::Destroy(TextConverter* converter) { delete converter; }

std::u16string TextConverter::Utf8ToWide(const std::string& text) const {
  return Text::Utf8ToWide(text);
}

std::string TextConverter::WideToUtf8(const char16_t* text) const {
  return Text::WideToUtf8(text);
}

std::string TextConverter::WideStringToUtf8(const std::u16string& text) const {
  return Text::WideStringToUtf8(text);
}

}  // namespace Vell
