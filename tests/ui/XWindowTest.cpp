// The screen manager in a real X window, on a virtual X server the test starts: the
// window shows the same bytes as the headless window, and pointer and keys sent
// through the XTest extension reach the screen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/base/TestEnvironment.h"
#include "tests/support/XvfbServer.h"
#include "tests/ui/ThemedTestScreen.h"
#include "products/LauncherErrors.h"
#include "ui/LauncherScreens.h"
#include "ui/Localization.h"
#include "ui/NativeResourceManager.h"
#include "ui/NativeScreenManager.h"
#include "ui/platform/HeadlessWindow.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace Vell {
namespace {

using Testing::ThemedTestScreen;

// Each test starts its own X server, runs a NativeScreenManager on it and watches the window
// through client_, a connection the test opens for itself. Two tests draw the same screens twice,
// first headless and then in the X window, and compare the pixels; the other two send pointer, key
// and close events and check the screen's state or the quit reason. Requests made through client_
// may sit in its buffer, and the manager does its work when it is pumped, so nearly every step is
// followed by PumpUntil, which does both. A test first waits until the window is viewable before
// it grabs pixels or sends input.
class XWindowTest : public ::testing::Test {
 protected:
  // The order matters: DISPLAY must name the new server before a test creates a manager. A failed
  // ASSERT ends SetUp early and the test body is skipped, but TearDown still runs.
  void SetUp() override {
    server_ = Testing::XvfbServer::Start();
    ASSERT_NE(server_, nullptr) << "Xvfb could not be started";
    display_ = std::make_unique<Testing::ScopedEnvironmentVariable>("DISPLAY", server_->Display());
    headless_ = std::make_unique<Testing::ScopedEnvironmentVariable>("VELL_UI_HEADLESS", std::nullopt);
    client_ = XOpenDisplay(server_->Display().c_str());
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    // client_ is still null when SetUp failed before opening it, and XCloseDisplay must not be
    // given null. The server is still alive here, as the members are destroyed after TearDown.
    if (client_ != nullptr) XCloseDisplay(client_);
  }

