// The X11 window: a borderless window with a 32-bit ARGB visual (the default visual
// when the server has none), fed from the program's premultiplied surface with
// XPutImage. Window-manager requests go through the EWMH properties and messages when
// a window manager offers them, with plain Xlib fall-backs when it does not.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/PlatformString.h"
#include "base/StringPrintf.h"
#include "base/platform/Environment.h"
#include "ui/platform/HeadlessWindow.h"
#include "ui/platform/NativeWindow.h"

// Last: Xlib defines macros (Bool, Success, CursorShape...) that would rewrite our own
// headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>

namespace Vell::WindowSystem {

namespace {

// Xlib's default error handler ends the process; a request the server refuses (focus
// on a window that is not viewable yet, a property the window manager removed) is not
// worth that.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// _NET_WM_MOVERESIZE's direction for a move, and its source "application".
constexpr long kMoveResizeMove = 8;
constexpr long kSourceApplication = 1;

// Xlib passes 32-bit property items as C longs, even where a long has 64 bits, so these fields
// must stay long-sized and in this order.
struct MotifHints {
  unsigned long flags;
  unsigned long functions;
  unsigned long decorations;
  long inputMode;
  unsigned long status;
};

// Maps keypad variants to the same code as the main keys. Shift+Tab arrives as XK_ISO_Left_Tab and
// also becomes 9; the Shift is told by ModifiersFor. Keys that give 0 are not passed on by
// Dispatch.
uint32_t VirtualKeyFor(KeySym keysym) {
  switch (keysym) {
    case XK_BackSpace:
      return 8;
    case XK_Tab:
    case XK_ISO_Left_Tab:
    case XK_KP_Tab:
      return 9;
    case XK_Return:
    case XK_KP_Enter:
      return 13;
    case XK_Escape:
      return 27;
    case XK_space:
    case XK_KP_Space:
      return 32;
    default:
      return 0;
  }
}

// Shift with Alt (Mod1) gives 1 | 4 = 5. Other state bits, such as Caps Lock and held buttons, are
// left out.
uint32_t ModifiersFor(unsigned int state) {
  return ((state & ShiftMask) != 0 ? 1u : 0u) | ((state & ControlMask) != 0 ? 2u : 0u) |
         ((state & Mod1Mask) != 0 ? 4u : 0u);
}

// Owns the display connection from construction on, so it is closed even when Open fails. Open
// must succeed before the other methods are of use. Once Destroy has set window_ to 0, the methods
// that change the window do nothing to it, while the connection stays open until the destructor.
class X11Window : public Window {
 public:
  X11Window(Display* display, EventHandler* handler) : display_(display), handler_(handler) {}
  ~X11Window() override;

  MaybeType<Failure, void> Open();

  void Show(int32_t command) override;
  bool IsVisible() const override { return visible_; }
  void SetShowInTaskbar(bool show) override;
  void SetSize(int32_t width, int32_t height) override;
  void Move(int32_t left, int32_t top) override;
  ScreenRect Bounds() const override { return bounds_; }
  ScreenRect WorkArea() override;
  void SetTitle(const std::string& utf8) override;
  void Activate() override;
  void SetCursor(int32_t shape) override { wantedCursor_.store(shape); }
  void Present(const uint32_t* pixels, int32_t width, int32_t height) override;
  bool PumpMessages() override;
  void PostQuit() override { quitPosted_ = true; }
  uint64_t NativeId() const override { return window_; }

 private:
  Atom Intern(const char* name) { return XInternAtom(display_, name, False); }
  bool WindowManagerSupports(Atom atom);
  void SendToRoot(Atom type, long a, long b, long c, long d, long e);
  void ApplyCursor();
  void Dispatch(XEvent& event);
  void Destroy();

