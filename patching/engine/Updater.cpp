/*
 * Brings an install to a release: it verifies the files, repairs the database where they differ,
 * plans the change and executes the plan. Update runs these stages in sequence, each relying on
 * the one before, since the plan is made from the database that the repair has corrected.
 * UpdateOrRepair wraps Update and, for failures that FailureCallsForFullRepair accepts, follows
 * with a full repair while still returning the update's failure. Both record timings and results
 * in the caller's report when there is one.
 */
#include "patching/engine/Updater.h"

#include <chrono>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "patching/progress/PatchErrors.h"

namespace Vell::PatchEngine {

Updater::Updater(const Options& settings, PatchLogger logger, PatchFileSystem* fileSystem,
                 ChunkSource chunkSource, SubmitRechunkFunction submit, TaskPool* shared,
                 std::shared_ptr<DownloadWindow> window)
    : settings_(settings),
      logger_(std::move(logger)),
      eventLogger_(std::make_unique<PatchLogger>(logger_)),
      fileSystem_(fileSystem),
      retry_(settings.fileRetry),
      chunkSource_(std::move(chunkSource)),
      submit_(std::move(submit)),
      shared_(shared),
      window_(std::move(window)) {}

// Turns the verification's lists into separate counts, so that expected differences are not
// counted as damage.
VerifyFindings VerifyFindings::Of(const VerifyResult& result) {
  VerifyFindings findings;
  findings.missingFiles = result.missingFiles.size();
  findings.recutFiles = result.recutFiles.size();
  // The subtraction relies on recut files being listed among the inconsistent ones too; with 5
  // inconsistent files of which 2 are recut, 3 are counted here. A recut file missing from that
  // list would make the unsigned result wrong.
  findings.inconsistentFiles = result.inconsistentFiles.size() - result.recutFiles.size();
  for (const std::string& path : result.extraFiles) {
    // The conditional picks which counter to increase: an extra file that the manifest names is
    // merely unrecorded in the database, while other files are foreign to the release.
    ++(result.manifestFiles.contains(path) ? findings.unrecordedFiles : findings.extraFiles);
  }
  const std::set<std::string> releaseFolders = ReleaseFoldersOf(result.manifestFiles);
  for (const std::string& path : result.extraDirs) {
    // A folder that leads to release files belongs to the release, even if the verification lists
    // it as extra.
    if (!releaseFolders.contains(path)) ++findings.extraDirectories;
  }
  for (const UnreadFolder& folder : result.unreadFolders) {
    if (folder.holdsRelease) ++findings.unreadFolders;
  }
  return findings;
}

namespace {

// Seconds since `start`.
double Since(std::chrono::steady_clock::time_point start) {
  // The steady clock is used because it never runs backwards, so a change of the system time
  // cannot distort a measured duration.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

MaybeType<Failure, void> Updater::CheckOptions(const Options& settings) {
  MaybeType<Failure, uint32_t> hashers = CountWorkers(settings.executor.hasherPool);
  if (hashers.Failed()) return hashers.TakeFailure().AddContext("Invalid setting updater.executor.hasherPool");
  return Ok();
}

// Decides by failure code whether a failed update should lead to a full repair. The codes listed
// stand for conditions that reading the install again would not cure, such as a lost connection or
// a full disk. Codes not listed return true, so a new code leads to a full repair until it is
// added here.
bool FailureCallsForFullRepair(int32_t code) {
  switch (code) {
    case PatchErrors::Cancelled:
    case PatchErrors::NoDiskSpace:
    case PatchErrors::DownloaderConnection:
    case PatchErrors::DownloaderClientError:
    case PatchErrors::DownloaderServerError:
    case PatchErrors::DownloaderAuthorization:
    case PatchErrors::DownloadedCorruptData:
    case PatchErrors::AddressResolution:
    case PatchErrors::FileLocked:
      return false;
    default:
      return true;
  }
}

MaybeType<Failure, VerifyResult> Updater::Verify(const UpdateContext& context,
                                                 const CancellationToken* token) const {
  VerifyOptions options;
  options.installPath = context.installPath;
  options.database = context.database;
  options.manifest = context.manifest;
  options.installTags = context.installTags;
  options.ignorePatterns = context.ignorePatterns;
  options.onlyKnownPaths = context.onlyKnownPaths;
  // The qualified name is required: inside this class, a plain Verify would find the member
  // function, not the free one.
  return PatchEngine::Verify(logger_, settings_.verifyRetry, fileSystem_, options, token);
}

// Shared by both kinds of repair, with full telling them apart. The verification result is taken
// by value because it is moved on into the rebuild's options.
MaybeType<Failure, void> Updater::Repair(const UpdateContext& context, VerifyResult verifyResult, bool full,
                                         const CancellationToken* token) {
  logger_.Info("Performing {kind} of install at {path}", std::string(full ? "full repair" : "partial repair"),
               context.installPath);
  RepairContext repair;
  repair.retry = settings_.repairRetry;
  repair.logger = PatchLogger::WithPrefix(logger_, "Repair: ");
  repair.fileSystem = fileSystem_;
  repair.submit = submit_;
  RebuildOptions options;
  options.installPath = context.installPath;
  options.database = context.database;
  options.manifest = context.manifest;
  options.verifyResult = std::move(verifyResult);
  options.ignorePatterns = context.ignorePatterns;
  options.full = full;
  options.beginRechunk = context.onBeginRechunk;
  options.mayRemove = context.mayRemove;
  options.mayReplace = context.mayReplace;
  // These pointers let the rebuild write straight into the caller's report, which must therefore
  // live until the call returns. Without a report they keep their defaults.
  if (context.report != nullptr) {
    options.filesDeleted = &context.report->repairFilesDeleted;
    options.otherPermissions = &context.report->otherPermissions;
  }
  return RebuildDatabase(repair, options, token);
}

// Timings and executed counts are added to the report rather than assigned, so a report passed to
// several calls sums them; findings and plannedBytes hold the latest call's values.
MaybeType<Failure, void> Updater::Update(const UpdateContext& context, const CancellationToken* token) {
  // A local report stands in when the caller gives none, which spares the steps below a null
  // check.
  UpdateReport unused;
  UpdateReport& report = context.report != nullptr ? *context.report : unused;
  auto started = std::chrono::steady_clock::now();
  MaybeType<Failure, VerifyResult> verified = Verify(context, token);
  report.verifySeconds += Since(started);
  if (verified.Failed()) {
    return verified.TakeFailure().AddContext("Error verifying install at {path}", context.installPath);
  }
  VerifyResult& result = verified.GetValue();
  // The findings are taken now because the result is moved into the repair further down and must
  // not be read after that.
  report.findings = VerifyFindings::Of(result);
  for (const UnreadFolder& folder : result.unreadFolders) {
    // A folder that cannot be read but holds nothing of the release is only reported; the check
    // below stops the run for those that do.
    if (!folder.holdsRelease) report.unreadFolders.push_back(folder.path);
  }
  // A folder of the release that this account may not read: nothing is changed.
  if (std::optional<Failure> unread = UnreadReleaseFolder(result.unreadFolders, context.installPath)) {
    return std::move(*unread);
  }
  if (!result.IsClean()) {
    // Files the release only cuts otherwise are read and cut again as it cuts them, so
    // that the plan finds their chunks in place; that is no damage of the install.
    const size_t recut = result.recutFiles.size();
    // Tells real damage from files that merely need cutting again. With 3 inconsistent files, all
    // 3 recut, and nothing missing or extra, damaged is false: the repair still runs, but no
    // partial repair event is logged.
    const bool damaged = result.inconsistentFiles.size() != recut || !result.missingFiles.empty() ||
                         !result.extraFiles.empty() || !result.extraDirs.empty();
    // Built before the result is moved away, this serves both as the returned failure and as the
    // event's content. Its inconsistent count includes the recut files.
    Failure differences(PatchErrors::CorruptData,
                        "Install failed to verify due to {missingFiles} missing files, {inconsistentFiles} "
                        "inconsistent files, {extraFiles} extra files and {extraDirs} extra directories",
                        static_cast<uint32_t>(result.missingFiles.size()),
                        static_cast<uint32_t>(result.inconsistentFiles.size()),
                        static_cast<uint32_t>(result.extraFiles.size()),
                        static_cast<uint32_t>(result.extraDirs.size()));
    // Without permission to repair, the run ends here even if recut files are the sole difference,
    // since the plan would otherwise rest on a database that does not match the files.
    if (!context.allowRepair) return differences;
    if (recut != 0) {
      logger_.Info("The release cuts {count} files of {path} otherwise than its database records them: they are "
                   "read and cut as the release cuts them",
                   static_cast<uint64_t>(recut), context.installPath);
    }
    if (damaged) eventLogger_->LogFailureEvent(0, 1, "updater.partial_repair", differences);
    started = std::chrono::steady_clock::now();
    MaybeType<Failure, void> repaired = Repair(context, std::move(result), false, token);
    report.repairSeconds += Since(started);
    // Set before the outcome is checked, so it says that a repair was attempted, not that it
    // succeeded.
    report.repaired = true;
    if (repaired.Failed()) {
      return repaired.TakeFailure().AddContext("Error performing partial repair of {path}", context.installPath);
    }
  }

  logger_.Info("Creating update plan for {path}", context.installPath);
  started = std::chrono::steady_clock::now();
  MaybeType<Failure, std::unique_ptr<PatchPlan>> planned =
      PatchPlanner::CreatePlan(settings_.planner, logger_, context.database, context.manifest,
                               context.installTags, context.updateTags);
  report.planSeconds += Since(started);
  if (planned.Failed()) return planned.TakeFailure().AddContext("Error creating update plan");
  const std::unique_ptr<PatchPlan> plan = planned.TakeValue();
  report.plannedBytes = plan != nullptr ? plan->BytesWritten() : 0;
  // A null plan means that there is nothing to do. This is success, and the begin callback is not
  // called.
  if (plan == nullptr) {
    logger_.Info("Product install at {path} is up-to-date", context.installPath);
    return Ok();
  }

  // Marking comes before the totals are announced and the executor is made, so a refused path ends
  // the run before any file of the plan is written.
  if (!context.replaceWhole.empty()) {
    MaybeType<Failure, void> marked = MarkWholeReplacements(*context.manifest, context.replaceWhole, *plan);
    if (marked.Failed()) return marked.TakeFailure().AddContext("Error creating update plan");
  }

  logger_.Info("Starting update of {path}", context.installPath);
  // ComputeUpdateTotals calls the callback without testing it, so an empty one must be caught
  // here.
  if (context.onBeginUpdate) ComputeUpdateTotals(context, *plan);
  {
    // The cache lives for this execution only; its file goes with it, whatever the outcome.
    ChunkCache cache(settings_.chunkCache, logger_, fileSystem_);
    // The two lambdas hold the cache by reference. The executor is declared after the cache and so
    // is destroyed before it, an order that must be kept.
    PatchExecutor executor(
        settings_.executor, logger_, *eventLogger_, fileSystem_, chunkSource_,
        [&cache](uint64_t chunkId, const void* data, uint32_t size) { return cache.Add(chunkId, data, size); },
        [&cache](uint64_t chunkId, void* destination, uint32_t size) {
          return cache.Read(chunkId, destination, size);
        },
        shared_, window_);
    // The observer and both guards must be in place before Execute starts, since it is the call
    // that changes files.
    executor.SetReplaceObserver(context.onReplaceStep);
    executor.SetRemovalGuard(context.mayRemove);
    executor.SetReplacementGuard(context.mayReplace);
    report.plannedFiles += plan->files.size();
    started = std::chrono::steady_clock::now();
    MaybeType<Failure, void> executed =
        executor.Execute(context.installPath, plan.get(), context.database, context.manifest, token);
    report.executeSeconds += Since(started);
    // The executor's counts are added before the failure is looked at, so a run that stops half
    // way still reports what it wrote and deleted.
    const PatchExecutor::Report& done = executor.GetReport();
    report.executed.filesWritten += done.filesWritten;
    report.executed.filesDeleted += done.filesDeleted;
    report.executed.bytesWritten += done.bytesWritten;
    if (executed.Failed()) return executed.TakeFailure().AddContext("Error performing update");
  }
  logger_.Info("Update of {path} to release {releaseId@hex} completed successfully", context.installPath,
               context.manifest->GetManifestId());
  return Ok();
}

// Succeeds only when Update itself succeeds. After a failure, a full repair runs if repairs are
// allowed, the code calls for one and the failure is not a write refusal; a failure of that
// repair, or of the verification before it, is returned in place of the update's own.
MaybeType<Failure, void> Updater::UpdateOrRepair(const UpdateContext& context, const CancellationToken* token) {
  if (context.database == nullptr) {
    return Failure(PatchErrors::InvalidArgument, "Argument database can't be null");
  }
  if (context.manifest == nullptr) {
    return Failure(PatchErrors::InvalidArgument, "Argument manifest can't be null");
  }
  MaybeType<Failure, void> updated = Update(context, token);
  if (updated.Succeeded()) return updated;
  // No repair writes into a folder that the write rule refused.
  if (!context.allowRepair || !FailureCallsForFullRepair(updated.GetFailure().GetCode()) ||
      IsWriteRefusal(updated.GetFailure())) {
    return updated;
  }

  eventLogger_->LogFailureEvent(1, 0, "updater.full_repair", updated.GetFailure());
  const auto started = std::chrono::steady_clock::now();
  // The install is verified afresh because the failed update may have changed files since the
  // first verification, whose result was given up inside Update.
  MaybeType<Failure, VerifyResult> verified = Verify(context, token);
  if (verified.Failed()) {
    return verified.TakeFailure().AddContext("Error verifying install at {path}", context.installPath);
  }
  if (std::optional<Failure> unread = UnreadReleaseFolder(verified->unreadFolders, context.installPath)) {
    return std::move(*unread);
  }
  MaybeType<Failure, void> repaired = Repair(context, verified.TakeValue(), true, token);
  if (context.report != nullptr) {
    context.report->repaired = true;
    // The clock was started before the verification, so a full repair's time includes it, whereas
    // Update counts verification separately in verifySeconds.
    context.report->repairSeconds += Since(started);
  }
  if (repaired.Failed()) {
    return repaired.TakeFailure().AddContext("Error performing full repair of {path}", context.installPath);
  }
  // The repaired database lets the next run plan afresh; this one still reports why the
  // update failed.
  return updated;
}

// Marks the planned files that are to be built beside the old file and then put in its place. The
// names of those copies are checked against all files of the manifest, not just the planned ones,
// because an unchanged release file could occupy such a name as well. The check finishes before
// the first mark is set, so a refusal leaves the plan as it was.
MaybeType<Failure, void> MarkWholeReplacements(const ReleaseManifest& manifest,
                                               const std::vector<std::string>& replaceWhole, PatchPlan& plan) {
  const std::unordered_set<std::string> wanted(replaceWhole.begin(), replaceWhole.end());
  std::unordered_set<std::string> copies;
  for (const std::string& path : replaceWhole) copies.insert(path + PatchExecutor::kReplacementSuffix);
  for (const ManifestFile* file : manifest.GetFiles()) {
    const std::string path = manifest.GetFilePath(file);
    if (copies.contains(path)) {
      return Failure(PatchErrors::InvalidArgument, "The release holds {path}, where a file replaced whole is built",
                     path);
    }
  }
  for (PatchPlan::FilePlan& filePlan : plan.files) {
    // The flag is assigned for each planned file, so earlier marks are cleared too; a requested
    // path that the plan does not touch has no effect.
    filePlan.replaceWhole = wanted.contains(manifest.GetFilePath(filePlan.file));
  }
  return Ok();
}

// Works out what the update writes, reuses and downloads, then passes the totals to the callback.
// Take a 1000-byte slice with a 400-byte chunk from an installed file and a 600-byte chunk that
// downloads as 250 bytes: existing is 400, written 1000 and downloaded 250. Written and existing
// bytes are uncompressed, downloaded bytes compressed, so the first need not equal the sum of the
// others.
void ComputeUpdateTotals(const UpdateContext& context, const PatchPlan& plan) {
  uint64_t writeBytes = 0;
  uint64_t existingBytes = 0;
  for (const PatchPlan::FilePlan& file : plan.files) {
    for (const PatchPlan::Slice& slice : file.slices) {
      writeBytes += slice.size;
      for (const PatchPlan::ChunkRef& ref : slice.chunks) {
        // Counting goes by reference, so a chunk copied to two places adds its size twice, as it
        // does to the bytes written.
        if (ref.sourceIndex != PatchPlan::kNoSource && ref.chunk != nullptr) {
          existingBytes += ref.chunk->uncompressed_size();
        }
      }
    }
  }
  uint64_t downloadBytes = 0;
  std::unordered_set<uint64_t> downloaded;
  for (const uint64_t chunkId : plan.downloadChunks) {
    const ReleaseManifest::ChunkIndexEntry* entry = context.manifest->FindChunk(chunkId);
    if (entry == nullptr) continue;
    downloadBytes += entry->chunk->compressed_size();
    downloaded.insert(chunkId);
  }
  for (const uint64_t chunkId : plan.cachedChunks) {
    // A chunk may be both downloaded and cached for later use; it already counts as a download and
    // must not also appear as existing data.
    if (downloaded.contains(chunkId)) continue;
    const ReleaseManifest::ChunkIndexEntry* entry = context.manifest->FindChunk(chunkId);
    if (entry != nullptr) existingBytes += entry->chunk->uncompressed_size();
  }
  context.onBeginUpdate(existingBytes, writeBytes, downloadBytes);
}

}  // namespace Vell::PatchEngine