  // Pumps until `done` holds, at most five seconds.
  static bool PumpUntil(NativeScreenManager& manager, Display* client, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      // XSync sends the buffered requests, fake input included, and waits until the server has
      // handled them, so their events have been generated before the manager is pumped. Without it
      // input could stay in the client's buffer.
      XSync(client, False);
      manager.PumpOnce();
      // Checked after the pump, so the manager is pumped at least once even when the condition
      // holds from the start.
      if (done()) return true;
    }
    return false;
  }
  bool Viewable(Window window) {
    XWindowAttributes attributes;
    // A zero return means the attributes could not be read, which counts as not viewable.
    // IsViewable also requires every ancestor to be mapped, not just the window itself.
    return XGetWindowAttributes(client_, window, &attributes) != 0 && attributes.map_state == IsViewable;
  }
  // The window's pixels as the server holds them.
  std::vector<uint32_t> Grab(Window window, int width, int height, int* depth) {
    XWindowAttributes attributes;
    XGetWindowAttributes(client_, window, &attributes);
    *depth = attributes.depth;
    // XGetImage needs a viewable window, with the rectangle inside it; callers see to that by
    // waiting for Viewable first.
    XImage* image = XGetImage(client_, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    std::vector<uint32_t> pixels;
    // The empty result differs from any headless image with pixels, so a failed grab reads as "not
    // equal yet" and the caller pumps on.
    if (image == nullptr) return pixels;
    for (int y = 0; y < height; ++y) {
      // Rows start bytes_per_line apart, which may be more than width * 4, so they are copied one
      // by one. Each pixel is read as 32 bits.
      const auto* row = reinterpret_cast<const uint32_t*>(image->data + static_cast<ptrdiff_t>(y) * image->bytes_per_line);
      pixels.insert(pixels.end(), row, row + width);
    }
    // Frees the pixel data as well, so it has to come after the last row is copied.
    XDestroyImage(image);
    return pixels;
  }
  // Moves the pointer to the window point (x, y).
  void PointAt(Window window, int x, int y) {
    int rootX = 0, rootY = 0;
    Window child = 0;
    // XTest moves the pointer in root coordinates, so the window point is translated first,
    // wherever the window was placed.
    XTranslateCoordinates(client_, window, DefaultRootWindow(client_), x, y, &rootX, &rootY, &child);
    XTestFakeMotionEvent(client_, DefaultScreen(client_), rootX, rootY, CurrentTime);
  }
  void Key(KeySym keysym, bool shift = false) {
    const KeyCode shiftCode = XKeysymToKeycode(client_, XK_Shift_L), code = XKeysymToKeycode(client_, keysym);
    // Shift goes down before the key and up after it, so the key press carries the Shift state. No
    // window is named: the server delivers the keys by its input focus.
    if (shift) XTestFakeKeyEvent(client_, shiftCode, True, CurrentTime);
    XTestFakeKeyEvent(client_, code, True, CurrentTime);
    XTestFakeKeyEvent(client_, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(client_, shiftCode, False, CurrentTime);
  }

  // Declared before the environment variables, so it is destroyed after them.
  std::unique_ptr<Testing::XvfbServer> server_;
  std::unique_ptr<Testing::ScopedEnvironmentVariable> display_, headless_;
  Display* client_ = nullptr;
  NativeResourceManager resources_{""};
};

TEST_F(XWindowTest, TheWindowShowsTheHeadlessImageByteForByte) {
  // The headless render of each screen first.
  std::vector<std::vector<uint32_t>> headless;
  {
    // Holds to the end of this block only; the manager created after it opens a real X window.
    Testing::ScopedEnvironmentVariable useHeadless("VELL_UI_HEADLESS", "1");
    LauncherScreens screens;
    // The X run below stops its clock at 10'000'000, so the comparison also relies on the splash
    // looking the same at both times.
    screens.splash->SetClock([] { return uint64_t{50'000'000}; });
    ThemedTestScreen themed;
    NativeScreenManager manager({screens.splash.get(), nullptr});
    ASSERT_TRUE(manager.Run([] {}).Succeeded());
    auto* window = static_cast<WindowSystem::HeadlessWindow*>(manager.GetWindow());
    // Copied before the next screen is drawn: headless[0] is the splash, headless[1] the themed
    // screen.
    headless.push_back(window->Image());
    manager.SetNextScreen(&themed);
    manager.PumpOnce();
    headless.push_back(window->Image());
  }
  LauncherScreens screens;
  uint64_t now = 0;
  // The clock reads `now` by reference, so assigning to it later moves the splash's time without
  // any real waiting.
  screens.splash->SetClock([&] { return now; });
  ThemedTestScreen themed;
  NativeScreenManager manager({screens.splash.get(), nullptr});
  ASSERT_TRUE(manager.Run([] {}).Succeeded());
  const auto window = static_cast<Window>(manager.GetWindow()->NativeId());
  ASSERT_NE(window, 0u);
  manager.PumpOnce();
  EXPECT_FALSE(Viewable(window));  // the splash's first second
  now = 10'000'000;
  ASSERT_TRUE(PumpUntil(manager, client_, [&] { return Viewable(window); }));
  // Mapped, the window is exposed and painted again from the surface.
  int depth = 0;
  // The result is ignored on purpose of the next line: after a timeout the fresh grab there fails
  // with the pixels that differ.
  PumpUntil(manager, client_, [&] { return Grab(window, 392, 488, &depth) == headless[0]; });
  EXPECT_EQ(Grab(window, 392, 488, &depth), headless[0]);
  // With a depth of 32 the top byte of a pixel is part of the window's contents too, so the
  // comparison covers all four bytes.
  EXPECT_EQ(depth, 32);

  manager.SetNextScreen(&themed);
  // SetNextScreen only names the screen; the switch is seen after pumping.
  ASSERT_TRUE(PumpUntil(manager, client_, [&] { return manager.GetCurrentScreen() == &themed; }));
  // Shown in the taskbar now: the window was hidden and shown again, and repainted.
  PumpUntil(manager, client_, [&] { return Grab(window, 392, 488, &depth) == headless[1]; });
  EXPECT_EQ(Grab(window, 392, 488, &depth), headless[1]);

  XWindowAttributes attributes;
  XGetWindowAttributes(client_, window, &attributes);
  // Grab reads a fixed 392 by 488 area and would match in a larger window too, so the size is
  // checked apart.
  EXPECT_EQ(attributes.width, 392);
  EXPECT_EQ(attributes.height, 488);
}

// Fills the launcher's screens with the data a run would give them; returns them in the
// order they are walked.
std::vector<NativeScreen*> FillLauncherScreens(LauncherScreens& screens) {
  InstallScreenModel model;
  model.isProductInstall = true;
  model.installSize = 7891306931;
  screens.installIntro->SetModel(model);
  screens.advancedOptions->SetModel(model);
  screens.advancedOptions->SetPathText("/home/player/Games/Vell Games");
  screens.progress->Configure({ProgressScreen::kUpdate, nullptr, "progress.updating"});
  Failure failure("the update failed");
  // The code text is attached before the error screen builds its content from the failure.
  SetErrorCodeText("PatchErrors::DownloaderConnection", failure);
  screens.error->BuildErrorScreenContent(failure, false, "");
  screens.moveInstall->SetModel(model);
  screens.moveInstall->SetRequiredSize(uint64_t{3} << 30);
  screens.moveInstall->SetPathText("/mnt/small disk/Vell Games");
  // A fixed answer keeps the screen independent of the machine's disks: 1 GiB free against the 3
  // GiB required above.
  screens.moveInstall->SetFreeSpaceQuery([](const std::string&) { return MaybeType<Failure, uint64_t>(uint64_t{1} << 30); });
  screens.finished->SetKeys("finished.uninstall.title", "finished.uninstall.text");
  // The pointers are borrowed from `screens`, which must outlive the walk and the manager showing
  // it.
  return {screens.installIntro.get(), screens.advancedOptions.get(), screens.progress.get(),
          screens.error.get(),        screens.moveInstall.get(),     screens.finished.get()};
}

TEST_F(XWindowTest, TheLauncherScreensLookAsTheyDoHeadless) {
  // Loaded once before both runs, so they draw the same texts.
  ASSERT_TRUE(Localization::LoadLocale("en_US"));
  const ProgressScreen::ProgressInfo report{40, 95, 129394278, 478884659, "Update"};
  std::vector<std::vector<uint32_t>> headless;
  {
    Testing::ScopedEnvironmentVariable useHeadless("VELL_UI_HEADLESS", "1");
    LauncherScreens screens;
    const std::vector<NativeScreen*> walk = FillLauncherScreens(screens);
    NativeScreenManager manager({walk.front(), nullptr});
    ASSERT_TRUE(manager.Run([] {}).Succeeded());
    auto* window = static_cast<WindowSystem::HeadlessWindow*>(manager.GetWindow());
    for (NativeScreen* screen : walk) {
      manager.SetNextScreen(screen);
      manager.PumpOnce();
      if (screen == screens.progress.get()) {
        // Reported once the progress screen is current, then pumped again to be painted; the X run
        // keeps the same order.
        screens.progress->SetProgress(report);
        manager.PumpOnce();
      }
      headless.push_back(window->Image());
    }
  }
  LauncherScreens screens;
  const std::vector<NativeScreen*> walk = FillLauncherScreens(screens);
  NativeScreenManager manager({walk.front(), nullptr});
  ASSERT_TRUE(manager.Run([] {}).Succeeded());
  const auto window = static_cast<Window>(manager.GetWindow()->NativeId());
  ASSERT_TRUE(PumpUntil(manager, client_, [&] { return Viewable(window); }));
  int depth = 0;
  for (size_t i = 0; i < walk.size(); ++i) {
    manager.SetNextScreen(walk[i]);
    ASSERT_TRUE(PumpUntil(manager, client_, [&] { return manager.GetCurrentScreen() == walk[i]; }));
    if (walk[i] == screens.progress.get()) screens.progress->SetProgress(report);
    // headless[i] belongs to walk[i], as both runs fill and walk the screens in the same order.
    PumpUntil(manager, client_, [&] { return Grab(window, 392, 488, &depth) == headless[i]; });
    EXPECT_EQ(Grab(window, 392, 488, &depth), headless[i]) << walk[i]->GetName();
  }
}

TEST_F(XWindowTest, PointerAndKeysReachTheScreen) {
  ThemedTestScreen themed;
  NativeScreenManager manager({&themed, nullptr});
  ASSERT_TRUE(manager.Run([] {}).Succeeded());
  const auto window = static_cast<Window>(manager.GetWindow()->NativeId());
  ASSERT_TRUE(PumpUntil(manager, client_, [&] { return Viewable(window); }));
  NativeThemedButton& primary = themed.GetButton(ThemedTestScreen::kPrimary);

  PointAt(window, 100, 270);
  // Waiting for hover makes sure the motion was handled before the press, and the wait for kActive
  // below lets the pressed state be seen before the release.
  ASSERT_TRUE(PumpUntil(manager, client_, [&] { return primary.GetState() == NativeScreen::ClickableExtent::kHover; }));
  XTestFakeButtonEvent(client_, 1, True, CurrentTime);
  ASSERT_TRUE(PumpUntil(manager, client_, [&] { return primary.GetState() == NativeScreen::ClickableExtent::kActive; }));
  XTestFakeButtonEvent(client_, 1, False, CurrentTime);
  ASSERT_TRUE(PumpUntil(manager, client_, [&] { return themed.clicks[ThemedTestScreen::kPrimary] == 1; }));

  // Tab goes to the first extent (the link), Shift+Tab wraps to the last (close), two
  // more step back over minimize to the field, which Enter and keypad Enter use.
  Key(XK_Tab);
  ASSERT_TRUE(PumpUntil(manager, client_, [&] { return themed.GetKeyboardFocus() == 0; }));
  Key(XK_Tab, true);  // arrives as ISO_Left_Tab with Shift
  // Focus is an index into the extents: with n of them, stepping back from 0 gives n - 1, and two
  // more steps give n - 3.
  const auto last = static_cast<int32_t>(themed.GetExtents().size()) - 1;
  ASSERT_TRUE(PumpUntil(manager, client_, [&] { return themed.GetKeyboardFocus() == last; }));
  Key(XK_Tab, true);
  Key(XK_Tab, true);
  ASSERT_TRUE(PumpUntil(manager, client_, [&] { return themed.GetKeyboardFocus() == last - 2; }));
  Key(XK_Return);
  ASSERT_TRUE(PumpUntil(manager, client_, [&] { return themed.clicks[ThemedTestScreen::kField] == 1; }));
  Key(XK_KP_Enter);
  // The count goes from 1 to 2, so each of the two keys made exactly one click.
  ASSERT_TRUE(PumpUntil(manager, client_, [&] { return themed.clicks[ThemedTestScreen::kField] == 2; }));

  // The close control quits with its reason.
  PointAt(window, 370, 20);
  XTestFakeButtonEvent(client_, 1, True, CurrentTime);
  // Press and release are sent without a wait between them; the server keeps their order.
  XTestFakeButtonEvent(client_, 1, False, CurrentTime);
  ASSERT_TRUE(PumpUntil(manager, client_, [&] { return manager.GetQuitReason().has_value(); }));
  EXPECT_EQ(*manager.GetQuitReason(), "NativeAppControls.CloseButton");
}

TEST_F(XWindowTest, TheWindowManagersCloseQuitsWithWmClose) {
  ThemedTestScreen themed;
  NativeScreenManager manager({&themed, nullptr});
  ASSERT_TRUE(manager.Run([] {}).Succeeded());
  const auto window = static_cast<Window>(manager.GetWindow()->NativeId());
  ASSERT_TRUE(PumpUntil(manager, client_, [&] { return Viewable(window); }));
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(client_, "WM_PROTOCOLS", False);
  // Format 32 makes Xlib take the data as the longs in data.l: the protocol's atom first, then the
  // time.
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(client_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server sends the event to the client that created the window,
  // here the manager's side, as a window manager's close request would arrive.
  XSendEvent(client_, window, False, NoEventMask, &event);
  ASSERT_TRUE(PumpUntil(manager, client_, [&] { return manager.GetQuitReason().has_value(); }));
  EXPECT_EQ(*manager.GetQuitReason(), "WM_CLOSE");
  // Once there is a quit reason, PumpOnce returns false, which tells a caller's loop to end.
  EXPECT_FALSE(manager.PumpOnce());
}

}  // namespace
}  // namespace Vell
