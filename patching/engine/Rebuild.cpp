#include "patching/engine/Rebuild.h"

#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "base/Paths.h"
#include "patching/formats/InstallPaths.h"
#include "patching/progress/PatchErrors.h"

namespace Vell::PatchEngine {

namespace {

using ChunkRecords = std::vector<PatchDatabase::ChunkRecord>;

// A rebuild waits for each cut this long at a time, so that a cancellation is seen soon
// even while a large file is being cut.
constexpr auto kResultWaitSlice = std::chrono::milliseconds(100);

uint64_t PathId(const std::string& path) { return XXH64(path.data(), path.size(), 0); }

PatchChunker::ChunkingParameters ParametersOf(const ManifestChunkingParameterSet* set) {
  if (set == nullptr) return {0, 0, 0, 0};
  return {set->chunking_version(), set->min_chunk_size(), set->chunk_size(), set->max_chunk_size()};
}

std::vector<uint8_t> KeyOf(const ReleaseManifest& manifest, const ManifestFile& file) {
  if (file.key_id() == 0) return {};
  const ManifestKey* key = manifest.FindKey(file.key_id());
  if (key == nullptr || key->data() == nullptr) return {};
  return std::vector<uint8_t>(key->data()->begin(), key->data()->end());
}

// Deletes an install-relative file from disk. Paths come from a verification result or
// the database: one that could leave the install is not deleted but reported as a
// warning (nothing of the install can lie there, and its rows are dropped all the same),
// so a hostile or damaged row never reaches outside the install nor blocks a repair.
// Counts the file in options.filesDeleted once it is gone from the install.
MaybeType<Failure, void> DeleteInstallFile(const RepairContext& context, const RebuildOptions& options,
                                           const std::string& path, const char* failureContext,
                                           const CancellationToken* token) {
  MaybeType<Failure, std::string> joined = JoinInstallPath(options.installPath, path);
  if (joined.Failed()) {
    Failure refused = joined.TakeFailure();
    context.logger.Warn(refused.AddContext("Not deleting file {path}", path));
    return Ok();
  }
  MaybeType<Failure, bool> deleted = true;
  if (options.mayRemove) {
    // Judged where it is removed: the guard's own removal, retried as the delete is.
    deleted = RetryWithBackoff<bool>(context.retry, token, [&] { return options.mayRemove(path, false); });
  } else if (MaybeType<Failure, void> removed =
                 DeleteFileWithRetry(context.fileSystem, context.retry, joined.GetValue(), token);
             removed.Failed()) {
    deleted = removed.TakeFailure();
  }
  if (deleted.Failed()) return std::move(deleted.TakeFailure().AddContext(failureContext, joined.GetValue()));
  if (!deleted.GetValue()) {
    context.logger.LogVerbose1("Leaving file {path} where it is", path);
    return Ok();
  }
  if (options.filesDeleted != nullptr) ++*options.filesDeleted;
  return Ok();
}

MaybeType<Failure, void> DeleteRows(PatchDatabase& database, uint64_t pathId,
                                    const std::string& path, const char* chunksContext,
                                    const char* fileContext) {
  MaybeType<Failure, void> chunks = database.DeleteChunks(pathId, 0, PatchDatabase::kWholeFile);
  if (chunks.Failed()) return std::move(chunks.TakeFailure().AddContext(chunksContext, path));
  MaybeType<Failure, void> file = database.DeleteFile(pathId);
  if (file.Failed()) return std::move(file.TakeFailure().AddContext(fileContext, path));
  return Ok();
}

// Waits for a cut in slices, failing with Cancelled once the token is.
MaybeType<Failure, void> WaitForResult(const ResultFuture<ChunkRecords>& result,
                                       const CancellationToken* token) {
  while (result.WaitFor(std::chrono::duration_cast<std::chrono::nanoseconds>(kResultWaitSlice)) !=
         kWaitReady) {
    if (token != nullptr && token->IsCancelled()) return MakeCancelledFailure();
  }
  return Ok();
}

// The files row of a file that was cut, as `status` shows it. `releasePermissions`: the
// file has been given the release's permissions.
PatchDatabase::FileRecord FileRow(const RechunkItem& item, const FileStatus& status, bool releasePermissions) {
  PatchDatabase::FileRecord row;
  row.pathId = item.pathId;
  row.path = item.entry->path;
  row.size = status.size;
  row.timestamp = status.lastWriteTime;
  row.permissions = releasePermissions ? (item.manifestFile->permissions() != 0 ? kPermissionExecutable : 0)
                                       : status.permissions & kPermissionExecutable;
  row.symlink = status.symlinkTarget;
  if (row.symlink.empty()) {
    const PatchChunker::ChunkingParameters parameters = ParametersOf(item.parameterSet);
    row.chunkingVersion = parameters.version;
    row.minChunkSize = parameters.minimumSize;
    row.chunkSize = parameters.averageSize;
    row.maxChunkSize = parameters.maximumSize;
    row.type = item.manifestFile->type();
  }
  return row;
}

// Records a file that was cut: its files row, then its chunk rows.
MaybeType<Failure, void> RecordFile(PatchDatabase& database, const RechunkItem& item, const ChunkRecords& records,
                                    bool releasePermissions) {
  const std::string& path = item.entry->path;
  MaybeType<Failure, void> put = database.PutFile(FileRow(item, item.entry->status, releasePermissions));
  if (put.Failed()) return std::move(put.TakeFailure().AddContext("Error recording rechunked file {path}", path));
  MaybeType<Failure, void> chunks = database.PutChunks(records);
  if (chunks.Failed()) {
    return std::move(chunks.TakeFailure().AddContext("Error recording chunks for rechunked file {path}", path));
  }
  return Ok();
}

// A file cut whose permissions could not be changed in place, and the copy that is to
// replace it (empty until made).
struct Replacement {
  const RechunkItem* item = nullptr;
  std::string joined;
  std::string copy;
};

// Makes the copy of `replacement`'s file beside it: a new file of this account's with the
// file's bytes and a fresh install's permissions, not yet flushed. The file must still be
// as it was cut (its size and time): otherwise its rows would not describe the copy.
MaybeType<Failure, void> MakeCopy(const RepairContext& context, Replacement& replacement,
                                  const CancellationToken* token) {
  PatchFileSystem& fileSystem = *context.fileSystem;
  const RechunkItem& item = *replacement.item;
  const FileStatus& cut = item.entry->status;
  MaybeType<Failure, PatchFileSystem::TemporaryFile> made =
      fileSystem.CreateTemporaryFile(Paths::GetParentPath(replacement.joined));
  if (made.Failed()) return made.TakeFailure().AddContext("Error making a copy beside it");
  replacement.copy = made->path;
  MaybeType<Failure, void> copied = Ok();
  MaybeType<Failure, FileHandle> source = fileSystem.OpenForReading(replacement.joined);
  if (source.Failed()) copied = source.TakeFailure().AddContext("Error opening it");
  constexpr uint64_t kPiece = 4 << 20;
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(cut.size, kPiece)));
  for (uint64_t done = 0; copied.Succeeded() && done < cut.size;) {
    if (token != nullptr && token->IsCancelled()) {
      copied = MakeCancelledFailure();
      break;
    }
    const uint64_t piece = std::min(cut.size - done, kPiece);
    copied = fileSystem.Read(source.GetValue(), done, buffer.data(), piece);
    if (copied.Failed()) {
      copied = copied.TakeFailure().AddContext("Error reading it");
      break;
    }
    copied = fileSystem.Write(made->handle, done, buffer.data(), piece);
    if (copied.Failed()) copied = copied.TakeFailure().AddContext("Error writing its copy");
    done += piece;
  }
  if (source.Succeeded()) fileSystem.Close(source.GetValue());
  fileSystem.Close(made->handle);
  if (copied.Succeeded()) {
    MaybeType<Failure, FileStatus> now = fileSystem.GetStatus(replacement.joined);
    if (now.Failed()) {
      copied = now.TakeFailure().AddContext("Error looking at it again");
    } else if (now->size != cut.size || now->lastWriteTime != cut.lastWriteTime) {
      copied = Failure(PatchErrors::CorruptData, "It changed while it was read");
    }
  }
  if (copied.Succeeded()) {
    copied = fileSystem.SetPermissionsAsNew(replacement.copy,
                                            item.manifestFile->permissions() != 0 ? kPermissionExecutable : 0);
  }
  if (copied.Failed()) {
    (void)fileSystem.Delete(replacement.copy);
    replacement.copy.clear();
  }
  return copied;
}

