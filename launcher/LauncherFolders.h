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
// is here, "/opt" stands in for the drive. ConfigureFolders creates no folder itself.
//
// The configuration lock is "lockfile" in configRoot. Some other process of the
// client's (the client component while it runs) holds it; LockConfigDirectory only
// probes it, under the probe mutex "lockfile_" that serialises the probes of launchers
// starting at the same time.
//
// Everything here runs on the start-up thread; ConfigureFolders before any other thread
// exists.
#pragma once

#include <optional>
#include <string>

#include "base/Folders.h"
#include "base/MaybeType.h"
#include "binding/BindingProperty.h"

namespace Vell {

// The five folder options; each absent unless given.
struct FolderOptions {
  std::optional<std::string> appRoot;
  std::optional<std::string> dataRoot;
  std::optional<std::string> updateRoot;
  std::optional<std::string> logRoot;
  std::optional<std::string> userDataRoot;
};

// Failures with code 0: "Failed to get global application support path" (no persistent
// data folder, only asked for without --data-root) and "Failed to get application
// support path" (no user data folder, always asked for).
MaybeType<Failure, Paths::Folders> ConfigureFolders(
    const FolderOptions& options, const std::optional<std::string>& installRootOverride,
    const std::optional<std::string>& folderNameOverride,
    const std::optional<std::string>& userDataSuffix);

// Creates configRoot, then, holding the probe mutex, tries the configuration lock once.
// True when another process holds "lockfile"; false when it is free (nothing is left
// behind in configRoot), or when configRoot cannot be created or the mutex file cannot
// be opened for about a second (both logged). Waits for as long as another launcher
// holds the probe mutex.
bool LockConfigDirectory(const Paths::Folders& folders);

// The local settings file, settings "app" > "local_settings_file" in
// <userDataRoot>/Config, read as YAML; its path goes to `path` when given. Failures:
// "Local settings not configured", or the reader's message.
MaybeType<Failure, BindingProperty> LoadLocalSettings(const BindingProperty& settings,
                                                      const Paths::Folders& folders,
                                                      std::string* path = nullptr);

}  // namespace Vell
