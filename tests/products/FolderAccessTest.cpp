/*
 * Exercises path checks, grants and removals against real folders in a scratch directory, reading
 * owner, group and mode back from the system instead of trusting the returned result alone. The
 * fixture makes one install root and registers it, and the tests pass that set of roots to each
 * grant and removal. Refusals are matched by part of their message, then the files nearby are read
 * again to show that nothing changed. Tests that change owners skip themselves unless run as root,
 * and the mount case depends on whether a bind mount is possible.
 */
#include "products/FolderAccess.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "patching/formats/InstallFolderRecord.h"
#include "tests/base/PrivateMounts.h"
#include "tests/base/ScratchFolder.h"
#include "tests/base/TestEnvironment.h"
#include "tests/products/InstallRecord.h"
#include "tests/support/AccountList.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;
using Testing::ReadWholeFile;
using Testing::ScratchFolder;
using Testing::WriteWholeFile;

// Uses lstat, so a link reports its own mode and owner, not its target's. A failed call is
// recorded as a test failure but does not stop the test: the caller then gets the zeroed struct.
struct stat StatOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// Without a "users" group this gives -1 cast to gid_t, which matches no real folder's group, so
// the comparisons fail instead of passing by accident.
gid_t SharedGroup() {
  const struct group* users = ::getgrnam("users");
  return users != nullptr ? users->gr_gid : static_cast<gid_t>(-1);
}

class FolderAccessTest : public ::testing::Test {
 protected:
  // The umask fixes the modes the tests compare with: a folder asked for with 0777 comes out as
  // 0777 & ~022 = 0755. A fatal failure here keeps the test body from running.
  void SetUp() override {
    ::umask(022);
    fs::create_directories(root_);
    ASSERT_TRUE(roots_.Add(root_));
  }

  ScratchFolder folder_;
  // The accounts are the test's: this one's home lies here, and none holds the roots.
  Testing::ScopedAccountList accounts_{folder_ / "accounts", folder_ / "home", {}};
  // Built from folder_, so it must stay declared after it: members are initialized in declaration
  // order.
  const std::string root_ = folder_ / "Vell Games";
  AllowedRoots roots_;
};

TEST_F(FolderAccessTest, ChecksComparePathComponentsAndRefuseLinksAndNonCanonicalPaths) {
  fs::create_directories(folder_ / "outside");
  fs::create_directory_symlink(folder_ / "outside", root_ + "/link");
  WriteWholeFile(root_ + "/file", "x");
  struct Case {
    std::string path;
    const char* refusal;  // null: accepted
  };
  // "Vell Games 2/x" begins with the root's text and "Vell" is a beginning of it, so a plain
  // prefix comparison in either direction would wrongly accept one of them. The last three cases
  // depend on what stands on disk: a link is refused both as the final component and on the way,
  // and a file cannot be a parent.
  const Case cases[] = {
      {root_, nullptr},
      {root_ + "/Client/sub", nullptr},
      {root_ + "\\Client", nullptr},
      {root_ + "/Client/", nullptr},
      {folder_ / "Vell Games 2/x", "it lies outside the install folders"},
      {folder_ / "Vell", "it lies outside the install folders"},
      {"/etc", "it lies outside the install folders"},
      {"Vell Games/x", "not an absolute path of plain components"},
      {root_ + "/../outside", "not an absolute path of plain components"},
      {root_ + "/./x", "not an absolute path of plain components"},
      {root_ + "//x", "not an absolute path of plain components"},
      {"/", "not an absolute path of plain components"},
      {"", "not an absolute path of plain components"},
      {root_ + "/link", "is a symbolic link"},
      {root_ + "/link/x", "is a symbolic link"},
      {root_ + "/file/x", "is not a folder"},
  };
  for (const Case& c : cases) {
    auto placed = roots_.Check(c.path);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(placed.Succeeded()) << c.path << ": " << placed.GetFailure().GetMessage();
      EXPECT_EQ(placed->root, root_);
      // The case written with a backslash before "Client" is accepted, but the path handed back
      // must hold no backslash.
      EXPECT_EQ(placed->path.find('\\'), std::string::npos);
    } else {
      // Fatal on purpose: the failure's message below may be read only once the check is known to
      // have failed.
      ASSERT_TRUE(placed.Failed()) << c.path;
      EXPECT_NE(std::string(placed.GetFailure().GetMessage()).find(c.refusal), std::string::npos)
          << c.path << ": " << placed.GetFailure().GetMessage();
    }
  }
  EXPECT_TRUE(roots_.CheckStrictlyBelow(root_ + "/Client").Succeeded());
  // With its trailing slash the path still names the root itself, which Check accepts but the
  // strict form must not.
  EXPECT_TRUE(roots_.CheckStrictlyBelow(root_ + "/").Failed());
}

