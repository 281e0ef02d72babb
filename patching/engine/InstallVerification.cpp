/*
 * Compares an install folder with its patch database and release manifest in two ways:
 * VerifyInstall goes by what the listing says of a file (kind, size, time) and by the database's
 * chunk rows, while VerifyContents reads the bytes and compares chunk IDs. Both gather the known
 * paths first, since the listing filters by them, then list the disk, then walk the expected
 * files. That walk strikes folders out of a set filled by the listing, so what is left in it at
 * the end is reported as extra. VerifyInstall's result keeps pointers into the manifest, which
 * must outlive it.
 */
#include "patching/engine/InstallVerification.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/Promise.h"
#include "base/platform/TimeText.h"
#include "patching/download/ChunkDecoder.h"
#include "patching/formats/ChunkId.h"
#include "patching/formats/InstallPaths.h"
#include "patching/progress/PatchErrors.h"

namespace Vell::PatchEngine {

namespace {

using DirectoryEntry = PatchFileSystem::DirectoryEntry;

// An empty target stands for a regular file here, as in the records and statuses compared below.
// Directories are sorted out by the callers before this text is needed.
std::string KindText(const std::string& symlinkTarget) {
  return symlinkTarget.empty() ? std::string("regular file") : "symlink to " + symlinkTarget;
}

// Cut to whole seconds for the log. VerifyInstall compares the exact values, so a message may show
// the same time twice for times less than a second apart.
std::string TimeText(uint64_t fileTime) {
  const auto since1970 = FileTimeToSystemTime(fileTime).time_since_epoch();
  return FormatIso8601(std::chrono::duration_cast<std::chrono::seconds>(since1970).count());
}

// The chunk rows of a file lie in order without overlap and inside its size; gaps and a
// short last row are accepted.
MaybeType<Failure, void> CheckChunkRows(PatchDatabase& database,
                                        const PatchDatabase::FileRecord& record) {
  // The end of the previous row, and so the lowest offset the next row may have.
  uint64_t expected = 0;
  return database.EnumerateChunks(
      record.pathId, 0, PatchDatabase::kWholeFile,
      [&](const PatchDatabase::ChunkRecord& row) -> MaybeType<Failure, void> {
        // After a row at 0 of 100 bytes, a row at 90 fails and a row at 120 passes, leaving a gap
        // of 20.
        if (row.offset < expected) return Failure("Overlapping chunk at offset {offset}", row.offset);
        // The offset is tested first so that the subtraction cannot wrap below zero, and the sum
        // is avoided because it could overflow. In a file of 1000 bytes, a row at 900 has 100
        // bytes left, so a size of 200 fails.
        if (row.offset > record.size || row.size > record.size - row.offset) {
          return Failure("Too many chunks in database");
        }
        // Cannot overflow: the test above has bounded this sum by the file's size.
        expected = row.offset + row.size;
        return Ok();
      });
}

bool ChunkingDiffers(const ReleaseManifest& manifest, const ManifestFile& file,
                     const PatchDatabase::FileRecord& record) {
  const ManifestChunkingParameterSet* set =
      manifest.FindChunkingParameterSet(file.chunking_parameter_set_id());
  // Without a parameter set to compare with, or with a chunking version above 3, the file counts
  // as not differing, so it is not reported for its chunking.
  if (set == nullptr || set->chunking_version() > 3) return false;
  return record.type != file.type() || record.chunkingVersion != set->chunking_version() ||
         record.minChunkSize != set->min_chunk_size() || record.chunkSize != set->chunk_size() ||
         record.maxChunkSize != set->max_chunk_size();
}

// The release's files of the install's tags into `manifestFiles`; with `onlyKnown`, the
// paths of every file and folder of the release into `knownPaths`. Nothing without a
// manifest.
void CollectManifest(const VerifyOptions& options, bool onlyKnown, std::unordered_set<std::string>& knownPaths,
                     std::map<std::string, const ManifestFile*>& manifestFiles) {
  const ReleaseManifest* manifest = options.manifest;
  if (manifest == nullptr) return;
  const uint64_t tagMask = manifest->GetTagMask(options.installTags);
  for (const ManifestFile* file : manifest->GetFiles()) {
    std::string path = manifest->GetFilePath(file);
    // Added before the tag test, so a file of the release that belongs to other tags stays in view
    // when it lies on disk and can be reported as extra.
    if (onlyKnown) knownPaths.insert(path);
    if (ReleaseManifest::FileMatchesTags(file, tagMask)) manifestFiles.emplace(std::move(path), file);
  }
  // The manifest may carry no directory list at all, which reads as null rather than as an empty
  // list.
  const auto* directories = manifest->GetRoot()->directories();
  if (onlyKnown && directories != nullptr) {
    for (const ManifestDirectory* directory : *directories) {
      std::string path;
      manifest->AppendDirectoryPathText(directory->id(), path);
      knownPaths.insert(std::move(path));
    }
  }
}

// Lists the install into `entries` (every file and folder not ignored: by a pattern, or,
// given `known`, for being none of those paths) and `directories` (its folders, less
// those that hold something ignored), and the folders not ignored that this account may
// not read into `unread` (in path order; their own entries are among `entries`). A missing
// install folder lists nothing.
MaybeType<Failure, void> ListInstall(const VerifyContext& context, const VerifyOptions& options,
                                     const std::unordered_set<std::string>* known, const CancellationToken* token,
                                     std::map<std::string, DirectoryEntry>& entries,
                                     std::set<std::string>& directories, std::vector<UnreadFolder>& unread) {
  // Only "not found" skips the listing; any other doubt is settled by the listing itself.
  MaybeType<Failure, bool> exists = context.fileSystem->Exists(options.installPath);
  // The output collections stay empty, so the callers go on to find the files they expect missing
  // and nothing extra.
  if (exists.Succeeded() && !exists.GetValue()) return Ok();
  std::vector<PatchFileSystem::UnreadFolder> closed;
  MaybeType<Failure, std::vector<DirectoryEntry>> listed =
      RetryWithBackoff<std::vector<DirectoryEntry>>(context.retry, token, [&] {
        return context.fileSystem->ListDirectoryEntries(options.installPath, true, true, token, &closed);
      });
  if (listed.Failed()) return listed.TakeFailure().AddContext("Error listing contents of install path");
  // A null `known` means no restriction by path, and then the patterns alone decide.
  const auto ignored = [&](const std::string& path) {
    return (known != nullptr && !known->contains(path)) || MatchesIgnorePattern(path, options.ignorePatterns);
  };
  for (DirectoryEntry& entry : listed.GetValue()) {
    if (ignored(entry.path)) {
      // An ignored entry still occupies its folders, so they must not be reported as extra. This
      // works on folders already inserted, and so relies on the listing naming a folder before
      // what lies in it.
      KeepAncestors(entry.path, directories);
      continue;
    }
    if (entry.status.isDirectory) directories.insert(entry.path);
    // Copied first because the entry that holds the path is moved into the map in the same call.
    std::string path = entry.path;
    entries.emplace(std::move(path), std::move(entry));
  }
  for (PatchFileSystem::UnreadFolder& folder : closed) {
    // A closed folder that was left out of `entries` is left out here too, which keeps the two
    // lists in agreement.
    if (ignored(folder.path) || !entries.contains(folder.path)) continue;
    context.logger.Info("{why}: what it holds is not verified", folder.why);
    // The last field, holdsRelease, starts as false; the callers set it, since they know which
    // files they expect.
    unread.push_back({std::move(folder.path), std::move(folder.why), false});
  }
  std::sort(unread.begin(), unread.end(),
            [](const UnreadFolder& left, const UnreadFolder& right) { return left.path < right.path; });
  return Ok();
}

// Whether the install-relative `path` lies below a folder of `unread` (paths of folders).
bool BelowUnread(const std::set<std::string>& unread, const std::string& path) {
  if (unread.empty()) return false;
  // Tests the enclosing folders from the nearest outward, not the path itself: for "a/b/c" it
  // looks up "a/b", then "a". The stop at cut 0 matters for a path with a leading slash, where cut
  // - 1 would wrap to npos and the search would begin again from the end of the string. The other
  // walks up a path here have the same guard.
  for (size_t cut = path.rfind('/'); cut != std::string::npos && cut != 0; cut = path.rfind('/', cut - 1)) {
    if (unread.contains(path.substr(0, cut))) return true;
  }
  return false;
}

// Whether an ordered map of install-relative paths has one below the folder `folder`.
template <typename Value>
bool HoldsAny(const std::map<std::string, Value>& paths, const std::string& folder) {
  // The slash keeps "data" from claiming files of a sibling such as "data2/x".
  const std::string prefix = folder + "/";
  // Paths with a common prefix lie side by side in the ordered map, so the first key not below the
  // prefix settles the question. With "data-x", "data/a" and "data2", the prefix "data/" lands on
  // "data/a"; without "data/a" it lands on "data2", which the prefix test then rejects.
  const auto found = paths.lower_bound(prefix);
  return found != paths.end() && found->first.starts_with(prefix);
}

}  // namespace

void KeepAncestors(const std::string& path, std::set<std::string>& directories) {
  for (size_t cut = path.rfind('/'); cut != std::string::npos && cut != 0;
       cut = path.rfind('/', cut - 1)) {
    // With "a" and "a/b" in the set, "a/b/x" erases both and a later "a/b/y" stops at its first
    // step. The early stop suits paths whose folders were listed; VerifyContents has its own loop
    // for files that may be absent along with their folders.
    if (directories.erase(path.substr(0, cut)) == 0) return;
  }
}

std::set<std::string> ReleaseFoldersOf(const std::map<std::string, const ManifestFile*>& manifestFiles) {
  std::set<std::string> folders;
  for (const auto& [path, file] : manifestFiles) {
    for (size_t cut = path.rfind('/'); cut != std::string::npos && cut != 0; cut = path.rfind('/', cut - 1)) {
      // A folder already in the set was put there by a walk that went on to its outermost folder,
      // so the rest are in too. "a/b/x" adds "a/b" and "a"; "a/b/y" then stops at "a/b", and "a/c"
      // stops at "a".
      if (!folders.insert(path.substr(0, cut)).second) break;
    }
  }
  return folders;
}

bool MatchesIgnorePattern(const std::string& path, const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    // A star has a meaning only as the last character, and it is cut off before the comparison.
    // The pattern "*" alone therefore leaves an empty prefix and matches every path.
    if (!pattern.empty() && pattern.back() == '*') {
      if (std::string_view(path).starts_with(std::string_view(pattern).substr(0, pattern.size() - 1))) {
        return true;
      }
    } else if (path.starts_with(pattern) &&
               (path.size() == pattern.size() || path[pattern.size()] == '/')) {
      // A plain pattern must end at a path boundary: "a/b" matches "a/b" and "a/b/c" but not
      // "a/bc". The index in the test is within the path, because the path begins with the pattern
      // and is longer than it.
      return true;
    }
  }
  return false;
}

