#include "base/ServiceThread.h"

#include <utility>

namespace Vell {

namespace {

// Lives on the launching thread's stack until the new thread has said it started; the
// body is moved out of it before that.
struct LaunchRecord {
  std::mutex mutex;
  std::condition_variable started;
  bool hasStarted = false;
  std::function<void()> body;
};

void LaunchEntry(void* argument) {
  auto* record = static_cast<LaunchRecord*>(argument);
  std::function<void()> body = std::move(record->body);
  {
    // Notified under the lock: once it is released the launcher may return and the
    // record is gone.
    std::lock_guard<std::mutex> lock(record->mutex);
    record->hasStarted = true;
    record->started.notify_all();
  }
  body();
}

}  // namespace

MaybeType<Failure, std::unique_ptr<Thread>> LaunchThread(const ThreadName& name,
                                                         std::function<void()> body) {
  LaunchRecord record;
  record.body = std::move(body);
  std::unique_ptr<Thread> thread = Thread::Create(&LaunchEntry, &record, name);
  if (thread == nullptr) {
    return Failure("Error starting the {thread} thread", std::string(name.Text()));
  }
  std::unique_lock<std::mutex> lock(record.mutex);
  record.started.wait(lock, [&record] { return record.hasStarted; });
  return thread;
}

ServiceThread::~ServiceThread() {
  Stop();
  if (thread_ != nullptr) thread_->Join();
}

MaybeType<Failure, void> ServiceThread::Start(const ThreadName& name, std::function<void()> body) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    exited_ = false;
  }
  MaybeType<Failure, std::unique_ptr<Thread>> launched =
      LaunchThread(name, [this, body = std::move(body)] {
        body();
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = true;
        exited_ = true;
        wake_.notify_all();
      });
  if (launched.Failed()) {
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
    exited_ = true;
    return launched.TakeFailure();
  }
  thread_ = launched.TakeValue();
  return Ok();
}

void ServiceThread::Stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopRequested_ = true;
  if (token_ != nullptr) token_->Cancel();
  wake_.notify_all();
  wake_.wait(lock, [this] { return exited_; });
}

}  // namespace Vell
