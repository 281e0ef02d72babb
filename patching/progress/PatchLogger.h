// PatchLogger: the handle through which the patcher reports log lines and progress events.
//
// A logger is a small value: a sink and a verbosity. Every call builds one record
// (level, field map, message) and hands it to the sink on the calling thread; what
// happens next is the sink's business: the default sink writes the message to the
// program log, a prefix sink puts a prefix in front and passes the record up to its
// parent's sink, and the progress event registry reads the record's "event" field. A
// logger without a sink swallows every call.
//
// Levels are those of the program log: 0 OKAY, 1 WARN, 2 ERROR, 3 ALWAYS. The verbosity
// is the highest detail level the owner wants: the gated calls produce nothing above it.
// Records that need a detail level to be shown carry it in the signed field
// "verbosity_int"; event records carry their name in the text field "event".
//
// Messages are `{name}` templates (base/MessageTemplate.h): each named group's
// argument also becomes a field of the record. Where a call takes either a template or a
// ready message, a `const char*` is a template and a std::string is taken as it stands.
//
// Each patcher object keeps its own copy; copies share only what the sink captures.
// Patcher threads log through copies of one logger at once, so every sink must be safe to
// call from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/Failure.h"
#include "base/MessageTemplate.h"
#include "base/StructuredFields.h"

namespace Vell {

class PatchLogger {
 public:
  using FieldMap = StructuredLogging::FieldMap;
  // Receives every record. The field map is the record's own; a sink may read it or
  // pass it on.
  using Sink = std::function<void(int32_t level, FieldMap& fields, const std::string& message)>;

  // The record fields that the logger itself writes.
  static constexpr const char kEventField[] = "event";
  static constexpr const char kVerbosityField[] = "verbosity_int";

  // The sink of a logger made by WithPrefix: puts `prefix` directly in front of each
  // message (the prefix carries its own separator, as in "Repair: "), adds `fields` that
  // the record does not hold already, and hands the record to `parent`.
  struct PrefixSink {
    FieldMap fields;
    Sink parent;
    std::string prefix;

    void operator()(int32_t level, FieldMap& record_fields, const std::string& message) const;
  };

  // The empty logger: no sink, verbosity 0.
  PatchLogger() = default;
  // A logger that writes to the program log (ToProgramLog).
  explicit PatchLogger(int32_t verbosity) : sink_(&PatchLogger::ToProgramLog), verbosity_(verbosity) {}
  PatchLogger(Sink sink, int32_t verbosity) : sink_(std::move(sink)), verbosity_(verbosity) {}

  // A logger that reports through `parent` with `prefix` in front of every message and
  // `fields` added to every record. A parent without a sink gives the empty logger.
  static PatchLogger WithPrefix(const PatchLogger& parent, std::string prefix,
                                FieldMap fields = {});

  const Sink& GetSink() const { return sink_; }
  bool HasSink() const { return static_cast<bool>(sink_); }
  int32_t GetVerbosity() const { return verbosity_; }

  // The default sink: the message goes to the program log, level 0 as OKAY on channel
  // GEN, levels 1 to 3 as WARN, ERROR and ALWAYS on channel DBG; the fields are not
  // written, and other levels write nothing.
  static void ToProgramLog(int32_t level, FieldMap& fields, const std::string& message);

  // Sends the rendered template with its fields added to `fields` (the template's win).
  // Nothing is formatted when there is no sink.
  template <typename... Args>
  void Log(int32_t level, FieldMap fields, const char* text, const Args&... args) const {
    if (!sink_) return;
    const std::string message = StructuredLogging::RenderTemplate(fields, text, args...);
    sink_(level, fields, message);
  }
  // A level 0 line.
  template <typename... Args>
  void Info(const char* text, const Args&... args) const {
    Log(0, FieldMap(), text, args...);
  }
  // Level 0 lines made only when the verbosity is at least 1 (2), marked with
  // "verbosity_int" = 1 (2).
  template <typename... Args>
  void LogVerbose1(const char* text, const Args&... args) const {
    LogDetail(1, text, args...);
  }
  template <typename... Args>
  void LogVerbose2(const char* text, const Args&... args) const {
    LogDetail(2, text, args...);
  }

  // Sends `failure`'s message with its fields added to `fields` (the failure's win).
  void Log(int32_t level, const Failure& failure, FieldMap fields = {}) const;
  // A failure the caller gets over: Log at level 1.
  void Warn(const Failure& failure) const { Log(1, failure); }
  // A failure shown only from verbosity 1: Log at level 0 with "verbosity_int" = 1.
  void LogVerbose1(const Failure& failure) const;

  // Sends an event record: `fields` plus "event" = `event` and, when `event_verbosity` is
  // above 0, "verbosity_int" = `event_verbosity`; both replace caller fields of those
  // names. The sink always gets the record: whoever reads events decides what to show.
  void LogEvent(int32_t level, int32_t event_verbosity, const std::string& event,
                FieldMap fields, const std::string& message) const;
  // An event whose message and further fields come from a template. The template is
  // rendered even without a sink.
  template <typename... Args>
  void LogEvent(int32_t level, int32_t event_verbosity, const std::string& event,
                FieldMap fields, const char* text, const Args&... args) const {
    const std::string message = StructuredLogging::RenderTemplate(fields, text, args...);
    LogEvent(level, event_verbosity, event, std::move(fields), message);
  }
  // A level 0 event of verbosity 2 from a template. (The template's type is deduced so
  // that a braced `{}` meant as the field map of the ready-made form below cannot be
  // taken for a null template.)
  template <typename Text, typename... Args>
    requires std::is_convertible_v<const Text&, const char*>
  void LogEvent(const std::string& event, const Text& text, const Args&... args) const {
    LogEvent(0, 2, event, FieldMap(), static_cast<const char*>(text), args...);
  }
  // A ready-made event at level 0 and event verbosity 1.
  void LogEvent(const std::string& event, FieldMap fields, const std::string& message) const {
    LogEvent(0, 1, event, std::move(fields), message);
  }
  // An event made from a failure: its fields and its message.
  void LogFailureEvent(int32_t level, int32_t event_verbosity, const std::string& event,
                       const Failure& failure) const;

 private:
  template <typename... Args>
  void LogDetail(int32_t detail, const char* text, const Args&... args) const {
    if (verbosity_ < detail || !sink_) return;
    Log(0, FieldMap{StructuredLogging::MakeField<int32_t>(kVerbosityField, detail)}, text, args...);
  }

  Sink sink_;
  int32_t verbosity_ = 0;
};

}  // namespace Vell
