#include "base/platform/TrustedPath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/platform/ErrnoMapping.h"
#include "base/platform/ErrorText.h"
#include "base/platform/Folder.h"
#include "tests/base/ScratchFolder.h"
#include "tests/base/SystemCalls.h"
#include "tests/support/AccessList.h"
#include "tests/support/OtherAccount.h"

namespace Vell::Platform {
namespace {

namespace fs = std::filesystem;
using Testing::kSecondStrangerId;
using Testing::kStrangerId;
using Why = UntrustedLink::Why;

// Where the walk ends, as the system itself names it.
bool SameFile(int descriptor, const std::string& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(descriptor, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// Whether the account `user` of the group `group` may write the folder, as the system
// answers that account itself.
bool MayWrite(uid_t user, gid_t group, const std::string& folder) {
  return Testing::RunAsAccount(user, group, [&] { return ::access(folder.c_str(), W_OK) == 0 ? 0 : 1; }) == 0;
}

// A link is followed only where no account other than the one that walks and root could
// have put it there: it is that account's or root's, has one name, and stands in a folder
// nobody else may write. A sticky folder others may write is one they may rename a link
// into from elsewhere, whoever's it is and whoever owns the folder. Each row plants a
// link to a folder `target` (which holds `sub`) in a folder of its own, and asks the
// system first whether another account may write that folder. A trusted way then reaches
// `sub` through the link, or is refused (5) and makes nothing there; the walk names the
// link, whose it is and why, and the path to name instead. Both with openat2 and without.
TEST(TrustedPath, ALinkIsFollowedOnlyWhereNoOtherAccountCouldHavePutIt) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "giving links to other accounts needs root";
  Testing::ScratchFolder scratch;
  fs::create_directories(scratch / "target/sub");
  constexpr uid_t kRoot = 0;
  struct Row {
    const char* name;
    uid_t folderOwner;
    gid_t folderGroup;
    mode_t folderMode;
    uid_t linkOwner;
    uid_t walker;  // who walks: root, or the stranger
    // The other account asked whether it may write the folder.
    uid_t other;
    gid_t otherGroup;
    bool othersMayWrite;
    std::optional<Why> refused;  // none: followed
    bool secondName = false;
    bool sharedWithTheOther = false;  // an access list gives the other account write
  };
  const Row rows[] = {
      {"root's link in root's folder", kRoot, kRoot, 0755, kRoot, kRoot, kStrangerId, kStrangerId, false, {}},
      {"another's link in root's folder", kRoot, kRoot, 0755, kStrangerId, kRoot, kStrangerId, kStrangerId, false,
       Why::kOwner},
      {"root's link with a second name", kRoot, kRoot, 0755, kRoot, kRoot, kStrangerId, kStrangerId, false,
       Why::kSecondName, true},
      {"root's link in a folder a group may write", kRoot, kStrangerId, 02775, kRoot, kRoot, kSecondStrangerId,
       kStrangerId, true, Why::kFolderWritable},
      {"root's link in a folder every account may write", kRoot, kRoot, 0777, kRoot, kRoot, kStrangerId, kStrangerId,
       true, Why::kFolderWritable},
      {"root's link in a folder shared with another account", kRoot, kRoot, 0755, kRoot, kRoot, kStrangerId,
       kStrangerId, true, Why::kFolderWritable, false, true},
      {"root's link in root's sticky folder", kRoot, kRoot, 01777, kRoot, kRoot, kStrangerId, kStrangerId, true,
       Why::kFolderWritable},
      {"another's link in root's sticky folder", kRoot, kRoot, 01777, kStrangerId, kRoot, kStrangerId, kStrangerId,
       true, Why::kOwner},
      {"root's link in another's sticky folder", kStrangerId, kStrangerId, 01777, kRoot, kRoot, kStrangerId,
       kStrangerId, true, Why::kFolderWritable},
      {"the account's own link in its own folder", kStrangerId, kStrangerId, 0755, kStrangerId, kStrangerId,
       kSecondStrangerId, kSecondStrangerId, false, {}},
      {"the account's own link in root's sticky folder", kRoot, kRoot, 01777, kStrangerId, kStrangerId,
       kSecondStrangerId, kSecondStrangerId, true, Why::kFolderWritable},
      {"the account's own link in its own sticky folder", kStrangerId, kStrangerId, 01777, kStrangerId, kStrangerId,
       kSecondStrangerId, kSecondStrangerId, true, Why::kFolderWritable},
      {"the account's own link in its own sticky folder only it may write", kStrangerId, kStrangerId, 01755,
       kStrangerId, kStrangerId, kSecondStrangerId, kSecondStrangerId, false, {}},
      {"root's link in root's folder, walked by another account", kRoot, kRoot, 0755, kRoot, kStrangerId,
       kSecondStrangerId, kSecondStrangerId, false, {}},
      {"another's link in root's sticky folder, walked by another account", kRoot, kRoot, 01777, kSecondStrangerId,
       kStrangerId, kSecondStrangerId, kSecondStrangerId, true, Why::kOwner},
  };
  const std::string target = scratch / "target";
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string holder = scratch / ("holder" + std::to_string(index++));
    ASSERT_TRUE(fs::create_directory(holder));
    ASSERT_EQ(::chown(holder.c_str(), row.folderOwner, row.folderGroup), 0);
    ASSERT_EQ(::chmod(holder.c_str(), row.folderMode), 0);
    if (row.sharedWithTheOther && !Testing::SetAccessList(holder, Testing::SharedWith(0755, row.other, 7))) {
      GTEST_SKIP() << "the file system here keeps no access lists";
    }
    const std::string link = holder + "/link";
    fs::create_directory_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), row.linkOwner, row.linkOwner), 0);
    if (row.secondName) {
      ASSERT_EQ(::linkat(AT_FDCWD, link.c_str(), AT_FDCWD, (holder + "/again").c_str(), 0), 0);
    }
    struct stat planted {};
    ASSERT_EQ(::lstat(link.c_str(), &planted), 0);
    ASSERT_EQ(planted.st_uid, row.linkOwner);
    ASSERT_EQ(planted.st_nlink, row.secondName ? 2u : 1u);
    ASSERT_EQ(MayWrite(row.other, row.otherGroup, holder), row.othersMayWrite);

