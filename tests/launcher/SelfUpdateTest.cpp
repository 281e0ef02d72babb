// The self-update's parts in this process, against releases served by nginx: the patch
// run and the metadata it seals, the installation's verification, the check that
// decides whether to update, the executable kept aside and replaced whole, and the
// installer's install.
#include "launcher/SelfUpdate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/CancellationToken.h"
#include "launcher/ClientInstall.h"
#include "launcher/InstallMetadata.h"
#include "launcher/LauncherInstallVerification.h"
#include "launcher/LauncherResult.h"
#include "launcher/LauncherRun.h"
#include "launcher/LauncherWindow.h"
#include "logging/Log.h"
#include "tests/base/ScratchFolder.h"
#include "tests/base/TestEnvironment.h"
#include "tests/launcher/LauncherReleases.h"
#include "tests/launcher/LauncherTestSupport.h"
#include "tests/support/LogLines.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ScriptedHttpServer.h"
#include "ui/NativeResourceManager.h"
#include "ui/NativeScreenManager.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;
using Testing::ReadWholeFile;
using Testing::ReleaseFiles;
using Testing::WriteWholeFile;

constexpr char kCookie[] = "session=abc";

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
    two_ = server_->HttpUrl("/" + WriteRelease(root, "r2", ReleaseTwo(), Testing::BuildReleaseKey(), 100));
    unsigned_ = server_->HttpUrl("/" + WriteRelease(root, "r3", ReleaseTwo(), nullptr, 200));

    folders_.applicationRoot = folder_ / "Launcher Folder";
    folders_.dataRoot = folder_ / "data";
    folders_.updateRoot = folder_ / "data/Launcher Folder/Update";
    folders_.userDataRoot = folder_ / "user";
    folders_.configRoot = folder_ / "user/Config";
    folders_.installRoot = folder_ / "games";
    metadata_ = GetInstallMetadataPaths(folders_.dataRoot, folders_.applicationRoot);
  }
  void TearDown() override { Log::SetLevel(Log::WARN); }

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
  std::string Seal() const { return ReadWholeFile(metadata_.base + ".ok"); }
  static void ExpectFiles(const std::string& folder, const ReleaseFiles& files) {
    for (const auto& [path, file] : files) EXPECT_EQ(ReadWholeFile(folder + "/" + path), file.content) << path;
  }

  Testing::ScratchFolder folder_;
  std::unique_ptr<Testing::NginxServer> server_;
  std::string one_, two_, unsigned_;
  Paths::Folders folders_;
  InstallMetadataPaths metadata_;
};

