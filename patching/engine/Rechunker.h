// Rechunker: the workers that cut installed files into chunk records again, so that a
// patch database can be rebuilt from what lies on disk.
//
// A job names one install-relative file, its chunking parameters, its chunker format id
// and its key (PAK files); PatchEngine::CheckChunkingParameters checks the parameters and
// queues the job, handing back a future of the file's chunk records at once (already
// failed when the check fails). Each worker takes the job at the front of the queue,
// reads the file through the run's PatchFileSystem with a PatchChunker of its own and
// fulfils the job's promise. Files are read through the chunker's buffer, never whole.
//
// Sizing follows the other worker pools (patching/download/WorkerPools.h): threadCount
// workers, or min(maximumThreads, hardware threads) when threadCount is 0. In a run the
// jobs run on the run's shared TaskPool, that many at most at once; a rechunker made
// without one starts "Rechunker" threads of its own. Settings that
// give no worker ({0, 0}) are refused by CheckOptions, which a run calls before it starts
// any thread; a pool built with them anyway (or whose threads could not start) fails
// every job at once instead of leaving it waiting for ever.
//
// Ownership: the pool owns its workers and queue; the file system is not owned and must
// outlive the pool. Destroying the pool (or StopWorkers) stops every worker: one that is
// cutting a file ends that cut with "Cancelled" at its next chunk, and every job still
// queued is failed with "Cancelled", so no future waits for ever.
//
// Thread-safety: CheckChunkingParameters and Submit may be called from any thread;
// StopWorkers and the destructor from any thread but a worker. Futures complete on the
// worker threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "base/Mutex.h"
#include "base/Promise.h"
#include "base/Thread.h"
#include "patching/download/TaskPool.h"
#include "patching/formats/PatchChunker.h"
#include "patching/formats/PatchDatabase.h"
#include "base/PatchFileSystem.h"
#include "patching/progress/PatchLogger.h"

namespace Vell {

class Rechunker {
 public:
  struct Options {
    uint8_t threadCount = 0;      // workers; 0: min(maximumThreads, hardware threads)
    uint8_t maximumThreads = 32;  // the bound of an automatic count; at least 1 then
    PatchChunker::Registry registry = PatchChunker::CreateRegistry();
  };

  using Result = MaybeType<Failure, std::vector<PatchDatabase::ChunkRecord>>;

  // One file to cut.
  struct Job {
    std::string path;  // install-relative, "/"-separated
    PatchChunker::ChunkingParameters parameters;
    uint8_t formatId = 0;
    std::vector<uint8_t> key;
    Promise<std::vector<PatchDatabase::ChunkRecord>> promise;
  };

  // Code 13 (InvalidArgument) for settings that start no worker: threadCount 0 with
  // maximumThreads 0.
  static MaybeType<Failure, void> CheckOptions(const Options& options);

  // Starts the workers (none of its own on `shared`); returns once each of them runs.
  // `logger` is the run's logger with the prefix "Rechunk: ". A shared pool must outlive
  // the rechunker.
  Rechunker(const Options& options, PatchLogger logger, std::string installPath,
            PatchFileSystem* fileSystem, TaskPool* shared = nullptr);
  ~Rechunker();
  Rechunker(const Rechunker&) = delete;
  Rechunker& operator=(const Rechunker&) = delete;

  // The most files cut at once.
  size_t WorkerCount() const;
  // Ok while the pool has a worker; otherwise why none started (refused settings, or
  // no thread could be made).
  MaybeType<Failure, void> Started() const;

  // Queues `job` without checking it and returns its future. After StopWorkers, or on a
  // pool without workers, the future fails at once (Cancelled, or why no worker runs).
  ResultFuture<std::vector<PatchDatabase::ChunkRecord>> Submit(Job job);

  // Stops every worker, then fails the jobs still queued with "Cancelled".
  // Harmless when repeated.
  void StopWorkers();

  // Cuts one file: its status, then (unless it is empty) the chunker over its bytes.
  // Ends with "Cancelled" at the next chunk once the pool is stopping.
  Result RechunkFile(const Job& job);

 private:
  void Process(std::vector<Job>& batch);

  const Options options_;
  const PatchLogger logger_;
  const std::string installPath_;
  PatchFileSystem* const fileSystem_;
  std::unique_ptr<PooledWork<Job>> work_;
  Failure startFailure_;  // why the pool has no worker; empty while it has some

  Mutex mutex_;
  bool stopRequested_ GUARDED_BY(mutex_) = false;  // read by the chunk callbacks
};

namespace PatchEngine {

// Checks a job's chunking parameters (PatchChunker::CheckParameters: code 13 "Invalid
// chunking version {version}" or "Invalid chunking parameters") and queues it on
// `rechunker`; the future is returned at once, also when the check fails.
ResultFuture<std::vector<PatchDatabase::ChunkRecord>> CheckChunkingParameters(
    Rechunker& rechunker, const std::string& path,
    const PatchChunker::ChunkingParameters& parameters, uint8_t formatId,
    const std::vector<uint8_t>& key);

}  // namespace PatchEngine
}  // namespace Vell
