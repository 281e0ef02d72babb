// NativeAppControls: the window controls at the top right of a screen, minimize
// (W-100..W-50) and close (W-50..W), each 50 x 40 pixels, drawn from the theme's six
// images by the look of their extents. Screen preparation makes new controls for every
// screen whose mode is not "none" (ui/NativeScreen.h); the screen owns them.
//
// Minimize calls NativeScreenManager::Minimize; close asks the manager to quit with
// the reason "NativeAppControls.CloseButton".
//
// Thread-safety: the UI thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "ui/NativeBitmap.h"
#include "ui/NativeScreen.h"

namespace Vell {

class NativeAppControls {
 public:
  // Image slots, in the order of `images`.
  enum Image : int32_t {
    kCloseResting = 0, kCloseHover, kCloseActive, kMinimizeResting, kMinimizeHover, kMinimizeActive, kImageCount
  };

  // Adds the extents (mode 0 both, 1 minimize only, 2 none) and loads the images; a
  // failed image is logged and its slot kept. Returns the last load's result.
  MaybeType<Failure, void> Initialize(NativeScreen* screen, uint32_t darkStyle, uint32_t mode);
  // Loads the theme image `key` into slot `index`.
  MaybeType<Failure, void> LoadImage(int32_t index, const std::string& key);
  MaybeType<Failure, void> Draw(NativeScreen* screen, NativeBitmap* surface);
  // The extents' state-change functions: true when the look changed.
  bool SetMinimizeState(NativeScreen::ClickableExtent::State state);
  bool SetCloseState(NativeScreen::ClickableExtent::State state);
  static void OnCloseClicked();

  uint32_t GetMode() const { return mode_; }
  const NativeBitmap* GetImage(int32_t index) const {
    return index >= 0 && index < kImageCount ? images_[static_cast<size_t>(index)].get() : nullptr;
  }
  NativeScreen::ClickableExtent::State GetCloseState() const { return closeState_; }
  NativeScreen::ClickableExtent::State GetMinimizeState() const { return minimizeState_; }

 private:
  uint32_t mode_ = 0;
  std::array<std::unique_ptr<NativeBitmap>, kImageCount> images_;
  NativeScreen::ClickableExtent::State closeState_ = NativeScreen::ClickableExtent::kResting;
  NativeScreen::ClickableExtent::State minimizeState_ = NativeScreen::ClickableExtent::kResting;
};

}  // namespace Vell
