#include "logging/ConsoleLogTargets.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "base/StringUtils.h"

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

// Names and texts from outside in a message (a file name, a link's text, a server's
// answer) could hold terminal controls, or line breaks that make a line look like the
// run's own: each is escaped, and a line break the message itself holds goes on in an
// indented line, so that no line of the message passes for one of its own.
void StdErrLogTarget::WriteLine(const char* line, size_t length) {
  std::string_view rest(line, length);
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  std::string shown;
  for (size_t cut = rest.find('\n'); cut != std::string_view::npos; cut = rest.find('\n')) {
    shown += Text::EscapeControls(rest.substr(0, cut)) + "\n  ";
    rest.remove_prefix(cut + 1);
  }
  shown += Text::EscapeControls(rest) + "\n";
  std::fputs(shown.c_str(), stderr);
}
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
