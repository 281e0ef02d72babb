/*
 * Repeats a round of connect, validate and pause against a deadline fixed once at the start. The
 * time left is worked out anew in each round and caps the connect timeout, and later the pause.
 * Success needs both a connection and an accepted validation; when either is missing the cause is
 * logged and the next round begins, until the budget is gone.
 */
#include "agent/ConnectWithRetry.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "agent/LocalServerIdentity.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "remoting/client/RemotingClient.h"

namespace Vell {

ConnectRetryClock ConnectRetryClock::Steady() {
  return ConnectRetryClock{[] { return Clock::now(); },
                           [](Clock::duration pause) { std::this_thread::sleep_for(pause); }};
}

MaybeType<Failure, void> ConnectRemotingClientWithRetry(RemotingClient& client, BindingRegistry* bindingContext,
                                                        const std::string& url, const std::string& authToken,
                                                        const std::string& pinnedFingerprint,
                                                        const std::function<MaybeType<Failure, void>()>& validate,
                                                        uint32_t totalBudgetMs, uint32_t attemptLimitMs,
                                                        const ConnectRetryClock& clock) {
  using Clock = ConnectRetryClock::Clock;
  static const char kOutOfTime[] = "Ran out of time while attempting to establish connection";
  static constexpr std::chrono::milliseconds kPause{50};
  const std::string connectUrl = url + "/";
  // Checked before the clock is read, so a malformed pin costs neither an attempt nor a wait.
  if (!IsCertificateFingerprint(pinnedFingerprint)) return Failure("No certificate fingerprint to pin");
  const Clock::time_point deadline = clock.now() + std::chrono::milliseconds(totalBudgetMs);
  for (;;) {
    // What is left, rounded up, so that the last fraction of a millisecond is tried too.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now()).count();
    if (left <= 0) break;

    RemotingClient::ConnectOptions options;
    options.maxFrameSize = 65536;
    // Raising the limit to at least 1 keeps the timeout from being 0, as left is at least 1 here.
    // With 120 ms left and a limit of 5000 the attempt gets 120 ms; with 3000 left and a limit of
    // 1000 it gets 1000.
    options.connectTimeoutMs = static_cast<uint32_t>(std::min<int64_t>(left, std::max<uint32_t>(attemptLimitMs, 1)));
    options.userName = "vell";
    options.password = authToken;
    options.verifyPeer = true;
    options.verifyHost = true;
    options.pinnedCertificateSha256 = pinnedFingerprint;
    options.format = kFormatMsgPack;
    options.prettyJson = true;

    Log::Write(Log::ALWAYS, Log::Channel::DBG, "Connecting to %s", url.c_str());
    if (client.Connect(connectUrl, url, bindingContext, options)) {
      Log::Write(Log::ALWAYS, Log::Channel::DBG, "Connection succeeded!");
      MaybeType<Failure, void> valid = validate ? validate() : Ok();
      if (valid.Succeeded()) {
        Log::Write(Log::ALWAYS, Log::Channel::DBG, "Connection is valid!");
        return Ok();
      }
      Failure failure = valid.TakeFailure();
      StructuredLogging::Log(Log::ERROR, failure.AddContext("Connection validation failed"));
      // Without this, running out of time after a refused validation would return a failure with
      // the client still connected.
      client.Disconnect();
    } else {
      Log::Write(Log::ERROR, Log::Channel::DBG, "Connection failed");
    }
    const Clock::time_point now = clock.now();
    // Below, the pause is cut to what remains: with 20 ms left it is 20 ms instead of 50, and the
    // check at the head of the loop then ends it.
    if (now >= deadline) break;
    // A peer that refuses at once is not asked again hundreds of times a second.
    clock.sleep(std::min<Clock::duration>(kPause, deadline - now));
    Log::Write(Log::OKAY, Log::Channel::GEN, "Reattempting connection");
  }
  return Failure(kOutOfTime);
}

}  // namespace Vell
