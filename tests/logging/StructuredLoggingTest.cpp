#include "logging/StructuredLogging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/Failure.h"
#include "logging/Log.h"
#include "tests/logging/RecordingTarget.h"
#include "tests/logging/WithinOrAbort.h"

namespace Vell {
namespace {

using StructuredLogging::Field;
using StructuredLogging::FieldMap;

struct Received {
  int level;
  std::string message;
  FieldMap fields;
};

// Records structured messages under the name it is given.
class StructuredRecorder : public RecordingTarget {
 public:
  explicit StructuredRecorder(const char* name) : RecordingTarget(name) {}
  void WriteStructured(int level, const std::string& message, const FieldMap& fields) override {
    CriticalSectionLock hold(lock_);
    received.push_back({level, message, fields});
  }
  std::vector<Received> received;
};

class StructuredLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::CreateLogger();
    Log::SetLevel(Log::OKAY);  // as the launcher runs
    Log::SetMutedChannels(Log::Channel::XTR);
    text_.Configure(TakeEverything("#L| #G| #M"));
  }
  RecordingTarget text_{"LogFile"};
};

TEST_F(StructuredLoggingTest, TextGoesToTheLogAndFieldsToStructuredTargets) {
  StructuredRecorder remote("StructuredLogTargetRemote");
  remote.Configure(TakeEverything());
  StructuredLogging::Log(Log::OKAY, "Deleted old launcher at {path}", std::string("/opt/a"));

  EXPECT_EQ(text_.Lines(), (std::vector<std::string>{"  OKAY| STR| Deleted old launcher at /opt/a\n"}));
  ASSERT_EQ(remote.received.size(), 1u);
  EXPECT_EQ(remote.received[0].level, Log::OKAY);
  EXPECT_EQ(remote.received[0].message, "Deleted old launcher at /opt/a");
  EXPECT_EQ(remote.received[0].fields, (FieldMap{{"path", Field::Text("/opt/a")}}));
  // As a plain target on every channel it also gets the STR copy of the text.
  EXPECT_EQ(remote.Lines().size(), 1u);
}

TEST_F(StructuredLoggingTest, OnlyTargetsNamedForStructuredMessagesReceiveThem) {
  StructuredRecorder plainName("StructuredLogTarget");
  StructuredRecorder remote("StructuredLogTargetRemote");
  StructuredRecorder console("StdErrLogTarget");
  StructuredRecorder almost("StructuredLogTarge");
  for (StructuredRecorder* target : {&plainName, &remote, &console, &almost}) {
    target->Configure(TakeEverything());
  }
  StructuredLogging::Write(Log::ERROR, FieldMap{}, "m");
  EXPECT_EQ(plainName.received.size(), 1u);
  EXPECT_EQ(remote.received.size(), 1u);
  EXPECT_TRUE(console.received.empty());
  EXPECT_TRUE(almost.received.empty());
}

TEST_F(StructuredLoggingTest, TargetLevelsAndChannelsFilterStructuredMessages) {
  StructuredRecorder atOkay("StructuredLogTargetA");
  StructuredRecorder atWarn("StructuredLogTargetB");
  StructuredRecorder mutesXtr("StructuredLogTargetC");
  atOkay.Configure(TakeEverything());
  LogTargetSettings warn = TakeEverything();
  warn.level = Log::WARN;
  atWarn.Configure(warn);
  LogTargetSettings muted = TakeEverything();
  muted.mutedChannels = Log::Channel::XTR;
  mutesXtr.Configure(muted);

  StructuredLogging::Write(Log::OKAY, FieldMap{}, "okay");
  EXPECT_EQ(text_.Lines().size(), 1u);
  EXPECT_EQ(atOkay.received.size(), 1u);
  EXPECT_TRUE(atWarn.received.empty());
  EXPECT_EQ(mutesXtr.received.size(), 1u);

  // A detail message: not in the text log (XTR is muted there), but delivered to the
  // structured targets that do not mute XTR.
  StructuredLogging::Write(Log::WARN, FieldMap{{"verbosity_int", Field::Int(1)}}, "detail");
  EXPECT_EQ(text_.Lines().size(), 1u);
  EXPECT_EQ(atOkay.received.size(), 2u);
  EXPECT_EQ(atWarn.received.size(), 1u);
  EXPECT_EQ(mutesXtr.received.size(), 1u);

  // Verbosity 0, or a verbosity that is not a signed integer field, is no detail.
  StructuredLogging::Write(Log::WARN, FieldMap{{"verbosity_int", Field::Int(0)}}, "plain");
  StructuredLogging::Write(Log::WARN, FieldMap{{"verbosity_int", Field::UInt(3)}}, "plain");
  EXPECT_EQ(text_.Lines().size(), 3u);
  EXPECT_EQ(mutesXtr.received.size(), 3u);
}

TEST_F(StructuredLoggingTest, TextIsNeverReadAsAFormat) {
  StructuredLogging::Write(Log::WARN, FieldMap{}, "100% done %s %n");
  EXPECT_EQ(text_.Lines(), (std::vector<std::string>{"  WARN| STR| 100% done %s %n\n"}));
}

