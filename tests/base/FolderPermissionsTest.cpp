#include "base/platform/FolderPermissionsByPath.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/Folder.h"
#include "tests/base/LogCapture.h"
#include "tests/base/PrivateMounts.h"
#include "tests/base/ScratchFolder.h"
#include "tests/base/TestEnvironment.h"
#include "tests/support/AccessList.h"
#include "tests/support/OtherAccount.h"

namespace Vell::Permissions {
namespace {

using Testing::ScopedEnvironmentVariable;
using Testing::ScratchFolder;
namespace fs = std::filesystem;

// The effective user id, as the kernel reports it for this process.
bool RunningAsRoot() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      unsigned real = 1, effective = 1;
      fields >> real >> effective;
      return effective == 0;
    }
  }
  return false;
}

fs::perms Perms(const std::string& path) { return fs::status(path).permissions(); }
bool Has(const std::string& path, fs::perms bits) { return (Perms(path) & bits) == bits; }

class FolderPermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RunningAsRoot()) GTEST_SKIP() << "changing owners and groups needs root";
  }
  ScratchFolder folder_;
};

TEST(Elevation, IsElevatedMeansEffectiveRoot) { EXPECT_EQ(IsElevated(), RunningAsRoot()); }

TEST_F(FolderPermissionsTest, AllUsersModeGrantsTheTopmostNewFolderAndWhatIsBelow) {
  const std::string top = folder_ / "a";
  const std::string path = top + "/b/c";
  ASSERT_FALSE(HasFolderPermissions(path));
  auto created = CreateDirectoryWithPermissions(path, kAllUsersMayModify);
  ASSERT_TRUE(created.Succeeded()) << created.GetFailure().GetMessage();
  for (const std::string& dir : {top, top + "/b", path}) {
    EXPECT_TRUE(Has(dir, fs::perms::group_all | fs::perms::set_gid)) << dir;
    EXPECT_TRUE(HasFolderPermissions(dir)) << dir;
  }
  EXPECT_FALSE(HasFolderPermissions(folder_.Path().string())) << "the parent is untouched";
}

TEST_F(FolderPermissionsTest, AdministratorsModeLocksAnExistingFolderToRoot) {
  const std::string path = folder_ / "locked";
  fs::create_directories(path + "/inner");
  Testing::WriteWholeFile(path + "/inner/file", "x");
  fs::permissions(path, fs::perms(0777));
  ASSERT_TRUE(HasFolderPermissions(path));
  ASSERT_TRUE(CreateDirectoryWithPermissions(path, kAdministratorsOnly).Succeeded());
  EXPECT_EQ(Perms(path), fs::perms(0700));
  EXPECT_EQ(Perms(path + "/inner"), fs::perms(0700));
  EXPECT_EQ(Perms(path + "/inner/file"), fs::perms(0600));
  EXPECT_FALSE(HasFolderPermissions(path));
}

TEST_F(FolderPermissionsTest, OtherModesCreateWithoutGranting) {
  const std::string path = folder_ / "plain/x";
  ASSERT_TRUE(CreateDirectoryWithPermissions(path, 2).Succeeded());
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_FALSE(Has(path, fs::perms::set_gid));
}

// The grant runs elevated over a tree that the shared group may write to, so any member
// can swap an entry for a symbolic link while the grant walks it: what the link points to
// must never receive the grant.
TEST_F(FolderPermissionsTest, EntriesSwappedForLinksDuringAGrantLeaveTheirTargetsAlone) {
  const std::string tree = folder_ / "tree";
  fs::create_directories(tree + "/sub");
  const std::string outside = folder_ / "outside";
  Testing::WriteWholeFile(outside, "secret");
  fs::permissions(outside, fs::perms(0600));
  struct stat before;
  ASSERT_EQ(stat(outside.c_str(), &before), 0);

  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const std::string file = folder_ / "file";
    const std::string link = folder_ / "link";
    while (!done.load()) {
      for (const std::string& entry : {tree + "/entry", tree + "/sub/entry"}) {
        Testing::WriteWholeFile(file, "x");
        ::rename(file.c_str(), entry.c_str());
        ::symlink(outside.c_str(), link.c_str());
        ::rename(link.c_str(), entry.c_str());
      }
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int i = 0; i < 5000 && std::chrono::steady_clock::now() < deadline; ++i) {
    (void)GrantAccess(tree, true, kUsersSid, kModifyMask);
  }
  done = true;
  swapper.join();

  struct stat after;
  ASSERT_EQ(stat(outside.c_str(), &after), 0);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_TRUE(HasFolderPermissions(tree + "/sub")) << "the grant still reaches real folders";
}

