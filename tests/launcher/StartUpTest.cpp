// The start-up as a user runs it: the launcher as a real process in a folder of its own,
// handing over to the signed demo component.
#include "launcher/StartUp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "launcher/ComponentHandOver.h"
#include "launcher/LauncherContext.h"
#include "tests/base/PrivateMounts.h"
#include "tests/launcher/LauncherInstall.h"

namespace Vell::Testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The arguments the component reported for its `index`-th Run (from 0).
std::vector<std::string> RunArguments(const std::vector<std::string>& report, int index) {
  std::vector<std::string> arguments;
  int seen = -1;
  for (const std::string& line : report) {
    if (line.rfind("entered ", 0) == 0) {
      ++seen;
      continue;
    }
    if (line == "loaded") continue;
    if (seen == index) arguments.push_back(line);
  }
  return arguments;
}

TEST(StartUp, RestartArgumentsAndExitCodes) {
  EXPECT_EQ(RestartArguments({"--install-flow", "--session-id=abc", "--restart-timestamp=5"}, {}, "abc", 99),
            (Arguments{"--session-id=abc", "--session-id=abc", "--restart-timestamp=99"}));
  // The timestamp goes before the "--", where the new process reads its options.
  EXPECT_EQ(RestartArguments({"--session-id", "a"}, {"b", "--restart-timestamp=3", "c"}, "s", -4),
            (Arguments{"--session-id", "a", "--restart-timestamp=-4", "--", "b", "c"}));
  EXPECT_EQ(RestartArguments({}, {}, "s", 1), (Arguments{"--session-id=s", "--restart-timestamp=1"}));

  const std::pair<int32_t, int> codes[] = {{0, 252}, {1, 1}, {28, 28}, {255, 255}, {256, 252}, {-1, 252},
                                           {193, 193}, {0x80004005, 252}};
  for (const auto& [code, exitCode] : codes) {
    EXPECT_EQ(ExitCodeForFailure(Failure(code, "failed")), exitCode) << code;
  }
}

