#include "base/platform/RemovableByOthers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/DirectoryRemoval.h"
#include "tests/base/LogCapture.h"
#include "tests/base/ScratchFolder.h"
#include "tests/support/OtherAccount.h"

namespace Vell::Platform {
namespace {

namespace fs = std::filesystem;
using Testing::kSecondStrangerId;
using Testing::kStrangerId;

// The group whose members may write the shared folders, and another one.
constexpr gid_t kGroup = kStrangerId;
constexpr gid_t kOtherGroup = kSecondStrangerId;

void Folder(const std::string& path, mode_t mode, gid_t group = kGroup, uid_t owner = ::geteuid()) {
  fs::create_directories(path);
  ASSERT_EQ(::chown(path.c_str(), owner, group), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void File(const std::string& path, uid_t owner = ::geteuid()) {
  std::ofstream(path) << "mine";
  ASSERT_EQ(::chown(path.c_str(), owner, kGroup), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0) << path;
}

// What the others who may write a folder could have removed themselves: whatever they may
// reach and unlink, but not the account's private folder (nor what it holds) that they
// may have moved in, a folder of a group they need not be in, another account's private
// folder (its owner need not be one of them), or the account's entry of a sticky folder.
TEST(RemovableByOthers, OnlyWhatTheOthersWhoMayWriteCouldHaveRemovedThemselves) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "giving files to other accounts needs root";
  Testing::ScratchFolder scratch;
  const struct {
    const char* name;
    mode_t rootMode;
    std::function<void(const std::string& root)> plant;
    std::vector<std::pair<const char*, bool>> entries;  // path below the root, whether they could remove it
  } cases[] = {
      {"a folder only this account may write", 0755,
       [](const std::string& root) {
         Folder(root + "/private", 0700);
         File(root + "/private/notes.txt");
       },
       {{"private", true}, {"private/notes.txt", true}, {"missing", true}}},
      {"the account's private folder in a folder its group may write", 02775,
       [](const std::string& root) {
         File(root + "/loose.txt");
         Folder(root + "/private", 0700);
         File(root + "/private/notes.txt");
         Folder(root + "/empty", 0700);
         fs::create_directory_symlink(root + "/private", root + "/link");
       },
       {{"loose.txt", true},
        {"private", false},
        {"private/notes.txt", false},
        {"empty", true},
        {"link", true},
        {"missing", true}}},
      {"a shared folder holding the account's private folder", 02775,
       [](const std::string& root) {
         Folder(root + "/shared", 02775);
         File(root + "/shared/x.txt");
         Folder(root + "/shared/private", 0700);
         File(root + "/shared/private/slot1.sav");
       },
       {{"shared", false}, {"shared/x.txt", true}, {"shared/private", false}}},
      {"a folder of a group the others need not be in", 02775,
       [](const std::string& root) {
         Folder(root + "/other", 02770, kOtherGroup);
         File(root + "/other/file");
       },
       {{"other", false}, {"other/file", false}}},
      {"a folder everyone may write inside the account's own", 0755,
       [](const std::string& root) {
         Folder(root + "/open", 0777);
         File(root + "/open/y.txt");
         Folder(root + "/open/private", 0700);
         File(root + "/open/private/z.txt");
       },
       {{"open", false}, {"open/y.txt", true}, {"open/private", false}, {"open/private/z.txt", false}}},
      {"a sticky folder everyone may write", 01777,
       [](const std::string& root) {
         File(root + "/mine");
         File(root + "/theirs", kStrangerId);
       },
       {{"mine", false}, {"theirs", true}}},
      {"another account's private folder holding the account's file", 02775,
       [](const std::string& root) {
         Folder(root + "/theirs", 0700, kStrangerId, kStrangerId);
         File(root + "/theirs/f");
       },
       {{"theirs", false}, {"theirs/f", false}}},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = scratch / std::to_string(index++);
    Folder(root, c.rootMode);
    c.plant(root);
    const OpenedFolder held = OpenTrustedFolder(root);
    ASSERT_EQ(held.error, 0u);
    for (const auto& [path, could] : c.entries) {
      EXPECT_EQ(OthersCouldRemove(held.folder.Get(), path), could) << path;
    }
  }
}

// A removal below a folder others may write leaves what they could not have removed, with
// the folders that hold it, names it, and fails; everything else goes.
TEST(RemovableByOthers, ARemovalLeavesWhatTheOthersCouldNotHaveRemovedAndSaysSo) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "giving files to other accounts needs root";
  Testing::ScratchFolder scratch;
  const std::string root = scratch / "Demo Game";
  Folder(root, 02775);
  Folder(root + "/data", 02775);
  File(root + "/data/level.dat");
  Folder(root + "/shared", 02775);
  File(root + "/shared/x.txt");
  Folder(root + "/shared/private", 0700);
  File(root + "/shared/private/notes.txt");
  Folder(root + "/shared/private/saves", 0700);
  File(root + "/shared/private/saves/slot1.sav");
  Testing::LogCapture log;
  const HeldFolderOrError held = HoldTrustedFolder(scratch.Path().string());
  ASSERT_EQ(held.error, 0u);
  const MaybeType<Failure, void> removed = RemoveDirectoryTreesBeneath({RemovalRoot{root, &held.held}});
  ASSERT_TRUE(removed.Failed());
  const std::string line = "Not removing " + root +
                           "/shared/private: other accounts may write a folder on its way, and they could not have "
                           "removed it, with all it holds, themselves";
  EXPECT_EQ(std::string(removed.GetFailure().GetMessage()), line);
  size_t said = 0;
  for (const Testing::LogCapture::Line& logged : log.Lines()) said += logged.message == line;
  EXPECT_EQ(said, 1u);
  EXPECT_TRUE(fs::exists(root + "/shared/private/notes.txt"));
  EXPECT_TRUE(fs::exists(root + "/shared/private/saves/slot1.sav"));
  EXPECT_FALSE(fs::exists(root + "/shared/x.txt"));
  EXPECT_FALSE(fs::exists(root + "/data"));
}

}  // namespace
}  // namespace Vell::Platform
