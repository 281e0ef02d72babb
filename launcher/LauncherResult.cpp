/*
 * Keeps one launcher result and one installed release for the whole process under a single mutex,
 * with an atomic flag that tells whether a result was stored. Storing a result wakes the threads
 * waiting for it.
 */
#include "launcher/LauncherResult.h"

#include <atomic>

#include "base/Mutex.h"

namespace Vell {

namespace {

Mutex gResultLock;
LauncherResult gResult GUARDED_BY(gResultLock) = LauncherResult(kLauncherResultExit);
std::atomic<bool> gResultReady{false};
ConditionVariable gResultStored;  // with gResultLock
std::optional<std::string> gInstalledRelease GUARDED_BY(gResultLock);
int gWaiters GUARDED_BY(gResultLock) = 0;

}  // namespace

void SetLauncherResult(const LauncherResult& result) {
  {
    MutexLock hold(gResultLock);
    gResult = result;
  }
  gResultReady.exchange(true);
  // The lock is taken again for the notification: a waiter that saw the flag clear still holds it
  // until it sleeps, so the wake-up cannot fall between its check and its sleep.
  MutexLock hold(gResultLock);
  gResultStored.NotifyAll();
}

void RecordFlowOutcome(const FlowOutcome& outcome) {
  if (outcome) SetLauncherResult(*outcome);
}

LauncherResult GetLauncherResult() {
  MutexLock hold(gResultLock);
  return gResult;
}

bool IsLauncherResultReady() { return gResultReady.load(); }

bool WaitForLauncherResult(std::chrono::milliseconds timeout) {
  MutexLock hold(gResultLock);
  ++gWaiters;
  // The predicate reads the flag, so a spurious wake-up does not end the wait.
  const bool ready = gResultStored.WaitFor(gResultLock, timeout, [] { return gResultReady.load(); });
  --gWaiters;
  return ready;
}

int CountLauncherResultWaiters() {
  MutexLock hold(gResultLock);
  return gWaiters;
}

void SetInstalledRelease(const std::string& release) {
  MutexLock hold(gResultLock);
  gInstalledRelease = release;
}

std::optional<std::string> GetInstalledRelease() {
  MutexLock hold(gResultLock);
  return gInstalledRelease;
}

void ResetLauncherResult() {
  {
    MutexLock hold(gResultLock);
    gResult = LauncherResult(kLauncherResultExit);
    gInstalledRelease.reset();
  }
  gResultReady.store(false);
}

}  // namespace Vell
