#include "ui/LauncherResult.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace Vell {

namespace {

std::mutex gResultLock;
LauncherResult gResult(kLauncherResultExit);
std::atomic<bool> gResultReady{false};
std::condition_variable gResultStored;  // with gResultLock

}  // namespace

void SetLauncherResult(const LauncherResult& result) {
  {
    std::lock_guard<std::mutex> hold(gResultLock);
    gResult = result;
  }
  gResultReady.exchange(true);
  std::lock_guard<std::mutex> hold(gResultLock);
  gResultStored.notify_all();
}

LauncherResult GetLauncherResult() {
  std::lock_guard<std::mutex> hold(gResultLock);
  return gResult;
}

bool IsLauncherResultReady() { return gResultReady.load(); }

bool WaitForLauncherResult(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(gResultLock);
  return gResultStored.wait_for(hold, timeout, [] { return gResultReady.load(); });
}

void ResetLauncherResult() {
  {
    std::lock_guard<std::mutex> hold(gResultLock);
    gResult = LauncherResult(kLauncherResultExit);
  }
  gResultReady.store(false);
}

}  // namespace Vell
