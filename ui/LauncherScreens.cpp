#include "ui/LauncherScreens.h"

namespace Vell {

namespace {

LauncherScreens* gLauncherScreens = nullptr;

}  // namespace

LauncherScreens::LauncherScreens() {
  gLauncherScreens = this;
  splash = std::make_unique<SplashScreen>();
  installIntro = std::make_unique<InstallIntroScreen>();
  advancedOptions = std::make_unique<AdvancedOptionsScreen>();
  progress = std::make_unique<ProgressScreen>();
  error = std::make_unique<ErrorScreen>();
}

LauncherScreens::~LauncherScreens() {
  error.reset();
  progress.reset();
  advancedOptions.reset();
  installIntro.reset();
  splash.reset();
  if (gLauncherScreens == this) gLauncherScreens = nullptr;
}

LauncherScreens* LauncherScreens::Get() { return gLauncherScreens; }

}  // namespace Vell