// A member of the shared group may put a link where a new install folder is to be made
// in a folder they can write to; the elevated grant must not reach the link's target.
TEST_F(FolderPermissionsTest, LinkPlantedWhereTheFolderGoesKeepsItsTargetUntouched) {
  const std::string victim = folder_ / "victim";
  fs::create_directories(victim + "/inner");
  fs::permissions(victim, fs::perms(0755));
  fs::permissions(victim + "/inner", fs::perms(0755));
  struct stat before;
  ASSERT_EQ(stat(victim.c_str(), &before), 0);

  const std::string planted = folder_ / "shared/product";
  fs::create_directories(folder_ / "shared");
  fs::create_symlink(victim, planted);
  for (uint32_t mode : {kAllUsersMayModify, kAdministratorsOnly}) {
    // With a trailing separator too, which would have the system follow the link.
    for (const std::string& path : {planted, planted + "/"}) {
      auto created = CreateDirectoryWithPermissions(path, mode);
      EXPECT_TRUE(created.Failed()) << mode << " " << path;
      struct stat after;
      ASSERT_EQ(stat(victim.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before.st_mode) << mode << " " << path;
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_gid, before.st_gid);
      EXPECT_EQ(Perms(victim + "/inner"), fs::perms(0755)) << mode << " " << path;
    }
  }
  EXPECT_TRUE(fs::is_symlink(planted));
}

// The allow-list check of a folder and its grant happen one after the other, and a member
// of the shared group may swap a folder on the way for a link in between: the grant
// walks from its base and refuses the link.
TEST_F(FolderPermissionsTest, FoldersBelowABaseAreReachedWithoutFollowingALinkOnTheWay) {
  const std::string base = folder_ / "root";
  const std::string victim = folder_ / "victim";
  fs::create_directories(base);
  fs::create_directories(victim + "/inner");
  fs::permissions(victim, fs::perms(0755));
  fs::create_directory_symlink(victim, base + "/games");
  const Platform::HeldFolderOrError held = Platform::HoldTrustedFolder(base);
  ASSERT_EQ(held.error, 0u);
  for (uint32_t mode : {kAllUsersMayModify, kAdministratorsOnly}) {
    for (const std::string& path : {base + "/games", base + "/games/Vell/Product"}) {
      EXPECT_TRUE(CreateDirectoryBelowWithPermissions(held.held, path, mode).Failed()) << path;
    }
  }
  EXPECT_EQ(Perms(victim), fs::perms(0755));
  EXPECT_FALSE(fs::exists(victim + "/Vell"));
  EXPECT_FALSE(HasFolderPermissions(victim + "/inner"));

  auto created = CreateDirectoryBelowWithPermissions(held.held, base + "/a/b", kAllUsersMayModify);
  ASSERT_TRUE(created.Succeeded()) << created.GetFailure().GetMessage();
  EXPECT_TRUE(*created);
  EXPECT_TRUE(HasFolderPermissions(base + "/a"));
  EXPECT_TRUE(Has(base + "/a/b", fs::perms::group_all | fs::perms::set_gid));
  EXPECT_FALSE(HasFolderPermissions(base)) << "the base is untouched";
  // A folder that stands already is not this call's to change, nor is what it holds.
  fs::create_directories(base + "/existing/inner");
  fs::permissions(base + "/existing", fs::perms(0700));
  auto existing = CreateDirectoryBelowWithPermissions(held.held, base + "/existing/inner", kAllUsersMayModify);
  ASSERT_TRUE(existing.Succeeded()) << existing.GetFailure().GetMessage();
  EXPECT_FALSE(*existing);
  EXPECT_EQ(Perms(base + "/existing"), fs::perms(0700));
  EXPECT_FALSE(HasFolderPermissions(base + "/existing/inner"));
  // Below one, only the folders made here take the grant.
  ASSERT_TRUE(CreateDirectoryBelowWithPermissions(held.held, base + "/existing/inner/new", kAllUsersMayModify).Succeeded());
  EXPECT_TRUE(HasFolderPermissions(base + "/existing/inner/new"));
  EXPECT_EQ(Perms(base + "/existing"), fs::perms(0700));
  EXPECT_FALSE(HasFolderPermissions(base + "/existing/inner"));
  for (const std::string& outside : {folder_ / "elsewhere", base + "/../escape", base + "x/y"}) {
    auto refused = CreateDirectoryBelowWithPermissions(held.held, outside, kAllUsersMayModify);
    ASSERT_TRUE(refused.Failed()) << outside;
    EXPECT_STREQ(refused.GetFailure().GetMessage(), "Invalid path");
  }
}

