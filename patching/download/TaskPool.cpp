/*
 * Runs posted functions on a set of threads, started in first-in, first-out order. Each worker
 * loops in ThreadMain, taking one task from the front of the shared queue under the mutex and
 * running it unlocked. Shutdown sets the flag that lets workers end once the queue is empty, joins
 * them and runs any leftovers itself.
 */
#include "patching/download/TaskPool.h"

namespace Vell {

MaybeType<Failure, std::unique_ptr<TaskPool>> TaskPool::Create(const PoolSize& size, const char* name,
                                                               std::function<void()> first) {
  MaybeType<Failure, uint32_t> workers = CountWorkers(size);
  if (workers.Failed()) return workers.TakeFailure();
  std::unique_ptr<TaskPool> pool(new TaskPool());
  if (first) {
    MutexLock lock(pool->mutex_);
    pool->tasks_.push_back(std::move(first));
  }
  MaybeType<Failure, void> started =
      StartWorkers(workers.GetValue(), name, [raw = pool.get()] { raw->ThreadMain(); }, pool->threads_);
  pool->workerCount_ = static_cast<uint32_t>(pool->threads_.size());
  if (started.Failed()) {
    MutexLock lock(pool->mutex_);
    // The pool's destructor calls Shutdown, which would otherwise run a `first` task still queued
    // here.
    pool->tasks_.clear();
    return started.TakeFailure();
  }
  return pool;
}

void TaskPool::Post(std::function<void()> task) {
  {
    MutexLock lock(mutex_);
    if (!stopping_) {
      tasks_.push_back(std::move(task));
      wake_.NotifyOne();
      return;
    }
  }
  task();
}

void TaskPool::Shutdown() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.NotifyAll();
  for (std::unique_ptr<Thread>& thread : threads_) thread->Join();
  threads_.clear();
  // Tasks posted while the last worker left.
  std::deque<std::function<void()>> left;
  {
    MutexLock lock(mutex_);
    left.swap(tasks_);
  }
  for (std::function<void()>& task : left) task();
}

void TaskPool::ThreadMain() {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lock(mutex_);
      wake_.Wait(mutex_, [this]() REQUIRES(mutex_) { return stopping_ || !tasks_.empty(); });
      // Tests the queue, not stopping_: with three tasks queued at a stop, the workers still run
      // all three before they end.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace Vell
