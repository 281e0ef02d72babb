// How an update plan is carried out (see patching/engine/PatchExecutor.h).
//
// For each slice the database changes in one fixed order: the range's old chunk rows are
// deleted, the data is written, the reused data is proven by its chunk IDs on the
// "ChunkHasher" pool, and only then are the new rows added in one transaction, so the
// database never names bytes a file does not hold (in the file's pages: the bytes reach
// the disk when the run flushes the install's volume at its end; one flush writes many
// small files back faster than a start of writeback as each closes, which the benchmark
// of runs on the disk measured).
//
// Downloads are issued in the plan's order of need, slice by slice ahead of the slice
// being written: each slice that downloads anything gets its buffer when its downloads
// are issued, and the chunks are decoded straight into it where the plan places them
// (ChunkSource::Place). A slice reads what it takes from files first; then it places its
// downloads in the order they arrive and, whenever it waits for one, writes every piece
// it already holds, so the writing follows the downloads. Each slice's buffer is as large
// as the slice, and counts in the run's DownloadWindow (its own, of Options::downloadLimit
// bytes, when it is given none) from its making to its freeing: slices are prepared ahead
// only while the window is below the limit (the slice to write next is always prepared),
// and a written slice's buffer serves the next one prepared, spare buffers being kept
// only while the window has room, which bounds what an execution holds in memory.
//
// Slices are prepared ahead a batch at a time, the batch's downloads asked for in one call,
// and at most kMaxSlicesAhead of them, so that the downloads of many small files cost the
// downloader few hand-overs and their buffers are taken again rather than made anew.
//
// A new file that the plan writes in one slice of downloads alone (most files of a first
// install) goes to a "FileWriter" thread, which clears its name, writes it and reads its
// status while the executor goes on with the next files; its rows are written once it
// has ended, in the plan's order (Collect). The file's row is then written before its
// chunk rows, as above, and a file never made leaves none. Any other file first waits
// for every write handed off, since it may read what they write; whatever ends a run,
// every write handed off ends and is recorded before Execute returns.
//
// Deleted directories are removed deepest first, so a parent that held only deleted
// directories goes too. The file system keeps the folders it reaches for the length of
// Execute (PatchFileSystem::KeepFolders), so each folder of the install is reached once.

#include "patching/engine/PatchExecutor.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "base/Mutex.h"
#include "base/Paths.h"
#include "base/Thread.h"
#include "base/platform/LargeBuffers.h"
#include "patching/formats/InstallPaths.h"
#include "patching/progress/PatchErrors.h"

namespace Vell {

namespace {

std::string Text(const flatbuffers::String* text) {
  return text == nullptr ? std::string() : std::string(text->data(), text->size());
}

bool Cancelled(const CancellationToken* token) {
  return token != nullptr && token->IsCancelled();
}

// Spare slice buffers kept at most, whatever room the window has.
constexpr size_t kMaxSpareBuffers = 8;

// Slices prepared ahead at most, whatever room the window has: the downloads of many
// small files are under way all the same, and their buffers are taken again rather than
// made anew.
constexpr size_t kMaxSlicesAhead = 1024;
// Slices prepared at a time once that many are ahead.
constexpr size_t kRefillBatch = 64;

// Folders between the install root and an install-relative path's last component.
uint32_t DepthOf(std::string_view path) {
  return static_cast<uint32_t>(std::count(path.begin(), path.end(), '/'));
}

// Runs `cleanup` when the scope ends, whichever way it ends.
template <typename Cleanup>
class AtExit {
 public:
  explicit AtExit(Cleanup cleanup) : cleanup_(std::move(cleanup)) {}
  ~AtExit() { cleanup_(); }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  Cleanup cleanup_;
};

// A failure for `path`, kept where it stands by the rule on what the others could have
// removed: like the write rule's refusals, it names the folder that holds it, so that no
// repair follows (a repair would meet the same rule).
Failure KeptByTheRule(Failure failure, const std::string& path) {
  failure.SetStringField(kRefusedFolderField, Paths::GetParentPath(path));
  return failure;
}

// A file the database does not know stays at the name the release's file would take.
Failure KeptOnItsName(const std::string& fullPath) {
  return KeptByTheRule(Failure(PatchErrors::AccessDenied,
                               "{path}, which the patch database does not know, stays: the other accounts who may "
                               "write the folders that hold it could not have removed it themselves, so the "
                               "release's file is not written there",
                               fullPath),
                       fullPath);
}

// What a chunk of a slice being written has reached.
enum ChunkState : uint8_t { kPending, kPlaced, kWritten };

// Calls `write(first, end)` for each run of placed chunks back to back, marking them
// written; the first failure ends it.
template <typename Write>
MaybeType<Failure, void> WritePlacedRuns(std::vector<uint8_t>& state, const Write& write) {
  for (size_t i = 0; i < state.size();) {
    if (state[i] != kPlaced) {
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < state.size() && state[end] == kPlaced) ++end;
    MaybeType<Failure, void> wrote = write(i, end);
    if (wrote.Failed()) return wrote;
    std::fill(state.begin() + i, state.begin() + end, kWritten);
    i = end;
  }
  return Ok();
}

}  // namespace

// The "FileWriter" threads: each takes the next write handed in and runs it (WriteWhole),
// without the lock. A sleeping writer is woken once a few writes wait, or when the
// executor waits for one, so that a stream of small files costs few wake-ups.
class PatchExecutor::FileWriters {
 public:
  using Work = std::function<void(ApartWrite& write)>;

  static MaybeType<Failure, std::unique_ptr<FileWriters>> Start(uint32_t count, Work work) {
    std::unique_ptr<FileWriters> writers(new FileWriters(std::move(work)));
    MaybeType<Failure, void> started =
        StartWorkers(count, "FileWriter", [raw = writers.get()] { raw->ThreadMain(); }, writers->threads_);
    if (started.Failed()) return started.TakeFailure();
    return writers;
  }

  // Runs what is handed in, then joins the threads.
  ~FileWriters() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    work_.NotifyAll();
    for (std::unique_ptr<Thread>& thread : threads_) thread->Join();
  }

  FileWriters(const FileWriters&) = delete;
  FileWriters& operator=(const FileWriters&) = delete;

  void Add(ApartWrite* write) {
    MutexLock lock(mutex_);
    queue_.push_back(write);
    if (idle_ != 0 && queue_.size() >= kWakeAt) work_.NotifyOne();
  }

  // Whether `write` has ended; with `wait`, once it has.
  bool Ended(ApartWrite& write, bool wait) {
    if (write.ended.load(std::memory_order_acquire)) return true;
    if (!wait) return false;
    MutexLock lock(mutex_);
    if (!queue_.empty() && idle_ != 0) work_.NotifyAll();
    waiting_ = true;
    ended_.Wait(mutex_, [&write] { return write.ended.load(std::memory_order_acquire); });
    waiting_ = false;
    return true;
  }

 private:
  // Writes waiting before a sleeping writer is woken for them.
  static constexpr size_t kWakeAt = 16;

  explicit FileWriters(Work work) : work_function_(std::move(work)) {}

