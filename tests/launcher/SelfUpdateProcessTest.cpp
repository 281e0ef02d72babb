// The self-update as a user meets it: the installed launcher, a real process, asks a
// configuration service which release is current, updates its own installation from
// nginx (slowly enough that the progress screen shows), restarts as a second process and
// hands over to the client component. A SIGKILL in the middle leaves a launcher that
// starts and finishes the update.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "launcher/InstallMetadata.h"
#include "launcher/SelfUpdate.h"
#include "tests/launcher/LauncherInstall.h"
#include "tests/launcher/LauncherReleases.h"
#include "tests/support/NginxServer.h"
#include "tests/support/XvfbServer.h"

namespace Vell::Testing {
namespace {

namespace fs = std::filesystem;

// Two releases of a launcher installation: the launcher (stripped of its debugging
// data), the signed demo component and some data. The second changes the launcher (a
// tail that the program does not read) and the data.
struct Releases {
  fs::path root;
  std::string one, two;  // manifest paths below `root`
  ReleaseFiles second;
};

Releases* gReleases = nullptr;

class SelfUpdateProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gReleases = new Releases;
    gReleases->root = fs::temp_directory_path() / ("vell-SelfUpdateProcess-" + std::to_string(::getpid()));
    fs::create_directories(gReleases->root);
    const std::string stripped = (gReleases->root / "VellClientServices").string();
    ASSERT_EQ(RunProgram({"strip", "-o", stripped, kLauncherExecutable}, 120000), 0);
    std::mt19937_64 random(3);
    auto data = [&random](size_t size) {
      std::string text(size, '\0');
      for (char& c : text) c = static_cast<char>(random());
      return text;
    };
    ReleaseFiles first;
    first["VellClientServices"] = {ReadWholeFile(stripped), true};
    first["Corvane.so"] = {ReadWholeFile(kDemoComponent), true};
    first["Corvane.so.sig"] = {ReadWholeFile(std::string(kDemoComponent) + ".sig"), false};
    first["data/blob.bin"] = {data(1 << 20), false};
    gReleases->second = first;
    gReleases->second["VellClientServices"].content += "\nrelease two\n";
    gReleases->second["data/blob.bin"] = {data(1 << 20), false};
    const std::string root = gReleases->root.string();
    gReleases->one = WriteRelease(root, "r1", first, BuildReleaseKey(), 1, 64 << 10);
    gReleases->two = WriteRelease(root, "r2", gReleases->second, BuildReleaseKey(), 1000, 64 << 10);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(gReleases->root, ignored);
    delete gReleases;
  }

  void SetUp() override {
    ASSERT_FALSE(gReleases->two.empty());
    // The second release's bundles come slowly: the update's larger request (about 600 KB)
    // takes more than the five seconds after which the progress screen shows.
    NginxServer::Options options;
    options.serverDirectives = "access_log " + install_.Scratch("access.log") + ";\n" +
                               "location /releases/ { alias " + gReleases->root.string() + "/; }\n" +
                               "location /releases/r2/bundles/ { alias " + gReleases->root.string() +
                               "/r2/bundles/; limit_rate 80k; }\n";
    auto server = NginxServer::Start(options);
    ASSERT_FALSE(server.Failed()) << server.GetFailure().GetMessage();
    server_ = std::move(server.GetValue());

    // Release one, installed as the self-update installs (its seal and database in the
    // metadata folder), in place of what LauncherInstall put there.
    for (const auto& entry : fs::directory_iterator(App())) fs::remove_all(entry.path());
    fs::remove_all(install_.DataRoot());
    folders_.applicationRoot = App();
    folders_.dataRoot = install_.DataRoot();
    folders_.updateRoot = install_.DataRoot() + "/Launcher Folder/Update";
    SelfUpdateConfig config;
    config.httpCookie = "session=1";
    config.manifestUrl = Url(gReleases->one);
    config.level = "1";
    auto installed = PerformSelfUpdate(App(), ReleaseOf(gReleases->one), {}, config, folders_, {}, nullptr,
                                       [](const PatchProgress::ProgressState&) {}, false);
    ASSERT_TRUE(installed.Succeeded()) << installed.GetFailure().GetMessage();
    install_.SetCurrentRelease(Url(gReleases->two));
  }