TEST_F(SelfUpdateTest, APatchRunSealsTheReleaseAndClearsTheUpdateFolder) {
  ASSERT_TRUE(Patch(one_).Succeeded());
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
  EXPECT_EQ(SelfUpdateLock::TryAcquire(folders_), nullptr);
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
  EXPECT_NE(SelfUpdateLock::TryAcquire(folders_), nullptr);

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

TEST_F(SelfUpdateTest, AWaitForAnotherLaunchersUpdateEnds) {
  auto held = SelfUpdateLock::Acquire(folders_, std::chrono::milliseconds(0), {});
  ASSERT_TRUE(held.Succeeded()) << held.GetFailure().GetMessage();
  // Past its time, or when the caller stops it (its window closed).
  auto late = SelfUpdateLock::Acquire(folders_, std::chrono::milliseconds(300), {});
  ASSERT_TRUE(late.Failed());
  EXPECT_EQ(std::string(late.GetFailure().GetMessage()),
            "Another launcher is still updating the installation at " + folders_.applicationRoot + " after 0 minutes");
  auto stopped = SelfUpdateLock::Acquire(folders_, std::chrono::minutes(30), [] { return true; });
  ASSERT_TRUE(stopped.Failed());
  EXPECT_EQ(stopped.GetFailure().GetCode(), 1);
  // Let go, it is free again, also for another holder in this process.
  held.GetValue()->Release();
  EXPECT_NE(SelfUpdateLock::TryAcquire(folders_), nullptr);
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

TEST(ExecutableKeep, TheRunningExecutableGetsASecondNameWithoutEverLosingItsOwn) {
  Testing::ScratchFolder folder;
  const std::string executable = folder / "VellClientServices";
  const std::string aside = folder / "VellClientServices.old";
  const struct {
    bool linkWorks;  // else the file system has no hard links, and a copy is made
    int failures;    // of both, before they work
    const char* failure;  // the message's beginning; null: success
  } cases[] = {
      {true, 0, nullptr},
      {false, 0, nullptr},
      {true, 10, nullptr},
      {true, 11, "Failed moving current launcher,\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.linkWorks << " " << c.failures);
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
    operations.link = [&](const std::string& from, const std::string& to) {
      const bool linked = c.linkWorks && failures <= 0 && link(from, to);
      Whole();
      return linked;
    };
    operations.copy = [&](const std::string& from, const std::string& to) {
      const bool copied = failures-- <= 0 && copy(from, to);
      Whole();
      return copied;
    };
    operations.remove = [&](const std::string& path) {
      remove(path);
      Whole();
    };
    operations.sleep = [&pauses](std::chrono::milliseconds pause) {
      EXPECT_EQ(pause.count(), 200);
      ++pauses;
    };
    auto kept = KeepRunningExecutableAside(executable, aside, operations);
    EXPECT_EQ(pauses, std::min(c.failures, 10));
    if (c.failure == nullptr) {
      ASSERT_TRUE(kept.Succeeded()) << kept.GetFailure().GetMessage();
      EXPECT_EQ(ReadWholeFile(aside), "launcher");
      // A second name of the same file where the file system has them.
      EXPECT_EQ(fs::equivalent(executable, aside), c.linkWorks);
    } else {
      ASSERT_TRUE(kept.Failed());
      EXPECT_EQ(std::string(kept.GetFailure().GetMessage()).rfind(c.failure, 0), 0u) << kept.GetFailure().GetMessage();
    }
    Whole();
    fs::remove(aside);
  }
}

TEST_F(SelfUpdateTest, AnUpdateReplacesTheExecutableWholeAndKeepsTheOldOneBesideIt) {
  ASSERT_TRUE(Patch(one_).Succeeded());
  ExecutableFileOperations operations = ExecutableFileOperations::System();
  operations.executablePath = [this] { return App("VellClientServices"); };
  fs::permissions(App("VellClientServices"), fs::perms(0755));
  const std::string one = ReleaseOne().at("VellClientServices").content;
  const std::string two = ReleaseTwo().at("VellClientServices").content;
  std::vector<std::string> steps;
  operations.afterStep = [&](const std::string& step) {
    steps.push_back(step);
    const std::string now = ReadWholeFile(App("VellClientServices"));
    EXPECT_TRUE(now == one || now == two) << "torn after " << step;
  };

  // A seal that cannot be deleted stops the update before anything changes.
  fs::remove(metadata_.base + ".ok");
  fs::create_directories(metadata_.base + ".ok/x");
  auto stuck = PerformUpdate(Testing::ReleaseOf(two_), folders_, Config(two_), {}, nullptr, operations);
  ASSERT_TRUE(stuck.Failed());
  EXPECT_EQ(std::string(stuck.GetFailure().GetMessage()).rfind("Failed deleting ok file at " + metadata_.base + ".ok", 0), 0u);
  EXPECT_FALSE(fs::exists(App("VellClientServices.old")));
  EXPECT_TRUE(steps.empty());
  fs::remove_all(metadata_.base + ".ok");

  auto updated = PerformUpdate(Testing::ReleaseOf(two_), folders_, Config(two_), {}, nullptr, operations);
  ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
  EXPECT_EQ(updated.GetValue(), 0);
  EXPECT_EQ(steps, (std::vector<std::string>{"seal deleted", "old kept", "copied", "built", "unlisted", "renamed",
                                             "listed", "level written", "sealed"}));
  ExpectFiles(folders_.applicationRoot, ReleaseTwo());
  EXPECT_EQ(ReadWholeFile(App("VellClientServices.old")), one);
  EXPECT_FALSE(fs::exists(App("VellClientServices.new")));
  EXPECT_EQ(fs::status(App("VellClientServices")).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(Seal(), two_ + "\r\n");
  // The database describes the new file: the installation verifies.
  EXPECT_TRUE(VerifyInstall(metadata_.base + ".db", folders_.applicationRoot, SelfUpdateIgnoredFiles()).Succeeded());

  // A failed patch leaves the seal away: the next start updates again.
  fs::remove(App("VellClientServices.old"));
  auto failed = PerformUpdate("r3", folders_, Config(unsigned_), {}, nullptr, operations);
  ASSERT_TRUE(failed.Failed());
  EXPECT_EQ(std::string(failed.GetFailure().GetMessage()).rfind("PerformUpdate failed: ", 0), 0u);
  EXPECT_FALSE(fs::exists(metadata_.base + ".ok"));
  EXPECT_TRUE(fs::exists(App("VellClientServices")));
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

  // A folder that was there keeps what it holds.
  const std::string existing = folder_ / "existing";
  fs::create_directories(existing);
  WriteWholeFile(existing + "/mine.txt", "mine");
  request.existingClientFolder = existing;
  plan = PlanClientInstall(request);
  EXPECT_EQ(plan.clientFolder, existing);
  EXPECT_TRUE(InstallClient(plan.clientFolder, plan.metadata, plan.updateRoot, request.clientConfig, nullptr, "1",
                            listener, nullptr)
                  .Failed());
  EXPECT_EQ(ReadWholeFile(existing + "/mine.txt"), "mine");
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
  failing.link = failing.copy = [](const std::string&, const std::string&) { return false; };
  failing.sleep = [](std::chrono::milliseconds) {};
  failing.lastError = [] { return 5u; };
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
    EXPECT_NE(SelfUpdateLock::TryAcquire(folders_), nullptr);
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