  Display* display_;
  EventHandler* handler_;
  ::Window window_ = 0;
  ::Window root_ = 0;
  int screen_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  Colormap colormap_ = 0;
  // The default colormap belongs to the screen and must not be freed; this is true just for one
  // that Open created.
  bool ownColormap_ = false;
  GC gc_ = nullptr;
  ::Cursor cursors_[2] = {0, 0};
  // Written by any thread; the UI thread compares it with appliedCursor_, whose start value of -1
  // matches no shape and so forces the first XDefineCursor.
  std::atomic<int32_t> wantedCursor_{kArrowCursor};
  int32_t appliedCursor_ = -1;
  // What the program last asked for; a minimized window counts as visible.
  bool visible_ = false;
  // What the server last reported through MapNotify and UnmapNotify. It lags behind visible_ after
  // a show, and setting the focus in that gap would be refused.
  bool viewable_ = false;
  bool focusPending_ = false;
  bool quitPosted_ = false;
  bool showInTaskbar_ = false;
  // Set at once by SetSize and Move, so Bounds answers without waiting for the server, then
  // overwritten by ConfigureNotify with the real place and size.
  ScreenRect bounds_{0, 0, 1, 1};
  bool dragging_ = false;
  int dragRootX_ = 0, dragRootY_ = 0;
  ScreenRect dragBounds_;
  Atom wmProtocols_ = 0, wmDeleteWindow_ = 0, netWmState_ = 0, netSkipTaskbar_ = 0, netActiveWindow_ = 0,
       netWorkArea_ = 0, netMoveResize_ = 0, netSupported_ = 0, netWmName_ = 0, utf8String_ = 0;
};

// The connection is closed last because freeing the window, cursors and colormap still needs it.
X11Window::~X11Window() {
  Destroy();
  for (::Cursor cursor : cursors_) {
    if (cursor != 0) XFreeCursor(display_, cursor);
  }
  if (ownColormap_) XFreeColormap(display_, colormap_);
  XCloseDisplay(display_);
}

// Runs when the user closes the window and again from the destructor; the check on window_ makes
// the second call harmless.
void X11Window::Destroy() {
  if (window_ == 0) return;
  if (gc_ != nullptr) XFreeGC(display_, gc_);
  gc_ = nullptr;
  XDestroyWindow(display_, window_);
  XFlush(display_);
  window_ = 0;
  visible_ = viewable_ = false;
}

MaybeType<Failure, void> X11Window::Open() {
  // The handler is set for the whole process, not for this connection alone.
  XSetErrorHandler(IgnoreXError);
  screen_ = DefaultScreen(display_);
  root_ = RootWindow(display_, screen_);
  XVisualInfo info;
  XSetWindowAttributes attributes = {};
  // The border pixel and colormap must be given explicitly: a window whose depth differs from its
  // parent's cannot inherit them, and the server would refuse to create it.
  unsigned long mask = CWBorderPixel | CWBackPixmap | CWEventMask | CWColormap;
  if (XMatchVisualInfo(display_, screen_, 32, TrueColor, &info) != 0) {
    visual_ = info.visual;
    depth_ = 32;
    colormap_ = XCreateColormap(display_, root_, visual_, AllocNone);
    ownColormap_ = true;
  } else {
    visual_ = DefaultVisual(display_, screen_);
    depth_ = DefaultDepth(display_, screen_);
    colormap_ = DefaultColormap(display_, screen_);
  }
  attributes.colormap = colormap_;
  attributes.border_pixel = 0;
  // With no background the server does not clear exposed areas, which avoids a flash before the
  // next Present.
  attributes.background_pixmap = None;
  attributes.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask |
                          PointerMotionMask | KeyPressMask;
  window_ = XCreateWindow(display_, root_, 0, 0, 1, 1, 0, depth_, InputOutput, visual_, mask, &attributes);
  if (window_ == 0) {
    Failure failure;
    failure.SetMessage(StringPrintf("CreateWindow failed with %1.", 1400));
    return failure;
  }
  gc_ = XCreateGC(display_, window_, 0, nullptr);

  wmProtocols_ = Intern("WM_PROTOCOLS");
  wmDeleteWindow_ = Intern("WM_DELETE_WINDOW");
  netWmState_ = Intern("_NET_WM_STATE");
  netSkipTaskbar_ = Intern("_NET_WM_STATE_SKIP_TASKBAR");
  netActiveWindow_ = Intern("_NET_ACTIVE_WINDOW");
  netWorkArea_ = Intern("_NET_WORKAREA");
  netMoveResize_ = Intern("_NET_WM_MOVERESIZE");
  netSupported_ = Intern("_NET_SUPPORTED");
  netWmName_ = Intern("_NET_WM_NAME");
  utf8String_ = Intern("UTF8_STRING");
  // Makes the window manager send a WM_DELETE_WINDOW message on close, which Dispatch handles,
  // instead of cutting the connection.
  XSetWMProtocols(display_, window_, &wmDeleteWindow_, 1);

  // No frame: the screens draw their own controls.
  MotifHints hints = {2, 0, 0, 0, 0};
  const Atom motif = Intern("_MOTIF_WM_HINTS");
  XChangeProperty(display_, window_, motif, motif, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&hints), 5);
  XSizeHints* size = XAllocSizeHints();
  if (size != nullptr) {
    // Marks the position as chosen by the program, so that the window manager can respect a Move
    // made before the window is shown.
    size->flags = PPosition;
    XSetWMNormalHints(display_, window_, size);
    XFree(size);
  }
  XWMHints* wm = XAllocWMHints();
  if (wm != nullptr) {
    wm->flags = InputHint;
    // Tells the window manager that this window wants keyboard focus.
    wm->input = True;
    XSetWMHints(display_, window_, wm);
    XFree(wm);
  }
  // Indexed by PointerShape; ApplyCursor relies on the two matching.
  cursors_[kArrowCursor] = XCreateFontCursor(display_, XC_left_ptr);
  cursors_[kHandCursor] = XCreateFontCursor(display_, XC_hand2);
  // Done before the window is first mapped, since that is when the window manager reads the state.
  SetShowInTaskbar(false);
  ApplyCursor();
  XFlush(display_);
  return Ok();
}

// Looks for the atom in the root window's _NET_SUPPORTED list. It asks the server on each call, so
// a window manager started or replaced later is noticed, at the cost of a round trip. With no such
// property the answer is false.
bool X11Window::WindowManagerSupports(Atom atom) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is in 32-bit units, so at most 4096 atoms are looked at.
  if (XGetWindowProperty(display_, root_, netSupported_, 0, 4096, False, XA_ATOM, &type, &format, &count, &after,
                         &data) != Success) {
    return false;
  }
  bool found = false;
  if (data != nullptr && type == XA_ATOM && format == 32) {
    // Items of format 32 are handed back as longs, which is the size of an Atom, so the cast holds
    // on 64-bit systems too.
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    found = std::find(atoms, atoms + count, atom) != atoms + count;
  }
  if (data != nullptr) XFree(data);
  return found;
}

