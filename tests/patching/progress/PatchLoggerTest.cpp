/*
 * Checks how a logger turns its calls into records of level, fields and message for its sink.
 * Events, failures, templates and plain lines each add fields, and most tests settle which source
 * wins when two give the same name. Child loggers put a prefix and default fields on top of their
 * parent's. The verbosity holds back the detail lines, while events pass whatever verbosity they
 * carry. The last test covers the sink that writes to the program's own log.
 */
#include "patching/progress/PatchLogger.h"

#include <gtest/gtest.h>

#include <string>

#include "logging/Log.h"
#include "tests/logging/RecordingTarget.h"
#include "tests/support/RecordingPatchSink.h"

namespace Vell {
namespace {

using StructuredLogging::Field;
using StructuredLogging::FieldMap;
using Testing::LoggedRecord;
using Testing::RecordingSink;

TEST(PatchLogger, LoggerWithoutSinkSwallowsEverything) {
  PatchLogger empty;
  EXPECT_FALSE(empty.HasSink());
  empty.Log(2, Failure(5, "lost"));
  empty.Warn(Failure("lost"));
  empty.LogEvent(0, 2, "executor.slice_written", {}, "x");
  empty.LogFailureEvent(1, 1, "downloader.range_request_failed", Failure("lost"));

  // A verbosity without a sink is not passed on: the child reports 0 although its parent was given
  // 2, so callers that check the verbosity skip work nobody would see.
  PatchLogger verbose(PatchLogger::Sink(), 2);
  PatchLogger child = PatchLogger::WithPrefix(verbose, "Repair: ", {{"k", Field::Int(1)}});
  EXPECT_FALSE(child.HasSink());
  EXPECT_EQ(child.GetVerbosity(), 0);
}

TEST(PatchLogger, EventRecordsCarryNameAndVerbosity) {
  struct Case {
    int32_t event_verbosity;
    bool has_verbosity_field;
  };
  // Only a verbosity above 0 is written as a field. All four events reach the sink even though the
  // logger is at 0, because LogEvent marks the record and leaves the filtering to whoever receives
  // it.
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{3, true}, Case{-1, false}}) {
    RecordingSink sink;
    PatchLogger logger = sink.MakeLogger(0);
    // A caller field named "event" or "verbosity_int" is overwritten by the call.
    FieldMap fields{{"event", Field::Text("caller")},
                    {"verbosity_int", Field::Int(9)},
                    {"size", Field::UInt(4)}};
    logger.LogEvent(2, c.event_verbosity, "executor.slice_written", fields, "written");

    auto records = sink.Records();
    ASSERT_EQ(records.size(), 1u) << c.event_verbosity;
    const LoggedRecord& r = records[0];
    EXPECT_EQ(r.level, 2);
    EXPECT_EQ(r.message, "written");
    EXPECT_EQ(r.Find("event")->text, "executor.slice_written");
    EXPECT_EQ(r.Find("size")->AsUInt(), 4u);
    const Field* verbosity = r.Find("verbosity_int");
    // The caller put the field in, so it is there in each case; what differs is whose value it
    // holds.
    ASSERT_NE(verbosity, nullptr);
    if (c.has_verbosity_field) {
      EXPECT_EQ(verbosity->tag, Field::kInt);
      EXPECT_EQ(verbosity->AsInt(), c.event_verbosity);
    } else {
      EXPECT_EQ(verbosity->AsInt(), 9);  // not written: the caller's stays
    }
  }

  // The prepared form is a level 0 event of verbosity 1 with the message unchanged.
  RecordingSink sink;
  sink.MakeLogger(0).LogEvent("resolver.dns_fallback", {}, "{not a template}");
  const LoggedRecord r = sink.Records().at(0);
  EXPECT_EQ(r.level, 0);
  EXPECT_EQ(r.message, "{not a template}");
  EXPECT_EQ(r.Find("verbosity_int")->AsInt(), 1);
}

