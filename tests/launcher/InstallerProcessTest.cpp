// The installer as a real process, driven through its test interface: the executable
// alone in a folder installs the client release that nginx serves, from the intro screen
// through the advanced options and the folder picker (a zenity of the test's own on the
// PATH) to the started client, headless and once in an X window; the installed client
// gets the installer's launch arguments and its component records the product; a disk
// that fills ends on the move-install screen, and the install goes on in another folder;
// a member of the group root installed the client for uninstalls the product another
// member installed with it, and the installed client uninstalls from the place its
// install was moved to.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/FolderPermissions.h"
#include "base/platform/Folder.h"
#include "base/platform/KeyStore.h"
#include "products/UninstallRegistry.h"
#include "launcher/ProductUninstall.h"
#include "patching/formats/PatchDatabase.h"
#include "patching/progress/PatchErrors.h"
#include "products/InstallPermissions.h"
#include "tests/base/LoopFileSystem.h"
#include "tests/base/PrivateMounts.h"
#include "tests/base/ScratchFolder.h"
#include "tests/base/TestEnvironment.h"
#include "tests/launcher/LauncherReleases.h"
#include "tests/launcher/LauncherTestDriver.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/CodeSigningFixtures.h"
#include "tests/support/NginxServer.h"
#include "tests/support/OtherAccount.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/XvfbServer.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;
using Testing::ReadWholeFile;
using Testing::ReleaseFiles;
using Testing::ScopedEnvironmentVariable;
using Testing::WriteWholeFile;

constexpr char kLauncherExecutable[] = VELL_LAUNCHER_EXECUTABLE;
constexpr char kDemoComponent[] = VELL_DEMO_COMPONENT;

struct Release {
  fs::path root;
  std::string manifest;          // below root
  Testing::ReleaseDigests files;  // its files' digests
};
Release* gRelease = nullptr;

// Window positions of the controls the tests click (the screens' layouts).
constexpr int32_t kIntroAdvancedLink[] = {196, 448};
constexpr int32_t kAdvancedFolderField[] = {196, 90};
constexpr int32_t kAdvancedInstall[] = {196, 440};
constexpr int32_t kMoveInstallRetry[] = {110, 432};

