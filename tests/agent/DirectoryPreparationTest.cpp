// Directory preparation as the agent does it: only canonical paths without links below
// the roots the agent derives from its folder set and its account's own key store are
// prepared; every other path, whatever the shared data folder names, fails on its own and
// changes nothing, and roots of the file system are passed over.
#include "agent/DirectoryPreparation.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/platform/Folder.h"
#include "base/platform/FolderPermissions.h"
#include "base/platform/KeyStore.h"
#include "products/InstallPermissions.h"
#include "tests/base/TestEnvironment.h"
#include "tests/products/InstallRecord.h"
#include "tests/support/AccountList.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;

class DirectoryPreparationTest : public testing::Test {
 protected:
  DirectoryPreparationTest() {
    folders_.dataRoot = folder_.Path("machine/data");
    folders_.installRoot = folder_.Path("games");
    folders_.defaultInstallRoot = folders_.installRoot;
    fs::create_directories(folders_.dataRoot);
    fs::create_directories(folder_.Path("outside"));
    fs::create_directory_symlink(folder_.Path("outside"), folder_.Path("machine/link"));
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "granting the shared group access needs root";
  }

  // A product settings file below the data root that records `folder`.
  void RecordProduct(const std::string& name, const std::string& folder) {
    fs::create_directories(folders_.dataRoot + "/" + name);
    std::ofstream(folders_.dataRoot + "/" + name + "/" + name + ".product_settings.yaml")
        << "product_install_full_path: \"" << folder << "\"\r\n";
  }

  Testing::ScopedTemporaryFolder folder_{"agent-prepare"};
  // The accounts are the test's: this one's home lies here, another one's below a root
  // of the agent's.
  Testing::ScopedAccountList accounts_{folder_.Path("accounts"), folder_.Path("home"),
                                       {folder_.Path("machine/homes/player2")}};
  Testing::ScopedEnvironmentVariable userStore_{"VELL_REGISTRY_USER_FILE", folder_.Path("registry/user")};
  Testing::ScopedEnvironmentVariable machineStore_{"VELL_REGISTRY_MACHINE_FILE", folder_.Path("registry/machine")};
  Paths::Folders folders_;
};

TEST_F(DirectoryPreparationTest, PathsBelowTheAgentsRootsArePreparedAndRootsPassedOver) {
  RecordProduct("gallant_reach.live", folders_.installRoot + "/Gallant Reach");
  const std::vector<std::string> paths = {
      "/",
      folder_.Path("machine/data/new/deep"),
      folders_.installRoot,
      folders_.installRoot + "/Gallant Reach/Game",
  };
  Testing::LogLines log;
  auto prepared = PrepareDirectories(paths, AgentPreparationRoots(folders_), folders_);
  ASSERT_TRUE(prepared.Succeeded()) << prepared.GetFailure().GetMessage();
  for (size_t i = 1; i < paths.size(); ++i) EXPECT_TRUE(HasFolderPermissions(paths[i])) << paths[i];
  EXPECT_TRUE(log.Contains("Not preparing root directory /"));
  EXPECT_TRUE(log.Contains("Preparing directory " + paths[1]));
  EXPECT_TRUE(PrepareDirectories({}, AgentPreparationRoots(folders_), folders_).Succeeded());
}

