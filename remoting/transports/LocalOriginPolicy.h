// LocalOriginPolicy: which Host and Origin a request to a loopback remoting server may
// name, so that a web page cannot reach the server through a name it controls (DNS
// rebinding) nor call it from its own origin (cross-site requests).
//
// A host is served when it is 127.0.0.1, localhost or [::1] with the server's port (the
// port may be left out when it is the scheme's default), or one of the configured hosts
// (a configured host without a port also matches it with the server's port). An origin
// is allowed when it is one of the configured origins ("*" allows every origin) or the
// server's own: the scheme of the connection ("http", or "https" inside TLS) with a host
// the server serves. Host names and origins are compared without letter case.
//
// Made once per transport; const afterwards and safe to share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Vell {

class LocalOriginPolicy {
 public:
  LocalOriginPolicy() = default;
  LocalOriginPolicy(uint16_t port, bool secure, const std::vector<std::string>& hosts,
                    const std::vector<std::string>& origins);

  // The value of a Host header (or an absolute-form target's authority).
  bool HostAllowed(std::string_view host) const;
  // The value of an Origin header.
  bool OriginAllowed(std::string_view origin) const;
  // A request target: one in origin form ("/path") passes; an absolute one
  // ("scheme://authority/path") passes when its authority names a served host.
  bool TargetAllowed(std::string_view target) const;

 private:
  bool HostWithPortAllowed(std::string_view host, uint16_t defaultPort) const;

  uint16_t port_ = 0;
  bool secure_ = false;
  std::vector<std::string> hosts_;    // lower case
  std::vector<std::string> origins_;  // lower case
  bool anyOrigin_ = false;
};

}  // namespace Vell
