#include "tools/release/FolderRelease.h"

#include <xxhash.h>
#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <string_view>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/platform/FileFunctions.h"
#include "base/platform/HardwareThreads.h"
#include "patching/formats/Bundle.h"
#include "patching/formats/ChunkId.h"
#include "base/PosixPatchFileSystem.h"

namespace Vell::Releases {

namespace {

struct FileItem {
  std::string path;  // install-relative
  std::string symlinkTarget;
  uint64_t size = 0;
  bool executable = false;
};

// One stretch of one file, read, hashed and compressed by a worker.
struct Block {
  uint32_t file = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

struct CutChunk {
  uint64_t id = 0;
  uint32_t uncompressedSize = 0;
  std::string compressed;
};

struct BlockResult {
  bool done = false;
  Failure failure;
  std::vector<CutChunk> chunks;
};

// The blocks, in order, shared by the workers and the writer (the caller's thread).
class BlockQueue {
 public:
  BlockQueue(std::vector<Block> blocks, size_t window) : blocks_(std::move(blocks)), results_(window) {}

  // The next block a worker may take (within the window ahead of the writer), or false
  // when none is left or the run stopped.
  bool Take(size_t& index) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return stopped_ || next_ >= blocks_.size() || next_ < written_ + results_.size(); });
    if (stopped_ || next_ >= blocks_.size()) return false;
    index = next_++;
    return true;
  }

  void Done(size_t index, BlockResult result) {
    std::lock_guard<std::mutex> lock(mutex_);
    result.done = true;
    results_[index % results_.size()] = std::move(result);
    ready_.notify_all();
  }

  // The result of block `index` (the next to write), once it is done.
  BlockResult Wait(size_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    BlockResult& slot = results_[index % results_.size()];
    ready_.wait(lock, [&] { return slot.done; });
    BlockResult result = std::move(slot);
    slot = BlockResult();
    return result;
  }

  // Block `index` is written: its slot takes the next block.
  void Written(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    written_ = index + 1;
    room_.notify_all();
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    room_.notify_all();
  }

  const Block& operator[](size_t index) const { return blocks_[index]; }
  size_t size() const { return blocks_.size(); }

 private:
  const std::vector<Block> blocks_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable ready_;
  std::vector<BlockResult> results_;  // a ring of `window` slots
  size_t next_ = 0;
  size_t written_ = 0;
  bool stopped_ = false;
};

struct CompressionContextDeleter {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// What a worker does: read, cut, name and compress the blocks it takes.
void Work(PatchFileSystem& fileSystem, BlockQueue& queue, const std::vector<FileItem>& files,
          const std::string& folder, const FolderReleaseOptions& options) {
  std::unique_ptr<ZSTD_CCtx, CompressionContextDeleter> context(ZSTD_createCCtx());
  std::unique_ptr<uint8_t[]> buffer;
  uint64_t capacity = 0;
  size_t index = 0;
  while (queue.Take(index)) {
    const Block& block = queue[index];
    BlockResult result;
    const std::string path = folder + "/" + files[block.file].path;
    if (block.size > capacity) {
      buffer = std::make_unique_for_overwrite<uint8_t[]>(block.size);
      capacity = block.size;
    }
    MaybeType<Failure, FileHandle> opened = fileSystem.OpenForReading(path);
    MaybeType<Failure, void> read = opened.Failed() ? MaybeType<Failure, void>(opened.TakeFailure())
                                                    : fileSystem.Read(*opened, block.offset, buffer.get(), block.size);
    if (opened.Succeeded()) fileSystem.Close(*opened);
    if (read.Failed()) {
      result.failure = read.TakeFailure().AddContext("Cannot read {path}", path);
      queue.Done(index, std::move(result));
      continue;
    }
    for (uint64_t at = 0; at < block.size; at += options.chunkSize) {
      const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(options.chunkSize, block.size - at));
      const uint8_t* data = buffer.get() + at;
      CutChunk chunk;
      chunk.id = ComputeChunkId(data, size, options.chunkingVersion);
      chunk.uncompressedSize = size;
      chunk.compressed.resize(ZSTD_compressBound(size));
      const size_t made = ZSTD_compressCCtx(context.get(), chunk.compressed.data(), chunk.compressed.size(), data,
                                            size, options.compressionLevel);
      if (ZSTD_isError(made)) {
        result.failure = Failure("Cannot compress a chunk of {path}: {error}", path, ZSTD_getErrorName(made));
        break;
      }
      chunk.compressed.resize(made);
      result.chunks.push_back(std::move(chunk));
    }
    queue.Done(index, std::move(result));
  }
}

