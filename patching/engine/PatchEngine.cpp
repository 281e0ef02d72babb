// How a patch run goes (see patching/engine/PatchEngine.h).
//
// Start builds the run object (Engine) and calls Run, which first refuses settings that
// could never make progress, then sets up the run's services in a fixed order: the
// progress registry and tracker, the resolver ("Resolver" thread), the downloader
// ("Downloader" thread, and one to four "HttpClient" loop threads that its connections
// share, PatchDownloader::SharedLoopCount), the release ID (the manifest URL's file name
// in hexadecimal), the run's worker pool ("PatchWorker" threads, one a core), the release
// manifest, the chunk downloader ("ChunkDownloader" thread) and the chain of chunk
// sources (one seed downloader per seed folder in front of the chunk downloader), and the
// patch database (one that exists is opened and checked, and its chunk rows read for the
// verification and planning, by the first worker while the manifest comes; a failure of
// an earlier step is reported before its own). It then runs its mode (an update with a
// rechunker made when a repair needs one) and the final verification. Whatever happens,
// it tears down what exists in the reverse order of set-up (RunState).
//
// Threads: the CPU work of every kind (decoding downloaded chunks, decompressing seeded
// ones, proving reused chunks, cutting files for a repair) runs on the one worker pool,
// each kind within the bound its own pool size gives (Options::seedDownloader,
// updater.executor.hasherPool, rechunker); so a run holds at most its calling thread, the
// resolver, the downloader, the HTTP loop, the chunk downloader and the pool's workers.
//
// The install folder: the release's files are added and replaced in any folder, but a
// file or folder is removed from it, by the repair or the update, only while it is the
// folder the install's database records as its own; the summary says what was left in
// one that is not.
//
// On the disk: before it ends (whether it got through or not) a run flushes the install's
// volume, where it may have written, and then its database. Until then the database's
// mark (PatchDatabase.h) tells the next run, should this one be cut short (a crash, a
// kill, a power cut), that the database cannot be believed: that run then rebuilds it
// from what the files hold, as after a lost database. Files are not flushed one by one as
// they are written: the one flush of the volume at the end writes them all back. A run
// that writes nothing into the install (a seeding, or one that skips the update without
// a repair) makes no mark, and leaves one it finds; with a verification, such a run
// reads every file of the install and compares it with the release, since the
// database's records cannot be believed. A run stopped by a full disk leaves the install
// partly updated and consistent with its database: the next run with enough free space
// completes it.

#include "patching/engine/PatchEngine.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/HeldPatchFileSystem.h"
#include "base/Paths.h"
#include "base/Promise.h"
#include "base/UrlRedaction.h"
#include "base/WriteCheck.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileLock.h"
#include "base/platform/FileReplace.h"
#include "base/platform/Folder.h"
#include "patching/download/DownloadClient.h"
#include "patching/download/ManifestDownload.h"
#include "patching/download/ManifestLoader.h"
#include "patching/download/WorkerPools.h"
#include "patching/engine/InstallFolderClaim.h"
#include "patching/engine/Rebuild.h"
#include "patching/formats/InstallPaths.h"
#include "patching/progress/EventRegistry.h"
#include "patching/progress/NumberParsing.h"
#include "patching/progress/PatchErrors.h"

namespace Vell::PatchEngine {

namespace {

// The most chunk rows a run holds in memory for its verification and planning (32 bytes
// each); an install of more reads them from SQLite each time.
constexpr size_t kHeldChunkRows = size_t{1} << 20;

Failure InvalidSetting(const char* setting, const char* reason) {
  return Failure(PatchErrors::InvalidArgument, "Invalid setting {setting}: {reason}", std::string(setting),
                 std::string(reason));
}

MaybeType<Failure, void> CheckPool(const PoolSize& size, const char* setting) {
  MaybeType<Failure, uint32_t> workers = CountWorkers(size);
  if (workers.Failed()) return workers.TakeFailure().AddContext("Invalid setting {setting}", std::string(setting));
  return Ok();
}

// Runs a mode and, when it succeeds, logs `completed` with the seconds it took.
MaybeType<Failure, void> RunTimed(const PatchLogger& logger, const char* completed,
                                  const std::function<MaybeType<Failure, void>()>& mode) {
  const auto start = std::chrono::steady_clock::now();
  MaybeType<Failure, void> result = mode();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (result.Succeeded()) {
    logger.Info(completed,
                static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) * 1e-9);
  }
  return result;
}

// The most files a failure names.
constexpr size_t kMostNamedFiles = 5;

// Replaces an install's file by its copy where the accounts other than this one and root
// that may write the folders on the way to it could have replaced it themselves, judged
// in the folder the copy is renamed in (PatchFileSystem::ReplaceWhereOthersCould).
ReplacementGuard ReplaceGuard(PatchFileSystem* fileSystem, const std::string& installPath) {
  return [fileSystem, installPath](const std::string& copy, const std::string& path) {
    return fileSystem->ReplaceWhereOthersCould(installPath, copy, path, {});
  };
}

// Whether a run of `request` may write into its install: an update or a repair. A seeding
// writes elsewhere, and a run that skips the update without a repair only reads.
bool WritesInstall(const Request& request) {
  return request.seedPath.empty() && (request.repair || !request.skipUpdate);
}

// Whether a run that will write into the install may write its database in place and
// make its journal, mark and lock beside it: asked before it changes anything (the lock is
// a file it makes), so that a run that could not record what it writes stops first.
MaybeType<Failure, void> CheckMayWriteDatabase(const Request& request) {
  if (!WritesInstall(request)) return Ok();
  if (request.databaseIn) return PatchDatabase::CheckMayWrite(*request.databaseIn->folder, request.databaseIn->name);
  if (request.databasePath.empty()) return Ok();
  std::string name;
  Platform::OpenedFolder folder = Platform::OpenTrustedParent(request.databasePath, name);
  // A folder that cannot be opened: the lock names it.
  if (folder.error != 0) return Ok();
  return PatchDatabase::CheckMayWrite(
      Platform::HeldFolder{Paths::GetParentPath(request.databasePath), std::move(folder.folder)}, name);
}

}  // namespace

