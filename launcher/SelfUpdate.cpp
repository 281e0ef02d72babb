#include "launcher/SelfUpdate.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "products/LauncherErrors.h"
#include "base/StringUtils.h"
#include "base/CodeSigning.h"
#include "base/DirectoryRemoval.h"
#include "base/FolderInTheWay.h"
#include "base/Paths.h"
#include "products/ProgramNames.h"
#include "base/StringPrintf.h"
#include "base/Mutex.h"
#include "base/Promise.h"
#include "base/ThreadAnnotations.h"
#include "base/ReachFailure.h"
#include "base/WriteCheck.h"
#include "base/platform/AccessModel.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileHolders.h"
#include "base/platform/FileReplace.h"
#include "base/platform/ProgramFolders.h"
#include "base/platform/SharedFiles.h"
#include "launcher/InstallMetadata.h"
#include "launcher/LauncherResult.h"
#include "launcher/LauncherThreads.h"
#include "launcher/ReleaseSigningKey.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "patching/engine/OneOffFetch.h"
#include "patching/engine/PatchEngine.h"
#include "patching/formats/DatabaseFileGuard.h"
#include "patching/formats/PatchDatabase.h"
#include "base/HeldPatchFileSystem.h"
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
// How often the folder at an install's name is looked at again when something new stood
// there each time: only someone who keeps putting things there makes it try again.
constexpr int kMostReachAttempts = 4;
// What a failed check of the installation's folder at its name leaves.
constexpr char kNothingWritten[] = "nothing is written there";
constexpr char kLeftUnsealed[] = "the update is left unsealed, and nothing is written there";

int64_t ElapsedMilliseconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Whether `path` lies strictly below `folder` (both normalised): the rest after it.
bool Below(const std::string& path, const std::string& folder, std::string& rest) {
  if (folder.empty() || path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 ||
      path[folder.size()] != '/') {
    return false;
  }
  rest = path.substr(folder.size() + 1);
  return true;
}

