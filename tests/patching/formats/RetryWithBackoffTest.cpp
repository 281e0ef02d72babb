/*
 * Runs RetryWithBackoff against an operation that fails on demand and a clock that only advances
 * when slept on, so minutes of waiting are checked exactly and at once. The operation counts its
 * calls and the clock adds up its sleeps; the tests compare both with the retry options.
 * Cancelling is triggered from inside a sleep, as another thread might do it. Only the last test
 * waits in real time, to cover the default clock.
 */
#include "patching/formats/RetryWithBackoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace Vell {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A clock that moves only when slept on, and records each sleep.
class FakeClock final : public RetryClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return now_; }
  void Sleep(nanoseconds duration) override {
    // The sleep is recorded and the time moved on before onSleep runs, so the callback sees the
    // time at the end of this sleep and can cancel before the caller's next check.
    sleeps.push_back(duration);
    now_ += duration;
    if (onSleep) onSleep(now_ - start_);
  }
  double SecondsSlept() const { return std::chrono::duration<double>(now_ - start_).count(); }

  std::vector<nanoseconds> sleeps;
  std::function<void(nanoseconds elapsed)> onSleep;

 private:
  // Must be declared before now_, which is initialised from it; members are initialised in order
  // of declaration.
  const std::chrono::steady_clock::time_point start_{std::chrono::hours(1)};
  std::chrono::steady_clock::time_point now_ = start_;
};

// An operation that fails with `code` until its call number `succeedOn` (0: never).
struct FailingOperation {
  int32_t code = PatchErrors::AccessDenied;
  int succeedOn = 0;
  int calls = 0;
  MaybeType<Failure, int> operator()() {
    ++calls;
    // calls is at least 1 here, so a succeedOn of 0 never matches.
    if (calls == succeedOn) return calls;
    return Failure(code, "attempt {n}", calls);
  }
};

TEST(RetryWithBackoff, DefaultsRetryThreeTimesWaitingHalfOneAndTwoSeconds) {
  FakeClock clock;
  FailingOperation operation;
  // std::ref keeps the count in this test's object; a copied operation would leave calls at 0
  // here.
  auto result = RetryWithBackoff<int>(RetryOptions{}, nullptr, std::ref(operation), {}, clock);
  ASSERT_TRUE(result.Failed());
  // One first attempt and three retries. The failure returned is that of the last attempt, hence
  // "attempt 4".
  EXPECT_EQ(operation.calls, 4);
  EXPECT_STREQ(result.GetFailure().GetMessage(), "attempt 4");
  EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::AccessDenied);
  EXPECT_DOUBLE_EQ(clock.SecondsSlept(), 3.5);
  // Long waits are split into sleeps of at most 100 ms, so that cancelling is noticed soon.
  for (nanoseconds step : clock.sleeps) EXPECT_LE(step, milliseconds(100));
}

TEST(RetryWithBackoff, StopsAtSuccessCancelledCodesLimitsAndRefusals) {
  struct Case {
    const char* name;
    RetryOptions options;
    int32_t code;
    int succeedOn;
    bool refuse;
    int calls;
    bool succeeded;
    double slept;
  };
  // The options are the number of retries (-1 for no limit), the first delay and the largest
  // delay, in seconds. Success on call 12 takes 11 waits: 1, 2, 4, 8 and 16, then six of 30
  // because 32 exceeds the maximum, 211 seconds in all.
  const Case cases[] = {
      {"first try", {3, 0.5, 3.0}, 3, 1, false, 1, true, 0},
      {"third try", {3, 0.5, 3.0}, 3, 3, false, 3, true, 1.5},
      {"cancelled code", {3, 0.5, 3.0}, PatchErrors::Cancelled, 0, false, 1, false, 0},
      {"no retries", {0, 0.5, 3.0}, 3, 0, false, 1, false, 0},
      {"refused by the predicate", {3, 0.5, 3.0}, 3, 0, true, 1, false, 0},
      {"no limit", {-1, 1.0, 30.0}, 3, 12, false, 12, true, 1 + 2 + 4 + 8 + 16 + 30 * 6},
      {"no wait", {2, 0, 0}, 3, 0, false, 3, false, 0},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    FailingOperation operation{c.code, c.succeedOn};
    // Stays empty unless the case refuses, and an empty predicate lets failures be retried.
    std::function<bool(const Failure&)> retryIf;
    if (c.refuse) retryIf = [](const Failure&) { return false; };
    auto result = RetryWithBackoff<int>(c.options, nullptr, std::ref(operation), retryIf, clock);
    EXPECT_EQ(operation.calls, c.calls) << c.name;
    EXPECT_EQ(result.Succeeded(), c.succeeded) << c.name;
    EXPECT_DOUBLE_EQ(clock.SecondsSlept(), c.slept) << c.name;
  }
}

