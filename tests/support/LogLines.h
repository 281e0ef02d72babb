// Collects the lines written to the program's logger while it is attached (a log target
// admitting every level), for tests that check what the code under test logs.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logging/LogTarget.h"

namespace Vell::Testing {

class LogLines : public LogTarget {
 public:
  struct Line {
    int level;
    std::string message;
  };

  LogLines() {
    LogTargetSettings settings;
    settings.level = Log::OKAY;
    Configure(settings);
  }
  ~LogLines() override { Close(); }

  bool Write(const Log::LogRecord& record) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back({record.level, record.message});
    return true;
  }

  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const Line& line : Lines()) messages.push_back(line.message);
    return messages;
  }
  bool Contains(const std::string& text) const {
    for (const Line& line : Lines()) {
      if (line.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace Vell::Testing