MaybeType<Failure, void> CheckOptions(const Options& options) {
  if (options.downloader.connectionCount == 0) {
    return InvalidSetting("downloader.connectionCount", "a downloader without connections transfers nothing");
  }
  if (options.chunkDownloader.maxRequestBytes == 0) {
    return InvalidSetting("chunkDownloader.maxRequestBytes", "no request could take a chunk");
  }
  if (options.chunkDownloader.maxRanges == 0) {
    return InvalidSetting("chunkDownloader.maxRanges", "no request could take a chunk");
  }
  if (options.chunkDownloader.maxOutstandingBytes == 0) {
    return InvalidSetting("chunkDownloader.maxOutstandingBytes", "no request would ever be issued");
  }
  MaybeType<Failure, void> checked = CheckPool(options.seedDownloader.decompressThreads, "seedDownloader.decompressThreads");
  if (checked.Failed()) return checked;
  checked = CheckPool(options.workers, "workers");
  if (checked.Failed()) return checked;
  checked = Updater::CheckOptions(options.updater);
  if (checked.Failed()) return checked;
  checked = Rechunker::CheckOptions(options.rechunker);
  if (checked.Failed()) return checked.TakeFailure().AddContext("Invalid setting rechunker");
  checked = Seeder::CheckOptions(options.seeder);
  if (checked.Failed()) return checked.TakeFailure().AddContext("Invalid setting seeder");
  return Ok();
}

MaybeType<Failure, uint64_t> ReleaseIdFromUrl(const std::string& manifestUrl) {
  MaybeType<Failure, uint64_t> parsed = StringToUInt64(Paths::GetStem(manifestUrl), 16);
  if (parsed.Succeeded()) return parsed;
  // A signed download link carries its signature in the query; the message shows the
  // URL without it.
  Failure failure = parsed.TakeFailure();
  failure.AddContext("Unable to determine release ID from URL {url}", RedactUrl(manifestUrl));
  failure.SetCode(PatchErrors::InvalidArgument);
  return failure;
}

std::string Request::FileIn::Shown() const { return Paths::Join(folder->path, name); }

std::string InstallLockPath(const Request& request) {
  if (request.databaseIn) return request.databaseIn->Shown() + ".lock";
  return request.databasePath.empty() ? std::string() : request.databasePath + ".lock";
}

std::string BundlesUrlFor(const Request& request) {
  if (!request.bundlesUrl.empty()) return request.bundlesUrl;
  return Paths::Join(Paths::GetParentPath(Paths::GetParentPath(request.manifestUrl)), "bundles");
}

double RunSummary::PhaseSeconds(const std::string& name) const {
  double total = 0;
  for (const auto& [phase, seconds] : phases) {
    if (phase == name) total += seconds;
  }
  return total;
}

MaybeType<Failure, RunSummary> Start(const Options& options, const PatchLogger& logger, PatchFileSystem* fileSystem,
                                     ClientFactory clientFactory, const Request& request,
                                     const CancellationToken* token) {
  // The run reaches each folder of the install once, not once a file.
  std::optional<PatchFileSystem::KeepingFolders> keep;
  if (fileSystem != nullptr) keep.emplace(*fileSystem);
  auto engine = std::make_unique<Engine>(options, logger, fileSystem);
  // The connections share a few HTTP clients and their loop threads.
  if (!clientFactory) clientFactory = PatchDownloader::MakeSharedClientFactory(engine->Sources());
  MaybeType<Failure, RunSummary> result = engine->Run(request, clientFactory, token);
  clientFactory = nullptr;
  engine.reset();
  return result;
}

Engine::Engine(const Options& options, const PatchLogger& logger, PatchFileSystem* fileSystem)
    : options_(options),
      logger_(logger),
      fileSystem_(fileSystem),
      sources_(MakeReadingPatchFileSystem()),
      databaseRetry_(options.databaseRetry) {}

// What one run builds, in the order it builds it. TearDown (also the destructor) destroys
// it in the reverse order: users of a service go before the service, every thread is
// joined before what it reads goes, and the tracker with its registry, which every
// logger of the run feeds, goes last.
struct Engine::RunState {
  struct ChunkDownloaderHolder {
    ChunkDownloader::Options options;  // read by the chunk downloader through a pointer
    PatchLogger logger;
    std::unique_ptr<ChunkDownloader> chunkDownloader;
  };

  std::unique_ptr<PatchProgress::Tracker> tracker;
  PatchLogger runLogger;
  std::unique_ptr<PatchResolver> resolver;
  std::unique_ptr<PatchDownloader::Downloader> downloader;
  uint64_t releaseId = 0;
  std::unique_ptr<ManifestLoader> manifestLoader;
  std::unique_ptr<ReleaseManifest> manifest;
  // The bytes of a manifest fetched anew for a run that writes into the install, until
  // they replace the copy kept beside it, once the run is past the write rule (Run).
  std::optional<std::string> manifestToStore;
  std::string bundlesUrl;
  std::unique_ptr<TaskPool> workers;
  // What the run holds of its downloads in memory: the executor's slices ahead and the
  // chunks between arrival and decoding.
  std::shared_ptr<DownloadWindow> window;
  std::unique_ptr<ChunkDownloaderHolder> chunkDownloader;
  ChunkSource chunkSource;
  std::vector<std::unique_ptr<SeedDownloader>> seedDownloaders;  // in creation order
  std::unique_ptr<PatchDatabase> database;
  // The install folder's claim, and its guard on each removal from the folder; the guard
  // on each replacement of a file to give it a fresh install's permissions, and the files
  // left with others.
  std::optional<InstallFolderClaim> claim;
  RemovalGuard mayRemove;
  ReplacementGuard mayReplace;
  std::vector<std::string> otherPermissions;
  RunSummary summary;
  // What came over the wire and what the servers' whole-file answers cost, taken from
  // the downloader once it has stopped, so that an answer still arriving as the run
  // ends (the rest of a whole bundle) counts to the last byte that came.
  uint64_t bytesFetched = 0;
  std::vector<PatchDownloader::RangeLimitedServer> rangeLimitedServers;

  ~RunState() { TearDown(); }

  void TearDown() {
    mayReplace = nullptr;
    mayRemove = nullptr;
    claim.reset();
    database.reset();
    // Each seed downloader falls back to the one made before it, so the later ones go
    // first: no pool job can reach a fallback that is already gone.
    while (!seedDownloaders.empty()) seedDownloaders.pop_back();
    chunkSource = nullptr;
    chunkDownloader.reset();
    window.reset();
    workers.reset();
    bundlesUrl.clear();
    manifest.reset();
    manifestLoader.reset();
    if (downloader != nullptr) {
      downloader->Stop();
      bytesFetched = downloader->BytesReceived();
      rangeLimitedServers = downloader->RangeLimitedServers();
    }
    downloader.reset();
    resolver.reset();
    runLogger = PatchLogger();
    tracker.reset();
  }
};

