// LauncherScreens: the screen set of one launcher run, made once after the screen
// manager and destroyed right after it (the manager's destructor still finalizes the
// current screen). The flows reach the screens through the process-wide pointer Get()
// returns, fill in what a screen shows and make it current with
// NativeScreenManager::SetNextScreen; they never delete screens.
//
// The set holds the splash screen, which the manager shows first; the install, error,
// progress and other screens join it with the flows that show them.
//
// Thread-safety: the pointer is set and cleared on the UI thread, before the launcher
// threads start and after they are joined. Screens are prepared, drawn and updated on
// the UI thread; the flows write a screen's data before they ask for it.
#pragma once

#include <memory>

#include "ui/SplashScreen.h"

namespace Vell {

class LauncherScreens {
 public:
  // Sets the pointer before the first screen is made.
  LauncherScreens();
  // Destroys the screens in the reverse order, then clears the pointer.
  virtual ~LauncherScreens();
  LauncherScreens(const LauncherScreens&) = delete;
  LauncherScreens& operator=(const LauncherScreens&) = delete;

  // The living set, or null.
  static LauncherScreens* Get();

  std::unique_ptr<SplashScreen> splash;
};

}  // namespace Vell
