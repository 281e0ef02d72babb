#include "base/Promise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Vell {
namespace {

using Clock = std::chrono::steady_clock;
using TextResult = MaybeType<Failure, std::string>;

// A flag one thread raises and another waits for, built on a completion state so that the
// tests need no second synchronisation primitive.
struct Gate {
  CompletionPromise promise = CompletionPromise::MakeState();
  CompletionFuture future = promise.GetFuture();
  void Open() const { promise.Complete(); }
  void Pass() const { future.Wait(); }
};

TEST(Promise, ValueDeliveredBeforeGetIsTakenOnce) {
  auto promise = Promise<std::string>::MakeState();
  auto future = promise.GetFuture();
  promise.SetValue("manifest");
  EXPECT_FALSE(future.IsTaken());

  TextResult first = future.Get();
  ASSERT_TRUE(first.Succeeded());
  EXPECT_EQ(first.GetValue(), "manifest");
  EXPECT_TRUE(future.IsTaken());

  // The value left the state: a second Get sees what the move left behind.
  TextResult second = future.Get();
  ASSERT_TRUE(second.Succeeded());
  EXPECT_EQ(second.GetValue(), "");
}

TEST(Promise, MoveOnlyResultsCrossTheStateByMoving) {
  auto promise = Promise<std::unique_ptr<int>>::MakeState();
  auto future = promise.GetFuture();
  promise.SetValue(std::make_unique<int>(42));
  auto result = future.Get();
  ASSERT_TRUE(result.Succeeded());
  EXPECT_EQ(*result.GetValue(), 42);
  EXPECT_EQ(future.Get().GetValue(), nullptr);
}

TEST(Promise, BlockedGetWakesWithFailureCodeMessageAndFields) {
  auto promise = Promise<uint64_t>::MakeState();
  auto future = promise.GetFuture();
  Gate waiting;
  MaybeType<Failure, uint64_t> got;
  std::thread consumer([&] {
    waiting.Open();
    got = future.Get();
  });
  waiting.Pass();
  Failure failure(10, "Corrupt data");
  failure.SetIntField("chunk", 3);
  promise.SetFailure(std::move(failure));
  consumer.join();

  ASSERT_TRUE(got.Failed());
  EXPECT_EQ(got.GetFailure().GetCode(), 10);
  EXPECT_STREQ(got.GetFailure().GetMessage(), "Corrupt data");
  EXPECT_EQ(got.GetFailure().GetFields().at("chunk").AsInt(), 3);
  EXPECT_EQ(got.GetFailure().GetFields().at("failureCode_int").AsInt(), 10);
}

TEST(Promise, OneCompletionWakesEveryWaiterAndOneGetTakesTheValue) {
  auto promise = Promise<std::string>::MakeState();
  auto future = promise.GetFuture();
  constexpr int kGetters = 3;
  Gate started[kGetters + 1];
  std::string got[kGetters];
  int32_t waited = -1;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kGetters; ++i) {
    waiters.emplace_back([&, i] {
      started[i].Open();
      got[i] = future.Get().GetValue();
    });
  }
  waiters.emplace_back([&] {
    started[kGetters].Open();
    waited = future.WaitFor(60);
  });
  for (const Gate& gate : started) gate.Pass();
  promise.SetValue("bundle");
  for (std::thread& waiter : waiters) waiter.join();

  EXPECT_EQ(waited, kWaitReady);
  EXPECT_TRUE(future.IsTaken());
  std::vector<std::string> values(got, got + kGetters);
  std::sort(values.begin(), values.end());
  // The value leaves the state once; the other getters see what the move left.
  EXPECT_EQ(values, (std::vector<std::string>{"", "", "bundle"}));
}

TEST(Promise, ThenOnDeliveredStateRunsAtOnceOnCallingThread) {
  auto promise = Promise<std::string>::MakeState();
  auto future = promise.GetFuture();
  promise.SetValue("bundle");

  std::thread::id ran_on;
  std::string received;
  CompletionFuture done = future.Then([&](TextResult result) {
    ran_on = std::this_thread::get_id();
    received = result.GetValue();
  });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(received, "bundle");
  EXPECT_EQ(done.WaitFor(0), kWaitReady);
  EXPECT_TRUE(future.IsTaken());

  TextResult left = future.Get();
  ASSERT_TRUE(left.Succeeded());
  EXPECT_EQ(left.GetValue(), "");
}

