// The program as a new user first meets it on a machine without a display: it tells its
// roles when asked for help, and a launcher that fails where nobody can see its window
// says why on its standard error and exits, instead of waiting on its error screen.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "launcher/StartUp.h"
#include "tests/base/ScratchFolder.h"
#include "tests/base/TestEnvironment.h"
#include "tests/support/ChildProcess.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;
using Testing::ScopedEnvironmentVariable;

class UnattendedStartTest : public ::testing::Test {
 protected:
  UnattendedStartTest() {
    for (const auto& [name, value] : std::vector<std::pair<const char*, std::optional<std::string>>>{
             {"DISPLAY", std::nullopt},
             {"VELL_UI_HEADLESS", std::nullopt},
             {"VELL_SHELL_FOLDER_LOCAL_APPDATA", Path("local")},
             {"VELL_SHELL_FOLDER_COMMON_APPDATA", Path("common")},
             {"VELL_SHELL_FOLDER_USER_DESKTOP", Path("desktop")},
             {"VELL_SHELL_FOLDER_COMMON_DESKTOP", Path("desktop")},
             {"VELL_SHELL_FOLDER_USER_PROGRAMS", Path("menu")},
             {"VELL_SHELL_FOLDER_COMMON_PROGRAMS", Path("menu")},
             {"VELL_REGISTRY_USER_FILE", Path("registry/user")},
             {"VELL_REGISTRY_MACHINE_FILE", Path("registry/machine")},
             {"SystemDrive", Path("drive")}}) {
      environment_.push_back(std::make_unique<ScopedEnvironmentVariable>(name, value));
    }
    fs::create_directories(Path("registry"));
    // The executable alone in a folder: the installer.
    fs::create_directories(Path("Installer"));
    std::error_code linked;
    fs::create_hard_link(VELL_LAUNCHER_EXECUTABLE, Installer(), linked);
    if (linked) fs::copy_file(VELL_LAUNCHER_EXECUTABLE, Installer());
  }

  std::string Path(const std::string& name) const { return (scratch_.Path() / name).string(); }
  std::string Installer() const { return Path("Installer/VellClientServices"); }

  // Runs the program to its end (two minutes at most); its exit code, or -1.
  int64_t Run(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {Installer()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    Testing::ChildProcess program;
    fs::remove(Path("output"));
    if (program.Start(command, Path("output")) != 0 || !program.WaitFor(120000)) return -1;
    return program.ExitStatus();
  }
  std::string Output() const { return Testing::ReadWholeFile(Path("output")); }

  Testing::ScratchFolder scratch_;
  std::vector<std::unique_ptr<ScopedEnvironmentVariable>> environment_;
};

TEST_F(UnattendedStartTest, HelpNamesEveryRoleAndHowItIsStarted) {
  for (const char* help : {"--help", "-h", "help"}) {
    SCOPED_TRACE(help);
    ASSERT_EQ(Run({help}), 0);
    const std::string output = Output();
    for (const char* expected : {"launcher ", "installer ", "--skip-to-install", "uninstaller ",
                                 "--uninstall-product=<id> --uninstall-patchline=<id>", "agent ", "--agent",
                                 "patch <manifest URL> <install folder> <public key file>"}) {
      EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;
    }
  }
  EXPECT_FALSE(fs::exists(Path("local/Vell Games"))) << "help starts no launcher";
}

// No display, no test interface and no configuration service: the installer fails to
// find its current release, says so and exits with the failure's code.
TEST_F(UnattendedStartTest, ALauncherNobodyCanSeeWritesItsErrorAndExitsWithItsCode) {
  const int64_t exitCode = Run({"--disable-elevation", "--locale=en_US"});
  const std::string output = Output();
  EXPECT_EQ(exitCode, kExitSettingsNotLoaded) << output;
  EXPECT_NE(output.find("VellClientServices: COULDN'T UPDATE: Failed to install: Install query config failed: System "
                        "settings failed to find [region_data][NA][servers][client_config][client_config_url] or a "
                        "--client-config-url option\n"),
            std::string::npos)
      << output;
}

// DISPLAY names a display that is not there: the window cannot be made, and the
// launcher says why, with the window system's reason, and exits.
TEST_F(UnattendedStartTest, ADisplayThatCannotBeOpenedIsNamedOnTheStandardError) {
  ScopedEnvironmentVariable display("DISPLAY", ":7177");
  const int64_t exitCode = Run({"--disable-elevation", "--locale=en_US", "--client-config-url=http://127.0.0.1:9"});
  const std::string output = Output();
  EXPECT_EQ(exitCode, kExitSettingsNotLoaded) << output;
  EXPECT_NE(output.find("VellClientServices: COULDN'T UPDATE: NativeScreenManager failed to run: CreateWindow failed: "
                        "cannot open display \":7177\""),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("10061"), std::string::npos) << output;
}

}  // namespace
}  // namespace Vell