namespace {

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Whether the install at `installPath` may still hold the file of `row` as the row says:
// of the kind, size and time a verification compares (InstallVerification.h). What cannot
// be told counts as held.
bool StillAsRecorded(PatchFileSystem& fileSystem, const std::string& installPath,
                     const PatchDatabase::FileRecord& row) {
  MaybeType<Failure, std::string> path = JoinInstallPath(installPath, row.path);
  if (path.Failed()) return true;
  MaybeType<Failure, FileStatus> status = fileSystem.GetStatus(path.GetValue());
  if (status.Failed()) return status.GetFailure().GetCode() != PatchErrors::FileNotFound;
  return !status->isDirectory && status->symlinkTarget == row.symlink && status->size == row.size &&
         status->lastWriteTime == row.timestamp;
}

// What a verification of the request's install compares, with the run's database and
// manifest.
VerifyOptions VerifyOptionsOf(const Request& request, PatchDatabase* database, const ReleaseManifest* manifest) {
  VerifyOptions options;
  options.installPath = request.installPath;
  options.database = database;
  options.manifest = manifest;
  options.installTags = request.installTags;
  options.ignorePatterns = request.ignorePatterns;
  options.onlyKnownPaths = request.onlyKnownPaths;
  return options;
}

// The release's files that an install with `tags` holds, and their bytes.
void CountInstall(const ReleaseManifest& manifest, const std::set<std::string>& tags, RunSummary& summary) {
  const uint64_t mask = manifest.GetTagMask(tags);
  for (const ManifestFile* file : manifest.GetFiles()) {
    if (!ReleaseManifest::FileMatchesTags(file, mask)) continue;
    ++summary.installFiles;
    summary.installBytes += file->size();
  }
}

// The files the database records, and their bytes: what an install holds that no update
// has brought to the release.
MaybeType<Failure, void> CountRecorded(PatchDatabase& database, RunSummary& summary) {
  return database.EnumerateFiles([&summary](const PatchDatabase::FileRecord& record) -> MaybeType<Failure, void> {
    ++summary.installFiles;
    summary.installBytes += record.size;
    return Ok();
  });
}

// The final verification's findings: `result` (the install against its database), then
// the database against the release as an update compares them, for what an update would
// still write or remove is where the install, as its database records it, is not the
// release (after a run that skipped the update, or one a failed run left). Each path is
// named once, for the first difference found.
MaybeType<Failure, void> CompareWithRelease(const VerifyResult& result, PatchDatabase& database,
                                            const ReleaseManifest& manifest, const PatchPlanner::Options& planner,
                                            const Request& request, RunSummary& summary) {
  summary.verified = true;
  VerifyFindings& found = summary.finalFindings;
  found = VerifyFindings::Of(result);
  // An update cuts such files again; a verification does not read them, so they are not
  // known to match the release.
  found.inconsistentFiles += std::exchange(found.recutFiles, 0);
  std::vector<std::string>& lines = summary.finalFindingLines;
  const std::set<std::string> recut(result.recutFiles.begin(), result.recutFiles.end());
  std::set<std::string> named;
  for (const PatchDatabase::FileRecord& record : result.missingFiles) {
    lines.push_back("missing: " + record.path);
    named.insert(record.path);
  }
  for (const PatchDatabase::FileRecord& record : result.inconsistentFiles) {
    lines.push_back((recut.contains(record.path)
                         ? "cut otherwise than the release, so its contents are not compared (--repair reads them): "
                         : "changed: ") +
                    record.path);
    named.insert(record.path);
  }
  for (const std::string& path : result.extraFiles) {
    lines.push_back((result.manifestFiles.contains(path) ? "not recorded in the database: " : "not in the release: ") +
                    path);
    named.insert(path);
  }
  // A folder that holds a file of the release is the release's, though the file is not
  // there (VerifyFindings::Of counts alike).
  const std::set<std::string> releaseFolders = ReleaseFoldersOf(result.manifestFiles);
  for (const std::string& path : result.extraDirs) {
    if (!releaseFolders.contains(path)) lines.push_back("folder not in the release: " + path);
  }
  for (const UnreadFolder& folder : result.unreadFolders) {
    lines.push_back("could not be read: " + folder.path + "/ (" + folder.why + ")");
  }

  MaybeType<Failure, std::unique_ptr<PatchPlan>> planned =
      PatchPlanner::CreatePlan(planner, PatchLogger(), &database, &manifest, request.installTags, request.updateTags);
  if (planned.Failed()) return planned.TakeFailure();
  const std::unique_ptr<PatchPlan> plan = planned.TakeValue();
  if (plan == nullptr) return Ok();
  std::unordered_map<uint64_t, std::string> recorded;
  MaybeType<Failure, void> listed =
      database.EnumerateFiles([&recorded](const PatchDatabase::FileRecord& record) -> MaybeType<Failure, void> {
        recorded.emplace(record.pathId, record.path);
        return Ok();
      });
  if (listed.Failed()) return listed.TakeFailure();
  const auto name = [&](const std::string& path, const char* what, uint64_t& count) {
    if (!named.insert(path).second) return;
    lines.push_back(what + path);
    ++count;
  };
  for (const PatchPlan::FilePlan& file : plan->files) {
    // Recorded with other contents, size or mode than the release's, or not at all.
    const bool isRecorded = recorded.contains(file.pathId);
    name(manifest.GetFilePath(file.file), isRecorded ? "changed: " : "missing: ",
         isRecorded ? found.inconsistentFiles : found.missingFiles);
  }
  for (const uint64_t pathId : plan->deletedFiles) {
    const std::string& path = recorded[pathId];
    // One the release lists is of another kind there (a link for a file, or the reverse).
    const bool isListed = result.manifestFiles.contains(path);
    name(path, isListed ? "changed: " : "not in the release: ", isListed ? found.inconsistentFiles : found.extraFiles);
  }
  return Ok();
}

// The final verification's findings from a reading of the files, one line for each: a
// file that could not be read is one, with why, since it is not known to be the release's.
void NameContentsFindings(const ContentsResult& result, RunSummary& summary) {
  summary.verified = true;
  VerifyFindings& found = summary.finalFindings;
  found = VerifyFindings();
  found.missingFiles = result.missingFiles.size();
  found.inconsistentFiles = result.changedFiles.size();
  found.extraFiles = result.extraFiles.size();
  found.extraDirectories = result.extraDirs.size();
  found.unreadFiles = result.unreadFiles.size();
  std::vector<std::string>& lines = summary.finalFindingLines;
  for (const std::string& path : result.missingFiles) lines.push_back("missing: " + path);
  for (const std::string& path : result.changedFiles) lines.push_back("changed: " + path);
  for (const std::string& path : result.extraFiles) lines.push_back("not in the release: " + path);
  for (const std::string& path : result.extraDirs) lines.push_back("folder not in the release: " + path);
  for (const ContentsResult::Unread& file : result.unreadFiles) {
    lines.push_back("could not be read: " + file.path + " (" + file.why + ")");
  }
  for (const UnreadFolder& folder : result.unreadFolders) {
    if (folder.holdsRelease) ++found.unreadFolders;
    lines.push_back("could not be read: " + folder.path + "/ (" + folder.why + ")");
  }
}

// Adds the paths of the folders of `folders` that the release does not list to
// `unreadLeft`, each once.
void NoteUnreadLeft(const std::vector<UnreadFolder>& folders, std::vector<std::string>& unreadLeft) {
  for (const UnreadFolder& folder : folders) {
    if (!folder.holdsRelease && std::find(unreadLeft.begin(), unreadLeft.end(), folder.path) == unreadLeft.end()) {
      unreadLeft.push_back(folder.path);
    }
  }
}

}  // namespace

