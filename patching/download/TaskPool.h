// TaskPool: worker threads that run posted tasks, and PooledWork, a queue of jobs of one
// kind that runs on such a pool.
//
// A patch run makes one TaskPool sized to the cores ("PatchWorker" threads) and every
// kind of CPU work of the run shares it: decoding downloaded chunks, decompressing seeded
// ones, proving reused chunks by their IDs and cutting files for a repair. Each kind keeps
// its own queue, its own bound on how many of its batches run at once and its own stop
// (PooledWork); only the threads are shared. A kind made without a shared pool (tests,
// tools) gets a private pool of its own bound, with its own thread name.
//
// PooledWork takes jobs in batches of about kBatchBytes (WorkerPools.h) under its lock
// and runs them without it. Stop ends it for good: batches running finish first, and the
// jobs still queued are handed back to the caller (to be failed or dropped), so nothing
// waits for ever.
//
// Ownership: whoever makes a TaskPool owns it and must stop every PooledWork that posts
// to it before destroying it. Destroying the pool runs what is still posted, then joins
// the threads. Thread-safety: Post and PooledWork::Add may be called from any thread,
// also from a task; Shutdown and Stop from any thread but one of the pool's.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/MaybeType.h"
#include "base/Mutex.h"
#include "base/Thread.h"
#include "patching/download/WorkerPools.h"

namespace Vell {

class TaskPool {
 public:
  // Starts CountWorkers(size) threads named `name` and returns when each runs. {0, 0} is
  // refused with InvalidArgument. A `first` task is posted before any thread starts, so
  // the first thread to run takes it while the others are still being started; a pool
  // that fails to start drops it unless a thread has already taken it.
  static MaybeType<Failure, std::unique_ptr<TaskPool>> Create(const PoolSize& size, const char* name,
                                                              std::function<void()> first = {});

  ~TaskPool() { Shutdown(); }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `task` on a worker, in the order posted. After Shutdown it runs on the caller.
  void Post(std::function<void()> task);

  // Runs what is posted, then ends and joins the workers. Harmless when repeated.
  void Shutdown();

  uint32_t WorkerCount() const { return workerCount_; }

 private:
  TaskPool() = default;
  void ThreadMain();

  std::vector<std::unique_ptr<Thread>> threads_;
  uint32_t workerCount_ = 0;
  Mutex mutex_;
  ConditionVariable wake_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
};

// Jobs of one kind on a TaskPool, at most `limit` batches at a time. `process` runs a
// batch on a worker, without the lock; `sizeOf` gives a job's size for the batching.
template <typename Job>
class PooledWork {
 public:
  using Process = std::function<void(std::vector<Job>& batch)>;
  using SizeOf = std::function<uint64_t(const Job& job)>;

  // Runs on `pool` when given; otherwise on a private pool of `limit` threads named
  // `name`. Fails only when the private pool cannot start.
  static MaybeType<Failure, std::unique_ptr<PooledWork>> Create(TaskPool* pool, uint32_t limit, const char* name,
                                                                SizeOf sizeOf, Process process) {
    std::unique_ptr<PooledWork> work(new PooledWork(limit, std::move(sizeOf), std::move(process)));
    if (pool == nullptr) {
      MaybeType<Failure, std::unique_ptr<TaskPool>> own =
          TaskPool::Create(PoolSize{static_cast<uint8_t>(std::min<uint32_t>(limit, 255)), 1}, name);
      if (own.Failed()) return own.TakeFailure();
      work->ownPool_ = own.TakeValue();
      pool = work->ownPool_.get();
    }
    work->pool_ = pool;
    return work;
  }

  ~PooledWork() { Stop(); }
  PooledWork(const PooledWork&) = delete;
  PooledWork& operator=(const PooledWork&) = delete;

  // Queues the jobs in order. After Stop they are handed back untouched.
  std::vector<Job> Add(std::vector<Job> jobs) {
    uint32_t start = 0;
    {
      MutexLock lock(mutex_);
      if (stopped_) return jobs;
      uint64_t size = 0;
      for (Job& job : jobs) {
        size += sizeOf_(job);
        queue_.push_back(std::move(job));
      }
      // One more batch runner per batch's worth of new work, within the bound.
      const uint64_t batches = std::max<uint64_t>(1, (size + kBatchBytes - 1) / kBatchBytes);
      start = static_cast<uint32_t>(std::min<uint64_t>(batches, limit_ - running_));
      running_ += start;
    }
    for (uint32_t i = 0; i < start; ++i) pool_->Post([this] { Pump(); });
    return {};
  }

  // Ends the work for good: waits for the batches running, then returns what is queued.
  std::deque<Job> Stop() {
    std::deque<Job> left;
    {
      MutexLock lock(mutex_);
      stopped_ = true;
      idle_.Wait(mutex_, [this]() REQUIRES(mutex_) { return running_ == 0; });
      left.swap(queue_);
    }
    if (ownPool_ != nullptr) ownPool_->Shutdown();
    return left;
  }

  bool Stopped() const {
    MutexLock lock(mutex_);
    return stopped_;
  }
  uint32_t Limit() const { return limit_; }

 private:
  PooledWork(uint32_t limit, SizeOf sizeOf, Process process)
      : limit_(std::max<uint32_t>(1, limit)), sizeOf_(std::move(sizeOf)), process_(std::move(process)) {}

  // Runs batches until the queue is empty or the work is stopped.
  void Pump() {
    std::vector<Job> batch;
    for (;;) {
      {
        MutexLock lock(mutex_);
        if (stopped_ || queue_.empty()) {
          if (--running_ == 0) idle_.NotifyAll();
          return;
        }
        TakeBatch(queue_, batch, sizeOf_);
      }
      process_(batch);
    }
  }

  const uint32_t limit_;
  const SizeOf sizeOf_;
  const Process process_;
  TaskPool* pool_ = nullptr;
  std::unique_ptr<TaskPool> ownPool_;

  mutable Mutex mutex_;
  ConditionVariable idle_;
  std::deque<Job> queue_ GUARDED_BY(mutex_);
  uint32_t running_ GUARDED_BY(mutex_) = 0;  // batch runners posted and not ended
  bool stopped_ GUARDED_BY(mutex_) = false;
};

}  // namespace Vell
