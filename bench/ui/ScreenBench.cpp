// Screens, text and the window, against the bare libraries doing the same work:
//  - Prepare of the themed test screen (background decode, paragraph with a link, five
//    buttons, window controls, backdrop, first render) on the software path, against
//    the 16.7 ms of one display refresh;
//  - a redraw pass of that screen in a window on Xvfb (PumpOnce with the redraw flag
//    set: buttons and controls drawn again, the surface pushed);
//  - NativeText::Draw of a paragraph against a bare FreeType loop that loads, renders
//    and blends each glyph of the same text at the same size into the same bitmap;
//  - the push of the surface (Present) against a bare XPutImage of the same pixels to
//    a window of its own, both flushed, on the same server.
// The benchmark starts Xvfb itself (the xvfb package). Targets: Prepare within one
// display refresh, the redraw pass too; Draw at least as fast as the bare loop (processor
// time); the push at least 0.9 of the bare XPutImage's speed (elapsed time, the server
// being a process of its own).
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdlib>
#include <memory>
#include <string>

#include "bench/support/Comparison.h"
#include "tests/base/TestEnvironment.h"
#include "tests/support/XvfbServer.h"
#include "tests/ui/ThemedTestScreen.h"
#include "ui/NativeResourceManager.h"
#include "ui/NativeScreenManager.h"
#include "ui/NativeText.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Vell::NativeBitmap;

const char kParagraph[] =
    "The client keeps itself up to date: it asks which release is current, fetches only the chunks that "
    "changed, checks every file it writes and starts the game when everything is in place. If a download "
    "stalls it tries again, and nothing is lost when the connection drops halfway through an update.";
constexpr int32_t kCellHeight = 22;  // Body-1: 17 × 1.3, rounded

struct Fixture {
  Fixture() : resources("") {
    if (resources.MountWadFromResource("Fonts", "fonts.wad").Failed() || resources.RegisterFonts().Failed()) {
      std::abort();
    }
  }
  Vell::NativeResourceManager resources;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// An X server and a manager showing the themed screen in a window on it.
struct XSession {
  XSession() {
    server = Vell::Testing::XvfbServer::Start();
    if (!server) std::abort();
    display = std::make_unique<Vell::Testing::ScopedEnvironmentVariable>("DISPLAY", server->Display());
    headless = std::make_unique<Vell::Testing::ScopedEnvironmentVariable>("VELL_UI_HEADLESS", std::nullopt);
    Shared();
    manager = std::make_unique<Vell::NativeScreenManager>(Vell::NativeScreenManager::Options{&screen, nullptr});
    if (manager->Run([] {}).Failed()) std::abort();
    for (int i = 0; i < 20; ++i) manager->PumpOnce();
    client = XOpenDisplay(server->Display().c_str());
    // The bare peer: a window of its own with the same 32-bit visual and size.
    XVisualInfo info;
    if (client == nullptr || XMatchVisualInfo(client, DefaultScreen(client), 32, TrueColor, &info) == 0) std::abort();
    visual = info.visual;
    XSetWindowAttributes attributes = {};
    attributes.colormap = XCreateColormap(client, DefaultRootWindow(client), visual, AllocNone);
    attributes.border_pixel = 0;
    peer = XCreateWindow(client, DefaultRootWindow(client), 0, 0, 392, 488, 0, 32, InputOutput, visual,
                         CWColormap | CWBorderPixel, &attributes);
    XMapWindow(client, peer);
    gc = XCreateGC(client, peer, 0, nullptr);
    XSync(client, False);
  }
  ~XSession() {
    XFreeGC(client, gc);
    XDestroyWindow(client, peer);
    XCloseDisplay(client);
  }
  std::unique_ptr<Vell::Testing::XvfbServer> server;
  std::unique_ptr<Vell::Testing::ScopedEnvironmentVariable> display, headless;
  Vell::Testing::ThemedTestScreen screen;
  std::unique_ptr<Vell::NativeScreenManager> manager;
  Display* client = nullptr;
  Visual* visual = nullptr;
  Window peer = 0;
  GC gc = nullptr;
};

XSession& Session() {
  static XSession session;
  return session;
}

// One display refresh at 60 Hz, in seconds.
constexpr double kRefresh = 1.0 / 60;

void WithinARefresh(const VellBench::Comparison& comparison, const std::string& title, const std::string& name) {
  const double seconds = comparison.MedianSeconds(name);
  VellBench::Figure(title, name + ", median ms", seconds * 1e3, "at most 16.7 ms, one display refresh",
                    seconds <= kRefresh);
}

void ScreenPrepare(benchmark::State& state) {
  Shared();
  Vell::Testing::ThemedTestScreen screen;
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "the themed test screen prepared and rendered");
    comparison
        .Ours("Prepare",
              [&](VellBench::Turn&) {
                auto surface = screen.Prepare();
                if (surface.Failed()) std::abort();
                benchmark::DoNotOptimize((*surface)->Pixels());
              })
        .Run();
    WithinARefresh(comparison, "the themed test screen prepared and rendered", "Prepare");
  }
}
VELL_COMPARISON(ScreenPrepare, benchmark::kMillisecond);

