// PatchExecutor: carries out an update plan (PatchPlan.h) on an install folder.
//
// It deletes the files and directories the release no longer has, creates symbolic
// links, and rewrites every changed file slice by slice from chunks taken from the same
// file, another installed file, the run's chunk cache, or a download through the chunk
// source. The database never names bytes a file does not hold, though the bytes reach
// the disk only when the run flushes the install's volume at its end (PatchEngine.h).
// What the slices' buffers hold counts in the run's DownloadWindow and stays within
// Options::downloadLimit. A file the plan marks replaceWhole (the running program's own
// file) is never opened for writing: it holds one release's bytes whole at every moment,
// and a program may be started from it meanwhile.
//
// Every path it touches, from the manifest or from a database row, is checked and joined
// to the install folder with JoinInstallPath (patching/formats/InstallPaths.h); a link
// target that is absolute or climbs out of the install is refused before the link is made.
//
// Ownership and threads: the executor keeps copies of its settings, loggers and
// functions; the file system, and whatever the chunk source and the cache functions
// reach, must outlive Execute. Execute runs on the calling thread and owns, for the one
// call, its context and the "ChunkHasher" work (on the shared TaskPool when one is
// given, else on threads of its own), and its "FileWriter" threads, which write new
// files of one slice of downloads whole (Options::fileWriters) through the file system,
// which must take calls from any thread. The object has no lock; one Execute at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/CancellationToken.h"
#include "base/MaybeType.h"
#include "base/Promise.h"
#include "patching/download/ChunkHasherPool.h"
#include "patching/download/ChunkSource.h"
#include "patching/download/DownloadWindow.h"
#include "patching/download/WorkerPools.h"
#include "patching/engine/PatchPlan.h"
#include "patching/formats/PatchDatabase.h"
#include "base/PatchFileSystem.h"
#include "patching/formats/ReleaseManifest.h"
#include "patching/formats/RetryWithBackoff.h"
#include "patching/progress/PatchLogger.h"

namespace Vell {

class PatchExecutor {
 public:
  struct Options {
    // The most bytes of the buffers of slices whose downloads are issued and that are
    // not written yet, before no more are issued; also the largest slice. 0: no limit.
    uint64_t downloadLimit = 67108864;
    PoolSize hasherPool{0, 8};
    RetryOptions retry;  // for every retried file operation
    // Threads that write a new file of one slice of downloads whole while the executor
    // goes on with the next files, while the downloads leave room in the window (a first
    // install of many small files); 0: the executor writes every file itself.
    uint32_t fileWriters = 4;
  };

  // Stores a chunk in the run's chunk cache (ChunkCache::Add).
  using CacheChunkFunction =
      std::function<MaybeType<Failure, void>(uint64_t chunkId, const void* data, uint32_t size)>;
  // Copies a cached chunk out (ChunkCache::Read).
  using ReadCachedChunkFunction =
      std::function<MaybeType<Failure, void>(uint64_t chunkId, void* destination, uint32_t size)>;

  // The file a whole replacement builds beside the file it replaces: its name followed by
  // this.
  static constexpr char kReplacementSuffix[] = ".new";
  // The steps of a whole replacement, in order: the copy is made, its new bytes are
  // written and proven, the file's rows are dropped, the copy is renamed over the file,
  // the release's rows are written.
  enum class ReplaceStep { kCopied, kBuilt, kUnlisted, kRenamed, kListed };
  // Called after each step with the file's install-relative path; for tests that stop a
  // run there.
  using ReplaceObserver = std::function<void(ReplaceStep step, const std::string& path)>;

  // What an execution did.
  struct Report {
    uint64_t filesWritten = 0;  // regular files and links made or rewritten
    uint64_t filesDeleted = 0;
    uint64_t bytesWritten = 0;  // slice bytes written into files
  };

  // `window`: the run's, which its chunk downloader counts in as well; null: one of the
  // executor's own, of Options::downloadLimit bytes.
  PatchExecutor(const Options& options, PatchLogger logger, PatchLogger eventLogger,
                PatchFileSystem* fileSystem, ChunkSource chunkSource,
                CacheChunkFunction cacheChunk, ReadCachedChunkFunction readCachedChunk,
                TaskPool* shared = nullptr, std::shared_ptr<DownloadWindow> window = nullptr);

  PatchExecutor(const PatchExecutor&) = delete;
  PatchExecutor& operator=(const PatchExecutor&) = delete;

