/*
 * Runs shortcut creation, listing and removal against real files, then checks the disk, the
 * failure codes and the log. The fixture points the four shell folders at places inside one
 * scratch folder through environment variables, so a test prepares obstacles there, calls Create
 * or Remove, and looks at the result. All-users folders are tried first and the user's own serve
 * as the fallback. One test swaps in a failing link through a process-wide factory, which has to
 * be cleared afterwards.
 */
#include "products/Shortcuts.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/platform/ShellLink.h"
#include "tests/base/LogCapture.h"
#include "tests/base/ScratchFolder.h"
#include "tests/base/TestEnvironment.h"
#include "tests/support/OtherAccount.h"

namespace Vell::Shortcuts {
namespace {

using Testing::ScopedEnvironmentVariable;
using Testing::ScratchFolder;
namespace fs = std::filesystem;

// Each row is one redirected shell folder. Rows do not exist at the start, so a row still missing
// proves that nothing was written there.
class ShortcutsTest : public ::testing::Test {
 protected:
  std::string Row(const char* name) const { return folder_ / name; }
  std::string Desktop(const char* row, const std::string& file) const { return Row(row) + "/" + file; }
  std::string Menu(const char* row, const std::string& file) const {
    return Row(row) + "/Vell Games/" + file;
  }

