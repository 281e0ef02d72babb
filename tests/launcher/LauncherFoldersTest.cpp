#include "launcher/LauncherFolders.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/Paths.h"
#include "base/platform/FileLockByPath.h"
#include "base/platform/ProgramFolders.h"
#include "binding/Yaml.h"
#include "launcher/FlowDecision.h"
#include "tests/base/ScratchFolder.h"
#include "tests/base/TestEnvironment.h"
#include "tests/launcher/LauncherTestSupport.h"
#include "tests/support/LogLines.h"
#include "tests/support/OtherAccount.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;
using Testing::ScopedEnvironmentVariable;

// The system's application-data folders, pointed into a scratch folder.
class LauncherFoldersTest : public ::testing::Test {
 protected:
  LauncherFoldersTest()
      : local_("VELL_SHELL_FOLDER_LOCAL_APPDATA", (scratch_.Path() / "local").string()),
        common_("VELL_SHELL_FOLDER_COMMON_APPDATA", (scratch_.Path() / "common").string()),
        drive_("SystemDrive", std::nullopt) {}

  std::string UserData() const { return (scratch_.Path() / "local" / "Vell Games").string(); }
  std::string CommonData() const { return (scratch_.Path() / "common" / "Vell Games").string(); }

  Testing::ScratchFolder scratch_;
  ScopedEnvironmentVariable local_;
  ScopedEnvironmentVariable common_;
  ScopedEnvironmentVariable drive_;
};

