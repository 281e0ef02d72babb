// The self-update's parts in this process, against releases served by nginx: the patch
// run and the metadata it seals, the installation's verification, the check that
// decides whether to update, the executable kept aside and replaced whole, and the
// installer's install.
#include "launcher/SelfUpdate.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/CancellationToken.h"
#include "base/platform/ErrorText.h"
#include "launcher/ClientInstall.h"
#include "launcher/FailureLine.h"
#include "launcher/InstallMetadata.h"
#include "launcher/LauncherInstallVerification.h"
#include "launcher/LauncherResult.h"
#include "launcher/LauncherRun.h"
#include "launcher/LauncherWindow.h"
#include "launcher/StartUp.h"
#include "logging/Log.h"
#include "patching/formats/PatchDatabase.h"
#include "patching/progress/PatchErrors.h"
#include "products/MachineSettings.h"
#include "tests/base/LoopFileSystem.h"
#include "tests/base/PrivateMounts.h"
#include "tests/base/ScratchFolder.h"
#include "tests/base/TestEnvironment.h"
#include "tests/launcher/LauncherReleases.h"
#include "tests/launcher/LauncherTestSupport.h"
#include "tests/support/LogLines.h"
#include "tests/support/NameExchange.h"
#include "tests/support/NginxServer.h"
#include "tests/support/OtherAccount.h"
#include "tests/support/ScriptedHttpServer.h"
#include "ui/ErrorScreen.h"
#include "ui/LauncherScreens.h"
#include "ui/Localization.h"
#include "ui/NativeResourceManager.h"
#include "ui/NativeScreenManager.h"
#include "ui/ProgressScreen.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;
using Testing::MovedAside;
using Testing::ReadWholeFile;
using Testing::ReleaseFiles;
using Testing::WriteWholeFile;

constexpr char kCookie[] = "session=abc";

// Every entry below `folder`, relative to it and sorted; no link is followed.
std::vector<std::string> EntriesBelow(const std::string& folder) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    entries.push_back(fs::relative(entry.path(), folder).generic_string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string RandomText(std::mt19937_64& random, size_t size) {
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>(random());
  return text;
}

ReleaseFiles ReleaseOne() {
  std::mt19937_64 random(7);
  ReleaseFiles files;
  files["VellClientServices"] = {RandomText(random, 40 << 10), true};
  files["Corvane.so"] = {RandomText(random, 24 << 10), false};
  files["data/a.bin"] = {RandomText(random, 32 << 10), false};
  files["data/b.bin"] = {RandomText(random, 32 << 10), false};
  return files;
}

ReleaseFiles ReleaseTwo() {
  std::mt19937_64 random(8);
  ReleaseFiles files = ReleaseOne();
  files["VellClientServices"].content += "release two";
  files["data/b.bin"].content = RandomText(random, 36 << 10);
  return files;
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::SetLevel(Log::OKAY);
    // The content servers want the configuration's cookie.
    Testing::NginxServer::Options options;
    options.serverDirectives = std::string("if ($http_cookie != \"") + kCookie + "\") { return 403; }\n";
    auto server = Testing::NginxServer::Start(options);
    ASSERT_FALSE(server.Failed()) << server.GetFailure().GetMessage();
    server_ = std::move(server.GetValue());
    const std::string root = server_->DocumentRoot();
    one_ = server_->HttpUrl("/" + WriteRelease(root, "r1", ReleaseOne(), Testing::BuildReleaseKey(), 1));
    const std::string releaseTwo = WriteRelease(root, "r2", ReleaseTwo(), Testing::BuildReleaseKey(), 100);
    two_ = server_->HttpUrl("/" + releaseTwo);
    twoManifest_ = root + "/" + releaseTwo;
    unsigned_ = server_->HttpUrl("/" + WriteRelease(root, "r3", ReleaseTwo(), nullptr, 200));

    folders_.applicationRoot = folder_ / "Launcher Folder";
    folders_.dataRoot = folder_ / "data";
    folders_.updateRoot = folder_ / "data/Launcher Folder/Update";
    folders_.userDataRoot = folder_ / "user";
    folders_.configRoot = folder_ / "user/Config";
    folders_.installRoot = folder_ / "games";
    metadata_ = GetInstallMetadataPaths(folders_.dataRoot, folders_.applicationRoot);
  }
  void TearDown() override {
    UseRunningProgram(std::nullopt);
    SetBeforeInstallFolderHeld({});
    Log::SetLevel(Log::WARN);
  }

  // This process plays the launcher started from the installation's executable as it is
  // now (RunningProgram).
  void RunFromInstallation() {
    const std::string path = App("VellClientServices");
    Platform::FileIdentity identity;
    ASSERT_EQ(Platform::GetResolvedIdentity(path, identity), 0u);
    UseRunningProgram(RunningProgram{path, identity});
  }

  SelfUpdateConfig Config(const std::string& manifestUrl) const {
    SelfUpdateConfig config;
    config.appName = "Vell Client";
    config.patchlineVisibleName = "Beta";
    config.httpCookie = kCookie;
    config.manifestUrl = manifestUrl;
    config.level = "3";
    return config;
  }
  MaybeType<Failure, void> Patch(const std::string& manifestUrl, const std::string& installPath = {}) {
    const std::string install = installPath.empty() ? folders_.applicationRoot : installPath;
    return PerformSelfUpdate(install, Testing::ReleaseOf(manifestUrl), {}, Config(manifestUrl),
                             GetInstallMetadataPaths(folders_.dataRoot, install), folders_.updateRoot,
                             SelfUpdateIgnoredFiles(), nullptr, [](const PatchProgress::ProgressState&) {}, false);
  }
  std::string App(const std::string& name) const { return folders_.applicationRoot + "/" + name; }
  // Gives `folder` and every folder below it the owner `owner`, the group `group` and the
  // mode `mode`: an installation whose folders are theirs to write who may write the one
  // that holds it.
  static void ShareFolders(const std::string& folder, uid_t owner, gid_t group, mode_t mode) {
    ASSERT_EQ(::chown(folder.c_str(), owner, group), 0);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_directory() || entry.is_symlink()) continue;
      ASSERT_EQ(::chown(entry.path().c_str(), owner, group), 0);
      ASSERT_EQ(::chmod(entry.path().c_str(), mode), 0);
    }
  }
  // A launcher run of this installation with the self-update switched off: it cleans up
  // after an update and hands over to a component that answers 0.
  MaybeType<Failure, int32_t> RunLauncherWithoutUpdate() const {
    BindingProperty settings;
    settings["enable_patching"] = false;
    LauncherContext context;
    context.settings = &settings;
    context.folders = folders_;
    context.componentPath = App("Corvane.so");
    LauncherSeams seams;
    seams.launchComponent = [](const LauncherContext&) -> MaybeType<Failure, int32_t> { return 0; };
    return RunLauncher(context, seams);
  }
  std::string Seal() const { return ReadWholeFile(metadata_.base + ".ok"); }
  static void ExpectFiles(const std::string& folder, const ReleaseFiles& files) {
    for (const auto& [path, file] : files) EXPECT_EQ(ReadWholeFile(folder + "/" + path), file.content) << path;
  }

  Testing::ScratchFolder folder_;
  // The installer records the folders it made in the key stores; they stay in the test's folder.
  Testing::ScopedEnvironmentVariable machineStore_{"VELL_REGISTRY_MACHINE_FILE",
                                                   std::string(folder_ / "registry/machine")};
  Testing::ScopedEnvironmentVariable userStore_{"VELL_REGISTRY_USER_FILE", std::string(folder_ / "registry/user")};
  std::unique_ptr<Testing::NginxServer> server_;
  std::string one_, two_, unsigned_;
  std::string twoManifest_;  // the manifest file of release two
  Paths::Folders folders_;
  InstallMetadataPaths metadata_;
};

TEST_F(SelfUpdateTest, APatchRunSealsTheReleaseAndClearsTheUpdateFolder) {
  const auto patched = Patch(one_);
  ASSERT_TRUE(patched.Succeeded()) << patched.GetFailure().GetMessage();
  ExpectFiles(folders_.applicationRoot, ReleaseOne());
  EXPECT_EQ(Seal(), one_ + "\r\n");
  EXPECT_EQ(ReadWholeFile(metadata_.base + ".level"), "3\r\n");
  EXPECT_TRUE(fs::exists(metadata_.base + ".db"));
  EXPECT_TRUE(fs::exists(metadata_.base + ".manifest"));
  EXPECT_EQ(fs::status(App("VellClientServices")).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  // The moved-aside executable is left alone; the update folder goes.
  WriteWholeFile(App("VellClientServices.old"), "the running launcher");
  fs::create_directories(folders_.updateRoot + "/nested");
  WriteWholeFile(folders_.updateRoot + "/nested/file", "x");
  Testing::LogLines log;
  ASSERT_TRUE(Patch(two_).Succeeded());
  ExpectFiles(folders_.applicationRoot, ReleaseTwo());
  EXPECT_EQ(ReadWholeFile(App("VellClientServices.old")), "the running launcher");
  EXPECT_FALSE(fs::exists(folders_.updateRoot));
  EXPECT_EQ(Seal(), two_ + "\r\n");
  EXPECT_TRUE(log.Contains("Removing update directory at " + folders_.updateRoot));
  // Nothing logged names the cookie.
  EXPECT_FALSE(log.Contains(kCookie));
}

// The update folder a user names is taken as the system takes it: a ".." after a link is
// the folder above the one the link leads to. That folder goes after the update; the one
// the path's text would name stays as it is.
TEST_F(SelfUpdateTest, TheUpdateFolderIsWhereTheSystemTakesAnUpStepAfterALink) {
  fs::create_directories(folder_ / "elsewhere/deep");
  fs::create_directory_symlink(folder_ / "elsewhere/deep", folder_ / "link");
  folders_.updateRoot = folder_ / "link/../update";
  const std::string reached = folder_ / "elsewhere/update";
  const std::string byText = folder_ / "update";
  for (const std::string& folder : {reached, byText}) {
    fs::create_directories(folder + "/nested");
    WriteWholeFile(folder + "/nested/file", folder);
  }
  // The system takes the path to the folder the test expects.
  ASSERT_EQ(ReadWholeFile(folders_.updateRoot + "/nested/file"), reached);
  const auto patched = Patch(one_);
  ASSERT_TRUE(patched.Succeeded()) << patched.GetFailure().GetMessage();
  EXPECT_FALSE(fs::exists(reached));
  EXPECT_EQ(ReadWholeFile(byText + "/nested/file"), byText);
}

// A shared installation is every member's: root installs it into a folder its group may
// write (setgid, with a default access list where the file system keeps one), members
// update it in turn, whoever wrote last, each sealing what it installed, and root's roll
// back to the first release removes what a later one added and seals the first. A member
// whose launcher is not the one in the folder (another member's update replaced it while
// it waited) still finds the folder proven by the installation's database. An account
// outside the group is stopped before anything changes, told that it is not in the group.
TEST_F(SelfUpdateTest, ASharedInstallationIsEveryMembersToUpdateAndSealsWhatItHolds) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "acting as the group's members needs root";
  const std::optional<gid_t> users = Testing::SharedGroup();
  if (!users) GTEST_SKIP() << "the machine has no group users";
  ASSERT_TRUE(Testing::OpenToEveryAccount(folder_.Path().string()));
  const std::string shared = folder_ / "shared";
  bool withAccessList = false;
  ASSERT_TRUE(Testing::MakeSharedFolder(shared, *users, withAccessList));
  const mode_t previousMask = umask(withAccessList ? 022 : 002);
  folders_.applicationRoot = shared + "/Vell Client";
  folders_.dataRoot = shared + "/data";
  folders_.updateRoot = shared + "/data/Vell Client/Update";
  metadata_ = GetInstallMetadataPaths(folders_.dataRoot, folders_.applicationRoot);
  ReleaseFiles four = ReleaseTwo();
  four["data/c.bin"] = {"a file release four adds", false};
  const std::string releaseFour =
      server_->HttpUrl("/" + WriteRelease(server_->DocumentRoot(), "r4", four, Testing::BuildReleaseKey(), 300));
  const std::string said = folder_ / "said.txt";
  // `body` as `account` of `group` (root: in this process): its exit code; a failure's text
  // in said.txt.
  const auto As = [&](uid_t account, gid_t group, const std::function<MaybeType<Failure, void>()>& body) {
    fs::remove(said);
    const auto run = [&] {
      MaybeType<Failure, void> done = body();
      WriteWholeFile(said, done.Failed() ? std::string(done.GetFailure().GetMessage()) : std::string());
      return done.Failed() ? 1 : 0;
    };
    return account == 0 ? run() : Testing::RunAsAccount(account, group, run, 120000);
  };
  const auto PatchTo = [&](const std::string& url) { return [&, url] { return Patch(url); }; };

  ASSERT_EQ(As(0, 0, PatchTo(one_)), 0) << ReadWholeFile(said);
  ASSERT_EQ(As(Testing::kStrangerId, *users, PatchTo(two_)), 0) << ReadWholeFile(said);
  ExpectFiles(folders_.applicationRoot, ReleaseTwo());
  EXPECT_EQ(Seal(), two_ + "\r\n");
  // Another member's launcher, started before that update replaced the one it runs from.
  ASSERT_EQ(As(Testing::kSecondStrangerId, *users,
               [&]() -> MaybeType<Failure, void> {
                 UseRunningProgram(RunningProgram{App("VellClientServices"), Platform::FileIdentity{1, 2}});
                 auto metadata = InstallMetadataFolder::Reach(metadata_);
                 if (metadata.Failed()) return metadata.TakeFailure();
                 auto held = HoldProvenInstallFolder(folders_.applicationRoot, *metadata.GetValue());
                 if (held.Failed()) return held.TakeFailure();
                 return Ok();
               }),
            0)
      << ReadWholeFile(said);
  ASSERT_EQ(As(Testing::kSecondStrangerId, *users, PatchTo(releaseFour)), 0) << ReadWholeFile(said);
  ExpectFiles(folders_.applicationRoot, four);
  ASSERT_EQ(As(0, 0, PatchTo(one_)), 0) << ReadWholeFile(said);
  ExpectFiles(folders_.applicationRoot, ReleaseOne());
  EXPECT_FALSE(fs::exists(App("data/c.bin")));
  EXPECT_EQ(Seal(), one_ + "\r\n");
  for (const char* suffix : {".ok", ".level", ".db", ".manifest"}) {
    struct stat info {};
    ASSERT_EQ(lstat((metadata_.base + suffix).c_str(), &info), 0) << suffix;
    EXPECT_EQ(info.st_mode & 0022, 0020u) << suffix << ": the group's to write or replace, never others'";
    EXPECT_EQ(info.st_gid, *users) << suffix;
  }

  // Outside the group.
  const std::vector<std::string> before = EntriesBelow(shared);
  const std::string seal = Seal();
  ASSERT_EQ(As(Testing::kSecondStrangerId, Testing::kSecondStrangerId,
               [&]() -> MaybeType<Failure, void> {
                 ExecutableFileOperations operations = ExecutableFileOperations::System();
                 operations.executablePath = [&] { return App("VellClientServices"); };
                 auto updated = PerformUpdate(Testing::ReleaseOf(two_), folders_, nullptr, nullptr, Config(two_),
                                              [](const PatchProgress::ProgressState&) {}, nullptr, operations);
                 if (updated.Failed()) return updated.TakeFailure();
                 return Ok();
               }),
            1);
  EXPECT_EQ(ReadWholeFile(said), "Cannot write into the installation's folder " + folders_.applicationRoot +
                                      ": it is root's (group users, mode 2775), and this account is not in the group "
                                      "users that may write it");
  EXPECT_EQ(EntriesBelow(shared), before);
  EXPECT_EQ(Seal(), seal);
  umask(previousMask);
}

