/*
 * Runs the native window's loop on the UI thread and keeps at most one screen current in it. Run
 * makes the window and the first transition, then hands over to a body that calls PumpOnce.
 * Requests from other threads wait in atomics or lock-guarded slots until a pass picks them up,
 * and the screens' code then runs outside those locks. TransitionTo replaces the surface with the
 * one the new screen prepares; later passes redraw it and present it to the window. Input comes
 * back through the window's events and reaches a screen only while it is current.
 */
#include "ui/NativeScreenManager.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "ui/NativeResourceManager.h"

namespace Vell {

namespace {

NativeScreenManager* gScreenManager = nullptr;

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

}  // namespace

NativeScreenManager::NativeScreenManager(const Options& options)
    : initialScreen_(options.initialScreen), eventSink_(options.eventSink) {
  gScreenManager = this;
  RegisterFonts();
  // Entries left at 0 mark keys that no screen is offered. KeyForVirtualKey keeps the low nine
  // bits as the index, so 13 gives 257 (kKeyEnter) and so does 525, since 525 & 511 is 13.
  keyTable_.fill(0);
  keyTable_[8] = kKeyBackspace;
  keyTable_[9] = kKeyTab;
  keyTable_[13] = kKeyEnter;
  keyTable_[27] = kKeyEscape;
  keyTable_[32] = kKeySpace;
}

NativeScreenManager::~NativeScreenManager() {
  // The current screen is finalized first, while the window, the surface and the pointer behind
  // Get still exist for its code to use.
  TransitionTo(nullptr);
  surface_.reset();
  window_.reset();
  if (gScreenManager == this) gScreenManager = nullptr;
  std::vector<PostedClick> posted;
  {
    MutexLock hold(postedLock_);
    // The clicks are moved out here and failed after the lock is released, so that nobody goes on
    // waiting for a click no pass will run.
    posted.swap(posted_);
  }
  for (PostedClick& click : posted) click.handled.SetFailure(Failure("The window is gone"));
}

NativeScreenManager* NativeScreenManager::Get() { return gScreenManager; }

void NativeScreenManager::RegisterFonts() {
  NativeResourceManager* resources = NativeResourceManager::Get();
  if (resources == nullptr) {
    Log::Write(Log::ERROR, Log::Channel::DBG, "Failed to register fonts: no resource manager.");
    return;
  }
  auto mounted = resources->MountWadFromResource("Fonts", "fonts.wad");
  if (mounted.Failed()) {
    StructuredLogging::Log(Log::ERROR, mounted.TakeFailure().AddContext("Failed to mount Fonts WadFile"));
  }
  auto registered = resources->RegisterFonts();
  if (registered.Failed()) {
    StructuredLogging::Log(Log::WARN, registered.TakeFailure().AddContext("Failed to load fonts"));
  }
  if (mounted.Failed()) return;
  // The archive is mounted only while the fonts are read; its bytes go with it.
  static const char kArchive[] = "Fonts/fonts.wad";
  if (!resources->UnmountWad(kArchive)) {
    StructuredLogging::Log(Log::ERROR, Failure("Could not unmount WadFile {path}", kArchive)
                                           .AddContext("Failed to unmount Fonts WadFile"));
    return;
  }
  // Taken out of the cache only after the unmount succeeded, so the bytes are not released while a
  // mounted archive could still read them. An unmount that fails returns earlier and leaves them
  // alone.
  auto bytes = resources->TakeCachedResource("Fonts", "fonts.wad");
  if (bytes.Failed()) {
    StructuredLogging::Log(Log::ERROR, bytes.TakeFailure().AddContext("Failed to unmount Fonts WadFile"));
    return;
  }
  if (bytes->release != nullptr) bytes->release(&*bytes);
}

MaybeType<Failure, void> NativeScreenManager::Run(const std::function<void()>& body) {
  auto window = WindowSystem::Window::Create(this);
  if (window.Failed()) return window.TakeFailure();
  window_ = window.TakeValue();
  if (initialScreen_ != nullptr) {
    TransitionTo(initialScreen_);
    initialScreen_ = nullptr;
  }
  body();
  return Ok();
}

bool NativeScreenManager::PumpOnce() {
  if (window_ == nullptr) return false;
  // Every screen call below runs on this thread and under no lock of the manager's: the
  // screens' actions call back into the launcher, which sends telemetry, cancels patch
  // runs and starts threads.
  if (quitRequested_.load()) {
    if (NativeScreen* screen = currentScreen_.load()) screen->Quit();
    window_->PostQuit();
  } else {
    NativeScreen* next = nullptr;
    {
      MutexLock hold(transitionLock_);
      // Taken and cleared under the lock but acted on outside it, so a request that arrives while
      // TransitionTo runs is kept for the next pass.
      next = std::exchange(nextScreen_, nullptr);
    }
    if (next != nullptr) TransitionTo(next);
    RunPostedClicks();

    NativeScreen* screen = currentScreen_.load();
    if (screen != nullptr && surface_ != nullptr) {
      screen->Update();
      // A focus request shows the window even for a screen that wants to be hidden. The flag is
      // cleared further down, so the next pass hides the window again if IsVisible still answers
      // false.
      const bool visible = screen->IsVisible() || focusRequested_.load();
      if (visible != windowVisible_) {
        Log::Write(Log::ALWAYS, Log::Channel::DBG, "Window visibility changed from %s to %s.", TrueFalse(windowVisible_),
                   TrueFalse(visible));
        windowVisible_ = visible;
        window_->Show(visible ? WindowSystem::kShowNoActivate : WindowSystem::kHide);
      }
      // The redraw flag stays set while the window is hidden, so changes made meanwhile are drawn
      // in the pass that shows it.
      if (windowVisible_ && screen->NeedsRedraw()) {
        RenderCurrentScreen(screen, surface_.get());
        UpdateLayeredWindow();
      }
      if (focusRequested_.load()) {
        Log::Write(Log::ALWAYS, Log::Channel::DBG, "Setting focus to window.");
        window_->Show(WindowSystem::kShow);
        window_->Activate();
        focusRequested_.store(false);
      }
    }
  }
  return window_->PumpMessages();
}

ResultFuture<bool> NativeScreenManager::PostClick(Point point) {
  PostedClick click{point, Promise<bool>::MakeState()};
  ResultFuture<bool> handled = click.handled.GetFuture();
  MutexLock hold(postedLock_);
  posted_.push_back(std::move(click));
  return handled;
}

void NativeScreenManager::RunPostedClicks() {
  std::vector<PostedClick> posted;
  {
    MutexLock hold(postedLock_);
    // Swapping empties the queue in one step and frees the lock before any action runs. An action
    // may thus call PostClick without blocking on itself; its click waits for the next call.
    posted.swap(posted_);
  }
  for (PostedClick& click : posted) {
    // Both are always sent, as a real click would be.
    const bool down = HandleMouseEvent(WindowSystem::kMouseDown, click.point);
    const bool up = HandleMouseEvent(WindowSystem::kMouseUp, click.point);
    click.handled.SetValue(down && up);
  }
}

void NativeScreenManager::PumpModal(const std::function<bool()>& done) {
  // A dialog opened from within another one restores true on its way out, so keys stay ignored
  // until the outermost dialog ends.
  const bool outer = modal_;
  modal_ = true;
  while (!done()) {
    // The result is dropped because a close request only records a quit, which PumpOnce carries
    // out once the dialog is over.
    if (window_ != nullptr) (void)window_->PumpMessages();
    // Posted clicks are answered meanwhile; they find the mouse input off.
    RunPostedClicks();
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  modal_ = outer;
}

// A null screen withdraws a pending request, since PumpOnce reads null as no request. It does not
// clear the current screen; that takes TransitionTo(nullptr).
void NativeScreenManager::SetNextScreen(NativeScreen* screen) {
  MutexLock hold(transitionLock_);
  nextScreen_ = screen;
}

void NativeScreenManager::TransitionTo(NativeScreen* screen) {
  // No screen is current from here until the very end, so input that arrives while screens are
  // finalized or prepared is turned away. If the new screen fails to prepare, that stays so: going
  // from A to B, A has already been finalized and B does not become current.
  NativeScreen* previous = currentScreen_.exchange(nullptr);
  // A screen shown again while it is current is prepared afresh (its new settings, its
  // controls) but not left: what it ends when it is left (a progress screen cancels its
  // operation) is another flow's, which has just configured it for its own.
  if (previous != nullptr && previous != screen) previous->Finalize();
  if (screen == nullptr) {
    SendEvent("ScreenTransition_NoActiveScreen", "");
    return;
  }
  auto prepared = screen->Prepare();
  if (prepared.Failed()) {
    StructuredLogging::Log(Log::ERROR, prepared.TakeFailure().AddContext("Failed to initialize screen"));
    // No longer current: a screen shown again is left after all.
    if (previous == screen) previous->Finalize();
    return;
  }
  surface_ = prepared.TakeValue();
  UpdateLayeredWindow();
  const int32_t width = surface_->Width(), height = surface_->Height();

  if (window_ != nullptr) {
    const bool taskbar = screen->ShowInTaskbar();
    if (taskbar != showInTaskbar_) {
      Log::Write(Log::ALWAYS, Log::Channel::DBG, "Show in taskbar changed from %s to %s.", TrueFalse(showInTaskbar_),
                 TrueFalse(taskbar));
      // Window managers read the taskbar style when a window is shown.
      const bool wasVisible = window_->IsVisible();
      if (wasVisible) window_->Show(WindowSystem::kHide);
      window_->SetShowInTaskbar(taskbar);
      if (wasVisible) window_->Show(WindowSystem::kShow);
      showInTaskbar_ = taskbar;
    }
    const char* keeping = window_->IsVisible() ? "visible" : "hidden";
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "Setting window size to %dx%d.", width, height);
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "Keeping window %s.", keeping);
    window_->SetSize(width, height);
    if (previous == nullptr || screen->RecenterOnTransition()) {
      Log::Write(Log::ALWAYS, Log::Channel::DBG, "Centering screen on monitor.");
      Log::Write(Log::ALWAYS, Log::Channel::DBG, "Keeping window %s.", keeping);
      const WindowSystem::ScreenRect area = window_->WorkArea();
      // The work area's own origin counts: with an area from 1920 to 3840 and a width of 800, left
      // is 1920 + (1920 - 800) / 2 = 2480.
      window_->Move(area.left + (area.right - area.left - width) / 2, area.top + (area.bottom - area.top - height) / 2);
    }
  }
  draggable_ = screen->IsDraggable();
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Successfully transitioned to new screen %s.",
             draggable_ ? "(draggable)" : "(not draggable)");
  currentScreen_.store(screen);
  SendEvent("ScreenTransition", screen->GetName());
}

