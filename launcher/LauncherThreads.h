// The launcher's named threads and the progress hand-over operations the flows share.
//
// Long launcher work ("UpdateThread", "InstallThread", "UninstallThread") runs on named
// launcher threads kept in one process-wide registry, in start order. The UI loop joins
// them all (WaitForLauncherThreads) before the launcher reads its result, so no flow runs
// while the result is read. Named threads are started only from the launcher thread and
// from the main thread's screen handlers, both of which have finished by the time the
// registry is waited for; a named thread never starts another.
//
// The operating-system threads are not named; the names are the registry's and the log's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Vell {

// Starts `body` on a new launcher thread named `name` and adds it to the registry.
// Logs "Starting launcher thread '<name>'.". An empty body is a programming error and
// ends the process.
void StartLauncherThread(const std::string& name, std::function<void()> body);

// Joins every registered thread in start order, logging for each whether it had
// completed or is still running, then empties the registry and logs "Finished waiting for
// launcher threads.".
void WaitForLauncherThreads();

// The uninstaller's progress report (the percentage, the entries in all and the entries
// handled) shown on the screen set's progress screen in the "Uninstall" phase, without a
// time estimate; nothing when there is no screen set.
void ReportUninstallProgress(double percent, uint64_t entriesTotal, uint64_t entriesDone);

}  // namespace Vell
