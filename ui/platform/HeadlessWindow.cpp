/*
 * Simulates a window by keeping its state in plain fields and its input in a queue. The inject
 * functions append to the queue under inputLock_; PumpMessages takes the entries out in order and
 * either passes them to the handler, uses them to drag the window, or drops them once the window
 * is closed. Present copies the image so that it can be read back or encoded as PNG. A separate
 * process-wide count of drivers tells whether such windows are answered.
 */
#include "ui/platform/HeadlessWindow.h"

#include <atomic>
#include <utility>

#include "ui/platform/PngEncoder.h"

namespace Vell::WindowSystem {

namespace {

// A count rather than a flag, so that with two drivers alive the end of one leaves Present true.
std::atomic<int32_t> gDrivers{0};

}  // namespace

HeadlessDriver::HeadlessDriver() { gDrivers.fetch_add(1); }

HeadlessDriver::~HeadlessDriver() { gDrivers.fetch_sub(1); }

bool HeadlessDriver::Present() { return gDrivers.load() > 0; }

void HeadlessWindow::Show(int32_t command) {
  if (destroyed_) return;
  switch (command) {
    case kHide:
      visible_ = false;
      focused_ = false;
      break;
    case kShowNoActivate:
      visible_ = true;
      minimized_ = false;
      break;
    case kShow:
      visible_ = true;
      minimized_ = false;
      break;
    case kMinimize:
      visible_ = true;
      minimized_ = true;
      focused_ = false;
      break;
    default:
      break;
  }
}

void HeadlessWindow::SetSize(int32_t width, int32_t height) {
  // A size below 1 becomes 1: with left at 100, a width of 0 puts right at 101.
  bounds_.right = bounds_.left + (width > 0 ? width : 1);
  bounds_.bottom = bounds_.top + (height > 0 ? height : 1);
}

void HeadlessWindow::Move(int32_t left, int32_t top) {
  const int32_t width = bounds_.right - bounds_.left, height = bounds_.bottom - bounds_.top;
  bounds_ = {left, top, left + width, top + height};
}

void HeadlessWindow::Activate() {
  if (destroyed_ || !visible_) return;
  focused_ = true;
  minimized_ = false;
}

void HeadlessWindow::Present(const uint32_t* pixels, int32_t width, int32_t height) {
  if (destroyed_ || pixels == nullptr || width <= 0 || height <= 0) return;
  image_.assign(pixels, pixels + static_cast<size_t>(width) * static_cast<size_t>(height));
  imageWidth_ = width;
  imageHeight_ = height;
  ++presentCount_;
}

void HeadlessWindow::InjectMouse(int32_t kind, int32_t x, int32_t y) {
  MutexLock hold(inputLock_);
  input_.push_back({Input::kMouse, kind, x, y});
}

void HeadlessWindow::InjectKey(uint32_t virtualKey, uint32_t modifiers) {
  MutexLock hold(inputLock_);
  // The casts keep the bits, and PumpMessages casts them back to unsigned.
  input_.push_back({Input::kKey, static_cast<int32_t>(virtualKey), static_cast<int32_t>(modifiers), 0});
}

void HeadlessWindow::InjectClose() {
  MutexLock hold(inputLock_);
  input_.push_back({Input::kClose});
}

bool HeadlessWindow::PumpMessages() {
  cursor_ = wantedCursor_.load();
  for (;;) {
    Input input;
    {
      // The lock covers just the queue and is released before the handler runs, so a handler may
      // inject input itself; this same loop then delivers it.
      MutexLock hold(inputLock_);
      if (input_.empty()) break;
      input = input_.front();
      input_.pop_front();
    }
    // Input queued behind a close is taken out and dropped, so the queue still empties.
    if (destroyed_) continue;
    switch (input.kind) {
      case Input::kMouse: {
        const int32_t x = input.b, y = input.c;
        if (dragging_) {
          // Screen coordinates stay put while the window moves under the pointer.
          const int32_t screenX = bounds_.left + x, screenY = bounds_.top + y;
          if (input.a == kMouseUp) {
            dragging_ = false;
          } else if (input.a == kMouseMove) {
            // Offsets are taken from the drag's start. With the window at (100, 100) and a press
            // at (10, 10), a move to (15, 10) is screen (115, 110) and puts the window at (105,
            // 100).
            Move(dragBounds_.left + screenX - dragX_, dragBounds_.top + screenY - dragY_);
          }
          break;
        }
        if (input.a == kMouseDown && handler_->StartsDrag(x, y)) {
          dragging_ = true;
          dragX_ = bounds_.left + x;
          dragY_ = bounds_.top + y;
          dragBounds_ = bounds_;
          break;
        }
        handler_->OnMouse(input.a, x, y);
        break;
      }
      case Input::kKey:
        handler_->OnKey(static_cast<uint32_t>(input.a), static_cast<uint32_t>(input.b));
        break;
      case Input::kClose:
        // The handler runs first, while the window still counts as alive.
        handler_->OnCloseRequest();
        visible_ = false;
        focused_ = false;
        destroyed_ = true;
        break;
    }
  }
  // Picks up a shape the handlers set during this call.
  cursor_ = wantedCursor_.load();
  if (quitPosted_) {
    quitPosted_ = false;
    return false;
  }
  return true;
}

std::vector<uint8_t> HeadlessWindow::ImageAsPng() const {
  return PngEncoder::EncodePremultipliedBgra(image_.data(), static_cast<uint32_t>(imageWidth_),
                                             static_cast<uint32_t>(imageHeight_));
}

}  // namespace Vell::WindowSystem
