// The launcher's named threads and the progress hand-over operations the flows share.
//
// Long launcher work ("UpdateThread", "InstallThread", "UninstallThread") runs on named
// launcher threads kept in one process-wide registry, in start order. The UI loop joins
// them all (WaitForLauncherThreads) before the launcher reads its result, so no flow runs
// while the result is read. The registry's lock is held only to add a thread or to take
// the list out, never while a thread is joined. Only the launcher thread and the UI
// thread start named threads; should a named thread ever start another while the threads
// are waited for, that one is joined too.
//
// Every thread the launcher starts is one of base's named threads (base/Thread.h,
// base/ServiceThread.h), so that debuggers and tools see its name. Shorter work that
// yields a value (a check while the window is made) runs as a NamedTask: the launcher's
// stand-in for std::async, whose owner joins its thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/MaybeType.h"
#include "base/Promise.h"
#include "base/ServiceThread.h"
#include "base/Thread.h"

#include "launcher/LauncherResult.h"

namespace Vell {

// A value worked out on a named thread of its own. The result comes through Future()
// (base/Promise.h: Get takes it, once); the task joins its thread when it is destroyed
// or assigned over, so what the work borrows must outlive the task. A thread the system
// refuses leaves its failure as the result. Owner's thread only; the future's handle may
// go to any thread.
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

// Starts `body` on a new launcher thread named `name` and adds it to the registry.
// Logs "Starting launcher thread '<name>'.". What the body returns is recorded as the
// launcher result when it decided one (launcher/LauncherResult.h). An empty body is a
// programming error and ends the process.
void StartLauncherThread(const std::string& name, std::function<FlowOutcome()> body);

// Joins every registered thread in start order, logging for each whether it had
// completed or is still running, and then the threads they started meanwhile, until the
// registry stays empty; then logs "Finished waiting for launcher threads.".
void WaitForLauncherThreads();

// The uninstaller's progress report (the percentage, the entries in all and the entries
// handled) shown on the screen set's progress screen in the "Uninstall" phase, without a
// time estimate; nothing when there is no screen set.
void ReportUninstallProgress(double percent, uint64_t entriesTotal, uint64_t entriesDone);

}  // namespace Vell
