#include "tools/release/FolderRelease.h"

#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/Paths.h"
#include "base/PosixPatchFileSystem.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileFunctions.h"
#include "base/platform/FileTree.h"
#include "base/platform/HardwareThreads.h"
#include "patching/formats/Bundle.h"
#include "patching/formats/ChunkId.h"
#include "patching/formats/InstallPaths.h"
#include "patching/formats/ReleaseManifest.h"
#include "tools/release/ChunkPipeline.h"

namespace Vell::Releases {

namespace {

struct FileItem {
  std::string path;  // install-relative
  std::string symlinkTarget;
  uint64_t size = 0;
  bool executable = false;
};

// Puts the file written at `partial` at the name `path`, which must be free: the rename
// refuses a name that is taken, whatever stands there (a link too), and leaves it as it
// was. The file at `partial` stays when the rename fails.
MaybeType<Failure, void> MoveToFreeName(const std::string& partial, const std::string& path) {
  if (Vell::FileSystem::MoveFile(partial.c_str(), path.c_str(), 0)) return Ok();
  if (GetLastError() == Win32Error::AlreadyExists) {
    return Failure("{path} is already there; it is left as it was", path);
  }
  return FailureFromWin32Error(path).AddContext("Cannot write {path}", path);
}

// Writes the manifest beside its name and then puts it there. A manifest already at the
// name holds the same release (its name is the body's hash): it is kept, and the run
// succeeds only when it holds these very bytes.
MaybeType<Failure, void> WriteManifest(PatchFileSystem& fileSystem, const std::string& path,
                                       const std::string& bytes) {
  const std::string partial = path + ".partial";
  (void)fileSystem.Delete(partial);
  MaybeType<Failure, FileHandle> opened = fileSystem.OpenForWriting(partial);
  if (opened.Failed()) return opened.TakeFailure().AddContext("Cannot write {path}", partial);
  MaybeType<Failure, void> written = fileSystem.Write(*opened, 0, bytes.data(), bytes.size());
  fileSystem.Close(*opened);
  if (written.Failed()) {
    (void)fileSystem.Delete(partial);
    return written.TakeFailure().AddContext("Cannot write {path}", partial);
  }
  MaybeType<Failure, void> moved = MoveToFreeName(partial, path);
  if (moved.Succeeded()) return Ok();
  (void)fileSystem.Delete(partial);
  MaybeType<Failure, std::string> there = Paths::ReadWholeFile(fileSystem, path);
  if (there.Succeeded() && *there == bytes) return Ok();
  if (there.Succeeded()) {
    return Failure("{path} is already there with other bytes (signed otherwise); it is left as it was", path);
  }
  return moved;
}

// The ID a canonical bundle name gives ("%016llX.bundle", either case), or false.
bool ParseBundleName(const std::string& name, uint64_t& id) {
  constexpr size_t kDigits = 16;
  if (name.size() != kDigits + 7 || name.compare(kDigits, 7, ".bundle") != 0) return false;
  id = 0;
  for (size_t i = 0; i < kDigits; ++i) {
    const char c = name[i];
    uint64_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint64_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else {
      return false;
    }
    id = (id << 4) | digit;
  }
  return true;
}

// The first ID of the bundles a release of at most `mostBundles` bundles takes in the
// folder `bundles` (see FolderReleaseOptions::firstBundleId): every ID it may take is
// free there, and none goes past the largest 64-bit number.
MaybeType<Failure, uint64_t> ChooseFirstBundleId(PatchFileSystem& fileSystem, const std::string& bundles,
                                                 uint64_t firstBundleId, uint64_t mostBundles) {
  std::vector<uint64_t> taken;
  MaybeType<Failure, void> listed = fileSystem.ListDirectory(
      bundles,
      [&taken](PatchFileSystem::DirectoryEntry& entry) -> MaybeType<Failure, void> {
        uint64_t id = 0;
        if (ParseBundleName(entry.path, id)) taken.push_back(id);
        return Ok();
      },
      false);
  if (listed.Failed()) return listed.TakeFailure().AddContext("Cannot list {folder}", bundles);
  std::sort(taken.begin(), taken.end());
  auto pathOf = [&bundles](uint64_t id) { return bundles + "/" + Vell::Bundle::FileName(id); };

  uint64_t first = firstBundleId;
  if (first == kAfterExistingBundles) {
    if (!taken.empty() && taken.back() == UINT64_MAX) {
      return Failure("Cannot choose bundle IDs after those in {folder}: {path} has the largest ID there is",
                     bundles, pathOf(taken.back()));
    }
    first = taken.empty() ? 1 : taken.back() + 1;
  }
  if (mostBundles == 0) return first;
  if (mostBundles - 1 > UINT64_MAX - first) {
    return Failure("Bundle IDs from {first} do not fit the up to {count} bundles of this release: they would pass "
                   "{largest}, the largest ID there is",
                   first, mostBundles, UINT64_MAX);
  }
  const uint64_t last = first + (mostBundles - 1);
  const auto clash = std::lower_bound(taken.begin(), taken.end(), first);
  if (clash != taken.end() && *clash <= last) {
    const std::string ids = first == last ? "the bundle ID " + std::to_string(first)
                                          : "the bundle IDs " + std::to_string(first) + " to " + std::to_string(last);
    return Failure("{path} is already there, and this release may need {ids}: choose IDs that are free, or let the "
                   "tool choose them after those in the folder",
                   pathOf(*clash), ids);
  }
  return first;
}

// Why the entry `path` (below `folder`) cannot go into a release that a patch run
// installs; Ok when it can.
MaybeType<Failure, void> CheckEntry(const std::string& folder, const PatchFileSystem::DirectoryEntry& entry) {
  const std::string path = folder + "/" + entry.path;
  MaybeType<Failure, void> named = CheckInstallName(Paths::GetFileName(entry.path));
  if (named.Failed()) return named.TakeFailure().AddContext("Cannot release {path}", path);
  const uint32_t depth = static_cast<uint32_t>(std::count(entry.path.begin(), entry.path.end(), '/'));
  if (depth + (entry.status.isDirectory ? 1 : 0) > ReleaseManifest::kMaxDirectoryDepth) {
    return Failure("Cannot release {path}: it lies deeper than {limit} folders", path,
                   ReleaseManifest::kMaxDirectoryDepth);
  }
  if (entry.status.isDirectory) return Ok();
  if (!entry.status.symlinkTarget.empty()) {
    MaybeType<Failure, void> safe = CheckInstallLinkTarget(entry.status.symlinkTarget, depth);
    if (safe.Failed()) return safe.TakeFailure().AddContext("Cannot release the link {path}", path);
    return Ok();
  }
  // Read as a file, a pipe would be an empty file (or a wait for a writer).
  Platform::FileAttributes attributes;
  const uint32_t error = Platform::FileTree().GetAttributes(path, attributes);
  if (error != 0) return FailureFromWin32Error(error, path).AddContext("Cannot read {path}", path);
  if (!attributes.isRegularFile) {
    return Failure("Cannot release {path}: it is neither a file, a folder nor a symbolic link (a pipe, a socket or "
                   "a device)",
                   path);
  }
  return Ok();
}

// Fails unless `folder` is a folder (or a link to one).
MaybeType<Failure, void> CheckInputFolder(PatchFileSystem& fileSystem, const std::string& folder) {
  MaybeType<Failure, FileStatus> status = fileSystem.GetStatus(folder);
  if (status.Failed()) return status.TakeFailure().AddContext("Cannot list {folder}", folder);
  if (status->isDirectory || Vell::FileSystem::IsDirectory(folder.c_str())) return Ok();
  if (status->symlinkTarget.empty() && Vell::FileSystem::IsFile(folder.c_str())) {
    Platform::FileAttributes attributes;
    if (Platform::FileTree().GetAttributes(folder, attributes) == 0 && attributes.isRegularFile) {
      return Failure("Cannot release {folder}: it is a file, not a folder", folder);
    }
  }
  return Failure("Cannot release {folder}: it is not a folder", folder);
}

// Fills bundles with chunks in the order they come, writing each chunk as it comes:
// through a small buffer into "<bundle>.partial" beside the bundle, which its trailer
// closes and a rename puts in place once the bundle is full. A bundle never stands in memory, however
// many chunks it holds, and a bundle at its name is always whole.
class BundleSink {
 public:
  BundleSink(PatchFileSystem& fileSystem, std::string folder, const FolderReleaseOptions& options,
             uint64_t firstBundleId, ManifestTables& tables)
      : fileSystem_(fileSystem),
        folder_(std::move(folder)),
        options_(options),
        firstBundleId_(firstBundleId),
        tables_(tables) {}

