// The installer's decisions in this process: the install root it chooses, the installed
// client's arguments, the product section of the settings, the upgrade flow's locales,
// the size of a release served by nginx, and what the installer flow hands its screens
// (a headless window).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Paths.h"
#include "base/platform/Clock.h"
#include "launcher/ClientInstall.h"
#include "launcher/InstallLocation.h"
#include "launcher/InstallerFlow.h"
#include "patching/formats/PatchDatabase.h"
#include "telemetry/Telemetry.h"
#include "tests/base/ScratchFolder.h"
#include "tests/base/TestEnvironment.h"
#include "tests/launcher/LauncherReleases.h"
#include "tests/launcher/LauncherTestSupport.h"
#include "tests/products/InstallRecord.h"
#include "patching/progress/PatchErrors.h"
#include "tests/support/LogLines.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/telemetry/Collector.h"
#include "ui/InstallScreens.h"
#include "ui/LauncherScreens.h"
#include "ui/Localization.h"
#include "ui/MoveInstallScreen.h"
#include "ui/NativeResourceManager.h"
#include "ui/NativeScreenManager.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;
using Testing::ReadWholeFile;
using Testing::WriteWholeFile;

BindingProperty Settings() {
  BindingProperty settings;
  settings["build"]["patchline"] = "live";
  return settings;
}

class ChooseInstallLocationTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (scratch_.Path() / name).string(); }
  // Records a client of the patchline "live" in the installs registry.
  void RecordClient(const std::string& folder) {
    fs::create_directories(folder);
    fs::create_directories(Path("tracker"));
    WriteWholeFile(Path("tracker/VellClientInstalls.json"),
                   "{\"patchlines\": {\"live\": \"" + folder + "/VellClientServices\"}}");
  }
  std::string Choose(const std::string& location, std::optional<std::string> product,
                     std::optional<std::string>* existing = nullptr,
                     std::optional<Platform::FileIdentity>* identity = nullptr) {
    std::optional<std::string> client;
    Paths::Folders folders;
    folders.installRoot = "/unused";
    folders.dataRoot = Path("data");
    auto chosen = ChooseInstallLocation(Settings(), folders, {"--install-tracker-dir=" + Path("tracker")}, client,
                                        location, product, identity);
    EXPECT_TRUE(chosen.Succeeded());
    if (existing != nullptr) *existing = client;
    return chosen->installRoot;
  }

  Testing::ScratchFolder scratch_;
};

TEST_F(ChooseInstallLocationTest, TheSelectedOrProductLocationGetsTheVellGamesFolder) {
  fs::create_directories(Path("tracker"));
  struct Case {
    std::string location;
    std::optional<std::string> product;
    std::string chosen;
  };
  const Case cases[] = {
      {"/srv/Games", std::nullopt, "/srv/Games/Vell Games"},
      {"/srv/My vell GAMES stuff/x", std::nullopt, "/srv/My vell GAMES stuff/x"},  // anywhere, any case
      {"/srv/Games", std::string("/e/Games/Gallant Reach"), "/e/Games/Vell Games"},
      {"/srv/Games", std::string("/"), "/srv/Games/Vell Games"},  // a root is no product folder
  };
  for (const Case& test : cases) EXPECT_EQ(Choose(test.location, test.product), test.chosen) << test.location;
}

// The installs registry lies where every member of the shared group may write: the folder
// it names is reused, where it is, only as the client install that this account's patch
// database records (compared by the folder's identity, and taken as the system names it,
// not through a link in the registry's text); any other folder it names is left alone,
// with a line that names it and says how to choose it, and the install goes where it
// would without the registry.
TEST_F(ChooseInstallLocationTest, AnInstalledClientIsReusedOnlyAsTheInstallItsRecordNames) {
  const std::string recorded = Path("old place/Vell Client");
  fs::create_directories(recorded);
  Testing::RecordInstall(Path("data"), recorded);
  fs::create_directory_symlink(Path("old place"), Path("alias"));
  const std::string theirs = Path("theirs/Their Client");
  fs::create_directories(theirs);
  Testing::RecordInstall(Path("data"), theirs);
  const bool root = ::geteuid() == 0;
  // A database another account wrote records nothing, whatever it holds.
  if (root) {
    ASSERT_EQ(::chown(Path("data/Their Client/Their Client.db").c_str(), 48611, 48611), 0);
  }
  // The same folder by a link that another account put there, which leads no record's way.
  const std::string theirAlias = Path("their alias");
  if (root) {
    fs::create_directory_symlink(Path("old place"), theirAlias);
    ASSERT_EQ(::lchown(theirAlias.c_str(), 48611, 48611), 0);
    struct stat link {};
    ASSERT_EQ(::lstat(theirAlias.c_str(), &link), 0);
    ASSERT_EQ(link.st_uid, 48611u);
  }
  const std::string canonical = fs::canonical(recorded).string();
  const struct {
    const char* name;
    std::string named;  // the client folder the registry names
    bool reused;
  } cases[] = {
      {"the client its record names", recorded, true},
      {"the same folder by a link", Path("alias/Vell Client"), true},
      {"a folder no record names", Path("private"), false},
      {"a folder its name's record does not name", Path("elsewhere/Vell Client"), false},
      {"a folder whose record another account wrote", theirs, !root},
      {"the same folder by another account's link", theirAlias + "/Vell Client", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!root && c.named.starts_with(theirAlias)) continue;
    RecordClient(c.named);
    Testing::LogLines log;
    std::optional<std::string> existing;
    std::optional<Platform::FileIdentity> identity;
    const std::string chosen = Choose("/srv/Games", std::nullopt, &existing, &identity);
    EXPECT_EQ(existing.has_value(), c.reused);
    EXPECT_EQ(identity.has_value(), c.reused);
    if (c.reused && c.named != theirs) {
      EXPECT_EQ(Paths::Normalize(*existing), canonical);
      EXPECT_EQ(chosen, Paths::GetParentPath(canonical));
      Platform::FileIdentity expected;
      ASSERT_EQ(Platform::GetResolvedIdentity(recorded, expected), 0u);
      EXPECT_TRUE(*identity == expected);
    }
    if (!c.reused) {
      EXPECT_EQ(chosen, "/srv/Games/Vell Games");
      EXPECT_TRUE(log.Contains("Not reusing the Vell Client folder '" + c.named +
                               "' that the installs registry names for the patchline 'live'"));
      EXPECT_TRUE(log.Contains("choose that place as the install folder in the installer's advanced options"));
    }
  }
}

