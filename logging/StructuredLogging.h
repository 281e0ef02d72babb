// Structured log messages: a level, a text and a map of typed fields.
//
// StructuredLogging::Write sends a message two ways: its text goes through the ordinary
// logger (logging/Log.h) on the channel STR, so it lands in the log file like any line;
// the whole message, fields included, goes to every attached target whose name begins
// with "StructuredLogTarget" and whose filters admit it (the telemetry targets). A
// message whose field "verbosity_int" is above 0 also carries the channel XTR, which is
// muted by default, so detail messages stay out of the text log.
//
// The typed front end renders a `{name}` template (logging/MessageTemplate.h) and writes
// the result:
//
//   StructuredLogging::Log(Log::OKAY, "Deleted old launcher at {path}", path);
//
// Failures log themselves the same way (Failure::Log, Failure::Logged in base/Failure.h).
//
// Thread-safety: any thread may write. Structured targets are called on the writing
// thread, outside the logger's lock, so they must accept calls from several threads at
// once; detaching a target (Close, Detach) waits for the deliveries in flight, after which
// it may be destroyed.
#pragma once

#include <string>

#include "logging/MessageTemplate.h"
#include "logging/StructuredFields.h"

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

}  // namespace Vell::StructuredLogging
