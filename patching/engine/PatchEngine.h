// The patch run: one call of Start brings an install to a release (or seeds a folder
// with the release's bundles), from the run options and a request, and says what it did
// (RunSummary). It refuses settings that could never make progress (CheckOptions), then
// runs a repair first when asked (a verification and a rebuild of the database), then an
// update, a seeding or nothing more, and, when asked, a verification of the install
// against the release at the end.
//
// The install: an update claims the folder at the install path (InstallFolderClaim.h),
// making it when missing; a repair or an update removes files from it only while it is
// the folder the install's database records as its own. One run per install: a run
// holds an exclusive lock (InstallLockPath) from before it reads or writes anything until
// it ends; a run that finds it taken fails at once with FileLocked, naming the install,
// and touches nothing.
// What a run reports done is on the disk (a run that got through fails when it cannot
// flush the install and its database); a run cut short at any moment leaves what the
// next run completes or repairs, and one stopped by a full disk says so.
//
// Ownership and threads: the run copies the options and the caller's logger; the request
// is read during the run only; the file system is not owned and must outlive the run.
// Start blocks its caller until the run has ended and every thread it started is joined,
// also after a failure; everything the run builds is built and destroyed on that thread.
// The token is the only way to stop a run from outside; its cancellation ends the run
// with code 1 "Cancelled". Every failure comes back as the result; nothing is thrown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/CancellationToken.h"
#include "base/MaybeType.h"
#include "base/platform/FileLock.h"
#include "base/platform/Folder.h"
#include "patching/download/ChunkDownloader.h"
#include "patching/download/DownloadWindow.h"
#include "patching/download/DownloaderOptions.h"
#include "patching/download/PatchDownloader.h"
#include "patching/download/PatchResolver.h"
#include "patching/download/SeedDownloader.h"
#include "patching/download/TaskPool.h"
#include "patching/engine/InstallFolderClaim.h"
#include "patching/engine/Rechunker.h"
#include "patching/engine/Seeder.h"
#include "patching/engine/Updater.h"
#include "patching/formats/PatchDatabase.h"
#include "base/PatchFileSystem.h"
#include "patching/formats/ReleaseManifest.h"
#include "patching/formats/RetryWithBackoff.h"
#include "patching/progress/PatchLogger.h"
#include "patching/progress/ProgressTracker.h"