  // Runs the whole plan on `installPath`. Null plan, database or manifest and a chunking
  // version of 4 or more fail with InvalidArgument; a cancelled `token` (null: none)
  // fails with Cancelled at the next slice, chunk or wait. What was done before a
  // failure stays done; downloads still in flight are abandoned.
  MaybeType<Failure, void> Execute(const std::string& installPath, const PatchPlan* plan,
                                   PatchDatabase* database, const ReleaseManifest* manifest,
                                   const CancellationToken* token);

  // Set before Execute.
  void SetReplaceObserver(ReplaceObserver observer) { replaceObserver_ = std::move(observer); }
  // Removes each file or folder the release no longer has from disk where it allows
  // (RemovalGuard). Set before Execute; empty (the default): every one goes.
  void SetRemovalGuard(RemovalGuard mayRemove) { mayRemove_ = std::move(mayRemove); }
  // Renames the copy of a file marked replaceWhole over the file where it allows
  // (ReplacementGuard); a file it keeps fails the run, its copy removed. Set before
  // Execute; empty (the default): every copy takes its file's place.
  void SetReplacementGuard(ReplacementGuard mayReplace) { mayReplace_ = std::move(mayReplace); }

  const Options& GetOptions() const { return options_; }
  // Of the last Execute, also one that failed.
  const Report& GetReport() const { return report_; }

 private:
  // A slice whose downloads are issued (or that needs none), in the plan's order.
  struct PreparedSlice {
    const PatchPlan::FilePlan* filePlan = nullptr;
    const PatchPlan::Slice* slice = nullptr;
    // Made when the slice downloads anything, else when it is written; shared with
    // downloads still under way when the execution ends early. Counted in the window
    // by its capacity while it exists.
    std::shared_ptr<uint8_t[]> buffer;
    uint64_t capacity = 0;
    // Per chunk of the slice, the index of its download in `downloads`, or kNoDownload.
    std::vector<uint32_t> downloadOf;
    std::vector<ResultFuture<std::string>> downloads;
    Failure failure;  // why the slice cannot be written; found when it was prepared
  };
  static constexpr uint32_t kNoDownload = 0xFFFFFFFFu;

  // A new file a writer thread writes whole (WriteWhole) while the executor goes on; its
  // rows are written once it has ended, in the plan's order (Collect).
  struct ApartWrite {
    const PatchPlan::FilePlan* filePlan = nullptr;
    std::string targetPath;
    std::string installPath;
    std::string fullPath;
    PatchDatabase::FileRecord record;  // put once the write has ended
    PreparedSlice prepared;
    // Set by the writer: what ClearName found, whether the file was made, how the writing
    // went, and the file's status after it (where it was made).
    MaybeType<Failure, bool> cleared = true;
    bool made = false;
    bool stopped = false;  // ended early because another failure ended the run
    MaybeType<Failure, void> written;
    MaybeType<Failure, FileStatus> status;
    std::atomic<bool> ended{false};
  };
  class FileWriters;

  struct Context {
    std::string installPath;
    const PatchPlan* plan = nullptr;
    PatchDatabase* database = nullptr;
    const ReleaseManifest* manifest = nullptr;
    const CancellationToken* cancellationToken = nullptr;
    std::unordered_set<uint64_t> cachedChunkIds;  // put into the cache by this execution
    std::unordered_set<uint64_t> toDownload;      // of the plan's downloads, not yet issued
    std::deque<PreparedSlice> prepared;
    size_t nextFile = 0;           // the next slice to prepare: its file plan
    size_t nextSlice = 0;          // and its index there
    // Slice buffers kept for the next slices, so that their memory is not mapped and
    // cleared again for each, with their capacities and the sum of those.
    std::vector<std::pair<uint64_t, std::shared_ptr<uint8_t[]>>> spareBuffers;
    uint64_t spareBytes = 0;
    std::unordered_map<uint64_t, FileHandle> openSourceFiles;  // for the current slice
    std::unique_ptr<ChunkHasherPool> hasherPool;
    std::atomic<bool> halted{false};  // a failure ended the run: writers make no more files
    std::deque<std::unique_ptr<ApartWrite>> apart;  // handed to the writers, in the plan's order
    std::unique_ptr<FileWriters> writers;           // null: every file is written here; goes first
  };

  using Slice = PatchPlan::Slice;
  using FilePlan = PatchPlan::FilePlan;
  using ChunkRef = PatchPlan::ChunkRef;

