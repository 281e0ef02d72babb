// Socket library start-up, address look-ups and closing sockets.
//
// Addresses travel as 16-byte IPv4 socket address records laid out like the system's
// own (family, port and address in network byte order, eight zero bytes), so that the
// socket layer can hand them to the system unchanged. Look-up failures are reported
// with the Winsock numbers the program prints (11001: host not found).
//
// All functions may be called from any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace Vell::Net {

inline constexpr int kAddressFamilyIPv4 = 2;
inline constexpr int kSocketStream = 1;
inline constexpr int kSocketDatagram = 2;

struct SocketAddress {
  uint16_t family = 0;
  uint16_t portNetworkOrder = 0;
  uint32_t addressNetworkOrder = 0;
  uint8_t zero[8] = {};
};
static_assert(sizeof(SocketAddress) == 16);

// Starts the socket library; 0 on success. Nothing needs starting here, so it always
// succeeds; callers still pair it with CleanUp.
int StartUp();
bool CleanUp();

// The addresses of this machine's network interfaces that are up, in the system's
// order. Only the IPv4 family fits the record: other families give an empty list, as
// does a failed query. `socketType` names the sockets the caller means to use.
std::vector<SocketAddress> GetLocalAddresses(int family, int socketType);
std::vector<SocketAddress> GetLocalIPv4Addresses(int socketType);

// Resolves `host` and `port` to the first IPv4 address the resolver returns: 0 with the
// address in `out`, 11001 when the host has no IPv4 address, or the resolver's error as
// a Winsock number.
uint32_t ResolveIPv4(SocketAddress& out, const char* host, int port);

// Closes a socket; 0 on success, -1 with the error left for GetLastError.
int CloseSocket(int socket);

}  // namespace Vell::Net