class InstallerProcessTest : public ::testing::Test {
 protected:
  // The release is the same for every test: made once per build into a folder of the
  // build tree that every test process serves (SharedBuildFolder).
  static void SetUpTestSuite() {
    gRelease = new Release;
    const std::string component = kDemoComponent;
    gRelease->root = Testing::SharedBuildFolder(
        "installer", {kLauncherExecutable, component, component + ".sig"}, [&component](const fs::path& root) {
          const std::string stripped = (root / "VellClientServices").string();
          if (Testing::RunProgram({"strip", "-o", stripped, kLauncherExecutable}, 120000) != 0) return false;
          std::mt19937_64 random(7);
          std::string blob(2 << 20, '\0');
          for (char& c : blob) c = static_cast<char>(random());
          ReleaseFiles files;
          files["VellClientServices"] = {ReadWholeFile(stripped), true};
          // Signed, so that an agent may start it as a bootstrapped agent.
          files["VellClientServices.sig"] = {Testing::BuildSignature(files["VellClientServices"].content), false};
          files["Corvane.so"] = {ReadWholeFile(component), true};
          files["Corvane.so.sig"] = {ReadWholeFile(component + ".sig"), false};
          files["data/blob.bin"] = {blob, false};
          WriteWholeFile((root / "manifest").string(),
                         Testing::WriteUncachedRelease(root.string(), "r1", files, Testing::BuildReleaseKey(), 1, 64 << 10));
          Testing::WriteDigests((root / "digests").string(), Testing::DigestsOf(files));
          return true;
        });
    gRelease->manifest = ReadWholeFile((gRelease->root / "manifest").string());
    gRelease->files = Testing::ReadDigests((gRelease->root / "digests").string());
  }
  static void TearDownTestSuite() {
    delete gRelease;
    gRelease = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(gRelease->manifest.empty());
    Testing::NginxServer::Options options;
    options.serverDirectives = "location /releases/ { alias " + gRelease->root.string() + "/; }\n";
    auto server = Testing::NginxServer::Start(options);
    ASSERT_FALSE(server.Failed()) << server.GetFailure().GetMessage();
    nginx_ = std::move(server.GetValue());
    const std::string manifestUrl = nginx_->HttpUrl("/releases/" + gRelease->manifest);
    configuration_ = std::make_unique<Testing::ScriptedHttpServer>([manifestUrl](const Testing::ScriptedHttpServer::Request&) {
      Testing::ScriptedHttpServer::Reply reply;
      reply.bytes = Testing::ScriptedHttpServer::Response(
          200, {"Content-Type: application/json"},
          "{\"anvelo.self_update.http_cookie\": \"s=1\", \"anvelo.self_update.manifest_url\": \"" + manifestUrl +
              "\", \"anvelo.self_update.level\": \"1\"}");
      return reply;
    });

    // The installer: the executable alone in its folder.
    fs::create_directories(Path("Installer"));
    std::error_code linked;
    fs::create_hard_link(kLauncherExecutable, Installer(), linked);
    if (linked) fs::copy_file(kLauncherExecutable, Installer());
    // The folder picker: a zenity that answers with the folder the test wrote.
    fs::create_directories(Path("bin"));
    WriteWholeFile(Path("bin/zenity"), "#!/bin/sh\ncat '" + Path("picked") + "'\n");
    fs::permissions(Path("bin/zenity"), fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    environment_.push_back(std::make_unique<ScopedEnvironmentVariable>(
        "PATH", Path("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin")));
    for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
             {"VELL_SHELL_FOLDER_LOCAL_APPDATA", Path("local")},
             {"VELL_SHELL_FOLDER_COMMON_APPDATA", Path("common")},
             {"VELL_SHELL_FOLDER_USER_DESKTOP", Path("desktop")},
             {"VELL_SHELL_FOLDER_COMMON_DESKTOP", Path("desktop")},
             {"VELL_SHELL_FOLDER_USER_PROGRAMS", Path("menu")},
             {"VELL_SHELL_FOLDER_COMMON_PROGRAMS", Path("menu")},
             {"VELL_REGISTRY_USER_FILE", Path("registry/user")},
             {"VELL_REGISTRY_MACHINE_FILE", Path("registry/machine")},
             {"CORVANE_REPORT_FILE", Path("report.txt")},
             {"SystemDrive", Path("drive")},
             {"VELL_UI_HEADLESS", "1"}}) {
      environment_.push_back(std::make_unique<ScopedEnvironmentVariable>(name, value));
    }
    fs::create_directories(Path("registry"));
    MakeOwnInstallRoot(Path("drive"));
  }

  std::string Path(const std::string& name) const { return (scratch_.Path() / name).string(); }
  std::string Installer() const { return Path("Installer/VellClientServices"); }
  std::string DataRoot() const { return Path("common/Vell Games/Metadata"); }
  // The installer installs the client below "<folder>/Vell Games" and, as root, starts
  // it only where no other account may change it: the folder is made beforehand as this
  // account's own (0755), whose rights the install keeps; one the installer made would be
  // given to the shared group.
  static void MakeOwnInstallRoot(const std::string& folder) {
    fs::create_directories(folder + "/Vell Games");
    fs::permissions(folder + "/Vell Games", fs::perms(0755), fs::perm_options::replace);
  }
  void Pick(const std::string& folder) {
    MakeOwnInstallRoot(folder);
    WriteWholeFile(Path("picked"), folder + "\n");
  }
  void StartInstaller(Testing::DrivenLauncher& installer, bool withAgent = false,
                      std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"--locale=en_US", "--client-config-url=" + configuration_->Url(""), "--",
                                          "--pass-through"};
    arguments.insert(arguments.begin(), extra.begin(), extra.end());
    if (!withAgent) arguments.insert(arguments.begin(), "--disable-elevation");
    installer.Start(Installer(), arguments);
  }
  // Installs through the intro's own button (the default location) and waits for the
  // installer to end well.
  void InstallThroughTheIntro(Testing::DrivenLauncher& installer) {
    ASSERT_TRUE(installer.driver.WaitForScreen("InstallIntroScreen")) << Logs();
    ASSERT_TRUE(installer.driver.Click(196, 392));
    ASSERT_TRUE(installer.driver.WaitForEvent("InstallComplete", "", 60000)) << Logs();
    EXPECT_EQ(installer.Wait(), 0) << Logs();
  }
  // Lines of the component's report.
  std::vector<std::string> Report() const {
    std::vector<std::string> lines;
    std::string text = ReadWholeFile(Path("report.txt"));
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  // Waits until the installed client's component has run and its launcher has ended: the
  // component records the product before it returns.
  bool WaitForComponent(uint64_t timeoutMs = 60000) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (ReadWholeFile(Path("report.txt")).find("entered ") == std::string::npos || LauncherRuns()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // Whether a launcher that wrote a log here ("<time>_<process id>_Launcher.log") still
  // runs a program of the scratch folder (a process id taken again by another program,
  // or a launcher ended but not yet reaped, does not count).
  bool LauncherRuns() const {
    const fs::path folders = Path("local/Vell Games");
    if (!fs::exists(folders)) return false;
    const std::string scratch = fs::weakly_canonical(scratch_.Path()).string() + "/";
    for (const auto& app : fs::directory_iterator(folders)) {
      const fs::path logs = app.path() / "Logs" / "Launcher";
      if (!fs::exists(logs)) continue;
      for (const auto& entry : fs::directory_iterator(logs)) {
        const std::string name = entry.path().filename().string();
        const size_t first = name.find('_');
        const size_t second = name.find('_', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::error_code error;
        const fs::path program = fs::read_symlink("/proc/" + name.substr(first + 1, second - first - 1) + "/exe", error);
        if (!error && program.string().compare(0, scratch.size(), scratch) == 0) return true;
      }
    }
    return false;
  }
  std::string Logs() const {
    std::string text;
    const fs::path folders = Path("local/Vell Games");
    if (!fs::exists(folders)) return text;
    for (const auto& app : fs::directory_iterator(folders)) {
      const fs::path logs = app.path() / "Logs" / "Launcher";
      if (!fs::exists(logs)) continue;
      for (const auto& entry : fs::directory_iterator(logs)) text += ReadWholeFile(entry.path().string());
    }
    return text;
  }

  // Intro, advanced options, the picker and the install button; the location picked.
  void InstallThroughAdvancedOptions(Testing::DrivenLauncher& installer, const std::string& picked) {
    Testing::LauncherTestDriver& driver = installer.driver;
    ASSERT_TRUE(driver.WaitForScreen("InstallIntroScreen")) << Logs();
    ASSERT_TRUE(driver.Click(kIntroAdvancedLink[0], kIntroAdvancedLink[1]));
    ASSERT_TRUE(driver.WaitForScreen("AdvancedOptionsScreen"));
    Pick(picked);
    ASSERT_TRUE(driver.Click(kAdvancedFolderField[0], kAdvancedFolderField[1]));
    ASSERT_TRUE(driver.Click(kAdvancedInstall[0], kAdvancedInstall[1]));
    ASSERT_TRUE(driver.WaitForScreen("ProgressScreen"));
  }

  // The installed client in `root` holds the release, was started with the launch
  // arguments, and its component recorded the product of `patchline` under
  // `productRoot` (`root` when empty).
  void ExpectInstalledAndLaunched(const std::string& root, bool withAgent = false,
                                  const std::string& patchline = "live", std::string productRoot = "") {
    if (productRoot.empty()) productRoot = root;
    const std::string client = root + "/Vell Client";
    for (const auto& [path, digest] : gRelease->files) EXPECT_EQ(Testing::FileDigest(client + "/" + path), digest) << path;
    ASSERT_TRUE(WaitForComponent()) << Logs();
    const std::vector<std::string> report = Report();
    auto has = [&report](const std::string& line) {
      return std::find(report.begin(), report.end(), line) != report.end();
    };
    for (const std::string& expected : {std::string("--launch-product=demo"), "--launch-patchline=" + patchline,
                                        std::string("--force-auto-patch"), std::string("--region=NA"),
                                        std::string("--locale=en_US"), std::string("--install-flow")}) {
      EXPECT_TRUE(has(expected)) << expected;
    }
    EXPECT_EQ(has("--disable-elevation"), !withAgent);
    EXPECT_FALSE(has("--pass-through")) << "the installer's pass-through arguments are its own";
    for (const std::string& line : report) {
      EXPECT_EQ(line.find("--launcher-"), std::string::npos) << line;
      EXPECT_EQ(line.find("--agent-auth-token"), std::string::npos) << line;
    }
    EXPECT_TRUE(std::any_of(report.begin(), report.end(),
                            [](const std::string& line) { return line.rfind("--session-id=", 0) == 0; }));
    // The install root was recorded in the installing account's own key store, where the
    // agent and the uninstaller take it from, and nowhere the shared group may write.
    std::string recorded;
    EXPECT_EQ(Platform::KeyStore(Path(Permissions::IsElevated() ? "registry/machine" : "registry/user"))
                  .QueryOwnValue(InstallPermissions::kInstallRootsKey, InstallPermissions::kInstallRootsValue, recorded),
              0u);
    EXPECT_NE(recorded.find(root + "\n"), std::string::npos) << recorded;
    EXPECT_FALSE(fs::exists(DataRoot() + "/VellClientInstallRoots.txt"));
    // The installer recorded the product; the client's component installed it beside.
    const std::string key = "demo." + patchline;
    const std::string settings = ReadWholeFile(DataRoot() + "/" + key + "/" + key + ".product_settings.yaml");
    EXPECT_NE(settings.find("product_install_root"), std::string::npos) << settings;
    EXPECT_NE(settings.find(productRoot), std::string::npos) << settings;
    EXPECT_TRUE(fs::exists(productRoot + "/Demo Game/README.txt"));
    EXPECT_TRUE(fs::exists(Path("desktop/Demo Game.desktop")));
    // And recorded the folder it installed into in the product's own patch database, as
    // this program reads and believes it: the uninstall removes only that folder.
    auto database = PatchDatabase::OpenForVerify(PatchDatabase::Options(),
                                                 DataRoot() + "/" + key + "/" + key + kProductDatabaseSuffix, true);
    ASSERT_TRUE(database.Succeeded()) << database.GetFailure().GetMessage();
    auto productFolder = database.GetValue()->GetInstallFolder();
    ASSERT_TRUE(productFolder.Succeeded()) << productFolder.GetFailure().GetMessage();
    Platform::FileIdentity folder;
    ASSERT_EQ(Platform::GetResolvedIdentity(productRoot + "/Demo Game", folder), 0u);
    ASSERT_TRUE(productFolder->has_value());
    EXPECT_TRUE((*productFolder)->IsSameFile(folder));
    EXPECT_EQ((*productFolder)->birthTime, folder.birthTime);
    EXPECT_EQ((*productFolder)->generation, folder.generation);
  }

  // Runs `executable` as the uninstaller of the product the component installed, headless
  // (nobody answers its screens), started through `as` (another account, say) when given;
  // its exit code, or -1 when it did not end in time, and its standard error in `errors`.
  int64_t UninstallTheProduct(const std::string& executable, std::string& errors,
                              const std::vector<std::string>& as = {}) {
    std::vector<std::string> command = as;
    command.insert(command.end(),
                   {executable, "--locale=en_US", "--uninstall-product=demo", "--uninstall-patchline=live"});
    const std::string output = Path("uninstaller-" + std::to_string(++uninstallers_));
    Testing::ChildProcess uninstaller;
    if (uninstaller.Start(command, output + ".out", output + ".err") != 0 || !uninstaller.WaitFor(60000)) return -1;
    errors = ReadWholeFile(output + ".err");
    return uninstaller.ExitStatus();
  }
  // Whether the installing account's key store still holds the product's uninstall key.
  bool HasUninstallKey() const {
    return Platform::KeyStore(Path("registry/user")).OpenKey(UninstallRegistry::ProductKeyPath("demo", "live")) == 0;
  }

  Testing::ScratchFolder scratch_;
  std::vector<std::unique_ptr<ScopedEnvironmentVariable>> environment_;
  std::unique_ptr<Testing::NginxServer> nginx_;
  std::unique_ptr<Testing::ScriptedHttpServer> configuration_;
  int uninstallers_ = 0;
};

TEST_F(InstallerProcessTest, InstallsThroughTheScreensAndStartsTheInstalledClient) {
  Testing::DrivenLauncher installer;
  ASSERT_NO_FATAL_FAILURE(StartInstaller(installer));
  ASSERT_NO_FATAL_FAILURE(InstallThroughAdvancedOptions(installer, Path("chosen")));
  ASSERT_TRUE(installer.driver.WaitForEvent("InstallComplete", "", 60000)) << Logs();
  EXPECT_EQ(installer.Wait(), 0) << Logs();
  ExpectInstalledAndLaunched(Path("chosen/Vell Games"));
  EXPECT_EQ(installer.driver.ProgressPercent(), -1) << "the connection ended with the installer";
  // The installed client was told the release just installed: only the installer asked.
  EXPECT_EQ(configuration_->Requests().size(), 1u);
  EXPECT_NE(Logs().find("which the launcher that started this one installed; skipping update"), std::string::npos);
}

TEST_F(InstallerProcessTest, TheAgentsBootstrappedSuccessorReachesTheClientWithItsTokenOnAPipe) {
  if (::geteuid() != 0) GTEST_SKIP() << "the agent would need an elevation prompt";
  Testing::DrivenLauncher installer;
  ASSERT_NO_FATAL_FAILURE(StartInstaller(installer, true));
  ASSERT_NO_FATAL_FAILURE(InstallThroughTheIntro(installer));
  ExpectInstalledAndLaunched(Path("drive/Vell Games"), true);
  const std::vector<std::string> report = Report();
  EXPECT_TRUE(std::any_of(report.begin(), report.end(),
                          [](const std::string& line) { return line.rfind("--agent-port=", 0) == 0; }));
  EXPECT_TRUE(std::any_of(report.begin(), report.end(),
                          [](const std::string& line) { return line.rfind("--agent-pid=", 0) == 0; }));
  EXPECT_NE(std::find(report.begin(), report.end(), "agent secrets: token 22, fingerprint 64"), report.end())
      << ReadWholeFile(Path("report.txt"));
}

TEST_F(InstallerProcessTest, InstallsInAnXWindow) {
  std::unique_ptr<Testing::XvfbServer> xvfb = Testing::XvfbServer::Start();
  ASSERT_NE(xvfb, nullptr) << "Xvfb did not start";
  ScopedEnvironmentVariable display("DISPLAY", xvfb->Display());
  ScopedEnvironmentVariable windowed("VELL_UI_HEADLESS", std::nullopt);
  Testing::DrivenLauncher installer;
  ASSERT_NO_FATAL_FAILURE(StartInstaller(installer));
  ASSERT_NO_FATAL_FAILURE(InstallThroughTheIntro(installer));
  ExpectInstalledAndLaunched(Path("drive/Vell Games"));
}

// An install that nobody watches (a headless window without the test interface takes
// the intro's default) shows its progress on the standard error: a line now and then,
// with the percentage and the bytes.
TEST_F(InstallerProcessTest, AnInstallNobodyWatchesShowsItsProgressOnTheStandardError) {
  Testing::ChildProcess installer;
  ASSERT_EQ(installer.Start({Installer(), "--disable-elevation", "--locale=en_US",
                             "--client-config-url=" + configuration_->Url("")},
                            Path("output"), Path("errors")),
            0);
  ASSERT_TRUE(installer.WaitFor(120000)) << Logs();
  EXPECT_EQ(installer.ExitStatus(), 0) << ReadWholeFile(Path("errors"));
  ExpectInstalledAndLaunched(Path("drive/Vell Games"));
  const std::string errors = ReadWholeFile(Path("errors"));
  const std::regex line(R"(VellClientServices: INSTALLING: update \d+\.\d%, [0-9.]+ [KMG]?i?B of [0-9.]+ [KMG]?i?B fetched\n)");
  EXPECT_TRUE(std::regex_search(errors, line)) << errors;
  // Through to the end: the last of them says 100 %.
  std::string last;
  std::istringstream lines(errors);
  for (std::string each; std::getline(lines, each);) {
    if (each.starts_with("VellClientServices: INSTALLING: ")) last = each;
  }
  EXPECT_TRUE(last.starts_with("VellClientServices: INSTALLING: update 100.0%")) << errors;
}

// An install that nobody watches and that runs out of space (here on a tmpfs of 1 MiB,
// where the default install folder lies) ends with a last line that names the folder it
// ran out of space in, the space free there and the space the release needs, and the
// error the install met: from the intro's default answer; with --skip-to-install, which
// shows no screen before the install; and beside a product's folder, whose parent the
// client goes into.
TEST_F(InstallerProcessTest, AFullDiskNobodyWatchesIsNamedWithItsFolderAndItsFigures) {
  const std::string drive = Path("drive");
  const Testing::SharedMemoryDisk disk(drive, "1m");
  if (!disk.Mounted()) GTEST_SKIP() << "a small tmpfs cannot be mounted here (needs root and mount rights)";
  fs::create_directories(drive + "/Demo Game");
  const struct {
    const char* what;
    std::vector<std::string> arguments;
  } cases[] = {
      {"the intro's default", {}},
      {"--skip-to-install", {"--skip-to-install"}},
      {"beside a product's folder", {"--product-install-path=" + drive + "/Demo Game"}},
  };
  const std::regex figures("; free: [0-9.]+ [KMG]iB, needed: [0-9.]+ [KMG]iB; the error met: ");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> arguments = {Installer(), "--disable-elevation", "--locale=en_US",
                                          "--client-config-url=" + configuration_->Url("")};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    Testing::ChildProcess installer;
    ASSERT_EQ(installer.Start(arguments, Path("output"), Path("errors")), 0);
    ASSERT_TRUE(installer.WaitFor(120000)) << Logs();
    const std::string errors = ReadWholeFile(Path("errors"));
    fs::remove(Path("errors"));
    EXPECT_EQ(installer.ExitStatus(), PatchErrors::NoDiskSpace) << errors;
    std::string last;
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);) last = line;
    const std::string start = "VellClientServices: THE DRIVE LOOKS FULL: There is not enough disk space to complete "
                              "this action. Folder: " +
                              drive + "/Vell Games; free: ";
    EXPECT_TRUE(last.starts_with(start)) << errors;
    EXPECT_TRUE(std::regex_search(last, figures)) << last;
    EXPECT_TRUE(last.ends_with("No space left on device")) << last;
  }
}

