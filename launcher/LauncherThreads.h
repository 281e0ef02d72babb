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
// Every thread the launcher starts is one of base's named threads (base/Thread.h,
// base/ServiceThread.h), so that debuggers and tools see its name. Shorter work that
// yields a value (a check while the window is made) runs as a NamedTask
// (base/NamedTask.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/MaybeType.h"
#include "base/NamedTask.h"
#include "base/Promise.h"
#include "base/ServiceThread.h"
#include "base/Thread.h"

#include "launcher/LauncherResult.h"

namespace Vell {

// Starts `body` on a new launcher thread named `name` and adds it to the registry.
// Logs "Starting launcher thread '<name>'.". What the body returns is recorded as the
// launcher result when it decided one (launcher/LauncherResult.h). An empty body is a
// programming error and ends the process.
void StartLauncherThread(const std::string& name, std::function<FlowOutcome()> body);

// Joins every registered thread in start order, logging for each whether it had
// completed or is still running, and then the threads they started meanwhile, until the
// registry stays empty; then logs "Finished waiting for launcher threads.".
void WaitForLauncherThreads();

// The uninstaller's progress report (the percentage, the entries in all and the entries
// handled) shown on the screen set's progress screen in the "Uninstall" phase, without a
// time estimate; nothing when there is no screen set.
void ReportUninstallProgress(double percent, uint64_t entriesTotal, uint64_t entriesDone);

}  // namespace Vell
