/*
 * Keeps the result under a mutex, with an atomic flag beside it that can be polled without the
 * lock. Waiting tests that flag, not the value.
 */
#include "ui/LauncherResult.h"

#include <atomic>

#include "base/Mutex.h"

namespace Vell {

namespace {

Mutex gResultLock;
LauncherResult gResult GUARDED_BY(gResultLock) = LauncherResult(kLauncherResultExit);
std::atomic<bool> gResultReady{false};
ConditionVariable gResultStored;  // with gResultLock

}  // namespace

void SetLauncherResult(const LauncherResult& result) {
  {
    MutexLock hold(gResultLock);
    gResult = result;
  }
  gResultReady.exchange(true);
  // The flag was set outside the lock. Taking the lock again means a waiter that saw it clear is
  // already asleep, so it cannot miss this wake-up.
  MutexLock hold(gResultLock);
  gResultStored.NotifyAll();
}

LauncherResult GetLauncherResult() {
  MutexLock hold(gResultLock);
  return gResult;
}

bool IsLauncherResultReady() { return gResultReady.load(); }

bool WaitForLauncherResult(std::chrono::milliseconds timeout) {
  MutexLock hold(gResultLock);
  return gResultStored.WaitFor(gResultLock, timeout, [] { return gResultReady.load(); });
}

void ResetLauncherResult() {
  {
    MutexLock hold(gResultLock);
    gResult = LauncherResult(kLauncherResultExit);
  }
  gResultReady.store(false);
}

}  // namespace Vell