    const std::string path = link + "/sub";
    if (row.walker != kRoot) {
      // The account walks in a child of its own: 0 followed to `sub`, 5 refused.
      const int walked = Testing::RunAsAccount(row.walker, row.walker, [&] {
        const TrustedPath end = WalkTrustedPath(path);
        if (end.refused) return end.refused->owner == row.linkOwner && end.refused->why == *row.refused ? 5 : 1;
        return end.error == 0 && end.isFolder && SameFile(end.opened.Get(), target + "/sub") ? 0 : 1;
      });
      EXPECT_EQ(walked, row.refused ? 5 : 0);
      continue;
    }
    for (const bool openat2 : {true, false}) {
      SCOPED_TRACE(openat2 ? "openat2" : "without openat2");
      Testing::UsingSystemCalls calls(openat2 ? Testing::kAllSystemCalls : Testing::kWaysThatTellMounts[1]);
      const OpenedFolder opened = OpenTrustedFolder(path);
      const HeldFolderOrError made = HoldOrMakeTrustedFolder(path + "/made");
      EXPECT_EQ(fs::exists(target + "/sub/made"), !row.refused);
      fs::remove(target + "/sub/made");
      const TrustedPath walked = WalkTrustedPath(path);
      if (!row.refused) {
        ASSERT_EQ(opened.error, 0u);
        EXPECT_TRUE(SameFile(opened.folder.Get(), target + "/sub"));
        EXPECT_EQ(made.error, 0u);
        ASSERT_EQ(walked.error, 0u);
        EXPECT_EQ(walked.real, fs::canonical(target + "/sub").string());
        EXPECT_FALSE(walked.refused);
        continue;
      }
      EXPECT_EQ(opened.error, Win32Error::AccessDenied);
      EXPECT_FALSE(opened.folder.IsOpen());
      EXPECT_EQ(made.error, Win32Error::AccessDenied);
      EXPECT_EQ(walked.error, Win32Error::AccessDenied);
      EXPECT_FALSE(walked.opened.IsOpen());
      ASSERT_TRUE(walked.refused);
      EXPECT_EQ(walked.refused->link, fs::canonical(holder).string() + "/link");
      EXPECT_EQ(walked.refused->folder, fs::canonical(holder).string());
      EXPECT_EQ(walked.refused->owner, row.linkOwner);
      EXPECT_EQ(walked.refused->why, *row.refused);
      EXPECT_EQ(walked.refused->instead, target + "/sub");
    }
  }
}