// The restart after a self-update claims the release it installed, and only then, and
// keeps the install it was asked for; a claim is taken while it is fresh.
TEST(StartUp, TheInstalledReleaseClaim) {
  EXPECT_EQ(RestartArguments({"--launcher-installed-release=OLD@1"}, {}, "s", 7, std::string("R1")),
            (Arguments{"--session-id=s", "--restart-timestamp=7", "--launcher-installed-release=R1@7"}));
  EXPECT_EQ(RestartArguments({"--launcher-installed-release=OLD@1"}, {}, "s", 7),
            (Arguments{"--session-id=s", "--restart-timestamp=7"}));
  // The install a run was asked for is the restarted launcher's to do after an update,
  // which ran no component; a component that asked for the restart has done it.
  EXPECT_EQ(RestartArguments({"--install-flow"}, {}, "s", 7, std::string("R1")),
            (Arguments{"--install-flow", "--session-id=s", "--restart-timestamp=7", "--launcher-installed-release=R1@7"}));
  EXPECT_EQ(RestartArguments({"--install-flow"}, {}, "s", 7), (Arguments{"--session-id=s", "--restart-timestamp=7"}));

  const int64_t now = 500'000'000;
  const struct {
    std::string argument;
    std::optional<std::string> claimed;
  } cases[] = {
      {InstalledReleaseArgument("ABC", now), "ABC"},
      {InstalledReleaseArgument("ABC", now - kInstalledReleaseFreshness), "ABC"},
      {InstalledReleaseArgument("A@B", now - 5), "A@B"},
      {InstalledReleaseArgument("ABC", now - kInstalledReleaseFreshness - 1), std::nullopt},  // stale
      {InstalledReleaseArgument("ABC", now + 1), std::nullopt},                               // from the future
      {"--launcher-installed-release=ABC", std::nullopt},
      {"--launcher-installed-release=@" + std::to_string(now), std::nullopt},
      {"--launcher-installed-release=ABC@", std::nullopt},
      {"--launcher-installed-release=ABC@12x", std::nullopt},
      {"--launcher-installed-release", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(InstalledReleaseClaim({c.argument}, now), c.claimed) << c.argument;
}

// The command line is read once into the start-up's options: the split at "--" (whose
// arguments are never read as options), the logged copies with sensitive values hidden,
// and each option's field.
TEST(StartUp, OptionsAreReadOnceIntoTheirFields) {
  struct Case {
    Arguments commandLine;
    // Sets the fields that differ from a command line without options.
    std::function<void(StartUpOptions&)> expect;
  };
  const auto none = [](StartUpOptions&) {};
  // The time the claims of an installed release are judged at: decades of uptime, which
  // the counter itself never shows.
  const int64_t now = 1'000'000'000'000'000;
  const Case cases[] = {
      {{}, none},
      {{"--app-root=/a", "--data-root=/d", "--update-root=/u", "--log-root=/l", "--user-data-root=/p",
        "--session-id=s=1", "--log-collector-url=http://l", "--analytics-collector-url=http://a", "--upgrade-flow",
        "--agent", "--remove-user-data-and-exit", "--repair-permissions", "--uninstall-product=p",
        "--uninstall-patchline=live"},
       [](StartUpOptions& o) {
         o.folders = {"/a", "/d", "/u", "/l", "/p"};
         o.sessionId = "s=1";
         o.logCollectorUrl = "http://l";
         o.analyticsCollectorUrl = "http://a";
         o.upgradeFlow = o.agent = o.removeUserData = o.repairPermissions = o.uninstall = true;
       }},
      // A flag written with a value and a valued option without one count as absent.
      {{"--agent=1", "--session-id", "--uninstall-product=p", "--uninstall-patchline"}, none},
      // A fresh claim of the release just installed is taken; a stale one, or one after
      // "--", is not.
      {{InstalledReleaseArgument("R1", now - 5)}, [](StartUpOptions& o) { o.installedRelease = "R1"; }},
      {{InstalledReleaseArgument("R1", now - kInstalledReleaseFreshness - 1)}, none},
      {{"--", InstalledReleaseArgument("R1", now)}, none},
      // Sensitive values are hidden in the logged copies only.
      {{"--vellclient-auth-token=t0k", "--agent-auth-token=x", "--locale=en"},
       [](StartUpOptions& o) {
         o.loggedPrimary = {"--vellclient-auth-token=<redacted>", "--agent-auth-token=<redacted>", "--locale=en"};
       }},
      // After "--" nothing is an option; a second "--" is handed on.
      {{"--agent", "--", "--app-root=/x", "--upgrade-flow", "--", "--login.sessionKey=secret"},
       [](StartUpOptions& o) {
         o.loggedPassThrough = {"--app-root=/x", "--upgrade-flow", "--", "--login.sessionKey=<redacted>"};
         o.agent = true;
       }},
  };
  for (const Case& c : cases) {
    const StartUpOptions options = ParseStartUpOptions(c.commandLine, now);
    StartUpOptions expected;
    c.expect(expected);
    SCOPED_TRACE(::testing::PrintToString(c.commandLine));
    // The options' own lists are the command line's, unredacted.
    const auto separator = std::find(c.commandLine.begin(), c.commandLine.end(), "--");
    EXPECT_EQ(options.primary, Arguments(c.commandLine.begin(), separator));
    EXPECT_EQ(options.passThrough,
              separator == c.commandLine.end() ? Arguments() : Arguments(separator + 1, c.commandLine.end()));
    EXPECT_EQ(options.loggedPrimary, expected.loggedPrimary.empty() ? options.primary : expected.loggedPrimary);
    EXPECT_EQ(options.loggedPassThrough,
              expected.loggedPassThrough.empty() ? options.passThrough : expected.loggedPassThrough);
    EXPECT_EQ(options.folders.appRoot, expected.folders.appRoot);
    EXPECT_EQ(options.folders.dataRoot, expected.folders.dataRoot);
    EXPECT_EQ(options.folders.updateRoot, expected.folders.updateRoot);
    EXPECT_EQ(options.folders.logRoot, expected.folders.logRoot);
    EXPECT_EQ(options.folders.userDataRoot, expected.folders.userDataRoot);
    EXPECT_EQ(options.sessionId, expected.sessionId);
    EXPECT_EQ(options.logCollectorUrl, expected.logCollectorUrl);
    EXPECT_EQ(options.analyticsCollectorUrl, expected.analyticsCollectorUrl);
    EXPECT_EQ(options.upgradeFlow, expected.upgradeFlow);
    EXPECT_EQ(options.agent, expected.agent);
    EXPECT_EQ(options.removeUserData, expected.removeUserData);
    EXPECT_EQ(options.repairPermissions, expected.repairPermissions);
    EXPECT_EQ(options.uninstall, expected.uninstall);
    EXPECT_EQ(options.installedRelease, expected.installedRelease);
  }
}

TEST(StartUp, HandsOverAndLogsRedactedArguments) {
  LauncherInstall install;
  ASSERT_EQ(install.Run({"--locale=de_DE", "--login.sessionKey=SECRET1", "--vellclient-auth-token=SECRET2", "--",
                         "--landing-token=SECRET3", "b"}),
            0)
      << install.Output();
  const std::string logs = install.Logs();
  EXPECT_THAT(logs, HasSubstr("Command line arguments:\n    --locale=de_DE\n    --login.sessionKey=<redacted>\n"
                              "    --vellclient-auth-token=<redacted>\n"));
  EXPECT_THAT(logs, HasSubstr("Command line arguments (Secondary):\n    --landing-token=<redacted>\n    b\n"));
  EXPECT_THAT(logs, HasSubstr("Lock file was not detected"));
  // The window's flows found the installation current.
  EXPECT_THAT(logs, HasSubstr("skipping update"));
  EXPECT_THAT(logs, HasSubstr("No update required, launching Corvane."));
  EXPECT_EQ(install.Configuration().Requests().size(), 1u);
  EXPECT_THAT(logs, HasSubstr("Result: 0"));
  EXPECT_THAT(logs, HasSubstr("Client version: 1.7.0.2903936"));
  EXPECT_THAT(logs, Not(HasSubstr("SECRET")));
  EXPECT_THAT(install.Output(), Not(HasSubstr("SECRET")));
  EXPECT_THAT(install.Output(), HasSubstr("Corvane:   --login.sessionKey=<redacted>"));

  // The three options given and the configuration service's (LauncherInstall), then the
  // folder and session options, then the pass-through arguments.
  const std::vector<std::string> arguments = RunArguments(install.Report(), 0);
  ASSERT_EQ(arguments.size(), 13u);
  EXPECT_EQ(arguments[3], install.ConfigurationOption());
  EXPECT_EQ(arguments[4], "--app-root=" + fs::path(install.Executable()).parent_path().string());
  EXPECT_EQ(arguments[8], "--user-data-root=" + install.UserDataRoot());
  EXPECT_EQ(arguments[9].rfind("--session-id=", 0), 0u);
  EXPECT_EQ(std::vector<std::string>(arguments.begin() + 10, arguments.end()),
            (std::vector<std::string>{"--", "--landing-token=SECRET3", "b"}));
  // No lock is left behind by the probe or by the component.
  EXPECT_TRUE(fs::is_empty(install.ConfigRoot()));
}

// An option the launcher does not know is named on standard error (by name, without its
// value) and handed on: it may be the client's. Those it writes for the client, the
// client's sign-in options and anything after "--" are not named.
TEST(StartUp, OptionsTheLauncherDoesNotKnowAreNamedAndHandedOn) {
  LauncherInstall install;
  ASSERT_EQ(install.Run({"--hlep", "--uninstal-product=demo", "--launch-product=demo", "--force-auto-patch",
                         "--login.userId=u", "--locale=en_US", "--", "--after"}),
            0)
      << install.Output();
  const std::string output = install.Output();
  const std::string named = "Unknown option \"";
  size_t count = 0;
  for (size_t at = output.find(named); at != std::string::npos; at = output.find(named, at + 1)) ++count;
  EXPECT_EQ(count, 2u) << output;
  EXPECT_THAT(output, HasSubstr("Unknown option \"--hlep\": the launcher does not read it"));
  EXPECT_THAT(output, HasSubstr("Unknown option \"--uninstal-product\": "));
  EXPECT_THAT(install.Logs(), HasSubstr("Unknown option \"--hlep\""));
  const std::vector<std::string> arguments = RunArguments(install.Report(), 0);
  EXPECT_NE(std::find(arguments.begin(), arguments.end(), "--hlep"), arguments.end());
  EXPECT_NE(std::find(arguments.begin(), arguments.end(), "--uninstal-product=demo"), arguments.end());
}

// An option is known by its whole name, as a flag or before "=" and its value (which may
// hold "=" itself or be empty), or as a sign-in or token option whose value is hidden; an
// argument that only begins with a known name, ends short of one or differs in case is
// unknown and named without its value, each time it is given.
TEST(StartUp, AnOptionIsKnownByItsWholeNameAsAFlagOrWithAValue) {
  struct Case {
    Arguments primary;
    Arguments unknown;
  };
  const Case cases[] = {
      {{"--agent", "--upgrade-flow", "--force-auto-patch"}, {}},
      {{"--locale=en_US", "--client-config-url=https://a/?x=1&y=2", "--session-id=", "--launch-product=demo"}, {}},
      {{"--login.userId=u", "--landing-token=SECRET", "--agent-auth-token=abc"}, {}},
      {{"--agentx", "--agent-", "--agen", "--Locale=en_US", "-locale=en_US", "locale"},
       {"--agentx", "--agent-", "--agen", "--Locale", "-locale", "locale"}},
      {{"--localex=en_US", "--locale-=en_US", "--agent=1=2"}, {"--localex", "--locale-"}},
      {{"--hlep", "--locale=en_US", "--hlep=2"}, {"--hlep", "--hlep"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnknownOptions(c.primary), c.unknown) << ::testing::PrintToString(c.primary);
  }
}

TEST(StartUp, ExitCodes) {
  LauncherInstall install;
  EXPECT_EQ(install.Run({"--corvane-result=28"}), 28);
  EXPECT_EQ(install.Run({"--corvane-result=1"}), 1);
  EXPECT_EQ(install.Run({"--corvane-result=7"}), 0);
  EXPECT_THAT(install.Logs(), HasSubstr("Corvane failed to initialize logging"));

  // A failure without a code: the component has no Run.
  FileSigner signer = LoadSigner(VELL_BUILD_SIGNER_CERTIFICATE, VELL_BUILD_SIGNER_KEY);
  const std::string noRun = ReadFileBytes(VELL_COMPONENT_WITHOUT_RUN);
  WriteFileBytes(install.Component(), noRun);
  WriteFileBytes(install.Component() + ".sig", SignDetached(noRun, signer.certificate.get(), signer.key.get()));
  EXPECT_EQ(install.Run({}), kExitSettingsNotLoaded);
  EXPECT_THAT(install.Logs(), HasSubstr("Could not find Run in"));

  // A component altered after signing is refused, never loaded.
  WriteFileBytes(install.Component(), ReadFileBytes(kDemoComponent) + "x");
  WriteFileBytes(install.Component() + ".sig", ReadFileBytes(std::string(kDemoComponent) + ".sig"));
  fs::remove(install.Scratch("report.txt"));
  EXPECT_EQ(install.Run({}), kExitComponentRefused);
  EXPECT_THAT(install.Logs(), HasSubstr("ALE-6F1832"));
  EXPECT_TRUE(install.Report().empty());

  // A log folder in place of a file, and no folders at all.
  WriteWholeFile(install.Scratch("file"), "x");
  EXPECT_EQ(install.Run({"--log-root=" + install.Scratch("file")}), kExitLogFolderNotCreated);
  ScopedEnvironmentVariable noLocal("VELL_SHELL_FOLDER_LOCAL_APPDATA", std::string());
  ScopedEnvironmentVariable noCommon("VELL_SHELL_FOLDER_COMMON_APPDATA", std::string());
  EXPECT_EQ(install.Run({}), kExitFoldersNotConfigured);
}

// Anything but a folder where the log folder belongs (a link to a folder of old log
// files, one that leads nowhere, a file, a pipe) is moved aside whole, and the run logs
// in a folder made in its place; the files a link led to stay. One that cannot be moved
// (here a file mounted at the name) costs the run its log file, which the standard error
// says once, never the run.
TEST(StartUp, AStrayNameAtTheLogFolderNeverCostsTheRun) {
  LauncherInstall install;
  const std::string logs = install.UserDataRoot() + "/Logs";
  const std::string at = logs + "/Launcher";
  const std::string elsewhere = install.Scratch("elsewhere");
  fs::create_directories(elsewhere);
  for (int day = 10; day < 22; ++day) WriteWholeFile(elsewhere + "/2019-01-" + std::to_string(day) + "T00-00-00_1_Launcher.log", "old");
  const size_t oldLogs = 12;
  const struct {
    const char* what;
    std::function<void()> plant;
    fs::file_type stray;
  } cases[] = {
      {"a link to a folder", [&] { fs::create_directory_symlink(elsewhere, at); }, fs::file_type::symlink},
      {"a link that leads nowhere", [&] { fs::create_symlink(elsewhere + "/none", at); }, fs::file_type::symlink},
      {"a file", [&] { WriteWholeFile(at, "x"); }, fs::file_type::regular},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, fs::file_type::fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(logs);
    fs::create_directories(logs);
    c.plant();
    ASSERT_EQ(install.Run({}), 0) << install.Output();
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(at)));
    EXPECT_THAT(install.Logs(), HasSubstr("App Root: "));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(logs)) {
      if (entry.path().filename().string().starts_with("Launcher.stale-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::symlink_status(aside[0]).type(), c.stray);
    EXPECT_THAT(install.Output(), HasSubstr("Moved " + at + ", which is no folder, out of the log folder's way to " +
                                            aside[0].string()));
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), static_cast<long>(oldLogs));
  }

  fs::remove_all(logs);
  fs::create_directories(logs);
  WriteWholeFile(at, "in the way");
  WriteWholeFile(install.Scratch("mounted"), "mounted");
  Testing::PrivateMounts mounts;
  if (!mounts.Bind(install.Scratch("mounted"), at)) GTEST_SKIP() << mounts.Refusal();
  EXPECT_EQ(install.Run({}), 0) << install.Output();
  const std::string output = install.Output();
  const std::string said = "This run writes no log file: Failed to move " + at + ", which is no folder";
  EXPECT_THAT(output, HasSubstr(said));
  EXPECT_EQ(output.find(said), output.rfind(said)) << "said once\n" << output;
  EXPECT_EQ(ReadWholeFile(install.Scratch("mounted")), "mounted");
}

TEST(StartUp, RemovingUserDataNeverRunsTheLauncher) {
  LauncherInstall install;
  ASSERT_EQ(install.Run({}), 0);
  ASSERT_TRUE(fs::exists(install.UserDataRoot()));
  fs::remove(install.Scratch("report.txt"));
  EXPECT_EQ(install.Run({"--remove-user-data-and-exit"}), 0);
  EXPECT_FALSE(fs::exists(install.UserDataRoot()));
  EXPECT_TRUE(install.Report().empty());
  EXPECT_TRUE(fs::exists(install.Component()));
}

// The user data folder a user names is taken as the system takes it: a ".." after a link
// is the folder above the one the link leads to, not the one that holds the link. That
// folder goes; the one the path's text would name stays.
TEST(StartUp, RemovingUserDataTakesAnUpStepAfterALinkAsTheSystemDoes) {
  LauncherInstall install;
  const std::string deep = install.Scratch("elsewhere/deep");
  std::filesystem::create_directories(deep);
  std::filesystem::create_directory_symlink(deep, install.Scratch("link"));
  const std::string named = install.Scratch("link/../user data");
  const std::string reached = install.Scratch("elsewhere/user data");
  const std::string byText = install.Scratch("user data");
  for (const std::string& folder : {reached, byText}) {
    std::filesystem::create_directories(folder);
    Testing::WriteWholeFile(folder + "/settings.txt", "the user's");
  }
  struct stat system {};
  ASSERT_EQ(::stat((named + "/settings.txt").c_str(), &system), 0);
  struct stat expected {};
  ASSERT_EQ(::stat((reached + "/settings.txt").c_str(), &expected), 0);
  ASSERT_EQ(system.st_ino, expected.st_ino) << "the system takes the path to " << reached;

  EXPECT_EQ(install.Run({"--remove-user-data-and-exit", "--user-data-root=" + named}), 0) << install.Output();
  EXPECT_FALSE(std::filesystem::exists(reached));
  EXPECT_EQ(Testing::ReadWholeFile(byText + "/settings.txt"), "the user's");
  EXPECT_TRUE(install.Report().empty());
}

// The user data folder is reached from the folder that holds it: one mounted at its name
// is refused whole, and what it holds stays.
TEST(StartUp, RemovingUserDataLeavesAFolderMountedAtItsName) {
  LauncherInstall install;
  const std::string elsewhere = install.Scratch("elsewhere");
  std::filesystem::create_directories(elsewhere);
  Testing::WriteWholeFile(elsewhere + "/keep.txt", "someone's");
  std::filesystem::create_directories(install.UserDataRoot());
  Testing::PrivateMounts mounts;
  if (!mounts.Bind(elsewhere, install.UserDataRoot())) GTEST_SKIP() << mounts.Refusal();

  EXPECT_EQ(install.Run({"--remove-user-data-and-exit"}), 0);
  EXPECT_EQ(Testing::ReadWholeFile(elsewhere + "/keep.txt"), "someone's");
  EXPECT_THAT(install.Output(), HasSubstr(install.UserDataRoot() + " is a mount point"));
  EXPECT_TRUE(install.Report().empty());
}

TEST(StartUp, ARestartStartsASecondProcessWithTheSameArguments) {
  LauncherInstall install;
  ASSERT_EQ(install.Run({"--install-flow", "--corvane-result=101", "--", "pass", "x--restart-timestamp=2"}),
            0)
      << install.Output();
  // The restarted launcher is a process of its own; its component ends the chain.
  ASSERT_TRUE(install.WaitForReport("entered ", 2)) << install.Output();
  ASSERT_TRUE(install.WaitForLaunchersToEnd());
  const std::vector<std::string> first = RunArguments(install.Report(), 0);
  const std::vector<std::string> second = RunArguments(install.Report(), 1);
  ASSERT_GE(first.size(), 9u);
  const std::string session = first[8];
  ASSERT_EQ(session.rfind("--session-id=", 0), 0u);
  ASSERT_GE(second.size(), 7u);
  EXPECT_EQ(second[0], "--corvane-result=101");
  EXPECT_EQ(second[1], install.ConfigurationOption());
  EXPECT_EQ(second[2], session);
  EXPECT_EQ(second[3].rfind("--restart-timestamp=", 0), 0u);
  EXPECT_EQ(std::vector<std::string>(second.end() - 2, second.end()), (std::vector<std::string>{"--", "pass"}));
  EXPECT_THAT(install.Logs(), HasSubstr("Restarting \"" + install.Executable() + "\""));
}

TEST(StartUp, ALauncherStartedWhileTheClientRunsHandsOverAtOnce) {
  LauncherInstall install;
  ChildProcess client;
  install.Start(client, {"--corvane-wait-for=" + install.Scratch("release")});
  ASSERT_TRUE(install.WaitForReport("entered ", 1));
  // Held by the running component (which takes it just after it reports that it entered);
  // a second start, and two at once, probe it.
  const std::string lockfile = install.ConfigRoot() + "/lockfile";
  for (int tick = 0; tick < 6000 && !fs::exists(lockfile); ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(lockfile));
  ChildProcess second;
  ChildProcess third;
  install.Start(second, {});
  install.Start(third, {});
  ASSERT_TRUE(second.WaitFor(60000));
  ASSERT_TRUE(third.WaitFor(60000));
  EXPECT_EQ(second.ExitStatus(), 0);
  EXPECT_EQ(third.ExitStatus(), 0);
  WriteWholeFile(install.Scratch("release"), "");
  ASSERT_TRUE(client.WaitFor(60000));
  EXPECT_EQ(client.ExitStatus(), 0);

  const std::string logs = install.Logs();
  size_t held = 0;
  for (size_t at = logs.find("Self-update disabled due to command-line argument or discovered lockfile.");
       at != std::string::npos; at = logs.find("Self-update disabled due to command-line argument", at + 1)) {
    ++held;
  }
  EXPECT_EQ(held, 2u);
  EXPECT_TRUE(fs::is_empty(install.ConfigRoot()));
}

// A start that hands over at once, since the running client holds the configuration
// lock, repairs nothing: where the component it hands over to was damaged meanwhile, its
// refusal's last line says so, and that the next start once the client has ended repairs it.
TEST(StartUp, ADamagedComponentMetWhileTheClientRunsIsNamedWithWhatRepairsIt) {
  LauncherInstall install;
  ChildProcess client;
  install.Start(client, {"--corvane-wait-for=" + install.Scratch("release")});
  ASSERT_TRUE(install.WaitForReport("entered ", 1));
  const std::string lockfile = install.ConfigRoot() + "/lockfile";
  for (int tick = 0; tick < 6000 && !fs::exists(lockfile); ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(lockfile));
  WriteFileBytes(install.Component(), ReadFileBytes(kDemoComponent) + "x");
  EXPECT_EQ(install.Run({}), kExitComponentRefused);
  std::string output = install.Output();
  while (!output.empty() && output.back() == '\n') output.pop_back();
  const std::string last = output.substr(output.rfind('\n') + 1);
  EXPECT_THAT(last, HasSubstr("is not properly signed")) << output;
  EXPECT_THAT(last, HasSubstr(lockfile)) << output;
  WriteWholeFile(install.Scratch("release"), "");
  ASSERT_TRUE(client.WaitFor(60000));
}

}  // namespace
}  // namespace Vell::Testing