TEST_F(ChooseInstallLocationTest, AnUnreadableRegistryIsLoggedAndPassedOver) {
  fs::create_directories(Path("tracker"));
  WriteWholeFile(Path("tracker/VellClientInstalls.json"), "{not json");
  Testing::LogLines log;
  std::optional<std::string> existing;
  EXPECT_EQ(Choose("/srv/Games", std::nullopt, &existing), "/srv/Games/Vell Games");
  EXPECT_FALSE(existing.has_value());
  EXPECT_TRUE(log.Contains("Failed to get potentially existing Vell Client directory"));
}

TEST(ExecutablePathTest, IsTheRunningProgram) {
  auto path = GetRunningExecutablePath();
  ASSERT_TRUE(path.Succeeded());
  EXPECT_TRUE(fs::equivalent(*path, "/proc/self/exe"));
}

TEST(LaunchArgumentsTest, TheInstalledClientIsToldWhatToInstall) {
  ProductInstall product;
  product.product = "gallant_reach";
  product.patchline = "live";
  product.regionData["default_region"] = "NA";
  struct Case {
    const char* name;
    Arguments given;
    bool withProduct;
    Arguments expected;
  };
  const Case cases[] = {
      {"client only",
       {"--launcher-test-port=1", "--locale=de_DE", "--x"},
       false,
       {"--x", "--locale=en_US", "--session-id=S", "--install-flow"}},
      {"product",
       {"--launcher-sync-with-subscriber", "--launch-product=other", "--product-install-path=/p"},
       true,
       {"--launch-product=gallant_reach", "--launch-patchline=live", "--force-auto-patch", "--region=NA",
        "--locale=en_US", "--session-id=S", "--install-flow"}},
      {"region and session given",
       {"--region=EU", "--session-id=mine"},
       true,
       {"--region=EU", "--session-id=mine", "--launch-product=gallant_reach", "--launch-patchline=live",
        "--force-auto-patch", "--locale=en_US", "--install-flow"}},
  };
  for (const Case& test : cases) {
    const std::optional<ProductInstall> given = test.withProduct ? std::optional<ProductInstall>(product) : std::nullopt;
    EXPECT_EQ(BuildLaunchArguments(test.given, given, "en_US", "S"), test.expected) << test.name;
  }
}

// A product install's plan names the product's settings file below the request's data
// folder and records the product folder the screens chose; ids that name no file leave
// the failure that the product step logs, and the client's paths stand all the same.
TEST(ClientInstallPlanTest, ResolvesTheProductRecordOrKeepsWhyItHasNone) {
  ClientInstallRequest request;
  request.installFolders.dataRoot = "/data";
  request.installFolders.installRoot = "/games";
  request.clientConfig.appName = "Vell Client";
  request.options.installLocation = "/games";
  request.options.productFolder = "/games\\Vell Games/Demo/";
  request.options.productInstall = ProductInstall{"demo", "beta", "Demo", "Demo", BindingProperty()};
  ClientInstallPlan plan = PlanClientInstall(request);
  EXPECT_EQ(plan.clientFolder, "/games/Vell Client");
  EXPECT_EQ(plan.executablePath, "/games/Vell Client/VellClientServices");
  EXPECT_EQ(plan.metadata.base, "/data/Vell Client/Vell Client");
  ASSERT_TRUE(plan.productSettings.has_value() && plan.productSettings->Succeeded());
  EXPECT_EQ((*plan.productSettings)->path, "/data/demo.beta/demo.beta.product_settings.yaml");
  EXPECT_EQ(plan.productRecord.fullPath, std::optional<std::string>("/games/Vell Games/Demo"));
  EXPECT_EQ(plan.productRecord.installRoot, "/games/Vell Games");

  request.options.productInstall->patchline = "..";
  plan = PlanClientInstall(request);
  ASSERT_TRUE(plan.productSettings.has_value() && plan.productSettings->Failed());
  EXPECT_EQ(plan.productSettings->GetFailure().GetFields().at("event_subtype_str").text,
            "install_make_product_settings_folder_fail");
  EXPECT_EQ(plan.clientFolder, "/games/Vell Client");

  request.options.productInstall.reset();
  EXPECT_FALSE(PlanClientInstall(request).productSettings.has_value());
}

