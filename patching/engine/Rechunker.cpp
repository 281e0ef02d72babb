/*
 * Cuts installed files into chunk records on a bounded set of workers and hands each result back
 * through a future. Submit places a job in work_, a worker passes it to Process, and RechunkFile
 * reads and cuts the file before the job's promise is settled. A failed set-up leaves work_ null
 * and its reason in startFailure_, which Started and Submit report. stopRequested_, guarded by
 * mutex_, links StopWorkers with Submit and with the cuts in progress.
 */
#include "patching/engine/Rechunker.h"

#include <xxhash.h>

#include <utility>

#include "patching/download/WorkerPools.h"
#include "patching/formats/InstallPaths.h"
#include "patching/progress/PatchErrors.h"

namespace Vell {

MaybeType<Failure, void> Rechunker::CheckOptions(const Options& options) {
  if (options.threadCount == 0 && options.maximumThreads == 0) {
    return Failure(PatchErrors::InvalidArgument,
                   "The rechunker needs a thread count or a maximum of at least one thread");
  }
  return Ok();
}

Rechunker::Rechunker(const Options& options, PatchLogger logger, std::string installPath,
                     PatchFileSystem* fileSystem, TaskPool* shared)
    : options_(options),
      logger_(std::move(logger)),
      installPath_(std::move(installPath)),
      fileSystem_(fileSystem) {
  // Each early return below leaves work_ null, which WorkerCount, Started and Submit take to mean
  // a pool without workers.
  MaybeType<Failure, void> checked = CheckOptions(options_);
  if (checked.Failed()) {
    startFailure_ = checked.TakeFailure();
    return;
  }
  MaybeType<Failure, uint32_t> count = CountWorkers({options_.threadCount, options_.maximumThreads});
  if (count.Failed()) {
    startFailure_ = count.TakeFailure();
    return;
  }
  // One file a batch: a file is a job of its own, however large.
  auto work = PooledWork<Job>::Create(
      shared, count.GetValue(), "Rechunker", [](const Job&) { return kBatchBytes; },
      [this](std::vector<Job>& batch) { Process(batch); });
  if (work.Failed()) {
    startFailure_ = work.TakeFailure();
    return;
  }
  work_ = work.TakeValue();
}

// The explicit stop is needed because mutex_ and stopRequested_ are declared after work_ and so
// are destroyed before it; a cut still running would use them after their end.
Rechunker::~Rechunker() { StopWorkers(); }

size_t Rechunker::WorkerCount() const { return work_ == nullptr ? 0 : work_->Limit(); }

MaybeType<Failure, void> Rechunker::Started() const {
  if (work_ == nullptr) return startFailure_;
  return Ok();
}

ResultFuture<std::vector<PatchDatabase::ChunkRecord>> Rechunker::Submit(Job job) {
  if (!job.promise.IsValid()) job.promise = Promise<std::vector<PatchDatabase::ChunkRecord>>::MakeState();
  // The future is taken first because the job, promise included, is moved into the queue below.
  ResultFuture<std::vector<PatchDatabase::ChunkRecord>> future = job.promise.GetFuture();
  Failure refusal;
  {
    MutexLock lock(mutex_);
    if (stopRequested_) {
      refusal = MakeCancelledFailure();
    } else if (work_ == nullptr) {
      // The test below recognises a refusal by its message, so startFailure_ must carry one
      // whenever work_ is null; otherwise work_->Add would be called on null.
      refusal = startFailure_;
    }
  }
  if (!refusal.HasMessage()) {
    std::vector<Job> jobs;
    jobs.push_back(std::move(job));
    // Add runs without mutex_ held, so StopWorkers may come between the check above and this call.
    // A job that the queue does not take comes back in the vector and is failed as cancelled, so
    // its future still completes.
    jobs = work_->Add(std::move(jobs));
    if (jobs.empty()) return future;
    job = std::move(jobs.front());
    refusal = MakeCancelledFailure();
  }
  job.promise.SetFailure(std::move(refusal));
  return future;
}

void Rechunker::StopWorkers() {
  {
    // The flag is set before the queue is stopped, so that new jobs are refused and running cuts
    // can end early instead of holding up the stop.
    MutexLock lock(mutex_);
    stopRequested_ = true;
  }
  if (work_ == nullptr) return;
  for (Job& job : work_->Stop()) job.promise.SetFailure(MakeCancelledFailure());
}

void Rechunker::Process(std::vector<Job>& batch) {
  for (Job& job : batch) {
    Result result = RechunkFile(job);
    job.promise.SetResult(std::move(result));
  }
  batch.clear();
}

Rechunker::Result Rechunker::RechunkFile(const Job& job) {
  // The id hashes the install-relative path, not the joined one, so it is the same wherever the
  // install lies.
  const uint64_t pathId = XXH64(job.path.data(), job.path.size(), 0);
  MaybeType<Failure, std::string> fullPath = JoinInstallPath(installPath_, job.path);
  if (fullPath.Failed()) return fullPath.TakeFailure();
  MaybeType<Failure, FileStatus> status = fileSystem_->GetStatus(fullPath.GetValue());
  if (status.Failed()) return std::move(status.TakeFailure().AddContext("Error getting file size"));
  const uint64_t size = status.GetValue().size;
  std::vector<PatchDatabase::ChunkRecord> records;
  // An empty file succeeds with no records and is never opened.
  if (size == 0) return records;

  MaybeType<Failure, FileHandle> handle = fileSystem_->OpenForReading(fullPath.GetValue());
  if (handle.Failed()) return std::move(handle.TakeFailure().AddContext("Error opening file"));
  const FileHandle file = handle.GetValue();
  // Running the cut in a lambda brings success and failure alike to the Close below, and destroys
  // the chunker before its file is closed.
  MaybeType<Failure, void> cut = [&] {
    PatchChunker chunker(PatchChunker::Options{job.key, options_.registry}, job.parameters);
    return chunker.Chunk(
        size, job.formatId,
        [this, file](uint8_t* destination, uint64_t offset, uint32_t count) {
          return fileSystem_->Read(file, offset, destination, count);
        },
        PatchChunker::OnChunkFound(logger_, pathId, size, records, mutex_, &stopRequested_));
  }();
  fileSystem_->Close(file);
  if (cut.Failed()) return cut.TakeFailure();
  logger_.LogEvent(0, 1, "rechunker.file_chunking_completed", PatchLogger::FieldMap(),
                   "Found {chunks} chunks in file {path} with id {pathId@hex}",
                   static_cast<uint32_t>(records.size()), job.path, pathId);
  return records;
}

namespace PatchEngine {

ResultFuture<std::vector<PatchDatabase::ChunkRecord>> CheckChunkingParameters(
    Rechunker& rechunker, const std::string& path,
    const PatchChunker::ChunkingParameters& parameters, uint8_t formatId,
    const std::vector<uint8_t>& key) {
  // The promise is made before the check, so that a refused job can report through a future just
  // as a queued one does.
  Rechunker::Job job{path, parameters, formatId, key,
                     Promise<std::vector<PatchDatabase::ChunkRecord>>::MakeState()};
  MaybeType<Failure, void> checked = PatchChunker::CheckParameters(parameters);
  if (checked.Failed()) {
    ResultFuture<std::vector<PatchDatabase::ChunkRecord>> future = job.promise.GetFuture();
    job.promise.SetFailure(checked.TakeFailure());
    return future;
  }
  return rechunker.Submit(std::move(job));
}

}  // namespace PatchEngine
}  // namespace Vell
