#include "products/InstallPermissions.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "base/platform/Environment.h"
#include "base/platform/FolderPermissions.h"
#include "base/platform/KeyStore.h"
#include "patching/formats/InstallFolderRecord.h"
#include "products/InstallPlaces.h"
#include "tests/base/PrivateMounts.h"
#include "tests/base/ScratchFolder.h"
#include "tests/base/TestEnvironment.h"
#include "tests/support/AccountList.h"
#include "tests/support/LogLines.h"
#include "tests/support/OtherAccount.h"
#include "tests/products/InstallRecord.h"

namespace Vell::InstallPermissions {
namespace {

namespace fs = std::filesystem;
using Testing::ScopedEnvironmentVariable;
using Testing::ScratchFolder;
using Testing::WriteWholeFile;
using Strings = std::vector<std::string>;

// Identities read as where nothing tells a folder from a later one at its number, for
// the object's life.
struct ScopedFileOrigins {
  ScopedFileOrigins() { Platform::UseFileOriginsForTesting(false); }
  ~ScopedFileOrigins() { Platform::UseFileOriginsForTesting(true); }
  ScopedFileOrigins(const ScopedFileOrigins&) = delete;
  ScopedFileOrigins& operator=(const ScopedFileOrigins&) = delete;
};

Strings Matching(const Testing::LogLines& log, const std::string& text) {
  Strings found;
  for (const std::string& line : log.Messages()) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

class InstallPermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    ::umask(022);
    folders_.dataRoot = folder_ / "common/Vell Games/Metadata";
    folders_.installRoot = folder_ / "Games/Vell Games";
    folders_.defaultInstallRoot = folders_.installRoot;
    fs::create_directories(folders_.dataRoot);
    fs::create_directories(folders_.installRoot);
    // The common menu folder, the system's, which a pass makes its shortcut folder in.
    fs::create_directories(folder_ / "applications");
    roots_ = AllowedRoots::FromFolders(folders_);
  }

  // Grants fail while the shared group does not exist; the fake elevated helper restores
  // it, as an agent with working rights would have it, and grants what it was asked.
  void BreakSharedGroup() { SetEnvironmentVariable("VELL_SHARED_GROUP", "vell-no-such-group"); }
  ElevatedPreparer Helper(Strings& asked, const Strings& skip = {}) {
    return [this, &asked, skip](const Strings& paths) -> MaybeType<Failure, void> {
      asked = paths;
      SetEnvironmentVariable("VELL_SHARED_GROUP", "users");
      for (const std::string& path : paths) {
        if (std::find(skip.begin(), skip.end(), path) != skip.end()) continue;
        auto granted = GrantFolderAccess(roots_, path, FolderAccess::kAllUsersMayModify);
        if (granted.Failed()) return granted.TakeFailure();
      }
      return Ok();
    };
  }

