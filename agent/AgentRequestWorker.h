// AgentRequestWorker: runs the agent's third-party dependency requests one at a time on
// a thread of its own, in arrival order, as jobs that its job factory makes
// (agent/ThirdPartyDependencyJob.h).
//
// Before it runs a request the worker takes an exclusive lock on the file
// "<download root>/<name>.lockfile", so that no two processes install the same
// dependency at once. The download root is held open (made when missing) and the lock
// taken in it by its name; what stands there and cannot be a held lock (a link, a folder,
// another account's file) is moved aside (FileLock::TakeExclusive), and the job is handed
// the same open root. A request whose lock another holder has stays queued while later
// requests for other names may go first, and the walk over the queue is tried again
// every 100 ms (or at once when a request arrives). The first time a request finds its
// lock held, or cannot take it at all, the worker logs a warning that names the lock file
// and the process that holds it (where it can be found) or why, so that a request that
// stays queued is never waiting unseen. The lock is released, and its file deleted, when
// the job ends.
//
// The worker owns its queue, its jobs and its thread; the agent host owns the worker.
// Enqueue and Cancel may be called from any thread. No callback and no job operation
// runs under the worker's lock. Destroying the worker cancels the running job, drops the
// queued requests without a status, and joins the thread.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "agent/ThirdPartyDependencyJob.h"
#include "base/Mutex.h"
#include "base/Thread.h"

namespace Vell {

class FileLock;

class AgentRequestWorker {
 public:
  using QueuedRequest = AgentQueuedRequest;

  // How long the thread waits for work, and between walks over a queue whose every lock
  // is held elsewhere.
  static constexpr uint32_t kWaitMs = 100;

  // Starts the thread.
  explicit AgentRequestWorker(ThirdPartyDependencyJobFactory jobFactory);
  ~AgentRequestWorker();
  AgentRequestWorker(const AgentRequestWorker&) = delete;
  AgentRequestWorker& operator=(const AgentRequestWorker&) = delete;

  // Appends the request and wakes the thread; a request of the same id that is still
  // queued or running is cancelled first.
  void Enqueue(QueuedRequest request);
  // Cancels the request: the running job when it is that request's, and a queued request
  // of that id, which leaves the queue and reports phase Cancelled through its callback
  // on the calling thread. An unknown id changes nothing.
  void Cancel(const std::string& id);

 private:
  static void ThreadEntry(void* worker);
  void Run();
  // The queued request removed from the queue when it was there.
  std::unique_ptr<QueuedRequest> TakeQueuedLocked(const std::string& id) REQUIRES(mutex_);
  // Waits for a request whose dependency nobody else is installing and takes it out of
  // the queue with its file lock held; false once the worker stops.
  bool TakeNext(QueuedRequest& request, std::unique_ptr<FileLock>& fileLock) EXCLUDES(mutex_);

  const ThirdPartyDependencyJobFactory jobFactory_;
  Mutex mutex_;
  ConditionVariable wake_;  // with mutex_: a request arrived, or the worker stops
  std::list<QueuedRequest> queue_ GUARDED_BY(mutex_);
  // The queued requests whose wait for their lock has been logged.
  std::set<std::string> waitLogged_ GUARDED_BY(mutex_);
  // Shared with a Cancel in progress, so that the job is never cancelled under the lock
  // nor destroyed while it is being cancelled.
  std::shared_ptr<ThirdPartyDependencyJob> current_ GUARDED_BY(mutex_);
  // The request whose job is being made, and whether it was cancelled meanwhile.
  std::string startingId_ GUARDED_BY(mutex_);
  bool cancelStarting_ GUARDED_BY(mutex_) = false;
  bool stop_ GUARDED_BY(mutex_) = false;
  std::unique_ptr<Thread> thread_;
};

}  // namespace Vell
