// How the self-update check decides (see launcher/SelfUpdateCheck.h).
//
// CheckForSelfUpdate takes the release the manifest URL of the service's answer names,
// while the seal is read and the installation verified (launcher/
// LauncherInstallVerification.h), and compares the release the seal records with the
// current one, byte for byte.
//
// The update lock: the check takes it before it reads the seal, so a launcher started
// while another one updates waits for that update (the log says so, and so does the
// OtherUpdateWait its caller gives it, which tells the user), then finds the installation
// current and hands over. The wait ends when the caller's token is cancelled (its window
// was closed), and after kSelfUpdateLockWait with a failure that says what is happening.
// What the wait is for is said as it is: a lock that no launcher holds (anyone who may
// read the metadata folder can lock the folder, or a lock file there) is named as the
// lock it is, with the process that holds it where that can be found. Only a lock that
// someone holds is waited for: anything else at the lock's path is moved out of the way.
// Before it takes the lock the check reaches the metadata folder (InstallMetadataFolder,
// launcher/InstallMetadata.h), so that a link at its name is moved aside, never followed
// to make the lock; a folder it cannot reach fails the check, naming it. The lock is
// taken, the seal, database and manifest read, and an update made, all in that one
// folder: the answer carries it on.
//
// The installation's folder is held from the check to the end of an update: the check
// opens it once under the lock (HoldProvenInstallFolder: from the folder that holds it,
// by its name, never following a link there, and proven the installation's by identity),
// verifies the installation through it, and an answer that an update is needed carries
// it on, so that the update works in the folder that was checked and never reaches it by
// its name again. A folder that cannot be proven is no installation to verify: the
// answer is an update, which fails naming it.
//
// The seal counts only as the regular file at its path (a link there is no seal), and
// only when the patch database holds the release it names as installed
// (VerifyInstalledRelease, launcher/LauncherInstallVerification.h); else the answer is
// an update.
//
// A launcher started by one that has just installed a release here (the restart after a
// self-update, the installer's start of the client) is told that release
// (`installedRelease`, InstalledReleaseClaim in launcher/LauncherContext.h). The check
// then reads the seal and verifies the installation first, under the lock, and when the
// seal names that release and the installation verifies, the answer is no update without
// a query: the service was asked a moment ago. Anything else, and it checks as it always
// does.
//
// The verification trusts a file's size and time: a file changed in place that kept both
// passes it. The client component is checked apart, against its signature, as the start
// begins (ComponentCheck, launcher/ComponentHandOver.h); a component it refuses makes the
// answer an update that repairs (reads every file), to the current release, also where
// that is the one installed.

#include "launcher/SelfUpdateCheck.h"

#include <thread>

#include "base/Paths.h"
#include "base/WriteCheck.h"
#include "base/platform/CurrentProcess.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileHolders.h"
#include "base/platform/FileLock.h"
#include "base/platform/FileReplace.h"
#include "base/platform/Process.h"
#include "base/platform/ProgramFolders.h"
#include "base/platform/SharedFiles.h"
#include "binding/Yaml.h"
#include "launcher/ComponentHandOver.h"
#include "launcher/InstallMetadata.h"
#include "launcher/LauncherFolders.h"
#include "launcher/LauncherInstallVerification.h"
#include "launcher/LauncherThreads.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "patching/formats/PatchDatabase.h"
#include "products/ProgramNames.h"

