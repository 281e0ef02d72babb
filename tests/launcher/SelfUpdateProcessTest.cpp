// The self-update as a user meets it: the installed launcher, a real process, asks a
// configuration service which release is current, updates its own installation from
// nginx (slowly enough that the progress screen shows), restarts as a second process and
// hands over to the client component. A SIGKILL in the middle, or after any of the
// update's file steps, leaves a launcher that starts and finishes the update; the
// executable is one release's bytes, whole, all along; launchers started meanwhile
// wait for the update and hand over, or, when it was ended before it was done, update to
// the end themselves; and an update that ends quickly makes no window.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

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
  std::string one, two;           // manifest paths below `root`
  ReleaseDigests first, second;  // their files' digests

  // The releases of `launcher`, made once per build into a folder of the build tree that
  // every test process of the suite serves (SharedBuildFolder).
  static Releases* Make(const std::string& launcher, const std::string& purpose) {
    auto* releases = new Releases;
    const std::string component = kDemoComponent;
    releases->root = SharedBuildFolder(purpose, {launcher, component, component + ".sig"}, [&](const fs::path& root) {
      const std::string stripped = (root / "VellClientServices").string();
      if (RunProgram({"strip", "-o", stripped, launcher}, 120000) != 0) return false;
      std::mt19937_64 random(3);
      auto data = [&random](size_t size) {
        std::string text(size, '\0');
        for (char& c : text) c = static_cast<char>(random());
        return text;
      };
      ReleaseFiles files;
      files["VellClientServices"] = {ReadWholeFile(stripped), true};
      files["Corvane.so"] = {ReadWholeFile(component), true};
      files["Corvane.so.sig"] = {ReadWholeFile(component + ".sig"), false};
      files["data/blob.bin"] = {data(1 << 20), false};
      const std::string one = WriteUncachedRelease(root.string(), "r1", files, BuildReleaseKey(), 1, 64 << 10);
      WriteDigests((root / "r1.digests").string(), DigestsOf(files));
      files["VellClientServices"].content += "\nrelease two\n";
      files["data/blob.bin"] = {data(1 << 20), false};
      const std::string two = WriteUncachedRelease(root.string(), "r2", files, BuildReleaseKey(), 1000, 64 << 10);
      WriteDigests((root / "r2.digests").string(), DigestsOf(files));
      WriteWholeFile((root / "manifests").string(), one + "\n" + two + "\n");
      return true;
    });
    releases->first = ReadDigests((releases->root / "r1.digests").string());
    releases->second = ReadDigests((releases->root / "r2.digests").string());
    const std::vector<std::string> manifests = LauncherInstall::Lines(ReadWholeFile((releases->root / "manifests").string()));
    EXPECT_EQ(manifests.size(), 2u);
    if (manifests.size() == 2) std::tie(releases->one, releases->two) = std::tie(manifests[0], manifests[1]);
    return releases;
  }
};

Releases* gReleases = nullptr;

class SelfUpdateProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gReleases = Releases::Make(kLauncherExecutable, "self-update"); }
  static void TearDownTestSuite() {
    delete gReleases;
    gReleases = nullptr;
  }

  // The releases the installation is made of.
  virtual const Releases* Served() const { return gReleases; }
  // The rate at which the second release's bundles are served.
  virtual const char* BundleRate() const { return "80k"; }

  void SetUp() override {
    releases_ = Served();
    ASSERT_FALSE(releases_->two.empty());
    // The second release's bundles come slowly: the update's larger request (about 600 KB)
    // takes more than the five seconds after which the progress screen shows.
    NginxServer::Options options;
    options.serverDirectives = "access_log " + install_.Scratch("access.log") + ";\n" +
                               "location /releases/ { alias " + releases_->root.string() + "/; }\n" +
                               "location /releases/r2/bundles/ { alias " + releases_->root.string() +
                               "/r2/bundles/; limit_rate " + BundleRate() + "; }\n";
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
    config.manifestUrl = Url(releases_->one);
    config.level = "1";
    auto installed = PerformSelfUpdate(App(), ReleaseOf(releases_->one), {}, config,
                                       GetInstallMetadataPaths(folders_.dataRoot, App()), folders_.updateRoot, {},
                                       nullptr, [](const PatchProgress::ProgressState&) {}, false);
    ASSERT_TRUE(installed.Succeeded()) << installed.GetFailure().GetMessage();
    install_.SetCurrentRelease(Url(releases_->two));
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
    for (const auto& [path, digest] : releases_->second) EXPECT_EQ(FileDigest(App() + "/" + path), digest) << path;
    EXPECT_EQ(Seal(), Url(releases_->two) + "\r\n");
  }
  bool WaitForLog(const std::string& text, uint64_t timeoutMs = 60000) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (install_.Logs().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // Whether the file at `path` is the launcher of one of the releases, whole.
  bool IsALauncher(const std::string& path) const {
    const std::string digest = FileDigest(path);
    return digest == releases_->first.at("VellClientServices") || digest == releases_->second.at("VellClientServices");
  }

  const Releases* releases_ = nullptr;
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
  const std::string two = ReleaseOf(releases_->two);
  const std::string logs = install_.Logs();
  EXPECT_NE(logs.find("but release '" + two + "' available; updating"), std::string::npos);
  EXPECT_NE(logs.find("Starting launcher thread 'UpdateThread'."), std::string::npos);
  EXPECT_NE(logs.find("Progress screen initialized."), std::string::npos);
  EXPECT_NE(logs.find("Update successful to release: " + two), std::string::npos);
  EXPECT_NE(logs.find("Restarting \"" + install_.Executable() + "\""), std::string::npos);
  EXPECT_NE(logs.find("Deleted old launcher at " + App() + "/VellClientServices.old"), std::string::npos);
  // The restarted launcher was told the release the update installed: it did not ask.
  EXPECT_NE(logs.find("Validated install at '" + App() + "' at release '" + two +
                      "', which the launcher that started this one installed; skipping update"),
            std::string::npos);
  EXPECT_EQ(install_.Configuration().Requests().size(), 1u);
  EXPECT_EQ(logs.find("session=1"), std::string::npos);  // the cookie is never logged
  ExpectReleaseTwo();
  EXPECT_FALSE(fs::exists(App() + "/VellClientServices.old"));
  EXPECT_FALSE(fs::is_empty(frames));
  // Nobody watched the window: the update's progress lines ran from its start, before
  // the window was made, and followed its bytes as they came, not only as whole
  // requests ended.
  std::vector<double> percentages;
  const std::string updating = "VellClientServices: UPDATING: update ";
  for (const std::string& line : LauncherInstall::Lines(install_.Output())) {
    if (line.rfind(updating, 0) == 0) percentages.push_back(std::stod(line.substr(updating.size())));
  }
  ASSERT_FALSE(percentages.empty()) << install_.Output();
  EXPECT_LT(percentages.front(), 10) << install_.Output();
  EXPECT_EQ(percentages.back(), 100) << install_.Output();
  // The larger request alone takes ten seconds: lines come on its way, two seconds apart
  // at least, not only when it ends.
  EXPECT_GE(std::count_if(percentages.begin(), percentages.end(), [](double p) { return p >= 10 && p < 95; }), 3)
      << install_.Output();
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
  EXPECT_EQ(install_.Configuration().Requests().size(), 2u);
  EXPECT_NE(install_.Logs().find("Validated install at '" + App() + "' at release '" + two + "'; skipping update"),
            std::string::npos);
}

TEST_F(SelfUpdateProcessTest, AnUpdateKilledInTheMiddleIsFinishedByTheNextStart) {
  ChildProcess launcher;
  install_.Start(launcher, {});
  // Killed while the patch runs.
  ASSERT_TRUE(WaitForLog("Keeping running executable")) << install_.Logs();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  launcher.Kill();
  EXPECT_TRUE(install_.Report().empty());
  EXPECT_FALSE(fs::exists(GetInstallMetadataPaths(folders_.dataRoot, App()).base + ".ok"));
  EXPECT_TRUE(IsALauncher(install_.Executable()));

  ASSERT_EQ(install_.Run({}), 0) << install_.Output();
  ASSERT_TRUE(install_.WaitForReport("entered ", 1)) << install_.Logs();
  ASSERT_TRUE(install_.WaitForLaunchersToEnd());
  ExpectReleaseTwo();
  EXPECT_FALSE(fs::exists(App() + "/VellClientServices.old"));
}