// A member's folder that the others may not read locks none of them out of a shared
// installation. Member A keeps a folder of its own there (0700, with a file) that the
// release does not list: member B's verification passes, and B's update brings the
// installation to release two, leaving A's folder as it was. Then A's update installs a
// release that adds a folder, and A closes that folder: B's verification fails naming it,
// and B's update stops before it changes anything, naming it too.
TEST_F(SelfUpdateTest, AMembersFolderTheOthersMayNotReadLocksNoneOfThemOut) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "acting as the group's members needs root";
  const std::optional<gid_t> users = Testing::SharedGroup();
  if (!users) GTEST_SKIP() << "the machine has no group users";
  ASSERT_TRUE(Testing::OpenToEveryAccount(folder_.Path().string()));
  const std::string shared = folder_ / "shared";
  bool withAccessList = false;
  ASSERT_TRUE(Testing::MakeSharedFolder(shared, *users, withAccessList));
  const mode_t previousMask = umask(withAccessList ? 022 : 002);
  folders_.applicationRoot = shared + "/Vell Client";
  folders_.dataRoot = shared + "/data";
  folders_.updateRoot = shared + "/data/Vell Client/Update";
  metadata_ = GetInstallMetadataPaths(folders_.dataRoot, folders_.applicationRoot);
  ReleaseFiles five = ReleaseTwo();
  five["levels/x.bin"] = {"a folder that release five adds", false};
  const std::string releaseFive =
      server_->HttpUrl("/" + WriteRelease(server_->DocumentRoot(), "r5", five, Testing::BuildReleaseKey(), 400));
  const std::string said = folder_ / "said.txt";
  // `body` as `account` of the group (root: in this process): its exit code; a failure's
  // text in said.txt.
  const auto As = [&](uid_t account, const std::function<MaybeType<Failure, void>()>& body) {
    fs::remove(said);
    const auto run = [&] {
      MaybeType<Failure, void> done = body();
      WriteWholeFile(said, done.Failed() ? std::string(done.GetFailure().GetMessage()) : std::string());
      return done.Failed() ? 1 : 0;
    };
    return account == 0 ? run() : Testing::RunAsAccount(account, *users, run, 120000);
  };
  const auto PatchTo = [&](const std::string& url) { return [&, url] { return Patch(url); }; };
  const auto Verify = [&] { return VerifyInstall(metadata_.base + ".db", folders_.applicationRoot, SelfUpdateIgnoredFiles()); };
  // A's folder at `path`, made (or closed) by A, as it is: its files' bytes, modes and owners.
  const auto Close = [&](const std::string& path, bool make) {
    return Testing::RunAsAccount(Testing::kStrangerId, *users, [&] {
      if (make && ::mkdir(path.c_str(), 0700) != 0) return 1;
      WriteWholeFile(path + "/notes.txt", "A's own");
      // Whether the case applies is the system's to say: B may not read it.
      return ::chmod(path.c_str(), 0700);
    });
  };
  const auto Closed = [](const std::string& path) {
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      struct stat info {};
      EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0);
      state[entry.path()] = ReadWholeFile(entry.path()) + " mode " + std::to_string(info.st_mode) + " of " +
                            std::to_string(info.st_uid);
    }
    return state;
  };
  const auto BMayRead = [&](const std::string& path) {
    return Testing::RunAsAccount(Testing::kSecondStrangerId, *users,
                                 [&] { return ::opendir(path.c_str()) == nullptr && errno == EACCES ? 1 : 0; }) == 0;
  };

  ASSERT_EQ(As(0, PatchTo(one_)), 0) << ReadWholeFile(said);
  const std::string mine = App("mine");
  ASSERT_EQ(Close(mine, true), 0);
  ASSERT_FALSE(BMayRead(mine));
  const auto mineBefore = Closed(mine);
  EXPECT_EQ(As(Testing::kSecondStrangerId, Verify), 0) << ReadWholeFile(said);
  EXPECT_EQ(As(Testing::kSecondStrangerId, PatchTo(two_)), 0) << ReadWholeFile(said);
  ExpectFiles(folders_.applicationRoot, ReleaseTwo());
  EXPECT_EQ(Seal(), two_ + "\r\n");
  EXPECT_TRUE(Closed(mine) == mineBefore) << "B's update changed A's folder";

  ASSERT_EQ(As(Testing::kStrangerId, PatchTo(releaseFive)), 0) << ReadWholeFile(said);
  const std::string levels = App("levels");
  ASSERT_EQ(Close(levels, false), 0);
  ASSERT_FALSE(BMayRead(levels));
  // The installation, its database and its seal as they are (the copy of a release's
  // manifest, which a run fetches as it sets out, apart).
  const auto State = [&] {
    std::map<std::string, std::string> state;
    for (const std::string& root : {folders_.applicationRoot, folders_.dataRoot}) {
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path() == metadata_.base + ".manifest") continue;
        state[entry.path()] = entry.is_regular_file() ? ReadWholeFile(entry.path()) : "";
      }
    }
    return state;
  };
  const auto before = State();
  EXPECT_EQ(As(Testing::kSecondStrangerId, Verify), 1);
  EXPECT_NE(ReadWholeFile(said).find(levels), std::string::npos) << ReadWholeFile(said);
  EXPECT_EQ(As(Testing::kSecondStrangerId, PatchTo(two_)), 1);
  EXPECT_NE(ReadWholeFile(said).find(levels), std::string::npos) << ReadWholeFile(said);
  EXPECT_TRUE(State() == before) << "B's update changed the installation";
  EXPECT_EQ(Seal(), releaseFive + "\r\n");
  umask(previousMask);
}

TEST_F(SelfUpdateTest, UnsignedManifestsAndUnwritableSealsFailTheUpdate) {
  ASSERT_TRUE(Patch(one_).Succeeded());
  fs::remove(metadata_.base + ".ok");
  auto refused = Patch(unsigned_);
  ASSERT_TRUE(refused.Failed());
  EXPECT_EQ(Testing::ErrorCodeOf(refused.GetFailure()).rfind("PatchErrors::", 0), 0u);
  EXPECT_FALSE(fs::exists(metadata_.base + ".ok"));
  ExpectFiles(folders_.applicationRoot, ReleaseOne());

  // A seal that cannot be written fails the update: without it every start would update
  // again. The level is written all the same.
  fs::remove(metadata_.base + ".level");
  fs::create_directory(metadata_.base + ".ok");
  auto unsealed = Patch(two_);
  ASSERT_TRUE(unsealed.Failed());
  EXPECT_EQ(std::string(unsealed.GetFailure().GetMessage()), "Failed to open " + metadata_.base + ".ok");
  EXPECT_EQ(ReadWholeFile(metadata_.base + ".level"), "3\r\n");

  // A level that cannot be written fails it too; the seal is still written.
  fs::remove(metadata_.base + ".ok");
  fs::remove(metadata_.base + ".level");
  fs::create_directory(metadata_.base + ".level");
  auto noLevel = Patch(two_);
  ASSERT_TRUE(noLevel.Failed());
  EXPECT_EQ(std::string(noLevel.GetFailure().GetMessage()), "Failed to open " + metadata_.base + ".level");
  EXPECT_EQ(Seal(), two_ + "\r\n");
}