MaybeType<Failure, RunSummary> Engine::Run(const Request& request, const ClientFactory& clientFactory,
                                           const CancellationToken* token) {
  const auto started = std::chrono::steady_clock::now();
  // Settings that could never make progress are refused before any thread starts.
  MaybeType<Failure, void> checked = CheckOptions(options_);
  if (checked.Failed()) return checked.TakeFailure();
  MaybeType<Failure, void> writable = CheckMayWriteDatabase(request);
  if (writable.Failed()) return writable.TakeFailure();
  // The install is this run's until its teardown is over; a second run on it stops here,
  // before it reads, writes or fetches anything.
  MaybeType<Failure, std::unique_ptr<FileLock>> lock = LockInstall(request);
  if (lock.Failed()) return lock.TakeFailure();
  RunState state;
  MaybeType<Failure, void> result = SetUp(state, request, clientFactory, token);
  state.summary.phases.emplace_back("set-up", Since(started));
  if (result.Succeeded()) result = RunMode(state, request, token);
  // A run that met a folder it may not write into has not made the install the release,
  // whatever else it did or met: the folder is its last line.
  if (std::optional<Failure> refused = state.claim ? fileSystem_->FirstWriteRefusal() : std::nullopt;
      refused && (result.Succeeded() || !IsWriteRefusal(result.GetFailure()))) {
    if (result.Failed()) state.runLogger.Warn(result.TakeFailure());
    result = std::move(*refused);
  }
  // A manifest fetched anew replaces the copy kept beside the install only where the write
  // rule refused nothing: a refused run leaves the copy as it found it.
  if (state.manifestToStore && (result.Succeeded() || !IsWriteRefusal(result.GetFailure()))) {
    MaybeType<Failure, void> stored = PatchDownloader::StoreManifestIn(
        *state.manifestLoader, *request.manifestIn->folder, request.manifestIn->name, *state.manifestToStore, token);
    state.manifestToStore.reset();
    if (stored.Failed() && result.Succeeded()) {
      result = stored.TakeFailure();
    } else if (stored.Failed()) {
      state.runLogger.Warn(stored.TakeFailure());
    }
  }
  if (result.Succeeded() && request.verifyAfter) result = VerifyAfter(state, request, token);
  // What the run wrote is on the disk before it says it is done, whether it got through
  // or not; a run that did get through fails when it cannot be.
  const auto flushing = std::chrono::steady_clock::now();
  MaybeType<Failure, void> flushed = Flush(state, request);
  if (state.database != nullptr) state.summary.phases.emplace_back("flush", Since(flushing));
  if (flushed.Failed()) {
    if (result.Succeeded()) {
      result = flushed.TakeFailure();
    } else {
      state.runLogger.Warn(flushed.TakeFailure());
    }
  }
  // A run that did its work ends at 100 %, whatever its last operation's counters
  // reached (a stage an estimate left short): the listener hears of its end.
  if (result.Succeeded() && state.tracker != nullptr) state.tracker->Complete();
  RunSummary summary = std::move(state.summary);
  if (state.window != nullptr) summary.windowPeakBytes = state.window->Peak();
  if (state.claim) summary.left = state.claim->GetLeft();
  if (state.claim && state.claim->IsOwn() && summary.left.Any()) {
    std::string named;
    for (const std::string& path : summary.left.named) named += (named.empty() ? "" : ", ") + path;
    if (summary.left.files + summary.left.folders > summary.left.named.size()) named += ", ...";
    state.runLogger.Log(1, {},
                        "Left {files} files and {folders} folders that the release does not list in {path} "
                        "({named}): other accounts may write the folders that hold them, and they could not have "
                        "removed them themselves",
                        summary.left.files, summary.left.folders, request.installPath, named);
  }
  if (!summary.unreadLeft.empty()) {
    std::string named;
    for (const std::string& path : summary.unreadLeft) named += (named.empty() ? "" : ", ") + path + "/";
    state.runLogger.Log(1, {},
                        "Left {folders} folders that the release does not list in {path} ({named}): this account may "
                        "not read them, so what they hold cannot be looked at",
                        static_cast<uint64_t>(summary.unreadLeft.size()), request.installPath, named);
  }
  summary.updateSkipped = request.skipUpdate;
  if (request.skipUpdate && state.database != nullptr && state.database->GetUnread() &&
      !state.database->GetUnread()->missing) {
    summary.databaseUnread = true;
  } else if (request.skipUpdate && state.database != nullptr && result.Succeeded()) {
    MaybeType<Failure, void> counted = CountRecorded(*state.database, summary);
    if (counted.Failed()) result = counted.TakeFailure().AddContext("Error counting the files the database records");
  } else if (!request.skipUpdate && state.manifest != nullptr) {
    CountInstall(*state.manifest, request.installTags, summary);
  }
  summary.filesKept = summary.installFiles - std::min(summary.installFiles, summary.filesWritten);
  const auto tearingDown = std::chrono::steady_clock::now();
  state.TearDown();
  summary.phases.emplace_back("teardown", Since(tearingDown));
  summary.bytesFetched = state.bytesFetched;
  summary.rangeLimitedServers = std::move(state.rangeLimitedServers);
  for (const PatchDownloader::RangeLimitedServer& server : summary.rangeLimitedServers) {
    logger_.Log(1, {},
                "The server {server} limits range requests ({limit}): its whole-file answers cost {extraBytes} "
                "bytes beyond the requested ranges",
                server.server, server.ignoresRanges ? "it ignores them" : "one range a request", server.extraBytes);
  }
  summary.seconds = Since(started);
  if (result.Failed()) return result.TakeFailure();
  return summary;
}

