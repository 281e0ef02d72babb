/*
 * Checks the launcher's whole screen set against tables of expected properties, then compares two
 * of the screens with reference images. The property table needs no window, because it reads the
 * screens and calls Quit on them directly. The focus and render tests start on the splash screen
 * and move on through the manager, since focus and drawing come from its passes. What a quit hands
 * back is read from the fixture's record.
 */
#include "ui/LauncherScreens.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/ui/LauncherScreensFixture.h"
#include "tests/ui/ReferenceImages.h"

namespace Vell {
namespace {

class LauncherScreensTest : public Testing::LauncherScreensFixture {};

TEST_F(LauncherScreensTest, TheEightScreensAndTheirQuits) {
  const struct {
    NativeScreen* screen;
    const char* name;
    const char* background;
    uint32_t darkStyle;
    uint32_t controls;
    bool taskbarAndDrag;
    bool quitStoresExit;
  } cases[] = {
      {screens_.splash.get(), "SplashScreen", "splash", 1, NativeScreen::kNoControls, false, false},
      {screens_.installIntro.get(), "InstallIntroScreen", "screen_install", 0, 0, true, true},
      {screens_.advancedOptions.get(), "AdvancedOptionsScreen", "screen_install_muted", 0, 0, true, true},
      {screens_.uninstallIntro.get(), "mUninstallIntroScreen", "screen_install", 1, 0, true, true},
      {screens_.progress.get(), "ProgressScreen", "screen_install", 0, 0, true, true},
      {screens_.error.get(), "ErrorScreen", "screen_error", 1, 0, true, false},
      {screens_.moveInstall.get(), "MoveInstallScreen", "screen_error", 1, 0, true, false},
      {screens_.finished.get(), "FinishedScreen", "screen_install_muted", 0, 0, true, true},
  };
  for (const auto& c : cases) {
    NativeScreen& screen = *c.screen;
    EXPECT_EQ(screen.GetName(), c.name);
    EXPECT_EQ(screen.GetBackgroundKey(), c.background) << c.name;
    EXPECT_EQ(screen.GetDarkStyle(), c.darkStyle) << c.name;
    EXPECT_EQ(screen.GetAppControlsMode(), c.controls) << c.name;
    EXPECT_EQ(screen.ShowInTaskbar(), c.taskbarAndDrag) << c.name;
    EXPECT_EQ(screen.IsDraggable(), c.taskbarAndDrag) << c.name;
    EXPECT_FALSE(screen.RecenterOnTransition()) << c.name;
    // The record grows with each quit action, so it is emptied to leave only this row's.
    handedBack_.clear();
    // No manager is running here, so an empty record means that the screen itself does not run the
    // quit action, as with the splash, error and move screens.
    screen.Quit();
    EXPECT_EQ(handedBack_, c.quitStoresExit ? std::vector<std::string>{"exit"} : std::vector<std::string>{}) << c.name;
  }
}

TEST_F(LauncherScreensTest, TheFocusIsAskedForByTheScreensTheUserActsOn) {
  const struct {
    NativeScreen* screen;
    bool focus;
  } cases[] = {
      {screens_.installIntro.get(), true}, {screens_.advancedOptions.get(), true},
      {screens_.uninstallIntro.get(), true}, {screens_.moveInstall.get(), true},
      {screens_.finished.get(), true},     {screens_.progress.get(), false},
      {screens_.error.get(), false},
  };
  // The splash is not in the table, so every row, the first included, is a real change of screen.
  Show(screens_.splash.get());
  for (const auto& c : cases) {
    manager_->SetNextScreen(c.screen);
    manager_->PumpOnce();  // shows the screen; a request is carried out by the same pass
    // Read before the window is hidden, as hiding would lose the answer.
    const bool focused = window_->Focused();
    window_->Show(WindowSystem::kHide);  // forgets the focus
    EXPECT_EQ(focused, c.focus) << c.screen->GetName();
    // Shown again so that the next row starts with a visible window without focus; otherwise focus
    // left by one screen could pass for a request by the next.
    window_->Show(WindowSystem::kShow);
  }
}

TEST_F(LauncherScreensTest, RendersMatchTheirReferences) {
  Show(screens_.splash.get());
  manager_->RequestFocus();  // shows the window before the splash's second is up
  // The finished screen serves several outcomes, so its text keys are chosen before it is drawn.
  screens_.finished->SetKeys("finished.uninstall.title", "finished.uninstall.text");
  ShowNext(screens_.finished.get());
  EXPECT_TRUE(Testing::MatchesReference(*window_, "finished"));
  ShowNext(screens_.uninstallIntro.get());
  EXPECT_TRUE(Testing::MatchesReference(*window_, "uninstall_intro"));
}

}  // namespace
}  // namespace Vell
