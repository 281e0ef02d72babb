// The self-update: the launcher patches its own installation to the current release
// through the patch engine, then asks to be started again.
//
// An update is started and then finished, possibly on two threads and with the window
// made in between:
//
//   - StartSelfUpdate runs the update on the launcher thread "UpdateThread"
//     (launcher/LauncherThreads.h), which does PerformUpdate and nothing else, and
//     returns at once. The update's progress goes to a listener that has no screen yet:
//     the screens may not exist while it starts (the launcher starts a quick update
//     before it makes any window, launcher/LauncherWindow.h).
//   - FinishSelfUpdate, on the launcher thread, gives the listener the progress screen
//     (configured for an update) when there is a screen set, waits for the update's end
//     and shows the progress screen once the update has run for five seconds
//     (kProgressScreenDelay, counted from its start; a quicker update never shows it).
//     A window nobody watches (FlowServices::unattended) has the progress written to the
//     standard error instead, a line now and then (launcher/ProgressLine.h).
//     It returns what the update ends with: a restart on success; on a full disk, what
//     the installer opened at its move-install screen returns (the installer flow runs
//     on the finishing thread, so that no launcher thread starts another); any other
//     failure with the context "Update failed".
//
// RunSelfUpdate is both in one, for the launcher thread when the self-update check found
// an update and none was started before the window.
//
// The update runs under the installation's update lock, which the check took
// (launcher/SelfUpdateCheck.h): "UpdateThread" lets it go as soon as PerformUpdate
// returns.
//
// PerformUpdate does the work, in an order that a stop at any point (a kill, a crash, a
// power cut) leaves the installation startable and the next start able to finish it. It
// works in the installation's folder that the check held and verified
// (SelfUpdateInfo::install; an update without one holds it here, HoldInstallFolder), from
// its first step to its last, and never reaches it by its name again: should the folder
// at that name be another one than that (moved away, replaced by another folder or a
// link), it fails before it writes anything, naming the path (and again before it seals
// the update, which it then leaves unsealed). Every file step in the program folder is an
// operation on one name inside the held folder.
//
//   1. The installation's ".ok" seal is deleted (launcher/InstallMetadata.h): from here
//      on the next start's check runs the update again until it has succeeded. The
//      update works in the metadata folder that the check reached and took the update
//      lock in (SelfUpdateInfo::metadata; an update without one reaches it from the data
//      root without following a link, InstallMetadataFolder), from its first step to its
//      last, wherever that folder has gone meanwhile. Before the seal goes, whatever
//      stands at a name the update writes (the metadata files, the patch database's
//      journal, the patch run's lock, the old executable's name) and is no file is moved
//      aside inside its folder (Platform::MoveAsideUnlessRegularFileIn): a name that
//      cannot be cleared fails the
//      update, naming the path and why, with the seal still in place. The seal and the
//      old executable's name are removed by their names inside their folders, and only
//      where a file or a link stands (Platform::RemoveFileIn).
//   2. The running executable gets a second name, VellClientServices.old in the
//      application folder, in one step (a hard link; a copy written beside and renamed
//      where the file system has no links): its name is never empty, and the release it
//      holds stays whole beside it until the next start finds the seal.
//   3. PerformSelfUpdate patches the installation (repair off), only into the folder its
//      patch database records as the installation's own (PatchEngine::Request::
//      onlyRecordedFolder), leaving the old
//      executable alone (SelfUpdateIgnoredFiles) and replacing the executable whole
//      (PatchEngine::Request::replaceWhole): its new bytes are built beside it, proven
//      against the release, flushed and renamed over it, so that at its name there is
//      always one release's program, whole, which another launcher may start meanwhile.
//      The restarted launcher deletes the old executable once the seal is there.
//   4. The release is recorded as the run's installed release (SetInstalledRelease,
//      launcher/LauncherResult.h): the restart passes it on, and the restarted launcher
//      takes the sealed installation as current without asking the service again.
//
// PerformSelfUpdate is one patch run of an installation to the configuration's release
// with the program's release signing key (launcher/ReleaseSigningKey.h; unsigned
// manifests are refused) and the cookie the configuration names, its patch database and
// manifest kept under the installation's metadata base, which its caller resolved
// (GetInstallMetadataPaths), or in the metadata folder its caller reached. In the first
// form it readies the installation's folder (ReadyInstallFolder) and reaches the
// metadata folder itself (InstallMetadataFolder: a link or a file at its name is moved
// aside); in the second it works in the folders its caller holds. Either way the run's
// file system is built on the held installation folder (PosixPatchFileSystem), and every
// metadata file goes through the one metadata folder; what the run logs, and a failure it
// ends with, name the metadata paths the user knows. After a successful run it writes
// ".level" and then ".ok"; the update counts as failed when either cannot be written
// (without the seal the next start would update again without end). Last it empties and
// removes the update folder, reached from the metadata folder or the data root held (or,
// elsewhere, from its parent) without following a link or crossing a mount point, so
// that a link at its name or in it goes itself and what it leads to stays (failures
// there are only logged). The installer installs a new client with it too
// (InstallClient, launcher/ClientInstall.h).
//
// The failures these end with carry the patcher's codes (base/FailureCodes.h) of what
// really happened, also those of a file step of the update's own (a missing file is no
// full disk), and the error screen's text of a failed run names no running process where
// access was refused.
//
// Threads: StartSelfUpdate on any thread that may start launcher threads (the main
// thread before the window, the launcher thread); FinishSelfUpdate and RunSelfUpdate on
// the launcher thread, which they block until the update has ended; PerformUpdate on
// "UpdateThread" and the patch engine's threads, whose progress reaches the progress
// screen through its listener once the finishing thread has handed it the screen. The
// UI loop joins "UpdateThread" with every launcher thread before the screens go.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "base/CancellationToken.h"
#include "base/Folders.h"
#include "base/MaybeType.h"
#include "base/Mutex.h"
#include "base/Promise.h"
#include "base/ThreadAnnotations.h"
#include "base/platform/Folder.h"
#include "launcher/ClientConfig.h"
#include "launcher/InstallMetadata.h"
#include "launcher/LauncherContext.h"
#include "launcher/ProgressLine.h"
#include "launcher/SelfUpdateCheck.h"
#include "patching/progress/ProgressTracker.h"