// The run reaches the metadata through the folder the update holds open, by a path of the
// process's own: a failure it ends with, and what it logs, name the metadata paths the
// user knows.
// An update from a server that the run reaches but cannot use is headed for what it is:
// one whose certificate does not verify (nginx's, issued by a test authority nobody
// trusts) is neither a missing connection nor a server that is down; one that does not
// answer in TLS (https to its plain http port) is the server's fault.
TEST_F(SelfUpdateTest, AServerWhoseCertificateDoesNotVerifyIsNoServerThatIsDown) {
  const std::string path = one_.substr(server_->HttpUrl("").size());
  const struct {
    const char* what;
    std::string url;
    std::string code;
  } cases[] = {
      {"a certificate that does not verify", server_->HttpsUrl(path), kServerNotTrusted},
      {"https to a port that speaks plain http", "https://" + one_.substr(std::string("http://").size()),
       "PatchErrors::DownloaderServerError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto failed = Patch(c.url);
    ASSERT_TRUE(failed.Failed());
    EXPECT_EQ(Testing::ErrorCodeOf(failed.GetFailure()), c.code) << failed.GetFailure().GetMessage();
  }
  EXPECT_FALSE(fs::exists(metadata_.base + ".ok"));
}

// An update whose download fails is told, on the launcher's last line, by what could not
// be downloaded, from which server and why, first and short: not by the layers' context
// nor the request's figures.
TEST_F(SelfUpdateTest, AFailedUpdatesLineSaysWhatCouldNotBeDownloadedFromWhereAndWhy) {
  const std::string path = one_.substr(server_->HttpUrl("").size());
  const std::string http = server_->HttpUrl("/");
  const std::string https = server_->HttpsUrl("/");
  const auto hostOf = [](const std::string& url) {
    return url.substr(url.find("//") + 2, url.size() - url.find("//") - 3);
  };
  const struct {
    const char* what;
    std::string url;
    std::string line;
  } cases[] = {
      {"a manifest the server does not have", server_->HttpUrl("/missing" + path),
       "VellClientServices: Cannot download /missing" + path + " from " + hostOf(http) +
           ": the server answered HTTP 404 (Not Found)\n"},
      {"a certificate that does not verify", server_->HttpsUrl(path),
       "VellClientServices: Cannot download " + path + " from " + hostOf(https) +
           ": the server presented a certificate that does not verify against the certificate authorities this "
           "program trusts\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto failed = Patch(c.url);
    ASSERT_TRUE(failed.Failed());
    // As the launcher ends a run whose update failed.
    Failure failure = failed.TakeFailure();
    failure.AddContext("Update failed");
    testing::internal::CaptureStderr();
    WriteFailureLine(failure);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << failure.GetMessage();
  }
}

TEST_F(SelfUpdateTest, APatchRunsFailureNamesTheMetadataPathsTheUserKnows) {
  ASSERT_TRUE(Patch(one_).Succeeded());
  // A database the run cannot open: another connection holds it, having written to it.
  const std::string database = metadata_.base + ".db";
  auto holder = PatchDatabase::OpenForWriting(PatchDatabase::Options(), database, false);
  ASSERT_TRUE(holder.Succeeded()) << holder.GetFailure().GetMessage();
  auto recorded = holder.GetValue()->GetInstallFolder();
  ASSERT_TRUE(recorded.Succeeded() && recorded.GetValue().has_value());
  ASSERT_TRUE(holder.GetValue()->SetInstallFolder(*recorded.GetValue()).Succeeded());
  Testing::LogLines log;
  auto failed = Patch(two_);
  ASSERT_TRUE(failed.Failed());
  const std::string message = failed.GetFailure().GetMessage();
  EXPECT_NE(message.find("Error opening existing database " + database + ": "), std::string::npos) << message;
  EXPECT_EQ(message.find("/proc/"), std::string::npos) << message;
  for (const auto& [name, field] : failed.GetFailure().GetFields()) {
    EXPECT_EQ(field.text.find("/proc/"), std::string::npos) << name << ": " << field.text;
  }
  EXPECT_TRUE(log.Contains("Loading patch database " + metadata_.base + ".db"));
  for (const std::string& line : log.Messages()) EXPECT_EQ(line.find("/proc/"), std::string::npos) << line;
}

TEST_F(SelfUpdateTest, VerificationFailsOnlyMissingOrChangedFiles) {
  ASSERT_TRUE(Patch(one_).Succeeded());
  const std::string database = metadata_.base + ".db";
  const std::string install = folders_.applicationRoot;
  {
    Testing::LogLines log;
    ASSERT_TRUE(VerifyInstall(database, install, SelfUpdateIgnoredFiles()).Succeeded());
    EXPECT_TRUE(log.Contains("Verification: Verification completed successfully for install at " + install +
                             " with 0 extra files and 0 extra directories"));
  }
  WriteWholeFile(App("VellClientServices.old"), "left alone");
  {
    Testing::LogLines log;
    ASSERT_TRUE(VerifyInstall(database, install, SelfUpdateIgnoredFiles()).Succeeded());
    EXPECT_TRUE(log.Contains("with 0 extra files"));
  }
  WriteWholeFile(App("extra.txt"), "tolerated");
  {
    Testing::LogLines log;
    ASSERT_TRUE(VerifyInstall(database, install, SelfUpdateIgnoredFiles()).Succeeded());
    EXPECT_TRUE(log.Contains("Verification completed successfully for install at " + install));
    EXPECT_FALSE(log.Contains("extra files and"));
  }
  WriteWholeFile(App("data/a.bin"), "changed");
  fs::remove(App("data/b.bin"));
  auto failed = VerifyInstall(database, install, SelfUpdateIgnoredFiles());
  ASSERT_TRUE(failed.Failed());
  EXPECT_EQ(std::string(failed.GetFailure().GetMessage()),
            "Install at " + install +
                " failed to verify due to 1 inconsistent files, 1 missing files, 1 extra files and 0 extra directories");
  auto noDatabase = VerifyInstall(folder_ / "none.db", install, {});
  ASSERT_TRUE(noDatabase.Failed());
  EXPECT_EQ(std::string(noDatabase.GetFailure().GetMessage()).rfind("Error opening patch database at " + (folder_ / "none.db"), 0),
            0u);

  // What the shared metadata folder holds at the database's name is said, never followed.
  ASSERT_EQ(mkfifo((folder_ / "pipe.db").c_str(), 0666), 0);
  fs::create_symlink(database, folder_ / "link.db");
  const std::pair<std::string, std::string> refusals[] = {
      {"pipe.db", "A pipe, a device or a socket is at the path, not a database file"},
      {"link.db", "A symbolic link is at the path, and it is not followed"},
  };
  for (const auto& [name, found] : refusals) {
    auto refused = VerifyInstall(folder_ / name, install, {});
    ASSERT_TRUE(refused.Failed()) << name;
    EXPECT_EQ(std::string(refused.GetFailure().GetMessage()),
              "Error opening patch database at " + (folder_ / name) + ": Error opening database: " + found);
  }
}

TEST_F(SelfUpdateTest, TheCheckUpdatesUnlessTheSealedReleaseIsCurrentAndVerifies) {
  std::string current = two_;
  Testing::ScriptedHttpServer service([&current](const Testing::ScriptedHttpServer::Request&) {
    Testing::ScriptedHttpServer::Reply reply;
    reply.bytes = Testing::ScriptedHttpServer::Response(200, {}, Testing::ClientConfigAnswer(current, "4"));
    return reply;
  });
  const BindingProperty settings = Testing::QuerySettings(service.Url(""));
  const std::string releaseTwo = Testing::ReleaseOf(two_);
  auto check = [&] { return CheckForSelfUpdate(settings, folders_, "1.7.0.1", {}); };

  // No seal: an update.
  Testing::LogLines log;
  auto unsealed = check();
  ASSERT_TRUE(unsealed.Succeeded()) << unsealed.GetFailure().GetMessage();
  ASSERT_TRUE(unsealed.GetValue());
  EXPECT_EQ(unsealed.GetValue()->release, releaseTwo);
  EXPECT_EQ(unsealed.GetValue()->config.manifestUrl, two_);
  EXPECT_EQ(unsealed.GetValue()->config.level, "4");
  EXPECT_TRUE(log.Contains("; will run update"));
  // The answer holds the installation's update lock for the update: a second check
  // waits for it, and goes on once the update lets it go (as the check says it waits).
  ASSERT_NE(unsealed.GetValue()->lock, nullptr);
  EXPECT_EQ(SelfUpdateLock::TryAcquire(*Testing::ReachMetadata(folders_)), nullptr);
  const std::string waiting =
      "Another launcher is updating the installation at '" + folders_.applicationRoot + "'; waiting for it to finish";
  log.WhenLogged(waiting, [lock = unsealed.GetValue()->lock] { lock->Release(); });
  {
    auto waited = check();
    ASSERT_TRUE(waited.Succeeded()) << waited.GetFailure().GetMessage();
    ASSERT_TRUE(waited.GetValue());
    EXPECT_NE(waited.GetValue()->lock, nullptr);
  }
  // Let go in any case: a check that did not wait fails above, not by waiting below.
  unsealed.GetValue()->lock->Release();
  EXPECT_TRUE(log.Contains(waiting));
  EXPECT_TRUE(log.Contains("The other launcher's update of '" + folders_.applicationRoot + "' has ended; going on"));

  // At release one: an update to two.
  ASSERT_TRUE(Patch(one_).Succeeded());
  EXPECT_TRUE(check().GetValue());
  EXPECT_TRUE(log.Contains("but release '" + releaseTwo + "' available; updating"));

  // At release two and verified: none, also when the URLs differ but name the release.
  ASSERT_TRUE(Patch(two_).Succeeded());
  EXPECT_FALSE(check().GetValue());
  EXPECT_TRUE(log.Contains("Validated install at '" + folders_.applicationRoot + "' at release '" + releaseTwo +
                           "'; skipping update"));
  WriteWholeFile(metadata_.base + ".ok", "https://elsewhere/x/" + releaseTwo + ".manifest\r\n");
  EXPECT_FALSE(check().GetValue());

  // A release named in other letter case, a seal without a release, a damaged install.
  std::string lower = releaseTwo;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  WriteWholeFile(metadata_.base + ".ok", "https://elsewhere/x/" + lower + ".manifest\r\n");
  EXPECT_TRUE(check().GetValue());
  WriteWholeFile(metadata_.base + ".ok", "host/" + releaseTwo + ".manifest\r\n");
  EXPECT_TRUE(check().GetValue());
  EXPECT_TRUE(log.Contains("has no release; updating to '" + releaseTwo + "'"));
  WriteWholeFile(metadata_.base + ".ok", two_ + "\r\n");
  fs::remove(App("data/a.bin"));
  EXPECT_TRUE(check().GetValue());
  EXPECT_TRUE(log.Contains("Validation failed for install at '" + folders_.applicationRoot + "'"));

  // Failures of the query and of the URL end the check.
  current = "no-release";
  auto invalid = check();
  ASSERT_TRUE(invalid.Failed());
  EXPECT_STREQ(invalid.GetFailure().GetMessage(), "Self update config failed.: Invalid url");
  EXPECT_EQ(Testing::ErrorCodeOf(invalid.GetFailure()), "LauncherErrorCode::ClientConfigInvalid");
}

// A launcher told the release the launcher that started it had just installed asks the
// service only when the installation is not sealed at that release or does not verify.
TEST_F(SelfUpdateTest, TheReleaseJustInstalledNeedsNoQuery) {
  Testing::ScriptedHttpServer service([this](const Testing::ScriptedHttpServer::Request&) {
    Testing::ScriptedHttpServer::Reply reply;
    reply.bytes = Testing::ScriptedHttpServer::Response(200, {}, Testing::ClientConfigAnswer(two_, "4"));
    return reply;
  });
  const BindingProperty settings = Testing::QuerySettings(service.Url(""));
  const std::string releaseOne = Testing::ReleaseOf(one_);
  const std::string releaseTwo = Testing::ReleaseOf(two_);
  auto check = [&](const std::string& claimed) { return CheckForSelfUpdate(settings, folders_, "1", {}, claimed); };
  ASSERT_TRUE(Patch(two_).Succeeded());

  Testing::LogLines log;
  auto current = check(releaseTwo);
  ASSERT_TRUE(current.Succeeded()) << current.GetFailure().GetMessage();
  EXPECT_FALSE(current.GetValue());
  EXPECT_TRUE(service.Requests().empty());
  EXPECT_TRUE(log.Contains("which the launcher that started this one installed; skipping update"));
  // The answer let the lock go.
  EXPECT_NE(SelfUpdateLock::TryAcquire(*Testing::ReachMetadata(folders_)), nullptr);

  // Another release claimed, or the installation damaged: the service is asked.
  EXPECT_FALSE(check(releaseOne).GetValue());
  EXPECT_EQ(service.Requests().size(), 1u);
  fs::remove(App("data/a.bin"));
  auto damaged = check(releaseTwo);
  ASSERT_TRUE(damaged.Succeeded()) << damaged.GetFailure().GetMessage();
  EXPECT_TRUE(damaged.GetValue());
  EXPECT_EQ(service.Requests().size(), 2u);
  EXPECT_TRUE(log.Contains("is not the verified release '" + releaseTwo + "'"));
}

// Whoever may write the metadata folder cannot make an installation current: only the
// regular file at the seal's path counts, and only when it names the release that the
// patch database holds as installed.
TEST_F(SelfUpdateTest, ASealCountsOnlyAsTheInstallsOwnFileNamingTheReleaseItHolds) {
  Testing::ScriptedHttpServer service([this](const Testing::ScriptedHttpServer::Request&) {
    Testing::ScriptedHttpServer::Reply reply;
    reply.bytes = Testing::ScriptedHttpServer::Response(200, {}, Testing::ClientConfigAnswer(two_, "4"));
    return reply;
  });
  const BindingProperty settings = Testing::QuerySettings(service.Url(""));
  ASSERT_TRUE(Patch(one_).Succeeded());
  const std::string seal = metadata_.base + ".ok";
  const std::string manifest = metadata_.base + ".manifest";
  const std::string installedManifest = ReadWholeFile(manifest);
  const std::string forged = folder_ / "forged.ok";
  WriteWholeFile(forged, two_ + "\r\n");
  const struct {
    const char* what;
    std::function<void()> forge;
  } cases[] = {
      {"a link to a seal naming the current release", [&] { fs::create_symlink(forged, seal); }},
      {"a seal naming the current release", [&] { WriteWholeFile(seal, two_ + "\r\n"); }},
      {"that seal and the current release's manifest",
       [&] {
         WriteWholeFile(seal, two_ + "\r\n");
         WriteWholeFile(manifest, ReadWholeFile(twoManifest_));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(seal);
    c.forge();
    Testing::LogLines log;
    auto checked = CheckForSelfUpdate(settings, folders_, "1", {});
    ASSERT_TRUE(checked.Succeeded()) << checked.GetFailure().GetMessage();
    ASSERT_TRUE(checked.GetValue()) << "an installation at release one taken as current";
    EXPECT_EQ(checked.GetValue()->release, Testing::ReleaseOf(two_));
    EXPECT_TRUE(log.Contains("; will run update"));
    WriteWholeFile(manifest, installedManifest);
  }
  // The installation's own seal, for comparison: release one, so an update too; and
  // sealed at release two by the update itself, none.
  fs::remove(seal);
  ASSERT_TRUE(Patch(two_).Succeeded());
  auto current = CheckForSelfUpdate(settings, folders_, "1", {});
  ASSERT_TRUE(current.Succeeded()) << current.GetFailure().GetMessage();
  EXPECT_FALSE(current.GetValue());
}

// Only a lock that a launcher holds is waited for: anything else at the update lock's
// path, which anyone who may write the metadata folder can put there, is moved aside and
// the lock taken at once; what cannot be moved ends the wait with the path and why.
TEST_F(SelfUpdateTest, AnUpdateLockNobodyHoldsIsMovedAsideAndNeverWaitedFor) {
  const std::string lock = metadata_.base + ".update.lock";
  fs::create_directories(metadata_.folder);
  WriteWholeFile(folder_ / "file", "someone's");
  const struct {
    const char* what;
    std::function<void()> plant;
    fs::file_type type;
  } cases[] = {
      {"a folder", [&] { fs::create_directories(lock + "/inside"); }, fs::file_type::directory},
      {"a pipe", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0666), 0); }, fs::file_type::fifo},
      {"a link that leads nowhere", [&] { fs::create_symlink(folder_ / "nowhere", lock); }, fs::file_type::symlink},
      {"a link to a file", [&] { fs::create_symlink(folder_ / "file", lock); }, fs::file_type::symlink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    // No time at all to wait: a wait would fail at once.
    auto taken =
        SelfUpdateLock::Acquire(folders_, *Testing::ReachMetadata(folders_), std::chrono::milliseconds(0), {});
    ASSERT_TRUE(taken.Succeeded()) << taken.GetFailure().GetMessage();
    ASSERT_NE(taken.GetValue(), nullptr);
    const std::vector<fs::path> moved = MovedAside(lock);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(fs::symlink_status(moved[0]).type(), c.type);
    EXPECT_EQ(SelfUpdateLock::TryAcquire(*Testing::ReachMetadata(folders_)), nullptr) << "the lock is held";
    taken.GetValue()->Release();
    fs::remove_all(moved[0]);
  }
  EXPECT_EQ(ReadWholeFile(folder_ / "file"), "someone's");
  EXPECT_FALSE(fs::exists(folder_ / "nowhere"));

  // Beside a name this long, no longer name can be made to move it to.
  Paths::Folders folders = folders_;
  folders.applicationRoot = folder_ / std::string(240, 'n');
  const std::string stuck = GetInstallMetadataPaths(folders.dataRoot, folders.applicationRoot).base + ".update.lock";
  fs::create_directories(stuck);
  auto refused = SelfUpdateLock::Acquire(folders, *Testing::ReachMetadata(folders), kSelfUpdateLockWait, {});
  ASSERT_TRUE(refused.Failed());
  EXPECT_EQ(std::string(refused.GetFailure().GetMessage()).rfind("Cannot move " + stuck + " out of the way of the update lock: ", 0),
            0u)
      << refused.GetFailure().GetMessage();
}

// No launcher goes on without the update lock. A pipe that another account left at its
// path with mode 000, which a third account may not even open, is moved aside like any
// stray thing; and where no lock file can be made at all, the wait fails
// and names it.
TEST_F(SelfUpdateTest, NoLauncherGoesOnWithoutTheUpdateLock) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "only root can act as other accounts";
  const std::string lock = metadata_.base + ".update.lock";
  fs::create_directories(metadata_.folder);
  ASSERT_TRUE(Testing::OpenToEveryAccount(folder_.Path().string()));
  // The data folder is shared the way the install prepares it: writable by all who share
  // it, not sticky.
  for (const std::string& shared : {folders_.dataRoot, metadata_.folder}) ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  const auto AcquireAsAnotherStranger = [this](const std::string& expectedFailure) {
    return Testing::RunAsAccount(Testing::kSecondStrangerId, Testing::kSecondStrangerId, [&] {
      // No test assertion in this child: the reach's own failure is told by its code.
      auto reached = InstallMetadataFolder::Reach(metadata_);
      if (reached.Failed()) return 4;
      auto taken = SelfUpdateLock::Acquire(folders_, *reached.GetValue(), std::chrono::milliseconds(0), {});
      if (taken.Failed()) {
        return std::string(taken.GetFailure().GetMessage()).rfind(expectedFailure, 0) == 0 ? 0 : 1;
      }
      if (taken.GetValue() == nullptr) return 2;  // going on without it
      return expectedFailure.empty() ? 0 : 3;
    });
  };
  ASSERT_EQ(Testing::RunAsStranger([&] { return mkfifo(lock.c_str(), 0) == 0 && chmod(lock.c_str(), 0) == 0 ? 0 : 1; }),
            0);
  EXPECT_EQ(AcquireAsAnotherStranger(""), 0);
  const std::vector<fs::path> moved = MovedAside(lock);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(fs::symlink_status(moved[0]).type(), fs::file_type::fifo);
  fs::remove(moved[0]);
  // A metadata folder this account may not write to: the failure says whose it is.
  ASSERT_EQ(chmod(metadata_.folder.c_str(), 0755), 0);
  EXPECT_EQ(AcquireAsAnotherStranger("Cannot make or replace the update lock " + lock + ": its folder " +
                                     metadata_.folder + " is root's (group root, mode 0755), and only root may write it"),
            0);
}

// While a launcher waits for another one's update, its window says so; a window that
// nobody sees has it written to the standard error, once. The wait ends with the update.
TEST_F(SelfUpdateTest, AWaitForAnotherLaunchersUpdateIsShownAndEndsWithIt) {
  ASSERT_TRUE(Patch(two_).Succeeded());
  Testing::ScriptedHttpServer service([this](const Testing::ScriptedHttpServer::Request&) {
    Testing::ScriptedHttpServer::Reply reply;
    reply.bytes = Testing::ScriptedHttpServer::Response(200, {}, Testing::ClientConfigAnswer(two_, "3"));
    return reply;
  });
  const BindingProperty settings = Testing::QuerySettings(service.Url(""));
  LauncherContext context;
  context.settings = &settings;
  context.folders = folders_;
  context.clientVersion = "1";
  context.role = LauncherRole::kLaunch;
  Testing::ScopedEnvironmentVariable headless("VELL_UI_HEADLESS", "1");
  NativeResourceManager resources("");
  ASSERT_TRUE(Localization::LoadLocale("en_US"));
  const std::string told = "VellClientServices: WAITING FOR ANOTHER UPDATE: Another launcher is updating the "
                           "installation at " + folders_.applicationRoot;
  for (const bool unattended : {false, true}) {
    SCOPED_TRACE(unattended ? "nobody sees the window" : "a window");
    ResetLauncherResult();
    std::shared_ptr<SelfUpdateLock> other = SelfUpdateLock::TryAcquire(*Testing::ReachMetadata(folders_));
    ASSERT_NE(other, nullptr);
    LauncherScreens screens;
    ConnectScreenActions(screens);
    NativeScreenManager manager(NativeScreenManager::Options{screens.splash.get(), nullptr});
    // The other launcher's update ends once the window shows the wait for it (or, should
    // it never, after a minute).
    bool shown = false;
    std::thread update([&screens, &other, &shown] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (!(shown = screens.progress->GetTexts().header == "WAITING FOR ANOTHER UPDATE") &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      other->Release();
    });
    testing::internal::CaptureStderr();
    const auto run = manager.Run([&] { UxLoop(context, LauncherSeams(), {}, nullptr, {}, nullptr, unattended); });
    const std::string written = testing::internal::GetCapturedStderr();
    update.join();
    ASSERT_TRUE(run.Succeeded()) << run.GetFailure().GetMessage();
    EXPECT_TRUE(shown);
    // Current once the other launcher's update has ended: the hand-over.
    const LauncherResult result = GetLauncherResult();
    ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
    EXPECT_EQ(result.GetValue(), kLauncherResultLaunch);
    size_t lines = 0;
    for (size_t at = written.find(told); at != std::string::npos; at = written.find(told, at + 1)) ++lines;
    EXPECT_EQ(lines, unattended ? 1u : 0u) << written;
  }
  ResetLauncherResult();
}

// Anyone who may read the metadata folder can lock it, and anyone who may write it can
// lock a file of theirs at the update lock's name. No launcher takes that for another
// launcher's update: the wait says which lock is held, by which process, and that this
// process is no launcher.
TEST_F(SelfUpdateTest, ALockHeldByAProcessThatIsNoLauncherIsNamedAsSuch) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "only root can act as other accounts";
  ASSERT_TRUE(Testing::OpenToEveryAccount(folder_.Path().string()));
  fs::create_directories(metadata_.folder);
  for (const std::string& shared : {folders_.dataRoot, metadata_.folder}) ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  const std::string lock = metadata_.base + ".update.lock";
  char program[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", program, sizeof program - 1), 0);
  const struct {
    const char* what;
    bool folder;  // else a lock on the update lock's file
    std::string held;
  } cases[] = {
      {"the metadata folder's own lock", true,
       "The metadata folder " + metadata_.folder + " of the installation at " + folders_.applicationRoot +
           " is locked by process "},
      {"a read lock on a file of theirs at the update lock's name", false,
       "The update lock " + lock + " of the installation at " + folders_.applicationRoot + " is held by process "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Another account's process, no launcher, takes the lock and holds it until told.
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      if (setgroups(0, nullptr) != 0 || setresgid(Testing::kStrangerId, Testing::kStrangerId, Testing::kStrangerId) != 0 ||
          setresuid(Testing::kStrangerId, Testing::kStrangerId, Testing::kStrangerId) != 0) {
        _exit(1);
      }
      int held = -1;
      if (c.folder) {
        held = ::open(metadata_.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (held < 0 || flock(held, LOCK_EX) != 0) _exit(2);
      } else {
        held = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        struct flock range = {};
        range.l_type = F_RDLCK;
        range.l_whence = SEEK_SET;
        range.l_start = 0x7FFFFFFF00000000LL;
        range.l_len = 1;
        if (held < 0 || fcntl(held, F_OFD_SETLK, &range) != 0) _exit(3);
      }
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) _exit(4);
      while (::read(release[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    const bool holding = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);

    Testing::LogLines log;
    std::string told;
    OtherUpdateWait waiting;
    waiting.Listen([&told](const std::string& what) { told = what; });
    auto taken = holding ? SelfUpdateLock::Acquire(folders_, *Testing::ReachMetadata(folders_), kSelfUpdateLockWait,
                                                   [&told] { return !told.empty(); }, &waiting)
                         : MaybeType<Failure, std::shared_ptr<SelfUpdateLock>>(Failure("no holder"));
    ::close(release[1]);
    int status = 0;
    waitpid(holder, &status, 0);
    ASSERT_TRUE(holding);
    ASSERT_TRUE(taken.Failed()) << "the lock was taken while held";
    EXPECT_EQ(taken.GetFailure().GetCode(), 1) << taken.GetFailure().GetMessage();
    EXPECT_EQ(told, c.held + std::to_string(holder) + " (" + program + "), which is no launcher");
    EXPECT_TRUE(log.Contains(told + "; waiting for it to let go"));
    // The wait is no fault: the line that tells of it is no warning.
    for (const Testing::LogLines::Line& line : log.Lines()) {
      if (line.message.find("waiting for it to let go") == std::string::npos) continue;
      EXPECT_NE(line.level, Log::WARN) << line.message;
    }
    for (const std::string& line : log.Messages()) EXPECT_EQ(line.find("Another launcher"), std::string::npos) << line;
    fs::remove(lock);
  }
}

TEST_F(SelfUpdateTest, AWaitForAnotherLaunchersUpdateEnds) {
  const std::shared_ptr<const InstallMetadataFolder> metadata = Testing::ReachMetadata(folders_);
  auto held = SelfUpdateLock::Acquire(folders_, *metadata, std::chrono::milliseconds(0), {});
  ASSERT_TRUE(held.Succeeded()) << held.GetFailure().GetMessage();
  // Past its time, or when the caller stops it (its window closed).
  auto late = SelfUpdateLock::Acquire(folders_, *metadata, std::chrono::milliseconds(300), {});
  ASSERT_TRUE(late.Failed());
  EXPECT_EQ(std::string(late.GetFailure().GetMessage()),
            "Another launcher is still updating the installation at " + folders_.applicationRoot + " after 0 minutes");
  auto stopped = SelfUpdateLock::Acquire(folders_, *metadata, std::chrono::minutes(30), [] { return true; });
  ASSERT_TRUE(stopped.Failed());
  EXPECT_EQ(stopped.GetFailure().GetCode(), 1);
  // Let go, it is free again, also for another holder in this process.
  held.GetValue()->Release();
  EXPECT_NE(SelfUpdateLock::TryAcquire(*metadata), nullptr);
}

TEST_F(SelfUpdateTest, APatchlineOverrideServesOneQuery) {
  Testing::ScriptedHttpServer service([](const Testing::ScriptedHttpServer::Request&) {
    Testing::ScriptedHttpServer::Reply reply;
    reply.bytes = Testing::ScriptedHttpServer::Response(200, {}, Testing::ClientConfigAnswer("h/r/1.m", "1"));
    return reply;
  });
  const BindingProperty settings = Testing::QuerySettings(service.Url(""));
  const std::string localSettings = folders_.configRoot + "/VellClientSettings.yaml";
  fs::create_directories(folders_.configRoot);
  WriteWholeFile(localSettings, "install:\n  self-update:\n    patchline-override: pbe\n    keep: 1\nother: 2\n");
  ASSERT_TRUE(CheckForSelfUpdate(settings, folders_, "1", {}).Succeeded());
  ASSERT_TRUE(CheckForSelfUpdate(settings, folders_, "1", {}).Succeeded());
  const auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].target.find("&patchline=pbe&"), std::string::npos);
  EXPECT_NE(requests[1].target.find("&patchline=live&"), std::string::npos);
  const std::string saved = ReadWholeFile(localSettings);
  EXPECT_EQ(saved.find("patchline-override"), std::string::npos);
  EXPECT_NE(saved.find("keep: 1\r\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("other: 2"), std::string::npos);
}

// The failure's code is the patcher's for what really failed: a file not found is no
// full disk, a full disk is one.
TEST(ExecutableKeep, TheRunningExecutableGetsASecondNameWithoutEverLosingItsOwn) {
  Testing::ScratchFolder folder;
  const std::string executable = folder / "VellClientServices";
  const std::string aside = folder / "VellClientServices.old";
  const Platform::HeldFolderOrError held = Platform::HoldTrustedFolder(folder.Path().string());
  ASSERT_EQ(held.error, 0u);
  const NameInFolder running{held.held.folder.Get(), "VellClientServices", executable};
  const NameInFolder old{held.held.folder.Get(), "VellClientServices.old", aside};
  const struct {
    bool linkWorks;  // else the file system has no hard links, and a copy is made
    int failures;    // of both, before they work
    uint32_t copyError;  // what a failed copy says
    uint32_t clearing;  // the error of every attempt to clear the name; 0: none
    const char* failure;  // the message's beginning; null: success
    int32_t code;         // the failure's code
  } cases[] = {
      {true, 0, 0, 0, nullptr, 0},
      {false, 0, 0, 0, nullptr, 0},
      {true, 10, Win32Error::FileNotFound, 0, nullptr, 0},
      {true, 11, Win32Error::FileNotFound, 0, "Failed moving current launcher,\"", PatchErrors::FileNotFound},
      {true, 11, Win32Error::DiskFull, 0, "Failed moving current launcher,\"", PatchErrors::NoDiskSpace},
      // The cause named is the one that kept the name taken.
      {true, 0, 0, Win32Error::FilenameExceedsRange, "Failed clearing the way at \"", PatchErrors::Unspecified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.linkWorks << " " << c.failures << " " << c.copyError << " " << c.clearing);
    WriteWholeFile(executable, "launcher");
    WriteWholeFile(aside, "the launcher of an update that stopped");
    ExecutableFileOperations operations = ExecutableFileOperations::System();
    // After every operation the executable is still there, whole.
    const auto Whole = [&] { EXPECT_EQ(ReadWholeFile(executable), "launcher"); };
    int failures = c.failures;
    int pauses = 0;
    const auto link = operations.link;
    const auto copy = operations.copy;
    const auto remove = operations.remove;
    operations.link = [&](int from, const std::string& name, int to, const std::string& other) -> uint32_t {
      const uint32_t linked = c.linkWorks && failures <= 0 ? link(from, name, to, other) : Win32Error::NotSupported;
      Whole();
      return linked;
    };
    operations.copy = [&](int from, const std::string& name, int to, const std::string& other) -> uint32_t {
      const uint32_t copied = failures-- <= 0 ? copy(from, name, to, other) : c.copyError;
      Whole();
      return copied;
    };
    operations.remove = [&](int in, const std::string& name) -> uint32_t {
      const uint32_t removed = c.clearing != 0 ? c.clearing : remove(in, name);
      Whole();
      return removed;
    };
    operations.sleep = [&pauses](std::chrono::milliseconds pause) {
      EXPECT_EQ(pause.count(), 200);
      ++pauses;
    };
    auto kept = KeepRunningExecutableAside(running, old, operations);
    EXPECT_EQ(pauses, c.clearing != 0 ? 10 : std::min(c.failures, 10));
    if (c.failure == nullptr) {
      ASSERT_TRUE(kept.Succeeded()) << kept.GetFailure().GetMessage();
      EXPECT_EQ(ReadWholeFile(aside), "launcher");
      // A second name of the same file where the file system has them.
      EXPECT_EQ(fs::equivalent(executable, aside), c.linkWorks);
    } else {
      ASSERT_TRUE(kept.Failed());
      EXPECT_EQ(std::string(kept.GetFailure().GetMessage()).rfind(c.failure, 0), 0u) << kept.GetFailure().GetMessage();
      EXPECT_EQ(kept.GetFailure().GetCode(), c.code);
    }
    Whole();
    fs::remove(aside);
  }
}

// The new executable takes the old one's mode, whatever the umask of the launcher that
// builds it, but never lets others write it.
TEST_F(SelfUpdateTest, AnUpdateReplacesTheExecutableWholeAndKeepsTheOldOneBesideIt) {
  ExecutableFileOperations operations = ExecutableFileOperations::System();
  operations.executablePath = [this] { return App("VellClientServices"); };
  const std::string one = ReleaseOne().at("VellClientServices").content;
  const std::string two = ReleaseTwo().at("VellClientServices").content;
  std::vector<std::string> steps;
  operations.afterStep = [&](const std::string& step) {
    steps.push_back(step);
    const std::string now = ReadWholeFile(App("VellClientServices"));
    EXPECT_TRUE(now == one || now == two) << "torn after " << step;
  };
  const struct {
    mode_t umask;
    fs::perms old, now;
  } cases[] = {
      {077, fs::perms(0755), fs::perms(0755)},
      {000, fs::perms(0755), fs::perms(0755)},
      {000, fs::perms(0750), fs::perms(0750)},
      {022, fs::perms(0777), fs::perms(0775)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.umask << " " << static_cast<int>(c.old));
    ASSERT_TRUE(Patch(one_).Succeeded());
    fs::remove(App("VellClientServices.old"));
    fs::permissions(App("VellClientServices"), c.old);
    steps.clear();
    MaybeType<Failure, int32_t> updated = Failure();
    {
      const Testing::ScopedUmask mask(c.umask);
      updated = PerformUpdate(Testing::ReleaseOf(two_), folders_, nullptr, nullptr, Config(two_), {}, nullptr, operations);
    }
    ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
    EXPECT_EQ(updated.GetValue(), 0);
    EXPECT_EQ(steps, (std::vector<std::string>{"seal deleted", "old kept", "patching", "copied", "built", "unlisted", "renamed",
                                               "listed", "level written", "sealed"}));
    ExpectFiles(folders_.applicationRoot, ReleaseTwo());
    EXPECT_EQ(ReadWholeFile(App("VellClientServices.old")), one);
    EXPECT_FALSE(fs::exists(App("VellClientServices.new")));
    EXPECT_EQ(fs::status(App("VellClientServices")).permissions() & fs::perms::all, c.now);
    EXPECT_EQ(Seal(), two_ + "\r\n");
    // The database describes the new file: the installation verifies.
    EXPECT_TRUE(VerifyInstall(metadata_.base + ".db", folders_.applicationRoot, SelfUpdateIgnoredFiles()).Succeeded());
  }

  // A failed patch leaves the seal away: the next start updates again.
  fs::remove(App("VellClientServices.old"));
  auto failed = PerformUpdate("r3", folders_, nullptr, nullptr, Config(unsigned_), {}, nullptr, operations);
  ASSERT_TRUE(failed.Failed());
  EXPECT_EQ(std::string(failed.GetFailure().GetMessage()).rfind("PerformUpdate failed: ", 0), 0u);
  EXPECT_FALSE(fs::exists(metadata_.base + ".ok"));
  EXPECT_TRUE(fs::exists(App("VellClientServices")));
}

// What anyone who may write the application or the metadata folder leaves at a name the
// update writes (a folder, a link) is moved out of its way, as it is: the update goes on.
TEST_F(SelfUpdateTest, StrayNamesInTheUpdatesWayAreMovedAside) {
  ExecutableFileOperations operations = ExecutableFileOperations::System();
  operations.executablePath = [this] { return App("VellClientServices"); };
  std::vector<std::string> steps;
  operations.afterStep = [&steps](const std::string& step) { steps.push_back(step); };
  const struct {
    const char* what;
    std::string path;
    bool folder;  // else a link that leads nowhere
    // Aside in the installation, it is one more thing there that the release does not
    // hold, which the patch run removes.
    bool staysAside;
  } cases[] = {
      {"a folder at the old executable", App("VellClientServices.old"), true, false},
      {"a folder at the seal", metadata_.base + ".ok", true, true},
      {"a link at the seal", metadata_.base + ".ok", false, true},
      // The run would take it for a journal that a crash left, and the database for
      // damaged.
      {"a folder at the database's journal", metadata_.base + ".db-journal", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Patch(one_).Succeeded());
    fs::remove(c.path);
    if (c.folder) {
      fs::create_directories(c.path + "/inside");
      WriteWholeFile(c.path + "/inside/file", "kept");
    } else {
      fs::create_symlink(folder_ / "nowhere", c.path);
    }
    steps.clear();
    auto updated =
        PerformUpdate(Testing::ReleaseOf(two_), folders_, nullptr, nullptr, Config(two_), {}, nullptr, operations);
    ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
    EXPECT_EQ(steps, (std::vector<std::string>{"seal deleted", "old kept", "patching", "copied", "built", "unlisted", "renamed",
                                               "listed", "level written", "sealed"}));
    ExpectFiles(folders_.applicationRoot, ReleaseTwo());
    EXPECT_EQ(Seal(), two_ + "\r\n");
    const std::vector<fs::path> moved = MovedAside(c.path);
    ASSERT_EQ(moved.size(), c.staysAside ? 1u : 0u);
    if (c.staysAside) {
      EXPECT_TRUE(c.folder ? ReadWholeFile(moved[0] / "inside/file") == "kept" : fs::is_symlink(moved[0]));
    }
    for (const fs::path& aside : moved) fs::remove_all(aside);
    fs::remove(App("VellClientServices.old"));
  }
}

// Should another folder (another product's, with files of its own) have been renamed to
// the installation's name since it was installed, the client's update writes nothing there
// (not even the old executable's second name) and fails, naming it, with the seal in
// place; the installation renamed away is left as it was.
//
// Put there as the patch run starts, with the database gone (no record to tell the run
// which folder is the installation's), the run writes only into the installation's folder
// it holds, and the update fails unsealed.
TEST_F(SelfUpdateTest, AnUpdateOfAnotherFolderAtTheInstallationsNameWritesNothingThere) {
  const fs::path away = folder_ / "renamed away";
  const auto PutAnotherFolderThere = [&] {
    fs::rename(folders_.applicationRoot, away);
    fs::create_directories(App("saves"));
    WriteWholeFile(App("saves/a.sav"), "a save");
    WriteWholeFile(App("VellClientServices"), "another product's program");
  };
  const struct {
    const char* what;
    const char* step;  // the update's step at which it is put there; empty: before the update
    std::string failure;
  } cases[] = {
      {"before the update", "",
       "The folder " + folders_.applicationRoot +
           " is not the installation's folder that its patch database records (its inode number differs from the "
           "record's): nothing is written there"},
      {"as the patch run starts, without a database", "patching",
       "PerformUpdate failed: The installation's folder " + folders_.applicationRoot +
           " was moved away or replaced since it was checked: the update is left unsealed, and nothing is written "
           "there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folders_.applicationRoot);
    fs::remove_all(away);
    ASSERT_TRUE(Patch(one_).Succeeded());
    ExecutableFileOperations operations = ExecutableFileOperations::System();
    operations.executablePath = [this] { return App("VellClientServices"); };
    if (*c.step == '\0') {
      PutAnotherFolderThere();
    } else {
      fs::remove(metadata_.base + ".db");
      RunFromInstallation();
      operations.afterStep = [&](const std::string& step) {
        if (step == c.step) PutAnotherFolderThere();
      };
    }

    auto updated =
        PerformUpdate(Testing::ReleaseOf(two_), folders_, nullptr, nullptr, Config(two_), {}, nullptr, operations);
    ASSERT_TRUE(updated.Failed());
    EXPECT_EQ(std::string(updated.GetFailure().GetMessage()), c.failure);
    EXPECT_EQ(EntriesBelow(folders_.applicationRoot),
              (std::vector<std::string>{"VellClientServices", "saves", "saves/a.sav"}));
    EXPECT_EQ(ReadWholeFile(App("VellClientServices")), "another product's program");
    if (*c.step == '\0') {
      EXPECT_EQ(Seal(), one_ + "\r\n");
      ExpectFiles(away.string(), ReleaseOne());
    } else {
      EXPECT_FALSE(fs::exists(metadata_.base + ".ok"));
    }
  }
}


// Another install's patch database, this account's own file, renamed by anyone who may
// write the data root to this installation's database, together with that install's
// folder renamed to this installation's name: the database records the folder that now
// stands at the name, yet it is not this installation's database. The update removes
// nothing of that folder's own.
TEST_F(SelfUpdateTest, AnotherInstallsDatabaseAtTheInstallationsNameClaimsNothing) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "only root can act as other accounts";
  const std::string other = folder_ / "Other Install";
  const InstallMetadataPaths otherMetadata = GetInstallMetadataPaths(folders_.dataRoot, other);
  ASSERT_TRUE(Patch(one_).Succeeded());
  ASSERT_TRUE(Patch(one_, other).Succeeded());
  fs::create_directories(other + "/saves");
  WriteWholeFile(other + "/saves/a.sav", "a save");
  ASSERT_TRUE(Testing::OpenToEveryAccount(folder_.Path().string()));
  for (const std::string& shared : {folder_.Path().string(), folders_.dataRoot, metadata_.folder, otherMetadata.folder}) {
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0) << shared;
  }
  const std::string app = folders_.applicationRoot;
  const std::string away = folder_ / "renamed away";
  const int swapped = Testing::RunAsStranger([&] {
    if (::rename((otherMetadata.base + ".db").c_str(), (metadata_.base + ".db").c_str()) != 0) return 1;
    if (::rename(app.c_str(), away.c_str()) != 0) return 2;
    return ::rename(other.c_str(), app.c_str()) == 0 ? 0 : 3;
  });
  ASSERT_EQ(swapped, 0);
  (void)Patch(two_);
  EXPECT_EQ(ReadWholeFile(App("saves/a.sav")), "a save");
}
// Anyone who may write the folder that holds the installation can rename the installation
// away and put a folder of their own, or a link to a private folder of this account, at
// its name while the update runs. The update goes on in the folder it checked, wherever
// that went, and writes nothing in what stands at the name: it fails, naming the
// installation's folder, claiming no full disk and no running process, before anything
// is written there and before it would seal.
TEST_F(SelfUpdateTest, WhatAnotherAccountPutsAtTheInstallationsNameDuringAnUpdateIsNeverWritten) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "only root can act as other accounts";
  ASSERT_TRUE(Testing::OpenToEveryAccount(folder_.Path().string()));
  // The folder that holds the installation is one a group may write, without the sticky bit.
  ASSERT_EQ(chmod(folder_.Path().c_str(), 0777), 0);
  const std::string app = folders_.applicationRoot;
  const std::string away = folder_ / "renamed away";
  const std::string theirs = folder_ / "theirs";
  const std::string mine = folder_ / "private";
  fs::create_directories(mine);
  fs::permissions(mine, fs::perms::owner_all);
  WriteWholeFile(mine + "/VellClientServices.old", "this account's own");
  Testing::ScriptedHttpServer service([this](const Testing::ScriptedHttpServer::Request&) {
    Testing::ScriptedHttpServer::Reply reply;
    reply.bytes = Testing::ScriptedHttpServer::Response(200, {}, Testing::ClientConfigAnswer(two_, "3", kCookie));
    return reply;
  });
  const BindingProperty settings = Testing::QuerySettings(service.Url(""));
  const std::string unsealed = "the update is left unsealed, and nothing is written there";
  const struct {
    const char* what;
    bool link;         // else a folder of theirs
    const char* step;  // the update's step after which it is put there; empty: after the check
    std::string consequence;
    // The patch database is gone: no record tells the run which folder is the
    // installation's, and it writes into whatever folder it works in (which the launcher
    // that runs from it proved). Last: a database made again records no folder.
    bool noDatabase = false;
  } cases[] = {
      {"their folder, after the check", false, "", "nothing is written there"},
      {"their folder, once the seal is deleted", false, "seal deleted", "nothing is written there"},
      {"their folder, once the executable is replaced", false, "renamed", unsealed},
      {"a link to a private folder, after the check", true, "", "nothing is written there"},
      {"a link to a private folder, once the seal is deleted", true, "seal deleted", "nothing is written there"},
      // After the update's last look at the name, before the patch run holds its folder:
      // only the file system built on the folder held keeps the run out of what stands there.
      {"their folder, as the patch run starts, without a database", false, "patching", unsealed, true},
      {"a link to a private folder, as the patch run starts, without a database", true, "patching", unsealed, true},
  };
  // The installation's folders are every account's to write too, as its holder is.
  const auto Share = [&] {
    if (fs::exists(app)) ShareFolders(app, ::geteuid(), ::getegid(), 0777);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Share();
    ASSERT_TRUE(Patch(one_).Succeeded());
    Share();
    fs::remove(App("VellClientServices.old"));
    if (c.noDatabase) {
      fs::remove(metadata_.base + ".db");
      RunFromInstallation();
    }
    auto checked = CheckForSelfUpdate(settings, folders_, "1", {});
    ASSERT_TRUE(checked.Succeeded()) << checked.GetFailure().GetMessage();
    ASSERT_TRUE(checked.GetValue());
    const SelfUpdateInfo update = *checked.GetValue();
    ASSERT_NE(update.install, nullptr);
    int swapped = -1;
    const auto Swap = [&] {
      swapped = Testing::RunAsStranger([&] {
        if (::rename(app.c_str(), away.c_str()) != 0) return 1;
        if (c.link) return ::symlink(mine.c_str(), app.c_str()) == 0 ? 0 : 2;
        if (::mkdir(theirs.c_str(), 0755) != 0) return 3;
        const int file = ::open((theirs + "/theirs.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (file < 0 || ::write(file, "theirs", 6) != 6) return 4;
        ::close(file);
        return ::rename(theirs.c_str(), app.c_str()) == 0 ? 0 : 5;
      });
    };
    ExecutableFileOperations operations = ExecutableFileOperations::System();
    operations.executablePath = [this] { return App("VellClientServices"); };
    operations.afterStep = [&](const std::string& step) {
      if (step == c.step) Swap();
    };
    if (*c.step == '\0') Swap();
    auto updated =
        PerformUpdate(update.release, folders_, update.metadata, update.install, update.config, {}, nullptr, operations);
    update.lock->Release();
    ASSERT_EQ(swapped, 0);
    ASSERT_TRUE(updated.Failed()) << "the update went on";
    const Failure& failure = updated.GetFailure();
    const std::string message = failure.GetMessage();
    EXPECT_TRUE(message.ends_with("The installation's folder " + app +
                                  " was moved away or replaced since it was checked: " + c.consequence))
        << message;
    EXPECT_FALSE(PatchErrors::IsNoDiskSpace(failure));
    EXPECT_EQ(Testing::ErrorCodeOf(failure), "");
    if (c.link) {
      EXPECT_EQ(fs::read_symlink(app).string(), mine);
      EXPECT_EQ(EntriesBelow(mine), std::vector<std::string>{"VellClientServices.old"});
      EXPECT_EQ(ReadWholeFile(mine + "/VellClientServices.old"), "this account's own");
    } else {
      EXPECT_EQ(EntriesBelow(app), std::vector<std::string>{"theirs.txt"});
      EXPECT_EQ(ReadWholeFile(app + "/theirs.txt"), "theirs");
    }
    if (c.link) {
      fs::remove(app);
    } else {
      fs::remove_all(app);
    }
    fs::rename(away, app);
  }
}

// A member of the group that may write the installation keeps a folder of its own ("junk",
// files it may remove) beside the account's "saves" (mode 0755, files of the same names)
// there, and exchanges the two names (renameat2 RENAME_EXCHANGE) once the update's repair
// has listed the installation and begins to cut and remove. The update removes the
// member's files where it judged the member's folder, and every file of the account's
// stays.
TEST_F(SelfUpdateTest, NamesExchangedDuringAnUpdateNeverLeadARemovalIntoTheAccountsFolder) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "only root can act as other accounts";
  constexpr gid_t kGroup = Testing::kStrangerId;
  constexpr int kFiles = 400;
  ASSERT_TRUE(Patch(one_).Succeeded());
  const std::string app = folders_.applicationRoot;
  const std::string junk = app + "/junk";
  const std::string saves = app + "/saves";
  const auto Named = [](int i) { return "/f" + std::to_string(1000 + i); };
  // The installation's folders are the group's.
  ShareFolders(app, ::geteuid(), kGroup, 02775);
  fs::create_directories(saves);
  fs::create_directories(junk);
  for (int i = 0; i < kFiles; ++i) {
    WriteWholeFile(saves + Named(i), "mine " + std::to_string(i));
    WriteWholeFile(junk + Named(i), "junk");
    ASSERT_EQ(::chown((junk + Named(i)).c_str(), Testing::kStrangerId, kGroup), 0);
  }
  ASSERT_EQ(::chmod(saves.c_str(), 0755), 0);
  ASSERT_EQ(::chown(junk.c_str(), Testing::kStrangerId, kGroup), 0);
  ASSERT_EQ(::chmod(junk.c_str(), 02775), 0);
  struct stat accounts;
  ASSERT_EQ(::stat(saves.c_str(), &accounts), 0);
  ASSERT_TRUE(Testing::OpenToEveryAccount(folder_.Path().string()));

  Testing::NameExchange member(Testing::kStrangerId, kGroup, junk, saves, false);
  bool exchanged = false;
  // Progress comes on the run's thread that reports it, here as the cut and the removals
  // begin, after the listing.
  const auto listener = [&](const PatchProgress::ProgressState& state) {
    if (state.kind == PatchProgress::ProgressKind::Rechunk && !exchanged) exchanged = member.Exchange();
  };
  const auto patched = PerformSelfUpdate(app, Testing::ReleaseOf(two_), {}, Config(two_),
                                         GetInstallMetadataPaths(folders_.dataRoot, app), folders_.updateRoot,
                                         SelfUpdateIgnoredFiles(), nullptr, listener, true);
  EXPECT_EQ(member.Stop(), 0);
  // First the account's folder, wherever the exchange left it, whatever the update did.
  std::string mine;
  for (const std::string& folder : {junk, saves}) {
    struct stat found;
    if (::stat(folder.c_str(), &found) == 0 && found.st_ino == accounts.st_ino) mine = folder;
  }
  ASSERT_FALSE(mine.empty()) << "the account's folder is gone";
  int kept = 0;
  for (int i = 0; i < kFiles; ++i) {
    kept += fs::exists(mine + Named(i)) && ReadWholeFile(mine + Named(i)) == "mine " + std::to_string(i);
  }
  EXPECT_EQ(kept, kFiles);
  // Then the update's end.
  ASSERT_TRUE(exchanged) << "the member's exchange was not made while the update removed";
  ASSERT_TRUE(patched.Succeeded()) << patched.GetFailure().GetMessage();
  ExpectFiles(app, ReleaseTwo());
}

// With the patch database gone, nothing records which folder is the installation's: the
// update writes only into the folder the launcher that runs lies in, proven by the
// identity of its executable there. Anyone who may write the folder that holds the
// installation can put this account's private folder at its name at the very moment the
// launcher holds the folder (after it has looked at its own path): the check and the
// update hold that folder, find the running launcher is not in it, write nothing there and
// say so. Without the swap the update goes on.
TEST_F(SelfUpdateTest, WithoutARecordAnUpdateWritesOnlyIntoTheFolderTheRunningLauncherIsIn) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "only root can act as other accounts";
  ASSERT_TRUE(Testing::OpenToEveryAccount(folder_.Path().string()));
  ASSERT_EQ(chmod(folder_.Path().c_str(), 0777), 0);
  const std::string app = folders_.applicationRoot;
  const std::string away = folder_ / "renamed away";
  const std::string mine = folder_ / "private";
  Testing::ScriptedHttpServer service([this](const Testing::ScriptedHttpServer::Request&) {
    Testing::ScriptedHttpServer::Reply reply;
    reply.bytes = Testing::ScriptedHttpServer::Response(200, {}, Testing::ClientConfigAnswer(two_, "3", kCookie));
    return reply;
  });
  const BindingProperty settings = Testing::QuerySettings(service.Url(""));
  const struct {
    const char* what;
    bool check;  // the check holds the folder first, else the update itself
    bool swap;
  } cases[] = {
      {"swapped as the check holds it", true, true},
      {"swapped as the update holds it", false, true},
      {"not swapped", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(mine);
    fs::create_directories(mine + "/data");
    for (const char* name : {"VellClientServices", "data/b.bin", "notes.txt"}) {
      WriteWholeFile(mine + "/" + name, std::string("this account's own ") + name);
    }
    fs::permissions(mine, fs::perms::owner_all);
    // The installation's folders are every account's to write too, as its holder is.
    if (fs::exists(app)) ShareFolders(app, ::geteuid(), ::getegid(), 0777);
    const MaybeType<Failure, void> installed = Patch(one_);
    ASSERT_TRUE(installed.Succeeded()) << installed.GetFailure().GetMessage();
    ShareFolders(app, ::geteuid(), ::getegid(), 0777);
    fs::remove(App("VellClientServices.old"));
    fs::remove(metadata_.base + ".db");
    RunFromInstallation();
    int swapped = -1;
    SetBeforeInstallFolderHeld([&] {
      if (!c.swap || swapped != -1) return;
      swapped = Testing::RunAsStranger([&] {
        if (::rename(app.c_str(), away.c_str()) != 0) return 1;
        return ::rename(mine.c_str(), app.c_str()) == 0 ? 0 : 2;
      });
    });
    std::shared_ptr<SelfUpdateLock> lock;
    std::shared_ptr<const InstallMetadataFolder> metadata;
    std::shared_ptr<const Platform::HeldFolder> install;
    if (c.check) {
      auto checked = CheckForSelfUpdate(settings, folders_, "1", {});
      ASSERT_TRUE(checked.Succeeded()) << checked.GetFailure().GetMessage();
      ASSERT_TRUE(checked.GetValue());
      lock = checked.GetValue()->lock;
      metadata = checked.GetValue()->metadata;
      install = checked.GetValue()->install;
    }
    ExecutableFileOperations operations = ExecutableFileOperations::System();
    operations.executablePath = [this] { return App("VellClientServices"); };
    auto updated = PerformUpdate(Testing::ReleaseOf(two_), folders_, metadata, install, Config(two_), {}, nullptr,
                                 operations);
    if (lock) lock->Release();
    SetBeforeInstallFolderHeld({});
    if (!c.swap) {
      ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
      ExpectFiles(app, ReleaseTwo());
      continue;
    }
    ASSERT_EQ(swapped, 0);
    ASSERT_TRUE(updated.Failed()) << "the update went on";
    EXPECT_EQ(std::string(updated.GetFailure().GetMessage()),
              "The folder " + app +
                  " is not proven to be the installation's: no patch database records it, and the program that runs (" +
                  App("VellClientServices") + ") is not the one in it: nothing is written there");
    EXPECT_EQ(EntriesBelow(app), (std::vector<std::string>{"VellClientServices", "data", "data/b.bin", "notes.txt"}));
    for (const char* name : {"VellClientServices", "data/b.bin", "notes.txt"}) {
      EXPECT_EQ(ReadWholeFile(app + "/" + name), std::string("this account's own ") + name) << name;
      EXPECT_EQ(fs::status(app + "/" + name).permissions() & fs::perms::group_write, fs::perms::none) << name;
    }
    EXPECT_EQ(fs::status(app).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(Seal(), one_ + "\r\n");
    ExpectFiles(away, ReleaseOne());
    fs::rename(app, mine);
    fs::rename(away, app);
  }
}

// Anyone who may write a file of this account's and the installation's folder can give
// the file a second name at a file the update rewrites (fs.protected_hardlinks lets them
// link what they may write): the update never writes through it. The file the release
// names gets new bytes in a file of its own, and the other name (a note of this account's,
// the machine's settings with its id) keeps every byte.
TEST_F(SelfUpdateTest, AnUpdateNeverWritesThroughASecondName) {
  const std::string common = folder_ / "common";
  const Testing::ScopedEnvironmentVariable commonData("VELL_SHELL_FOLDER_COMMON_APPDATA", common);
  fs::create_directories(common + "/Vell Games");
  const std::string machine = common + "/Vell Games/machine.cfg";
  const std::string notes = folder_ / "notes.txt";
  const struct {
    const char* what;
    std::string file;
    std::string content;
  } cases[] = {
      {"a note of this account's", notes, "this account's own notes\n"},
      {"the machine's settings", machine, "machine_id = kept-id==\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Patch(one_).Succeeded());
    fs::remove(App("VellClientServices.old"));
    WriteWholeFile(c.file, c.content);
    fs::permissions(c.file, fs::perms(0664));
    // A file release two changes in place.
    fs::remove(App("data/b.bin"));
    fs::create_hard_link(c.file, App("data/b.bin"));
    ExecutableFileOperations operations = ExecutableFileOperations::System();
    operations.executablePath = [this] { return App("VellClientServices"); };
    auto updated =
        PerformUpdate(Testing::ReleaseOf(two_), folders_, nullptr, nullptr, Config(two_), {}, nullptr, operations);
    ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
    ExpectFiles(folders_.applicationRoot, ReleaseTwo());
    EXPECT_EQ(ReadWholeFile(c.file), c.content);
    EXPECT_EQ(fs::hard_link_count(c.file), 1u);
    EXPECT_EQ(fs::hard_link_count(App("data/b.bin")), 1u);
    EXPECT_TRUE(VerifyInstall(metadata_.base + ".db", folders_.applicationRoot, SelfUpdateIgnoredFiles()).Succeeded());
  }
  EXPECT_EQ(MachineSettings().GetMachineId(), "kept-id==");
}

// The restart after an update starts the executable the update put in place, held since
// it was renamed there: a program anyone who may write the installation's folder puts at
// its name afterwards does not run.
TEST_F(SelfUpdateTest, TheRestartStartsTheExecutableTheUpdatePutInPlace) {
  const std::string ran = folder_ / "ran";
  const auto Launcher = [&](const std::string& which) {
    ReleaseFiles files = ReleaseOne();
    files["VellClientServices"] = {"#!/bin/sh\necho " + which + " > '" + ran + "'\n", true};
    return files;
  };
  const std::string root = server_->DocumentRoot();
  const std::string four = server_->HttpUrl("/" + WriteRelease(root, "r4", Launcher("four"), Testing::BuildReleaseKey(), 300));
  const std::string five = server_->HttpUrl("/" + WriteRelease(root, "r5", Launcher("five"), Testing::BuildReleaseKey(), 400));
  LauncherContext context;
  context.folders = folders_;
  const struct {
    const char* what;
    bool swap;     // another program put at the executable's name once the update is sealed
    bool inPlace;  // release five's executable already in place, put there by another
                   // launcher's update that stopped after this launcher had started
  } cases[] = {
      {"as it is", false, false},
      {"another program put at its name", true, false},
      {"already in place", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool swap = c.swap;
    ASSERT_TRUE(Patch(four).Succeeded());
    if (c.inPlace) {
      // This launcher runs release four's executable, which is at the executable's name
      // no more.
      fs::copy_file(App("VellClientServices"), folder_ / "running");
      Platform::FileIdentity running;
      ASSERT_EQ(Platform::GetResolvedIdentity(folder_ / "running", running), 0u);
      UseRunningProgram(RunningProgram{App("VellClientServices"), running});
      ASSERT_TRUE(Patch(five).Succeeded());
    }
    fs::remove(App("VellClientServices.old"));
    fs::remove(ran);
    ExecutableFileOperations operations = ExecutableFileOperations::System();
    operations.executablePath = [this] { return App("VellClientServices"); };
    operations.afterStep = [&](const std::string& step) {
      if (!swap || step != "sealed") return;
      WriteWholeFile(App("theirs"), "#!/bin/sh\necho theirs > '" + ran + "'\n");
      fs::permissions(App("theirs"), fs::perms(0755));
      fs::rename(App("theirs"), App("VellClientServices"));
    };
    auto updated =
        PerformUpdate(Testing::ReleaseOf(five), folders_, nullptr, nullptr, Config(five), {}, nullptr, operations);
    ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
    auto started = StartLauncherAgain(context, {});
    ASSERT_TRUE(started.Succeeded()) << started.GetFailure().GetMessage();
    ASSERT_EQ(ProcessWait(started.GetValue().get(), 60000), kProcessEnded);
    EXPECT_EQ(ReadWholeFile(ran), "five\n");
    // Taken once: a second restart has nothing the update put in place to start.
    EXPECT_TRUE(StartLauncherAgain(context, {}).Failed());
    UseRunningProgram(std::nullopt);
  }
}

// Folders mounted in the installation (one from elsewhere bound there, a memory file
// system) and in the update folder are not the installation's: an update that drops the
// folder one lies in, and repairs what its verification found, leaves everything in them
// as it was, and says so.
TEST_F(SelfUpdateTest, AnUpdateLeavesWhatIsMountedInTheInstallationAlone) {
  Testing::PrivateMounts mounts;
  if (!mounts.Refusal().empty()) GTEST_SKIP() << mounts.Refusal();
  ReleaseFiles dropping = ReleaseTwo();
  dropping.erase("data/a.bin");
  dropping.erase("data/b.bin");
  const std::string three = server_->HttpUrl(
      "/" + Testing::WriteRelease(server_->DocumentRoot(), "r4", dropping, Testing::BuildReleaseKey(), 300));
  ASSERT_TRUE(Patch(one_).Succeeded());
  const std::string outside = folder_ / "outside";
  fs::create_directories(outside + "/nested");
  WriteWholeFile(outside + "/nested/file", "someone's");
  WriteWholeFile(outside + "/top", "someone's too");
  const std::string bound = App("data/bound");
  const std::string memory = App("memory");
  const std::string boundInUpdate = folders_.updateRoot + "/bound";
  for (const std::string& at : {bound, memory, boundInUpdate}) fs::create_directories(at);
  ASSERT_TRUE(mounts.Bind(outside, bound)) << mounts.Refusal();
  ASSERT_TRUE(mounts.MemoryFileSystem(memory)) << mounts.Refusal();
  ASSERT_TRUE(mounts.Bind(outside, boundInUpdate)) << mounts.Refusal();
  WriteWholeFile(memory + "/kept", "in memory");
  // Found by the update's verification: its repair removes what is the installation's.
  WriteWholeFile(App("stray.txt"), "not the release's");

  ExecutableFileOperations operations = ExecutableFileOperations::System();
  operations.executablePath = [this] { return App("VellClientServices"); };
  Testing::LogLines log;
  auto updated =
      PerformUpdate(Testing::ReleaseOf(three), folders_, nullptr, nullptr, Config(three), {}, nullptr, operations);
  ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
  ExpectFiles(folders_.applicationRoot, dropping);
  EXPECT_FALSE(fs::exists(App("data/a.bin")));
  EXPECT_FALSE(fs::exists(App("stray.txt")));
  EXPECT_EQ(EntriesBelow(outside), (std::vector<std::string>{"nested", "nested/file", "top"}));
  EXPECT_EQ(ReadWholeFile(outside + "/nested/file"), "someone's");
  EXPECT_EQ(ReadWholeFile(outside + "/top"), "someone's too");
  EXPECT_EQ(ReadWholeFile(memory + "/kept"), "in memory");
  EXPECT_TRUE(log.Contains("Leaving " + bound + " alone: a file system is mounted there"));
  EXPECT_TRUE(log.Contains("Leaving " + memory + " alone: a file system is mounted there"));
  EXPECT_TRUE(log.Contains("Not removing mount point " + boundInUpdate));
}

// The seal is written only once everything it seals is on the disk. The installation and
// its metadata lie on an ext4 file system of the test's own, whose disk is copied the
// moment the seal is written (what a power cut then leaves: nothing the file system still
// holds in memory) and mounted again: there the sealed release's files hold its bytes, and
// the patch database, as it was last written and without a run's mark, verifies them.
TEST_F(SelfUpdateTest, WhatTheSealSealsIsOnTheDiskBeforeIt) {
  Testing::PrivateMounts mounts;
  if (!mounts.Refusal().empty()) GTEST_SKIP() << mounts.Refusal();
  const std::string disk = folder_ / "disk";
  fs::create_directories(disk);
  Testing::LoopFileSystem ext4(mounts, folder_ / "disk.img", disk);
  if (!ext4.Refusal().empty()) GTEST_SKIP() << ext4.Refusal();
  const auto On = [](const std::string& root, Paths::Folders folders) {
    folders.applicationRoot = root + "/Launcher Folder";
    folders.dataRoot = root + "/data";
    folders.updateRoot = root + "/data/Launcher Folder/Update";
    return folders;
  };
  folders_ = On(disk, folders_);
  metadata_ = GetInstallMetadataPaths(folders_.dataRoot, folders_.applicationRoot);

  // Installed, then updated: each sealed release copied as the disk holds it at its seal.
  ExecutableFileOperations operations = ExecutableFileOperations::System();
  operations.executablePath = [this] { return App("VellClientServices"); };
  int sealed = 0;
  const auto Copy = [this](int number) { return folder_ / ("sealed" + std::to_string(number) + ".img"); };
  operations.afterStep = [&](const std::string& step) {
    if (step == "sealed") {
      EXPECT_TRUE(ext4.CopyImage(Copy(++sealed)));
    }
  };
  ASSERT_TRUE(PerformSelfUpdate(folders_.applicationRoot, Testing::ReleaseOf(one_), {}, Config(one_), metadata_,
                                folders_.updateRoot, SelfUpdateIgnoredFiles(), nullptr,
                                [](const PatchProgress::ProgressState&) {}, false, {}, operations.afterStep)
                  .Succeeded());
  ASSERT_EQ(sealed, 1);
  auto updated =
      PerformUpdate(Testing::ReleaseOf(two_), folders_, nullptr, nullptr, Config(two_), {}, nullptr, operations);
  ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
  ASSERT_EQ(sealed, 2);

  const std::pair<const std::string*, ReleaseFiles> releases[] = {{&one_, ReleaseOne()}, {&two_, ReleaseTwo()}};
  for (int number = 1; number <= 2; ++number) {
    SCOPED_TRACE(::testing::Message() << "what the disk held at seal " << number);
    const std::string after = folder_ / ("after" + std::to_string(number));
    fs::create_directories(after);
    ASSERT_TRUE(ext4.Mount(Copy(number), after)) << ext4.Refusal();
    const Paths::Folders left = On(after, folders_);
    const InstallMetadataPaths leftMetadata = GetInstallMetadataPaths(left.dataRoot, left.applicationRoot);
    const auto& [url, files] = releases[number - 1];
    EXPECT_EQ(ReadWholeFile(leftMetadata.base + ".ok"), *url + "\r\n");
    for (const auto& [path, file] : files) {
      EXPECT_TRUE(ReadWholeFile(left.applicationRoot + "/" + path) == file.content) << path << " differs";
    }
    EXPECT_FALSE(fs::exists(leftMetadata.base + ".db.unsynced"));
    const auto verified = VerifyInstall(leftMetadata.base + ".db", left.applicationRoot, SelfUpdateIgnoredFiles());
    EXPECT_TRUE(verified.Succeeded()) << verified.GetFailure().GetMessage();
  }
}

// The installation's record outlasts a new mount of its file system that gives it another
// device number (btrfs hands one out at each mount, so also at each start of the
// machine): the next update takes the installation's folder for its own, updates it and
// removes what the release does not list. The installation and its metadata lie on a
// btrfs of the test's own; skipped where the machine cannot mount.
TEST_F(SelfUpdateTest, AnInstallationOutlastsANewMountOfItsFileSystem) {
  Testing::PrivateMounts mounts;
  if (!mounts.Refusal().empty()) GTEST_SKIP() << mounts.Refusal();
  const std::string disk = folder_ / "disk";
  fs::create_directories(disk);
  Testing::LoopFileSystem btrfs(mounts, folder_ / "disk.img", disk, 160, Testing::LoopFileSystem::Type::kBtrfs);
  if (!btrfs.Refusal().empty()) GTEST_SKIP() << btrfs.Refusal();
  folders_.applicationRoot = disk + "/Launcher Folder";
  folders_.dataRoot = disk + "/data";
  folders_.updateRoot = disk + "/data/Launcher Folder/Update";
  metadata_ = GetInstallMetadataPaths(folders_.dataRoot, folders_.applicationRoot);
  ASSERT_TRUE(PerformSelfUpdate(folders_.applicationRoot, Testing::ReleaseOf(one_), {}, Config(one_), metadata_,
                                folders_.updateRoot, SelfUpdateIgnoredFiles(), nullptr,
                                [](const PatchProgress::ProgressState&) {}, false, {}, {})
                  .Succeeded());
  bool moved = false;
  ASSERT_TRUE(btrfs.MountAgainElsewhere(disk, folder_ / "holder", moved)) << btrfs.Refusal();
  if (!moved) GTEST_SKIP() << "the system gave the file system the same device number again";
  WriteWholeFile(App("data/stray.bin"), "no file of the release");

  ExecutableFileOperations operations = ExecutableFileOperations::System();
  operations.executablePath = [this] { return App("VellClientServices"); };
  auto updated =
      PerformUpdate(Testing::ReleaseOf(two_), folders_, nullptr, nullptr, Config(two_), {}, nullptr, operations);
  ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
  for (const auto& [path, file] : ReleaseTwo()) {
    EXPECT_TRUE(ReadWholeFile(App(path)) == file.content) << path << " differs";
  }
  EXPECT_FALSE(fs::exists(App("data/stray.bin"))) << "a file the release does not list stays";
  EXPECT_EQ(ReadWholeFile(metadata_.base + ".ok"), two_ + "\r\n");
}

// A patch run refused access to a file of the installation (here one made immutable) ends
// with a failure that names the file and says access was denied, under that code; its
// error screen, and so its last line, is no "process already running": no process holds
// anything there.
TEST_F(SelfUpdateTest, AnUpdateRefusedAccessNamesTheFileAndNoRunningProcess) {
  Testing::PrivateMounts mounts;
  fs::create_directories(folders_.applicationRoot);
  // A memory file system of the test's own, which lets root make a file immutable.
  if (!mounts.MemoryFileSystem(folders_.applicationRoot)) GTEST_SKIP() << mounts.Refusal();
  ASSERT_TRUE(Patch(one_).Succeeded());
  const int file = ::open(App("data/b.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  int flags = 0;
  ASSERT_EQ(ioctl(file, FS_IOC_GETFLAGS, &flags), 0);
  const int immutable = flags | FS_IMMUTABLE_FL;
  if (ioctl(file, FS_IOC_SETFLAGS, &immutable) != 0) {
    ::close(file);
    GTEST_SKIP() << "no immutable files here";
  }
  auto failed = Patch(two_);
  ioctl(file, FS_IOC_SETFLAGS, &flags);
  ::close(file);
  ASSERT_TRUE(failed.Failed());
  const Failure& failure = failed.GetFailure();
  EXPECT_EQ(failure.GetCode(), PatchErrors::AccessDenied);
  const std::string message = failure.GetMessage();
  EXPECT_NE(message.find("Error processing file data/b.bin"), std::string::npos) << message;
  EXPECT_NE(message.find("Permission denied"), std::string::npos) << message;
  EXPECT_EQ(Testing::ErrorCodeOf(failure), "PatchErrors::Unspecified");
  EXPECT_EQ(FindErrorScreenDescriptor(failure).messageKey, "selfUpdateError.couldNotUpdate");
}

// A name the update cannot clear fails it before it gives up the seal, saying which and
// why.
TEST_F(SelfUpdateTest, ANameTheUpdateCannotClearFailsItWithTheSealInPlace) {
  // Beside a name this long, no longer name can be made to move it to.
  Paths::Folders folders = folders_;
  folders.applicationRoot = folder_ / std::string(240, 'n');
  const InstallMetadataPaths metadata = GetInstallMetadataPaths(folders.dataRoot, folders.applicationRoot);
  fs::create_directories(folders.applicationRoot);
  WriteWholeFile(folders.applicationRoot + "/VellClientServices", "launcher");
  Platform::FileIdentity running;
  ASSERT_EQ(Platform::GetResolvedIdentity(folders.applicationRoot + "/VellClientServices", running), 0u);
  UseRunningProgram(RunningProgram{folders.applicationRoot + "/VellClientServices", running});
  ExecutableFileOperations operations = ExecutableFileOperations::System();
  operations.executablePath = [&folders] { return folders.applicationRoot + "/VellClientServices"; };
  std::vector<std::string> steps;
  operations.afterStep = [&steps](const std::string& step) { steps.push_back(step); };

  for (const char* suffix : {".level", ".db-journal"}) {
    SCOPED_TRACE(suffix);
    const std::string stuck = metadata.base + suffix;
    fs::create_directories(stuck + "/inside");
    WriteWholeFile(metadata.base + ".ok", one_ + "\r\n");
    steps.clear();
    auto failed = PerformUpdate(Testing::ReleaseOf(two_), folders, nullptr, nullptr, Config(two_), {}, nullptr, operations);
    ASSERT_TRUE(failed.Failed());
    const std::string message = failed.GetFailure().GetMessage();
    const std::string named = "Failed to move " + stuck + ", which is no file, out of the update's way: ";
    EXPECT_EQ(message.rfind(named, 0), 0u) << message;
    EXPECT_NE(message.find("File name too long"), std::string::npos) << message;
    EXPECT_EQ(failed.GetFailure().GetCode(), PatchErrors::Unspecified) << "no full disk, no access denied";
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(ReadWholeFile(metadata.base + ".ok"), one_ + "\r\n");
    EXPECT_TRUE(fs::is_directory(stuck + "/inside"));
    EXPECT_FALSE(fs::exists(folders.applicationRoot + "/VellClientServices.old"));
    fs::remove_all(stuck);
  }
}

// The update folder goes as it is reached from the data root (or, elsewhere, from its
// own parent), never through a link: a link at its name or inside it goes itself, and
// what it leads to stays.
TEST_F(SelfUpdateTest, TheUpdateFolderGoesWithoutFollowingALink) {
  const std::string outside = folder_ / "outside";
  fs::create_directories(outside + "/nested");
  WriteWholeFile(outside + "/nested/file", "someone's");
  const std::string inData = folders_.updateRoot;
  const std::string elsewhere = folder_ / "elsewhere/Update";
  const struct {
    const char* what;
    std::string updateRoot;
    bool linkAtTheFolder;  // else a link inside it
  } cases[] = {
      {"a link at the update folder", inData, true},
      {"a link inside the update folder", inData, false},
      {"a link at an update folder outside the data root", elsewhere, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    folders_.updateRoot = c.updateRoot;
    fs::create_directories(fs::path(c.updateRoot).parent_path());
    if (c.linkAtTheFolder) {
      fs::create_directory_symlink(outside, c.updateRoot);
    } else {
      fs::create_directories(c.updateRoot);
      WriteWholeFile(c.updateRoot + "/own", "the update's");
      fs::create_directory_symlink(outside, c.updateRoot + "/link");
    }
    ASSERT_TRUE(Patch(one_).Succeeded());
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.updateRoot)));
    EXPECT_EQ(ReadWholeFile(outside + "/nested/file"), "someone's");
  }
}

// The metadata folder is reached from the data root without following a link: a link or
// a file at its name is moved aside as it is, and the folder made; the update writes
// nothing through a link there. One put in the folder's place while the update runs is
// never followed either: the update finishes in the folder it reached, wherever that has
// gone, the database and its journal included.
TEST_F(SelfUpdateTest, NothingIsWrittenThroughALinkAtTheMetadataFolder) {
  const std::string outside = folder_ / "outside";
  fs::create_directories(outside);
  const std::string database = outside + "/" + fs::path(metadata_.base).filename().string() + ".db";
  WriteWholeFile(database, "someone's");
  const std::string moved = folder_ / "data/moved";
  ExecutableFileOperations operations = ExecutableFileOperations::System();
  operations.executablePath = [this] { return App("VellClientServices"); };
  std::function<void()> whileRunning;
  operations.afterStep = [&whileRunning](const std::string& step) {
    if (step == "copied" && whileRunning) std::exchange(whileRunning, nullptr)();
  };
  const auto update = [&] {
    return PerformUpdate(Testing::ReleaseOf(two_), folders_, nullptr, nullptr, Config(two_), {}, nullptr, operations)
        .Succeeded();
  };
  const auto patch = [&] { return Patch(two_).Succeeded(); };
  const auto linkToOutside = [&] { fs::create_directory_symlink(outside, metadata_.folder); };
  const struct {
    const char* what;
    std::function<void()> plant;  // before the run
    std::function<void()> swap;   // while the run writes the installation
    std::function<bool()> run;
    std::string sealedIn;         // the folder the seal lands in
    fs::file_type movedAside;     // what is moved aside; none: nothing
  } cases[] = {
      {"a link in the update's way", linkToOutside, nullptr, update, metadata_.folder, fs::file_type::symlink},
      {"a link in the patch run's way", linkToOutside, nullptr, patch, metadata_.folder, fs::file_type::symlink},
      {"a file in the patch run's way", [&] { WriteWholeFile(metadata_.folder, "a file"); }, nullptr, patch,
       metadata_.folder, fs::file_type::regular},
      {"a link put in the folder's place while the update runs", nullptr,
       [&] {
         fs::rename(metadata_.folder, moved);
         linkToOutside();
       },
       update, moved, fs::file_type::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Patch(one_).Succeeded());
    RunFromInstallation();
    if (c.plant) {
      fs::remove_all(metadata_.folder);
      c.plant();
    }
    whileRunning = c.swap;
    fs::remove(App("VellClientServices.old"));
    const std::string sealName = fs::path(metadata_.base).filename().string() + ".ok";
    ASSERT_TRUE(c.run());
    ExpectFiles(folders_.applicationRoot, ReleaseTwo());
    EXPECT_EQ(ReadWholeFile(c.sealedIn + "/" + sealName), two_ + "\r\n");
    std::vector<std::string> outsideNow;
    for (const auto& entry : fs::directory_iterator(outside)) outsideNow.push_back(entry.path().string());
    EXPECT_EQ(outsideNow, std::vector<std::string>{database});
    EXPECT_TRUE(ReadWholeFile(database) == "someone's") << "the file named like the database was replaced";
    const std::vector<fs::path> aside = MovedAside(metadata_.folder);
    if (c.movedAside == fs::file_type::none) {
      EXPECT_TRUE(aside.empty());
    } else {
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(fs::symlink_status(aside[0]).type(), c.movedAside);
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(metadata_.folder)));
    }
    for (const fs::path& path : aside) fs::remove_all(path);
    if (fs::is_symlink(metadata_.folder)) fs::remove(metadata_.folder);
    fs::remove_all(moved);
  }

  // The check, which takes the update lock in the metadata folder, makes it there too.
  Testing::ScriptedHttpServer service([this](const Testing::ScriptedHttpServer::Request&) {
    Testing::ScriptedHttpServer::Reply reply;
    reply.bytes = Testing::ScriptedHttpServer::Response(200, {}, Testing::ClientConfigAnswer(two_, "3"));
    return reply;
  });
  fs::remove_all(metadata_.folder);
  linkToOutside();
  auto checked = CheckForSelfUpdate(Testing::QuerySettings(service.Url("")), folders_, "1", {});
  ASSERT_TRUE(checked.Succeeded()) << checked.GetFailure().GetMessage();
  ASSERT_TRUE(checked.GetValue());
  EXPECT_TRUE(fs::exists(metadata_.base + ".update.lock"));
  EXPECT_EQ(MovedAside(metadata_.folder).size(), 1u);
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(outside), fs::directory_iterator()),
            std::vector<fs::path>{database});
}

// Anyone in the data folder's group may move the metadata folder away and put a folder of
// their own at its name, at any moment. The update lock, the seal the check reads and
// every file the update writes stay in the folder the launcher reached first, wherever it
// has gone; the folder now at its name is left as it was.
TEST_F(SelfUpdateTest, TheLockTheSealAndTheUpdateKeepToTheMetadataFolderReachedFirst) {
  const std::string moved = folder_ / "data/moved";
  const std::string name = fs::path(metadata_.base).filename().string();
  const auto PutAnotherFolderInItsPlace = [&] {
    fs::rename(metadata_.folder, moved);
    fs::create_directory(metadata_.folder);
    WriteWholeFile(metadata_.folder + "/someone's", "someone's");
  };
  const auto EntriesOf = [](const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const struct {
    const char* what;
    const char* step;  // the update's step after which the folder is swapped; empty: before the lock
  } cases[] = {
      {"swapped once the folder is reached, before the lock is taken", ""},
      {"swapped once the update has deleted the seal", "seal deleted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Patch(one_).Succeeded());
    fs::remove(App("VellClientServices.old"));
    const std::shared_ptr<const InstallMetadataFolder> metadata = Testing::ReachMetadata(folders_);
    ASSERT_NE(metadata, nullptr);
    const bool swappedFirst = *c.step == '\0';
    if (swappedFirst) PutAnotherFolderInItsPlace();
    const std::string reached = swappedFirst ? moved : metadata_.folder;

    auto lock = SelfUpdateLock::Acquire(folders_, *metadata, std::chrono::milliseconds(0), {});
    ASSERT_TRUE(lock.Succeeded()) << lock.GetFailure().GetMessage();
    EXPECT_TRUE(fs::is_regular_file(reached + "/" + name + ".update.lock"));
    const InstallationState state = ReadInstallationState(*metadata, HoldInstallFolder(folders_.applicationRoot));
    ASSERT_TRUE(state.sealed.Succeeded()) << state.sealed.GetFailure().GetMessage();
    EXPECT_EQ(state.sealed.GetValue().url, one_);
    EXPECT_TRUE(state.verified.Succeeded()) << state.verified.GetFailure().GetMessage();

    ExecutableFileOperations operations = ExecutableFileOperations::System();
    operations.executablePath = [this] { return App("VellClientServices"); };
    operations.afterStep = [&](const std::string& step) {
      if (step == c.step) PutAnotherFolderInItsPlace();
    };
    auto updated = PerformUpdate(Testing::ReleaseOf(two_), folders_, metadata, nullptr, Config(two_), {}, nullptr, operations);
    ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
    ExpectFiles(folders_.applicationRoot, ReleaseTwo());
    EXPECT_EQ(ReadWholeFile(moved + "/" + name + ".ok"), two_ + "\r\n");
    EXPECT_EQ(ReadWholeFile(moved + "/" + name + ".level"), "3\r\n");
    auto holds = VerifyInstalledRelease(moved + "/" + name + ".db", moved + "/" + name + ".manifest", two_);
    EXPECT_TRUE(holds.Succeeded()) << holds.GetFailure().GetMessage();
    lock.GetValue()->Release();
    EXPECT_FALSE(fs::exists(fs::symlink_status(moved + "/" + name + ".update.lock")));
    EXPECT_EQ(EntriesOf(metadata_.folder), std::vector<std::string>{"someone's"});
    EXPECT_EQ(ReadWholeFile(metadata_.folder + "/someone's"), "someone's");

    fs::remove_all(metadata_.folder);
    fs::rename(moved, metadata_.folder);
  }
}

// The old executable is the installation's last copy of its release until an update has
// sealed the new one: a seal counts as the check counts it, only for an installation
// that verifies and a release its patch database holds, so that one forged while an
// update is unfinished keeps it.
TEST_F(SelfUpdateTest, TheOldExecutableGoesOnlyBesideAnInstallationItsSealHolds) {
  const std::string seal = metadata_.base + ".ok";
  const struct {
    const char* what;
    std::function<void()> forge;
    bool deleted;
  } cases[] = {
      {"the update's own seal", nullptr, true},
      {"a seal naming a release the database does not hold", [&] { WriteWholeFile(seal, two_ + "\r\n"); }, false},
      {"that seal with that release's manifest",
       [&] {
         WriteWholeFile(seal, two_ + "\r\n");
         WriteWholeFile(metadata_.base + ".manifest", ReadWholeFile(twoManifest_));
       },
       false},
      // Last: the patch run that seals the next case would not mend it.
      {"the installed release's seal over files an update has begun to change",
       [&] { WriteWholeFile(App("data/b.bin"), ReleaseTwo().at("data/b.bin").content); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Patch(one_).Succeeded());
    if (c.forge) c.forge();
    WriteWholeFile(App("VellClientServices.old"), "the release before");
    ASSERT_TRUE(RunLauncherWithoutUpdate().Succeeded());
    EXPECT_EQ(fs::exists(App("VellClientServices.old")), !c.deleted);
  }
}

// The clean-up at start-up removes the old launcher by its name in the program folder,
// which a group may write: a link there goes itself, never what it leads to, and what is
// no file or link there is no old launcher and stays as it is.
TEST_F(SelfUpdateTest, TheOldLauncherCleanUpRemovesOnlyAFileOrALinkAtItsName) {
  const std::string old = App("VellClientServices.old");
  const std::string elsewhere = folder_ / "elsewhere";
  fs::create_directories(elsewhere);
  WriteWholeFile(elsewhere + "/launcher", "someone's");
  const struct {
    const char* what;
    std::function<void()> plant;
    bool stays;
  } cases[] = {
      {"a link to a file elsewhere", [&] { fs::create_symlink(elsewhere + "/launcher", old); }, false},
      {"a link to a folder elsewhere", [&] { fs::create_directory_symlink(elsewhere, old); }, false},
      {"an empty folder", [&] { fs::create_directory(old); }, true},
      {"a folder", [&] { fs::create_directories(old + "/inside"); }, true},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(old.c_str(), 0600), 0); }, true},
  };
  ASSERT_TRUE(Patch(one_).Succeeded());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    Testing::LogLines log;
    ASSERT_TRUE(RunLauncherWithoutUpdate().Succeeded());
    EXPECT_EQ(fs::exists(fs::symlink_status(old)), c.stays);
    EXPECT_EQ(ReadWholeFile(elsewhere + "/launcher"), "someone's");
    EXPECT_EQ(log.Contains("Deleted old launcher at " + old), !c.stays);
    fs::remove_all(old);
  }
}

TEST_F(SelfUpdateTest, TheInstallerInstallsANewClientAndCleansUpAFailedOne) {
  int reports = 0;
  const SelfUpdateProgress listener = [&reports](const PatchProgress::ProgressState&) { ++reports; };
  ClientInstallRequest request;
  request.installFolders = folders_;
  request.clientConfig = Config(one_);
  ClientInstallPlan plan = PlanClientInstall(request);
  EXPECT_EQ(plan.clientFolder, folders_.installRoot + "/Vell Client (Beta)");
  EXPECT_EQ(plan.metadata.folder, folders_.dataRoot + "/Vell Client (Beta)");
  auto installed = InstallClient(plan.clientFolder, plan.metadata, plan.updateRoot, request.clientConfig, nullptr,
                                 "1.7.0.1", listener, nullptr);
  ASSERT_TRUE(installed.Succeeded()) << installed.GetFailure().GetMessage();
  ExpectFiles(plan.clientFolder, ReleaseOne());
  EXPECT_GT(reports, 0);

  // A failed install into a new folder removes it and its metadata again.
  request.clientConfig = Config(unsigned_);
  request.clientConfig.patchlineVisibleName.clear();
  plan = PlanClientInstall(request);
  EXPECT_EQ(plan.clientFolder, folders_.installRoot + "/Vell Client");
  auto failed = InstallClient(plan.clientFolder, plan.metadata, plan.updateRoot, request.clientConfig, nullptr, "1",
                              listener, nullptr);
  ASSERT_TRUE(failed.Failed());
  EXPECT_EQ(std::string(failed.GetFailure().GetMessage()).rfind("Update failed after ", 0), 0u);
  EXPECT_EQ(failed.GetFailure().GetFields().at("error_name_str").text, "install_failed");
  EXPECT_FALSE(fs::exists(plan.clientFolder));
  EXPECT_FALSE(fs::exists(folders_.dataRoot + "/Vell Client"));

  // A folder put at the new folder's name while the install ran is not what it made,
  // and a failed install leaves it whole.
  const std::string swappedIn = folder_ / "another product";
  fs::create_directories(swappedIn + "/saves");
  WriteWholeFile(swappedIn + "/saves/a.sav", "a save");
  bool swapped = false;
  const SelfUpdateProgress swapping = [&](const PatchProgress::ProgressState&) {
    if (swapped || !fs::is_directory(plan.clientFolder)) return;
    fs::rename(plan.clientFolder, folder_ / "renamed away");
    fs::rename(swappedIn, plan.clientFolder);
    swapped = true;
  };
  ASSERT_TRUE(InstallClient(plan.clientFolder, plan.metadata, plan.updateRoot, request.clientConfig, nullptr, "1",
                            swapping, nullptr)
                  .Failed());
  ASSERT_TRUE(swapped);
  EXPECT_EQ(ReadWholeFile(plan.clientFolder + "/saves/a.sav"), "a save");
  fs::remove_all(plan.clientFolder);
  fs::remove_all(folder_ / "renamed away");

  // A folder that was there (its place chosen by the user) keeps what it holds.
  const std::string existing = folder_ / "existing";
  fs::create_directories(existing);
  WriteWholeFile(existing + "/mine.txt", "mine");
  request.existingClientFolder = existing;
  request.options.locationChosen = true;
  plan = PlanClientInstall(request);
  EXPECT_EQ(plan.clientFolder, existing);
  EXPECT_TRUE(InstallClient(plan.clientFolder, plan.metadata, plan.updateRoot, request.clientConfig, nullptr, "1",
                            listener, nullptr, plan.clientTrust)
                  .Failed());
  EXPECT_EQ(ReadWholeFile(existing + "/mine.txt"), "mine");
}

// The installer reaches the metadata folder once and hands it to the run: a link planted
// at its name is moved aside and the folder made in its place, and a failed install
// removes that folder again with the client's, leaving the link and where it leads as
// they were.
TEST_F(SelfUpdateTest, AFailedInstallRemovesTheMetadataFolderItMadeInPlaceOfALink) {
  const std::string client = folders_.installRoot + "/Vell Client";
  const InstallMetadataPaths metadata = GetInstallMetadataPaths(folders_.dataRoot, client);
  const std::string elsewhere = folder_ / "private";
  fs::create_directories(elsewhere);
  WriteWholeFile(elsewhere + "/mine.txt", "mine");
  fs::create_directories(folders_.dataRoot);
  fs::create_directory_symlink(elsewhere, metadata.folder);

  auto failed = InstallClient(client, metadata, folders_.updateRoot, Config(unsigned_), nullptr, "1",
                              [](const PatchProgress::ProgressState&) {}, nullptr);
  ASSERT_TRUE(failed.Failed());
  EXPECT_FALSE(fs::exists(fs::symlink_status(client)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(metadata.folder))) << "the folder the install made stays";
  const std::vector<fs::path> moved = MovedAside(metadata.folder);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(fs::read_symlink(moved[0]), elsewhere);
  std::vector<std::string> there;
  for (const auto& entry : fs::directory_iterator(elsewhere)) there.push_back(entry.path().filename().string());
  EXPECT_EQ(there, std::vector<std::string>{"mine.txt"});
  EXPECT_EQ(ReadWholeFile(elsewhere + "/mine.txt"), "mine");
}

// The installer installs into the folder at the client's name, reached from the install
// root without following a link: anything else there (a link to a folder of this
// account's, one that leads nowhere, a file, a pipe) is moved aside whole, and nothing
// outside the install root is touched. A folder already there (its place chosen by the
// user) keeps what it held.
TEST_F(SelfUpdateTest, TheInstallerInstallsOnlyIntoAFolderAtTheClientsName) {
  const std::string client = folders_.installRoot + "/Vell Client (Beta)";
  const std::string elsewhere = folder_ / "private";
  const struct {
    const char* name;
    std::function<void()> make;
    fs::file_type movedAside;  // none: nothing moved
  } cases[] = {
      {"a link to a folder of this account's", [&] { fs::create_directory_symlink(elsewhere, client); },
       fs::file_type::symlink},
      {"a link that leads nowhere", [&] { fs::create_symlink(folder_ / "nowhere", client); }, fs::file_type::symlink},
      {"a file", [&] { WriteWholeFile(client, "a file"); }, fs::file_type::regular},
      {"a pipe", [&] { ASSERT_EQ(mkfifo(client.c_str(), 0600), 0); }, fs::file_type::fifo},
      {"a folder holding a save",
       [&] {
         fs::create_directories(client + "/saves");
         WriteWholeFile(client + "/saves/a.sav", "a save");
       },
       fs::file_type::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folders_.installRoot);
    fs::remove_all(folders_.dataRoot);
    fs::remove_all(elsewhere);
    fs::create_directories(folders_.installRoot);
    fs::create_directories(elsewhere + "/mine");
    fs::permissions(elsewhere, fs::perms::owner_all);
    WriteWholeFile(elsewhere + "/mine/secret.txt", "mine alone");
    c.make();

    auto installed = InstallClient(client, GetInstallMetadataPaths(folders_.dataRoot, client), folders_.updateRoot,
                                   Config(one_), nullptr, "1", [](const PatchProgress::ProgressState&) {}, nullptr,
                                   ClientFolderTrust{std::nullopt, true});
    ASSERT_TRUE(installed.Succeeded()) << installed.GetFailure().GetMessage();
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(client)));
    ExpectFiles(client, ReleaseOne());
    std::vector<std::string> outside;
    for (const auto& entry : fs::recursive_directory_iterator(elsewhere)) {
      outside.push_back(fs::relative(entry.path(), elsewhere).generic_string());
    }
    EXPECT_EQ(outside, (std::vector<std::string>{"mine", "mine/secret.txt"}));
    EXPECT_EQ(ReadWholeFile(elsewhere + "/mine/secret.txt"), "mine alone");
    const std::vector<fs::path> moved = MovedAside(client);
    if (c.movedAside == fs::file_type::none) {
      EXPECT_TRUE(moved.empty());
      EXPECT_EQ(ReadWholeFile(client + "/saves/a.sav"), "a save");
    } else {
      ASSERT_EQ(moved.size(), 1u);
      EXPECT_EQ(fs::symlink_status(moved[0]).type(), c.movedAside);
    }
  }
}