void ScreenRedraw(benchmark::State& state) {
  XSession& session = Session();
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "a redraw pass pushed to Xvfb", VellBench::Clock::kWall);
    comparison
        .Ours("redraw pass",
              [&](VellBench::Turn&) {
                session.screen.SetRedraw();
                session.manager->PumpOnce();
              })
        .Run();
    WithinARefresh(comparison, "a redraw pass pushed to Xvfb", "redraw pass");
  }
}
VELL_COMPARISON(ScreenRedraw, benchmark::kMicrosecond);

void Push(benchmark::State& state) {
  XSession& session = Session();
  const NativeBitmap* surface = session.manager->GetSurface();
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "the 392 x 488 surface pushed to Xvfb", VellBench::Clock::kWall);
    comparison
        .Ours("Present",
              [&](VellBench::Turn&) {
                session.manager->GetWindow()->Present(surface->Pixels(), surface->Width(), surface->Height());
              })
        .Peer("XPutImage",
              [&](VellBench::Turn&) {
                XImage* image = XCreateImage(session.client, session.visual, 32, ZPixmap, 0,
                                             reinterpret_cast<char*>(const_cast<uint32_t*>(surface->Pixels())),
                                             static_cast<unsigned>(surface->Width()),
                                             static_cast<unsigned>(surface->Height()), 32, surface->Width() * 4);
                XPutImage(session.client, session.peer, session.gc, image, 0, 0, 0, 0,
                          static_cast<unsigned>(surface->Width()), static_cast<unsigned>(surface->Height()));
                image->data = nullptr;
                XDestroyImage(image);
                XFlush(session.client);
              })
        .SpeedAtLeast("Present", "XPutImage", 0.9)
        .Run();
  }
}
VELL_COMPARISON(Push, benchmark::kMicrosecond);

constexpr int32_t kTextWidth = 3200, kTextHeight = 32;

// A bare FreeType loop: loads, renders and blends each glyph of the text.
struct BareFreeType {
  BareFreeType() {
    if (FT_Init_FreeType(&library) != 0 ||
        FT_New_Face(library, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0, &face) != 0) {
      std::abort();
    }
    FT_Size_RequestRec request = {};
    request.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
    request.height = kCellHeight * 64;
    FT_Request_Size(face, &request);
  }
  ~BareFreeType() {
    FT_Done_Face(face);
    FT_Done_FreeType(library);
  }
  void Draw(NativeBitmap& bitmap, const std::u32string& text) {
    const uint32_t red = 0x33, green = 0x33, blue = 0x33;
    int64_t pen = 0;
    const int64_t baseline = 2 + ((face->size->metrics.ascender + 63) >> 6);
    for (char32_t c : text) {
      if (FT_Load_Char(face, c, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) != 0) std::abort();
      const FT_Bitmap& glyph = face->glyph->bitmap;
      const int64_t left = pen + face->glyph->bitmap_left, top = baseline - face->glyph->bitmap_top;
      for (unsigned y = 0; y < glyph.rows; ++y) {
        const int64_t py = top + y;
        if (py < 0 || py >= kTextHeight) continue;
        for (unsigned x = 0; x < glyph.width; ++x) {
          const int64_t px = left + x;
          if (px < 0 || px >= kTextWidth) continue;
          const uint32_t cov = glyph.buffer[y * static_cast<unsigned>(glyph.pitch) + x];
          if (cov == 0) continue;
          uint32_t& p = bitmap.PixelAt(static_cast<int32_t>(px), static_cast<int32_t>(py));
          const uint32_t keep = 255 - cov;
          p = 0xFF000000u | ((((p >> 16) & 0xFF) * keep + red * cov + 127) / 255) << 16 |
              ((((p >> 8) & 0xFF) * keep + green * cov + 127) / 255) << 8 | (((p & 0xFF) * keep + blue * cov + 127) / 255);
        }
      }
      pen += (face->glyph->advance.x + 32) >> 6;
    }
  }
  FT_Library library = nullptr;
  FT_Face face = nullptr;
};

void DrawParagraph(benchmark::State& state) {
  Shared();
  NativeBitmap ours(kTextWidth, kTextHeight);
  NativeBitmap bare(kTextWidth, kTextHeight);
  const std::u32string text = U"" + std::u32string(kParagraph, kParagraph + sizeof(kParagraph) - 1);
  std::unique_ptr<BareFreeType> freeType;
  {
    VellBench::PeerAllocations peer;
    freeType = std::make_unique<BareFreeType>();
  }
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "a paragraph drawn");
    comparison
        .Ours("NativeText::Draw",
              [&](VellBench::Turn&) {
                auto drawn = Vell::NativeText::Draw(ours, Vell::Point{0, 2}, Vell::kBody1, kParagraph, 0xFF333333u,
                                                    Vell::NativeText::kAlignLeft, Vell::NativeText::kAlignTop);
                if (drawn.Failed()) std::abort();
                benchmark::DoNotOptimize(ours.Pixels());
              })
        .Peer("FreeType loop",
              [&](VellBench::Turn&) {
                freeType->Draw(bare, text);
                benchmark::DoNotOptimize(bare.Pixels());
              })
        .SpeedAtLeast("NativeText::Draw", "FreeType loop", 1.0)
        .Run();
  }
  VellBench::PeerAllocations peer;
  freeType.reset();
}
VELL_COMPARISON(DrawParagraph, benchmark::kMicrosecond);

}  // namespace

// Xvfb is a process of its own: the program is not held to one core.
int main(int argc, char** argv) { return VellBench::Main(argc, argv, {.pinToOneCore = false}); }