  ScratchFolder folder_;
  // The accounts are the test's: this one's home and another one's lie here, and none
  // holds the folder.
  Testing::ScopedAccountList accounts_{folder_ / "accounts", folder_ / "home", {folder_ / "others/player2"}};
  ScopedEnvironmentVariable group_{"VELL_SHARED_GROUP", std::string("users")};
  // The shortcut folders, which a pass run as root prepares (and makes), lie here too.
  ScopedEnvironmentVariable userDesktop_{"VELL_SHELL_FOLDER_USER_DESKTOP", folder_ / "home/Desktop"};
  ScopedEnvironmentVariable commonDesktop_{"VELL_SHELL_FOLDER_COMMON_DESKTOP", folder_ / "home/Desktop"};
  ScopedEnvironmentVariable userPrograms_{"VELL_SHELL_FOLDER_USER_PROGRAMS", folder_ / "home/applications"};
  ScopedEnvironmentVariable commonPrograms_{"VELL_SHELL_FOLDER_COMMON_PROGRAMS", folder_ / "applications"};
  Paths::Folders folders_;
  AllowedRoots roots_;
  Testing::LogLines log_;
};

TEST_F(InstallPermissionsTest, FoldersAlreadyRightOrRootsAreLeftAloneWithoutTheHelper) {
  const std::string client = folders_.installRoot + "/Vell Client";
  ASSERT_TRUE(GrantFolderAccess(roots_, client, FolderAccess::kAllUsersMayModify).Succeeded());
  bool called = false;
  auto prepared = PrepareFolderPermissions({client, "/", client}, {}, roots_, [&](const Strings&) {
    called = true;
    return Ok();
  });
  ASSERT_TRUE(prepared.Succeeded()) << prepared.GetFailure().GetMessage();
  EXPECT_FALSE(called);
  EXPECT_EQ(Matching(log_, "InstallPermissions: Folder"),
            (Strings{"InstallPermissions: Folder '" + client + "' already has permissions",
                     "InstallPermissions: Folder '/' is a drive root"}));
}

TEST_F(InstallPermissionsTest, GrantsHereAndThroughTheHelperAndReportsWhatStaysUnprepared) {
  const std::string granted = folders_.installRoot + "/Here";
  ASSERT_TRUE(PrepareFolderPermissions({granted}, {}, roots_, nullptr).Succeeded());
  EXPECT_TRUE(HasFolderPermissions(granted));
  EXPECT_EQ(Matching(log_, "InstallPermissions: Folder"),
            Strings{"InstallPermissions: Folder '" + granted + "' prepared permissions successfully"});

  const std::string a = folders_.installRoot + "/A";
  const std::string b = folders_.installRoot + "/B";
  const std::string outside = folder_ / "Elsewhere";
  BreakSharedGroup();
  Strings asked;
  auto prepared = PrepareFolderPermissions({a, outside, b, a}, {}, roots_, Helper(asked, {b}));
  EXPECT_EQ(asked, (Strings{a, b})) << "a refused folder never reaches the helper";
  ASSERT_TRUE(prepared.Failed());
  EXPECT_NE(std::string(prepared.GetFailure().GetMessage()).find("Refusing folder '" + outside + "'"),
            std::string::npos)
      << prepared.GetFailure().GetMessage();
  EXPECT_TRUE(HasFolderPermissions(a));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(Matching(log_, "InstallPermissions: Folder '" + a), Strings{"InstallPermissions: Folder '" + a + "' prepared permissions with elevation"});
  EXPECT_EQ(Matching(log_, "InstallPermissions: Failed to prepare folder").size(), 2u);
  EXPECT_EQ(Matching(log_, "Failed to prepare folder '" + b + "'").size(), 1u);
}

TEST_F(InstallPermissionsTest, DisabledElevationOrAFailedHelperEndWithoutTheHelpersGrant) {
  const std::string a = folders_.installRoot + "/A";
  const std::string b = folders_.installRoot + "/B";
  BreakSharedGroup();
  bool called = false;
  auto disabled = PrepareFolderPermissions({a, b}, {"--other", "--disable-elevation"}, roots_,
                                           [&](const Strings&) {
                                             called = true;
                                             return Ok();
                                           });
  EXPECT_FALSE(called);
  ASSERT_TRUE(disabled.Failed());
  EXPECT_EQ(Matching(log_, "--disable-elevation was used"),
            Strings{"InstallPermissions: Some folders lack permissions, but --disable-elevation was used. Folders: '" +
                    a + "' '" + b + "'"});
  EXPECT_EQ(Matching(log_, "InstallPermissions: Failed to prepare folder").size(), 2u);
  EXPECT_EQ(Matching(log_, "Failed to prepare folder '" + a + "'"),
            Strings{"InstallPermissions: Failed to prepare folder '" + a + "': " +
                    disabled.GetFailure().GetMessage()})
      << "the result is the first unprepared folder's failure";

  const size_t before = Matching(log_, "InstallPermissions:").size();
  auto failed = PrepareFolderPermissions({a}, {}, roots_, [](const Strings&) -> MaybeType<Failure, void> {
    return Failure("Failed starting agent");
  });
  ASSERT_TRUE(failed.Failed());
  EXPECT_STREQ(failed.GetFailure().GetMessage(), "Failed preparing directories with agent: Failed starting agent");
  EXPECT_EQ(Matching(log_, "InstallPermissions:").size(), before) << "no report after a failed helper";
}

TEST_F(InstallPermissionsTest, PermissionFoldersAreTheDataAndInstallRootsThenTheShortcutFolders) {
  ScopedEnvironmentVariable desktop("VELL_SHELL_FOLDER_USER_DESKTOP", folder_ / "Desktop");
  ScopedEnvironmentVariable common("VELL_SHELL_FOLDER_COMMON_DESKTOP", folder_ / "Desktop");
  ScopedEnvironmentVariable programs("VELL_SHELL_FOLDER_USER_PROGRAMS", folder_ / "menu");
  ScopedEnvironmentVariable commonPrograms("VELL_SHELL_FOLDER_COMMON_PROGRAMS", folder_ / "common menu");
  const Strings roots = {folder_ / "common/Vell Games", folders_.installRoot};
  EXPECT_EQ(GetPermissionFolders(ResolvePermissionFolderSet(folders_), true),
            (Strings{roots[0], roots[1], folder_ / "Desktop", (folder_ / "common menu") + "/Vell Games",
                     folder_ / "Desktop", (folder_ / "menu") + "/Vell Games"}));

  ScopedEnvironmentVariable unavailable("VELL_SHELL_FOLDER_USER_DESKTOP", std::string(""));
  EXPECT_EQ(GetPermissionFolders(ResolvePermissionFolderSet(folders_), true), roots);
  EXPECT_EQ(Matching(log_, "Failed getting shortcut folders").size(), 1u);
}

// The "common" desktop is, on this system, the user's own unless it is set apart: only a
// shortcut folder that every account shares gets the shared group's access. One that is
// the user's own folder, whatever its name, or lies in or holds a home folder, keeps its
// rights, and so do the user's own shortcut folders.
TEST_F(InstallPermissionsTest, OnlyShortcutFoldersThatEveryAccountSharesArePrepared) {
  const std::string home = folder_ / "homes/player";
  const std::string desktop = folder_ / "desktop";  // the user's, outside the home folder
  const std::string menu = folder_ / "menu";
  const std::string sharedMenu = folder_ / "shared/applications";
  for (const std::string& made : {home, desktop, menu, sharedMenu}) fs::create_directories(made);
  fs::create_directory_symlink(desktop, folder_ / "desktop link");
  ScopedEnvironmentVariable homeVariable("HOME", home);
  ScopedEnvironmentVariable userDesktop("VELL_SHELL_FOLDER_USER_DESKTOP", desktop);
  ScopedEnvironmentVariable userPrograms("VELL_SHELL_FOLDER_USER_PROGRAMS", menu);
  ScopedEnvironmentVariable local("VELL_SHELL_FOLDER_LOCAL_APPDATA", folder_ / "local");
  ScopedEnvironmentVariable commonPrograms("VELL_SHELL_FOLDER_COMMON_PROGRAMS", sharedMenu);
  struct stat before;
  ASSERT_EQ(::stat(desktop.c_str(), &before), 0);
  // The install root is one the pass makes.
  fs::remove_all(folders_.installRoot);

  const struct {
    const char* name;
    std::string commonDesktop;
    bool prepared;
  } cases[] = {
      {"the user's desktop itself", desktop, false},
      {"the user's desktop by another name", folder_ / "desktop link", false},
      {"a folder in a home folder", home + "/Desktop", false},
      {"a folder that holds a home folder", folder_ / "homes", false},
      {"a folder in another account's home folder", folder_ / "others/player2/Desktop", false},
      {"a folder that holds another account's home folder", folder_ / "others", false},
      {"a folder every account shares", folder_ / "shared/Desktop", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironmentVariable commonDesktop("VELL_SHELL_FOLDER_COMMON_DESKTOP", c.commonDesktop);
    Testing::LogLines log;
    auto prepared = PrepareFolderSet(ResolvePermissionFolderSet(folders_), true, "", {},
                                     InstallRecords(folders_.dataRoot, ReadInstallFolderRecord), nullptr);
    ASSERT_TRUE(prepared.Succeeded()) << prepared.GetFailure().GetMessage();
    EXPECT_EQ(HasFolderPermissions(c.commonDesktop), c.prepared);
    EXPECT_EQ(Matching(log, "InstallPermissions: Folder '" + c.commonDesktop + "' is an account's own folder").size(),
              c.prepared ? 0u : 1u);
    EXPECT_TRUE(HasFolderPermissions(sharedMenu + "/Vell Games"));
    EXPECT_TRUE(HasFolderPermissions(folders_.installRoot));
    for (const std::string& own : {home, desktop}) {
      struct stat after;
      ASSERT_EQ(::stat(own.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before.st_mode) << own;
      EXPECT_EQ(after.st_gid, before.st_gid) << own;
    }
    EXPECT_FALSE(fs::exists(menu + "/Vell Games")) << "the user's menu folder is not made for the group";
  }

  // A menu folder that is not there is the system's to make, not the pass's: nothing is
  // made for the group in it.
  fs::remove_all(sharedMenu);
  Testing::LogLines log;
  auto prepared = PrepareFolderSet(ResolvePermissionFolderSet(folders_), true, "", {},
                                   InstallRecords(folders_.dataRoot, ReadInstallFolderRecord), nullptr);
  ASSERT_TRUE(prepared.Succeeded()) << prepared.GetFailure().GetMessage();
  EXPECT_FALSE(fs::exists(sharedMenu));
  EXPECT_EQ(Matching(log, "InstallPermissions: Folder '" + sharedMenu + "/Vell Games' is not made").size(), 1u);
}

// A pass changes the folders it makes and the install that this account's record names;
// any folder that stands already keeps its owner, group, mode and contents, whoever named
// it: the install root and a location chosen earlier, a folder another account's product
// settings file names (here the account's private folder beside the client), and a
// client folder no record names. A product folder that such a file names is never made.
TEST_F(InstallPermissionsTest, FoldersThatStandKeepTheirRightsUnlessTheRecordedInstallIsNamed) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "planting as another account needs root";
  const std::string games = folders_.installRoot;
  const std::string chosen = folder_ / "Chosen";
  const std::string secret = games + "/private";
  const std::string client = games + "/Vell Client";
  const std::string stray = games + "/Stray Client";
  for (const std::string& folder : {chosen, secret + "/data", client + "/data", stray}) fs::create_directories(folder);
  WriteWholeFile(secret + "/README.txt", "mine");
  WriteWholeFile(secret + "/data/level03.dat", "level");
  WriteWholeFile(client + "/data/a.bin", "a");
  ::chmod(secret.c_str(), 0700);
  ::chmod((client + "/data/a.bin").c_str(), 0640);
  Testing::RecordInstall(folders_.dataRoot, client);
  // A member of the shared group writes product settings files into the data root.
  ASSERT_TRUE(Testing::OpenToEveryAccount(folders_.dataRoot));
  const std::string dataRoot = folders_.dataRoot;
  ASSERT_EQ(Testing::RunAsStranger([&] {
              for (const auto& [name, folder] : {std::pair<std::string, std::string>{"demo.live", secret},
                                                 {"missing.live", games + "/Missing Game"}}) {
                if (::mkdir((dataRoot + "/" + name).c_str(), 0755) != 0) return 1;
                std::ofstream(dataRoot + "/" + name + "/" + name + ".product_settings.yaml")
                    << "product_install_full_path: \"" << folder << "\"\r\n";
              }
              return 0;
            }),
            0);
  struct Snapshot {
    std::string path;
    struct stat info;
  };
  auto snapshot = [](const std::vector<std::string>& roots) {
    std::vector<Snapshot> taken;
    for (const std::string& root : roots) {
      std::vector<std::string> paths = {root};
      for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(entry.path().string());
      for (const std::string& path : paths) {
        taken.push_back({path, {}});
        ::lstat(path.c_str(), &taken.back().info);
      }
    }
    return taken;
  };
  auto unchanged = [](const std::vector<Snapshot>& before, const std::vector<Snapshot>& after) {
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(after[i].path, before[i].path);
      EXPECT_EQ(after[i].info.st_mode, before[i].info.st_mode) << before[i].path;
      EXPECT_EQ(after[i].info.st_uid, before[i].info.st_uid) << before[i].path;
      EXPECT_EQ(after[i].info.st_gid, before[i].info.st_gid) << before[i].path;
    }
  };
  struct stat rootBefore, chosenBefore;
  ASSERT_EQ(::stat(games.c_str(), &rootBefore), 0);
  ASSERT_EQ(::stat(chosen.c_str(), &chosenBefore), 0);

  const struct {
    const char* name;
    std::string installFolder;
    bool prepared;
  } cases[] = {
      {"a client folder no record names", stray, false},
      {"the client folder the record names", client, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Snapshot> before = snapshot({secret, stray});
    PermissionFolderSet set = ResolvePermissionFolderSet(folders_);
    set.installFolder = c.installFolder;
    Testing::LogLines log;
    auto prepared =
        PrepareFolderSet(set, false, chosen, {}, InstallRecords(set.dataRoot, ReadInstallFolderRecord), nullptr);
    ASSERT_TRUE(prepared.Succeeded()) << prepared.GetFailure().GetMessage();
    unchanged(before, snapshot({secret, stray}));
    for (const std::string& kept : {secret, games, chosen}) {
      EXPECT_EQ(Matching(log, "InstallPermissions: Folder '" + kept + "' keeps its rights").size(), 1u) << kept;
    }
    EXPECT_FALSE(fs::exists(games + "/Missing Game"));
    EXPECT_EQ(HasFolderPermissions(client), c.prepared);
    EXPECT_EQ(HasFolderPermissions(client + "/data"), c.prepared);
    struct stat file;
    ASSERT_EQ(::stat((client + "/data/a.bin").c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, c.prepared ? 0660u : 0640u);
    struct stat root, location;
    ASSERT_EQ(::stat(games.c_str(), &root), 0);
    ASSERT_EQ(::stat(chosen.c_str(), &location), 0);
    EXPECT_EQ(root.st_mode, rootBefore.st_mode);
    EXPECT_EQ(root.st_gid, rootBefore.st_gid);
    EXPECT_EQ(location.st_mode, chosenBefore.st_mode);
    // Run as root, the pass takes the shortcut folders too: those the test names.
    EXPECT_TRUE(HasFolderPermissions(folder_ / "applications/Vell Games"));
  }
}

// On a fresh machine the program makes its data folder (at start-up, as root here) and
// derives the folders below it: a shared install gives those to the group, each folder
// itself, so that a second account of the group can write its settings, seal and database
// there, while the install's own files keep theirs. Where another account could have put
// the data folder there (a folder on the way that others may write without a sticky bit),
// it and what it holds keep their rights.
// A fresh shared install (its install root made by the pass, and so given to the group)
// shares the program's own data folders with the group, the client's metadata folder
// among them, so that every member writes the seal and the database. An install root that
// stands as root's own keeps its rights, and the client made in it is no group's to
// change: its metadata folder is left to the install, which keeps it its own (a record
// the group could write would prove nothing of a folder the group may not write).
TEST_F(InstallPermissionsTest, AFreshSharedInstallSharesTheProgramsOwnDataFolders) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "a second account needs root";
  struct group* users = ::getgrnam("users");
  if (users == nullptr) GTEST_SKIP() << "no group 'users' here";
  const gid_t shared = users->gr_gid;
  const std::string common = folder_ / "common";
  const std::string machine = common + "/Vell Games";
  const std::string client = folders_.installRoot + "/Vell Client";
  const std::string metadata = folders_.dataRoot + "/Vell Client";
  const struct {
    const char* name;
    mode_t commonMode;
    bool installRootStands;  // as root's own, 0755
    bool shared;             // the data folders are the group's
    int wrote;               // what the second account's writes end with (below)
  } cases[] = {
      {"a fresh machine", 0755, false, true, 0},
      {"a data folder where another account could have put it", 0777, false, false, 1},
      {"an install root of root's own", 0755, true, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(common);
    fs::remove_all(folders_.installRoot);
    fs::create_directories(folders_.dataRoot);
    ASSERT_EQ(::chmod(common.c_str(), c.commonMode), 0);
    if (c.installRootStands) fs::create_directories(folders_.installRoot);
    Testing::LogLines log;
    PermissionFolderSet set = ResolvePermissionFolderSet(folders_);
    set.installFolder = client;
    auto prepared =
        PrepareFolderSet(set, false, "", {}, InstallRecords(set.dataRoot, ReadInstallFolderRecord), nullptr);
    ASSERT_TRUE(prepared.Succeeded()) << prepared.GetFailure().GetMessage();
    EXPECT_EQ(HasFolderPermissions(machine), c.shared);
    EXPECT_EQ(HasFolderPermissions(folders_.dataRoot), c.shared);
    EXPECT_EQ(Matching(log, "InstallPermissions: Folder '" + machine + "' keeps its rights").size(), c.shared ? 0u : 1u);
    if (c.installRootStands) {
      EXPECT_FALSE(fs::exists(metadata)) << "the install makes it, as its own";
    } else {
      // The install writes its record into its metadata folder, this account's alone.
      WriteWholeFile(metadata + "/Vell Client.db", "the install's");
      ASSERT_EQ(::chmod((metadata + "/Vell Client.db").c_str(), 0644), 0);
    }
    // A second account of the group, after the install.
    const std::string product = folders_.dataRoot + "/demo.live";
    const int wrote = Testing::RunAsAccount(Testing::kStrangerId, shared, [&] {
      if (::mkdir(product.c_str(), 0775) != 0) return 1;
      std::ofstream(product + "/demo.live.product_settings.yaml") << "product_install_root: \"/games\"\r\n";
      const int seal = ::open((metadata + "/Vell Client.ok.new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (seal < 0) return 2;
      ::close(seal);
      return 0;
    });
    EXPECT_EQ(wrote, c.wrote);
    if (!c.installRootStands) {
      struct stat record {};
      ASSERT_EQ(::stat((metadata + "/Vell Client.db").c_str(), &record), 0);
      EXPECT_EQ(record.st_mode & 0777, 0644u) << "a file keeps its rights";
    }
  }
}

// A sticky folder keeps others from renaming out what is root's, not from renaming in, from
// a folder they may write elsewhere, a folder of root's that they may write. Where another
// account moved root's open folder, with the data folder inside, into a sticky folder of
// root's (the system saying that it may), the data folder keeps its rights; where the
// folder on the way is one that only root may write, the other account cannot move it
// (the system says so), and the data folder is given to the group.
TEST_F(InstallPermissionsTest, AFolderAnotherAccountRenamedIntoAStickyOneKeepsItsRights) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "a second account needs root";
  if (::getgrnam("users") == nullptr) GTEST_SKIP() << "no group 'users' here";
  const std::string common = folder_ / "common";
  const std::string machine = common + "/Vell Games";
  const std::string theirs = folder_ / "theirs";
  const struct {
    const char* name;
    mode_t machineMode;
    int moved;  // what the other account's rename of it ends with: 0 or the system's reason
    bool shared;
  } cases[] = {
      {"root's folder that others may write, renamed in by another account", 01777, 0, false},
      {"root's folder that others may not write", 0755, EACCES, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(common);
    fs::remove_all(theirs);
    ASSERT_TRUE(fs::create_directory(common));
    ASSERT_EQ(::chmod(common.c_str(), 01777), 0);
    ASSERT_TRUE(fs::create_directory(theirs));
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
    fs::create_directories(theirs + "/Vell Games/Metadata");
    ASSERT_EQ(::chmod((theirs + "/Vell Games").c_str(), c.machineMode), 0);
    const int moved = Testing::RunAsStranger(
        [&] { return ::rename((theirs + "/Vell Games").c_str(), machine.c_str()) == 0 ? 0 : errno; });
    ASSERT_EQ(moved, c.moved);
    if (moved != 0) fs::rename(theirs + "/Vell Games", machine);
    PermissionFolderSet set = ResolvePermissionFolderSet(folders_);
    set.installFolder = folders_.installRoot + "/Vell Client";
    auto prepared =
        PrepareFolderSet(set, false, "", {}, InstallRecords(set.dataRoot, ReadInstallFolderRecord), nullptr);
    ASSERT_TRUE(prepared.Succeeded()) << prepared.GetFailure().GetMessage();
    EXPECT_EQ(HasFolderPermissions(folders_.dataRoot), c.shared);
  }
}

// A folder made at the number of the recorded client's removed folder is the recorded
// install only where the file system tells it from the removed one: on an overlay, or
// wherever neither a birth time nor a generation is read, the record proves nothing, and
// the account's private folder that a member of the group renamed to the client's name
// keeps its owner, group and mode, though the pass runs as root.
TEST_F(InstallPermissionsTest, ARecordOfAFolderNumberAloneGivesNoFolderToTheGroup) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "planting as another account needs root";
  int ran = 0;
  for (const bool overlay : {true, false}) {
    SCOPED_TRACE(overlay ? "on an overlay" : "where no birth time or generation is read");
    std::optional<Testing::PrivateMounts> mounts;
    std::optional<ScopedFileOrigins> origins;
    Paths::Folders folders = folders_;
    const std::string base = folder_ / (overlay ? "overlay" : "plain");
    // Each case's own records: the grant of the one before gives its data folders to the
    // group, which would make the next one's record a shared install's.
    folders.dataRoot = folder_ / (overlay ? "common/Vell Games/Metadata" : "plain common/Vell Games/Metadata");
    if (overlay) {
      for (const char* made : {"lower", "upper", "work", "merged"}) fs::create_directories(base + "/" + made);
      mounts.emplace();
      // Where no overlay may be mounted, the other case stands for it.
      if (!mounts->Overlay(base + "/lower", base + "/upper", base + "/work", base + "/merged")) continue;
      folders.installRoot = base + "/merged/Vell Games";
    } else {
      origins.emplace();
      folders.installRoot = base + "/Vell Games";
    }
    folders.defaultInstallRoot = folders.installRoot;
    const std::string games = folders.installRoot;
    const std::string client = games + "/Vell Client";
    fs::create_directories(client + "/data");
    WriteWholeFile(client + "/data/a.bin", "a");
    Testing::RecordInstall(folders.dataRoot, client);
    // The install root is the group's to write.
    ASSERT_EQ(::chmod(games.c_str(), 0777), 0);
    ASSERT_TRUE(Testing::OpenToEveryAccount(folder_.Path().string()));
    // A member renames the client's folder away, and it goes.
    struct stat removed {};
    ASSERT_EQ(::stat(client.c_str(), &removed), 0);
    ASSERT_EQ(Testing::RunAsStranger([&] { return ::rename(client.c_str(), (client + " (old)").c_str()) == 0 ? 0 : 1; }),
              0);
    fs::remove_all(client + " (old)");
    // This account's private folders, until one takes the removed folder's number (the
    // others stay meanwhile, so that none takes the number of another one removed).
    std::string mine;
    std::vector<std::string> others;
    for (int attempt = 0; attempt < 2000 && mine.empty(); ++attempt) {
      const std::string made = games + "/Mine" + std::to_string(attempt);
      ASSERT_EQ(::mkdir(made.c_str(), 0755), 0);
      struct stat status {};
      ASSERT_EQ(::stat(made.c_str(), &status), 0);
      (status.st_dev == removed.st_dev && status.st_ino == removed.st_ino ? mine : others.emplace_back()) = made;
    }
    for (const std::string& other : others) fs::remove(other);
    if (mine.empty()) continue;  // the file system gave no folder the removed folder's number
    WriteWholeFile(mine + "/notes.txt", "mine");
    ASSERT_EQ(Testing::RunAsStranger([&] { return ::rename(mine.c_str(), client.c_str()) == 0 ? 0 : 1; }), 0);
    struct stat before {};
    ASSERT_EQ(::stat(client.c_str(), &before), 0);

    PermissionFolderSet set = ResolvePermissionFolderSet(folders);
    set.installFolder = client;
    Testing::LogLines log;
    auto prepared =
        PrepareFolderSet(set, false, "", {}, InstallRecords(set.dataRoot, ReadInstallFolderRecord), nullptr);
    ASSERT_TRUE(prepared.Succeeded()) << prepared.GetFailure().GetMessage();
    struct stat after {};
    ASSERT_EQ(::stat(client.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_FALSE(HasFolderPermissions(client));
    EXPECT_EQ(Matching(log, "InstallPermissions: Folder '" + client + "' keeps its rights").size(), 1u);
    EXPECT_EQ(Matching(log, "neither the file system nor the record tells it from a folder made later").size(), 1u);
    mounts.reset();
    ++ran;
  }
  if (ran == 0) GTEST_SKIP() << "no file system here gave a folder the removed folder's number";
}

TEST_F(InstallPermissionsTest, ProductFoldersComeOnlyFromSoundSettingsFilesInsideTheRoots) {
  struct Product {
    const char* name;
    const char* settings;  // null: no settings file
  };
  const std::string games = folders_.installRoot;
  const Product products[] = {
      {"full.live", "product_install_full_path: \"GAMES/Full\"\r\nproduct_install_root: \"GAMES\"\r\n"},
      {"root.live", "product_install_full_path: \"\"\r\nproduct_install_root: \"GAMES/Root\"\r\n"},
      {"none.live", "settings:\r\n    locale: \"en_US\"\r\n"},
      {"slash.live", "product_install_root: \"/\"\r\n"},
      {"etc.live", "product_install_full_path: \"/etc\"\r\n"},
      {"climb.live", "product_install_full_path: \"GAMES/../../../etc\"\r\n"},
      {"broken.live", "product_install_root: [\r\n"},
      {"empty.live", nullptr},
  };
  for (const Product& product : products) {
    const std::string folder = folders_.dataRoot + "/" + product.name;
    fs::create_directories(folder);
    if (product.settings == nullptr) continue;
    std::string text = product.settings;
    for (size_t at; (at = text.find("GAMES")) != std::string::npos;) text.replace(at, 5, games);
    WriteWholeFile(folder + "/" + product.name + ".product_settings.yaml", text);
  }
  // A planted link to a folder whose settings file would name a sound folder.
  const std::string planted = folder_ / "planted";
  fs::create_directories(planted);
  WriteWholeFile(planted + "/linked.live.product_settings.yaml", "product_install_root: \"" + games + "/Linked\"\r\n");
  fs::create_directory_symlink(planted, folders_.dataRoot + "/linked.live");

  Strings found = CollectProductInstallFolders(folders_.dataRoot, roots_);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (Strings{games + "/Full", games + "/Root"}));
  for (const char* warned : {"no product_install_full_path or product_install_root for", "is / (settings file:",
                             "Refusing folder '/etc'", "failed to deserialize"}) {
    EXPECT_EQ(Matching(log_, warned).size(), 1u) << warned;
  }
  EXPECT_EQ(Matching(log_, "not an absolute path of plain components").size(), 1u);

  // A data root not made yet (a first install) records nothing, and is no fault.
  fs::remove_all(folder_ / "common");
  EXPECT_TRUE(CollectProductInstallFolders(folders_.dataRoot, roots_).empty());
  EXPECT_EQ(Matching(log_, "InstallPermissions: Failed enumerating directory " + folders_.dataRoot).size(), 0u);
}

// The roots that grants and removals may use are those in the installing account's own
// key store; a record in the shared data folder and a store that others can write lend
// them nothing.
TEST(InstallRootRecordTest, OnlyTheAccountsOwnStoreRecordsRootsThatCount) {
  ScratchFolder folder;
  ScopedEnvironmentVariable user("VELL_REGISTRY_USER_FILE", folder / "registry/user");
  ScopedEnvironmentVariable machine("VELL_REGISTRY_MACHINE_FILE", folder / "registry/machine");
  ScopedEnvironmentVariable elevating("PKEXEC_UID", std::nullopt);
  const std::string dataRoot = folder / "common/Vell Games/Metadata";
  const std::string store = folder / (Permissions::IsElevated() ? "registry/machine" : "registry/user");
  const std::string chosen = folder / "Chosen";
  fs::create_directories(chosen);
  fs::create_directories(folder / "Later");
  fs::create_directories(dataRoot);
  Testing::LogLines log;

  ASSERT_TRUE(RecordInstallRoot(chosen).Succeeded());
  ASSERT_TRUE(RecordInstallRoot(chosen).Succeeded());  // kept once
  EXPECT_EQ(ReadOwnInstallRoots(), Strings{chosen});
  WriteWholeFile(dataRoot + "/VellClientInstallRoots.txt", chosen + "\n/\n" + (folder / "Planted") + "\n");
  EXPECT_EQ(ReadOwnInstallRoots(), Strings{chosen});

  // Made writable for others, the store is not read, and what it held is not carried
  // into the next record.
  fs::permissions(store, fs::perms(0664));
  EXPECT_TRUE(ReadOwnInstallRoots().empty());
  EXPECT_EQ(Matching(log, "another account can have written it").size(), 1u);
  ASSERT_TRUE(RecordInstallRoot(folder / "Later").Succeeded());
  fs::permissions(store, fs::perms(0644));
  EXPECT_EQ(ReadOwnInstallRoots(), Strings{folder / "Later"});
}

// The agent that pkexec made root for a user takes the roots that user recorded before
// asking for it, from a store that nobody but that user and root can have written.
TEST(InstallRootRecordTest, AProcessElevatedForAUserTakesThatUsersOwnRecord) {
  if (!Permissions::IsElevated()) GTEST_SKIP() << "only root acts for another user";
  ScratchFolder folder;
  ScopedEnvironmentVariable user("VELL_REGISTRY_USER_FILE", folder / "registry/user");
  ScopedEnvironmentVariable machine("VELL_REGISTRY_MACHINE_FILE", folder / "registry/machine");
  const std::string store = folder / "registry/user";
  const std::string chosen = folder / "Chosen";
  fs::create_directories(chosen);
  fs::create_directories(folder / "registry");
  ASSERT_EQ(Platform::KeyStore(store).CreateKey(kInstallRootsKey), 0u);
  ASSERT_EQ(Platform::KeyStore(store).SetValue(kInstallRootsKey, kInstallRootsValue, chosen + "\n"), 0u);
  const struct {
    const char* name;
    std::optional<std::string> elevating;
    uid_t owner;
    Strings expected;
  } cases[] = {
      {"the user who elevated it", "4321", 4321, {chosen}},
      {"root", "4321", 0, {chosen}},
      {"another user", "4321", 4322, {}},
      {"a user who did not elevate it", std::nullopt, 4321, {}},
  };
  for (const auto& c : cases) {
    ScopedEnvironmentVariable elevating("PKEXEC_UID", c.elevating);
    ASSERT_EQ(::chown(store.c_str(), c.owner, c.owner), 0);
    EXPECT_EQ(ReadOwnInstallRoots(), c.expected) << c.name;
  }
}

// A recorded root keeps the folder it named (what tells it from a folder made later at its
// number), and moves with it: the origin goes with the path, and the old path stays beside
// the new only when asked. Origins for no recorded root, that tell nothing, or whose line
// is not one are not taken.
TEST(InstallRootRecordTest, ARootsFolderIsRecordedAndMovesWithIt) {
  ScratchFolder folder;
  ScopedEnvironmentVariable user("VELL_REGISTRY_USER_FILE", folder / "registry/user");
  ScopedEnvironmentVariable machine("VELL_REGISTRY_MACHINE_FILE", folder / "registry/machine");
  ScopedEnvironmentVariable elevating("PKEXEC_UID", std::nullopt);
  const std::string store = folder / (Permissions::IsElevated() ? "registry/machine" : "registry/user");
  const std::string first = folder / "First";
  const std::string second = folder / "Second";
  for (const std::string& made : {first, second}) fs::create_directories(made);
  ASSERT_TRUE(RecordInstallRoot(first).Succeeded());
  ASSERT_TRUE(RecordInstallRoot(second).Succeeded());
  Platform::FileIdentity origin;
  ASSERT_EQ(Platform::GetResolvedIdentity(first, origin), 0u);
  if (!origin.TellsFromLaterFiles()) GTEST_SKIP() << "this file system tells no folder from a later one";
  auto recorded = [] {
    std::vector<std::pair<std::string, std::optional<Platform::FileIdentity>>> roots;
    for (const RecordedRoot& root : ReadOwnRecordedRoots()) roots.emplace_back(root.path, root.origin);
    return roots;
  };

  Platform::FileIdentity unknown = origin;
  unknown.birthTime.reset();
  unknown.generation.reset();
  EXPECT_TRUE(RecordInstallRootOrigin(folder / "Unrecorded", origin).Failed());
  EXPECT_TRUE(RecordInstallRootOrigin(second, unknown).Failed());
  ASSERT_TRUE(RecordInstallRootOrigin(first, origin).Succeeded());
  ASSERT_TRUE(RecordInstallRootOrigin(first, origin).Succeeded());  // kept once
  using Roots = std::vector<std::pair<std::string, std::optional<Platform::FileIdentity>>>;
  EXPECT_EQ(recorded(), (Roots{{first, origin}, {second, std::nullopt}}));

  // Lines that are not origins are passed over.
  std::string lines;
  ASSERT_EQ(Platform::KeyStore(store).QueryValue(kInstallRootsKey, kInstallRootOriginsValue, lines), 0u);
  for (const std::string& bad : {std::string("x 1 - - ") + second, std::string("1 2 - - ") + second,
                                 std::string("1 2 3 ") + second, std::string("1 2 3 4")}) {
    lines += bad + "\n";
  }
  ASSERT_EQ(Platform::KeyStore(store).SetValue(kInstallRootsKey, kInstallRootOriginsValue, lines), 0u);
  EXPECT_EQ(recorded(), (Roots{{first, origin}, {second, std::nullopt}}));

  const std::string moved = folder / "Moved";
  EXPECT_TRUE(MoveInstallRoot(folder / "Unrecorded", moved).Failed());
  EXPECT_TRUE(MoveInstallRoot(first, "relative/Moved").Failed());
  ASSERT_TRUE(MoveInstallRoot(first, moved).Succeeded());
  EXPECT_EQ(recorded(), (Roots{{second, std::nullopt}, {moved, origin}}));
  EXPECT_EQ(ReadOwnInstallRoots(), (Strings{second, moved}));
  ASSERT_TRUE(MoveInstallRoot(moved, first, true).Succeeded());
  EXPECT_EQ(recorded(), (Roots{{second, std::nullopt}, {moved, std::nullopt}, {first, origin}}));
}

// A root's folder is recorded with its file system's lasting identity, so that it is
// still that folder once a new mount gives the file system another device number (the
// identity made to change its device); a line of a program that recorded the device
// number alone reads as it did, compared by that number.
TEST(InstallRootRecordTest, ARootsFolderOutlastsANewDeviceNumberOfItsFileSystem) {
  ScratchFolder folder;
  ScopedEnvironmentVariable user("VELL_REGISTRY_USER_FILE", folder / "registry/user");
  ScopedEnvironmentVariable machine("VELL_REGISTRY_MACHINE_FILE", folder / "registry/machine");
  ScopedEnvironmentVariable elevating("PKEXEC_UID", std::nullopt);
  const std::string store = folder / (Permissions::IsElevated() ? "registry/machine" : "registry/user");
  const std::string root = folder / "Root";
  fs::create_directories(root);
  ASSERT_TRUE(RecordInstallRoot(root).Succeeded());
  Platform::FileIdentity origin;
  ASSERT_EQ(Platform::GetResolvedIdentity(root, origin), 0u);
  if (!origin.TellsFromLaterFiles()) GTEST_SKIP() << "this file system tells no folder from a later one";
  origin.fileSystem = 0xFEEDFACE12345678ull;
  Platform::FileIdentity remounted = origin;
  remounted.device += 1;
  using Match = Platform::FileIdentity::Match;
  const auto MatchOfRecorded = [&] {
    const std::vector<RecordedRoot> roots = ReadOwnRecordedRoots();
    EXPECT_EQ(roots.size(), 1u);
    return roots.size() == 1 && roots[0].origin ? std::optional<Match>(remounted.MatchRecord(*roots[0].origin))
                                                : std::nullopt;
  };
  ASSERT_TRUE(RecordInstallRootOrigin(root, origin).Succeeded());
  EXPECT_EQ(MatchOfRecorded(), Match::kThisFile);

  const std::string older = std::to_string(origin.device) + " " + std::to_string(origin.inode) + " " +
                            (origin.birthTime ? std::to_string(*origin.birthTime) : "-") + " " +
                            (origin.generation ? std::to_string(*origin.generation) : "-") + " " + root + "\n";
  ASSERT_EQ(Platform::KeyStore(store).SetValue(kInstallRootsKey, kInstallRootOriginsValue, older), 0u);
  EXPECT_EQ(MatchOfRecorded(), Match::kAnotherFile);
  remounted.device = origin.device;
  EXPECT_EQ(MatchOfRecorded(), Match::kThisFile);
}

}  // namespace
}  // namespace Vell::InstallPermissions
