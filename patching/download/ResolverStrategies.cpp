// The system resolver, DNS questions to chosen name servers, and the dispatch between
// them and DNS over HTTPS (DohResolver.cpp).

#include <cstdint>

#include "base/FailureCodes.h"
#include "base/platform/Clock.h"
#include "base/platform/DnsQuery.h"
#include "base/platform/ErrorText.h"
#include "patching/download/PatchResolver.h"

namespace Vell {
namespace {

// How long the system resolver or a name-server query may run before it is given up.
constexpr int64_t kResolutionLimitNs = 5'000'000'000;
// Waits are sliced so that cancellation is noticed within this time.
constexpr uint32_t kWaitSliceMs = 100;

std::string SystemErrorText(uint32_t code) {
  char text[256];
  GetErrorText(code, text, sizeof text);
  return text;
}

}  // namespace

// A null token means that the caller cannot cancel.
bool PatchResolver::IsCancelled(const CancellationToken* cancel) {
  return cancel != nullptr && cancel->IsCancelled();
}

// Fails only when both families failed, and then reports the IPv4 failure; a single failed family
// is dropped silently so that a host with one working family still resolves. IPv4 addresses come
// first in the list. Two empty lists count as success with no addresses.
PatchResolver::Result PatchResolver::MergeFamilies(Result ipv4, Result ipv6) {
  if (ipv4.Failed() && ipv6.Failed()) {
    Failure failure = ipv4.TakeFailure();
    failure.AddContext("Error resolving addresses");
    return failure;
  }
  AddressList addresses;
  if (ipv4.Succeeded()) addresses = ipv4.TakeValue();
  if (ipv6.Succeeded()) {
    for (std::string& text : *ipv6) addresses.push_back(std::move(text));
  }
  return addresses;
}

PatchResolver::Result PatchResolver::Resolve(HttpClient* http, const std::string& hostname,
                                             const std::vector<std::string>& servers,
                                             Protocol protocol, const CancellationToken* cancel) {
  // Tested before the protocol: without servers even a DNS over HTTPS request goes to the system
  // resolver.
  if (servers.empty()) return ResolveSystem(hostname, cancel);
  if (protocol == Protocol::DnsOverHttps) return ResolveDoh(http, hostname, servers, cancel);
  return ResolveWithNameservers(hostname, servers, cancel);
}

PatchResolver::Result PatchResolver::ResolveSystem(const std::string& hostname,
                                                   const CancellationToken* cancel) {
  std::unique_ptr<Net::AddressLookup> lookup;
  uint32_t code = Net::AddressLookup::Start(hostname, lookup);
  if (code == 0) {
    const int64_t deadline = Clock::QueryCounter() + kResolutionLimitNs;
    // Cancellation and the deadline are looked at only between slices, so either can be noticed up
    // to one slice late.
    while (!lookup->Wait(kWaitSliceMs)) {
      // A look-up the system has begun cannot be interrupted: it is abandoned and
      // releases itself when it ends, so that the caller is not held up.
      if (IsCancelled(cancel)) return MakeCancelledFailure();
      if (Clock::QueryCounter() > deadline) return Failure("DNS resolution timed out");
    }
    code = lookup->Result();
  }
  // A look-up that succeeds without entries is a failure as well. The code must be tested first:
  // when Start fails, the entries are never touched.
  if (code != 0 || lookup->Entries().empty()) {
    return Failure::FromWin32Error(code, "Error resolving addresses asynchronously: {error}",
                                   SystemErrorText(code));
  }
  // The look-up returns both families in one list, which is walked once for each.
  return MergeFamilies(AddressesToStrings(lookup->Entries(), Net::kAddressFamilyIPv4),
                       AddressesToStrings(lookup->Entries(), Net::kAddressFamilyIPv6));
}

// Keeps the entries of one family that can serve a TCP connection. A socket type or protocol of 0
// is accepted as unspecified, so 0/0 and 1/6 both pass while a socket type of 2 is skipped. No
// match gives an empty list, not a failure.
PatchResolver::Result PatchResolver::AddressesToStrings(const std::vector<Net::AddressInfo>& records,
                                                        int family) {
  constexpr int32_t kStream = 1;
  constexpr int32_t kTcp = 6;
  AddressList texts;
  for (const Net::AddressInfo& record : records) {
    if (record.address.family != family) continue;
    if (record.socketType != 0 && record.socketType != kStream) continue;
    if (record.protocol != 0 && record.protocol != kTcp) continue;
    // The port is cleared on a copy, so the conversion sees a bare address and the look-up's
    // records stay unchanged.
    Net::IpAddress address = record.address;
    address.port = 0;
    std::string text;
    if (!Net::AddressToString(address, text)) {
      return Failure::FromWin32Error(GetLastError(), "Error converting {} address to string",
                                     std::string(family == Net::kAddressFamilyIPv4 ? "IPv4" : "IPv6"));
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

// Asks for the two record types one after the other. Each query sets its own deadline, so the
// whole call can take about twice the limit.
PatchResolver::Result PatchResolver::ResolveWithNameservers(const std::string& hostname,
                                                            const std::vector<std::string>& servers,
                                                            const CancellationToken* cancel) {
  Result ipv4 = QueryNameservers(hostname, servers, Net::kDnsTypeA, cancel);
  // Checked here and not left to MergeFamilies, which would hide a cancelled query behind the
  // other family's addresses or report it as a resolution error.
  if (IsCancelled(cancel)) return MakeCancelledFailure();
  Result ipv6 = QueryNameservers(hostname, servers, Net::kDnsTypeAAAA, cancel);
  if (IsCancelled(cancel)) return MakeCancelledFailure();
  return MergeFamilies(std::move(ipv4), std::move(ipv6));
}

// Converts every server address before asking anything, so one malformed entry fails the query
// even when the others are usable. ResolveWithNameservers passes the same list for both types, so
// such an entry fails both and reaches the caller as the IPv4 failure.
PatchResolver::Result PatchResolver::QueryNameservers(const std::string& hostname,
                                                      const std::vector<std::string>& servers,
                                                      uint16_t type,
                                                      const CancellationToken* cancel) {
  std::vector<Net::IpAddress> addresses;
  for (const std::string& text : servers) {
    Net::IpAddress address;
    // Each text is tried as IPv4 and then as IPv6, so the error reported below comes from the IPv6
    // attempt.
    if (!Net::StringToAddress(text, Net::kAddressFamilyIPv4, address) &&
        !Net::StringToAddress(text, Net::kAddressFamilyIPv6, address)) {
      return Failure::FromWin32Error(GetLastError(), "Error parsing nameserver address {address}",
                                     text);
    }
    addresses.push_back(address);
  }

  std::unique_ptr<Net::DnsQuery> query;
  const uint32_t status = Net::DnsQuery::Start(hostname, type, addresses, query);
  if (status != 0) return Failure::FromWin32Error(status, std::string());
  const int64_t deadline = Clock::QueryCounter() + kResolutionLimitNs;
  while (!query->Wait(kWaitSliceMs)) {
    if (IsCancelled(cancel) || Clock::QueryCounter() > deadline) {
      // Unlike the system look-up, this query can be stopped, so it is cancelled before the
      // function returns and gives it up.
      query->Cancel();
      // Asked again because either condition may have led here; a cancellation wins over a timeout
      // when both hold.
      if (IsCancelled(cancel)) return MakeCancelledFailure();
      return Failure("DNS resolution timed out");
    }
  }

  // Why the query ended is not looked at: an answer without records of the type (no
  // such name, no such record, a server failure) is an empty list.
  AddressList texts;
  // An empty list from here still counts as success in MergeFamilies, so a name without A records
  // can resolve through its AAAA records alone, and a name with neither gives an empty result
  // instead of the failure ResolveSystem reports.
  for (const Net::IpAddress& address : query->Addresses()) {
    std::string text;
    if (!Net::AddressToString(address, text)) {
      return Failure::FromLastError(type == Net::kDnsTypeA
                                        ? "Error converting IPv4 address to string"
                                        : "Error converting IPv6 address to string");
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace Vell
