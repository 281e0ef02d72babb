/*
 * Turns a button style and the current theme into a set of colours, then paints the button from
 * them. Initialize must come before the first Draw: it stores the options, hooks the button to its
 * screen and fills in the colours for the resting, hover and active looks. The screen reports
 * state changes through SetState, which only stores the state; Draw reads it to choose among the
 * stored colours. Theme colours are not looked up again until Initialize runs again, though Draw
 * does ask for the light or dark theme to decide how heavily some text is drawn.
 */
#include "ui/NativeThemedButton.h"

#include <utility>

#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "ui/NativeFont.h"
#include "ui/NativeResourceManager.h"
#include "ui/NativeText.h"
#include "ui/ScreenSupport.h"

namespace Vell {

namespace {

// Alpha is the top byte: WithAlpha(0xFF7E7E7E, 0x1A) gives 0x1A7E7E7E. Alpha must not exceed 0xFF,
// as the shift drops higher bits.
constexpr Color WithAlpha(Color colour, uint32_t alpha) { return (colour & 0x00FFFFFFu) | (alpha << 24); }

}  // namespace

int32_t NativeThemedButton::FontStyleForButtonStyle(Style style) {
  switch (style) {
    case kPrimary:
      return kButton1;
    case kPrimarySmall:
    case kOutline:
      return kButton2;
    case kText:
      return kButton3;
    case kField:
      return kBody2;
  }
  // Reached only for a value outside the enumerators.
  return kButton1;
}

MaybeType<Failure, void> NativeThemedButton::Initialize(const Options& options, std::function<void()> onClick) {
  options_ = options;
  // The state callback captures this, so the button must not move or die while the extent can
  // still call it.
  owner_->AddClickableExtent(Rect{options.left, options.top, options.right, options.bottom}, std::move(onClick),
                             [this](NativeScreen::ClickableExtent::State state) { return SetState(state); });
  const bool darkScreen = owner_->GetDarkStyle() != 0;
  // A dark screen takes the dark colours even under a light theme.
  const bool light = !darkScreen && ScreenSupport::IsLightTheme();
  NativeResourceManager* resources = NativeResourceManager::Get();
  switch (options.style) {
    case kPrimary:
    case kPrimarySmall: {
      fillResting_ = resources != nullptr ? resources->GetColor("primary") : kDefaultColor;
      textColor_ = textColorActive_ = darkScreen || light ? 0xFFF9F9F9u : 0xFF111111u;
      const auto shades = MakeShades(fillResting_);
      fillHover_ = shades[1];
      fillActive_ = shades[2];
      subLabelColor_ = shades[3];
      break;
    }
    case kOutline:
      // On light the three fills are opaque and darken; on dark they grow fainter instead, with
      // alpha 0x40, 0x33 and 0x26.
      fillResting_ = light ? 0xFFE7E6E2u : 0x40E7E6E2u;
      fillHover_ = light ? 0xFFDEDACCu : 0x33DEDACCu;
      fillActive_ = light ? 0xFFC9C3A9u : 0x26C9C3A9u;
      textColor_ = textColorActive_ = 0xFF7E7E7Eu;
      break;
    case kText: {
      const Color base = light ? 0xFF7E7E7Eu : 0xFFF9F9F9u;
      // Alpha 0 leaves a resting text link without a visible fill.
      fillResting_ = WithAlpha(base, 0x00);
      fillHover_ = WithAlpha(base, 0x1A);
      fillActive_ = WithAlpha(base, 0x26);
      textColor_ = light ? 0xFF7E7E7Eu : 0xFFC7C7C7u;
      textColorActive_ = light ? 0xFF111111u : 0xFFF9F9F9u;
      break;
    }
    case kField: {
      const Color base = light ? 0xFF7E7E7Eu : 0xFFC7C7C7u;
      fillResting_ = WithAlpha(base, 0x1A);
      fillHover_ = fillActive_ = WithAlpha(base, 0x26);
      textColor_ = textColorActive_ = light ? 0xFF333333u : 0xFFC7C7C7u;
      // An icon already held is kept on a repeated Initialize; after a failed load icon_ stays
      // null, so the next call tries again.
      if (!options.iconKey.empty() && !icon_ && resources != nullptr) {
        auto icon = resources->LoadThemeBitmap(options.iconKey);
        if (icon.Failed()) {
          StructuredLogging::Log(Log::ERROR, icon.TakeFailure().AddContext("Failed to load button icon"));
        } else {
          icon_ = icon.TakeValue();
        }
      }
      break;
    }
  }
  return Ok();
}

bool NativeThemedButton::SetState(NativeScreen::ClickableExtent::State state) {
  state_ = state;
  return true;
}

void NativeThemedButton::Draw(NativeBitmap* surface) {
  const Rect rect{options_.left, options_.top, options_.right, options_.bottom};
  // Glyphs are laid over what the bitmap holds, so without this step the previous label would show
  // through a translucent fill.
  if (const NativeBitmap* backdrop = owner_->GetBackground()) surface->RestoreRect(*backdrop, rect);
  const Color fill = state_ == NativeScreen::ClickableExtent::kResting ? fillResting_
                     : state_ == NativeScreen::ClickableExtent::kHover ? fillHover_
                                                                        : fillActive_;
  surface->FillRoundedRect(rect, fill, 2, options_.style == kOutline ? 2 : 0);

  // Hover already takes the active text colour; only the fill tells hover from active.
  const Color label = state_ == NativeScreen::ClickableExtent::kResting ? textColor_ : textColorActive_;
  int32_t x = (options_.left + options_.right) / 2 + options_.labelOffsetX;
  const int32_t y = (options_.top + options_.bottom) / 2 + options_.labelOffsetY;
  const int32_t font = FontStyleForButtonStyle(options_.style);
  const bool darkScreen = owner_->GetDarkStyle() != 0;
  const bool lightTheme = ScreenSupport::IsLightTheme();
  // A second pass at the same place makes the text heavier: a glyph pixel with half coverage ends
  // up at about three quarters.
  int32_t passes = options_.style == kText && !darkScreen && lightTheme ? 2 : 1;
  int32_t hAlign = NativeText::kAlignCenter;
  if (options_.style == kField) {
    // This replaces the centred x, so labelOffsetX has no effect on a field.
    x = options_.left + 16;
    hAlign = NativeText::kAlignLeft;
  }
  // Failures of single texts and images are dropped: the rest of the button still shows.
  if (!options_.subLabel.empty() && (options_.style == kPrimary || options_.style == kPrimarySmall)) {
    (void)NativeText::Draw(*surface, Point{x, y - 8}, font, options_.label, label, hAlign, NativeText::kAlignMiddle);
    if (!darkScreen && !lightTheme) passes = 2;
    for (int32_t pass = 0; pass < passes; ++pass) {
      (void)NativeText::Draw(*surface, Point{x, y + 6}, kButton1Subtext, options_.subLabel, subLabelColor_,
                             NativeText::kAlignCenter, NativeText::kAlignTop);
    }
    return;
  }
  if (options_.style == kField) {
    // The label gets the room left of the icon. With left 100, right 400 and a 20 pixel icon, the
    // icon starts at 368, right drops to 356 and the label may be 240 wide.
    int32_t right = options_.right - 12;
    if (icon_) {
      (void)surface->Blit(*icon_, Point{right - icon_->Width(), y - icon_->Height() / 2});
      right -= icon_->Width() + 12;
    }
    (void)NativeText::DrawWithEllipsis(*surface, Point{x, y}, right - x, font, options_.label, label, hAlign,
                                       NativeText::kAlignMiddle);
    return;
  }
  for (int32_t pass = 0; pass < passes; ++pass) {
    (void)NativeText::Draw(*surface, Point{x, y}, font, options_.label, label, hAlign, NativeText::kAlignMiddle);
  }
}

}  // namespace Vell
