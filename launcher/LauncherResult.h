// The launcher result: what one launcher run ends with. The flows return it as a value
// (FlowOutcome) to the one place that records it: the launcher thread's and the named
// launcher threads' runners (launcher/LauncherThreads.h) and the UI loop, which also
// records what the screens' actions hand back (the window closed on a screen, the error
// screen's restart). The launcher run reads it once the UI is gone.
//
// One process-wide value, either a failure (the run shows the error screen) or a number:
// 0 launch the client component, 1 exit without launching, 101 restart the launcher. It
// starts as 1, with its ready flag clear; every record sets the flag; the last record
// wins. 101 is also what the launcher run answers for a restart, and what a client
// component returns to ask for one: one value for a restart, inside and outside.
//
// Beside it, the release the run's self-update installed, if one did: the restart that
// follows tells the new launcher (InstalledReleaseArgument, launcher/LauncherContext.h).
//
// Thread-safety: any thread. The value is guarded by its own mutex, held only while it
// is copied; the ready flag is atomic and set after the value is stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/Failure.h"
#include "base/MaybeType.h"

namespace Vell {

inline constexpr int32_t kLauncherResultLaunch = 0;
inline constexpr int32_t kLauncherResultExit = 1;
inline constexpr int32_t kLauncherResultRestart = 101;

using LauncherResult = MaybeType<Failure, int32_t>;

// What a flow ends with: the launcher result it decided, or none when it handed the run
// on (to a screen that waits for the user, or to a named thread that will decide).
using FlowOutcome = std::optional<LauncherResult>;

// Replaces the stored result, then sets the ready flag.
void SetLauncherResult(const LauncherResult& result);
inline void SetLauncherResult(int32_t value) { SetLauncherResult(LauncherResult(value)); }
// Records a flow's outcome: SetLauncherResult when it decided one, else nothing.
void RecordFlowOutcome(const FlowOutcome& outcome);
// A copy of the stored result; the ready flag is neither read nor changed.
LauncherResult GetLauncherResult();
// Whether a result has been stored since the start (or the last reset).
bool IsLauncherResultReady();
// Waits until a result has been stored (at once when one has) or `timeout` has passed;
// whether one has. For a loop that sleeps between its passes and wakes for a result.
bool WaitForLauncherResult(std::chrono::milliseconds timeout);
// How many threads wait in WaitForLauncherResult: a thread is counted only once it has
// found no result and sleeps (or has just been woken), so a result stored after a test
// sees its waiter counted is one that must wake it.
int CountLauncherResultWaiters();
// Records the release the run's self-update has just installed.
void SetInstalledRelease(const std::string& release);
// The release recorded by SetInstalledRelease, or none.
std::optional<std::string> GetInstalledRelease();
// Back to the start: the value 1, the ready flag clear, no installed release. For a new
// launcher run in the same process (tests).
void ResetLauncherResult();

}  // namespace Vell
