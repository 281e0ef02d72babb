/*
 * Moves each request through three states, kept apart under one mutex: queued, starting (its job
 * is being made) and running. Enqueue and Cancel work on the caller's thread, while TakeNext and
 * Run work on the worker's own. TakeNext picks a request and its file lock, and Run has the job
 * made, publishes it, runs it and then lets the lock go. Each change of state happens within a
 * single hold of the mutex, so a cancel or a stop finds the request in one state or the next and
 * not in between.
 */
#include "agent/AgentRequestWorker.h"

#include <chrono>
#include <utility>

#include "base/Paths.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileHolders.h"
#include "base/platform/FileLock.h"
#include "base/platform/FileReplace.h"
#include "base/platform/Folder.h"
#include "logging/Log.h"

namespace Vell {

namespace {

constexpr char kLockFileSuffix[] = ".lockfile";

// The text is returned as a std::string, so it outlives the local buffer; callers use c_str() on
// the temporary within the same log call.
std::string ErrorText(uint32_t error) {
  char text[256];
  return GetErrorText(error, text, sizeof(text));
}

// Why the request `id` stays queued: its lock file `name` in `folder` (at `path`) is held,
// by whom where that can be found, or cannot be taken, and why.
void LogLockWait(const std::string& id, int folder, const std::string& name, const std::string& path,
                 const FileLock::Attempt& attempt) {
  if (attempt.found == FileLock::Found::kHeld) {
    Platform::FileIdentity held;
    // When the lock of the folder itself is what is held, the open folder is identified; otherwise
    // the entry called `name` inside it. The holder is looked up only if this returned 0.
    const uint32_t looked = attempt.folderHeld ? Platform::GetIdentityOfOpen(folder, held)
                                               : Platform::GetIdentityIn(folder, name, held);
    Platform::FileHolder holder;
    const std::string what = attempt.folderHeld ? "the lock of the folder holding '" + path + "'"
                                                : "the lock file '" + path + "'";
    if (looked == 0 && Platform::FindLockHolder(held, holder)) {
      Log::Write(Log::WARN, Log::Channel::DBG,
                 "AgentRequestWorker: request %s waits for %s, held by process %u (%s); it stays queued until "
                 "that is let go or the request is cancelled",
                 id.c_str(), what.c_str(), holder.processId, holder.programPath.c_str());
    } else {
      Log::Write(Log::WARN, Log::Channel::DBG,
                 "AgentRequestWorker: request %s waits for %s, held by another process, which cannot be named; "
                 "it stays queued until that is let go or the request is cancelled",
                 id.c_str(), what.c_str());
    }
    return;
  }
  Log::Write(Log::WARN, Log::Channel::DBG,
             "AgentRequestWorker: request %s cannot take the lock file '%s': %s; it stays queued and is tried again",
             id.c_str(), path.c_str(),
             attempt.found == FileLock::Found::kStuck && attempt.error == 0 ? "new things keep appearing at its name"
                                                                             : ErrorText(attempt.error).c_str());
}

}  // namespace

AgentRequestWorker::AgentRequestWorker(ThirdPartyDependencyJobFactory jobFactory)
    : jobFactory_(std::move(jobFactory)) {
  // Started in the body, after the other members are initialised, because Run may use them at
  // once. Run does not touch thread_, so it may begin before this assignment is done.
  thread_ = Thread::Create(ThreadEntry, this, ThreadName("AgentRequests"));
  if (thread_ == nullptr) {
    Log::Write(Log::ERROR, Log::Channel::DBG, "AgentRequestWorker: the worker thread could not be started.");
  }
}

AgentRequestWorker::~AgentRequestWorker() {
  std::shared_ptr<ThirdPartyDependencyJob> running;
  {
    // Setting stop_ and copying current_ in one hold leaves no gap: either the job is already
    // published and is cancelled below, or Run sees stop_ when it publishes the job and cancels it
    // itself.
    MutexLock hold(mutex_);
    stop_ = true;
    running = current_;
  }
  wake_.NotifyAll();
  if (running != nullptr) running->Cancel(std::nullopt);
  // Dropped before the join, so that this copy does not keep the job alive while the worker thread
  // finishes with it.
  running.reset();
  if (thread_ != nullptr) thread_->Join();
}

void AgentRequestWorker::ThreadEntry(void* worker) { static_cast<AgentRequestWorker*>(worker)->Run(); }

void AgentRequestWorker::Enqueue(QueuedRequest request) {
  // Comes before the lock is taken, since Cancel takes mutex_ itself and may run a status
  // callback.
  Cancel(request.id);
  {
    MutexLock hold(mutex_);
    queue_.push_back(std::move(request));
  }
  wake_.NotifyAll();
}

// Returns null when no queued request has the id. The entry is erased before `id` is last read, so
// `id` must not refer to a string inside the queue. Forgetting the id in waitLogged_ lets a later
// request of the same id log its wait anew.
std::unique_ptr<AgentRequestWorker::QueuedRequest> AgentRequestWorker::TakeQueuedLocked(const std::string& id) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->id != id) continue;
    auto taken = std::make_unique<QueuedRequest>(std::move(*it));
    queue_.erase(it);
    waitLogged_.erase(id);
    return taken;
  }
  return nullptr;
}