// Replaces each file of `replacements` that may be replaced by its copy: every copy is
// made, then all are flushed in one flush of their volume, then each is renamed over its
// file and the file's row says what the copy is. What cannot be replaced keeps its own
// permissions and its row, and is named in `otherPermissions`.
MaybeType<Failure, void> ReplaceFiles(const RepairContext& context, const RebuildOptions& options,
                                      std::vector<Replacement>& replacements, const CancellationToken* token) {
  const auto Keep = [&](const std::string& path, Failure why) {
    if (options.otherPermissions != nullptr) options.otherPermissions->push_back(path + " (" + why.GetMessage() + ")");
    context.logger.Warn(why.AddContext("Error giving file {path} the release's permissions", path));
  };
  std::vector<Replacement*> made;
  for (Replacement& replacement : replacements) {
    const std::string& path = replacement.item->entry->path;
    MaybeType<Failure, void> copied = MakeCopy(context, replacement, token);
    if (copied.Failed()) {
      if (copied.GetFailure().GetCode() == PatchErrors::Cancelled) break;
      Keep(path, copied.TakeFailure().AddContext("Error replacing it by a copy with them"));
      continue;
    }
    made.push_back(&replacement);
  }
  const auto RemoveCopies = [&] {
    for (Replacement* replacement : made) {
      if (!replacement->copy.empty()) (void)context.fileSystem->Delete(replacement->copy);
    }
  };
  if (token != nullptr && token->IsCancelled()) {
    RemoveCopies();
    return MakeCancelledFailure();
  }
  if (made.empty()) return Ok();
  // The copies' bytes on the disk before any of them takes a file's place.
  MaybeType<Failure, void> synced = context.fileSystem->SyncVolume(options.installPath);
  if (synced.Failed()) {
    RemoveCopies();
    return synced.TakeFailure().AddContext("Error flushing the copies of files to be given the release's permissions");
  }
  for (Replacement* replacement : made) {
    const RechunkItem& item = *replacement->item;
    const std::string& path = item.entry->path;
    MaybeType<Failure, bool> renamed = true;
    if (options.mayReplace) {
      renamed = options.mayReplace(replacement->copy, replacement->joined);
    } else if (MaybeType<Failure, void> put = context.fileSystem->Rename(replacement->copy, replacement->joined);
               put.Failed()) {
      renamed = put.TakeFailure();
    }
    if (renamed.Failed() || !renamed.GetValue()) {
      (void)context.fileSystem->Delete(replacement->copy);
      replacement->copy.clear();
      Keep(path, renamed.Failed()
                     ? renamed.TakeFailure().AddContext("Error putting its copy in its place")
                     : Failure(PatchErrors::AccessDenied,
                               "this account may not change its permissions (another account's file, or one with a "
                               "second name), and those who may write the folders that hold it could not have "
                               "replaced it"));
      continue;
    }
    replacement->copy.clear();
    context.logger.LogVerbose1("Replaced file {path} by a copy with the release's permissions", path);
    MaybeType<Failure, FileStatus> status = context.fileSystem->GetStatus(replacement->joined);
    if (status.Failed()) {
      RemoveCopies();
      return status.TakeFailure().AddContext("Error getting file timestamp of {path}", path);
    }
    MaybeType<Failure, void> put = options.database->PutFile(FileRow(item, status.GetValue(), true));
    if (put.Failed()) {
      RemoveCopies();
      return std::move(put.TakeFailure().AddContext("Error recording rechunked file {path}", path));
    }
  }
  return Ok();
}

}  // namespace

