#include "ui/LauncherResult.h"

#include <atomic>
#include <mutex>

namespace Vell {

namespace {

std::mutex gResultLock;
LauncherResult gResult(kLauncherResultExit);
std::atomic<bool> gResultReady{false};

}  // namespace

void SetLauncherResult(const LauncherResult& result) {
  {
    std::lock_guard<std::mutex> hold(gResultLock);
    gResult = result;
  }
  gResultReady.exchange(true);
}

LauncherResult GetLauncherResult() {
  std::lock_guard<std::mutex> hold(gResultLock);
  return gResult;
}

bool IsLauncherResultReady() { return gResultReady.load(); }

void ResetLauncherResult() {
  {
    std::lock_guard<std::mutex> hold(gResultLock);
    gResult = LauncherResult(kLauncherResultExit);
  }
  gResultReady.store(false);
}

}  // namespace Vell