  void ThreadMain() {
    for (;;) {
      ApartWrite* write = nullptr;
      {
        MutexLock lock(mutex_);
        ++idle_;
        work_.Wait(mutex_, [this]() REQUIRES(mutex_) { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;
        write = queue_.front();
        queue_.pop_front();
      }
      work_function_(*write);
      MutexLock lock(mutex_);
      write->ended.store(true, std::memory_order_release);
      if (waiting_) ended_.NotifyAll();
    }
  }

  const Work work_function_;
  std::vector<std::unique_ptr<Thread>> threads_;
  Mutex mutex_;
  ConditionVariable work_;
  ConditionVariable ended_;
  std::deque<ApartWrite*> queue_ GUARDED_BY(mutex_);
  size_t idle_ GUARDED_BY(mutex_) = 0;
  bool waiting_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
};

PatchExecutor::PatchExecutor(const Options& options, PatchLogger logger, PatchLogger eventLogger,
                             PatchFileSystem* fileSystem, ChunkSource chunkSource,
                             CacheChunkFunction cacheChunk, ReadCachedChunkFunction readCachedChunk,
                             TaskPool* shared, std::shared_ptr<DownloadWindow> window)
    : options_(options),
      logger_(std::move(logger)),
      eventLogger_(std::move(eventLogger)),
      fileSystem_(fileSystem),
      chunkSource_(std::move(chunkSource)),
      cacheChunk_(std::move(cacheChunk)),
      readCachedChunk_(std::move(readCachedChunk)),
      shared_(shared),
      window_(window != nullptr ? std::move(window) : std::make_shared<DownloadWindow>(options.downloadLimit)) {}

MaybeType<Failure, void> PatchExecutor::Execute(const std::string& installPath,
                                                const PatchPlan* plan, PatchDatabase* database,
                                                const ReleaseManifest* manifest,
                                                const CancellationToken* token) {
  if (plan == nullptr) return Failure(PatchErrors::InvalidArgument, "Argument plan can't be null");
  if (database == nullptr) {
    return Failure(PatchErrors::InvalidArgument, "Argument database can't be null");
  }
  if (manifest == nullptr) {
    return Failure(PatchErrors::InvalidArgument, "Argument manifest can't be null");
  }
  const ManifestChunkingParameterSet* parameters = manifest->FindChunkingParameterSet(0);
  if (parameters == nullptr) {
    return Failure(PatchErrors::InvalidArgument, "Manifest has no chunking parameter set 0");
  }
  if (parameters->chunking_version() >= 4) {
    return Failure(PatchErrors::InvalidArgument, "Invalid chunking version {version}",
                   parameters->chunking_version());
  }

  report_ = Report();
  // Every folder of the install is reached once, not once a file (when the file system
  // keeps folders; a patch run already has it keep them).
  PatchFileSystem::KeepingFolders keep(*fileSystem_);
  Context context;
  context.installPath = installPath;
  context.plan = plan;
  context.database = database;
  context.manifest = manifest;
  context.cancellationToken = token;
  context.toDownload.insert(plan->downloadChunks.begin(), plan->downloadChunks.end());
  // A folder the write rule refuses stops the run before its first change, not once the
  // files before it are written.
  MaybeType<Failure, void> judged = JudgeFoldersWritten(context);
  if (judged.Failed()) return judged;

  auto pool = ChunkHasherPool::Create(options_.hasherPool, manifest, shared_);
  if (pool.Failed()) return pool.TakeFailure().AddContext("Error starting the chunk hashers");
  context.hasherPool = pool.TakeValue();
  if (options_.fileWriters != 0) {
    auto writers = FileWriters::Start(options_.fileWriters, [this, token, &context](ApartWrite& write) {
      WriteWhole(token, context.halted, write);
    });
    if (writers.Failed()) return writers.TakeFailure().AddContext("Error starting the file writers");
    context.writers = writers.TakeValue();
  }
  // The downloads still under way write into the slice buffers: they end before the
  // buffers go (below), and the hashers before that.
  // The downloads still under way write into the buffers of slices not written: each
  // keeps its buffer until it ends. The hashers read the buffer of the slice being
  // written, which WriteSlice waits for.
  AtExit shutdown([&context] {
    context.writers.reset();  // idle: RunPhases has collected every write
    context.hasherPool->Shutdown();
    for (PreparedSlice& prepared : context.prepared) {
      for (ResultFuture<std::string>& download : prepared.downloads) {
        if (download.IsValid()) download.Then([keep = prepared.buffer](MaybeType<Failure, std::string>) {});
      }
    }
  });

  if (Cancelled(token)) return MakeCancelledFailure().AddContext("Error issuing initial chunk downloads");
  PrepareSlices(context);
  return RunPhases(context);
}

void PatchExecutor::PrepareSlices(Context& context) {
  // Near the most slices ahead, a batch is refilled at a time, and a batch's downloads are
  // asked for in one call.
  if (!context.prepared.empty() && context.prepared.size() + kRefillBatch > kMaxSlicesAhead) return;
  const std::vector<FilePlan>& files = context.plan->files;
  Placement placement;
  while (context.nextFile < files.size()) {
    const FilePlan& filePlan = files[context.nextFile];
    const flatbuffers::String* symlink = filePlan.file->symlink_target();
    if ((symlink != nullptr && symlink->size() != 0) || context.nextSlice >= filePlan.slices.size()) {
      ++context.nextFile;
      context.nextSlice = 0;
      continue;
    }
    if ((WindowFull(context) && !context.prepared.empty()) || context.prepared.size() >= kMaxSlicesAhead) break;
    PrepareSlice(context, filePlan, filePlan.slices[context.nextSlice++], context.prepared.emplace_back(), &placement);
  }
  Place(context, placement);
}

PatchExecutor::PreparedSlice PatchExecutor::PrepareSlice(Context& context, const FilePlan& filePlan,
                                                         const Slice& slice) {
  PreparedSlice prepared;
  Placement placement;
  PrepareSlice(context, filePlan, slice, prepared, &placement);
  Place(context, placement);
  return prepared;
}

void PatchExecutor::PrepareSlice(Context& context, const FilePlan& filePlan, const Slice& slice,
                                 PreparedSlice& prepared, Placement* placement) {
  prepared.filePlan = &filePlan;
  prepared.slice = &slice;
  if (options_.downloadLimit != 0 && slice.size > options_.downloadLimit) {
    prepared.failure = Failure(PatchErrors::InvalidArgument, "Slice is larger than the download limit");
    return;
  }
  if (slice.size >= (1ull << 32)) {
    prepared.failure = Failure(PatchErrors::InvalidArgument, "Slice is too large");
    return;
  }
  // The chunks this slice downloads: those of the plan's downloads that no earlier slice
  // asked for. Later needs of them read the cache or an earlier copy, as planned.
  prepared.downloadOf.assign(slice.chunks.size(), kNoDownload);
  uint32_t count = 0;
  for (size_t i = 0; i < slice.chunks.size(); ++i) {
    const ChunkRef& ref = slice.chunks[i];
    if (ref.sourceIndex != PatchPlan::kNoSource || context.toDownload.erase(ref.chunk->id()) == 0) continue;
    prepared.downloadOf[i] = count++;
  }
  if (count == 0) return;

  TakeBuffer(context, prepared);
  uint64_t position = 0;
  for (size_t i = 0; i < slice.chunks.size(); ++i) {
    const ManifestChunk& chunk = *slice.chunks[i].chunk;
    if (prepared.downloadOf[i] != kNoDownload) {
      placement->ids.push_back(chunk.id());
      placement->destinations.push_back(prepared.buffer.get() + position);
      eventLogger_.LogEvent("executor.download_chunk",
                            "Queueing chunk {chunkId@hex} for download with {size} bytes and {chunks} chunks downloading",
                            chunk.id(), window_->Used(), prepared.downloadOf[i] + 1);
    }
    position += chunk.uncompressed_size();
  }
  placement->slices.emplace_back(&prepared, count);
}

void PatchExecutor::Place(Context& context, Placement& placement) {
  if (placement.ids.empty()) return;
  std::vector<ResultFuture<std::string>> downloads =
      chunkSource_.Place(context.manifest, placement.ids, 0, placement.destinations);
  if (downloads.size() != placement.ids.size()) {
    // Which buffer each answer writes into is not known: each keeps them all.
    std::vector<std::shared_ptr<uint8_t[]>> buffers;
    for (const auto& [prepared, count] : placement.slices) {
      prepared->failure = Failure(PatchErrors::InvalidArgument, "Invalid chunk downloader return value");
      buffers.push_back(prepared->buffer);
    }
    for (ResultFuture<std::string>& download : downloads) {
      if (download.IsValid()) download.Then([buffers](MaybeType<Failure, std::string>) {});
    }
    return;
  }
  size_t next = 0;
  for (const auto& [prepared, count] : placement.slices) {
    prepared->downloads.reserve(count);
    for (size_t i = 0; i < count; ++i) prepared->downloads.push_back(std::move(downloads[next++]));
  }
}

bool PatchExecutor::WindowFull(const Context& context) const {
  const uint64_t limit = options_.downloadLimit;
  const uint64_t used = window_->Used();
  return limit != 0 && used - std::min(used, context.spareBytes) >= limit;
}

void PatchExecutor::TakeBuffer(Context& context, PreparedSlice& prepared) const {
  const uint64_t size = prepared.slice->size;
  // The smallest spare that fits, unless it is much larger than needed.
  auto best = context.spareBuffers.end();
  for (auto spare = context.spareBuffers.begin(); spare != context.spareBuffers.end(); ++spare) {
    if (spare->first >= size && spare->first <= size + size / 2 &&
        (best == context.spareBuffers.end() || spare->first < best->first)) {
      best = spare;
    }
  }
  if (best != context.spareBuffers.end()) {
    prepared.capacity = best->first;
    prepared.buffer = std::move(best->second);
    context.spareBytes -= best->first;
    context.spareBuffers.erase(best);
    return;
  }
  // Large ones are filled whole right away, so they come on huge pages where they can,
  // and in whole huge pages, so that spares fit the next slices.
  const bool large = size >= LargeBuffers::kMinimumSize;
  constexpr uint64_t kHugePage = 2ull << 20;
  const uint64_t capacity = large ? (size + kHugePage - 1) / kHugePage * kHugePage : std::max<uint64_t>(size, 1);
  // The spares make room for it first.
  const uint64_t limit = options_.downloadLimit;
  while (!context.spareBuffers.empty() && limit != 0 && window_->Used() + capacity > limit) {
    context.spareBytes -= context.spareBuffers.back().first;
    context.spareBuffers.pop_back();
  }
  // Every byte of a slice's part of it is written before it is read: nothing to clear.
  std::shared_ptr<DownloadWindow> window = window_;
  uint8_t* made = large ? LargeBuffers::Allocate(capacity) : nullptr;
  if (made != nullptr) {
    prepared.buffer = std::shared_ptr<uint8_t[]>(made, [window, capacity](uint8_t* buffer) {
      LargeBuffers::Free(buffer, capacity);
      window->Remove(capacity);
    });
  } else {
    prepared.buffer = std::shared_ptr<uint8_t[]>(std::make_unique_for_overwrite<uint8_t[]>(capacity).release(),
                                                 [window, capacity](uint8_t* buffer) {
                                                   delete[] buffer;
                                                   window->Remove(capacity);
                                                 });
  }
  prepared.capacity = capacity;
  window_->Add(capacity);
}

void PatchExecutor::GiveBack(Context& context, PreparedSlice& prepared) const {
  std::shared_ptr<uint8_t[]> buffer = std::move(prepared.buffer);
  // A buffer that a download still writes into (after a failure) is not taken back.
  if (buffer != nullptr && buffer.use_count() == 1 && context.spareBuffers.size() < kMaxSpareBuffers) {
    context.spareBuffers.emplace_back(prepared.capacity, std::move(buffer));
    context.spareBytes += prepared.capacity;
  }
}

void PatchExecutor::TrimSpares(Context& context) const {
  const uint64_t limit = options_.downloadLimit;
  while (!context.spareBuffers.empty() && limit != 0 && window_->Used() > limit) {
    context.spareBytes -= context.spareBuffers.back().first;
    context.spareBuffers.pop_back();
  }
}

PatchExecutor::PreparedSlice PatchExecutor::TakePrepared(Context& context, const FilePlan& filePlan,
                                                         const Slice& slice) {
  if (context.prepared.empty()) PrepareSlices(context);
  if (context.prepared.empty() || context.prepared.front().slice != &slice) {
    // Not the plan's order (a file plan written twice): prepared on its own.
    return PrepareSlice(context, filePlan, slice);
  }
  PreparedSlice prepared = std::move(context.prepared.front());
  context.prepared.pop_front();
  return prepared;
}

MaybeType<Failure, void> PatchExecutor::JudgeFoldersWritten(Context& context) {
  const PatchPlan& plan = *context.plan;
  // Each folder once, by its install-relative path ("" for the install folder); the
  // paths are the plan's own, so that no file is looked at. Files of one folder mostly
  // follow one another in the plan, so the set is mostly not asked.
  std::set<std::string> folders;
  const std::string* last = nullptr;
  const auto note = [&folders, &last](std::string_view path) {
    const size_t slash = path.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (last != nullptr && *last == folder) return;
    last = &*folders.emplace(folder).first;
  };
  for (const uint64_t pathId : plan.deletedFiles) {
    MaybeType<Failure, PatchDatabase::FileRecord> row = context.database->GetFile(pathId);
    if (row.Failed()) return row.TakeFailure().AddContext("Error looking up file {path@hex} in database", pathId);
    note(row.GetValue().path);
  }
  for (const std::string& path : plan.deletedDirectories) note(path);
  for (const FilePlan& filePlan : plan.files) note(context.manifest->GetFilePath(filePlan.file));
  for (const std::string& folder : folders) {
    MaybeType<Failure, std::string> fullPath =
        folder.empty() ? MaybeType<Failure, std::string>(context.installPath)
                       : JoinInstallPath(context.installPath, folder);
    if (fullPath.Failed()) continue;  // refused where it is written
    if (std::optional<Failure> refused = fileSystem_->WriteRefusalInto(fullPath.GetValue())) {
      return std::move(*refused);
    }
  }
  return Ok();
}

MaybeType<Failure, void> PatchExecutor::RunPhases(Context& context) {
  const PatchPlan& plan = *context.plan;
  for (const uint64_t pathId : plan.deletedFiles) {
    MaybeType<Failure, PatchDatabase::FileRecord> row = context.database->GetFile(pathId);
    if (row.Failed()) {
      return row.TakeFailure().AddContext("Error looking up file {path@hex} in database", pathId);
    }
    MaybeType<Failure, void> deleted = DeleteFile(context, pathId, row.GetValue());
    if (deleted.Failed()) {
      return deleted.TakeFailure().AddContext("Error deleting file {path}", row.GetValue().path);
    }
  }

  // The plan lists a directory before the directories inside it; removed in that order a
  // parent would still hold its children and stay behind. Deepest first, otherwise in
  // the plan's order.
  std::vector<const std::string*> directories;
  directories.reserve(plan.deletedDirectories.size());
  for (const std::string& path : plan.deletedDirectories) directories.push_back(&path);
  std::stable_sort(directories.begin(), directories.end(),
                   [](const std::string* left, const std::string* right) {
                     return DepthOf(*left) > DepthOf(*right);
                   });
  for (const std::string* path : directories) DeleteDirectory(context, *path);

  // Files the writers write whole run alongside; any other file waits until they have
  // ended, as it may read what they write. Whatever ends the loop, every write handed to
  // them ends and is recorded before the phases return.
  MaybeType<Failure, void> files = [&]() -> MaybeType<Failure, void> {
    for (const FilePlan& filePlan : plan.files) {
      if (Cancelled(context.cancellationToken)) return MakeCancelledFailure();
      // A writer's failure ends the run: Collect returns it below.
      if (context.halted.load(std::memory_order_relaxed)) break;
      const std::string targetPath = context.manifest->GetFilePath(filePlan.file);
      const bool mayWriteApart = MayWriteApart(context, filePlan);
      if (!mayWriteApart) {
        MaybeType<Failure, void> earlier = Collect(context, true);
        if (earlier.Failed()) return earlier;
      }
      const flatbuffers::String* symlink = filePlan.file->symlink_target();
      if (symlink != nullptr && symlink->size() != 0) {
        MaybeType<Failure, void> linked = ProcessSymlink(context, filePlan, targetPath);
        if (linked.Failed()) {
          return linked.TakeFailure().AddContext("Error processing symbolic link {targetPath}", targetPath);
        }
        ++report_.filesWritten;
      } else if (filePlan.replaceWhole) {
        MaybeType<Failure, void> written = ReplaceFile(context, filePlan, targetPath);
        if (written.Failed()) {
          return written.TakeFailure().AddContext("Error processing file {targetPath}", targetPath);
        }
        ++report_.filesWritten;
      } else {
        MaybeType<Failure, bool> written = ProcessFile(context, filePlan, targetPath, mayWriteApart);
        if (written.Failed()) {
          return written.TakeFailure().AddContext("Error processing file {targetPath}", targetPath);
        }
        if (!written.GetValue()) ++report_.filesWritten;
      }
      MaybeType<Failure, void> ended = Collect(context, false);
      if (ended.Failed()) return ended;
    }
    return Ok();
  }();
  // After a failure the writes handed off make no more files.
  if (files.Failed()) context.halted.store(true, std::memory_order_relaxed);
  MaybeType<Failure, void> rest = Collect(context, true);
  return files.Failed() ? files : rest;
}

MaybeType<Failure, void> PatchExecutor::DeleteFile(Context& context, uint64_t pathId,
                                                   const PatchDatabase::FileRecord& fileRecord) {
  logger_.LogVerbose1("Deleting file {path}", fileRecord.path);
  MaybeType<Failure, std::string> fullPath = JoinInstallPath(context.installPath, fileRecord.path);
  if (fullPath.Failed()) return fullPath.TakeFailure();

  // A link holds no chunks, and opening it would open its target (or be refused).
  if (fileRecord.symlink.empty()) {
    MaybeType<Failure, FileHandle> handle = RetryWithBackoff<FileHandle>(
        options_.retry, context.cancellationToken,
        [&] { return fileSystem_->OpenForReading(fullPath.GetValue()); });
    if (handle.Failed() && handle.GetFailure().GetCode() == PatchErrors::FileNotFound) {
      return handle.TakeFailure().AddContext(
          "Error opening file to keep its chunks: it is no longer where the run found it (it, or a folder that "
          "holds it, was moved or removed during the run)");
    }
    if (handle.Failed()) return handle.TakeFailure().AddContext("Error opening file");
    MaybeType<Failure, void> cached =
        CacheExistingChunks(context, pathId, 0, fileRecord.size, handle.GetValue(), fileRecord.path);
    fileSystem_->Close(handle.GetValue());
    if (cached.Failed()) return cached;
  }

  MaybeType<Failure, bool> removed = RemoveFromInstall(context, fileRecord.path, fullPath.GetValue(), false);
  if (removed.Failed()) return removed.TakeFailure().AddContext("Error removing file from disk");
  if (removed.GetValue()) {
    ++report_.filesDeleted;
  } else {
    logger_.LogVerbose1("Leaving file {path} where it is", fileRecord.path);
  }

  MaybeType<Failure, void> rows = context.database->DeleteChunks(pathId, 0, PatchDatabase::kWholeFile);
  if (rows.Failed()) return rows.TakeFailure().AddContext("Error removing file chunks from database");
  MaybeType<Failure, void> row = context.database->DeleteFile(pathId);
  if (row.Failed()) return row.TakeFailure().AddContext("Error removing file from database");
  return Ok();
}

void PatchExecutor::DeleteDirectory(Context& context, const std::string& path) {
  logger_.LogVerbose1("Deleting directory {path}", path);
  MaybeType<Failure, std::string> fullPath = JoinInstallPath(context.installPath, path);
  MaybeType<Failure, bool> removed = fullPath.Failed() ? MaybeType<Failure, bool>(fullPath.TakeFailure())
                                                       : RemoveFromInstall(context, path, fullPath.GetValue(), true);
  if (removed.Failed()) {
    logger_.Warn(removed.TakeFailure().AddContext("Error removing deleted directory {path}", path));
  } else if (!removed.GetValue()) {
    logger_.LogVerbose1("Leaving directory {path} where it is", path);
  }
}

MaybeType<Failure, bool> PatchExecutor::RemoveFromInstall(Context& context, const std::string& path,
                                                          const std::string& fullPath, bool isFolder) {
  if (mayRemove_) {
    return RetryWithBackoff<bool>(options_.retry, context.cancellationToken,
                                  [&] { return mayRemove_(path, isFolder); });
  }
  MaybeType<Failure, void> removed = RetryWithBackoff<void>(options_.retry, context.cancellationToken,
                                                            [&] { return fileSystem_->Delete(fullPath); });
  if (removed.Failed()) return removed.TakeFailure();
  return true;
}

MaybeType<Failure, bool> PatchExecutor::ClearName(const CancellationToken* token, const std::string& installPath,
                                                  const std::string& fullPath) const {
  return RetryWithBackoff<bool>(options_.retry, token, [&] {
    return fileSystem_->RemoveWhereOthersCould(installPath, fullPath, {});
  });
}

MaybeType<Failure, void> PatchExecutor::ProcessSymlink(Context& context, const FilePlan& filePlan,
                                                       const std::string& targetPath) {
  const std::string target = Text(filePlan.file->symlink_target());
  eventLogger_.LogEvent(0, 1, "executor.execute_file_plan", PatchLogger::FieldMap(),
                        "Creating symlink {from} -> {to} {stage!}", targetPath, target,
                        filePlan.file->stage());

  // Refused before anything changes: a link that leads out of the install would let
  // later writes through it reach any file.
  MaybeType<Failure, void> safeTarget = CheckInstallLinkTarget(target, DepthOf(targetPath));
  if (safeTarget.Failed()) return safeTarget;
  MaybeType<Failure, std::string> fullPath = JoinInstallPath(context.installPath, targetPath);
  if (fullPath.Failed()) return fullPath.TakeFailure();

  MaybeType<Failure, void> directory = RetryWithBackoff<void>(
      options_.retry, context.cancellationToken,
      [&] { return fileSystem_->CreateDirectories(Paths::GetParentPath(fullPath.GetValue())); });
  if (directory.Failed()) return directory.TakeFailure().AddContext("Error creating file directory");

  MaybeType<Failure, PatchDatabase::FileRecord> existing = context.database->GetFile(filePlan.pathId);
  if (existing.Failed() && existing.GetFailure().HasMessage()) {
    return existing.TakeFailure().AddContext("Error looking up source file");
  }
  if (existing.Succeeded() && existing.GetValue().symlink.empty()) {
    MaybeType<Failure, void> rows =
        context.database->DeleteChunks(filePlan.pathId, 0, PatchDatabase::kWholeFile);
    if (rows.Failed()) return rows.TakeFailure().AddContext("Error removing file chunks from database");
  }

  MaybeType<Failure, bool> removed = ClearName(context.cancellationToken, context.installPath, fullPath.GetValue());
  if (removed.Failed()) return removed.TakeFailure().AddContext("Error deleting existing file");
  if (!removed.GetValue()) {
    return KeptByTheRule(Failure(PatchErrors::AccessDenied,
                                 "{path} stays: the other accounts who may write the folders that hold it could not "
                                 "have removed it themselves, so the release's link is not made there",
                                 fullPath.GetValue()),
                         fullPath.GetValue());
  }
  // What stood at the name is gone, and so goes its row: the link's comes once it is made.
  if (existing.Succeeded()) {
    MaybeType<Failure, void> row = context.database->DeleteFile(filePlan.pathId);
    if (row.Failed()) return row.TakeFailure().AddContext("Error removing file from database");
  }

  MaybeType<Failure, void> linked = RetryWithBackoff<void>(
      options_.retry, context.cancellationToken,
      [&] { return fileSystem_->CreateSymbolicLink(fullPath.GetValue(), target); });
  if (linked.Failed()) return linked;

  PatchDatabase::FileRecord record;
  record.pathId = filePlan.pathId;
  record.path = targetPath;
  record.symlink = target;
  MaybeType<Failure, void> put = context.database->PutFile(record);
  if (put.Failed()) return put.TakeFailure().AddContext("Error adding file in database");
  return Ok();
}

MaybeType<Failure, bool> PatchExecutor::ProcessFile(Context& context, const FilePlan& filePlan,
                                                    const std::string& targetPath, bool mayWriteApart) {
  const ManifestFile& file = *filePlan.file;
  eventLogger_.LogEvent(0, 2, "executor.execute_file_plan", PatchLogger::FieldMap(),
                        "Processing {size}-byte file {path} {stage!}", file.size(), targetPath,
                        file.stage());

  MaybeType<Failure, std::string> joined = JoinInstallPath(context.installPath, targetPath);
  if (joined.Failed()) return joined.TakeFailure();
  const std::string& fullPath = joined.GetValue();
  MaybeType<Failure, void> directory = RetryWithBackoff<void>(
      options_.retry, context.cancellationToken,
      [&] { return fileSystem_->CreateDirectories(Paths::GetParentPath(fullPath)); });
  if (directory.Failed()) return directory.TakeFailure().AddContext("Error creating target directory");

  MaybeType<Failure, PatchDatabase::FileRecord> existing = context.database->GetFile(filePlan.pathId);
  PatchDatabase::FileRecord record;
  const bool known = existing.Succeeded();
  if (known) {
    record = existing.TakeValue();
  } else {
    if (existing.GetFailure().HasMessage()) {
      return existing.TakeFailure().AddContext("Error looking up source file");
    }
    record.pathId = filePlan.pathId;
    record.path = targetPath;
  }
  // A new file has no chunk rows to replace: a writer may clear its name and write it,
  // and its rows are written once it has ended (Record). Not while the downloads fill the
  // window: the run then waits for bytes, not for file operations, and a hand-off would
  // only add wake-ups.
  const bool apart = !known && mayWriteApart && context.writers != nullptr && !WindowFull(context) &&
                     PreparedAlone(context, filePlan);
  if (!known && !apart) {
    // A file the database does not know is rebuilt from nothing, where what stands at its
    // name may go; its row comes once it is made, before the write, since chunk rows
    // require it (WriteFile).
    MaybeType<Failure, bool> removed = ClearName(context.cancellationToken, context.installPath, fullPath);
    if (removed.Failed()) {
      logger_.Warn(removed.TakeFailure().AddContext("Error removing existing file {targetPath}",
                                                    targetPath));
    } else if (!removed.GetValue()) {
      return KeptOnItsName(fullPath);
    }
  }

  MaybeType<Failure, void> chunking = SetChunking(context, file, record);
  if (chunking.Failed()) return chunking.TakeFailure();
  if (apart) {
    WriteApart(context, filePlan, targetPath, fullPath, record);
    return true;
  }

  bool listed = known;
  MaybeType<Failure, void> written =
      WriteFile(context, filePlan, targetPath, fullPath, record, known ? nullptr : &listed);
  // A file never made leaves no row: the database takes no name it does not hold.
  if (!listed) return written.TakeFailure();

  // The row follows what is now on disk, whether the write got through or not.
  MaybeType<Failure, FileStatus> status = RetryWithBackoff<FileStatus>(
      options_.retry, context.cancellationToken, [&] { return fileSystem_->GetStatus(fullPath); });
  if (written.Succeeded()) {
    if (status.Failed()) return status.TakeFailure().AddContext("Error getting file timestamp");
    record.timestamp = status.GetValue().lastWriteTime;
    MaybeType<Failure, void> put = context.database->PutFile(record);
    if (put.Failed()) return put.TakeFailure().AddContext("Error updating file in database");
    return false;
  }
  if (status.Failed()) {
    logger_.Log(2, status.TakeFailure().AddContext("Error getting file timestamp for {targetPath}",
                                                   targetPath));
  } else {
    record.timestamp = status.GetValue().lastWriteTime;
  }
  MaybeType<Failure, void> put = context.database->PutFile(record);
  if (put.Failed()) {
    logger_.Log(2, put.TakeFailure().AddContext("Error updating file {targetPath} in database",
                                                targetPath));
  }
  return written.TakeFailure();
}

bool PatchExecutor::MayWriteApart(const Context& context, const FilePlan& filePlan) const {
  if (filePlan.replaceWhole || filePlan.slices.size() != 1) return false;
  const flatbuffers::String* symlink = filePlan.file->symlink_target();
  if (symlink != nullptr && symlink->size() != 0) return false;
  const Slice& slice = filePlan.slices.front();
  if (slice.offset != 0 || slice.size != filePlan.file->size() || slice.chunks.empty()) return false;
  for (const ChunkRef& ref : slice.chunks) {
    if (ref.sourceIndex != PatchPlan::kNoSource || context.plan->cachedChunks.contains(ref.chunk->id())) return false;
  }
  return true;
}

bool PatchExecutor::PreparedAlone(const Context& context, const FilePlan& filePlan) const {
  if (context.prepared.empty()) return false;
  const PreparedSlice& prepared = context.prepared.front();
  if (prepared.slice != &filePlan.slices.front() || prepared.failure.HasMessage() || prepared.buffer == nullptr) {
    return false;
  }
  return std::none_of(prepared.downloadOf.begin(), prepared.downloadOf.end(),
                      [](uint32_t download) { return download == kNoDownload; }) &&
         prepared.downloadOf.size() == filePlan.slices.front().chunks.size();
}

void PatchExecutor::WriteApart(Context& context, const FilePlan& filePlan, const std::string& targetPath,
                               const std::string& fullPath, const PatchDatabase::FileRecord& record) {
  auto write = std::make_unique<ApartWrite>();
  write->filePlan = &filePlan;
  write->targetPath = targetPath;
  write->installPath = context.installPath;
  write->fullPath = fullPath;
  write->record = record;
  write->prepared = std::move(context.prepared.front());
  context.prepared.pop_front();
  context.writers->Add(write.get());
  context.apart.push_back(std::move(write));
  PrepareSlices(context);
}

void PatchExecutor::WriteWhole(const CancellationToken* token, std::atomic<bool>& halted,
                               ApartWrite& write) const {
  const Slice& slice = write.filePlan->slices.front();
  PreparedSlice& prepared = write.prepared;
  write.written = [&]() -> MaybeType<Failure, void> {
    const auto SliceFailure = [&](Failure failure) {
      return failure.AddContext("Error processing slice {startOffset}-{endOffset}", slice.offset,
                                slice.offset + slice.size);
    };
    // The name is cleared and the file made only once it has bytes to hold: a run whose
    // downloads fail leaves the names ahead of it as they are.
    std::optional<FileHandle> handle;
    AtExit close([this, &handle] {
      if (handle) fileSystem_->Close(*handle);
    });
    // A run ended by another failure: that failure is the run's, not this stop.
    const auto Halted = [&] {
      if (!halted.load(std::memory_order_relaxed)) return false;
      write.stopped = true;
      return true;
    };
    const auto Open = [&]() -> MaybeType<Failure, void> {
      // A run cancelled, or ended by a failure, makes no more files.
      if (Cancelled(token) || Halted()) return MakeCancelledFailure();
      // A file the database does not know is written from nothing where what stands at
      // its name may go (ProcessFile).
      write.cleared = ClearName(token, write.installPath, write.fullPath);
      if (write.cleared.Succeeded() && !write.cleared.GetValue()) return KeptOnItsName(write.fullPath);
      MaybeType<Failure, FileHandle> opened = RetryWithBackoff<FileHandle>(
          options_.retry, token, [&] { return fileSystem_->OpenForWriting(write.fullPath); });
      if (opened.Failed()) return opened.TakeFailure().AddContext("Error opening target file");
      handle = opened.GetValue();
      write.made = true;
      return Ok();
    };
    // As WriteSlice: the chunks are written as they come, and whatever has come is written
    // before a wait, into a file already of its length.
    const size_t count = slice.chunks.size();
    std::vector<uint64_t> offsets(count + 1, 0);
    for (size_t i = 0; i < count; ++i) offsets[i + 1] = offsets[i] + slice.chunks[i].chunk->uncompressed_size();
    std::vector<uint8_t> state(count, kPending);
    bool sized = false;
    for (;;) {
      size_t firstPending = count;
      for (size_t i = 0; i < count; ++i) {
        if (state[i] != kPending) continue;
        ResultFuture<std::string>& download = prepared.downloads[prepared.downloadOf[i]];
        if (download.WaitFor(0) != kWaitReady) {
          firstPending = std::min(firstPending, i);
          continue;
        }
        MaybeType<Failure, std::string> result = download.Get();
        download = ResultFuture<std::string>();
        if (result.Succeeded() && !result->empty()) {
          result = Failure(PatchErrors::InvalidArgument, "Invalid downloaded chunk uncompressed size of {size} bytes",
                           static_cast<uint32_t>(result->size()));
        }
        if (result.Failed()) {
          return SliceFailure(result.TakeFailure()
                                  .AddContext("Error downloading chunk")
                                  .AddContext("Error processing chunk {chunkId@hex}", slice.chunks[i].chunk->id()));
        }
        state[i] = kPlaced;
      }
      MaybeType<Failure, void> placed = WritePlacedRuns(state, [&](size_t first, size_t end) -> MaybeType<Failure, void> {
        if (!handle) {
          MaybeType<Failure, void> opened = Open();
          if (opened.Failed()) return opened;
        }
        MaybeType<Failure, void> wrote = fileSystem_->Write(*handle, offsets[first], prepared.buffer.get() + offsets[first],
                                                            offsets[end] - offsets[first]);
        if (wrote.Failed()) return SliceFailure(wrote.TakeFailure().AddContext("Error writing slice"));
        return Ok();
      });
      if (placed.Failed()) return placed;
      if (firstPending == count) break;
      if (handle && !sized) {
        MaybeType<Failure, void> extended = fileSystem_->Resize(*handle, slice.size);
        if (extended.Failed()) return extended.TakeFailure().AddContext("Error extending file to {size} bytes", slice.size);
        sized = true;
      }
      ResultFuture<std::string>& awaited = prepared.downloads[prepared.downloadOf[firstPending]];
      while (awaited.WaitFor(std::chrono::milliseconds(100)) != kWaitReady) {
        if (Cancelled(token) || Halted()) return MakeCancelledFailure();
      }
    }
    if (write.filePlan->file->permissions() != 0) {
      MaybeType<Failure, void> set = fileSystem_->SetPermissions(*handle, kPermissionExecutable);
      if (set.Failed()) return set.TakeFailure().AddContext("Error setting file permissions");
    }
    // What stood at a name that could not be cleared may be longer than the new file.
    const auto Status = [&] {
      return RetryWithBackoff<FileStatus>(options_.retry, token, [&] { return fileSystem_->GetStatus(write.fullPath); });
    };
    write.status = Status();
    if (write.status.Succeeded() && write.status.GetValue().size != slice.size) {
      MaybeType<Failure, void> cut = fileSystem_->Resize(*handle, slice.size);
      write.status = Status();
      if (cut.Failed()) return cut.TakeFailure().AddContext("Error truncating file to {size} bytes", slice.size);
    }
    return Ok();
  }();
  // The first failure stops the writes that have not made their file yet, as a failure
  // stops the run at the file it meets.
  if (write.written.Failed()) halted.store(true, std::memory_order_relaxed);
  if (write.made && write.written.Failed()) {
    write.status =
        RetryWithBackoff<FileStatus>(options_.retry, token, [&] { return fileSystem_->GetStatus(write.fullPath); });
  }
}

MaybeType<Failure, void> PatchExecutor::Collect(Context& context, bool all) {
  // More under way than this and the executor waits for the first of them.
  const size_t most = 64 * std::max<size_t>(options_.fileWriters, 1);
  Failure first;
  while (!context.apart.empty()) {
    ApartWrite& write = *context.apart.front();
    // The buffers of writes under way count in the window: past its limit, they end first.
    const bool wait = all || first.HasMessage() || context.apart.size() > most || WindowFull(context);
    if (!context.writers->Ended(write, wait)) break;
    MaybeType<Failure, void> recorded = Record(context, write);
    const bool stopped = write.stopped;
    context.apart.pop_front();
    if (recorded.Failed() && !first.HasMessage() && !stopped) {
      first = recorded.TakeFailure();
      context.halted.store(true, std::memory_order_relaxed);
    }
  }
  if (first.HasMessage()) return first;
  return Ok();
}

MaybeType<Failure, void> PatchExecutor::Record(Context& context, ApartWrite& write) {
  const std::string& targetPath = write.targetPath;
  const Slice& slice = write.filePlan->slices.front();
  PatchDatabase::FileRecord& record = write.record;
  // Downloads still under way after a failure keep the buffer they write into.
  for (ResultFuture<std::string>& download : write.prepared.downloads) {
    if (download.IsValid()) download.Then([keep = write.prepared.buffer](MaybeType<Failure, std::string>) {});
  }
  if (write.cleared.Failed()) {
    logger_.Warn(write.cleared.TakeFailure().AddContext("Error removing existing file {targetPath}", targetPath));
  }
  // A file never made (its name kept by the rule, or its downloads failed first) leaves no
  // row: the database takes no name it does not hold.
  if (!write.made) return write.written.TakeFailure().AddContext("Error processing file {targetPath}", targetPath);
  if (write.written.Failed()) {
    // The row follows what is on the disk.
    if (write.status.Failed()) {
      logger_.Log(2, write.status.TakeFailure().AddContext("Error getting file timestamp for {targetPath}", targetPath));
    } else {
      record.timestamp = write.status.GetValue().lastWriteTime;
      record.size = write.status.GetValue().size;
    }
    MaybeType<Failure, void> put = context.database->PutFile(record);
    if (put.Failed()) {
      logger_.Log(2, put.TakeFailure().AddContext("Error updating file {targetPath} in database", targetPath));
    }
    return write.written.TakeFailure().AddContext("Error processing file {targetPath}", targetPath);
  }
  const auto Failed = [&](Failure failure) {
    return failure.AddContext("Error processing file {targetPath}", targetPath);
  };
  if (write.status.Failed()) return Failed(write.status.TakeFailure().AddContext("Error getting file timestamp"));
  eventLogger_.LogEvent("executor.slice_written", "Wrote {size}-byte slice of file {path} at offset {startOffset}-{endOffset}",
                        slice.size, targetPath, slice.offset, slice.offset + slice.size);
  // Downloaded chunks are proven as they are decoded: the rows name what the file holds.
  std::vector<PatchDatabase::ChunkRecord> rows;
  rows.reserve(slice.chunks.size());
  uint64_t offset = slice.offset;
  for (const ChunkRef& ref : slice.chunks) {
    rows.push_back({write.filePlan->pathId, offset, ref.chunk->id(), ref.chunk->uncompressed_size()});
    offset += ref.chunk->uncompressed_size();
  }
  // The file's row first: chunk rows require it.
  const bool executable = write.filePlan->file->permissions() != 0;
  record.symlink.clear();
  record.size = slice.size;
  record.permissions = (record.permissions & ~kPermissionExecutable) | (executable ? kPermissionExecutable : 0);
  record.timestamp = write.status.GetValue().lastWriteTime;
  MaybeType<Failure, void> added = context.database->PutFile(record);
  if (added.Failed()) return Failed(added.TakeFailure().AddContext("Error adding file to database"));
  MaybeType<Failure, void> put = context.database->PutChunks(rows);
  if (put.Failed()) return Failed(put.TakeFailure().AddContext("Error writing chunks to database"));
  report_.bytesWritten += slice.size;
  ++report_.filesWritten;
  // The buffer serves the next slice prepared; what the window has no room for goes.
  GiveBack(context, write.prepared);
  if (!context.halted.load(std::memory_order_relaxed)) PrepareSlices(context);
  TrimSpares(context);
  return Ok();
}

MaybeType<Failure, void> PatchExecutor::SetChunking(Context& context, const ManifestFile& file,
                                                    PatchDatabase::FileRecord& record) const {
  const ManifestChunkingParameterSet* parameters =
      context.manifest->FindChunkingParameterSet(file.chunking_parameter_set_id());
  if (parameters == nullptr) {
    return Failure(PatchErrors::InvalidArgument, "Manifest has no chunking parameter set {id}",
                   file.chunking_parameter_set_id());
  }
  record.chunkingVersion = parameters->chunking_version();
  record.minChunkSize = parameters->min_chunk_size();
  record.chunkSize = parameters->chunk_size();
  record.maxChunkSize = parameters->max_chunk_size();
  record.type = file.type();
  return Ok();
}

MaybeType<Failure, void> PatchExecutor::PutInPlace(Context& context, const std::string& copy,
                                                   const std::string& path) {
  const auto Rename = [&] {
    return RetryWithBackoff<void>(options_.retry, context.cancellationToken,
                                  [&] { return fileSystem_->Rename(copy, path); });
  };
  if (!mayReplace_) return Rename();
  // Judged once: what keeps the file does not pass.
  MaybeType<Failure, bool> replaced = mayReplace_(copy, path);
  if (replaced.Failed()) return replaced.TakeFailure();
  if (replaced.GetValue()) return Ok();
  // Nothing stood there to replace: the copy takes the name.
  MaybeType<Failure, FileStatus> status = fileSystem_->GetStatus(path);
  if (status.Failed() && status.GetFailure().GetCode() == PatchErrors::FileNotFound) return Rename();
  return KeptByTheRule(Failure(PatchErrors::AccessDenied,
                               "{path} is not replaced: the other accounts who may write a folder on its way could "
                               "not have replaced it themselves",
                               path),
                       path);
}

MaybeType<Failure, void> PatchExecutor::ReplaceFile(Context& context, const FilePlan& filePlan,
                                                    const std::string& targetPath) {
  const ManifestFile& file = *filePlan.file;
  eventLogger_.LogEvent(0, 2, "executor.execute_file_plan", PatchLogger::FieldMap(),
                        "Replacing {size}-byte file {path} whole {stage!}", file.size(), targetPath,
                        file.stage());
  const auto Notify = [&](ReplaceStep step) {
    if (replaceObserver_) replaceObserver_(step, targetPath);
  };
  MaybeType<Failure, std::string> joined = JoinInstallPath(context.installPath, targetPath);
  if (joined.Failed()) return joined.TakeFailure();
  const std::string& fullPath = joined.GetValue();
  const std::string buildPath = fullPath + kReplacementSuffix;
  MaybeType<Failure, void> directory = RetryWithBackoff<void>(
      options_.retry, context.cancellationToken,
      [&] { return fileSystem_->CreateDirectories(Paths::GetParentPath(fullPath)); });
  if (directory.Failed()) return directory.TakeFailure().AddContext("Error creating target directory");
  // What stands at the copy's name, an earlier run's copy or anyone's, goes as any removal.
  const auto RemoveCopy = [&]() -> MaybeType<Failure, void> {
    MaybeType<Failure, bool> removed = ClearName(context.cancellationToken, context.installPath, buildPath);
    if (removed.Failed()) return removed.TakeFailure();
    if (!removed.GetValue()) {
      return KeptByTheRule(Failure(PatchErrors::AccessDenied,
                                   "{path} stays: the other accounts who may write the folders that hold it could "
                                   "not have removed it themselves",
                                   buildPath),
                           buildPath);
    }
    return Ok();
  };
  MaybeType<Failure, void> stale = RemoveCopy();
  if (stale.Failed()) return stale.TakeFailure().AddContext("Error removing the earlier copy of the file");

  // The release's rows of the file, which the copy is proven against and which the
  // database gets once the copy is the file.
  std::vector<PatchDatabase::ChunkRecord> rows;
  uint64_t offset = 0;
  if (const auto* chunkIds = file.chunk_ids(); chunkIds != nullptr) {
    rows.reserve(chunkIds->size());
    for (const uint64_t chunkId : *chunkIds) {
      const ReleaseManifest::ChunkIndexEntry* found = context.manifest->FindChunk(chunkId);
      if (found == nullptr) {
        return Failure(PatchErrors::CorruptData, "Chunk {chunkId@hex} is not listed in the manifest", chunkId);
      }
      const uint32_t size = found->chunk->uncompressed_size();
      rows.push_back({filePlan.pathId, offset, chunkId, size});
      offset += size;
    }
  }
  if (offset != file.size()) {
    return Failure(PatchErrors::CorruptData, "The chunks of {path} make {chunkBytes} bytes instead of {size}",
                   targetPath, offset, file.size());
  }

  MaybeType<Failure, PatchDatabase::FileRecord> existing = context.database->GetFile(filePlan.pathId);
  PatchDatabase::FileRecord record;
  const bool known = existing.Succeeded();
  if (known) {
    record = existing.TakeValue();
  } else if (existing.GetFailure().HasMessage()) {
    return existing.TakeFailure().AddContext("Error looking up source file");
  } else {
    record.pathId = filePlan.pathId;
    record.path = targetPath;
  }
  MaybeType<Failure, void> chunking = SetChunking(context, file, record);
  if (chunking.Failed()) return chunking;

  // The plan counts on the bytes the database describes; the copy holds them. A file the
  // database does not know is planned whole, into an empty copy.
  MaybeType<Failure, void> built =
      known ? CopyFileBytes(context, fullPath, buildPath, record.size) : MaybeType<Failure, void>(Ok());
  if (built.Succeeded()) {
    Notify(ReplaceStep::kCopied);
    built = WriteFile(context, filePlan, targetPath, buildPath, record);
  }
  if (built.Succeeded()) built = ProveAndSync(context, buildPath, file.size(), rows);
  if (built.Failed()) {
    (void)RemoveCopy();
    return built;
  }
  Notify(ReplaceStep::kBuilt);

  if (known) {
    MaybeType<Failure, void> dropped = context.database->DeleteChunks(filePlan.pathId, 0, PatchDatabase::kWholeFile);
    if (dropped.Succeeded()) dropped = context.database->DeleteFile(filePlan.pathId);
    if (dropped.Failed()) {
      (void)RemoveCopy();
      return dropped.TakeFailure().AddContext("Error removing file from database");
    }
  }
  Notify(ReplaceStep::kUnlisted);
  MaybeType<Failure, void> renamed = PutInPlace(context, buildPath, fullPath);
  if (renamed.Failed()) {
    (void)RemoveCopy();
    return renamed.TakeFailure().AddContext("Error putting the new file in place");
  }
  Notify(ReplaceStep::kRenamed);

  MaybeType<Failure, FileStatus> status = RetryWithBackoff<FileStatus>(
      options_.retry, context.cancellationToken, [&] { return fileSystem_->GetStatus(fullPath); });
  if (status.Failed()) return status.TakeFailure().AddContext("Error getting file timestamp");
  record.size = file.size();
  record.timestamp = status.GetValue().lastWriteTime;
  MaybeType<Failure, void> put = context.database->PutFile(record);
  if (put.Failed()) return put.TakeFailure().AddContext("Error updating file in database");
  if (!rows.empty()) {
    put = context.database->PutChunks(rows);
    if (put.Failed()) return put.TakeFailure().AddContext("Error writing chunks to database");
  }
  Notify(ReplaceStep::kListed);
  return Ok();
}

MaybeType<Failure, void> PatchExecutor::CopyFileBytes(Context& context, const std::string& from,
                                                      const std::string& to, uint64_t size) {
  MaybeType<Failure, FileHandle> source = RetryWithBackoff<FileHandle>(
      options_.retry, context.cancellationToken, [&] { return fileSystem_->OpenForReading(from); });
  if (source.Failed()) return source.TakeFailure().AddContext("Error opening the file to copy");
  AtExit closeSource([this, handle = source.GetValue()] { fileSystem_->Close(handle); });
  MaybeType<Failure, FileHandle> target = RetryWithBackoff<FileHandle>(
      options_.retry, context.cancellationToken, [&] { return fileSystem_->OpenForWriting(to); });
  if (target.Failed()) return target.TakeFailure().AddContext("Error opening the copy of the file");
  AtExit closeTarget([this, handle = target.GetValue()] { fileSystem_->Close(handle); });
  constexpr uint64_t kPiece = 4 << 20;
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(size, kPiece)));
  for (uint64_t done = 0; done < size;) {
    if (Cancelled(context.cancellationToken)) return MakeCancelledFailure();
    const uint64_t piece = std::min(size - done, kPiece);
    MaybeType<Failure, void> read = fileSystem_->Read(source.GetValue(), done, buffer.data(), piece);
    if (read.Failed()) return read.TakeFailure().AddContext("Error reading the file to copy");
    MaybeType<Failure, void> wrote = fileSystem_->Write(target.GetValue(), done, buffer.data(), piece);
    if (wrote.Failed()) return wrote.TakeFailure().AddContext("Error writing the copy of the file");
    done += piece;
  }
  return Ok();
}