SubmitRechunkFunction BindRechunker(Rechunker& rechunker) {
  return [&rechunker](const std::string& path, const PatchChunker::ChunkingParameters& parameters,
                      uint8_t formatId, const std::vector<uint8_t>& key) {
    return CheckChunkingParameters(rechunker, path, parameters, formatId, key);
  };
}

RechunkPlan MarkUnsupportedFiles(const RepairContext& context, const RebuildOptions& options) {
  RechunkPlan plan;
  const VerifyResult& result = options.verifyResult;
  std::vector<const std::string*> candidates;
  for (const auto& [path, entry] : result.existingEntries) {
    if (entry.status.isDirectory) continue;
    plan.keptFiles.insert(&entry);
    if (options.full) candidates.push_back(&path);
  }
  if (!options.full) {
    for (const PatchDatabase::FileRecord& record : result.inconsistentFiles) candidates.push_back(&record.path);
    for (const std::string& path : result.extraFiles) candidates.push_back(&path);
  }

  for (const std::string* path : candidates) {
    const auto found = result.existingEntries.find(*path);
    if (found == result.existingEntries.end() || found->second.status.isDirectory) continue;
    const PatchFileSystem::DirectoryEntry* entry = &found->second;
    plan.keptFiles.erase(entry);
    const auto listed = result.manifestFiles.find(*path);
    if (listed == result.manifestFiles.end() || listed->second == nullptr) {
      plan.filesToDelete.push_back(entry);
      continue;
    }
    const ManifestFile* file = listed->second;
    const ManifestChunkingParameterSet* set =
        options.manifest == nullptr
            ? nullptr
            : options.manifest->FindChunkingParameterSet(file->chunking_parameter_set_id());
    const uint8_t version = set == nullptr ? 0 : set->chunking_version();
    if (version > 3) {
      context.logger.Info("Marking file {path} with unsupported chunking format version {version} for deletion",
                          *path, version);
      plan.filesToDelete.push_back(entry);
      continue;
    }
    plan.items.push_back(RechunkItem{PathId(*path), entry, file, set, {}, nullptr});
    plan.totalBytes += entry->status.size;
  }
  return plan;
}