// Walks the database's files in path order and ends with each at its first disagreement, so a file
// lands in at most one of missingFiles and inconsistentFiles. The checks that need only the
// listing come before the one that queries chunk rows.
MaybeType<Failure, VerifyResult> VerifyInstall(const VerifyContext& context,
                                               const VerifyOptions& options,
                                               const CancellationToken* token) {
  if (options.database == nullptr) {
    return Failure(PatchErrors::InvalidArgument, "Argument database can't be null");
  }
  // Sizes and times cannot tell bytes that never reached the disk: after a run cut short
  // only a reading of the files can (the next patch run's).
  if (options.database->Unsettled()) {
    return Failure(PatchErrors::CorruptData,
                   "The patch database {path} was left by a run cut short before all it wrote reached the disk",
                   options.database->GetFileName());
  }
  const PatchLogger& logger = context.logger;
  const ReleaseManifest* manifest = options.manifest;
  // Without a manifest the option has no effect, and everything on disk that no pattern ignores is
  // looked at.
  const bool onlyKnown = options.onlyKnownPaths && manifest != nullptr;
  VerifyResult result;
  std::unordered_set<std::string> knownPaths;
  std::set<std::string> diskDirectories;
  std::map<std::string, PatchDatabase::FileRecord> databaseFiles;

  CollectManifest(options, onlyKnown, knownPaths, result.manifestFiles);

  MaybeType<Failure, void> enumerated =
      options.database->EnumerateFiles([&](const PatchDatabase::FileRecord& record) {
        if (onlyKnown) knownPaths.insert(record.path);
        // Copied into an ordered map, which HoldsAny needs for its prefix search and which the
        // extra-file pass uses to look paths up.
        databaseFiles.emplace(record.path, record);
        return Ok();
      });
  if (enumerated.Failed()) {
    return enumerated.TakeFailure().AddContext("Error enumerating files in database");
  }

  MaybeType<Failure, void> listed = ListInstall(context, options, onlyKnown ? &knownPaths : nullptr, token,
                                                result.existingEntries, diskDirectories, result.unreadFolders);
  if (listed.Failed()) return listed.TakeFailure();
  std::set<std::string> unread;
  for (UnreadFolder& folder : result.unreadFolders) {
    // Either source is enough: a file that only the database records makes the folder count just
    // as one that the release lists.
    folder.holdsRelease = HoldsAny(databaseFiles, folder.path) || HoldsAny(result.manifestFiles, folder.path);
    unread.insert(folder.path);
  }

  for (const auto& [path, record] : databaseFiles) {
    // In a folder this account may not read: neither missing nor found, and its folders
    // hold it all the same.
    if (BelowUnread(unread, path)) {
      KeepAncestors(path, diskDirectories);
      continue;
    }
    auto found = result.existingEntries.find(path);
    if (found == result.existingEntries.end()) {
      logger.Info("File {path} is missing", path);
      result.missingFiles.push_back(record);
      continue;
    }
    const FileStatus& status = found->second.status;
    // A folder in a file's place does not hold that file, so its ancestors are not struck out on
    // its account, and the folder itself may also be reported as extra.
    if (status.isDirectory) {
      logger.Info("{path} is a directory instead of a file", path);
      result.missingFiles.push_back(record);
      continue;
    }
    // Done before the remaining checks, so a file that turns out inconsistent still keeps its
    // folders from being reported.
    KeepAncestors(path, diskDirectories);
    // One comparison covers both kind and target: a link against a regular file differs because
    // one side is empty, and two links differ when they point to different places.
    if (record.symlink != status.symlinkTarget) {
      logger.Info("File {path} is a {existingKind} instead of a {expectedKind}", path,
                  KindText(status.symlinkTarget), KindText(record.symlink));
      result.inconsistentFiles.push_back(record);
      continue;
    }
    if (status.size != record.size) {
      logger.Info("File {path} is {existingSize} bytes instead of {expectedSize} bytes", path,
                  status.size, record.size);
      result.inconsistentFiles.push_back(record);
      continue;
    }
    // Any difference counts, older or newer. This stands in for reading the file, so a change that
    // keeps both size and time is not noticed here.
    if (status.lastWriteTime != record.timestamp) {
      logger.Info("File {path} has a timestamp of {existingTime} instead of {expectedTime}", path,
                  TimeText(status.lastWriteTime), TimeText(record.timestamp));
      result.inconsistentFiles.push_back(record);
      continue;
    }
    MaybeType<Failure, void> rows = CheckChunkRows(*options.database, record);
    if (rows.Failed()) {
      // A failed check becomes a finding about this one file and does not end the run, so the
      // remaining files are still compared.
      logger.Log(0, rows.TakeFailure().AddContext("Error verifying consistency of chunks for file {path}", path));
      result.inconsistentFiles.push_back(record);
      continue;
    }
    auto target = result.manifestFiles.find(path);
    // Left out are files the release does not list for the install's tags, links, and records with
    // chunking version 0. The manifest is not null when an entry is found, since manifestFiles is
    // filled from it alone.
    if (target != result.manifestFiles.end() && record.symlink.empty() &&
        record.chunkingVersion != 0 && ChunkingDiffers(*manifest, *target->second, record)) {
      logger.Info("File {path} has inconsistent chunking parameters", path);
      result.inconsistentFiles.push_back(record);
      // Being the last check, it is reached only by files that agreed in everything before it,
      // which is what lets recutFiles mean a difference in chunking alone.
      result.recutFiles.push_back(path);
    }
  }

  for (const auto& [path, entry] : result.existingEntries) {
    if (entry.status.isDirectory || databaseFiles.contains(path)) continue;
    logger.Info("File {path} is not part of the install", path);
    result.extraFiles.push_back(path);
  }
  // What remains are listed folders that neither a database file nor an ignored path has struck
  // out.
  for (const std::string& path : diskDirectories) {
    logger.Info("Directory {path} is not part of the install", path);
    result.extraDirs.push_back(path);
  }
  return result;
}

