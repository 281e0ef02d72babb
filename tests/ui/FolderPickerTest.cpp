// The folder picker with a stand-in for zenity on the PATH: a script that records its
// arguments and answers as its control files say.
#include "ui/FolderPicker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TemporaryFolder.h"
#include "tests/ui/LauncherScreensFixture.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/InstallScreens.h"

namespace Vell {
namespace {

// Prints the answer file and exits with the code file's number; waits for ever while a
// "hang" file exists.
constexpr char kFakeZenity[] = R"(#!/bin/sh
here=$(dirname "$0")
for argument in "$@"; do printf '%s\n' "$argument"; done > "$here/arguments.tmp"
mv "$here/arguments.tmp" "$here/arguments"
while [ -e "$here/hang" ]; do sleep 0.02; done
[ -e "$here/answer" ] && cat "$here/answer"
exit $(cat "$here/code" 2>/dev/null || echo 0)
)";

class FolderPickerTest : public Testing::LauncherScreensFixture {
 protected:
  FolderPickerTest()
      : bin_("fake-zenity"),
        folders_("picked"),
        path_("PATH", bin_.Path() + ":" + std::string(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "")) {
    Write("zenity", kFakeZenity);
    chmod(bin_.Path("zenity").c_str(), 0755);
  }
  void Write(const std::string& name, const std::string& text) { std::ofstream(bin_.Path(name)) << text; }
  std::vector<std::string> Arguments() {
    std::ifstream in(bin_.Path("arguments"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  Testing::ScopedTemporaryFolder bin_, folders_;
  Testing::ScopedEnvironmentVariable path_;
};

TEST_F(FolderPickerTest, ZenityIsAskedWithAnArgumentVectorAndItsAnswerChecked) {
  const std::string chosen = folders_.Path("a folder; with $(odd) 'characters'");
  ASSERT_EQ(mkdir(chosen.c_str(), 0700), 0);
  const struct {
    std::string answer;
    const char* code;
    std::string result;
  } cases[] = {
      {chosen + "\n", "0", chosen},
      {chosen, "0", chosen},
      {chosen + "\n", "1", "/start/here"},                 // cancelled
      {chosen + "\n", "255", "/start/here"},               // the dialog failed
      {folders_.Path("missing") + "\n", "0", "/start/here"},
      {"relative\n", "0", "/start/here"},
      {"\n", "0", "/start/here"},
      {std::string(70000, 'x'), "0", "/start/here"},       // more than any path
  };
  for (const auto& c : cases) {
    Write("answer", c.answer);
    Write("code", c.code);
    auto picked = BrowseForFolder(nullptr, "/start/here", "Select -- a folder", "OK");
    ASSERT_TRUE(picked.Succeeded()) << picked.GetFailure().GetMessage();
    EXPECT_EQ(*picked, c.result) << c.answer.substr(0, 80) << " " << c.code;
  }
  EXPECT_EQ(Arguments(), (std::vector<std::string>{"--file-selection", "--directory", "--title=Select -- a folder",
                                                   "--filename=/"}));
  // The start folder is the nearest one that exists, opened from inside.
  (void)BrowseForFolder(nullptr, folders_.Path("not/yet"), "T", "");
  EXPECT_EQ(Arguments(), (std::vector<std::string>{"--file-selection", "--directory", "--title=T",
                                                   "--filename=" + folders_.Path() + "/"}));
  (void)BrowseForFolder(nullptr, "relative/start", "T", "");
  EXPECT_EQ(Arguments(), (std::vector<std::string>{"--file-selection", "--directory", "--title=T"}));
}

TEST_F(FolderPickerTest, WithoutZenityEveryPickIsACancel) {
  Testing::ScopedEnvironmentVariable path("PATH", folders_.Path());
  Testing::LoggedLines logged;
  auto picked = BrowseForFolder(nullptr, "/start/here", "T", "");
  ASSERT_TRUE(picked.Succeeded());
  EXPECT_EQ(*picked, "/start/here");
  EXPECT_TRUE(logged.Contains("No folder picker: zenity is not on the PATH."));
}

TEST_F(FolderPickerTest, TheWindowKeepsItsEventsButNoInputWhileTheDialogIsOpen) {
  AdvancedOptionsScreen& screen = *screens_.advancedOptions;
  InstallScreenModel model;
  int installs = 0;
  model.onInstall = [&](InstallOptions) { ++installs; };
  screen.SetModel(model);
  screen.SetPathText(folders_.Path());
  Show(&screen);
  Write("hang", "");
  Write("answer", folders_.Path() + "\n");

  // While the dialog hangs, the user clicks the install button, presses Enter and closes
  // the window: only the close is handled, and it ends the dialog, which leaves the path
  // as it was.
  const auto& install = screen.GetInstallButton().GetOptions();
  std::thread user([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Arguments().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    window_->InjectMouse(WindowSystem::kMouseDown, install.left + 5, install.top + 5);
    window_->InjectMouse(WindowSystem::kMouseUp, install.left + 5, install.top + 5);
    window_->InjectKey(9, 0);
    window_->InjectKey(13, 0);
    window_->InjectClose();
  });
  Testing::LoggedLines logged;
  Click(screen.GetFolderButton());
  user.join();
  EXPECT_TRUE(logged.Contains("Failed picking install path: The window closed while the folder dialog was open"));
  EXPECT_EQ(installs, 0);
  EXPECT_EQ(manager_->GetQuitReason().value_or(""), "WM_CLOSE");
  EXPECT_EQ(screen.GetPathText(), folders_.Path());
  EXPECT_EQ(screen.GetKeyboardFocus(), -1);
  EXPECT_TRUE(manager_->IsMouseInputEnabled());
}

}  // namespace
}  // namespace Vell