MaybeType<Failure, void> RebuildDatabase(const RepairContext& context, RebuildOptions& options,
                                         const CancellationToken* token) {
  if (options.database == nullptr) {
    return Failure(PatchErrors::InvalidArgument, "Argument database can't be null");
  }
  if (options.manifest == nullptr) {
    return Failure(PatchErrors::InvalidArgument, "Argument manifest can't be null");
  }
  if (context.fileSystem == nullptr) {
    return Failure(PatchErrors::InvalidArgument, "Argument fileSystem can't be null");
  }
  if (!context.submit) return Failure(PatchErrors::InvalidArgument, "Argument submit can't be empty");
  MaybeType<Failure, void> rebuilt = Rechunk(context, options, token);
  if (rebuilt.Failed()) return std::move(rebuilt.TakeFailure().AddContext("Error rebuilding patch database"));
  return Ok();
}

MaybeType<Failure, void> Rechunk(const RepairContext& context, RebuildOptions& options,
                                 const CancellationToken* token) {
  RechunkPlan plan = MarkUnsupportedFiles(context, options);
  const VerifyResult& result = options.verifyResult;
  if (plan.items.empty() && plan.filesToDelete.empty() && result.missingFiles.empty() &&
      result.extraDirs.empty()) {
    return Ok();
  }
  PatchDatabase& database = *options.database;

  // The folders to remove: every folder on disk but those that hold something kept.
  std::set<std::string> directories;
  for (const auto& [path, entry] : result.existingEntries) {
    if (entry.status.isDirectory) directories.insert(path);
  }
  for (const PatchFileSystem::DirectoryEntry* kept : plan.keptFiles) KeepAncestors(kept->path, directories);
  // A folder this account may not read holds what it holds: it stays, and so do its folders.
  for (const UnreadFolder& folder : result.unreadFolders) {
    KeepAncestors(folder.path, directories);
    directories.erase(folder.path);
  }
  // The release's folders stay, though their files are not there yet: the update writes
  // them into these very folders.
  for (const std::string& folder : ReleaseFoldersOf(result.manifestFiles)) directories.erase(folder);
  for (const std::string& pattern : options.ignorePatterns) {
    if (!pattern.empty() && pattern.back() == '*') {
      KeepAncestors(pattern.substr(0, pattern.size() - 1), directories);
    } else {
      KeepAncestors(pattern, directories);
    }
  }

  if (options.beginRechunk) options.beginRechunk(plan.totalBytes, plan.items.size());

  // Everything is queued before the first result is awaited, so every worker is busy.
  for (RechunkItem& item : plan.items) {
    if (!item.entry->status.symlinkTarget.empty()) {
      Promise<ChunkRecords> linked = Promise<ChunkRecords>::MakeState();
      item.result = linked.GetFuture();
      linked.SetValue({});
      continue;
    }
    ResultFuture<ChunkRecords> cut = context.submit(item.entry->path, ParametersOf(item.parameterSet),
                                                    item.manifestFile->type(),
                                                    KeyOf(*options.manifest, *item.manifestFile));
    MaybeType<Failure, std::string> joined = JoinInstallPath(options.installPath, item.entry->path);
    if (joined.Failed()) {
      item.result = cut;
      continue;
    }
    // A file that was cut gets its permissions on the worker that cut it, as soon as it
    // is cut: one file's system calls at a time on this thread, which writes every row,
    // would hold the whole rebuild up. Everything it needs is its own copy: a rebuild
    // that fails returns while cuts still run.
    item.releasePermissions = std::make_shared<MaybeType<Failure, void>>(Ok());
    item.result = cut.Then([fileSystem = context.fileSystem, joined = joined.TakeValue(),
                            executable = item.manifestFile->permissions() != 0,
                            given = item.releasePermissions](MaybeType<Failure, ChunkRecords> records) {
      if (records.Succeeded()) *given = fileSystem->SetPermissionsAsNew(joined, executable ? kPermissionExecutable : 0);
      Promise<ChunkRecords> passed = Promise<ChunkRecords>::MakeState();
      passed.SetResult(std::move(records));
      return passed.GetFuture();
    });
  }

  std::vector<Replacement> replacements;
  for (RechunkItem& item : plan.items) {
    const std::string& path = item.entry->path;
    MaybeType<Failure, void> waited = WaitForResult(item.result, token);
    if (waited.Failed()) return waited;
    MaybeType<Failure, ChunkRecords> cut = item.result.Get();
    // A cut cancelled by the pool's shutdown says nothing about the file: deleting it as
    // a file that cannot be cut would empty the install, so the rebuild ends instead and
    // the file and its rows stay for the next one.
    if (cut.Failed() && cut.GetFailure().GetCode() == PatchErrors::Cancelled) {
      return std::move(cut.TakeFailure().AddContext("Error rechunking file {path}", path));
    }
    MaybeType<Failure, void> cleared = database.DeleteChunks(item.pathId, 0, PatchDatabase::kWholeFile);
    if (cleared.Failed()) {
      return std::move(cleared.TakeFailure().AddContext("Error removing chunks for rechunked file {path}", path));
    }
    if (cut.Succeeded()) {
      // (Set before the cut's result was handed on.)
      const bool releasePermissions = item.releasePermissions != nullptr && item.releasePermissions->Succeeded();
      MaybeType<Failure, void> recorded = RecordFile(database, item, cut.GetValue(), releasePermissions);
      if (recorded.Failed()) return recorded;
      KeepAncestors(path, directories);
      if (item.releasePermissions == nullptr || releasePermissions) continue;
      Failure refused = item.releasePermissions->GetFailure();
      MaybeType<Failure, std::string> joined = JoinInstallPath(options.installPath, path);
      if (refused.GetCode() == PatchErrors::AccessDenied && !IsWriteRefusal(refused) && joined.Succeeded()) {
        // Not this account's to change in place: replaced below, where that is allowed. (In
        // a folder nothing may be written into, no copy may be made either.)
        replacements.push_back({&item, joined.TakeValue(), {}});
        continue;
      }
      if (options.otherPermissions != nullptr) {
        options.otherPermissions->push_back(path + " (" + refused.GetMessage() + ")");
      }
      context.logger.Warn(refused.AddContext("Error giving file {path} the release's permissions", path));
      continue;
    }
    Failure failure = cut.TakeFailure();
    context.logger.Warn(failure.AddContext("Error rechunking file {path}", path));
    MaybeType<Failure, void> dropped = database.DeleteFile(item.pathId);
    if (dropped.Failed()) {
      return std::move(dropped.TakeFailure().AddContext("Error removing rechunked file {path} from database", path));
    }
    context.logger.LogVerbose1("Deleting file {path} that failed rechunking from disk", path);
    MaybeType<Failure, void> deleted =
        DeleteInstallFile(context, options, path, "Error deleting rechunked file {path}", token);
    if (deleted.Failed()) return deleted;
  }
  MaybeType<Failure, void> replaced = ReplaceFiles(context, options, replacements, token);
  if (replaced.Failed()) return replaced;

  for (const PatchFileSystem::DirectoryEntry* entry : plan.filesToDelete) {
    context.logger.LogVerbose1("Deleting file {path} from disk", entry->path);
    MaybeType<Failure, void> dropped =
        DeleteRows(database, PathId(entry->path), entry->path, "Error removing chunks for extra file {path}",
                   "Error removing entry for extra file {path}");
    if (dropped.Failed()) return dropped;
    MaybeType<Failure, void> deleted =
        DeleteInstallFile(context, options, entry->path, "Error deleting extra file {path}", token);
    if (deleted.Failed()) return deleted;
  }

  for (const PatchDatabase::FileRecord& record : result.missingFiles) {
    context.logger.LogVerbose1("Deleting file {path} from database", record.path);
    MaybeType<Failure, void> dropped =
        DeleteRows(database, record.pathId, record.path, "Error removing chunks for missing file {path}",
                   "Error removing missing file {path} from database");
    if (dropped.Failed()) return dropped;
  }

  // Deepest first: in ascending order a folder comes before everything below it.
  for (auto directory = directories.rbegin(); directory != directories.rend(); ++directory) {
    context.logger.LogVerbose1("Deleting directory {path}", *directory);
    MaybeType<Failure, std::string> joined = JoinInstallPath(options.installPath, *directory);
    MaybeType<Failure, bool> removed = true;
    if (joined.Failed()) {
      removed = joined.TakeFailure();
    } else if (options.mayRemove) {
      removed = options.mayRemove(*directory, true);
    } else if (MaybeType<Failure, void> deleted = context.fileSystem->Delete(joined.GetValue()); deleted.Failed()) {
      removed = deleted.TakeFailure();
    }
    if (removed.Failed()) {
      Failure failure = removed.TakeFailure();
      context.logger.Warn(failure.AddContext("Error removing empty directory {path}", *directory));
    } else if (!removed.GetValue()) {
      context.logger.LogVerbose1("Leaving directory {path} where it is", *directory);
    }
  }
  return Ok();
}