TEST_F(LauncherFoldersTest, FolderSetFromOptionsOverridesAndSuffix) {
  FolderOptions options;
  options.appRoot = "/games/Launcher Folder";
  auto plain = ConfigureFolders(options, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(plain.Succeeded()) << plain.GetFailure().GetMessage();
  const Paths::Folders& folders = plain.GetValue();
  EXPECT_EQ(folders.applicationRoot, "/games/Launcher Folder");
  EXPECT_EQ(folders.dataRoot, CommonData() + "/Metadata");
  EXPECT_EQ(folders.updateRoot, CommonData() + "/Metadata/Launcher Folder/Update");
  EXPECT_EQ(folders.userDataRoot, UserData() + "/Launcher Folder");
  EXPECT_EQ(folders.logRoot, UserData() + "/Launcher Folder/Logs");
  EXPECT_EQ(folders.configRoot, UserData() + "/Launcher Folder/Config");
  EXPECT_EQ(folders.installRoot, "/opt/Vell Games");
  EXPECT_EQ(folders.defaultInstallRoot, folders.installRoot);

  // A suffix follows the folder name everywhere it is used, but not in dataRoot.
  auto suffixed = ConfigureFolders(options, std::nullopt, std::nullopt, std::string("Partner"));
  ASSERT_TRUE(suffixed.Succeeded());
  EXPECT_EQ(suffixed.GetValue().dataRoot, folders.dataRoot);
  EXPECT_EQ(suffixed.GetValue().userDataRoot, UserData() + "/Launcher Folder (Partner)");
  EXPECT_EQ(suffixed.GetValue().configRoot, UserData() + "/Launcher Folder (Partner)/Config");
  EXPECT_EQ(suffixed.GetValue().updateRoot, CommonData() + "/Metadata/Launcher Folder (Partner)/Update");

  // Overrides: the folder name, the install root, the drive; --log-root alone moves only
  // the logs, --user-data-root moves the logs and the configuration with it.
  ScopedEnvironmentVariable drive("SystemDrive", std::string("D:"));
  options.logRoot = "/logs";
  auto named = ConfigureFolders(options, std::nullopt, std::string("Installer"), std::nullopt);
  ASSERT_TRUE(named.Succeeded());
  EXPECT_EQ(named.GetValue().userDataRoot, UserData() + "/Installer");
  EXPECT_EQ(named.GetValue().logRoot, "/logs");
  EXPECT_EQ(named.GetValue().configRoot, UserData() + "/Installer/Config");
  EXPECT_EQ(named.GetValue().installRoot, "D:/Vell Games");
  options.logRoot.reset();
  options.userDataRoot = "/user";
  options.dataRoot = "/data";
  options.updateRoot = "/update";
  auto moved = ConfigureFolders(options, std::string("/elsewhere"), std::nullopt, std::nullopt);
  ASSERT_TRUE(moved.Succeeded());
  EXPECT_EQ(moved.GetValue().userDataRoot, "/user");
  EXPECT_EQ(moved.GetValue().logRoot, "/user/Logs");
  EXPECT_EQ(moved.GetValue().configRoot, "/user/Config");
  EXPECT_EQ(moved.GetValue().dataRoot, "/data");
  EXPECT_EQ(moved.GetValue().updateRoot, "/update");
  EXPECT_EQ(moved.GetValue().installRoot, "/elsewhere");
  EXPECT_EQ(moved.GetValue().defaultInstallRoot, "/elsewhere");

  // A root as the application folder gives an empty folder name.
  options = FolderOptions();
  options.appRoot = "/";
  auto root = ConfigureFolders(options, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(root.Succeeded());
  EXPECT_EQ(root.GetValue().userDataRoot, UserData());
  EXPECT_EQ(root.GetValue().updateRoot, CommonData() + "/Metadata/Update");
}

TEST_F(LauncherFoldersTest, DefaultApplicationRootIsTheExecutablesFolder) {
  auto folders = ConfigureFolders(FolderOptions(), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(folders.Succeeded());
  std::string executable;
  Paths::GetExecutablePath(executable);
  const fs::path folder = fs::path(executable).parent_path();
  EXPECT_EQ(folders.GetValue().applicationRoot, folder.string());
  EXPECT_EQ(folders.GetValue().userDataRoot, UserData() + "/" + folder.filename().string());
}

TEST_F(LauncherFoldersTest, MissingSystemFoldersFail) {
  FolderOptions options;
  options.appRoot = "/app";
  {
    // Without a user folder the persistent folder has no fall-back either.
    ScopedEnvironmentVariable noLocal("VELL_SHELL_FOLDER_LOCAL_APPDATA", std::string());
    ScopedEnvironmentVariable noCommon("VELL_SHELL_FOLDER_COMMON_APPDATA", std::string());
    auto failed = ConfigureFolders(options, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(failed.Failed());
    EXPECT_STREQ(failed.GetFailure().GetMessage(), "Failed to get global application support path");
    EXPECT_EQ(failed.GetFailure().GetCode(), 0);
  }
  // --user-data-root given: the user folder is still asked for.
  ScopedEnvironmentVariable noLocal("VELL_SHELL_FOLDER_LOCAL_APPDATA", std::string());
  options.userDataRoot = "/user";
  auto failed = ConfigureFolders(options, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(failed.Failed());
  EXPECT_STREQ(failed.GetFailure().GetMessage(), "Failed to get application support path");
}

TEST_F(LauncherFoldersTest, LockProbeSeesAHeldLockAndLeavesNothingBehind) {
  Paths::Folders folders;
  folders.configRoot = (scratch_.Path() / "user" / "Config").string();
  EXPECT_FALSE(LockConfigDirectory(folders));
  EXPECT_TRUE(fs::is_empty(folders.configRoot));

  const std::string lockPath = folders.configRoot + "/lockfile";
  {
    auto held = FileLockAtPath::TryLockExclusive(lockPath.c_str());
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(LockConfigDirectory(folders));
    EXPECT_TRUE(fs::exists(lockPath));
    EXPECT_FALSE(fs::exists(lockPath + "_"));
  }

  // A probe waits while another launcher holds the probe mutex.
  auto mutex = FileLockAtPath::LockExclusive((lockPath + "_").c_str());
  auto probe = std::async(std::launch::async, [&] { return LockConfigDirectory(folders); });
  EXPECT_EQ(probe.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  mutex.reset();
  EXPECT_FALSE(probe.get());

  // A mutex that can never be opened (a folder in its place) ends no probe: it is moved
  // out of the way.
  fs::create_directory(lockPath + "_");
  EXPECT_FALSE(LockConfigDirectory(folders));
  for (const fs::path& moved : Testing::MovedAside(lockPath + "_")) fs::remove(moved);

  // A config folder that cannot be made counts as not held.
  Testing::WriteWholeFile((scratch_.Path() / "file").string(), "x");
  folders.configRoot = (scratch_.Path() / "file" / "Config").string();
  EXPECT_FALSE(LockConfigDirectory(folders));
}

// A launcher stuck in its probe (or any other process) may hold the probe mutex for
// good: a probe waits for it only so long, then looks at the configuration lock without
// it, and says so.
TEST_F(LauncherFoldersTest, AProbeMutexHeldElsewhereIsWaitedForOnlySoLong) {
  Paths::Folders folders;
  folders.configRoot = (scratch_.Path() / "user" / "Config").string();
  fs::create_directories(folders.configRoot);
  Testing::LockHolderProcess stuck(ConfigProbeMutexPath(folders), (scratch_.Path() / "holder.txt").string());
  ASSERT_TRUE(stuck.Holding());
  constexpr auto kWait = std::chrono::milliseconds(600);
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "the configuration lock is held" : "the configuration lock is free");
    std::unique_ptr<FileLock> configuration;
    if (held) configuration = FileLockAtPath::TryLockExclusive((folders.configRoot + "/lockfile").c_str());
    Testing::LogLines log;
    const auto start = std::chrono::steady_clock::now();
    auto probe = std::async(std::launch::async, [&folders, kWait] { return LockConfigDirectory(folders, kWait); });
    ASSERT_EQ(probe.wait_for(kWait + std::chrono::seconds(20)), std::future_status::ready) << "the probe waits on";
    EXPECT_GE(std::chrono::steady_clock::now() - start, kWait);
    EXPECT_EQ(probe.get(), held);
    EXPECT_TRUE(log.Contains("Another launcher holds the probe mutex " + ConfigProbeMutexPath(folders)));
    EXPECT_TRUE(log.Contains("; probing the configuration lock without it"));
  }
  EXPECT_TRUE(stuck.Holding());
}

// Nothing but a lock file belongs at the probe's two names: whatever else stands there
// (which nobody holds, and which no waiting would take away) is moved aside as it is, and
// the probe answers at once.
TEST_F(LauncherFoldersTest, StrayThingsAtTheProbesNamesAreMovedAside) {
  Paths::Folders folders;
  folders.configRoot = (scratch_.Path() / "user" / "Config").string();
  fs::create_directories(folders.configRoot);
  const std::string own = (scratch_.Path() / "own").string();
  Testing::WriteWholeFile(own, "the account's own");
  const struct {
    const char* what;
    std::function<void(const std::string&)> plant;
    fs::file_type type;
  } cases[] = {
      {"a pipe", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }, fs::file_type::fifo},
      {"a folder", [](const std::string& at) { fs::create_directories(at + "/inside"); }, fs::file_type::directory},
      {"a link to a file", [&own](const std::string& at) { fs::create_symlink(own, at); }, fs::file_type::symlink},
      {"a link that leads nowhere",
       [this](const std::string& at) { fs::create_symlink(scratch_.Path() / "nowhere", at); }, fs::file_type::symlink},
      {"a second name of a file", [&own](const std::string& at) { fs::create_hard_link(own, at); },
       fs::file_type::regular},
  };
  for (const char* name : {"lockfile_", "lockfile"}) {
    const std::string path = folders.configRoot + "/" + name;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " at " + name);
      c.plant(path);
      auto probe = std::async(std::launch::async, [&folders] { return LockConfigDirectory(folders, std::chrono::seconds(30)); });
      ASSERT_EQ(probe.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the probe waits";
      EXPECT_FALSE(probe.get()) << "nobody holds the configuration lock";
      const std::vector<fs::path> moved = Testing::MovedAside(path);
      ASSERT_EQ(moved.size(), 1u);
      EXPECT_EQ(fs::symlink_status(moved[0]).type(), c.type);
      fs::remove_all(moved[0]);
      EXPECT_TRUE(fs::is_empty(folders.configRoot));
    }
  }
  EXPECT_EQ(Testing::ReadWholeFile(own), "the account's own");
  EXPECT_FALSE(fs::exists(scratch_.Path() / "nowhere"));
}

// The configuration lock is the client's file, made with the client's own mode (under a
// umask of 077, readable by nobody else): a regular file there with one name is no stray
// thing, held or not, whoever may read it, and is never moved aside; one that is held,
// or that the probe may not even open, counts as held. Probed as another account, which
// root's rights would not let meet a refusal.
TEST_F(LauncherFoldersTest, TheClientsOwnLockFileIsNeverMovedAside) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "only root can act as other accounts";
  Paths::Folders folders;
  folders.configRoot = (scratch_.Path() / "user" / "Config").string();
  fs::create_directories(folders.configRoot);
  ASSERT_TRUE(Testing::OpenToEveryAccount(scratch_.Path().string()));
  // Not sticky: the probe could move whatever it took for stale.
  ASSERT_EQ(chmod(folders.configRoot.c_str(), 0777), 0);
  const std::string lockPath = folders.configRoot + "/lockfile";
  const struct {
    const char* what;
    bool prober;  // the probing account's own file; else another account's
    bool held;
    bool seenHeld;
  } cases[] = {
      {"another account's, held", false, true, true},
      {"another account's, which nobody holds", false, false, true},
      {"the account's own, held by another process", true, true, true},
      {"the account's own, which nobody holds", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto MakeLockFile = [&lockPath] {
      const int fd = open(lockPath.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      return fd >= 0 && close(fd) == 0 ? 0 : 1;
    };
    ASSERT_EQ(c.prober ? Testing::RunAsStranger(MakeLockFile) : MakeLockFile(), 0);
    ASSERT_EQ(chmod(lockPath.c_str(), 0600), 0);
    struct stat made;
    ASSERT_EQ(lstat(lockPath.c_str(), &made), 0);
    std::unique_ptr<FileLock> holder;
    if (c.held) {
      holder = FileLockAtPath::TryLockExclusive(lockPath.c_str());
      ASSERT_NE(holder, nullptr);
    }
    const int answer = Testing::RunAsStranger(
        [&folders] { return LockConfigDirectory(folders, std::chrono::seconds(1)) ? 1 : 0; });
    EXPECT_EQ(answer, c.seenHeld ? 1 : 0);
    EXPECT_TRUE(Testing::MovedAside(lockPath).empty());
    struct stat now;
    if (c.seenHeld) {
      ASSERT_EQ(lstat(lockPath.c_str(), &now), 0) << "the lock file is gone";
      EXPECT_EQ(now.st_ino, made.st_ino);
      EXPECT_EQ(now.st_mode, made.st_mode);
    }
    holder.reset();
    for (const fs::path& entry : fs::directory_iterator(folders.configRoot)) fs::remove_all(entry);
  }
}

TEST_F(LauncherFoldersTest, LocalSettingsFromTheConfigFolder) {
  Paths::Folders folders;
  folders.userDataRoot = (scratch_.Path() / "user").string();
  BindingProperty settings;
  auto missing = LoadLocalSettings(settings, folders);
  ASSERT_TRUE(missing.Failed());
  EXPECT_STREQ(missing.GetFailure().GetMessage(), "Local settings not configured");

  settings["app"]["local_settings_file"] = "VellClientSettings.yaml";
  EXPECT_TRUE(LoadLocalSettings(settings, folders).Failed());

  fs::create_directories(folders.userDataRoot + "/Config");
  const std::string file = folders.userDataRoot + "/Config/VellClientSettings.yaml";
  Testing::WriteWholeFile(file, "install:\n  region: EU\n");
  std::string path;
  auto loaded = LoadLocalSettings(settings, folders, &path);
  ASSERT_TRUE(loaded.Succeeded()) << loaded.GetFailure().GetMessage();
  EXPECT_EQ(path, file);
  EXPECT_EQ(*loaded.GetValue().Find("install").Find("region").GetString(nullptr), "EU");

  Testing::WriteWholeFile(file, "install: [unclosed\n");
  auto broken = LoadLocalSettings(settings, folders);
  ASSERT_TRUE(broken.Failed());
  EXPECT_NE(std::string(broken.GetFailure().GetMessage()), "");
}

// A drive named with a trailing '/' or a doubled one gives the install root the system
// reads it as, so that the install's records and the client's path name the folder as
// the user's later commands do.
TEST_F(LauncherFoldersTest, ADriveWithDoubledOrTrailingSlashesNamesItsFolderAsTheSystemReadsIt) {
  const struct {
    const char* drive;
    const char* root;
  } cases[] = {
      {"/home/p/games/", "/home/p/games/Vell Games"}, {"/home/p/games//", "/home/p/games/Vell Games"},
      {"/home//p///games", "/home/p/games/Vell Games"}, {"//home/p", "/home/p/Vell Games"},
      {"/", "/Vell Games"},                             {"//", "/Vell Games"},
  };
  FolderOptions options;
  options.appRoot = "/games/Launcher Folder";
  for (const auto& c : cases) {
    ScopedEnvironmentVariable drive("SystemDrive", std::string(c.drive));
    auto folders = ConfigureFolders(options, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(folders.Succeeded()) << c.drive << ": " << folders.GetFailure().GetMessage();
    EXPECT_EQ(folders->installRoot, c.root) << c.drive;
  }
}

TEST_F(LauncherFoldersTest, InstallIsDecidedByTheComponentAndTheUninstallOptions) {
  const std::string present = (scratch_.Path() / "Corvane.so").string();
  Testing::WriteWholeFile(present, "x");
  const std::string absent = (scratch_.Path() / "missing" / "Corvane.so").string();
  const Arguments uninstall = {"--uninstall-product=gallant_reach", "--uninstall-patchline=live"};
  struct Case {
    std::string component;
    Arguments arguments;
    bool install;
  };
  const Case cases[] = {
      {absent, {}, true},
      {present, {}, false},
      {absent, uninstall, false},
      {absent, {"--uninstall-product=gallant_reach"}, true},
      {absent, {"--uninstall-product=gallant_reach", "--uninstall-patchline"}, true},
      {present, uninstall, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldInstall(c.component, ParseStartUpOptions(c.arguments)), c.install) << c.component;
  }
  EXPECT_TRUE(HasUninstallArgs(uninstall));
  EXPECT_FALSE(HasUninstallArgs({"--uninstall-product=a", "--uninstall-patchline"}));
}

}  // namespace
}  // namespace Vell