  ~BundleSink() { Discard(); }
  BundleSink(const BundleSink&) = delete;
  BundleSink& operator=(const BundleSink&) = delete;

  MaybeType<Failure, void> Add(const CutChunk& chunk) {
    if (entries_.empty()) {
      const uint64_t id = firstBundleId_ + tables_.bundles.size();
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
    if (closed.Failed()) {
      Discard();
      return closed.TakeFailure().AddContext("Cannot write {path}", path);
    }
    // A plain rename, onto a free name only: the name is never torn by a stopped run nor
    // taken from another release, and a release tool has no need to flush the folder for
    // each of its bundles.
    closed = MoveToFreeName(file_.path, path);
    if (closed.Failed()) {
      Discard();
      return closed;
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
  const uint64_t firstBundleId_;
  ManifestTables& tables_;
  std::vector<Vell::Bundle::ChunkEntry> entries_;
  PatchFileSystem::TemporaryFile file_;
  uint64_t written_ = 0;
  std::string buffer_;
};

}  // namespace

ChunkSizes ChunkSizesOf(const FolderReleaseOptions& options) {
  constexpr uint32_t kSmallest = 32;
  constexpr uint32_t kLargest = 8u << 20;
  const auto within = [](uint64_t size) {
    return static_cast<uint32_t>(std::clamp<uint64_t>(size, kSmallest, kLargest));
  };
  ChunkSizes sizes;
  sizes.average = options.chunkSize;
  sizes.minimum = options.minChunkSize != 0 ? options.minChunkSize : within(options.chunkSize / 4);
  sizes.maximum = options.maxChunkSize != 0 ? options.maxChunkSize : within(uint64_t{options.chunkSize} * 4);
  return sizes;
}

MaybeType<Failure, FolderRelease> WriteFolderRelease(const FolderReleaseOptions& options, const std::string& folder,
                                                     const std::string& output,
                                                     const ManifestFileOptions& fileOptions) {
  PosixPatchFileSystem fileSystem;
  return WriteFolderRelease(fileSystem, options, folder, output, fileOptions);
}

MaybeType<Failure, FolderRelease> WriteFolderRelease(PatchFileSystem& fileSystem, const FolderReleaseOptions& options,
                                                     const std::string& folder, const std::string& output,
                                                     const ManifestFileOptions& fileOptions) {
  const ChunkSizes chunkSizes = ChunkSizesOf(options);
  if (PatchChunker::CheckParameters({options.chunkingVersion, chunkSizes.minimum, chunkSizes.average,
                                     chunkSizes.maximum})
          .Failed() ||
      options.maxChunksPerBundle == 0) {
    return Failure("Invalid release options");
  }
  MaybeType<Failure, void> input = CheckInputFolder(fileSystem, folder);
  if (input.Failed()) return input.TakeFailure();

  // The files, in path order, each one a patch run installs.
  std::vector<FileItem> files;
  std::vector<std::string> folders;
  bool refused = false;
  MaybeType<Failure, void> listed = fileSystem.ListDirectory(
      folder,
      [&](PatchFileSystem::DirectoryEntry& entry) -> MaybeType<Failure, void> {
        MaybeType<Failure, void> checked = CheckEntry(folder, entry);
        if (checked.Failed()) {
          refused = true;
          return checked;
        }
        if (entry.status.isDirectory) {
          folders.push_back(entry.path);  // made from the files' paths
          return Ok();
        }
        files.push_back({entry.path, entry.status.symlinkTarget, entry.status.size,
                         (entry.status.permissions & kPermissionExecutable) != 0});
        return Ok();
      },
      true);
  if (listed.Failed()) {
    if (refused) return listed.TakeFailure();
    return listed.TakeFailure().AddContext("Cannot list {folder}", folder);
  }
  std::sort(files.begin(), files.end(), [](const FileItem& a, const FileItem& b) { return a.path < b.path; });

  // Every folder holds something: a file or link below it.
  std::unordered_set<std::string> holding;
  for (const FileItem& file : files) {
    for (size_t slash = file.path.find('/'); slash != std::string::npos; slash = file.path.find('/', slash + 1)) {
      holding.insert(file.path.substr(0, slash));
    }
  }
  std::sort(folders.begin(), folders.end());
  for (const std::string& empty : folders) {
    if (holding.contains(empty)) continue;
    return Failure("Cannot release the empty folder {path}: an install holds a folder only for the files in it (a "
                   "patch run makes no empty folder, and removes one as no part of the install); put a file in it "
                   "or remove it",
                   folder + "/" + empty);
  }

  // The most chunks the files can have, and so the most bundles the release can need:
  // every chunk of a file but its last has the minimum size at least.
  uint64_t mostChunks = 0;
  for (const FileItem& file : files) {
    if (file.symlinkTarget.empty()) mostChunks += (file.size + chunkSizes.minimum - 1) / chunkSizes.minimum;
  }
  const uint64_t mostBundles = (mostChunks + options.maxChunksPerBundle - 1) / options.maxChunksPerBundle;

  for (const char* sub : {"/manifests", "/bundles"}) {
    MaybeType<Failure, void> made = fileSystem.CreateDirectories(output + sub);
    if (made.Failed()) return made.TakeFailure().AddContext("Cannot make {path}", output + sub);
  }
  MaybeType<Failure, uint64_t> firstBundleId =
      ChooseFirstBundleId(fileSystem, output + "/bundles", options.firstBundleId, mostBundles);
  if (firstBundleId.Failed()) return firstBundleId.TakeFailure();

  CutOptions cutOptions;
  cutOptions.parameters = {options.chunkingVersion, chunkSizes.minimum, chunkSizes.average, chunkSizes.maximum};
  cutOptions.compressionLevel = options.compressionLevel;
  const uint32_t hardware = Platform::GetHardwareThreadCount();
  cutOptions.threads = options.threads != 0 ? options.threads : std::max<uint32_t>(1, hardware);
  cutOptions.maxBytesInFlight = options.maxBytesInFlight;
  cutOptions.blockBytes = options.blockBytes;
  std::vector<CutFile> cuts;
  cuts.reserve(files.size());
  for (const FileItem& file : files) {
    cuts.push_back({folder + "/" + file.path, file.symlinkTarget.empty() ? file.size : 0});
  }

  FolderRelease made;
  ManifestTables tables;
  BundleSink bundles(fileSystem, output + "/bundles", options, *firstBundleId, tables);
  std::unordered_set<uint64_t> stored;
  std::vector<std::vector<uint64_t>> chunkIds(files.size());
  std::vector<uint64_t> sizes(files.size(), 0);
  MaybeType<Failure, void> cut =
      CutFiles(fileSystem, cuts, cutOptions, [&](uint32_t file, const CutChunk& chunk) -> MaybeType<Failure, void> {
        chunkIds[file].push_back(chunk.id);
        sizes[file] += chunk.uncompressedSize;
        if (!stored.insert(chunk.id).second) return Ok();
        return bundles.Add(chunk);
      });
  if (cut.Failed()) return cut.TakeFailure();
  MaybeType<Failure, void> closed = bundles.Close();
  if (closed.Failed()) return closed.TakeFailure();

  // The manifest's tables, as ReleaseWriter makes them.
  tables.chunkingParameterSets.push_back(
      {0, options.chunkingVersion, chunkSizes.minimum, chunkSizes.average, chunkSizes.maximum});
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
      WriteManifest(fileSystem, output + "/" + made.manifestPath, EncodeManifestFile(body, fileOptions));
  if (written.Failed()) return written.TakeFailure();
  made.files = files.size();
  made.chunks = stored.size();
  made.bundles = tables.bundles.size();
  made.firstBundleId = made.bundles == 0 ? 0 : tables.bundles.front().id;
  return made;
}

}  // namespace Vell::Releases
