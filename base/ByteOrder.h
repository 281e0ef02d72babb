// ByteOrder: byte swaps for the big-endian fields of wire and file formats
// (MessagePack, WebSocket frames, bundle and archive headers) on this little-endian
// machine.
//
// Thread-safety: pure functions.
#ifndef VELL_BASE_BYTEORDER_H_
#define VELL_BASE_BYTEORDER_H_

#include <cstdint>

namespace Vell::ByteOrder {

constexpr uint16_t Swap16(uint16_t value) { return __builtin_bswap16(value); }
constexpr uint32_t Swap32(uint32_t value) { return __builtin_bswap32(value); }
constexpr uint64_t Swap64(uint64_t value) { return __builtin_bswap64(value); }

}  // namespace Vell::ByteOrder

#endif  // VELL_BASE_BYTEORDER_H_
