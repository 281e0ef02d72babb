// Promise: the one-shot result channel between threads.
//
// A producer completes a Promise<T> exactly once with a MaybeType<Failure, T> (SetValue,
// SetFailure or SetResult). Consumers hold a ResultFuture<T> on the same shared state and
// either block for the result (Get), poll it against a deadline (WaitFor), or chain a
// continuation (Then) that receives the result on the thread that completes the promise,
// or at once on the calling thread when the result is already there.
//
// The state is shared: the producer handle, every future handle and every continuation
// that forwards into it keep it alive; the last reference destroys it without delivering
// anything to anybody. Results are moved through the state, never copied, and leave it
// once: after Get or a continuation has taken the result, IsTaken() is true and a further
// Get returns at once with what was left behind (the moved-from value, or the empty
// Failure when the result went straight to a continuation).
//
// Thread-safety: every handle operation may be called from any thread; each state has its
// own (non-re-entrant) lock. A continuation is taken out of its state under the lock and
// runs after the lock is released, so it may use its own source state (IsTaken, WaitFor,
// another Then) as well as complete other promises and chain further Then calls; it is
// dropped once it has run. Waiters are woken after the lock is released. Waits are
// measured on the steady clock, so changing the wall clock neither shortens nor stretches
// them. A state is completed once: a second completion is refused (it returns false and
// delivers nothing), so neither a waiter nor a continuation ever sees a second result.
//
//   auto promise = Promise<std::string>::MakeState();
//   auto future = promise.GetFuture();
//   worker.Post([promise] { promise.SetValue(Fetch()); });
//   if (future.WaitFor(0) == kWaitTimedOut) Log("waiting for the fetch");
//   MaybeType<Failure, std::string> text = future.Get();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "base/Mutex.h"

namespace Vell {

// Results of WaitFor.
inline constexpr int32_t kWaitReady = 0;
inline constexpr int32_t kWaitTimedOut = 1;

template <typename T>
class Promise;
template <typename T>
class ResultFuture;
class CompletionFuture;

namespace PromiseDetail {

template <typename R>
struct IsResultFuture : std::false_type {};
template <typename U>
struct IsResultFuture<ResultFuture<U>> : std::true_type {
  using ValueType = U;
};

// Locks `mutex` and waits on `wake` until `*ready` (a flag the mutex guards) is set or
// `seconds` have passed on the steady clock; the deadline is fixed before the lock is
// taken. A count of zero or less only looks. A deadline beyond the clock's range waits
// for as long as it takes.
inline int32_t WaitUntilReady(Mutex& mutex, ConditionVariable& wake, int64_t seconds, const bool* ready)
    EXCLUDES(mutex) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const int64_t room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  const auto set = [ready] { return *ready; };
  MutexLock lock(mutex);
  if (set()) return kWaitReady;
  if (seconds <= 0) return kWaitTimedOut;
  if (seconds >= room) {
    wake.Wait(mutex, set);
    return kWaitReady;
  }
  return wake.WaitUntil(mutex, now + std::chrono::seconds(seconds), set) ? kWaitReady : kWaitTimedOut;
}

}  // namespace PromiseDetail

// The completion-only state made by the second form of ResultFuture::Then: it carries no
// result, only the fact that the continuation has run.
class CompletionPromise {
 public:
  struct SharedState {
    Mutex lock;
    ConditionVariable wake;
    std::function<void()> continuation GUARDED_BY(lock);
    bool ready GUARDED_BY(lock) = false;
  };

  static CompletionPromise MakeState() {
    return CompletionPromise(std::make_shared<SharedState>());
  }

  CompletionPromise() = default;

  // Marks the state ready, wakes every waiter and then runs the installed continuation,
  // outside the lock. False, doing nothing, when the state was completed before.
  bool Complete() const {
    std::function<void()> continuation;
    {
      MutexLock guard(state_->lock);
      if (state_->ready) return false;
      state_->ready = true;
      continuation.swap(state_->continuation);
    }
    state_->wake.NotifyAll();
    if (continuation) continuation();
    return true;
  }

  CompletionFuture GetFuture() const;

  bool IsValid() const { return state_ != nullptr; }

 private:
  explicit CompletionPromise(std::shared_ptr<SharedState> state) : state_(std::move(state)) {}

  std::shared_ptr<SharedState> state_;
};

// The consumer handle of a CompletionPromise.
class CompletionFuture {
 public:
  CompletionFuture() = default;

  // Blocks until the completion has happened.
  void Wait() const {
    MutexLock lock(state_->lock);
    state_->wake.Wait(state_->lock, [this]() REQUIRES(state_->lock) { return state_->ready; });
  }

  // kWaitReady once completed, kWaitTimedOut when `seconds` pass first (at once for 0).
  int32_t WaitFor(int64_t seconds) const {
    return PromiseDetail::WaitUntilReady(state_->lock, state_->wake, seconds, &state_->ready);
  }

  // Installs a continuation that runs once the state completes, or at once (on this
  // thread, outside the lock) when it already has; a later call replaces a continuation
  // that has not run yet.
  void Then(std::function<void()> continuation) const {
    {
      MutexLock guard(state_->lock);
      if (!state_->ready) {
        state_->continuation = std::move(continuation);
        return;
      }
    }
    if (continuation) continuation();
  }

  bool IsValid() const { return state_ != nullptr; }

 private:
  friend class CompletionPromise;
  explicit CompletionFuture(std::shared_ptr<CompletionPromise::SharedState> state)
      : state_(std::move(state)) {}

  std::shared_ptr<CompletionPromise::SharedState> state_;
};

inline CompletionFuture CompletionPromise::GetFuture() const { return CompletionFuture(state_); }

