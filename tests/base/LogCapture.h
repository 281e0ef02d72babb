// Collects what base/ reports through its log hook (base/LogHook.h) while it exists, for
// tests that check what the code under test reports. Only one capture exists at a time;
// it puts back the sinks it found when it goes.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/LogHook.h"

namespace Vell::Testing {

class LogCapture {
 public:
  struct Line {
    int level;
    uint64_t channels;  // 0 for a failure
    std::string message;
  };

  LogCapture() {
    active_.store(this);
    previous_ = LogHook::InstallSinks(&kSinks);
  }
  ~LogCapture() {
    LogHook::InstallSinks(previous_);
    active_.store(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  // The messages at `level`, in order.
  std::vector<std::string> Messages(int level) const {
    std::vector<std::string> messages;
    for (const Line& line : Lines()) {
      if (line.level == level) messages.push_back(line.message);
    }
    return messages;
  }
  bool Contains(const std::string& text) const {
    for (const Line& line : Lines()) {
      if (line.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static void Write(int level, uint64_t channels, const char* format, va_list arguments) {
    char text[8192];
    if (std::vsnprintf(text, sizeof(text), format, arguments) < 0) text[0] = '\0';
    Add({level, channels, text});
  }
  static void WriteStructured(int level, const StructuredLogging::FieldMap&,
                              const std::string& message) {
    Add({level, 0, message});
  }
  static void Add(Line line) {
    LogCapture* capture = active_.load();
    if (capture == nullptr) return;
    std::lock_guard<std::mutex> hold(capture->mutex_);
    capture->lines_.push_back(std::move(line));
  }

  static constexpr LogHook::Sinks kSinks{&Write, &WriteStructured};
  static inline std::atomic<LogCapture*> active_{nullptr};

  const LogHook::Sinks* previous_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace Vell::Testing