// An install resumed on the move-install screen goes into the folder chosen there; the
// folder a self-update ran out of space in, chosen again, gets the client again.
TEST(ClientInstallPlanTest, AResumedInstallGoesWhereTheMoveInstallScreenSays) {
  ClientInstallRequest request;
  request.installFolders.dataRoot = "/data";
  request.installFolders.installRoot = "/default";
  request.clientConfig.appName = "Vell Client";
  request.options.installLocation = "/default";
  const struct {
    const char* name;
    std::optional<std::string> existing;
    std::string chosen;
    std::string clientFolder;
    std::string installLocation;
  } cases[] = {
      {"another folder", std::nullopt, "/big/Vell Games", "/big/Vell Games/Vell Client", "/big/Vell Games"},
      {"the updated client's folder", "/small/Games/Launcher", "/small/Games/Launcher", "/small/Games/Launcher",
       "/small/Games"},
      {"another folder than the updated client's", "/small/Games/Launcher", "/big/Vell Games",
       "/big/Vell Games/Vell Client", "/big/Vell Games"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    request.existingClientFolder = test.existing;
    request.options.chosenFolder = test.chosen;
    const ClientInstallRequest resumed = ResumedInstallRequest(request);
    EXPECT_EQ(PlanClientInstall(resumed).clientFolder, test.clientFolder);
    EXPECT_EQ(resumed.options.installLocation, test.installLocation);
  }
}

TEST(ProductInstallSectionTest, IsReadWhole) {
  EXPECT_FALSE(ReadProductInstallSection(BindingProperty())->has_value());
  BindingProperty settings;
  BindingProperty& section = settings["product_install"];
  section["product"] = "gallant_reach";
  section["patchline"] = "live";
  section["shortcut_name"] = "Gallant Reach";
  auto missing = ReadProductInstallSection(settings);
  ASSERT_TRUE(missing.Failed());
  EXPECT_STREQ(missing.GetFailure().GetMessage(), "Missing 'install_dir' string in 'product_install' section");
  section["install_dir"] = "Gallant Reach";
  section["region_data"]["default_region"] = "NA";
  auto read = ReadProductInstallSection(settings);
  ASSERT_TRUE(read.Succeeded() && read->has_value());
  EXPECT_EQ((*read)->installDir, "Gallant Reach");
  EXPECT_EQ(*(*read)->regionData.Find("default_region").GetString(nullptr), "NA");
}

TEST(UpgradeLocalesTest, TheRequestedLocaleOrTheSettingsDefault) {
  BindingProperty settings;
  settings["locale_data"]["default_locale"] = "en_US";
  settings["locale_data"]["available_locales"][size_t{0}] = "en_US";
  settings["region_data"]["EU"]["available_locales"][size_t{0}] = "de_DE";
  settings["region_data"]["NA"]["available_locales"][size_t{0}] = "en_US";
  Testing::LogLines log;
  ApplyUpgradeLocales(settings, "de_DE");
  EXPECT_TRUE(log.Contains("Overriding locales with 2 entries from all regions"));
  EXPECT_TRUE(log.Contains("Upgrade has requested locale de_DE, which has been found"));
  ApplyUpgradeLocales(settings, "xx_XX");
  EXPECT_TRUE(log.Contains("Upgrade was unable to find the requested locale xx_XX. Defaulting to en_US."));
}

TEST(InstallSizeTest, IsWhatThePlanWritesIntoAnEmptyInstall) {
  Testing::ScratchFolder scratch;
  const std::string root = (scratch.Path() / "www").string();
  const std::string manifest =
      Testing::WriteRelease(root, "r", {{"a.bin", {std::string(100000, 'a'), false}}, {"b/c.txt", {"hello", false}}},
                            Testing::BuildReleaseKey());
  Testing::NginxServer::Options options;
  options.serverDirectives = "location /r/ { alias " + root + "/r/; }\n";
  auto server = Testing::NginxServer::Start(options);
  ASSERT_FALSE(server.Failed()) << server.GetFailure().GetMessage();
  const HttpClient::Options http;

  // The manifest's bytes and what their answer showed of the server go on to the install.
  std::shared_ptr<const std::string> bytes;
  std::optional<PatchDownloader::ServerRangeSupport> ranges;
  auto size = ComputeInstallSize((*server)->HttpUrl("/" + manifest), "c=1", http, &bytes, &ranges);
  ASSERT_TRUE(size.Succeeded()) << size.GetFailure().GetMessage();
  EXPECT_EQ(size.GetValue(), 100005u);
  ASSERT_NE(bytes, nullptr);
  EXPECT_TRUE(*bytes == Testing::ReadWholeFile(root + "/" + manifest));
  ASSERT_TRUE(ranges.has_value());
  EXPECT_EQ(ranges->server, "http://127.0.0.1:" + std::to_string((*server)->HttpPort()));
  EXPECT_TRUE(ranges->severalRanges);

  auto badName = ComputeInstallSize((*server)->HttpUrl("/r/manifests/release.manifest"), "", http);
  ASSERT_TRUE(badName.Failed());
  EXPECT_EQ(badName.GetFailure().GetCode(), 13);
}

// One install attempt against a release served by nginx whose client is a script that
// writes down its arguments, then says so through a FIFO the test reads: a client-only
// install starts the client without a product to install, records no product and makes
// the "Vell Client" shortcut; an attempt whose token is cancelled fails as cancelled and
// starts nothing.
class ClientInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkfifo(Path("written").c_str(), 0600), 0);
    const std::string www = Path("www");
    const std::string manifest = Testing::WriteRelease(
        www, "r",
        {{"VellClientServices",
          // Started from the file itself, held, a script is read by its interpreter through
          // the descriptor of that file: "$0" names that, not the file's path.
          {"#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + Client() + "/VellClientServices.arguments'\necho written > '" +
               Path("written") + "'\n",
           true}},
         {"data/a.bin", {std::string(200000, 'a'), false}}},
        Testing::BuildReleaseKey());
    Testing::NginxServer::Options options;
    options.serverDirectives = "location /r/ { alias " + www + "/r/; }\n";
    auto server = Testing::NginxServer::Start(options);
    ASSERT_FALSE(server.Failed()) << server.GetFailure().GetMessage();
    server_ = std::move(server.GetValue());

    context_.settings = &settings_;
    context_.clientVersion = "1.0";
    context_.primary = {"--launcher-test-port=1", "--locale=de_DE", "--x"};
    request_.installFolders.dataRoot = Path("data");
    request_.installFolders.userDataRoot = Path("user");
    request_.installFolders.configRoot = Path("user/Config");
    request_.installFolders.installRoot = Path("games");
    request_.options.installLocation = Path("games");
    request_.clientConfig.appName = "Vell Client";
    request_.clientConfig.manifestUrl = server_->HttpUrl("/" + manifest);
    request_.clientConfig.level = "1";
    request_.flags.elevate = false;
    // Root starts the installed client only where no other account may change it: the
    // install root is this account's own (0755) before the install, which keeps its rights.
    fs::create_directories(Path("games"));
    fs::permissions(Path("games"), fs::perms(0755), fs::perm_options::replace);
  }
  std::string Path(const std::string& name) const { return (scratch_.Path() / name).string(); }
  std::string Client() const { return Path("games/Vell Client"); }

  Testing::ScratchFolder scratch_;
  NativeResourceManager resources_{""};
  Testing::ScopedEnvironmentVariable desktop_{"VELL_SHELL_FOLDER_USER_DESKTOP", Path("desktop")};
  Testing::ScopedEnvironmentVariable commonDesktop_{"VELL_SHELL_FOLDER_COMMON_DESKTOP", Path("desktop")};
  Testing::ScopedEnvironmentVariable menu_{"VELL_SHELL_FOLDER_USER_PROGRAMS", Path("menu")};
  Testing::ScopedEnvironmentVariable commonMenu_{"VELL_SHELL_FOLDER_COMMON_PROGRAMS", Path("menu")};
  Testing::ScopedEnvironmentVariable userStore_{"VELL_REGISTRY_USER_FILE", Path("registry/user")};
  Testing::ScopedEnvironmentVariable machineStore_{"VELL_REGISTRY_MACHINE_FILE", Path("registry/machine")};
  std::unique_ptr<Testing::NginxServer> server_;
  BindingProperty settings_ = Settings();
  LauncherContext context_;
  ClientInstallRequest request_;
};