// Empties and removes the update folder, its path taken as the system takes it (each ".."
// the folder above the one reached, after a link above the one it leads to), reached from
// the metadata folder or the data root held when it lies below one of them (else from its
// parent, held here) without following a link or crossing a mount point: a link at its
// name, or at any folder on the way, is removed itself or refused, never followed.
// Failures are logged only.
void RemoveUpdateFolder(const std::string& updateRoot, const InstallMetadataFolder& metadata) {
  const std::string here = Paths::GetCurrentDirectory();
  const NamedPath named = AbsoluteNamedPath(updateRoot, here);
  if (named.error != 0) return;  // the system reaches nothing there either
  const std::string root = Paths::Normalize(named.path);
  const Platform::HeldFolder* beneath = nullptr;
  std::string relative;  // the update folder below `beneath`
  for (const Platform::HeldFolder* held : {&metadata.Held(), &metadata.DataRoot()}) {
    if (Below(root, Paths::Normalize(Paths::MakeAbsolute(held->path, here)), relative)) {
      beneath = held;
      break;
    }
  }
  Platform::HeldFolderOrError parent;
  if (beneath == nullptr) {
    parent = Platform::HoldTrustedFolder(Paths::GetParentPath(root));
    if (parent.error != 0) return;  // nothing there to remove
    beneath = &parent.held;
    relative = Paths::GetFileName(root);
  }
  // Anything at its name at all, looked at in the folder that holds it.
  const Platform::FolderAndName holder = Platform::ResolveParent(beneath->folder.Get(), relative);
  Platform::FileAttributes attributes;
  if (holder.error != 0 || Platform::GetAttributesIn(holder.folder.Get(), holder.name, attributes) != 0) {
    return;
  }
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Removing update directory at %s", updateRoot.c_str());
  auto removed = RemoveDirectoryTreesBeneath({RemovalRoot{Paths::Join(beneath->path, relative), beneath}});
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

// Copies the regular file `from` of `fromFolder` to `to` in `toFolder`: into a new file
// beside `to` (made exclusively), with the source's mode (others never may write it),
// flushed, then renamed to `to`. 0 or the Win32 error; a new file left by a failure goes.
uint32_t CopyFileIn(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
  Platform::OpenedFile source = Platform::OpenForReadingIn(fromFolder, from);
  if (source.error != 0) return source.error;
  std::string temporary;
  Platform::OpenedFile target = Platform::CreateUniqueFileIn(toFolder, (to + ".").c_str(), temporary);
  uint32_t error = target.error;
  Platform::FileAttributes attributes;
  if (error == 0) error = Platform::GetAttributesOfOpen(source.file.Get(), attributes);
  if (error == 0) error = Platform::CopyWhole(source.file.Get(), target.file.Get());
  if (error == 0) error = Platform::SetPermissionBits(target.file.Get(), attributes.mode);
  if (error == 0) error = Platform::SyncFile(target.file.Get());
  source.file = Platform::OwnedFile();
  target.file = Platform::OwnedFile();
  if (error == 0) error = Platform::RenameIn(toFolder, temporary, toFolder, to);
  if (error != 0 && target.error == 0) Platform::RemoveFileIn(toFolder, temporary);
  return error;
}

// The running executable by its name in the folder that holds it: below the installation's
// folder held (never through a link or another folder at a name on the way), or, for one
// that lies elsewhere, in its folder as the system gives it, which is only read from.
MaybeType<Failure, Platform::OpenedFolder> ExecutableFolder(const std::string& executablePath,
                                                           const Platform::HeldFolder& install, std::string& name) {
  std::string relative;
  Platform::OpenedFolder folder;
  if (Below(Paths::Normalize(executablePath), Paths::Normalize(install.path), relative)) {
    Platform::FolderAndName parent = Platform::ResolveParent(install.folder.Get(), relative);
    name = std::move(parent.name);
    folder = Platform::OpenedFolder{std::move(parent.folder), parent.error};
  } else {
    folder = Platform::OpenTrustedParent(executablePath, name);
  }
  if (folder.error != 0) {
    return Failure::FromWin32Error(folder.error, "Failed to open the folder of the running executable {path}",
                                   executablePath);
  }
  return folder;
}

// Whether the installation's folder held is the one its patch database records, when it
// records one believed for it (BelievedInstallFolder): a failure naming it otherwise. A database that cannot be opened tells nothing; the run decides on it.
MaybeType<Failure, void> CheckRecordedInstallFolder(const InstallMetadataFolder& metadata,
                                                    const Platform::HeldFolder& install) {
  auto database = PatchDatabase::OpenForVerify(PatchDatabase::Options(), metadata.Held(), metadata.Name(".db"), true);
  if (database.Failed()) return Ok();
  MaybeType<Failure, std::optional<Platform::FileIdentity>> recorded =
      BelievedInstallFolder(*database.GetValue(), install.folder.Get());
  Platform::FileIdentity held;
  // A record that cannot tell (Platform::FileIdentity::MatchRecord) proves nothing either
  // way: the check that held the folder decided without it.
  if (recorded.Failed() || !recorded.GetValue().has_value() ||
      Platform::GetIdentityOfOpen(install.folder.Get(), held) != 0 ||
      held.MatchRecord(*recorded.GetValue()) != Platform::FileIdentity::Match::kAnotherFile) {
    return Ok();
  }
  return Failure("The folder {path} is not the installation's folder that its patch database records (its {part} "
                 "differs from the record's): {consequence}",
                 install.path, std::string(Platform::FileIdentity::PartName(held.DifferingPart(*recorded.GetValue()))),
                 std::string(kNothingWritten));
}

// The error screen's text for a failed run: the code's, except that access refused is no
// process running (the screen for that code says one is), and a server whose certificate
// does not verify is no server that is down.
const char* RunErrorCodeText(const Failure& failure) {
  if (PatchErrors::IsUntrustedServer(failure)) return kServerNotTrusted;
  return PatchErrorsToString(failure.GetCode() == PatchErrors::AccessDenied ? PatchErrors::Unspecified
                                                                             : failure.GetCode());
}

Mutex gOperationsMutex;
std::optional<ExecutableFileOperations> gOperations GUARDED_BY(gOperationsMutex);
// The executable the last successful update put in place (or found in place), held since,
// or why it holds none the restart may start.
std::optional<MaybeType<Failure, std::shared_ptr<Platform::FileImage>>> gUpdatedExecutable
    GUARDED_BY(gOperationsMutex);

void KeepUpdatedExecutable(MaybeType<Failure, std::shared_ptr<Platform::FileImage>> executable) {
  MutexLock hold(gOperationsMutex);
  gUpdatedExecutable = std::move(executable);
}

ExecutableFileOperations CurrentOperations() {
  MutexLock hold(gOperationsMutex);
  return gOperations ? *gOperations : ExecutableFileOperations::System();
}

// The executable at its name in the installation's folder held, for the restart after an
// update that did not replace it: an update stopped earlier put it there (this account's,
// or, in a shared installation, another member's), and this update's patch run found it
// the release's. It is held only where nobody could have changed its bytes since but
// those who may put another file at its name anyway, and only as the regular file it is
// at that name, with no other name than the old executable's beside it (which this update
// gave the file at the executable's name): the very file the launcher runs; this
// account's own file; or, for a process that does not run as root (root runs nothing that
// another account may change), another account's file that nobody may write but accounts
// that may also add and remove files in the installation's folder. Otherwise the failure
// says why it is not started.
MaybeType<Failure, std::shared_ptr<Platform::FileImage>> HoldExecutableInPlace(const Platform::HeldFolder& install) {
  const std::string path = Paths::Join(install.path, kExecutableName);
  Platform::OpenedFile opened = Platform::OpenForReadingIn(install.folder.Get(), kExecutableName);
  if (opened.error != 0) {
    return Failure::FromWin32Error(opened.error, "Cannot open the launcher {path} that the update left in place",
                                   path);
  }
  Platform::FileIdentity identity;
  Platform::FileAttributes attributes;
  uint32_t looked = Platform::GetIdentityOfOpen(opened.file.Get(), identity);
  if (looked == 0) looked = Platform::GetAttributesOfOpen(opened.file.Get(), attributes);
  if (looked != 0) {
    return Failure::FromWin32Error(looked, "Cannot look at the launcher {path} that the update left in place", path);
  }
  const auto Hold = [&opened, &path]() -> MaybeType<Failure, std::shared_ptr<Platform::FileImage>> {
    Platform::FileImage::Error error;
    std::unique_ptr<Platform::FileImage> held = Platform::FileImage::Hold(std::move(opened.file), error);
    if (held == nullptr) return Failure::FromWin32Error(error.code, "Cannot hold the launcher {path}", path);
    return std::shared_ptr<Platform::FileImage>(std::move(held));
  };
  if (identity.IsSameFile(CurrentRunningProgram().identity)) return Hold();
  Platform::FileIdentity old;
  const bool namedHereOnly = attributes.links == 1 ||
                             (attributes.links == 2 &&
                              Platform::GetIdentityIn(install.folder.Get(), kOldExecutableName, old) == 0 &&
                              identity.IsSameFile(old));
  if (!namedHereOnly) {
    return Failure("Not starting the launcher {path} again: it has {links} names, and only the old launcher's "
                   "beside it is one this update gave it",
                   path, static_cast<int64_t>(attributes.links));
  }
  const uint32_t account = Platform::GetEffectiveUserId();
  if (attributes.owner == account) return Hold();
  if (account == 0) {
    return Failure("Not starting the launcher {path} again as root: it is {whose}, and root runs no program that "
                   "another account may change",
                   path, Whose(attributes));
  }
  Platform::AccessRights rights;
  if (Platform::ReadAccessRights(opened.file.Get(), rights) != 0 ||
      !Platform::MayWriteFolder(rights, install.folder.Get())) {
    return Failure("Not starting the launcher {path} again: it is {whose}, and accounts that may not add or remove "
                   "files in the installation's folder {folder} may change it",
                   path, Whose(attributes), install.path);
  }
  return Hold();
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
  operations.link = [](int fromFolder, const std::string& from, int toFolder, const std::string& to) {
    return Platform::LinkIn(fromFolder, from, toFolder, to);
  };
  operations.copy = CopyFileIn;
  operations.remove = [](int folder, const std::string& name) -> uint32_t {
    // The program folder may be one a group can write: a folder put at the name stays
    // whole, aside.
    std::string aside;
    const uint32_t moved = Platform::MoveAsideUnlessRegularFileIn(folder, name, aside);
    if (moved != 0) return moved;
    if (!aside.empty()) {
      Log::Write(Log::WARN, Log::Channel::DBG, "Moved %s, which is no file, out of the update's way to %s",
                 name.c_str(), aside.c_str());
    }
    const uint32_t removed = Platform::RemoveFileIn(folder, name);
    return removed == Win32Error::FileNotFound || removed == Win32Error::PathNotFound ? 0 : removed;
  };
  operations.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  return operations;
}

MaybeType<Failure, std::shared_ptr<Platform::FileImage>> TakeUpdatedExecutable() {
  MutexLock hold(gOperationsMutex);
  if (!gUpdatedExecutable) return Failure("No launcher that an update put in place is held for the restart");
  MaybeType<Failure, std::shared_ptr<Platform::FileImage>> taken = std::move(*gUpdatedExecutable);
  gUpdatedExecutable.reset();
  return taken;
}

void UseExecutableFileOperations(ExecutableFileOperations operations) {
  MutexLock hold(gOperationsMutex);
  gOperations = std::move(operations);
}

Failure WithPatchErrorCode(Failure failure) {
  failure.SetCode(PatchErrorFromWin32Error(static_cast<uint32_t>(failure.GetCode())));
  return failure;
}

MaybeType<Failure, void> KeepRunningExecutableAside(const NameInFolder& executable, const NameInFolder& aside,
                                                    const ExecutableFileOperations& operations) {
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Keeping running executable: %s -> %s", executable.path.c_str(),
             aside.path.c_str());
  for (int retry = 0;; ++retry) {
    // One of an update that stopped may be there, or whatever anyone put there.
    const uint32_t cleared = operations.remove(aside.folder, aside.name);
    uint32_t copied = 0;
    if (cleared == 0) {
      if (operations.link(executable.folder, executable.name, aside.folder, aside.name) == 0) return Ok();
      copied = operations.copy(executable.folder, executable.name, aside.folder, aside.name);
      if (copied == 0) return Ok();
    }
    if (retry == kMoveRetries) {
      if (cleared != 0) {
        return WithPatchErrorCode(
            Failure::FromWin32Error(cleared, "Failed clearing the way at \"%s\"", aside.path));
      }
      return WithPatchErrorCode(Failure::FromWin32Error(copied, "Failed moving current launcher,\"%s\", to \"%s\"",
                                                        executable.path, aside.path));
    }
    operations.sleep(kMoveRetryPause);
    Log::Write(Log::WARN, Log::Channel::DBG, "Moving running executable failed, retrying");
  }
}

