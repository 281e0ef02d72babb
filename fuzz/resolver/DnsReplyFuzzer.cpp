// Replies from chosen name servers are remote bytes: whatever they hold, the reader
// returns addresses of the asked type or a status, within the reply's bounds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/platform/DnsQuery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;  // larger than any DNS message
  // An exact-size copy, so that a read past the reply's end is caught.
  const std::vector<unsigned char> reply(data, data + size);
  for (uint16_t type : {Vell::Net::kDnsTypeA, Vell::Net::kDnsTypeAAAA}) {
    std::vector<Vell::Net::IpAddress> addresses;
    const uint32_t status = Vell::Net::DnsQuery::ReadAddresses(
        reply.data(), static_cast<int>(reply.size()), type, addresses);
    if (status != Vell::Net::DnsStatus::Success && !addresses.empty()) __builtin_trap();
    const int32_t family =
        type == Vell::Net::kDnsTypeA ? Vell::Net::kAddressFamilyIPv4 : Vell::Net::kAddressFamilyIPv6;
    for (const Vell::Net::IpAddress& address : addresses) {
      if (address.family != family || address.port != 0) __builtin_trap();
    }
  }
  return 0;
}