TEST_F(DirectoryPreparationTest, EveryOtherPathFailsOnItsOwnAndChangesNothing) {
  const std::string good = folder_.Path("machine/good");
  const std::vector<std::string> refused = {
      folder_.Path("outside/x"),           // below no root
      folder_.Path("machine/link/x"),      // through a link
      folder_.Path("machine/./x"),         // not canonical
      folder_.Path("machine//x"),
      folder_.Path("machine/x/"),
      folder_.Path("machine/a/../b"),
      folder_.Path("machine\\x"),
      "machine/x",                         // relative
      folder_.Path("machine") + "/data/../../outside",
  };
  std::vector<std::string> paths = refused;
  paths.insert(paths.begin() + 3, good);
  Testing::LogLines log;
  auto prepared = PrepareDirectories(paths, AgentPreparationRoots(folders_), folders_);
  ASSERT_TRUE(prepared.Failed());
  // The failure names each folder and why.
  const std::string message = prepared.GetFailure().GetMessage();
  EXPECT_TRUE(message.starts_with("Failed preparing " + std::to_string(refused.size()) + " directories: ")) << message;
  for (const std::string& path : refused) {
    EXPECT_NE(message.find("Failed preparing directory " + path + ": Refusing folder '"), std::string::npos) << path;
  }
  EXPECT_TRUE(HasFolderPermissions(good)) << "the good path is prepared all the same";
  EXPECT_TRUE(fs::is_empty(folder_.Path("outside")));
  for (const char* made : {"machine/x", "machine/a", "machine/b", "machine\\x"}) {
    EXPECT_FALSE(fs::exists(folder_.Path(made))) << made;
  }
  EXPECT_TRUE(log.Contains("Failed preparing directory " + refused[1]));

  // A settings file that records a root or a link widens nothing.
  RecordProduct("a.live", "/");
  RecordProduct("b.live", folder_.Path("machine/link"));
  EXPECT_TRUE(PrepareDirectories({folder_.Path("outside/y")}, AgentPreparationRoots(folders_), folders_).Failed());
  EXPECT_TRUE(fs::is_empty(folder_.Path("outside")));
}

// Any member of the shared group may write the data root's files: a root named there,
// or a product folder a settings file records outside every root, widens nothing.
TEST_F(DirectoryPreparationTest, RootsNamedInFilesTheSharedGroupMayWriteAreRefused) {
  const std::string planted = folder_.Path("planted");
  const std::string custom = folder_.Path("custom/Gallant Reach");
  fs::create_directories(planted);
  std::ofstream(folders_.dataRoot + "/VellClientInstallRoots.txt") << planted << "\n";
  RecordProduct("gallant_reach.live", custom);
  RecordProduct("other.live", folders_.installRoot + "/Other");
  Testing::LogLines log;

  const std::vector<std::string> refused = {planted + "/Vell Client", custom, custom + "/Game"};
  std::vector<std::string> paths = refused;
  paths.push_back(folders_.installRoot + "/Other");
  auto prepared = PrepareDirectories(paths, AgentPreparationRoots(folders_), folders_);
  ASSERT_TRUE(prepared.Failed());
  EXPECT_TRUE(std::string(prepared.GetFailure().GetMessage()).starts_with("Failed preparing 3 directories: "));
  EXPECT_TRUE(fs::is_empty(planted));
  EXPECT_FALSE(fs::exists(custom));
  for (const std::string& path : refused) {
    EXPECT_TRUE(log.Contains("Refusing folder '" + path + "': it lies outside the install folders")) << path;
  }
  // A product folder below a root of the agent's own is prepared as before.
  EXPECT_TRUE(HasFolderPermissions(folders_.installRoot + "/Other"));
}

TEST_F(DirectoryPreparationTest, AnInstallLocationTheInstallerRecordedBecomesARoot) {
  const std::string chosen = folder_.Path("elsewhere/Vell Games");
  EXPECT_TRUE(PrepareDirectories({chosen + "/Vell Client"}, AgentPreparationRoots(folders_), folders_).Failed());
  EXPECT_FALSE(fs::exists(chosen));

  ASSERT_TRUE(InstallPermissions::RecordInstallRoot(chosen).Succeeded());
  ASSERT_TRUE(InstallPermissions::RecordInstallRoot(chosen).Succeeded());  // kept once
  auto prepared = PrepareDirectories({chosen + "/Vell Client"}, AgentPreparationRoots(folders_), folders_);
  ASSERT_TRUE(prepared.Succeeded()) << prepared.GetFailure().GetMessage();
  EXPECT_TRUE(HasFolderPermissions(chosen + "/Vell Client"));

  // Nothing that the allow-list refuses is recorded, and a line written there by hand
  // that it refuses widens nothing.
  EXPECT_TRUE(InstallPermissions::RecordInstallRoot("/").Failed());
  EXPECT_TRUE(InstallPermissions::RecordInstallRoot(folder_.Path("machine/link")).Failed());
  EXPECT_TRUE(InstallPermissions::RecordInstallRoot("relative/games").Failed());
  const std::string store = folder_.Path(Permissions::IsElevated() ? "registry/machine" : "registry/user");
  ASSERT_EQ(Platform::KeyStore(store).SetValue(InstallPermissions::kInstallRootsKey,
                                               InstallPermissions::kInstallRootsValue,
                                               chosen + "\n" + folder_.Path("machine/link") + "\n/\n"),
            0u);
  EXPECT_TRUE(PrepareDirectories({folder_.Path("outside/y")}, AgentPreparationRoots(folders_), folders_).Failed());
  EXPECT_TRUE(fs::is_empty(folder_.Path("outside")));
}