// The disk that fills may be the one that keeps the install's records (the data root, on
// a small tmpfs here) rather than the install folder's: the last line then names first
// the folder whose disk filled and the space free there, then the install folder's
// figures, and the error met names the record it could not write there (the database, or
// the copy of the manifest the run keeps once it is through).
TEST_F(InstallerProcessTest, AFullDiskOfTheInstallsRecordsIsNamedWithItsFolder) {
  const std::string common = Path("common");
  const Testing::SharedMemoryDisk disk(common, "64k");
  if (!disk.Mounted()) GTEST_SKIP() << "a small tmpfs cannot be mounted here (needs root and mount rights)";
  Testing::ChildProcess installer;
  ASSERT_EQ(installer.Start({Installer(), "--disable-elevation", "--locale=en_US", "--skip-to-install",
                             "--client-config-url=" + configuration_->Url("")},
                            Path("output"), Path("errors")),
            0);
  ASSERT_TRUE(installer.WaitFor(120000)) << Logs();
  const std::string errors = ReadWholeFile(Path("errors"));
  EXPECT_EQ(installer.ExitStatus(), PatchErrors::NoDiskSpace) << errors;
  std::string last;
  std::istringstream lines(errors);
  for (std::string line; std::getline(lines, line);) last = line;
  const std::string records = DataRoot() + "/Vell Client";
  const std::string start = "VellClientServices: THE DRIVE LOOKS FULL: There is not enough disk space to complete "
                            "this action. Folder: " +
                            records + " (it keeps the install's records); free: ";
  EXPECT_TRUE(last.starts_with(start)) << errors;
  const std::string install = "; the install folder " + Path("drive") + "/Vell Games: free: ";
  EXPECT_NE(last.find(install), std::string::npos) << last;
  const std::regex figures("\\); free: [0-9.]+ [KMG]iB, needed: unknown \\([^)]*\\); the install folder .*: free: "
                           "[0-9.]+ [KMG]iB, needed: [0-9.]+ [KMG]iB; the error met: ");
  EXPECT_TRUE(std::regex_search(last, figures)) << last;
  const size_t met = last.find("; the error met: ");
  const bool database = last.find("The disk of the patch database " + records + "/Vell Client.db is full: ", met) !=
                        std::string::npos;
  const bool manifest =
      last.find("Error writing manifest to disk at " + records + "/Vell Client.manifest: ", met) != std::string::npos;
  EXPECT_TRUE(database || manifest) << last;
}

