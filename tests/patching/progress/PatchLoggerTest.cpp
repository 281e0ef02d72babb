#include "patching/progress/PatchLogger.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/patching/progress/RecordingSink.h"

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
  ASSERT_EQ(records.size(), 3u);
  const LoggedRecord& event = records[0];
  EXPECT_EQ(event.level, 2);
  EXPECT_EQ(event.message, "Error opening file");
  EXPECT_EQ(event.Find("failureCode_int")->AsInt(), 5);
  EXPECT_EQ(event.Find("path")->text, "C:/a");
  EXPECT_EQ(event.Find("event")->text, "executor.file_failed");
  EXPECT_EQ(event.Find("verbosity_int")->AsInt(), 1);

  EXPECT_EQ(records[1].Find("path")->text, "C:/a");
  EXPECT_NE(records[1].Find("extra"), nullptr);
  EXPECT_EQ(records[2].level, 1);
  EXPECT_EQ(records[2].message, "Error opening file");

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
  PatchLogger rechunk = PatchLogger::WithPrefix(
      repair, "Rechunk: ", {{"path", Field::Text("sink")}, {"pass", Field::UInt(2)}});
  EXPECT_EQ(rechunk.GetVerbosity(), 1);

  rechunk.LogEvent(1, 0, "rechunker.file_chunking_completed", {{"path", Field::Text("record")}},
                   "msg");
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

}  // namespace
}  // namespace Vell
