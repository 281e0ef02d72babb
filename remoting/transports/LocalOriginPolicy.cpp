/*
 * Judges hosts, origins and absolute targets by their text alone, without resolving names. What
 * the configured origins or a plain path do not settle goes to HostWithPortAllowed, which tries
 * the configured hosts as written, then splits off the port and accepts loopback or configured
 * names on the server's port. The constructor lowers the case of its lists and the checks lower
 * their input, so plain comparisons are enough.
 */
#include "remoting/transports/LocalOriginPolicy.h"

#include <algorithm>

#include "base/StringUtils.h"

namespace Vell {
namespace {

constexpr std::string_view kLoopbackNames[] = {"127.0.0.1", "localhost", "[::1]"};

// Splits "host[:port]" (IPv6 hosts in brackets); false when the port is not a number.
bool SplitAuthority(std::string_view authority, std::string_view& host, int32_t& port) {
  size_t colon = std::string_view::npos;
  // An IPv6 address contains colons itself, so its port is looked for only behind the bracket:
  // "[::1]:8080" splits into "[::1]" and 8080.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      colon = close + 1;
    }
  } else {
    colon = authority.rfind(':');
  }
  host = authority.substr(0, colon);
  port = -1;
  if (colon == std::string_view::npos) return !host.empty();
  std::string_view digits = authority.substr(colon + 1);
  // At most five digits keep the value within 99999, so it cannot overflow before the range test.
  // A colon with nothing after it is refused.
  if (digits.empty() || digits.size() > 5) return false;
  int32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  port = value;
  return !host.empty();
}

}  // namespace

LocalOriginPolicy::LocalOriginPolicy(uint16_t port, bool secure, const std::vector<std::string>& hosts,
                                     const std::vector<std::string>& origins)
    : port_(port), secure_(secure) {
  for (const std::string& host : hosts) hosts_.push_back(Text::ToLower(host));
  for (const std::string& origin : origins) {
    if (origin == "*") anyOrigin_ = true;
    origins_.push_back(Text::ToLower(origin));
  }
}

bool LocalOriginPolicy::HostWithPortAllowed(std::string_view authority, uint16_t defaultPort) const {
  const std::string text = Text::ToLower(std::string(authority));
  for (const std::string& host : hosts_) {
    if (text == host) return true;
  }
  std::string_view name;
  int32_t port = -1;
  if (!SplitAuthority(text, name, port)) return false;
  // A port of -1 means none was given. On a plain server at 8080, "localhost:8080" passes but
  // "localhost" does not, since it stands for port 80.
  const bool ourPort = port == port_ || (port < 0 && port_ == defaultPort);
  if (!ourPort) return false;
  if (std::find(std::begin(kLoopbackNames), std::end(kLoopbackNames), name) != std::end(kLoopbackNames)) return true;
  // A configured host named without a port is served on the server's port.
  return std::find(hosts_.begin(), hosts_.end(), name) != hosts_.end();
}

bool LocalOriginPolicy::HostAllowed(std::string_view host) const {
  return HostWithPortAllowed(host, secure_ ? 443 : 80);
}

bool LocalOriginPolicy::OriginAllowed(std::string_view origin) const {
  if (anyOrigin_) return true;
  const std::string text = Text::ToLower(std::string(origin));
  if (std::find(origins_.begin(), origins_.end(), text) != origins_.end()) return true;
  const std::string_view scheme = secure_ ? "https://" : "http://";
  if (!Text::StartsWith(text, std::string(scheme))) return false;
  return HostWithPortAllowed(std::string_view(text).substr(scheme.size()), secure_ ? 443 : 80);
}

bool LocalOriginPolicy::TargetAllowed(std::string_view target) const {
  if (!target.empty() && target.front() == '/') return true;
  const size_t slashes = target.find("//");
  if (slashes == std::string_view::npos) return true;  // not a URL: routing refuses it
  const std::string_view scheme = target.substr(0, slashes);
  uint16_t defaultPort = secure_ ? 443 : 80;
  // A scheme not listed here keeps the default port of the connection's own kind.
  if (Text::EqualsIgnoringCase(scheme, "http:") || Text::EqualsIgnoringCase(scheme, "ws:")) defaultPort = 80;
  if (Text::EqualsIgnoringCase(scheme, "https:") || Text::EqualsIgnoringCase(scheme, "wss:")) defaultPort = 443;
  std::string_view authority = target.substr(slashes + 2);
  // Without any of these characters find_first_of returns npos, and substr keeps the whole rest.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;  // no user information
  return HostWithPortAllowed(authority, defaultPort);
}

}  // namespace Vell