TEST(Promise, CompletionAfterThenFeedsContinuationAndLeavesEmptyFailure) {
  auto promise = Promise<std::string>::MakeState();
  auto future = promise.GetFuture();

  int first_calls = 0;
  std::string second_got;
  std::thread::id ran_on;
  // The later continuation replaces the earlier one before anything is delivered.
  (void)future.Then([&](TextResult) { ++first_calls; });
  (void)future.Then([&](TextResult result) {
    ran_on = std::this_thread::get_id();
    second_got = result.GetValue();
  });
  EXPECT_EQ(future.WaitFor(0), kWaitTimedOut);

  std::thread producer([promise] { promise.SetValue("range"); });
  const std::thread::id producer_id = producer.get_id();
  producer.join();

  EXPECT_EQ(first_calls, 0);
  EXPECT_EQ(second_got, "range");
  EXPECT_EQ(ran_on, producer_id);
  EXPECT_TRUE(future.IsTaken());
  TextResult left = future.Get();
  ASSERT_TRUE(left.Failed());
  EXPECT_EQ(left.GetFailure().GetCode(), 0);
  EXPECT_FALSE(left.GetFailure().HasMessage());
}

TEST(Promise, ZeroOrNegativeWaitIsAPollThatLeavesTheResult) {
  for (int64_t seconds : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    auto promise = Promise<uint64_t>::MakeState();
    auto future = promise.GetFuture();
    // Nothing completes the promise meanwhile: a wait that did not answer at once would
    // not end.
    EXPECT_EQ(future.WaitFor(seconds), kWaitTimedOut) << seconds;

    promise.SetValue(8);
    EXPECT_EQ(future.WaitFor(seconds), kWaitReady) << seconds;
    EXPECT_FALSE(future.IsTaken());
    EXPECT_EQ(future.Get().GetValue(), 8u);
  }
}

TEST(Promise, TimedWaitEndsAtCompletionOrDeadline) {
  auto never = Promise<uint64_t>::MakeState();
  auto never_future = never.GetFuture();
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(never_future.WaitFor(1), kWaitTimedOut);
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(1));
  // Waits below a second take a duration.
  const Clock::time_point shortStart = Clock::now();
  EXPECT_EQ(never_future.WaitFor(std::chrono::milliseconds(50)), kWaitTimedOut);
  EXPECT_GE(Clock::now() - shortStart, std::chrono::milliseconds(50));
  EXPECT_EQ(never_future.WaitFor(std::chrono::milliseconds(-5)), kWaitTimedOut);
  never.SetValue(3);
  EXPECT_EQ(never_future.WaitFor(std::chrono::milliseconds(50)), kWaitReady);

  // A deadline too far for the clock waits for the completion instead of overflowing.
  for (int64_t seconds : {int64_t{30}, std::numeric_limits<int64_t>::max()}) {
    auto promise = Promise<uint64_t>::MakeState();
    auto future = promise.GetFuture();
    std::thread producer([promise] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      promise.SetValue(1);
    });
    const Clock::time_point begin = Clock::now();
    EXPECT_EQ(future.WaitFor(seconds), kWaitReady) << seconds;
    // Woken by the completion: half the shorter deadline, which a wait that only woke at
    // its deadline would have reached, has not passed.
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(15));
    producer.join();
    EXPECT_FALSE(future.IsTaken());
  }
}

TEST(Promise, FlatteningForwardsTheInnerFutureResult) {
  auto outer = Promise<uint64_t>::MakeState();
  auto inner = Promise<std::string>::MakeState();
  ResultFuture<std::string> chained =
      outer.GetFuture().Then([inner](MaybeType<Failure, uint64_t> length) {
        EXPECT_EQ(length.GetValue(), 512u);
        return inner.GetFuture();
      });

  outer.SetValue(512);
  EXPECT_EQ(chained.WaitFor(0), kWaitTimedOut);

  std::thread producer([inner] { inner.SetFailure(Failure(8, "Download stalled")); });
  TextResult result = chained.Get();
  producer.join();
  ASSERT_TRUE(result.Failed());
  EXPECT_EQ(result.GetFailure().GetCode(), 8);
  EXPECT_STREQ(result.GetFailure().GetMessage(), "Download stalled");

  // A continuation that hands back an empty future leaves the follow-up pending.
  auto source = Promise<uint64_t>::MakeState();
  auto pending = source.GetFuture().Then(
      [](MaybeType<Failure, uint64_t>) { return ResultFuture<uint64_t>(); });
  source.SetValue(1);
  EXPECT_EQ(pending.WaitFor(0), kWaitTimedOut);
}

