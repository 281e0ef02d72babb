// Small helpers shared by the launcher's screens: theme lookups that work without a
// resource manager, the logos of the install screens, paragraphs in the screens' usual
// alignment, button options from a rectangle, and the focus request.
//
// Everything here runs on the UI thread (the screens' Init and Draw); failures of single
// images and texts are dropped, as the screens show without the missing element.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/Color.h"
#include "ui/NativeBitmap.h"
#include "ui/NativeThemedButton.h"

namespace Vell::ScreenSupport {

// The current theme's; without a resource manager: not light, "default", opaque black.
bool IsLightTheme();
std::string ThemeName();
Color ThemeColor(const std::string& name);

// Draws the theme image `key` with its top-left corner at `point`; false when it cannot
// be loaded or does not fit.
bool BlitThemeImage(NativeBitmap& surface, const std::string& key, Point point);
// Loads the theme image `key` into `image` unless it holds one already; a failure
// leaves it null.
void LoadThemeImageOnce(std::unique_ptr<NativeBitmap>& image, const std::string& key);
// The install screens' logos: "install_logo" at the theme property "logo" (64, 125 when
// absent), and "vell_logo_sm" at (176, 14) when the theme is not "default".
void DrawInstallLogos(NativeBitmap& surface);

// A paragraph drawn from its top-left corner (NativeText::DrawRich); its bounds, or
// nothing when it failed.
std::optional<Rect> DrawParagraph(NativeBitmap& surface, Point origin, int32_t maxWidth, int32_t style,
                                  const std::string& text, Color colour,
                                  const std::optional<std::string>& link = std::nullopt, Color linkColour = 0,
                                  std::vector<Rect>* linkRects = nullptr);

// Asks the living screen manager, if any, to bring the window forward with the focus.
void RequestFocus();

NativeThemedButton::Options ButtonOptions(NativeThemedButton::Style style, const Rect& rect, std::string label);

}  // namespace Vell::ScreenSupport