TEST_F(FolderAccessTest, RootsNeverIncludeTheFileSystemRootOrALink) {
  AllowedRoots roots;
  EXPECT_FALSE(roots.Add("/"));
  EXPECT_FALSE(roots.Add("relative/folder"));
  fs::create_directory_symlink(root_, folder_ / "alias");
  EXPECT_FALSE(roots.Add(folder_ / "alias"));
  // A root need not exist when it is added; a later grant can create it.
  EXPECT_TRUE(roots.Add(folder_ / "not yet there/Vell Games"));

  Paths::Folders folders;
  folders.dataRoot = "/Metadata";  // its parent would be "/"
  // The trailing slash makes this differ from the default root in text only, so the two must
  // collapse into one entry, while the data root's parent "/" is dropped.
  folders.installRoot = root_ + "/";
  folders.defaultInstallRoot = root_;
  EXPECT_EQ(AllowedRoots::FromFolders(folders).Roots(), std::vector<std::string>{root_});
}

// The permission table, as the system reports it: what a grant makes gets it, and so
// does the install a record of this account names; a folder that stands otherwise keeps
// its rights.
TEST_F(FolderAccessTest, GrantsGiveTheSharedGroupOrRootAloneTheirModes) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  const std::string existing = root_ + "/Client";
  fs::create_directories(existing);
  WriteWholeFile(existing + "/VellClientServices", "x");
  // No install records are passed here, so a folder that already stands is reported as left alone
  // and the call still succeeds.
  auto kept = GrantFolderAccess(roots_, existing, FolderAccess::kAllUsersMayModify);
  ASSERT_TRUE(kept.Succeeded()) << kept.GetFailure().GetMessage();
  EXPECT_EQ(*kept, FolderGrant::kLeftAlone);
  EXPECT_EQ(StatOf(existing).st_mode & 07777, 0755u);
  auto made = GrantFolderAccess(roots_, existing + "/new/deeper", FolderAccess::kAllUsersMayModify);
  ASSERT_TRUE(made.Succeeded()) << made.GetFailure().GetMessage();
  EXPECT_EQ(*made, FolderGrant::kMade);
  // Both levels were missing, so both are made by the one call and both must carry the grant, not
  // just the last.
  for (const std::string& path : {existing + "/new", existing + "/new/deeper"}) {
    const struct stat info = StatOf(path);
    EXPECT_EQ(info.st_gid, SharedGroup()) << path;
    // 02775 is 0775 plus the set-group-ID bit, which makes entries created inside later take the
    // folder's group.
    EXPECT_EQ(info.st_mode & 07777, 02775u) << path;
  }
  EXPECT_EQ(StatOf(existing).st_mode & 07777, 0755u) << "the folder that stood above what was made";

  const std::string dataRoot = folder_ / "data";
  Testing::RecordInstall(dataRoot, existing);
  // Same folder and same access as the first grant; only the record naming it differs, and that
  // turns kLeftAlone into kRecordedInstall.
  auto recorded = GrantFolderAccess(roots_, existing, FolderAccess::kAllUsersMayModify,
                                    InstallRecords(dataRoot, ReadInstallFolderRecord));
  ASSERT_TRUE(recorded.Succeeded()) << recorded.GetFailure().GetMessage();
  EXPECT_EQ(*recorded, FolderGrant::kRecordedInstall);
  EXPECT_EQ(StatOf(existing).st_gid, SharedGroup());
  EXPECT_EQ(StatOf(existing).st_mode & 07777, 02775u);
  // Masks out all but the group's bits: 0060 is read and write without execute, so a file inside
  // does not simply get the folder's mode.
  EXPECT_EQ(StatOf(existing + "/VellClientServices").st_mode & 0070, 0060u);
  EXPECT_EQ(StatOf(root_).st_mode & 07777, 0755u) << "the root above the grant is left alone";

  const std::string downloads = root_ + "/Downloads";
  ASSERT_TRUE(GrantFolderAccess(roots_, downloads + "/inner", FolderAccess::kAdministratorsOnly).Succeeded());
  for (const std::string& path : {downloads, downloads + "/inner"}) {
    const struct stat info = StatOf(path);
    EXPECT_EQ(info.st_uid, 0u) << path;
    EXPECT_EQ(info.st_gid, 0u) << path;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << path;
  }
}

TEST_F(FolderAccessTest, AMissingRootIsCreatedWithoutGrantingWhatLiesAboveIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  AllowedRoots roots;
  const std::string above = folder_ / "srv";
  const std::string root = above + "/vell/Vell Games";
  ASSERT_TRUE(roots.Add(root));
  ASSERT_TRUE(GrantFolderAccess(roots, root + "/Client", FolderAccess::kAllUsersMayModify).Succeeded());
  // Folders made above the root are only the way to it, so they keep the ordinary 0755 and root's
  // group; the grant starts at the root itself.
  for (const std::string& path : {above, above + "/vell"}) {
    EXPECT_EQ(StatOf(path).st_mode & 07777, 0755u) << path;
    EXPECT_EQ(StatOf(path).st_gid, 0u) << path;
  }
  EXPECT_EQ(StatOf(root).st_mode & 07777, 02775u);
  EXPECT_EQ(StatOf(root + "/Client").st_gid, SharedGroup());
}

