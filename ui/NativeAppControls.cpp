/*
 * Puts the minimize and close controls on a screen: Initialize registers their clickable extents
 * and loads the images, the extents' callbacks store the current look, and Draw paints the image
 * for that look. The stored mode decides which controls exist, and both Initialize and Draw obey
 * it. The callbacks hold a pointer to this object, so it has to live as long as the extents can
 * call them.
 */
#include "ui/NativeAppControls.h"

#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "ui/NativeResourceManager.h"
#include "ui/NativeScreenManager.h"

namespace Vell {

namespace {

// On a screen 800 wide, minimize spans x 700 to 750 and close 750 to 800.
constexpr int32_t kControlWidth = 50, kControlHeight = 40;

// The suffix brings its own underscore: "_close_hover" gives "controls_win_close_hover".
std::string ImageKey(const char* suffix) { return std::string("controls_") + "win" + suffix; }

}  // namespace

MaybeType<Failure, void> NativeAppControls::Initialize(NativeScreen* screen, uint32_t /*darkStyle*/, uint32_t mode) {
  mode_ = mode;
  // The mode is stored before this return, so Draw also does nothing for a screen without
  // controls.
  if (mode == NativeScreen::kNoControls) return Ok();
  const auto width = static_cast<int32_t>(screen->GetWidth());
  screen->AddClickableExtent(
      Rect{width - 2 * kControlWidth, 0, width - kControlWidth, kControlHeight},
      [] {
        if (NativeScreenManager* manager = NativeScreenManager::Get()) manager->Minimize();
      },
      [this](NativeScreen::ClickableExtent::State state) { return SetMinimizeState(state); });
  if (mode != NativeScreen::kMinimizeOnly) {
    screen->AddClickableExtent(Rect{width - kControlWidth, 0, width, kControlHeight}, &NativeAppControls::OnCloseClicked,
                               [this](NativeScreen::ClickableExtent::State state) { return SetCloseState(state); });
  }
  // Slot and suffix are paired here, so this order need not follow the enum. It does decide the
  // return value: kMinimizeResting loads last, and a failure of an earlier image appears only in
  // the log.
  const std::pair<int32_t, const char*> loads[] = {
      {kCloseActive, "_close_active"},       {kCloseHover, "_close_hover"},       {kCloseResting, "_close_resting"},
      {kMinimizeActive, "_minimize_active"}, {kMinimizeHover, "_minimize_hover"}, {kMinimizeResting, "_minimize_resting"}};
  MaybeType<Failure, void> last = Ok();
  for (const auto& [index, suffix] : loads) {
    last = LoadImage(index, ImageKey(suffix));
    if (last.Failed()) StructuredLogging::Log(Log::ERROR, last.GetFailure());
  }
  return last;
}

MaybeType<Failure, void> NativeAppControls::LoadImage(int32_t index, const std::string& key) {
  if (index < 0 || index >= kImageCount) return Failure("No image slot {index}", index);
  NativeResourceManager* resources = NativeResourceManager::Get();
  if (resources == nullptr) return Failure("Failed getting native resource");
  auto bytes = resources->GetResource(key);
  if (bytes.Failed()) return bytes.TakeFailure().AddContext("Failed getting native resource");
  auto bitmap = NativeBitmap::CreateFromPng(bytes->data, bytes->size);
  if (bitmap.Failed()) return bitmap.TakeFailure().AddContext("Failed creating bitmap from buffer");
  // The slot changes only after a successful decode, so a failed load keeps the image it had.
  images_[static_cast<size_t>(index)] = bitmap.TakeValue();
  return Ok();
}

MaybeType<Failure, void> NativeAppControls::Draw(NativeScreen* screen, NativeBitmap* surface) {
  if (mode_ == NativeScreen::kNoControls) return Ok();
  const auto width = static_cast<int32_t>(screen->GetWidth());
  if (const NativeBitmap* backdrop = screen->GetBackground()) {
    // The images may be translucent and are blended over the surface, so the backdrop must be put
    // back first or the previous look would show through.
    surface->RestoreRect(*backdrop, Rect{width - 2 * kControlWidth, 0, width, kControlHeight});
  }
  auto pick = [this](NativeScreen::ClickableExtent::State state, int32_t resting) {
    // The offsets rely on the enum order resting, hover, active: a hovered minimize is 3 + 1 = 4,
    // kMinimizeHover.
    const int32_t offset = state == NativeScreen::ClickableExtent::kHover    ? 1
                           : state == NativeScreen::ClickableExtent::kActive ? 2
                                                                              : 0;
    return images_[static_cast<size_t>(resting + offset)].get();
  };
  // An empty slot, left by a failed load, skips its control without failing the draw.
  if (const NativeBitmap* close = pick(closeState_, kCloseResting); close != nullptr && mode_ != NativeScreen::kMinimizeOnly) {
    auto drawn = surface->Blit(*close, Point{width - kControlWidth, 0});
    if (drawn.Failed()) return drawn.TakeFailure().AddContext("Failed drawing close button");
  }
  if (const NativeBitmap* minimize = pick(minimizeState_, kMinimizeResting)) {
    auto drawn = surface->Blit(*minimize, Point{width - 2 * kControlWidth, 0});
    if (drawn.Failed()) return drawn.TakeFailure().AddContext("Failed drawing minimize button");
  }
  return Ok();
}

bool NativeAppControls::SetMinimizeState(NativeScreen::ClickableExtent::State state) {
  // An unchanged state returns false: a second hover in a row reports no new look.
  if (state == minimizeState_) return false;
  minimizeState_ = state;
  return true;
}

bool NativeAppControls::SetCloseState(NativeScreen::ClickableExtent::State state) {
  if (state == closeState_) return false;
  closeState_ = state;
  return true;
}

void NativeAppControls::OnCloseClicked() {
  if (NativeScreenManager* manager = NativeScreenManager::Get()) manager->Quit("NativeAppControls.CloseButton");
}

}  // namespace Vell