TEST_F(ClientInstallTest, AClientOnlyInstallStartsTheClientAndMakesItsShortcut) {
  ASSERT_TRUE(Localization::LoadLocale("en_US"));
  const FlowOutcome outcome = RunClientInstall(context_, FlowServices(), request_);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->Succeeded()) << outcome->GetFailure().GetMessage();
  EXPECT_EQ(outcome->GetValue(), kLauncherResultExit);
  EXPECT_EQ(ReadWholeFile(Client() + "/data/a.bin"), std::string(200000, 'a'));

  // The client is not waited for: the FIFO opens once it has written its arguments
  // down (a client that never ran leaves the test waiting here until its time-out).
  EXPECT_EQ(ReadWholeFile(Path("written")), "written\n");
  // Last, the claim of the release just installed, fresh.
  const std::string arguments = ReadWholeFile(Client() + "/VellClientServices.arguments");
  const std::string claim = "--launcher-installed-release=";
  const size_t claimed = arguments.find(claim);
  ASSERT_NE(claimed, std::string::npos) << arguments;
  EXPECT_EQ(arguments.substr(0, claimed), "--x\n--locale=en_US\n--session-id=\n--install-flow\n");
  const std::string release = Testing::ReleaseOf(request_.clientConfig.manifestUrl);
  EXPECT_EQ(InstalledReleaseClaim({arguments.substr(claimed, arguments.size() - claimed - 1)},
                                  Clock::QueryCounter() / 1000),
            release);
  for (const auto& entry : fs::recursive_directory_iterator(Path("data"))) {
    EXPECT_EQ(entry.path().string().find("product_settings"), std::string::npos) << entry.path();
  }
  bool shortcut = false;
  for (const auto& entry : fs::directory_iterator(Path("desktop"))) {
    shortcut |= entry.path().filename().string().rfind("Vell Client", 0) == 0;
  }
  EXPECT_TRUE(shortcut);
}