// The producer handle. Copy it into the work item that completes it.
template <typename T>
class Promise {
 public:
  using Result = MaybeType<Failure, T>;

  struct SharedState {
    Mutex lock;
    ConditionVariable wake;
    Result result GUARDED_BY(lock);  // the empty Failure until a result is stored
    std::function<void(Result)> continuation GUARDED_BY(lock);
    bool ready GUARDED_BY(lock) = false;
    bool taken GUARDED_BY(lock) = false;
  };

  // A fresh state: no result, no continuation. One allocation for state and count.
  static Promise MakeState() { return Promise(std::make_shared<SharedState>()); }

  // An empty handle; only assignment and IsValid may be used on it.
  Promise() = default;

  ResultFuture<T> GetFuture() const { return ResultFuture<T>(state_); }

  bool SetValue(T value) const { return SetResult(Result(std::move(value))); }
  bool SetFailure(Failure failure) const { return SetResult(Result(std::move(failure))); }

  // Delivers `result`: to the continuation when one is installed (the stored result is
  // then left as it was; the continuation runs after the lock is released and the
  // waiters are woken), otherwise into the state for Get. False, delivering nothing,
  // when the state was completed before.
  bool SetResult(Result result) const {
    std::function<void(Result)> continuation;
    {
      MutexLock guard(state_->lock);
      if (state_->ready) return false;
      state_->ready = true;
      if (state_->continuation) {
        continuation.swap(state_->continuation);
        state_->taken = true;
      } else {
        state_->result = std::move(result);
      }
    }
    state_->wake.NotifyAll();
    if (continuation) continuation(std::move(result));
    return true;
  }

  bool IsValid() const { return state_ != nullptr; }

 private:
  template <typename U>
  friend class ResultFuture;

  explicit Promise(std::shared_ptr<SharedState> state) : state_(std::move(state)) {}

  std::shared_ptr<SharedState> state_;
};

// The consumer handle, made by Promise::GetFuture or returned by Then.
template <typename T>
class ResultFuture {
 public:
  using Result = MaybeType<Failure, T>;
  using SharedState = typename Promise<T>::SharedState;

  // An empty handle; only assignment and IsValid may be used on it.
  ResultFuture() = default;

  // Blocks until the result is there, then moves it out and marks the state taken.
  Result Get() const {
    MutexLock lock(state_->lock);
    state_->wake.Wait(state_->lock, [this]() REQUIRES(state_->lock) { return state_->ready; });
    state_->taken = true;
    return std::move(state_->result);
  }

  // kWaitReady when the result is there, kWaitTimedOut when `seconds` (on the steady
  // clock) pass first; 0 or less answers at once. The result stays in the state.
  int32_t WaitFor(int64_t seconds) const {
    return PromiseDetail::WaitUntilReady(state_->lock, state_->wake, seconds, &state_->ready);
  }

  // The same for waits shorter than a second: kWaitReady when the result is there,
  // kWaitTimedOut when `timeout` passes first (at once for zero or less).
  int32_t WaitFor(std::chrono::nanoseconds timeout) const {
    MutexLock lock(state_->lock);
    if (state_->ready) return kWaitReady;
    if (timeout <= std::chrono::nanoseconds::zero()) return kWaitTimedOut;
    return state_->wake.WaitFor(state_->lock, timeout, [this]() REQUIRES(state_->lock) { return state_->ready; })
               ? kWaitReady
               : kWaitTimedOut;
  }

  // Whether Get or a continuation has taken the result out.
  bool IsTaken() const {
    MutexLock guard(state_->lock);
    return state_->taken;
  }

  // Installs `continuation`, replacing one installed earlier that has not run. It
  // receives the result on the completing thread, or at once here when the result is
  // already there (which marks it taken).
  //
  // A continuation returning ResultFuture<U> gives a ResultFuture<U> that completes with
  // whatever that returned future completes with. A continuation returning nothing
  // gives a CompletionFuture that completes once the continuation has returned.
  template <typename F>
  auto Then(F continuation) const {
    using Returned = std::invoke_result_t<F&, Result>;
    if constexpr (std::is_void_v<Returned>) {
      CompletionPromise follow_up = CompletionPromise::MakeState();
      Install([follow_up, continuation = std::move(continuation)](Result result) mutable {
        continuation(std::move(result));
        follow_up.Complete();
      });
      return follow_up.GetFuture();
    } else {
      static_assert(PromiseDetail::IsResultFuture<Returned>::value,
                    "a continuation returns nothing or a ResultFuture");
      using U = typename PromiseDetail::IsResultFuture<Returned>::ValueType;
      Promise<U> follow_up = Promise<U>::MakeState();
      Install([follow_up, continuation = std::move(continuation)](Result result) mutable {
        ResultFuture<U> inner = continuation(std::move(result));
        // An empty handle can never complete, so neither does the follow-up.
        if (!inner.IsValid()) return;
        inner.Then([follow_up](MaybeType<Failure, U> inner_result) {
          follow_up.SetResult(std::move(inner_result));
        });
      });
      return follow_up.GetFuture();
    }
  }

  bool IsValid() const { return state_ != nullptr; }

 private:
  friend class Promise<T>;

  explicit ResultFuture(std::shared_ptr<SharedState> state) : state_(std::move(state)) {}

  // Files the continuation, or runs it here, outside the lock, with the stored result
  // when the state is already complete.
  void Install(std::function<void(Result)> forward) const {
    Result stored;
    {
      MutexLock lock(state_->lock);
      if (!state_->ready) {
        state_->continuation = std::move(forward);
        return;
      }
      state_->taken = true;
      stored = std::move(state_->result);
    }
    forward(std::move(stored));
  }

  std::shared_ptr<SharedState> state_;
};

}  // namespace Vell
