// The program as a new user first meets it on a machine without a display: it tells its
// roles when asked for help, and a launcher that fails where nobody can see its window
// says why on its standard error and exits, instead of waiting on its error screen.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/StartUp.h"
#include "tests/base/ScratchFolder.h"
#include "tests/base/TestEnvironment.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NginxServer.h"
#include "tests/support/OtherAccount.h"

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

  // The executable beside its client component in a folder of its own: the launcher.
  std::string Launcher() {
    const std::string component = VELL_DEMO_COMPONENT;
    fs::create_directories(Path("Launcher"));
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {VELL_LAUNCHER_EXECUTABLE, "VellClientServices"},
             {component, "Corvane.so"},
             {component + ".sig", "Corvane.so.sig"}}) {
      std::error_code linked;
      fs::create_hard_link(from, Path("Launcher/" + to), linked);
      if (linked) fs::copy_file(from, Path("Launcher/" + to), fs::copy_options::overwrite_existing);
    }
    return Path("Launcher/VellClientServices");
  }

  // Runs `program` to its end (two minutes at most) with its standard output and error
  // kept apart (Output(), Errors()); its exit code, or -1.
  int64_t RunApart(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    Testing::ChildProcess child;
    fs::remove(Path("output"));
    fs::remove(Path("errors"));
    if (child.Start(command, Path("output"), Path("errors")) != 0 || !child.WaitFor(120000)) return -1;
    return child.ExitStatus();
  }
  std::string Errors() const { return Testing::ReadWholeFile(Path("errors")); }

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
                                 "--uninstall-product=<id> --uninstall-patchline=<id>", "permissions ",
                                 "--repair-permissions", "user data ", "--remove-user-data-and-exit", "agent ", "--agent",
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

// A configuration service over https that the launcher reaches but cannot use is headed
// for what it is: one whose certificate does not verify (issued by a test authority
// nobody trusts) is no missing connection nor a server that is down, and shows as an
// update that could not be made; one that does not answer in TLS (a port that speaks
// plain http) is the server's fault, as a server that is down is, and says why.
TEST_F(UnattendedStartTest, AServerThatCannotBeTrustedOrSpeaksNoTlsIsHeadedForWhatItIs) {
  auto started = Testing::NginxServer::Start();
  ASSERT_TRUE(started.Succeeded()) << started.GetFailure().GetMessage();
  const std::unique_ptr<Testing::NginxServer> server = started.TakeValue();
  const std::string plain = "https://127.0.0.1:" + std::to_string(server->HttpPort());
  const struct {
    const char* what;
    std::string url;
    std::string lastLine;  // how the last line begins
    std::string names;     // and what it says of the server
  } cases[] = {
      {"a certificate that does not verify", server->HttpsUrl(""),
       "VellClientServices: COULDN'T UPDATE: Failed to install: Install query config failed: Request of URL \"" +
           server->HttpsUrl("/api/v1/config/public") + "\" failed with code:60, ",
       "; the server presented a certificate that does not verify against the certificate authorities this program "
       "trusts"},
      {"https to a port that speaks plain http", plain,
       "VellClientServices: UPDATE SERVER DOWN: Failed to install: Install query config failed: Request of URL \"" +
           plain + "/api/v1/config/public\" failed with code:35, ",
       "; the server does not answer in TLS (does that port speak plain http?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RunApart(Installer(), {"--disable-elevation", "--locale=en_US", "--client-config-url=" + c.url}),
              kExitSettingsNotLoaded)
        << Errors();
    const std::string last = Testing::LastLine(Errors());
    EXPECT_TRUE(last.starts_with(c.lastLine)) << Errors();
    EXPECT_TRUE(last.ends_with(c.names)) << last;
  }
}

// Every role that fails where nobody can see it ends its standard error with the
// failure's own line: whatever the shutdown after the failure logs (the UI loop's end,
// the agent's stop, the telemetry's flush) comes before it.
TEST_F(UnattendedStartTest, TheFailuresOwnLineIsTheLastOnTheStandardError) {
  Testing::ChildProcess portPicker;
  const std::string refused = "--client-config-url=http://127.0.0.1:" + std::to_string(portPicker.PickFreePort());
  Testing::WriteWholeFile(Path("a-file"), "not a folder");
  const std::string launcher = Launcher();
  const struct {
    const char* what;
    std::string program;
    std::vector<std::string> arguments;
    int64_t exitCode;
    std::string lastLine;  // how the last line begins
  } cases[] = {
      {"the launcher, its configuration service refusing", launcher,
       {"--disable-elevation", "--locale=en_US", refused}, kExitSettingsNotLoaded,
       "VellClientServices: NO INTERNET FOUND: CheckForSelfUpdate failed.: Self update query config failed.: Request of "
       "URL"},
      {"the installer, its configuration service refusing", Installer(),
       {"--disable-elevation", "--locale=en_US", refused}, kExitSettingsNotLoaded,
       "VellClientServices: NO INTERNET FOUND: Failed to install: Install query config failed: Request of URL"},
      {"the uninstaller of a product that is not there", launcher,
       {"--disable-elevation", "--locale=en_US", "--uninstall-product=nothing", "--uninstall-patchline=live"}, 2,
       "VellClientServices: COULD NOT FIND PRODUCT: Failed to uninstall: Error uninstalling: could not find product"},
      {"an agent whose task fails", launcher,
       {"--agent", "--agent-prepare-directory=" + Path("elsewhere")}, kExitSettingsNotLoaded,
       "VellClientServices: Failed preparing directory " + Path("elsewhere") + ": Refusing folder '" +
           Path("elsewhere") + "': it lies outside the install folders"},
      {"a log folder that cannot be made", launcher, {"--log-root=" + Path("a-file/logs")}, kExitLogFolderNotCreated,
       "VellClientServices: Failed to create " + Path("a-file/logs/Launcher")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RunApart(c.program, c.arguments), c.exitCode) << Errors();
    const std::string errors = Errors();
    EXPECT_TRUE(Testing::LastLine(errors).starts_with(c.lastLine)) << errors;
    EXPECT_EQ(errors.find(c.lastLine), errors.rfind(c.lastLine)) << "written once\n" << errors;
  }
}