namespace Vell::PatchEngine {

// Every setting of a patch run, one section per object of the run. A default-constructed
// value holds the defaults; the run copies each section into the object built from it.
struct Options {
  ChunkDownloader::Options chunkDownloader;
  PatchDatabase::Options database;
  PatchDownloader::Options downloader;
  // Without a public key every manifest is refused unless allowUnsignedManifests is set.
  ManifestSettings manifest;
  RetryOptions manifestRetry;
  // Per-byte weights of bytes taken from existing copies, written and downloaded.
  PatchProgress::Tracker::CostWeights progressWeights{1.0, 1.0, 20.0};
  Rechunker::Options rechunker;
  RetryOptions rebuildRetry;  // the repair context of verify-and-rebuild
  RetryOptions databaseRetry;  // deleting a damaged database
  PatchResolver::Options resolver;
  Seeder::Options seeder;
  SeedDownloader::Options seedDownloader;
  Updater::Options updater;
  RetryOptions verifyRetry;  // the verification of verify-and-rebuild
  // The run's worker pool, which every kind of CPU work shares: one thread a core.
  PoolSize workers{0, 255};
};

// What a run is to do.
struct Request {
  // Its file name without extension is the release ID in hexadecimal.
  std::string manifestUrl;
  // The folder of bundle files; empty: the manifest URL's grandparent joined with "bundles".
  std::string bundlesUrl;
  std::string installPath;
  // Empty: an in-memory database.
  std::string databasePath;
  // The local copy of the manifest, read when it holds the release, written when downloaded.
  std::string manifestPath;
  // A file by its name in a folder the caller holds open for the run's length.
  struct FileIn {
    const Platform::HeldFolder* folder = nullptr;
    std::string name;
    std::string Shown() const;  // "<folder path>/<name>", for messages
  };
  // When set, the database and the manifest copy are these files, reached by name in
  // their folders (databasePath and manifestPath are then not used), and the run's lock
  // is taken in the database's folder.
  std::optional<FileIn> databaseIn;
  std::optional<FileIn> manifestIn;
  // The manifest's bytes as fetched from manifestUrl before the run (OneOffFetch.h), or
  // null: when the local copy does not hold the release they stand in for the download,
  // and are checked, parsed and stored exactly as downloaded bytes are.
  std::shared_ptr<const std::string> fetchedManifest;
  // What the answer that brought fetchedManifest showed of how its server takes a request
  // for several ranges (SignedManifest::rangeSupport), or none: the run's downloader
  // starts from it, so that a server that takes one range a request gets only such
  // requests from the first.
  std::optional<PatchDownloader::ServerRangeSupport> fetchedManifestRanges;
  std::set<std::string> installTags;
  std::set<std::string> updateTags;  // within installTags
  std::vector<std::string> ignorePatterns;  // paths or path prefixes verification ignores
  // Install-relative paths of files the run never writes where they lie (a program that
  // may be running from them): each is built beside itself and renamed over itself
  // (PatchExecutor.h). The release must hold no file of such a name followed by
  // PatchExecutor::kReplacementSuffix.
  std::vector<std::string> replaceWhole;
  // Called after each step of a whole replacement; for tests that stop a run there. May
  // be empty.
  PatchExecutor::ReplaceObserver onReplaceStep;
  bool onlyKnownPaths = false;
  // Folders of bundles on this machine, read before downloading; the last is asked first.
  std::vector<std::string> seedBundlePaths;
  // Empty: update. Otherwise the folder a seeding writes the release's bundles to.
  std::string seedPath;
  // Verify the install and rebuild its database before the mode.
  bool repair = false;
  // Take the folder at the install path for the install's own, whatever it holds, and
  // record it (InstallFolderClaim.h): only on the user's own request for that folder.
  bool claimInstallFolder = false;
  // Write only into the folder the install's database records as its own, when it records
  // one: a run that finds another folder at the install path fails, naming it, before it
  // writes anything there (InstallFolderClaim.h).
  bool onlyRecordedFolder = false;
  // Stop with success after set-up (and the rebuild, with `repair`).
  bool skipUpdate = false;
  // Fetch the manifest with the downloader's split download.
  bool downloadManifestInParts = false;
  // After the mode, compare the install with its database and the release; what it
  // finds goes into the summary (RunSummary::verified) and is logged.
  bool verifyAfter = false;
  // May be empty. A run that succeeds ends with a state of 100 % (Tracker::Complete).
  PatchProgress::ProgressListener onProgress;
};

// What one run did.
struct RunSummary {
  // Body bytes the downloader received, manifest included: every byte that came, also
  // of answers turned down or cut off as the run ended.
  uint64_t bytesFetched = 0;
  // The servers that answered range requests with whole files, and the bytes beyond the
  // requested ranges those answers carried (included in bytesFetched); each is also
  // logged, one warning each.
  std::vector<PatchDownloader::RangeLimitedServer> rangeLimitedServers;
  // The most bytes of download data the run held in memory at once (DownloadWindow.h: the
  // executor's slices ahead and the chunks between their arrival and their decoding,
  // counted together).
  uint64_t windowPeakBytes = 0;
  uint64_t bytesChanged = 0;   // bytes written into the install's files
  uint64_t filesWritten = 0;   // files and links made or rewritten
  // Files deleted from the install: those the release no longer lists, and those a
  // repair found there but not in the release (or could not cut again).
  uint64_t filesDeleted = 0;
  uint64_t filesKept = 0;      // the release's files of the install that needed nothing
  // The release's files for the install's tags, and their bytes; with updateSkipped
  // (Request::skipUpdate), the files the database records, and their bytes.
  uint64_t installFiles = 0;
  uint64_t installBytes = 0;
  bool updateSkipped = false;
  // The release's manifest came from the local copy (Request::manifestPath or manifestIn),
  // which held that release: the manifest URL was not read (ManifestLoader.h).
  bool manifestFromCopy = false;
  // With updateSkipped: the database is there but could not be read (PatchDatabase::
  // GetUnread), so nothing is known of what it records (installFiles is 0).
  bool databaseUnread = false;
  // Seconds per phase, in the order they ran: "set-up", "repair", "verification",
  // "planning", "update", "seeding", "final verification", "flush", "teardown".
  std::vector<std::pair<std::string, double>> phases;
  double seconds = 0;  // the whole run
  // What the verification before the update (or the repair's) found.
  VerifyFindings findings;
  bool repaired = false;  // a repair rebuilt database rows
  // Whether an update's install folder was claimed as the install's own, or why not; and
  // what the run left there that it would have removed from its own
  // (InstallFolderClaim.h).
  InstallFolderClaim::Outcome folderClaim = InstallFolderClaim::Outcome::kClaimed;
  std::string folderClaimWhy;  // InstallFolderClaim::GetWhy
  InstallFolderClaim::Left left;
  // Folders the release does not list that this account may not read (install-relative,
  // each once): left where they stand, whatever the claim.
  std::vector<std::string> unreadLeft;
  // With Request::verifyAfter: what the final verification found, one line for each
  // finding, as logged; a reading of the files counts each file it could not read as a
  // finding ("could not be read: <path> (<why>)"), which the install is not shown to pass.
  bool verified = false;
  VerifyFindings finalFindings;
  std::vector<std::string> finalFindingLines;

