// The uninstaller as a user starts it: the built launcher, headless, with
// --uninstall-product and --uninstall-patchline, against a product that the launcher's
// patch command installed from a release nginx serves and that is recorded as the
// installer and the client record it. The window waits for its user on the finished or
// the error screen, so each run is ended once its screen is up.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/launcher/LauncherInstall.h"
#include "tests/launcher/LauncherTestSupport.h"
#include "tests/launcher/PublishedRelease.h"
#include "tests/launcher/UninstallFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestCertificates.h"

namespace Vell::Testing {
namespace {

namespace fs = std::filesystem;

// The uninstaller is tested end to end here: the fixture publishes and patches in a real product,
// starts the launcher as a child process and judges the run by its log and by what is left on disk
// and in the key stores. InstallProduct must come before RunUninstallerUntil, which waits for a
// log line chosen by the test and also records whether the client component ran. One test expects
// a complete removal; the other two expect a refusal that leaves the product, its records and its
// user data in place.
constexpr uint64_t kTimeoutMs = 60000;

class UninstallProcessTest : public ::testing::Test {
 protected:
  // `false` leaves the two application-data variables to the launcher install, which sets them
  // itself. The empty name makes the launcher's scratch folder the root for UninstallPlaces, so
  // its "Games" and launcher_.Scratch("Games") are the same folder.
  UninstallProcessTest()
      : places_(launcher_.Scratch(""), false),
        home_("HOME", launcher_.Scratch("home")),
        headless_("VELL_UI_HEADLESS", "1"),
        folders_(places_.Folders()) {}

  void SetUp() override {
    auto server = NginxServer::Start();
    ASSERT_FALSE(server.Failed()) << server.GetFailure().GetMessage();
    server_ = std::move(server.GetValue());
    key_ = GenerateKey(KeyKind::kRsa2048);
    ASSERT_TRUE(key_);
    ASSERT_TRUE(WritePublicKeyDer(key_.get(), launcher_.Scratch("public.der")));
    fs::create_directories(launcher_.Scratch("home"));
    // This file and outside/keep.txt are sentinels: the removal test reads both back to show that
    // neither the home folder nor the target of the link inside the product was emptied.
    WriteWholeFile(launcher_.Scratch("home/notes.txt"), "mine");
    fs::create_directories(launcher_.Scratch("outside"));
    WriteWholeFile(launcher_.Scratch("outside/keep.txt"), "keep");
  }

  // The game lies two levels below the install root "Games", so a test can tell the removal of the
  // emptied "Vell Games" parent from that of the root, which has to stay.
  std::string Game() const { return launcher_.Scratch("Games/Vell Games/Gallant Reach"); }
  std::string Metadata() const { return folders_.dataRoot + "/gallant_reach.live"; }

  // Installs the product with the launcher's patch command and records it, with a link
  // in it that leads out, and user data that the global settings name beside "/" and the
  // home folder.
  void InstallProduct() {
    // The fixed seed gives the same file contents in each run, so a failure can be repeated.
    std::mt19937_64 random(7);
    std::map<std::string, std::string> files;
    for (int i = 1; i <= 6; ++i) {
      // 24 << 10 is 24576 bytes, so the six level files hold 147456 bytes together.
      std::string data(24 << 10, '\0');
      for (char& byte : data) byte = static_cast<char>(random() & 0xFF);
      files["data/level" + std::to_string(i) + ".dat"] = data;
    }
    // The executable is level1 followed by level2, 49152 bytes that the release also holds in two
    // other files.
    files["bin/gallant-reach"] = files["data/level1.dat"] + files["data/level2.dat"];
    files["readme.txt"] = "Gallant Reach\n";
    const std::string manifest = PublishRelease(*server_, "game", files, key_.get());
    // The product's own patch database lies in its metadata folder, as the client keeps
    // it, recording the folder it installed into; the manifest copy stays out of the
    // install root.
    fs::create_directories(launcher_.Scratch("patch"));
    fs::create_directories(Metadata());
    ChildProcess patch;
    ASSERT_EQ(patch.Start({launcher_.Executable(), "patch", manifest, Game(), launcher_.Scratch("public.der"),
                           "--database", Metadata() + "/gallant_reach.live.db", "--manifest-file",
                           launcher_.Scratch("patch/game.manifest")},
                          launcher_.Scratch("patch/output.txt")),
              0);
    // Start only shows that the process was launched; the wait and the exit status below show that
    // the patch worked, and its captured output becomes the failure message.
    ASSERT_TRUE(patch.WaitFor(kTimeoutMs));
    ASSERT_EQ(patch.ExitStatus(), 0) << ReadWholeFile(launcher_.Scratch("patch/output.txt"));
    ASSERT_EQ(ReadWholeFile(Game() + "/readme.txt"), "Gallant Reach\n");
    // The link is made after the patch, so it is not among the published files. An uninstaller
    // that followed it would delete outside/keep.txt.
    fs::create_directory_symlink(launcher_.Scratch("outside"), Game() + "/data/outside");

    ProductRecord record;
    record.folder = Game();
    record.root = launcher_.Scratch("Games");
    RecordProduct(folders_, record);
    fs::create_directories(launcher_.Scratch("local/Vell Games/Gallant Reach Data"));
    WriteWholeFile(launcher_.Scratch("local/Vell Games/Gallant Reach Data/save.dat"), "save");
    BindingProperty global;
    // "/" is wrapped in std::string because the elements of a braced list in a range-for must
    // share one type; a bare literal beside the strings would not compile.
    for (const std::string& path :
         {launcher_.Scratch("local/Vell Games/Gallant Reach Data"), std::string("/"), launcher_.Scratch("home")}) {
      global["user_data_paths"].Append() = path;
    }
    fs::create_directories(folders_.dataRoot + "/Launcher Folder");
    ASSERT_TRUE(Yaml::SaveFile(folders_.dataRoot + "/Launcher Folder/Launcher Folder.settings.yaml", global, nullptr,
                               "\r\n", false)
                    .Succeeded());
  }

