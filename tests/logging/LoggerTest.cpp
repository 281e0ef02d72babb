#include "logging/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/Thread.h"
#include "logging/ConsoleLogTargets.h"
#include "logging/LogTarget.h"
#include "tests/logging/RecordingTarget.h"
#include "tests/logging/WithinOrAbort.h"

namespace Vell {
namespace {

// Captures what the built-in debugger target writes.
struct DebuggerCapture {
  DebuggerCapture() {
    SetDebuggerOutputSink(
        [](const char* line, void* self) {
          static_cast<DebuggerCapture*>(self)->lines.push_back(line);
        },
        this);
  }
  ~DebuggerCapture() { SetDebuggerOutputSink(nullptr, nullptr); }
  std::vector<std::string> lines;
};

// Every test starts from the logger's defaults, also when the tests share a process.
class Logger : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::CreateLogger();
    Log::SetLevel(Log::WARN);
    Log::SetMutedChannels(Log::Channel::XTR);
  }
};

// The standard error takes what the log file's readers are told too: the debug channel's
// warnings and the text of the structured messages.
TEST_F(Logger, BuiltInTargetsTakeOnlyTheirChannelsWarnings) {
  DebuggerCapture debugger;
  struct Case {
    int level;
    uint64_t channels;
    bool onStdErr, onDebugger;
  } cases[] = {
      {Log::WARN, Log::Channel::GEN, false, false},
      {Log::WARN, Log::Channel::DBG, true, true},
      {Log::WARN, Log::Channel::STR, true, false},
      {Log::ERROR, Log::Channel::STR | Log::Channel::XTR, false, false},  // a detail: XTR is muted
      {Log::WARN, 0, true, true},
      {Log::ERROR, Log::Channel::DBG | Log::Channel::GEN, false, true},  // stderr mutes GEN
      {Log::OKAY, Log::Channel::DBG, false, false},  // below the logger's minimum level
  };
  for (const Case& c : cases) {
    debugger.lines.clear();
    ::testing::internal::CaptureStderr();
    Log::Write(c.level, c.channels, "message %d", 7);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(debugger.lines.size(), c.onDebugger ? 1u : 0u) << c.level << " " << c.channels;
    EXPECT_EQ(err.find("message 7") != std::string::npos, c.onStdErr) << err;
  }

  // "#E(#T): #L| #M" on both.
  ::testing::internal::CaptureStderr();
  Log::Write(Log::ERROR, Log::Channel::DBG, "RemotingServer: %s", "gone");
  const std::string err = ::testing::internal::GetCapturedStderr();
  char expected[128];
  std::snprintf(expected, sizeof(expected), "%s(%08X):  ERROR| RemotingServer: gone\n",
                Log::GetModuleName(), GetCurrentThreadId());
  EXPECT_EQ(err, expected);
  ASSERT_EQ(debugger.lines.size(), 1u);
  EXPECT_EQ(debugger.lines[0], expected);
  EXPECT_STREQ(Log::GetModuleName(), "logging_tests");
}

