// ByteOrder: byte swaps for the big-endian fields of wire and file formats
// (MessagePack, WebSocket frames, bundle and archive headers) on this little-endian
// machine, and loads of little- and big-endian integers from unaligned bytes.
//
// Thread-safety: pure functions.
#ifndef VELL_BASE_BYTEORDER_H_
#define VELL_BASE_BYTEORDER_H_

#include <cstdint>
#include <cstring>

namespace Vell::ByteOrder {

constexpr uint16_t Swap16(uint16_t value) { return __builtin_bswap16(value); }
constexpr uint32_t Swap32(uint32_t value) { return __builtin_bswap32(value); }
constexpr uint64_t Swap64(uint64_t value) { return __builtin_bswap64(value); }

inline uint16_t LoadLe16(const uint8_t* bytes) {
  uint16_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}
inline uint32_t LoadLe32(const uint8_t* bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}
inline uint64_t LoadLe64(const uint8_t* bytes) {
  uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}
inline uint32_t LoadBe32(const uint8_t* bytes) { return Swap32(LoadLe32(bytes)); }
inline uint64_t LoadBe64(const uint8_t* bytes) { return Swap64(LoadLe64(bytes)); }

}  // namespace Vell::ByteOrder

#endif  // VELL_BASE_BYTEORDER_H_
