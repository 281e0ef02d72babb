// Structured log messages: a level, a text and a map of typed fields.
//
// StructuredLogging::Write sends a message two ways: its text goes through the ordinary
// logger (logging/Log.h) on the channel STR, so it lands in the log file like any line;
// the whole message, fields included, goes to every attached target whose name begins
// with "StructuredLogTarget" and whose filters admit it (the telemetry targets). A
// message whose field "verbosity_int" is above 0 also carries the channel XTR, which is
// muted by default, so detail messages stay out of the text log.
//
// The typed front end renders a `{name}` template (base/MessageTemplate.h) and writes
// the result:
//
//   StructuredLogging::Log(Log::OKAY, "Deleted old launcher at {path}", path);
//
// A Failure is logged the same way, its message with its fields:
//
//   return StructuredLogging::Logged(Log::ERROR, Failure("Could not open {path}", path));
//
// Thread-safety: any thread may write. Structured targets are called on the writing
// thread, outside the logger's lock, so they must accept calls from several threads at
// once; detaching a target (Close, Detach) waits for the deliveries in flight, after which
// it may be destroyed.
#pragma once

#include <string>
#include <utility>

#include "base/Failure.h"
#include "base/MessageTemplate.h"
#include "base/StructuredFields.h"

namespace Vell::StructuredLogging {

// The prefix of the names of targets that receive structured messages.
inline constexpr const char kStructuredTargetPrefix[] = "StructuredLogTarget";

void Write(int level, const FieldMap& fields, const std::string& message);

template <typename... Args>
void Log(int level, const char* text, const Args&... args) {
  FieldMap fields;
  const std::string message = RenderTemplate(fields, text, args...);
  Write(level, fields, message);
}

// Writes the failure as a structured message: its message and its fields, at `level`.
void Log(int level, const Failure& failure);
// Logs the failure and hands it on, so it can be logged and returned in one expression.
inline Failure& Logged(int level, Failure& failure) {
  Log(level, failure);
  return failure;
}
inline Failure Logged(int level, Failure&& failure) {
  Log(level, failure);
  return std::move(failure);
}

}  // namespace Vell::StructuredLogging
