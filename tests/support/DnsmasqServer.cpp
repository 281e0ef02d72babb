/*
 * Runs dnsmasq as a child process on a freshly picked loopback port and reports success only once
 * that port accepts a TCP connection. Start creates the object and Launch does the work, retrying
 * with new ports. The port and IPv6 flag of the successful attempt are what the address methods
 * return.
 */
#include "tests/support/DnsmasqServer.h"

#include <uv.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell::Testing {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kStartTimeoutMs = 10000;
constexpr int kLaunchAttempts = 5;

}  // namespace

DnsmasqServer::DnsmasqServer() = default;

DnsmasqServer::~DnsmasqServer() {
  // The process goes first, as it uses the folder's hosts file. The error code overload keeps a
  // failed deletion from throwing out of the destructor.
  process_.reset();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

MaybeType<Failure, std::unique_ptr<DnsmasqServer>> DnsmasqServer::Start(const std::string& hosts) {
  std::unique_ptr<DnsmasqServer> server(new DnsmasqServer());
  auto launched = server->Launch(hosts);
  // Returning here destroys the server, which also removes the folder Launch made.
  if (launched.Failed()) return launched.TakeFailure();
  return server;
}

MaybeType<Failure, void> DnsmasqServer::Launch(const std::string& hosts) {
  folder_ = MakeTemporaryFolder("vell-dnsmasq");
  const std::string hostsFile = folder_ + "/hosts";
  {
    // The block closes the stream, so the file is complete before dnsmasq reads it.
    std::ofstream out(hostsFile, std::ios::binary | std::ios::trunc);
    out << hosts;
  }
  const std::string binary = fs::exists("/usr/sbin/dnsmasq") ? "/usr/sbin/dnsmasq" : "dnsmasq";
  // Started by root, dnsmasq would switch to an unprivileged user and group, and with
  // that lose the kill that ends it with the test process; it stays as it was started.
  std::vector<std::string> keepUser;
  uv_passwd_t user;
  if (uv_os_get_passwd(&user) == 0) {
    if (user.uid == 0) keepUser = {std::string("--user=") + user.username, "--group=root"};
    uv_os_free_passwd(&user);
  }
  // Both loopback addresses first; without IPv6 loopback dnsmasq cannot bind ::1 and
  // the later attempts do without it.
  for (int attempt = 0; attempt < kLaunchAttempts; ++attempt) {
    // Attempts 0 and 1 include ::1, attempts 2 to 4 do not.
    ipv6_ = attempt < 2;
    process_ = std::make_unique<ChildProcess>();
    // Another program can take the port before dnsmasq binds it, so each attempt picks anew.
    port_ = process_->PickFreePort();
    if (port_ == 0) continue;
    std::vector<std::string> arguments = {
        binary,          "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
        "--no-hosts",    "--addn-hosts=" + hostsFile, "--local=/test/", "--bind-interfaces",
        "--pid-file=",   "--port=" + std::to_string(port_), "--listen-address=127.0.0.1",
        "--cache-size=0"};
    if (ipv6_) arguments.push_back("--listen-address=::1");
    arguments.insert(arguments.end(), keepUser.begin(), keepUser.end());
    // A program that cannot be spawned would fail on any port, so no retry follows.
    if (process_->Start(arguments) != 0) break;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (!process_->Exited() && std::chrono::steady_clock::now() < deadline) {
      if (process_->PortAccepts(port_, 1000)) return Ok();
      // Pauses between probes, but returns early when the process ends.
      process_->WaitFor(20);
    }
    process_.reset();
  }
  return Failure("dnsmasq did not start");
}

std::string DnsmasqServer::IPv4Address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string DnsmasqServer::IPv6Address() const {
  return ipv6_ ? "[::1]:" + std::to_string(port_) : std::string();
}

}  // namespace Vell::Testing