MaybeType<Failure, void> Engine::Flush(RunState& state, const Request& request) {
  // Nothing is written into the install before the database is loaded, nor by a run that
  // never claimed it (a seeding, a run that stopped before, or one that only verifies), nor
  // where no folder stood at the install path when it was claimed.
  if (state.database == nullptr) return Ok();
  if (state.claim && state.claim->GetOutcome() != InstallFolderClaim::Outcome::kNoFolder && WritesInstall(request)) {
    // Every file and folder the run wrote, in one flush of their volume rather than one
    // for each file: nothing on the write path syncs the files it writes. A flush that
    // fails, for whatever reason (the folder gone too), leaves the mark for the next run.
    MaybeType<Failure, void> synced = fileSystem_->SyncVolume(request.installPath);
    if (synced.Failed()) {
      return synced.TakeFailure().AddContext("Error flushing the install {path} to the disk", request.installPath);
    }
  }
  MaybeType<Failure, void> flushed = state.database->Flush();
  // A commit the disk refused leaves the database as its last commit left it: of the files
  // the run recorded since, the rows of those the disk, flushed above, still holds as they
  // say go (PatchDatabase::SettleTakenBack); the others' differ from their files, which
  // the next run sees.
  if (flushed.Failed()) {
    MaybeType<Failure, void> settled =
        state.database->SettleTakenBack([this, &request](const PatchDatabase::FileRecord& row) {
          return StillAsRecorded(*fileSystem_, request.installPath, row);
        });
    if (settled.Failed()) state.runLogger.Warn(settled.TakeFailure());
  }
  // Only now may the next run believe the database: its mark goes, also after a commit
  // the disk refused where the database settled without it. One that stays costs the next
  // run a reading of every file, nothing more.
  MaybeType<Failure, void> unmarked = state.database->Unmark();
  if (unmarked.Failed()) state.runLogger.Warn(unmarked.TakeFailure());
  if (flushed.Failed()) return flushed.TakeFailure().AddContext("Error flushing the patch database to the disk");
  return Ok();
}

MaybeType<Failure, std::unique_ptr<FileLock>> Engine::LockInstall(const Request& request) {
  const std::string path = InstallLockPath(request);
  if (path.empty()) return std::unique_ptr<FileLock>();
  FileLock::Attempt attempt;
  if (request.databaseIn) {
    attempt = FileLock::TryLockExclusiveIn(request.databaseIn->folder->folder.Get(), request.databaseIn->name + ".lock",
                                           path);
  } else {
    // A database named by a path: the folder that path names is the caller's trusted one.
    std::string name;
    const Platform::OpenedFolder folder = Platform::OpenTrustedParent(path, name);
    attempt = folder.error != 0 ? FileLock::Attempt{nullptr, FileLock::Found::kFailed, folder.error, {}}
                                : FileLock::TryLockExclusiveIn(folder.folder.Get(), name, path);
  }
  switch (attempt.found) {
    case FileLock::Found::kLocked:
      return std::move(attempt.lock);
    case FileLock::Found::kHeld:
      return Failure(PatchErrors::FileLocked,
                     "Another patch run is working on the install {installPath} (it holds {lockPath})",
                     request.installPath, path);
    case FileLock::Found::kNotAFile:
      return Failure(PatchErrors::AccessDenied,
                     "Cannot lock the install {installPath} with the lock file {lockPath}: it is not a regular file",
                     request.installPath, path);
    case FileLock::Found::kUnopenable:
    case FileLock::Found::kFailed:
    case FileLock::Found::kStuck:  // only a lock that clears the way answers so
      break;
  }
  // Why the file could not be made or locked: a folder this user may not write, one
  // that is not there, ... Where it is refused, whose the file or its folder is and why
  // (for an account outside the group that may write it, that it is not in that group).
  if (attempt.error == Win32Error::AccessDenied) {
    MaybeType<Failure, void> may = Ok();
    if (request.databaseIn) {
      may = CheckMayChange(*request.databaseIn->folder, request.databaseIn->name + ".lock", true, "the lock file");
    } else {
      std::string name;
      Platform::OpenedFolder folder = Platform::OpenTrustedParent(path, name);
      if (folder.error == 0) {
        may = CheckMayChange(Platform::HeldFolder{Paths::GetParentPath(path), std::move(folder.folder)}, name, true,
                             "the lock file");
      }
    }
    if (may.Failed()) return may.TakeFailure().AddContext("Cannot lock the install {installPath}", request.installPath);
  }
  return FailureFromWin32Error(attempt.error, path)
      .AddContext("Cannot lock the install {installPath} with the lock file {lockPath}", request.installPath, path);
}

MaybeType<Failure, void> Engine::SetUp(RunState& state, const Request& request, const ClientFactory& clientFactory,
                                       const CancellationToken* token) {
  PatchProgress::EventRegistry::Created created = PatchProgress::EventRegistry::Create(logger_);
  state.runLogger = created.logger;
  state.tracker = std::make_unique<PatchProgress::Tracker>(options_.progressWeights, std::move(created.registry),
                                                           request.onProgress);

  state.resolver = std::make_unique<PatchResolver>(options_.resolver, state.runLogger, &PatchResolver::Resolve);

  auto downloader = PatchDownloader::Downloader::Create(options_.downloader, state.runLogger, clientFactory,
                                                        PatchDownloader::ResolveWith(*state.resolver));
  if (downloader.Failed()) return downloader.TakeFailure().AddContext("Error starting the downloader");
  state.downloader = downloader.TakeValue();
  // What the answer that brought a manifest fetched before the run showed of its server
  // holds before any bundle is asked for there.
  if (request.fetchedManifestRanges) state.downloader->AssumeRangeSupport(*request.fetchedManifestRanges);

  MaybeType<Failure, uint64_t> releaseId = ReleaseIdFromUrl(request.manifestUrl);
  if (releaseId.Failed()) return releaseId.TakeFailure();
  state.releaseId = releaseId.GetValue();

  // A database that exists opens, and checks itself, on the first worker to start while
  // the others start and the manifest comes; it is taken (and waited for) once the rest
  // is set up, whatever became of that. A new one is made only after the manifest came,
  // so that a run that fails before leaves none behind.
  using LoadedDatabase = MaybeType<Failure, std::unique_ptr<PatchDatabase>>;
  const bool recreate = request.seedPath.empty();
  const bool marks = WritesInstall(request);
  const bool onlyReads = request.seedPath.empty() && !marks;
  std::future<LoadedDatabase> loaded;
  std::function<void()> loadEarly;
  bool early = false;
  if (request.databaseIn) {
    Platform::FileAttributes attributes;
    early = Platform::GetAttributesIn(request.databaseIn->folder->folder.Get(), request.databaseIn->name,
                                      attributes) == 0 &&
            !attributes.isDirectory;
  } else {
    const MaybeType<Failure, FileStatus> existing = fileSystem_->GetStatus(request.databasePath);
    early = existing.Succeeded() && !existing->isDirectory;
  }
  if (early) {
    auto loading = std::make_shared<std::packaged_task<LoadedDatabase()>>(
        [this, path = request.databasePath, in = request.databaseIn, recreate, marks, onlyReads, token] {
          return LoadDatabase(path, in, recreate, marks, onlyReads, token);
        });
    loaded = loading->get_future();
    loadEarly = [loading] { (*loading)(); };
  }

  auto workers = TaskPool::Create(options_.workers, "PatchWorker", std::move(loadEarly));
  if (workers.Failed()) return workers.TakeFailure().AddContext("Error starting the worker pool");
  state.workers = workers.TakeValue();

  MaybeType<Failure, void> services = SetUpServices(state, request, token);
  LoadedDatabase database = early ? loaded.get() : LoadedDatabase(Failure());
  // Loaded, it is the run's whatever else failed: its mark goes at the run's end.
  if (early && database.Succeeded()) state.database = database.TakeValue();
  if (services.Failed()) return services;
  if (!early) database = LoadDatabase(request.databasePath, request.databaseIn, recreate, marks, onlyReads, token);
  if (state.database == nullptr) {
    if (database.Failed()) return database.TakeFailure().AddContext("Error loading patch database");
    state.database = database.TakeValue();
  }
  return Ok();
}

