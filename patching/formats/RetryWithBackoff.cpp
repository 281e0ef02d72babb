/*
 * Computes the capped exponential delay and blocks the thread for it between two attempts. Wait
 * gets the seconds from RetryDelay, sets one deadline on the clock it is given and sleeps toward
 * it in short steps, reading the token after each. The limits on the exponent and on the seconds
 * keep both conversions in range.
 */
#include "patching/formats/RetryWithBackoff.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace Vell {

namespace {

// Longer waits are held here (about 31 years), so that the nanosecond count cannot
// overflow whatever the settings say.
constexpr double kLongestWaitSeconds = 1e9;
constexpr std::chrono::milliseconds kCancellationStep{100};

class SystemRetryClock final : public RetryClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

RetryClock& RetryClock::System() {
  static SystemRetryClock clock;
  return clock;
}

double RetryDelay(const RetryOptions& options, int64_t retry) {
  const int exponent = static_cast<int>(std::clamp<int64_t>(retry, 0, 30));
  // Doubling per retry up to the cap: 0.5 and 3.0 give waits of 0.5, 1, 2 and then 3 seconds.
  return std::min(std::ldexp(options.initialDelay, exponent), options.maxDelay);
}

namespace RetryDetail {

MaybeType<Failure, void> Wait(const RetryOptions& options, int64_t retry,
                              const CancellationToken* token, RetryClock& clock) {
  const double seconds = RetryDelay(options, retry);
  // A negative or NaN delay does not wait.
  if (!(seconds > 0)) return Ok();
  const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(std::min(seconds, kLongestWaitSeconds)));
  const auto deadline = clock.Now() + delay;
  // The deadline stays fixed, so a step that oversleeps shortens the rest of the wait.
  for (auto now = clock.Now(); now < deadline; now = clock.Now()) {
    clock.Sleep(std::min<std::chrono::nanoseconds>(deadline - now, kCancellationStep));
    if (token != nullptr && token->IsCancelled()) return MakeCancelledFailure();
  }
  return Ok();
}

}  // namespace RetryDetail

}  // namespace Vell