TEST_F(InstallerProcessTest, AFullDiskEndsOnTheMoveInstallScreenAndTheInstallGoesOnElsewhere) {
  const std::string small = Path("small");
  const Testing::SharedMemoryDisk disk(small, "1m");
  if (!disk.Mounted()) GTEST_SKIP() << "a small tmpfs cannot be mounted here (needs root and mount rights)";

  Testing::DrivenLauncher installer;
  ASSERT_NO_FATAL_FAILURE(StartInstaller(installer));
  ASSERT_NO_FATAL_FAILURE(InstallThroughAdvancedOptions(installer, small));
  Testing::LauncherTestDriver& driver = installer.driver;
  ASSERT_TRUE(driver.WaitForScreen("MoveInstallScreen", 60000)) << Logs();
  // Nothing of the failed attempt is left on the full disk.
  EXPECT_FALSE(fs::exists(small + "/Vell Games/Vell Client"));

  // The folder field lies between the text and the buttons, where the text ends.
  Pick(Path("large"));
  bool picked = false;
  for (int32_t y = 120; y < 400 && !picked; y += 6) picked = driver.Click(196, y);
  ASSERT_TRUE(picked) << "no folder field on the move-install screen";
  ASSERT_TRUE(driver.Click(kMoveInstallRetry[0], kMoveInstallRetry[1]));
  ASSERT_TRUE(driver.WaitForEvent("InstallComplete", "", 60000)) << Logs();
  EXPECT_EQ(installer.Wait(), 0) << Logs();
  ExpectInstalledAndLaunched(Path("large/Vell Games"));
}