// A name from outside in a message (a folder's, with a line break, a terminal's erasure
// and a carriage return in it) forges no line on standard error: its controls are escaped,
// and a line break the message holds goes on in an indented line.
TEST_F(Logger, StandardErrorShowsControlsInAMessageEscaped) {
  const struct {
    const char* what;
    std::string message;
    std::string shown;  // after the line's head
  } cases[] = {
      {"a forged line", "Not removing m\n\033[2K\rDone: forged", "Not removing m\n  \\x1b[2K\\rDone: forged\n"},
      {"a message of several lines", "Arguments:\n    --one\n    --two\n", "Arguments:\n      --one\n      --two\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    Log::Write(Log::WARN, Log::Channel::DBG, "%s", c.message.c_str());
    const std::string err = ::testing::internal::GetCapturedStderr();
    char head[64];
    std::snprintf(head, sizeof(head), "%s(%08X):   WARN| ", Log::GetModuleName(), GetCurrentThreadId());
    EXPECT_EQ(err, head + c.shown);
    EXPECT_EQ(err.find_first_of("\r\033"), std::string::npos);
  }
}

TEST_F(Logger, LoweredLevelLetsOkayThrough) {
  RecordingTarget target;
  target.Configure(TakeEverything());
  Log::Write(Log::OKAY, Log::Channel::GEN, "dropped");
  Log::SetLevel(Log::OKAY);
  EXPECT_EQ(Log::GetLevel(), Log::OKAY);
  Log::Write(Log::OKAY, Log::Channel::GEN, "kept");
  EXPECT_EQ(target.Lines(), (std::vector<std::string>{"  OKAY| kept\n"}));
}

TEST_F(Logger, MutedChannelIsDroppedWhateverTheLevel) {
  RecordingTarget target;
  target.Configure(TakeEverything());
  Log::SetLevel(Log::OKAY);
  Log::Write(Log::ALWAYS, Log::Channel::XTR, "extra");
  Log::Write(Log::WARN, Log::Channel::XTR | Log::Channel::DBG, "extra too");
  EXPECT_TRUE(target.Lines().empty());
  Log::SetMutedChannels(0);
  EXPECT_EQ(Log::GetMutedChannels(), 0u);
  Log::Write(Log::ALWAYS, Log::Channel::XTR, "extra");
  EXPECT_EQ(target.Lines().size(), 1u);
}

TEST_F(Logger, TargetFiltersDecidePerTarget) {
  struct Case {
    int targetLevel;
    uint64_t channels, muted;
    int level;
    uint64_t recordChannels;
    bool admitted;
  } cases[] = {
      {Log::WARN, 0, 0, Log::WARN, Log::Channel::NET, true},
      {Log::WARN, 0, 0, Log::OKAY, Log::Channel::NET, false},
      {Log::OKAY, Log::Channel::DBG, 0, Log::OKAY, Log::Channel::NET, false},
      {Log::OKAY, Log::Channel::DBG, 0, Log::OKAY, Log::Channel::NET | Log::Channel::DBG, true},
      {Log::OKAY, 0, Log::Channel::NET, Log::OKAY, Log::Channel::NET | Log::Channel::DBG, false},
      {Log::OKAY, Log::Channel::DBG, Log::Channel::NET, Log::OKAY, 0, true},  // no channel
      // A channel both taken and muted counts as muted.
      {Log::OKAY, Log::Channel::DBG, Log::Channel::DBG, Log::OKAY, Log::Channel::DBG, false},
  };
  Log::SetLevel(Log::OKAY);
  for (const Case& c : cases) {
    RecordingTarget target;
    LogTargetSettings settings = TakeEverything("#M");
    settings.level = c.targetLevel;
    settings.channels = c.channels;
    settings.mutedChannels = c.muted;
    target.Configure(settings);
    EXPECT_TRUE(target.IsAttached());
    EXPECT_EQ(target.GetChannels(), c.channels & ~c.muted);
    Log::Write(c.level, c.recordChannels, "x");
    EXPECT_EQ(target.Lines().size(), c.admitted ? 1u : 0u)
        << c.targetLevel << " " << c.channels << " " << c.muted << " " << c.level << " "
        << c.recordChannels;
  }
}

TEST_F(Logger, RegistersChannelsOnce) {
  EXPECT_EQ(Log::RegisterChannel("DBG"), Log::Channel::DBG);
  EXPECT_EQ(Log::RegisterChannel("STR"), Log::GetStructuredChannel());
  EXPECT_EQ(Log::GetStructuredChannel(), 1ull << 8);
  const uint64_t first = Log::RegisterChannel("ABC");
  EXPECT_EQ(first, 1ull << 9);
  EXPECT_EQ(Log::RegisterChannel("ABC"), first);
  EXPECT_STREQ(Log::GetChannelCode(9), "ABC");
  EXPECT_STREQ(Log::GetChannelCode(10), "???");
  EXPECT_EQ(Log::RegisterChannel("TOOLONG"), 0u);

  char code[4] = "A00";
  uint64_t last = 0;
  for (int i = 10; i < 64; ++i, ++code[2]) {
    if (code[2] > '9') code[2] = '0', ++code[1];
    last = Log::RegisterChannel(code);
  }
  EXPECT_EQ(last, 1ull << 63);
  EXPECT_EQ(Log::RegisterChannel("ZZZ"), 0u);  // a 65th channel is refused
}

TEST_F(Logger, CutsLongMessages) {
  RecordingTarget target;
  target.Configure(TakeEverything("#M"));
  const std::string text(9000, 'a');
  Log::Write(Log::ERROR, Log::Channel::DBG, "%s", text.c_str());
  ASSERT_EQ(target.Lines().size(), 1u);
  // The record holds 8191 characters; the line, rendered into the same size, keeps
  // room for its line end.
  EXPECT_EQ(target.Lines()[0].size(), 8191u);
  EXPECT_EQ(target.Lines()[0].find_first_not_of('a'), 8190u);
  EXPECT_EQ(target.Lines()[0].back(), '\n');
}

// A target whose Write waits until the test lets it go.
class BlockingTarget : public RecordingTarget {
 public:
  bool Write(const Log::LogRecord& record) override {
    entered.count_down();
    release.wait();
    return RecordingTarget::Write(record);
  }
  std::latch entered{1};
  std::latch release{1};
};

using Testing::WithinOrAbort;

// A write holds the logger's lock and then takes the target's. Configure, caught in the
// middle of that, must not be holding the target's lock while it waits for the logger's.
TEST_F(Logger, ConfigureDuringAWriteDoesNotDeadlock) {
  BlockingTarget target;
  target.Configure(TakeEverything("#M"));
  WithinOrAbort(std::chrono::seconds(30), "Configure during a write", [&] {
    std::thread writer([] { Log::Write(Log::ERROR, Log::Channel::TST, "first"); });
    target.entered.wait();  // the writer holds the logger's lock now
    std::thread configurer([&] { target.Configure(TakeEverything("again #M")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    target.release.count_down();  // the writer now takes the target's lock
    writer.join();
    configurer.join();
  });
  Log::Write(Log::ERROR, Log::Channel::TST, "second");
  EXPECT_EQ(target.Lines(), (std::vector<std::string>{"first\n", "again second\n"}));
}

// The same under load: writers on several threads while the target is configured and
// closed over and over.
TEST_F(Logger, ConfigureAndCloseKeepUpWithConcurrentWriters) {
  Log::SetLevel(Log::OKAY);
  RecordingTarget target;
  WithinOrAbort(std::chrono::seconds(60), "Configure and Close under load", [&] {
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
      writers.emplace_back([&] {
        while (!done.load()) Log::Write(Log::WARN, Log::Channel::TST, "busy");
      });
    }
    for (int i = 0; i < 2000 || target.Lines().empty(); ++i) {
      target.Configure(TakeEverything());
      target.SetChannelFilter(Log::Channel::TST, 0);
      target.Close();
    }
    done = true;
    for (std::thread& writer : writers) writer.join();
  });
  EXPECT_FALSE(target.IsAttached());
  EXPECT_FALSE(target.Lines().empty());
}

TEST_F(Logger, DetachWaitsForAWriteInProgress) {
  BlockingTarget target;
  target.Configure(TakeEverything("#M"));
  std::thread writer([] { Log::Write(Log::ERROR, Log::Channel::TST, "in flight"); });
  target.entered.wait();
  std::atomic<bool> detached{false};
  std::thread detacher([&] {
    target.Detach();
    detached = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(detached);
  target.release.count_down();
  writer.join();
  detacher.join();
  EXPECT_TRUE(detached);
  EXPECT_EQ(target.Lines(), (std::vector<std::string>{"in flight\n"}));
  Log::Write(Log::ERROR, Log::Channel::TST, "after");
  EXPECT_EQ(target.Lines().size(), 1u);
}

TEST_F(Logger, LastReleaseTearsDownAndTheNextCallStartsAfresh) {
  Log::AddLoggerReference();
  Log::SetLevel(Log::OKAY);
  Log::SetMutedChannels(0);
  RecordingTarget target;
  target.Configure(TakeEverything());
  Log::ReleaseLogger();
  EXPECT_FALSE(target.IsAttached());

  DebuggerCapture debugger;
  Log::Write(Log::WARN, Log::Channel::DBG, "fresh");
  EXPECT_EQ(Log::GetLevel(), Log::WARN);
  EXPECT_EQ(Log::GetMutedChannels(), Log::Channel::XTR);
  EXPECT_EQ(debugger.lines.size(), 1u);  // the built-in targets are back
  EXPECT_TRUE(target.Lines().empty());
}

// base/ reports through its hook: into the running logger, and to standard error without
// starting one when none runs.
TEST_F(Logger, BaseMessagesReachTheLoggerOnlyWhileItRuns) {
  Log::AddLoggerReference();
  {
    RecordingTarget target;
    target.Configure(TakeEverything("#L| #G| #M"));
    LogHook::Write(Log::ERROR, Log::Channel::DBG, "from base %d", 1);
    EXPECT_EQ(target.Lines(), (std::vector<std::string>{" ERROR| DBG| from base 1\n"}));
  }
  Log::ReleaseLogger();

  DebuggerCapture debugger;
  LogHook::Write(Log::ERROR, Log::Channel::DBG, "while no logger runs");
  EXPECT_TRUE(debugger.lines.empty());  // the built-in targets did not come back
  Log::Write(Log::WARN, Log::Channel::DBG, "fresh");
  LogHook::Write(Log::ERROR, Log::Channel::DBG, "from base again");
  ASSERT_EQ(debugger.lines.size(), 2u);
  EXPECT_NE(debugger.lines[1].find("from base again"), std::string::npos);
}

}  // namespace
}  // namespace Vell
