// HeadlessWindow: the window of ui/platform/NativeWindow.h kept in memory, for tests
// and machines without a display. It remembers what was asked of it (visibility,
// position on a fixed work area, size, title, taskbar flag, focus, cursor, the last
// image) and takes input injected by its owner, handed to the event handler by the
// next PumpMessages in the order injected.
//
// Nobody sees a headless window, so it is unattended (Window::IsUnattended) unless the
// process declares that it drives its headless windows itself, with a HeadlessDriver:
// whether a window will be answered must be known before its first screen asks, not
// found out from the first input injected.
//
// Thread-safety: as NativeWindow; the injection functions may be called from any
// thread, and so may HeadlessDriver's.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "ui/platform/NativeWindow.h"

namespace Vell::WindowSystem {

// While one lives, this process drives its headless windows itself: it injects their
// input and reads their images (tests and tools do), so the windows are answered.
class HeadlessDriver {
 public:
  HeadlessDriver();
  ~HeadlessDriver();
  HeadlessDriver(const HeadlessDriver&) = delete;
  HeadlessDriver& operator=(const HeadlessDriver&) = delete;

  // Whether one lives now.
  static bool Present();
};

class HeadlessWindow : public Window {
 public:
  static constexpr ScreenRect kWorkArea{0, 0, 1920, 1040};

  explicit HeadlessWindow(EventHandler* handler) : handler_(handler) {}

  void Show(int32_t command) override;
  bool IsVisible() const override { return visible_; }
  void SetShowInTaskbar(bool show) override { showInTaskbar_ = show; }
  void SetSize(int32_t width, int32_t height) override;
  void Move(int32_t left, int32_t top) override;
  ScreenRect Bounds() const override { return bounds_; }
  ScreenRect WorkArea() override { return kWorkArea; }
  void SetTitle(const std::string& utf8) override { title_ = utf8; }
  void Activate() override;
  void SetCursor(int32_t shape) override { wantedCursor_.store(shape); }
  void Present(const uint32_t* pixels, int32_t width, int32_t height) override;
  bool PumpMessages() override;
  void PostQuit() override { quitPosted_ = true; }
  uint64_t NativeId() const override { return 0; }
  bool IsUnattended() const override { return !HeadlessDriver::Present(); }

  // Input, as the window system would deliver it.
  void InjectMouse(int32_t kind, int32_t x, int32_t y);
  void InjectKey(uint32_t virtualKey, uint32_t modifiers);
  void InjectClose();

  bool Minimized() const { return minimized_; }
  bool Focused() const { return focused_; }
  bool Destroyed() const { return destroyed_; }
  bool ShowInTaskbar() const { return showInTaskbar_; }
  const std::string& Title() const { return title_; }
  int32_t Cursor() const { return cursor_; }
  int32_t PresentCount() const { return presentCount_; }
  // The last image presented, and its size.
  const std::vector<uint32_t>& Image() const { return image_; }
  int32_t ImageWidth() const { return imageWidth_; }
  int32_t ImageHeight() const { return imageHeight_; }
  // The last image as a PNG file's bytes (straight alpha); empty when there is none.
  std::vector<uint8_t> ImageAsPng() const;

 private:
  struct Input {
    enum Kind { kMouse, kKey, kClose } kind;
    int32_t a = 0, b = 0, c = 0;
  };

  EventHandler* handler_;
  bool visible_ = false;
  bool minimized_ = false;
  bool focused_ = false;
  bool destroyed_ = false;
  bool showInTaskbar_ = false;
  bool quitPosted_ = false;
  ScreenRect bounds_{0, 0, 1, 1};
  std::string title_;
  std::atomic<int32_t> wantedCursor_{kArrowCursor};
  int32_t cursor_ = kArrowCursor;
  std::vector<uint32_t> image_;
  int32_t imageWidth_ = 0, imageHeight_ = 0;
  int32_t presentCount_ = 0;
  // A drag in progress: where it started, in screen coordinates, and the window then.
  bool dragging_ = false;
  int32_t dragX_ = 0, dragY_ = 0;
  ScreenRect dragBounds_;
  Mutex inputLock_;
  std::deque<Input> input_ GUARDED_BY(inputLock_);
};

}  // namespace Vell::WindowSystem