// Root's installer gives a fresh install root to the shared group, so the client it
// installs there is the group's to change: root does not start it (a member could have put
// another program in its place), says so with the command that starts it, and one of the
// group's members starts it with that command, which installs the product.
TEST_F(InstallerProcessTest, AsRootItLeavesAClientItsGroupMayChangeToTheGroup) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "only root's installer gives the install root to the group";
  const struct group* users = ::getgrnam("users");
  if (users == nullptr) GTEST_SKIP() << "this machine has no group \"users\"";
  const gid_t group = users->gr_gid;
  ScopedEnvironmentVariable shared("VELL_SHARED_GROUP", std::string("users"));
  fs::remove(Path("drive/Vell Games"));
  Testing::ChildProcess installer;
  ASSERT_EQ(installer.Start({Installer(), "--disable-elevation", "--locale=en_US",
                             "--client-config-url=" + configuration_->Url("")},
                            Path("output"), Path("errors")),
            0);
  ASSERT_TRUE(installer.WaitFor(120000)) << Logs();
  EXPECT_EQ(installer.ExitStatus(), 0) << ReadWholeFile(Path("errors"));
  const std::string client = Path("drive/Vell Games/Vell Client");
  for (const auto& [path, digest] : gRelease->files) EXPECT_EQ(Testing::FileDigest(client + "/" + path), digest) << path;
  struct stat root;
  ASSERT_EQ(::stat(Path("drive/Vell Games").c_str(), &root), 0);
  ASSERT_TRUE(root.st_gid == group && (root.st_mode & S_IWGRP) != 0) << "the install root is not the group's";
  EXPECT_FALSE(fs::exists(Path("report.txt"))) << "root started the client";
  const std::string command = "'" + client +
                              "/VellClientServices' --launch-product=demo --launch-patchline=live --install-flow "
                              "--client-config-url=" +
                              configuration_->Url("");
  const std::string errors = ReadWholeFile(Path("errors"));
  EXPECT_NE(errors.find("It is not started as root, since accounts other than root may change it (the folder " +
                        Path("drive/Vell Games") + " may be written by others): one of them starts it, with " +
                        command + "\n"),
            std::string::npos)
      << errors;

  // A member of the group starts it as the installer said, with folders of its own.
  const std::string home = Path("member");
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), Testing::kStrangerId, group), 0);
  Testing::ChildProcess member;
  ASSERT_EQ(member.Start(Testing::AsAccount(Testing::kStrangerId, group,
                                            {"/usr/bin/env", "VELL_SHELL_FOLDER_LOCAL_APPDATA=" + home + "/local",
                                             "CORVANE_REPORT_FILE=" + home + "/report.txt",
                                             client + "/VellClientServices", "--locale=en_US",
                                             "--client-config-url=" + configuration_->Url(""),
                                             "--launch-product=demo", "--launch-patchline=live", "--install-flow"}),
                         Path("member-output"), Path("member-errors")),
            0);
  ASSERT_TRUE(member.WaitFor(120000));
  EXPECT_EQ(member.ExitStatus(), 0) << ReadWholeFile(Path("member-errors"));
  EXPECT_NE(ReadWholeFile(home + "/report.txt").find("entered "), std::string::npos);
  EXPECT_TRUE(fs::exists(Path("drive/Vell Games/Demo Game/README.txt")));
}

// The patchline given on the command line names the product record the installer reads
// (here one that places the product in a location this account chose in an earlier
// install, so the client goes beside it) and the product the installed client installs.
TEST_F(InstallerProcessTest, APatchlineOptionNamesTheRecordReadAndTheProductInstalled) {
  const std::string recorded = Path("recorded");
  fs::create_directories(recorded + "/Demo Game");
  MakeOwnInstallRoot(recorded);
  ASSERT_TRUE(InstallPermissions::RecordInstallRoot(recorded).Succeeded());
  fs::create_directories(DataRoot() + "/demo.beta");
  WriteWholeFile(DataRoot() + "/demo.beta/demo.beta.product_settings.yaml",
                 "product_install_root: '" + recorded + "'\r\nproduct_install_full_path: '" + recorded +
                     "/Demo Game'\r\n");
  Testing::DrivenLauncher installer;
  ASSERT_NO_FATAL_FAILURE(StartInstaller(installer, false, {"--product-install-patchline=beta"}));
  ASSERT_NO_FATAL_FAILURE(InstallThroughTheIntro(installer));
  ExpectInstalledAndLaunched(recorded + "/Vell Games", false, "beta", recorded);
  EXPECT_FALSE(fs::exists(DataRoot() + "/demo.live"));
}