MaybeType<Failure, void> Engine::SetUpServices(RunState& state, const Request& request,
                                               const CancellationToken* token) {
  PatchProgress::Tracker* tracker = state.tracker.get();
  PatchDownloader::Downloader* fetcher = state.downloader.get();
  const bool inParts = request.downloadManifestInParts;
  std::shared_ptr<const std::string> fetched = request.fetchedManifest;
  // Whether the loader asked for the URL: it does not when the local copy holds the release.
  auto urlAsked = std::make_shared<bool>(false);
  state.manifestLoader = std::make_unique<ManifestLoader>(
      options_.manifest, options_.manifestRetry, state.runLogger, fileSystem_,
      [tracker, fetcher, inParts, token, fetched, urlAsked, manifestUrl = request.manifestUrl](const std::string& url) {
        *urlAsked = true;
        if (fetched != nullptr && url == manifestUrl) {
          const Promise<std::string> ready = Promise<std::string>::MakeState();
          ready.SetValue(*fetched);
          return ready.GetFuture();
        }
        // The downloader's events name the URL as it shows it, so the tracker follows
        // that form.
        tracker->BeginFileDownload(RedactUrl(url));
        // Asked for as two ranges, the manifest also shows how its server takes requests
        // for several ranges, before the first bundle is asked for.
        return inParts ? fetcher->DownloadFileInParts(url, token)
                       : fetcher->StartFileDownloadLearningRanges(url, token);
      });
  if (request.manifestIn && WritesInstall(request)) {
    // A run cut short while it replaced the manifest copy left its new file beside it; no
    // other run replaces the copy while this one holds the install's lock.
    std::vector<std::string> removed;
    const uint32_t error =
        Platform::RemoveLeftReplacementsIn(request.manifestIn->folder->folder.Get(), request.manifestIn->name, removed);
    if (error != 0) {
      state.runLogger.Warn(Failure::FromWin32Error(error, "Cannot look for files an earlier run left beside {path}",
                                                   request.manifestIn->Shown()));
    }
    for (const std::string& name : removed) {
      state.runLogger.Info("Removed {name}, which an earlier run cut short left beside {path}", name,
                           request.manifestIn->Shown());
    }
  }
  auto manifest = request.manifestIn
                      ? state.manifestLoader->LoadReleaseManifestIn(
                            state.releaseId, request.manifestUrl, *request.manifestIn->folder,
                            request.manifestIn->name, token, WritesInstall(request) ? &state.manifestToStore : nullptr)
                      : state.manifestLoader->LoadReleaseManifest(state.releaseId, request.manifestUrl,
                                                                  request.manifestPath, token);
  if (manifest.Failed()) return manifest.TakeFailure().AddContext("Error loading release manifest");
  state.manifest = manifest.TakeValue();
  state.summary.manifestFromCopy = !*urlAsked;

  state.bundlesUrl = BundlesUrlFor(request);

  state.window = std::make_shared<DownloadWindow>(options_.updater.executor.downloadLimit);
  state.chunkDownloader = std::make_unique<RunState::ChunkDownloaderHolder>();
  state.chunkDownloader->options = options_.chunkDownloader;
  state.chunkDownloader->logger = state.runLogger;
  ChunkDownloader::Environment environment;
  environment.pool = state.workers.get();
  environment.window = state.window;
  environment.fileSystem = fileSystem_;
  environment.spillFolder = options_.updater.chunkCache.directory;
  auto chunkDownloader = ChunkDownloader::Create(&state.chunkDownloader->options, state.chunkDownloader->logger,
                                                 ChunkDownloader::BindDownloadRanges(*state.downloader, token),
                                                 state.bundlesUrl, std::move(environment));
  if (chunkDownloader.Failed()) return chunkDownloader.TakeFailure().AddContext("Error starting the chunk downloader");
  state.chunkDownloader->chunkDownloader = chunkDownloader.TakeValue();

  state.chunkSource = state.chunkDownloader->chunkDownloader->DecodedSource();
  for (const std::string& seedBundlePath : request.seedBundlePaths) {
    auto seedDownloader = SeedDownloader::Create(options_.seedDownloader, state.runLogger, sources_.get(),
                                                 seedBundlePath, state.chunkSource, token, state.workers.get());
    if (seedDownloader.Failed()) {
      return seedDownloader.TakeFailure().AddContext("Error starting the seed downloader of {path}", seedBundlePath);
    }
    state.seedDownloaders.push_back(seedDownloader.TakeValue());
    state.chunkSource = state.seedDownloaders.back()->Source();
  }
  return Ok();
}

