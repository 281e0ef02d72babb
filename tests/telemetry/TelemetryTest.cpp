/*
 * Runs Telemetry against a collector and checks what arrives there: which members an event has,
 * their values, and which events the settings hold back. SentEvents is the path for that. It
 * builds the object, lets a callback set it up and send, destroys it to force the flush, and only
 * then reads the collector. Checks that need no traffic, on the application name and on
 * IsEventEnabled, question a Telemetry object with an empty URL directly.
 */
#include "telemetry/Telemetry.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "binding/Json.h"
#include "logging/Log.h"
#include "logging/LogTarget.h"
#include "logging/StructuredLogging.h"
#include "tests/telemetry/Collector.h"

namespace Vell {
namespace {

using Stage = Telemetry::InstallFlowStage;
using Testing::Collector;
using Testing::MakeClient;
using Testing::ReceivedEvents;

using LocalSettings = MaybeType<Failure, BindingProperty>;

// Turns inline JSON into the settings value that the Telemetry constructor takes. The check on the
// parse does not end the test; it prints the JSON, so a typing mistake in a raw string shows up
// next to the text that caused it.
LocalSettings SettingsFromJson(const char* json) {
  BindingResult parsed = Json::Parse(json);
  EXPECT_TRUE(parsed.Succeeded()) << json;
  return BindingProperty(parsed);
}

// A successful result around a default-constructed property. Settings that could not be read are a
// Failure instead, and the disabled-events test expects a log line for those.
LocalSettings NoSettings() { return BindingProperty(); }

// The events that `send` makes a telemetry object queue; destroying the object flushes
// them to the collector.
std::vector<BindingProperty> SentEvents(const LocalSettings& settings,
                                        const std::function<void(Telemetry&)>& send) {
  // The collector is declared outside the inner block so that it outlives the telemetry object,
  // whose destructor still has events to deliver to it.
  Collector collector;
  {
    Telemetry telemetry("live.dc1.blue.vell.launcher", "1.2.3", "machine-1", collector.Url(),
                        MakeClient(), settings);
    send(telemetry);
  }
  // Reading starts after the block has ended, because queued events may not have arrived before
  // that. A wrong path is reported without stopping the test.
  for (const auto& request : collector.Requests()) EXPECT_EQ(request.target, "/collector/v2/events");
  return ReceivedEvents(collector);
}

// Gives back a marker for a member that yields no text, so that a comparison fails with readable
// output and no null pointer is dereferenced.
std::string Text(const BindingProperty& value, const char* name) {
  const std::string* text = value.Find(name).GetString(nullptr);
  return text != nullptr ? *text : "<not a text>";
}

// The names go into a set so that tests compare the complete membership in one step, whatever the
// order in the event: an unexpected extra member fails the comparison just as a missing one does.
std::set<std::string> MemberNames(const BindingProperty& value) {
  std::set<std::string> names;
  for (auto member = value.MembersBegin(); member != value.MembersEnd(); ++member) {
    names.insert(member->Name());
  }
  return names;
}

TEST(Telemetry, InstallFlowEventsCarryTheRunsIdentityAndTheirStage) {
  const auto events = SentEvents(NoSettings(), [](Telemetry& telemetry) {
    // Session id, upgrade flag and context are set before the first send, because the first event
    // is already expected to carry all three.
    telemetry.SetSessionId("session-1");
    telemetry.SetIsUpgrade(true);
    telemetry.SetContext({"Installer", "P", "L"});
    telemetry.SendInstallFlowEvent(Stage::clientInstalling);
    telemetry.SendInstallFlowEvent(Stage::elevationFailed);
    // Neither 13 nor -1 has a stage name. Both events are still expected to arrive, which makes
    // four in total, but without the stage member.
    telemetry.SendInstallFlowEvent(static_cast<Stage>(13));
    telemetry.SendInstallFlowEvent(static_cast<Stage>(-1));
  });
  // Fatal, because the lines below index up to events[3].
  ASSERT_EQ(events.size(), 4u);
  const BindingProperty& first = events[0];
  EXPECT_EQ(MemberNames(first), (std::set<std::string>{"vellclientMetadata", "stage", "sessionId",
                                                       "isUpgrade", "metadata"}));
  const BindingProperty& identity = first.Find("vellclientMetadata");
  EXPECT_EQ(MemberNames(identity),
            (std::set<std::string>{"appName", "version", "machineId", "os", "sessionId"}));
  EXPECT_EQ(Text(identity, "appName"), "Vell Client Launcher (Installer P.L Upgrade)");
  EXPECT_EQ(Text(identity, "version"), "1.2.3");
  EXPECT_EQ(Text(identity, "machineId"), "machine-1");
  EXPECT_EQ(Text(identity, "os"), "linux");
  EXPECT_EQ(Text(identity, "sessionId"), "session-1");
  EXPECT_EQ(Text(first, "stage"), "clientInstalling");
  EXPECT_EQ(Text(first, "sessionId"), "session-1");
  // The fallback is false, so the check cannot pass on the fallback alone.
  EXPECT_TRUE(first.Find("isUpgrade").GetBool(false));
  EXPECT_EQ(Text(first.Find("metadata"), "schema"), "vellclient__InstallFlow__v4");
  // The expected component equals the last dotted part of the first constructor argument in
  // SentEvents.
  EXPECT_EQ(Text(first.Find("metadata").Find("scope"), "component"), "launcher");

  EXPECT_EQ(Text(events[1], "stage"), "elevationFailed");
  for (size_t i : {2, 3}) {
    EXPECT_FALSE(events[i].Has("stage")) << i;
    EXPECT_EQ(Text(events[i], "sessionId"), "session-1") << i;
  }
}

TEST(Telemetry, AppNameNamesModuleProductAndUpgrade) {
  struct Case {
    // An empty optional means that SetContext is not called for the row. That differs from passing
    // a default Context: the first gives no parentheses even with the upgrade flag set, the second
    // gives "(Launcher)".
    std::optional<Telemetry::Context> context;
    bool upgrade;
    const char* appName;
  };
  // The rows pin how the suffix is put together. "P" and "L" are joined by a dot, and "P" without
  // a partner is left out, so that "Installer Upgrade" remains.
  const Case cases[] = {
      {std::nullopt, true, "Vell Client Launcher"},
      {Telemetry::Context{"Installer", "P", "L"}, true, "Vell Client Launcher (Installer P.L Upgrade)"},
      {Telemetry::Context{"Installer", "P", std::nullopt}, true, "Vell Client Launcher (Installer Upgrade)"},
      {Telemetry::Context{"Uninstaller", "P", "L"}, false, "Vell Client Launcher (Uninstaller P.L)"},
      {Telemetry::Context{}, false, "Vell Client Launcher (Launcher)"},
  };
  for (const Case& c : cases) {
    Telemetry telemetry("s", "1", "m", "", MakeClient(), NoSettings());
    telemetry.SetIsUpgrade(c.upgrade);
    if (c.context) telemetry.SetContext(*c.context);
    EXPECT_EQ(telemetry.GetAppName(), c.appName);
  }

  Telemetry telemetry("s", "1", "m", "", MakeClient(), NoSettings());
  telemetry.SetContext({"Installer", "P", "L"});
  // A second call replaces the earlier context as a whole. Were the two merged, "P" and "L" would
  // survive from the first call and show up in the name.
  telemetry.SetContext({"Agent", std::nullopt, std::nullopt});
  EXPECT_FALSE(telemetry.GetContext().productId.has_value());
  EXPECT_EQ(telemetry.GetAppName(), "Vell Client Launcher (Agent)");
}

// Keeps structured messages in memory, each with its level in front, so that a test can compare
// them as a complete list.
class StructuredCapture : public LogTarget {
 public:
  StructuredCapture() {
    LogTargetSettings settings;
    settings.level = Log::OKAY;
    Configure(settings);
  }
  // Closing is done in this destructor because messages and the overrides are still intact while
  // its body runs; in the base class's destructor they would already be gone.
  ~StructuredCapture() override { Close(); }
  const char* GetName() const override { return StructuredLogging::kStructuredTargetPrefix; }
  // Plain records are not kept; only WriteStructured adds to messages.
  bool Write(const Log::LogRecord&) override { return false; }
  void WriteStructured(int level, const std::string& message, const StructuredLogging::FieldMap&) override {
    CriticalSectionLock hold(lock_);
    messages.push_back(std::to_string(level) + " " + message);
  }
  std::vector<std::string> messages;
};

TEST(Telemetry, DisabledEventsListSwitchesOffExactlyTheSchemasItNames) {
  const std::vector<std::string> schemas = {Telemetry::kInstallFlowSchema, Telemetry::kPatchingStatsSchema,
                                            Telemetry::kTimeSampleSchema, Telemetry::kErrorSchema};
  struct Case {
    const char* name;
    LocalSettings settings;
    std::vector<bool> enabled;  // in the order of `schemas`
  };
  // A name must match exactly and stand in a list: other letter case or a bare string disables
  // nothing. Elements that are not text are skipped while the names after them still count. An
  // absent list or failed settings leave all four schemas enabled.
  const Case cases[] = {
      {"one name", SettingsFromJson(R"({"install":{"telemetry":{"ap":{"disabled_events":
           ["vellclient__InstallFlow__v4"]}}}})"),
       {false, true, true, true}},
      {"other letter case", SettingsFromJson(R"({"install":{"telemetry":{"ap":{"disabled_events":
           ["VELLCLIENT__installflow__v4"]}}}})"),
       {true, true, true, true}},
      {"a single string", SettingsFromJson(R"({"install":{"telemetry":{"ap":{"disabled_events":
           "vellclient__InstallFlow__v4"}}}})"),
       {true, true, true, true}},
      {"non-text elements", SettingsFromJson(R"({"install":{"telemetry":{"ap":{"disabled_events":
           [7, {"a":1}, "vellclient__Error__v4", "vellclient__TimeSample__v1"]}}}})"),
       {true, true, false, false}},
      {"no list", SettingsFromJson(R"({"install":{"telemetry":{}}})"), {true, true, true, true}},
      {"settings not read", LocalSettings(Failure(2, "Couldn't open file: local.yaml")), {true, true, true, true}},
  };
  for (const Case& c : cases) {
    // The capture exists before the Telemetry object, so a line logged as early as its constructor
    // is caught.
    StructuredCapture log;
    Telemetry telemetry("s", "1", "m", "", MakeClient(), c.settings);
    for (size_t i = 0; i < schemas.size(); ++i) {
      EXPECT_EQ(telemetry.IsEventEnabled(schemas[i]), c.enabled[i]) << c.name << ": " << schemas[i];
    }
    if (c.settings.Failed()) {
      // Comparing with a one-element list also checks that the failure is reported once, although
      // IsEventEnabled has been asked four times by now.
      EXPECT_EQ(log.messages, std::vector<std::string>{
                                  "0 Reading self-update install settings: Couldn't open file: local.yaml"});
    }
  }

  // The same switch seen from the sending side, with the settings of the first row: both install
  // flow events are held back and the time sample sent between them still goes out, leaving one
  // event of three.
  const auto events = SentEvents(cases[0].settings, [](Telemetry& telemetry) {
    telemetry.SendInstallFlowEvent(Stage::installerInitialized);
    telemetry.SendTimeSampleEvent({"corvane_loaded", 5});
    telemetry.SendInstallFlowEvent(Stage::installerClosed);
  });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Text(events[0].Find("metadata"), "schema"), "vellclient__TimeSample__v1");
}

