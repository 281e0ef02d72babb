// NativeScreenManager: the one native window of the launcher and installer, into which
// the current screen (ui/NativeScreen.h) draws. It registers the embedded fonts, shows
// exactly one screen at a time, performs screen transitions, routes mouse and keyboard
// input to the current screen and carries the quit request from any part of the
// program to the UI thread's loop.
//
// It is a process-wide singleton: the constructor sets the pointer Get() returns, the
// destructor clears it. The manager owns the window and the current surface; screens
// are the caller's and must outlive the manager (its destructor still finalizes the
// current one).
//
// Threads: the UI thread calls Run once and then, from the body given to Run, PumpOnce
// about 60 times a second; it alone runs the screens' code (prepares, updates, draws,
// quits and transitions them, gives them input) and talks to the window system, and it
// does so under none of the manager's locks, so a screen's code may block, call into
// other layers or use any of the calls below. Any thread may call SetNextScreen, Quit,
// GetQuitReason, RequestFocus, PostClick, SetMouseInputEnabled, SetCursor and
// GetCurrentScreen; the transition, quit and click locks each guard only their own
// request and are never held while other code runs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "base/Mutex.h"
#include "base/Promise.h"
#include "ui/NativeBitmap.h"
#include "ui/NativeScreen.h"
#include "ui/platform/NativeWindow.h"

namespace Vell {

class NativeScreenManager : private WindowSystem::EventHandler {
 public:
  // One screen event for the launcher's test interface: a name and a parameter (empty
  // when there is none).
  struct TestEvent {
    std::string name;
    std::string parameter;
  };

  // Receives the "ScreenTransition" and "ScreenTransition_NoActiveScreen" events, on
  // the UI thread.
  class EventSink {
   public:
    virtual ~EventSink() = default;
    virtual void SendTestEvent(const TestEvent& event) = 0;
  };

  struct Options {
    // Shown first by Run (the launcher passes its splash screen).
    NativeScreen* initialScreen = nullptr;
    EventSink* eventSink = nullptr;
  };

  // Keys offered to the screens, from the virtual-key table.
  enum Key : uint16_t { kKeySpace = 32, kKeyEscape = 256, kKeyEnter = 257, kKeyTab = 258, kKeyBackspace = 259 };
  // Modifier bits passed with a key.
  enum Modifier : uint32_t { kShift = 1, kControl = 2, kAlt = 4 };

  // Registers the embedded fonts (the font archive is mounted only while they are
  // read) and fills the key table. Never fails; problems are logged.
  explicit NativeScreenManager(const Options& options);
  virtual ~NativeScreenManager();
  NativeScreenManager(const NativeScreenManager&) = delete;
  NativeScreenManager& operator=(const NativeScreenManager&) = delete;

  // The living manager, or null.
  static NativeScreenManager* Get();

  // Creates the window, shows the initial screen and calls `body` on this thread;
  // returns when it returns. A window that cannot be made is the result, and `body`
  // is then not called.
  MaybeType<Failure, void> Run(const std::function<void()>& body);
  // One pass of the loop: quit, pending transition, update, show or hide, redraw,
  // focus, then the window's events. False once a quit has been handled.
  bool PumpOnce();
  // Replaces any pending request; the next PumpOnce shows the screen.
  void SetNextScreen(NativeScreen* screen);
  // Makes `screen` current at once (null: none), finalizing the screen it replaces; the
  // current screen made current again is prepared again, not finalized. UI thread.
  void TransitionTo(NativeScreen* screen);
  // The first request wins; later ones do nothing.
  void Quit(const std::string& reason);
  std::optional<std::string> GetQuitReason() const;
  void Minimize();
  void SetWindowTitle(const std::string& utf8);
  void RequestFocus() { focusRequested_.store(true); }
  // Kind 0 hit test, 1 left button down, 2 up, 3 move; window coordinates. UI thread.
  bool HandleMouseEvent(int32_t kind, Point point);
  bool HandleKeyEvent(uint16_t key, uint32_t modifiers, bool pressed);
  // A left-button click (a press and a release) at `point` for another thread (the test
  // interface): the UI thread's next pass, or the next round of a modal dialog's loop,
  // carries it out; the result is whether both events were handled. Fails when the
  // manager goes before it ran.
  ResultFuture<bool> PostClick(Point point);
  // Pushes the surface to the window.
  void UpdateLayeredWindow();
  // Window controls first, then the screen's Draw; clears its redraw flag.
  void RenderCurrentScreen(NativeScreen* screen, NativeBitmap* surface);
  // Off while a modal dialog owns the mouse.
  void SetMouseInputEnabled(bool enabled) { mouseInputEnabled_.store(enabled); }
  bool IsMouseInputEnabled() const { return mouseInputEnabled_.load(); }
  // Keeps the window alive while a modal dialog runs on the UI thread (from a click
  // action): pumps only the window's own events (exposure, close, drags) and the posted
  // clicks about 60 times a second until `done` holds. Keys are ignored meanwhile, and no
  // screen is updated, drawn or changed; a quit asked for meanwhile is carried out by the
  // next PumpOnce. The caller switches mouse input off.
  void PumpModal(const std::function<bool()>& done);
  void SetCursor(int32_t shape);

  // The key offered to the screens for a virtual-key code (its low nine bits); 0 for
  // keys the screens do not get.
  uint16_t KeyForVirtualKey(uint32_t virtualKey) const { return keyTable_[virtualKey & 0x1FF]; }

  // For tests and benchmarks: the window (null before Run), the surface and the screen.
  WindowSystem::Window* GetWindow() { return window_.get(); }
  const NativeBitmap* GetSurface() const { return surface_.get(); }
  NativeScreen* GetCurrentScreen() const { return currentScreen_.load(); }
  // The test interface the events go to; null without one.
  EventSink* GetEventSink() const { return eventSink_; }
  bool IsWindowVisible() const { return windowVisible_; }

 private:
  struct PostedClick {
    Point point;
    Promise<bool> handled;
  };

  void RegisterFonts();
  void RunPostedClicks();
  void SendEvent(const char* name, const std::string& parameter);

  // The window's events.
  void OnPaint() override;
  void OnCloseRequest() override;
  bool StartsDrag(int32_t x, int32_t y) override;
  void OnMouse(int32_t kind, int32_t x, int32_t y) override;
  bool OnKey(uint32_t virtualKey, uint32_t modifiers) override;

  std::atomic<bool> quitRequested_{false};
  std::atomic<bool> focusRequested_{false};
  Mutex transitionLock_;
  mutable Mutex quitLock_;
  std::string quitReason_ GUARDED_BY(quitLock_);
  Mutex postedLock_;
  std::vector<PostedClick> posted_ GUARDED_BY(postedLock_);
  // Set and cleared by the UI thread; read by any (the test interface names it).
  std::atomic<NativeScreen*> currentScreen_{nullptr};
  NativeScreen* initialScreen_ = nullptr;
  NativeScreen* nextScreen_ GUARDED_BY(transitionLock_) = nullptr;
  std::unique_ptr<WindowSystem::Window> window_;
  std::unique_ptr<NativeBitmap> surface_;
  bool windowVisible_ = false;
  bool showInTaskbar_ = false;
  bool draggable_ = false;
  std::atomic<bool> mouseInputEnabled_{true};
  bool modal_ = false;  // UI thread: PumpModal is running
  std::atomic<bool> mouseButtonDown_{false};
  EventSink* eventSink_ = nullptr;
  std::array<uint16_t, 512> keyTable_{};
};

}  // namespace Vell
