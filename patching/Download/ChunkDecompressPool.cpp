/*
 * Decompresses queued chunks on worker threads and turns to a fallback source for those that fail.
 * AddWork puts jobs in the shared queue; each worker takes a batch, completes what decodes and
 * parks the rest on its own list until their fallback futures are ready. The mutex guards the
 * queue and the stop flag, while promises are completed outside it. Shutdown sets the flag, joins
 * the workers and cancels what they left in the queue.
 */
#include "patching/Download/ChunkDecompressPool.h"

#include <chrono>
#include <list>
#include <utility>

#include "patching/Download/ChunkDecoder.h"
#include "patching/progress/PatchErrors.h"

namespace Vell {

namespace {

// A worker looks at its jobs waiting for their fallback at least this often.
constexpr auto kPassInterval = std::chrono::milliseconds(100);

}  // namespace

MaybeType<Failure, std::unique_ptr<ChunkDecompressPool>> ChunkDecompressPool::Create(
    const PoolSize& size, ChunkSource fallback) {
  MaybeType<Failure, uint32_t> workers = CountWorkers(size);
  if (workers.Failed()) return workers.TakeFailure();
  std::unique_ptr<ChunkDecompressPool> pool(new ChunkDecompressPool(size, std::move(fallback)));
  MaybeType<Failure, void> started = StartWorkers(
      workers.GetValue(), "ChunkDecompress", [raw = pool.get()] { raw->ThreadMain(); }, pool->threads_);
  pool->workerCount_ = static_cast<uint32_t>(pool->threads_.size());
  // Returning here destroys the pool, and its destructor stops and joins the workers that did
  // start.
  if (started.Failed()) return started.TakeFailure();
  return pool;
}

std::vector<ResultFuture<std::string>> ChunkDecompressPool::AddWork(std::vector<Work> work) {
  std::vector<ResultFuture<std::string>> futures;
  futures.reserve(work.size());
  std::vector<ChunkDecompressJob> refused;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Work& item : work) {
      ChunkDecompressJob job;
      job.manifest = item.manifest;
      job.chunkId = item.entry.chunkId;
      job.uncompressedSize = item.entry.uncompressedSize;
      job.compressedSize = item.entry.compressedSize;
      job.compressed = std::move(item.compressed);
      job.result = Promise<std::string>::MakeState();
      // The future is taken before the job is moved away, and refused jobs get one as well, so the
      // results line up with the work items.
      futures.push_back(job.result.GetFuture());
      if (stopRequested_) {
        refused.push_back(std::move(job));
      } else {
        queue_.push_back(std::move(job));
      }
    }
  }
  // A seed downloader queues each read's chunks as soon as they are read, often one or
  // two at a time: each job needs at most one worker woken, not the whole pool.
  if (futures.size() >= workerCount_) {
    workAvailable_.notify_all();
  } else {
    for (size_t i = 0; i < futures.size(); ++i) workAvailable_.notify_one();
  }
  // Completed after the lock is released, because a continuation runs here and may call AddWork,
  // which takes the same mutex.
  for (ChunkDecompressJob& job : refused) job.result.SetFailure(MakeCancelledFailure());
  return futures;
}

void ChunkDecompressPool::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
  }
  workAvailable_.notify_all();
  for (std::unique_ptr<Thread>& thread : threads_) thread->Join();
  threads_.clear();
  // With the flag set AddWork queues nothing more, so this swap takes all that is left.
  std::deque<ChunkDecompressJob> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    left.swap(queue_);
  }
  for (ChunkDecompressJob& job : left) job.result.SetFailure(MakeCancelledFailure());
}

void ChunkDecompressPool::ThreadMain() {
  ChunkDecoder decoder;
  std::list<ChunkDecompressJob> waiting;  // for their fallback
  std::vector<ChunkDecompressJob> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The timeout ends the wait even without new work, so an idle worker still polls its waiting
      // jobs.
      workAvailable_.wait_for(lock, kPassInterval, [this] { return stopRequested_ || !queue_.empty(); });
      if (stopRequested_) break;
      TakeBatch(queue_, batch, [](const ChunkDecompressJob& job) { return job.compressedSize; });
    }
    for (ChunkDecompressJob& job : batch) {
      MaybeType<Failure, uint8_t> version = GetChunkingVersion(job.manifest);
      if (version.Succeeded()) {
        MaybeType<Failure, std::string> decoded =
            decoder.Decode(job.chunkId, job.compressed.data(), job.compressedSize, job.uncompressedSize,
                           version.GetValue());
        if (decoded.Succeeded()) {
          job.result.SetValue(decoded.TakeValue());
          continue;
        }
      }
      std::vector<ResultFuture<std::string>> again = fallback_(job.manifest, {job.chunkId}, 0);
      if (again.empty() || !again.front().IsValid()) {
        job.result.SetFailure(Failure(PatchErrors::InvalidArgument, "The fallback chunk source gave no result"));
        continue;
      }
      job.fallback = std::move(again.front());
      // The damaged bytes are of no more use; dropping them now keeps them out of memory while the
      // fallback runs.
      job.compressed = std::string();
      waiting.push_back(std::move(job));
    }
    batch.clear();
    for (auto job = waiting.begin(); job != waiting.end();) {
      // A zero timeout only asks whether the result is there, so one slow fallback does not hold
      // up the others.
      if (job->fallback.WaitFor(std::chrono::nanoseconds::zero()) != kWaitReady) {
        ++job;
        continue;
      }
      job->result.SetResult(job->fallback.Get());
      job = waiting.erase(job);
    }
  }
  // The stop check comes before a batch is taken, so at this point the worker holds no jobs but
  // the waiting ones.
  for (ChunkDecompressJob& job : waiting) job.result.SetFailure(MakeCancelledFailure());
}

}  // namespace Vell