MaybeType<Failure, void> PatchExecutor::ProveAndSync(Context& context, const std::string& path, uint64_t size,
                                                     const std::vector<PatchDatabase::ChunkRecord>& rows) {
  MaybeType<Failure, FileHandle> opened = RetryWithBackoff<FileHandle>(
      options_.retry, context.cancellationToken, [&] { return fileSystem_->OpenForReading(path); });
  if (opened.Failed()) return opened.TakeFailure().AddContext("Error opening the new file to prove it");
  const FileHandle handle = opened.GetValue();
  AtExit close([this, handle] { fileSystem_->Close(handle); });
  MaybeType<Failure, FileStatus> status = fileSystem_->GetStatus(path);
  if (status.Failed()) return status.TakeFailure().AddContext("Error getting the new file's size");
  if (status.GetValue().size != size) {
    return Failure(PatchErrors::CorruptData, "The new file is {existingSize} bytes instead of {size}",
                   status.GetValue().size, size);
  }
  // Proven a piece at a time: whole chunks, about 8 MiB (or one larger chunk) each.
  constexpr uint64_t kPiece = 8 << 20;
  std::vector<uint8_t> buffer;
  for (size_t first = 0; first < rows.size();) {
    if (Cancelled(context.cancellationToken)) return MakeCancelledFailure();
    size_t end = first + 1;
    uint64_t bytes = rows[first].size;
    while (end < rows.size() && bytes + rows[end].size <= kPiece) bytes += rows[end++].size;
    buffer.resize(static_cast<size_t>(bytes));
    MaybeType<Failure, void> read = fileSystem_->Read(handle, rows[first].offset, buffer.data(), bytes);
    if (read.Failed()) return read.TakeFailure().AddContext("Error reading the new file back");
    std::vector<ChunkHashJob> jobs;
    jobs.reserve(end - first);
    for (size_t i = first; i < end; ++i) {
      jobs.push_back({rows[i].chunkId, buffer.data() + (rows[i].offset - rows[first].offset), rows[i].size});
    }
    context.hasherPool->AddWork(jobs);
    MaybeType<Failure, void> proven = context.hasherPool->WaitForIdle();
    if (proven.Failed()) return proven.TakeFailure().AddContext("The new file does not hold the release's bytes");
    first = end;
  }
  MaybeType<Failure, void> synced = fileSystem_->Sync(handle);
  if (synced.Failed()) return synced.TakeFailure().AddContext("Error flushing the new file");
  return Ok();
}

