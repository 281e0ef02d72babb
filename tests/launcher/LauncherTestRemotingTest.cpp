// The launcher's test server in this process: only the harness's token admits a
// connection, and only one; events reach subscribers; a port in use leaves the launcher
// without the server; the port option's value. The routes against a real window are
// driven in the installer's process tests.
#include "launcher/LauncherTestRemoting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/base/TestEnvironment.h"
#include "tests/launcher/LauncherTestDriver.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogLines.h"
#include "ui/NativeResourceManager.h"
#include "ui/NativeScreen.h"
#include "ui/NativeScreenManager.h"

namespace Vell {
namespace {

using Testing::LauncherTestDriver;

TEST(LauncherTestRemotingTest, TheHarnessTokenAdmitsOneConnection) {
  LauncherTestRemoting remoting;
  ASSERT_TRUE(remoting.Start(0, "harness-token", false).Succeeded());
  ASSERT_TRUE(remoting.IsRunning());

  LauncherTestDriver wrong;
  EXPECT_FALSE(wrong.Connect(remoting.Port(), "other-token", 300));
  LauncherTestDriver harness;
  ASSERT_TRUE(harness.Connect(remoting.Port(), "harness-token"));
  LauncherTestDriver again;
  EXPECT_FALSE(again.Connect(remoting.Port(), "harness-token", 300));

  // Before the window exists the routes answer without failing the process.
  auto screen = harness.Call(kHttpGet, "/screen_manager/current_screen");
  ASSERT_TRUE(screen.Failed());
  EXPECT_NE(std::string(screen.GetFailure().GetMessage()).find("No current screen."), std::string::npos);
  EXPECT_EQ(harness.ProgressPercent(), 0.0);
  EXPECT_FALSE(harness.Click(10, 10));
}

TEST(LauncherTestRemotingTest, EventsReachTheSubscriber) {
  LauncherTestRemoting remoting;
  ASSERT_TRUE(remoting.Start(0, "t", false).Succeeded());
  LauncherTestDriver harness;
  ASSERT_TRUE(harness.Connect(remoting.Port(), "t"));
  // The subscription is in place once a call after it has been answered.
  (void)harness.ProgressPercent();

  BindingProperty name;
  name = "abc";
  ASSERT_TRUE(harness.Call(kHttpPost, "/websocket/send_test_event", {name}).Succeeded());
  remoting.SendTestEvent({"ScreenTransition", "InstallIntroScreen"});
  EXPECT_TRUE(harness.WaitForEvent("abc", "", 5000));
  EXPECT_TRUE(harness.WaitForEvent("ScreenTransition", "InstallIntroScreen", 5000));
  for (const LauncherTestDriver::Event& event : harness.Events()) {
    if (event.name == "abc") {
      EXPECT_EQ(event.param, "");
    }
  }

  remoting.Stop();
  remoting.SendTestEvent({"Dropped", ""});  // not running: dropped quietly
}

// A screen with one button that notes the thread its action ran on.
class ThreadNotingScreen : public NativeScreen {
 public:
  ThreadNotingScreen() : NativeScreen("screen_install", "ThreadNotingScreen", 0, kNoControls) {}
  MaybeType<Failure, void> Init(NativeBitmap*) override {
    AddClickableExtent(Rect{10, 10, 100, 100}, [this] { clickedOn.store(std::this_thread::get_id()); }, nullptr);
    return Ok();
  }
  std::atomic<std::thread::id> clickedOn{};
};

// A click of the harness is carried out by the UI thread, which alone runs the screens'
// code and talks to the window, never by the server's thread that asked for it.
TEST(LauncherTestRemotingTest, AClickRunsTheScreensActionOnTheUiThread) {
  Testing::ScopedEnvironmentVariable headless("VELL_UI_HEADLESS", "1");
  NativeResourceManager resources("");
  ThreadNotingScreen screen;
  NativeScreenManager manager({&screen, nullptr});
  ASSERT_TRUE(manager.Run([] {}).Succeeded());
  LauncherTestRemoting remoting;
  ASSERT_TRUE(remoting.Start(0, "t", false).Succeeded());
  remoting.Attach(&manager, nullptr);

  auto clicked = std::async(std::launch::async, [&remoting] { return remoting.SimulateClick(50, 50); });
  // This thread is the UI thread: it pumps until the click has been answered.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (clicked.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    manager.PumpOnce();
  }
  EXPECT_TRUE(clicked.get());
  EXPECT_EQ(screen.clickedOn.load(), std::this_thread::get_id());