// A link's text goes on from the folder that holds it, ".." included; a path given
// relative to the current folder starts there; a refused link's target is named as the
// path it stands for, the rest of the way added; links that lead round in a circle end
// the walk after the system's forty.
TEST(TrustedPath, ALinksTextGoesOnFromItsFolderAndACircleEnds) {
  Testing::ScratchFolder scratch;
  fs::create_directories(scratch / "target/sub");
  fs::create_directories(scratch / "a/b");
  fs::create_directories(scratch / "open");
  ASSERT_EQ(::chmod((scratch / "open").c_str(), 0777), 0);
  fs::create_directory_symlink("../../target", scratch / "a/b/up");
  fs::create_directory_symlink("../target", scratch / "open/up");
  fs::create_symlink("two", scratch / "a/one");
  fs::create_symlink("one", scratch / "a/two");
  const std::string real = fs::canonical(scratch / "target/sub").string();

  const TrustedPath relative = WalkTrustedPath(scratch / "a/b/up/sub");
  ASSERT_EQ(relative.error, 0u);
  EXPECT_EQ(relative.real, real);
  EXPECT_TRUE(SameFile(relative.opened.Get(), real));
  const TrustedPath back = WalkTrustedPath(scratch / "a/b/up/sub/../sub/.");
  ASSERT_EQ(back.error, 0u);
  EXPECT_EQ(back.real, real);

  const std::string current = fs::current_path().string();
  ASSERT_EQ(::chdir((scratch / "a").c_str()), 0);
  const TrustedPath fromHere = WalkTrustedPath("b/up/sub");
  const OpenedFolder opened = OpenTrustedFolder("b/up/sub");
  ASSERT_EQ(::chdir(current.c_str()), 0);
  ASSERT_EQ(fromHere.error, 0u);
  EXPECT_EQ(fromHere.real, real);
  ASSERT_EQ(opened.error, 0u);
  EXPECT_TRUE(SameFile(opened.folder.Get(), real));

  // The account's own link, in a folder that every account may write.
  const TrustedPath open = WalkTrustedPath(scratch / "open/up/sub");
  ASSERT_TRUE(open.refused);
  EXPECT_EQ(open.refused->why, Why::kFolderWritable);
  EXPECT_EQ(open.refused->instead, fs::canonical(scratch / "target").string() + "/sub");

  const TrustedPath circle = WalkTrustedPath(scratch / "a/one/sub");
  EXPECT_EQ(circle.error, Win32Error::CannotResolveFilename);
  EXPECT_FALSE(circle.refused);
  EXPECT_EQ(OpenTrustedFolder(scratch / "a/one").error, Win32Error::CannotResolveFilename);
}

// A ".." is the folder above the one the path has reached, as the system takes it: after
// a link, above the folder the link leads to. A path the system can reach (the rest of it
// missing or not) ends where the system's own resolution of it ends (weakly_canonical,
// which resolves as realpath does); where the part before a ".." cannot be walked
// (nothing is there, a file, a link of another account's in a folder others may write),
// the rest is kept as written, for its walk to fail there. A folder made through such a
// path is made where the system would make it, and none where the system reaches nothing.
TEST(TrustedPath, AnUpStepAfterALinkIsTheFolderAboveWhereTheLinkLeads) {
  Testing::ScratchFolder scratch;
  fs::create_directories(scratch / "target/sub");
  fs::create_directories(scratch / "a");
  fs::create_directories(scratch / "open");
  ASSERT_EQ(::chmod((scratch / "open").c_str(), 0777), 0);
  fs::create_directory_symlink("../target/sub", scratch / "a/link");
  fs::create_directory_symlink(scratch / "target/sub", scratch / "a/absolute");
  fs::create_directory_symlink("../target/sub", scratch / "open/up");
  Testing::WriteWholeFile(scratch / "a/file", "a file");
  const std::string root = fs::canonical(scratch.Path()).string();
  const struct {
    const char* path;  // below the scratch folder
    bool reached;      // else kept as written
  } cases[] = {
      {"a/link/..", true},
      {"a/link/../sub/.", true},
      {"a/absolute/../new", true},
      {"a/link/../sub/../../a/link/../new/deeper", true},
      {"a/./link/..//..", true},
      {"a/missing/../link", false},
      {"a/file/../link", false},
      {"open/up/../sub", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = root + "/" + c.path;
    const std::string resolved = ResolveUpSteps(path);
    if (c.reached) {
      EXPECT_EQ(resolved, fs::weakly_canonical(path).string());
    } else {
      EXPECT_NE(resolved.find("/.."), std::string::npos) << resolved;
      EXPECT_NE(WalkTrustedPath(resolved).error, 0u);
    }
  }
  // From the current folder.
  const std::string current = fs::current_path().string();
  ASSERT_EQ(::chdir((scratch / "a").c_str()), 0);
  const std::string relative = ResolveUpSteps("link/../sub");
  ASSERT_EQ(::chdir(current.c_str()), 0);
  EXPECT_EQ(relative, root + "/target/sub");

  // Made where the system makes it, and nowhere where it reaches nothing.
  EXPECT_EQ(HoldOrMakeTrustedFolder(root + "/a/link/../made").error, 0u);
  EXPECT_TRUE(fs::is_directory(scratch / "target/made"));
  EXPECT_FALSE(fs::exists(scratch / "a/made"));
  const std::string nowhere = root + "/a/missing/../made";
  EXPECT_EQ(::mkdir(nowhere.c_str(), 0755), -1);
  EXPECT_EQ(HoldOrMakeTrustedFolder(nowhere).error, Win32ErrorFromErrno(errno));
  EXPECT_FALSE(fs::exists(scratch / "a/missing"));
  EXPECT_FALSE(fs::exists(scratch / "a/made"));
}

}  // namespace
}  // namespace Vell::Platform
