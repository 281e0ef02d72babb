#include "base/LogHook.h"

#include <atomic>
#include <cstdio>

#include "base/Failure.h"
#include "base/StringUtils.h"

namespace Vell::LogHook {

namespace {

constinit std::atomic<const Sinks*> g_sinks{nullptr};

// The longest line written to standard error without sinks; the logger's own limit.
constexpr size_t kMaxUnhookedLength = 8191;

void WriteUnhooked(int level, const char* text) {
  if (level < Log::WARN) return;
  // One call per line, so lines from several threads do not interleave.
  std::fprintf(stderr, "%s\n", Text::EscapeControls(text).c_str());
}

}  // namespace

const Sinks* InstallSinks(const Sinks* sinks) {
  return g_sinks.exchange(sinks, std::memory_order_acq_rel);
}

void Write(int level, uint64_t channels, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  if (const Sinks* sinks = g_sinks.load(std::memory_order_acquire)) {
    sinks->write(level, channels, format, arguments);
  } else if (level >= Log::WARN) {
    char text[kMaxUnhookedLength + 1];
    if (format == nullptr || std::vsnprintf(text, sizeof(text), format, arguments) < 0) text[0] = '\0';
    WriteUnhooked(level, text);
  }
  va_end(arguments);
}

void WriteFailure(int level, const Failure& failure) {
  const char* message = failure.GetMessage();
  const std::string text = message != nullptr ? message : "";
  if (const Sinks* sinks = g_sinks.load(std::memory_order_acquire)) {
    sinks->writeStructured(level, failure.GetFields(), text);
  } else {
    WriteUnhooked(level, text.c_str());
  }
}

}  // namespace Vell::LogHook