  std::string App() const { return fs::path(install_.Executable()).parent_path().string(); }
  std::string Url(const std::string& manifest) const { return server_->HttpUrl("/releases/" + manifest); }
  std::string Seal() const { return ReadWholeFile(GetInstallMetadataPaths(folders_.dataRoot, App()).base + ".ok"); }
  // Requests for bundles of release two so far.
  size_t BundleRequests() const {
    const std::string log = ReadWholeFile(install_.Scratch("access.log"));
    size_t count = 0;
    for (size_t at = log.find("/releases/r2/bundles/"); at != std::string::npos; at = log.find("/releases/r2/bundles/", at + 1)) {
      ++count;
    }
    return count;
  }
  void ExpectReleaseTwo() const {
    for (const auto& [path, file] : gReleases->second) {
      EXPECT_EQ(ReadWholeFile(App() + "/" + path) == file.content, true) << path;
    }
    EXPECT_EQ(Seal(), Url(gReleases->two) + "\r\n");
  }
  bool WaitForLog(const std::string& text, uint64_t timeoutMs = 60000) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (install_.Logs().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  LauncherInstall install_;
  std::unique_ptr<NginxServer> server_;
  Paths::Folders folders_;
};

TEST_F(SelfUpdateProcessTest, TheFirstStartUpdatesRestartsAndHandsOverAndTheNextFindsItCurrent) {
  const std::string frames = install_.Scratch("frames");
  fs::create_directories(frames);
  {
    ScopedEnvironmentVariable recorded("VELL_UI_FRAMES", frames);
    ASSERT_EQ(install_.Run({"--", "pass"}), 0) << install_.Output();
    // The restarted launcher is a process of its own: it finds the new release current
    // and hands over.
    ASSERT_TRUE(install_.WaitForReport("entered ", 1)) << install_.Logs();
    ASSERT_TRUE(install_.WaitForLaunchersToEnd());
  }
  const std::string two = ReleaseOf(gReleases->two);
  const std::string logs = install_.Logs();
  EXPECT_NE(logs.find("but release '" + two + "' available; updating"), std::string::npos);
  EXPECT_NE(logs.find("Starting launcher thread 'UpdateThread'."), std::string::npos);
  EXPECT_NE(logs.find("Progress screen initialized."), std::string::npos);
  EXPECT_NE(logs.find("Update successful to release: " + two), std::string::npos);
  EXPECT_NE(logs.find("Restarting \"" + install_.Executable() + "\""), std::string::npos);
  EXPECT_NE(logs.find("Deleted old launcher at " + App() + "/VellClientServices.old"), std::string::npos);
  EXPECT_NE(logs.find("Validated install at '" + App() + "' at release '" + two + "'; skipping update"),
            std::string::npos);
  EXPECT_EQ(logs.find("session=1"), std::string::npos);  // the cookie is never logged
  ExpectReleaseTwo();
  EXPECT_FALSE(fs::exists(App() + "/VellClientServices.old"));
  EXPECT_FALSE(fs::is_empty(frames));
  const size_t fetched = BundleRequests();
  EXPECT_GT(fetched, 0u);

  // The next start, in a window of a virtual X server: current, no bundle fetched.
  std::unique_ptr<XvfbServer> display = XvfbServer::Start();
  ASSERT_NE(display, nullptr);
  ScopedEnvironmentVariable x("DISPLAY", display->Display());
  ScopedEnvironmentVariable windowed("VELL_UI_HEADLESS", std::nullopt);
  ASSERT_EQ(install_.Run({}), 0) << install_.Output();
  ASSERT_TRUE(install_.WaitForReport("entered ", 2));
  EXPECT_EQ(BundleRequests(), fetched);
  EXPECT_EQ(install_.Configuration().Requests().size(), 3u);
}

TEST_F(SelfUpdateProcessTest, AnUpdateKilledInTheMiddleIsFinishedByTheNextStart) {
  ChildProcess launcher;
  install_.Start(launcher, {});
  // Killed while the patch runs on the moved executable's copy.
  ASSERT_TRUE(WaitForLog("Moving the copy into place")) << install_.Logs();
  ASSERT_TRUE(WaitForLog("UpdateThread"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  launcher.Kill();
  EXPECT_TRUE(install_.Report().empty());
  EXPECT_FALSE(fs::exists(GetInstallMetadataPaths(folders_.dataRoot, App()).base + ".ok"));
  ASSERT_TRUE(fs::exists(install_.Executable()));

  ASSERT_EQ(install_.Run({}), 0) << install_.Output();
  ASSERT_TRUE(install_.WaitForReport("entered ", 1)) << install_.Logs();
  ASSERT_TRUE(install_.WaitForLaunchersToEnd());
  ExpectReleaseTwo();
  EXPECT_FALSE(fs::exists(App() + "/VellClientServices.old"));
}

}  // namespace
}  // namespace Vell::Testing
