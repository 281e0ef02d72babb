// Collects the lines written to the program's logger while it is attached (a log target
// admitting every level), for tests that check what the code under test logs, and may
// act once when a given line is written.
#pragma once

#include <functional>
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
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      lines_.push_back({record.level, record.message});
      if (whenLogged_ && lines_.back().message.find(whenText_) != std::string::npos) {
        action = std::move(whenLogged_);
        whenLogged_ = nullptr;
      }
    }
    if (action) action();
    return true;
  }

  // Runs `action` once, on the thread that logs it, as the first line that contains
  // `text` is written: a test acts at the moment the code under test says it waits.
  void WhenLogged(const std::string& text, std::function<void()> action) {
    std::lock_guard<std::mutex> hold(mutex_);
    whenText_ = text;
    whenLogged_ = std::move(action);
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
  std::string whenText_;
  std::function<void()> whenLogged_;
};

}  // namespace Vell::Testing