namespace Vell {

class PatchProgressListener;
class Telemetry;

// How long an update runs before its progress screen is shown.
inline constexpr std::chrono::seconds kProgressScreenDelay{5};

using SelfUpdateProgress = std::function<void(const PatchProgress::ProgressState& state)>;

// Called after each step of a self-update that changes a file, with the step's name:
// "seal deleted", "old kept", then the executable's whole replacement ("copied", "built",
// "unlisted", "renamed", "listed"; PatchExecutor::ReplaceStep), "level written" and
// "sealed". For tests that stop an update there.
using SelfUpdateStepObserver = std::function<void(const std::string& step)>;

// The file operations of the self-update's own steps, each on a name inside an open
// folder; the system's by default. Each answers 0 or the Win32 error.
struct ExecutableFileOperations {
  using NameOperation = std::function<uint32_t(int fromFolder, const std::string& from, int toFolder,
                                               const std::string& to)>;
  // The running executable's path; empty when unknown.
  std::function<std::string()> executablePath;
  // Gives the regular file `from` of `fromFolder` the second name `to` in `toFolder` (a
  // hard link, Platform::LinkIn): fails when `to` exists or the file system has no such
  // links.
  NameOperation link;
  // Copies it there instead: into a new file beside `to`, with its mode (others never may
  // write it), flushed and renamed to `to`.
  NameOperation copy;
  // Clears the way for a new file at `name` in `folder`: a file or link there is deleted,
  // anything else (a folder, a pipe) moved aside; nothing there is no failure.
  std::function<uint32_t(int folder, const std::string& name)> remove;
  std::function<void(std::chrono::milliseconds)> sleep;
  // May be empty.
  SelfUpdateStepObserver afterStep;