MaybeType<Failure, void> WriteWholeFile(PatchFileSystem& fileSystem, const std::string& path,
                                        const std::string& bytes) {
  (void)fileSystem.Delete(path);
  MaybeType<Failure, FileHandle> opened = fileSystem.OpenForWriting(path);
  if (opened.Failed()) return opened.TakeFailure().AddContext("Cannot write {path}", path);
  MaybeType<Failure, void> written = fileSystem.Write(*opened, 0, bytes.data(), bytes.size());
  fileSystem.Close(*opened);
  if (written.Failed()) return written.TakeFailure().AddContext("Cannot write {path}", path);
  return Ok();
}

// Fills bundles with chunks in the order they come, writing each chunk as it comes:
// through a small buffer into "<bundle>.partial" beside the bundle, which its trailer
// closes and a rename puts in place once the bundle is full. A bundle never stands in memory, however
// many chunks it holds, and a bundle at its name is always whole.
class BundleSink {
 public:
  BundleSink(PatchFileSystem& fileSystem, std::string folder, const FolderReleaseOptions& options,
             ManifestTables& tables)
      : fileSystem_(fileSystem), folder_(std::move(folder)), options_(options), tables_(tables) {}

  ~BundleSink() { Discard(); }
  BundleSink(const BundleSink&) = delete;
  BundleSink& operator=(const BundleSink&) = delete;

  MaybeType<Failure, void> Add(const CutChunk& chunk) {
    if (entries_.empty()) {
      const uint64_t id = options_.firstBundleId + tables_.bundles.size();
      // One left by a run that stopped may be there.
      std::string partial = folder_ + "/" + Vell::Bundle::FileName(id) + ".partial";
      (void)fileSystem_.Delete(partial);
      MaybeType<Failure, FileHandle> opened = fileSystem_.OpenForWriting(partial);
      if (opened.Failed()) return opened.TakeFailure().AddContext("Cannot write {path}", partial);
      file_ = {*opened, std::move(partial)};
      written_ = 0;
      buffer_.clear();
      tables_.bundles.push_back({id, {}});
    }
    const uint32_t compressed = static_cast<uint32_t>(chunk.compressed.size());
    MaybeType<Failure, void> appended = Append(chunk.compressed);
    if (appended.Failed()) return appended;
    entries_.push_back({chunk.id, chunk.uncompressedSize, compressed});
    tables_.bundles.back().chunks.push_back({chunk.id, compressed, chunk.uncompressedSize});
    if (entries_.size() < options_.maxChunksPerBundle) return Ok();
    return Close();
  }

  // Ends the bundle being filled, if any: its trailer, then its name.
  MaybeType<Failure, void> Close() {
    if (entries_.empty()) return Ok();
    const uint64_t id = tables_.bundles.back().id;
    const std::string path = folder_ + "/" + Vell::Bundle::FileName(id);
    MaybeType<Failure, void> closed = Append(Vell::Bundle::EncodeTrailer(id, entries_));
    if (closed.Succeeded()) closed = Flush();
    entries_.clear();
    fileSystem_.Close(file_.handle);
    file_.handle = kInvalidFileHandle;
    // A plain rename: the name is never torn by a stopped run, and a release tool has no
    // need to flush the folder for each of its bundles.
    if (closed.Succeeded() &&
        !Vell::FileSystem::MoveFile(file_.path.c_str(), path.c_str(), Vell::FileSystem::kMoveReplaceExisting)) {
      closed = FailureFromWin32Error(path);
    }
    if (closed.Failed()) {
      Discard();
      return closed.TakeFailure().AddContext("Cannot write {path}", path);
    }
    file_ = {};
    return Ok();
  }

