// The self-update check: is the installation the launcher runs from at the release the
// configuration service names as current?
//
// CheckForSelfUpdate queries the configuration service (launcher/ClientConfig.h) and,
// meanwhile, reads the installation's ".ok" seal (launcher/InstallMetadata.h) and verifies
// the installation against its patch database. The answer is no update when the seal
// names the current release and the installation verifies; an update to the current
// release otherwise (a missing or unreadable seal, or a failed verification, is logged).
// The check fails on a failed query, a manifest URL without a release, a metadata folder
// it cannot reach, or an update lock not got within kSelfUpdateLockWait, each named.
//
// One launcher at a time decides about its installation and changes it: an answer that
// an update is needed carries on to the update what the check held (the update lock,
// SelfUpdateLock; the metadata folder; the installation's folder, SelfUpdateInfo::install),
// and the update lets them go when it has ended. A check started while another launcher
// updates waits for it, telling its caller through OtherUpdateWait, and stops waiting when
// the caller's token is cancelled. With `installedRelease` (the release a launcher that
// has just installed here claims), a check that finds that release installed answers no
// update without a query. ReadPatchlineOverride takes the local settings' one-shot
// patchline override ("install" > "self-update" > "patchline-override") out of the file
// for the check's query.
//
// Runs on the launcher thread, blocking while the query runs; the reading and the
// verification run on a thread of their own meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "base/CancellationToken.h"
#include "base/Thread.h"
#include "base/CommandLineOptions.h"
#include "base/Folders.h"
#include "base/MaybeType.h"
#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"
#include "base/platform/Folder.h"
#include "binding/BindingProperty.h"
#include "launcher/ClientConfig.h"
#include "launcher/InstallMetadata.h"

namespace Vell {

class ComponentCheck;
class FileLock;
class PatchDatabase;

// The longest a launcher waits for another one's update of its installation.
inline constexpr std::chrono::minutes kSelfUpdateLockWait{30};

// Whether a launcher's check waits for another launcher's update of its installation, for
// the part of the launcher that tells the user so. The wait for the update lock begins
// and ends it, on the waiting thread. A listener is told when a wait begins, with what is
// waited for ("Another launcher is updating the installation at <path>", or the lock
// that another process holds), or at once when one is under way as it starts listening; it is
// called on the waiting thread or the listening one, with no lock held. A listener that
// stops listening only after the check it listens to has returned is never called
// afterwards. Any thread.
class OtherUpdateWait {
 public:
  using Listener = std::function<void(const std::string& waitedFor)>;

  // Replaces the listener; an empty one stops listening.
  void Listen(Listener listener) EXCLUDES(mutex_);
  void Began(const std::string& waitedFor) EXCLUDES(mutex_);
  void Ended() EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  std::optional<std::string> waitingFor_ GUARDED_BY(mutex_);
  std::shared_ptr<const Listener> listener_ GUARDED_BY(mutex_);
};

// The update lock of the installation in the application folder:
// "<metadata base>.update.lock" (launcher/InstallMetadata.h), an exclusive FileLock
// taken in the metadata folder the caller reached (InstallMetadataFolder), by its name
// there: wherever that folder has gone since, and whatever stands at its path now, the
// lock is made, held and let go in it. The system lets it go when its process ends,
// however it ends. Release and destruction may come from any thread; Release may be
// called any number of times.
class SelfUpdateLock {
 public:
  // Takes the lock, waiting while another launcher holds it: until it is free, `stop`
  // (may be empty; asked every 100 ms) answers true (Cancelled), or `wait` has passed (a
  // failure naming the installation and saying that another launcher is still updating
  // it, or which lock another process still holds, and which process that is when it
  // can be found). A holder is taken for a launcher when it is this process, or runs a
  // program of the launcher's name. `wait` (may be null) is told when the wait begins and ends. Where the lock file
  // cannot be made (a data folder this user may not write to) the answer is a failure
  // that names it ("Cannot make the update lock <path>: <why>"): no launcher goes on
  // without the lock. What stands at the lock's path and is no lock file that someone
  // holds (FileLock::TakeExclusive: a folder, a pipe or socket whatever its mode, a
  // link, a second name of a file, a file nobody has locked that this user may not
  // lock) is stale: it is moved aside (a warning names where) and the lock is taken;
  // where it cannot be moved the failure names the path and why. Launchers that meet
  // the same stray thing at once leave one holder. `folders` names the installation.
  static MaybeType<Failure, std::shared_ptr<SelfUpdateLock>> Acquire(const Paths::Folders& folders,
                                                                     const InstallMetadataFolder& metadata,
                                                                     std::chrono::milliseconds wait,
                                                                     const std::function<bool()>& stop,
                                                                     OtherUpdateWait* waiting = nullptr);
  // The lock when it is free at once (stray things cleared as Acquire clears them); null
  // when another holds it or it cannot be made.
  static std::shared_ptr<SelfUpdateLock> TryAcquire(const InstallMetadataFolder& metadata);

