// Updater: brings an install to the release of a loaded manifest.
//
// UpdateOrRepair is what a patch run calls. It runs Update, which verifies the install
// against its patch database, repairs the files that verification found wrong (a partial
// repair: only their database rows are rebuilt from disk), plans the work against the
// manifest (PatchPlanner) and has the plan executor write it (PatchExecutor) with a chunk
// cache of its own. When an update fails for a reason that a rebuild of the database may
// cure (any code but cancellation, a full disk, a locked file and the download and name
// resolution failures), UpdateOrRepair verifies again and rebuilds every file's rows (a
// full repair), then still returns the update's failure: the next run plans afresh.
//
// The updater keeps copies of its settings, its logger, the chunk source chain and the
// rechunk submit callback; the file system, the database and manifest of each context,
// and what the chunk source and submit callback reach (the run's chunk downloader, seed
// downloaders and rechunker) are not owned and must outlive every call. Calls run on the
// caller's thread and block it; the executor's hashing and the rechunker run on the
// run's shared pool (or threads of their own). One call at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/CancellationToken.h"
#include "base/MaybeType.h"
#include "patching/download/ChunkSource.h"
#include "patching/download/TaskPool.h"
#include "patching/engine/ChunkCache.h"
#include "patching/engine/InstallVerification.h"
#include "patching/engine/PatchExecutor.h"
#include "patching/engine/PatchPlan.h"
#include "patching/engine/PatchPlanner.h"
#include "patching/engine/Rebuild.h"
#include "patching/formats/PatchDatabase.h"
#include "base/PatchFileSystem.h"
#include "patching/formats/ReleaseManifest.h"
#include "patching/formats/RetryWithBackoff.h"
#include "patching/progress/PatchLogger.h"

namespace Vell::PatchEngine {

// What verification found: the numbers of its kinds of finding. A file on disk that the
// database does not record is extra only when the release does not list it either (else
// it is unrecorded: a repair reads it and records it, as after a lost database), and a
// folder only when it holds no file the release lists; without a manifest every such
// file and folder is extra. So the extra files and folders are those a run removes from
// the install's own folder, and leaves in another. A file that the release only cuts
// otherwise than the database records it (VerifyResult::recutFiles) is no difference of
// the install: it is counted apart, not among the changed ones nor in Total.
struct VerifyFindings {
  uint64_t missingFiles = 0;
  uint64_t inconsistentFiles = 0;
  uint64_t extraFiles = 0;
  uint64_t extraDirectories = 0;
  uint64_t unrecordedFiles = 0;
  uint64_t recutFiles = 0;
  // Files a reading of the install's contents could not read: not known to be the release's.
  uint64_t unreadFiles = 0;
  // Folders this account may not read that hold files of the database or the release
  // (UnreadFolder::holdsRelease): what they hold is not known to be the release's. (One
  // that holds none is among the extra folders.)
  uint64_t unreadFolders = 0;

  static VerifyFindings Of(const VerifyResult& result);
  uint64_t Total() const {
    return missingFiles + inconsistentFiles + extraFiles + extraDirectories + unrecordedFiles + unreadFiles +
           unreadFolders;
  }
};

// What an update did, filled as it goes (so also by one that failed).
struct UpdateReport {
  VerifyFindings findings;      // of the verification before planning
  bool repaired = false;        // a partial or full repair ran
  PatchExecutor::Report executed;
  uint64_t repairFilesDeleted = 0;  // files the repairs deleted from disk (not listed, or not cut)
  // Folders the release does not list that this account may not read, install-relative:
  // they stay where they are.
  std::vector<std::string> unreadFolders;
  // Files the repairs left with other permissions than a fresh install's, as "<path> (<why>)".
  std::vector<std::string> otherPermissions;
  uint64_t plannedFiles = 0;    // files the plan writes (0 when up to date)
  // The bytes the plan writes into the files (PatchPlan::BytesWritten); none before a
  // plan was made.
  std::optional<uint64_t> plannedBytes;
  // Seconds per step.
  double verifySeconds = 0;
  double repairSeconds = 0;
  double planSeconds = 0;
  double executeSeconds = 0;
};

// One update, filled by the run.
struct UpdateContext {
  PatchDatabase* database = nullptr;          // not owned
  const ReleaseManifest* manifest = nullptr;  // not owned
  std::string installPath;
  std::set<std::string> installTags;
  std::set<std::string> updateTags;  // within installTags
  // Handed to verification unchanged.
  std::vector<std::string> ignorePatterns;
  bool onlyKnownPaths = false;
  // Files the plan writes beside themselves and renames into place (PatchPlan::FilePlan::
  // replaceWhole), install-relative; and the observer of those replacements.
  std::vector<std::string> replaceWhole;
  PatchExecutor::ReplaceObserver onReplaceStep;
  // Allows the partial repair after a failed verification and the full repair after a
  // failed update.
  bool allowRepair = true;
  // Asked before each removal from disk, by the repairs and the executor; empty: every
  // removal is made.
  RemovalGuard mayRemove;
  // Asked by the repairs before a file is replaced to give it a fresh install's
  // permissions (RebuildOptions::mayReplace), and by the executor before a file replaced
  // whole takes its copy (PatchExecutor::SetReplacementGuard); empty: every such file is.
  ReplacementGuard mayReplace;
  // Called once before the plan is executed with the bytes to take from existing copies,
  // to write and to download; may be empty.
  std::function<void(uint64_t& existing, uint64_t& written, uint64_t& downloaded)> onBeginUpdate;
  // Announces a repair's rechunking; may be empty.
  std::function<void(uint64_t totalBytes, uint64_t fileCount)> onBeginRechunk;
  // Receives what the update did; may be null.
  UpdateReport* report = nullptr;
};

class Updater {
 public:
  struct Options {
    PatchExecutor::Options executor;
    // Slices of 16 MiB: the executor's window holds several, so downloads run ahead of
    // the slice being written.
    PatchPlanner::Options planner{16ull << 20, 255};
    RetryOptions repairRetry;  // the repair context's file operations
    RetryOptions fileRetry;
    RetryOptions verifyRetry;  // listing the install folder
    ChunkCache::Options chunkCache;
  };

