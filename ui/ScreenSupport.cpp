/*
 * Stateless helpers that look up the resource manager or the screen manager afresh on every call,
 * so none of them keeps a pointer that could outlive its owner. Theme questions fall back to a
 * fixed answer without a manager. Images are either drawn at once or handed to the caller to keep,
 * and a failed load or draw comes back as false, a null image or an empty optional.
 */
#include "ui/ScreenSupport.h"

#include <utility>

#include "ui/NativeResourceManager.h"
#include "ui/NativeScreenManager.h"
#include "ui/NativeText.h"

namespace Vell::ScreenSupport {

bool IsLightTheme() {
  NativeResourceManager* resources = NativeResourceManager::Get();
  return resources != nullptr && resources->IsLightTheme();
}

std::string ThemeName() {
  NativeResourceManager* resources = NativeResourceManager::Get();
  return resources != nullptr ? resources->GetThemeName() : std::string("default");
}

Color ThemeColor(const std::string& name) {
  NativeResourceManager* resources = NativeResourceManager::Get();
  return resources != nullptr ? resources->GetColor(name) : kDefaultColor;
}

bool BlitThemeImage(NativeBitmap& surface, const std::string& key, Point point) {
  NativeResourceManager* resources = NativeResourceManager::Get();
  if (resources == nullptr) return false;
  auto image = resources->LoadThemeBitmap(key);
  return image.Succeeded() && surface.Blit(**image, point).Succeeded();
}

// A held image is left alone, so a screen may call this on every Init; after a failed load the
// pointer is still null and the next call tries again.
void LoadThemeImageOnce(std::unique_ptr<NativeBitmap>& image, const std::string& key) {
  NativeResourceManager* resources = NativeResourceManager::Get();
  if (image != nullptr || resources == nullptr) return;
  auto loaded = resources->LoadThemeBitmap(key);
  if (loaded.Succeeded()) image = loaded.TakeValue();
}

void DrawInstallLogos(NativeBitmap& surface) {
  NativeResourceManager* resources = NativeResourceManager::Get();
  if (resources == nullptr) return;
  const BindingProperty logo = resources->GetThemeProperty("logo");
  const Point at{static_cast<int32_t>(logo.At(0).GetInteger(64)), static_cast<int32_t>(logo.At(1).GetInteger(125))};
  BlitThemeImage(surface, "install_logo", at);
  // Drawn second, so it lies on top where the two logos overlap. Both results are dropped: one
  // missing image does not stop the other.
  if (resources->GetThemeName() != "default") BlitThemeImage(surface, "vell_logo_sm", Point{176, 14});
}

std::optional<Rect> DrawParagraph(NativeBitmap& surface, Point origin, int32_t maxWidth, int32_t style,
                                  const std::string& text, Color colour, const std::optional<std::string>& link,
                                  Color linkColour, std::vector<Rect>* linkRects) {
  auto drawn = NativeText::DrawRich(surface, linkRects, origin, maxWidth, style, text, colour, link, linkColour,
                                    NativeText::kAlignLeft, NativeText::kAlignTop);
  if (drawn.Failed()) return std::nullopt;
  return *drawn;
}

void RequestFocus() {
  if (NativeScreenManager* manager = NativeScreenManager::Get()) manager->RequestFocus();
}

// The rectangle holds edges, not sizes: {76, 384, 316, 448} gives a button 240 wide and 64 high.
NativeThemedButton::Options ButtonOptions(NativeThemedButton::Style style, const Rect& rect, std::string label) {
  NativeThemedButton::Options options;
  options.left = rect.left;
  options.top = rect.top;
  options.right = rect.right;
  options.bottom = rect.bottom;
  options.label = std::move(label);
  options.style = style;
  return options;
}

}  // namespace Vell::ScreenSupport