TEST_F(SelfUpdateProcessTest, TheExecutableStaysAWholeReleaseAndALauncherStartedMeanwhileWaitsForTheUpdate) {
  ChildProcess first;
  install_.Start(first, {});
  ASSERT_TRUE(WaitForLog("Starting launcher thread 'UpdateThread'.")) << install_.Logs();

  // Read over and over while the update runs, the executable is always one release's
  // bytes, whole; a launcher started from it a second into the update runs.
  ChildProcess second;
  bool secondStarted = false;
  size_t torn = 0;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::minutes(2);
  while (!first.Exited() && std::chrono::steady_clock::now() < deadline) {
    if (!IsALauncher(install_.Executable())) ++torn;
    if (!secondStarted && std::chrono::steady_clock::now() - started > std::chrono::seconds(1)) {
      install_.Start(second, {});
      secondStarted = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    first.Poll();
  }
  EXPECT_EQ(torn, 0u);
  ASSERT_TRUE(secondStarted);
  ASSERT_TRUE(first.WaitFor(60000));
  EXPECT_EQ(first.ExitStatus(), 0);
  ASSERT_TRUE(second.WaitFor(120000));
  EXPECT_EQ(second.ExitStatus(), 0) << install_.Output();

  // The second found the installation current once the update was over and handed over,
  // as the restarted first did.
  ASSERT_TRUE(install_.WaitForReport("entered ", 2)) << install_.Logs();
  ASSERT_TRUE(install_.WaitForLaunchersToEnd());
  ExpectReleaseTwo();
  const std::string logs = install_.Logs();
  EXPECT_EQ(logs.find("Launcher error"), std::string::npos) << logs;
}

TEST_F(SelfUpdateProcessTest, OfTwoLaunchersStartedTogetherOneUpdatesAndTheOtherWaitsAndHandsOver) {
  ChildProcess a;
  ChildProcess b;
  install_.Start(a, {});
  install_.Start(b, {});
  ASSERT_TRUE(a.WaitFor(120000));
  ASSERT_TRUE(b.WaitFor(120000));
  EXPECT_EQ(a.ExitStatus(), 0);
  EXPECT_EQ(b.ExitStatus(), 0);
  ASSERT_TRUE(install_.WaitForReport("entered ", 2)) << install_.Logs();
  ASSERT_TRUE(install_.WaitForLaunchersToEnd());
  ExpectReleaseTwo();
  const std::string logs = install_.Logs();
  EXPECT_EQ(logs.find("Launcher error"), std::string::npos) << logs;
  const std::string updated = "Update successful to release: " + ReleaseOf(releases_->two);
  const size_t once = logs.find(updated);
  ASSERT_NE(once, std::string::npos);
  EXPECT_EQ(logs.find(updated, once + 1), std::string::npos);
}

// A file of the client component changed in place, its size and time kept as they were,
// passes the verification, which trusts them, but not the component's signature check:
// the start repairs the installation (reading every file), whether the release installed
// is current or an update is due, and hands over to the component the release has.
TEST_F(SelfUpdateProcessTest, AComponentDamagedInPlaceIsRepairedByTheNextStart) {
  for (const bool current : {true, false}) {
    SCOPED_TRACE(current ? "at the current release" : "with an update due");
    install_.SetCurrentRelease(Url(current ? releases_->one : releases_->two));
    const std::string component = App() + "/Corvane.so";
    struct stat before = {};
    ASSERT_EQ(stat(component.c_str(), &before), 0);
    std::string bytes = ReadWholeFile(component);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
    WriteWholeFile(component, bytes);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, component.c_str(), times, 0), 0);
    // The case: the same size and time, other bytes.
    struct stat after = {};
    ASSERT_EQ(stat(component.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    ASSERT_NE(FileDigest(component), releases_->first.at("Corvane.so"));

    const size_t entered = LauncherInstall::Lines(ReadWholeFile(install_.Scratch("report.txt"))).size();
    ASSERT_EQ(install_.Run({}, 120000), 0) << install_.Output();
    ASSERT_TRUE(install_.WaitForReport("entered ", current ? 1 : 2)) << install_.Logs();
    ASSERT_TRUE(install_.WaitForLaunchersToEnd());
    EXPECT_GT(install_.Report().size(), entered);
    if (current) {
      for (const auto& [path, digest] : releases_->first) EXPECT_EQ(FileDigest(App() + "/" + path), digest) << path;
      EXPECT_EQ(Seal(), Url(releases_->one) + "\r\n");
    } else {
      ExpectReleaseTwo();
    }
  }
}

// A launcher that waited for another one's update, which was ended (killed, or stopped
// by Ctrl-C) before it was done, runs the update itself to its end, however long it
// takes: nothing of the screen that showed the wait ends it.
class SelfUpdateAfterAnEndedUpdateTest : public SelfUpdateProcessTest, public ::testing::WithParamInterface<int> {
 protected:
  // Slow enough that the waiting launcher's own update outlasts the progress screen's
  // delay by far, whatever the first one fetched before it ended.
  const char* BundleRate() const override { return "40k"; }
};

TEST_P(SelfUpdateAfterAnEndedUpdateTest, TheLauncherThatWaitedUpdatesToTheEnd) {
  const int signal = GetParam();
  ChildProcess first;
  install_.Start(first, {});
  ASSERT_TRUE(WaitForLog("Starting launcher thread 'UpdateThread'.")) << install_.Logs();
  ChildProcess second;
  install_.Start(second, {});
  // The second shows the wait (on the standard error, as nobody sees its window) before
  // the first is ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (install_.Output().find("WAITING FOR ANOTHER UPDATE") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(install_.Output().find("WAITING FOR ANOTHER UPDATE"), std::string::npos) << install_.Logs();
  ASSERT_EQ(kill(first.ProcessId(), signal), 0);
  ASSERT_TRUE(first.WaitFor(60000));
  ASSERT_TRUE(WaitForLog("has ended; going on")) << install_.Logs();

  ASSERT_TRUE(second.WaitFor(180000)) << install_.Logs();
  EXPECT_EQ(second.ExitStatus(), 0) << install_.Output();
  // The case applies only when the second launcher's own update ran past the moment its
  // progress screen is due.
  const std::string logs = install_.Logs();
  const std::string took = "Self update of Vell Client took ";
  const size_t at = logs.find(took);
  ASSERT_NE(at, std::string::npos) << logs;
  EXPECT_GT(std::stoll(logs.substr(at + took.size())),
            std::chrono::duration_cast<std::chrono::milliseconds>(kProgressScreenDelay).count())
      << logs;
  // It restarted and handed over, at release two.
  ASSERT_TRUE(install_.WaitForReport("entered ", 1)) << logs;
  ASSERT_TRUE(install_.WaitForLaunchersToEnd());
  ExpectReleaseTwo();
  EXPECT_FALSE(fs::exists(App() + "/VellClientServices.old"));
}

INSTANTIATE_TEST_SUITE_P(Ends, SelfUpdateAfterAnEndedUpdateTest, ::testing::Values(SIGKILL, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGKILL ? "Killed" : "Interrupted");
                         });

