#include "base/platform/AccessModel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/DirectoryRemoval.h"
#include "base/PosixPatchFileSystem.h"
#include "base/platform/AccountDatabase.h"
#include "base/platform/RemovableByOthers.h"
#include "tests/base/ScratchFolder.h"
#include "tests/support/AccessList.h"
#include "tests/support/OtherAccount.h"
#include "tests/support/TestAccounts.h"

namespace Vell::Platform {
namespace {

namespace fs = std::filesystem;
using Testing::AccessEntry;
using Testing::TestAccounts;

// The accounts of the table: the folders' owner, a member of their group by its primary
// group, one by the group's member list (which also lists it in a second group), one that
// access lists name, and a stranger; all in the test's account database. One more account
// is in no database, so its groups cannot be told.
constexpr uid_t kOwner = 48621;
constexpr uid_t kPrimaryMember = 48622;
constexpr uid_t kListedMember = 48623;
constexpr uid_t kNamed = 48624;
constexpr uid_t kStranger = 48625;
constexpr uid_t kUnknown = 48626;
constexpr gid_t kPlayers = 48630;
constexpr gid_t kFriends = 48631;

const std::vector<TestAccounts::Account> kAccounts = {
    {"vellowner", kOwner, kOwner},     {"vellprimary", kPrimaryMember, kPlayers},
    {"velllisted", kListedMember, kListedMember}, {"vellnamed", kNamed, kNamed},
    {"vellstranger", kStranger, kStranger},
};
const std::vector<TestAccounts::Group> kGroups = {
    {"vellplayers", kPlayers, {"velllisted"}},
    {"vellfriends", kFriends, {"velllisted"}},
};

// What the kernel lets the process of an account do in each folder: bit 1 write, bit 2
// search, a byte a folder, asked by the account itself (faccessat as it); empty where the
// child did not answer them all.
std::vector<unsigned char> KernelAnswers(const std::vector<std::string>& folders, uid_t account, bool member) {
  int answers[2];
  if (::pipe2(answers, O_CLOEXEC | O_NONBLOCK) != 0) return {};
  const auto ask = [&] {
    for (const std::string& folder : folders) {
      const unsigned char bits = (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0 ? 1 : 0) |
                                 (::faccessat(AT_FDCWD, folder.c_str(), X_OK, AT_EACCESS) == 0 ? 2 : 0);
      if (::write(answers[1], &bits, 1) != 1) return 1;
    }
    return 0;
  };
  const int status = member ? Testing::RunAsMember(account, ask) : Testing::RunAsAccount(account, account, ask);
  std::vector<unsigned char> bits(folders.size());
  const ssize_t got = ::read(answers[0], bits.data(), bits.size());
  ::close(answers[0]);
  ::close(answers[1]);
  if (status != 0 || got != static_cast<ssize_t>(bits.size())) return {};
  return bits;
}

AccessRights RightsOf(const std::string& folder) {
  AccessRights rights;
  const int held = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(held, 0) << folder;
  EXPECT_EQ(ReadAccessRights(held, rights), 0u) << folder;
  ::close(held);
  return rights;
}

// The model against the kernel. For each folder of the table (its owner, group and mode,
// setgid and sticky among them, and access lists with named accounts and groups and a
// mask), what the model says each account of the database may and surely may do (write,
// and search) is what the kernel answers that account's own process. The owner, who may
// give itself any right, is asked of the kernel's rule itself (KernelGrants); that it may
// give itself one is AnOwnerMayGiveItselfAnyRight. For an account whose groups cannot be
// told, what it surely may do it may do, and what it may do the model says it may.
TEST(AccessModel, WhatAnAccountMayDoIsWhatTheKernelLetsItsProcessDo) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "acting as other accounts needs root";
  Testing::ScratchFolder scratch;
  TestAccounts accounts(scratch.Path().string(), kAccounts, kGroups);
  if (!accounts.Refusal().empty()) GTEST_SKIP() << accounts.Refusal();
  constexpr uint16_t kUser = ACL_USER, kGroup = ACL_GROUP;
  // The entries of an access list besides the owner's: the owning group's, named ones, the
  // mask and others'.
  const auto List = [](uint16_t owner, uint16_t group, const std::vector<AccessEntry>& named, uint16_t mask,
                       uint16_t others) {
    // In the order the kernel keeps: the owner's, named accounts, the owning group's, named
    // groups, the mask, others'.
    std::vector<AccessEntry> entries{{ACL_USER_OBJ, owner}};
    for (const AccessEntry& entry : named) {
      if (entry.tag == ACL_USER) entries.push_back(entry);
    }
    entries.push_back({ACL_GROUP_OBJ, group});
    for (const AccessEntry& entry : named) {
      if (entry.tag == ACL_GROUP) entries.push_back(entry);
    }
    entries.push_back({ACL_MASK, mask});
    entries.push_back({ACL_OTHER, others});
    return entries;
  };
  const struct {
    const char* what;
    mode_t mode;
    std::vector<AccessEntry> list;  // none: no access list
  } folders[] = {
      {"the owner's alone", 0755, {}},
      {"the group's", 0775, {}},
      {"the group's, setgid", 02775, {}},
      {"the group's, setgid and sticky", 03770, {}},
      {"everyone's but the group's", 0757, {}},
      {"everyone's, sticky", 01777, {}},
      {"the group's, its owner's read-only", 0575, {}},
      {"shared with an account", 0770, List(7, 5, {{kUser, 7, kNamed}}, 7, 0)},
      {"an account named with less than its group", 0775, List(7, 7, {{kUser, 5, kNamed}}, 7, 5)},
      {"a member named with more than its group", 0755, List(7, 5, {{kUser, 7, kPrimaryMember}}, 7, 5)},
      {"shared with a second group", 0755, List(7, 5, {{kGroup, 7, kFriends}}, 7, 5)},
      {"the group bounded by the mask", 0775, List(7, 7, {{kUser, 7, kNamed}}, 5, 5)},
      {"the group refused what others have", 0707, List(7, 4, {{kUser, 4, kNamed}}, 4, 7)},
      {"a mask that gives nothing", 0707, List(7, 5, {{kUser, 7, kNamed}, {kGroup, 7, kFriends}}, 0, 7)},
      {"a second group that gives what the first does not", 02770,
       List(7, 5, {{kGroup, 7, kFriends}, {kUser, 5, kStranger}}, 7, 0)},
  };
  std::vector<std::string> paths;
  for (const auto& folder : folders) {
    const std::string path = scratch / folder.what;
    fs::create_directory(path);
    ASSERT_EQ(::chown(path.c_str(), kOwner, kPlayers), 0);
    ASSERT_EQ(::chmod(path.c_str(), folder.mode), 0);
    if (!folder.list.empty() && !Testing::SetAccessList(path, folder.list)) {
      GTEST_SKIP() << "the file system here keeps no access lists";
    }
    paths.push_back(path);
  }
  for (const uid_t account : {kOwner, kPrimaryMember, kListedMember, kNamed, kStranger, kUnknown}) {
    SCOPED_TRACE("account " + std::to_string(account));
    const bool known = account != kUnknown;
    const std::vector<unsigned char> kernel = KernelAnswers(paths, account, known);
    ASSERT_EQ(kernel.size(), paths.size()) << "the account's process did not answer";
    // The owner's, for the kernel's rule itself.
    const std::vector<uint32_t> groups = GroupsOfAccount(account).value_or(std::vector<uint32_t>());
    for (size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(folders[i].what);
      const AccessRights rights = RightsOf(paths[i]);
      for (const auto& [right, bit] : {std::pair<uint32_t, int>{kWriteRight, 1}, {kSearchRight, 2}}) {
        SCOPED_TRACE(right == kWriteRight ? "write" : "search");
        const bool granted = (kernel[i] & bit) != 0;
        if (account == kOwner) {
          EXPECT_EQ(KernelGrants(account, groups, rights, right), granted);
          EXPECT_TRUE(AccountHas(account, rights, right));
        } else if (known) {
          EXPECT_EQ(AccountHas(account, rights, right), granted);
          EXPECT_EQ(AccountMayHave(account, rights, right), granted);
        } else {
          EXPECT_TRUE(!AccountHas(account, rights, right) || granted);
          EXPECT_TRUE(!granted || AccountMayHave(account, rights, right));
        }
      }
    }
  }
}

// An owner may give itself any right, whatever its folder's mode or access list: it may
// change them. So the model counts it as having every one.
TEST(AccessModel, AnOwnerMayGiveItselfAnyRight) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "acting as other accounts needs root";
  Testing::ScratchFolder scratch;
  const std::string folder = scratch / "read-only";
  fs::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), Testing::kStrangerId, Testing::kStrangerId), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
  const int given = Testing::RunAsStranger([&] {
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0) return 2;  // no case
    return ::chmod(folder.c_str(), 0700) == 0 && ::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : 1;
  });
  ASSERT_EQ(given, 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
  const AccessRights rights = RightsOf(folder);
  EXPECT_TRUE(AccountHas(Testing::kStrangerId, rights, kWriteAndSearch));
  EXPECT_TRUE(AccountMayHave(Testing::kStrangerId, rights, kWriteAndSearch));
}