void AgentRequestWorker::Cancel(const std::string& id) {
  std::shared_ptr<ThirdPartyDependencyJob> running;
  std::unique_ptr<QueuedRequest> queued;
  {
    MutexLock hold(mutex_);
    running = current_;
    queued = TakeQueuedLocked(id);
    if (id == startingId_) cancelStarting_ = true;
  }
  // current_ was copied without comparing ids, so the id is passed on for the job to tell whether
  // it is meant.
  if (running != nullptr) running->Cancel(id);
  if (queued != nullptr && queued->statusCallback) {
    ThirdPartyDependencyStatus status;
    status.id = id;
    status.phase = kDependencyCancelled;
    queued->statusCallback(status);
  }
}

bool AgentRequestWorker::TakeNext(QueuedRequest& request, std::unique_ptr<FileLock>& fileLock) {
  MutexLock hold(mutex_);
  for (;;) {
    // A timeout also ends this wait, hence the two checks after it. The mutex is held for the
    // whole walk below, which keeps `selected` valid.
    wake_.WaitFor(mutex_, std::chrono::milliseconds(kWaitMs),
                  [this]() REQUIRES(mutex_) { return stop_ || !queue_.empty(); });
    if (stop_) return false;
    if (queue_.empty()) continue;

    // The first request whose dependency nobody else is installing. The download root is
    // held open, and the lock taken in it by its name, clearing what stands there and
    // cannot be a held lock; the job goes on from the same open root.
    auto selected = queue_.begin();
    for (; selected != queue_.end(); ++selected) {
      Platform::HeldFolderOrError root = Platform::HoldOrMakeTrustedFolder(selected->downloadRoot);
      if (root.error != 0) {
        // insert reports true only when the id is new, so a request tried every 100 ms logs once.
        // The set is shared with the lock wait below: a request that has logged an unreachable
        // folder does not log a held lock later.
        if (waitLogged_.insert(selected->id).second) {
          Log::Write(Log::WARN, Log::Channel::DBG,
                     "AgentRequestWorker: request %s cannot reach its download folder '%s': %s; it stays queued and "
                     "is tried again",
                     selected->id.c_str(), selected->downloadRoot.c_str(), ErrorText(root.error).c_str());
        }
        continue;
      }
      const std::string name = selected->name + kLockFileSuffix;
      FileLock::Attempt attempt =
          FileLock::TakeExclusive(root.held.folder.Get(), name, Paths::Join(selected->downloadRoot, name));
      for (const std::string& aside : attempt.movedAside) {
        Log::Write(Log::WARN, Log::Channel::DBG, "AgentRequestWorker: moved a stale lock file out of the way to '%s'",
                   aside.c_str());
      }
      if (attempt.lock == nullptr) {
        if (waitLogged_.insert(selected->id).second) {
          LogLockWait(selected->id, root.held.folder.Get(), name, Paths::Join(selected->downloadRoot, name), attempt);
        }
        continue;
      }
      fileLock = std::move(attempt.lock);
      // Moved out only now, because taking the lock and logging a failed attempt both still use
      // the open folder in root.held.
      selected->heldDownloadRoot = std::make_shared<const Platform::HeldFolder>(std::move(root.held));
      break;
    }
    // Null here means that the walk ended without a break, so `selected` is the end of the queue.
    // This relies on the caller passing in an empty fileLock.
    if (fileLock == nullptr) {
      // Every lock is held elsewhere: try again after a pause, or when a request arrives.
      const size_t queued = queue_.size();
      // The wait at the top returns at once while the queue has entries, so without this pause the
      // loop would spin. With 2 requests queued, an Enqueue makes it 3 and ends the pause early.
      wake_.WaitFor(mutex_, std::chrono::milliseconds(kWaitMs),
                    [this, queued]() REQUIRES(mutex_) { return stop_ || queue_.size() != queued; });
      continue;
    }
    // The id is used here before the move empties the entry; startingId_ is then taken from
    // `request`, which holds it afterwards.
    waitLogged_.erase(selected->id);
    request = std::move(*selected);
    queue_.erase(selected);
    startingId_ = request.id;
    cancelStarting_ = false;
    return true;
  }
}

void AgentRequestWorker::Run() {
  for (;;) {
    QueuedRequest request;
    std::unique_ptr<FileLock> fileLock;
    if (!TakeNext(request, fileLock)) return;

    std::shared_ptr<ThirdPartyDependencyJob> job = jobFactory_ ? jobFactory_(request) : nullptr;
    bool cancelled = false;
    {
      MutexLock hold(mutex_);
      // A stop or a cancel that came while the job was being made cancels it before it
      // starts.
      cancelled = stop_ || cancelStarting_;
      // From here a Cancel reaches the job through current_ rather than through cancelStarting_.
      startingId_.clear();
      current_ = job;
    }

    if (job != nullptr) {
      // Run is still called on a job cancelled here, so the job itself reports how it ended.
      if (cancelled) job->Cancel(std::nullopt);
      // How the job ended it has reported through the request's status callback.
      (void)job->Run();
    } else {
      Log::Write(Log::ERROR, Log::Channel::DBG, "AgentRequestWorker: no job could be made for request %s.",
                 request.id.c_str());
    }

    {
      MutexLock hold(mutex_);
      current_.reset();
    }
    // The worker's reference to the job goes before the file lock, so the lock still covers the
    // job's destruction unless a Cancel in progress holds another reference.
    job.reset();
    fileLock.reset();
  }
}

}  // namespace Vell
