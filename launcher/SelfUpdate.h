// The self-update: the launcher patches its own installation to the current release
// through the patch engine, then asks to be started again.
//
// StartUpdateThread starts the launcher thread "UpdateThread" (launcher/LauncherThreads.h)
// when the self-update check found an update. It configures the progress screen for an
// update and runs the update on a task of its own; when the task has not ended after five
// seconds the progress screen is shown (a quicker update never shows it). Success stores
// the launcher result 2 (restart); a full disk opens the installer at its move-install
// screen; any other failure is stored with the context "Update failed".
//
// PerformUpdate does the work, in an order that a crash at any point leaves recoverable:
//
//   1. The installation's ".ok" seal is deleted (launcher/InstallMetadata.h): from here
//      on the next start's check runs the update again until it has succeeded.
//   2. The running executable is copied beside itself (keeping its mode and times),
//      renamed to VellClientServices.old in the application folder (running on from it),
//      and the copy is renamed into its place: the patcher may now replace that copy,
//      which a running program's file would refuse. The executable's name is empty only
//      between the two renames; when the second fails, the executable is renamed back, so
//      the installation never stays without it. The copy is synced to the disk while the
//      patch begins.
//   3. PerformSelfUpdate patches the installation (repair off), leaving the moved-aside
//      executable alone (SelfUpdateIgnoredFiles). The restarted launcher deletes it.
//
// PerformSelfUpdate is one patch run of an installation to the configuration's release
// with the program's release signing key (launcher/ReleaseSigningKey.h; unsigned
// manifests are refused) and the cookie the configuration names, its patch database and
// manifest kept under the installation's metadata base. After a successful run it writes
// ".level" and then ".ok"; the update counts as failed when either cannot be written
// (without the seal the next start would update again without end). Last it empties and
// removes the update folder (failures there are only logged). The installer installs a
// new client with it too (InstallClient).
//
// Threads: StartUpdateThread on the launcher thread; the thread's body on
// "UpdateThread"; the patch on the update task and the patch engine's threads, whose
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
#include "launcher/ClientConfig.h"
#include "launcher/FlowDecision.h"
#include "launcher/SelfUpdateCheck.h"
#include "patching/progress/ProgressTracker.h"

namespace Vell {

class Telemetry;

using SelfUpdateProgress = std::function<void(const PatchProgress::ProgressState& state)>;

// The file operations that move the running executable aside; the system's by default.
struct ExecutableFileOperations {
  // The running executable's path; empty when unknown.
  std::function<std::string()> executablePath;
  // Renames `from` to `to`, replacing it (a copy across volumes is allowed).
  std::function<bool(const std::string& from, const std::string& to)> move;
  // Copies `from` over `to`, keeping its mode and times.
  std::function<bool(const std::string& from, const std::string& to)> copy;
  // Flushes a file to the disk.
  std::function<bool(const std::string& path)> sync;
  // Deletes a file; a missing one is no failure.
  std::function<void(const std::string& path)> remove;
  std::function<void(std::chrono::milliseconds)> sleep;
  // The thread's last error after a failed move or copy.
  std::function<uint32_t()> lastError;

  static ExecutableFileOperations System();
};

// Step 2 above: the copy to "<executable>.new", up to 11 attempts of the move, 200 ms
// apart ("Moving running executable failed, retrying"), then the copy's rename. Failures,
// each leaving the executable in its place: "Failed copying current launcher, ...", "Failed
// moving current launcher,"<executable>", to "<aside>"" and "Failed copying moved
// launcher, "<aside>", to "<executable>"" (the executable renamed back).
MaybeType<Failure, void> MoveRunningExecutableAside(const std::string& executablePath, const std::string& asidePath,
                                                    const ExecutableFileOperations& operations);

// Starts "UpdateThread" (see above) with copies of everything; returns at once. `flows`
// supplies the installer for a full disk.
void StartUpdateThread(const SelfUpdateInfo& update, const LauncherThreadArguments& arguments,
                       const LauncherFlows& flows);

// Steps 1 to 3 above for the application folder; the value 0 on success. `token` may be
// null.
MaybeType<Failure, int32_t> PerformUpdate(
    const std::string& release, const Paths::Folders& folders, SelfUpdateConfig config,
    const SelfUpdateProgress& listener, const CancellationToken* token,
    const ExecutableFileOperations& operations = ExecutableFileOperations::System());

// One patch run of `installPath` to the configuration's release (see above). A failure
// of the run carries the patcher's code and its "PatchErrors::..." error-code text.
// `trustAnchors` are borrowed for the run. `token` may be null.
MaybeType<Failure, void> PerformSelfUpdate(const std::string& installPath, const std::string& release,
                                           const std::vector<X509*>& trustAnchors, const SelfUpdateConfig& config,
                                           const Paths::Folders& folders, const std::vector<std::string>& ignored,
                                           const CancellationToken* token, const SelfUpdateProgress& listener,
                                           bool repair);

// The installer's install of a new client: into `existingFolder` when given, else into
// <installRoot>/<app name> ("<app name> (<patchline visible name>)" when the latter is
// not empty); the install path goes to `installPath` at once. A repairing patch run with
// `listener` (which must be set) and a patching statistics event either way. When the
// folder did not exist before and the install fails, the folder and its metadata are
// removed again. The failure carries the context "Update failed after <n> milliseconds".
MaybeType<Failure, std::string> InstallClient(const Paths::Folders& folders,
                                              const std::optional<std::string>& existingFolder,
                                              const CancellationToken* token, const std::string& clientVersion,
                                              SelfUpdateProgress listener, Telemetry* telemetry,
                                              std::string& installPath, const SelfUpdateConfig& config);

}  // namespace Vell