TEST(Promise, CompletionFormIsReadyOnlyAfterContinuationReturns) {
  auto promise = Promise<uint64_t>::MakeState();
  Gate entered;
  Gate release;
  CompletionFuture done =
      promise.GetFuture().Then([&](MaybeType<Failure, uint64_t>) {
        entered.Open();
        release.Pass();
      });

  std::thread producer([promise] { promise.SetValue(5); });
  entered.Pass();
  EXPECT_EQ(done.WaitFor(0), kWaitTimedOut);
  release.Open();
  done.Wait();
  producer.join();
  EXPECT_EQ(done.WaitFor(0), kWaitReady);
}

TEST(Promise, AbandonedStateNeverDeliversAndIsFreedSilently) {
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  bool called = false;
  ResultFuture<uint64_t> future;
  {
    auto promise = Promise<uint64_t>::MakeState();
    future = promise.GetFuture();
  }
  // The producer is gone: the state stays pending for the future that remains.
  EXPECT_EQ(future.WaitFor(0), kWaitTimedOut);
  EXPECT_EQ(future.WaitFor(1), kWaitTimedOut);

  (void)future.Then([&called, sentinel](MaybeType<Failure, uint64_t>) { called = true; });
  sentinel.reset();
  EXPECT_FALSE(watch.expired());
  future = ResultFuture<uint64_t>();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(called);
}

TEST(Promise, ContinuationCompletingAnotherPromiseWakesItsWaiter) {
  auto first = Promise<uint64_t>::MakeState();
  auto second = Promise<uint64_t>::MakeState();
  auto second_future = second.GetFuture();
  (void)first.GetFuture().Then([second](MaybeType<Failure, uint64_t> result) {
    second.SetValue(result.GetValue() * 2);
  });

  Gate waiting;
  MaybeType<Failure, uint64_t> got;
  std::thread consumer([&] {
    waiting.Open();
    got = second_future.Get();
  });
  waiting.Pass();
  first.SetValue(21);
  consumer.join();
  EXPECT_EQ(got.GetValue(), 42u);
}

TEST(Promise, ASecondCompletionIsRefusedAndNeverDelivered) {
  // Stored for Get: the first result stays.
  auto stored = Promise<std::string>::MakeState();
  EXPECT_TRUE(stored.SetValue("first"));
  EXPECT_FALSE(stored.SetValue("second"));
  EXPECT_FALSE(stored.SetFailure(Failure(7, "late")));
  EXPECT_EQ(stored.GetFuture().Get().GetValue(), "first");

  // Handed to a continuation: it runs once, with the first result.
  auto chained = Promise<std::string>::MakeState();
  std::vector<std::string> seen;
  CompletionFuture done = chained.GetFuture().Then([&seen](TextResult result) { seen.push_back(result.GetValue()); });
  EXPECT_TRUE(chained.SetValue("one"));
  EXPECT_FALSE(chained.SetValue("two"));
  EXPECT_EQ(seen, std::vector<std::string>{"one"});
  EXPECT_EQ(done.WaitFor(0), kWaitReady);

  auto completion = CompletionPromise::MakeState();
  int runs = 0;
  completion.GetFuture().Then([&runs] { ++runs; });
  EXPECT_TRUE(completion.Complete());
  EXPECT_FALSE(completion.Complete());
  EXPECT_EQ(runs, 1);
}

