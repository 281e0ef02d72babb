// A log target for tests: keeps every line it is given, rendered with its pattern.
#pragma once

#include <string>
#include <vector>

#include "logging/LinePattern.h"
#include "logging/LogTarget.h"

namespace Vell {

class RecordingTarget : public LogTarget {
 public:
  explicit RecordingTarget(const char* name = "RecordingTarget") : name_(name) {}
  ~RecordingTarget() override { Close(); }

  const char* GetName() const override { return name_; }
  bool Write(const Log::LogRecord& record) override {
    char line[Log::kLineBufferSize];
    Log::ExpandLinePattern(line, sizeof(line), GetPattern(record), record);
    CriticalSectionLock hold(lock_);
    lines_.push_back(line);
    return true;
  }

  std::vector<std::string> Lines() const {
    CriticalSectionLock hold(lock_);
    return lines_;
  }

 private:
  const char* name_;
  std::vector<std::string> lines_;
};

// Settings that admit everything and print the level and the message.
inline LogTargetSettings TakeEverything(const char* pattern = "#L| #M") {
  LogTargetSettings settings;
  settings.level = Log::OKAY;
  settings.pattern = pattern;
  return settings;
}

}  // namespace Vell