MaybeType<Failure, void> PatchExecutor::WriteFile(Context& context, const FilePlan& filePlan,
                                                  const std::string& targetPath, const std::string& writePath,
                                                  PatchDatabase::FileRecord& record, bool* listed) {
  MaybeType<Failure, FileHandle> opened = RetryWithBackoff<FileHandle>(
      options_.retry, context.cancellationToken,
      [&] { return fileSystem_->OpenForWriting(writePath); });
  if (opened.Failed()) return opened.TakeFailure().AddContext("Error opening target file");
  const FileHandle handle = opened.GetValue();
  AtExit close([this, handle] { fileSystem_->Close(handle); });
  if (listed != nullptr) {
    MaybeType<Failure, void> added = context.database->PutFile(record);
    if (added.Failed()) return added.TakeFailure().AddContext("Error adding file to database");
    *listed = true;
  }

  record.symlink.clear();
  const uint64_t size = filePlan.file->size();
  if (size > record.size) {
    MaybeType<Failure, void> extended = fileSystem_->Resize(handle, size);
    if (extended.Failed()) {
      return extended.TakeFailure().AddContext("Error extending file to {size} bytes", size);
    }
    record.size = size;
  }

  for (const Slice& slice : filePlan.slices) {
    if (Cancelled(context.cancellationToken)) return MakeCancelledFailure();
    PreparedSlice prepared = TakePrepared(context, filePlan, slice);
    MaybeType<Failure, void> written = WriteSlice(context, filePlan, prepared, handle, handle, targetPath);
    if (written.Failed()) {
      // Downloads of this slice still under way keep its buffer.
      for (ResultFuture<std::string>& download : prepared.downloads) {
        if (download.IsValid()) download.Then([keep = prepared.buffer](MaybeType<Failure, std::string>) {});
      }
      return written.TakeFailure().AddContext("Error processing slice {startOffset}-{endOffset}",
                                              slice.offset, slice.offset + slice.size);
    }
    report_.bytesWritten += slice.size;
    // The buffer serves the next slice prepared; what the window has no room for goes.
    GiveBack(context, prepared);
    PrepareSlices(context);
    TrimSpares(context);
  }

  if (size < record.size) {
    // The old tail stayed readable as a source until every slice was written.
    MaybeType<Failure, void> cached =
        CacheExistingChunks(context, filePlan.pathId, size, record.size, handle, targetPath);
    if (cached.Failed()) return cached;
    // A whole replacement's rows change when the copy becomes the file.
    MaybeType<Failure, void> rows =
        filePlan.replaceWhole ? MaybeType<Failure, void>(Ok())
                              : context.database->DeleteChunks(filePlan.pathId, size, PatchDatabase::kWholeFile);
    if (rows.Failed()) {
      return rows.TakeFailure().AddContext("Error removing truncated chunks from database");
    }
    MaybeType<Failure, void> truncated = fileSystem_->Resize(handle, size);
    if (truncated.Failed()) {
      return truncated.TakeFailure().AddContext("Error truncating file to {size} bytes", size);
    }
    record.size = size;
  }

  const bool executable = filePlan.file->permissions() != 0;
  if (filePlan.replaceWhole) {
    // A new copy has the mode every new file gets under this process's umask: it takes
    // the mode of the file it replaces instead, which the other users of a shared
    // install may rely on, and is never writable by all.
    MaybeType<Failure, std::string> replaced = JoinInstallPath(context.installPath, targetPath);
    if (replaced.Failed()) return replaced.TakeFailure();
    MaybeType<Failure, void> taken = fileSystem_->TakePermissions(handle, replaced.GetValue());
    if (taken.Failed()) return taken.TakeFailure().AddContext("Error setting file permissions");
  }
  if (filePlan.replaceWhole || executable != ((record.permissions & kPermissionExecutable) != 0)) {
    MaybeType<Failure, void> set =
        fileSystem_->SetPermissions(handle, executable ? kPermissionExecutable : 0);
    if (set.Failed()) return set.TakeFailure().AddContext("Error setting file permissions");
  }
  record.permissions = (record.permissions & ~kPermissionExecutable) |
                       (executable ? kPermissionExecutable : 0);
  return Ok();
}

