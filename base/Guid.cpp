#include "base/Guid.h"

#include "base/StringPrintf.h"
#include "base/platform/RandomBytes.h"

namespace Vell::Guid {

GUID Create() {
  GUID guid{};
  GUID random;
  if (!Platform::GetRandomBytes(random.bytes, sizeof(random.bytes))) return guid;
  guid = random;
  // Version 4 in the high nibble of the third field (little-endian: its second byte) and
  // the RFC 4122 variant in the top bits of byte 8.
  guid.bytes[7] = static_cast<uint8_t>((guid.bytes[7] & 0x0F) | 0x40);
  guid.bytes[8] = static_cast<uint8_t>((guid.bytes[8] & 0x3F) | 0x80);
  return guid;
}

std::string NewString(const GUID& guid) {
  const uint8_t* b = guid.bytes;
  return StringPrintf("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                      b[12], b[13], b[14], b[15]);
}

}  // namespace Vell::Guid
