/*
 * Checks the registry that sits between the run's logger and the caller's: a record whose "event"
 * field is text goes to the handler registered for that name, and readable records go on
 * downstream. The tests emit through the logger that Create returns, then compare what the
 * handlers kept with what the recording sink received. Forwarding depends on the message text, on
 * the type of the "event" field and on the caller's verbosity. Fields that cannot be read turn an
 * event into a warning downstream, and a downstream without a sink loses both.
 */
#include "patching/progress/EventRegistry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/RecordingPatchSink.h"

namespace Vell::PatchProgress {
namespace {

using StructuredLogging::Field;
using StructuredLogging::FieldMap;
using Testing::LoggedRecord;
using Testing::RecordingSink;

// A registry between a recording downstream and the run's logger, with handlers that keep
// what they receive.
struct RegistryFixture {
  // The handlers capture `this`, so the fixture has to stay at one address for as long as events
  // are emitted; the tests keep it as a local.
  explicit RegistryFixture(int32_t downstream_verbosity) {
    EventRegistry::Created created = EventRegistry::Create(downstream.MakeLogger(downstream_verbosity));
    registry = std::move(created.registry);
    logger = created.logger;
    registry->Register<SliceWrittenEvent>(
        EventNames::kSliceWritten, SliceWrittenEvent::Fields(),
        [this](SliceWrittenEvent e, const std::string&) { slices.push_back(e.size); });
    registry->Register<RangeRequestStartedEvent>(
        EventNames::kRangeRequestStarted, RangeRequestStartedEvent::Fields(),
        [this](RangeRequestStartedEvent e, const std::string&) { ranges.push_back(e); });
    registry->Register<FileChunkingCompletedEvent>(
        EventNames::kFileChunkingCompleted, FileChunkingCompletedEvent::Fields(),
        [this](FileChunkingCompletedEvent, const std::string&) { ++files_chunked; });
  }

  // Calls the sink directly at level 0, so the fields and the message arrive as the test wrote
  // them, with no template rendered and no "event" or "verbosity_int" added on the way.
  void Emit(FieldMap fields, const std::string& message) {
    logger.GetSink()(0, fields, message);
  }