MaybeType<Failure, ReadiedInstallFolder> ReadyInstallFolder(const std::string& path) {
  // Each ".." where the system takes it: after a link, the folder above the one it leads to.
  const NamedPath named = AbsoluteNamedPath(path, Paths::GetCurrentDirectory());
  const std::string absolute = Paths::Normalize(named.path);
  if (named.error != 0) return Failure::FromWin32Error(named.error, "Failed to create {path}", absolute);
  const std::string parentPath = Paths::GetParentPath(absolute);
  const std::string name = Paths::GetFileName(absolute);
  if (parentPath.empty() || !Platform::IsSingleName(name)) {
    // A ".." is left only after a link that is not followed.
    if (const std::optional<std::string> link = LinkNotFollowedOn(absolute)) {
      return Failure(PatchErrors::AccessDenied, "Failed to create {path}: {link}", absolute, *link);
    }
    return Failure(PatchErrors::InvalidArgument, "No folder to install into at {path}", absolute);
  }
  Platform::HeldFolderOrError parent = Platform::HoldOrMakeTrustedFolder(parentPath);
  if (parent.error == Win32Error::AccessDenied) {
    if (const std::optional<std::string> link = LinkNotFollowedOn(parentPath, name)) {
      return Failure(PatchErrors::AccessDenied, "Failed to create {path}: {link}", parentPath, *link);
    }
  }
  if (parent.error != 0) return Failure::FromWin32Error(parent.error, "Failed to create {path}", parentPath);
  Platform::ReachedFolder reached = Platform::ReachFolderIn(parent.held.folder.Get(), name, kMostReachAttempts);
  for (const std::string& aside : reached.movedAside) {
    Log::Write(Log::WARN, Log::Channel::DBG, "Moved %s, which is no folder, out of the install's way to %s",
               absolute.c_str(), Paths::Join(parentPath, aside).c_str());
  }
  if (reached.outcome != Platform::FolderReach::kOpened) return ReachFailure(reached, absolute, "the install's folder");
  ReadiedInstallFolder ready;
  ready.parent = std::move(parent.held);
  ready.folder =
      std::make_shared<const Platform::HeldFolder>(Platform::HeldFolder{absolute, std::move(reached.folder.folder)});
  if (reached.made && reached.emptyWhenOpened) ready.made = reached.identity;
  return ready;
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

std::shared_ptr<StartedSelfUpdate> StartSelfUpdate(const SelfUpdateInfo& update, const Paths::Folders& folders,
                                                   const std::optional<std::string>& linesHeading) {
  auto started = std::make_shared<StartedSelfUpdate>();
  started->token_ = std::make_shared<CancellationToken>();
  started->listener_ = std::make_shared<PatchProgressListener>();
  started->lines_ = std::make_shared<Launcher::ProgressLines>();
  if (linesHeading) started->lines_->Enable(*linesHeading);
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
    auto result = PerformUpdate(update.release, folders, update.metadata, update.install, update.config, toScreen,
                                token.get(), operations, update.repair);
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
    progress->Configure({ProgressScreen::kUpdate, update.token_, kUpdatingHeading});
    update.listener_->SetScreen(progress);
  }
  if (services.unattended) update.lines_->Enable(Localization::GetText(kUpdatingHeading));
  const auto ran = std::chrono::steady_clock::now() - update.start_;
  std::optional<StartedSelfUpdate::Result> ended = update.WaitFor(kProgressScreenDelay - ran);
  if (!ended) {
    NativeScreenManager* manager = NativeScreenManager::Get();
    if (progress != nullptr && manager != nullptr) manager->SetNextScreen(progress);
    ended = update.Wait();
  }
  // The update reports no more; the screens may go before the update's handle does.
  update.listener_->SetScreen(nullptr);
  if (ended->Succeeded()) return LauncherResult(LauncherResultAfterUpdate(ended->GetValue()));
  Failure failure = ended->TakeFailure();
  if (PatchErrors::IsNoDiskSpace(failure) && flows.runInstaller) {
    // On this thread, which decided on the update: "UpdateThread" has ended, and the
    // installer may start its own thread. Its screen names the folder the update wrote.
    InstallerFlags cleared;
    cleared.elevate = cleared.createShortcut = cleared.createUninstallKey = false;
    return flows.runInstaller(context, services, cleared, FullDisk{context.folders.applicationRoot, failure});
  }
  return LauncherResult(failure.AddContext("Update failed"));
}

