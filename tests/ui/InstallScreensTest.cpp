/*
 * Drives the install, advanced options, move, finish and uninstall screens in a headless window
 * and checks what reaches the launcher. A test gives a screen its model, shows it, injects clicks
 * at button centres and reads the options that the model's callbacks stored. Browsing takes a
 * second path: the folder button asks a fake picker, whose scripted answer goes through the folder
 * rule before it becomes the screen's path text. The picker is registered outside the test object,
 * so the fixture sets it at construction and takes it back at destruction.
 */
#include "ui/InstallScreens.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/TemporaryFolder.h"
#include "tests/ui/LauncherScreensFixture.h"
#include "tests/ui/ReferenceImages.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/FolderPicker.h"
#include "ui/InstallScreenActions.h"
#include "ui/MoveInstallScreen.h"
#include "ui/NativeFont.h"
#include "ui/NativeText.h"
#include "ui/UninstallScreens.h"

namespace Vell {
namespace {

// A folder picker that answers as the test says and notes how it was asked.
class FakePicker : public FolderPicker {
 public:
  MaybeType<Failure, std::optional<std::string>> Pick(NativeScreenManager* manager, const std::string& startFolder,
                                                      const std::string& title, const std::string&) override {
    // The arguments are noted before the outcome is chosen, so a failing call is recorded too.
    // When fail is set it wins over answer; an empty answer is a cancel.
    ++calls;
    // Sampled during the call, because mouse input is back on by the time the click returns.
    // Without a manager it stays false.
    mouseWasOff = manager != nullptr && !manager->IsMouseInputEnabled();
    this->startFolder = startFolder;
    this->title = title;
    if (fail) return Failure("no display for the dialog");
    return answer;
  }
  std::optional<std::string> answer;
  bool fail = false;
  int calls = 0;
  bool mouseWasOff = false;
  std::string startFolder, title;
};

class InstallScreensTest : public Testing::LauncherScreensFixture {
 protected:
  InstallScreensTest() : folder_("install-screens") { SetFolderPicker(&picker_); }
  // Runs before picker_ is destroyed, so the registered pointer never refers to a dead picker.
  ~InstallScreensTest() override { SetFolderPicker(nullptr); }

  // A product install's model whose actions record the options they get.
  InstallScreenModel Model(bool product, uint64_t size) {
    InstallScreenModel model;
    model.isProductInstall = product;
    model.installSize = size;
    model.options.installLocation = "/opt/games";
    // The callbacks capture the fixture, so they may run only while the test object lives.
    model.onInstall = [this](InstallOptions options) { installs.push_back(std::move(options)); };
    model.onResumeInstall = [this](InstallOptions options) { resumes.push_back(std::move(options)); };
    return model;
  }

  Testing::ScopedTemporaryFolder folder_;
  FakePicker picker_;
  // Kept apart so that a test can tell a fresh install from a resumed one.
  std::vector<InstallOptions> installs, resumes;
};

TEST_F(InstallScreensTest, TheIntroInstallsAndItsLinkOpensTheAdvancedOptions) {
  InstallIntroScreen& intro = *screens_.installIntro;
  intro.SetModel(Model(true, 7891306931));
  Show(&intro);
  const NativeThemedButton& install = intro.GetInstallButton();
  EXPECT_EQ(install.GetOptions().label, "Install");
  // 7891306931 / 2^30 is about 7.349, hence 7.3; dividing by 10^9 would give 7.9.
  EXPECT_EQ(install.GetOptions().subLabel, "7.3 GB");
  EXPECT_TRUE(SameRect(install, Rect{76, 360, 316, 424}));
  const NativeThemedButton& link = intro.GetAdvancedLink();
  EXPECT_EQ(link.GetOptions().label, "ADVANCED OPTIONS");
  EXPECT_EQ(link.GetOptions().style, NativeThemedButton::kText);

  Click(install);
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].installLocation, "/opt/games");
  EXPECT_FALSE(installs[0].locationChosen);
  Click(link);
  // The pass inside Click handles the mouse events; this one lets the screen change that the link
  // asked for take place.
  manager_->PumpOnce();
  EXPECT_EQ(manager_->GetCurrentScreen(), screens_.advancedOptions.get());
}

