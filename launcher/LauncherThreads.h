// The launcher's named threads and the progress hand-over operations the flows share.
//
// Long launcher work ("UpdateThread", "InstallThread", "UninstallThread") runs on named
// launcher threads kept in one process-wide registry, in start order. The UI loop joins
// them all (WaitForLauncherThreads) before the launcher reads its result, so no flow runs
// while the result is read. The registry's lock is held only to add a thread or to take
// the list out, never while a thread is joined. Only the launcher thread and the UI
// thread start named threads; should a named thread ever start another while the threads
// are waited for, that one is joined too.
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
// completed or is still running, and then the threads they started meanwhile, until the
// registry stays empty; then logs "Finished waiting for launcher threads.".
void WaitForLauncherThreads();

// The uninstaller's progress report (the percentage, the entries in all and the entries
// handled) shown on the screen set's progress screen in the "Uninstall" phase, without a
// time estimate; nothing when there is no screen set.
void ReportUninstallProgress(double percent, uint64_t entriesTotal, uint64_t entriesDone);

}  // namespace Vell