  // The executor's hashing runs on `shared` when given (it must outlive the updater);
  // its slices count in `window` when given (PatchExecutor.h).
  Updater(const Options& settings, PatchLogger logger, PatchFileSystem* fileSystem,
          ChunkSource chunkSource, SubmitRechunkFunction submit, TaskPool* shared = nullptr,
          std::shared_ptr<DownloadWindow> window = nullptr);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Update, and a full repair after a failure that a repair may cure (see above); either
  // stops before it changes anything where its verification finds a folder of the release
  // that this account may not read (UnreadReleaseFolder). A null database or manifest fails
  // with InvalidArgument before anything else.
  MaybeType<Failure, void> UpdateOrRepair(const UpdateContext& context, const CancellationToken* token);

  // Verify (and repair what it finds, when allowed), plan, execute. An install that
  // already matches logs "Product install at {path} is up-to-date" and succeeds without
  // creating a chunk cache.
  MaybeType<Failure, void> Update(const UpdateContext& context, const CancellationToken* token);

  // Verification of the context's install with the settings' verify retry.
  MaybeType<Failure, VerifyResult> Verify(const UpdateContext& context, const CancellationToken* token) const;

  // Rebuilds the database rows of the files `verifyResult` names (full false) or of every
  // file (full true) from the files on disk. The rebuild's failure is returned unchanged.
  MaybeType<Failure, void> Repair(const UpdateContext& context, VerifyResult verifyResult, bool full,
                                  const CancellationToken* token);

  // Settings that could never finish an update (a hasher pool of {0, 0}) fail with
  // InvalidArgument.
  static MaybeType<Failure, void> CheckOptions(const Options& settings);

  const Options& GetSettings() const { return settings_; }

 private:
  const Options settings_;
  const PatchLogger logger_;
  const std::unique_ptr<PatchLogger> eventLogger_;
  PatchFileSystem* const fileSystem_;
  const RetryOptions retry_;
  const ChunkSource chunkSource_;
  const SubmitRechunkFunction submit_;
  TaskPool* const shared_;
  const std::shared_ptr<DownloadWindow> window_;
};

// Whether an update that failed with `code` goes on to a full repair: every code but
// Cancelled, NoDiskSpace, the downloader's codes, DownloadedCorruptData,
// AddressResolution and FileLocked, which a rebuild of the database cannot cure.
bool FailureCallsForFullRepair(int32_t code);

// Marks the plan's files that `replaceWhole` names. A release that also holds a file
// where such a file's copy would be built fails with InvalidArgument.
MaybeType<Failure, void> MarkWholeReplacements(const ReleaseManifest& manifest,
                                               const std::vector<std::string>& replaceWhole, PatchPlan& plan);

// The three byte totals of `plan` handed to context.onBeginUpdate: bytes written (every
// slice), bytes copied from existing copies (chunks with a source, and cached chunks not
// downloaded), bytes downloaded (compressed sizes of the chunks to download the manifest
// lists).
void ComputeUpdateTotals(const UpdateContext& context, const PatchPlan& plan);

}  // namespace Vell::PatchEngine