TEST(PatchLogger, FailureRecordsTakeMessageAndFields) {
  // The code travels in the record as "failureCode_int", next to the fields attached to the
  // failure.
  Failure failure(5, "Error opening file");
  failure.GetFields().insert_or_assign("path", Field::Text("C:/a"));

  RecordingSink sink;
  PatchLogger logger = sink.MakeLogger(0);
  logger.LogFailureEvent(2, 1, "executor.file_failed", failure);
  // The failure's fields win over the caller's in the failure form of Log.
  logger.Log(0, failure, {{"path", Field::Text("caller")}, {"extra", Field::Bool(true)}});
  logger.Warn(failure);
  logger.LogVerbose1(failure);  // verbosity 0: nothing

  auto records = sink.Records();
  // Four calls give three records. The logger's verbosity of 0 holds back LogVerbose1 but not
  // LogFailureEvent, whose verbosity of 1 is just a field.
  ASSERT_EQ(records.size(), 3u);
  const LoggedRecord& event = records[0];
  EXPECT_EQ(event.level, 2);
  EXPECT_EQ(event.message, "Error opening file");
  EXPECT_EQ(event.Find("failureCode_int")->AsInt(), 5);
  EXPECT_EQ(event.Find("path")->text, "C:/a");
  EXPECT_EQ(event.Find("event")->text, "executor.file_failed");
  EXPECT_EQ(event.Find("verbosity_int")->AsInt(), 1);

  EXPECT_EQ(records[1].Find("path")->text, "C:/a");
  // Fields whose names do not clash are merged, not dropped.
  EXPECT_NE(records[1].Find("extra"), nullptr);
  EXPECT_EQ(records[2].level, 1);
  EXPECT_EQ(records[2].message, "Error opening file");

  // One step more verbosity lets the same call through, at level 0 and marked with verbosity 1.
  RecordingSink verbose_sink;
  verbose_sink.MakeLogger(1).LogVerbose1(failure);
  const LoggedRecord verbose = verbose_sink.Records().at(0);
  EXPECT_EQ(verbose.level, 0);
  EXPECT_EQ(verbose.Find("verbosity_int")->AsInt(), 1);
  EXPECT_EQ(verbose.Find("failureCode_int")->AsInt(), 5);
}

TEST(PatchLogger, PrefixesNestOuterFirstAndRecordFieldsWin) {
  RecordingSink sink;
  PatchLogger root = sink.MakeLogger(1);
  PatchLogger repair = PatchLogger::WithPrefix(root, "Repair: ");
  // A child of a child: the outer prefix comes first, so "msg" ends up as "Repair: Rechunk: msg",
  // and the verbosity of 1 is inherited through both.
  PatchLogger rechunk = PatchLogger::WithPrefix(
      repair, "Rechunk: ", {{"path", Field::Text("sink")}, {"pass", Field::UInt(2)}});
  EXPECT_EQ(rechunk.GetVerbosity(), 1);

  // "path" comes from both the prefix and the record, and the record's value stays. "pass" comes
  // only from the prefix and is filled in.
  rechunk.LogEvent(1, 0, "rechunker.file_chunking_completed", {{"path", Field::Text("record")}},
                   "msg");
  // Making a child leaves its parent as it was: no "Rechunk: " and none of the child's fields show
  // up here.
  repair.LogEvent(0, 0, "x", {}, "plain");

  auto records = sink.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Repair: Rechunk: msg");
  EXPECT_EQ(records[0].level, 1);
  EXPECT_EQ(records[0].Find("path")->text, "record");
  EXPECT_EQ(records[0].Find("pass")->AsUInt(), 2u);
  EXPECT_EQ(records[1].message, "Repair: plain");
  EXPECT_EQ(records[1].fields.size(), 1u);  // only "event": the prefix adds no fields
}

TEST(PatchLogger, TemplatesGiveMessageAndFieldsTemplateFieldsWin) {
  RecordingSink sink;
  PatchLogger logger = sink.MakeLogger(0);
  // The template's "path" replaces the caller's, while "attempt", which the template does not
  // name, is kept.
  logger.Log(2, {{"path", Field::Text("caller")}, {"attempt", Field::Int(3)}},
             "Opening {path} of {size} bytes", std::string("C:/a"), uint64_t{7});
  // The conversion shapes only the text: the message shows 1.500 and the field keeps the number
  // 1.5.
  logger.Info("Resolved {hostname} in {duration:.3f} secs", "cdn", 1.5);

  auto records = sink.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, 2);
  EXPECT_EQ(records[0].message, "Opening C:/a of 7 bytes");
  EXPECT_EQ(records[0].Find("path")->text, "C:/a");
  EXPECT_EQ(records[0].Find("size")->tag, Field::kUInt);
  EXPECT_EQ(records[0].Find("attempt")->AsInt(), 3);
  EXPECT_EQ(records[1].level, 0);
  EXPECT_EQ(records[1].message, "Resolved cdn in 1.500 secs");
  EXPECT_DOUBLE_EQ(records[1].Find("duration")->AsDouble(), 1.5);
  // Just the two template fields: an Info line gets no "verbosity_int".
  EXPECT_EQ(records[1].fields.size(), 2u);
}

