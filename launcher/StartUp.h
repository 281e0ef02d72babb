// The start-up: every run of the executable that is not one of its commands (`patch`,
// `info`) passes through RunMain on the main thread, whatever role it takes.
//
// RunMain splits the arguments at "--", loads the embedded settings, computes and
// creates the folders, opens the log file (argument lines with secret values redacted),
// fixes the session id and the client version, creates the HTTP client, the telemetry
// object and the remote log targets, honours --remove-user-data-and-exit, and runs the
// launcher (launcher/LauncherRun.h). When the launcher answers 101 (a self-update was
// applied, or the client component asked for it) it starts its own executable again
// (StartLauncherAgain: the file held, never its path) with the same arguments (less
// --install-flow where the component asked for it), with the session id and a restart
// timestamp, and exits; a restart that cannot be started fails the run. The objects it
// makes live until it returns.
//
// A run that fails, in any role and at any step, ends its standard error with the
// failure's line ("VellClientServices: <heading>: <failure>", launcher/FailureLine.h):
// RunMain holds the line that the window or the run's failure gives until everything
// else has ended, and writes it last.
//
// Exit codes: 0 success (also once a restart is started),
// 252 the embedded settings could not be loaded or a failure without a code, 254 the
// folders could not be configured, 255 the log folder could not be created,
// kExitComponentRefused a client component that failed its signature check, otherwise
// the failure's code. Exit codes have 8 bits here: a failure code outside 1..255 exits
// with 252, as a code-0 failure does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/CommandLineOptions.h"
#include "base/Failure.h"
#include "base/MaybeType.h"
#include "base/platform/Process.h"
#include "launcher/LauncherContext.h"

namespace Vell {

inline constexpr int kExitSettingsNotLoaded = 252;
inline constexpr int kExitFoldersNotConfigured = 254;
inline constexpr int kExitLogFolderNotCreated = 255;

// `arguments`: the command line without the program path.
int RunMain(const Arguments& arguments);

// The exit code for a failure that ended the launcher.
int ExitCodeForFailure(const Failure& failure);

// The arguments of the restarted launcher: the primary arguments without any argument
// that contains "--restart-timestamp" (and, where the run installed no release, so that
// the client component ran and asked for the restart, without --install-flow, which it
// has done; after an update the restarted launcher's component has the install to do),
// the session id option
// appended unless a bare --session-id is among them, then the new restart timestamp
// (`timestampMicroseconds`), and after it, when there are pass-through arguments, "--"
// and those (again without restart timestamps). The timestamp stands before the "--",
// where the new process reads its options. Any installed-release claim the run was given
// is dropped; when the run's self-update installed `installedRelease`, the claim for it
// (InstalledReleaseArgument, at the same timestamp) follows the timestamp.
Arguments RestartArguments(const Arguments& primary, const Arguments& passThrough, const std::string& sessionId,
                           int64_t timestampMicroseconds,
                           const std::optional<std::string>& installedRelease = std::nullopt);

// Starts the launcher again with `arguments` (RestartArguments) in the current folder:
// after this run's self-update (GetInstalledRelease) the executable the update put in
// place, held since (TakeUpdatedExecutable), else the program that runs, held; never a
// file by its path, which anyone who may write the installation's folder could swap. The
// failure says why when there is nothing held that it may start.
MaybeType<Failure, std::unique_ptr<ProcessHandle>> StartLauncherAgain(const LauncherContext& context,
                                                                       const Arguments& arguments);

// Ends the process now with `exitCode`, closing the log file first so that its last
// lines are written. For a state in which the process must not go on.
[[noreturn]] void EndProcessAtOnce(int exitCode);

}  // namespace Vell