namespace {

uint64_t RunSize(const PatchPlan::Slice& slice, size_t first, size_t count) {
  uint64_t total = 0;
  for (size_t i = first; i < first + count; ++i) total += slice.chunks[i].chunk->uncompressed_size();
  return total;
}

}  // namespace

MaybeType<Failure, void> PatchExecutor::WriteSlice(Context& context, const FilePlan& filePlan,
                                                   PreparedSlice& prepared, FileHandle readHandle,
                                                   FileHandle writeHandle,
                                                   const std::string& targetPath) {
  if (prepared.failure.HasMessage()) return prepared.failure;
  const Slice& slice = *prepared.slice;
  const uint64_t endOffset = slice.offset + slice.size;
  logger_.LogVerbose1("Processing {size}-byte {chunks}-chunk slice {startOffset}-{endOffset} of file {path}",
                      slice.size, static_cast<uint32_t>(slice.chunks.size()), slice.offset,
                      endOffset, targetPath);

  if (prepared.buffer == nullptr) TakeBuffer(context, prepared);
  uint8_t* const buffer = prepared.buffer.get();
  std::vector<PatchDatabase::ChunkRecord> rows;
  rows.reserve(slice.chunks.size());
  // Hash jobs point into the buffer: it is freed only once the pool is idle again.
  AtExit cleanup([this, &context] {
    CloseSourceFiles(context);
    (void)context.hasherPool->WaitForIdle();
  });

  // The chunks read from files come first, while the old content of the range is still
  // there to read, and so does what the range holds that the plan needs later.
  uint64_t position = 0;
  for (size_t i = 0; i < slice.chunks.size();) {
    if (Cancelled(context.cancellationToken)) return MakeCancelledFailure();
    size_t count = 1;
    if (slice.chunks[i].sourceIndex != PatchPlan::kNoSource) {
      MaybeType<Failure, size_t> run = ProcessChunk(context, filePlan, prepared, i, readHandle, targetPath,
                                                    buffer + position);
      if (run.Failed()) return run.TakeFailure();
      count = run.GetValue();
    }
    position += RunSize(slice, i, count);
    i += count;
  }
  MaybeType<Failure, void> saved =
      CacheExistingChunks(context, filePlan.pathId, slice.offset, endOffset, readHandle, targetPath);
  if (saved.Failed()) return saved;
  // A whole replacement keeps the file's rows until its copy becomes the file.
  MaybeType<Failure, void> removed =
      filePlan.replaceWhole ? MaybeType<Failure, void>(Ok())
                            : context.database->DeleteChunks(filePlan.pathId, slice.offset, endOffset);
  if (removed.Failed()) return removed.TakeFailure().AddContext("Error removing chunks from database");

  // Then the downloaded and cached chunks. Downloads are placed as they come, in
  // whatever order their answers arrive; before the executor waits for one, everything
  // placed is written, so the slice's last answer leaves only its own chunks to write.
  // A chunk read from the cache waits until every chunk before it is placed, as the
  // copy it reads may be one of them.
  const size_t chunkCount = slice.chunks.size();
  std::vector<uint64_t> offsets(chunkCount + 1, 0);
  for (size_t i = 0; i < chunkCount; ++i) offsets[i + 1] = offsets[i] + slice.chunks[i].chunk->uncompressed_size();
  std::vector<uint8_t> state(chunkCount, kPending);
  const auto Place = [&](size_t i) -> MaybeType<Failure, void> {
    const ManifestChunk& chunk = *slice.chunks[i].chunk;
    const uint32_t size = chunk.uncompressed_size();
    uint8_t* const destination = buffer + offsets[i];
    if (slice.chunks[i].sourceIndex == PatchPlan::kNoSource) {
      MaybeType<Failure, size_t> placed = ProcessChunk(context, filePlan, prepared, i, readHandle, targetPath,
                                                       destination);
      if (placed.Failed()) return placed.TakeFailure();
    }
    if (context.plan->cachedChunks.contains(chunk.id()) && !context.cachedChunkIds.contains(chunk.id())) {
      logger_.LogVerbose2("Caching chunk {chunkId@hex}", chunk.id());
      MaybeType<Failure, void> cached = cacheChunk_(chunk.id(), destination, size);
      if (cached.Failed()) return cached.TakeFailure().AddContext("Error caching chunk");
      context.cachedChunkIds.insert(chunk.id());
    }
    state[i] = kPlaced;
    return Ok();
  };
  const auto DownloadOf = [&](size_t i) {
    return i < prepared.downloadOf.size() ? prepared.downloadOf[i] : kNoDownload;
  };
  // Whether chunk i is a download that has not come yet.
  const auto Awaited = [&](size_t i) {
    if (slice.chunks[i].sourceIndex != PatchPlan::kNoSource) return false;
    const uint32_t download = DownloadOf(i);
    return download != kNoDownload && prepared.downloads[download].IsValid() &&
           prepared.downloads[download].WaitFor(0) != kWaitReady;
  };
  const auto WritePlaced = [&]() {
    return WritePlacedRuns(state, [&](size_t first, size_t end) -> MaybeType<Failure, void> {
      MaybeType<Failure, void> wrote = fileSystem_->Write(writeHandle, slice.offset + offsets[first],
                                                          buffer + offsets[first], offsets[end] - offsets[first]);
      if (wrote.Failed()) return wrote.TakeFailure().AddContext("Error writing slice");
      return Ok();
    });
  };
  size_t firstPending = 0;
  while (firstPending < chunkCount) {
    if (Cancelled(context.cancellationToken)) return MakeCancelledFailure();
    bool allBeforePlaced = true;
    for (size_t i = firstPending; i < chunkCount; ++i) {
      if (state[i] != kPending) continue;
      const bool fromCache = slice.chunks[i].sourceIndex == PatchPlan::kNoSource && DownloadOf(i) == kNoDownload;
      if (Awaited(i) || (fromCache && !allBeforePlaced)) {
        allBeforePlaced = false;
        continue;
      }
      MaybeType<Failure, void> placed = Place(i);
      if (placed.Failed()) return placed;
    }
    while (firstPending < chunkCount && state[firstPending] != kPending) ++firstPending;
    if (firstPending == chunkCount) break;
    // The first chunk still missing is a download: what is placed is written while it
    // comes.
    MaybeType<Failure, void> wrote = WritePlaced();
    if (wrote.Failed()) return wrote;
    MaybeType<Failure, void> placed = Place(firstPending);
    if (placed.Failed()) return placed;
  }
  MaybeType<Failure, void> wrote = WritePlaced();
  if (wrote.Failed()) return wrote;
  for (size_t i = 0; i < chunkCount; ++i) {
    const ManifestChunk& chunk = *slice.chunks[i].chunk;
    rows.push_back({filePlan.pathId, slice.offset + offsets[i], chunk.id(), chunk.uncompressed_size()});
  }
  eventLogger_.LogEvent("executor.slice_written",
                        "Wrote {size}-byte slice of file {path} at offset {startOffset}-{endOffset}",
                        slice.size, targetPath, slice.offset, endOffset);
  // Rows are added only for bytes proven to be the chunks they name.
  MaybeType<Failure, void> proven = context.hasherPool->WaitForIdle();
  if (proven.Failed()) return proven.TakeFailure().AddContext("Error hashing chunk data");
  if (!rows.empty() && !filePlan.replaceWhole) {
    MaybeType<Failure, void> put = context.database->PutChunks(rows);
    if (put.Failed()) return put.TakeFailure().AddContext("Error writing chunks to database");
  }
  return Ok();
}

