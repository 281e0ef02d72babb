/*
 * Runs a function on a new thread and lets its owner stop it. Start clears exited_, the launched
 * thread sets it once the body returns, and Stop waits for that on wake_.
 */
#include "base/ServiceThread.h"

#include <utility>

namespace Vell {

namespace {

// Made by the launching thread and freed by the new one, so the launch need not wait.
void LaunchEntry(void* argument) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
}

}  // namespace

MaybeType<Failure, std::unique_ptr<Thread>> LaunchThread(const ThreadName& name,
                                                         std::function<void()> body) {
  auto record = std::make_unique<std::function<void()>>(std::move(body));
  std::unique_ptr<Thread> thread = Thread::Create(&LaunchEntry, record.get(), name);
  if (thread == nullptr) {
    return Failure("Error starting the {thread} thread", std::string(name.Text()));
  }
  record.release();  // the thread's now
  return thread;
}

ServiceThread::~ServiceThread() {
  Stop();
  // exited_ is set while the thread still has its last steps to run, so the members may go only
  // after the join.
  if (thread_ != nullptr) thread_->Join();
}

MaybeType<Failure, void> ServiceThread::Start(const ThreadName& name, std::function<void()> body) {
  {
    MutexLock lock(mutex_);
    // Cleared before the launch: otherwise a Stop right after Start could return with the body yet
    // to run.
    exited_ = false;
  }
  MaybeType<Failure, std::unique_ptr<Thread>> launched =
      LaunchThread(name, [this, body = std::move(body)] {
        body();
        MutexLock lock(mutex_);
        stopRequested_ = true;
        exited_ = true;
        wake_.NotifyAll();
      });
  if (launched.Failed()) {
    MutexLock lock(mutex_);
    // No body will set these flags, and without exited_ Stop would wait forever.
    stopRequested_ = true;
    exited_ = true;
    return launched.TakeFailure();
  }
  thread_ = launched.TakeValue();
  return Ok();
}

void ServiceThread::Stop() {
  MutexLock lock(mutex_);
  stopRequested_ = true;
  if (token_ != nullptr) token_->Cancel();
  wake_.NotifyAll();
  // The wait gives up mutex_, which the thread needs to set exited_.
  wake_.Wait(mutex_, [this]() REQUIRES(mutex_) { return exited_; });
}

}  // namespace Vell
