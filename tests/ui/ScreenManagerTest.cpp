/*
 * Runs a NativeScreenManager against a headless window and checks how it shows, leaves and draws
 * screens, routes input and quits. Most tests follow one path: Start() opens the window and leaves
 * it alive, the test requests a screen or injects input, and PumpOnce() carries it out. A
 * requested screen is therefore not current until a pass has run. Injected input is handled at the
 * end of a pass, so what it changes is drawn by the next one. Counting screens, an event sink and
 * captured log lines record what the manager did.
 */
#include "ui/NativeScreenManager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/base/TestEnvironment.h"
#include "tests/ui/ReferenceImages.h"
#include "tests/ui/ThemedTestScreen.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/LauncherScreens.h"
#include "ui/NativeResourceManager.h"
#include "ui/ProgressScreen.h"
#include "ui/SplashScreen.h"
#include "ui/platform/HeadlessWindow.h"

namespace Vell {
namespace {

using WindowSystem::HeadlessWindow;

// A screen that counts what the manager does with it.
class CountingScreen : public NativeScreen {
 public:
  // The background gives each of these screens the same 392 by 488 size, so the expected window
  // bounds do not depend on which one is shown. Without controls, the extents are just those that
  // Init adds.
  explicit CountingScreen(std::string name, uint32_t mode = kNoControls)
      : NativeScreen("screen_install", std::move(name), 0, mode) {}
  bool ShowInTaskbar() override { return taskbar; }
  bool IsVisible() override { return visible; }
  bool IsDraggable() override { return draggable; }
  bool RecenterOnTransition() override { return recenter; }
  void Finalize() override { ++finalizes; }
  void Update() override { ++updates; }
  void Quit() override { ++quits; }
  MaybeType<Failure, void> Init(NativeBitmap*) override {
    ++inits;
    if (failInit) return Failure("the logo is missing");
    for (int i = 0; i < extentCount; ++i) {
      // Extent i is 50 wide with a gap of 10 to the next: 0 spans x 10 to 60, 1 spans 70 to 120, 2
      // spans 130 to 180, all at y 100 to 140. A click records the index, so `clicks` gives both
      // the order and the target.
      AddClickableExtent(Rect{10 + 60 * i, 100, 60 + 60 * i, 140}, [this, i] { clicks.push_back(i); }, nullptr);
    }
    return Ok();
  }
  // Read anew at each call, so a test can change a flag between two showings, for example to let
  // the first Init succeed and the second fail. `extentCount` matters at Init and must be set
  // before the screen is shown.
  bool taskbar = true, visible = true, draggable = true, recenter = false, failInit = false;
  int extentCount = 0;
  int inits = 0, finalizes = 0, updates = 0, quits = 0;
  std::vector<int> clicks;
};

// Flattens each event to "name(parameter)", so that a whole sequence can be compared as one vector
// of strings. An event with an empty parameter still gets its brackets.
class RecordingSink : public NativeScreenManager::EventSink {
 public:
  void SendTestEvent(const NativeScreenManager::TestEvent& event) override {
    events.push_back(event.name + "(" + event.parameter + ")");
  }
  std::vector<std::string> events;
};

class ScreenManagerTest : public ::testing::Test {
 protected:
  // The variable has to be set before a test calls Run, since that is when the window is created.
  // As a member it stays in force for the whole test body.
  ScreenManagerTest() : headless_("VELL_UI_HEADLESS", "1"), resources_("") {}

  // Runs the manager with an empty body, leaving its window for the test to pump.
  HeadlessWindow* Start(NativeScreenManager& manager) {
    bool ran = false;
    auto run = manager.Run([&] { ran = true; });
    EXPECT_TRUE(run.Succeeded()) << run.GetFailure().GetMessage();
    EXPECT_TRUE(ran);
    // The downcast relies on the fixture's environment variable, which makes the manager create a
    // HeadlessWindow. The window belongs to the manager, so the pointer must not be used after the
    // manager is gone.
    return static_cast<HeadlessWindow*>(manager.GetWindow());
  }
  // Takes the work area's right and bottom as its width and height, which holds for an area that
  // starts at 0,0. Integer division drops an odd pixel, so the spare one ends up at the right or
  // bottom.
  static WindowSystem::ScreenRect Centred(int32_t width, int32_t height) {
    const auto area = HeadlessWindow::kWorkArea;
    const int32_t left = (area.right - width) / 2, top = (area.bottom - height) / 2;
    return {left, top, left + width, top + height};
  }
  // Compares edge by edge, so that a failure names the edge that is off.
  static void ExpectBounds(const WindowSystem::ScreenRect& actual, const WindowSystem::ScreenRect& expected) {
    EXPECT_EQ(actual.left, expected.left);
    EXPECT_EQ(actual.top, expected.top);
    EXPECT_EQ(actual.right, expected.right);
    EXPECT_EQ(actual.bottom, expected.bottom);
  }

