// TelemetryLogTarget: turns structured warnings and errors that name an error into
// telemetry Error events ("vellclient__Error__v4").
//
// Code anywhere reports a failure by writing a structured message whose fields include a
// non-empty "error_name_str" (a "{#error_name!}" template field, or a failure's field
// map). This target receives every structured message under the plain structured name
// ("StructuredLogTarget"), keeps those at WARN and ERROR that carry such a name, maps
// their fields onto the event's members ("errorName", "errorCode", "uri", "path",
// "durationMs", "productId", "patchlineId"; a few bookkeeping fields are dropped; any
// other field lands in "additionalFields", a compact JSON text) and queues the event
// through the telemetry object. Plain log lines are ignored.
//
// The target borrows the telemetry object, which must outlive it. The owner configures
// (and so attaches) it after construction and destroys it before the telemetry object;
// the destructor detaches it first.
//
// Thread-safety: WriteStructured runs on whatever thread logs, several at once; it uses
// only the message and the telemetry object, which is safe from any thread.
#pragma once

#include <string>

#include "base/StructuredFields.h"
#include "logging/LogTarget.h"

namespace Vell {

class Telemetry;

class TelemetryLogTarget : public LogTarget {
 public:
  explicit TelemetryLogTarget(Telemetry* telemetry) : telemetry_(telemetry) {}
  ~TelemetryLogTarget() override { Close(); }

  const char* GetName() const override;
  bool Write(const Log::LogRecord&) override { return false; }
  void WriteStructured(int level, const std::string& message,
                       const StructuredLogging::FieldMap& fields) override;

 private:
  Telemetry* telemetry_;
};

}  // namespace Vell