TEST(PatchLogger, DetailLinesNeedTheVerbosity) {
  for (int32_t verbosity : {0, 1, 2}) {
    RecordingSink sink;
    PatchLogger logger = sink.MakeLogger(verbosity);
    logger.LogVerbose1("one {n}", uint32_t{1});
    logger.LogVerbose2("two {n}", uint32_t{2});

    auto records = sink.Records();
    // The verbosity equals the number of lines let through: none at 0, the first at 1, both at 2.
    ASSERT_EQ(records.size(), static_cast<size_t>(verbosity)) << verbosity;
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].level, 0);
      // Record i comes from detail level i + 1, and the test passes that same number as "n".
      EXPECT_EQ(records[i].Find("verbosity_int")->AsInt(), static_cast<int64_t>(i + 1));
      EXPECT_EQ(records[i].Find("n")->AsUInt(), i + 1);
    }
  }
}

TEST(PatchLogger, TemplateEventsWriteEventAfterTemplateFields) {
  RecordingSink sink;
  PatchLogger logger = sink.MakeLogger(0);
  // Without a level or verbosity, the template form gives a level 0 event of verbosity 2, where
  // the prepared form gives verbosity 1.
  logger.LogEvent("executor.slice_written", "Wrote {size} bytes", uint64_t{4096});
  // A template group named "event" cannot hide the event's name.
  logger.LogEvent(1, 0, "downloader.range_request_started", {{"id", Field::UInt(9)}},
                  "Range {event} of {url}", "mine", std::string("https://cdn/b"));

  auto records = sink.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, 0);
  EXPECT_EQ(records[0].message, "Wrote 4096 bytes");
  EXPECT_EQ(records[0].Find("size")->AsUInt(), 4096u);
  EXPECT_EQ(records[0].Find("verbosity_int")->AsInt(), 2);
  EXPECT_EQ(records[0].Find("event")->text, "executor.slice_written");

  EXPECT_EQ(records[1].level, 1);
  EXPECT_EQ(records[1].message, "Range mine of https://cdn/b");
  EXPECT_EQ(records[1].Find("event")->text, "downloader.range_request_started");
  EXPECT_EQ(records[1].Find("url")->text, "https://cdn/b");
  EXPECT_EQ(records[1].Find("id")->AsUInt(), 9u);
  EXPECT_EQ(records[1].Find("verbosity_int"), nullptr);
}

TEST(PatchLogger, ProgramLogTakesLevelsZeroToThreeOnTheirChannels) {
  Log::CreateLogger();
  // The level 0 line is written as OKAY, so the program's log has to let that level through.
  Log::SetLevel(Log::OKAY);
  RecordingTarget target;
  target.Configure(TakeEverything("#L| #G| #M"));

  struct Case {
    int32_t level;
    const char* line;  // null: nothing is written
  };
  // Level 0 goes to GEN and levels 1 to 3 go to DBG; a level outside 0 to 3 writes nothing. Level
  // names are padded on the left to six characters.
  const Case cases[] = {
      {0, "  OKAY| GEN| patch line\n"}, {1, "  WARN| DBG| patch line\n"},
      {2, " ERROR| DBG| patch line\n"}, {3, "ALWAYS| DBG| patch line\n"},
      {5, nullptr},                   {-1, nullptr},
  };
  for (const Case& c : cases) {
    // The target keeps its lines from case to case, so each case is measured against the count
    // before it.
    const size_t before = target.Lines().size();
    // The program's log takes the message alone; the expected lines show no trace of this field.
    FieldMap fields{{"path", Field::Text("not written")}};
    PatchLogger::ToProgramLog(c.level, fields, "patch line");
    auto lines = target.Lines();
    if (c.line == nullptr) {
      EXPECT_EQ(lines.size(), before) << c.level;
    } else {
      ASSERT_EQ(lines.size(), before + 1) << c.level;
      EXPECT_EQ(lines.back(), c.line);
    }
  }

  // A logger made from a verbosity alone writes there; a percent sign stays text.
  PatchLogger(1).Info("{pct}%% done", 50u);
  EXPECT_EQ(target.Lines().back(), "  OKAY| GEN| 50% done\n");
  target.Close();
  // The level belongs to the whole program, so it is raised again for the tests that follow.
  Log::SetLevel(Log::WARN);
}

}  // namespace
}  // namespace Vell
