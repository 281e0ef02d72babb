#include "logging/Logger.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/Mutex.h"
#include "base/platform/ProgramFolders.h"
#include "base/platform/TimeText.h"
#include "logging/StructuredLogging.h"

namespace Vell::Log {

namespace {

constexpr int kChannelCount = 64;

// Constant-initialised, so channels can be registered and printed during static
// initialisation of any translation unit.
struct ChannelCodes {
  char codes[kChannelCount][4];
};

constexpr ChannelCodes MakeChannelCodes() {
  ChannelCodes table{};
  const char* builtIn[] = {"DBG", "GEN", "XTR", "PRF", "MEM", "DSK", "NET", "TST", "STR"};
  for (int i = 0; i < kChannelCount; ++i) {
    const char* code = i < 9 ? builtIn[i] : "???";
    for (int c = 0; c < 4; ++c) table.codes[i][c] = code[c];
  }
  return table;
}

// The most structured targets one message is delivered to; the program attaches five at
// most.
constexpr size_t kMaxStructuredTargets = 1024;
constexpr size_t kStructuredPrefixLength = sizeof(StructuredLogging::kStructuredTargetPrefix) - 1;

// Structured deliveries under way on this thread, innermost first: the targets chosen
// for one message and the index of the one being written to; entries from there on
// still hold their promise.
struct DeliveryBatch {
  LogTarget* const* targets;
  size_t count;
  size_t next;
  DeliveryBatch* outer;
};
thread_local DeliveryBatch* t_deliveries = nullptr;
// How deep this thread is in Dispatch (a target's Write may log again).
thread_local int t_dispatchDepth = 0;

constinit ChannelCodes g_channels = MakeChannelCodes();
constinit std::atomic<int32_t> g_lastUsedChannel{8};  // STR
Mutex g_channelRegistration;  // taken to add a channel; readers go by g_lastUsedChannel

struct Lifetime {
  Mutex creation;  // serialises starting and tearing down
  std::atomic<Logger*> logger{nullptr};
  int fileLoggers GUARDED_BY(creation) = 0;
};

Lifetime& TheLifetime() {
  static Lifetime* lifetime = new Lifetime;  // never destroyed, like the logger
  return *lifetime;
}

// base/ reports through these while a logger runs (base/LogHook.h).
constexpr LogHook::Sinks kBaseSinks{&WriteV, &StructuredLogging::Write};

void Start(Logger& logger) {
  {
    CriticalSectionLock hold(logger.lock);
    logger.minimumLevel.store(WARN, std::memory_order_relaxed);
    logger.mutedChannels.store(Channel::XTR, std::memory_order_relaxed);
    std::string path;
    Paths::GetExecutablePath(path);
    if (!path.empty() && path.size() < sizeof(logger.modulePath)) {
      std::memcpy(logger.modulePath, path.c_str(), path.size() + 1);
      const size_t last = path.find_last_of("/\\");
      logger.moduleName = logger.modulePath + (last == std::string::npos ? 0 : last + 1);
    }
    logger.running.store(true, std::memory_order_release);
  }
  logger.stdErrTarget.Attach();
  logger.debuggerTarget.Attach();
  LogHook::InstallSinks(&kBaseSinks);
}

}  // namespace

Logger* Logger::GetIfRunning() {
  Logger* logger = TheLifetime().logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->running.load(std::memory_order_acquire) ? logger
                                                                              : nullptr;
}

Logger& Logger::Get() {
  if (Logger* logger = GetIfRunning()) return *logger;
  CreateLogger();
  return *TheLifetime().logger.load(std::memory_order_acquire);
}

void Logger::Dispatch(const LogRecord& record) {
  CriticalSectionLock hold(lock);
  ++t_dispatchDepth;
  // By index: a target may detach itself (or others) while it writes.
  for (size_t i = 0; i < targets.size(); ++i) {
    LogTarget* target = targets[i];
    if (target->Admits(record.level, record.channels)) target->Write(record);
  }
  --t_dispatchDepth;
}

void Logger::DeliverStructured(int level, uint64_t channels, const std::string& message,
                               const StructuredLogging::FieldMap& fields) {
  // Chosen under the lock, where every target in the list is alive, and counted, so that
  // a target detached meanwhile stays alive until its delivery has ended.
  LogTarget* chosen[kMaxStructuredTargets];
  DeliveryBatch batch{chosen, 0, 0, t_deliveries};
  {
    CriticalSectionLock hold(lock);
    for (LogTarget* target : targets) {
      if (batch.count == kMaxStructuredTargets) break;
      if (std::strncmp(target->GetName(), StructuredLogging::kStructuredTargetPrefix,
                       kStructuredPrefixLength) != 0 ||
          !target->Admits(level, channels)) {
        continue;
      }
      target->deliveries_.fetch_add(1, std::memory_order_relaxed);
      chosen[batch.count++] = target;
    }
  }
  if (batch.count == 0) return;
  t_deliveries = &batch;
  for (; batch.next < batch.count; ++batch.next) {
    LogTarget* target = chosen[batch.next];
    target->WriteStructured(level, message, fields);
    target->deliveries_.fetch_sub(1, std::memory_order_release);
    target->deliveries_.notify_all();
  }
  t_deliveries = batch.outer;
}

bool Logger::DispatchingOnThisThread() { return t_dispatchDepth > 0; }

uint32_t Logger::DeliveriesOnThisThread(const LogTarget* target) {
  uint32_t count = 0;
  for (const DeliveryBatch* batch = t_deliveries; batch != nullptr; batch = batch->outer) {
    for (size_t i = batch->next; i < batch->count; ++i) count += batch->targets[i] == target;
  }
  return count;
}

void Logger::Teardown() {
  LogHook::InstallSinks(nullptr);
  {
    CriticalSectionLock hold(lock);
    // Last attached first. Deliveries in flight are not waited for here: the delivering
    // threads may need this lock; each target's own Detach waits for them.
    while (!targets.empty()) {
      LogTarget* last = targets.back();
      last->DetachLocked(*this);
      // DetachLocked removes every occurrence; this guards against a stale entry.
      if (!targets.empty() && targets.back() == last) targets.pop_back();
    }
    running.store(false, std::memory_order_release);
  }
  debuggerTarget.Detach();
  stdOutTarget.Detach();
  stdErrTarget.Detach();
  minimumLevel.store(WARN, std::memory_order_relaxed);
  mutedChannels.store(Channel::XTR, std::memory_order_relaxed);
}

void CreateLogger() {
  Lifetime& lifetime = TheLifetime();
  MutexLock hold(lifetime.creation);
  Logger* logger = lifetime.logger.load(std::memory_order_acquire);
  if (logger == nullptr) {
    logger = new Logger;
    lifetime.logger.store(logger, std::memory_order_release);
  }
  if (!logger->running.load(std::memory_order_acquire)) Start(*logger);
}

void AddLoggerReference() {
  Lifetime& lifetime = TheLifetime();
  bool first;
  {
    MutexLock hold(lifetime.creation);
    first = ++lifetime.fileLoggers == 1;
  }
  if (first) CreateLogger();
}

void ReleaseLogger() {
  Lifetime& lifetime = TheLifetime();
  MutexLock hold(lifetime.creation);
  if (lifetime.fileLoggers > 0 && --lifetime.fileLoggers == 0) {
    if (Logger* logger = lifetime.logger.load(std::memory_order_acquire)) logger->Teardown();
  }
}

void Write(int level, uint64_t channels, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  WriteV(level, channels, format, arguments);
  va_end(arguments);
}

void WriteV(int level, uint64_t channels, const char* format, va_list arguments) {
  // The defaults apply until a logger runs, so the test can come first.
  if (level < Logger::minimumLevel.load(std::memory_order_relaxed) ||
      (channels & Logger::mutedChannels.load(std::memory_order_relaxed)) != 0) {
    return;
  }
  Logger& logger = Logger::Get();
  char text[kMaxMessageLength + 1];
  if (format == nullptr || std::vsnprintf(text, sizeof(text), format, arguments) < 0) text[0] = '\0';
  const LogRecord record = MakeLogRecord(level, channels, text);
  logger.Dispatch(record);
}

LogRecord MakeLogRecord(int level, uint64_t channels, const char* message) {
  LocalDateTime now;
  GetLocalDateTime(now);
  LogRecord record;
  record.year = now.year;
  record.month = now.month;
  record.day = now.day;
  record.hour = now.hour;
  record.minute = now.minute;
  record.second = now.second;
  record.millisecond = now.millisecond;
  record.level = level;
  record.channels = channels;
  record.message = message;
  return record;
}

void SetLevel(int level) {
  Logger& logger = Logger::Get();
  CriticalSectionLock hold(logger.lock);
  logger.minimumLevel.store(level, std::memory_order_relaxed);
}

int GetLevel() { return Logger::Get().minimumLevel.load(std::memory_order_relaxed); }

void SetMutedChannels(uint64_t channels) {
  Logger& logger = Logger::Get();
  CriticalSectionLock hold(logger.lock);
  logger.mutedChannels.store(channels, std::memory_order_relaxed);
}

uint64_t GetMutedChannels() {
  return Logger::Get().mutedChannels.load(std::memory_order_relaxed);
}

uint64_t RegisterChannel(const char* code) {
  if (code == nullptr || std::strlen(code) != 3) return 0;
  MutexLock hold(g_channelRegistration);
  const int32_t last = g_lastUsedChannel.load(std::memory_order_acquire);
  for (int32_t i = 0; i <= last; ++i) {
    if (std::memcmp(g_channels.codes[i], code, 3) == 0) return 1ull << i;
  }
  if (last + 1 >= kChannelCount) return 0;
  std::memcpy(g_channels.codes[last + 1], code, 4);
  g_lastUsedChannel.store(last + 1, std::memory_order_release);
  return 1ull << (last + 1);
}

uint64_t GetStructuredChannel() { return Channel::STR; }

const char* GetChannelCode(int index) {
  if (index < 0 || index >= kChannelCount) return "???";
  return g_channels.codes[index];
}

const char* GetModuleName() { return Logger::Get().moduleName; }

}  // namespace Vell::Log
