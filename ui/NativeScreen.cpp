/*
 * Prepares a screen's surface from its background image and turns mouse events and keyboard focus
 * into state changes of its clickable extents. Prepare must run before the screen is drawn or
 * clicked: it sizes the screen, lets Init set it up, makes the app controls and draws the first
 * frame. After that DispatchMouseEvent moves each extent between resting, hover and active, and a
 * callback that reports a visible change raises redraw_, which Render clears.
 */
#include "ui/NativeScreen.h"

#include <cstring>
#include <utility>

#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "ui/NativeAppControls.h"
#include "ui/NativeResourceManager.h"
#include "ui/NativeScreenManager.h"
#include "ui/Png.h"
#include "ui/platform/NativeWindow.h"

namespace Vell {

namespace {

void SetCursor(int32_t shape) {
  // Without a screen manager the request is dropped, so events can be dispatched to a screen that
  // stands alone.
  if (NativeScreenManager* manager = NativeScreenManager::Get()) manager->SetCursor(shape);
}

}  // namespace

NativeScreen::NativeScreen(std::string backgroundKey, std::string name, uint32_t darkStyle, uint32_t appControlsMode)
    : backgroundKey_(std::move(backgroundKey)),
      name_(std::move(name)),
      darkStyle_(darkStyle),
      appControlsMode_(appControlsMode) {}

NativeScreen::~NativeScreen() = default;

NativeScreen::Unanswered NativeScreen::DescribeUnanswered() const {
  return {"", Failure("The {screen} asks a question that has no default answer, and nobody can answer it here", name_)};
}

void NativeScreen::AddClickableExtent(const Rect& rect, std::function<void()> onClick,
                                      std::function<bool(ClickableExtent::State)> onStateChange) {
  ClickableExtent extent;
  extent.left = rect.left;
  extent.top = rect.top;
  extent.right = rect.right;
  extent.bottom = rect.bottom;
  extent.onClick = std::move(onClick);
  extent.onStateChange = std::move(onStateChange);
  // The position in this list is the index that the keyboard focus refers to, so the order of
  // adding matters.
  extents_.push_back(std::move(extent));
}

void NativeScreen::Notify(ClickableExtent& extent, ClickableExtent::State state) {
  if (extent.onStateChange && extent.onStateChange(state)) redraw_.store(true);
}

// Runs each extent through its state machine and returns whether the event concerned one. Kind 1
// presses, kind 2 releases, kind 3 moves, and kind 0 changes no state but reports a hit. A press
// inside followed by a release inside clicks; a release outside goes back to resting without a
// click.
bool NativeScreen::DispatchMouseEvent(int32_t kind, Point point, bool buttonDown) {
  if (extents_.empty()) {
    SetCursor(WindowSystem::kArrowCursor);
    return false;
  }
  bool result = false, anyInside = false;
  // An action may add or remove extents of this screen; index, never hold references.
  for (size_t i = 0; i < extents_.size(); ++i) {
    ClickableExtent& extent = extents_[i];
    const bool inside = extent.Contains(point);
    anyInside = anyInside || inside;
    if (kind == 0 && inside) result = true;
    auto moveTo = [&](ClickableExtent::State state) {
      extent.state = state;
      // A focused extent keeps the look that SetKeyboardFocus gave it; its mouse state is still
      // tracked, to be shown when the focus leaves.
      if (!extent.focused) Notify(extent, state);
    };
    switch (extent.state) {
      case ClickableExtent::kResting:
        // A move with the button held does not start a hover, so a drag that began elsewhere
        // passes over without effect.
        if (kind == 3 && !buttonDown && inside) {
          moveTo(ClickableExtent::kHover);
          result = true;
        } else if (kind == 1 && inside) {
          moveTo(ClickableExtent::kActive);
          result = true;
        }
        break;
      case ClickableExtent::kHover:
        if (kind == 3 && !inside) {
          moveTo(ClickableExtent::kResting);
          break;
        }
        if (kind == 1 && inside) moveTo(ClickableExtent::kActive);
        result = true;
        break;
      case ClickableExtent::kActive:
        if (kind == 2) {
          if (inside) {
            moveTo(ClickableExtent::kHover);
            // Copied: the action may change the list of extents.
            std::function<void()> onClick = extents_[i].onClick;
            // The action may have moved or removed the extents, so the reference extent must not
            // be used after this call.
            if (onClick) onClick();
          } else {
            moveTo(ClickableExtent::kResting);
          }
        }
        // An active extent claims moves outside it as well, and stays active until the release.
        result = true;
        break;
    }
  }
  SetCursor(anyInside ? WindowSystem::kHandCursor : WindowSystem::kArrowCursor);
  return result;
}

int32_t NativeScreen::GetKeyboardFocus() const {
  // The stored index can outlive the extents it was set for, so it is checked against the present
  // list and reads as -1 when out of range.
  return keyboardFocus_ >= 0 && static_cast<size_t>(keyboardFocus_) < extents_.size() ? keyboardFocus_ : -1;
}

void NativeScreen::SetKeyboardFocus(int32_t index) {
  const int32_t current = GetKeyboardFocus();
  if (current >= 0) {
    ClickableExtent& extent = extents_[static_cast<size_t>(current)];
    extent.focused = false;
    // Shows the mouse state reached while focused, for example resting if the pointer has left
    // since.
    Notify(extent, extent.state);
  }
  keyboardFocus_ = index;
  if (index >= 0 && static_cast<size_t>(index) < extents_.size()) {
    ClickableExtent& extent = extents_[static_cast<size_t>(index)];
    extent.focused = true;
    Notify(extent, ClickableExtent::kHover);
  }
}

MaybeType<Failure, std::unique_ptr<NativeBitmap>> NativeScreen::Prepare() {
  // Extents of an earlier Prepare would otherwise stay clickable beside the new ones.
  extents_.clear();
  NativeResourceManager* resources = NativeResourceManager::Get();
  if (resources == nullptr) return Failure("No resource manager to load the background from");
  auto asset = resources->GetResource(backgroundKey_);
  if (asset.Failed()) return asset.TakeFailure();
  auto header = Png::CheckHeader(asset->data, asset->size);
  if (header.Failed()) return header.TakeFailure();
  // Set before Init runs, so that it can already rely on the screen's size.
  width_ = header->width;
  height_ = header->height;
  auto decoded = NativeBitmap::CreateFromPng(asset->data, asset->size);
  if (decoded.Failed()) return decoded.TakeFailure();
  std::unique_ptr<NativeBitmap> surface = decoded.TakeValue();

  auto initialised = Init(surface.get());
  if (initialised.Failed()) return initialised.TakeFailure();

  // Read once, so that the test and Initialize work with the same mode.
  const uint32_t controlsMode = appControlsMode_.load();
  if (controlsMode != kNoControls) {
    appControls_ = std::make_unique<NativeAppControls>();
    auto controls = appControls_->Initialize(this, darkStyle_, controlsMode);
    if (controls.Failed()) {
      StructuredLogging::Log(Log::ERROR, controls.TakeFailure().AddContext("Failed to initialize app controls"));
    }
  } else {
    appControls_.reset();
  }

  // Copied after Init and before Render, so the background holds what Init painted but neither the
  // controls nor the screen's own drawing. The copy takes four bytes a pixel.
  background_ = std::make_unique<NativeBitmap>(surface->Width(), surface->Height());
  if (background_->Pixels() == nullptr) return Failure("Failed to create DIB section for bitmap.");
  std::memcpy(background_->Pixels(), surface->Pixels(),
              static_cast<size_t>(surface->Width()) * static_cast<size_t>(surface->Height()) * 4);

  Render(surface.get());
  return surface;
}

void NativeScreen::Render(NativeBitmap* surface) {
  if (appControls_) {
    auto drawn = appControls_->Draw(this, surface);
    (void)drawn;  // the controls are drawn again with the next redraw
  }
  // Drawn after the controls, so the screen's own content lies on top where the two overlap.
  Draw(surface);
  redraw_.store(false);
}

}  // namespace Vell
