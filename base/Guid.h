// GUIDs: 16 random bytes and their text form.
//
// A GUID is kept as the 16 bytes of the UUID structure in memory order (a little-endian
// 32-bit field, two little-endian 16-bit fields, then 8 bytes). Its text shows those
// bytes in memory order as lower-case hexadecimal grouped 4-2-2-2-6, so the first three
// groups show the little-endian fields byte by byte; identifiers stored by earlier
// versions depend on exactly this text.
//
// All functions are safe on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Vell {

struct GUID {
  uint8_t bytes[16];
};

namespace Guid {

// A random (version 4) GUID; all zero when the system cannot give random bytes.
GUID Create();

// "00112233-4455-6677-8899-aabbccddeeff" for the bytes 00 11 22 ... ff in memory order.
std::string NewString(const GUID& guid);

}  // namespace Guid
}  // namespace Vell