namespace {

// One file of the release to read: the chunks it should hold, in order, each with its size.
struct ContentsCheck {
  std::string path;      // install-relative
  std::string fullPath;  // joined to the install folder
  // Chunk ID, then uncompressed size. No offsets are kept: a chunk begins where the sizes before
  // it end, so the order is essential.
  std::vector<std::pair<uint64_t, uint32_t>> chunks;
};

// Whether the file holds the chunks of `check`, read a piece of whole chunks (about 8 MiB,
// or one larger chunk) at a time; false at the first that differs.
MaybeType<Failure, bool> HoldsChunks(PatchFileSystem& fileSystem, const ContentsCheck& check, uint8_t version,
                                     const CancellationToken* token) {
  // A file with no chunks is not opened; VerifyContents has by then matched its size on disk with
  // the sum of its chunks, which is zero.
  if (check.chunks.empty()) return true;
  MaybeType<Failure, FileHandle> opened = fileSystem.OpenForReading(check.fullPath);
  if (opened.Failed()) return opened.TakeFailure().AddContext("Error opening it");
  const FileHandle handle = opened.GetValue();
  constexpr uint64_t kPiece = 8 << 20;
  std::vector<uint8_t> buffer;
  uint64_t offset = 0;
  // Carries the outcome to the single exit below. Once the file is open, the loop breaks instead
  // of returning, so that the handle is closed on failure and cancellation too.
  MaybeType<Failure, bool> holds = true;
  for (size_t first = 0; first < check.chunks.size() && holds.Succeeded() && holds.GetValue();) {
    // Looked at between pieces, so a piece already begun is read and compared to its end.
    if (token != nullptr && token->IsCancelled()) {
      holds = MakeCancelledFailure();
      break;
    }
    // The first chunk is taken whatever its size, which guarantees progress; more are added while
    // the sum stays within kPiece. Three chunks of 3 MiB make one piece of 6 MiB, as 9 would
    // exceed 8, and then one of 3.
    size_t end = first + 1;
    uint64_t bytes = check.chunks[first].second;
    while (end < check.chunks.size() && bytes + check.chunks[end].second <= kPiece) bytes += check.chunks[end++].second;
    buffer.resize(static_cast<size_t>(bytes));
    MaybeType<Failure, void> read = fileSystem.Read(handle, offset, buffer.data(), bytes);
    if (read.Failed()) {
      holds = read.TakeFailure().AddContext("Error reading it");
      break;
    }
    const uint8_t* at = buffer.data();
    for (size_t i = first; i < end; ++i) {
      if (ComputeChunkId(at, check.chunks[i].second, version) != check.chunks[i].first) {
        // The break leaves only the inner loop; the outer one ends because its condition tests
        // this value.
        holds = false;
        break;
      }
      at += check.chunks[i].second;
    }
    offset += bytes;
    first = end;
  }
  fileSystem.Close(handle);
  return holds;
}

}  // namespace

