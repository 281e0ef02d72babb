#include "logging/ConsoleLogTargets.h"

#include <cstdio>

#include "logging/LinePattern.h"

namespace Vell {

namespace {

constexpr const char kConsolePattern[] = "#E(#T): #L| #M";

struct DebuggerSink {
  CriticalSection lock;
  DebuggerOutputSink sink = nullptr;
  void* context = nullptr;
};

DebuggerSink& TheDebuggerSink() {
  static DebuggerSink* sink = new DebuggerSink;  // outlives every static target
  return *sink;
}

}  // namespace

bool BaseConsoleLogTarget::Write(const Log::LogRecord& record) {
  char line[Log::kLineBufferSize];
  const size_t length = Log::ExpandLinePattern(line, sizeof(line), GetPattern(record), record);
  CriticalSectionLock hold(lock_);
  WriteLine(line, length);
  return true;
}

StdErrLogTarget::StdErrLogTarget() {
  SetPattern(kConsolePattern);
  // The structured messages' text too: the log file's warnings and errors are on the
  // standard error as well.
  SetChannelFilter(Log::Channel::DBG | Log::Channel::STR, Log::Channel::GEN);
}

void StdErrLogTarget::WriteLine(const char* line, size_t) { std::fputs(line, stderr); }
void StdErrLogTarget::Flush() { std::fflush(stderr); }

StdOutLogTarget::StdOutLogTarget() {
  SetPattern("#M");
  SetChannelFilter(Log::Channel::GEN, Log::Channel::DBG);
}

void StdOutLogTarget::WriteLine(const char* line, size_t) { std::fputs(line, stdout); }
void StdOutLogTarget::Flush() { std::fflush(stdout); }

DebuggerConsoleLogTarget::DebuggerConsoleLogTarget() {
  SetPattern(kConsolePattern);
  SetChannelFilter(Log::Channel::DBG, 0);
}

void DebuggerConsoleLogTarget::WriteLine(const char* line, size_t) {
  DebuggerSink& debugger = TheDebuggerSink();
  CriticalSectionLock hold(debugger.lock);
  if (debugger.sink != nullptr) debugger.sink(line, debugger.context);
}

void SetDebuggerOutputSink(DebuggerOutputSink sink, void* context) {
  DebuggerSink& debugger = TheDebuggerSink();
  CriticalSectionLock hold(debugger.lock);
  debugger.sink = sink;
  debugger.context = context;
}

}  // namespace Vell