TEST_F(InstallScreensTest, TheScreensReportWhatTheUserDidToTheModel) {
  std::vector<InstallScreenAction> actions;
  InstallScreenModel model = Model(true, 0);
  // Set before either SetModel call, so both screens report into one list and its order holds
  // across them.
  model.onAction = [&actions](InstallScreenAction action) { actions.push_back(action); };
  screens_.installIntro->SetModel(model);
  screens_.advancedOptions->SetModel(model);
  Show(screens_.installIntro.get());
  Click(screens_.installIntro->GetAdvancedLink());
  screens_.installIntro->Quit();
  screens_.advancedOptions->Quit();
  EXPECT_EQ(actions, (std::vector<InstallScreenAction>{InstallScreenAction::kAdvancedOptionsOpened,
                                                        InstallScreenAction::kInstallerClosed,
                                                        InstallScreenAction::kAdvancedOptionsClosed}));
  // Each quit also ends the run through the quit action.
  EXPECT_EQ(handedBack_, (std::vector<std::string>{"exit", "exit"}));
}

TEST_F(InstallScreensTest, AClientOnlyIntroHasNoLinkAndNoSize) {
  InstallIntroScreen& intro = *screens_.installIntro;
  intro.SetModel(Model(false, 0));
  Show(&intro);
  EXPECT_EQ(intro.GetInstallButton().GetOptions().subLabel, "");
  EXPECT_EQ(intro.GetExtents().size(), 3u);  // the button and the two window controls
}

// The rectangle is centred on x = 196 with 16 pixels of padding on each side and is at least 154
// wide. A width of 200 gives 232, so 196 - 116 = 80 and 196 + 116 = 312. Halving drops the odd
// pixel: 123 gives 155, half of which is 77, the same edges as for 122, while 124 gives 78 and
// moves both edges by one.
TEST_F(InstallScreensTest, ALongLinkLabelWidensTheLinkAroundItsCentre) {
  const struct {
    int32_t width;
    Rect rect;
  } cases[] = {
      {200, {80, 432, 312, 464}}, {122, {119, 432, 273, 464}}, {123, {119, 432, 273, 464}},
      {124, {118, 432, 274, 464}}, {0, {119, 432, 273, 464}},
  };
  for (const auto& c : cases) {
    const Rect rect = InstallIntroScreen::AdvancedLinkRect(c.width);
    EXPECT_EQ(rect.left, c.rect.left) << c.width;
    EXPECT_EQ(rect.right, c.rect.right) << c.width;
    EXPECT_EQ(rect.top, c.rect.top);
    EXPECT_EQ(rect.bottom, c.rect.bottom);
  }
}

// A path that names the product folder, ignoring case and a trailing slash, keeps that folder as
// it was spelled and leaves the install location at the model's /opt/games. Any other path becomes
// the location, with backslashes turned into slashes and the trailing slash dropped, and the
// product folder is cleared.
TEST_F(InstallScreensTest, InstallingFromTheAdvancedOptionsKeepsOrDropsTheProductFolder) {
  const struct {
    std::optional<std::string> productFolder;
    const char* pathText;
    const char* location;
    std::optional<std::string> keptProduct;
  } cases[] = {
      {std::nullopt, "/srv/games/", "/srv/games", std::nullopt},
      {std::nullopt, "\\srv\\games", "/srv/games", std::nullopt},
      {"/Games/Gallant Reach", "/games/GALLANT reach", "/opt/games", "/Games/Gallant Reach"},
      {"/Games/Gallant Reach/", "/Games/Gallant Reach", "/opt/games", "/Games/Gallant Reach/"},
      {"/Games/Gallant Reach", "/Elsewhere", "/Elsewhere", std::nullopt},
  };
  for (const auto& c : cases) {
    AdvancedOptionsScreen& screen = *screens_.advancedOptions;
    // Built anew for each row, so a product folder dropped by one row cannot affect the next.
    InstallScreenModel model = Model(true, 0);
    model.options.productFolder = c.productFolder;
    screen.SetModel(model);
    screen.SetPathText(c.pathText);
    installs.clear();
    // Called directly, without showing the screen, since only the resulting options matter here.
    InstallWithChosenLocation(screen);
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].installLocation, c.location) << c.pathText;
    EXPECT_EQ(installs[0].productFolder, c.keptProduct) << c.pathText;
    EXPECT_TRUE(installs[0].locationChosen) << c.pathText;
  }
}