  static ExecutableFileOperations System();
};

// A name inside an open folder (kept open by the caller), and the path the user knows it
// by.
struct NameInFolder {
  int folder = -1;
  std::string name;
  std::string path;
};

// Makes the update thread use `operations` (System() until then): for a test program
// that stops its own update at a step. Called before any update starts.
void UseExecutableFileOperations(ExecutableFileOperations operations);

// Step 2 above: an old executable left at `aside` is deleted (anything else there moved
// aside), then the executable is linked there (or copied where it cannot be); up to 11
// attempts 200 ms apart ("Moving running executable failed, retrying"), then the failure
// "Failed moving current launcher,"<executable>", to "<aside>"" with the copy's cause, or
// "Failed clearing the way at "<aside>"" when the name could not be cleared, with that
// cause, under the patcher's code for the cause. The executable is never touched.
MaybeType<Failure, void> KeepRunningExecutableAside(const NameInFolder& executable, const NameInFolder& aside,
                                                    const ExecutableFileOperations& operations);

// `failure`, made from a Win32 error number (Failure::FromWin32Error), with the patcher's
// code for that number instead (PatchErrorFromWin32Error): the install flows decide by it
// whether a disk is full.
Failure WithPatchErrorCode(Failure failure);

// The installation's folder at `path` (made absolute), readied for an install: the folder
// that holds it is made when missing and held (Platform::HoldOrMakeTrustedFolder), and the folder
// at the name reached in it without following a link (anything else there, a link, a
// file, a pipe, is moved aside whole as "<name>.stale-XXXXXX", Platform::ReachFolderIn) or
// made. `made` is the folder's identity when this call made it, and it held nothing when
// opened: a failed install removes only such a folder, and only while it is still at its
// name.
struct ReadiedInstallFolder {
  Platform::HeldFolder parent;
  std::shared_ptr<const Platform::HeldFolder> folder;
  std::optional<Platform::FileIdentity> made;
};
MaybeType<Failure, ReadiedInstallFolder> ReadyInstallFolder(const std::string& path);

class StartedSelfUpdate;

// Starts `update` of the installation in `folders` (see above) and returns at once. The
// update lets the update lock go, and logs how long it took, when PerformUpdate returns.
std::shared_ptr<StartedSelfUpdate> StartSelfUpdate(const SelfUpdateInfo& update, const Paths::Folders& folders);

// Finishes a started update (see above) on the launcher thread; returns once it has
// ended, with what the run ends with. The context outlives the call. `flows` supplies
// the installer for a full disk, which is handed `services`.
FlowOutcome FinishSelfUpdate(StartedSelfUpdate& update, const LauncherContext& context, const FlowServices& services,
                             const LauncherFlows& flows);

// Tells the user that the launcher waits for `waitedFor`, another launcher's update of its
// installation or a lock another process holds (OtherUpdateWait, launcher/SelfUpdateCheck.h),
// up to kSelfUpdateLockWait: the progress screen, headed "progress.waiting_for_update",
// becomes the next screen, and a window that nobody sees (FlowServices::unattended) also
// has it written to the standard error, as "VellClientServices: <heading>: <what>". Any
// thread.
void ShowOtherUpdateWait(const FlowServices& services, const std::string& waitedFor);
// The same for any wait for another launcher: `what` says what is waited for and how long
// at most, and follows the heading on the standard error.
void ShowWaitForAnotherLauncher(const FlowServices& services, const std::string& what);

// StartSelfUpdate, then FinishSelfUpdate.
FlowOutcome RunSelfUpdate(const SelfUpdateInfo& update, const LauncherContext& context, const FlowServices& services,
                          const LauncherFlows& flows);

// An update StartSelfUpdate started: running on "UpdateThread", or ended. Shared by the
// thread that started it and the one that finishes it; any thread may wait for it.
class StartedSelfUpdate {
 public:
  using Result = MaybeType<Failure, int32_t>;