TEST_F(ClientInstallTest, ACancelledAttemptFailsAsCancelledAndStartsNothing) {
  auto token = std::make_shared<CancellationToken>();
  token->Cancel();
  MaybeType<Failure, void> attempt = InstallAndLaunchClient(context_, FlowServices(), request_, token);
  ASSERT_TRUE(attempt.Failed());
  const auto subtype = attempt.GetFailure().GetFields().find("event_subtype_str");
  ASSERT_NE(subtype, attempt.GetFailure().GetFields().end());
  EXPECT_EQ(subtype->second.text, "install_cancelled");
  EXPECT_FALSE(fs::exists(Client() + "/VellClientServices.arguments"));
  EXPECT_FALSE(fs::exists(Path("desktop")) && !fs::is_empty(Path("desktop")));
}

// The client folder that the installs registry named is written to only while it is the
// install its record names: another folder put at its name since the choice (by anyone who
// may write the folder above) gets nothing, and the attempt fails naming it.
TEST_F(ClientInstallTest, AReusedClientFolderReplacedSinceTheChoiceGetsNothingWritten) {
  fs::remove(Path("written"));  // a client started after all would not wait on the FIFO
  fs::create_directories(Client());
  Platform::FileIdentity recorded;
  ASSERT_EQ(Platform::GetResolvedIdentity(Client(), recorded), 0u);
  fs::rename(Client(), Path("games/moved"));
  fs::create_directories(Client());
  WriteWholeFile(Client() + "/notes.txt", "mine");
  request_.existingClientFolder = Client();
  request_.existingClientIdentity = recorded;
  MaybeType<Failure, void> attempt =
      InstallAndLaunchClient(context_, FlowServices(), request_, std::make_shared<CancellationToken>());
  ASSERT_TRUE(attempt.Failed());
  EXPECT_NE(std::string(attempt.GetFailure().GetMessage())
                .find("The folder " + Client() + " is not the Vell Client install this account recorded"),
            std::string::npos)
      << attempt.GetFailure().GetMessage();
  std::vector<std::string> held;
  for (const auto& entry : fs::directory_iterator(Client())) held.push_back(entry.path().filename().string());
  EXPECT_EQ(held, std::vector<std::string>{"notes.txt"});
  EXPECT_TRUE(fs::is_empty(Path("games/moved")));
}

// A folder that already stands at the client's name with no record of the installs
// registry behind it (anyone who may write the install root can put one there, or rename
// one of this account's own into it) is written to only while it holds nothing and is
// this account's own, where a patch database of this account records it, or where the
// user chose its place in this run; else nothing is written there and the failure names
// it and how to choose it. A folder the install makes is written to as ever.
TEST_F(ClientInstallTest, AFolderStandingAtTheClientsNameIsWrittenOnlyWhereSomethingVouchesForIt) {
  const struct {
    const char* what;
    bool exists;
    bool holdsFile;      // data/a.bin, a name the release writes
    bool othersAccount;  // owned by another account (as root only)
    bool recorded;       // a patch database of this account records it
    bool chosen;         // the user chose the install folder on the advanced options
    bool installs;
  } cases[] = {
      {"nothing at the name", false, false, false, false, false, true},
      {"an empty folder of this account's", true, false, false, false, false, true},
      {"a private folder of this account's holding a file", true, true, false, false, false, false},
      {"an empty folder of another account's", true, false, true, false, false, false},
      {"a folder holding a file that a patch database records", true, true, false, true, false, true},
      {"a folder holding a file whose place the user chose", true, true, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.othersAccount && geteuid() != 0) continue;
    fs::remove_all(Client());
    fs::remove_all(Path("data"));
    if (c.exists) {
      fs::create_directories(Client());
      fs::permissions(Client(), fs::perms::owner_all);
    }
    if (c.holdsFile) {
      fs::create_directories(Client() + "/data");
      WriteWholeFile(Client() + "/data/a.bin", "mine");
    }
    if (c.othersAccount) {
      ASSERT_EQ(::chown(Client().c_str(), 65534, 65534), 0);
    }
    if (c.recorded) Testing::RecordInstall(Path("data"), Client());
    request_.options.locationChosen = c.chosen;
    const ClientInstallPlan plan = PlanClientInstall(request_);
    auto installed = InstallClient(plan.clientFolder, plan.metadata, plan.updateRoot, request_.clientConfig, nullptr,
                                   "1", [](const PatchProgress::ProgressState&) {}, nullptr, plan.clientTrust);
    std::vector<std::string> held;
    for (const auto& entry : fs::recursive_directory_iterator(Client())) {
      held.push_back(fs::relative(entry.path(), Client()).generic_string());
    }
    std::sort(held.begin(), held.end());
    if (c.installs) {
      ASSERT_TRUE(installed.Succeeded()) << installed.GetFailure().GetMessage();
      EXPECT_EQ(ReadWholeFile(Client() + "/data/a.bin"), std::string(200000, 'a'));
      continue;
    }
    ASSERT_TRUE(installed.Failed());
    const std::string message = installed.GetFailure().GetMessage();
    EXPECT_EQ(message.rfind("The folder " + Client() + " stood at the Vell Client's name before this install", 0), 0u)
        << message;
    EXPECT_NE(message.find("choose the folder that holds it as the install folder in the installer's advanced options"),
              std::string::npos)
        << message;
    const std::vector<std::string> kept = c.holdsFile ? std::vector<std::string>{"data", "data/a.bin"}
                                                      : std::vector<std::string>();
    EXPECT_EQ(held, kept);
    if (c.holdsFile) {
      EXPECT_EQ(ReadWholeFile(Client() + "/data/a.bin"), "mine");
    }
    EXPECT_EQ(fs::status(Client()).permissions(), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(Path("data/Vell Client")));
  }
}