TEST_F(InstallScreensTest, BrowsingPicksAFolderAppliesTheFolderRuleAndShowsIt) {
  AdvancedOptionsScreen& screen = *screens_.advancedOptions;
  screen.SetModel(Model(true, 1000));
  // This folder is never created, so the picker has to be started in its parent.
  const std::string start = folder_.Path("not yet");
  screen.SetPathText(start);
  Show(&screen);
  EXPECT_EQ(screen.GetFolderButton().GetOptions().label, start);

  picker_.answer = folder_.Path();
  Click(screen.GetFolderButton());
  EXPECT_EQ(picker_.calls, 1);
  EXPECT_TRUE(picker_.mouseWasOff);
  EXPECT_TRUE(manager_->IsMouseInputEnabled());
  EXPECT_EQ(picker_.startFolder, folder_.Path());  // the nearest folder that exists
  EXPECT_EQ(picker_.title, "Select install location");
  // The picked path does not contain "vell games" in any case, so the rule appends the folder
  // name.
  EXPECT_EQ(screen.GetPathText(), folder_.Path("Vell Games"));
  // The advanced options get one more pass before their label is read; the move screen is held to
  // showing a new folder without it.
  manager_->PumpOnce();
  EXPECT_EQ(screen.GetFolderButton().GetOptions().label, folder_.Path("Vell Games"));

  // A cancel gives the start path back, which gets the rule too; so do answers that are
  // not absolute paths of existing folders. A path that holds "vell games" stays.
  const struct {
    std::optional<std::string> answer;
    std::string pathText, expected;
  } cases[] = {
      {std::nullopt, "/opt/games", "/opt/games/Vell Games"},
      {"relative/folder", "/opt/games", "/opt/games/Vell Games"},
      {folder_.Path("missing"), "/opt/games", "/opt/games/Vell Games"},
      {std::nullopt, "/opt/My VELL games stuff/x", "/opt/My VELL games stuff/x"},
  };
  for (const auto& c : cases) {
    picker_.answer = c.answer;
    screen.SetPathText(c.pathText);
    Click(screen.GetFolderButton());
    EXPECT_EQ(screen.GetPathText(), c.expected);
  }

  // A picker that cannot be shown changes nothing.
  Testing::LoggedLines logged;
  picker_.fail = true;
  // This text would gain "/Vell Games" if the rule ran, so finding it unchanged tells a failure
  // from a cancel.
  screen.SetPathText("/opt/games");
  Click(screen.GetFolderButton());
  EXPECT_EQ(screen.GetPathText(), "/opt/games");
  EXPECT_TRUE(logged.Contains("Failed picking install path: no display for the dialog"));
  // Input was switched off for the picker and must come back on the failure path as well, or the
  // window would stay deaf to clicks.
  EXPECT_TRUE(manager_->IsMouseInputEnabled());
}