// The agent runs as root for whoever asks: an account's own folder is never given to
// the shared group, though it lies below a root the agent takes (a "common" desktop that
// is the user's own, an install location recorded in a home folder), while a shortcut
// folder that every account shares is prepared.
TEST_F(DirectoryPreparationTest, AnAccountsOwnFolderIsNeverPreparedWhateverRootHoldsIt) {
  const std::string home = folder_.Path("home");
  const std::string desktop = folder_.Path("desktop");
  const std::string sharedMenu = folder_.Path("shared/applications");
  fs::create_directories(home + "/Games");
  fs::create_directories(desktop);
  Testing::ScopedEnvironmentVariable homeVariable("HOME", home);
  Testing::ScopedEnvironmentVariable userDesktop("VELL_SHELL_FOLDER_USER_DESKTOP", desktop);
  Testing::ScopedEnvironmentVariable commonDesktop("VELL_SHELL_FOLDER_COMMON_DESKTOP", desktop);
  Testing::ScopedEnvironmentVariable userPrograms("VELL_SHELL_FOLDER_USER_PROGRAMS", home + "/applications");
  Testing::ScopedEnvironmentVariable commonPrograms("VELL_SHELL_FOLDER_COMMON_PROGRAMS", sharedMenu);
  Testing::ScopedEnvironmentVariable local("VELL_SHELL_FOLDER_LOCAL_APPDATA", home + "/data");
  ASSERT_TRUE(InstallPermissions::RecordInstallRoot(home + "/Games").Succeeded());
  Testing::LogLines log;

  const std::vector<std::string> own = {desktop, home + "/Games/Vell Client", home + "/applications/Vell Games",
                                        folder_.Path("machine/homes/player2/Vell Client")};
  std::vector<std::string> paths = own;
  paths.push_back(sharedMenu + "/Vell Games");
  auto prepared = PrepareDirectories(paths, AgentPreparationRoots(folders_), folders_);
  ASSERT_TRUE(prepared.Failed());
  EXPECT_TRUE(std::string(prepared.GetFailure().GetMessage()).starts_with("Failed preparing 4 directories: "));
  for (const std::string& path : own) {
    EXPECT_FALSE(HasFolderPermissions(path)) << path;
    EXPECT_TRUE(log.Contains("Refusing folder '" + path + "': it is, lies in or holds")) << path;
  }
  EXPECT_FALSE(fs::exists(home + "/Games/Vell Client"));
  EXPECT_FALSE(fs::exists(folder_.Path("machine/homes")));
  EXPECT_TRUE(HasFolderPermissions(sharedMenu + "/Vell Games"));
}

// Identities read as where nothing tells a folder from a later one at its number, for the
// object's life.
struct ScopedFileOrigins {
  ScopedFileOrigins() { Platform::UseFileOriginsForTesting(false); }
  ~ScopedFileOrigins() { Platform::UseFileOriginsForTesting(true); }
  ScopedFileOrigins(const ScopedFileOrigins&) = delete;
  ScopedFileOrigins& operator=(const ScopedFileOrigins&) = delete;
};

