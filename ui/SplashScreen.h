// SplashScreen: the first screen of a launcher run. It shows only its background
// image, has no window controls, is neither draggable nor in the taskbar, and reports
// itself visible only once it has been current for one second, so that a run which
// leaves it sooner never shows a window at all. Once visible it stays so.
//
// The clock is the system time in 100-nanosecond units since 1970; tests may replace
// it. Thread-safety: the UI thread, as every screen.
#pragma once

#include <cstdint>
#include <functional>

#include "ui/NativeScreen.h"

namespace Vell {

class SplashScreen : public NativeScreen {
 public:
  using Clock = std::function<uint64_t()>;

  SplashScreen();

  bool ShowInTaskbar() override { return false; }
  bool IsVisible() override { return visible_; }
  bool IsDraggable() override { return false; }
  // Sets the deadline one second from now.
  MaybeType<Failure, void> Init(NativeBitmap* surface) override;
  // Becomes visible at the deadline.
  void Update() override;

  uint64_t GetDeadline() const { return deadline_; }
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  // The system time in 100-nanosecond units since 1970.
  static uint64_t SystemTime();

 private:
  bool visible_ = false;
  uint64_t deadline_ = 0;
  Clock clock_;
};

}  // namespace Vell
