// The permission repair: of the folder that holds the data folder, the install root, the
// shared shortcut folders, the recorded products and the client's own folder, those it
// makes, the client install that this account's patch database records and the program's
// own data folders that nobody else could have changed are prepared; a folder that stands
// otherwise keeps its rights, a product folder that the shared data folder names is never
// made, nor is an account's own folder prepared, and a process that may grant everything
// itself starts no agent.
#include "launcher/PermissionRepair.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/platform/FolderPermissions.h"
#include "products/InstallPermissions.h"
#include "tests/base/ScratchFolder.h"
#include "tests/base/TestEnvironment.h"
#include "tests/products/InstallRecord.h"
#include "tests/support/AccountList.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;

TEST(PermissionRepairTest, TheFoldersItMakesAndTheRecordedClientArePrepared) {
  if (geteuid() != 0) GTEST_SKIP() << "granting the shared group access needs root";
  Testing::ScratchFolder folder;
  Testing::ScopedEnvironmentVariable userStore("VELL_REGISTRY_USER_FILE", (folder.Path() / "registry/user").string());
  Testing::ScopedEnvironmentVariable machineStore("VELL_REGISTRY_MACHINE_FILE",
                                                  (folder.Path() / "registry/machine").string());
  // The accounts are the test's: this one's home lies here, another one's inside a
  // recorded install root.
  const fs::path otherHome = folder.Path() / "chosen/Homes/player2";
  Testing::ScopedAccountList accounts((folder.Path() / "accounts").string(), (folder.Path() / "user").string(),
                                      {otherHome.string()});
  // Run as root, the repair takes the shortcut folders too: every one lies here. The
  // common desktop is the user's own, as on this system; the common menu is shared.
  const fs::path desktop = folder.Path() / "user/Desktop";
  const fs::path userMenu = folder.Path() / "user/applications";
  const fs::path commonMenu = folder.Path() / "common/applications";
  fs::create_directories(desktop);
  fs::create_directories(commonMenu);
  Testing::ScopedEnvironmentVariable userDesktop("VELL_SHELL_FOLDER_USER_DESKTOP", desktop.string());
  Testing::ScopedEnvironmentVariable commonDesktop("VELL_SHELL_FOLDER_COMMON_DESKTOP", desktop.string());
  Testing::ScopedEnvironmentVariable userPrograms("VELL_SHELL_FOLDER_USER_PROGRAMS", userMenu.string());
  Testing::ScopedEnvironmentVariable commonPrograms("VELL_SHELL_FOLDER_COMMON_PROGRAMS", commonMenu.string());
  Testing::ScopedEnvironmentVariable local("VELL_SHELL_FOLDER_LOCAL_APPDATA", (folder.Path() / "user/data").string());
  LauncherContext arguments;
  arguments.folders.dataRoot = (folder.Path() / "machine/data").string();
  arguments.folders.installRoot = (folder.Path() / "games").string();
  arguments.folders.defaultInstallRoot = arguments.folders.installRoot;
  auto record = [&](const std::string& name, const fs::path& productFolder) {
    fs::create_directories(arguments.folders.dataRoot + "/" + name);
    std::ofstream(arguments.folders.dataRoot + "/" + name + "/" + name + ".product_settings.yaml")
        << "product_install_root: \"" << productFolder.string() << "\"\r\n";
  };
  record("gallant_reach.live", folder.Path() / "games/Gallant Reach");
  record("other.live", folder.Path() / "elsewhere/Other");
  fs::create_directories(folder.Path() / "chosen");
  ASSERT_TRUE(InstallPermissions::RecordInstallRoot((folder.Path() / "chosen").string()).Succeeded());
  record("chosen.live", folder.Path() / "chosen/Chosen Game");
  record("homed.live", otherHome / "Homed Game");
  fs::create_directories(folder.Path() / "planted");
  std::ofstream(arguments.folders.dataRoot + "/VellClientInstallRoots.txt") << (folder.Path() / "planted").string() << "\n";
  record("planted.live", folder.Path() / "planted/Planted");
  // The client runs from a folder in the recorded install root, which its database records.
  const fs::path client = folder.Path() / "chosen/Vell Client";
  fs::create_directories(client);
  Testing::RecordInstall(arguments.folders.dataRoot, client.string());
  arguments.folders.applicationRoot = client.string();

  // No agent: this process grants everything itself.
  auto repaired = RepairPermissions(arguments, FlowServices());
  ASSERT_TRUE(repaired.Succeeded()) << repaired.GetFailure().GetMessage();
  // The program's own data folders, which nobody else could have changed, are shared,
  // each itself: the files in them keep their rights.
  for (const fs::path& data : {folder.Path() / "machine", folder.Path() / "machine/data",
                               folder.Path() / "machine/data/Vell Client"}) {
    EXPECT_TRUE(HasFolderPermissions(data.string())) << data;
  }
  struct stat database {};
  ASSERT_EQ(::stat((folder.Path() / "machine/data/Vell Client/Vell Client.db").c_str(), &database), 0);
  EXPECT_EQ(database.st_mode & 020, 0u) << "the install's record stays this account's alone to write";
  EXPECT_TRUE(HasFolderPermissions(arguments.folders.installRoot));
  EXPECT_TRUE(HasFolderPermissions(client.string()));
  EXPECT_FALSE(HasFolderPermissions((folder.Path() / "chosen").string())) << "it stood already";
  EXPECT_FALSE(fs::exists(folder.Path() / "games/Gallant Reach"));
  EXPECT_FALSE(fs::exists(folder.Path() / "chosen/Chosen Game"));
  EXPECT_FALSE(fs::exists(folder.Path() / "elsewhere/Other"));
  EXPECT_FALSE(fs::exists(otherHome)) << "another account's home is no place for the group";
  EXPECT_FALSE(fs::exists(folder.Path() / "planted/Planted"));
  EXPECT_TRUE(HasFolderPermissions((commonMenu / "Vell Games").string()));
  EXPECT_FALSE(HasFolderPermissions(desktop.string())) << "the user's own desktop keeps its rights";
  EXPECT_FALSE(fs::exists(userMenu));
}

}  // namespace
}  // namespace Vell