// A launcher whose check finds an update starts it before making any window: an update
// that succeeds within the progress screen's delay restarts the launcher without ever
// making one; a failed one gets the window, which shows its failure (with nobody to see
// it, as the run's failure). Either way the check's update is the one the run finishes.
TEST_F(SelfUpdateTest, AQuickUpdateRestartsWithoutAWindowAndAFailedOneGetsTheWindow) {
  ASSERT_TRUE(Patch(one_).Succeeded());
  std::string current;
  Testing::ScriptedHttpServer service([&current](const Testing::ScriptedHttpServer::Request&) {
    Testing::ScriptedHttpServer::Reply reply;
    reply.bytes = Testing::ScriptedHttpServer::Response(200, {}, Testing::ClientConfigAnswer(current, "3", kCookie));
    return reply;
  });
  const BindingProperty settings = Testing::SettingsFromYaml(
      "app: {app_name: Vell Client, local_settings_file: VellClientSettings.yaml}\n"
      "default_region: NA\n"
      "build: {patchline: live, patchline-visible-name: Beta}\n"
      "region_data: {NA: {default_locale: en_US, servers: {client_config: {client_config_url: '" +
      service.Url("") + "'}}}}\n");
  LauncherContext context;
  context.settings = &settings;
  context.folders = folders_;
  context.clientVersion = "1";
  context.role = LauncherRole::kLaunch;
  Testing::ScopedEnvironmentVariable headless("VELL_UI_HEADLESS", std::nullopt);
  Testing::ScopedEnvironmentVariable display("DISPLAY", std::nullopt);
  NativeResourceManager resources("");

  ExecutableFileOperations succeeding = ExecutableFileOperations::System();
  succeeding.executablePath = [this] { return App("VellClientServices"); };
  ExecutableFileOperations failing = succeeding;
  failing.link = failing.copy = [](int, const std::string&, int, const std::string&) {
    return Win32Error::AccessDenied;
  };
  failing.sleep = [](std::chrono::milliseconds) {};
  const struct {
    const char* what;
    std::string release;
    const ExecutableFileOperations* operations;
    bool window;
    const char* failure;  // the run's failure; null: the restart
  } cases[] = {
      {"succeeds", two_, &succeeding, false, nullptr},
      {"fails", one_, &failing, true, "Update failed: Failed moving current launcher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    current = c.release;
    ResetLauncherResult();
    UseExecutableFileOperations(*c.operations);
    const size_t queries = service.Requests().size();
    Testing::LogLines log;
    const WindowOutcome outcome = RunLauncherWindow(context, LauncherSeams());
    UseExecutableFileOperations(ExecutableFileOperations::System());

    EXPECT_TRUE(outcome.run.Succeeded());
    if (c.failure == nullptr) {
      ASSERT_TRUE(outcome.launcherResult.Succeeded()) << outcome.launcherResult.GetFailure().GetMessage();
      EXPECT_EQ(outcome.launcherResult.GetValue(), kLauncherResultRestart);
      ExpectFiles(folders_.applicationRoot, ReleaseTwo());
      EXPECT_EQ(Seal(), two_ + "\r\n");
    } else {
      ASSERT_TRUE(outcome.launcherResult.Failed());
      EXPECT_EQ(std::string(outcome.launcherResult.GetFailure().GetMessage()).rfind(c.failure, 0), 0u)
          << outcome.launcherResult.GetFailure().GetMessage();
    }
    EXPECT_EQ(log.Contains("Splash screen initialized."), c.window);
    const std::vector<std::string> messages = log.Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Starting launcher thread 'UpdateThread'."), 1);
    EXPECT_EQ(service.Requests().size(), queries + 1);
    // The update lock is free again: the next launcher decides at once.
    EXPECT_NE(SelfUpdateLock::TryAcquire(*Testing::ReachMetadata(folders_)), nullptr);
  }
  ResetLauncherResult();
}

// An install cancelled because the user left the move-install screen names that screen
// as its error code; a cancel without a quit of the window is only a cancel.
TEST_F(SelfUpdateTest, AnInstallCancelledByTheUserNamesTheScreenTheyLeft) {
  Testing::ScopedEnvironmentVariable headless("VELL_UI_HEADLESS", "1");
  NativeResourceManager resources("");
  CancellationToken cancelled;
  cancelled.Cancel();
  const SelfUpdateProgress listener = [](const PatchProgress::ProgressState&) {};
  for (const char* quitReason : {"", "MoveInstallScreen"}) {
    SCOPED_TRACE(quitReason);
    NativeScreenManager manager({});
    if (*quitReason != '\0') manager.Quit(quitReason);
    const std::string client = folders_.installRoot + "/Vell Client";
    auto installed = InstallClient(client, GetInstallMetadataPaths(folders_.dataRoot, client), folders_.updateRoot,
                                   Config(one_), &cancelled, "1", listener, nullptr);
    ASSERT_TRUE(installed.Failed());
    EXPECT_EQ(installed.GetFailure().GetCode(), 1);
    EXPECT_EQ(installed.GetFailure().GetFields().at("error_code_str").text,
              *quitReason != '\0' ? std::string("UserCancelled:") + quitReason : std::string("Cancelled"));
  }
}


}  // namespace
}  // namespace Vell
