#include "ui/LauncherScreens.h"

namespace Vell {

namespace {

LauncherScreens* gLauncherScreens = nullptr;

}  // namespace

LauncherScreens::LauncherScreens() {
  gLauncherScreens = this;
  splash = std::make_unique<SplashScreen>();
}

LauncherScreens::~LauncherScreens() {
  splash.reset();
  if (gLauncherScreens == this) gLauncherScreens = nullptr;
}

LauncherScreens* LauncherScreens::Get() { return gLauncherScreens; }

}  // namespace Vell