// The installation made of the stop driver's releases (a launcher whose update stops
// itself after a chosen step), served at full speed.
Releases* gDriverReleases = nullptr;

class SelfUpdateStopTest : public SelfUpdateProcessTest, public ::testing::WithParamInterface<const char*> {
 protected:
  static void SetUpTestSuite() { gDriverReleases = Releases::Make(VELL_SELF_UPDATE_STOP_DRIVER, "self-update-stop"); }
  static void TearDownTestSuite() {
    delete gDriverReleases;
    gDriverReleases = nullptr;
  }
  const Releases* Served() const override { return gDriverReleases; }
  const char* BundleRate() const override { return "0"; }
};

TEST_P(SelfUpdateStopTest, AnUpdateStoppedAfterTheStepIsFinishedByTheNextStart) {
  const std::string step = GetParam();
  const std::string stopFile = install_.Scratch("stop-after");
  WriteWholeFile(stopFile, step + "\n");
  {
    ScopedEnvironmentVariable stop("VELL_STOP_AFTER_FILE", stopFile);
    ChildProcess launcher;
    install_.Start(launcher, {});
    ASSERT_TRUE(launcher.WaitFor(120000)) << install_.Logs();
  }
  // It stopped there, with a whole release's launcher in its place.
  ASSERT_FALSE(fs::exists(stopFile)) << install_.Logs();
  EXPECT_TRUE(IsALauncher(install_.Executable()));
  EXPECT_EQ(fs::exists(GetInstallMetadataPaths(folders_.dataRoot, App()).base + ".ok"), step == "sealed");
  EXPECT_TRUE(install_.Report().empty());

  // The next start ends current and hands over to the verified component.
  ASSERT_EQ(install_.Run({}, 120000), 0) << install_.Output();
  ASSERT_TRUE(install_.WaitForReport("entered ", 1)) << install_.Logs();
  ASSERT_TRUE(install_.WaitForLaunchersToEnd());
  ExpectReleaseTwo();
  EXPECT_FALSE(fs::exists(App() + "/VellClientServices.old"));
  EXPECT_FALSE(fs::exists(App() + "/VellClientServices.new"));
  // Updates that end by themselves, and starts that find the installation current, make
  // no window (the driver waits for them as long as any machine needs).
  const std::string logs = install_.Logs();
  EXPECT_EQ(logs.find("Splash screen initialized."), std::string::npos) << logs;
}

// Every step of the update that changes a file, in order (SelfUpdateStepObserver).
INSTANTIATE_TEST_SUITE_P(FileSteps, SelfUpdateStopTest,
                         ::testing::Values("seal deleted", "old kept", "copied", "built", "unlisted", "renamed",
                                           "listed", "level written", "sealed"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char* c = info.param; *c != '\0'; ++c) name += *c == ' ' ? '_' : *c;
                           return name;
                         });

}  // namespace
}  // namespace Vell::Testing