MaybeType<Failure, void> DeleteFileWithRetry(PatchFileSystem* fileSystem, const RetryOptions& retry,
                                             const std::string& path,
                                             const CancellationToken* token) {
  // A failing question is no answer: the delete is tried anyway.
  MaybeType<Failure, bool> exists = fileSystem->Exists(path);
  if (exists.Succeeded() && !exists.GetValue()) return Ok();
  return RetryWithBackoff<void>(retry, token, [&] { return fileSystem->Delete(path); });
}

MaybeType<Failure, void> VerifyAndRebuild(
    const RetryOptions& verifyRetry, const RetryOptions& rebuildRetry,
    const Rechunker::Options& rechunkerOptions, const PatchLogger& logger,
    PatchFileSystem* fileSystem, const VerifyOptions& verifyOptions, PatchDatabase* database,
    const ReleaseManifest* manifest,
    std::function<void(uint64_t totalBytes, uint64_t fileCount)> beginRechunk,
    const CancellationToken* token, TaskPool* shared,
    std::function<void(const VerifyResult& result)> findings, uint64_t* filesDeleted,
    RemovalGuard mayRemove, ReplacementGuard mayReplace, std::vector<std::string>* otherPermissions) {
  // Settings that start no worker would leave the rebuild waiting for ever.
  MaybeType<Failure, void> usable = Rechunker::CheckOptions(rechunkerOptions);
  if (usable.Failed()) return usable;

  // Declared in the reverse of their teardown: the rebuild options, then the repair
  // context whose submit refers to the pool, then the pool (its workers stopped and
  // joined), then the verification.
  const VerifyContext verifyContext{verifyRetry, PatchLogger::WithPrefix(logger, "Verification: "),
                                    fileSystem};
  VerifyOptions request = verifyOptions;
  request.database = database;
  request.manifest = manifest;
  MaybeType<Failure, VerifyResult> verified = VerifyInstall(verifyContext, request, token);
  if (verified.Failed()) {
    return std::move(verified.TakeFailure().AddContext("Error verifying install at {path}", request.installPath));
  }
  if (findings) findings(verified.GetValue());
  // A folder of the release that this account may not read: nothing is changed.
  if (std::optional<Failure> unread = UnreadReleaseFolder(verified->unreadFolders, request.installPath)) {
    return std::move(*unread);
  }
  Rechunker rechunker(rechunkerOptions, PatchLogger::WithPrefix(logger, "Rechunk: "), request.installPath,
                      fileSystem, shared);
  // Without a worker every cut would fail and the rebuild would delete every file.
  MaybeType<Failure, void> started = rechunker.Started();
  if (started.Failed()) return started;
  const RepairContext context{rebuildRetry, PatchLogger::WithPrefix(logger, "Repair: "), fileSystem,
                              BindRechunker(rechunker)};
  RebuildOptions rebuild{request.installPath,    database,       manifest,    verified.TakeValue(),
                         request.ignorePatterns, /*full=*/true, std::move(beginRechunk), filesDeleted,
                         std::move(mayRemove),   std::move(mayReplace), otherPermissions};

  const auto start = std::chrono::steady_clock::now();
  MaybeType<Failure, void> rebuilt = RebuildDatabase(context, rebuild, token);
  if (rebuilt.Failed()) return rebuilt;
  const int64_t nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  logger.Info("Repair completed in {duration:.1f} secs", static_cast<double>(nanoseconds) * 1e-9);
  return Ok();
}

}  // namespace Vell::PatchEngine