  remoting.Detach();
  EXPECT_FALSE(remoting.SimulateClick(50, 50)) << "no window: no click";
}

// With --launcher-sync-with-subscriber the launcher goes on (and shows its window) only
// once the harness has subscribed.
TEST(LauncherTestRemotingTest, WaitingForASubscriberHoldsTheStartUntilTheHarnessSubscribes) {
  Testing::ChildProcess ports;
  const uint16_t port = ports.PickFreePort();
  ASSERT_NE(port, 0);
  LauncherTestRemoting remoting;
  std::atomic<bool> started{false};
  std::thread starter([&remoting, &started, port] {
    EXPECT_TRUE(remoting.Start(port, "t", true).Succeeded());
    started.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(started.load()) << "Start returned before anyone subscribed";
  LauncherTestDriver harness;
  EXPECT_TRUE(harness.Connect(port, "t"));  // connects and subscribes to the test events
  starter.join();
  EXPECT_TRUE(started.load());
  EXPECT_TRUE(remoting.IsRunning());
}

// A harness that never subscribes does not hold the launcher for ever.
TEST(LauncherTestRemotingTest, AWaitForASubscriberThatNeverComesEndsAndTheLauncherGoesOnWithoutTheServer) {
  Testing::LogLines log;
  LauncherTestRemoting remoting;
  auto started = remoting.Start(0, "t", true, std::chrono::milliseconds(200));
  ASSERT_TRUE(started.Failed());
  EXPECT_STREQ(started.GetFailure().GetMessage(),
               "LauncherTestRemoting: no subscriber within 200 ms; going on without the test interface");
  EXPECT_FALSE(remoting.IsRunning());
  EXPECT_TRUE(log.Contains("no subscriber within"));
  remoting.SendTestEvent({"ScreenTransition", "SplashScreen"});  // dropped
}

TEST(LauncherTestRemotingTest, APortInUseLeavesTheLauncherWithoutTheServer) {
  LauncherTestRemoting first;
  ASSERT_TRUE(first.Start(0, "t", false).Succeeded());
  Testing::LogLines log;
  LauncherTestRemoting second;
  EXPECT_TRUE(second.Start(first.Port(), "t", false).Failed());
  EXPECT_FALSE(second.IsRunning());
  EXPECT_TRUE(log.Contains("Failed to start LauncherTestRemoting remoting server at 127.0.0.1:" +
                           std::to_string(first.Port())));
  second.SendTestEvent({"ScreenTransition", "SplashScreen"});
}

TEST(LauncherTestRemotingTest, ThePortOptionKeepsTheLowSixteenBits) {
  struct Case {
    const char* argument;
    std::optional<uint16_t> port;
  };
  const Case cases[] = {
      {"--launcher-test-port=8080", 8080},     {"--launcher-test-port=70000", 4464},
      {"--launcher-test-port=4294967295", 65535}, {"--launcher-test-port=4294967296", std::nullopt},
      {"--launcher-test-port=abc", std::nullopt}, {"--launcher-test-port=-1", std::nullopt},
      {"--launcher-test-port=", std::nullopt},    {"--launcher-test-port", std::nullopt},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(LauncherTestPort({"--x", test.argument}), test.port) << test.argument;
  }
  EXPECT_EQ(LauncherTestPort({"--locale=en_US"}), std::nullopt);
}

}  // namespace
}  // namespace Vell