// The client's folder is taken as the system takes the install root a user chose: a ".."
// after a link is the folder above the one the link leads to. The client goes there, and
// nothing into the folder the path's text would name.
TEST_F(ClientInstallTest, TheClientGoesWhereTheSystemTakesAnUpStepAfterALink) {
  fs::create_directories(Path("elsewhere/deep"));
  fs::create_directory_symlink(Path("elsewhere/deep"), Path("link"));
  request_.installFolders.installRoot = Path("link/../games");
  request_.options.installLocation = request_.installFolders.installRoot;
  const ClientInstallPlan plan = PlanClientInstall(request_);
  auto installed = InstallClient(plan.clientFolder, plan.metadata, plan.updateRoot, request_.clientConfig, nullptr,
                                 "1", [](const PatchProgress::ProgressState&) {}, nullptr, plan.clientTrust);
  ASSERT_TRUE(installed.Succeeded()) << installed.GetFailure().GetMessage();
  const std::string released(200000, 'a');
  // Where the system takes the path, and where the test expects it.
  EXPECT_TRUE(ReadWholeFile(plan.clientFolder + "/data/a.bin") == released);
  EXPECT_TRUE(ReadWholeFile(Path("elsewhere/games/Vell Client/data/a.bin")) == released);
  EXPECT_FALSE(fs::exists(Client()));
}

// The installed client starts from the executable the install wrote, held through the
// client's folder the install held: another folder put at the client's name, with a
// program of its own, does not run; in the folder held, a file that is not this account's
// own (put at the executable's name by anyone who may write the folder) does not run
// either, and the start fails naming it.
TEST_F(ClientInstallTest, TheClientStartsFromTheFileTheInstallWrote) {
  const ClientInstallPlan plan = PlanClientInstall(request_);
  std::shared_ptr<const Platform::HeldFolder> held;
  auto installed = InstallClient(plan.clientFolder, plan.metadata, plan.updateRoot, request_.clientConfig, nullptr,
                                 "1", [](const PatchProgress::ProgressState&) {}, nullptr, {}, &held);
  ASSERT_TRUE(installed.Succeeded()) << installed.GetFailure().GetMessage();
  ASSERT_NE(held, nullptr);
  fs::rename(Client(), Path("games/moved"));
  fs::create_directories(Client());
  WriteWholeFile(Client() + "/VellClientServices", "#!/bin/sh\necho theirs > '" + Path("written") + "'\n");
  fs::permissions(Client() + "/VellClientServices", fs::perms(0755));

  auto started = StartInstalledClient(*held, {"--x"}, "");
  ASSERT_TRUE(started.Succeeded()) << started.GetFailure().GetMessage();
  EXPECT_EQ(ReadWholeFile(Path("written")), "written\n");
  ASSERT_EQ(ProcessWait(started.GetValue().get(), 60000), kProcessEnded);

  if (geteuid() != 0) return;
  const std::string theirs = Path("games/moved/VellClientServices");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto refused = StartInstalledClient(*held, {"--x"}, "");
  ASSERT_TRUE(refused.Failed());
  EXPECT_EQ(std::string(refused.GetFailure().GetMessage())
                .rfind("The client " + Client() + "/VellClientServices is not the file the install wrote", 0),
            0u)
      << refused.GetFailure().GetMessage();
}

