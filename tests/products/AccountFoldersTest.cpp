// Account folders: which folders are an account's own, and what is looked at on disk to
// tell. This process's own folders are looked at once; every account's home is compared
// by its text, and looked at on disk only where the folder asked about lies on the file
// system the home's text lies on.
#include "products/AccountFolders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/base/PrivateMounts.h"
#include "tests/base/ScratchFolder.h"
#include "tests/base/WatchedFileSystem.h"
#include "tests/support/AccountList.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;

// Homes mounted from a server (here a file system the test serves, which sees every look)
// are never looked at for a folder elsewhere, however many there are: looking would mount
// each, or wait on a server that does not answer. A home is still found by its text, and,
// on the folder's own file system, by what it is when its text goes through a link.
TEST(AccountFolders, HomesOnAnotherFileSystemAreLookedAtOnlyForFoldersOnIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  Testing::ScratchFolder folder;
  for (const char* made : {"net", "homes/carol", "homes/dave", "games", "me"}) fs::create_directories(folder / made);
  fs::create_directory_symlink(folder / "homes", folder / "homes link");
  Testing::ScopedAccountList accounts(folder / "accounts", folder / "me",
                                      {folder / "net/alice", folder / "net/bob", folder / "homes/carol",
                                       folder / "homes link/dave"});
  Testing::PrivateMounts mounts;
  Testing::WatchedFileSystem served(mounts, folder / "net");
  if (!served.Refusal().empty()) GTEST_SKIP() << served.Refusal();

  const AccountFolders own = AccountFolders::OfThisMachine();
  const struct {
    std::string folder;
    std::optional<std::string> own;
  } cases[] = {
      {folder / "games/Vell Games", std::nullopt},
      {folder / "games", std::nullopt},
      {folder / "homes", folder / "homes/carol"},
      {folder / "homes/carol/Desktop", folder / "homes/carol"},
      {folder / "homes/dave/Desktop", folder / "homes link/dave"},
      {folder / "me/Games", folder / "me"},
  };
  for (const auto& c : cases) EXPECT_EQ(own.OwnFolderAt(c.folder), c.own) << c.folder;
  EXPECT_EQ(served.Requests(), std::vector<std::string>()) << "the served homes were looked at";

  // A folder on the served file system is looked at there, and one its homes lie in is theirs.
  EXPECT_EQ(own.OwnFolderAt(folder / "net/alice/Desktop"), folder / "net/alice");
  EXPECT_EQ(own.OwnFolderAt(folder / "net"), folder / "net/alice");
}

}  // namespace
}  // namespace Vell