  Testing::ScopedEnvironmentVariable headless_;
  NativeResourceManager resources_;
};

// Constructing the manager is enough for the fonts; Run is not called here. The archive serves
// only until they are registered, so afterwards neither the mount nor the cached resource may be
// left.
TEST_F(ScreenManagerTest, RegistersTheFontsAndUnmountsTheirArchive) {
  NativeScreenManager manager({});
  EXPECT_EQ(NativeScreenManager::Get(), &manager);
  EXPECT_FALSE(resources_.GetFonts().IsEmpty());
  EXPECT_TRUE(resources_.CreateFont(kBody1).Succeeded());
  EXPECT_FALSE(resources_.UnmountWad("Fonts/fonts.wad"));  // already gone
  EXPECT_TRUE(resources_.TakeCachedResource("Fonts", "fonts.wad").Failed());
  EXPECT_EQ(manager.KeyForVirtualKey(9), NativeScreenManager::kKeyTab);
  // 13 + 512 is 525, and its low nine bits are 13 again, the code for Enter. A key without a
  // mapping, such as 'A' below, gives 0.
  EXPECT_EQ(manager.KeyForVirtualKey(13 + 512), NativeScreenManager::kKeyEnter);  // low nine bits
  EXPECT_EQ(manager.KeyForVirtualKey('A'), 0);
}

// The first reason wins because later calls neither replace nor log theirs. Each pass after the
// quit returns false and calls Quit on the current screen once more, so two passes give a count of
// 2 and a screen's Quit has to bear repetition.
TEST_F(ScreenManagerTest, OnlyTheFirstQuitCountsAndEveryLaterPassQuitsAgain) {
  Testing::LoggedLines logged;
  CountingScreen screen("Screen");
  NativeScreenManager manager({&screen, nullptr});
  Start(manager);
  EXPECT_FALSE(manager.GetQuitReason().has_value());
  manager.Quit("first");
  manager.Quit("second");
  EXPECT_EQ(manager.GetQuitReason().value_or(""), "first");
  EXPECT_TRUE(logged.Contains("Received NativeScreenManager::Quit. Reason: first"));
  EXPECT_FALSE(logged.Contains("Reason: second"));
  EXPECT_FALSE(manager.PumpOnce());
  EXPECT_FALSE(manager.PumpOnce());
  EXPECT_EQ(screen.quits, 2);
}

// There is one slot for the next screen and no queue. The second request overwrites the first
// before a pass has looked at it, so `second` is neither prepared nor reported to the sink.
TEST_F(ScreenManagerTest, TheLastRequestedScreenIsShownAndAQuitDropsAPendingOne) {
  CountingScreen first("First"), second("Second"), third("Third");
  RecordingSink sink;
  NativeScreenManager manager({&first, &sink});
  Start(manager);
  manager.SetNextScreen(&second);
  manager.SetNextScreen(&third);
  EXPECT_TRUE(manager.PumpOnce());
  EXPECT_EQ(manager.GetCurrentScreen(), &third);
  EXPECT_EQ(second.inits, 0);
  EXPECT_EQ(first.finalizes, 1);

  manager.SetNextScreen(&second);
  // The quit comes after the request but before the pass that would serve it. The pass returns
  // false, keeps `third` current and tells that screen to quit, so a flow that ends cannot flash
  // up another screen.
  manager.Quit("FinishedScreen");
  EXPECT_FALSE(manager.PumpOnce());
  EXPECT_EQ(manager.GetCurrentScreen(), &third);
  EXPECT_EQ(second.inits, 0);
  EXPECT_EQ(third.quits, 1);

  // Called directly, without a pass, and so still carried out after the quit. With no screen to
  // name, the sink gets a different event with an empty parameter.
  manager.TransitionTo(nullptr);
  EXPECT_EQ(sink.events, (std::vector<std::string>{"ScreenTransition(First)", "ScreenTransition(Third)",
                                                   "ScreenTransition_NoActiveScreen()"}));
}

// A screen requested while it is current is prepared again but not left: a progress
// screen that showed one flow's wait and is configured for the next flow's operation
// cancels nothing of that operation; it is left (and the operation cancelled) only when
// another screen comes, or when it cannot be prepared again.
TEST_F(ScreenManagerTest, AScreenShownAgainIsPreparedAgainButLeftOnlyForAnother) {
  for (const bool failsAgain : {false, true}) {
    SCOPED_TRACE(failsAgain ? "cannot be prepared again" : "prepared again");
    CountingScreen screen("Screen"), other("Other");
    NativeScreenManager manager({&screen, nullptr});
    Start(manager);
    ASSERT_EQ(screen.inits, 1);
    // Set after Start, so the first preparation has succeeded and the screen is current when the
    // second one fails.
    screen.failInit = failsAgain;
    manager.SetNextScreen(&screen);
    EXPECT_TRUE(manager.PumpOnce());
    EXPECT_EQ(screen.inits, 2);
    EXPECT_EQ(manager.GetCurrentScreen(), failsAgain ? nullptr : &screen);
    EXPECT_EQ(screen.finalizes, failsAgain ? 1 : 0);
    manager.SetNextScreen(&other);
    EXPECT_TRUE(manager.PumpOnce());
    // Both cases end at one Finalize by different routes. Prepared again, the screen is finalized
    // now that `other` replaces it; in the failing case that happened at the failed preparation,
    // and with no current screen left there is nothing to finalize here.
    EXPECT_EQ(screen.finalizes, 1);
  }

  ProgressScreen progress;
  progress.Configure({ProgressScreen::kUpdate, nullptr, "progress.waiting_for_update"});
  CountingScreen other("Other");
  NativeScreenManager manager({&progress, nullptr});
  Start(manager);
  const auto operation = std::make_shared<CancellationToken>();
  // The new operation is handed over while the progress screen is still current from the wait. If
  // showing it again counted as leaving it, this token would be cancelled before its work had
  // begun.
  progress.Configure({ProgressScreen::kUpdate, operation, "progress.updating"});
  manager.SetNextScreen(&progress);
  EXPECT_TRUE(manager.PumpOnce());
  EXPECT_EQ(manager.GetCurrentScreen(), &progress);
  EXPECT_FALSE(operation->IsCancelled());
  manager.SetNextScreen(&other);
  EXPECT_TRUE(manager.PumpOnce());
  EXPECT_TRUE(operation->IsCancelled());
}

// The outgoing screen is finalized even though its successor cannot be prepared, so the manager
// ends up without a screen and does not fall back to the old one. Passes go on returning true, and
// the window keeps the last picture.
TEST_F(ScreenManagerTest, AFailingInitLeavesNoScreenAndTheLastImage) {
  Testing::LoggedLines logged;
  CountingScreen good("Good"), failing("Failing");
  failing.failInit = true;
  NativeScreenManager manager({&good, nullptr});
  HeadlessWindow* window = Start(manager);
  manager.PumpOnce();
  const std::vector<uint32_t> image = window->Image();
  ASSERT_FALSE(image.empty());
  // Moves the window off its centred place, so that the centring checked at the end of the test
  // can be told from a window that simply never moved.
  window->Move(3, 4);

  manager.SetNextScreen(&failing);
  EXPECT_TRUE(manager.PumpOnce());
  EXPECT_EQ(good.finalizes, 1);
  EXPECT_EQ(manager.GetCurrentScreen(), nullptr);
  EXPECT_TRUE(logged.Contains("Failed to initialize screen: the logo is missing"));
  EXPECT_EQ(window->Image(), image);
  const int updates = good.updates;
  EXPECT_TRUE(manager.PumpOnce());  // nothing to do without a screen
  EXPECT_EQ(good.updates, updates);

  // With no screen current, the next one is centred again.
  manager.SetNextScreen(&good);
  EXPECT_TRUE(manager.PumpOnce());
  EXPECT_EQ(manager.GetCurrentScreen(), &good);
  ExpectBounds(window->Bounds(), Centred(392, 488));
}

// A window is centred when no screen was current before or when the new screen asks for it;
// otherwise its position is kept, so a place chosen by dragging survives a change of screen.
TEST_F(ScreenManagerTest, TheFirstScreenAndThoseThatAskAreCentred) {
  CountingScreen first("First"), stays("Stays"), recentres("Recentres");
  recentres.recenter = true;
  stays.taskbar = false;
  NativeScreenManager manager({&first, nullptr});
  HeadlessWindow* window = Start(manager);
  ExpectBounds(window->Bounds(), Centred(392, 488));
  EXPECT_TRUE(window->ShowInTaskbar());

  window->Move(10, 20);
  manager.SetNextScreen(&stays);
  manager.PumpOnce();
  // The corner stays at 10,20 and the size is unchanged: 10 + 392 is 402 and 20 + 488 is 508.
  ExpectBounds(window->Bounds(), {10, 20, 402, 508});
  EXPECT_FALSE(window->ShowInTaskbar());
  EXPECT_TRUE(window->IsVisible());  // hidden and shown again around the style change

  manager.SetNextScreen(&recentres);
  manager.PumpOnce();
  ExpectBounds(window->Bounds(), Centred(392, 488));
}

// The splash compares an injected clock with a deadline of 10,000,000 ticks after it is shown.
// Until then the window stays hidden, unless another screen takes over or focus is requested. The
// two blocks share one splash but use separate managers, one after the other.
TEST_F(ScreenManagerTest, TheSplashStaysHiddenForASecondOrUntilFocusIsRequested) {
  Testing::LoggedLines logged;
  uint64_t now = 1'000'000'000;
  LauncherScreens screens;
  EXPECT_EQ(LauncherScreens::Get(), &screens);
  SplashScreen& splash = *screens.splash;
  // The clock reads `now` by reference, so the test moves time by changing the variable. It has to
  // be set before the splash is shown, because the deadline is computed then.
  splash.SetClock([&] { return now; });
  CountingScreen next("Next");
  {
    NativeScreenManager manager({&splash, nullptr});
    HeadlessWindow* window = Start(manager);
    EXPECT_EQ(splash.GetDeadline(), now + 10'000'000);
    EXPECT_TRUE(splash.GetExtents().empty());  // no window controls
    EXPECT_FALSE(window->ShowInTaskbar());
    EXPECT_FALSE(manager.HandleMouseEvent(0, Point{5, 5}));
    // One tick short of the deadline, so the splash must still be hidden.
    now += 9'999'999;
    manager.PumpOnce();
    EXPECT_FALSE(window->IsVisible());
    // Leaving within the second: the window was never shown.
    manager.SetNextScreen(&next);
    manager.PumpOnce();
    EXPECT_TRUE(window->IsVisible());
    EXPECT_EQ(window->PresentCount(), 2);  // the splash's image went only to the hidden window
  }
  {
    NativeScreenManager manager({&splash, nullptr});
    HeadlessWindow* window = Start(manager);
    manager.PumpOnce();
    EXPECT_FALSE(window->IsVisible());
    // Requesting focus shows the window itself and leaves the splash's own state alone: it still
    // reports itself as not visible until its deadline.
    manager.RequestFocus();
    manager.PumpOnce();
    EXPECT_TRUE(window->IsVisible());
    EXPECT_TRUE(window->Focused());
    EXPECT_FALSE(splash.IsVisible());
    // The clock now equals the deadline exactly, which already counts as reached.
    now += 10'000'000;
    manager.PumpOnce();
    EXPECT_TRUE(splash.IsVisible());
    EXPECT_TRUE(logged.Contains("Splash screen now visible."));
    // Visible for good: a new showing sets a new deadline but stays visible.
    manager.SetNextScreen(&next);
    manager.PumpOnce();
    manager.SetNextScreen(&splash);
    manager.PumpOnce();
    EXPECT_EQ(splash.GetDeadline(), now + 10'000'000);
    EXPECT_TRUE(splash.IsVisible());
    EXPECT_TRUE(window->IsVisible());
  }
}

// The pointer is set while a LauncherScreens exists and is null again once it is destroyed, so
// code that calls Get() has to expect null outside that lifetime.
TEST_F(ScreenManagerTest, TheScreenSetPointerLivesWithTheSet) {
  {
    LauncherScreens screens;
    ASSERT_EQ(LauncherScreens::Get(), &screens);
    EXPECT_EQ(screens.splash->GetName(), "SplashScreen");
    EXPECT_FALSE(screens.splash->IsDraggable());
  }
  EXPECT_EQ(LauncherScreens::Get(), nullptr);
}

TEST_F(ScreenManagerTest, MouseInputCanBeSwitchedOffAndThenDragsFromAnywhere) {
  CountingScreen screen("Screen");
  screen.extentCount = 1;
  NativeScreenManager manager({&screen, nullptr});
  HeadlessWindow* window = Start(manager);
  // The event kinds are 1 for press, 2 for release and 3 for move; 0, used elsewhere, is a hit
  // test. The later bounds are measured from this position.
  const auto start = window->Bounds();

  // A press on an extent clicks it; a press elsewhere drags the window, once the
  // pointer has left the (still hovered) extent.
  window->InjectMouse(1, 20, 120);
  window->InjectMouse(2, 20, 120);
  window->InjectMouse(3, 200, 300);
  window->InjectMouse(1, 200, 300);
  window->InjectMouse(3, 230, 310);
  window->InjectMouse(2, 230, 310);
  manager.PumpOnce();
  EXPECT_EQ(screen.clicks, std::vector<int>{0});
  // The drag went from 200,300 to 230,310, so the window follows by 30 and 10.
  EXPECT_EQ(window->Bounds().left, start.left + 30);
  EXPECT_EQ(window->Bounds().top, start.top + 10);
  EXPECT_EQ(window->Cursor(), WindowSystem::kArrowCursor);

  manager.SetMouseInputEnabled(false);
  EXPECT_FALSE(manager.HandleMouseEvent(3, Point{20, 120}));
  // This press lies on the extent but is not offered to it while mouse input is off, so it starts
  // a drag instead. Moving from x 20 to 10 takes 10 off the earlier 30, which leaves the window 20
  // to the right of its start.
  window->InjectMouse(1, 20, 120);
  window->InjectMouse(3, 10, 120);
  window->InjectMouse(2, 10, 120);
  manager.PumpOnce();
  EXPECT_EQ(screen.clicks.size(), 1u);
  EXPECT_EQ(window->Bounds().left, start.left + 20);

  manager.SetMouseInputEnabled(true);
  EXPECT_TRUE(manager.HandleMouseEvent(3, Point{20, 120}));
  manager.PumpOnce();
  EXPECT_EQ(window->Cursor(), WindowSystem::kHandCursor);
}

// Tab steps the focus through the extents in the order they were added and wraps at both ends;
// Enter and Space click the focused one. Focus goes 0, 2, 1, then Enter clicks 1, Tab moves to 2
// and Space clicks 2.
TEST_F(ScreenManagerTest, TabShiftTabAndEnterMoveAndUseTheFocus) {
  CountingScreen screen("Screen"), empty("Empty");
  screen.extentCount = 3;
  NativeScreenManager manager({&screen, nullptr});
  HeadlessWindow* window = Start(manager);
  EXPECT_FALSE(manager.HandleKeyEvent(NativeScreenManager::kKeyEnter, 0, true));  // no focus yet
  window->InjectKey(9, 0);                                 // first
  window->InjectKey(9, NativeScreenManager::kShift);       // wraps to the last
  window->InjectKey(9, NativeScreenManager::kShift);       // the middle one
  window->InjectKey(13, 0);
  window->InjectKey(9, 0);
  window->InjectKey(32, 0);
  window->InjectKey(27, 0);  // offered, but no screen uses it
  manager.PumpOnce();
  EXPECT_EQ(screen.clicks, (std::vector<int>{1, 2}));
  EXPECT_EQ(screen.GetKeyboardFocus(), 2);
  // Key releases are ignored, otherwise one keystroke would move the focus twice. The press below
  // wraps from 2 to 0.
  EXPECT_FALSE(manager.HandleKeyEvent(NativeScreenManager::kKeyTab, 0, false));
  EXPECT_TRUE(manager.HandleKeyEvent(NativeScreenManager::kKeyTab, 0, true));
  EXPECT_EQ(screen.GetKeyboardFocus(), 0);
  EXPECT_FALSE(manager.HandleKeyEvent(NativeScreenManager::kKeyEscape, 0, true));

  manager.SetNextScreen(&empty);
  manager.PumpOnce();
  // Tab counts as handled even when there is no extent to focus; the focus then stays at -1, which
  // means none.
  EXPECT_TRUE(manager.HandleKeyEvent(NativeScreenManager::kKeyTab, 0, true));
  EXPECT_EQ(empty.GetKeyboardFocus(), -1);
}

TEST_F(ScreenManagerTest, TheCloseControlAndTheWindowSystemQuitWithTheirReasons) {
  {
    CountingScreen screen("Screen", NativeScreen::kCloseAndMinimize);
    NativeScreenManager manager({&screen, nullptr});
    HeadlessWindow* window = Start(manager);
    // Minimize spans x 292 to 342 and close 342 to 392 in the top 40 rows, so x 300 and 380 fall
    // inside one each. A click needs both the press and the release.
    window->InjectMouse(1, 300, 20);  // minimize
    window->InjectMouse(2, 300, 20);
    manager.PumpOnce();
    EXPECT_TRUE(window->Minimized());
    window->InjectMouse(1, 380, 20);
    window->InjectMouse(2, 380, 20);
    manager.PumpOnce();
    EXPECT_EQ(manager.GetQuitReason().value_or(""), "NativeAppControls.CloseButton");
    EXPECT_FALSE(manager.PumpOnce());
  }
  {
    CountingScreen screen("Screen");
    NativeScreenManager manager({&screen, nullptr});
    HeadlessWindow* window = Start(manager);
    window->InjectClose();
    // The pass that takes the close message still returns true, as the quit is noted after its own
    // check; the next pass returns false.
    EXPECT_TRUE(manager.PumpOnce());
    EXPECT_TRUE(window->Destroyed());
    EXPECT_EQ(manager.GetQuitReason().value_or(""), "WM_CLOSE");
    EXPECT_FALSE(manager.PumpOnce());
  }
}

// The inner variables override the fixture's headless setting for this test, so Run has to open a
// real display, and the one named cannot be opened.
TEST_F(ScreenManagerTest, ADisplayThatCannotBeOpenedFailsRun) {
  Testing::ScopedEnvironmentVariable visible("VELL_UI_HEADLESS", std::nullopt);
  Testing::ScopedEnvironmentVariable display("DISPLAY", ":8931");
  NativeScreenManager manager({});
  bool ran = false;
  auto run = manager.Run([&] { ran = true; });
  // The message is matched as a prefix: rfind with position 0 looks at the start alone and returns
  // 0 on a match. What follows the last colon is left open, as it comes from the system.
  ASSERT_TRUE(run.Failed());
  // The window system's own reason, not a number.
  EXPECT_EQ(std::string(run.GetFailure().GetMessage()).rfind("CreateWindow failed: cannot open display \":8931\": ", 0),
            0u)
      << run.GetFailure().GetMessage();
  EXPECT_FALSE(ran);
}

TEST_F(ScreenManagerTest, RendersMatchTheirReferences) {
  LauncherScreens screens;
  uint64_t now = 0;
  screens.splash->SetClock([&] { return now; });
  Testing::ThemedTestScreen themed;
  NativeScreenManager manager({screens.splash.get(), nullptr});
  HeadlessWindow* window = Start(manager);
  // Reaches the splash's deadline, which was set at clock 0, so that the splash is visible when
  // its picture is compared.
  now = 10'000'000;
  manager.PumpOnce();
  EXPECT_TRUE(Testing::MatchesReference(*window, "splash"));

  manager.SetNextScreen(&themed);
  manager.PumpOnce();
  EXPECT_TRUE(Testing::MatchesReference(*window, "themed_screen"));
  // Stops the test here if no link was laid out, since back() on an empty vector is undefined.
  ASSERT_FALSE(themed.linkRects.empty());

  // Hover on the primary button and a pressed outline button redraw those buttons.
  const int presents = window->PresentCount();
  window->InjectMouse(3, 100, 270);
  manager.PumpOnce();
  EXPECT_EQ(themed.GetButton(Testing::ThemedTestScreen::kPrimary).GetState(), NativeScreen::ClickableExtent::kHover);
  window->InjectMouse(3, 250, 330);
  window->InjectMouse(1, 250, 330);
  manager.PumpOnce();  // input is handled at the end of a pass, and drawn by the next
  manager.PumpOnce();
  EXPECT_GT(window->PresentCount(), presents);
  EXPECT_TRUE(Testing::MatchesReference(*window, "themed_screen_pressed"));
  // The release comes before the pointer moves on to the link. In the other order the outline
  // button would lose its press and its click would not be counted.
  window->InjectMouse(2, 250, 330);
  const Rect link = themed.linkRects.back();
  window->InjectMouse(3, link.left + 2, link.top + 2);
  window->InjectMouse(1, link.left + 2, link.top + 2);
  window->InjectMouse(2, link.left + 2, link.top + 2);
  manager.PumpOnce();
  EXPECT_EQ(themed.clicks[Testing::ThemedTestScreen::kOutline], 1);
  EXPECT_EQ(themed.linkClicks, 1);
}

}  // namespace
}  // namespace Vell
