// The self-update: the launcher patches the installation it runs from to the current
// release through the patch engine, then asks to be started again (kLauncherResultRestart,
// launcher/StartUp.h starts the new executable).
//
// StartSelfUpdate runs PerformUpdate on the launcher thread "UpdateThread" and returns at
// once; FinishSelfUpdate turns its end into the run's outcome and shows its progress
// meanwhile; RunSelfUpdate is both. PerformUpdate works only in the installation's folder
// and metadata folder that the check held (SelfUpdateInfo, launcher/SelfUpdateCheck.h),
// never reaching either by its name again, and in an order that leaves the installation
// startable wherever it stops. PerformSelfUpdate is one patch run into a folder held; the
// installer installs a client with it too (launcher/ClientInstall.h).
//
// Ownership: a StartedSelfUpdate is shared by the thread that starts the update and the
// one that finishes it. The update holds the installation's update lock and its folders
// until PerformUpdate returns; the new executable it holds is taken by the restart
// (TakeUpdatedExecutable).
//
// Threads: StartSelfUpdate on any thread that may start launcher threads;
// FinishSelfUpdate and RunSelfUpdate on the launcher thread, which they block until the
// update has ended; PerformUpdate on "UpdateThread" and the patch engine's threads, whose
// progress reaches the progress screen through its listener.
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
#include "base/platform/FileImage.h"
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
// The locale key of an update's heading, on its progress screen and its progress lines.
inline constexpr char kUpdatingHeading[] = "progress.updating";
// What a successful update's value (PerformUpdate) leaves the launcher to do: restart
// into what it put in place, or, after a repair that left the client component failing
// its check, hand over, which refuses it as it refuses any (launcher/ComponentHandOver.h).
inline constexpr int32_t kUpdateRestarts = 0;
inline constexpr int32_t kUpdateLeftComponentRefused = 1;
// The launcher result (launcher/LauncherResult.h) for a successful update's value.
int32_t LauncherResultAfterUpdate(int32_t updated);

using SelfUpdateProgress = std::function<void(const PatchProgress::ProgressState& state)>;

// Called after each step of a self-update that changes a file, with the step's name:
// "seal deleted", "old kept", then "patching" as the patch run starts (after the update's
// last look at the installation's name), the executable's whole replacement ("copied",
// "built", "unlisted", "renamed", "listed"; PatchExecutor::ReplaceStep), "level written"
// and "sealed". For tests that stop an update there.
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

// Step 2 of PerformUpdate: an old executable left at `aside` is deleted (anything else
// there moved aside), then the executable is linked there (or copied where it cannot
// be); up to 11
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

// The installation's folder at `path` (made absolute, each ".." taken as the system takes
// it: AbsoluteNamedPath, base/FolderInTheWay.h), readied for an install: the folder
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

// Starts `update` of the installation in `folders` on "UpdateThread" and returns at once;
// its progress goes to a listener that has no screen yet (the launcher may start a quick
// update before it makes any window) and, with `linesHeading` (for a window nobody will
// watch), to progress lines on the standard error under that heading from its very
// start (launcher/ProgressLine.h). The update lets the update lock go, and logs how long
// it took, when PerformUpdate returns.
std::shared_ptr<StartedSelfUpdate> StartSelfUpdate(const SelfUpdateInfo& update, const Paths::Folders& folders,
                                                   const std::optional<std::string>& linesHeading = std::nullopt);

// Finishes a started update on the launcher thread: hands the listener the progress
// screen (configured for an update) when there is a screen set, shows that screen once the
// update has run for kProgressScreenDelay (a quicker one never shows it; a window nobody
// watches, FlowServices::unattended, gets progress lines on the standard error instead,
// launcher/ProgressLine.h), and returns once the update has ended, with what the run ends
// with: a restart on success (LauncherResultAfterUpdate); on a full disk what the installer, opened at its
// move-install screen on this thread, returns; any other failure with the context "Update
// failed". The context outlives the call. `flows` supplies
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
  friend std::shared_ptr<StartedSelfUpdate> StartSelfUpdate(const SelfUpdateInfo&, const Paths::Folders&,
                                                            const std::optional<std::string>&);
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

