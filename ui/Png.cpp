/*
 * Checks the fixed start of a PNG and reads the image's size from it.
 */
#include "ui/Png.h"

#include <cstring>

#include "base/StringPrintf.h"

namespace Vell::Png {

namespace {

// The casts come before the shifts because a byte of 128 or more shifted by 24 would overflow int.
uint32_t ReadBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

}  // namespace

MaybeType<Failure, Size> CheckHeader(const uint8_t* bytes, size_t size) {
  static const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  // 8 signature bytes, 4 length, 4 type and 13 data make 29; the checksum is not read.
  if (bytes == nullptr || size < 29) return Failure("Bad png size.");
  if (std::memcmp(bytes, kSignature, sizeof(kSignature)) != 0) return Failure("Bad png signature.");
  const uint32_t length = ReadBe32(bytes + 8);
  if (length != 13) {
    Failure failure;
    failure.SetMessage(StringPrintf("IHDR chunk wrong size: %1, expected: %2", length, 13));
    return failure;
  }
  if (std::memcmp(bytes + 12, "IHDR", 4) != 0) return Failure("Expected IHDR chunk.");
  // Zero and huge sides pass; comparing them with kMaxSide is left to the caller.
  return Size{ReadBe32(bytes + 16), ReadBe32(bytes + 20)};
}

}  // namespace Vell::Png
