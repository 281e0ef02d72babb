// LogTarget: the base of every destination of log lines (console, debugger, log file,
// structured targets of telemetry).
//
// A target has its own filters: a minimum level (WARN by default), the channels it takes
// (0 = all) and the channels it refuses (none by default); and a line pattern
// (logging/LinePattern.h) with which text-writing targets render a record. The logger
// writes to every attached target whose filters admit the record; a record on no
// channel passes every channel filter. Structured messages (logging/StructuredLogging.h)
// reach the targets whose names begin with "StructuredLogTarget" through
// WriteStructured.
//
// The owner creates a target, attaches it (Attach or Configure) and must detach it
// (Close or Detach) before destroying it; derived destructors call Close first. Once
// Detach returns, no other thread is inside the target's Write or WriteStructured, so the
// target may be destroyed.
//
// Thread-safety: the logger calls Write while it holds its own lock, and targets take
// their own lock inside Write, so the lock order is always "logger, then target".
// Attach, Detach, Configure and Close take the logger's lock only while they hold no
// target lock. Structured messages are delivered outside the logger's lock; Detach waits
// for deliveries in flight on other threads, so it must not be called while holding a
// lock that a WriteStructured takes. The filters may be read from any thread at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/StructuredFields.h"
#include "base/platform/CriticalSection.h"
#include "logging/Log.h"

namespace Vell {

namespace Log {
class Logger;
}

inline constexpr const char kDefaultLinePattern[] = "#D| #L| #G| #M";

struct LogTargetSettings {
  int32_t level = Log::WARN;
  uint64_t channels = 0;
  uint64_t mutedChannels = 0;
  std::string pattern = kDefaultLinePattern;
};

class LogTarget {
 public:
  LogTarget();
  virtual ~LogTarget();
  LogTarget(const LogTarget&) = delete;
  LogTarget& operator=(const LogTarget&) = delete;

  // Detaches the target; kinds of targets also release what they hold.
  virtual void Close();
  virtual const char* GetName() const;
  // The line pattern to render `record` with.
  virtual const char* GetPattern(const Log::LogRecord& record) const;
  // Writes one record; false when the target wrote nothing.
  virtual bool Write(const Log::LogRecord& record) = 0;
  // Pushes out what the target has buffered.
  virtual void Flush() {}
  // Receives a structured message (level, text, fields); called only for targets whose
  // name begins with "StructuredLogTarget".
  virtual void WriteStructured(int level, const std::string& message,
                               const StructuredLogging::FieldMap& fields);
  // Moves a file target to a new path; false for targets that cannot.
  virtual bool Rotate(const std::string& path);

  // Adds the target to the logger's list once / removes it; Detach then waits until
  // structured deliveries to the target on other threads have ended.
  void Attach();
  void Detach();
  bool IsAttached() const { return attached_.load(std::memory_order_acquire); }

  // Detaches, takes over the settings, and attaches again.
  void Configure(const LogTargetSettings& settings);

  void SetLevel(int level);
  int GetLevel() const { return level_.load(std::memory_order_relaxed); }
  // Keeps `muted` and takes `channels` without the muted ones.
  void SetChannelFilter(uint64_t channels, uint64_t muted);
  uint64_t GetChannels() const { return channels_.load(std::memory_order_relaxed); }
  uint64_t GetMutedChannels() const { return mutedChannels_.load(std::memory_order_relaxed); }

  // True when the filters let a record of that level and those channels through.
  bool Admits(int level, uint64_t channels) const;

 protected:
  // Replaces the line pattern; only while the target is detached.
  void SetPattern(const std::string& pattern) { pattern_ = pattern; }

  // Guards what kinds of targets write to (their stream, their file).
  mutable CriticalSection lock_;

 private:
  friend class Log::Logger;

  // Takes the target out of the logger's list; the caller holds the logger's lock.
  void DetachLocked(Log::Logger& logger);
  // Waits until no other thread delivers a structured message to the target.
  void AwaitDeliveries();

  std::atomic<bool> attached_{false};
  // Structured deliveries promised to the target: counted under the logger's lock while
  // the target is in the list, and ended by the delivering thread.
  std::atomic<uint32_t> deliveries_{0};
  std::atomic<int32_t> level_{Log::WARN};
  std::atomic<uint64_t> channels_{0};
  std::atomic<uint64_t> mutedChannels_{0};
  std::string pattern_ = kDefaultLinePattern;
};

}  // namespace Vell