// Installs and updates run with the usual umask 022 after the grant; what they make must
// still be writable by the group, as inherited entries would make it.
TEST_F(FolderPermissionsTest, WhatIsMadeLaterInAGrantedFolderIsGroupWritable) {
  const std::string path = folder_ / "shared";
  ASSERT_TRUE(CreateDirectoryWithPermissions(path, kAllUsersMayModify).Succeeded());
  char acl[64];
  if (getxattr(path.c_str(), "system.posix_acl_default", acl, sizeof(acl)) < 0 && errno == ENOTSUP) {
    GTEST_SKIP() << "the file system keeps no access lists";
  }
  const mode_t saved = umask(022);
  Testing::WriteWholeFile(path + "/file", "x");
  fs::create_directories(path + "/sub/deeper");
  Testing::WriteWholeFile(path + "/sub/deeper/file", "x");
  umask(saved);
  for (const std::string& file : {path + "/file", path + "/sub/deeper/file"}) {
    EXPECT_EQ(Perms(file), fs::perms(0664)) << file;
  }
  for (const std::string& dir : {path + "/sub", path + "/sub/deeper"}) EXPECT_TRUE(HasFolderPermissions(dir)) << dir;

  // Folders for root alone pass nothing on.
  ASSERT_TRUE(CreateDirectoryWithPermissions(path, kAdministratorsOnly).Succeeded());
  EXPECT_LT(getxattr(path.c_str(), "system.posix_acl_default", acl, sizeof(acl)), 0);
  Testing::WriteWholeFile(path + "/later", "x");
  EXPECT_EQ(Perms(path + "/later"), fs::perms(0644));
}

