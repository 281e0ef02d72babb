// StructuredLogTarget: the base of the log targets that receive the program's structured
// messages (a level, a text and typed fields, logging/StructuredLogging.h) rather than
// rendered lines.
//
// The logging core hands a structured message to every attached target whose name
// begins with "StructuredLogTarget" and whose level and channel filters admit it. A
// target that keeps this base's name receives them under the plain name; kinds of
// structured targets may name themselves with a longer name that keeps the prefix.
// Plain log lines reach Write, which this base ignores.
//
// Thread-safety: WriteStructured is called on whatever thread logs, outside the logger's
// lock, possibly on several threads at once; derived targets serialise what they share.
// Derived destructors call Close first, which waits for deliveries in flight.
#pragma once

#include <string>

#include "base/StructuredFields.h"
#include "logging/LogTarget.h"
#include "logging/StructuredLogging.h"

namespace Vell {

class StructuredLogTarget : public LogTarget {
 public:
  // The name under which a target receives structured messages.
  const char* GetName() const override { return StructuredLogging::kStructuredTargetPrefix; }
  // Plain lines are not structured messages: nothing is written.
  bool Write(const Log::LogRecord&) override { return false; }
  void WriteStructured(int level, const std::string& message,
                       const StructuredLogging::FieldMap& fields) override = 0;
};

}  // namespace Vell
