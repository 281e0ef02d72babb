// AddressLookup: one look-up of a host name's addresses through the system's resolver
// (hosts file, then DNS as the machine is configured), running on the resolver's own
// threads while the caller waits in slices it chooses.
//
// The caller owns the AddressLookup; destroying it abandons a look-up that has not
// ended: one that is still queued is withdrawn, one the resolver has begun cannot be
// interrupted and runs on, releasing its memory itself when it ends. So an abandoned
// look-up never holds its caller up.
//
// Thread-safety: one thread uses an AddressLookup; the completion arrives on a thread
// of the system's and only touches the look-up's own locked state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/platform/IpAddress.h"

namespace Vell::Net {

// One answer entry: the address with the socket type (1 stream, 2 datagram, 3 raw) and
// protocol (6 TCP, 17 UDP, 0 any) it was given for.
struct AddressInfo {
  int32_t socketType = 0;
  int32_t protocol = 0;
  IpAddress address;  // family 0 for a family other than IPv4 and IPv6
};

class AddressLookup {
 public:
  // Starts resolving `host` for every family and socket type, without a service. 0
  // with the running look-up in `out`, or the Win32 error when it could not start.
  static uint32_t Start(const std::string& host, std::unique_ptr<AddressLookup>& out);

  ~AddressLookup();
  AddressLookup(const AddressLookup&) = delete;
  AddressLookup& operator=(const AddressLookup&) = delete;

  // Waits up to `timeoutMs` for the look-up to end; true once it has.
  bool Wait(uint32_t timeoutMs);

  // Only once Wait returned true: 0, or the resolver's error as a Winsock number
  // (11001 host not found, 11002 try again, ...).
  uint32_t Result() const { return result_; }
  // Only once Wait returned true with result 0: the entries in the resolver's order.
  const std::vector<AddressInfo>& Entries() const { return entries_; }

  // The request state shared with the completion (AddressLookup.cpp).
  struct State;

 private:
  explicit AddressLookup(State* state) : state_(state) {}

  State* state_;  // shared with the completion until both let go of it
  bool ended_ = false;
  uint32_t result_ = 0;
  std::vector<AddressInfo> entries_;
};

}  // namespace Vell::Net
