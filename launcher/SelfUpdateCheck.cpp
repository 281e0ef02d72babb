#include "launcher/SelfUpdateCheck.h"

#include <thread>

#include "base/platform/FileFunctions.h"
#include "base/platform/FileLock.h"
#include "binding/Yaml.h"
#include "launcher/InstallMetadata.h"
#include "launcher/LauncherFolders.h"
#include "launcher/LauncherInstallVerification.h"
#include "launcher/LauncherThreads.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"

namespace Vell {

namespace {

constexpr std::chrono::milliseconds kLockPoll{100};

std::string UpdateLockPath(const Paths::Folders& folders) {
  return GetInstallMetadataPaths(folders.dataRoot, folders.applicationRoot).base + ".update.lock";
}

// The installation's own state, read under its update lock.
struct Installed {
  MaybeType<Failure, std::shared_ptr<SelfUpdateLock>> lock = Failure();
  MaybeType<Failure, InstallMetadataUrl> sealed = Failure();
  MaybeType<Failure, void> verified = Ok();
};

// Takes the lock (waiting while `stop` allows), then reads the seal and, when there is
// one, verifies the installation.
Installed ReadInstallation(const Paths::Folders& folders, const InstallMetadataPaths& metadata,
                           const std::function<bool()>& stop) {
  Installed installed;
  installed.lock = SelfUpdateLock::Acquire(folders, kSelfUpdateLockWait, stop);
  if (installed.lock.Failed()) return installed;
  installed.sealed = ReadInstallMetadataUrl(InstallMetadataFile(metadata.base + ".ok"));
  if (installed.sealed.Succeeded()) {
    installed.verified = VerifyInstall(metadata.base + ".db", folders.applicationRoot, SelfUpdateIgnoredFiles());
  }
  return installed;
}

// Whether the installation is sealed at `release`, verified, and locked by this check.
bool IsInstalledAt(const Installed& installed, const std::string& release) {
  if (installed.lock.Failed() || installed.sealed.Failed() || installed.verified.Failed()) return false;
  const MaybeType<Failure, std::string> sealedRelease = GetReleaseFromMetadataUrl(installed.sealed.GetValue().url);
  return sealedRelease.Succeeded() && sealedRelease.GetValue() == release;
}

}  // namespace

SelfUpdateLock::SelfUpdateLock(std::unique_ptr<FileLock> lock) : lock_(std::move(lock)) {}

SelfUpdateLock::~SelfUpdateLock() = default;

void SelfUpdateLock::Release() {
  std::unique_ptr<FileLock> held;
  {
    MutexLock hold(mutex_);
    held = std::move(lock_);
  }
}

std::shared_ptr<SelfUpdateLock> SelfUpdateLock::TryAcquire(const Paths::Folders& folders) {
  std::unique_ptr<FileLock> lock = FileLock::TryLockExclusive(UpdateLockPath(folders).c_str());
  return lock ? std::make_shared<SelfUpdateLock>(std::move(lock)) : nullptr;
}

MaybeType<Failure, std::shared_ptr<SelfUpdateLock>> SelfUpdateLock::Acquire(const Paths::Folders& folders,
                                                                            std::chrono::milliseconds wait,
                                                                            const std::function<bool()>& stop) {
  const std::string path = UpdateLockPath(folders);
  const std::string folder = GetInstallMetadataPaths(folders.dataRoot, folders.applicationRoot).folder;
  const auto Unavailable = [&path]() -> std::shared_ptr<SelfUpdateLock> {
    Log::Write(Log::WARN, Log::Channel::DBG, "Could not make the update lock at %s; going on without it", path.c_str());
    return nullptr;
  };
  uint32_t error = 0;
  if (!FileSystem::CreateDirectoriesWithError(folder.c_str(), error)) return Unavailable();
  const auto start = std::chrono::steady_clock::now();
  bool waiting = false;
  for (int absent = 0;;) {
    if (std::unique_ptr<FileLock> lock = FileLock::TryLockExclusive(path.c_str())) {
      if (waiting) {
        Log::Write(Log::ALWAYS, Log::Channel::DBG, "The other launcher's update of '%s' has ended; going on",
                   folders.applicationRoot.c_str());
      }
      return std::make_shared<SelfUpdateLock>(std::move(lock));
    }
    // A holder deletes the file as it lets go: a file that stays away is one this process
    // cannot make.
    absent = FileSystem::Exists(path.c_str()) ? 0 : absent + 1;
    if (absent == 2) return Unavailable();
    if (stop && stop()) {
      return Failure(1, "Stopped waiting for the update of {path} by another launcher", folders.applicationRoot);
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= wait) {
      return Failure("Another launcher is still updating the installation at {path} after {minutes} minutes",
                     folders.applicationRoot,
                     static_cast<int64_t>(std::chrono::duration_cast<std::chrono::minutes>(waited).count()));
    }
    if (!waiting) {
      waiting = true;
      Log::Write(Log::ALWAYS, Log::Channel::DBG,
                 "Another launcher is updating the installation at '%s'; waiting for it to finish",
                 folders.applicationRoot.c_str());
    }
    std::this_thread::sleep_for(absent != 0 ? std::chrono::milliseconds(1) : kLockPoll);
  }
}

std::optional<std::string> ReadPatchlineOverride(const BindingProperty& settings, const Paths::Folders& folders) {
  std::string path;
  auto loaded = LoadLocalSettings(settings, folders, &path);
  if (loaded.Failed()) {
    StructuredLogging::Log(Log::WARN, loaded.TakeFailure().AddContext("Reading self-update install settings"));
    return std::nullopt;
  }
  BindingProperty local = loaded.TakeValue();
  static const std::string kNone;
  const std::string value = *local.Find("install").Find("self-update").Find("patchline-override").GetString(&kNone);
  if (value.empty()) return std::nullopt;
  local["install"]["self-update"].Remove("patchline-override");
  auto saved = Yaml::SaveFile(path, local, nullptr, "\r\n", false);
  if (saved.Failed()) {
    StructuredLogging::Log(Log::ERROR, saved.TakeFailure().AddContext("Saving self-update install settings"));
  }
  return value;
}

SelfUpdateCheckTask::SelfUpdateCheckTask(const BindingProperty& settings, const Paths::Folders& folders,
                                         const std::string& clientVersion, const Arguments& arguments,
                                         const std::optional<std::string>& installedRelease,
                                         const CancellationToken* cancel) {
  auto promise = std::make_shared<std::promise<SelfUpdateCheckResult>>();
  result_ = promise->get_future().share();
  auto thread = LaunchThread(ThreadName("SelfUpdateCheck"), [promise, &settings, folders, clientVersion, arguments,
                                                             installedRelease, cancel] {
    promise->set_value(CheckForSelfUpdate(settings, folders, clientVersion, arguments, installedRelease, cancel));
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
                                         const CancellationToken* cancel) {
  const std::string& installPath = folders.applicationRoot;
  const InstallMetadataPaths metadata = GetInstallMetadataPaths(folders.dataRoot, installPath);
  if (installedRelease) {
    const Installed installed =
        ReadInstallation(folders, metadata, [cancel] { return cancel != nullptr && cancel->IsCancelled(); });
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
  NamedTask<Installed> local("InstallState", [&metadata, &folders, &queryFailed,
                                              cancel]() -> MaybeType<Failure, Installed> {
    return ReadInstallation(folders, metadata, [&queryFailed, cancel] {
      return queryFailed.IsCancelled() || (cancel != nullptr && cancel->IsCancelled());
    });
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
  // Let go with the answer when no update is needed; else held on by the update.
  update.lock = installed.lock.TakeValue();
  if (installed.sealed.Failed()) {
    StructuredLogging::Log(
        Log::ERROR, installed.sealed.TakeFailure().AddContext(
                        "Failed to read metadata for install at '{path}' from '{metadataPath}'; will run update",
                        installPath, metadata.folder));
    return std::optional<SelfUpdateInfo>(std::move(update));
  }
  if (installed.verified.Failed()) {
    StructuredLogging::Log(Log::ERROR, installed.verified.TakeFailure().AddContext(
                                           "Validation failed for install at '{path}' at release '{release}'; will "
                                           "run update",
                                           installPath, update.release));
    return std::optional<SelfUpdateInfo>(std::move(update));
  }
  const InstallMetadataUrl& sealed = installed.sealed.GetValue();
  auto sealedRelease = GetReleaseFromMetadataUrl(sealed.url);
  if (sealedRelease.Failed()) {
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "Current install at '%s' has no release; updating to '%s'",
               installPath.c_str(), update.release.c_str());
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
