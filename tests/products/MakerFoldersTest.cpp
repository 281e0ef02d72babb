/*
 * Checks where the maker's data folders lie and that asking for one creates it. The persistent
 * folder is sought in the common folder first and in the user's when the shell gives none. Each
 * test steers both through scoped environment variables, and a lookup that fails must leave the
 * caller's string alone.
 */
#include "products/MakerFolders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/base/ScratchFolder.h"
#include "tests/base/TestEnvironment.h"

namespace Vell {
namespace {

using Testing::ScopedEnvironmentVariable;
using Testing::ScratchFolder;
namespace fs = std::filesystem;

class DataFolders : public ::testing::Test {
 protected:
  ScratchFolder folder_;
};

TEST_F(DataFolders, PersistentFolderIsTheMakersFolderInTheCommonFolder) {
  ScopedEnvironmentVariable common("VELL_SHELL_FOLDER_COMMON_APPDATA", folder_ / "common");
  std::string out;
  ASSERT_TRUE(Paths::GetPersistentDataFolder(out));
  EXPECT_EQ(out, (folder_ / "common") + "/Vell Games");
  EXPECT_TRUE(fs::is_directory(out));
  // Callers append "/" and a name, so the path has forward slashes and none at its end.
  EXPECT_EQ(out.find('\\'), std::string::npos);
  EXPECT_NE(out.back(), '/');
}

TEST_F(DataFolders, PersistentFolderFallsBackToTheUserFolder) {
  Testing::WriteWholeFile(folder_ / "blocked", "a file where the maker's folder would go");
  ScopedEnvironmentVariable local("VELL_SHELL_FOLDER_LOCAL_APPDATA", folder_ / "local");
  // Refused by the shell: the user's folder.
  {
    ScopedEnvironmentVariable var("VELL_SHELL_FOLDER_COMMON_APPDATA", std::string(""));
    std::string persistent;
    std::string user;
    ASSERT_TRUE(Paths::GetPersistentDataFolder(persistent));
    ASSERT_TRUE(Paths::GetUserDataFolder(user));
    EXPECT_EQ(persistent, (folder_ / "local") + "/Vell Games");
    EXPECT_EQ(persistent, user);
    EXPECT_TRUE(fs::is_directory(user));
    // Removed so that the last check can tell whether the failed lookup below made the user's
    // folder after all.
    fs::remove_all(folder_ / "local");
  }
  // Named through a file, where no folder can be: none, and no other in its place.
  ScopedEnvironmentVariable var("VELL_SHELL_FOLDER_COMMON_APPDATA", folder_ / "blocked");
  // A value set beforehand makes an output that was cleared or half written visible.
  std::string persistent = "unchanged";
  EXPECT_FALSE(Paths::GetPersistentDataFolder(persistent));
  EXPECT_EQ(persistent, "unchanged");
  EXPECT_FALSE(fs::exists(folder_ / "local"));
}

TEST_F(DataFolders, NoFolderAtAllLeavesTheOutputUnchanged) {
  ScopedEnvironmentVariable common("VELL_SHELL_FOLDER_COMMON_APPDATA", std::string(""));
  ScopedEnvironmentVariable local("VELL_SHELL_FOLDER_LOCAL_APPDATA", std::string(""));
  std::string out = "earlier";
  EXPECT_FALSE(Paths::GetPersistentDataFolder(out));
  EXPECT_FALSE(Paths::GetUserDataFolder(out));
  EXPECT_EQ(out, "earlier");
}

}  // namespace
}  // namespace Vell
