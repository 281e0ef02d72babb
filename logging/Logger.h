// Logger: the process-wide state behind logging/Log.h. Only the logging library uses
// this header; everyone else logs through Log::Write and attaches LogTargets.
//
// The object lives from the first use to the end of the process (it is never freed, so
// a log call racing the tear-down of the logger never touches freed memory); "tearing
// down" detaches every target and restores the defaults, and the next log call starts
// it again.
//
// Thread-safety: `lock` guards `targets`; the level and the muted mask are atomics that
// the write path reads without the lock, and writers of them hold the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/StructuredFields.h"
#include "base/platform/CriticalSection.h"
#include "logging/ConsoleLogTargets.h"
#include "logging/Log.h"
#include "logging/LogTarget.h"

namespace Vell::Log {

class Logger {
 public:
  // The logger, started when it was not running.
  static Logger& Get();
  // The logger when it is running; null otherwise.
  static Logger* GetIfRunning();

  CriticalSection lock;
  std::vector<LogTarget*> targets;  // in attach order
  // Process-wide and constant-initialised, so a log call can drop a message before it
  // looks at anything else; they hold the defaults whenever the logger is not running.
  static inline constinit std::atomic<int32_t> minimumLevel{WARN};
  static inline constinit std::atomic<uint64_t> mutedChannels{Channel::XTR};
  std::atomic<bool> running{false};

  char modulePath[1024] = {};
  const char* moduleName = "<unknown>";

  StdErrLogTarget stdErrTarget;
  StdOutLogTarget stdOutTarget;
  DebuggerConsoleLogTarget debuggerTarget;

  // Detaches every target and restores the defaults.
  void Teardown();
  // Hands the record to every attached target that admits it.
  void Dispatch(const LogRecord& record);
  // Hands a structured message to every attached target whose name begins with
  // "StructuredLogTarget" and whose filters admit it, on the calling thread and outside
  // the lock; a target's Detach waits for deliveries in flight.
  void DeliverStructured(int level, uint64_t channels, const std::string& message,
                         const StructuredLogging::FieldMap& fields);

  // True while the calling thread writes records to targets under the lock.
  static bool DispatchingOnThisThread();
  // How many structured deliveries to `target` the calling thread has promised and not
  // yet ended.
  static uint32_t DeliveriesOnThisThread(const LogTarget* target);
};

}  // namespace Vell::Log
