// ConnectRemotingClientWithRetry: how both ends of the agent link open their client
// connection to the other's server: over TLS with the server's certificate pinned, as
// the user "vell" with a one-time token, retried within a time budget, each connection
// checked by a caller's validation before it counts.
//
// Runs on the caller's thread and blocks it for up to the budget; the caller keeps other
// users off the client meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/MaybeType.h"

namespace Vell {

class BindingRegistry;
class RemotingClient;

// The time a connection's budget is measured in, and the pause between its attempts.
struct ConnectRetryClock {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> now;
  std::function<void(Clock::duration)> sleep;

  // The steady clock and a real sleep.
  static ConnectRetryClock Steady();
};

// Connects `client` to `url` ("https://127.0.0.1:<port>", connected with a "/" appended
// and used as the Origin) with `authToken` as the password of "vell", trusting only the
// certificate whose fingerprint is `pinnedFingerprint` (agent/LocalServerIdentity.h),
// with `bindingContext` as the registry for the replies of later calls. After each
// successful connect `validate` runs (an empty one accepts); a connection it refuses is
// dropped and the next attempt connects anew. Attempts follow one another 50 ms apart,
// each limited to `attemptLimitMs` and to what is left of `totalBudgetMs`, which is
// measured on `clock` from the call. Fails with "Ran out of time while attempting to
// establish connection" when the budget is used up (at once for a budget of 0); the
// causes of the single attempts are logged. A fingerprint that is not 64 hexadecimal
// digits fails at once with "No certificate fingerprint to pin". On failure the client
// keeps no connection made here (one it had before stays unless an attempt replaced it).
// `clock` measures the budget and makes the pauses: the steady clock and a real sleep,
// unless a test gives a clock of its own.
MaybeType<Failure, void> ConnectRemotingClientWithRetry(RemotingClient& client, BindingRegistry* bindingContext,
                                                        const std::string& url, const std::string& authToken,
                                                        const std::string& pinnedFingerprint,
                                                        const std::function<MaybeType<Failure, void>()>& validate,
                                                        uint32_t totalBudgetMs, uint32_t attemptLimitMs,
                                                        const ConnectRetryClock& clock = ConnectRetryClock::Steady());

}  // namespace Vell
