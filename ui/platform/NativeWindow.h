// NativeWindow: the one top-level window of the user interface, over the window
// system. The window is borderless and shows a 32-bit premultiplied image pushed to it
// whole (Present); it starts hidden, 1 x 1 pixels, styled as a tool window (not in the
// taskbar). Two backends stand behind this interface: X11, and a headless one that
// keeps everything in memory (ui/platform/HeadlessWindow.h).
//
// Create picks the backend: headless when VELL_UI_HEADLESS is set to anything but "0",
// or when DISPLAY names no display; else X11 on DISPLAY, and a display that cannot be
// opened fails with "CreateWindow failed: cannot open display "<name>": <reason>." (the
// reason is the system's, when the connection gave one).
//
// Input comes back through the EventHandler the window was made with, while
// PumpMessages runs: pointer events in window coordinates, key presses as Windows
// virtual-key codes (8 Backspace, 9 Tab, 13 Enter, 27 Escape, 32 Space; 0 for keys the
// program does not use) with modifier bits 1 Shift, 2 Control, 4 Alt. A left-button
// press for which the handler's StartsDrag answers true drags the window instead of
// reaching OnMouse, until the button is released. While the button is down the
// window receives the pointer's events wherever it goes.
//
// Thread-safety: one thread (the UI's) calls everything, except SetCursor, which any
// thread may call: the shape is applied by that thread's next PumpMessages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/Failure.h"
#include "base/MaybeType.h"

namespace Vell::WindowSystem {

struct ScreenRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

enum PointerShape : int32_t { kArrowCursor = 0, kHandCursor = 1 };

// Show commands: hide, show without activating, show and activate, minimize.
enum ShowCommand : int32_t { kHide = 0, kShowNoActivate = 4, kShow = 5, kMinimize = 6 };

// Mouse event kinds as the screens number them.
enum MouseKind : int32_t { kMouseHitTest = 0, kMouseDown = 1, kMouseUp = 2, kMouseMove = 3 };

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  // The window's image was lost (exposed) and must be presented again.
  virtual void OnPaint() = 0;
  // The user asked the window to close; the window is destroyed right after.
  virtual void OnCloseRequest() = 0;
  // Whether a left-button press at (x, y) drags the window.
  virtual bool StartsDrag(int32_t x, int32_t y) = 0;
  virtual void OnMouse(int32_t kind, int32_t x, int32_t y) = 0;
  // A key press; true when it was used.
  virtual bool OnKey(uint32_t virtualKey, uint32_t modifiers) = 0;
};

class Window {
 public:
  static MaybeType<Failure, std::unique_ptr<Window>> Create(EventHandler* handler);
  // Whether Create would make an unattended window (IsUnattended below): a headless one
  // that this process does not drive. For what runs before the window is made.
  static bool CreatesUnattended();
  virtual ~Window() = default;

  virtual void Show(int32_t command) = 0;
  // Whether the window was last shown (minimized counts as shown) and not hidden since.
  virtual bool IsVisible() const = 0;
  virtual void SetShowInTaskbar(bool show) = 0;
  virtual void SetSize(int32_t width, int32_t height) = 0;
  virtual void Move(int32_t left, int32_t top) = 0;
  virtual ScreenRect Bounds() const = 0;
  // The usable part of the screen the window is on.
  virtual ScreenRect WorkArea() = 0;
  virtual void SetTitle(const std::string& utf8) = 0;
  // Raises the window and gives it the keyboard focus.
  virtual void Activate() = 0;
  virtual void SetCursor(int32_t shape) = 0;
  // Shows `pixels` (premultiplied blue, green, red, alpha; top-down rows of `width`) at
  // the window's top-left corner.
  virtual void Present(const uint32_t* pixels, int32_t width, int32_t height) = 0;
  // Handles every pending event; false when a quit was posted (it is consumed).
  virtual bool PumpMessages() = 0;
  virtual void PostQuit() = 0;
  // The window system's identifier of the window (0 for the headless window).
  virtual uint64_t NativeId() const = 0;
  // True for a window that nobody sees and that nothing in this process answers: a
  // headless window, unless this process drives it itself (HeadlessDriver,
  // ui/platform/HeadlessWindow.h). A program may still be driven from outside (the
  // launcher's test interface); that is the program's to know.
  virtual bool IsUnattended() const { return false; }
};

}  // namespace Vell::WindowSystem