// Root installs the client for the group of the machine's players (the shared group:
// "users" where VELL_SHARED_GROUP names none) with the installer, a program nobody but root
// may change, and leaves the client's start to the group; a member starts it with the
// command the installer names, and its component installs the product beside it. Another
// member uninstalls that product with the group's client: the product's folder and its
// metadata go, and the client stays. Root's own uninstall afterwards, with the installer,
// finds no product left and says so.
TEST_F(InstallerProcessTest, AMemberOfTheGroupUninstallsTheProductAnotherMemberInstalled) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "only root installs for the group and acts as its members";
  const std::optional<gid_t> group = Testing::SharedGroup();
  if (!group) GTEST_SKIP() << "this machine has no group \"users\"";
  ScopedEnvironmentVariable sharedGroup("VELL_SHARED_GROUP", std::nullopt);
  // The installer makes the install root itself, and so gives it to the group.
  fs::remove(Path("drive/Vell Games"));
  Testing::ChildProcess installer;
  ASSERT_EQ(installer.Start({Installer(), "--disable-elevation", "--skip-to-install", "--locale=en_US",
                             "--client-config-url=" + configuration_->Url("")},
                            Path("output"), Path("errors")),
            0);
  ASSERT_TRUE(installer.WaitFor(120000)) << Logs();
  ASSERT_EQ(installer.ExitStatus(), 0) << ReadWholeFile(Path("errors"));
  const std::string client = Path("drive/Vell Games/Vell Client/VellClientServices");
  const std::vector<std::string> command = {"--launch-product=demo", "--launch-patchline=live", "--install-flow"};
  ASSERT_NE(ReadWholeFile(Path("errors")).find("one of them starts it, with '" + client + "' --launch-product=demo "
                                               "--launch-patchline=live --install-flow --client-config-url=" +
                                               configuration_->Url("") + "\n"),
            std::string::npos)
      << ReadWholeFile(Path("errors"));

  // Each member with folders of its own, below the test's folder.
  const auto Member = [&](uid_t uid) {
    const std::string home = Path("member-" + std::to_string(uid));
    fs::create_directories(home);
    EXPECT_EQ(::chown(home.c_str(), uid, *group), 0);
    return Testing::AsAccount(uid, *group,
                              {"/usr/bin/env", "HOME=" + home, "VELL_SHELL_FOLDER_LOCAL_APPDATA=" + home + "/local",
                               "VELL_SHELL_FOLDER_USER_DESKTOP=" + home + "/desktop",
                               "VELL_SHELL_FOLDER_USER_PROGRAMS=" + home + "/menu",
                               "VELL_REGISTRY_USER_FILE=" + home + "/registry",
                               "CORVANE_REPORT_FILE=" + home + "/report.txt"});
  };
  std::vector<std::string> installs = Member(Testing::kStrangerId);
  installs.insert(installs.end(), {client, "--locale=en_US", "--client-config-url=" + configuration_->Url("")});
  installs.insert(installs.end(), command.begin(), command.end());
  Testing::ChildProcess member;
  ASSERT_EQ(member.Start(installs, Path("member-output"), Path("member-errors")), 0);
  ASSERT_TRUE(member.WaitFor(120000));
  ASSERT_EQ(member.ExitStatus(), 0) << ReadWholeFile(Path("member-errors"));
  const std::string product = Path("drive/Vell Games/Demo Game");
  ASSERT_TRUE(fs::exists(product + "/README.txt"));

  std::string errors;
  EXPECT_EQ(UninstallTheProduct(client, errors, Member(Testing::kSecondStrangerId)), 0) << errors;
  EXPECT_FALSE(fs::exists(product));
  EXPECT_FALSE(fs::exists(DataRoot() + "/demo.live"));
  EXPECT_TRUE(fs::exists(client)) << "the client stays";

  EXPECT_EQ(UninstallTheProduct(Installer(), errors), 2) << errors;
  EXPECT_NE(Testing::LastLine(errors).find("COULD NOT FIND PRODUCT"), std::string::npos) << errors;
  EXPECT_TRUE(fs::exists(client)) << "the client stays";
}

// A player moves the install's folder, with the client and the product beside it, and
// uninstalls the product with the client at its new place: the client's run finds the
// install moved and its records follow it, so the product goes from where it lies now,
// with its records, and the client stays.
TEST_F(InstallerProcessTest, AMovedInstallIsUninstalledFromItsNewPlace) {
  Testing::DrivenLauncher installer;
  ASSERT_NO_FATAL_FAILURE(StartInstaller(installer));
  ASSERT_NO_FATAL_FAILURE(InstallThroughTheIntro(installer));
  ExpectInstalledAndLaunched(Path("drive/Vell Games"));
  fs::create_directories(Path("moved"));
  fs::rename(Path("drive/Vell Games"), Path("moved/Vell Games"));

  std::string errors;
  EXPECT_EQ(UninstallTheProduct(Path("moved/Vell Games/Vell Client/VellClientServices"), errors), 0) << errors;
  EXPECT_FALSE(fs::exists(Path("moved/Vell Games/Demo Game")));
  EXPECT_FALSE(fs::exists(DataRoot() + "/demo.live"));
  EXPECT_FALSE(HasUninstallKey());
  EXPECT_EQ(ReadWholeFile(Path("common/Vell Games/VellClientInstalls.json")).find("Demo Game"), std::string::npos);
  EXPECT_TRUE(fs::exists(Path("moved/Vell Games/Vell Client/VellClientServices"))) << "the client stays";
}

// The install on a btrfs, which hands out another device number at each mount (so at each
// start of the machine): mounted anew, the product is still found by its own patch
// database, which the client's component wrote naming the file system by the identity it
// keeps on its disk, and the uninstall removes it where it lies, with its records. Skipped
// where the machine cannot mount.
TEST_F(InstallerProcessTest, AProductOnAFileSystemMountedAnewIsUninstalledWhereItLies) {
  Testing::PrivateMounts mounts;
  if (!mounts.Refusal().empty()) GTEST_SKIP() << mounts.Refusal();
  Testing::LoopFileSystem btrfs(mounts, Path("drive.img"), Path("drive"), 160, Testing::LoopFileSystem::Type::kBtrfs);
  if (!btrfs.Refusal().empty()) GTEST_SKIP() << btrfs.Refusal();
  MakeOwnInstallRoot(Path("drive"));
  Testing::DrivenLauncher installer;
  ASSERT_NO_FATAL_FAILURE(StartInstaller(installer));
  ASSERT_NO_FATAL_FAILURE(InstallThroughTheIntro(installer));
  ExpectInstalledAndLaunched(Path("drive/Vell Games"));
  bool renumbered = false;
  ASSERT_TRUE(btrfs.MountAgainElsewhere(Path("drive"), Path("holder"), renumbered)) << btrfs.Refusal();
  if (!renumbered) GTEST_SKIP() << "the system gave the file system the same device number again";

  std::string errors;
  EXPECT_EQ(UninstallTheProduct(Path("drive/Vell Games/Vell Client/VellClientServices"), errors), 0) << errors;
  EXPECT_FALSE(fs::exists(Path("drive/Vell Games/Demo Game")));
  EXPECT_FALSE(fs::exists(DataRoot() + "/demo.live"));
  EXPECT_FALSE(HasUninstallKey());
  EXPECT_TRUE(fs::exists(Path("drive/Vell Games/Vell Client/VellClientServices"))) << "the client stays";
}

// The installs registry and the product settings files lie where every member of the
// shared group may write. A member who points one of them at a folder of the installing
// account's own (root's here: it would give the group what it changed) gets nothing
// written there and no owner, group or mode changed, in it or in the folder above it; the
// installer names the folder it left alone with how to choose it, and installs where it
// would have without the member.
class PlantedPlaceTest : public InstallerProcessTest {
 protected:
  struct Entry {
    std::string path;
    struct stat info;
    std::string content;
  };
  // Every entry of `folder` and the folder above it, with owner, group, mode and content.
  static std::vector<Entry> Snapshot(const std::string& folder) {
    std::vector<std::string> paths = {fs::path(folder).parent_path().string(), folder};
    for (const auto& entry : fs::recursive_directory_iterator(folder)) paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    std::vector<Entry> taken;
    for (const std::string& path : paths) {
      Entry entry{path, {}, std::string()};
      ::lstat(path.c_str(), &entry.info);
      if (S_ISREG(entry.info.st_mode)) entry.content = ReadWholeFile(path);
      taken.push_back(std::move(entry));
    }
    return taken;
  }

