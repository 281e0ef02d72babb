#include "base/platform/DnsQuery.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <poll.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>

namespace Vell::Net {
namespace {

// Each server gets a second before the next one is asked, and the round is repeated
// with doubled waits; the callers' own limit (a few seconds) ends a query long before
// these tries run out.
constexpr int kTryTimeoutMs = 1000;
constexpr int kTries = 3;
constexpr uint16_t kDefaultPort = 53;

// The smallest record of each type in a reply (a compressed owner name, the fixed
// fields and the address) bounds how many records a reply of a given size can hold.
constexpr int kSmallestARecord = 16;
constexpr int kSmallestAAAARecord = 28;

bool InitializeLibrary() {
  static const bool initialized = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  return initialized;
}

uint32_t StatusFromAres(int status) {
  switch (status) {
    case ARES_SUCCESS: return DnsStatus::Success;
    case ARES_ENODATA: return DnsStatus::NoRecords;
    case ARES_EFORMERR: return DnsStatus::FormatError;
    case ARES_ESERVFAIL: return DnsStatus::ServerFailure;
    case ARES_ENOTFOUND: return DnsStatus::NameError;
    case ARES_ENOTIMP: return DnsStatus::NotImplemented;
    case ARES_EREFUSED: return DnsStatus::Refused;
    case ARES_EBADNAME: return DnsStatus::InvalidName;
    case ARES_ECONNREFUSED: return DnsStatus::ConnectionRefused;
    case ARES_ETIMEOUT: return DnsStatus::TimedOut;
    case ARES_ENOMEM: return DnsStatus::NotEnoughMemory;
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION: return DnsStatus::Cancelled;
    case ARES_EBADQUERY:
    case ARES_EBADFAMILY:
    case ARES_EBADFLAGS: return DnsStatus::InvalidParameter;
    default: return DnsStatus::BadPacket;
  }
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // poll and timeval take an int: a longer wait is made in several turns of the loop.
  return left.count() < INT_MAX ? static_cast<int>(left.count()) : INT_MAX;
}

}  // namespace

uint32_t DnsQuery::Start(const std::string& name, uint16_t type,
                         const std::vector<IpAddress>& servers, std::unique_ptr<DnsQuery>& out) {
  if (servers.empty() || (type != kDnsTypeA && type != kDnsTypeAAAA)) {
    return DnsStatus::InvalidParameter;
  }
  if (!InitializeLibrary()) return DnsStatus::NotEnoughMemory;

  std::vector<ares_addr_port_node> nodes(servers.size());
  for (size_t i = 0; i < servers.size(); ++i) {
    const IpAddress& server = servers[i];
    ares_addr_port_node& node = nodes[i];
    node.next = i + 1 < servers.size() ? &nodes[i + 1] : nullptr;
    if (server.family == kAddressFamilyIPv4) {
      node.family = AF_INET;
      std::memcpy(&node.addr.addr4, server.bytes, 4);
    } else if (server.family == kAddressFamilyIPv6) {
      node.family = AF_INET6;
      std::memcpy(&node.addr.addr6, server.bytes, 16);
    } else {
      return DnsStatus::InvalidParameter;
    }
    node.udp_port = node.tcp_port = server.port != 0 ? server.port : kDefaultPort;
  }

  ares_options options{};
  options.timeout = kTryTimeoutMs;
  options.tries = kTries;
  // No search list, no aliases from the environment, and the servers in our order even
  // where the machine's configuration asks for rotation.
  options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS | ARES_OPT_NOROTATE;

  std::unique_ptr<DnsQuery> query(new DnsQuery);
  query->type_ = type;
  ares_channel channel = nullptr;
  int status = ares_init_options(&channel, &options, mask);
  if (status != ARES_SUCCESS) return StatusFromAres(status);
  query->channel_ = channel;
  status = ares_set_servers_ports(channel, nodes.data());
  if (status != ARES_SUCCESS) return StatusFromAres(status);

  // A name c-ares cannot encode is answered at once, through OnReply.
  ares_query(channel, name.c_str(), ns_c_in, type, &DnsQuery::OnReply, query.get());
  out = std::move(query);
  return 0;
}

DnsQuery::~DnsQuery() {
  // ares_destroy answers an unfinished query (ARES_EDESTRUCTION) while this object still
  // exists.
  if (channel_ != nullptr) ares_destroy(channel_);
}

void DnsQuery::OnReply(void* self, int status, int /*timeouts*/, unsigned char* reply,
                       int length) {
  auto* query = static_cast<DnsQuery*>(self);
  query->finished_ = true;
  query->status_ = StatusFromAres(status);
  if (status == ARES_SUCCESS) {
    query->status_ = ReadAddresses(reply, length, query->type_, query->addresses_);
  }
}

namespace {

// Reads the records of one address type into `addresses`; `parse` is c-ares's reader of
// that type, `Record` its record with the address at `field`.
template <typename Record, typename Address, typename Parse>
int ReadRecords(const unsigned char* reply, int length, int smallestRecord, Parse parse,
                Address Record::*field, int32_t family, std::vector<IpAddress>& addresses) {
  int count = length / smallestRecord + 1;
  std::vector<Record> records(static_cast<size_t>(count));
  const int status = parse(reply, length, nullptr, records.data(), &count);
  for (int i = 0; status == ARES_SUCCESS && i < count; ++i) {
    IpAddress address;
    address.family = family;
    std::memcpy(address.bytes, &(records[static_cast<size_t>(i)].*field), sizeof(Address));
    addresses.push_back(address);
  }
  return status;
}

}  // namespace

uint32_t DnsQuery::ReadAddresses(const unsigned char* reply, int length, uint16_t type,
                                 std::vector<IpAddress>& out) {
  const int status =
      type == kDnsTypeA
          ? ReadRecords(reply, length, kSmallestARecord, &ares_parse_a_reply, &ares_addrttl::ipaddr,
                        kAddressFamilyIPv4, out)
          : ReadRecords(reply, length, kSmallestAAAARecord, &ares_parse_aaaa_reply,
                        &ares_addr6ttl::ip6addr, kAddressFamilyIPv6, out);
  return StatusFromAres(status);
}

bool DnsQuery::Wait(uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!finished_) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel_, sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events == 0) continue;
      fds[count].fd = sockets[i];
      fds[count].events = events;
      fds[count].revents = 0;
      ++count;
    }

    // Sleep until a socket is ready, the next retry is due or the caller's time is up.
    const int remaining = RemainingMs(deadline);
    timeval limit{remaining / 1000, (remaining % 1000) * 1000};
    timeval next{};
    const timeval* due = ares_timeout(channel_, &limit, &next);
    const int sleepMs = static_cast<int>(due->tv_sec * 1000 + (due->tv_usec + 999) / 1000);
    const int ready = poll(fds, count, sleepMs);
    if (ready < 0 && errno != EINTR) break;

    if (ready > 0) {
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        const bool writable = (fds[i].revents & POLLOUT) != 0;
        ares_process_fd(channel_, readable ? fds[i].fd : ARES_SOCKET_BAD,
                        writable ? fds[i].fd : ARES_SOCKET_BAD);
      }
    } else {
      // Lets c-ares act on retries that are due.
      ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    if (RemainingMs(deadline) == 0) break;
  }
  return finished_;
}

void DnsQuery::Cancel() {
  if (!finished_) ares_cancel(channel_);
}

}  // namespace Vell::Net
