// StructuredLogTarget: the log target that sends the program's structured log messages
// to the log collector service as JSON log records.
//
// Each structured message (logging/StructuredLogging.h) at or above the target's level
// becomes one record: "severity", "message", "rfc190Scope", "rfc460Hostname" and
// "rfc460Timestamp" in that order, then the message's fields under their own keys, then
// the global fields the message does not carry itself. Records are queued by severity
// in an event-sender worker (telemetry/HttpEventSender.h) with four buckets, so a full
// queue loses its least severe records first and each batch starts with the most severe
// ones; batches go to "<collectorUrl>/collector/v1/events/rfc470Logs". Plain log lines
// become records too when `sendPlainLines` is set (the text copies of structured
// messages, on the STR channel, never do). Nothing is reported: drops are silent.
//
// The target is named "StructuredLogTargetRemote", so the logging core delivers
// structured messages to it. The constructor attaches it; the owner calls Stop() to
// flush near the end of the process and then destroys it, which detaches it first.
//
// Thread-safety: Write and WriteStructured run on whatever thread logs, several at once;
// they use only the caller's data and the target's fixed configuration, and queue
// through the worker's lock. Stop may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "base/StructuredFields.h"
#include "http/HttpClient.h"
#include "logging/LogTarget.h"
#include "telemetry/HttpEventSender.h"

namespace Vell {

class StructuredLogTarget : public LogTarget {
 public:
  struct Options {
    // The dotted scope text, sent whole in every record.
    std::string scope;
    // Base URL of the log collector; empty sends nothing.
    std::string collectorUrl;
    std::string hostname = "127.0.0.1";
    bool sendPlainLines = false;
    HttpEventSender::Options senderOptions;
    // Fields added to every record that does not carry the key itself: `fields` under
    // their own keys, `typedFields` under their keys with the type suffix of their tag
    // ("_bool", "_int", "_float", "_str").
    StructuredLogging::FieldMap fields;
    StructuredLogging::FieldMap typedFields;
  };

  StructuredLogTarget(const Options& options, std::shared_ptr<HttpClient> client);
  ~StructuredLogTarget() override;

  const char* GetName() const override { return "StructuredLogTargetRemote"; }
  bool Write(const Log::LogRecord& record) override;
  void WriteStructured(int level, const std::string& message,
                       const StructuredLogging::FieldMap& fields) override;

  // Flush and stop: one more batch, then up to the flush time-out for pending requests.
  void Stop();

  // The worker, for observers of its queue.
  const HttpEventSender::Worker& GetWorker() const { return *worker_; }

 private:
  void Queue(int severity, const std::string& message, const StructuredLogging::FieldMap* fields);

  const Options options_;
  StructuredLogging::FieldMap globalFields_;
  std::unique_ptr<HttpEventSender::Worker> worker_;
};

}  // namespace Vell
