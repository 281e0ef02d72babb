// A fixture for the launcher's screens: the headless window, the resource manager with
// the US English texts, the screen set and a running screen manager, with clicks on
// buttons; what the screens' actions hand back is recorded as the launcher would record
// it (handedBack_).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/base/TestEnvironment.h"
#include "ui/LauncherScreens.h"
#include "ui/Localization.h"
#include "ui/NativeResourceManager.h"
#include "ui/NativeScreenManager.h"
#include "ui/NativeThemedButton.h"
#include "ui/platform/HeadlessWindow.h"

namespace Vell::Testing {

class LauncherScreensFixture : public ::testing::Test {
 protected:
  LauncherScreensFixture() : headless_("VELL_UI_HEADLESS", "1"), resources_("") {
    EXPECT_TRUE(Localization::LoadLocale("en_US"));
    screens_.SetQuitAction([this] { handedBack_.push_back("exit"); });
    screens_.error->SetRestartAction([this] { handedBack_.push_back("restart"); });
  }
  ~LauncherScreensFixture() override { manager_.reset(); }

  // Starts the manager with `screen` current.
  WindowSystem::HeadlessWindow* Show(NativeScreen* screen) {
    manager_ = std::make_unique<NativeScreenManager>(NativeScreenManager::Options{screen, nullptr});
    EXPECT_TRUE(manager_->Run([] {}).Succeeded());
    window_ = static_cast<WindowSystem::HeadlessWindow*>(manager_->GetWindow());
    return window_;
  }
  // Makes `screen` current and draws it.
  void ShowNext(NativeScreen* screen) {
    manager_->SetNextScreen(screen);
    manager_->PumpOnce();
  }
  // Presses and releases the mouse at the button's centre; the next pass handles it.
  void Click(const NativeThemedButton& button) {
    const auto& o = button.GetOptions();
    const int32_t x = (o.left + o.right) / 2, y = (o.top + o.bottom) / 2;
    window_->InjectMouse(WindowSystem::kMouseMove, x, y);
    window_->InjectMouse(WindowSystem::kMouseDown, x, y);
    window_->InjectMouse(WindowSystem::kMouseUp, x, y);
    manager_->PumpOnce();
  }
  static bool SameRect(const NativeThemedButton& button, const Rect& rect) {
    const auto& o = button.GetOptions();
    return o.left == rect.left && o.top == rect.top && o.right == rect.right && o.bottom == rect.bottom;
  }

  ScopedEnvironmentVariable headless_;
  NativeResourceManager resources_;
  LauncherScreens screens_;
  // "exit" for each quit action, "restart" for each restart action, in order.
  std::vector<std::string> handedBack_;
  std::unique_ptr<NativeScreenManager> manager_;
  WindowSystem::HeadlessWindow* window_ = nullptr;
};

}  // namespace Vell::Testing
