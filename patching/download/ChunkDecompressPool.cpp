/*
 * Runs queued decompressions in batches and turns every local failure into a request to the
 * fallback source. AddWork pairs each job with a promise, Process completes it on success, and
 * Fallback otherwise parks it in the shared waiting table under a serial number. From there either
 * the fallback's continuation or Shutdown removes it, and whichever does so completes it.
 */
#include "patching/download/ChunkDecompressPool.h"

#include <utility>

#include "patching/download/ChunkDecoder.h"
#include "patching/progress/PatchErrors.h"

namespace Vell {

MaybeType<Failure, std::unique_ptr<ChunkDecompressPool>> ChunkDecompressPool::Create(
    const PoolSize& size, ChunkSource fallback, TaskPool* shared) {
  MaybeType<Failure, uint32_t> workers = CountWorkers(size);
  if (workers.Failed()) return workers.TakeFailure();
  std::unique_ptr<ChunkDecompressPool> pool(new ChunkDecompressPool(size, std::move(fallback)));
  // The batch callback holds a plain pointer to the pool, so the pool must exist before its work
  // does, and Shutdown must stop that work before the members go. Batches are weighed by
  // compressed bytes.
  auto work = PooledWork<ChunkDecompressJob>::Create(
      shared, workers.GetValue(), "ChunkDecompress",
      [](const ChunkDecompressJob& job) { return uint64_t{job.compressedSize}; },
      [raw = pool.get()](std::vector<ChunkDecompressJob>& batch) { raw->Process(batch); });
  // Returning here destroys a pool whose work_ is still null, which is why Shutdown tests for it.
  if (work.Failed()) return work.TakeFailure();
  pool->work_ = work.TakeValue();
  return pool;
}

std::vector<ResultFuture<std::string>> ChunkDecompressPool::AddWork(std::vector<Work> work) {
  std::vector<ResultFuture<std::string>> futures;
  futures.reserve(work.size());
  std::vector<ChunkDecompressJob> jobs;
  jobs.reserve(work.size());
  for (Work& item : work) {
    ChunkDecompressJob job;
    job.manifest = item.manifest;
    job.chunkId = item.entry.chunkId;
    job.uncompressedSize = item.entry.uncompressedSize;
    job.compressedSize = item.entry.compressedSize;
    if (item.bytes != nullptr) {
      job.keep = std::move(item.keep);
      job.bytes = item.bytes;
    } else {
      // The string moves to its final place on the heap before its address is taken: a short
      // string stores its bytes inside itself, so a pointer taken earlier would dangle after the
      // move. Moving the job later moves only the shared pointer.
      auto owned = std::make_shared<std::string>(std::move(item.compressed));
      job.bytes = reinterpret_cast<const uint8_t*>(owned->data());
      job.keep = std::move(owned);
    }
    job.destination = item.destination;
    job.result = item.result.IsValid() ? std::move(item.result) : Promise<std::string>::MakeState();
    futures.push_back(job.result.GetFuture());
    jobs.push_back(std::move(job));
  }
  // Jobs that Add hands back will not run, so their promises are failed here, or their futures
  // would never complete.
  for (ChunkDecompressJob& job : work_->Add(std::move(jobs))) job.result.SetFailure(MakeCancelledFailure());
  return futures;
}

void ChunkDecompressPool::Shutdown() {
  if (work_ != nullptr) {
    for (ChunkDecompressJob& job : work_->Stop()) job.result.SetFailure(MakeCancelledFailure());
  }
  std::unordered_map<uint64_t, Promise<std::string>> waiting;
  {
    // Closing and emptying the table under one lock leaves no gap: a fallback registered earlier
    // is swapped out and failed below, and a later one sees `closed` and fails its own promise.
    MutexLock lock(waiting_->mutex);
    waiting_->closed = true;
    waiting.swap(waiting_->jobs);
  }
  for (auto& [serial, result] : waiting) result.SetFailure(MakeCancelledFailure());
}

void ChunkDecompressPool::Process(std::vector<ChunkDecompressJob>& batch) {
  ChunkDecoder& decoder = ChunkDecoder::ForThisThread();
  for (ChunkDecompressJob& job : batch) {
    MaybeType<Failure, uint8_t> version = GetChunkingVersion(job.manifest);
    if (version.Succeeded()) {
      if (job.destination != nullptr) {
        MaybeType<Failure, void> placed = decoder.DecodeInto(job.chunkId, job.bytes, job.compressedSize,
                                                             job.destination, job.uncompressedSize, *version);
        if (placed.Succeeded()) {
          job.result.SetValue(std::string());
          continue;
        }
      } else {
        MaybeType<Failure, std::string> decoded =
            decoder.Decode(job.chunkId, job.bytes, job.compressedSize, job.uncompressedSize, *version);
        if (decoded.Succeeded()) {
          job.result.SetValue(decoded.TakeValue());
          continue;
        }
      }
    }
    // Reached by a bad version as well as a failed decode, since both successes leave through
    // `continue`.
    Fallback(job);
  }
  batch.clear();
}

void ChunkDecompressPool::Fallback(ChunkDecompressJob& job) {
  // The local bytes are of no more use, so their block is let go before the fallback runs;
  // `job.bytes` must not be read from here on.
  job.keep.reset();
  std::vector<ResultFuture<std::string>> again =
      job.destination != nullptr ? fallback_.Place(job.manifest, {job.chunkId}, 0, {job.destination})
                                 : fallback_(job.manifest, {job.chunkId}, 0);
  if (again.empty() || !again.front().IsValid()) {
    job.result.SetFailure(Failure(PatchErrors::InvalidArgument, "The fallback chunk source gave no result"));
    return;
  }
  uint64_t serial = 0;
  bool closed = false;
  {
    MutexLock lock(waiting_->mutex);
    closed = waiting_->closed;
    if (!closed) {
      // Serial numbers are the keys because the same chunk may be waiting more than once, which a
      // chunk ID could not tell apart.
      serial = waiting_->nextSerial++;
      waiting_->jobs.emplace(serial, job.result);
    }
  }
  if (closed) {
    // Outside the lock: the result's continuation is the requester's code.
    job.result.SetFailure(MakeCancelledFailure());
    return;
  }
  // Attached only after the promise is in the table: a fallback that is already complete could run
  // this at once, find no entry and leave the requester waiting.
  again.front().Then([waiting = waiting_, serial](MaybeType<Failure, std::string> result) {
    Promise<std::string> requester;
    {
      MutexLock lock(waiting->mutex);
      auto found = waiting->jobs.find(serial);
      if (found == waiting->jobs.end()) return;  // cancelled by the shutdown
      requester = std::move(found->second);
      waiting->jobs.erase(found);
    }
    requester.SetResult(std::move(result));
  });
}

}  // namespace Vell