void NativeScreenManager::SendEvent(const char* name, const std::string& parameter) {
  if (eventSink_ != nullptr) eventSink_->SendTestEvent(TestEvent{name, parameter});
}

void NativeScreenManager::Quit(const std::string& reason) {
  // The lock makes the test and the two writes one step, so when two threads quit at once one
  // reason is kept, and GetQuitReason cannot see the flag without its reason.
  MutexLock hold(quitLock_);
  if (quitRequested_.load()) return;
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Received NativeScreenManager::Quit. Reason: %s", reason.c_str());
  quitReason_ = reason;
  quitRequested_.store(true);
}

std::optional<std::string> NativeScreenManager::GetQuitReason() const {
  MutexLock hold(quitLock_);
  if (!quitRequested_.load()) return std::nullopt;
  return quitReason_;
}

void NativeScreenManager::Minimize() {
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Received NativeScreenManager::Minimize.");
  if (window_ != nullptr) window_->Show(WindowSystem::kMinimize);
}

void NativeScreenManager::SetWindowTitle(const std::string& utf8) {
  if (window_ != nullptr) window_->SetTitle(utf8);
}

void NativeScreenManager::SetCursor(int32_t shape) {
  if (window_ != nullptr) window_->SetCursor(shape);
}

bool NativeScreenManager::HandleMouseEvent(int32_t kind, Point point) {
  // The button state is followed even while input is off or no screen is current. Otherwise a
  // release during a modal dialog would be missed, and later moves would still be passed on as
  // made with the button down.
  if (kind == WindowSystem::kMouseDown) mouseButtonDown_.store(true);
  if (kind == WindowSystem::kMouseUp) mouseButtonDown_.store(false);
  if (!mouseInputEnabled_.load()) return false;
  NativeScreen* screen = currentScreen_.load();
  if (screen == nullptr) return false;
  return screen->DispatchMouseEvent(kind, point, mouseButtonDown_.load());
}