// Sends a request about this window to the window manager, which listens on the root window for
// events with these two masks. What the five values mean depends on `type`.
void X11Window::SendToRoot(Atom type, long a, long b, long c, long d, long e) {
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = window_;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  event.xclient.data.l[0] = a;
  event.xclient.data.l[1] = b;
  event.xclient.data.l[2] = c;
  event.xclient.data.l[3] = d;
  event.xclient.data.l[4] = e;
  XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

void X11Window::Show(int32_t command) {
  if (window_ == 0) return;
  switch (command) {
    case kHide:
      // Withdrawing also notifies the window manager, which a plain unmap of an iconified window
      // would not do.
      XWithdrawWindow(display_, window_, screen_);
      // Cleared without waiting for UnmapNotify, so that an Activate right after does not try to
      // focus a hidden window.
      visible_ = viewable_ = false;
      break;
    case kShowNoActivate:
      XMapWindow(display_, window_);
      visible_ = true;
      break;
    case kShow:
      XMapRaised(display_, window_);
      visible_ = true;
      break;
    case kMinimize:
      XIconifyWindow(display_, window_, screen_);
      visible_ = true;
      break;
    default:
      return;
  }
  XFlush(display_);
}

void X11Window::SetShowInTaskbar(bool show) {
  showInTaskbar_ = show;
  if (window_ == 0) return;
  // Read by the window manager when the window is mapped; the caller hides and shows a
  // visible window around the change.
  if (show) {
    // Deletes the whole state property, not just the taskbar entry.
    XDeleteProperty(display_, window_, netWmState_);
  } else {
    XChangeProperty(display_, window_, netWmState_, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&netSkipTaskbar_), 1);
  }
  // Once the window is mapped the window manager keeps the state, so the change is requested by
  // message: 0 removes the entry and 1 adds it.
  if (viewable_) SendToRoot(netWmState_, show ? 0 : 1, static_cast<long>(netSkipTaskbar_), 0, kSourceApplication, 0);
}

