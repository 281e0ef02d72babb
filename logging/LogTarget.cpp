#include "logging/LogTarget.h"

#include <algorithm>

#include "logging/Logger.h"

namespace Vell {

LogTarget::LogTarget() = default;

LogTarget::~LogTarget() { Detach(); }

void LogTarget::Close() { Detach(); }

const char* LogTarget::GetName() const { return "LogTarget"; }

const char* LogTarget::GetPattern(const Log::LogRecord&) const { return pattern_.c_str(); }

void LogTarget::WriteStructured(int, const std::string&, const StructuredLogging::FieldMap&) {}

bool LogTarget::Rotate(const std::string&) { return false; }

void LogTarget::Attach() {
  Log::Logger& logger = Log::Logger::Get();
  CriticalSectionLock hold(logger.lock);
  if (attached_.load(std::memory_order_relaxed)) return;
  attached_.store(true, std::memory_order_release);
  logger.targets.push_back(this);
}

void LogTarget::Detach() {
  if (attached_.load(std::memory_order_acquire)) {
    if (Log::Logger* logger = Log::Logger::GetIfRunning()) {
      CriticalSectionLock hold(logger->lock);
      DetachLocked(*logger);
    } else {
      attached_.store(false, std::memory_order_release);
    }
  }
  AwaitDeliveries();
}

void LogTarget::DetachLocked(Log::Logger& logger) {
  if (!attached_.load(std::memory_order_relaxed)) return;
  attached_.store(false, std::memory_order_release);
  auto& targets = logger.targets;
  targets.erase(std::remove(targets.begin(), targets.end(), this), targets.end());
}

void LogTarget::AwaitDeliveries() {
  // A target detached from inside the logger's write path cannot wait here: the thread
  // that delivers may need the logger's lock that this thread holds.
  if (Log::Logger::DispatchingOnThisThread()) return;
  // Deliveries this thread has promised (a target that closes itself from its own
  // WriteStructured) end only after this call returns.
  const uint32_t own = Log::Logger::DeliveriesOnThisThread(this);
  for (uint32_t inFlight = deliveries_.load(std::memory_order_acquire); inFlight > own;
       inFlight = deliveries_.load(std::memory_order_acquire)) {
    deliveries_.wait(inFlight, std::memory_order_acquire);
  }
}

void LogTarget::Configure(const LogTargetSettings& settings) {
  // Never detach or attach while holding the target's lock: the write path holds the
  // logger's lock when it takes the target's.
  Detach();
  {
    CriticalSectionLock hold(lock_);
    level_.store(settings.level, std::memory_order_relaxed);
    channels_.store(settings.channels, std::memory_order_relaxed);
    mutedChannels_.store(settings.mutedChannels, std::memory_order_relaxed);
    pattern_ = settings.pattern;
  }
  Attach();
  SetLevel(settings.level);
  SetChannelFilter(settings.channels, settings.mutedChannels);
}

void LogTarget::SetLevel(int level) {
  CriticalSectionLock hold(lock_);
  level_.store(level, std::memory_order_relaxed);
}

void LogTarget::SetChannelFilter(uint64_t channels, uint64_t muted) {
  CriticalSectionLock hold(lock_);
  mutedChannels_.store(muted, std::memory_order_relaxed);
  channels_.store(channels & ~muted, std::memory_order_relaxed);
}

bool LogTarget::Admits(int level, uint64_t channels) const {
  if (level < level_.load(std::memory_order_relaxed)) return false;
  if (channels == 0) return true;
  if ((channels & mutedChannels_.load(std::memory_order_relaxed)) != 0) return false;
  const uint64_t wanted = channels_.load(std::memory_order_relaxed);
  return wanted == 0 || (channels & wanted) != 0;
}

}  // namespace Vell