// A folder held open keeps the grant meant for it when a link to another folder takes its
// name: the grant reaches the folder held and what lies in it, and nothing through a link.
TEST_F(FolderPermissionsTest, AGrantOnAnOpenFolderReachesThatFolderWhateverItsNameLeadsToNow) {
  const std::string victim = folder_ / "victim";
  fs::create_directories(victim + "/inner");
  fs::permissions(victim, fs::perms(0755));
  fs::permissions(victim + "/inner", fs::perms(0755));
  struct stat before;
  ASSERT_EQ(stat(victim.c_str(), &before), 0);
  const struct {
    uint32_t mode;
    fs::perms folder;  // what the held folder and the one inside it get
    fs::perms file;
  } cases[] = {
      {kAdministratorsOnly, fs::perms(0700), fs::perms(0600)},
      {kAllUsersMayModify, fs::perms(02770), fs::perms(0660)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string held = folder_ / "downloads";
    const std::string moved = held + ".moved";
    fs::remove(held);
    fs::remove_all(moved);
    fs::create_directories(held + "/inner");
    Testing::WriteWholeFile(held + "/inner/file", "x");
    fs::permissions(held + "/inner/file", fs::perms(0640));
    fs::create_directory_symlink(victim, held + "/to-victim");
    fs::permissions(held, fs::perms(0750));
    fs::permissions(held + "/inner", fs::perms(0750));
    const Platform::OpenedFolder opened = Platform::OpenTrustedFolder(held);
    ASSERT_EQ(opened.error, 0u);
    fs::rename(held, moved);
    fs::create_directory_symlink(victim, held);

    auto applied = ApplyFolderPermissions(opened.folder.Get(), held, c.mode);
    ASSERT_TRUE(applied.Succeeded()) << applied.GetFailure().GetMessage();
    EXPECT_EQ(Perms(moved) & fs::perms(07770), c.folder);
    EXPECT_EQ(Perms(moved + "/inner") & fs::perms(07770), c.folder);
    EXPECT_EQ(Perms(moved + "/inner/file"), c.file);
    struct stat after;
    ASSERT_EQ(stat(victim.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(Perms(victim + "/inner"), fs::perms(0755));
  }
}

// The tree below a granted folder is one the shared group may write: a member can put a
// second name of a file from elsewhere (a hard link) or another account's file in it, and
// a mount can bring another folder in. None of those takes the grant, in either mode; the
// process's own entries on the folder's own mount do.
TEST_F(FolderPermissionsTest, AGrantBelowAFolderLeavesSecondNamesMountsAndOthersEntriesAlone) {
  Testing::PrivateMounts mounts;
  const std::string outside = folder_ / "outside";
  const std::string tree = folder_ / "tree";
  fs::create_directories(outside + "/mounted");
  fs::create_directories(tree + "/bind");
  fs::create_directories(tree + "/sub");
  Testing::WriteWholeFile(outside + "/secret", "secret");
  Testing::WriteWholeFile(outside + "/mounted/inner", "inner");
  Testing::WriteWholeFile(tree + "/sub/own", "own");
  Testing::WriteWholeFile(tree + "/stranger's", "theirs");
  constexpr uid_t kStranger = 48611;
  ASSERT_EQ(::chown((outside + "/secret").c_str(), kStranger, kStranger), 0);
  ASSERT_EQ(::chown((tree + "/stranger's").c_str(), kStranger, kStranger), 0);
  fs::permissions(outside + "/secret", fs::perms(0640));
  fs::permissions(tree + "/stranger's", fs::perms(0640));
  fs::permissions(outside + "/mounted", fs::perms(0750));
  fs::permissions(outside + "/mounted/inner", fs::perms(0640));
  fs::permissions(tree + "/sub/own", fs::perms(0644));
  fs::create_hard_link(outside + "/secret", tree + "/second name");
  const bool bound = mounts.Bind(outside + "/mounted", tree + "/bind");

  const std::vector<std::string> untouched = {outside + "/secret", tree + "/stranger's", outside + "/mounted",
                                              outside + "/mounted/inner"};
  std::vector<struct stat> before(untouched.size());
  for (size_t i = 0; i < untouched.size(); ++i) ASSERT_EQ(::stat(untouched[i].c_str(), &before[i]), 0);
  const struct {
    uint32_t mode;
    fs::perms own;  // what the process's own file gets
  } cases[] = {
      {kAllUsersMayModify, fs::perms(0664)},
      {kAdministratorsOnly, fs::perms(0600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const Platform::OpenedFolder opened = Platform::OpenTrustedFolder(tree);
    ASSERT_EQ(opened.error, 0u);
    auto applied = ApplyFolderPermissions(opened.folder.Get(), tree, c.mode);
    ASSERT_TRUE(applied.Succeeded()) << applied.GetFailure().GetMessage();
    EXPECT_EQ(Perms(tree + "/sub/own"), c.own);
    for (size_t i = 0; i < untouched.size(); ++i) {
      struct stat after;
      ASSERT_EQ(::stat(untouched[i].c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before[i].st_mode) << untouched[i];
      EXPECT_EQ(after.st_uid, before[i].st_uid) << untouched[i];
      EXPECT_EQ(after.st_gid, before[i].st_gid) << untouched[i];
    }
  }
  if (!bound) GTEST_SKIP() << "the mount: " << mounts.Refusal();
}

// Below a recorded install that its group may write, a member can move in a folder of the
// group's that holds the account's private folder. The next grant, run as root or as the
// account, gives the group what they could have removed themselves; the private folder,
// what it holds and the folder that holds it keep their rights, a line names them, and the
// grant succeeds.
TEST_F(FolderPermissionsTest, AGrantLeavesWhatOthersWhoMayWriteCouldNotHaveRemovedThemselves) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "a member of the group needs root";
  const struct group* users = ::getgrnam("users");
  if (users == nullptr) GTEST_SKIP() << "no group 'users' here";
  const gid_t shared = users->gr_gid;
  ASSERT_TRUE(Testing::OpenToEveryAccount(folder_.Path().string()));
  const struct {
    const char* name;
    uid_t account;
  } cases[] = {{"as root", 0}, {"as the account", Testing::kStrangerId}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = folder_ / (c.account == 0 ? "root" : "account");
    const std::string client = base + "/Vell Client";
    const std::string mods = base + "/mods";
    const auto make = [&](const std::string& path, mode_t mode, bool folder) {
      if (folder) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
      } else {
        Testing::WriteWholeFile(path, "mine");
      }
      ASSERT_EQ(::chown(path.c_str(), c.account, shared), 0) << path;
      ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    };
    make(base, 02775, true);
    make(client, 02775, true);
    make(client + "/data", 02775, true);
    make(client + "/data/level.dat", 0644, false);
    make(mods, 02775, true);
    make(mods + "/readme.txt", 0644, false);
    make(mods + "/private", 0700, true);
    make(mods + "/private/notes.txt", 0600, false);
    make(mods + "/private/saves", 0700, true);
    make(mods + "/private/saves/slot1.sav", 0600, false);
    ASSERT_EQ(Testing::RunAsAccount(Testing::kSecondStrangerId, shared,
                                    [&] { return ::rename(mods.c_str(), (client + "/mods").c_str()) == 0 ? 0 : 1; }),
              0);
    const std::string moved = client + "/mods";
    const std::vector<std::string> kept = {moved, moved + "/private", moved + "/private/notes.txt",
                                           moved + "/private/saves", moved + "/private/saves/slot1.sav"};
    std::vector<struct stat> before(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(::stat(kept[i].c_str(), &before[i]), 0) << kept[i];

    // 0: granted and named once; 1: the grant failed; 2: the line is not there once.
    const std::string line = "Not changing the rights of " + moved +
                             "/private or of the folders that hold it: other accounts may write a folder on its way, "
                             "and they could not have removed it, with all it holds, themselves";
    const auto grant = [&] {
      Testing::LogCapture log;
      const Platform::OpenedFolder opened = Platform::OpenTrustedFolder(client);
      if (opened.error != 0 || ApplyFolderPermissions(opened.folder.Get(), client, kAllUsersMayModify).Failed()) {
        return 1;
      }
      size_t said = 0;
      for (const Testing::LogCapture::Line& logged : log.Lines()) said += logged.message.find("Not changing") == 0;
      return said == 1 && log.Contains(line) ? 0 : 2;
    };
    EXPECT_EQ(c.account == 0 ? grant() : Testing::RunAsAccount(c.account, shared, grant), 0);
    for (size_t i = 0; i < kept.size(); ++i) {
      struct stat after;
      ASSERT_EQ(::stat(kept[i].c_str(), &after), 0) << kept[i];
      EXPECT_EQ(after.st_mode, before[i].st_mode) << kept[i];
      EXPECT_EQ(after.st_uid, before[i].st_uid) << kept[i];
      EXPECT_EQ(after.st_gid, before[i].st_gid) << kept[i];
    }
    EXPECT_EQ(Testing::RunAsAccount(Testing::kSecondStrangerId, shared,
                                    [&] {
                                      const int fd = ::open((moved + "/private/notes.txt").c_str(), O_RDONLY);
                                      if (fd >= 0) ::close(fd);
                                      return fd < 0 ? 0 : 1;
                                    }),
              0)
        << "the member cannot read the account's private file";
    EXPECT_EQ(Perms(client + "/data/level.dat"), fs::perms(0664)) << "what they could remove takes the grant";
    EXPECT_EQ(Perms(moved + "/readme.txt"), fs::perms(0664));
  }
}

// A folder of the account's shared with one friend (setfacl -m u:friend:rwx on a folder
// 0755: the mode shows the group rwx, the mask, while the group's own entry gives it r-x)
// lies in a folder the group may write. The group could not have removed what it holds,
// so a grant to the group leaves it, and the friend's entry, as they are; what the group
// could remove takes the grant.
TEST_F(FolderPermissionsTest, AGrantReadsAFoldersAccessListAsItIs) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "giving files to other accounts needs root";
  const struct group* users = ::getgrnam("users");
  if (users == nullptr) GTEST_SKIP() << "no group 'users' here";
  const std::string client = folder_ / "Vell Client";
  const std::string shared = client + "/shared";
  ASSERT_EQ(::mkdir(client.c_str(), 02775), 0);
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  Testing::WriteWholeFile(shared + "/notes.txt", "mine");
  Testing::WriteWholeFile(client + "/readme.txt", "the group's");
  for (const std::string& path : {client, shared, shared + "/notes.txt", client + "/readme.txt"}) {
    ASSERT_EQ(::chown(path.c_str(), ::geteuid(), users->gr_gid), 0) << path;
  }
  ASSERT_EQ(::chmod(client.c_str(), 02775), 0);
  ASSERT_EQ(::chmod((shared + "/notes.txt").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((client + "/readme.txt").c_str(), 0644), 0);
  const std::vector<Testing::AccessEntry> list = Testing::SharedWith(0755, Testing::kSecondStrangerId, 7);
  if (!Testing::SetAccessList(shared, list)) GTEST_SKIP() << "the file system here keeps no access lists";

  const Platform::OpenedFolder opened = Platform::OpenTrustedFolder(client);
  ASSERT_EQ(opened.error, 0u);
  ASSERT_TRUE(ApplyFolderPermissions(opened.folder.Get(), client, kAllUsersMayModify).Succeeded());
  EXPECT_EQ(Perms(shared + "/notes.txt"), fs::perms(0644)) << "the group could not have removed it";
  struct stat info;
  ASSERT_EQ(::stat(shared.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0775u) << "the folder keeps its rights: its mask shows as the group's";
  EXPECT_EQ(Perms(client + "/readme.txt"), fs::perms(0664)) << "what the group could remove takes the grant";
  EXPECT_FALSE(HasFolderPermissions(shared)) << "the group's own entry gives it r-x";
  EXPECT_TRUE(HasFolderPermissions(client));
}

TEST(FolderPermissions, InvalidPathsAndUnknownGroupsFail) {
  for (const std::string& path : {std::string(""), std::string("relative/missing/dir")}) {
    auto result = CreateDirectoryWithPermissions(path, kAllUsersMayModify);
    ASSERT_TRUE(result.Failed()) << path;
    EXPECT_STREQ(result.GetFailure().GetMessage(), "Invalid path");
  }
  ScratchFolder folder;
  Testing::WriteWholeFile(folder / "file", "x");
  auto blocked = CreateDirectoryWithPermissions(folder / "file/sub", kAllUsersMayModify);
  ASSERT_TRUE(blocked.Failed());
  // "file/" names no folder, so the topmost folder to create is the file's own path.
  EXPECT_EQ(std::string(blocked.GetFailure().GetMessage()),
            "Failed to create directory " + (folder / "file/"));

  auto unknown = GrantAccess(folder.Path().string(), true, u"S-1-5-32-999", kModifyMask);
  ASSERT_TRUE(unknown.Failed());
  EXPECT_EQ(std::string(unknown.GetFailure().GetMessage()).rfind("Failed to ConvertStringSidToSid: ", 0), 0u);
  auto missing = GrantAccess(folder / "none", true, kUsersSid, kModifyMask);
  ASSERT_TRUE(missing.Failed());
  EXPECT_EQ(missing.GetFailure().GetCode(), 2);
  EXPECT_EQ(std::string(missing.GetFailure().GetMessage()).rfind("Error getting security info: ", 0), 0u);
}

TEST(FolderPermissions, MissingSharedGroupIsLoggedAndAnswersNo) {
  ScratchFolder folder;
  ScopedEnvironmentVariable group("VELL_SHARED_GROUP", std::string("no-such-group-here"));
  Testing::LogCapture log;
  EXPECT_FALSE(HasFolderPermissions(folder.Path().string()));
  EXPECT_TRUE(log.Contains("HasFolderPermissions: Failed to ConvertStringSidToSid"));
  EXPECT_FALSE(HasFolderPermissions(folder / "missing"));
}

}  // namespace
}  // namespace Vell::Permissions