bool NativeScreenManager::HandleKeyEvent(uint16_t key, uint32_t modifiers, bool pressed) {
  NativeScreen* current = currentScreen_.load();
  if (current == nullptr) return false;
  NativeScreen& screen = *current;
  const auto count = static_cast<int32_t>(screen.GetExtents().size());
  const int32_t focus = screen.GetKeyboardFocus();
  switch (key) {
    case kKeyTab: {
      if (!pressed) return false;
      if (count == 0) return true;
      int32_t next;
      if ((modifiers & kShift) != 0) {
        // With 3 extents, going back from 0 or from no focus (-1) gives 2, and from 2 gives 1.
        // Going forward, 2 and -1 both give 0.
        next = focus <= 0 ? count - 1 : focus - 1;
      } else {
        next = focus < 0 || focus == count - 1 ? 0 : focus + 1;
      }
      screen.SetKeyboardFocus(next);
      return true;
    }
    case kKeyEnter:
    case kKeySpace: {
      if (focus < 0) return false;
      if (pressed) {
        screen.SetKeyboardFocus(focus);
        // Copied: the action may change the screen's extents.
        std::function<void()> onClick = screen.GetExtents()[static_cast<size_t>(focus)].onClick;
        if (onClick) onClick();
      }
      return true;
    }
    default:
      return false;
  }
}

