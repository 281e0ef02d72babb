#include "launcher/LauncherFolders.h"

#include <chrono>
#include <memory>
#include <thread>

#include "base/Paths.h"
#include "base/platform/Environment.h"
#include "base/platform/FileLock.h"
#include "base/platform/ProgramFolders.h"
#include "products/MakerFolders.h"
#include "binding/Yaml.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "base/PosixPatchFileSystem.h"

namespace Vell {

namespace {

constexpr char kLockFileName[] = "lockfile";
// Attempts, 10 ms apart, to open the probe mutex before the probe gives up.
constexpr int kMutexOpenAttempts = 100;

std::string DefaultInstallRoot() {
  PlatformString drive;
  std::string root = GetEnvironmentVariable("SystemDrive", drive) ? drive.Data() : "/opt";
  return root + "/" + Paths::kMakerFolderName;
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
    folders.applicationRoot = Paths::Normalize(executableFolder);
  }

  std::string folderName =
      folderNameOverride ? *folderNameOverride : Paths::GetFileName(Paths::Normalize(folders.applicationRoot));
  if (userDataSuffix) folderName += " (" + *userDataSuffix + ")";

  if (options.dataRoot) {
    folders.dataRoot = *options.dataRoot;
  } else {
    std::string persistent;
    if (!Paths::GetPersistentDataFolder(persistent)) {
      return Failure("Failed to get global application support path");
    }
    folders.dataRoot = Paths::Join(persistent, "Metadata");
  }

  folders.installRoot = installRootOverride ? *installRootOverride : DefaultInstallRoot();
  folders.defaultInstallRoot = folders.installRoot;
  folders.updateRoot = options.updateRoot ? *options.updateRoot
                                          : Paths::Join(Paths::Join(folders.dataRoot, folderName), "Update");

  std::string userData;
  if (!Paths::GetUserDataFolder(userData)) return Failure("Failed to get application support path");
  folders.userDataRoot = options.userDataRoot ? *options.userDataRoot : Paths::Join(userData, folderName);
  folders.logRoot = options.logRoot ? *options.logRoot : Paths::Join(folders.userDataRoot, "Logs");
  folders.configRoot = Paths::Join(folders.userDataRoot, "Config");
  return folders;
}

bool LockConfigDirectory(const Paths::Folders& folders) {
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Creating config directory %s", folders.configRoot.c_str());
  PosixPatchFileSystem fileSystem;
  auto created = fileSystem.CreateDirectories(folders.configRoot);
  if (created.Failed()) {
    StructuredLogging::Log(Log::ERROR, created.TakeFailure().AddContext(
                                           "Failed to create config directory at {path}", folders.configRoot));
    return false;
  }

  const std::string lockPath = Paths::Join(folders.configRoot, kLockFileName);
  const std::string mutexPath = lockPath + "_";
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Locking mutex file %s", mutexPath.c_str());
  // Waits for as long as another launcher holds the mutex, but gives up when the file
  // cannot even be opened (a folder or a link in its place, a folder this user may not
  // write), which no waiting would change.
  std::unique_ptr<FileLock> mutex;
  for (int attempt = 0; mutex == nullptr && attempt < kMutexOpenAttempts; ++attempt) {
    if (attempt != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mutex = FileLock::Acquire(mutexPath.c_str(), true, FileLock::kExclusive);
  }
  if (mutex == nullptr) {
    StructuredLogging::Log(Log::ERROR, "Failed to lock mutex file {path}", mutexPath);
    return false;
  }
  std::unique_ptr<FileLock> lock = FileLock::TryLockExclusive(lockPath.c_str());
  const bool held = lock == nullptr;
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Lock file %s detected at %s", held ? "was" : "was not",
             lockPath.c_str());
  lock.reset();
  mutex.reset();
  return held;
}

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
