// Rebuild of an install's patch database from the files on disk, and the repair run mode
// built on it.
//
// When the database no longer describes the disk, the rebuild makes it tell the truth
// again instead of downloading everything: each file on disk that the release manifest
// lists is cut into chunks again on the Rechunker pool (Rechunker.h), given the
// permissions a fresh install gives it (PatchFileSystem::SetPermissionsAsNew; a file whose
// permissions cannot be changed in place is replaced by a copy that has them, where
// RebuildOptions::mayReplace allows, the copies flushed together before they are renamed
// over the files), and its
// files row and chunk rows are written anew; a file that cannot be cut, that the manifest does not
// list, or whose chunking version is above 3 is deleted from disk and database; the rows
// of files missing on disk are removed; and the directories left without kept content
// are removed, deepest first (never a folder this account may not read, nor one that holds
// it). A full rebuild cuts every file on disk, a partial one only the files verification
// found inconsistent or extra.
//
// Every path deleted comes from a verification result or the database and is checked
// with CheckInstallRelativePath (patching/formats/InstallPaths.h) before it is joined to
// the install folder: a path that could leave the install is never deleted (its rows
// are still dropped) and is reported as a warning.
//
// The rebuild runs on the calling thread and is the only writer of the database while it
// runs; only the cutting runs on the pool, and with it the permissions of each file cut. The database, manifest and file system are
// not owned. A failure ends the rebuild at once, leaving the files handled so far in
// their new state; running it again continues from the disk as it then is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/CancellationToken.h"
#include "base/MaybeType.h"
#include "base/Promise.h"
#include "patching/engine/InstallVerification.h"
#include "patching/engine/PatchPlan.h"
#include "patching/engine/Rechunker.h"
#include "patching/formats/PatchChunker.h"
#include "patching/formats/PatchDatabase.h"
#include "base/PatchFileSystem.h"
#include "patching/formats/ReleaseManifest.h"
#include "patching/formats/RetryWithBackoff.h"
#include "patching/progress/PatchLogger.h"