void X11Window::SetSize(int32_t width, int32_t height) {
  if (window_ == 0) return;
  // X refuses a window with a side of 0.
  width = std::max(width, 1);
  height = std::max(height, 1);
  XResizeWindow(display_, window_, static_cast<unsigned>(width), static_cast<unsigned>(height));
  bounds_.right = bounds_.left + width;
  bounds_.bottom = bounds_.top + height;
}

void X11Window::Move(int32_t left, int32_t top) {
  if (window_ == 0) return;
  XMoveWindow(display_, window_, left, top);
  // The new rectangle is built in full from the old one before it is assigned. Moving (100, 50,
  // 500, 350) to (20, 30) gives right 20 + 500 - 100 = 420 and bottom 330.
  bounds_ = {left, top, left + bounds_.right - bounds_.left, top + bounds_.bottom - bounds_.top};
}

ScreenRect X11Window::WorkArea() {
  // The whole screen is the answer unless the window manager offers a usable work area.
  ScreenRect area{0, 0, DisplayWidth(display_, screen_), DisplayHeight(display_, screen_)};
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, root_, netWorkArea_, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && type == XA_CARDINAL && format == 32 && count >= 4) {
    const auto* values = reinterpret_cast<const long*>(data);
    // The values are left, top, width and height of the first desktop listed: 0, 30, 1920, 1050
    // becomes the rectangle (0, 30, 1920, 1080). An empty area is ignored.
    if (values[2] > 0 && values[3] > 0) {
      area = {static_cast<int32_t>(values[0]), static_cast<int32_t>(values[1]),
              static_cast<int32_t>(values[0] + values[2]), static_cast<int32_t>(values[1] + values[3])};
    }
  }
  if (data != nullptr) XFree(data);
  return area;
}

void X11Window::SetTitle(const std::string& utf8) {
  if (window_ == 0) return;
  // The UTF-8 property is for window managers that follow EWMH; XStoreName sets the older WM_NAME
  // for the rest.
  XChangeProperty(display_, window_, netWmName_, utf8String_, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(utf8.data()), static_cast<int>(utf8.size()));
  XStoreName(display_, window_, utf8.c_str());
  XFlush(display_);
}

// Asks the window manager when it supports that, because it may otherwise undo or block a focus
// change made behind its back. Without such support the window raises and focuses itself, now or
// on MapNotify.
void X11Window::Activate() {
  if (window_ == 0) return;
  if (WindowManagerSupports(netActiveWindow_)) {
    SendToRoot(netActiveWindow_, kSourceApplication, CurrentTime, 0, 0, 0);
  } else if (viewable_) {
    XRaiseWindow(display_, window_);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
  } else {
    // Focus needs a viewable window; the map notification finishes the job.
    focusPending_ = true;
  }
  XFlush(display_);
}

