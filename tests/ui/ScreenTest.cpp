/*
 * Exercises NativeScreen without a window: the mouse and focus states of its extents, its
 * preparation, and the buttons and window controls drawn on it. Tests call Prepare() and
 * DispatchMouseEvent() directly. Prepare() loads the background, runs Init, keeps a copy of the
 * result as the backdrop and then draws, and several tests compare such bitmaps pixel by pixel to
 * find what a widget drew. State changes are read from a log that the extents' callbacks write.
 * The fixture supplies the fonts and theme resources that the widgets need.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/ui/UiTestSupport.h"
#include "ui/NativeAppControls.h"
#include "ui/NativeResourceManager.h"
#include "ui/NativeScreen.h"
#include "ui/NativeScreenManager.h"
#include "ui/NativeThemedButton.h"

namespace Vell {
namespace {

using State = NativeScreen::ClickableExtent::State;

// A screen whose Init the test supplies.
class WidgetScreen : public NativeScreen {
 public:
  // The defaults give a screen with no window controls and the light style, so its extents are
  // just the ones a test adds.
  explicit WidgetScreen(uint32_t mode = kNoControls, uint32_t darkStyle = 0, std::string background = "screen_install")
      : NativeScreen(std::move(background), "WidgetScreen", darkStyle, mode) {}
  MaybeType<Failure, void> Init(NativeBitmap* surface) override {
    ++inits;
    // Without an `init` function the preparation succeeds and adds nothing, so tests that only
    // dispatch events or build a button need not supply one.
    return init ? init(surface) : Ok();
  }
  void Draw(NativeBitmap* surface) override {
    if (draw) draw(surface);
  }
  std::function<MaybeType<Failure, void>(NativeBitmap*)> init;
  std::function<void(NativeBitmap*)> draw;
  int inits = 0;
};

// Registers the fonts itself, because most of these tests have no manager, whose constructor would
// do it. The checks are EXPECT and not ASSERT since a constructor cannot use the latter.
class ScreenTest : public ::testing::Test {
 protected:
  ScreenTest() : resources_("") {
    EXPECT_TRUE(resources_.MountWadFromResource("Fonts", "fonts.wad").Succeeded());
    EXPECT_TRUE(resources_.RegisterFonts().Succeeded());
  }
  NativeResourceManager resources_;
};

// Two overlapping extents, A and B, whose state changes are written to a log.
struct TwoExtents {
  // A covers 10 to 50 and B 40 to 90 on both axes, so a point such as 45,45 lies in both, 20,20 in
  // A alone and 80,80 in B alone. The callbacks capture `this`, so the object must stay where it
  // is for as long as the screen dispatches events.
  explicit TwoExtents(NativeScreen& screen) {
    for (int i = 0; i < 2; ++i) {
      const char name = static_cast<char>('A' + i);
      const Rect rect = i == 0 ? Rect{10, 10, 50, 50} : Rect{40, 40, 90, 90};
      screen.AddClickableExtent(
          rect, [this, i] { ++clicks[i]; },
          [this, name](State state) {
            // Appends the extent's letter and the state's number, separated by spaces: "A1 A2"
            // means that A became hovered (1) and then pressed (2). 0 is resting.
            log += std::string(log.empty() ? "" : " ") + name + std::to_string(state);
            // Returning true asks the screen for a redraw.
            return true;
          });
    }
  }
  std::string log;
  int clicks[2] = {0, 0};
};

// Each case feeds its events to a fresh screen and compares the log of state changes, the clicks
// and the result of the last event. A click needs a press and a release on the same extent, with
// the pointer not having left it in between.
TEST_F(ScreenTest, MouseStateMachine) {
  struct Event {
    // 0 is a hit test, 1 a press, 2 a release and 3 a move.
    int32_t kind;
    int32_t x, y;
    // Whether the mouse button is held once the event has happened: true for a press and for a
    // move during a drag, false for a release.
    bool down;
  };
  const struct {
    const char* what;
    std::vector<Event> events;
    const char* log;
    int clicksA, clicksB;
    // Whether the last event was taken by an extent. A release outside still counts as taken when
    // its press began on an extent, as in "press, move out, release", while one that ends a press
    // begun outside does not, even if it lands on A.
    bool lastResult;
  } cases[] = {
      {"hover then leave", {{3, 20, 20, false}, {3, 200, 200, false}}, "A1 A0", 0, 0, false},
      {"hover, press, release clicks", {{3, 20, 20, false}, {1, 20, 20, true}, {2, 20, 20, false}}, "A1 A2 A1", 1, 0,
       true},
      {"press without hover, release inside clicks", {{1, 20, 20, true}, {2, 20, 20, false}}, "A2 A1", 1, 0, true},
      {"press, move out, release: no click",
       {{1, 20, 20, true}, {3, 200, 200, true}, {2, 200, 200, false}},
       "A2 A0",
       0,
       0,
       true},
      {"press outside, move in while held: nothing lights",
       {{1, 200, 200, true}, {3, 20, 20, true}, {2, 20, 20, false}},
       "",
       0,
       0,
       false},
      {"overlap: both change and both click",
       {{3, 45, 45, false}, {1, 45, 45, true}, {2, 45, 45, false}},
       "A1 B1 A2 B2 A1 B1",
       1,
       1,
       true},
      {"edges are inside", {{1, 10, 50, true}, {2, 50, 10, false}}, "A2 A1", 1, 0, true},
      {"hit test inside changes nothing", {{0, 20, 20, false}}, "", 0, 0, true},
      {"hit test outside", {{0, 95, 20, false}}, "", 0, 0, false},
      {"hover stays on a move inside", {{3, 20, 20, false}, {3, 21, 21, false}}, "A1", 0, 0, true},
  };
  for (const auto& c : cases) {
    WidgetScreen screen;
    TwoExtents extents(screen);
    bool result = false;
    // Each result overwrites the one before, so only that of the last event is compared.
    for (const Event& e : c.events) result = screen.DispatchMouseEvent(e.kind, Point{e.x, e.y}, e.down);
    EXPECT_EQ(extents.log, c.log) << c.what;
    EXPECT_EQ(extents.clicks[0], c.clicksA) << c.what;
    EXPECT_EQ(extents.clicks[1], c.clicksB) << c.what;
    EXPECT_EQ(result, c.lastResult) << c.what;
    // Each callback of TwoExtents returns true, so the redraw flag must be set exactly when
    // something was logged.
    EXPECT_EQ(screen.NeedsRedraw(), !extents.log.empty()) << c.what;
  }
}

TEST_F(ScreenTest, AScreenWithoutExtentsTakesNoMouseEvent) {
  WidgetScreen screen;
  for (int32_t kind = 0; kind < 4; ++kind) EXPECT_FALSE(screen.DispatchMouseEvent(kind, Point{1, 1}, false));
}

// The two answers are independent: the event is taken because it hit an extent, while the redraw
// depends on what the state callback returns.
TEST_F(ScreenTest, AStateCallbackThatDeclinesLeavesTheRedrawFlag) {
  WidgetScreen screen;
  screen.AddClickableExtent(Rect{0, 0, 9, 9}, [] {}, [](State) { return false; });
  EXPECT_TRUE(screen.DispatchMouseEvent(3, Point{5, 5}, false));
  EXPECT_FALSE(screen.NeedsRedraw());
}

// While an extent has the focus its callback is kept at hover, and the real mouse state is tracked
// silently beside it. When the focus goes, the callback is told that real state, so the extent
// does not stay lit without cause.
TEST_F(ScreenTest, FocusedExtentsLookHoveredUntilTheFocusLeaves) {
  WidgetScreen screen;
  TwoExtents extents(screen);
  screen.SetKeyboardFocus(0);
  EXPECT_EQ(extents.log, "A1");
  screen.DispatchMouseEvent(3, Point{20, 20}, false);  // A is hovered, but focused: not told
  screen.DispatchMouseEvent(3, Point{80, 80}, false);  // A rests again, B hovers
  EXPECT_EQ(extents.log, "A1 B1");
  // Brings the pointer back from B to A. B is told that it rests, while A becomes hovered in its
  // tracked state alone, because it has the focus. That is why A reports 1 and not 0 when the
  // focus leaves it below.
  screen.DispatchMouseEvent(3, Point{20, 20}, false);
  extents.log.clear();
  // The focus moves to a hovered extent: the old one is told its real state, the new
  // one hover.
  screen.SetKeyboardFocus(1);
  EXPECT_EQ(extents.log, "A1 B1");
  EXPECT_EQ(screen.GetKeyboardFocus(), 1);
  EXPECT_TRUE(screen.GetExtents()[1].focused);
  EXPECT_FALSE(screen.GetExtents()[0].focused);
  extents.log.clear();
  // -1 takes the focus away altogether. The pointer is over A at this time, so B falls back to
  // resting.
  screen.SetKeyboardFocus(-1);
  EXPECT_EQ(extents.log, "B0");
  EXPECT_EQ(screen.GetKeyboardFocus(), -1);
}

// Marks one pixel in Init and another in Draw, which shows at which step the backdrop is copied:
// it must hold the first pixel and not the second, while the finished surface holds both.
TEST_F(ScreenTest, PreparationBuildsSurfaceBackdropAndControlsAfresh) {
  WidgetScreen screen(NativeScreen::kCloseAndMinimize);
  screen.init = [&](NativeBitmap* surface) {
    surface->PixelAt(5, 100) = 0xFF00FF00u;
    screen.AddClickableExtent(Rect{0, 90, 20, 110}, [] {}, nullptr);
    return Ok();
  };
  int draws = 0;
  screen.draw = [&](NativeBitmap* surface) {
    ++draws;
    surface->PixelAt(6, 100) = 0xFF0000FFu;
  };
  // Raised beforehand so that the check further down proves that Prepare clears it, as the surface
  // it returns is already drawn.
  screen.SetRedraw();
  auto surface = screen.Prepare();
  ASSERT_TRUE(surface.Succeeded()) << surface.GetFailure().GetMessage();
  EXPECT_EQ(screen.GetWidth(), 392u);
  EXPECT_EQ(screen.GetHeight(), 488u);
  EXPECT_EQ((*surface)->Width(), 392);
  // The backdrop is the surface right after Init: static content, no Draw.
  ASSERT_NE(screen.GetBackground(), nullptr);
  EXPECT_EQ(screen.GetBackground()->PixelAt(5, 100), 0xFF00FF00u);
  EXPECT_NE(screen.GetBackground()->PixelAt(6, 100), 0xFF0000FFu);
  EXPECT_EQ((*surface)->PixelAt(6, 100), 0xFF0000FFu);
  EXPECT_EQ(draws, 1);
  EXPECT_FALSE(screen.NeedsRedraw());
  // The screen's extent, then minimize and close.
  ASSERT_EQ(screen.GetExtents().size(), 3u);
  // The controls are 50 wide and packed against the right edge of the 392 pixels: 392 - 50 = 342
  // for close and 342 - 50 = 292 for minimize. They come after the screen's own extents, so those
  // keep their indices.
  EXPECT_EQ(screen.GetExtents()[1].left, 292);
  EXPECT_EQ(screen.GetExtents()[1].right, 342);
  EXPECT_EQ(screen.GetExtents()[2].left, 342);
  EXPECT_EQ(screen.GetExtents()[2].right, 392);
  EXPECT_EQ(screen.GetExtents()[2].bottom, 40);

  // Prepared again, nothing is carried over but the focus index, which no longer
  // names an extent and so counts as none.
  screen.SetKeyboardFocus(2);
  // Without `init` the screen adds no extent of its own, which leaves the two controls at indices
  // 0 and 1. The focus was set to 2, now one past the end, so it reads as -1.
  screen.init = nullptr;
  ASSERT_TRUE(screen.Prepare().Succeeded());
  EXPECT_EQ(screen.inits, 2);
  EXPECT_EQ(screen.GetExtents().size(), 2u);
  EXPECT_EQ(screen.GetKeyboardFocus(), -1);
}

// A failure from Init is passed on word for word. A background that cannot be found ends the
// preparation earlier, before Init is called, so Init can rely on having a surface.
TEST_F(ScreenTest, PreparationFailsWithItsSteps) {
  WidgetScreen failing;
  failing.init = [](NativeBitmap*) -> MaybeType<Failure, void> { return Failure("no logo"); };
  auto prepared = failing.Prepare();
  ASSERT_TRUE(prepared.Failed());
  EXPECT_STREQ(prepared.GetFailure().GetMessage(), "no logo");

  WidgetScreen missing(NativeScreen::kNoControls, 0, "no_such_background");
  prepared = missing.Prepare();
  ASSERT_TRUE(prepared.Failed());
  EXPECT_STREQ(prepared.GetFailure().GetMessage(), "Unable to locate resource 'no_such_background' in theme 'default'");
  EXPECT_EQ(missing.inits, 0);
}

// The primary styles take their colours from the theme and ignore the screen's dark style, as the
// kPrimarySmall row shows. The outline style turns dark when either the screen or the theme is
// dark, so its last two rows are equal. Shades 0 to 2 fill the resting, hovered and pressed
// button, and shade 3 colours the sub-label.
TEST_F(ScreenTest, ButtonColoursFollowStyleScreenAndTheme) {
  const auto primaryLight = MakeShades(0xFFD13639u);
  const auto primaryDark = MakeShades(0xFF59F7FFu);
  const struct {
    NativeThemedButton::Style style;
    uint32_t darkStyle;
    const char* theme;
    Color resting, hover, active, text, textActive, subLabel;
  } cases[] = {
      {NativeThemedButton::kPrimary, 0, "default", primaryLight[0], primaryLight[1], primaryLight[2], 0xFFF9F9F9u,
       0xFFF9F9F9u, primaryLight[3]},
      {NativeThemedButton::kPrimarySmall, 1, "default", primaryLight[0], primaryLight[1], primaryLight[2],
       0xFFF9F9F9u, 0xFFF9F9F9u, primaryLight[3]},
      {NativeThemedButton::kPrimary, 0, "manifest", primaryDark[0], primaryDark[1], primaryDark[2], 0xFF111111u,
       0xFF111111u, primaryDark[3]},
      {NativeThemedButton::kOutline, 0, "default", 0xFFE7E6E2u, 0xFFDEDACCu, 0xFFC9C3A9u, 0xFF7E7E7Eu, 0xFF7E7E7Eu,
       kDefaultColor},
      {NativeThemedButton::kOutline, 1, "default", 0x40E7E6E2u, 0x33DEDACCu, 0x26C9C3A9u, 0xFF7E7E7Eu, 0xFF7E7E7Eu,
       kDefaultColor},
      {NativeThemedButton::kOutline, 0, "manifest", 0x40E7E6E2u, 0x33DEDACCu, 0x26C9C3A9u, 0xFF7E7E7Eu, 0xFF7E7E7Eu,
       kDefaultColor},
      {NativeThemedButton::kText, 0, "default", 0x007E7E7Eu, 0x1A7E7E7Eu, 0x267E7E7Eu, 0xFF7E7E7Eu, 0xFF111111u,
       kDefaultColor},
      {NativeThemedButton::kText, 1, "default", 0x00F9F9F9u, 0x1AF9F9F9u, 0x26F9F9F9u, 0xFFC7C7C7u, 0xFFF9F9F9u,
       kDefaultColor},
      {NativeThemedButton::kField, 0, "default", 0x1A7E7E7Eu, 0x267E7E7Eu, 0x267E7E7Eu, 0xFF333333u, 0xFF333333u,
       kDefaultColor},
      {NativeThemedButton::kField, 0, "manifest", 0x1AC7C7C7u, 0x26C7C7C7u, 0x26C7C7C7u, 0xFFC7C7C7u, 0xFFC7C7C7u,
       kDefaultColor},
  };
  for (const auto& c : cases) {
    // Loaded before the button is initialized, so that the button is set up under this case's
    // theme. The theme stays loaded, hence each case names its own, including the default one.
    ASSERT_TRUE(resources_.LoadTheme(c.theme).Succeeded());
    WidgetScreen screen(NativeScreen::kNoControls, c.darkStyle);
    NativeThemedButton button(&screen);
    NativeThemedButton::Options options;
    options.style = c.style;
    ASSERT_TRUE(button.Initialize(options, [] {}).Succeeded());
    const std::string what = std::to_string(c.style) + " dark " + std::to_string(c.darkStyle) + " " + c.theme;
    EXPECT_EQ(button.FillResting(), c.resting) << what;
    EXPECT_EQ(button.FillHover(), c.hover) << what;
    EXPECT_EQ(button.FillActive(), c.active) << what;
    EXPECT_EQ(button.TextColor(), c.text) << what;
    EXPECT_EQ(button.TextColorActive(), c.textActive) << what;
    EXPECT_EQ(button.SubLabelColor(), c.subLabel) << what;
    // Initialize registers the button with its screen as one clickable extent, whatever the style.
    EXPECT_EQ(screen.GetExtents().size(), 1u);
    // A button asks for a redraw even for the state it has.
    EXPECT_TRUE(button.SetState(State::kResting));
  }
}

// The rows of `rect` in which some pixel differs between the two bitmaps.
std::vector<int32_t> RowsThatDiffer(const NativeBitmap& a, const NativeBitmap& b, const Rect& rect) {
  // Stops at the first differing pixel of a row, so each row is listed once and in rising order;
  // front() and back() are then the top and bottom of the ink. Right and bottom are excluded,
  // unlike in the extents' hit test: a rect from 200 to 260 covers rows 200 to 259. The rect must
  // lie within both bitmaps.
  std::vector<int32_t> rows;
  for (int32_t y = rect.top; y < rect.bottom; ++y) {
    for (int32_t x = rect.left; x < rect.right; ++x) {
      if (a.PixelAt(x, y) != b.PixelAt(x, y)) {
        rows.push_back(y);
        break;
      }
    }
  }
  return rows;
}

// The surface of a screen that holds one button of `style` in `rect`; `hasIcon` tells
// whether the button got its icon.
std::unique_ptr<NativeBitmap> RenderButton(NativeThemedButton::Style style, const Rect& rect, const std::string& label,
                                           const std::string& subLabel, const std::string& icon,
                                           bool* hasIcon = nullptr) {
  // The button keeps a pointer to the screen, so the screen is declared first and destroyed last.
  WidgetScreen screen;
  NativeThemedButton button(&screen);
  screen.init = [&](NativeBitmap*) {
    NativeThemedButton::Options options;
    options.left = rect.left, options.top = rect.top, options.right = rect.right, options.bottom = rect.bottom;
    options.label = label;
    options.subLabel = subLabel;
    options.iconKey = icon;
    options.style = style;
    return button.Initialize(options, [] {});
  };
  screen.draw = [&](NativeBitmap* surface) { button.Draw(surface); };
  // Both functions must be set by now, because Prepare calls `init` and then `draw`; the button is
  // thus initialized before it draws. The surface is handed to the caller and outlives the screen
  // and the button.
  auto surface = screen.Prepare().TakeValue();
  if (hasIcon != nullptr) *hasIcon = button.HasIcon();
  return surface;
}

// Renders the same button with and without each text, so that the differing rows show where the
// ink of one text lies, with the button's fill cancelled out.
TEST_F(ScreenTest, ASubLabelMovesTheLabelUpAndSitsBelowTheCentre) {
  const Rect rect{40, 200, 352, 260};  // centre y 230
  auto render = [&](const std::string& label, const std::string& subLabel) {
    return RenderButton(NativeThemedButton::kPrimary, rect, label, subLabel, "");
  };
  auto blank = render("", "");
  auto alone = render("Install", "");
  auto both = render("Install", "2.1 GB");
  auto subOnly = render("", "2.1 GB");
  const auto aloneRows = RowsThatDiffer(*blank, *alone, rect);
  // Both pictures contain the same sub-label, so the difference is the label alone. The search
  // stops at the centre, row 230, as the raised label belongs above it.
  const auto labelRows = RowsThatDiffer(*subOnly, *both, Rect{rect.left, rect.top, rect.right, 230});
  const auto subRows = RowsThatDiffer(*blank, *subOnly, rect);
  ASSERT_FALSE(aloneRows.empty());
  ASSERT_FALSE(labelRows.empty());
  ASSERT_FALSE(subRows.empty());
  // Centred: the label's ink straddles the centre; with a sub-label it moves 8 up.
  EXPECT_NEAR((aloneRows.front() + aloneRows.back()) / 2.0, 230, 3);
  // The centre at 230 less 8 is 222. The tolerance of 3 is there because the ink of the letters
  // need not be centred within their line.
  EXPECT_NEAR((labelRows.front() + labelRows.back()) / 2.0, 222, 3);
  // The topmost ink of the sub-label is at least 6 rows below the centre, which keeps it clear of
  // the label.
  EXPECT_GE(subRows.front(), 236);
}

// The same field is rendered with an empty and with an overlong label. Both have the icon, so any
// difference between them is ink of the label.
TEST_F(ScreenTest, AFieldShortensItsLabelBeforeTheIcon) {
  const Rect rect{20, 300, 300, 340};
  // Has to exist before the render with the unknown icon, so that its log line is captured.
  Testing::LoggedLines logged;
  auto render = [&](const std::string& label, const std::string& icon, bool* hasIcon) {
    return RenderButton(NativeThemedButton::kField, rect, label, "", icon, hasIcon);
  };
  bool hasIcon = false;
  auto empty = render("", "button_folder", &hasIcon);
  ASSERT_TRUE(hasIcon);
  auto icon = resources_.LoadThemeBitmap("button_folder").TakeValue();
  auto long_ = render("/home/player/a very long folder name/that goes on/and on and on/Vell", "button_folder", nullptr);
  // The label ends 12 pixels before the icon, which ends 12 pixels before the edge.
  const int32_t iconLeft = rect.right - 12 - icon->Width();
  // From the label's limit to the field's right edge the two pictures must be identical: the text
  // neither runs into the gap nor over the icon. The next check makes sure that a label was drawn
  // at all.
  EXPECT_TRUE(RowsThatDiffer(*empty, *long_, Rect{iconLeft - 12, rect.top, rect.right, rect.bottom}).empty());
  EXPECT_FALSE(RowsThatDiffer(*empty, *long_, Rect{rect.left + 16, rect.top, iconLeft - 12, rect.bottom}).empty());

  // An icon that is not there is logged; the button works without it.
  auto none = render("label", "no_such_icon", &hasIcon);
  EXPECT_FALSE(hasIcon);
  EXPECT_TRUE(logged.Contains("no_such_icon"));
}

// The screens are prepared but not given to the manager; it is there to receive the quit that a
// click on the close control requests.
TEST_F(ScreenTest, AppControlModes) {
  NativeScreenManager manager({});
  // The quit request is one-way: the mode that closes comes last.
  for (uint32_t mode : {2u, 1u, 0u}) {
    WidgetScreen screen(mode);
    auto surface = screen.Prepare();
    ASSERT_TRUE(surface.Succeeded());
    // Indexed by mode: 0 has minimize and close, 1 has a single control that is not close, and 2
    // has none and so no controls object either.
    const size_t expected[] = {2, 1, 0};
    ASSERT_EQ(screen.GetExtents().size(), expected[mode]) << mode;
    if (mode == 2) {
      EXPECT_EQ(screen.GetAppControls(), nullptr);
      continue;
    }
    NativeAppControls* controls = screen.GetAppControls();
    ASSERT_NE(controls, nullptr);
    for (int32_t i = 0; i < NativeAppControls::kImageCount; ++i) {
      ASSERT_NE(controls->GetImage(i), nullptr) << i;  // loaded even when not drawn
      EXPECT_EQ(controls->GetImage(i)->Width(), 50);
    }
    // A hovered close control shows its hover image over the backdrop; without a close
    // control the corner shows the backdrop.
    EXPECT_TRUE(controls->SetCloseState(State::kHover));
    // Unlike a themed button, the control reports a change only when the state differs, so setting
    // hover a second time returns false.
    EXPECT_FALSE(controls->SetCloseState(State::kHover));
    // Draws over the surface that Prepare returned, which still shows the resting control. The
    // corner can only match if the backdrop is restored first.
    ASSERT_TRUE(controls->Draw(&screen, surface->get()).Succeeded());
    NativeBitmap expectedCorner(392, 488);
    // Copies the whole backdrop in one go: 392 * 488 pixels of 4 bytes, 765,184 bytes, with no
    // padding between rows.
    std::memcpy(expectedCorner.Pixels(), screen.GetBackground()->Pixels(), 392 * 488 * 4);
    if (mode == 0) {
      // The image is 50 wide, so placed at x 342 it ends exactly at the right edge, 392.
      ASSERT_TRUE(expectedCorner.Blit(*controls->GetImage(NativeAppControls::kCloseHover), {342, 0}).Succeeded());
    }
    EXPECT_TRUE(RowsThatDiffer(expectedCorner, **surface, Rect{342, 0, 392, 40}).empty()) << mode;
    // A click in the top-right corner closes only where there is a close control.
    screen.DispatchMouseEvent(1, Point{380, 20}, true);
    screen.DispatchMouseEvent(2, Point{380, 20}, false);
    // Mode 1 is checked before mode 0, while no quit has been recorded, so a false here really
    // belongs to the screen just clicked.
    EXPECT_EQ(manager.GetQuitReason().has_value(), mode == 0) << mode;
  }
  EXPECT_EQ(manager.GetQuitReason().value_or(""), "NativeAppControls.CloseButton");
}

}  // namespace
}  // namespace Vell
