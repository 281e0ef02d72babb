#include "launcher/LauncherThreads.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"
#include "logging/Log.h"
#include "ui/LauncherScreens.h"
#include "ui/ProgressScreen.h"

namespace Vell {
namespace {

class LauncherThread {
 public:
  LauncherThread(std::string name, std::function<FlowOutcome()> body) : name_(std::move(name)) {
    if (!body) std::abort();
    ThreadName threadName(name_.c_str());
    if (name_.size() >= sizeof(threadName.shortName)) threadName.longName = name_;
    auto started = LaunchThread(threadName, [finished = finished_, body = std::move(body)] {
      RecordFlowOutcome(body());
      finished->store(true);
    });
    // Flows cannot go on without their thread, as with any thread the system refuses.
    if (started.Failed()) {
      Log::Write(Log::ERROR, Log::Channel::DBG, "%s", started.GetFailure().GetMessage());
      std::abort();
    }
    thread_ = started.TakeValue();
  }

  const std::string& Name() const { return name_; }
  bool Finished() const { return finished_->load(); }
  void Join() { thread_->Join(); }

 private:
  std::string name_;
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Thread> thread_;
};

// Started threads, until WaitForLauncherThreads takes them out. Never destroyed: a
// thread may still register while the process ends.
struct Registry {
  Mutex mutex;
  std::vector<std::unique_ptr<LauncherThread>> threads GUARDED_BY(mutex);
};

Registry& TheRegistry() {
  static auto* registry = new Registry();
  return *registry;
}

}  // namespace

void StartLauncherThread(const std::string& name, std::function<FlowOutcome()> body) {
  Registry& registry = TheRegistry();
  MutexLock lock(registry.mutex);
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Starting launcher thread '%s'.", name.c_str());
  registry.threads.push_back(std::make_unique<LauncherThread>(name, std::move(body)));
}

void WaitForLauncherThreads() {
  // The registry is taken out under its lock and joined outside it, so that a thread
  // that is waited for could still start another one: that one lands in the registry
  // again and is joined in the next round.
  for (;;) {
    std::vector<std::unique_ptr<LauncherThread>> started;
    {
      Registry& registry = TheRegistry();
      MutexLock lock(registry.mutex);
      started.swap(registry.threads);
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
