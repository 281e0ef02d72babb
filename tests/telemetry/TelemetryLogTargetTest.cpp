/*
 * Checks how structured warnings and errors become telemetry error events. Messages go through the
 * global logging calls to a configured target, which hands events to the telemetry object it
 * points to; that object sends them to a local collector. The collector outlives both, and events
 * are read only after the inner scope has destroyed the target and then the telemetry object. Most
 * expectations compare the whole event as compact JSON, so an unexpected extra member fails a test
 * just as a missing one does.
 */
#include "telemetry/TelemetryLogTarget.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "binding/Json.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "telemetry/Telemetry.h"
#include "tests/telemetry/Collector.h"

namespace Vell {
namespace {

using StructuredLogging::Field;
using StructuredLogging::FieldMap;
using Testing::Collector;
using Testing::MakeClient;
using Testing::ReceivedEvents;

// One logging call as data: the arguments that ErrorEvents passes to StructuredLogging::Write.
struct Message {
  int level;
  std::string text;
  FieldMap fields;
};

// The events that the messages, logged while a telemetry object and its error-event
// target are set up, turn into. The target takes OKAY and up, so the level rules it
// applies itself are what count.
std::vector<BindingProperty> ErrorEvents(const std::vector<Message>& messages,
                                         const std::optional<Telemetry::Context>& context = std::nullopt,
                                         const char* settings = "{}") {
  Collector collector;
  {
    Telemetry telemetry("live.dc1", "1.2.3", "machine-1", collector.Url(), MakeClient(),
                        BindingProperty(Json::Parse(settings)));
    if (context) telemetry.SetContext(*context);
    // Declared after telemetry, so it is destroyed first and its pointer stays valid for its whole
    // life.
    TelemetryLogTarget target(&telemetry);
    EXPECT_STREQ(target.GetName(), "StructuredLogTarget");
    LogTargetSettings targetSettings;
    targetSettings.level = Log::OKAY;
    target.Configure(targetSettings);
    for (const Message& message : messages) {
      StructuredLogging::Write(message.level, message.fields, message.text);
    }
  }
  return ReceivedEvents(collector);
}

// The event as compact JSON without the two members every event carries.
std::string Essentials(BindingProperty event) {
  // Takes the event by value because it strips members. The schema and the platform are checked
  // here, before they are removed, so the expected strings need not repeat them.
  EXPECT_EQ(*event.Find("metadata").Find("schema").GetString(nullptr), "vellclient__Error__v4");
  EXPECT_EQ(*event.Find("vellclientMetadata").Find("os").GetString(nullptr), "linux");
  event.Remove("metadata");
  event.Remove("vellclientMetadata");
  return Json::Serialize(event);
}

TEST(TelemetryLogTarget, MapsTheMessageAndItsFieldsOntoAnErrorEvent) {
  // A tag of no known kind; its field is expected as null among the additional fields.
  Field odd;
  odd.tag = 42;
  struct Case {
    const char* name;
    Message message;
    std::optional<Telemetry::Context> context;
    const char* event;  // compact JSON, members in name order
  };
  // Fields with no member of their own are gathered in additionalFields, which is a string holding
  // JSON, hence the escaped quotes. When two fields map to one member the later one wins: code 7
  // then E7 gives E7, and u1 then u2 gives u2. A context replaces the message's product and
  // patchline only as a pair: with p2 and no patchline, p1 and l1 stay; with p2 and l2, both are
  // replaced. The module comes from the context in either case.
  const Case cases[] = {
      {"mapped fields only",
       {Log::ERROR, "M", {{"error_name_str", Field::Text("N")}, {"error_code_int", Field::Int(12)},
                          {"path_str", Field::Text("P")}}},
       std::nullopt,
       R"({"errorCode":"12","errorDescription":"M","errorName":"N","module":"Launcher","path":"P","severity":"Error"})"},
      {"one more field",
       {Log::ERROR, "M", {{"error_name_str", Field::Text("N")}, {"attempt_int", Field::Int(3)}}},
       std::nullopt,
       R"({"additionalFields":"{\"attempt_int\":3}","errorCode":"","errorDescription":"M","errorName":"N","module":"Launcher","severity":"Error"})"},
      {"dropped fields, last mapping wins, odd tags",
       {Log::WARN, "W", {{"event_type", Field::Text("launcher_error")}, {"event_subtype", Field::Text("x")},
                         {"description", Field::Text("d")}, {"failure_reason", Field::Text("r")},
                         {"error_name_str", Field::Text("N")}, {"error_code_int", Field::Int(7)},
                         {"error_code_str", Field::Text("E7")}, {"uri_str", Field::Text("u1")},
                         {"url_str", Field::Text("u2")}, {"duration_ms_float", Field::Double(1.5)},
                         {"odd", odd}, {"flag_bool", Field::Bool(false)}}},
       std::nullopt,
       R"({"additionalFields":"{\"flag_bool\":false,\"odd\":null}","durationMs":1.5,"errorCode":"E7","errorDescription":"W","errorName":"N","module":"Launcher","severity":"Warning","uri":"u2"})"},
      {"codes of other kinds show their display text",
       {Log::ERROR, "M", {{"error_name_str", Field::Text("N")}, {"error_code", Field::Double(2.5)},
                          {"duration_ms_int", Field::UInt(40)}}},
       std::nullopt,
       R"({"durationMs":40,"errorCode":"2.500000","errorDescription":"M","errorName":"N","module":"Launcher","severity":"Error"})"},
      {"product and patchline from the message",
       {Log::ERROR, "M", {{"error_name_str", Field::Text("N")}, {"productId_str", Field::Text("p1")},
                          {"patchlineId_str", Field::Text("l1")}}},
       Telemetry::Context{"Installer", "p2", std::nullopt},
       R"({"errorCode":"","errorDescription":"M","errorName":"N","module":"Installer","patchlineId":"l1","productId":"p1","severity":"Error"})"},
      {"product and patchline of the context replace them",
       {Log::ERROR, "M", {{"error_name_str", Field::Text("N")}, {"productId_str", Field::Text("p1")},
                          {"patchlineId_str", Field::Text("l1")}}},
       Telemetry::Context{"Installer", "p2", "l2"},
       R"({"errorCode":"","errorDescription":"M","errorName":"N","module":"Installer","patchlineId":"l2","productId":"p2","severity":"Error"})"},
  };
  // Each case gets its own collector and telemetry object through ErrorEvents, so a context set
  // for one does not carry over to the next.
  for (const Case& c : cases) {
    const auto events = ErrorEvents({c.message}, c.context);
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(Essentials(events[0]), c.event) << c.name;
  }
}

TEST(TelemetryLogTarget, IgnoresMessagesThatNameNoErrorOrAreNoWarningOrError) {
  const FieldMap named = {{"error_name_str", Field::Text("N")}};
  // The first three messages fail on the name: absent, empty, or an integer instead of a text.
  // ALWAYS and OKAY carry a proper name and pass the target's level, so it is the severity rule
  // that stops them. The last message proves that the setup does deliver.
  const auto events = ErrorEvents({
      {Log::WARN, "no name", {{"path_str", Field::Text("P")}}},
      {Log::WARN, "empty name", {{"error_name_str", Field::Text("")}}},
      {Log::ERROR, "name of another kind", {{"error_name_str", Field::Int(1)}}},
      {Log::ALWAYS, "always", named},
      {Log::OKAY, "okay", named},
      {Log::ERROR, "the one that counts", named},
  });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].Find("errorDescription").GetString(nullptr), "the one that counts");

