/*
 * Lists the machine's IPv4 addresses and resolves host names, giving both as SocketAddress. Each
 * result is copied byte for byte from the system's sockaddr_in, so port and address stay in
 * network order. StartUp and CleanUp do no work and report success.
 */
#include "base/platform/Net.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/platform/ErrnoMapping.h"
#include "base/platform/ErrorText.h"

namespace Vell::Net {

// The copies below rely on both structures having the same size and the same places for port and
// address; a mismatch stops the build.
static_assert(sizeof(sockaddr_in) == sizeof(SocketAddress));
static_assert(offsetof(sockaddr_in, sin_port) == offsetof(SocketAddress, portNetworkOrder));
static_assert(offsetof(sockaddr_in, sin_addr) == offsetof(SocketAddress, addressNetworkOrder));
static_assert(AF_INET == kAddressFamilyIPv4 && SOCK_STREAM == kSocketStream &&
              SOCK_DGRAM == kSocketDatagram);

int StartUp() { return 0; }

bool CleanUp() { return true; }

std::vector<SocketAddress> GetLocalAddresses(int family, int socketType) {
  (void)socketType;
  std::vector<SocketAddress> addresses;
  if (family != AF_INET) return addresses;
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return addresses;
  for (ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before the family is
    // read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0) continue;
    SocketAddress address;
    std::memcpy(static_cast<void*>(&address), entry->ifa_addr, sizeof address);
    addresses.push_back(address);
  }
  freeifaddrs(interfaces);
  return addresses;
}

std::vector<SocketAddress> GetLocalIPv4Addresses(int socketType) {
  return GetLocalAddresses(AF_INET, socketType);
}

uint32_t ResolveIPv4(SocketAddress& out, const char* host, int port) {
  // getaddrinfo takes the port as text, so 80 is passed as "80" and comes back within each
  // address.
  char service[32];
  std::snprintf(service, sizeof service, "%d", port);
  addrinfo* results = nullptr;
  int result = getaddrinfo(host, service, nullptr, &results);
  if (result != 0) return Platform::Win32ErrorFromAddressInfoError(result);
  // Remains the answer when the name resolves but has no IPv4 address, for example only IPv6 ones.
  uint32_t code = Win32Error::HostNotFound;
  for (addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
    // The first entry that fits is taken; without one, out keeps its old contents.
    if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof out) continue;
    std::memcpy(static_cast<void*>(&out), entry->ai_addr, sizeof out);
    code = Win32Error::Success;
    break;
  }
  freeaddrinfo(results);
  return code;
}

int CloseSocket(int socket) { return close(socket); }

}  // namespace Vell::Net
