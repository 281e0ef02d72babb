#include "patching/engine/InstallVerification.h"

#include <chrono>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/platform/TimeText.h"
#include "patching/progress/PatchErrors.h"

namespace Vell::PatchEngine {

namespace {

using DirectoryEntry = PatchFileSystem::DirectoryEntry;

std::string KindText(const std::string& symlinkTarget) {
  return symlinkTarget.empty() ? std::string("regular file") : "symlink to " + symlinkTarget;
}

std::string TimeText(uint64_t fileTime) {
  const auto since1970 = FileTimeToSystemTime(fileTime).time_since_epoch();
  return FormatIso8601(std::chrono::duration_cast<std::chrono::seconds>(since1970).count());
}

// The chunk rows of a file lie in order without overlap and inside its size; gaps and a
// short last row are accepted.
MaybeType<Failure, void> CheckChunkRows(PatchDatabase& database,
                                        const PatchDatabase::FileRecord& record) {
  uint64_t expected = 0;
  return database.EnumerateChunks(
      record.pathId, 0, PatchDatabase::kWholeFile,
      [&](const PatchDatabase::ChunkRecord& row) -> MaybeType<Failure, void> {
        if (row.offset < expected) return Failure("Overlapping chunk at offset {offset}", row.offset);
        if (row.offset > record.size || row.size > record.size - row.offset) {
          return Failure("Too many chunks in database");
        }
        expected = row.offset + row.size;
        return Ok();
      });
}

bool ChunkingDiffers(const ReleaseManifest& manifest, const ManifestFile& file,
                     const PatchDatabase::FileRecord& record) {
  const ManifestChunkingParameterSet* set =
      manifest.FindChunkingParameterSet(file.chunking_parameter_set_id());
  if (set == nullptr || set->chunking_version() > 3) return false;
  return record.type != file.type() || record.chunkingVersion != set->chunking_version() ||
         record.minChunkSize != set->min_chunk_size() || record.chunkSize != set->chunk_size() ||
         record.maxChunkSize != set->max_chunk_size();
}

}  // namespace

void KeepAncestors(const std::string& path, std::set<std::string>& directories) {
  for (size_t cut = path.rfind('/'); cut != std::string::npos && cut != 0;
       cut = path.rfind('/', cut - 1)) {
    if (directories.erase(path.substr(0, cut)) == 0) return;
  }
}

bool MatchesIgnorePattern(const std::string& path, const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    if (!pattern.empty() && pattern.back() == '*') {
      if (std::string_view(path).starts_with(std::string_view(pattern).substr(0, pattern.size() - 1))) {
        return true;
      }
    } else if (path.starts_with(pattern) &&
               (path.size() == pattern.size() || path[pattern.size()] == '/')) {
      return true;
    }
  }
  return false;
}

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
  const bool onlyKnown = options.onlyKnownPaths && manifest != nullptr;
  VerifyResult result;
  std::unordered_set<std::string> knownPaths;
  std::set<std::string> diskDirectories;
  std::map<std::string, PatchDatabase::FileRecord> databaseFiles;

  if (manifest != nullptr) {
    const uint64_t tagMask = manifest->GetTagMask(options.installTags);
    for (const ManifestFile* file : manifest->GetFiles()) {
      std::string path = manifest->GetFilePath(file);
      if (onlyKnown) knownPaths.insert(path);
      if (ReleaseManifest::FileMatchesTags(file, tagMask)) result.manifestFiles.emplace(std::move(path), file);
    }
    const auto* directories = manifest->GetRoot()->directories();
    if (onlyKnown && directories != nullptr) {
      for (const ManifestDirectory* directory : *directories) {
        std::string path;
        manifest->AppendDirectoryPathText(directory->id(), path);
        knownPaths.insert(std::move(path));
      }
    }
  }

  MaybeType<Failure, void> enumerated =
      options.database->EnumerateFiles([&](const PatchDatabase::FileRecord& record) {
        if (onlyKnown) knownPaths.insert(record.path);
        databaseFiles.emplace(record.path, record);
        return Ok();
      });
  if (enumerated.Failed()) {
    return enumerated.TakeFailure().AddContext("Error enumerating files in database");
  }

  // Only "not found" skips the listing; any other doubt is settled by the listing itself.
  MaybeType<Failure, bool> exists = context.fileSystem->Exists(options.installPath);
  if (exists.Failed() || exists.GetValue()) {
    MaybeType<Failure, std::vector<DirectoryEntry>> listed =
        RetryWithBackoff<std::vector<DirectoryEntry>>(context.retry, token, [&] {
          return context.fileSystem->ListDirectoryEntries(options.installPath, true, true, token);
        });
    if (listed.Failed()) {
      return listed.TakeFailure().AddContext("Error listing contents of install path");
    }
    for (DirectoryEntry& entry : listed.GetValue()) {
      const bool ignored = (onlyKnown && !knownPaths.contains(entry.path)) ||
                           MatchesIgnorePattern(entry.path, options.ignorePatterns);
      if (ignored) {
        KeepAncestors(entry.path, diskDirectories);
        continue;
      }
      if (entry.status.isDirectory) diskDirectories.insert(entry.path);
      std::string path = entry.path;
      result.existingEntries.emplace(std::move(path), std::move(entry));
    }
  }

  for (const auto& [path, record] : databaseFiles) {
    auto found = result.existingEntries.find(path);
    if (found == result.existingEntries.end()) {
      logger.Info("File {path} is missing", path);
      result.missingFiles.push_back(record);
      continue;
    }
    const FileStatus& status = found->second.status;
    if (status.isDirectory) {
      logger.Info("{path} is a directory instead of a file", path);
      result.missingFiles.push_back(record);
      continue;
    }
    KeepAncestors(path, diskDirectories);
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
    if (status.lastWriteTime != record.timestamp) {
      logger.Info("File {path} has a timestamp of {existingTime} instead of {expectedTime}", path,
                  TimeText(status.lastWriteTime), TimeText(record.timestamp));
      result.inconsistentFiles.push_back(record);
      continue;
    }
    MaybeType<Failure, void> rows = CheckChunkRows(*options.database, record);
    if (rows.Failed()) {
      logger.Log(0, rows.TakeFailure().AddContext("Error verifying consistency of chunks for file {path}", path));
      result.inconsistentFiles.push_back(record);
      continue;
    }
    auto target = result.manifestFiles.find(path);
    if (target != result.manifestFiles.end() && record.symlink.empty() &&
        record.chunkingVersion != 0 && ChunkingDiffers(*manifest, *target->second, record)) {
      logger.Info("File {path} has inconsistent chunking parameters", path);
      result.inconsistentFiles.push_back(record);
      result.recutFiles.push_back(path);
    }
  }

  for (const auto& [path, entry] : result.existingEntries) {
    if (entry.status.isDirectory || databaseFiles.contains(path)) continue;
    logger.Info("File {path} is not part of the install", path);
    result.extraFiles.push_back(path);
  }
  for (const std::string& path : diskDirectories) {
    logger.Info("Directory {path} is not part of the install", path);
    result.extraDirs.push_back(path);
  }
  return result;
}

MaybeType<Failure, VerifyResult> Verify(const PatchLogger& logger, const RetryOptions& retry,
                                        PatchFileSystem* fileSystem, const VerifyOptions& request,
                                        const CancellationToken* token) {
  logger.Info("Verifying install {path}", request.installPath);
  VerifyContext context;
  context.retry = retry;
  context.logger = PatchLogger::WithPrefix(logger, "Verification: ");
  context.fileSystem = fileSystem;
  return VerifyInstall(context, request, token);
}

}  // namespace Vell::PatchEngine