namespace Vell::PatchEngine {

// Hands one file to the rechunker; bound to CheckChunkingParameters of a Rechunker.
using SubmitRechunkFunction = std::function<ResultFuture<std::vector<PatchDatabase::ChunkRecord>>(
    const std::string& path, const PatchChunker::ChunkingParameters& parameters, uint8_t formatId,
    const std::vector<uint8_t>& key)>;

// A SubmitRechunkFunction bound to CheckChunkingParameters of `rechunker`, which must
// outlive it.
SubmitRechunkFunction BindRechunker(Rechunker& rechunker);

// What the rebuild runs on.
struct RepairContext {
  RetryOptions retry;  // for deleting files
  PatchLogger logger;  // the run's logger with the prefix "Repair: "
  PatchFileSystem* fileSystem = nullptr;  // not owned
  SubmitRechunkFunction submit;
};

struct RebuildOptions {
  std::string installPath;
  PatchDatabase* database = nullptr;          // not owned; must not be null
  const ReleaseManifest* manifest = nullptr;  // not owned; must not be null
  VerifyResult verifyResult;                  // moved in
  std::vector<std::string> ignorePatterns;    // as VerifyOptions::ignorePatterns
  bool full = false;  // true: cut every file on disk; false: the inconsistent and extra ones
  std::function<void(uint64_t totalBytes, uint64_t fileCount)> beginRechunk;  // may be empty
  // When given, raised by one for each file the rebuild deletes from disk.
  uint64_t* filesDeleted = nullptr;
  // Asked before each removal from disk: a file or folder it answers false for stays
  // where it is, and only its rows go. Empty: every one goes.
  RemovalGuard mayRemove;
  // Puts the copy, with a fresh install's permissions, of each file cut whose permissions
  // cannot be changed in place (another account's file, or one with a second name) in its
  // place where the others who may write the folders on its way could have replaced it
  // themselves. Empty: every such file is replaced.
  ReplacementGuard mayReplace;
  // When given, receives each file that keeps other permissions than a fresh install's,
  // as "<path> (<why>)".
  std::vector<std::string>* otherPermissions = nullptr;
};

// One file to cut again.
struct RechunkItem {
  uint64_t pathId = 0;  // XXH64 (seed 0) of the path
  const PatchFileSystem::DirectoryEntry* entry = nullptr;  // into verifyResult.existingEntries
  const ManifestFile* manifestFile = nullptr;
  const ManifestChunkingParameterSet* parameterSet = nullptr;  // null: every parameter 0
  ResultFuture<std::vector<PatchDatabase::ChunkRecord>> result;  // empty until submitted
  // Whether the file, once cut, was given the permissions of a fresh install, or why not:
  // set on the worker that cut it before `result` completes; null for a file that gets
  // none (a link).
  std::shared_ptr<MaybeType<Failure, void>> releasePermissions;
};

// What a rebuild does to the files on disk.
struct RechunkPlan {
  std::vector<RechunkItem> items;  // in candidate order
  uint64_t totalBytes = 0;         // sum of the items' sizes on disk
  // Files to delete from disk and database (not listed, or an unsupported version).
  std::vector<const PatchFileSystem::DirectoryEntry*> filesToDelete;
  // Files on disk the rebuild leaves alone; their folders are kept.
  std::unordered_set<const PatchFileSystem::DirectoryEntry*> keptFiles;
};

// Plans the rebuild over options.verifyResult (which must outlive the plan): the
// candidates are every file on disk (full) or the inconsistent files then the extra
// files (partial); a candidate the manifest does not list, or whose chunking version is
// above 3 (logged "Marking file {path} with unsupported chunking format version
// {version} for deletion"), is to be deleted; the rest are items. A candidate with no
// entry on disk (an inconsistent file that verification found to be a directory, or a
// result not made by VerifyInstall) has nothing to cut or delete: it is skipped here and
// its rows are left to the next verification.
RechunkPlan MarkUnsupportedFiles(const RepairContext& context, const RebuildOptions& options);

// Checks the arguments (code 13 "Argument database can't be null", then "Argument
// manifest can't be null") and runs Rechunk; a failure gains the context "Error
// rebuilding patch database".
MaybeType<Failure, void> RebuildDatabase(const RepairContext& context, RebuildOptions& options,
                                         const CancellationToken* token);

// The rebuild (see above). Nothing to cut, delete or drop succeeds at once without a log
// line, progress call or change. A cancelled token ends the wait for a cut within about
// 100 ms with code 1 "Cancelled".
MaybeType<Failure, void> Rechunk(const RepairContext& context, RebuildOptions& options,
                                 const CancellationToken* token);

// Deletes the file at `path` when it is there: succeeds when it is not (a failing
// existence check is ignored and the delete tried), and retries the delete with `retry`
// and `token`.
MaybeType<Failure, void> DeleteFileWithRetry(PatchFileSystem* fileSystem, const RetryOptions& retry,
                                             const std::string& path,
                                             const CancellationToken* token);

// The repair run mode: checks the rechunker settings (code 13 before any thread starts),
// verifies the install (a failure gains "Error verifying install at {path}"; findings
// are no failure, but a folder of the release that this account may not read stops it
// there, UnreadReleaseFolder) with `logger` prefixed "Verification: ", then runs a full
// RebuildDatabase on a Rechunker of `rechunkerOptions` (logger "Rechunk: ") with a repair
// context of `rebuildRetry` (logger "Repair: "), and logs "Repair completed in
// {duration:.1f} secs" on `logger`. verifyOptions' database and manifest are replaced by
// `database` and `manifest`. The rechunker runs on `shared` when given, and is stopped
// before this returns. `findings`, when given, receives what the verification found;
// `filesDeleted`, when given, counts the files the rebuild deletes, `mayRemove` allows
// each removal, `mayReplace` each replacement, and `otherPermissions` receives what keeps
// other permissions than a fresh install's (RebuildOptions).
MaybeType<Failure, void> VerifyAndRebuild(
    const RetryOptions& verifyRetry, const RetryOptions& rebuildRetry,
    const Rechunker::Options& rechunkerOptions, const PatchLogger& logger,
    PatchFileSystem* fileSystem, const VerifyOptions& verifyOptions, PatchDatabase* database,
    const ReleaseManifest* manifest,
    std::function<void(uint64_t totalBytes, uint64_t fileCount)> beginRechunk,
    const CancellationToken* token, TaskPool* shared = nullptr,
    std::function<void(const VerifyResult& result)> findings = {}, uint64_t* filesDeleted = nullptr,
    RemovalGuard mayRemove = {}, ReplacementGuard mayReplace = {},
    std::vector<std::string>* otherPermissions = nullptr);

}  // namespace Vell::PatchEngine
