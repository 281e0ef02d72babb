// Retry with back-off: repeats a fallible file operation with growing pauses until it
// succeeds, is cancelled, or runs out of retries.
//
// File operations fail now and then for passing reasons (a scanner or an indexer holding
// a file, a slow network share). RetryWithBackoff<T> calls the operation; after a failure
// it waits RetryDelay(options, n) seconds before retry n (counting from 0) and calls it
// again, until maxRetries retries were made (a negative limit never runs out). A failure
// with code Cancelled is never retried, and a caller's predicate may refuse others. The
// waits are taken in steps of at most 100 ms, after each of which the cancellation token
// is read: a cancelled token ends the loop with the cancelled failure, dropping the
// operation's own. Cancellation is not read before the first attempt.
//
//   auto handle = RetryWithBackoff<FileHandle>(options.executor, token,
//       [&] { return fileSystem.OpenForWriting(path); });
//
// The loop blocks its thread; the operation runs on it every time, and the token may be
// cancelled from any thread. Waits go through a RetryClock, which tests replace to run
// through the delays without sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "base/CancellationToken.h"
#include "base/Failure.h"
#include "base/MaybeType.h"
#include "patching/progress/PatchErrors.h"

namespace Vell {

struct RetryOptions {
  int32_t maxRetries = 3;     // retries after the first attempt; negative: no limit
  double initialDelay = 0.5;  // seconds before the first retry
  double maxDelay = 3.0;      // the longest wait, in seconds
};

// min(initialDelay * 2^min(retry, 30), maxDelay) seconds: the wait before retry number
// `retry` (0 for the first). The downloader schedules its own retries by the same rule.
double RetryDelay(const RetryOptions& options, int64_t retry);

// The clock the waits are measured on and the sleep they are made of.
class RetryClock {
 public:
  virtual ~RetryClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void Sleep(std::chrono::nanoseconds duration) = 0;

  // The steady clock and a real sleep; shared, stateless.
  static RetryClock& System();
};

namespace RetryDetail {
// Waits before retry `retry`; fails with the cancelled failure when the token is
// cancelled during the wait.
MaybeType<Failure, void> Wait(const RetryOptions& options, int64_t retry,
                              const CancellationToken* token, RetryClock& clock);
}  // namespace RetryDetail

// Calls `operation` (no arguments, returns MaybeType<Failure, T>) until it succeeds or
// the retrying ends (see above); returns the first success or the failure that ended it.
// `retryIf`, when set, is asked about each failure and refuses a retry by answering false.
template <typename T, typename Operation>
MaybeType<Failure, T> RetryWithBackoff(const RetryOptions& options, const CancellationToken* token,
                                       Operation&& operation,
                                       const std::function<bool(const Failure&)>& retryIf = {},
                                       RetryClock& clock = RetryClock::System()) {
  for (int64_t retry = 0;; ++retry) {
    MaybeType<Failure, T> result = operation();
    if (result.Succeeded()) return result;
    if (result.GetFailure().GetCode() == PatchErrors::Cancelled) return result;
    if (options.maxRetries >= 0 && retry >= options.maxRetries) return result;
    if (retryIf && !retryIf(result.GetFailure())) return result;
    MaybeType<Failure, void> waited = RetryDetail::Wait(options, retry, token, clock);
    if (waited.Failed()) return waited.TakeFailure();
  }
}

}  // namespace Vell