TEST_F(InstallScreensTest, TheAdvancedOptionsFollowTheThemesLightness) {
  AdvancedOptionsScreen& screen = *screens_.advancedOptions;
  screen.SetModel(Model(true, 0));
  Show(&screen);
  EXPECT_EQ(screen.GetCaptionColor(), 0xFF7E7E7Eu);
  EXPECT_EQ(screen.GetFolderButton().GetOptions().iconKey, "button_folder");
  EXPECT_TRUE(SameRect(screen.GetInstallButton(), Rect{124, 416, 268, 464}));
  ASSERT_TRUE(resources_.LoadTheme("manifest").Succeeded());
  // Going through another screen makes the advanced options appear afresh after the theme is
  // loaded, and only then are the new colour and icon expected.
  ShowNext(screens_.finished.get());
  ShowNext(&screen);
  EXPECT_EQ(screen.GetCaptionColor(), 0xFFC7C7C7u);
  EXPECT_EQ(screen.GetFolderButton().GetOptions().iconKey, "button_folder_dark");
}

TEST_F(InstallScreensTest, MoveInstallRetriesInTheChosenFolderOrExits) {
  MoveInstallScreen& screen = *screens_.moveInstall;
  screen.SetModel(Model(true, 0));
  // 3 * 2^30 is 3221225472, which fits an unsigned 32-bit value but not a signed one, hence the
  // suffix.
  screen.SetRequiredSize(3u << 30);
  screen.SetPathText("\\data\\games\\Vell Games\\");
  Show(&screen);
  EXPECT_TRUE(SameRect(screen.GetRetryButton(), Rect{32, 408, 188, 456}));
  EXPECT_TRUE(SameRect(screen.GetExitButton(), Rect{204, 408, 360, 456}));
  EXPECT_EQ(screen.GetRetryButton().GetOptions().label, "Retry");
  Click(screen.GetRetryButton());
  ASSERT_EQ(resumes.size(), 1u);
  // A retry hands over the cleaned path as chosenFolder and goes through onResumeInstall, so
  // installs stays empty.
  EXPECT_EQ(resumes[0].chosenFolder, "/data/games/Vell Games");
  EXPECT_TRUE(installs.empty());

  // Browsing shows the new folder at once; a retry then uses it.
  picker_.answer = folder_.Path();
  Click(screen.GetFolderButton());
  EXPECT_EQ(screen.GetFolderButton().GetOptions().label, folder_.Path("Vell Games"));
  Click(screen.GetRetryButton());
  ASSERT_EQ(resumes.size(), 2u);
  EXPECT_EQ(resumes[1].chosenFolder, folder_.Path("Vell Games"));

  Click(screen.GetExitButton());
  EXPECT_EQ(manager_->GetQuitReason().value_or(""), "MoveInstallScreen");
  // Once a quit reason is set, a pass returns false to end the loop.
  EXPECT_FALSE(manager_->PumpOnce());
  EXPECT_TRUE(handedBack_.empty());  // no quit action of its own
}

TEST_F(InstallScreensTest, MoveInstallShowsTheFreeSpaceOnlyWhenBothSizesAreKnown) {
  MoveInstallScreen& screen = *screens_.moveInstall;
  const struct {
    uint64_t required;
    std::optional<uint64_t> free;
    bool shown;
  } cases[] = {
      {1 << 30, uint64_t{5} << 20, true},
      {0, uint64_t{5} << 20, false},
      {1 << 30, std::nullopt, false},
  };
  // Starting on another screen means that the first row, like the later ones, enters the move
  // screen through a change of screen.
  Show(screens_.finished.get());
  for (const auto& c : cases) {
    std::string asked;
    // The query refers to this row's locals, so it is replaced in the next row before the screen
    // is shown again.
    screen.SetFreeSpaceQuery([&](const std::string& folder) -> MaybeType<Failure, uint64_t> {
      asked = folder;
      if (!c.free) return Failure("the volume cannot be queried");
      return *c.free;
    });
    screen.SetRequiredSize(c.required);
    screen.SetPathText("/data/games");
    ShowNext(&screen);
    // Leaves the move screen, so that the next row enters it again and the query is asked anew.
    ShowNext(screens_.finished.get());
    // The folder is queried even when the required size is zero; that row hides the line but still
    // keeps the free space it got.
    EXPECT_EQ(asked, "/data/games");
    EXPECT_EQ(screen.ShowsAvailability(), c.shown) << c.required;
    EXPECT_EQ(screen.GetFreeSpace(), c.free);
  }
  // The real query measures the volume of the nearest existing folder, or says why it
  // cannot.
  EXPECT_TRUE(FreeSpaceOfFolder(folder_.Path("a/b/c")).Succeeded());
  const struct {
    const char* path;
    // An empty path has a message of its own instead of being reported as a relative one.
    const char* why;
  } unknown[] = {{"relative/path", "relative/path is not an absolute path"}, {"", "no folder is named"}};
  for (const auto& [path, why] : unknown) {
    MaybeType<Failure, uint64_t> free = FreeSpaceOfFolder(path);
    ASSERT_TRUE(free.Failed()) << path;
    EXPECT_STREQ(free.GetFailure().GetMessage(), why);
  }
}

