// Starting worker threads, and the service thread: one named
// thread that serves its owner's queue until it is asked to stop.
//
// LaunchThread starts a body on a new named thread and returns without waiting for it
// to run: the body owns everything it needs, and a pool or service is complete when its
// constructor returns, whether or not its threads have been scheduled yet. A thread that
// cannot start is a failure value, never a thrown error.
//
// ServiceThread carries the stop protocol that the patcher's service threads share
// ("Downloader", "ChunkDownloader"): a mutex and a condition variable `Wake` that the
// owner also uses for its own queue, a stop flag, an exited flag and, optionally, a
// cancellation token of the owner's that the stop cancels so that blocking work in
// progress ends early. The body polls StopRequested (under Mutex) between units of work
// and returns when it is set; the flags then become final: StopRequested and Exited are
// set under the mutex and every waiter on Wake is woken. Stop sets the flag, cancels the
// token, wakes the body and waits until it has exited; it may be called any number of
// times, from any thread but the service thread itself. A service that was never
// started, or failed to start, counts as stopped and exited.
//
// Ownership: the owner keeps the ServiceThread as a member and calls Stop first thing
// in its own destructor, before anything the body uses goes away; the ServiceThread's
// destructor stops (again, harmlessly) and joins. The flags only ever go from false to
// true; a stopped service is not restarted.
#pragma once

#include <functional>
#include <memory>

#include "base/CancellationToken.h"
#include "base/MaybeType.h"
#include "base/Mutex.h"
#include "base/Thread.h"

namespace Vell {

// Starts `body` on a new thread named `name`.
// Fails with "Error starting the {thread} thread" when the system refuses a thread.
MaybeType<Failure, std::unique_ptr<Thread>> LaunchThread(const ThreadName& name,
                                                         std::function<void()> body);

class ServiceThread {
 public:
  // `token`, when given, is cancelled by Stop; it must outlive the service.
  explicit ServiceThread(CancellationToken* token = nullptr) : token_(token) {}
  ~ServiceThread();
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

  // Launches `body` (LaunchThread). A failure leaves the service stopped and exited.
  MaybeType<Failure, void> Start(const ThreadName& name, std::function<void()> body);

  // Asks the body to stop, cancels the token and waits until the body has returned.
  void Stop();

  // The owner's lock and wake-up; the flags below are read under Mutex(). The owner's
  // members it guards say GUARDED_BY(service_.Mutex()).
  Vell::Mutex& Mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }
  ConditionVariable& Wake() { return wake_; }
  bool StopRequested() const REQUIRES(mutex_) { return stopRequested_; }
  bool Exited() const REQUIRES(mutex_) { return exited_; }

 private:
  CancellationToken* const token_;
  mutable Vell::Mutex mutex_;
  ConditionVariable wake_;
  bool stopRequested_ GUARDED_BY(mutex_) = false;
  bool exited_ GUARDED_BY(mutex_) = true;  // false while the body may run
  std::unique_ptr<Thread> thread_;
};

}  // namespace Vell