MaybeType<Failure, size_t> PatchExecutor::ProcessChunk(Context& context, const FilePlan& filePlan,
                                                       PreparedSlice& prepared, size_t chunkIndex,
                                                       FileHandle readHandle,
                                                       const std::string& targetPath,
                                                       uint8_t* destination) {
  const Slice& slice = *prepared.slice;
  const ChunkRef& ref = slice.chunks[chunkIndex];
  if (ref.sourceIndex == PatchPlan::kNoSource) {
    const uint64_t chunkId = ref.chunk->id();
    const uint32_t download = chunkIndex < prepared.downloadOf.size() ? prepared.downloadOf[chunkIndex] : kNoDownload;
    MaybeType<Failure, void> placed =
        download != kNoDownload ? WaitForDownloadedChunk(context, ref, prepared.downloads[download])
        : context.cachedChunkIds.contains(chunkId)
            ? ReadCachedChunk(ref, destination)
            : MaybeType<Failure, void>(
                  Failure(PatchErrors::InvalidArgument, "No download of the chunk is in flight"));
    if (placed.Failed()) {
      return placed.TakeFailure().AddContext("Error processing chunk {chunkId@hex}", chunkId);
    }
    return size_t{1};
  }
  if (ref.sourceIndex >= slice.sources.size()) {
    return Failure(PatchErrors::InvalidArgument, "Chunk {chunkId@hex} names a missing source",
                   ref.chunk->id());
  }

  // Chunks stored back to back in one file are read with one read.
  const PatchPlan::ChunkLocation& location = slice.sources[ref.sourceIndex];
  uint64_t end = location.offset + ref.chunk->uncompressed_size();
  size_t count = 1;
  for (size_t j = chunkIndex + 1; j < slice.chunks.size(); ++j, ++count) {
    const ChunkRef& next = slice.chunks[j];
    if (next.sourceIndex == PatchPlan::kNoSource || next.sourceIndex >= slice.sources.size()) break;
    const PatchPlan::ChunkLocation& nextLocation = slice.sources[next.sourceIndex];
    if (nextLocation.pathId != location.pathId || nextLocation.offset != end) break;
    end += next.chunk->uncompressed_size();
  }

  MaybeType<Failure, void> read =
      location.pathId == filePlan.pathId
          ? ReadInternalChunks(context, readHandle, targetPath, slice, chunkIndex, count, destination)
          : ReadExternalChunks(context, slice, chunkIndex, count, destination);
  if (read.Failed()) return read.TakeFailure();
  return count;
}

