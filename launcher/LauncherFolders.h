// The launcher's folder set, the configuration lock and the local settings file.
//
// ConfigureFolders computes the process's folder set (base/Folders.h) once at start-up
// from the folder options and the system's folders:
//
//   applicationRoot     --app-root, else the executable's folder (normalised)
//   dataRoot            --data-root, else <persistent data folder>/Metadata
//   updateRoot          --update-root, else <dataRoot>/<folder name>/Update
//   userDataRoot        --user-data-root, else <user data folder>/<folder name>
//   logRoot             --log-root, else <userDataRoot>/Logs
//   configRoot          <userDataRoot>/Config
//   installRoot         the override, else "<SystemDrive>/Vell Games"
//   defaultInstallRoot  the same as installRoot
//
// The folder name is the override (the executable's stem when the client is missing),
// else the last component of applicationRoot, followed by " (<suffix>)" when a user-data
// suffix is given. SystemDrive is a Windows variable; where it is unset, as it normally
// is here, "/opt" stands in for the drive; one that holds a '\' (every path here takes it
// for a separator), a control character (the install's records keep a folder a line) or
// bytes that are not UTF-8 (its settings are UTF-8 texts) fails the configuration.
// ConfigureFolders creates no folder itself.
//
// The configuration lock is "lockfile" in configRoot. Some other process of the
// client's (the client component while it runs) holds it; LockConfigDirectory only
// probes it, under the probe mutex "lockfile_" that serialises the probes of launchers
// starting at the same time. The wait for the mutex is bounded (kConfigProbeWait).
//
// Everything here runs on the start-up thread (ConfigureFolders before any other thread
// exists), except the probe that ConfigLockProbe runs on a thread of its own.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "base/CancellationToken.h"
#include "base/Folders.h"
#include "base/MaybeType.h"
#include "binding/BindingProperty.h"

namespace Vell {

class Thread;

// The five folder options; each absent unless given.
struct FolderOptions {
  std::optional<std::string> appRoot;
  std::optional<std::string> dataRoot;
  std::optional<std::string> updateRoot;
  std::optional<std::string> logRoot;
  std::optional<std::string> userDataRoot;
};

// Failures with code 0: "Failed to get global application support path" (no persistent
// data folder, only asked for without --data-root), "Failed to get application
// support path" (no user data folder, always asked for) and, without an install root
// override, "SystemDrive <drive> holds a backslash, ...".
MaybeType<Failure, Paths::Folders> ConfigureFolders(
    const FolderOptions& options, const std::optional<std::string>& installRootOverride,
    const std::optional<std::string>& folderNameOverride,
    const std::optional<std::string>& userDataSuffix);

// The longest a probe waits for the probe mutex while another launcher holds it.
inline constexpr std::chrono::milliseconds kConfigProbeWait{5000};

// "<configRoot>/lockfile_", the probe mutex.
std::string ConfigProbeMutexPath(const Paths::Folders& folders);

// Creates configRoot, then, holding the probe mutex, tries the configuration lock once.
// True when another process holds "lockfile"; false when it is free (nothing is left
// behind in configRoot), or when configRoot cannot be created (logged). A launcher holds
// the probe mutex only for its probe: one that another process still holds after `wait`
// (or once `stop` is cancelled), or that cannot be had at all, is gone without (logged),
// and the configuration lock is probed all the same. Whatever else stands at either
// name (a folder, a pipe, a link, a second name of a file: FileLock::TakeExclusive) is
// moved aside first, each move logged; at the probe mutex, which only launchers make,
// also a file that cannot be a launcher's (FileLock::Stale::kUnfit). The configuration
// lock is another program's file of a mode of its own: a regular file there with one
// name stays, and one that cannot be tried at all counts as held (logged).
bool LockConfigDirectory(const Paths::Folders& folders, std::chrono::milliseconds wait = kConfigProbeWait,
                         const CancellationToken* stop = nullptr);

// LockConfigDirectory on a thread of its own ("ConfigProbe"), so that a launcher whose
// probe waits for another launcher's probe mutex can make its window meanwhile and show
// the wait there (launcher/LauncherRun.h). Destroying it ends the wait (Stop) and joins
// the thread. Made and destroyed on one thread; WaitFor and Answer may be called from
// any thread, one at a time.
class ConfigLockProbe {
 public:
  explicit ConfigLockProbe(const Paths::Folders& folders, std::chrono::milliseconds wait = kConfigProbeWait);
  ~ConfigLockProbe();
  ConfigLockProbe(const ConfigLockProbe&) = delete;
  ConfigLockProbe& operator=(const ConfigLockProbe&) = delete;

  // The probe's answer once it is there, waiting up to `limit` for it; none before.
  std::optional<bool> WaitFor(std::chrono::milliseconds limit) const;
  // The answer, waiting for it (the probe's own wait ends, see above).
  bool Answer() const;
  // Ends a wait for the probe mutex now: the probe goes on without it.
  void Stop();

  const std::string& MutexPath() const { return mutexPath_; }
  std::chrono::milliseconds Wait() const { return wait_; }

 private:
  std::string mutexPath_;
  std::chrono::milliseconds wait_;
  CancellationToken stop_;
  std::shared_future<bool> answer_;
  std::unique_ptr<Thread> thread_;
};

// The local settings file, settings "app" > "local_settings_file" in
// <userDataRoot>/Config, read as YAML; its path goes to `path` when given. Failures:
// "Local settings not configured", or the reader's message.
MaybeType<Failure, BindingProperty> LoadLocalSettings(const BindingProperty& settings,
                                                      const Paths::Folders& folders,
                                                      std::string* path = nullptr);

}  // namespace Vell