namespace Vell {

namespace {

constexpr std::chrono::milliseconds kLockPoll{100};

Mutex gSeamsMutex;
std::optional<RunningProgram> gRunningProgram GUARDED_BY(gSeamsMutex);
std::function<void()> gBeforeHeld GUARDED_BY(gSeamsMutex);

// The folder the installation's patch database records as the installation's, when it
// records one it is believed for as the proof of the open folder `install`; none when it
// records none, or cannot be opened.
std::optional<Platform::FileIdentity> RecordedInstallFolder(const InstallMetadataFolder& metadata, int install) {
  auto database = PatchDatabase::OpenForVerify(PatchDatabase::Options(), metadata.Held(), metadata.Name(".db"), true);
  if (database.Failed()) return std::nullopt;
  MaybeType<Failure, std::optional<Platform::FileIdentity>> recorded = BelievedInstallFolder(*database.GetValue(), install);
  if (recorded.Failed()) return std::nullopt;
  return recorded.GetValue();
}

// Whether the file `name` of the open folder `folder` is the very file `program` runs.
bool RunsFrom(int folder, const std::string& name, const RunningProgram& program) {
  const Platform::OpenedFile opened = Platform::OpenForReadingIn(folder, name);
  if (opened.error != 0) return false;
  Platform::FileIdentity identity;
  return Platform::GetIdentityOfOpen(opened.file.Get(), identity) == 0 && identity.IsSameFile(program.identity);
}

constexpr char kUpdateLockSuffix[] = ".update.lock";

// The installation's own state, read under its update lock in the metadata folder reached
// and the installation's folder held.
struct Installed {
  MaybeType<Failure, std::shared_ptr<SelfUpdateLock>> lock = Failure();
  std::shared_ptr<const InstallMetadataFolder> metadata;
  MaybeType<Failure, std::shared_ptr<const Platform::HeldFolder>> install = Failure();
  InstallationState state;
};

// Reaches the metadata folder, takes the lock in it (waiting while `stop` allows), holds
// the installation's folder, then reads the seal and, when there is one, verifies the
// installation, all in those folders: neither the lock nor anything after it is made
// through a link at a name, or in another folder put there since. A metadata folder that
// cannot be reached fails like the lock.
Installed ReadInstallation(const Paths::Folders& folders, const InstallMetadataPaths& metadata,
                           const std::function<bool()>& stop, OtherUpdateWait* waiting) {
  Installed installed;
  auto reached = InstallMetadataFolder::Reach(metadata);
  if (reached.Failed()) {
    installed.lock = reached.TakeFailure();
    return installed;
  }
  installed.metadata = reached.TakeValue();
  installed.lock = SelfUpdateLock::Acquire(folders, *installed.metadata, kSelfUpdateLockWait, stop, waiting);
  if (installed.lock.Failed()) return installed;
  installed.install = HoldProvenInstallFolder(folders.applicationRoot, *installed.metadata);
  installed.state = ReadInstallationState(*installed.metadata, installed.install);
  return installed;
}

// A lock holder that is a launcher: this process, or one whose program has the
// launcher's name (the installation's executable, or the old one an update keeps).
bool IsLauncher(const Platform::FileHolder& holder) {
  if (holder.processId == Platform::GetCurrentProcessId()) return true;
  std::string program = Paths::GetFileName(holder.programPath);
  static constexpr char kDeleted[] = " (deleted)";
  if (program.ends_with(kDeleted)) program.resize(program.size() - (sizeof kDeleted - 1));
  return program == kExecutableName || program == kOldExecutableName;
}

// What a launcher that does not get the update lock waits for: another launcher's update,
// or a lock another process holds (the metadata folder's own, when `folderHeld`, or the
// update lock file), named with that process where it can be found. `still` for the
// failure once the wait is over.
struct LockWait {
  bool launcher = false;
  std::string text;
};
LockWait DescribeLockWait(const Paths::Folders& folders, const InstallMetadataFolder& metadata, bool folderHeld,
                          bool still) {
  Platform::FileIdentity held;
  const uint32_t looked = folderHeld ? Platform::GetIdentityOfOpen(metadata.Descriptor(), held)
                                     : Platform::GetIdentityIn(metadata.Descriptor(),
                                                               metadata.Name(kUpdateLockSuffix), held);
  Platform::FileHolder holder;
  const bool named = looked == 0 && Platform::FindLockHolder(held, holder);
  if (named && IsLauncher(holder)) {
    return {true, std::string("Another launcher is ") + (still ? "still " : "") + "updating the installation at " +
                      folders.applicationRoot};
  }
  std::string text = folderHeld ? "The metadata folder " + metadata.Shown().folder + " of the installation at " +
                                      folders.applicationRoot + " is " + (still ? "still " : "") + "locked"
                                : "The update lock " + metadata.Shown().base + kUpdateLockSuffix +
                                      " of the installation at " + folders.applicationRoot + " is " +
                                      (still ? "still " : "") + "held";
  if (named) {
    text += " by process " + std::to_string(holder.processId) + " (" + holder.programPath + "), which is no launcher";
  } else {
    text += " by another process, which cannot be named";
  }
  return {false, text};
}

// Whether the installation is sealed at `release`, verified, and locked by this check.
bool IsInstalledAt(const Installed& installed, const std::string& release) {
  if (installed.lock.Failed() || installed.state.sealed.Failed() || installed.state.verified.Failed()) return false;
  const MaybeType<Failure, std::string> sealedRelease =
      GetReleaseFromMetadataUrl(installed.state.sealed.GetValue().url);
  return sealedRelease.Succeeded() && sealedRelease.GetValue() == release;
}

}  // namespace

void OtherUpdateWait::Listen(Listener listener) {
  std::shared_ptr<const Listener> told;
  std::string installPath;
  {
    MutexLock hold(mutex_);
    listener_ = listener ? std::make_shared<const Listener>(std::move(listener)) : nullptr;
    if (listener_ != nullptr && waitingFor_) {
      told = listener_;
      installPath = *waitingFor_;
    }
  }
  if (told != nullptr) (*told)(installPath);
}

void OtherUpdateWait::Began(const std::string& waitedFor) {
  std::shared_ptr<const Listener> told;
  {
    MutexLock hold(mutex_);
    waitingFor_ = waitedFor;
    told = listener_;
  }
  if (told != nullptr) (*told)(waitedFor);
}

void OtherUpdateWait::Ended() {
  MutexLock hold(mutex_);
  waitingFor_.reset();
}

SelfUpdateLock::SelfUpdateLock(std::unique_ptr<FileLock> lock) : lock_(std::move(lock)) {}

SelfUpdateLock::~SelfUpdateLock() = default;

void SelfUpdateLock::Release() {
  std::unique_ptr<FileLock> held;
  {
    MutexLock hold(mutex_);
    held = std::move(lock_);
  }
}

std::shared_ptr<SelfUpdateLock> SelfUpdateLock::TryAcquire(const InstallMetadataFolder& metadata) {
  const std::string path = metadata.Shown().base + kUpdateLockSuffix;
  FileLock::Attempt attempt = FileLock::TakeExclusive(metadata.Descriptor(), metadata.Name(kUpdateLockSuffix), path);
  for (const std::string& aside : attempt.movedAside) {
    Log::Write(Log::WARN, Log::Channel::DBG, "Moved what stood at the update lock %s, which no launcher holds, to %s",
               path.c_str(), aside.c_str());
  }
  return attempt.found == FileLock::Found::kLocked ? std::make_shared<SelfUpdateLock>(std::move(attempt.lock))
                                                   : nullptr;
}

MaybeType<Failure, std::shared_ptr<SelfUpdateLock>> SelfUpdateLock::Acquire(const Paths::Folders& folders,
                                                                            const InstallMetadataFolder& metadata,
                                                                            std::chrono::milliseconds wait,
                                                                            const std::function<bool()>& stop,
                                                                            OtherUpdateWait* waiting) {
  const std::string path = metadata.Shown().base + kUpdateLockSuffix;
  const std::string name = metadata.Name(kUpdateLockSuffix);
  // Never without the lock: two launchers would update one installation at once.
  // Where this account may not write the metadata folder, the line says whose it is, why
  // and what settles it.
  const auto Unavailable = [&path, &metadata, &name](uint32_t error) {
    MaybeType<Failure, void> may = CheckMayChange(metadata.Held(), name, true, "the update lock");
    if (error == Win32Error::AccessDenied && may.Failed()) {
      return WithRepairAdvice(may.TakeFailure(), metadata.Descriptor());
    }
    return Failure::FromWin32Error(error, "Cannot make the update lock {path}", path);
  };
  const auto start = std::chrono::steady_clock::now();
  bool wasWaiting = false;
  // The user is told of the wait for as long as it lasts, however it ends.
  struct EndWait {
    OtherUpdateWait* waiting;
    const bool& began;
    ~EndWait() {
      if (waiting != nullptr && began) waiting->Ended();
    }
  } endWait{waiting, wasWaiting};
  for (int failures = 0;;) {
    // Anything at the path that no launcher holds, and none ever will let go (anyone in
    // the data folder's group may have put it there), is moved aside: no reason to wait.
    FileLock::Attempt attempt = FileLock::TakeExclusive(metadata.Descriptor(), name, path);
    for (const std::string& aside : attempt.movedAside) {
      Log::Write(Log::WARN, Log::Channel::DBG, "Moved what stood at the update lock %s, which no launcher holds, to %s",
                 path.c_str(), aside.c_str());
    }
    if (attempt.found == FileLock::Found::kLocked) {
      if (wasWaiting) {
        Log::Write(Log::ALWAYS, Log::Channel::DBG, "The other launcher's update of '%s' has ended; going on",
                   folders.applicationRoot.c_str());
      }
      return std::make_shared<SelfUpdateLock>(std::move(attempt.lock));
    }
    if (attempt.found == FileLock::Found::kStuck) {
      if (attempt.error == 0) {
        return Failure("Something new keeps standing at the update lock {path}, which no launcher holds", path);
      }
      return Failure::FromWin32Error(attempt.error, "Cannot move {path} out of the way of the update lock", path);
    }
    const bool folderHeld = attempt.folderHeld;
    if (attempt.found != FileLock::Found::kHeld) {
      // A holder deletes the file as it lets go, between our open and our look at the
      // path: a failure that stays is a lock file this process cannot make.
      if (++failures == 2) return Unavailable(attempt.error);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    failures = 0;
    if (stop && stop()) {
      return Failure(1, "Stopped waiting for the update of {path} by another launcher", folders.applicationRoot);
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= wait) {
      const LockWait still = DescribeLockWait(folders, metadata, folderHeld, true);
      return Failure("{what} after {minutes} minutes", still.text,
                     static_cast<int64_t>(std::chrono::duration_cast<std::chrono::minutes>(waited).count()));
    }
    if (!wasWaiting) {
      wasWaiting = true;
      const LockWait now = DescribeLockWait(folders, metadata, folderHeld, false);
      if (now.launcher) {
        Log::Write(Log::ALWAYS, Log::Channel::DBG,
                   "Another launcher is updating the installation at '%s'; waiting for it to finish",
                   folders.applicationRoot.c_str());
      } else {
        // A wait, shown to the user, that ends when the lock is let go or fails naming it:
        // no fault of its own.
        Log::Write(Log::ALWAYS, Log::Channel::DBG, "%s; waiting for it to let go", now.text.c_str());
      }
      if (waiting != nullptr) waiting->Began(now.text);
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

MaybeType<Failure, std::shared_ptr<const Platform::HeldFolder>> HoldInstallFolder(const std::string& installPath) {
  const std::string absolute = Paths::Normalize(Paths::MakeAbsolute(installPath, Paths::GetCurrentDirectory()));
  std::string name;
  const Platform::OpenedFolder parent = Platform::OpenTrustedParent(absolute, name);
  if (parent.error != 0) {
    return Failure::FromWin32Error(parent.error, "Failed to open the folder {path} that holds the installation",
                                   Paths::GetParentPath(absolute));
  }
  std::function<void()> beforeHeld;
  {
    MutexLock hold(gSeamsMutex);
    beforeHeld = gBeforeHeld;
  }
  if (beforeHeld) beforeHeld();
  Platform::OpenedFolder opened = Platform::OpenFolderIn(parent.folder.Get(), name);
  if (opened.error != 0) {
    Platform::FileAttributes found;
    if (Platform::GetAttributesIn(parent.folder.Get(), name, found) == 0 && !found.isDirectory) {
      return Failure(found.isSymbolicLink
                         ? "A link stands at the name of the installation's folder {path}, and it is not followed"
                         : "Something else than a folder stands at the name of the installation's folder {path}",
                     absolute);
    }
    return Failure::FromWin32Error(opened.error, "Failed to open the installation's folder {path}", absolute);
  }
  return std::make_shared<const Platform::HeldFolder>(Platform::HeldFolder{absolute, std::move(opened.folder)});
}

MaybeType<Failure, std::shared_ptr<const Platform::HeldFolder>> HoldProvenInstallFolder(
    const std::string& installPath, const InstallMetadataFolder& metadata) {
  auto held = HoldInstallFolder(installPath);
  if (held.Failed()) return held;
  const Platform::HeldFolder& folder = *held.GetValue();
  Platform::FileIdentity identity;
  const uint32_t looked = Platform::GetIdentityOfOpen(folder.folder.Get(), identity);
  if (looked != 0) return Failure::FromWin32Error(looked, "Failed to look at the installation's folder {path}", folder.path);
  if (const std::optional<Platform::FileIdentity> recorded = RecordedInstallFolder(metadata, folder.folder.Get())) {
    switch (identity.MatchRecord(*recorded)) {
      case Platform::FileIdentity::Match::kThisFile:
        return held;
      case Platform::FileIdentity::Match::kAnotherFile:
        return Failure("The folder {path} is not the installation's folder that its patch database records (its "
                       "{part} differs from the record's): nothing is written there",
                       folder.path,
                       std::string(Platform::FileIdentity::PartName(identity.DifferingPart(*recorded))));
      case Platform::FileIdentity::Match::kCannotTell:
        Log::Write(Log::WARN, Log::Channel::DBG,
                   "The patch database of the installation does not prove that the folder %s is the installation's: "
                   "neither the file system nor its record tells it from a folder made later at the number of a "
                   "removed one, so it is taken only as the folder of the program that runs",
                   folder.path.c_str());
        break;
    }
  }
  // No record that proves it: only the folder the program that runs lies in is the
  // installation's.
  const RunningProgram program = CurrentRunningProgram();
  const std::string programPath = Paths::Normalize(program.path);
  if (!programPath.empty() && Paths::GetParentPath(programPath) == folder.path &&
      RunsFrom(folder.folder.Get(), Paths::GetFileName(programPath), program)) {
    return held;
  }
  return Failure("The folder {path} is not proven to be the installation's: no patch database records it, and the "
                 "program that runs ({program}) is not the one in it: nothing is written there",
                 folder.path, program.path);
}

MaybeType<Failure, std::optional<Platform::FileIdentity>> BelievedInstallFolder(PatchDatabase& database, int install) {
  // A shared installation's database, which the members of its group write, proves no
  // folder they may not write themselves.
  if (!database.WrittenOnlyByThisAccount() && !Platform::MayWriteFolder(database.WrittenRights(), install)) {
    return std::optional<Platform::FileIdentity>();
  }
  return database.GetRecordedInstallFolder();
}

RunningProgram CurrentRunningProgram() {
  {
    MutexLock hold(gSeamsMutex);
    if (gRunningProgram) return *gRunningProgram;
  }
  RunningProgram program;
  Paths::GetExecutablePath(program.path);
  if (GetRunningProgramIdentity(program.identity) != 0) program.identity = Platform::FileIdentity();
  return program;
}

void UseRunningProgram(std::optional<RunningProgram> program) {
  MutexLock hold(gSeamsMutex);
  gRunningProgram = std::move(program);
}

void SetBeforeInstallFolderHeld(std::function<void()> hook) {
  MutexLock hold(gSeamsMutex);
  gBeforeHeld = std::move(hook);
}

MaybeType<Failure, void> CheckInstallFolderAtItsName(const Platform::HeldFolder& install,
                                                     const std::string& consequence) {
  std::string name;
  const Platform::OpenedFolder parent = Platform::OpenTrustedParent(install.path, name);
  Platform::FileIdentity atName;
  Platform::FileIdentity held;
  if (parent.error == 0 && Platform::GetIdentityIn(parent.folder.Get(), name, atName) == 0 &&
      Platform::GetIdentityOfOpen(install.folder.Get(), held) == 0 && atName.IsSameFile(held)) {
    return Ok();
  }
  return Failure("The installation's folder {path} was moved away or replaced since it was checked: {consequence}",
                 install.path, consequence);
}

InstallationState ReadInstallationState(
    const InstallMetadataFolder& metadata,
    const MaybeType<Failure, std::shared_ptr<const Platform::HeldFolder>>& install) {
  InstallationState state;
  state.sealed = ReadInstallMetadataUrl(metadata.File(".ok"));
  if (state.sealed.Succeeded() && install.Failed()) {
    state.verified = install.GetFailure();
  } else if (state.sealed.Succeeded()) {
    const Platform::HeldFolder& held = *install.GetValue();
    state.verified = VerifyInstall(metadata.Held(), metadata.Name(".db"),
                                   Platform::HeldFolder{held.path, held.folder.Duplicate()}, SelfUpdateIgnoredFiles());
  }
  // A seal naming a release that the patch database does not hold as installed is none:
  // whoever may write the metadata folder could have made it.
  if (state.sealed.Succeeded() && state.verified.Succeeded() &&
      GetReleaseFromMetadataUrl(state.sealed.GetValue().url).Succeeded()) {
    MaybeType<Failure, void> held = VerifyInstalledRelease(metadata.Held(), metadata.Name(".db"), metadata.Held(),
                                                           metadata.Name(".manifest"), state.sealed.GetValue().url);
    if (held.Failed()) {
      state.sealed = held.TakeFailure()
                         .AddContext("The seal at {path} names a release the install does not hold",
                                     metadata.Shown().base + ".ok");
    }
  }
  return state;
}

std::optional<std::string> ReadPatchlineOverride(const BindingProperty& settings, const Paths::Folders& folders) {
  std::string path;
  auto loaded = LoadLocalSettings(settings, folders, &path);
  if (loaded.Failed()) {
    // The file is optional: without one the embedded patchline is used, as it should be.
    const bool none = loaded.GetFailure().GetCode() == static_cast<int32_t>(Win32Error::FileNotFound);
    StructuredLogging::Log(none ? Log::OKAY : Log::WARN,
                           loaded.TakeFailure().AddContext("Reading self-update install settings"));
    return std::nullopt;
  }
  BindingProperty local = loaded.TakeValue();
  static const std::string kNone;
  const std::string value = *local.Find("install").Find("self-update").Find("patchline-override").GetString(&kNone);
  if (value.empty()) return std::nullopt;
  local["install"]["self-update"].Remove("patchline-override");
  // Written beside the file in its folder (the user's own configuration folder) and
  // renamed over it there.
  std::string name;
  const Platform::OpenedFolder folder = Platform::OpenTrustedParent(path, name);
  MaybeType<Failure, void> saved =
      folder.error != 0 ? MaybeType<Failure, void>(Failure::FromWin32Error(folder.error, "Failed to open {path}",
                                                                            Paths::GetParentPath(path)))
                        : Yaml::SaveFileIn(folder.folder.Get(), name, local, nullptr, "\r\n", false);
  if (saved.Failed()) {
    StructuredLogging::Log(Log::ERROR, saved.TakeFailure().AddContext("Saving self-update install settings"));
  }
  return value;
}

SelfUpdateCheckTask::SelfUpdateCheckTask(const BindingProperty& settings, const Paths::Folders& folders,
                                         const std::string& clientVersion, const Arguments& arguments,
                                         const std::optional<std::string>& installedRelease,
                                         const CancellationToken* cancel, OtherUpdateWait* waiting,
                                         ComponentCheck* component) {
  auto promise = std::make_shared<std::promise<SelfUpdateCheckResult>>();
  result_ = promise->get_future().share();
  auto thread = LaunchThread(ThreadName("SelfUpdateCheck"), [promise, &settings, folders, clientVersion, arguments,
                                                             installedRelease, cancel, waiting, component] {
    promise->set_value(CheckForSelfUpdate(settings, folders, clientVersion, arguments, installedRelease, cancel,
                                          waiting, component));
  });
  if (thread.Succeeded()) {
    thread_ = thread.TakeValue();
  } else {
    promise->set_value(thread.TakeFailure());
  }
}

SelfUpdateCheckTask::~SelfUpdateCheckTask() {
  if (thread_ != nullptr) thread_->Join();
}

SelfUpdateCheckResult CheckForSelfUpdate(const BindingProperty& settings, const Paths::Folders& folders,
                                         const std::string& clientVersion, const Arguments& arguments,
                                         const std::optional<std::string>& installedRelease,
                                         const CancellationToken* cancel, OtherUpdateWait* waiting,
                                         ComponentCheck* component) {
  const std::string& installPath = folders.applicationRoot;
  const InstallMetadataPaths metadata = GetInstallMetadataPaths(folders.dataRoot, installPath);
  if (installedRelease) {
    const Installed installed = ReadInstallation(
        folders, metadata, [cancel] { return cancel != nullptr && cancel->IsCancelled(); }, waiting);
    if (IsInstalledAt(installed, *installedRelease)) {
      Log::Write(Log::ALWAYS, Log::Channel::DBG,
                 "Validated install at '%s' at release '%s', which the launcher that started this one installed; "
                 "skipping update",
                 installPath.c_str(), installedRelease->c_str());
      return std::optional<SelfUpdateInfo>();
    }
    Log::Write(Log::ALWAYS, Log::Channel::DBG,
               "The install at '%s' is not the verified release '%s' the launcher that started this one installed; "
               "asking for the current release",
               installPath.c_str(), installedRelease->c_str());
  }
  // The installation's own state is read while the service is asked: neither waits for
  // the other. It is read under the update lock, which a failed query lets go at once.
  CancellationToken queryFailed;
  NamedTask<Installed> local("InstallState", [&metadata, &folders, &queryFailed, cancel,
                                              waiting]() -> MaybeType<Failure, Installed> {
    return ReadInstallation(
        folders, metadata,
        [&queryFailed, cancel] { return queryFailed.IsCancelled() || (cancel != nullptr && cancel->IsCancelled()); },
        waiting);
  });
  // A check that ends early ends the wait for the lock too, before it waits for `local`.
  struct StopOnExit {
    CancellationToken& token;
    ~StopOnExit() { token.Cancel(); }
  } stopOnExit{queryFailed};

  const HttpClient::Options httpOptions = BuildLauncherHttpOptions(clientVersion);
  const std::optional<std::string> patchlineOverride = ReadPatchlineOverride(settings, folders);
  auto queried = QueryClientConfig(httpOptions, settings, arguments, patchlineOverride);
  if (queried.Failed()) return queried.TakeFailure().AddContext("Self update query config failed.");
  SelfUpdateInfo update;
  update.config = queried.TakeValue();
  auto release = ValidateUrl(update.config);
  if (release.Failed()) return release.TakeFailure().AddContext("Self update config failed.");
  update.release = release.TakeValue();

  MaybeType<Failure, Installed> read = local.Future().Get();
  if (read.Failed()) return read.TakeFailure().AddContext("Self update could not read the installation.");
  Installed installed = read.TakeValue();
  if (installed.lock.Failed()) {
    return installed.lock.TakeFailure().AddContext("Self update could not lock the installation.");
  }
  // Let go with the answer when no update is needed; else held on by the update, which
  // works in the folder the lock was taken in.
  update.lock = installed.lock.TakeValue();
  update.metadata = installed.metadata;
  if (installed.install.Succeeded()) update.install = installed.install.GetValue();
  // A component that the hand-over would refuse has a file the verification, which
  // trusts sizes and times, does not see: whatever update runs reads every file.
  if (const std::optional<Failure> refused = component != nullptr ? component->Refusal() : std::nullopt) {
    Failure failure = *refused;
    StructuredLogging::Log(Log::WARN, failure.AddContext("The client component of the install at '{path}' fails its "
                                                         "check; will repair the install",
                                                         installPath));
    update.repair = true;
  }
  if (installed.state.sealed.Failed()) {
    StructuredLogging::Log(
        Log::ERROR, installed.state.sealed.TakeFailure().AddContext(
                        "Failed to read metadata for install at '{path}' from '{metadataPath}'; will run update",
                        installPath, metadata.folder));
    return std::optional<SelfUpdateInfo>(std::move(update));
  }
  if (installed.state.verified.Failed()) {
    StructuredLogging::Log(Log::ERROR, installed.state.verified.TakeFailure().AddContext(
                                           "Validation failed for install at '{path}' at release '{release}'; will "
                                           "run update",
                                           installPath, update.release));
    return std::optional<SelfUpdateInfo>(std::move(update));
  }
  const InstallMetadataUrl& sealed = installed.state.sealed.GetValue();
  auto sealedRelease = GetReleaseFromMetadataUrl(sealed.url);
  if (sealedRelease.Failed()) {
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "Current install at '%s' has no release; updating to '%s'",
               installPath.c_str(), update.release.c_str());
    return std::optional<SelfUpdateInfo>(std::move(update));
  }
  if (sealedRelease.GetValue() == update.release && update.repair) {
    Log::Write(Log::ALWAYS, Log::Channel::DBG,
               "Validated install at '%s' at release '%s', but its client component fails its check; repairing it",
               installPath.c_str(), sealedRelease.GetValue().c_str());
    return std::optional<SelfUpdateInfo>(std::move(update));
  }
  if (sealedRelease.GetValue() == update.release) {
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "Validated install at '%s' at release '%s'; skipping update",
               installPath.c_str(), sealedRelease.GetValue().c_str());
    return std::optional<SelfUpdateInfo>();
  }
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Current install at '%s' at release '%s', but release '%s' available; updating",
             installPath.c_str(), sealedRelease.GetValue().c_str(), update.release.c_str());
  return std::optional<SelfUpdateInfo>(std::move(update));
}

}  // namespace Vell
