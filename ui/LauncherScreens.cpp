/*
 * Owns the screens and publishes the set that the flows look up.
 */
#include "ui/LauncherScreens.h"

namespace Vell {

namespace {

LauncherScreens* gLauncherScreens = nullptr;

}  // namespace

LauncherScreens::LauncherScreens() {
  // Published before any screen exists: Get() called from a screen's constructor finds the set,
  // but the screens not yet made are still null.
  gLauncherScreens = this;
  splash = std::make_unique<SplashScreen>();
  installIntro = std::make_unique<InstallIntroScreen>();
  advancedOptions = std::make_unique<AdvancedOptionsScreen>();
  uninstallIntro = std::make_unique<UninstallIntroScreen>();
  progress = std::make_unique<ProgressScreen>();
  error = std::make_unique<ErrorScreen>();
  moveInstall = std::make_unique<MoveInstallScreen>();
  finished = std::make_unique<FinishedScreen>();
}

LauncherScreens::~LauncherScreens() {
  finished.reset();
  moveInstall.reset();
  error.reset();
  progress.reset();
  uninstallIntro.reset();
  advancedOptions.reset();
  installIntro.reset();
  splash.reset();
  // A set made later has replaced the pointer, which must then stay.
  if (gLauncherScreens == this) gLauncherScreens = nullptr;
}

LauncherScreens* LauncherScreens::Get() { return gLauncherScreens; }

}  // namespace Vell
