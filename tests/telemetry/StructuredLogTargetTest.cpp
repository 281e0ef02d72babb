/*
 * Checks how structured log messages reach a target, and how the remote target turns them into
 * JSON records. The first test logs through the global logging calls into a small recording
 * target. The others run a remote target against a local collector: records pile up in the
 * target's queue, Stop sends them as one batch, and only then does a test read what the collector
 * received. Because the batch is formed at Stop, its order shows the severity buckets and not the
 * timing of the calls.
 */
#include "telemetry/StructuredLogTarget.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "logging/Log.h"
#include "logging/LogTarget.h"
#include "logging/StructuredLogging.h"
#include "tests/telemetry/Collector.h"

namespace Vell {
namespace {

// Keeps one string per structured message: level, formatted text and number of fields. Plain
// records are turned down in Write, so the plain line logged by the test leaves no trace in
// messages.
class CountingTarget : public LogTarget {
 public:
  // Close runs in this destructor's body, while messages and the overrides still exist. By the
  // time the base class destructor ran, both would be gone.
  ~CountingTarget() override { Close(); }
  const char* GetName() const override { return StructuredLogging::kStructuredTargetPrefix; }
  bool Write(const Log::LogRecord&) override { return false; }
  void WriteStructured(int level, const std::string& message,
                       const StructuredLogging::FieldMap& fields) override {
    CriticalSectionLock hold(lock_);
    messages.push_back(std::to_string(level) + " " + message + " " +
                       std::to_string(fields.size()));
  }
  std::vector<std::string> messages;
};

TEST(StructuredLogTarget, ReceivesStructuredMessagesUnderTheDefaultName) {
  CountingTarget target;
  EXPECT_STREQ(target.GetName(), "StructuredLogTarget");
  LogTargetSettings settings;
  settings.level = Log::GetLevel();
  target.Configure(settings);

  Log::Write(Log::ERROR, Log::Channel::DBG, "a plain line");
  StructuredLogging::Log(Log::ERROR, "Failed to prepare folder '{#path}'{#error_name!}",
                         std::string("/data"), "prepare_fail");
  StructuredLogging::Log(Log::OKAY, "below the target's level");
  // The leading 2 is the number of Log::ERROR and the trailing 2 counts the fields, path and
  // error_name. The placeholder with the exclamation mark adds its field but leaves no text in the
  // message. The plain line and the OKAY message are missing.
  EXPECT_EQ(target.messages,
            (std::vector<std::string>{"2 Failed to prepare folder '/data' 2"}));
}


using StructuredLogging::Field;
using StructuredLogging::FieldMap;
using Testing::Collector;
using Testing::MakeClient;
using Testing::ReceivedEvents;

constexpr uint64_t kMillisecond = 1'000'000;

// A target whose worker keeps every record queued until Stop, which sends them as one
// batch.
StructuredLogTarget::Options RemoteOptions(const Collector& collector) {
  StructuredLogTarget::Options options;
  options.scope = "live.dc1.blue.vell.launcher";
  options.collectorUrl = collector.Url();
  // Ten minutes, far longer than a test runs, so the interval never triggers a send before Stop
  // does.
  options.senderOptions.sendInterval = 600'000 * kMillisecond;
  options.senderOptions.backOffUnit = 10 * kMillisecond;
  options.senderOptions.flushTimeout = 5'000 * kMillisecond;
  return options;
}

// Reads a text member. One that is missing or of another kind gives a marker string, so a
// comparison fails with readable output instead of dereferencing null.
std::string Text(const BindingProperty& value, const char* name) {
  const std::string* text = value.Find(name).GetString(nullptr);
  return text != nullptr ? *text : "<not a text>";
}

TEST(RemoteStructuredLogTarget, WritesRecordsMemberByMemberAsStrictJson) {
  Collector collector;
  {
    StructuredLogTarget target(RemoteOptions(collector), MakeClient());
    EXPECT_STREQ(target.GetName(), "StructuredLogTargetRemote");
    FieldMap fields;
    fields["path_str"] = Field::Text("/data/\"quoted\"\n");
    fields["attempt_int"] = Field::Int(3);
    // Shares its name with the record's own message member. Neither replaces the other: the member
    // order expected below lists message twice, first the record's text and later this field.
    fields["message"] = Field::Text("a field of that name");
    fields["ratio_float"] = Field::Double(0.5);
    // JSON has no number for NaN or infinity. These two fields must still be present by name, with
    // an empty value.
    fields["nan_float"] = Field::Double(std::nan(""));
    fields["infinite_float"] = Field::Double(std::numeric_limits<double>::infinity());
    fields["huge_int"] = Field::UInt(0xFFFFFFFFFFFFFFFFull);
    fields["done_bool"] = Field::Bool(true);
    fields["odd"].tag = 42;  // a tag of no known kind
    fields["padding_str"] = Field::Text(std::string(1500, 'x'));  // past the gzip threshold
    StructuredLogging::Write(Log::ERROR, fields, "Failed to prepare folder");
    target.Stop();
  }
  ASSERT_EQ(collector.Count(), 1u);
  EXPECT_TRUE(Testing::IsGzipped(collector.Requests()[0]));
  // The order is checked on the request itself: five fixed members come first, then the fields in
  // the order they were added, which is not alphabetical.
  EXPECT_EQ(Testing::MemberOrderByPython(collector.Requests()),
            std::vector<std::string>{"severity,message,rfc190Scope,rfc460Hostname,rfc460Timestamp,"
                                     "path_str,attempt_int,message,ratio_float,nan_float,"
                                     "infinite_float,huge_int,done_bool,odd,padding_str"});
  const auto records = ReceivedEvents(collector);
  ASSERT_EQ(records.size(), 1u);
  const BindingProperty& record = records[0];
  EXPECT_EQ(Text(record, "severity"), "error");
  EXPECT_EQ(Text(record, "rfc190Scope"), "live.dc1.blue.vell.launcher");
  EXPECT_EQ(Text(record, "rfc460Hostname"), "127.0.0.1");
  EXPECT_EQ(Text(record, "path_str"), "/data/\"quoted\"\n");
  EXPECT_EQ(record.Find("attempt_int").GetInteger(0), 3);
  EXPECT_EQ(record.Find("ratio_float").GetFloat(0), 0.5);
  EXPECT_TRUE(record.Find("nan_float").IsEmpty());
  EXPECT_TRUE(record.Find("infinite_float").IsEmpty());
  EXPECT_TRUE(record.Find("odd").IsEmpty());
  // All 64 bits are set in 0xFFFFFFFFFFFFFFFF, so reading the value back as a signed integer gives
  // -1.
  EXPECT_EQ(record.Find("huge_int").GetInteger(0), -1);
  EXPECT_TRUE(record.Find("done_bool").GetBool(false));
}

TEST(RemoteStructuredLogTarget, QueuesBySeveritySoThatErrorsLeaveFirst) {
  Collector collector;
  {
    StructuredLogTarget target(RemoteOptions(collector), MakeClient());
    target.SetLevel(Log::OKAY);
    const FieldMap none{};
    // The least urgent records are queued first and in the greatest number, so plain arrival order
    // could not produce the expected result. Level 7 is expected to arrive as debug.
    for (int i = 0; i < 10; ++i) target.WriteStructured(7, "debug " + std::to_string(i), none);
    target.WriteStructured(Log::OKAY, "okay", none);
    target.WriteStructured(Log::WARN, "warn", none);
    target.WriteStructured(Log::ALWAYS, "always", none);
    target.WriteStructured(Log::ERROR, "error", none);
    target.Stop();
  }
  std::vector<std::string> order;
  for (const BindingProperty& record : ReceivedEvents(collector)) {
    order.push_back(Text(record, "severity") + " " + Text(record, "message"));
  }
  // Buckets leave as error, warn, info, debug. ALWAYS shares the info bucket with OKAY, and within
  // a bucket the order of the calls is kept: okay before always, debug 0 before debug 9.
  std::vector<std::string> expected = {"error error", "warn warn", "info okay", "info always"};
  for (int i = 0; i < 10; ++i) expected.push_back("debug debug " + std::to_string(i));
  EXPECT_EQ(order, expected);
}

TEST(RemoteStructuredLogTarget, AddsGlobalFieldsThatTheMessageDoesNotCarry) {
  Collector collector;
  {
    StructuredLogTarget::Options options = RemoteOptions(collector);
    options.fields["build"] = Field::Text("plain");
    options.fields["region_str"] = Field::Text("from fields");
    // Typed fields get a suffix for their kind, so region becomes region_str and meets the entry
    // of that name in fields. The typed value wins: the first record carries eu, not the text from
    // fields.
    options.typedFields["region"] = Field::Text("eu");
    options.typedFields["cores"] = Field::UInt(8);
    // With tag 0 the name gets no suffix, so the member is looked up as raw.
    options.typedFields["raw"].tag = 0;
    StructuredLogTarget target(options, MakeClient());
    target.WriteStructured(Log::WARN, "no fields", {});
    // The message's own region_str beats both global values, and us is expected.
    target.WriteStructured(Log::WARN, "own region", {{"region_str", Field::Text("us")}});
    target.Stop();
  }
  const auto records = ReceivedEvents(collector);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(Text(records[0], "build"), "plain");
  EXPECT_EQ(Text(records[0], "region_str"), "eu");
  EXPECT_EQ(records[0].Find("cores_int").GetInteger(0), 8);
  EXPECT_TRUE(records[0].Has("raw"));
  EXPECT_EQ(Text(records[1], "region_str"), "us");
  // The message's fields precede the global ones: region_str moves ahead of build because the
  // message brought it, and it is not repeated among the globals.
  EXPECT_EQ(Testing::MemberOrderByPython(collector.Requests())[1],
            "severity,message,rfc190Scope,rfc460Hostname,rfc460Timestamp,region_str,build,"
            "cores_int,raw");
}

TEST(RemoteStructuredLogTarget, SendsPlainLinesOnlyWhenAskedAndNeverTheStructuredCopies) {
  // Each pass has its own collector, so records of the first pass cannot show up in the second.
  for (bool sendPlainLines : {false, true}) {
    Collector collector;
    {
      StructuredLogTarget::Options options = RemoteOptions(collector);
      options.sendPlainLines = sendPlainLines;
      options.fields["build"] = Field::Text("b1");
      StructuredLogTarget target(options, MakeClient());
      LogTargetSettings settings;
      settings.level = Log::OKAY;
      // The pattern shapes plain lines only. With it, "plain 1" arrives as " ERROR| plain 1",
      // while the structured message keeps its bare text.
      settings.pattern = "#L| #M";
      target.Configure(settings);
      Log::Write(Log::ERROR, Log::Channel::GEN, "plain %d", 1);
      StructuredLogging::Log(Log::ERROR, "structured {#n}", 2);
      // The channel decides the severity of these two OKAY lines: XTR is expected as debug and GEN
      // as info. That is why the general line, written second, arrives first.
      target.Write(Log::MakeLogRecord(Log::OKAY, Log::Channel::XTR, "detail"));
      target.Write(Log::MakeLogRecord(Log::OKAY, Log::Channel::GEN, "general"));
      // Raised only now, so that the lines above pass and the WARN line below is dropped even
      // though Write is called directly.
      target.SetLevel(Log::ERROR);
      target.Write(Log::MakeLogRecord(Log::WARN, Log::Channel::GEN, "below the level"));
      target.Stop();
    }
    std::vector<std::string> seen;
    for (const BindingProperty& record : ReceivedEvents(collector)) {
      seen.push_back(Text(record, "severity") + " " + Text(record, "message") + " " + Text(record, "build"));
    }
    // Batches carry the error bucket first, then info, then debug.
    const std::vector<std::string> expected =
        sendPlainLines ? std::vector<std::string>{"error  ERROR| plain 1 b1", "error structured 2 b1",
                                                  "info   OKAY| general b1", "debug   OKAY| detail b1"}
                       : std::vector<std::string>{"error structured 2 b1"};
    EXPECT_EQ(seen, expected) << "sendPlainLines " << sendPlainLines;
  }
}

}  // namespace
}  // namespace Vell
