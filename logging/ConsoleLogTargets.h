// The console and debugger log targets that the logger carries built in.
//
//   target                    channels  muted  pattern            attached at start
//   StdErrLogTarget           DBG, STR  GEN    "#E(#T): #L| #M"   yes
//   StdOutLogTarget           GEN       DBG    "#M"               no
//   DebuggerConsoleLogTarget  DBG       -      "#E(#T): #L| #M"   yes
//
// All three start at level WARN. Each renders the line outside its lock and writes it
// under its lock, so lines from different threads never mix.
//
// There is no system debugger console here: the debugger target hands its lines to the
// debugger output sink, which a debugging session or a test installs with
// SetDebuggerOutputSink; without a sink the lines go nowhere.
//
// Thread-safety: as every LogTarget; SetDebuggerOutputSink may be called at any time.
#pragma once

#include "logging/LogTarget.h"

namespace Vell {

class BaseConsoleLogTarget : public LogTarget {
 public:
  const char* GetName() const override { return "BaseConsoleLogTarget"; }
  bool Write(const Log::LogRecord& record) override;

 protected:
  // Writes one rendered line; called under the target's lock.
  virtual void WriteLine(const char* line, size_t length) = 0;
};

class StdErrLogTarget : public BaseConsoleLogTarget {
 public:
  StdErrLogTarget();
  ~StdErrLogTarget() override { Close(); }
  const char* GetName() const override { return "StdErrLogTarget"; }
  void Flush() override;

 protected:
  void WriteLine(const char* line, size_t length) override;
};

class StdOutLogTarget : public BaseConsoleLogTarget {
 public:
  StdOutLogTarget();
  ~StdOutLogTarget() override { Close(); }
  const char* GetName() const override { return "StdOutLogTarget"; }
  void Flush() override;

 protected:
  void WriteLine(const char* line, size_t length) override;
};

class DebuggerConsoleLogTarget : public BaseConsoleLogTarget {
 public:
  DebuggerConsoleLogTarget();
  ~DebuggerConsoleLogTarget() override { Close(); }
  const char* GetName() const override { return "DebuggerConsoleLogTarget"; }

 protected:
  void WriteLine(const char* line, size_t length) override;
};

// Receives every line of the debugger target (with its line end); null removes the sink.
using DebuggerOutputSink = void (*)(const char* line, void* context);
void SetDebuggerOutputSink(DebuggerOutputSink sink, void* context);

}  // namespace Vell
