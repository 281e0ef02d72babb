// DnsmasqServer: a real DNS server (dnsmasq) on the loopback addresses for tests that
// put questions to chosen name servers.
//
// Start writes the given hosts-file text into a private temporary folder and starts
// dnsmasq in the foreground on one ephemeral port of 127.0.0.1 (and of ::1 where the
// machine has IPv6 loopback), answering only from that file: it is authoritative for
// the domain "test", so names of it that the file lacks get "no such name", a name the
// file has without the type asked for gets an empty answer, and nothing is forwarded.
// The object owns the process and the folder; destroying it stops dnsmasq and deletes
// the folder. Not thread-safe; one owner.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/MaybeType.h"

namespace Vell::Testing {

class ChildProcess;

class DnsmasqServer {
 public:
  // `hosts` holds lines "<address> <name>..." as in /etc/hosts.
  static MaybeType<Failure, std::unique_ptr<DnsmasqServer>> Start(const std::string& hosts);

  ~DnsmasqServer();
  DnsmasqServer(const DnsmasqServer&) = delete;
  DnsmasqServer& operator=(const DnsmasqServer&) = delete;

  uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string IPv4Address() const;
  // "[::1]:<port>"; empty when the server listens on IPv4 only.
  std::string IPv6Address() const;

 private:
  DnsmasqServer();
  MaybeType<Failure, void> Launch(const std::string& hosts);

  std::string folder_;
  uint16_t port_ = 0;
  bool ipv6_ = false;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace Vell::Testing