TEST(RetryWithBackoff, DelaysDoubleUpToThirtyStepsAndTheMaximum) {
  // The maximum is far out of reach here, so it is the limit of 30 doublings that stops the
  // growth, at about 1.07 seconds.
  const RetryOptions huge{-1, 1e-9, 1e12};
  EXPECT_DOUBLE_EQ(RetryDelay(huge, 0), 1e-9);
  EXPECT_DOUBLE_EQ(RetryDelay(huge, 30), std::ldexp(1e-9, 30));
  EXPECT_DOUBLE_EQ(RetryDelay(huge, 31), std::ldexp(1e-9, 30));
  EXPECT_DOUBLE_EQ(RetryDelay(huge, 1000000), std::ldexp(1e-9, 30));
  const RetryOptions capped{-1, 1.0, 30.0};
  EXPECT_DOUBLE_EQ(RetryDelay(capped, 4), 16.0);
  // Five doublings would give 32, which the maximum cuts to 30.
  EXPECT_DOUBLE_EQ(RetryDelay(capped, 5), 30.0);
}

TEST(RetryWithBackoff, CancellingDuringAWaitEndsWithinAStep) {
  FakeClock clock;
  CancellationToken token;
  // Cancelled 2.25 s into the waits: during the second one (0.5 s, then 1 s, ...).
  clock.onSleep = [&](nanoseconds elapsed) {
    if (elapsed >= milliseconds(2250)) token.Cancel();
  };
  FailingOperation operation;
  auto result = RetryWithBackoff<int>({-1, 0.5, 3.0}, &token, std::ref(operation), {}, clock);
  ASSERT_TRUE(result.Failed());
  EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::Cancelled);
  EXPECT_STREQ(result.GetFailure().GetMessage(), "Cancelled");
  // The waits end at 0.5, 1.5 and 3.5 s, so 2.25 s falls after the third call and no fourth is
  // made.
  EXPECT_EQ(operation.calls, 3);
  EXPECT_LE(clock.SecondsSlept(), 2.25 + 0.1);

  // A token cancelled before the start does not stop the first attempt.
  FakeClock second;
  FailingOperation succeeds{3, 1};
  auto result2 = RetryWithBackoff<int>({3, 0.5, 3.0}, &token, std::ref(succeeds), {}, second);
  // token is still cancelled here, yet the operation succeeds on its first call and that result is
  // returned.
  EXPECT_TRUE(result2.Succeeded());
}

TEST(RetryWithBackoff, WaitsOnTheSteadyClockByDefault) {
  FailingOperation operation{3, 3};
  const auto start = std::chrono::steady_clock::now();
  auto result = RetryWithBackoff<int>({3, 0.01, 0.02}, nullptr, std::ref(operation));
  EXPECT_TRUE(result.Succeeded());
  // Two waits of 0.01 and 0.02 s make 30 ms. There is only a lower bound, since a busy machine may
  // take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(30));
}

}  // namespace
}  // namespace Vell