MaybeType<Failure, void> PatchExecutor::ReadCachedChunk(const ChunkRef& chunkRef,
                                                        uint8_t* destination) {
  const uint64_t chunkId = chunkRef.chunk->id();
  const uint32_t size = chunkRef.chunk->uncompressed_size();
  MaybeType<Failure, void> read = readCachedChunk_(chunkId, destination, size);
  if (read.Failed()) return read.TakeFailure().AddContext("Error reading from cache");
  eventLogger_.LogEvent("executor.cached_chunk_read", "Read {size}-byte cached chunk {chunkId@hex}",
                        size, chunkId);
  return Ok();
}

MaybeType<Failure, void> PatchExecutor::WaitForDownloadedChunk(Context& context,
                                                               const ChunkRef& chunkRef,
                                                               ResultFuture<std::string>& download) {
  const uint64_t chunkId = chunkRef.chunk->id();
  const uint32_t size = chunkRef.chunk->uncompressed_size();
  if (!download.IsValid()) return Failure(PatchErrors::InvalidArgument, "Invalid chunk downloader return value");
  if (download.WaitFor(0) != kWaitReady) {
    eventLogger_.LogEvent("executor.chunk_download_wait",
                          "Waiting for {size}-byte download for chunk {chunkId@hex} to complete",
                          chunkRef.chunk->compressed_size(), chunkId);
    while (download.WaitFor(std::chrono::milliseconds(100)) != kWaitReady) {
      if (Cancelled(context.cancellationToken)) return MakeCancelledFailure();
    }
  }
  MaybeType<Failure, std::string> result = download.Get();
  download = ResultFuture<std::string>();
  if (result.Failed()) return result.TakeFailure().AddContext("Error downloading chunk");
  // Placed chunks arrive where they belong; a source that handed back bytes broke the
  // contract.
  if (!result->empty()) {
    return Failure(PatchErrors::InvalidArgument, "Invalid downloaded chunk uncompressed size of {size} bytes",
                   static_cast<uint32_t>(result->size()));
  }
  eventLogger_.LogEvent("executor.chunk_download_read", "Read {size}-byte downloaded chunk {chunkId@hex}",
                        size, chunkId);
  return Ok();
}