  void SetUp() override {
    InstallerProcessTest::SetUp();
    if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "planting as another account needs root";
    for (const char* folder : {"bin", "data", "Gallant"}) fs::create_directories(Private() + "/" + folder);
    WriteWholeFile(Private() + "/README.txt", "mine\n");
    WriteWholeFile(Private() + "/bin/demo-game", "#!/bin/sh\n");
    WriteWholeFile(Private() + "/data/level03.dat", "level 3\n");
    ::chmod((Private() + "/bin/demo-game").c_str(), 0755);
    ::chmod(Private().c_str(), 0700);
    ::chmod(Path("home").c_str(), 0711);
    // The shared folders, which the member may write.
    fs::create_directories(DataRoot());
    ASSERT_TRUE(Testing::OpenToEveryAccount(DataRoot()));
    ASSERT_TRUE(Testing::OpenToEveryAccount(Path("common/Vell Games")));
  }
  std::string Private() const { return Path("home/private"); }

  // Plants with `plant` as the member, installs through the intro's button, and checks
  // the private folder and the line that names it.
  void InstallWithPlanted(const std::function<int()>& plant, const std::string& line) {
    ASSERT_EQ(Testing::RunAsStranger(plant), 0);
    const std::vector<Entry> before = Snapshot(Private());
    Testing::DrivenLauncher installer;
    ASSERT_NO_FATAL_FAILURE(StartInstaller(installer));
    ASSERT_NO_FATAL_FAILURE(InstallThroughTheIntro(installer));
    ExpectInstalledAndLaunched(Path("drive/Vell Games"));

    const std::vector<Entry> after = Snapshot(Private());
    ASSERT_EQ(after.size(), before.size()) << "nothing is added to or taken from the private folder";
    for (size_t i = 0; i < before.size(); ++i) {
      SCOPED_TRACE(before[i].path);
      EXPECT_EQ(after[i].path, before[i].path);
      EXPECT_EQ(after[i].info.st_mode, before[i].info.st_mode);
      EXPECT_EQ(after[i].info.st_uid, before[i].info.st_uid);
      EXPECT_EQ(after[i].info.st_gid, before[i].info.st_gid);
      EXPECT_EQ(after[i].content, before[i].content);
    }
    EXPECT_NE(Logs().find(line), std::string::npos) << Logs();
    EXPECT_NE(Logs().find("as the install folder in the installer's advanced options"), std::string::npos);
  }
};

TEST_F(PlantedPlaceTest, TheInstallsRegistryNamingAPrivateFolderGetsNothingWrittenThere) {
  const std::string registry = Path("common/Vell Games/VellClientInstalls.json");
  const std::string named = Private() + "/VellClientServices";
  ASSERT_NO_FATAL_FAILURE(InstallWithPlanted(
      [&] {
        std::ofstream(registry) << "{\"patchlines\": {\"live\": \"" << named << "\"}}";
        return 0;
      },
      "Not reusing the Vell Client folder '" + Private() + "' that the installs registry names"));
}

TEST_F(PlantedPlaceTest, AProductSettingsFileNamingAPrivateFolderGetsNothingWrittenThere) {
  const std::string folder = DataRoot() + "/demo.live";
  ASSERT_NO_FATAL_FAILURE(InstallWithPlanted(
      [&] {
        if (::mkdir(folder.c_str(), 0755) != 0) return 1;
        std::ofstream(folder + "/demo.live.product_settings.yaml")
            << "product_install_root: '" << Private() << "'\r\nproduct_install_full_path: '" << Private()
            << "/Gallant'\r\n";
        return 0;
      },
      "Not installing at '" + Private() + "', which the product settings file"));
}

// A patchline that would climb out of the data folder fails the installer before any
// file is named by it.
TEST_F(InstallerProcessTest, APatchlineOptionThatIsNoSafeNameFailsTheInstaller) {
  for (const char* patchline : {"../../escape", "a/b", ".."}) {
    SCOPED_TRACE(patchline);
    Testing::DrivenLauncher installer;
    ASSERT_NO_FATAL_FAILURE(StartInstaller(installer, false, {std::string("--product-install-patchline=") + patchline}));
    ASSERT_TRUE(installer.driver.WaitForScreen("ErrorScreen")) << Logs();
    EXPECT_NE(Logs().find("cannot name a file"), std::string::npos) << Logs();
  }
  EXPECT_FALSE(fs::exists(Path("common/escape")));
  EXPECT_FALSE(fs::exists(DataRoot()));
}

// A SystemDrive that the install could not keep as the folder it names is refused with
// one line that names it, and nothing is made: a backslash, which the program takes for a
// folder separator ("b/s" for "b\\s"); a control character, since the install's records
// keep their folders one a line (a drive with a line break would be recorded as two
// folders, and its uninstall would fail); bytes that are not UTF-8, which the install's
// settings file cannot hold. The line shows the drive with its control characters
// escaped, so that it stays one line, and the folder a backslash would install into as
// the system reads it.
TEST_F(InstallerProcessTest, ADriveTheInstallCannotKeepIsRefusedAndNothingIsMade) {
  const struct {
    const char* name;
    std::string drive;
    std::string line;  // after "VellClientServices: Failed to configure folders: SystemDrive "
  } cases[] = {
      {"a backslash", Path("b\\s"),
       Path("b\\s") + " holds a backslash, which the program reads as a folder separator, so it would install into " +
           Path("b/s/Vell Games") + ": name a folder without one"},
      {"a trailing backslash", Path("games\\"),
       Path("games\\") +
           " holds a backslash, which the program reads as a folder separator, so it would install into " +
           Path("games/Vell Games") + ": name a folder without one"},
      {"a line feed", Path("new\nline"),
       Path("new\\nline") + " holds a control character, which the install's records cannot keep (they hold their "
                             "folders one a line): name a folder without one"},
      {"an escape and a tab", Path("a\x1b[31m\tb"),
       Path("a\\x1b[31m\\tb") + " holds a control character, which the install's records cannot keep (they hold their "
                                  "folders one a line): name a folder without one"},
      {"a byte that is not UTF-8", Path("bad\xff" "byte"),
       Path("bad\\xffbyte") + " holds bytes that are not UTF-8, which the install's settings cannot keep: name a "
                               "folder whose name is UTF-8"},
  };
  // What the scratch folder holds, the run's own output and log aside.
  const auto entries = [this] {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(Path(""))) {
      const std::string relative = fs::relative(entry.path(), Path("")).string();
      if (relative == "output" || relative == "errors" || relative.starts_with("local")) continue;
      found.push_back(relative);
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> before = entries();
    ScopedEnvironmentVariable named("SystemDrive", c.drive);
    Testing::ChildProcess installer;
    ASSERT_EQ(installer.Start({Installer(), "--disable-elevation", "--skip-to-install", "--locale=en_US",
                               "--client-config-url=" + configuration_->Url("")},
                              Path("output"), Path("errors")),
              0);
    ASSERT_TRUE(installer.WaitFor(120000)) << Logs();
    const std::string errors = ReadWholeFile(Path("errors"));
    EXPECT_EQ(installer.ExitStatus(), 254) << errors;
    EXPECT_EQ(Testing::LastLine(errors), "VellClientServices: Failed to configure folders: SystemDrive " + c.line)
        << errors;
    // Nothing made: not the drive, nor a folder a backslash splits it into, nor the data.
    EXPECT_FALSE(fs::exists(c.drive));
    EXPECT_FALSE(fs::exists(Path("b")));
    EXPECT_FALSE(fs::exists(DataRoot()));
    EXPECT_EQ(entries(), before);
  }
}