// The installer flow up to its first screen: the default folder and the product folder a
// --product-install-path gives the screens, and the move-install screen it opens on
// after a self-update ran out of space, naming the client's folder that the update wrote
// whatever the other screens show and what the update met there (no shortcut, no
// uninstall key, and size 0 when the release's size cannot be worked out, with why).
TEST(InstallerFlowTest, TheScreensGetTheFoldersAndTheFirstScreenIsShown) {
  Testing::ScratchFolder scratch;
  auto path = [&scratch](const std::string& name) { return (scratch.Path() / name).string(); };
  fs::create_directories(path("games/Demo Game"));
  fs::create_directories(path("tracker"));
  Testing::ScopedEnvironmentVariable headless("VELL_UI_HEADLESS", "1");
  NativeResourceManager resources("");
  ASSERT_TRUE(Localization::LoadLocale("en_US"));
  // The release's manifest has no hexadecimal name, so its size cannot be worked out.
  Testing::ScriptedHttpServer configuration([](const Testing::ScriptedHttpServer::Request&) {
    Testing::ScriptedHttpServer::Reply reply;
    reply.bytes = Testing::ScriptedHttpServer::Response(
        200, {"Content-Type: application/json"},
        "{\"anvelo.self_update.http_cookie\": \"s=1\", \"anvelo.self_update.manifest_url\": "
        "\"http://127.0.0.1:9/releases/current.manifest\", \"anvelo.self_update.level\": \"1\"}");
    return reply;
  });
  BindingProperty settings = Testing::QuerySettings(configuration.Url(""));
  settings["product_install"] = Testing::SettingsFromYaml(
      "{product: demo, patchline: live, shortcut_name: Demo Game, install_dir: Demo Game, install_size: 1234,\n"
      " region_data: {default_region: NA}}\n");

  const std::string client = path("games/Vell Games/Vell Client");
  struct Case {
    const char* name;
    std::optional<std::string> productPath;
    std::optional<std::string> fullFolder;  // a self-update ran out of space writing it
    std::string pathText;
    std::string installLocation;
    std::optional<std::string> productFolder;
    std::string movePathText;
  };
  const Case cases[] = {
      {"a product folder", path("games/Demo Game"), std::nullopt, path("games/Demo Game"), path("games"),
       path("games/Demo Game"), path("games/Demo Game")},
      {"a root as product folder", "/", std::nullopt, "/", path("default"), "/", "/"},
      {"a missing product folder", path("games/Other"), std::nullopt, path("default"), path("default"), std::nullopt,
       path("default")},
      {"after a self-update ran out of space", std::nullopt, client, path("default"), path("default"), std::nullopt,
       client},
      {"after a self-update ran out of space, with a product folder", path("games/Demo Game"), client,
       path("games/Demo Game"), path("games"), path("games/Demo Game"), client},
  };
  // The screens report what the user did; the flow sends it as the install flow's stages.
  Testing::Collector collector;
  auto telemetry = std::make_unique<Telemetry>("live.dc1.blue.vell.launcher", "1.2.3", "machine-1", collector.Url(),
                                               Testing::MakeClient(), BindingProperty());
  const Failure met(PatchErrors::NoDiskSpace, "Error code 112: the disk is full");
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    LauncherScreens screens;
    NativeScreenManager manager(NativeScreenManager::Options{screens.splash.get(), nullptr});
    LauncherContext arguments;
    arguments.telemetry = telemetry.get();
    arguments.settings = &settings;
    arguments.clientVersion = "1.0";
    arguments.folders.dataRoot = path("data");
    arguments.folders.defaultInstallRoot = path("default");
    arguments.folders.configRoot = path("config");
    arguments.primary = {"--install-tracker-dir=" + path("tracker")};
    if (test.productPath) arguments.primary.push_back("--product-install-path=" + *test.productPath);
    Testing::LogLines log;
    const bool fromSelfUpdate = test.fullFolder.has_value();
    InstallerFlags flags;
    if (fromSelfUpdate) flags = InstallerFlags{false, false, false, false};
    flags.elevate = false;

    NativeScreen* const expected = fromSelfUpdate ? static_cast<NativeScreen*>(screens.moveInstall.get())
                                                  : static_cast<NativeScreen*>(screens.installIntro.get());
    FlowOutcome outcome;
    ASSERT_TRUE(manager
                    .Run([&] {
                      outcome = RunInstallerFlow(arguments, FlowServices(), flags,
                                                 test.fullFolder ? std::optional<FullDisk>(FullDisk{*test.fullFolder, met})
                                                                 : std::nullopt);
                      for (int pass = 0; pass < 20 && manager.GetCurrentScreen() != expected; ++pass) {
                        manager.PumpOnce();
                      }
                    })
                    .Succeeded());
    EXPECT_EQ(manager.GetCurrentScreen(), expected);
    // The screen decides.
    EXPECT_FALSE(outcome.has_value()) << (outcome && outcome->Failed() ? outcome->GetFailure().GetMessage() : "");
    EXPECT_EQ(screens.advancedOptions->GetPathText(), test.pathText);
    EXPECT_EQ(screens.moveInstall->GetPathText(), test.movePathText);
    EXPECT_EQ(screens.moveInstall->GetRequiredSize(), 0u);
    EXPECT_TRUE(log.Contains("Failed getting install size: Unable to determine release ID from URL"));
    // What the screen tells where nobody answers it: why the size is not known, and what
    // the update met.
    const std::string told = screens.moveInstall->DescribeUnanswered().failure.GetMessage();
    EXPECT_NE(told.find("Folder: " + test.movePathText + ";"), std::string::npos) << told;
    EXPECT_NE(told.find(", needed: unknown (Failed getting install size: Unable to determine release ID from URL"),
              std::string::npos)
        << told;
    EXPECT_EQ(told.find("the error met: Error code 112: the disk is full") != std::string::npos, fromSelfUpdate) << told;
    EXPECT_EQ(log.Contains("The update ran out of disk space in " + client + ": Error code 112: the disk is full"),
              fromSelfUpdate);
    const InstallScreenModel& model = screens.moveInstall->GetModel();
    EXPECT_TRUE(model.isProductInstall);
    EXPECT_EQ(model.installSize, 1234u);
    EXPECT_EQ(model.options.installLocation, test.installLocation);
    EXPECT_EQ(model.options.productFolder, test.productFolder);
    ASSERT_TRUE(model.options.productInstall.has_value());
    EXPECT_EQ(model.options.productInstall->product, "demo");
    EXPECT_EQ(model.options.createShortcut, !fromSelfUpdate);
    EXPECT_EQ(model.options.createUninstallKey, !fromSelfUpdate);
    EXPECT_EQ(screens.installIntro->GetModel().options.installLocation, test.installLocation);
    if (&test == &cases[0]) {
      screens.installIntro->Quit();
      screens.advancedOptions->Quit();
    }
  }
  telemetry.reset();  // sends what is left
  std::vector<std::string> stages;
  for (const BindingProperty& event : Testing::ReceivedEvents(collector)) {
    const std::string* stage = event.Find("stage").GetString(nullptr);
    if (stage != nullptr && (*stage == "installerClosed" || *stage == "advancedOptionsClosed")) {
      stages.push_back(*stage);
    }
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"installerClosed", "advancedOptionsClosed"}));
}