TEST_F(StructuredLoggingTest, HiddenFieldsAreRecordedButNotPrinted) {
  StructuredRecorder remote("StructuredLogTargetRemote");
  remote.Configure(TakeEverything());
  StructuredLogging::Log(Log::ERROR,
                         "Uninstall of product {#productId}, patchline {#patchlineId} took "
                         "{#duration_ms}ms {#event_type!}{#event_subtype!}",
                         std::string("game"), std::string("live"), 1234LL, "uninstaller",
                         "uninstall_complete");
  ASSERT_EQ(remote.received.size(), 1u);
  EXPECT_EQ(remote.received[0].message,
            "Uninstall of product game, patchline live took 1234ms");
  EXPECT_EQ(remote.received[0].fields,
            (FieldMap{{"productId_str", Field::Text("game")},
                      {"patchlineId_str", Field::Text("live")},
                      {"duration_ms_int", Field::Int(1234)},
                      {"event_type_str", Field::Text("uninstaller")},
                      {"event_subtype_str", Field::Text("uninstall_complete")}}));
}

TEST_F(StructuredLoggingTest, FailuresLogTheirMessageAndFields) {
  StructuredRecorder remote("StructuredLogTargetRemote");
  remote.Configure(TakeEverything());
  Failure failure(112, "disk full");
  failure.AddContext("Failed to write chunk");
  Failure& same = StructuredLogging::Logged(Log::ERROR, failure);
  EXPECT_EQ(&same, &failure);
  Failure moved = StructuredLogging::Logged(Log::WARN, Failure(5, "access denied"));
  EXPECT_STREQ(moved.GetMessage(), "access denied");
  StructuredLogging::Log(Log::OKAY, Failure(nullptr));
  // base/ reports a failure through its hook, which the running logger has filled in.
  LogHook::WriteFailure(Log::ERROR, Failure("Shortcut {path} not written", std::string("/d")));

  ASSERT_EQ(remote.received.size(), 4u);
  EXPECT_EQ(remote.received[0].level, Log::ERROR);
  EXPECT_EQ(remote.received[0].message, "Failed to write chunk: disk full");
  EXPECT_EQ(remote.received[0].fields, (FieldMap{{"failureCode_int", Field::Int(112)}}));
  EXPECT_EQ(remote.received[1].level, Log::WARN);
  EXPECT_EQ(remote.received[2].message, "");
  EXPECT_EQ(remote.received[3].message, "Shortcut /d not written");
  EXPECT_EQ(remote.received[3].fields, (FieldMap{{"path", Field::Text("/d")}}));
  EXPECT_EQ(text_.Lines()[0], " ERROR| STR| Failed to write chunk: disk full\n");
  EXPECT_EQ(text_.Lines().back(), " ERROR| STR| Shortcut /d not written\n");
}

// Receives structured messages and blocks in WriteStructured until the test lets it go.
class BlockingRecorder : public StructuredRecorder {
 public:
  BlockingRecorder() : StructuredRecorder("StructuredLogTargetBlocking") {}
  void WriteStructured(int level, const std::string& message, const FieldMap& fields) override {
    entered.count_down();
    release.wait();
    StructuredRecorder::WriteStructured(level, message, fields);
  }
  std::latch entered{1};
  std::latch release{1};
};

// Structured targets are written to outside the logger's lock, so an owner that detaches
// a target must still be kept from destroying it while another thread is inside it.
TEST_F(StructuredLoggingTest, DetachWaitsForADeliveryInProgress) {
  auto target = std::make_unique<BlockingRecorder>();
  target->Configure(TakeEverything());
  std::thread writer([] { StructuredLogging::Write(Log::ERROR, FieldMap{}, "in flight"); });
  target->entered.wait();
  std::atomic<bool> detached{false};
  std::thread owner([&] {
    target->Detach();
    detached = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(detached);
  target->release.count_down();
  owner.join();
  EXPECT_TRUE(detached);
  ASSERT_EQ(target->received.size(), 1u);
  EXPECT_EQ(target->received[0].message, "in flight");
  target.reset();  // what the owner does next; nobody is inside the target any more
  writer.join();
}

// A target that its own delivery (or an earlier one of the same message) closes must not
// wait for the delivery it is part of.
TEST_F(StructuredLoggingTest, TargetsClosedFromInsideADeliveryDoNotWaitForThemselves) {
  class Closer : public StructuredRecorder {
   public:
    using StructuredRecorder::StructuredRecorder;
    void WriteStructured(int level, const std::string& message, const FieldMap& fields) override {
      StructuredRecorder::WriteStructured(level, message, fields);
      for (LogTarget* target : toClose) target->Close();
    }
    std::vector<LogTarget*> toClose;
  };
  Closer first("StructuredLogTargetFirst");
  Closer second("StructuredLogTargetSecond");
  first.Configure(TakeEverything());
  second.Configure(TakeEverything());
  first.toClose = {&second};  // delivered to after `first`, in the same message
  second.toClose = {&second};
  Testing::WithinOrAbort(std::chrono::seconds(30), "Close inside a delivery", [] {
    StructuredLogging::Write(Log::ERROR, FieldMap{}, "closing");
  });
  EXPECT_EQ(first.received.size(), 1u);
  EXPECT_FALSE(second.IsAttached());
  StructuredLogging::Write(Log::ERROR, FieldMap{}, "after");
  EXPECT_EQ(first.received.size(), 2u);
  EXPECT_EQ(second.received.size(), 1u);
}

}  // namespace
}  // namespace Vell
