// NativeScreen: the base of every screen the native window shows. A screen is a
// fixed-size picture: its size is that of its background image from the current theme.
// It draws its static content once when it is prepared (Init) and its changing content
// on demand (Draw). Input reaches it as mouse events over its clickable extents and as
// a keyboard focus that moves between them.
//
// The screen manager (ui/NativeScreenManager.h) prepares the screen, owns the surface
// Prepare returns, and calls the operations below; concrete screens override the
// virtual ones. The screen owns its extents, its backdrop (a copy of the surface taken
// right after Init, from which widgets restore their areas) and its window controls.
//
// Thread-safety: the manager calls everything on the UI thread (clicks from other threads
// are posted to it); SetRedraw and NeedsRedraw may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "ui/NativeBitmap.h"

namespace Vell {

class NativeAppControls;

class NativeScreen {
 public:
  struct ClickableExtent {
    enum State : int32_t { kResting = 0, kHover = 1, kActive = 2 };

    State state = kResting;
    bool focused = false;
    // Both edges count as inside.
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    std::function<void()> onClick;
    // Told which look to show; true asks for a redraw. May be empty.
    std::function<bool(State)> onStateChange;

    bool Contains(Point point) const {
      return left <= point.x && point.x <= right && top <= point.y && point.y <= bottom;
    }
  };

  // Window controls: 0 close and minimize, 1 minimize only, 2 none.
  enum AppControlsMode : uint32_t { kCloseAndMinimize = 0, kMinimizeOnly = 1, kNoControls = 2 };

  NativeScreen(std::string backgroundKey, std::string name, uint32_t darkStyle, uint32_t appControlsMode);
  virtual ~NativeScreen();
  NativeScreen(const NativeScreen&) = delete;
  NativeScreen& operator=(const NativeScreen&) = delete;

  // Called when the screen stops being current (not when it is made current again).
  virtual void Finalize() {}
  virtual bool ShowInTaskbar() { return true; }
  virtual bool IsVisible() { return true; }
  virtual bool IsDraggable() { return true; }
  virtual bool RecenterOnTransition() { return false; }
  // Called by every pass of the pump while the screen is current.
  virtual void Update() {}
  // Called by every pass of the pump after a quit was requested. The screens that end
  // the run when the window closes on them tell their quit action (SetQuitAction).
  virtual void Quit() {}
  // Draws the static content into the surface and adds the extents.
  virtual MaybeType<Failure, void> Init(NativeBitmap* surface) = 0;
  // Draws the changing content.
  virtual void Draw(NativeBitmap* /*surface*/) {}

  // What a window that nobody sees or answers (headless, no test interface) does with
  // the screen once it is current. A screen that asks nothing answers kNothingAsked; one
  // that asks a question carries out its default answer and returns kAnswered, or
  // returns kNoDefault when its question has none. UI thread.
  enum class UnattendedAnswer { kNothingAsked, kAnswered, kNoDefault };
  virtual UnattendedAnswer AnswerUnattended() { return UnattendedAnswer::kNothingAsked; }
  // What a screen whose question has no default answer tells instead, as an error
  // screen would: the locale key of its heading (empty: the heading of the failure's
  // error screen), and a failure with its text and what it shows, whose code the run
  // ends with. The base tells that the question cannot be answered. UI thread, while
  // the screen is current.
  struct Unanswered {
    std::string headingKey;
    Failure failure;
  };
  virtual Unanswered DescribeUnanswered() const;

  // Appends an extent, resting and not focused.
  void AddClickableExtent(const Rect& rect, std::function<void()> onClick,
                          std::function<bool(ClickableExtent::State)> onStateChange);
  // The mouse state machine; kind 0 hit test, 1 press, 2 release, 3 move. True when an
  // extent took the event. Sets the arrow or hand cursor.
  bool DispatchMouseEvent(int32_t kind, Point point, bool buttonDown);
  // Moves the keyboard focus to the extent `index` (-1 or any other index that names no
  // extent: none).
  void SetKeyboardFocus(int32_t index);
  // The focused extent, or -1; an index that names no extent (as after a preparation
  // that added fewer) counts as none.
  int32_t GetKeyboardFocus() const;
  // Prepares the screen for showing: background, size, a new surface, Init, window
  // controls, backdrop, first render. The caller owns the surface.
  MaybeType<Failure, std::unique_ptr<NativeBitmap>> Prepare();
  // Draws the window controls, then Draw, then clears the redraw flag.
  void Render(NativeBitmap* surface);

  // What quitting the window on this screen ends the run with, for the screens whose
  // Quit tells it (the launcher records it); empty: nothing. UI thread.
  void SetQuitAction(std::function<void()> action) { quitAction_ = std::move(action); }

  void SetRedraw() { redraw_.store(true); }
  bool NeedsRedraw() const { return redraw_.load(); }

  const std::string& GetName() const { return name_; }
  const std::string& GetBackgroundKey() const { return backgroundKey_; }
  uint32_t GetDarkStyle() const { return darkStyle_; }
  uint32_t GetAppControlsMode() const { return appControlsMode_.load(); }
  uint32_t GetWidth() const { return width_; }
  uint32_t GetHeight() const { return height_; }
  const std::vector<ClickableExtent>& GetExtents() const { return extents_; }
  // The copy of the surface taken right after Init; null before the first preparation.
  const NativeBitmap* GetBackground() const { return background_.get(); }
  NativeAppControls* GetAppControls() { return appControls_.get(); }

 protected:
  // Screens whose look or controls change between showings (the error and progress
  // screens) set these before they are prepared; the controls mode from any thread.
  void SetBackgroundKey(std::string key) { backgroundKey_ = std::move(key); }
  void SetDarkStyle(uint32_t darkStyle) { darkStyle_ = darkStyle; }
  void SetAppControlsMode(uint32_t mode) { appControlsMode_.store(mode); }
  // Runs the quit action, when there is one.
  void TellQuit() const {
    if (quitAction_) quitAction_();
  }

 private:
  void Notify(ClickableExtent& extent, ClickableExtent::State state);

  int32_t keyboardFocus_ = -1;
  std::vector<ClickableExtent> extents_;
  std::atomic<bool> redraw_{false};
  std::string backgroundKey_;
  std::unique_ptr<NativeBitmap> background_;
  uint32_t width_ = 0, height_ = 0;
  std::string name_;
  uint32_t darkStyle_;
  std::atomic<uint32_t> appControlsMode_;  // the progress screen's worker may set it
  std::unique_ptr<NativeAppControls> appControls_;
  std::function<void()> quitAction_;
};

}  // namespace Vell
