// NamedTask: a value worked out on a named thread of its own, the program's stand-in for
// std::async (whose threads have no names), for shorter work that yields a value while
// its owner does something else.
//
// The result comes through Future() (base/Promise.h: Get takes it, once); the task joins
// its thread when it is destroyed or assigned over, so what the work borrows must
// outlive the task. A thread the system refuses leaves its failure as the result.
//
// Thread-safety: the owner's thread only; the future's handle may go to any thread.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/MaybeType.h"
#include "base/Promise.h"
#include "base/ServiceThread.h"
#include "base/Thread.h"

namespace Vell {

template <typename T>
class NamedTask {
 public:
  NamedTask() = default;
  NamedTask(const char* name, std::function<MaybeType<Failure, T>()> work) {
    const Promise<T> promise = Promise<T>::MakeState();
    future_ = promise.GetFuture();
    auto thread = LaunchThread(ThreadName(name), [promise, work = std::move(work)] { promise.SetResult(work()); });
    if (thread.Succeeded()) {
      thread_ = thread.TakeValue();
    } else {
      promise.SetFailure(thread.TakeFailure());
    }
  }
  ~NamedTask() { Join(); }
  NamedTask(NamedTask&& other) noexcept = default;
  NamedTask& operator=(NamedTask&& other) noexcept {
    Join();
    future_ = std::move(other.future_);
    thread_ = std::move(other.thread_);
    return *this;
  }

  bool IsValid() const { return future_.IsValid(); }
  const ResultFuture<T>& Future() const { return future_; }
  // Waits until the work has returned.
  void Join() {
    if (thread_ != nullptr) thread_->Join();
    thread_.reset();
  }

 private:
  ResultFuture<T> future_;
  std::unique_ptr<Thread> thread_;
};

}  // namespace Vell