MaybeType<Failure, ContentsResult> VerifyContents(const VerifyContext& context, const VerifyOptions& options,
                                                  TaskPool* pool, const CancellationToken* token) {
  const ReleaseManifest* manifest = options.manifest;
  if (manifest == nullptr) return Failure(PatchErrors::InvalidArgument, "Argument manifest can't be null");
  // One version serves all the files. It is fetched before the listing, so a manifest that yields
  // none fails the call before the disk is touched.
  MaybeType<Failure, uint8_t> version = GetChunkingVersion(manifest);
  if (version.Failed()) return version.TakeFailure();
  const PatchLogger& logger = context.logger;
  const bool onlyKnown = options.onlyKnownPaths;
  std::unordered_set<std::string> knownPaths;
  std::map<std::string, const ManifestFile*> manifestFiles;
  CollectManifest(options, onlyKnown, knownPaths, manifestFiles);
  // The database is optional here and its rows are not used as evidence. They widen the view, so
  // that a file it knows and the release does not list can come out as extra.
  if (onlyKnown && options.database != nullptr) {
    MaybeType<Failure, void> enumerated =
        options.database->EnumerateFiles([&](const PatchDatabase::FileRecord& record) -> MaybeType<Failure, void> {
          knownPaths.insert(record.path);
          return Ok();
        });
    if (enumerated.Failed()) return enumerated.TakeFailure().AddContext("Error enumerating files in database");
  }
  std::map<std::string, DirectoryEntry> entries;
  std::set<std::string> directories;
  ContentsResult result;
  MaybeType<Failure, void> listed = ListInstall(context, options, onlyKnown ? &knownPaths : nullptr, token, entries,
                                                directories, result.unreadFolders);
  if (listed.Failed()) return listed.TakeFailure();
  std::set<std::string> unread;
  for (UnreadFolder& folder : result.unreadFolders) {
    // Unlike in VerifyInstall, the database's files do not count, because the install is measured
    // against the release alone.
    folder.holdsRelease = HoldsAny(manifestFiles, folder.path);
    unread.insert(folder.path);
  }

  // Kind, size and mode from the listing; the bytes of what passes, read on the pool.
  std::set<std::string> changed;
  std::vector<ContentsCheck> checks;
  for (const auto& [path, file] : manifestFiles) {
    // The folders that hold the release's files are the release's, whatever they hold.
    for (size_t cut = path.rfind('/'); cut != std::string::npos && cut != 0; cut = path.rfind('/', cut - 1)) {
      // Goes on to the outermost folder even when nothing is erased. If "a/b/x" and "a/b" are both
      // gone from disk, "a/b" is not in the set, yet "a" still has to be struck out.
      directories.erase(path.substr(0, cut));
    }
    // In a folder this account may not read: neither missing nor read.
    if (BelowUnread(unread, path)) continue;
    const auto found = entries.find(path);
    if (found == entries.end() || found->second.status.isDirectory) {
      logger.Info("File {path} is missing", path);
      result.missingFiles.push_back(path);
      continue;
    }
    const FileStatus& status = found->second.status;
    const std::string target = file->symlink_target() != nullptr ? file->symlink_target()->str() : std::string();
    if (status.symlinkTarget != target) {
      logger.Info("File {path} is a {existingKind} instead of a {expectedKind}", path, KindText(status.symlinkTarget),
                  KindText(target));
      changed.insert(path);
      continue;
    }
    // A link that points where the release's does is finished: it has no size, mode or chunks to
    // compare.
    if (!target.empty()) continue;
    if (status.size != file->size()) {
      logger.Info("File {path} is {existingSize} bytes instead of {expectedSize} bytes", path, status.size,
                  file->size());
      changed.insert(path);
      continue;
    }
    // Both sides are reduced to yes or no, with any nonzero permissions value in the manifest
    // counting as executable. Other permission bits on disk are not compared.
    if (((status.permissions & kPermissionExecutable) != 0) != (file->permissions() != 0)) {
      logger.Info("File {path} {does} run as a program, unlike the release's", path,
                  std::string(file->permissions() != 0 ? "does not" : "does"));
      changed.insert(path);
      continue;
    }
    MaybeType<Failure, std::string> joined = JoinInstallPath(options.installPath, path);
    if (joined.Failed()) return joined.TakeFailure();
    ContentsCheck check{path, joined.TakeValue(), {}};
    uint64_t total = 0;
    if (const auto* chunkIds = file->chunk_ids(); chunkIds != nullptr) {
      check.chunks.reserve(chunkIds->size());
      for (const uint64_t chunkId : *chunkIds) {
        const ReleaseManifest::ChunkIndexEntry* chunk = manifest->FindChunk(chunkId);
        // A chunk ID without an entry is an error of the manifest, not of the file on disk, so it
        // ends the call instead of becoming a finding.
        if (chunk == nullptr) {
          return Failure(PatchErrors::CorruptData, "Chunk {chunkId@hex} of {path} is not listed in the manifest",
                         chunkId, path);
        }
        check.chunks.emplace_back(chunkId, chunk->chunk->uncompressed_size());
        total += chunk->chunk->uncompressed_size();
      }
    }
    // The size on disk already equals file->size(), so this makes the chunks cover the file
    // exactly: sizes 4, 4 and 2 fit a file of 10 bytes, while a sum of 8 would leave the last 2
    // unread.
    if (total != file->size()) {
      return Failure(PatchErrors::CorruptData, "The chunks of {path} make {chunkBytes} bytes instead of {size}", path,
                     total, file->size());
    }
    checks.push_back(std::move(check));
  }

  // Every read is waited for before this returns, whatever it finds: the tasks use the
  // file system and the checks.
  std::vector<ResultFuture<bool>> reads;
  reads.reserve(checks.size());
  PatchFileSystem* fileSystem = context.fileSystem;
  for (const ContentsCheck& check : checks) {
    const Promise<bool> read = Promise<bool>::MakeState();
    reads.push_back(read.GetFuture());
    // The task keeps a reference into `checks`, which must not grow or be destroyed while tasks
    // run. The promise is captured by copy, so the task has its own handle on the state the future
    // waits for.
    auto task = [fileSystem, &check, version = version.GetValue(), token, read] {
      read.SetResult(HoldsChunks(*fileSystem, check, version, token));
    };
    if (pool != nullptr) {
      pool->Post(std::move(task));
    } else {
      // Without a pool the read finishes here, and the Get below finds its result ready.
      task();
    }
  }
  // A file that cannot be read tells nothing of the others: each is read that can be.
  std::optional<Failure> cancelled;
  // Futures were added in the order of `checks`, so one index serves both.
  for (size_t i = 0; i < checks.size(); ++i) {
    MaybeType<Failure, bool> holds = reads[i].Get();
    if (holds.Failed()) {
      Failure failure = holds.TakeFailure();
      if (failure.GetCode() == PatchErrors::Cancelled) {
        // Remembered rather than returned at once, because tasks still running refer to local
        // variables. The first such failure stands for the rest.
        if (!cancelled) cancelled = std::move(failure);
        continue;
      }
      logger.Info("File {path} cannot be read: {why}", checks[i].path, std::string(failure.GetMessage()));
      // Kept apart from changedFiles: a failed read does not show that the bytes differ.
      result.unreadFiles.push_back({checks[i].path, failure.GetMessage()});
      continue;
    }
    if (holds.GetValue()) continue;
    logger.Info("File {path} holds other bytes than the release's", checks[i].path);
    changed.insert(checks[i].path);
  }
  // Reached only after every future has been waited for. The findings so far are dropped, since a
  // partial result would look like a complete one.
  if (cancelled) return std::move(*cancelled);
  result.changedFiles.assign(changed.begin(), changed.end());

  for (const auto& [path, entry] : entries) {
    // A release file found changed or unreadable is in manifestFiles as well, so it is not
    // reported a second time as extra.
    if (entry.status.isDirectory || manifestFiles.contains(path)) continue;
    logger.Info("File {path} is not part of the release", path);
    result.extraFiles.push_back(path);
  }
  for (const std::string& path : directories) {
    logger.Info("Directory {path} is not part of the release", path);
    result.extraDirs.push_back(path);
  }
  return result;
}