void ShowOtherUpdateWait(const FlowServices& services, const std::string& waitedFor) {
  ShowWaitForAnotherLauncher(
      services, waitedFor + "; waiting up to " + std::to_string(kSelfUpdateLockWait.count()) + " minutes for it");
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
    std::fprintf(stderr, "VellClientServices: %s: %s\n", Localization::GetText(kHeadingKey).c_str(),
                 Text::EscapeControls(what).c_str());
    std::fflush(stderr);
  }
}

FlowOutcome RunSelfUpdate(const SelfUpdateInfo& update, const LauncherContext& context, const FlowServices& services,
                          const LauncherFlows& flows) {
  const std::optional<std::string> linesHeading =
      services.unattended ? std::optional<std::string>(Localization::GetText(kUpdatingHeading)) : std::nullopt;
  return FinishSelfUpdate(*StartSelfUpdate(update, context.folders, linesHeading), context, services, flows);
}

MaybeType<Failure, int32_t> PerformUpdate(const std::string& release, const Paths::Folders& folders,
                                          std::shared_ptr<const InstallMetadataFolder> metadata,
                                          std::shared_ptr<const Platform::HeldFolder> install,
                                          SelfUpdateConfig config, const SelfUpdateProgress& listener,
                                          const CancellationToken* token, const ExecutableFileOperations& operations,
                                          bool repair) {
  const std::string executablePath = operations.executablePath();
  if (executablePath.empty()) return Failure("Failed getting path to current executable");
  if (metadata == nullptr) {
    auto reached = InstallMetadataFolder::Reach(GetInstallMetadataPaths(folders.dataRoot, folders.applicationRoot));
    if (reached.Failed()) return WithPatchErrorCode(reached.TakeFailure());
    metadata = reached.TakeValue();
  }
  if (install == nullptr) {
    // Whether this account may write the installation at all comes first: that is the
    // cause where it may not, whatever its database records.
    auto unproven = HoldInstallFolder(folders.applicationRoot);
    if (unproven.Succeeded()) {
      MaybeType<Failure, void> writable = CheckMayWriteInto(*unproven.GetValue(), "the installation's folder");
      if (writable.Failed()) return WithRepairAdvice(writable.TakeFailure(), unproven.GetValue()->folder.Get());
    }
    auto held = HoldProvenInstallFolder(folders.applicationRoot, *metadata);
    if (held.Failed()) return WithPatchErrorCode(held.TakeFailure());
    install = held.TakeValue();
  }
  const InstallMetadataFolder& folder = *metadata;
  const Platform::HeldFolder& program = *install;
  // Nothing changes before it is known that the update can write what it must: into the
  // installation, its database in place with its journal and mark beside it, and the seal,
  // the level and the manifest copy by replacing them. A shared installation's members
  // may; anyone else stops here, told why.
  MaybeType<Failure, void> writable = CheckMayWriteInto(program, "the installation's folder");
  if (writable.Failed()) return WithRepairAdvice(writable.TakeFailure(), program.folder.Get());
  writable = PatchDatabase::CheckMayWrite(folder.Held(), folder.Name(".db"));
  for (const auto& [suffix, what] : {std::pair<const char*, const char*>{".ok", "the installation's seal"},
                                     {".level", "the installation's level"},
                                     {".manifest", "the installation's copy of its manifest"}}) {
    if (writable.Succeeded()) writable = CheckMayChange(folder.Held(), folder.Name(suffix), false, what);
  }
  if (writable.Failed()) return WithRepairAdvice(writable.TakeFailure(), folder.Descriptor());
  // Nothing is written into a folder put at the installation's name since it was checked.
  MaybeType<Failure, void> atItsName = CheckInstallFolderAtItsName(program, kNothingWritten);
  if (atItsName.Failed()) return atItsName.TakeFailure();
  const std::string asidePath = Paths::Join(program.path, kOldExecutableName);

  // Every name the update writes is cleared before the seal goes, so that a name it
  // cannot clear leaves the installation as it was, sealed: the metadata folder may be
  // one a whole group can write to. The database's journal is one of them: the run takes
  // anything there for a journal, and the database beside it for damaged. Each is
  // cleared by its name in the metadata folder reached, and the old executable's in the
  // installation's folder held.
  PatchEngine::Request run;
  run.databaseIn = PatchEngine::Request::FileIn{&folder.Held(), folder.Name(".db")};
  for (const std::string& name :
       {folder.Name(".ok"), folder.Name(".level"), folder.Name(".db"), folder.Name(".db-journal"),
        folder.Name(std::string(".db") + DatabaseFileGuard::kMarkSuffix), folder.Name(".manifest"),
        Paths::GetFileName(PatchEngine::InstallLockPath(run))}) {
    MaybeType<Failure, void> cleared =
        ClearForFileIn(folder.Descriptor(), name, Paths::Join(folder.Shown().folder, name));
    if (cleared.Failed()) return WithPatchErrorCode(cleared.TakeFailure());
  }
  // Nothing is written into another folder than the one the installation's database
  // records, should one have been put at its name before the check.
  MaybeType<Failure, void> recorded = CheckRecordedInstallFolder(folder, program);
  if (recorded.Failed()) return recorded.TakeFailure();
  MaybeType<Failure, void> clearedAside = ClearForFileIn(program.folder.Get(), kOldExecutableName, asidePath);
  if (clearedAside.Failed()) return WithPatchErrorCode(clearedAside.TakeFailure());
  std::string executableName;
  MaybeType<Failure, Platform::OpenedFolder> executableFolder =
      ExecutableFolder(executablePath, program, executableName);
  if (executableFolder.Failed()) return WithPatchErrorCode(executableFolder.TakeFailure());
  const uint32_t deleted = folder.RemoveFile(".ok");
  if (deleted != 0) {
    return WithPatchErrorCode(
        Failure::FromWin32Error(deleted, "Failed deleting ok file at {path}", folder.Shown().base + ".ok"));
  }

  const auto Stepped = [&operations](const char* step) {
    if (operations.afterStep) operations.afterStep(step);
  };
  Stepped("seal deleted");

  auto kept = KeepRunningExecutableAside(
      NameInFolder{executableFolder->folder.Get(), executableName, executablePath},
      NameInFolder{program.folder.Get(), kOldExecutableName, asidePath}, operations);
  if (kept.Failed()) return kept.TakeFailure();
  Stepped("old kept");

  // The installation's executable is never written where it lies: any launcher may be
  // running from it. So is the running one, should it lie elsewhere in the installation.
  std::vector<std::string> replaceWhole = {kExecutableName};
  std::string running;
  if (Below(Paths::Normalize(executablePath), Paths::Normalize(program.path), running) &&
      running != kExecutableName) {
    replaceWhole.push_back(running);
  }
  // The trust anchors are the system's (BuildLauncherHttpOptions): none are added.
  std::unique_ptr<Platform::FileImage> updated;
  auto patched = PerformSelfUpdate(install, release, {}, config, metadata, folders.updateRoot,
                                   SelfUpdateIgnoredFiles(), token, listener, repair, replaceWhole,
                                   operations.afterStep, true, &updated);
  if (patched.Failed()) return patched.TakeFailure().AddContext("PerformUpdate failed");
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Update successful to release: %s", release.c_str());
  if (repair) {
    // The repair was for the client component: checked again here, in the folder held, as
    // the hand-over will check it.
    auto checked =
        CodeSigning::OpenVerifiedIn(program.folder.Get(), kComponentName, Paths::Join(program.path, kComponentName));
    if (checked.Failed()) {
      StructuredLogging::Log(Log::WARN, checked.TakeFailure().AddContext(
                                            "The release {release} does not put the client component right",
                                            release));
      return kUpdateLeftComponentRefused;
    }
  }
  // The restart tells the new launcher, which need not ask the service again, and starts
  // the executable the update put in place, held since (or found in place).
  KeepUpdatedExecutable(updated != nullptr ? MaybeType<Failure, std::shared_ptr<Platform::FileImage>>(std::move(updated))
                                           : HoldExecutableInPlace(program));
  SetInstalledRelease(release);
  return kUpdateRestarts;
}