  // Has to stay the first member: the overrides below call Row, which reads it, and members are
  // initialised in declaration order.
  ScratchFolder folder_;
  ScopedEnvironmentVariable commonDesktop_{"VELL_SHELL_FOLDER_COMMON_DESKTOP", Row("common-desktop")};
  ScopedEnvironmentVariable commonPrograms_{"VELL_SHELL_FOLDER_COMMON_PROGRAMS", Row("common-menu")};
  ScopedEnvironmentVariable userDesktop_{"VELL_SHELL_FOLDER_USER_DESKTOP", Row("desktop")};
  ScopedEnvironmentVariable userPrograms_{"VELL_SHELL_FOLDER_USER_PROGRAMS", Row("menu")};
};

TEST(ShortcutFileName, TakesTheInstallFoldersLastParenthesisedPart) {
  struct Case {
    const char* folder;
    const char* name;
  };
  // The last pair of parentheses wins, so (x) and (y) gives App (y).desktop. In the third folder
  // the closing sign comes before the opening one, which makes no pair and leaves the plain name.
  const Case cases[] = {
      {"/games/Client (Beta)", "App (Beta).desktop"},
      {"/games/Client", "App.desktop"},
      {"/games/a) b (c", "App.desktop"},
      {"/games/(x) and (y)", "App (y).desktop"},
  };
  for (const Case& c : cases) EXPECT_EQ(MakeFileName("App", c.folder), c.name) << c.folder;
}

TEST_F(ShortcutsTest, FoldersComeInTableOrder) {
  auto folders = GetDirectories();
  ASSERT_TRUE(folders.Succeeded());
  ASSERT_EQ(folders->size(), 4u);
  // Both all-users rows precede both user rows. Kind 0 is the folder as given, and kind 1 has the
  // menu sub-folder appended.
  const ShortcutFolder expected[] = {{Row("common-desktop"), 0, true},
                                     {Row("common-menu") + "/Vell Games", 1, true},
                                     {Row("desktop"), 0, false},
                                     {Row("menu") + "/Vell Games", 1, false}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ((*folders)[i].path, expected[i].path);
    EXPECT_EQ((*folders)[i].kind, expected[i].kind);
    EXPECT_EQ((*folders)[i].allUsers, expected[i].allUsers);
  }
}

TEST_F(ShortcutsTest, WritableAllUsersFoldersTakeBothShortcuts) {
  auto created = Create("App", "Client", "/games/Client (Beta)", "vell_client", "live");
  ASSERT_TRUE(created.Succeeded()) << created.GetFailure().GetMessage();
  EXPECT_EQ(created.GetValue(), "App (Beta).desktop");
  EXPECT_TRUE(fs::exists(Desktop("common-desktop", "App (Beta).desktop")));
  EXPECT_TRUE(fs::exists(Menu("common-menu", "App (Beta).desktop")));
  EXPECT_FALSE(fs::exists(Row("desktop")));
  EXPECT_FALSE(fs::exists(Row("menu")));
  const std::string entry = Testing::ReadWholeFile(Desktop("common-desktop", "App (Beta).desktop"));
  // The program path has a space and parentheses, so Exec quotes it, while the Icon line carries
  // the same path bare. The newline in the searched text proves that nothing follows the last
  // argument.
  EXPECT_NE(entry.find("Exec=\"/games/Client (Beta)/Client\" --launch-product=vell_client "
                       "--launch-patchline=live\n"),
            std::string::npos)
      << entry;
  EXPECT_NE(entry.find("Icon=/games/Client (Beta)/Client\n"), std::string::npos) << entry;
}

TEST_F(ShortcutsTest, UnwritableAllUsersFoldersFallBackToTheUsersFolders) {
  // A plain file at the folder's path makes creating the folder fail for every account, root
  // included, which removing permissions would not do.
  Testing::WriteWholeFile(Row("common-desktop"), "a file where a folder should be");
  Testing::WriteWholeFile(Row("common-menu"), "likewise");
  Testing::LogCapture log;
  auto created = Create("App", "Client", "/games/Client", "", "");
  ASSERT_TRUE(created.Succeeded()) << created.GetFailure().GetMessage();
  EXPECT_TRUE(fs::exists(Desktop("desktop", "App.desktop")));
  EXPECT_TRUE(fs::exists(Menu("menu", "App.desktop")));
  // These lines show that the all-users folders were really attempted and not passed over.
  EXPECT_TRUE(log.Contains("Writing shortcut '" + Row("common-desktop") + "/App.desktop'"));
  EXPECT_TRUE(log.Contains("Writing shortcut '" + Row("common-menu") + "/Vell Games/App.desktop'"));
  const std::string entry = Testing::ReadWholeFile(Desktop("desktop", "App.desktop"));
  EXPECT_NE(entry.find("Exec=/games/Client/Client\n"), std::string::npos) << "no arguments";
}

// The shell folders may be others' to write: what another account puts at a shortcut's
// name, or at the menu's sub-folder, lends the new shortcut no mode and receives nothing.
TEST_F(ShortcutsTest, WhatAnotherAccountPutsInTheWayLendsNoModeAndReceivesNothing) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "needs root to act as another account";
  ASSERT_TRUE(Testing::OpenToEveryAccount(folder_.Path().string()));
  const std::string theirs = folder_ / "theirs";
  const std::string theirFile = theirs + "/file";
  // Each planting runs as the other account; 0 when it is in place.
  const auto theirFileOf0666 = [&]() {
    if (::mkdir(theirs.c_str(), 0777) != 0 || ::chmod(theirs.c_str(), 0777) != 0) return 1;
    const int fd = ::open(theirFile.c_str(), O_CREAT | O_WRONLY, 0666);
    if (fd < 0) return 2;
    const bool ok = ::write(fd, "theirs", 6) == 6 && ::fchmod(fd, 0666) == 0;
    ::close(fd);
    return ok ? 0 : 3;
  };
  const struct {
    const char* what;
    std::function<int()> plant;
    std::vector<std::string> theirFiles;  // what their folder holds afterwards
  } cases[] = {
      {"a link at the shortcut's name to their file of mode 0666",
       [&] {
         const int made = theirFileOf0666();
         return made != 0 ? made : ::symlink(theirFile.c_str(), Desktop("common-desktop", "App.desktop").c_str());
       },
       {"file"}},
      {"their file of mode 0666 at the shortcut's name",
       [&] {
         const std::string at = Desktop("common-desktop", "App.desktop");
         const int fd = ::open(at.c_str(), O_CREAT | O_WRONLY, 0666);
         if (fd < 0) return 1;
         const bool ok = ::fchmod(fd, 0666) == 0;
         ::close(fd);
         return ok ? 0 : 2;
       },
       {}},
      {"a link at the menu's sub-folder to their folder",
       [&] {
         if (::mkdir(theirs.c_str(), 0777) != 0) return 1;
         return ::symlink(theirs.c_str(), (Row("common-menu") + "/Vell Games").c_str());
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left, their folder included. remove_all deletes a symbolic
    // link itself and does not go into its target.
    for (const char* row : {"common-desktop", "common-menu", "theirs"}) fs::remove_all(folder_ / row);
    for (const char* row : {"common-desktop", "common-menu"}) {
      fs::create_directories(Row(row));
      fs::permissions(Row(row), fs::perms::all);
    }
    ASSERT_EQ(Testing::RunAsStranger(c.plant), 0);
    auto created = Create("App", "Client", "/games/Client", "", "");
    ASSERT_TRUE(created.Succeeded()) << created.GetFailure().GetMessage();
    for (const std::string& shortcut : {Desktop("common-desktop", "App.desktop"), Menu("common-menu", "App.desktop")}) {
      SCOPED_TRACE(shortcut);
      // symlink_status looks at the last path element itself, so a planted link still at that name
      // fails here even though it leads to a regular file.
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(shortcut)));
      // Mode 0666 has the others-write bit, so a shortcut that took over the planted file's mode
      // is caught by this mask.
      EXPECT_EQ(fs::status(shortcut).permissions() & fs::perms::others_write, fs::perms::none);
      EXPECT_NE(Testing::ReadWholeFile(shortcut).find("Exec=/games/Client/Client\n"), std::string::npos);
    }
    std::vector<std::string> held;
    if (fs::exists(theirs)) {
      for (const auto& entry : fs::directory_iterator(theirs)) held.push_back(entry.path().filename());
    }
    // Catches a shortcut written through the menu link: it would show up here as App.desktop,
    // which the check on the shortcut's own path cannot tell apart.
    EXPECT_EQ(held, c.theirFiles);
    // Only the first case has this file. Its text and mode must both be as planted, so neither a
    // write nor a chmod may have gone through the link.
    if (fs::exists(theirFile)) {
      EXPECT_EQ(Testing::ReadWholeFile(theirFile), "theirs");
      EXPECT_EQ(fs::status(theirFile).permissions(), fs::perms(0666));
    }
  }
}

TEST_F(ShortcutsTest, AMissingShellFolderFailsWithCode59AndWritesNothing) {
  ScopedEnvironmentVariable refused("VELL_SHELL_FOLDER_USER_PROGRAMS", std::string(""));
  for (auto result : {Create("App", "Client", "/games/Client", "p", "l").TakeFailure(),
                      Remove("App.desktop").TakeFailure()}) {
    EXPECT_EQ(result.GetCode(), 59);
    EXPECT_STREQ(result.GetMessage(), "SHGetFolderPath failed with HRESULT 0x80004005");
  }
  // The folder that fails is last in the table, so an absent first row shows that the folders are
  // resolved before the first write.
  EXPECT_FALSE(fs::exists(Row("common-desktop")));
}

// Selects where the fake breaks. MakeFailingLink and the methods of FailingLink read it as they
// run, so it must be set before CreateShortcut; 0 means that no link is made at all.
int g_failing_step = 0;

// A link that fails at one chosen step: 1 SetPath ... 4 SetArguments, 5 CanSave, 6 Save.
class FailingLink : public Platform::ShellLink {
 public:
  bool SetPath(const std::string&) override { return g_failing_step != 1; }
  bool SetWorkingDirectory(const std::string&) override { return g_failing_step != 2; }
  bool SetIconLocation(const std::string&, int) override { return g_failing_step != 3; }
  bool SetArguments(const std::vector<std::string>&) override { return g_failing_step != 4; }
  bool CanSave() override { return g_failing_step != 5; }
  uint32_t SaveIn(int, const std::string&) override { return g_failing_step == 6 ? 5 : 0; }
};

std::unique_ptr<Platform::ShellLink> MakeFailingLink() {
  if (g_failing_step == 0) return nullptr;
  return std::make_unique<FailingLink>();
}

TEST_F(ShortcutsTest, EachLinkStepHasItsFailureCode) {
  struct Case {
    int step;
    int32_t code;
    std::string message;
  };
  const std::string link = Row("x") + "/App.desktop";
  // Each code is 43 plus the step. With step 3, SetPath and SetWorkingDirectory return true and
  // SetIconLocation returns false, which gives 46.
  const Case cases[] = {
      {0, 43, "CoCreateInstance failed"},
      {1, 44, "SetPath failed for /g/T"},
      {2, 45, "SetWorkingDirectory failed for /g"},
      {3, 46, "SetIconLocation failed for /g/i.png"},
      {4, 47, "SetArguments failed for '--launch-product=p --launch-patchline=l'"},
      {5, 48, "QueryInterface failed"},
      {6, 49, "Save failed for " + link + ": Result 5"},
  };
  Platform::SetShellLinkFactory(&MakeFailingLink);
  for (const Case& c : cases) {
    g_failing_step = c.step;
    auto result = CreateShortcut("T", "/g", "p", "l", ShortcutFolder{Row("x"), 0, false}, "App.desktop",
                                 std::string("/g/i.png"));
    ASSERT_TRUE(result.Failed()) << c.step;
    EXPECT_EQ(result.GetFailure().GetCode(), c.code);
    EXPECT_EQ(result.GetFailure().GetMessage(), c.message);
    if (c.code == 49) {
      EXPECT_EQ(result.GetFailure().GetFields().find("error_code")->second,
                StructuredLogging::Field::UInt(5));
    }
  }
  // The factory outlives this test, so it is cleared for the tests that come after.
  Platform::SetShellLinkFactory(nullptr);
}

TEST_F(ShortcutsTest, RemoveDeletesWhereverTheFileIs) {
  fs::create_directories(Row("desktop"));
  Testing::WriteWholeFile(Desktop("desktop", "App.desktop"), "x");
  EXPECT_TRUE(Remove("App.desktop").Succeeded());
  EXPECT_FALSE(fs::exists(Desktop("desktop", "App.desktop")));
  // A name found in no folder counts as removed. A name with a path in it is refused, although
  // ../desktop would lead from the user's desktop to a folder that exists.
  EXPECT_TRUE(Remove("Nowhere.desktop").Succeeded());
  EXPECT_TRUE(Remove("../desktop").Failed());
}

// The common menu's sub-folder is the shared group's to write: a link put at its name, or
// at the shortcut's name, leads the removal to nothing it points to.
TEST_F(ShortcutsTest, RemoveReachesNothingThroughALinkBelowTheShellFolders) {
  const std::string outside = folder_ / "outside";
  fs::create_directories(outside);
  Testing::WriteWholeFile(outside + "/App.desktop", "kept");
  fs::create_directories(Row("common-menu"));
  fs::create_directory_symlink(outside, Row("common-menu") + "/Vell Games");
  fs::create_directories(Row("common-desktop"));
  fs::create_symlink(outside + "/App.desktop", Desktop("common-desktop", "App.desktop"));

  EXPECT_TRUE(Remove("App.desktop").Succeeded());
  EXPECT_EQ(Testing::ReadWholeFile(outside + "/App.desktop"), "kept");
  EXPECT_TRUE(fs::is_symlink(Row("common-menu") + "/Vell Games"));
  // exists on the path alone would follow the link and call a dangling one absent; symlink_status
  // asks about the link itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Desktop("common-desktop", "App.desktop"))))
      << "a link at the shortcut's name goes itself";
}

}  // namespace
}  // namespace Vell::Shortcuts
