#include "launcher/SelfUpdate.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "products/LauncherErrors.h"
#include "base/DirectoryRemoval.h"
#include "base/Paths.h"
#include "products/ProgramNames.h"
#include "base/StringPrintf.h"
#include "base/Mutex.h"
#include "base/Promise.h"
#include "base/ThreadAnnotations.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileFunctions.h"
#include "base/platform/FileReplace.h"
#include "base/platform/FileTree.h"
#include "base/platform/ProgramFolders.h"
#include "launcher/InstallMetadata.h"
#include "launcher/LauncherResult.h"
#include "launcher/LauncherThreads.h"
#include "launcher/ReleaseSigningKey.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "patching/engine/OneOffFetch.h"
#include "patching/engine/PatchEngine.h"
#include "base/PosixPatchFileSystem.h"
#include "patching/progress/PatchErrors.h"
#include "telemetry/Telemetry.h"
#include "ui/LauncherScreens.h"
#include "ui/Localization.h"
#include "ui/NativeScreenManager.h"
#include "ui/ProgressScreen.h"

namespace Vell {

namespace {

constexpr int kMoveRetries = 10;
constexpr std::chrono::milliseconds kMoveRetryPause{200};

int64_t ElapsedMilliseconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Empties and removes the update folder, reached from `beneath` (the data root when the
// folder lies in it, else its parent) without following a link: a link at its name, or
// at any folder on the way, is removed itself or refused, never followed. Failures are
// logged only.
void RemoveUpdateFolder(const std::string& updateRoot, const std::string& dataRoot) {
  const std::string here = Paths::GetCurrentDirectory();
  const std::string root = Paths::Normalize(Paths::MakeAbsolute(updateRoot, here));
  const std::string data = Paths::Normalize(Paths::MakeAbsolute(dataRoot, here));
  Platform::FileAttributes attributes;
  if (Platform::FileTree().GetAttributes(root, attributes) != 0) return;
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Removing update directory at %s", updateRoot.c_str());
  const bool inData = root.size() > data.size() && root.compare(0, data.size(), data) == 0 && root[data.size()] == '/';
  const std::string beneath = inData ? data : Paths::GetParentPath(root);
  const Platform::HeldFolderOrError held = Platform::HoldTrustedFolder(beneath);
  if (held.error != 0) {
    StructuredLogging::Log(Log::ERROR, Failure::FromWin32Error(held.error, "Failed to open {path}", beneath)
                                           .AddContext("Failed to list remove update directory at {path}", updateRoot));
    return;
  }
  auto removed = RemoveDirectoryTreesBeneath({RemovalRoot{root, &held.held}});
  if (removed.Failed()) {
    StructuredLogging::Log(Log::ERROR, removed.TakeFailure().AddContext(
                                           "Failed to list remove update directory at {path}", updateRoot));
  }
}

// Moves what stands at `name` in the open folder `folder` out of the way of a file the
// update writes there, unless it is a file: a folder, a link or a pipe that anyone who may
// write the folder can have made. `shown` is the path as the user knows it. 0, or the
// Win32 error of the move.
uint32_t MoveAsideUnlessFileIn(int folder, const std::string& name, const std::string& shown) {
  std::string aside;
  const uint32_t moved = Platform::MoveAsideUnlessRegularFileIn(folder, name, aside);
  if (moved == 0 && !aside.empty()) {
    Log::Write(Log::WARN, Log::Channel::DBG, "Moved %s, which is no file, out of the update's way to %s", shown.c_str(),
               (shown + aside.substr(name.size())).c_str());
  }
  return moved;
}

// MoveAsideUnlessFileIn with a failure that names the path and why.
MaybeType<Failure, void> ClearForFileIn(int folder, const std::string& name, const std::string& shown) {
  const uint32_t moved = MoveAsideUnlessFileIn(folder, name, shown);
  if (moved != 0) return Failure::FromWin32Error(moved, "Failed to move {path}, which is no file, out of the update's way", shown);
  return Ok();
}

// The folder that holds `path`, opened as the system gives it (the program folder may be
// one a group can write), and the name in it; closed when it goes.
struct ParentFolder {
  explicit ParentFolder(const std::string& path) : opened(Platform::OpenTrustedParent(path, name)) {}

  std::string name;
  Platform::OpenedFolder opened;
};

Mutex gOperationsMutex;
std::optional<ExecutableFileOperations> gOperations GUARDED_BY(gOperationsMutex);

ExecutableFileOperations CurrentOperations() {
  MutexLock hold(gOperationsMutex);
  return gOperations ? *gOperations : ExecutableFileOperations::System();
}

const char* ReplaceStepName(PatchExecutor::ReplaceStep step) {
  switch (step) {
    case PatchExecutor::ReplaceStep::kCopied: return "copied";
    case PatchExecutor::ReplaceStep::kBuilt: return "built";
    case PatchExecutor::ReplaceStep::kUnlisted: return "unlisted";
    case PatchExecutor::ReplaceStep::kRenamed: return "renamed";
    case PatchExecutor::ReplaceStep::kListed: return "listed";
  }
  return "?";
}

}  // namespace

ExecutableFileOperations ExecutableFileOperations::System() {
  ExecutableFileOperations operations;
  operations.executablePath = [] {
    std::string path;
    Paths::GetExecutablePath(path);
    return path;
  };
  operations.link = [](const std::string& from, const std::string& to) {
    return FileSystem::LinkFile(from.c_str(), to.c_str());
  };
  operations.copy = [](const std::string& from, const std::string& to) {
    return FileSystem::CopyFile(from.c_str(), to.c_str(), false);
  };
  operations.remove = [](const std::string& path) -> uint32_t {
    // The name inside its folder as the system gives that folder: the program folder may
    // be one a group can write, and a folder put at the name since stays whole.
    const ParentFolder folder(path);
    if (folder.opened.error != 0) return folder.opened.error;
    const uint32_t moved = MoveAsideUnlessFileIn(folder.opened.folder.Get(), folder.name, path);
    if (moved != 0) return moved;
    const uint32_t removed = Platform::RemoveFileIn(folder.opened.folder.Get(), folder.name);
    return removed == Win32Error::FileNotFound || removed == Win32Error::PathNotFound ? 0 : removed;
  };
  operations.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  operations.lastError = [] { return GetLastError(); };
  return operations;
}

void UseExecutableFileOperations(ExecutableFileOperations operations) {
  MutexLock hold(gOperationsMutex);
  gOperations = std::move(operations);
}

MaybeType<Failure, void> KeepRunningExecutableAside(const std::string& executablePath, const std::string& asidePath,
                                                    const ExecutableFileOperations& operations) {
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Keeping running executable: %s -> %s", executablePath.c_str(),
             asidePath.c_str());
  for (int retry = 0;; ++retry) {
    // One of an update that stopped may be there, or whatever anyone put there.
    const uint32_t cleared = operations.remove(asidePath);
    if (cleared == 0 &&
        (operations.link(executablePath, asidePath) || operations.copy(executablePath, asidePath))) {
      return Ok();
    }
    if (retry == kMoveRetries) {
      if (cleared != 0) return Failure::FromWin32Error(cleared, "Failed clearing the way at \"%s\"", asidePath);
      return Failure::FromWin32Error(operations.lastError(), "Failed moving current launcher,\"%s\", to \"%s\"",
                                     executablePath, asidePath);
    }
    operations.sleep(kMoveRetryPause);
    Log::Write(Log::WARN, Log::Channel::DBG, "Moving running executable failed, retrying");
  }
}

std::optional<StartedSelfUpdate::Result> StartedSelfUpdate::WaitFor(std::chrono::nanoseconds limit) const {
  if (ended_.WaitFor(limit) != kWaitReady) return std::nullopt;
  return Ended();
}

StartedSelfUpdate::Result StartedSelfUpdate::Wait() const {
  ended_.WaitFor(std::numeric_limits<int64_t>::max());
  return Ended();
}

StartedSelfUpdate::Result StartedSelfUpdate::Ended() const {
  MutexLock hold(mutex_);
  // The result is there: Get takes it at once, and only here.
  if (!result_) result_ = ended_.Get();
  return *result_;
}

std::shared_ptr<StartedSelfUpdate> StartSelfUpdate(const SelfUpdateInfo& update, const Paths::Folders& folders) {
  auto started = std::make_shared<StartedSelfUpdate>();
  started->token_ = std::make_shared<CancellationToken>();
  started->listener_ = std::make_shared<PatchProgressListener>();
  started->lines_ = std::make_shared<Launcher::ProgressLines>();
  started->start_ = std::chrono::steady_clock::now();
  const Promise<int32_t> done = Promise<int32_t>::MakeState();
  started->ended_ = done.GetFuture();
  StartLauncherThread("UpdateThread", [update, folders, operations = CurrentOperations(), token = started->token_,
                                       listener = started->listener_, lines = started->lines_,
                                       start = started->start_, done]() -> FlowOutcome {
    const SelfUpdateProgress toScreen = [listener, lines](const PatchProgress::ProgressState& state) {
      listener->ReportPatchProgressToScreen(state);
      lines->Report(state);
    };
    auto result =
        PerformUpdate(update.release, folders, update.metadata, update.config, toScreen, token.get(), operations);
    // Another launcher waiting for the installation may go on now.
    if (update.lock) update.lock->Release();
    StructuredLogging::Log(Log::OKAY, "Self update of Vell Client took {#duration_ms}ms {#event_type!}{#event_subtype!}",
                           ElapsedMilliseconds(start), "self_update", "self_update_complete");
    done.SetResult(std::move(result));
    // The thread that finishes the update acts on its end.
    return std::nullopt;
  });
  return started;
}

FlowOutcome FinishSelfUpdate(StartedSelfUpdate& update, const LauncherContext& context, const FlowServices& services,
                             const LauncherFlows& flows) {
  LauncherScreens* screens = LauncherScreens::Get();
  ProgressScreen* progress = screens != nullptr ? screens->progress.get() : nullptr;
  if (progress != nullptr) {
    progress->Configure({ProgressScreen::kUpdate, update.token_, "progress.updating"});
    update.listener_->SetScreen(progress);
  }
  if (services.unattended) update.lines_->Enable(Localization::GetText("progress.updating"));
  const auto ran = std::chrono::steady_clock::now() - update.start_;
  std::optional<StartedSelfUpdate::Result> ended = update.WaitFor(kProgressScreenDelay - ran);
  if (!ended) {
    NativeScreenManager* manager = NativeScreenManager::Get();
    if (progress != nullptr && manager != nullptr) manager->SetNextScreen(progress);
    ended = update.Wait();
  }
  // The update reports no more; the screens may go before the update's handle does.
  update.listener_->SetScreen(nullptr);
  if (ended->Succeeded()) return LauncherResult(kLauncherResultRestart);
  Failure failure = ended->TakeFailure();
  if (PatchErrors::IsNoDiskSpace(failure) && flows.runInstaller) {
    // On this thread, which decided on the update: "UpdateThread" has ended, and the
    // installer may start its own thread. Its screen names the folder the update wrote.
    InstallerFlags cleared;
    cleared.elevate = cleared.createShortcut = cleared.createUninstallKey = false;
    return flows.runInstaller(context, services, cleared, context.folders.applicationRoot);
  }
  return LauncherResult(failure.AddContext("Update failed"));
}

void ShowOtherUpdateWait(const FlowServices& services, const std::string& installPath) {
  ShowWaitForAnotherLauncher(services, "Another launcher is updating the installation at " + installPath +
                                           "; waiting up to " + std::to_string(kSelfUpdateLockWait.count()) +
                                           " minutes for it");
}

void ShowWaitForAnotherLauncher(const FlowServices& services, const std::string& what) {
  static constexpr char kHeadingKey[] = "progress.waiting_for_update";
  LauncherScreens* screens = LauncherScreens::Get();
  ProgressScreen* progress = screens != nullptr ? screens->progress.get() : nullptr;
  NativeScreenManager* manager = NativeScreenManager::Get();
  if (progress != nullptr && manager != nullptr) {
    progress->Configure({ProgressScreen::kUpdate, nullptr, kHeadingKey});
    manager->SetNextScreen(progress);
  }
  if (services.unattended) {
    std::fprintf(stderr, "VellClientServices: %s: %s\n", Localization::GetText(kHeadingKey).c_str(), what.c_str());
    std::fflush(stderr);
  }
}

FlowOutcome RunSelfUpdate(const SelfUpdateInfo& update, const LauncherContext& context, const FlowServices& services,
                          const LauncherFlows& flows) {
  return FinishSelfUpdate(*StartSelfUpdate(update, context.folders), context, services, flows);
}

MaybeType<Failure, int32_t> PerformUpdate(const std::string& release, const Paths::Folders& folders,
                                          std::shared_ptr<const InstallMetadataFolder> metadata,
                                          SelfUpdateConfig config, const SelfUpdateProgress& listener,
                                          const CancellationToken* token, const ExecutableFileOperations& operations) {
  const std::string executablePath = operations.executablePath();
  if (executablePath.empty()) return Failure("Failed getting path to current executable");
  const std::string asidePath = Paths::Join(folders.applicationRoot, kOldExecutableName);
  if (metadata == nullptr) {
    auto reached = InstallMetadataFolder::Reach(GetInstallMetadataPaths(folders.dataRoot, folders.applicationRoot));
    if (reached.Failed()) return reached.TakeFailure();
    metadata = reached.TakeValue();
  }
  const InstallMetadataFolder& folder = *metadata;

  // Every name the update writes is cleared before the seal goes, so that a name it
  // cannot clear leaves the installation as it was, sealed: the metadata folder may be
  // one a whole group can write to. The database's journal is one of them: the run takes
  // anything there for a journal, and the database beside it for damaged. Each is
  // cleared by its name in the metadata folder reached.
  PatchEngine::Request run;
  run.databasePath = folder.Reached().base + ".db";
  for (const std::string& name :
       {folder.Name(".ok"), folder.Name(".level"), folder.Name(".db"), folder.Name(".db-journal"),
        folder.Name(".manifest"), Paths::GetFileName(PatchEngine::InstallLockPath(run))}) {
    MaybeType<Failure, void> cleared =
        ClearForFileIn(folder.Descriptor(), name, Paths::Join(folder.Shown().folder, name));
    if (cleared.Failed()) return cleared.TakeFailure();
  }
  {
    const ParentFolder program(asidePath);
    if (program.opened.error != 0) {
      return Failure::FromWin32Error(program.opened.error, "Failed to open {path}", folders.applicationRoot);
    }
    MaybeType<Failure, void> cleared = ClearForFileIn(program.opened.folder.Get(), program.name, asidePath);
    if (cleared.Failed()) return cleared.TakeFailure();
  }
  const uint32_t deleted = folder.RemoveFile(".ok");
  if (deleted != 0) {
    return Failure::FromWin32Error(deleted, "Failed deleting ok file at {path}", folder.Shown().base + ".ok");
  }

  const auto Stepped = [&operations](const char* step) {
    if (operations.afterStep) operations.afterStep(step);
  };
  Stepped("seal deleted");

  auto kept = KeepRunningExecutableAside(executablePath, asidePath, operations);
  if (kept.Failed()) return kept.TakeFailure();
  Stepped("old kept");

  // The installation's executable is never written where it lies: any launcher may be
  // running from it. So is the running one, should it lie elsewhere in the installation.
  std::vector<std::string> replaceWhole = {kExecutableName};
  const std::string running = Paths::Normalize(executablePath);
  const std::string root = Paths::Normalize(folders.applicationRoot) + "/";
  if (running.starts_with(root) && running.substr(root.size()) != kExecutableName) {
    replaceWhole.push_back(running.substr(root.size()));
  }
  // The trust anchors are the system's (BuildLauncherHttpOptions): none are added.
  auto patched = PerformSelfUpdate(folders.applicationRoot, release, {}, config, metadata, folders.updateRoot,
                                   SelfUpdateIgnoredFiles(), token, listener, false, replaceWhole,
                                   operations.afterStep);
  if (patched.Failed()) return patched.TakeFailure().AddContext("PerformUpdate failed");
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Update successful to release: %s", release.c_str());
  // The restart tells the new launcher, which need not ask the service again.
  SetInstalledRelease(release);
  return 0;
}

MaybeType<Failure, void> PerformSelfUpdate(const std::string& installPath, const std::string& release,
                                           const std::vector<X509*>& trustAnchors, const SelfUpdateConfig& config,
                                           const InstallMetadataPaths& metadata, const std::string& updateRoot,
                                           const std::vector<std::string>& ignored, const CancellationToken* token,
                                           const SelfUpdateProgress& listener, bool repair,
                                           const std::vector<std::string>& replaceWhole,
                                           const SelfUpdateStepObserver& afterStep) {
  auto reached = InstallMetadataFolder::Reach(metadata);
  if (reached.Failed()) return reached.TakeFailure();
  return PerformSelfUpdate(installPath, release, trustAnchors, config, reached.TakeValue(), updateRoot, ignored, token,
                           listener, repair, replaceWhole, afterStep);
}

MaybeType<Failure, void> PerformSelfUpdate(const std::string& installPath, const std::string& release,
                                           const std::vector<X509*>& trustAnchors, const SelfUpdateConfig& config,
                                           const std::shared_ptr<const InstallMetadataFolder>& metadata,
                                           const std::string& updateRoot, const std::vector<std::string>& ignored,
                                           const CancellationToken* token, const SelfUpdateProgress& listener,
                                           bool repair, const std::vector<std::string>& replaceWhole,
                                           const SelfUpdateStepObserver& afterStep) {
  const auto Stepped = [&afterStep](const char* step) {
    if (afterStep) afterStep(step);
  };
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Performing self update of '%s' to release '%s'. (Metadata path: '%s')",
             installPath.c_str(), release.c_str(), metadata->Shown().folder.c_str());
  const std::string here = Paths::GetCurrentDirectory();
  const std::string absoluteInstall = Paths::MakeAbsolute(installPath, here);
  // The install's own name is reached from the folder it lies in, without following a
  // link: one that anybody who may write that folder put there in the install's place
  // would lead the run into whatever folder it names.
  const std::string parent = Paths::GetParentPath(absoluteInstall);
  PosixPatchFileSystem fileSystem(parent.empty() || Paths::IsRoot(parent) ? absoluteInstall : parent);