MaybeType<Failure, std::unique_ptr<PatchDatabase>> Engine::LoadDatabase(const std::string& path,
                                                                        const std::optional<Request::FileIn>& in,
                                                                        bool recreateIfDamaged, bool marks,
                                                                        bool onlyReads,
                                                                        const CancellationToken* token) {
  PatchDatabase::LoadContext context;
  context.options = options_.database;
  context.logger = logger_;
  context.retry = databaseRetry_;
  context.marks = marks;
  context.onlyReads = onlyReads;
  MaybeType<Failure, std::unique_ptr<PatchDatabase>> loaded =
      in ? PatchDatabase::Load(context, *in->folder, in->name, recreateIfDamaged, token)
         : PatchDatabase::Load(context, path, recreateIfDamaged, token);
  // Verification and planning both read every chunk row before anything is written;
  // read here, on a worker while the manifest comes, they are read from SQLite once.
  if (loaded.Succeeded()) (void)loaded.GetValue()->HoldChunkRows(kHeldChunkRows);
  return loaded;
}

MaybeType<Failure, void> Engine::RunMode(RunState& state, const Request& request, const CancellationToken* token) {
  MaybeType<Failure, void> result = Ok();
  if (request.seedPath.empty() && !WritesInstall(request) && state.database->Unsettled()) {
    // Its mark, the file and its journal stay for the run that settles the install.
    const std::string how = request.verifyAfter
                                ? ", and the verification reads every file of the install and compares it with the "
                                  "release"
                                : "";
    const std::optional<PatchDatabase::Unread>& unread = state.database->GetUnread();
    if (!unread) {
      state.runLogger.Log(1, {},
                          "The patch database {path} was left by a run cut short before all it wrote reached the "
                          "disk: what it records of the install's files is not believed{how}; the next run that "
                          "updates or repairs the install reads every file and settles it",
                          state.database->GetFileName(), how);
    } else {
      const std::string found =
          unread->missing ? "is not there (the install is new, or its database was lost)"
                          : "cannot be read (" + unread->why + "), and is left as it is";
      state.runLogger.Log(1, {},
                          "The patch database {path} {found}{cutShort}: {known}{how}; the next run that updates or "
                          "repairs the install reads every file and {makes} the database",
                          state.database->GetFileName(), found,
                          std::string(unread->cutShort ? "; a run was cut short before all it wrote reached the "
                                                         "disk, and the install is unsettled"
                                                       : ""),
                          std::string(unread->missing ? "nothing records the install's files"
                                                      : "what it records of the install's files is not known"),
                          how, std::string(unread->missing ? "makes" : "rebuilds"));
    }
  }
  if (WritesInstall(request)) {
    // Only a run that writes into the install claims it: one that reads it records nothing.
    const VerifyContext context{options_.verifyRetry, PatchLogger::WithPrefix(state.runLogger, "Verification: "),
                                fileSystem_};
    MaybeType<Failure, InstallFolderClaim> claim =
        InstallFolderClaim::Claim(context, VerifyOptionsOf(request, state.database.get(), state.manifest.get()),
                                  !request.skipUpdate, request.claimInstallFolder, token,
                                  request.onlyRecordedFolder);
    if (claim.Failed()) {
      return claim.TakeFailure().AddContext("Error checking the install folder {path}", request.installPath);
    }
    state.claim = claim.TakeValue();
    state.mayRemove = state.claim->Guard();
    state.mayReplace = ReplaceGuard(fileSystem_, request.installPath);
    state.summary.folderClaim = state.claim->GetOutcome();
    state.summary.folderClaimWhy = state.claim->GetWhy();
  }
  if (request.repair) {
    const auto started = std::chrono::steady_clock::now();
    result = VerifyRechunkRepair(request, state.runLogger, state.database.get(), state.manifest.get(),
                                 *state.tracker, token, state.workers.get(), &state.summary, state.mayRemove,
                                 state.mayReplace, &state.otherPermissions);
    state.summary.phases.emplace_back("repair", Since(started));
    // A folder the run may not change stays the line's first word.
    if (result.Failed() && !IsWriteRefusal(result.GetFailure())) {
      result = result.TakeFailure().AddContext("Error performing repair");
    }
  }
  if (result.Failed() || request.skipUpdate) {
    // As it stands.
  } else if (request.seedPath.empty()) {
    result = RunUpdate(state, request, token);
  } else {
    return RunSeed(state, request, token);
  }
  // What was written stays written, with its database rows: the install is between
  // releases, and the next run carries on from there once it has room.
  if (result.Failed() && request.seedPath.empty() && PatchErrors::IsNoDiskSpace(result.GetFailure())) {
    if (!NoFreeInodesFolderOf(result.GetFailure()).empty()) {
      return result.TakeFailure().AddContext(
          "No more files can be made: the install {installPath} is partly updated, and running again once files "
          "can be made there completes it",
          request.installPath);
    }
    return result.TakeFailure().AddContext(
        "The disk is full: the install {installPath} is partly updated, and running again with enough free "
        "space completes it",
        request.installPath);
  }
  // A repair that could not give every file a fresh install's permissions has not done
  // what it says, whatever else the run did.
  if (result.Succeeded() && !state.otherPermissions.empty()) {
    // Each once, though a partial and a full repair both met it.
    std::vector<std::string> kept;
    std::set<std::string> met;
    for (const std::string& entry : state.otherPermissions) {
      if (met.insert(entry).second) kept.push_back(entry);
    }
    std::string named;
    for (size_t i = 0; i < kept.size() && i < kMostNamedFiles; ++i) named += (i == 0 ? "" : "; ") + kept[i];
    if (kept.size() > kMostNamedFiles) named += "; and " + std::to_string(kept.size() - kMostNamedFiles) + " more";
    return Failure(PatchErrors::AccessDenied,
                   "The repair left {count} of the files of {installPath} with other permissions than a fresh "
                   "install gives them: {named}",
                   static_cast<uint64_t>(kept.size()), request.installPath, named);
  }
  return result;
}

MaybeType<Failure, void> Engine::VerifyRechunkRepair(const Request& request, const PatchLogger& runLogger,
                                                     PatchDatabase* database, const ReleaseManifest* manifest,
                                                     PatchProgress::Tracker& tracker,
                                                     const CancellationToken* token, TaskPool* shared,
                                                     RunSummary* summary, RemovalGuard mayRemove,
                                                     ReplacementGuard mayReplace,
                                                     std::vector<std::string>* otherPermissions) {
  return VerifyAndRebuild(options_.verifyRetry, options_.rebuildRetry, options_.rechunker, runLogger, fileSystem_,
                          VerifyOptionsOf(request, database, manifest), database, manifest,
                          PatchProgress::WrapProgressCallback(tracker, &PatchProgress::Tracker::BeginRechunk), token,
                          shared,
                          [summary](const VerifyResult& result) {
                            if (summary == nullptr) return;
                            summary->findings = VerifyFindings::Of(result);
                            summary->repaired = true;
                            NoteUnreadLeft(result.unreadFolders, summary->unreadLeft);
                          },
                          summary == nullptr ? nullptr : &summary->filesDeleted, std::move(mayRemove),
                          std::move(mayReplace), otherPermissions);
}