void X11Window::Present(const uint32_t* pixels, int32_t width, int32_t height) {
  if (window_ == 0 || pixels == nullptr || width <= 0 || height <= 0) return;
  // The image only borrows the surface's pixels; it is laid out as the surface is
  // (32 bits a pixel, in the client's byte order, which Xlib converts when it must).
  XImage* image = XCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0,
                               reinterpret_cast<char*>(const_cast<uint32_t*>(pixels)), static_cast<unsigned>(width),
                               static_cast<unsigned>(height), 32, width * 4);
  if (image == nullptr) return;
  XPutImage(display_, window_, gc_, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  // XDestroyImage would free the data it points to, and these pixels belong to the caller.
  image->data = nullptr;
  XDestroyImage(image);
  XFlush(display_);
}

void X11Window::ApplyCursor() {
  // Any shape but the hand becomes the arrow, which keeps the index inside cursors_.
  const int32_t wanted = wantedCursor_.load() == kHandCursor ? kHandCursor : kArrowCursor;
  if (window_ == 0 || wanted == appliedCursor_) return;
  XDefineCursor(display_, window_, cursors_[wanted]);
  appliedCursor_ = wanted;
}

void X11Window::Dispatch(XEvent& event) {
  switch (event.type) {
    case Expose:
      // The count tells how many Expose events of the same series follow; waiting for 0 repaints
      // once for the series.
      if (event.xexpose.count == 0) handler_->OnPaint();
      break;
    case MapNotify:
      viewable_ = true;
      // Completes an Activate that came before the window was viewable.
      if (focusPending_) {
        focusPending_ = false;
        XRaiseWindow(display_, window_);
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
      }
      break;
    case UnmapNotify:
      viewable_ = false;
      break;
    case ConfigureNotify: {
      // A window manager's synthetic notice carries root coordinates; a real one is
      // relative to the parent, which may be a frame.
      int x = event.xconfigure.x, y = event.xconfigure.y;
      if (event.xconfigure.send_event == 0) {
        ::Window child = 0;
        // Asks where the window's own origin lies on the root. For a client at (4, 24) in a frame
        // whose origin is at (100, 50), the event says (4, 24) and this gives (104, 74).
        XTranslateCoordinates(display_, window_, root_, 0, 0, &x, &y, &child);
      }
      bounds_ = {x, y, x + event.xconfigure.width, y + event.xconfigure.height};
      break;
    }
    case ClientMessage:
      if (event.xclient.message_type == wmProtocols_ &&
          static_cast<Atom>(event.xclient.data.l[0]) == wmDeleteWindow_) {
        // The handler is called while the window still exists. After Destroy, PumpMessages drops
        // what is left in the event queue.
        handler_->OnCloseRequest();
        Destroy();
      }
      break;
    case ButtonPress:
      // Other buttons are ignored, including the wheel, which X reports as button presses.
      if (event.xbutton.button != Button1) break;
      if (handler_->StartsDrag(event.xbutton.x, event.xbutton.y)) {
        if (WindowManagerSupports(netMoveResize_)) {
          // The press gave this client an automatic pointer grab; it must be released before the
          // window manager can grab the pointer for the move. dragging_ stays false, as the window
          // manager carries out the drag.
          XUngrabPointer(display_, CurrentTime);
          SendToRoot(netMoveResize_, event.xbutton.x_root, event.xbutton.y_root, kMoveResizeMove, Button1,
                     kSourceApplication);
        } else {
          dragging_ = true;
          // Root coordinates do not change when the window itself moves, so the drag is measured
          // in them.
          dragRootX_ = event.xbutton.x_root;
          dragRootY_ = event.xbutton.y_root;
          dragBounds_ = bounds_;
        }
        break;
      }
      handler_->OnMouse(kMouseDown, event.xbutton.x, event.xbutton.y);
      break;
    case ButtonRelease:
      if (event.xbutton.button != Button1) break;
      if (dragging_) {
        // The handler never saw the press that began the drag, so it is not told of the release
        // either.
        dragging_ = false;
        break;
      }
      handler_->OnMouse(kMouseUp, event.xbutton.x, event.xbutton.y);
      break;
    case MotionNotify:
      if (dragging_) {
        // Counted from the drag's start, so skipped motion events cause no drift. A press at root
        // (300, 200) with the window at (100, 80), then motion to (310, 195), moves it to (110,
        // 75).
        Move(dragBounds_.left + event.xmotion.x_root - dragRootX_, dragBounds_.top + event.xmotion.y_root - dragRootY_);
        break;
      }
      handler_->OnMouse(kMouseMove, event.xmotion.x, event.xmotion.y);
      break;
    case KeyPress: {
      KeySym keysym = NoSymbol;
      char text[8];
      // Called for the keysym, which takes Shift into account; the text is not used.
      XLookupString(&event.xkey, text, sizeof(text), &keysym, nullptr);
      const uint32_t key = VirtualKeyFor(keysym);
      if (key != 0) handler_->OnKey(key, ModifiersFor(event.xkey.state));
      break;
    }
    default:
      break;
  }
}