TEST_F(FolderAccessTest, RefusedGrantsTouchNothing) {
  const std::string outside = folder_ / "outside";
  fs::create_directories(outside);
  ::chmod(outside.c_str(), 0700);
  fs::create_directory_symlink(outside, root_ + "/planted");
  // "planted/x" is the telling case: following the link would create x in the outside folder. The
  // 0700 set above makes any changed mode there show.
  for (const std::string& path : {root_ + "/planted", root_ + "/planted/x", outside, folder_ / "Vell Games 2"}) {
    auto granted = GrantFolderAccess(roots_, path, FolderAccess::kAllUsersMayModify);
    EXPECT_TRUE(granted.Failed()) << path;
  }
  EXPECT_EQ(StatOf(outside).st_mode & 07777, 0700u);
  EXPECT_FALSE(fs::exists(outside + "/x"));
  EXPECT_FALSE(fs::exists(folder_ / "Vell Games 2"));
}

TEST_F(FolderAccessTest, RemovalStaysStrictlyBelowItsRootAndUnlinksLinks) {
  const std::string outside = folder_ / "outside";
  fs::create_directories(outside);
  WriteWholeFile(outside + "/keep", "keep");
  const std::string old = root_ + "/Old Client";
  fs::create_directories(old + "/a/b");
  WriteWholeFile(old + "/a/b/file", "x");
  WriteWholeFile(old + "/top", "x");
  // Links to a folder and to a file lie inside the tree, so a removal that followed either would
  // destroy the outside "keep" file.
  fs::create_directory_symlink(outside, old + "/a/to-outside");
  fs::create_symlink(outside + "/keep", old + "/keep-link");
  fs::create_directories(root_ + "/Old Client 2");

  ASSERT_TRUE(RemoveFolderTree(roots_, old).Succeeded());
  // symlink_status does not follow links, so even a dangling link left at this path would count as
  // still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(old)));
  EXPECT_EQ(ReadWholeFile(outside + "/keep"), "keep");
  EXPECT_TRUE(fs::exists(root_ + "/Old Client 2"));

  for (const std::string& path : {root_, root_ + "/", outside, folder_.Path().string(), std::string("/")}) {
    EXPECT_TRUE(RemoveFolderTree(roots_, path).Failed()) << path;
  }
  EXPECT_TRUE(fs::exists(root_ + "/Old Client 2"));
  EXPECT_EQ(ReadWholeFile(outside + "/keep"), "keep");

  // A link given as the folder itself is refused, not followed.
  fs::create_directory_symlink(outside, root_ + "/Linked Client");
  EXPECT_TRUE(RemoveFolderTree(roots_, root_ + "/Linked Client").Failed());
  EXPECT_EQ(ReadWholeFile(outside + "/keep"), "keep");
}

// A folder that passes the check but that the removal refuses whole (a protected folder,
// a mount point) is refused all the same: a failure, with nothing removed.
TEST_F(FolderAccessTest, AFolderTheRemovalRefusesIsAFailure) {
  const std::string home = root_ + "/Home";
  const std::string mounted = root_ + "/Mounted";
  const std::string elsewhere = folder_ / "elsewhere";
  fs::create_directories(home);
  fs::create_directories(mounted);
  fs::create_directories(elsewhere);
  WriteWholeFile(home + "/keep.txt", "keep");
  WriteWholeFile(elsewhere + "/keep.txt", "keep");
  // HOME points at the folder for the rest of the test, which is what makes it a protected one.
  Testing::ScopedEnvironmentVariable homeVariable("HOME", home);
  Testing::PrivateMounts mounts;
  const bool bound = mounts.Bind(elsewhere, mounted);

  struct Case {
    std::string folder;
    const char* refusal;
    bool needsMount;
  };
  for (const Case& test : {Case{home, "Refusing to remove protected folder", false},
                           Case{mounted, "is a mount point", true}}) {
    SCOPED_TRACE(test.folder);
    // Without the bind mount this is an ordinary folder that would be removed, so the case is
    // passed over; the home case has run by then, and the skip at the end reports why.
    if (test.needsMount && !bound) continue;
    auto removed = RemoveFolderTree(roots_, test.folder);
    ASSERT_TRUE(removed.Failed());
    EXPECT_NE(std::string(removed.GetFailure().GetMessage()).find(test.refusal), std::string::npos)
        << removed.GetFailure().GetMessage();
    // For the mounted case this reads the file of the folder bound there, so it also shows that
    // the removal did not reach through the mount.
    EXPECT_EQ(ReadWholeFile(test.folder + "/keep.txt"), "keep");
  }
  if (!bound) GTEST_SKIP() << "the mount point: " << mounts.Refusal();
}

}  // namespace
}  // namespace Vell
