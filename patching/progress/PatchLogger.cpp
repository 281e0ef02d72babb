/*
 * Builds log and event records and passes them to a sink, which may be the program log or a chain
 * of prefix sinks. The failure and event forms first merge their own fields into the caller's map,
 * then call the sink directly on the same thread. A prefix sink rewrites the message and calls its
 * parent's sink, so a record climbs the chain one level at a time.
 */
#include "patching/progress/PatchLogger.h"

#include "logging/Log.h"

namespace Vell {

using StructuredLogging::Field;

void PatchLogger::ToProgramLog(int32_t level, FieldMap&, const std::string& message) {
  if (level < 0 || level > 3) return;
  const uint64_t channel = level == 0 ? ::Vell::Log::Channel::GEN : ::Vell::Log::Channel::DBG;
  ::Vell::Log::Write(level, channel, "%s", message.c_str());
}

void PatchLogger::PrefixSink::operator()(int32_t level, FieldMap& record_fields,
                                         const std::string& message) const {
  if (!parent) return;
  // Prefixes nest with the outermost logger's first: "A: " wrapped by "B: " turns "x" into "B: x"
  // here and then into "A: B: x" in the parent.
  const std::string prefixed = prefix + message;
  if (fields.empty()) {
    parent(level, record_fields, prefixed);
    return;
  }
  // Merged into a copy, so the added fields do not show up in the caller's map after the call.
  FieldMap merged = record_fields;
  for (const auto& [name, field] : fields) merged.emplace(name, field);  // record wins
  parent(level, merged, prefixed);
}

PatchLogger PatchLogger::WithPrefix(const PatchLogger& parent, std::string prefix,
                                    FieldMap fields) {
  // Without this test the new logger would hold a PrefixSink and report HasSink as true, though
  // nothing could come of its records.
  if (!parent.sink_) return PatchLogger();
  return PatchLogger(PrefixSink{std::move(fields), parent.sink_, std::move(prefix)},
                     parent.verbosity_);
}

void PatchLogger::Log(int32_t level, const Failure& failure, FieldMap fields) const {
  if (!sink_) return;
  for (const auto& [name, field] : failure.GetFields()) fields.insert_or_assign(name, field);
  const char* text = failure.GetMessage();
  sink_(level, fields, std::string(text ? text : ""));
}

void PatchLogger::LogVerbose1(const Failure& failure) const {
  // Gated here because Log itself does not look at the verbosity.
  if (verbosity_ < 1) return;
  Log(0, failure, FieldMap{StructuredLogging::MakeField<int32_t>(kVerbosityField, 1)});
}

void PatchLogger::LogEvent(int32_t level, int32_t event_verbosity, const std::string& event,
                           FieldMap fields, const std::string& message) const {
  fields.insert_or_assign(kEventField, Field::Text(event));
  // At 0 or below, a verbosity field the caller put in `fields` stays as it is.
  if (event_verbosity > 0) fields.insert_or_assign(kVerbosityField, Field::Int(event_verbosity));
  if (sink_) sink_(level, fields, message);
}

void PatchLogger::LogFailureEvent(int32_t level, int32_t event_verbosity,
                                  const std::string& event, const Failure& failure) const {
  // The message goes out as the failure holds it, as the failure form of Log sends it,
  // so one failure reads the same in a log line and in an event.
  const char* text = failure.GetMessage();
  LogEvent(level, event_verbosity, event, failure.GetFields(), std::string(text ? text : ""));
}

}  // namespace Vell
