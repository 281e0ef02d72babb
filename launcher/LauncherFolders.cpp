#include "launcher/LauncherFolders.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "base/Paths.h"
#include "base/platform/Environment.h"
#include "base/ServiceThread.h"
#include "base/StringUtils.h"
#include "base/Utf8Decoder.h"
#include "base/Thread.h"
#include "base/platform/FileLock.h"
#include "base/platform/FileReplace.h"
#include "base/platform/Folder.h"
#include "base/platform/PathBuffer.h"
#include "base/platform/ProgramFolders.h"
#include "products/MakerFolders.h"
#include "binding/Yaml.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"

namespace Vell {

namespace {

constexpr char kLockFileName[] = "lockfile";
constexpr char kMutexFileName[] = "lockfile_";
// How often a probe looks again at a probe mutex that another launcher holds.
constexpr auto kMutexPoll = std::chrono::milliseconds(10);

// `path` with each run of '/' written as one, as the system reads it.
std::string WithSingleSlashes(const std::string& path) {
  std::string single;
  for (const char c : path) {
    if (c != '/' || single.empty() || single.back() != '/') single += c;
  }
  return single;
}

// "<SystemDrive>/Vell Games", "/opt" standing in for an unset drive, with each run of '/'
// in the drive written as one and a trailing one dropped, as the system reads the path:
// the install's records and the client's own path then name the folder as a user does
// ("~/games/" and "~//games" are "~/games"). Refused, with nothing made:
//  - a backslash in the drive: every use of the path reads it as a separator
//    (Paths::Normalize), so the install would go into a folder the variable never named;
//  - a control character (a line break, a tab ...): the install's records keep their
//    folders one a line, so the folder would read back as others;
//  - bytes that are not UTF-8: the install's settings files are UTF-8 texts.
MaybeType<Failure, std::string> DefaultInstallRoot() {
  PlatformString drive;
  const std::string root = GetEnvironmentVariable("SystemDrive", drive) ? drive.Data() : "/opt";
  std::string trimmed = WithSingleSlashes(root);
  if (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string installRoot = (trimmed == "/" ? std::string() : trimmed) + "/" + Paths::kMakerFolderName;
  const std::string shown = Text::Printable(root);
  if (std::any_of(root.begin(), root.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return Failure("SystemDrive {drive} holds a control character, which the install's records cannot keep (they "
                   "hold their folders one a line): name a folder without one",
                   shown);
  }
  if (!Text::IsValidUtf8(root.data(), static_cast<uint32_t>(root.size()))) {
    return Failure("SystemDrive {drive} holds bytes that are not UTF-8, which the install's settings cannot keep: "
                   "name a folder whose name is UTF-8",
                   shown);
  }
  if (root.find('\\') != std::string::npos) {
    return Failure("SystemDrive {drive} holds a backslash, which the program reads as a folder separator, so it "
                   "would install into {installRoot}: name a folder without one",
                   shown, WithSingleSlashes(Paths::Normalize(installRoot)));
  }
  return installRoot;
}

}  // namespace

MaybeType<Failure, Paths::Folders> ConfigureFolders(
    const FolderOptions& options, const std::optional<std::string>& installRootOverride,
    const std::optional<std::string>& folderNameOverride,
    const std::optional<std::string>& userDataSuffix) {
  Paths::Folders folders;
  if (options.appRoot) {
    folders.applicationRoot = *options.appRoot;
  } else {
    std::string executableFolder;
    Paths::GetExecutableFolder(executableFolder);
    if (executableFolder.empty()) {
      // The program's own folder is taken as a path part of kLongestPathPart bytes at most
      // (PathBuffer.h): one that is longer is none.
      std::string executable;
      Paths::GetExecutablePath(executable);
      const std::string folder = Paths::GetParentPath(executable);
      return Failure("The path of the folder {folder} that holds this program is too long: {length} bytes, where "
                     "the program runs from a folder of at most {most}: move it into a folder with a shorter path",
                     Text::Printable(folder), static_cast<uint64_t>(folder.size() + 1),
                     static_cast<uint64_t>(Platform::kLongestPathPart));
    }
    folders.applicationRoot = Paths::Normalize(executableFolder);
  }

  std::string folderName =
      folderNameOverride ? *folderNameOverride : Paths::GetFileName(Paths::Normalize(folders.applicationRoot));
  if (userDataSuffix) folderName += " (" + *userDataSuffix + ")";

  // The drive first: one refused makes nothing, the machine's data folder neither.
  if (installRootOverride) {
    folders.installRoot = *installRootOverride;
  } else {
    MaybeType<Failure, std::string> installRoot = DefaultInstallRoot();
    if (installRoot.Failed()) return installRoot.TakeFailure();
    folders.installRoot = installRoot.TakeValue();
  }
  folders.defaultInstallRoot = folders.installRoot;

  if (options.dataRoot) {
    folders.dataRoot = *options.dataRoot;
  } else {
    std::string persistent;
    std::string refused;
    if (!Paths::GetPersistentDataFolder(persistent, &refused)) {
      if (!refused.empty()) return Failure("Failed to get global application support path: {link}", refused);
      return Failure("Failed to get global application support path");
    }
    folders.dataRoot = Paths::Join(persistent, "Metadata");
  }

  folders.updateRoot = options.updateRoot ? *options.updateRoot
                                          : Paths::Join(Paths::Join(folders.dataRoot, folderName), "Update");

  std::string userData;
  std::string refused;
  if (!Paths::GetUserDataFolder(userData, &refused)) {
    if (!refused.empty()) return Failure("Failed to get application support path: {link}", refused);
    return Failure("Failed to get application support path");
  }
  folders.userDataRoot = options.userDataRoot ? *options.userDataRoot : Paths::Join(userData, folderName);
  folders.logRoot = options.logRoot ? *options.logRoot : Paths::Join(folders.userDataRoot, "Logs");
  folders.configRoot = Paths::Join(folders.userDataRoot, "Config");
  return folders;
}

namespace {

void LogMovedAside(const FileLock::Attempt& attempt, const std::string& path) {
  for (const std::string& aside : attempt.movedAside) {
    Log::Write(Log::WARN, Log::Channel::DBG, "Moved what stood at %s, which no launcher holds, to %s", path.c_str(),
               aside.c_str());
  }
}

// The probe mutex in the open config folder, waiting up to `wait` (or until `stop`) while
// another launcher holds it; null when it could not be had (logged).
std::unique_ptr<FileLock> LockProbeMutex(int configFolder, const std::string& mutexPath, std::chrono::milliseconds wait,
                                         const CancellationToken* stop) {
  const auto start = std::chrono::steady_clock::now();
  bool waiting = false;
  for (int failures = 0;;) {
    FileLock::Attempt attempt = FileLock::TakeExclusive(configFolder, kMutexFileName, mutexPath);
    LogMovedAside(attempt, mutexPath);
    if (attempt.found == FileLock::Found::kLocked) return std::move(attempt.lock);
    if (attempt.found == FileLock::Found::kHeld) {
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (waited >= wait || (stop != nullptr && stop->IsCancelled())) {
        Log::Write(Log::WARN, Log::Channel::DBG,
                   "The probe mutex %s is still held after %lld ms; probing the configuration lock without it",
                   mutexPath.c_str(), static_cast<long long>(waited.count()));
        return nullptr;
      }
      if (!waiting) {
        waiting = true;
        Log::Write(Log::ALWAYS, Log::Channel::DBG, "Another launcher holds the probe mutex %s; waiting up to %lld ms for it",
                   mutexPath.c_str(), static_cast<long long>(wait.count()));
      }
      std::this_thread::sleep_for(kMutexPoll);
      continue;
    }
    // A holder deletes the file as it lets go, between our open and our look at the
    // path: a failure that stays is a mutex this process cannot make or clear.
    if (attempt.found == FileLock::Found::kFailed && ++failures < 2) continue;
    Failure failure = attempt.error != 0 ? Failure::FromWin32Error(attempt.error, "Failed to lock mutex file {path}", mutexPath)
                                         : Failure("Failed to lock mutex file {path}", mutexPath);
    StructuredLogging::Log(Log::ERROR, failure.AddContext("Probing the configuration lock without the probe mutex"));
    return nullptr;
  }
}

}  // namespace

std::string ConfigProbeMutexPath(const Paths::Folders& folders) {
  return Paths::Join(folders.configRoot, kMutexFileName);
}

bool LockConfigDirectory(const Paths::Folders& folders, std::chrono::milliseconds wait, const CancellationToken* stop) {
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Creating config directory %s", folders.configRoot.c_str());
  // The account's own folder, trusted: held once, and both locks taken in it.
  const Platform::HeldFolderOrError config = Platform::HoldOrMakeTrustedFolder(folders.configRoot);
  if (config.error != 0) {
    StructuredLogging::Log(Log::ERROR, Failure::FromWin32Error(config.error, "Failed to create config directory at {path}",
                                                               folders.configRoot));
    return false;
  }
  const int configFolder = config.held.folder.Get();

  const std::string lockPath = Paths::Join(folders.configRoot, kLockFileName);
  const std::string mutexPath = ConfigProbeMutexPath(folders);
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Locking mutex file %s", mutexPath.c_str());
  // The mutex only keeps the probes of launchers that start together apart, and a probe
  // holds it for a few system calls: one that holds it for long is stuck (or no launcher
  // at all), and waiting on for it would change nothing. Without it the probe still
  // answers whether the configuration lock is held; at worst a launcher probing at the
  // same moment takes this probe's brief hold for the lock, and hands over at once.
  std::unique_ptr<FileLock> mutex = LockProbeMutex(configFolder, mutexPath, wait, stop);
  // The configuration lock is another program's, made with a mode of its own (under a
  // umask of 077, readable by nobody else): only what cannot be its lock file at all is
  // moved aside, and a file this process may not lock counts as held. Moving anything
  // else could take it from under a holder between its open and its lock.
  FileLock::Attempt probe = FileLock::TakeExclusive(configFolder, kLockFileName, lockPath, FileLock::Stale::kSecondNames);
  LogMovedAside(probe, lockPath);
  if (probe.found != FileLock::Found::kLocked && probe.found != FileLock::Found::kHeld) {
    // Taken for held, as a lock that cannot be tried always was: the launcher hands over.
    Failure failure = probe.error != 0 ? Failure::FromWin32Error(probe.error, "Failed to probe {path}", lockPath)
                                       : Failure("Failed to probe {path}", lockPath);
    StructuredLogging::Log(Log::ERROR, failure);
  }
  const bool held = probe.lock == nullptr;
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Lock file %s detected at %s", held ? "was" : "was not",
             lockPath.c_str());
  probe.lock.reset();
  mutex.reset();
  return held;
}

ConfigLockProbe::ConfigLockProbe(const Paths::Folders& folders, std::chrono::milliseconds wait)
    : mutexPath_(ConfigProbeMutexPath(folders)), wait_(wait) {
  auto answer = std::make_shared<std::promise<bool>>();
  answer_ = answer->get_future().share();
  auto thread = LaunchThread(ThreadName("ConfigProbe"), [answer, folders, wait, stop = &stop_] {
    answer->set_value(LockConfigDirectory(folders, wait, stop));
  });
  if (thread.Succeeded()) {
    thread_ = thread.TakeValue();
  } else {
    answer->set_value(LockConfigDirectory(folders, wait, &stop_));
  }
}

ConfigLockProbe::~ConfigLockProbe() {
  Stop();
  if (thread_ != nullptr) thread_->Join();
}

std::optional<bool> ConfigLockProbe::WaitFor(std::chrono::milliseconds limit) const {
  if (answer_.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return answer_.get();
}

bool ConfigLockProbe::Answer() const { return answer_.get(); }

void ConfigLockProbe::Stop() { stop_.Cancel(); }

MaybeType<Failure, BindingProperty> LoadLocalSettings(const BindingProperty& settings,
                                                      const Paths::Folders& folders,
                                                      std::string* path) {
  static const std::string kNone;
  const std::string& name = *settings.Find("app").Find("local_settings_file").GetString(&kNone);
  if (name.empty()) return Failure("Local settings not configured");
  const std::string file = Paths::Join(Paths::Join(folders.userDataRoot, "Config"), name);
  BindingResult loaded = Yaml::LoadFile(file);
  if (!loaded.Succeeded()) {
    Failure failure;
    failure.SetMessage(loaded.GetError());
    return failure;
  }
  if (path != nullptr) *path = file;
  return BindingProperty(std::move(loaded));
}

}  // namespace Vell