  // Runs the uninstaller until its log holds `text`, then ends it; false when it did not
  // get there.
  bool RunUninstallerUntil(const std::string& text) {
    ChildProcess process;
    launcher_.Start(process, {"--uninstall-product=gallant_reach", "--uninstall-patchline=live"});
    // The steady clock keeps the 60-second limit unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      seen = launcher_.Logs().find(text) != std::string::npos;
      // The log is read before the process state is updated, so a line written between the two
      // steps is missed by the first read; the second read, after the exit is seen, catches it.
      process.Poll();
      if (!seen && process.Exited()) {
        // Nobody answers its window: it may have written the line and ended meanwhile.
        seen = launcher_.Logs().find(text) != std::string::npos;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The process is stopped on each path out of the loop, timeout included, and the report is
    // read only afterwards.
    process.Stop();
    componentRan_ = !launcher_.Report().empty();
    return seen;
  }

  // Members are built in this order and destroyed in reverse: places_ and home_ need launcher_ for
  // their paths, and folders_ needs places_. Moving launcher_ down would have the others use it
  // before it exists.
  LauncherInstall launcher_;
  UninstallPlaces places_;
  ScopedEnvironmentVariable home_;
  ScopedEnvironmentVariable headless_;
  Paths::Folders folders_;
  std::unique_ptr<NginxServer> server_;
  EvpPkeyPtr key_;
  // Set by RunUninstallerUntil, so it means something only after a run.
  bool componentRan_ = false;
};

TEST_F(UninstallProcessTest, RemovesTheInstallAndItsRecordsAndNothingOutsideItsRoot) {
  // A failed ASSERT in a helper returns only from that helper. This wrapper ends the test as well,
  // including for failures inside RecordProduct, which InstallProduct calls.
  ASSERT_NO_FATAL_FAILURE(InstallProduct());

  const bool finished = RunUninstallerUntil("Finished screen initialized.");
  EXPECT_FALSE(componentRan_) << "the uninstaller never hands over to the client";
  ASSERT_TRUE(finished) << launcher_.Logs();

  const std::string logs = launcher_.Logs();
  EXPECT_NE(logs.find("Product uninstall was successful for product gallant_reach, patchline live"), std::string::npos);
  EXPECT_NE(logs.find("Uninstall of product gallant_reach, patchline live took"), std::string::npos);
  // symlink_status does not follow links, so even a dangling link left at this path would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Game())));
  EXPECT_FALSE(fs::exists(launcher_.Scratch("Games/Vell Games")));
  EXPECT_TRUE(fs::is_directory(launcher_.Scratch("Games")));
  EXPECT_FALSE(fs::exists(Metadata()));
  // Shortcuts() skips folders it cannot open, so this holds whether the shortcut folders were
  // emptied or removed.
  EXPECT_TRUE(places_.Shortcuts().empty());
  EXPECT_FALSE(UninstallRegistry::OpenKey(UninstallRegistry::RootKey::CurrentUser,
                                          UninstallRegistry::ProductKeyPath("gallant_reach", "live"))
                   .Succeeded());
  EXPECT_FALSE(UninstallRegistry::OpenKey(UninstallRegistry::RootKey::LocalMachine,
                                          GameUninstallKey("gallant_reach.live"))
                   .Succeeded());
  auto registry = LoadInstallsRegistry(*GetInstallsRegistryPath(std::nullopt));
  // The registry file itself must survive and still load; only the product's entry under
  // "associated_client" goes.
  ASSERT_TRUE(registry.Succeeded() && registry->has_value());
  EXPECT_EQ((*registry)->Find("associated_client").Size(), 0u);
  // The last product's user data goes; "/" and the home folder are refused.
  EXPECT_FALSE(fs::exists(launcher_.Scratch("local/Vell Games/Gallant Reach Data")));
  EXPECT_NE(logs.find("Not removing user data folder: Refusing folder '/'"), std::string::npos);
  EXPECT_NE(logs.find("Not removing user data folder: Refusing folder '" + launcher_.Scratch("home") + "'"),
            std::string::npos);
  EXPECT_EQ(ReadWholeFile(launcher_.Scratch("home/notes.txt")), "mine");
  EXPECT_EQ(ReadWholeFile(launcher_.Scratch("outside/keep.txt")), "keep");
}

TEST_F(UninstallProcessTest, SettingsThatNameTheInstallRootAreRefusedAndKeepEverything) {
  ASSERT_NO_FATAL_FAILURE(InstallProduct());
  // Any member of the shared group may rewrite the product settings file.
  const std::string settingsPath = Metadata() + "/gallant_reach.live.product_settings.yaml";
  BindingResult settings = Yaml::LoadFile(settingsPath);
  ASSERT_TRUE(settings.Succeeded()) << settings.GetError();
  // Both paths now name "Games", the parent of everything installed, so obeying the settings would
  // delete other products too.
  settings["product_install_full_path"] = launcher_.Scratch("Games");
  settings["product_install_root"] = launcher_.Scratch("Games");
  ASSERT_TRUE(Yaml::SaveFile(settingsPath, settings, nullptr, "\r\n", false).Succeeded());
  // A second product's file beside the game shows what a wrongly accepted root would cost.
  fs::create_directories(launcher_.Scratch("Games/Other"));
  WriteWholeFile(launcher_.Scratch("Games/Other/game.bin"), "other");
  const std::vector<std::string> shortcuts = places_.Shortcuts();

  const bool refused = RunUninstallerUntil("it is an install root itself");
  ASSERT_TRUE(refused) << launcher_.Logs();

  // The absence of this line shows that the refusal came before any folder was being emptied.
  EXPECT_EQ(launcher_.Logs().find("Removing entries in directory"), std::string::npos);
  EXPECT_EQ(ReadWholeFile(Game() + "/readme.txt"), "Gallant Reach\n");
  EXPECT_EQ(ReadWholeFile(launcher_.Scratch("Games/Other/game.bin")), "other");
  EXPECT_EQ(places_.Shortcuts(), shortcuts);
  EXPECT_TRUE(UninstallRegistry::OpenKey(UninstallRegistry::RootKey::CurrentUser,
                                         UninstallRegistry::ProductKeyPath("gallant_reach", "live"))
                  .Succeeded());
  EXPECT_TRUE(fs::exists(launcher_.Scratch("local/Vell Games/Gallant Reach Data/save.dat")));
}

TEST_F(UninstallProcessTest, AProductWhoseLockAnotherProcessHoldsIsRunningAndKeepsEverything) {
  ASSERT_NO_FATAL_FAILURE(InstallProduct());
  LockHolderProcess holder(Metadata() + "/gallant_reach.live.lockfile", launcher_.Scratch("holder.txt"));
  // Without a lock really held, the run below would uninstall the product instead of refusing. The
  // holder lives until the test ends, so it outlasts the run.
  ASSERT_TRUE(holder.Holding());
  const std::vector<std::string> shortcuts = places_.Shortcuts();

  const bool refused = RunUninstallerUntil("Cannot uninstall because the product is still running");
  EXPECT_FALSE(componentRan_) << "the uninstaller never hands over to the client";
  ASSERT_TRUE(refused) << launcher_.Logs();

  // The log must name this exact lockfile, which ties the refusal to the held lock and not to some
  // other cause.
  EXPECT_NE(launcher_.Logs().find("Lockfile found at " + Metadata() + "/gallant_reach.live.lockfile"),
            std::string::npos);
  EXPECT_EQ(ReadWholeFile(Game() + "/readme.txt"), "Gallant Reach\n");
  EXPECT_TRUE(fs::exists(Metadata() + "/gallant_reach.live.product_settings.yaml"));
  EXPECT_EQ(places_.Shortcuts(), shortcuts);
  EXPECT_TRUE(UninstallRegistry::OpenKey(UninstallRegistry::RootKey::CurrentUser,
                                         UninstallRegistry::ProductKeyPath("gallant_reach", "live"))
                  .Succeeded());
  EXPECT_TRUE(fs::exists(launcher_.Scratch("local/Vell Games/Gallant Reach Data/save.dat")));
}

}  // namespace
}  // namespace Vell::Testing