// A group is held by the accounts whose primary group it is, as by those its list names.
// Where an account has root's group as its primary group (as useradd -g 0 makes it), a
// folder of root's that root's group may write is one that account may write: root
// removes from it only what that account could have removed itself (not root's private
// folder), and writes into a folder of root's there only where that account may write it
// too. The same for an account whose primary group is another account's private group, in
// that other account's folder, which its private group may write.
TEST(AccessModel, AnAccountHoldsItsPrimaryGroup) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "acting as other accounts needs root";
  constexpr uid_t kRootsGroupMember = 48641;
  constexpr uid_t kAccount = 48642;
  constexpr uid_t kInItsGroup = 48643;
  Testing::ScratchFolder scratch;
  TestAccounts accounts(scratch.Path().string(),
                        {{"vellrootgroup", kRootsGroupMember, 0}, {"vellaccount", kAccount, kAccount},
                         {"vellinitsgroup", kInItsGroup, kAccount}},
                        {});
  if (!accounts.Refusal().empty()) GTEST_SKIP() << accounts.Refusal();
  ASSERT_TRUE(Testing::OpenToEveryAccount(scratch.Path().string()));
  // The folder of `owner` that its group may write, with a private folder of `owner`'s and
  // a folder of its own that the group may not write; as `member`, the case: it may write
  // the folder.
  const auto Plant = [&](const std::string& folder, uid_t owner, uid_t member) {
    fs::create_directories(folder + "/private/deep");
    fs::create_directories(folder + "/own");
    std::ofstream(folder + "/private/deep/diary") << "mine";
    for (const std::string& path : {folder, folder + "/private", folder + "/private/deep", folder + "/own"}) {
      EXPECT_EQ(::chown(path.c_str(), owner, owner == 0 ? 0 : owner), 0);
    }
    EXPECT_EQ(::chown((folder + "/private/deep/diary").c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(folder.c_str(), 0775), 0);
    EXPECT_EQ(::chmod((folder + "/private").c_str(), 0700), 0);
    EXPECT_EQ(::chmod((folder + "/own").c_str(), 0755), 0);
    EXPECT_EQ(Testing::RunAsMember(member, [&] { return ::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS); }),
              0)
        << "the member may not write the folder";
  };
  // As the running account: writes a file into the folder of its own (1 where it could),
  // then removes everything from the folder, leaving what the others could not have
  // removed themselves.
  const auto Judge = [](const std::string& folder) {
    int written = 0;
    {
      PosixPatchFileSystem fileSystem(folder);
      PatchFileSystem::KeepingFolders keep(fileSystem);
      if (fileSystem.JudgeWrites({}).Failed() || fileSystem.HoldFolder(folder).Failed()) return 8;
      const MaybeType<Failure, FileHandle> opened = fileSystem.OpenForWriting(folder + "/own/file");
      if (opened.Succeeded()) {
        fileSystem.Close(opened.GetValue());
        written = 1;
      }
    }
    const HeldFolderOrError held = HoldTrustedFolder(folder);
    if (held.error != 0) return 8;
    (void)RemoveDirectoryTreesBeneath({RemovalRoot{folder, &held.held, true}});
    return written;
  };

  const std::string roots = scratch / "roots";
  Plant(roots, 0, kRootsGroupMember);
  EXPECT_EQ(Judge(roots), 0) << "root's run wrote where a member of its group could have put the folder";
  EXPECT_TRUE(fs::exists(roots + "/private/deep/diary")) << "root's run took its group for nobody else's";

  const std::string theirs = scratch / "account's";
  Plant(theirs, kAccount, kInItsGroup);
  EXPECT_EQ(Testing::RunAsMember(kAccount, [&] { return Judge(theirs); }), 0)
      << "the account's run wrote where a member of its private group could have put the folder";
  EXPECT_TRUE(fs::exists(theirs + "/private/deep/diary")) << "the account's run took its private group for nobody else's";
}

}  // namespace
}  // namespace Vell::Platform
