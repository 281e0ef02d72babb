// A screen that shows every widget the screens use: a paragraph with a link, one button
// of each style and the window controls. Shared by the window tests and benchmarks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ui/NativeScreen.h"
#include "ui/NativeText.h"
#include "ui/NativeThemedButton.h"

namespace Vell::Testing {

// Init draws the paragraph and sets up the buttons, and Draw paints the buttons. The click
// callbacks keep a pointer to this object, so it must stay where it is once Init has run.
class ThemedTestScreen : public NativeScreen {
 public:
  // The values index buttons_, clicks and the rows of the layout in Init, so their order must
  // agree with those rows. kButtonCount sizes the arrays and has to stay last.
  enum Button { kPrimary, kPrimarySmall, kOutline, kText, kField, kButtonCount };

  explicit ThemedTestScreen(uint32_t darkStyle = 0)
      : NativeScreen("screen_install", "ThemedTestScreen", darkStyle, kCloseAndMinimize),
        buttons_{NativeThemedButton(this), NativeThemedButton(this), NativeThemedButton(this),
                 NativeThemedButton(this), NativeThemedButton(this)} {}

  MaybeType<Failure, void> Init(NativeBitmap* surface) override {
    // Init may run again for a new surface, and without this the old rectangles would stay in the
    // list. The click counts are not reset.
    linkRects.clear();
    auto text = NativeText::DrawRich(*surface, &linkRects, Point{32, 64}, 328, kBody1,
                                     "By installing you agree to the <link> of the service, which you can read "
                                     "at any time.",
                                     0xFF333333u, std::string("terms of use and privacy notice"), 0xFFD13639u,
                                     NativeText::kAlignLeft, NativeText::kAlignTop);
    if (text.Failed()) return text.TakeFailure();
    // The link may cover several rectangles, and a click in any of them adds to the same count.
    for (const Rect& rect : linkRects) {
      AddClickableExtent(rect, [this] { ++linkClicks; }, nullptr);
    }
    const struct {
      NativeThemedButton::Style style;
      Rect rect;
      const char* label;
      const char* subLabel;
    } layout[kButtonCount] = {
        {NativeThemedButton::kPrimary, {32, 250, 360, 306}, "Install", "2.1 GB"},
        {NativeThemedButton::kPrimarySmall, {32, 318, 190, 358}, "Options", ""},
        {NativeThemedButton::kOutline, {202, 318, 360, 358}, "Cancel", ""},
        {NativeThemedButton::kText, {32, 370, 190, 394}, "Change location", ""},
        {NativeThemedButton::kField, {32, 410, 360, 450}, "/home/player/Games/Vell Client/Installation Folder", ""},
    };
    // Row i sets up button i, whose callback captures i by value and so counts into its own slot.
    for (int i = 0; i < kButtonCount; ++i) {
      NativeThemedButton::Options options;
      options.left = layout[i].rect.left;
      options.top = layout[i].rect.top;
      options.right = layout[i].rect.right;
      options.bottom = layout[i].rect.bottom;
      options.label = layout[i].label;
      options.subLabel = layout[i].subLabel;
      options.style = layout[i].style;
      if (options.style == NativeThemedButton::kField) options.iconKey = "button_folder";
      (void)buttons_[i].Initialize(options, [this, i] { ++clicks[i]; });
    }
    return Ok();
  }

  // The paragraph is not repeated here: Init has already drawn it on its surface.
  void Draw(NativeBitmap* surface) override {
    for (NativeThemedButton& button : buttons_) button.Draw(surface);
  }

  // There is no range check, so `i` must be below kButtonCount.
  NativeThemedButton& GetButton(int i) { return buttons_[i]; }

  std::vector<Rect> linkRects;
  int linkClicks = 0;
  int clicks[kButtonCount] = {};

 private:
  NativeThemedButton buttons_[kButtonCount];
};

}  // namespace Vell::Testing