  // Disabling goes by the schema name of the event. The same kind of message gave an event above,
  // so the empty result comes from this setting.
  const char* disabled = R"({"install":{"telemetry":{"ap":{"disabled_events":["vellclient__Error__v4"]}}}})";
  EXPECT_TRUE(ErrorEvents({{Log::ERROR, "M", named}}, std::nullopt, disabled).empty());
}

TEST(TelemetryLogTarget, ReportsFailuresThatNameTheirEvent) {
  Collector collector;
  {
    Telemetry telemetry("live", "1", "m", collector.Url(), MakeClient(), BindingProperty());
    TelemetryLogTarget target(&telemetry);
    LogTargetSettings settings;
    settings.level = Log::GetLevel();
    target.Configure(settings);
    // Goes through the formatting call, so the fields are named from the placeholders and their
    // kinds: path becomes path_str and error_name becomes error_name_str, which the target then
    // maps.
    StructuredLogging::Log(Log::ERROR, Failure(5, "Failed to prepare folder '{#path}'{#error_name!}{#event_type!}",
                                               std::string("/data"), "prepare_fail", "launcher_error"));
  }
  const auto received = ReceivedEvents(collector);
  ASSERT_EQ(received.size(), 1u);
  // The failure's code 5 lands in additionalFields as failureCode_int and leaves errorCode empty.
  // The event type is kept here because it arrives as event_type_str; the name dropped in the
  // mapping test is event_type, without the suffix.
  EXPECT_EQ(Essentials(received[0]),
            R"({"additionalFields":"{\"event_type_str\":\"launcher_error\",\"failureCode_int\":5}",)"
            R"("errorCode":"","errorDescription":"Failed to prepare folder '/data'","errorName":"prepare_fail",)"
            R"("module":"Launcher","path":"/data","severity":"Error"})");
}

}  // namespace
}  // namespace Vell