bool X11Window::PumpMessages() {
  // Applies a shape that another thread set since the last call; the call inside the loop shows
  // one set by a handler without waiting for the queue to empty.
  ApplyCursor();
  // XPending does not wait, so the call returns once no event is left.
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    // Still reads events after the window is gone, so the queue empties, but does not dispatch
    // them.
    if (window_ == 0 || event.xany.window != window_) continue;
    Dispatch(event);
    ApplyCursor();
  }
  XFlush(display_);
  // Checked after the events, so a quit posted by a handler is reported by this same call, and
  // once.
  if (quitPosted_) {
    quitPosted_ = false;
    return false;
  }
  return true;
}

bool HeadlessAskedFor() {
  PlatformString value;
  // Just the exact text "0" declines; "00" or "false" asks for a headless window.
  return GetEnvironmentVariable("VELL_UI_HEADLESS", value) && std::strcmp(value.Data(), "0") != 0;
}

bool DisplayNamed() {
  PlatformString value;
  return GetEnvironmentVariable("DISPLAY", value);
}

}  // namespace

// Repeats the choice Create makes, so the two must be changed together. The driver is looked up at
// the time of the call.
bool Window::CreatesUnattended() { return (HeadlessAskedFor() || !DisplayNamed()) && !HeadlessDriver::Present(); }

MaybeType<Failure, std::unique_ptr<Window>> Window::Create(EventHandler* handler) {
  if (HeadlessAskedFor()) return std::unique_ptr<Window>(new HeadlessWindow(handler));
  if (!DisplayNamed()) return std::unique_ptr<Window>(new HeadlessWindow(handler));
  // The name XOpenDisplay(nullptr) will use, taken for the message below.
  const std::string name = XDisplayName(nullptr);
  // Cleared so that an error left by an earlier call is not reported as the reason.
  errno = 0;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    // Xlib tells only that it could not connect; the connection leaves its reason in
    // errno, when it got as far as the system.
    const int reason = errno;
    std::string message = StringPrintf("CreateWindow failed: cannot open display \"%1\"", name);
    if (reason != 0) message += StringPrintf(": %1", std::strerror(reason));
    Failure failure;
    failure.SetMessage(message + ".");
    return failure;
  }
  // The window owns the connection from here on; if Open fails, its destructor closes it.
  auto window = std::make_unique<X11Window>(display, handler);
  auto opened = window->Open();
  if (opened.Failed()) return opened.TakeFailure();
  return std::unique_ptr<Window>(std::move(window));
}

}  // namespace Vell::WindowSystem