 private:
  static constexpr size_t kBufferBytes = 1 << 20;

  MaybeType<Failure, void> Append(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kBufferBytes) {
      MaybeType<Failure, void> flushed = Flush();
      if (flushed.Failed()) return flushed;
    }
    if (bytes.size() >= kBufferBytes) {
      MaybeType<Failure, void> written = fileSystem_.Write(file_.handle, written_, bytes.data(), bytes.size());
      if (written.Failed()) return written.TakeFailure().AddContext("Cannot write {path}", file_.path);
      written_ += bytes.size();
      return Ok();
    }
    buffer_.append(bytes);
    return Ok();
  }

  MaybeType<Failure, void> Flush() {
    MaybeType<Failure, void> written = fileSystem_.Write(file_.handle, written_, buffer_.data(), buffer_.size());
    if (written.Failed()) return written.TakeFailure().AddContext("Cannot write {path}", file_.path);
    written_ += buffer_.size();
    buffer_.clear();
    return Ok();
  }

  // Drops the bundle being written, file and all.
  void Discard() {
    fileSystem_.Close(file_.handle);
    if (!file_.path.empty()) (void)fileSystem_.Delete(file_.path);
    file_ = {};
    entries_.clear();
  }

  PatchFileSystem& fileSystem_;
  const std::string folder_;
  const FolderReleaseOptions& options_;
  ManifestTables& tables_;
  std::vector<Vell::Bundle::ChunkEntry> entries_;
  PatchFileSystem::TemporaryFile file_;
  uint64_t written_ = 0;
  std::string buffer_;
};

}  // namespace

MaybeType<Failure, FolderRelease> WriteFolderRelease(const FolderReleaseOptions& options, const std::string& folder,
                                                     const std::string& output,
                                                     const ManifestFileOptions& fileOptions) {
  PosixPatchFileSystem fileSystem;
  return WriteFolderRelease(fileSystem, options, folder, output, fileOptions);
}