// The product settings file lies where every member of the shared group may write: beside
// a location this account recorded, the folder whose last name it gives is the product's
// only where the product's own patch database (<data>/demo.live/demo.live.db) records that
// very folder. The account's private folder named there, a link to the product's folder,
// and the product's folder without its record are left alone, and the installer starts
// from the default location.
TEST(InstallerFlowTest, TheProductsFolderIsTheOneItsOwnRecordNames) {
  Testing::ScratchFolder scratch;
  auto path = [&scratch](const std::string& name) { return (scratch.Path() / name).string(); };
  Testing::ScopedEnvironmentVariable headless("VELL_UI_HEADLESS", "1");
  NativeResourceManager resources("");
  ASSERT_TRUE(Localization::LoadLocale("en_US"));
  Testing::ScriptedHttpServer configuration([](const Testing::ScriptedHttpServer::Request&) {
    Testing::ScriptedHttpServer::Reply reply;
    reply.bytes = Testing::ScriptedHttpServer::Response(
        200, {"Content-Type: application/json"},
        "{\"anvelo.self_update.http_cookie\": \"s=1\", \"anvelo.self_update.manifest_url\": "
        "\"http://127.0.0.1:9/releases/current.manifest\", \"anvelo.self_update.level\": \"1\"}");
    return reply;
  });
  BindingProperty settings = Testing::QuerySettings(configuration.Url(""));
  settings["product_install"] = Testing::SettingsFromYaml(
      "{product: demo, patchline: live, shortcut_name: Demo Game, install_dir: Demo Game}\n");
  const std::string games = path("games");
  const std::string game = games + "/Demo Game";
  const std::string metadata = path("data/demo.live");
  for (const std::string& folder : {game, games + "/Private", metadata, path("tracker")}) fs::create_directories(folder);
  WriteWholeFile(games + "/Private/notes.txt", "mine");
  fs::create_directory_symlink(game, games + "/Linked");
  // The product's own record of the folder it was installed into.
  const auto record = [&] {
    auto database = PatchDatabase::OpenForWriting(PatchDatabase::Options(), metadata + "/demo.live.db", false);
    ASSERT_TRUE(database.Succeeded()) << database.GetFailure().GetMessage();
    Platform::FileIdentity identity;
    ASSERT_EQ(Platform::GetResolvedIdentity(game, identity), 0u);
    ASSERT_TRUE(database.GetValue()->SetInstallFolder(identity).Succeeded());
  };
  const struct {
    const char* name;
    std::string named;  // product_install_full_path
    bool recorded;
    std::optional<std::string> productFolder;
  } cases[] = {
      {"the recorded product folder", game, true, game},
      {"the account's private folder", games + "/Private", true, std::nullopt},
      {"a link to the recorded product folder", games + "/Linked", true, std::nullopt},
      {"the product folder without its record", game, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(metadata + "/demo.live.db");
    if (c.recorded) {
      ASSERT_NO_FATAL_FAILURE(record());
    }
    WriteWholeFile(metadata + "/demo.live.product_settings.yaml",
                   "product_install_root: \"" + games + "\"\r\nproduct_install_full_path: \"" + c.named + "\"\r\n");
    LauncherScreens screens;
    NativeScreenManager manager(NativeScreenManager::Options{screens.splash.get(), nullptr});
    LauncherContext arguments;
    arguments.settings = &settings;
    arguments.clientVersion = "1.0";
    arguments.folders.dataRoot = path("data");
    arguments.folders.installRoot = games;
    arguments.folders.defaultInstallRoot = games;
    arguments.folders.configRoot = path("config");
    arguments.primary = {"--install-tracker-dir=" + path("tracker")};
    Testing::LogLines log;
    InstallerFlags flags;
    flags.elevate = false;
    FlowOutcome outcome;
    ASSERT_TRUE(manager
                    .Run([&] {
                      outcome = RunInstallerFlow(arguments, FlowServices(), flags, std::nullopt);
                      for (int pass = 0; pass < 20 && manager.GetCurrentScreen() != screens.installIntro.get();
                           ++pass) {
                        manager.PumpOnce();
                      }
                    })
                    .Succeeded());
    ASSERT_EQ(manager.GetCurrentScreen(), screens.installIntro.get());
    const InstallScreenModel& model = screens.installIntro->GetModel();
    EXPECT_EQ(model.options.productFolder, c.productFolder);
    EXPECT_EQ(model.options.installLocation, games);
    EXPECT_EQ(log.Contains("Not installing beside the folder '" + c.named + "'"), !c.productFolder.has_value());
    EXPECT_EQ(ReadWholeFile(games + "/Private/notes.txt"), "mine");
  }
}

}  // namespace
}  // namespace Vell