// Runs a look at a state on a thread of its own and waits for it, for long enough that only
// a lock held by the waiting thread can make it miss; joined when the helper goes.
class OtherThread {
 public:
  ~OtherThread() {
    if (thread_.joinable()) thread_.join();
  }
  bool Ask(std::function<void()> look) {
    std::promise<void> answer;
    std::future<void> answered = answer.get_future();
    thread_ = std::thread([look = std::move(look), answer = std::move(answer)]() mutable {
      look();
      answer.set_value();
    });
    return answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

 private:
  std::thread thread_;
};

// A continuation that waits for another thread which uses the continuation's own source
// state: it deadlocks unless the continuation runs with the state's lock released.
TEST(Promise, ContinuationsRunWithTheirStateUnlocked) {
  struct Case {
    const char* name;
    bool completeFirst;  // the continuation runs inside Then rather than inside SetValue
  };
  for (const Case& test : {Case{"completion after Then", false}, Case{"Then after completion", true}}) {
    SCOPED_TRACE(test.name);
    auto promise = Promise<uint64_t>::MakeState();
    auto future = promise.GetFuture();
    std::atomic<bool> taken{false};
    bool answered = false;
    OtherThread other;
    if (test.completeFirst) promise.SetValue(1);
    CompletionFuture done = future.Then([&](MaybeType<Failure, uint64_t>) {
      answered = other.Ask([&] { taken = future.IsTaken(); });
    });
    if (!test.completeFirst) promise.SetValue(1);
    done.Wait();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(taken.load());
  }

  // The completion-only state's continuation likewise.
  auto completion = CompletionPromise::MakeState();
  CompletionFuture completed = completion.GetFuture();
  std::atomic<int32_t> status{-1};
  bool answered = false;
  OtherThread other;
  completed.Then([&] { answered = other.Ask([&] { status = completed.WaitFor(0); }); });
  completion.Complete();
  EXPECT_TRUE(answered);
  EXPECT_EQ(status.load(), kWaitReady);
}

// Runs `first` and `second` on two threads released at the same moment.
template <typename First, typename Second>
void RunTogether(First first, Second second) {
  std::atomic<int> arrived{0};
  auto start = [&arrived] {
    arrived.fetch_add(1);
    while (arrived.load() < 2) std::this_thread::yield();
  };
  std::thread other([&] {
    start();
    second();
  });
  start();
  first();
  other.join();
}

TEST(Promise, ThenRacingTheCompletionRunsTheContinuationOnce) {
  constexpr uint64_t kRounds = 300;
  for (uint64_t round = 0; round < kRounds; ++round) {
    auto promise = Promise<uint64_t>::MakeState();
    auto future = promise.GetFuture();
    std::atomic<int> calls{0};
    std::atomic<uint64_t> received{0};
    CompletionFuture done;
    RunTogether([&] { promise.SetValue(round + 1); },
                [&] {
                  done = future.Then([&](MaybeType<Failure, uint64_t> result) {
                    calls.fetch_add(1);
                    received.store(result.GetValue());
                  });
                });
    ASSERT_EQ(calls.load(), 1) << round;
    ASSERT_EQ(received.load(), round + 1) << round;
    ASSERT_EQ(done.WaitFor(0), kWaitReady) << round;
    ASSERT_TRUE(future.IsTaken()) << round;
  }
}

TEST(Promise, ChainsRacingBothCompletionsDeliverOnceAndFreeEveryState) {
  constexpr uint64_t kRounds = 300;
  for (uint64_t round = 0; round < kRounds; ++round) {
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> watch = sentinel;
    auto outer = Promise<uint64_t>::MakeState();
    auto inner = Promise<std::string>::MakeState();
    ResultFuture<std::string> chained = outer.GetFuture().Then(
        [inner, sentinel](MaybeType<Failure, uint64_t>) { return inner.GetFuture(); });
    sentinel.reset();

    // The inner promise may complete before, during or after the outer continuation
    // installs its forwarder.
    RunTogether([&] { outer.SetValue(round); },
                [&] { inner.SetValue(std::to_string(round)); });
    ASSERT_EQ(chained.WaitFor(0), kWaitReady) << round;
    TextResult result = chained.Get();
    ASSERT_TRUE(result.Succeeded()) << round;
    ASSERT_EQ(result.GetValue(), std::to_string(round));

    // No state keeps another alive once the handles are gone.
    outer = Promise<uint64_t>();
    inner = Promise<std::string>();
    chained = ResultFuture<std::string>();
    ASSERT_TRUE(watch.expired()) << round;
  }
}

}  // namespace
}  // namespace Vell