MaybeType<Failure, FolderRelease> WriteFolderRelease(PatchFileSystem& fileSystem, const FolderReleaseOptions& options,
                                                     const std::string& folder, const std::string& output,
                                                     const ManifestFileOptions& fileOptions) {
  if (options.chunkSize < 32 || options.chunkSize > (8u << 20) || options.maxChunksPerBundle == 0 ||
      options.firstBundleId == 0) {
    return Failure("Invalid release options");
  }

  // The files, in path order.
  std::vector<FileItem> files;
  MaybeType<Failure, void> listed = fileSystem.ListDirectory(
      folder,
      [&files](PatchFileSystem::DirectoryEntry& entry) -> MaybeType<Failure, void> {
        if (entry.status.isDirectory) return Ok();  // made from the files' paths
        files.push_back({entry.path, entry.status.symlinkTarget, entry.status.size,
                         (entry.status.permissions & kPermissionExecutable) != 0});
        return Ok();
      },
      true);
  if (listed.Failed()) return listed.TakeFailure().AddContext("Cannot list {folder}", folder);
  std::sort(files.begin(), files.end(), [](const FileItem& a, const FileItem& b) { return a.path < b.path; });

  // The blocks: whole chunks, about blockBytes each.
  const uint64_t blockSize = std::max<uint64_t>(1, options.blockBytes / options.chunkSize) * options.chunkSize;
  std::vector<Block> blocks;
  for (uint32_t f = 0; f < files.size(); ++f) {
    if (!files[f].symlinkTarget.empty()) continue;
    for (uint64_t offset = 0; offset < files[f].size; offset += blockSize) {
      blocks.push_back({f, offset, std::min(blockSize, files[f].size - offset)});
    }
  }
  const size_t window = static_cast<size_t>(std::max<uint64_t>(2, options.maxBytesInFlight / blockSize));
  BlockQueue queue(std::move(blocks), window);

  for (const char* sub : {"/manifests", "/bundles"}) {
    MaybeType<Failure, void> made = fileSystem.CreateDirectories(output + sub);
    if (made.Failed()) return made.TakeFailure().AddContext("Cannot make {path}", output + sub);
  }

  const uint32_t hardware = Platform::GetHardwareThreadCount();
  const uint32_t threadCount = options.threads != 0 ? options.threads : std::max<uint32_t>(1, hardware);
  std::vector<std::thread> workers;
  for (uint32_t t = 0; t < threadCount; ++t) {
    workers.emplace_back([&] { Work(fileSystem, queue, files, folder, options); });
  }

  FolderRelease made;
  ManifestTables tables;
  BundleSink bundles(fileSystem, output + "/bundles", options, tables);
  std::unordered_set<uint64_t> stored;
  std::vector<std::vector<uint64_t>> chunkIds(files.size());
  std::vector<uint64_t> sizes(files.size(), 0);
  Failure failure;
  for (size_t index = 0; index < queue.size(); ++index) {
    BlockResult result = queue.Wait(index);
    if (result.failure.HasMessage()) {
      failure = std::move(result.failure);
      break;
    }
    const Block& block = queue[index];
    for (CutChunk& chunk : result.chunks) {
      chunkIds[block.file].push_back(chunk.id);
      sizes[block.file] += chunk.uncompressedSize;
      if (!stored.insert(chunk.id).second) continue;
      MaybeType<Failure, void> added = bundles.Add(chunk);
      if (added.Failed()) {
        failure = added.TakeFailure();
        break;
      }
    }
    if (failure.HasMessage()) break;
    queue.Written(index);
  }
  queue.Stop();
  for (std::thread& worker : workers) worker.join();
  if (failure.HasMessage()) return failure;
  MaybeType<Failure, void> closed = bundles.Close();
  if (closed.Failed()) return closed.TakeFailure();

  // The manifest's tables, as ReleaseWriter makes them.
  tables.chunkingParameterSets.push_back(
      {0, options.chunkingVersion, options.chunkSize, options.chunkSize, options.chunkSize});
  tables.directories.push_back({0, 0, ""});
  std::unordered_map<std::string, uint64_t> directoryIds;
  for (uint32_t f = 0; f < files.size(); ++f) {
    const FileItem& file = files[f];
    const std::vector<std::string> parts = SplitPath(file.path);
    uint64_t parentId = 0;
    std::string prefix;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      prefix += (i == 0 ? "" : "/") + parts[i];
      auto found = directoryIds.find(prefix);
      if (found == directoryIds.end()) {
        const uint64_t id = directoryIds.size() + 1;
        tables.directories.push_back({id, parentId, parts[i]});
        found = directoryIds.emplace(prefix, id).first;
      }
      parentId = found->second;
    }
    if (file.symlinkTarget.empty() && sizes[f] != file.size) {
      return Failure("{path} changed size while it was read", folder + "/" + file.path);
    }
    ManifestTables::File table;
    table.id = f + 1;
    table.directoryId = parentId;
    table.size = sizes[f];
    table.name = parts.back();
    table.chunkIds = std::move(chunkIds[f]);
    table.permissions = file.executable ? 1 : 0;
    table.symlinkTarget = file.symlinkTarget;
    tables.files.push_back(std::move(table));
    made.bytes += sizes[f];
  }

  const std::string body = WriteManifestBody(tables);
  made.releaseId = XXH64(body.data(), body.size(), 0);
  char name[40];
  std::snprintf(name, sizeof name, "manifests/%016llX.manifest", static_cast<unsigned long long>(made.releaseId));
  made.manifestPath = name;
  MaybeType<Failure, void> written =
      WriteWholeFile(fileSystem, output + "/" + made.manifestPath, EncodeManifestFile(body, fileOptions));
  if (written.Failed()) return written.TakeFailure();
  made.files = files.size();
  made.chunks = stored.size();
  made.bundles = tables.bundles.size();
  return made;
}

}  // namespace Vell::Releases