void PatchExecutor::HashRun(Context& context, const Slice& slice, size_t first, size_t count,
                            uint8_t* destination) {
  std::vector<ChunkHashJob> jobs;
  jobs.reserve(count);
  for (size_t i = first; i < first + count; ++i) {
    const ManifestChunk& chunk = *slice.chunks[i].chunk;
    jobs.push_back({chunk.id(), destination, chunk.uncompressed_size()});
    destination += chunk.uncompressed_size();
  }
  context.hasherPool->AddWork(jobs);
}

MaybeType<Failure, void> PatchExecutor::ReadInternalChunks(Context& context, FileHandle readHandle,
                                                           const std::string& targetPath,
                                                           const Slice& slice, size_t first,
                                                           size_t count, uint8_t* destination) {
  const uint64_t total = RunSize(slice, first, count);
  const PatchPlan::ChunkLocation& location = slice.sources[slice.chunks[first].sourceIndex];
  MaybeType<Failure, void> read = fileSystem_->Read(readHandle, location.offset, destination, total);
  if (read.Failed()) return read.TakeFailure().AddContext("Error reading chunk data");
  HashRun(context, slice, first, count, destination);
  eventLogger_.LogEvent("executor.existing_internal_chunks",
                        "Read {chunks} existing internal chunks ({size} bytes) from file {path} at offset {offset}",
                        static_cast<uint32_t>(count), total, targetPath, location.offset);
  return Ok();
}

MaybeType<Failure, void> PatchExecutor::ReadExternalChunks(Context& context, const Slice& slice,
                                                           size_t first, size_t count,
                                                           uint8_t* destination) {
  const uint64_t total = RunSize(slice, first, count);
  const PatchPlan::ChunkLocation& location = slice.sources[slice.chunks[first].sourceIndex];
  MaybeType<Failure, PatchDatabase::FileRecord> row = context.database->GetFile(location.pathId);
  if (row.Failed()) {
    return row.TakeFailure().AddContext("Error looking up source file {pathId@hex}", location.pathId);
  }
  const std::string& path = row.GetValue().path;
  FileHandle handle = kInvalidFileHandle;
  if (auto open = context.openSourceFiles.find(location.pathId); open != context.openSourceFiles.end()) {
    handle = open->second;
  } else {
    MaybeType<Failure, std::string> fullPath = JoinInstallPath(context.installPath, path);
    if (fullPath.Failed()) return fullPath.TakeFailure().AddContext("Error opening source file {path}", path);
    MaybeType<Failure, FileHandle> opened = RetryWithBackoff<FileHandle>(
        options_.retry, context.cancellationToken,
        [&] { return fileSystem_->OpenForReading(fullPath.GetValue()); });
    if (opened.Failed()) return opened.TakeFailure().AddContext("Error opening source file {path}", path);
    handle = opened.GetValue();
    context.openSourceFiles.emplace(location.pathId, handle);
  }
  MaybeType<Failure, void> read = fileSystem_->Read(handle, location.offset, destination, total);
  if (read.Failed()) {
    return read.TakeFailure().AddContext("Error reading chunk data from source file {path}", path);
  }
  HashRun(context, slice, first, count, destination);
  eventLogger_.LogEvent("executor.existing_external_chunks",
                        "Read {chunks} existing external chunks ({size} bytes) from file {path} at offset {offset}",
                        static_cast<uint32_t>(count), total, path, location.offset);
  return Ok();
}

MaybeType<Failure, void> PatchExecutor::CacheExistingChunks(Context& context, uint64_t pathId,
                                                            uint64_t startOffset, uint64_t endOffset,
                                                            FileHandle readHandle,
                                                            const std::string& path) {
  const std::unordered_set<uint64_t>& wanted = context.plan->cachedChunks;
  if (wanted.empty()) return Ok();
  std::vector<PatchDatabase::ChunkRecord> rows;
  MaybeType<Failure, void> listed = context.database->EnumerateChunks(
      pathId, startOffset, endOffset, [&](const PatchDatabase::ChunkRecord& row) {
        if (wanted.contains(row.chunkId) && !context.cachedChunkIds.contains(row.chunkId)) {
          rows.push_back(row);
        }
        return Ok();
      });
  if (listed.Failed()) return listed.TakeFailure().AddContext("Error finding chunks to cache");

  std::vector<uint8_t> buffer;
  for (const PatchDatabase::ChunkRecord& row : rows) {
    if (Cancelled(context.cancellationToken)) return MakeCancelledFailure();
    if (context.cachedChunkIds.contains(row.chunkId)) continue;  // a second copy in the range
    if (row.size > ReleaseManifest::kMaxUncompressedChunkSize) {
      return Failure(PatchErrors::CorruptData, "Error reading chunk {chunkId@hex} for caching: it is {size} bytes",
                     row.chunkId, row.size);
    }
    buffer.resize(row.size);
    MaybeType<Failure, void> read = fileSystem_->Read(readHandle, row.offset, buffer.data(), row.size);
    if (read.Failed()) {
      return read.TakeFailure().AddContext("Error reading chunk {chunkId@hex} for caching", row.chunkId);
    }
    eventLogger_.LogEvent("executor.existing_chunk_cached",
                          "Read existing {size}-byte chunk {chunkId@hex} from file {path} at offset {offset} for caching",
                          row.size, row.chunkId, path, row.offset);
    MaybeType<Failure, void> cached = cacheChunk_(row.chunkId, buffer.data(), row.size);
    if (cached.Failed()) {
      return cached.TakeFailure().AddContext("Error caching chunk {chunkId@hex}", row.chunkId);
    }
    context.cachedChunkIds.insert(row.chunkId);
  }
  return Ok();
}

void PatchExecutor::CloseSourceFiles(Context& context) {
  for (const auto& [pathId, handle] : context.openSourceFiles) fileSystem_->Close(handle);
  context.openSourceFiles.clear();
}

}  // namespace Vell
