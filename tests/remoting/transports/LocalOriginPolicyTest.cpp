/*
 * Checks the rules that decide whether a request's Host header, Origin header or request target
 * belongs to the local server. Each test builds policies from a port, a secure flag, extra hosts
 * and extra origins, then runs a table of inputs paired with the expected answer. Failures print
 * the input, so a broken row can be found by its text.
 */
#include "remoting/transports/LocalOriginPolicy.h"

#include <gtest/gtest.h>

namespace Vell {
namespace {

TEST(LocalOriginPolicy, ServesLoopbackNamesOnItsPortAndConfiguredHosts) {
  const LocalOriginPolicy plain(8080, false, {"Agent.Local"}, {});
  const std::pair<const char*, bool> hosts[] = {
      {"127.0.0.1:8080", true},   {"LOCALHOST:8080", true},   {"[::1]:8080", true},       {"agent.local:8080", true},
      {"agent.local", true},      {"127.0.0.1", false},       {"127.0.0.1:8081", false},  {"evil.example:8080", false},
      {"localhost.evil:8080", false}, {"127.0.0.1:8080:1", false}, {"[::1]8080", false}, {"", false},
      {"127.0.0.1:", false},      {"127.0.0.1:99999", false}, {"127.0.0.1, evil:8080", false}};
  for (const auto& [host, allowed] : hosts) EXPECT_EQ(plain.HostAllowed(host), allowed) << host;

  // The scheme's default port may be left out.
  EXPECT_TRUE(LocalOriginPolicy(443, true, {}, {}).HostAllowed("localhost"));
  EXPECT_FALSE(LocalOriginPolicy(443, false, {}, {}).HostAllowed("localhost"));
}

TEST(LocalOriginPolicy, AllowsItsOwnOriginsAndTheConfiguredOnes) {
  // An own origin must agree in scheme, host and port: https on 9443 passes, while http on 9443
  // and https on 9444 fail.
  const LocalOriginPolicy secure(9443, true, {}, {"https://app.example"});
  const std::pair<const char*, bool> origins[] = {
      {"https://127.0.0.1:9443", true}, {"https://LOCALHOST:9443", true}, {"https://app.example", true},
      {"http://127.0.0.1:9443", false}, {"https://127.0.0.1:9444", false}, {"https://evil.example", false},
      {"null", false},                   {"https://app.example.evil", false}};
  for (const auto& [origin, allowed] : origins) EXPECT_EQ(secure.OriginAllowed(origin), allowed) << origin;
  EXPECT_TRUE(LocalOriginPolicy(1, false, {}, {"*"}).OriginAllowed("https://anything"));
}

TEST(LocalOriginPolicy, AbsoluteTargetsMustNameAServedHost) {
  // A path alone names no host and passes. In an absolute target the host and port decide, so
  // https passes here even though the policy is not secure.
  const LocalOriginPolicy plain(8080, false, {}, {});
  const std::pair<const char*, bool> targets[] = {
      {"/api/x", true},  {"http://127.0.0.1:8080/api?q=1", true}, {"ws://localhost:8080/json", true},
      {"http://evil.example:8080/api", false}, {"http://user@127.0.0.1:8080/", false},
      {"http://127.0.0.1/", false}, {"https://127.0.0.1:8080", true}};
  for (const auto& [target, allowed] : targets) EXPECT_EQ(plain.TargetAllowed(target), allowed) << target;
}

}  // namespace
}  // namespace Vell