  // Waits up to `limit` for the update's end: PerformUpdate's result once it has ended
  // (as often as asked), none while it runs.
  std::optional<Result> WaitFor(std::chrono::nanoseconds limit) const EXCLUDES(mutex_);
  // Waits for the update's end, however long it takes.
  Result Wait() const EXCLUDES(mutex_);

 private:
  friend std::shared_ptr<StartedSelfUpdate> StartSelfUpdate(const SelfUpdateInfo&, const Paths::Folders&);
  friend FlowOutcome FinishSelfUpdate(StartedSelfUpdate&, const LauncherContext&, const FlowServices&,
                                      const LauncherFlows&);

  Result Ended() const EXCLUDES(mutex_);

  // Set by StartSelfUpdate before the update is shared, then only read.
  std::shared_ptr<CancellationToken> token_;
  std::shared_ptr<PatchProgressListener> listener_;
  std::shared_ptr<Launcher::ProgressLines> lines_;
  std::chrono::steady_clock::time_point start_;
  ResultFuture<int32_t> ended_;

  mutable Mutex mutex_;
  // The result, once taken out of `ended_`.
  mutable std::optional<Result> result_ GUARDED_BY(mutex_);
};

// Steps 1 to 3 above for the application folder, in the metadata folder `metadata` (the
// one the check reached; null: reached here) and the installation's folder `install`
// (the one the check held; null: held here); the value 0 on success. `token` may be null.
MaybeType<Failure, int32_t> PerformUpdate(
    const std::string& release, const Paths::Folders& folders, std::shared_ptr<const InstallMetadataFolder> metadata,
    std::shared_ptr<const Platform::HeldFolder> install, SelfUpdateConfig config, const SelfUpdateProgress& listener,
    const CancellationToken* token, const ExecutableFileOperations& operations = ExecutableFileOperations::System());

// One patch run of `installPath` to the configuration's release (see above), with its
// metadata at `metadata` and the update folder `updateRoot`, which seeds the run and is
// emptied and removed after it. A failure of the run carries the patcher's code and its
// "PatchErrors::..." error-code text. `trustAnchors` are borrowed for the run. `token`
// may be null. `replaceWhole` names the install-relative files the run builds beside
// themselves and renames into place; `afterStep` (may be empty) is told of those steps
// and of the two metadata writes.
MaybeType<Failure, void> PerformSelfUpdate(const std::string& installPath, const std::string& release,
                                           const std::vector<X509*>& trustAnchors, const SelfUpdateConfig& config,
                                           const InstallMetadataPaths& metadata, const std::string& updateRoot,
                                           const std::vector<std::string>& ignored,
                                           const CancellationToken* token, const SelfUpdateProgress& listener,
                                           bool repair, const std::vector<std::string>& replaceWhole = {},
                                           const SelfUpdateStepObserver& afterStep = {});
// The same in the installation's folder `install` and the metadata folder `metadata`,
// which the caller holds (neither null). `onlyRecordedFolder`: the run writes only into
// the folder the patch database records, when it records one (the self-update's own).
MaybeType<Failure, void> PerformSelfUpdate(const std::shared_ptr<const Platform::HeldFolder>& install,
                                           const std::string& release, const std::vector<X509*>& trustAnchors,
                                           const SelfUpdateConfig& config,
                                           const std::shared_ptr<const InstallMetadataFolder>& metadata,
                                           const std::string& updateRoot, const std::vector<std::string>& ignored,
                                           const CancellationToken* token, const SelfUpdateProgress& listener,
                                           bool repair, const std::vector<std::string>& replaceWhole = {},
                                           const SelfUpdateStepObserver& afterStep = {},
                                           bool onlyRecordedFolder = false);

}  // namespace Vell
