#include "base/platform/AccessModel.h"

#include <fcntl.h>
#include <grp.h>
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
      {"a named group bounded by the mask", 0775, List(7, 7, {{kGroup, 7, kFriends}}, 5, 5)},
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

// A group is held by every account the system gives it to: those whose primary group it
// is, and those that the member list of any entry of its number names (the database may
// hold several entries of one number, as groupadd -o makes them, and a login gives an
// account the number of each that lists it). Where another account holds root's group so
// (useradd -g 0, or a second entry of number 0 that lists it), a folder of root's that
// root's group may write is one that account may write: root removes from it only what
// that account could have removed itself (not root's private folder), and writes into a
// folder of root's there only where that account may write it too. The same for an
// account that holds another account's private group so, in that other account's folder,
// which its private group may write. Whichever entry of the private group's number comes
// first, every one counts: where the first is of another name with no members, nobody else
// holds the group, and the account's run writes there and removes what it finds; where
// the first is of another name and lists another account, that account holds it.
TEST(AccessModel, AnAccountHoldsEveryGroupTheSystemGivesIt) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "acting as other accounts needs root";
  constexpr uid_t kAccount = 48642;  // the account whose private group others may hold
  constexpr uid_t kHolder = 48643;   // the account that holds root's group or kAccount's
  Testing::ScratchFolder scratch;
  ASSERT_TRUE(Testing::OpenToEveryAccount(scratch.Path().string()));
  // The folder of `owner` that its group may write, with a private folder of `owner`'s and
  // a folder of its own that the group may not write; as `member`, the case: it may write
  // the folder where it holds the group (`held`), and not where it does not.
  const auto Plant = [&](const std::string& folder, uid_t owner, uid_t member, bool held) {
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
    EXPECT_EQ(Testing::RunAsMember(member, [&] { return ::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS); }) ==
                  0,
              held)
        << "the member's right to write the folder";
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

  const struct {
    const char* what;
    uid_t runner;  // root (0) or kAccount, whose folder and group it is
    std::vector<TestAccounts::Account> accounts;
    std::vector<TestAccounts::Group> groups;  // added after the machine's, in this order
    bool held;  // kHolder holds the group
  } cases[] = {
      {"root's group as another account's primary group", 0, {{"vellholder", kHolder, 0}}, {}, true},
      {"root's group by a second entry of its number", 0, {{"vellholder", kHolder, kHolder}},
       {{"vellrootstoo", 0, {"vellholder"}}}, true},
      {"a private group as another account's primary group", kAccount,
       {{"vellaccount", kAccount, kAccount}, {"vellholder", kHolder, kAccount}}, {}, true},
      {"a private group by a second entry of its number", kAccount,
       {{"vellaccount", kAccount, kAccount}, {"vellholder", kHolder, kHolder}},
       {{"vellaccount", kAccount, {}}, {"vellaccounttoo", kAccount, {"vellholder"}}}, true},
      {"a private group whose first entry of its number has another name and no members", kAccount,
       {{"vellaccount", kAccount, kAccount}, {"vellholder", kHolder, kHolder}},
       {{"vellaccountfirst", kAccount, {}}, {"vellaccount", kAccount, {}}}, false},
      {"a private group whose first entry of its number has another name and lists another account", kAccount,
       {{"vellaccount", kAccount, kAccount}, {"vellholder", kHolder, kHolder}},
       {{"vellaccounttoo", kAccount, {"vellholder"}}, {"vellaccount", kAccount, {}}}, true},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string database = scratch / ("database" + std::to_string(index));
    const std::string folder = scratch / ("folder" + std::to_string(index++));
    fs::create_directories(database);
    TestAccounts accounts(database, c.accounts, c.groups);
    if (!accounts.Refusal().empty()) GTEST_SKIP() << accounts.Refusal();
    // The machine's root group, the first entry of its number, lists no other account.
    const struct group* first = ::getgrgid(c.runner);
    ASSERT_NE(first, nullptr);
    if (c.runner == 0 && first->gr_mem != nullptr && first->gr_mem[0] != nullptr) {
      GTEST_SKIP() << "the machine's group " << first->gr_name << " lists accounts already";
    }
    Plant(folder, c.runner, kHolder, c.held);
    if (!c.held) {
      EXPECT_EQ(Testing::RunAsMember(c.runner, [&] { return Judge(folder); }), 1)
          << "the account's run took its private group, which nobody else holds, for one that others may";
      EXPECT_FALSE(fs::exists(folder + "/private")) << "the run left what nobody else could have put there";
      continue;
    }
    if (c.runner == 0) {
      EXPECT_EQ(Judge(folder), 0) << "root's run wrote where another account of its group could have put the folder";
    } else {
      EXPECT_EQ(Testing::RunAsMember(c.runner, [&] { return Judge(folder); }), 0)
          << "the account's run wrote where another account of its private group could have put the folder";
    }
    EXPECT_TRUE(fs::exists(folder + "/private/deep/diary")) << "the run took the group for nobody else's";
  }
}

}  // namespace
}  // namespace Vell::Platform