  // The write rule's verdict (PatchFileSystem::WriteRefusalInto) on every folder the plan
  // writes or removes in, each once, before anything is written: its refusal, or none.
  MaybeType<Failure, void> JudgeFoldersWritten(Context& context);
  MaybeType<Failure, void> RunPhases(Context& context);
  MaybeType<Failure, void> DeleteFile(Context& context, uint64_t pathId,
                                      const PatchDatabase::FileRecord& fileRecord);
  void DeleteDirectory(Context& context, const std::string& path);
  // Removes the install-relative `path` (at `fullPath`) through the guard, retried, or,
  // without one, through Delete: true when it went, false when the guard left it.
  MaybeType<Failure, bool> RemoveFromInstall(Context& context, const std::string& path, const std::string& fullPath,
                                             bool isFolder);
  // Clears the name `fullPath` of a file or link the plan writes anew: what stands there
  // goes only where the other accounts who may write the folders on its way could have
  // removed it themselves, judged where it is removed (PatchFileSystem::
  // RemoveWhereOthersCould), retried; true when nothing stands there now.
  MaybeType<Failure, bool> ClearName(const CancellationToken* token, const std::string& installPath,
                                     const std::string& fullPath) const;
  MaybeType<Failure, void> ProcessSymlink(Context& context, const FilePlan& filePlan,
                                          const std::string& targetPath);
  // True when the file went to a writer thread (WriteApart).
  MaybeType<Failure, bool> ProcessFile(Context& context, const FilePlan& filePlan,
                                       const std::string& targetPath, bool mayWriteApart);
  // Whether the plan writes the file in one slice of downloads alone, none of them for
  // the cache: a writer thread may write it whole while the executor goes on, once its
  // slice is prepared.
  bool MayWriteApart(const Context& context, const FilePlan& filePlan) const;
  // Whether the next slice prepared is the file's one slice, every chunk of it a download
  // under way.
  bool PreparedAlone(const Context& context, const FilePlan& filePlan) const;
  // Hands the file, new to the database, to the writers (its slice PreparedAlone).
  void WriteApart(Context& context, const FilePlan& filePlan, const std::string& targetPath,
                  const std::string& fullPath, const PatchDatabase::FileRecord& record);
  // On a writer thread: waits for the downloads, clears the file's name (ClearName) and
  // makes the file once bytes have come (not once the run is cancelled or `halted`),
  // writes it and its permission flag, and reads its status; a failure sets `halted`, and
  // a write that `halted` stops is marked stopped.
  // Touches nothing of the context but the cancellation token and `halted`.
  void WriteWhole(const CancellationToken* token, std::atomic<bool>& halted, ApartWrite& write) const;
  // Writes the rows of the files the writers have written, in the plan's order: with
  // `all`, of every one handed to them; else of those ended, waiting only while too many
  // are under way. After a failure every write under way ends and is recorded first; the
  // first failure that is not a stop is returned.
  MaybeType<Failure, void> Collect(Context& context, bool all);
  // The rows of one ended write, as ProcessFile writes them.
  MaybeType<Failure, void> Record(Context& context, ApartWrite& write);
  // A file marked replaceWhole: its bytes are copied to "<file>.new" beside it, the
  // slices are written into that copy (their database rows left as they are), the copy
  // takes the file's permissions (PatchFileSystem::TakePermissions), is read back and
  // every chunk of the release proven, flushed to the disk and renamed over the file
  // (where the replacement guard lets it: one it keeps fails the run). The file's rows
  // are dropped just before the rename and the release's rows written just after it: a
  // stop between the two leaves a file the database does not know, which the next run's
  // verification finds and its repair describes again. A copy left by a stopped run is
  // made again from the start.
  MaybeType<Failure, void> ReplaceFile(Context& context, const FilePlan& filePlan,
                                       const std::string& targetPath);
  // Renames the copy `copy` over `path` where the replacement guard lets it, else fails.
  MaybeType<Failure, void> PutInPlace(Context& context, const std::string& copy, const std::string& path);
  // The record's chunking fields from the manifest's parameter set of the file.
  MaybeType<Failure, void> SetChunking(Context& context, const ManifestFile& file,
                                       PatchDatabase::FileRecord& record) const;
  // Writes the plan's slices into the file at `writePath` (the target itself, or the
  // copy of a whole replacement), then its length and permission flag. With `listed`, the
  // file is new to the database: its row is put once the file is opened (made), before
  // any of its chunk rows, and `listed` set then.
  MaybeType<Failure, void> WriteFile(Context& context, const FilePlan& filePlan,
                                     const std::string& targetPath, const std::string& writePath,
                                     PatchDatabase::FileRecord& record, bool* listed = nullptr);
  MaybeType<Failure, void> CopyFileBytes(Context& context, const std::string& from, const std::string& to,
                                         uint64_t size);
  // Reads the file at `path` back, proves each of `rows` on the hasher pool, and flushes
  // the file to the disk.
  MaybeType<Failure, void> ProveAndSync(Context& context, const std::string& path, uint64_t size,
                                        const std::vector<PatchDatabase::ChunkRecord>& rows);
  MaybeType<Failure, void> WriteSlice(Context& context, const FilePlan& filePlan,
                                      PreparedSlice& prepared, FileHandle readHandle,
                                      FileHandle writeHandle, const std::string& targetPath);
  // Prepares slices ahead while the window has room (always the next one when none is).
  void PrepareSlices(Context& context);
  PreparedSlice PrepareSlice(Context& context, const FilePlan& filePlan, const Slice& slice);
  // The downloads of slices prepared together: their chunk IDs and destinations in one
  // list, and for each slice how many of them are its.
  struct Placement {
    std::vector<uint64_t> ids;
    std::vector<uint8_t*> destinations;
    std::vector<std::pair<PreparedSlice*, uint32_t>> slices;
  };
  // Prepares `prepared` for the slice, its downloads added to `placement`.
  void PrepareSlice(Context& context, const FilePlan& filePlan, const Slice& slice, PreparedSlice& prepared,
                    Placement* placement);
  // Asks for the placement's downloads in one call and hands each slice its own.
  void Place(Context& context, Placement& placement);
  // The prepared slice `slice` (the front of the queue), prepared now if it is not.
  PreparedSlice TakePrepared(Context& context, const FilePlan& filePlan, const Slice& slice);
  // Places chunk `chunkIndex` of the slice, and the chunks after it that lie back to
  // back in the same source, at `destination`; returns how many it placed.
  MaybeType<Failure, size_t> ProcessChunk(Context& context, const FilePlan& filePlan,
                                          PreparedSlice& prepared, size_t chunkIndex,
                                          FileHandle readHandle, const std::string& targetPath,
                                          uint8_t* destination);
  MaybeType<Failure, void> ReadCachedChunk(const ChunkRef& chunkRef, uint8_t* destination);
  MaybeType<Failure, void> WaitForDownloadedChunk(Context& context, const ChunkRef& chunkRef,
                                                  ResultFuture<std::string>& download);
  // The run is slice.chunks[first, first + count), all with sources back to back.
  MaybeType<Failure, void> ReadInternalChunks(Context& context, FileHandle readHandle,
                                              const std::string& targetPath, const Slice& slice,
                                              size_t first, size_t count, uint8_t* destination);
  MaybeType<Failure, void> ReadExternalChunks(Context& context, const Slice& slice, size_t first,
                                              size_t count, uint8_t* destination);
  MaybeType<Failure, void> CacheExistingChunks(Context& context, uint64_t pathId,
                                               uint64_t startOffset, uint64_t endOffset,
                                               FileHandle readHandle, const std::string& path);
  // Gives the slice a buffer of at least its size: a spare one that fits, or a new one.
  void TakeBuffer(Context& context, PreparedSlice& prepared) const;
  // Keeps the slice's buffer for the next slices when nothing else holds it.
  void GiveBack(Context& context, PreparedSlice& prepared) const;
  // Frees spare buffers while the window is past its limit.
  void TrimSpares(Context& context) const;
  // Whether the buffers of slices ahead fill the window (spare buffers do not count).
  bool WindowFull(const Context& context) const;
  // Hash jobs for the run that now lies at `destination`.
  void HashRun(Context& context, const Slice& slice, size_t first, size_t count,
               uint8_t* destination);
  void CloseSourceFiles(Context& context);

  Options options_;
  PatchLogger logger_;
  PatchLogger eventLogger_;
  PatchFileSystem* fileSystem_;
  ChunkSource chunkSource_;
  CacheChunkFunction cacheChunk_;
  ReadCachedChunkFunction readCachedChunk_;
  TaskPool* const shared_;
  const std::shared_ptr<DownloadWindow> window_;
  ReplaceObserver replaceObserver_;
  RemovalGuard mayRemove_;
  ReplacementGuard mayReplace_;
  Report report_;
};

}  // namespace Vell