  double PhaseSeconds(const std::string& name) const;
};

// Makes a download connection's client; the run binds CreateClient with its file system
// when none is given.
using ClientFactory = PatchDownloader::CreateConnectionFunction;

// Refuses, with InvalidArgument, settings that could never make progress: worker pools of
// {0, 0} threads, a downloader without connections, a chunk downloader whose requests
// could take no chunk or whose in-flight bound admits none, and the rechunker's and
// seeding's own checks.
MaybeType<Failure, void> CheckOptions(const Options& options);

// The release ID of a manifest URL: its file name without extension, in hexadecimal.
// Fails with InvalidArgument under "Unable to determine release ID from URL {url}".
MaybeType<Failure, uint64_t> ReleaseIdFromUrl(const std::string& manifestUrl);

// The request's bundles URL, or the manifest URL's grandparent joined with "bundles".
std::string BundlesUrlFor(const Request& request);

// The lock file a run holds on its install: "<database>.lock", beside the patch
// database; empty (no lock) for a run with an in-memory database.
std::string InstallLockPath(const Request& request);

// One patch run; see above. `clientFactory` may be empty: the connections then share a
// few HTTP clients (PatchDownloader::MakeSharedClientFactory) and read a manifest or
// bundles named by a path or a "file://" URL through the run's source file system
// (Engine::Sources). The file system keeps the folders the run reaches for the run's
// length (PatchFileSystem::KeepFolders).
MaybeType<Failure, RunSummary> Start(const Options& options, const PatchLogger& logger, PatchFileSystem* fileSystem,
                                     ClientFactory clientFactory, const Request& request,
                                     const CancellationToken* token);

// The run object: the copies a run is made from.
class Engine {
 public:
  Engine(const Options& options, const PatchLogger& logger, PatchFileSystem* fileSystem);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Set-up, mode and teardown (see above). Called once per object.
  MaybeType<Failure, RunSummary> Run(const Request& request, const ClientFactory& clientFactory,
                                     const CancellationToken* token);

  // Verifies the install and rebuilds every file's database rows, with the options'
  // verify and rebuild retries, announcing the rechunking on `tracker`; the rechunker
  // runs on `shared` when given. `summary`, when given, receives the findings;
  // `mayRemove`, when given, allows each removal (InstallFolderClaim.h), `mayReplace` each
  // replacement of a file to give it a fresh install's permissions, and `otherPermissions`
  // receives the files left with others (RebuildOptions).
  MaybeType<Failure, void> VerifyRechunkRepair(const Request& request, const PatchLogger& runLogger,
                                               PatchDatabase* database, const ReleaseManifest* manifest,
                                               PatchProgress::Tracker& tracker, const CancellationToken* token,
                                               TaskPool* shared = nullptr, RunSummary* summary = nullptr,
                                               RemovalGuard mayRemove = {}, ReplacementGuard mayReplace = {},
                                               std::vector<std::string>* otherPermissions = nullptr);

  // Opens the run's database through the caller's logger with the database retry: `in`
  // when set, else the one at `path`; with its mark when `marks` (a run that writes into
  // the install), read-only with `onlyReads` (a run that writes neither the install nor
  // its database; PatchDatabase::LoadContext).
  MaybeType<Failure, std::unique_ptr<PatchDatabase>> LoadDatabase(const std::string& path,
                                                                  const std::optional<Request::FileIn>& in,
                                                                  bool recreateIfDamaged, bool marks, bool onlyReads,
                                                                  const CancellationToken* token);

  const Options& GetOptions() const { return options_; }

  // Where the run reads what the user named as its source: the release's manifest and
  // bundles at a path or a "file://" URL, and the seed bundle folders. None of them is
  // part of the install, so they are read as the system resolves their paths (across
  // mounts and through links, as any program reads the files it is given) and never
  // written; each read is still of a regular file only, opened without waiting on a pipe,
  // and bounded as every read of the run is.
  PatchFileSystem* Sources() const { return sources_.get(); }

 private:
  struct RunState;

  // The exclusive lock on the request's install (none without a database path). A lock
  // another holder has fails with FileLocked, naming the install; a lock file that
  // cannot be made or locked fails naming it and why.
  MaybeType<Failure, std::unique_ptr<FileLock>> LockInstall(const Request& request);
  MaybeType<Failure, void> SetUp(RunState& state, const Request& request, const ClientFactory& clientFactory,
                                 const CancellationToken* token);
  // The set-up after the worker pool: the manifest, the chunk downloader and the seed
  // downloaders, while the database loads.
  MaybeType<Failure, void> SetUpServices(RunState& state, const Request& request, const CancellationToken* token);
  MaybeType<Failure, void> RunMode(RunState& state, const Request& request, const CancellationToken* token);
  MaybeType<Failure, void> RunUpdate(RunState& state, const Request& request, const CancellationToken* token);
  MaybeType<Failure, void> RunSeed(RunState& state, const Request& request, const CancellationToken* token);
  MaybeType<Failure, void> VerifyAfter(RunState& state, const Request& request, const CancellationToken* token);
  // Puts what the run wrote on the disk: the install's volume (SyncVolume) when the run
  // may have written there, then the database (PatchDatabase::Flush); only once both
  // succeeded does the database's mark go (a failure to remove it is a warning).
  MaybeType<Failure, void> Flush(RunState& state, const Request& request);

  const Options options_;
  const PatchLogger logger_;
  PatchFileSystem* const fileSystem_;
  const std::unique_ptr<PatchFileSystem> sources_;
  const RetryOptions databaseRetry_;
};

}  // namespace Vell::PatchEngine
