#include "agent/AgentRequestWorker.h"

#include <chrono>
#include <utility>

#include "base/Paths.h"
#include "base/platform/FileFunctions.h"
#include "base/platform/FileLock.h"
#include "logging/Log.h"

namespace Vell {

AgentRequestWorker::AgentRequestWorker(ThirdPartyDependencyJobFactory jobFactory)
    : jobFactory_(std::move(jobFactory)) {
  thread_ = Thread::Create(ThreadEntry, this, ThreadName("AgentRequests"));
  if (thread_ == nullptr) {
    Log::Write(Log::ERROR, Log::Channel::DBG, "AgentRequestWorker: the worker thread could not be started.");
  }
}

AgentRequestWorker::~AgentRequestWorker() {
  std::shared_ptr<ThirdPartyDependencyJob> running;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
    running = current_;
  }
  wake_.notify_all();
  if (running != nullptr) running->Cancel(std::nullopt);
  running.reset();
  if (thread_ != nullptr) thread_->Join();
}

void AgentRequestWorker::ThreadEntry(void* worker) { static_cast<AgentRequestWorker*>(worker)->Run(); }

void AgentRequestWorker::Enqueue(QueuedRequest request) {
  Cancel(request.id);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    queue_.push_back(std::move(request));
  }
  wake_.notify_all();
}

std::unique_ptr<AgentRequestWorker::QueuedRequest> AgentRequestWorker::TakeQueuedLocked(const std::string& id) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->id != id) continue;
    auto taken = std::make_unique<QueuedRequest>(std::move(*it));
    queue_.erase(it);
    return taken;
  }
  return nullptr;
}

void AgentRequestWorker::Cancel(const std::string& id) {
  std::shared_ptr<ThirdPartyDependencyJob> running;
  std::unique_ptr<QueuedRequest> queued;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    running = current_;
    queued = TakeQueuedLocked(id);
    if (id == startingId_) cancelStarting_ = true;
  }
  if (running != nullptr) running->Cancel(id);
  if (queued != nullptr && queued->statusCallback) {
    ThirdPartyDependencyStatus status;
    status.id = id;
    status.phase = kDependencyCancelled;
    queued->statusCallback(status);
  }
}

void AgentRequestWorker::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    if (queue_.empty()) continue;

    // The first request whose dependency nobody else is installing.
    std::unique_ptr<FileLock> fileLock;
    auto selected = queue_.begin();
    for (; selected != queue_.end(); ++selected) {
      FileSystem::CreateDirectories(selected->downloadRoot);
      fileLock = FileLock::TryLockExclusive(
          Paths::Join(selected->downloadRoot, selected->name + ".lockfile").c_str());
      if (fileLock != nullptr) break;
    }
    if (fileLock == nullptr) {
      // Every lock is held elsewhere: try again after a pause, or when a request arrives.
      const size_t queued = queue_.size();
      wake_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                     [this, queued] { return stop_ || queue_.size() != queued; });
      continue;
    }
    QueuedRequest request = std::move(*selected);
    queue_.erase(selected);
    startingId_ = request.id;
    cancelStarting_ = false;
    lock.unlock();
    std::shared_ptr<ThirdPartyDependencyJob> job = jobFactory_ ? jobFactory_(request) : nullptr;
    lock.lock();
    // A stop or a cancel that came while the job was being made cancels it before it
    // starts.
    const bool cancelled = stop_ || cancelStarting_;
    startingId_.clear();
    current_ = job;
    lock.unlock();

    if (job != nullptr) {
      if (cancelled) job->Cancel(std::nullopt);
      // How the job ended it has reported through the request's status callback.
      (void)job->Run();
    } else {
      Log::Write(Log::ERROR, Log::Channel::DBG, "AgentRequestWorker: no job could be made for request %s.",
                 request.id.c_str());
    }

    lock.lock();
    current_.reset();
    lock.unlock();
    job.reset();
    fileLock.reset();
    lock.lock();
  }
}

}  // namespace Vell