// The update of the application folder, in the metadata folder `metadata` (the one the
// check reached; null: reached here without following a link) and the installation's
// folder `install` (the one the check held and proved; null: held and proved here,
// HoldProvenInstallFolder); the value 0 on success. `token` may be null. Should another
// folder stand at the installation's name, it fails before it writes anything (and
// again before it seals, leaving the update unsealed), naming the path. In order:
//   1. whatever is no file at a name the update writes (the metadata files, the
//      database's journal, the patch run's lock, the old executable's name) is moved
//      aside in its folder, or the update fails with the seal in place; then the ".ok"
//      seal is deleted: from here on the next start updates again until one succeeds;
//   2. the running executable gets a second name, kOldExecutableName
//      (KeepRunningExecutableAside), so its release stays whole beside it;
//   3. PerformSelfUpdate patches the installation (a repair, which reads every file,
//      only with `repair`), only into the folder its database records when it records
//      one, leaving the old executable alone, and replacing the executable whole (built
//      beside it, proven, renamed over it), which it holds from then on for the restart
//      (TakeUpdatedExecutable). One that an update stopped earlier put in place, which
//      the run found the release's, is held as it is found, when it is the very file
//      that runs, or a regular file with one name (or a second only as the old executable
//      beside it) that is this account's own or, for a process that does not run as
//      root, another account's that only accounts who may add and remove files in the
//      installation's folder may write (a member's of a shared installation): nobody else
//      could have changed its bytes since. Anything else is not started: the restart
//      fails with why;
//   4. the release is recorded for the restart (SetInstalledRelease, LauncherResult.h).
// With `repair`, the client component is then checked again as the hand-over checks it:
// one that the release's own copy does not make pass is no reason to restart, and the
// value is kUpdateLeftComponentRefused.
// Failures carry the patcher's codes of what really happened.
MaybeType<Failure, int32_t> PerformUpdate(
    const std::string& release, const Paths::Folders& folders, std::shared_ptr<const InstallMetadataFolder> metadata,
    std::shared_ptr<const Platform::HeldFolder> install, SelfUpdateConfig config, const SelfUpdateProgress& listener,
    const CancellationToken* token, const ExecutableFileOperations& operations = ExecutableFileOperations::System(),
    bool repair = false);

// One patch run of `installPath` to the configuration's release, with the program's
// release signing key (unsigned manifests are refused) and the configuration's cookie,
// its patch database and manifest under the metadata base `metadata`: the installation's
// folder is readied (ReadyInstallFolder) and the metadata folder reached
// (InstallMetadataFolder) here, and the run's file system built on the folder held. After
// a successful run it writes ".level" and then ".ok" (the update fails when either cannot
// be written), then empties and removes the update folder `updateRoot`, which seeds the
// run, reached without following a link or crossing a mount point (failures there are
// only logged). A failure of the run carries the patcher's code and its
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
// `replacedExecutable` (may be null) receives kExecutableName as the run renamed it into
// place, held (Platform::FileImage::HoldOwnIn). `installMade`: the caller made `install`
// itself (ReadiedInstallFolder::made), so that the run takes it for one it made.
MaybeType<Failure, void> PerformSelfUpdate(const std::shared_ptr<const Platform::HeldFolder>& install,
                                           const std::string& release, const std::vector<X509*>& trustAnchors,
                                           const SelfUpdateConfig& config,
                                           const std::shared_ptr<const InstallMetadataFolder>& metadata,
                                           const std::string& updateRoot, const std::vector<std::string>& ignored,
                                           const CancellationToken* token, const SelfUpdateProgress& listener,
                                           bool repair, const std::vector<std::string>& replaceWhole = {},
                                           const SelfUpdateStepObserver& afterStep = {},
                                           bool onlyRecordedFolder = false,
                                           std::unique_ptr<Platform::FileImage>* replacedExecutable = nullptr,
                                           bool installMade = false);

// The launcher's executable that the last successful PerformUpdate put in place, held from
// the moment it was renamed there (this account's own file with one name), or found in
// place and held as PerformUpdate says, for the restart to start; else the failure that
// says why there is none it may start. Any thread; taken once (then a failure).
MaybeType<Failure, std::shared_ptr<Platform::FileImage>> TakeUpdatedExecutable();

}  // namespace Vell