TEST_F(InstallScreensTest, TheFinishedAndUninstallIntroButtons) {
  FinishedScreen& finished = *screens_.finished;
  finished.SetKeys("finished.uninstall.title", "finished.uninstall.text");
  UninstallIntroScreen& intro = *screens_.uninstallIntro;
  Show(&intro);
  EXPECT_EQ(intro.GetUninstallButton().GetOptions().label, "UNINSTALL");
  Click(intro.GetUninstallButton());  // no callback: nothing happens
  int uninstalls = 0;
  intro.SetOnUninstall([&] { ++uninstalls; });
  Click(intro.GetUninstallButton());
  // One and not two: the click made before the callback was set is dropped, not saved for later.
  EXPECT_EQ(uninstalls, 1);

  ShowNext(&finished);
  EXPECT_EQ(finished.GetFinishButton().GetOptions().label, "Done");
  EXPECT_TRUE(SameRect(finished.GetFinishButton(), Rect{76, 384, 316, 448}));
  EXPECT_GT(finished.GetTextOrigin().y, 40 + 8 + 16);  // below the heading and its underline
  Click(finished.GetFinishButton());
  EXPECT_EQ(manager_->GetQuitReason().value_or(""), "FinishedScreen");
}

TEST_F(InstallScreensTest, RendersMatchTheirReferences) {
  InstallScreenModel model = Model(true, 7891306931);
  screens_.installIntro->SetModel(model);
  Show(screens_.installIntro.get());
  EXPECT_TRUE(Testing::MatchesReference(*window_, "install_intro"));
  screens_.advancedOptions->SetModel(model);
  screens_.advancedOptions->SetPathText("/home/player/Games/Vell Games");
  ShowNext(screens_.advancedOptions.get());
  EXPECT_TRUE(Testing::MatchesReference(*window_, "advanced_options"));
  // A default model gives the client-only look. It is set while another screen is current, and the
  // next showing draws it.
  screens_.installIntro->SetModel(InstallScreenModel());
  ShowNext(screens_.installIntro.get());
  EXPECT_TRUE(Testing::MatchesReference(*window_, "install_intro_client_only"));

  MoveInstallScreen& move = *screens_.moveInstall;
  move.SetModel(model);
  move.SetRequiredSize(uint64_t{3} << 30);
  move.SetPathText("/mnt/small disk/Vell Games");
  // Half of the required size: 1.5 GiB free against 3 GiB, both known, so the availability is
  // drawn.
  move.SetFreeSpaceQuery([](const std::string&) { return MaybeType<Failure, uint64_t>(uint64_t{3} << 29); });
  ShowNext(&move);
  EXPECT_TRUE(Testing::MatchesReference(*window_, "move_install"));

  // A dark theme: light captions and the dark folder icon.
  ASSERT_TRUE(resources_.LoadTheme("manifest").Succeeded());
  // The theme stays loaded from here on, so this render comes last; the screen still has the model
  // and path text set above.
  ShowNext(screens_.advancedOptions.get());
  EXPECT_TRUE(Testing::MatchesReference(*window_, "advanced_options_dark"));
}

}  // namespace
}  // namespace Vell