int32_t LauncherResultAfterUpdate(int32_t updated) {
  return updated == kUpdateLeftComponentRefused ? kLauncherResultLaunch : kLauncherResultRestart;
}

MaybeType<Failure, void> PerformSelfUpdate(const std::string& installPath, const std::string& release,
                                           const std::vector<X509*>& trustAnchors, const SelfUpdateConfig& config,
                                           const InstallMetadataPaths& metadata, const std::string& updateRoot,
                                           const std::vector<std::string>& ignored, const CancellationToken* token,
                                           const SelfUpdateProgress& listener, bool repair,
                                           const std::vector<std::string>& replaceWhole,
                                           const SelfUpdateStepObserver& afterStep) {
  auto ready = ReadyInstallFolder(installPath);
  if (ready.Failed()) return WithPatchErrorCode(ready.TakeFailure());
  auto reached = InstallMetadataFolder::Reach(metadata);
  if (reached.Failed()) return WithPatchErrorCode(reached.TakeFailure());
  return PerformSelfUpdate(ready->folder, release, trustAnchors, config, reached.TakeValue(), updateRoot, ignored,
                           token, listener, repair, replaceWhole, afterStep, false, nullptr, ready->made.has_value());
}

MaybeType<Failure, void> PerformSelfUpdate(const std::shared_ptr<const Platform::HeldFolder>& install,
                                           const std::string& release, const std::vector<X509*>& trustAnchors,
                                           const SelfUpdateConfig& config,
                                           const std::shared_ptr<const InstallMetadataFolder>& metadata,
                                           const std::string& updateRoot, const std::vector<std::string>& ignored,
                                           const CancellationToken* token, const SelfUpdateProgress& listener,
                                           bool repair, const std::vector<std::string>& replaceWhole,
                                           const SelfUpdateStepObserver& afterStep, bool onlyRecordedFolder,
                                           std::unique_ptr<Platform::FileImage>* replacedExecutable,
                                           bool installMade) {
  const auto Stepped = [&afterStep](const char* step) {
    if (afterStep) afterStep(step);
  };
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Performing self update of '%s' to release '%s'. (Metadata path: '%s')",
             install->path.c_str(), release.c_str(), metadata->Shown().folder.c_str());
  MaybeType<Failure, void> atItsName = CheckInstallFolderAtItsName(*install, kNothingWritten);
  if (atItsName.Failed()) return atItsName.TakeFailure();
  Stepped("patching");
  // The run reaches the installation only through the folder held: never by its name.
  const std::unique_ptr<PatchFileSystem> fileSystem =
      MakeHeldPatchFileSystem(Platform::HeldFolder{install->path, install->folder.Duplicate()}, {}, installMade);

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

  const InstallMetadataFolder& folder = *metadata;

  PatchEngine::Request request;
  request.manifestUrl = config.manifestUrl;
  request.installPath = install->path;
  request.databaseIn = PatchEngine::Request::FileIn{&folder.Held(), folder.Name(".db")};
  request.manifestIn = PatchEngine::Request::FileIn{&folder.Held(), folder.Name(".manifest")};
  request.fetchedManifest = config.signedManifest;
  request.fetchedManifestRanges = config.signedManifestRanges;
  request.ignorePatterns = ignored;
  request.seedBundlePaths = {AbsoluteNamedPath(updateRoot, Paths::GetCurrentDirectory()).path};
  request.repair = repair;
  request.onlyRecordedFolder = onlyRecordedFolder;
  request.onProgress = listener;
  request.replaceWhole = replaceWhole;
  if (afterStep || replacedExecutable != nullptr) {
    request.onReplaceStep = [&Stepped, &install, replacedExecutable](PatchExecutor::ReplaceStep step,
                                                                     const std::string& path) {
      if (replacedExecutable != nullptr && step == PatchExecutor::ReplaceStep::kRenamed && path == kExecutableName) {
        // Held from the moment the run put it in place: what is put at its name later
        // is not what the launcher starts.
        Platform::FileImage::Error error;
        *replacedExecutable = Platform::FileImage::HoldOwnIn(install->folder.Get(), kExecutableName, error);
        if (*replacedExecutable == nullptr) {
          StructuredLogging::Log(Log::WARN, Failure::FromWin32Error(error.code, "Cannot hold the new launcher {path}",
                                                                    Paths::Join(install->path, kExecutableName)));
        }
      }
      Stepped(ReplaceStepName(step));
    };
  }

  const PatchLogger logger(
      [](int32_t level, PatchLogger::FieldMap& fields, const std::string& message) {
        PatchLogger::ToProgramLog(level, fields, message);
      },
      1);
  auto run = PatchEngine::Start(options, logger, fileSystem.get(), PatchEngine::ClientFactory(), request, token);
  if (run.Failed()) {
    Failure failure = run.TakeFailure();
    SetErrorCodeText(RunErrorCodeText(failure), failure);
    return failure;
  }
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Self update succeeded: %s.", release.c_str());
  // The run has put everything it wrote, and its database, on the disk before it ended:
  // the seal, itself flushed as it replaces the old one, seals only what is there.
  // Sealed only where the installation is still at its name: the launcher restarts from it.
  atItsName = CheckInstallFolderAtItsName(*install, kLeftUnsealed);
  if (atItsName.Failed()) return atItsName.TakeFailure();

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
  RemoveUpdateFolder(updateRoot, folder);
  return result;
}

}  // namespace Vell