  explicit SelfUpdateLock(std::unique_ptr<FileLock> lock);
  ~SelfUpdateLock();
  SelfUpdateLock(const SelfUpdateLock&) = delete;
  SelfUpdateLock& operator=(const SelfUpdateLock&) = delete;

  void Release();

 private:
  Mutex mutex_;
  std::unique_ptr<FileLock> lock_ GUARDED_BY(mutex_);
};

// An update is needed: to `release` (a manifest URL's release, ValidateUrl), with the
// configuration that names it.
struct SelfUpdateInfo {
  std::string release;
  SelfUpdateConfig config;
  // The installation's update lock, held until the update has ended (null when the caller
  // took none).
  std::shared_ptr<SelfUpdateLock> lock;
  // The metadata folder the check reached and took the lock in, where the update works
  // (null when the caller reached none).
  std::shared_ptr<const InstallMetadataFolder> metadata;
  // The installation's folder that the check held and verified, where the update works
  // (null when the caller held none).
  std::shared_ptr<const Platform::HeldFolder> install;
  // The update reads every file of the installation and puts right what differs from the
  // release, whatever its size and time say: the client component failed its check.
  bool repair = false;
};

// The installation's folder at `installPath` (made absolute), held open: reached from the
// folder that holds it, opened as the system gives that one, by its name, never following
// a link there. A link or anything else than a folder at the name fails, saying so; so
// does a folder that cannot be opened, with why.
MaybeType<Failure, std::shared_ptr<const Platform::HeldFolder>> HoldInstallFolder(const std::string& installPath);
// HoldInstallFolder, for an update: the folder held must be proven the installation's by
// identity. Where the patch database in `metadata` records a folder (one it is believed
// for, BelievedInstallFolder), it must be that one; where it records none, the program
// that runs must be the very file of its name in the folder held (opened there;
// RunningProgram). Anything else fails, naming the folder: nothing is written there.
MaybeType<Failure, std::shared_ptr<const Platform::HeldFolder>> HoldProvenInstallFolder(
    const std::string& installPath, const InstallMetadataFolder& metadata);
// The install folder `database` records as the proof of the open folder `install`: from a
// file nobody but this account and root could have written, as PatchDatabase::
// GetInstallFolder gives it; from a shared installation's, which other accounts (its
// group's members) could have written, only where those accounts may write `install`
// themselves (Platform::MayWriteFolder); none otherwise.
MaybeType<Failure, std::optional<Platform::FileIdentity>> BelievedInstallFolder(PatchDatabase& database, int install);

// The program that runs: the path it knows itself by (where the launcher finds its
// installation) and the identity of the very file that runs, whatever that path names by
// now. This process's own (GetRunningProgramIdentity), unless a test program that plays
// a launcher of an installation set another (UseRunningProgram, before any check).
struct RunningProgram {
  std::string path;
  Platform::FileIdentity identity;
};
RunningProgram CurrentRunningProgram();
void UseRunningProgram(std::optional<RunningProgram> program);
// For tests: `hook` (none when empty) runs in HoldInstallFolder right before it opens the
// folder at the installation's name, once the folder that holds it is open.
void SetBeforeInstallFolderHeld(std::function<void()> hook);
// Whether the folder at the name of the installation's folder `install` is still that
// folder; when it is not (it was moved away, or another folder or a link put in its
// place) a failure naming the path, ending with `consequence` ("nothing is written
// there").
MaybeType<Failure, void> CheckInstallFolderAtItsName(const Platform::HeldFolder& install,
                                                     const std::string& consequence);

// A failure, or the update to run; no update when empty.
using SelfUpdateCheckResult = MaybeType<Failure, std::optional<SelfUpdateInfo>>;
// `cancel` (may be null) ends a wait for another launcher's update with Cancelled;
// `waiting` (may be null) is told of that wait. `component` (may be null): the check of
// the client component the launcher hands over to (launcher/ComponentHandOver.h). When
// it refuses the component (a file damaged in place keeps the size and time that the
// verification trusts), the answer is an update that repairs the installation (a repair
// to the current release where that is installed), so that no start is refused a
// component the release puts right; the restart then checks it again. A launcher
// started by one that has just installed here (`installedRelease`, accepted) repairs
// nothing: it was put in place a moment ago.
SelfUpdateCheckResult CheckForSelfUpdate(const BindingProperty& settings, const Paths::Folders& folders,
                                         const std::string& clientVersion, const Arguments& arguments,
                                         const std::optional<std::string>& installedRelease = std::nullopt,
                                         const CancellationToken* cancel = nullptr,
                                         OtherUpdateWait* waiting = nullptr, ComponentCheck* component = nullptr);

// CheckForSelfUpdate on the named thread "SelfUpdateCheck", for a caller with other
// work meanwhile. The result may be shared and read any number of times; destroying the
// task joins its thread. The settings, the token, the wait and the component check must
// outlive the task. A
// thread the system refuses leaves its failure as the result.
class SelfUpdateCheckTask {
 public:
  SelfUpdateCheckTask(const BindingProperty& settings, const Paths::Folders& folders, const std::string& clientVersion,
                      const Arguments& arguments, const std::optional<std::string>& installedRelease = std::nullopt,
                      const CancellationToken* cancel = nullptr, OtherUpdateWait* waiting = nullptr,
                      ComponentCheck* component = nullptr);
  ~SelfUpdateCheckTask();
  SelfUpdateCheckTask(const SelfUpdateCheckTask&) = delete;
  SelfUpdateCheckTask& operator=(const SelfUpdateCheckTask&) = delete;

  const std::shared_future<SelfUpdateCheckResult>& Result() const { return result_; }

 private:
  std::shared_future<SelfUpdateCheckResult> result_;
  std::unique_ptr<Thread> thread_;
};

// The override, removed from the local settings file (saved back with "\r\n" line ends);
// none when the file cannot be read (a warning) or holds none. A file that cannot be
// saved is logged; the override is used all the same.
std::optional<std::string> ReadPatchlineOverride(const BindingProperty& settings, const Paths::Folders& folders);

// The installation's seal and verification, read as the check reads them from the
// metadata folder the caller reached, the installation verified in the folder the caller
// held (HoldInstallFolder; its failure, when it could not be held, is the verification's);
// the caller holds the update lock. The seal fails when it cannot be read, or names a
// release that the patch database does not hold as installed (VerifyInstalledRelease);
// the installation is verified only when the seal was read. Failures name the metadata
// paths the user knows.
struct InstallationState {
  MaybeType<Failure, InstallMetadataUrl> sealed = Failure();
  MaybeType<Failure, void> verified = Ok();
};
InstallationState ReadInstallationState(
    const InstallMetadataFolder& metadata,
    const MaybeType<Failure, std::shared_ptr<const Platform::HeldFolder>>& install);

}  // namespace Vell
