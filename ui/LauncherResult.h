// The launcher result: what one launcher run ends with, stored by whichever part of the
// run decides it and read by the UI loop and, at the end, by the launcher run.
//
// One process-wide value, either a failure (the run shows the error screen) or a number:
// 0 launch the client component, 1 exit without launching, 2 restart the launcher. It
// starts as 1, with its ready flag clear; every store sets the flag. The flows store
// from their threads, the screens' quit handlers and the error screen's restart action
// from the UI thread; the last store wins.
//
// Thread-safety: any thread. The value is guarded by its own mutex, held only while it
// is copied; the ready flag is atomic and set after the value is stored.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/Failure.h"
#include "base/MaybeType.h"

namespace Vell {

inline constexpr int32_t kLauncherResultLaunch = 0;
inline constexpr int32_t kLauncherResultExit = 1;
inline constexpr int32_t kLauncherResultRestart = 2;

using LauncherResult = MaybeType<Failure, int32_t>;

// Replaces the stored result, then sets the ready flag.
void SetLauncherResult(const LauncherResult& result);
inline void SetLauncherResult(int32_t value) { SetLauncherResult(LauncherResult(value)); }
// A copy of the stored result; the ready flag is neither read nor changed.
LauncherResult GetLauncherResult();
// Whether a result has been stored since the start (or the last reset).
bool IsLauncherResultReady();
// Waits until a result has been stored (at once when one has) or `timeout` has passed;
// whether one has. For a loop that sleeps between its passes and wakes for a result.
bool WaitForLauncherResult(std::chrono::milliseconds timeout);
// Back to the start: the value 1, the ready flag clear. For a new launcher run in the same
// process (tests).
void ResetLauncherResult();

}  // namespace Vell
