// NativeThemedButton: the one push button of the screens (primary and secondary
// buttons, text links, the install-path field). It takes its colours from the current
// theme when it is initialised, registers one clickable extent with its screen and
// draws itself in the look of that extent's state, restoring its area from the
// screen's backdrop first.
//
// A screen constructs its buttons with itself as owner and initialises them in every
// Init; the owner outlives its buttons. A Field button's icon is loaded once and kept.
//
// Thread-safety: the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "ui/Color.h"
#include "ui/NativeBitmap.h"
#include "ui/NativeScreen.h"

namespace Vell {

class NativeThemedButton {
 public:
  enum Style : int32_t { kPrimary = 0, kPrimarySmall = 1, kOutline = 2, kText = 3, kField = 4 };

  struct Options {
    // The rectangle (right and bottom are edges); also the clickable extent.
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    // Added to the rectangle's centre to place the label.
    int32_t labelOffsetX = 0, labelOffsetY = 0;
    std::string label;
    std::string iconKey;   // Field only: the theme resource of the icon
    std::string subLabel;  // Primary and PrimarySmall only: a smaller second line
    Style style = kPrimary;
  };

  explicit NativeThemedButton(NativeScreen* owner) : owner_(owner) {}

  // Copies the options, adds the extent to the owner and picks the colours. Always
  // succeeds; a Field icon that cannot be loaded is logged and left out.
  MaybeType<Failure, void> Initialize(const Options& options, std::function<void()> onClick);
  // Draws the button in the look of its state; a text or image that fails is left out.
  void Draw(NativeBitmap* surface);
  // The extent's state-change function: stores the look and asks for a redraw.
  bool SetState(NativeScreen::ClickableExtent::State state);

  // The text style of each button style's label ("Button-1", "Button-2", "Button-3",
  // "Body-2").
  static int32_t FontStyleForButtonStyle(Style style);

  // Replaces the label drawn from the next Draw on.
  void SetLabel(std::string label) { options_.label = std::move(label); }

  const Options& GetOptions() const { return options_; }
  NativeScreen::ClickableExtent::State GetState() const { return state_; }
  Color FillResting() const { return fillResting_; }
  Color FillHover() const { return fillHover_; }
  Color FillActive() const { return fillActive_; }
  Color TextColor() const { return textColor_; }
  Color TextColorActive() const { return textColorActive_; }
  Color SubLabelColor() const { return subLabelColor_; }
  bool HasIcon() const { return icon_ != nullptr; }

 private:
  Options options_;
  NativeScreen* owner_;
  Color fillResting_ = kDefaultColor, fillHover_ = kDefaultColor, fillActive_ = kDefaultColor;
  Color textColor_ = kDefaultColor, textColorActive_ = kDefaultColor, subLabelColor_ = kDefaultColor;
  std::unique_ptr<NativeBitmap> icon_;
  NativeScreen::ClickableExtent::State state_ = NativeScreen::ClickableExtent::kResting;
};

}  // namespace Vell