TEST(Telemetry, PatchingStatsAndTimeSamplesCarryTheirMembers) {
  const auto events = SentEvents(NoSettings(), [](Telemetry& telemetry) {
    // The two empty optionals are phase and errorCode. They must be left out of the event
    // altogether, which the exact name set for patchingStats checks below.
    telemetry.SendPatchingStatsEvent({"https://cdn/manifest", 1234, "anvelo", "patch_update_completed",
                                      std::nullopt, std::nullopt});
    telemetry.SendPatchingStatsEvent({"https://cdn/manifest", 99, "anvelo", "patch_update_failed", "update",
                                      "UserCancelled:closed"});
    telemetry.SendTimeSampleEvent({"restart_after_update", 2000000});
  });
  // Events are expected in the order they were sent, so the index tells which call an event came
  // from.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(MemberNames(events[0]), (std::set<std::string>{"vellclientMetadata", "patchingStats", "metadata"}));
  const BindingProperty& succeeded = events[0].Find("patchingStats");
  EXPECT_EQ(MemberNames(succeeded), (std::set<std::string>{"manifestUrl", "duration", "installId", "category"}));
  EXPECT_EQ(succeeded.Find("duration").GetInteger(0), 1234);
  EXPECT_EQ(Text(events[0].Find("metadata"), "schema"), "vellclient__PatchingStats__v7");
  const BindingProperty& failed = events[1].Find("patchingStats");
  EXPECT_EQ(Text(failed, "category"), "patch_update_failed");
  EXPECT_EQ(Text(failed, "phase"), "update");
  EXPECT_EQ(Text(failed, "errorCode"), "UserCancelled:closed");

  EXPECT_EQ(MemberNames(events[2]),
            (std::set<std::string>{"vellclientMetadata", "phase", "durationUs", "metadata"}));
  EXPECT_EQ(Text(events[2], "phase"), "restart_after_update");
  EXPECT_EQ(events[2].Find("durationUs").GetInteger(0), 2000000);
  EXPECT_EQ(Text(events[2].Find("metadata"), "schema"), "vellclient__TimeSample__v1");
}

}  // namespace
}  // namespace Vell