// The client runs from a folder whose path is at most 255 bytes long, its trailing '/'
// counted: a player's install into a folder of that length installs the client, which
// starts and installs the game; one a byte longer is refused before anything is made
// below the drive, with a line that names the folder and says that its path is too long,
// and so is a program started from such a folder.
TEST_F(InstallerProcessTest, AClientFolderWhosePathIsTooLongIsRefusedSayingSo) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "the player is an account of its own, which root makes";
  ASSERT_TRUE(Testing::OpenToEveryAccount(Path("")));
  // The player's home, with its places below it: a new one for each run, so that no run
  // finds the client another one recorded.
  std::string home;
  const auto NewHome = [&](const std::string& name) {
    home = Path(name);
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), Testing::kStrangerId, Testing::kStrangerId), 0);
  };
  const auto AsPlayer = [&](const std::string& drive, const std::vector<std::string>& command) {
    std::vector<std::string> line = {"/usr/bin/env", "HOME=" + home, "SystemDrive=" + drive};
    for (const char* place : {"LOCAL_APPDATA", "COMMON_APPDATA", "USER_DESKTOP", "COMMON_DESKTOP", "USER_PROGRAMS",
                              "COMMON_PROGRAMS"}) {
      line.push_back(std::string("VELL_SHELL_FOLDER_") + place + "=" + home + "/" + place);
    }
    line.insert(line.end(), {"VELL_REGISTRY_USER_FILE=" + home + "/registry/user",
                             "VELL_REGISTRY_MACHINE_FILE=" + home + "/registry/machine",
                             "CORVANE_REPORT_FILE=" + home + "/report.txt"});
    line.insert(line.end(), command.begin(), command.end());
    return Testing::AsAccount(Testing::kStrangerId, Testing::kStrangerId, line);
  };
  const std::string clientName = "/Vell Games/Vell Client";
  // A drive below the home whose client folder is `length` bytes long with its '/'.
  const auto DriveFor = [&home, &clientName](size_t length) {
    std::string drive = home;
    const size_t drivePart = length - 1 - clientName.size();
    while (drive.size() + 51 < drivePart) drive += "/" + std::string(50, 'd');
    drive += "/" + std::string(drivePart - drive.size() - 1, 'e');
    return drive;
  };
  const struct {
    size_t length;
    bool installs;
  } cases[] = {{255, true}, {256, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    ASSERT_NO_FATAL_FAILURE(NewHome("player-" + std::to_string(c.length)));
    const std::string drive = DriveFor(c.length);
    ASSERT_EQ(drive.size() + clientName.size() + 1, c.length);
    Testing::ChildProcess installer;
    ASSERT_EQ(installer.Start(AsPlayer(drive, {Installer(), "--disable-elevation", "--skip-to-install",
                                               "--locale=en_US", "--client-config-url=" + configuration_->Url("")}),
                              Path("output"), Path("errors")),
              0);
    ASSERT_TRUE(installer.WaitFor(120000));
    const std::string errors = ReadWholeFile(Path("errors"));
    if (c.installs) {
      EXPECT_EQ(installer.ExitStatus(), 0) << errors;
      // The client the installer started installs the game and ends.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      const auto clientRuns = [&drive] {
        for (const auto& entry : fs::directory_iterator("/proc")) {
          std::error_code error;
          const std::string program = fs::read_symlink(entry.path() / "exe", error).string();
          if (!error && program.starts_with(drive + "/")) return true;
        }
        return false;
      };
      while ((ReadWholeFile(home + "/report.txt").find("entered ") == std::string::npos || clientRuns()) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_TRUE(fs::exists(drive + "/Vell Games/Demo Game/README.txt")) << errors;
      continue;
    }
    EXPECT_NE(installer.ExitStatus(), 0) << errors;
    EXPECT_NE(Testing::LastLine(errors).find("The path of the client's folder " + drive + clientName +
                                             " is too long: 256 bytes, where the client runs from a folder of at most "
                                             "255: choose an install folder with a shorter path"),
              std::string::npos)
        << errors;
    EXPECT_FALSE(fs::exists(drive + "/Vell Games"));
  }

  // A program started from a folder whose path is too long.
  ASSERT_NO_FATAL_FAILURE(NewHome("player"));
  const std::string folder = DriveFor(256) + clientName;
  ASSERT_EQ(folder.size() + 1, 256u);
  fs::create_directories(folder);
  fs::copy_file(Installer(), folder + "/VellClientServices");
  Testing::ChildProcess program;
  ASSERT_EQ(program.Start(AsPlayer(home, {folder + "/VellClientServices", "--locale=en_US",
                                          "--client-config-url=" + configuration_->Url("")}),
                          Path("output"), Path("errors")),
            0);
  ASSERT_TRUE(program.WaitFor(120000));
  const std::string errors = ReadWholeFile(Path("errors"));
  EXPECT_EQ(program.ExitStatus(), 254) << errors;
  EXPECT_EQ(Testing::LastLine(errors),
            "VellClientServices: Failed to configure folders: The path of the folder " + folder +
                " that holds this program is too long: 256 bytes, where the program runs from a folder of at most "
                "255: move it into a folder with a shorter path")
      << errors;
}

}  // namespace
}  // namespace Vell