std::optional<Failure> UnreadReleaseFolder(const std::vector<UnreadFolder>& unread, const std::string& installPath) {
  for (const UnreadFolder& folder : unread) {
    // Relies on the flag that VerifyInstall or VerifyContents set. A closed folder without release
    // files does not hold up the run.
    if (!folder.holdsRelease) continue;
    const std::string path = installPath + "/" + folder.path;
    Failure failure(PatchErrors::AccessDenied,
                    "Nothing is changed in the install {installPath}: {why}, so the release's files in it can be "
                    "neither looked at nor put right; its owner or root settles it by giving the folder back the "
                    "rights the install's other folders have (read and write for those who share the install), or "
                    "by removing it, and then running again",
                    installPath, folder.why);
    // Gives callers the folder's path as a field of its own, so that they need not take it out of
    // the message.
    failure.SetStringField(kRefusedFolderField, path);
    return failure;
  }
  return std::nullopt;
}

MaybeType<Failure, VerifyResult> Verify(const PatchLogger& logger, const RetryOptions& retry,
                                        PatchFileSystem* fileSystem, const VerifyOptions& request,
                                        const CancellationToken* token) {
  logger.Info("Verifying install {path}", request.installPath);
  // Lives for this one call; it borrows the file system, and VerifyInstall returns before it goes
  // out of scope.
  VerifyContext context;
  context.retry = retry;
  context.logger = PatchLogger::WithPrefix(logger, "Verification: ");
  context.fileSystem = fileSystem;
  return VerifyInstall(context, request, token);
}

}  // namespace Vell::PatchEngine
