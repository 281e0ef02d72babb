/*
 * Turns structured WARN and ERROR messages that name an error into Error events. A table routes
 * the message's fields to payload members, drops them or leaves them to be gathered as extras;
 * Telemetry then supplies identity and context and queues the result. The context is applied last,
 * so its product and patchline win over those in the message.
 */
#include "telemetry/TelemetryLogTarget.h"

#include "binding/BindingProperty.h"
#include "binding/Json.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "telemetry/Telemetry.h"

namespace Vell {
namespace {

using StructuredLogging::Field;

// Where a message field goes in the Error event: a member name, nullptr for fields that
// are dropped; fields not listed go to "additionalFields".
struct FieldRoute {
  const char* key;
  const char* member;
};

// Keys that share a member overwrite each other: when a message carries both "error_code" and
// "error_code_str", the one later in the map's order wins.
constexpr FieldRoute kRoutes[] = {
    {"event_type", nullptr},         {"event_subtype", nullptr},
    {"description", nullptr},        {"failure_reason", nullptr},
    {"error_name_str", "errorName"}, {"error_code", "errorCode"},
    {"error_code_int", "errorCode"}, {"error_code_str", "errorCode"},
    {"uri_str", "uri"},              {"url_str", "uri"},
    {"path_str", "path"},            {"duration_ms_int", "durationMs"},
    {"duration_ms_float", "durationMs"}, {"productId_str", "productId"},
    {"patchlineId_str", "patchlineId"},
};

const FieldRoute* FindRoute(const std::string& key) {
  for (const FieldRoute& route : kRoutes) {
    if (key == route.key) return &route;
  }
  // No route sends the field to "additionalFields", unlike a route with a null member, which drops
  // it.
  return nullptr;
}

void SetFieldValue(BindingProperty& target, const Field& field) {
  switch (field.tag) {
    case Field::kBool:
      target = field.AsBool();
      break;
    case Field::kInt:
      target = field.AsInt();
      break;
    case Field::kUInt:
      target = field.AsUInt();
      break;
    case Field::kDouble:
      target = field.AsDouble();
      break;
    case Field::kText:
      target = field.text;
      break;
    default:
      target.Reset();
      break;
  }
}

}  // namespace

const char* TelemetryLogTarget::GetName() const { return StructuredLogging::kStructuredTargetPrefix; }

void TelemetryLogTarget::WriteStructured(int level, const std::string& message,
                                         const StructuredLogging::FieldMap& fields) {
  if (level != Log::WARN && level != Log::ERROR) return;
  const auto name = fields.find("error_name_str");
  if (name == fields.end() || name->second.text.empty()) return;

  BindingProperty payload;
  payload["errorDescription"] = message;
  payload["errorCode"] = "";
  payload["severity"] = level == Log::ERROR ? "Error" : "Warning";
  BindingProperty additional;
  for (const auto& [key, field] : fields) {
    const FieldRoute* route = FindRoute(key);
    if (route == nullptr) {
      SetFieldValue(additional[key], field);
    } else if (route->member != nullptr) {
      SetFieldValue(payload[route->member], field);
    }
  }
  // The code may have been routed here as a number; the event carries it as text either way, and
  // as the empty preset when no field supplied one.
  BindingProperty& code = payload["errorCode"];
  code = code.ToString();
  // Sent as one JSON text, not as a nested structure, and left out when nothing was gathered.
  if (!additional.IsEmpty()) payload["additionalFields"] = Json::Serialize(additional);

  if (!telemetry_->IsEventEnabled(Telemetry::kErrorSchema)) return;
  telemetry_->AddMetadata(payload);
  // A single copy keeps module, product and patchline consistent even if SetContext runs on
  // another thread meanwhile.
  const Telemetry::Context context = telemetry_->GetContext();
  payload["module"] = context.module;
  // Unless both ids are known, values routed from the message stay.
  if (context.productId && context.patchlineId) {
    payload["productId"] = *context.productId;
    payload["patchlineId"] = *context.patchlineId;
  }
  telemetry_->EnqueueEvent(Telemetry::kErrorSchema, payload);
}

}  // namespace Vell