// The agent changes the folders it makes and the install a record of its account names,
// where the record tells that folder from one made later at its number; a folder that
// stands below its roots otherwise keeps its rights, whoever asks for it. Below the
// install, what others who may write there could not have removed keeps its rights too.
TEST_F(DirectoryPreparationTest, AFolderThatStandsIsPreparedOnlyAsTheRecordedInstall) {
  const struct group* users = ::getgrnam("users");
  if (users == nullptr) GTEST_SKIP() << "no group 'users' here";
  const std::string client = folders_.installRoot + "/Vell Client";
  const std::string other = folders_.installRoot + "/private";
  fs::create_directories(client);
  fs::create_directories(other);
  fs::permissions(other, fs::perms(0700));
  Testing::RecordInstall(folders_.dataRoot, client);
  {
    ScopedFileOrigins none;
    Testing::LogLines log;
    auto prepared = PrepareDirectories({client}, AgentPreparationRoots(folders_), folders_);
    ASSERT_TRUE(prepared.Succeeded()) << prepared.GetFailure().GetMessage();
    EXPECT_FALSE(HasFolderPermissions(client)) << "a record of a number alone proves nothing";
    EXPECT_TRUE(log.Contains("Folder " + client + " keeps its rights"));
  }
  Testing::LogLines log;
  auto prepared = PrepareDirectories({client, other}, AgentPreparationRoots(folders_), folders_);
  ASSERT_TRUE(prepared.Succeeded()) << prepared.GetFailure().GetMessage();
  EXPECT_TRUE(HasFolderPermissions(client));
  EXPECT_EQ(fs::status(other).permissions(), fs::perms(0700));
  EXPECT_TRUE(log.Contains("Folder " + other + " keeps its rights")) << "named, with what the user can do";

  // A member of the group moved a folder of the group's, which holds the account's private
  // folder, into the shared install.
  const std::string mods = client + "/mods";
  fs::create_directories(mods + "/private");
  std::ofstream(mods + "/private/notes.txt") << "mine";
  ASSERT_EQ(::chown(mods.c_str(), 0, users->gr_gid), 0);
  ASSERT_EQ(::chmod(mods.c_str(), 02775), 0);
  ASSERT_EQ(::chmod((mods + "/private").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((mods + "/private/notes.txt").c_str(), 0600), 0);
  prepared = PrepareDirectories({client}, AgentPreparationRoots(folders_), folders_);
  ASSERT_TRUE(prepared.Succeeded()) << prepared.GetFailure().GetMessage();
  EXPECT_EQ(fs::status(mods + "/private").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(mods + "/private/notes.txt").permissions(), fs::perms(0600));
  EXPECT_TRUE(log.Contains("Not changing the rights of " + mods + "/private"));
}

// An account other than root hands the agent the program's own data folders that it may
// not change itself, the deepest first, as the installer lists them. The agent shares
// each folder itself, not what it holds, where it is root's and nobody else could have
// changed it or a folder on the way; where another account could have put it there, it
// keeps its rights.
TEST_F(DirectoryPreparationTest, TheProgramsOwnDataFoldersAreSharedWhereOnlyRootCouldHaveChangedThem) {
  const std::string machine = folder_.Path("common/Vell Games");
  folders_.dataRoot = machine + "/Metadata";
  const std::string metadata = folders_.dataRoot + "/Vell Client";
  fs::create_directories(metadata);
  std::ofstream(metadata + "/Vell Client.db") << "the install's";
  fs::permissions(metadata + "/Vell Client.db", fs::perms(0644));
  const std::vector<std::string> derived = {metadata, folders_.dataRoot, machine};
  const struct {
    const char* name;
    fs::perms aboveMode;  // of the folder that holds the machine folder
    bool shared;
  } cases[] = {
      {"a folder on the way that others may write", fs::perms(0777), false},
      {"only root could have changed them", fs::perms(0700), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(folder_.Path(), c.aboveMode);
    Testing::LogLines log;
    auto prepared = PrepareDirectories(derived, AgentPreparationRoots(folders_), folders_);
    ASSERT_TRUE(prepared.Succeeded()) << prepared.GetFailure().GetMessage();
    for (const std::string& folder : derived) {
      EXPECT_EQ(HasFolderPermissions(folder), c.shared) << folder;
      EXPECT_EQ(log.Contains("Folder " + folder + " keeps its rights"), !c.shared) << folder;
    }
    EXPECT_EQ(fs::status(metadata + "/Vell Client.db").permissions(), fs::perms(0644)) << "a file keeps its rights";
  }
}

}  // namespace
}  // namespace Vell