  // Declared first, so it exists before the registry and logger built on it and is destroyed after
  // them.
  RecordingSink downstream;
  std::unique_ptr<EventRegistry> registry;
  PatchLogger logger;
  std::vector<uint64_t> slices;
  std::vector<RangeRequestStartedEvent> ranges;
  int files_chunked = 0;
};

TEST(EventRegistry, CreatedLoggerReportsEveryDetailLevel) {
  RegistryFixture f(0);
  // The caller's verbosity is 0, yet the logger reports 2. Components that ask before logging
  // details must still send them, because handlers need those events; the caller's verbosity is
  // applied later, when the registry forwards.
  EXPECT_EQ(f.logger.GetVerbosity(), 2);
  EXPECT_TRUE(f.logger.HasSink());
}

TEST(EventRegistry, EventReachesHandlerAndOnlyRecordsWithTextGoOn) {
  RegistryFixture f(0);
  f.Emit({{"event", Field::Text("executor.slice_written")}, {"size", Field::UInt(4096)}},
         "Slice written");
  // With no text the record stops at the registry, but the handler still gets its 10 bytes.
  f.Emit({{"event", Field::Text("executor.slice_written")}, {"size", Field::UInt(10)}}, "");
  // Unregistered names (a failed request, say) are consumed the same way when silent.
  f.Emit({{"event", Field::Text("downloader.range_request_failed")}, {"id", Field::UInt(1)}}, "");
  // No handler has this name here, and the text alone is enough for the record to go on.
  f.Emit({{"event", Field::Text("downloader.range_request_failed")}}, "Range failed");
  // An "event" that is not text is no event: the record is forwarded even without text.
  f.Emit({{"event", Field::UInt(7)}, {"size", Field::UInt(1)}}, "");

  // Both slice events were handled, the silent one included: forwarding does not decide whether a
  // handler runs.
  EXPECT_EQ(f.slices, (std::vector<uint64_t>{4096, 10}));
  auto records = f.downstream.Records();
  // Five records went in. The two with text and the one with a numeric "event" come out, in the
  // order they were emitted.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "Slice written");
  EXPECT_EQ(records[0].Find("size")->AsUInt(), 4096u);
  EXPECT_EQ(records[1].message, "Range failed");
  EXPECT_EQ(records[2].message, "");
}

TEST(EventRegistry, ForwardsOnlyRecordsWithinTheCallersVerbosity) {
  struct Case {
    const char* name;
    FieldMap gate;  // what the record carries as "verbosity_int"
    int32_t needed; // the lowest caller verbosity that lets it through
  };
  // A missing gate counts as 0, so a caller at -1 does not get the line. Only the signed type is
  // read as a gate, which is why UInt(2) also counts as 0. The value is cut to 32 bits:
  // 0x100000001 becomes 1, so verbosity 0 stops it and verbosity 1 lets it through.
  const Case cases[] = {
      {"absent", {}, 0},
      {"one", {{"verbosity_int", Field::Int(1)}}, 1},
      {"two", {{"verbosity_int", Field::Int(2)}}, 2},
      {"negative", {{"verbosity_int", Field::Int(-1)}}, -1},
      {"unsigned is ignored", {{"verbosity_int", Field::UInt(2)}}, 0},
      {"low 32 bits", {{"verbosity_int", Field::Int(0x100000001LL)}}, 1},
  };
  for (const Case& c : cases) {
    // Verbosity -1 is what tells the "negative" case from the "absent" one; from 0 upwards both
    // pass.
    for (int32_t verbosity : {-1, 0, 1, 2}) {
      RegistryFixture f(verbosity);
      f.Emit(c.gate, "line");
      EXPECT_EQ(f.downstream.Records().size(), verbosity >= c.needed ? 1u : 0u)
          << c.name << " at verbosity " << verbosity;
    }
  }
}

TEST(EventRegistry, LinesGatedByTheirLoggerPassWithinTheCallersVerbosity) {
  for (int32_t verbosity : {0, 1, 2}) {
    // The run's logger is at verbosity 2 whatever the caller's is, so both lines below reach the
    // registry and are filtered there by their "verbosity_int".
    RegistryFixture f(verbosity);
    f.logger.Log(0, {StructuredLogging::MakeField<int>("verbosity_int", 2)}, "Retrying {path}",
                 std::string("C:/a"));
    f.logger.LogVerbose1("Opened {path}", std::string("C:/b"));

    std::vector<std::string> messages;
    for (const LoggedRecord& record : f.downstream.Records()) messages.push_back(record.message);
    // Built in the order of the calls. At verbosity 1, for example, the line gated at 2 is held
    // back and only "Opened C:/b" remains.
    std::vector<std::string> expected;
    if (verbosity >= 2) expected.push_back("Retrying C:/a");
    if (verbosity >= 1) expected.push_back("Opened C:/b");
    EXPECT_EQ(messages, expected) << verbosity;
  }
}

TEST(EventRegistry, MistypedFieldDropsEventWithOneWarning) {
  struct Case {
    FieldMap fields;
    const char* field;
  };
  // The type has to match, not just the value: Int(5) would fit an unsigned size but is refused
  // because it is signed. Each case has one bad field, so the warning can name it.
  const Case cases[] = {
      {{{"event", Field::Text("executor.slice_written")}, {"size", Field::Int(5)}}, "size"},
      {{{"event", Field::Text("downloader.range_request_started")},
        {"url", Field::UInt(80)}},
       "url"},
      {{{"event", Field::Text("downloader.range_request_started")},
        {"id", Field::Text("7")}},
       "id"},
  };
  for (const Case& c : cases) {
    RegistryFixture f(0);
    // The empty message keeps the record itself from being forwarded, which leaves the warning as
    // the single record downstream.
    f.Emit(c.fields, "");
    EXPECT_TRUE(f.slices.empty());
    EXPECT_TRUE(f.ranges.empty());

    auto records = f.downstream.Records();
    ASSERT_EQ(records.size(), 1u) << c.field;
    const LoggedRecord& warning = records[0];
    const std::string event = c.fields.at("event").text;
    EXPECT_EQ(warning.level, 1);
    EXPECT_EQ(warning.message, "Failed to deserialize event of type " + event +
                                   ": Error deserializing field " + c.field +
                                   ": Incompatible value type");
    EXPECT_EQ(warning.Find("field")->text, c.field);
    EXPECT_EQ(warning.Find("event")->text, event);
    // The deserialization failure has no code, so the warning carries no code field either.
    EXPECT_EQ(warning.Find("failureCode_int"), nullptr);
  }
}

TEST(EventRegistry, MissingFieldsStayZeroAndExtraFieldsAreSkipped) {
  RegistryFixture f(0);
  f.Emit({{"event", Field::Text("downloader.range_request_started")}}, "");
  // The negative size would be refused on a slice event. It passes here because a field the event
  // does not declare is skipped without a look at its type.
  f.Emit({{"event", Field::Text("rechunker.file_chunking_completed")},
          {"verbosity_int", Field::Int(2)},
          {"size", Field::Int(-3)},
          {"path", Field::Text("a")}},
         "");
  f.Emit({{"event", Field::Text("downloader.range_request_started")},
          {"id", Field::UInt(3)},
          {"size", Field::UInt(60)},
          {"url", Field::Text("https://cdn/b")},
          {"attempt", Field::Int(2)}},
         "");

  ASSERT_EQ(f.ranges.size(), 2u);
  EXPECT_EQ(f.ranges[0].id, 0u);
  EXPECT_EQ(f.ranges[0].size, 0u);
  EXPECT_EQ(f.ranges[0].url, "");
  EXPECT_EQ(f.ranges[1].id, 3u);
  EXPECT_EQ(f.ranges[1].size, 60u);
  EXPECT_EQ(f.ranges[1].url, "https://cdn/b");
  EXPECT_EQ(f.files_chunked, 1);
  // Nothing downstream means that neither the missing nor the extra fields caused a warning.
  EXPECT_TRUE(f.downstream.Records().empty());
}

TEST(EventRegistry, DownstreamWithoutSinkDropsWarningsAndRecords) {
  EventRegistry::Created created = EventRegistry::Create(PatchLogger());
  int calls = 0;
  created.registry->Register<SliceWrittenEvent>(
      EventNames::kSliceWritten, SliceWrittenEvent::Fields(),
      [&calls](SliceWrittenEvent, const std::string&) { ++calls; });
  // Signed instead of unsigned, so the event is dropped before the handler. Its warning and its
  // text "bad" then have no sink to go to, and the call must still return normally.
  FieldMap bad{{"event", Field::Text("executor.slice_written")}, {"size", Field::Int(1)}};
  created.logger.GetSink()(0, bad, "bad");
  created.logger.LogEvent(0, 0, "executor.slice_written", {{"size", Field::UInt(1)}}, "good");
  // Only the well-formed event counts; a missing downstream sink does not keep it from its
  // handler.
  EXPECT_EQ(calls, 1);
  // A name without a registration gives an empty dispatcher.
  EXPECT_FALSE(created.registry->GetDispatcher("executor.execute_file_plan"));
}

}  // namespace
}  // namespace Vell::PatchProgress