// Root's installer, named the folders it works in through another account's link in a
// folder every account may write, which leads to a private folder of root's: by a
// variable of the environment (the common or the user application-data folder, the XDG
// data folder) or by the log folder's option. Nothing is made in the folder the link leads
// to, and the run stops before its install with a last line that names the link.
TEST_F(UnattendedStartTest, AFolderNamedThroughAnotherAccountsLinkGetsNothing) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "another account's link needs root";
  ASSERT_EQ(::chmod(scratch_.Path().c_str(), 0711), 0);
  const std::string target = Path("private");
  ASSERT_TRUE(fs::create_directory(target));
  ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
  const std::string link = Testing::StrangersLinkInAnOpenFolder(Path("open"), target);
  ASSERT_FALSE(link.empty()) << "no link of another account's in a folder others may write";
  const struct {
    const char* variable;  // none: the option
    int64_t exitCode;
  } cases[] = {
      {"VELL_SHELL_FOLDER_COMMON_APPDATA", kExitFoldersNotConfigured},
      {"VELL_SHELL_FOLDER_LOCAL_APPDATA", kExitFoldersNotConfigured},
      {"XDG_DATA_HOME", kExitFoldersNotConfigured},
      {nullptr, kExitLogFolderNotCreated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable != nullptr ? c.variable : "--log-root");
    std::vector<std::string> arguments = {"--skip-to-install", "--disable-elevation", "--locale=en_US",
                                          "--client-config-url=http://127.0.0.1:9"};
    std::optional<ScopedEnvironmentVariable> named;
    std::optional<ScopedEnvironmentVariable> local;
    if (c.variable == nullptr) {
      arguments.push_back("--log-root=" + link + "/logs");
    } else {
      named.emplace(c.variable, link + "/named");
      // The XDG folder counts where no override names the user's folder.
      if (std::string(c.variable) == "XDG_DATA_HOME") local.emplace("VELL_SHELL_FOLDER_LOCAL_APPDATA", std::nullopt);
    }
    EXPECT_EQ(RunApart(Installer(), arguments), c.exitCode) << Errors();
    EXPECT_TRUE(fs::is_empty(target)) << "made through the link";
    const std::string last = Testing::LastLine(Errors());
    EXPECT_NE(last.find(link + " is a link of "), std::string::npos) << Errors();
  }
}

// The installer, its data folders named by a variable where the system can take no
// folder (on a way through 41 links, one more than it follows, or through a file): the
// run takes no other folder in its place, neither the account's own for the machine's,
// and stops before its install with a last line that names the variable and the cause.
TEST_F(UnattendedStartTest, ADataFolderNamedWhereNoFolderCanBeStopsTheRunNamingTheVariable) {
  ASSERT_TRUE(fs::create_directories(Path("real")));
  const std::string chain = Path("l0");
  for (int link = 0; link <= 40; ++link) {
    fs::create_symlink(link == 40 ? std::string("real") : "l" + std::to_string(link + 1),
                       Path("l" + std::to_string(link)));
  }
  Testing::WriteWholeFile(Path("file"), "a file");
  struct stat status;
  // Whether the cases apply, as the system sees them.
  ASSERT_NE(::stat((chain + "/named").c_str(), &status), 0);
  ASSERT_EQ(errno, ELOOP);
  ASSERT_NE(::stat(Path("file/named").c_str(), &status), 0);
  ASSERT_EQ(errno, ENOTDIR);
  const struct {
    const char* variable;
    std::string path;
    const char* cause;
  } cases[] = {
      {"VELL_SHELL_FOLDER_COMMON_APPDATA", chain + "/named", std::strerror(ELOOP)},
      {"VELL_SHELL_FOLDER_COMMON_APPDATA", Path("file/named"), std::strerror(ENOTDIR)},
      {"XDG_DATA_HOME", chain + "/named", std::strerror(ELOOP)},
      {"XDG_DATA_HOME", Path("file/named"), std::strerror(ENOTDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.path);
    ScopedEnvironmentVariable named(c.variable, c.path);
    // The XDG folder counts where no override names the user's folder.
    std::optional<ScopedEnvironmentVariable> local;
    if (std::string(c.variable) == "XDG_DATA_HOME") local.emplace("VELL_SHELL_FOLDER_LOCAL_APPDATA", std::nullopt);
    EXPECT_EQ(RunApart(Installer(), {"--skip-to-install", "--disable-elevation", "--locale=en_US",
                                     "--client-config-url=http://127.0.0.1:9"}),
              kExitFoldersNotConfigured)
        << Errors();
    EXPECT_FALSE(fs::exists(Path("local"))) << "the account's own data folder taken in its place";
    EXPECT_TRUE(fs::is_empty(Path("real"))) << "made past the links";
    const std::string last = Testing::LastLine(Errors());
    EXPECT_NE(last.find(std::string(c.variable) + " names " + c.path + ": "), std::string::npos) << Errors();
    EXPECT_TRUE(last.ends_with(c.cause)) << Errors();
  }
}

}  // namespace
}  // namespace Vell