MaybeType<Failure, void> Engine::RunUpdate(RunState& state, const Request& request, const CancellationToken* token) {
  // The rechunker is made when a repair first needs it. The mode's objects go in the
  // reverse order of their making when this returns: the updater, its context, the
  // submit callback, then the rechunker, whose stop fails the jobs still queued.
  std::unique_ptr<Rechunker> rechunker;
  const PatchLogger rechunkLogger = PatchLogger::WithPrefix(state.runLogger, "Rechunk: ");
  TaskPool* workers = state.workers.get();
  const SubmitRechunkFunction submit = [&](const std::string& path, const PatchChunker::ChunkingParameters& parameters,
                                           uint8_t formatId, const std::vector<uint8_t>& key) {
    if (rechunker == nullptr) {
      rechunker = std::make_unique<Rechunker>(options_.rechunker, rechunkLogger, request.installPath, fileSystem_,
                                              workers);
    }
    return CheckChunkingParameters(*rechunker, path, parameters, formatId, key);
  };

  UpdateReport report;
  UpdateContext context;
  context.database = state.database.get();
  context.manifest = state.manifest.get();
  context.installPath = request.installPath;
  context.installTags = request.installTags;
  context.updateTags = request.updateTags;
  context.ignorePatterns = request.ignorePatterns;
  context.onlyKnownPaths = request.onlyKnownPaths;
  context.replaceWhole = request.replaceWhole;
  context.onReplaceStep = request.onReplaceStep;
  context.allowRepair = true;
  context.mayRemove = state.mayRemove;
  context.mayReplace = state.mayReplace;
  context.onBeginUpdate = PatchProgress::WrapProgressCallback(*state.tracker, &PatchProgress::Tracker::BeginUpdate);
  context.onBeginRechunk = PatchProgress::WrapProgressCallback(*state.tracker, &PatchProgress::Tracker::BeginRechunk);
  context.report = &report;

  Updater updater(options_.updater, state.runLogger, fileSystem_, state.chunkSource, submit, workers, state.window);
  MaybeType<Failure, void> result = RunTimed(state.runLogger, "Update completed in {duration:.1f} secs",
                                             [&] { return updater.UpdateOrRepair(context, token); });
  RunSummary& summary = state.summary;
  summary.findings = report.findings;
  summary.repaired = summary.repaired || report.repaired;
  summary.bytesChanged += report.executed.bytesWritten;
  summary.filesWritten += report.executed.filesWritten;
  summary.filesDeleted += report.executed.filesDeleted + report.repairFilesDeleted;
  for (const std::string& path : report.unreadFolders) {
    if (std::find(summary.unreadLeft.begin(), summary.unreadLeft.end(), path) == summary.unreadLeft.end()) {
      summary.unreadLeft.push_back(path);
    }
  }
  state.otherPermissions.insert(state.otherPermissions.end(), report.otherPermissions.begin(),
                                report.otherPermissions.end());
  summary.phases.emplace_back("verification", report.verifySeconds);
  if (report.repaired) summary.phases.emplace_back("repair", report.repairSeconds);
  summary.phases.emplace_back("planning", report.planSeconds);
  summary.phases.emplace_back("update", report.executeSeconds);
  // A full disk is named with the space the update needs, as the install flows name it.
  if (result.Failed() && PatchErrors::IsNoDiskSpace(result.GetFailure()) && report.plannedBytes) {
    Failure failure = result.TakeFailure();
    failure.SetStringField(PatchErrors::kNeededBytesField, std::to_string(*report.plannedBytes));
    return failure;
  }
  return result;
}

MaybeType<Failure, void> Engine::VerifyAfter(RunState& state, const Request& request, const CancellationToken* token) {
  const auto started = std::chrono::steady_clock::now();
  const VerifyContext context{options_.verifyRetry, PatchLogger::WithPrefix(state.runLogger, "Verification: "),
                              fileSystem_};
  if (state.database->Unsettled()) {
    // A run cut short left the database (and this run wrote nothing that settled it): its
    // records are not believed, and the files are read instead.
    MaybeType<Failure, ContentsResult> read =
        VerifyContents(context, VerifyOptionsOf(request, state.database.get(), state.manifest.get()),
                       state.workers.get(), token);
    state.summary.phases.emplace_back("final verification", Since(started));
    if (read.Failed()) return read.TakeFailure().AddContext("Error verifying install at {path}", request.installPath);
    NameContentsFindings(read.GetValue(), state.summary);
    return Ok();
  }
  MaybeType<Failure, VerifyResult> verified =
      VerifyInstall(context, VerifyOptionsOf(request, state.database.get(), state.manifest.get()), token);
  MaybeType<Failure, void> compared = Ok();
  if (verified.Succeeded()) {
    compared = CompareWithRelease(verified.GetValue(), *state.database, *state.manifest, options_.updater.planner,
                                  request, state.summary);
  }
  state.summary.phases.emplace_back("final verification", Since(started));
  if (verified.Failed()) {
    return verified.TakeFailure().AddContext("Error verifying install at {path}", request.installPath);
  }
  if (compared.Failed()) {
    return compared.TakeFailure().AddContext("Error comparing the install at {path} with the release",
                                             request.installPath);
  }
  return Ok();
}

MaybeType<Failure, void> Engine::RunSeed(RunState& state, const Request& request, const CancellationToken* token) {
  // Bundles hold chunks as stored; the seed folders take no part in a seeding.
  const ChunkSource seedingSource = state.chunkDownloader->chunkDownloader->CompressedSource();
  // The seeding logs through the run logger, so its messages and its bundle events reach
  // the caller and the tracker.
  Seeder seeder(options_.seeder, state.runLogger, fileSystem_, seedingSource);

  SeedContext context;
  context.database = state.database.get();
  context.manifest = state.manifest.get();
  context.installTags = request.installTags;
  context.updateTags = request.updateTags;
  context.seedPath = request.seedPath;
  context.onBeginUpdate = PatchProgress::WrapProgressCallback(*state.tracker, &PatchProgress::Tracker::BeginUpdate);

  const auto started = std::chrono::steady_clock::now();
  MaybeType<Failure, void> result = RunTimed(state.runLogger, "Seed completed in {duration:.1f} secs",
                                             [&] { return seeder.Seed(context, token); });
  state.summary.phases.emplace_back("seeding", Since(started));
  return result;
}

}  // namespace Vell::PatchEngine