  PatchEngine::Options options;
  options.downloader.httpClient.extraCaCertificates = trustAnchors;
  options.downloader.extraHeaders = {{"Cookie", config.httpCookie}};
  options.resolver.fallbackNameservers = PatchEngine::PublicFallbackNameservers();
  if (!config.parallelDownloads) options.downloader.connectionCount = 1;
  EVP_PKEY* key = nullptr;
  if (config.verifyManifestSignature) {
    key = ReleaseSigningPublicKey();
    if (key == nullptr) {
      return Failure(PatchErrors::InvalidArgument, "The release signing key of this program cannot be read");
    }
  }
  // Without a key every manifest is refused: none is ever taken unsigned.
  options.manifest.publicKey = key;

  // Shared with the run's log lines, which its threads write.
  const std::shared_ptr<const InstallMetadataFolder> reachedFolder = metadata;
  const InstallMetadataFolder& folder = *reachedFolder;

  PatchEngine::Request request;
  request.manifestUrl = config.manifestUrl;
  request.installPath = absoluteInstall;
  request.databasePath = folder.Reached().base + ".db";
  request.manifestPath = folder.Reached().base + ".manifest";
  request.fetchedManifest = config.signedManifest;
  request.fetchedManifestRanges = config.signedManifestRanges;
  request.ignorePatterns = ignored;
  request.seedBundlePaths = {Paths::MakeAbsolute(updateRoot, here)};
  request.repair = repair;
  request.onProgress = listener;
  request.replaceWhole = replaceWhole;
  if (afterStep) {
    request.onReplaceStep = [&Stepped](PatchExecutor::ReplaceStep step, const std::string&) {
      Stepped(ReplaceStepName(step));
    };
  }