void NativeScreenManager::UpdateLayeredWindow() {
  if (surface_ == nullptr || window_ == nullptr || surface_->Pixels() == nullptr) return;
  window_->Present(surface_->Pixels(), surface_->Width(), surface_->Height());
}

void NativeScreenManager::RenderCurrentScreen(NativeScreen* screen, NativeBitmap* surface) { screen->Render(surface); }

void NativeScreenManager::OnPaint() { UpdateLayeredWindow(); }

void NativeScreenManager::OnCloseRequest() { Quit("WM_CLOSE"); }

// With mouse input off the hit test finds nothing, so a draggable window can then be moved from
// any point, extents included.
bool NativeScreenManager::StartsDrag(int32_t x, int32_t y) {
  // Any point outside the clickable extents works as a caption.
  return draggable_ && !HandleMouseEvent(WindowSystem::kMouseHitTest, Point{x, y});
}

void NativeScreenManager::OnMouse(int32_t kind, int32_t x, int32_t y) { HandleMouseEvent(kind, Point{x, y}); }

bool NativeScreenManager::OnKey(uint32_t virtualKey, uint32_t modifiers) {
  if (modal_) return false;
  const uint16_t key = KeyForVirtualKey(virtualKey);
  return key != 0 && HandleKeyEvent(key, modifiers, true);
}

}  // namespace Vell
