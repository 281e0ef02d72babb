// Mutex, MutexLock and ConditionVariable: the lock that guards shared members, the
// scoped holder it is taken with, and the condition variable that waits on it, in the
// form clang's thread-safety analysis checks (base/ThreadAnnotations.h).
//
// Mutex is a plain, non-recursive std::mutex that carries the capability annotations
// libstdc++ leaves out; MutexLock holds one for its scope. Members a mutex guards say so
// with GUARDED_BY, so clang finds an access without the lock. A thread never takes a
// mutex it holds, and calls no foreign code (callbacks, listeners, continuations) while
// it holds one: take what is needed under the lock, release it, then call.
//
// ConditionVariable waits on a Mutex its caller holds through a MutexLock. Every wait
// takes a predicate, called with the mutex held, and returns once it holds (or the
// deadline has passed), so spurious wake-ups never reach the caller. A predicate that
// reads guarded members says it runs under the lock:
//
//   MutexLock hold(mutex_);
//   ready_.Wait(mutex_, [this]() REQUIRES(mutex_) { return done_; });
//
// Each type is exactly its std counterpart: nothing is added at run time.
//
// Thread-safety: every operation may be called from any thread; a Mutex and a
// ConditionVariable outlive every thread that uses them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/ThreadAnnotations.h"

namespace Vell {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class ConditionVariable;
  std::mutex mutex_;
};

// Holds a Mutex from its construction to the end of its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

class ConditionVariable {
 public:
  ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  // Waits until done() holds. The mutex is released while the thread sleeps and held
  // again whenever done() is called and when the wait returns.
  template <typename Predicate>
  void Wait(Mutex& mutex, Predicate done) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    condition_.wait(lock, std::move(done));
    lock.release();
  }
  // As Wait, but gives up at `deadline`; done()'s last value, false when time ran out.
  template <typename Clock, typename Duration, typename Predicate>
  bool WaitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline, Predicate done)
      REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    const bool held = condition_.wait_until(lock, deadline, std::move(done));
    lock.release();
    return held;
  }
  // As WaitUntil, with the deadline `timeout` from now on the steady clock.
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(Mutex& mutex, const std::chrono::duration<Rep, Period>& timeout, Predicate done) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    const bool held = condition_.wait_for(lock, timeout, std::move(done));
    lock.release();
    return held;
  }

  void NotifyOne() { condition_.notify_one(); }
  void NotifyAll() { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

}  // namespace Vell