  // The run reaches the metadata by the open folder's path: what it logs, and the failure
  // it may end with, name the paths the user knows instead.
  const PatchLogger logger(
      [reachedFolder](int32_t level, PatchLogger::FieldMap& fields, const std::string& message) {
        PatchLogger::ToProgramLog(level, fields, reachedFolder->ShownPath(message));
      },
      1);
  auto run = PatchEngine::Start(options, logger, &fileSystem, PatchEngine::ClientFactory(), request, token);
  if (run.Failed()) {
    Failure failure = folder.Shown(run.TakeFailure());
    SetErrorCodeText(PatchErrorsToString(failure.GetCode()), failure);
    return failure;
  }
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Self update succeeded: %s.", release.c_str());

  const int32_t level = ParseLevel(config.level);
  MaybeType<Failure, void> result = WriteInstallMetadataLevel(folder.File(".level"), level);
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Writing level: %d.", level);
  Stepped("level written");
  // Without the seal the next start would update again, and again: its failure fails the
  // update.
  auto sealed = WriteInstallMetadataUrl(folder.File(".ok"), request.manifestUrl, {});
  if (sealed.Succeeded()) {
    Stepped("sealed");
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "Wrote ok file: %s.ok", folder.Shown().base.c_str());
  } else if (result.Succeeded()) {
    result = sealed.TakeFailure();
  }
  RemoveUpdateFolder(updateRoot, Paths::GetParentPath(folder.Shown().folder));
  return result;
}

}  // namespace Vell
