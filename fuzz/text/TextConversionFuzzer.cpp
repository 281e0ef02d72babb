// Arbitrary bytes through every text converter, as UTF-8 and as UTF-16. Beyond not
// crashing or reading outside the input, the converters must agree with each other:
// the validator and the checked converters accept the same texts, accepted texts
// round-trip unchanged, and the unchecked transcoder's count matches what it writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/TextConverter.h"
#include "base/TextTranscoder.h"
#include "base/Utf8Decoder.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  // A copy of exactly the input's size, so that the sanitizer sees any overread.
  std::unique_ptr<char[]> bytes(new char[size ? size : 1]);
  if (size) std::memcpy(bytes.get(), data, size);
  const std::string text(bytes.get(), size);
  const bool errorText = text == Vell::Text::kConversionErrorText;

  const bool valid = Vell::Text::IsValidUtf8(bytes.get(), static_cast<uint32_t>(size));
  const std::u16string wide = Vell::Text::Utf8ToWide(text);
  const std::u32string utf32 = Vell::Text::Utf8ToUtf32(text);
  if (size > 0 && !errorText) {
    Check(valid == !wide.empty());
    Check(valid == !utf32.empty());
  }
  if (valid && !errorText) {
    Check(Vell::Text::WideStringToUtf8(wide) == text);
    Check(Vell::Text::Utf32ToUtf8(utf32) == text || text.find('\0') != std::string::npos);
  }

  // The decoder walks the whole input when it is valid, and stops without moving
  // otherwise.
  const char* cursor = bytes.get();
  const char* end = bytes.get() + size;
  int32_t status = Vell::Utf8::kDecoded;
  while (cursor < end) {
    const char* before = cursor;
    uint32_t codePoint = 0;
    status = Vell::Utf8::DecodeCodePoint(cursor, end, &codePoint);
    if (status != Vell::Utf8::kDecoded) {
      Check(cursor == before);
      break;
    }
    Check(cursor > before && cursor <= before + 4 && codePoint <= 0x10FFFF);
  }
  Check(valid == (status == Vell::Utf8::kDecoded));

  // The unchecked transcoder: counting agrees with writing, and a small buffer is
  // never overrun.
  const size_t units = Vell::Text::Utf8ToUtf16Buffer(bytes.get(), static_cast<uint32_t>(size),
                                                     nullptr, 0);
  Check(units <= size);
  std::unique_ptr<char16_t[]> buffer(new char16_t[units + 1]);
  Check(Vell::Text::Utf8ToUtf16Buffer(bytes.get(), static_cast<uint32_t>(size), buffer.get(),
                                      static_cast<int32_t>(units + 1)) == units);
  char16_t small[3];
  Check(Vell::Text::Utf8ToUtf16Buffer(bytes.get(), static_cast<uint32_t>(size), small, 3) ==
        (units < 3 ? units : 3));

  // The same bytes as UTF-16 units, in a block of exactly their size.
  const size_t wideUnits = size / 2;
  std::unique_ptr<char16_t[]> units16(new char16_t[wideUnits ? wideUnits : 1]);
  if (wideUnits) std::memcpy(units16.get(), data, wideUnits * 2);
  const std::u16string asWide(units16.get(), wideUnits);
  const std::string narrowed = Vell::Text::WideStringToUtf8(asWide);
  if (!narrowed.empty()) Check(Vell::Text::Utf8ToWide(narrowed) == asWide);
  const size_t utf8Bytes = Vell::Text::Utf16ToUtf8Buffer(
      units16.get(), static_cast<uint32_t>(wideUnits), nullptr, 0);
  std::unique_ptr<char[]> out(new char[utf8Bytes + 1]);
  Check(Vell::Text::Utf16ToUtf8Buffer(units16.get(), static_cast<uint32_t>(wideUnits),
                                      out.get(), static_cast<int32_t>(utf8Bytes + 1)) ==
        utf8Bytes);
  std::string encoded;
  Vell::Text::EncodeUtf8(units16.get(), units16.get() + wideUnits, encoded);
  Check(encoded.size() == utf8Bytes && std::memcmp(encoded.data(), out.get(), utf8Bytes) == 0);
  return 0;
}
