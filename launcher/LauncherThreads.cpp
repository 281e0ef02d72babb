#include "launcher/LauncherThreads.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "logging/Log.h"
#include "ui/LauncherScreens.h"
#include "ui/ProgressScreen.h"

namespace Vell {
namespace {

class LauncherThread {
 public:
  LauncherThread(std::string name, std::function<void()> body) : name_(std::move(name)) {
    if (!body) std::abort();
    thread_ = std::thread([this, body = std::move(body)] {
      body();
      finished_.store(true);
    });
  }

  const std::string& Name() const { return name_; }
  bool Finished() const { return finished_.load(); }
  void Join() { thread_.join(); }

 private:
  std::string name_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

std::mutex registryMutex;
std::vector<std::unique_ptr<LauncherThread>>& Registry() {
  static auto* registry = new std::vector<std::unique_ptr<LauncherThread>>();
  return *registry;
}

}  // namespace

void StartLauncherThread(const std::string& name, std::function<void()> body) {
  std::lock_guard<std::mutex> lock(registryMutex);
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Starting launcher thread '%s'.", name.c_str());
  Registry().push_back(std::make_unique<LauncherThread>(name, std::move(body)));
}

void WaitForLauncherThreads() {
  // The registry is taken out under its lock and joined outside it: a thread that is
  // waited for may start another one (the update runs the installer when the disk is
  // full), which lands in the registry again and is joined in the next round.
  for (;;) {
    std::vector<std::unique_ptr<LauncherThread>> started;
    {
      std::lock_guard<std::mutex> lock(registryMutex);
      started.swap(Registry());
    }
    if (started.empty()) break;
    for (auto& thread : started) {
      if (thread->Finished()) {
        Log::Write(Log::ALWAYS, Log::Channel::DBG, "Launcher thread '%s' has completed.", thread->Name().c_str());
      } else {
        Log::Write(Log::ALWAYS, Log::Channel::DBG, "Launcher thread '%s' is still running, waiting for completion.",
                   thread->Name().c_str());
      }
      thread->Join();
    }
  }
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Finished waiting for launcher threads.");
}

void ReportUninstallProgress(double percent, uint64_t entriesTotal, uint64_t entriesDone) {
  LauncherScreens* screens = LauncherScreens::Get();
  if (screens == nullptr || !screens->progress) return;
  ProgressScreen::ProgressInfo info;
  info.percent = static_cast<float>(percent);
  info.bytesTotal = entriesTotal;
  info.bytesDone = entriesDone;
  info.phase = "Uninstall";
  screens->progress->SetProgress(info);
}

}  // namespace Vell
