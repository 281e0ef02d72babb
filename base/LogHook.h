// LogHook: how base/ reports what it has to say without depending on the logger.
//
// base/ stands below logging/, so it cannot call Log::Write. Its code reports through
// the hook below instead; the logger (logging/Logger.cpp) installs its sinks when it
// starts and removes them when it is torn down, so a base message then becomes an
// ordinary log line on the channels given, or, for a failure, a structured message with
// the failure's fields (logging/StructuredLogging.h).
//
// A base message never starts the logger. While no sinks are installed (before the
// logger first runs, after its tear-down, or in a program without logging/) a message at
// WARN or above is written to standard error as one line, which is where the logger's
// built-in console target would have put it; anything below WARN is dropped.
//
// The log levels and the built-in channels live here, under their names in Vell::Log,
// so base/ code and the logger (logging/Log.h) share one definition.
//
// Thread-safety: Write and WriteFailure may be called from any thread. InstallSinks
// swaps the sinks atomically; the sinks must stay valid for as long as any thread may
// still be inside a call made before they were replaced.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "base/StructuredFields.h"

namespace Vell {

class Failure;

namespace Log {

enum Level : int32_t {
  OKAY = 0,
  WARN = 1,
  ERROR = 2,
  ALWAYS = 3,
};

// The built-in channels.
namespace Channel {
inline constexpr uint64_t DBG = 1ull << 0;
inline constexpr uint64_t GEN = 1ull << 1;
inline constexpr uint64_t XTR = 1ull << 2;
inline constexpr uint64_t PRF = 1ull << 3;
inline constexpr uint64_t MEM = 1ull << 4;
inline constexpr uint64_t DSK = 1ull << 5;
inline constexpr uint64_t NET = 1ull << 6;
inline constexpr uint64_t TST = 1ull << 7;
inline constexpr uint64_t STR = 1ull << 8;
}  // namespace Channel

}  // namespace Log

namespace LogHook {

// Where base messages go. Both entries must be set.
struct Sinks {
  // A printf-style message on a mask of channels.
  void (*write)(int level, uint64_t channels, const char* format, va_list arguments);
  // A message with its structured fields.
  void (*writeStructured)(int level, const StructuredLogging::FieldMap& fields,
                          const std::string& message);
};

// Makes `sinks` the destination of base messages (null: none, standard error as above)
// and returns the sinks installed before.
const Sinks* InstallSinks(const Sinks* sinks);

void Write(int level, uint64_t channels, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The failure's message and fields as a structured message at `level`.
void WriteFailure(int level, const Failure& failure);

}  // namespace LogHook

}  // namespace Vell
