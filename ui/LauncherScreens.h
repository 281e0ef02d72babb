// LauncherScreens: the eight screens of one launcher run, made together once after the
// screen manager and destroyed right after it (the manager's destructor still finalizes
// the current screen). The flows reach the screens through the process-wide pointer
// Get() returns, fill in what a screen shows and make it current with
// NativeScreenManager::SetNextScreen; they never delete screens. The screens themselves
// never choose the next screen, except that the install intro's link opens the advanced
// options.
//
// Thread-safety: the pointer is set and cleared on the UI thread, before the launcher
// threads start and after they are joined. Screens are prepared, drawn and updated on
// the UI thread; the flows write a screen's data before they ask for it, and the
// progress screen guards its own (ui/ProgressScreen.h).
#pragma once

#include <memory>

#include "ui/ErrorScreen.h"
#include "ui/InstallScreens.h"
#include "ui/MoveInstallScreen.h"
#include "ui/ProgressScreen.h"
#include "ui/SplashScreen.h"
#include "ui/UninstallScreens.h"

namespace Vell {

class LauncherScreens {
 public:
  // Sets the pointer, then makes the screens in field order. Nothing is drawn or loaded.
  LauncherScreens();
  // Destroys the screens in the reverse order, then clears the pointer.
  virtual ~LauncherScreens();
  LauncherScreens(const LauncherScreens&) = delete;
  LauncherScreens& operator=(const LauncherScreens&) = delete;

  // The living set, or null.
  static LauncherScreens* Get();

  std::unique_ptr<SplashScreen> splash;
  std::unique_ptr<InstallIntroScreen> installIntro;
  std::unique_ptr<AdvancedOptionsScreen> advancedOptions;
  std::unique_ptr<UninstallIntroScreen> uninstallIntro;
  std::unique_ptr<ProgressScreen> progress;
  std::unique_ptr<ErrorScreen> error;
  std::unique_ptr<MoveInstallScreen> moveInstall;
  std::unique_ptr<FinishedScreen> finished;
};

}  // namespace Vell
