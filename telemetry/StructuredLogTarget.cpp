#include "telemetry/StructuredLogTarget.h"

#include <utility>

#include "binding/JsonWriter.h"
#include "logging/LinePattern.h"
#include "logging/Log.h"
#include "telemetry/TimestampText.h"

namespace Vell {
namespace {

using StructuredLogging::Field;
using StructuredLogging::FieldMap;

constexpr const char* kSeverityTexts[] = {"debug", "info", "warn", "error"};

// The bucket and "severity" index of a level: debug 0, info 1, warn 2, error 3.
int SeverityOf(int level) {
  switch (level) {
    case Log::OKAY:
    case Log::ALWAYS:
      return 1;
    case Log::WARN:
      return 2;
    case Log::ERROR:
      return 3;
    default:
      return 0;
  }
}

void WriteField(JsonWriter& writer, const std::string& key, const Field& field) {
  writer.MemberKey(key);
  switch (field.tag) {
    case Field::kBool:
      writer.Bool(field.AsBool());
      break;
    case Field::kInt:
    case Field::kUInt:
      // The collector reads signed 64-bit numbers: an unsigned value past their range
      // arrives as its signed reading.
      writer.Signed(field.AsInt());
      break;
    case Field::kDouble:
      writer.Float(field.AsDouble());  // null when not finite
      break;
    case Field::kText:
      writer.String(field.text);
      break;
    default:
      // A key always gets a value: without one the whole batch would be invalid JSON.
      writer.Null();
      break;
  }
}

}  // namespace

StructuredLogTarget::StructuredLogTarget(const Options& options, std::shared_ptr<HttpClient> client)
    : options_(options) {
  SetPattern("#M");
  globalFields_ = options_.fields;
  for (const auto& [key, field] : options_.typedFields) {
    globalFields_.insert_or_assign(key + StructuredLogging::TypeSuffix(field.tag), field);
  }
  worker_ = std::make_unique<HttpEventSender::Worker>(
      options_.senderOptions,
      options_.collectorUrl.empty()
          ? std::string()
          : JoinCollectorUrl(options_.collectorUrl, "collector/v1/events/rfc470Logs"),
      std::move(client), std::make_unique<HttpEventSender::JsonArrayFormatter>(), 4);
  Attach();
}

StructuredLogTarget::~StructuredLogTarget() {
  // No message may reach the worker once it is gone.
  Close();
  worker_.reset();
}

void StructuredLogTarget::Stop() { worker_->RequestStop(); }

void StructuredLogTarget::WriteStructured(int level, const std::string& message,
                                          const FieldMap& fields) {
  if (level < GetLevel()) return;
  Queue(SeverityOf(level), message, &fields);
}

bool StructuredLogTarget::Write(const Log::LogRecord& record) {
  if (!options_.sendPlainLines || (record.channels & Log::GetStructuredChannel()) != 0 ||
      record.level < GetLevel()) {
    return false;
  }
  char line[Log::kLineBufferSize];
  const size_t length = Log::ExpandLinePattern(line, sizeof line, GetPattern(record), record);
  const std::string message(line, length > 0 ? length - 1 : 0);
  int severity = SeverityOf(record.level);
  if (record.level == Log::OKAY && (record.channels & Log::Channel::XTR) != 0) severity = 0;
  Queue(severity, message, nullptr);
  return true;
}

void StructuredLogTarget::Queue(int severity, const std::string& message, const FieldMap* fields) {
  JsonWriter writer(nullptr);
  writer.BeginStructure(0);
  writer.MemberKey("severity");
  writer.String(kSeverityTexts[severity]);
  writer.MemberKey("message");
  writer.String(message);
  writer.MemberKey("rfc190Scope");
  writer.String(options_.scope);
  writer.MemberKey("rfc460Hostname");
  writer.String(options_.hostname);
  writer.MemberKey("rfc460Timestamp");
  writer.String(CurrentTimestampText());
  if (fields != nullptr) {
    for (const auto& [key, field] : *fields) WriteField(writer, key, field);
  }
  // Global fields fill in what the message does not say itself.
  for (const auto& [key, field] : globalFields_) {
    if (fields == nullptr || !fields->contains(key)) WriteField(writer, key, field);
  }
  writer.EndStructure();
  worker_->Enqueue(QueueableText(writer.TakeText()), static_cast<uint32_t>(severity));
}

}  // namespace Vell
