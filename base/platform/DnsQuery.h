// DnsQuery: one DNS question (an A or AAAA record set) put to name servers the caller
// chooses, past the machine's own resolver configuration, its hosts file and any cache.
//
// The servers are tried in the order given (IPv4 or IPv6, each with its own port; 53
// when none is given): a server that does not answer in time, refuses or fails is
// followed by the next, and the question is asked over TCP when a reply comes back
// truncated. Replies are matched to the question by their id and their question
// section; anything else arriving on the socket is ignored. A matching reply is read
// with every length and name pointer checked against its size, and a reply that does
// not hold together (truncated records, loops of compressed names) ends the query with
// DnsStatus::BadPacket and no records.
//
// The query makes no thread of its own: it advances only while its owner calls Wait,
// which bounds how long the caller is held. Destroying an unfinished query ends it.
//
// Thread-safety: one thread uses a DnsQuery at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/platform/IpAddress.h"

struct ares_channeldata;

namespace Vell::Net {

inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypeAAAA = 28;

// How a finished query ended, in the numbering of the Win32 DNS client.
namespace DnsStatus {
constexpr uint32_t Success = 0;
constexpr uint32_t NotEnoughMemory = 14;      // ERROR_OUTOFMEMORY
constexpr uint32_t InvalidParameter = 87;     // ERROR_INVALID_PARAMETER
constexpr uint32_t InvalidName = 123;         // ERROR_INVALID_NAME
constexpr uint32_t Cancelled = 1223;          // ERROR_CANCELLED
constexpr uint32_t TimedOut = 1460;           // ERROR_TIMEOUT
constexpr uint32_t FormatError = 9001;        // DNS_ERROR_RCODE_FORMAT_ERROR
constexpr uint32_t ServerFailure = 9002;      // DNS_ERROR_RCODE_SERVER_FAILURE
constexpr uint32_t NameError = 9003;          // DNS_ERROR_RCODE_NAME_ERROR
constexpr uint32_t NotImplemented = 9004;     // DNS_ERROR_RCODE_NOT_IMPLEMENTED
constexpr uint32_t Refused = 9005;            // DNS_ERROR_RCODE_REFUSED
constexpr uint32_t NoRecords = 9501;          // DNS_INFO_NO_RECORDS
constexpr uint32_t BadPacket = 9502;          // DNS_ERROR_BAD_PACKET
constexpr uint32_t ConnectionRefused = 10061; // WSAECONNREFUSED
}  // namespace DnsStatus

class DnsQuery {
 public:
  // Sends the question for `name` and `type` (kDnsTypeA or kDnsTypeAAAA) to
  // `servers`. 0 with the query in `out`, or a DnsStatus when it could not be sent
  // (InvalidParameter for an empty server list or another type, NotEnoughMemory).
  static uint32_t Start(const std::string& name, uint16_t type,
                        const std::vector<IpAddress>& servers, std::unique_ptr<DnsQuery>& out);

  ~DnsQuery();
  DnsQuery(const DnsQuery&) = delete;
  DnsQuery& operator=(const DnsQuery&) = delete;

  // Advances the query on the calling thread for at most `timeoutMs`; true once it has
  // finished (at once when it had).
  bool Wait(uint32_t timeoutMs);

  // Ends an unfinished query: it is finished afterwards, with DnsStatus::Cancelled.
  void Cancel();

  bool Finished() const { return finished_; }
  // Once finished: Success, or why no records came (NoRecords, NameError, TimedOut ...).
  uint32_t Status() const { return status_; }
  // Once finished: the addresses of the records of the type asked for, in the order of
  // the reply; port 0.
  const std::vector<IpAddress>& Addresses() const { return addresses_; }

  // Reads the addresses of the `type` records (kDnsTypeA or kDnsTypeAAAA) of a reply of
  // `length` bytes into `out`: Success, NoRecords when it holds none, or BadPacket (and
  // nothing added) when it does not hold together. Every length and name pointer is
  // checked against `length`.
  static uint32_t ReadAddresses(const unsigned char* reply, int length, uint16_t type,
                                std::vector<IpAddress>& out);

 private:
  DnsQuery() = default;
  static void OnReply(void* self, int status, int timeouts, unsigned char* reply, int length);

  ares_channeldata* channel_ = nullptr;
  uint16_t type_ = 0;
  bool finished_ = false;
  uint32_t status_ = 0;
  std::vector<IpAddress> addresses_;
};

}  // namespace Vell::Net
