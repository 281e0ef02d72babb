// The hand-over to the client component: the arguments Run receives, its answers, and
// components that fail their check, which end the process before anything is loaded.
#include "launcher/ComponentHandOver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/platform/Clock.h"
#include "binding/Json.h"
#include "binding/Yaml.h"
#include "products/ProductSettings.h"
#include "telemetry/Telemetry.h"
#include "tests/launcher/LauncherInstall.h"
#include "tests/support/CodeSigningFixtures.h"
#include "tests/telemetry/Collector.h"

namespace Vell::Testing {
namespace {

// The folder set below `root`; the component that receives it makes its configuration
// lock in the user data folder.
Paths::Folders SomeFolders(const std::string& root = "") {
  Paths::Folders folders;
  folders.applicationRoot = root + "/app";
  folders.dataRoot = root + "/data";
  folders.updateRoot = root + "/update";
  folders.logRoot = root + "/logs";
  folders.userDataRoot = root + "/user";
  return folders;
}

TEST(ComponentArguments, FolderAndSessionOptionsAreAddedWhenMissing) {
  const Arguments added = {"--app-root=/app",      "--data-root=/data",         "--update-root=/update",
                           "--log-root=/logs",     "--user-data-root=/user",    "--session-id=s1"};
  struct Case {
    Arguments arguments;
    Arguments passThrough;
    Arguments expected;
  };
  std::vector<Case> cases;
  cases.push_back({{}, {}, added});
  Arguments locale = {"--locale=de_DE"};
  locale.insert(locale.end(), added.begin(), added.end());
  cases.push_back({{"--locale=de_DE"}, {}, locale});
  cases.push_back({{"--session-id=mine", "--app-root=/mine"},
                   {"a", "b"},
                   {"--session-id=mine", "--app-root=/mine", "--data-root=/data", "--update-root=/update",
                    "--log-root=/logs", "--user-data-root=/user", "--", "a", "b"}});
  // A bare option has no value, so the valued one is added all the same.
  Arguments bare = {"--app-root"};
  bare.insert(bare.end(), added.begin(), added.end());
  cases.push_back({{"--app-root"}, {}, bare});
  // The installed-release claim is the launcher's own.
  cases.push_back({{"--launcher-installed-release=R@1", "--locale=de_DE"}, {}, locale});
  for (const Case& c : cases) {
    EXPECT_EQ(ComponentArguments(c.arguments, c.passThrough, SomeFolders(), "s1"), c.expected);
  }
}

class ComponentHandOverTest : public ::testing::Test {
 protected:
  MaybeType<Failure, int32_t> Launch(const Arguments& arguments, const Arguments& passThrough = {}) {
    return LaunchProductComponent(arguments, passThrough, Folders(), install_.Component(), "s1", nullptr, nullptr);
  }
  // The component's folders, in the install's scratch folder.
  Paths::Folders Folders() const { return SomeFolders(install_.Scratch("folders")); }

  LauncherInstall install_;
};

TEST_F(ComponentHandOverTest, RunGetsTheArgumentsAndItsAnswerIsMapped) {
  auto result = Launch({"--locale=de_DE"}, {"a"});
  ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
  EXPECT_EQ(result.GetValue(), 0);
  std::vector<std::string> report = install_.Report();
  ASSERT_GE(report.size(), 2u);
  EXPECT_EQ(report[0], "loaded");
  EXPECT_EQ(report[1].rfind("entered ", 0), 0u);
  const std::vector<std::string> arguments(report.begin() + 2, report.end());
  EXPECT_EQ(arguments, ComponentArguments({"--locale=de_DE"}, {"a"}, Folders(), "s1"));

  struct Case {
    const char* wanted;
    MaybeType<Failure, int32_t> expected;
  };
  const Case cases[] = {
      {"--corvane-result=101", 101},
      {"--corvane-result=7", 7},
      {"--corvane-result=1", Failure(1, "Corvane failed")},
      {"--corvane-result=28", Failure(28, "Corvane failed to initialize logging")},
  };
  for (const Case& c : cases) {
    auto answered = Launch({c.wanted});
    ASSERT_EQ(answered.Failed(), c.expected.Failed()) << c.wanted;
    if (answered.Failed()) {
      EXPECT_EQ(answered.GetFailure().GetCode(), c.expected.GetFailure().GetCode());
      EXPECT_STREQ(answered.GetFailure().GetMessage(), c.expected.GetFailure().GetMessage());
    } else {
      EXPECT_EQ(answered.GetValue(), c.expected.GetValue());
    }
  }
}

TEST_F(ComponentHandOverTest, SignedFilesThatCannotRunFailWithoutEndingTheProcess) {
  FileSigner signer = LoadSigner(VELL_BUILD_SIGNER_CERTIFICATE, VELL_BUILD_SIGNER_KEY);
  ASSERT_TRUE(signer.certificate && signer.key);
  auto sign = [&](const std::string& bytes) {
    WriteFileBytes(install_.Component(), bytes);
    WriteFileBytes(install_.Component() + ".sig", SignDetached(bytes, signer.certificate.get(), signer.key.get()));
  };

  sign(ReadFileBytes(VELL_COMPONENT_WITHOUT_RUN));
  auto noRun = Launch({});
  ASSERT_TRUE(noRun.Failed());
  EXPECT_EQ(std::string(noRun.GetFailure().GetMessage()), "Could not find Run in " + install_.Component() + ".");
  EXPECT_EQ(noRun.GetFailure().GetCode(), 0);

  sign("not a shared library at all");
  auto notLoadable = Launch({});
  ASSERT_TRUE(notLoadable.Failed());
  EXPECT_EQ(std::string(notLoadable.GetFailure().GetMessage()).rfind("Could not load " + install_.Component(), 0), 0u);
  EXPECT_EQ(notLoadable.GetFailure().GetCode(), 193);
}

// Started by the installer, the component installs the product where the product settings
// file that the installer wrote names its install root, whatever the program's YAML writer
// had to escape in it (a quote, a tab, a line break, a control character), and records
// the folder it made there: the program reads back from that file, and from the installs
// registry, the folder it is.
TEST_F(ComponentHandOverTest, TheProductGoesWhereTheInstallersSettingsNameItWhateverTheNameHolds) {
  const char* const names[] = {"plain",
                               "a \"quoted\" name",
                               "a\ttab",
                               "a\nline feed",
                               "a\r\ncarriage return",
                               "it's",
                               "a\x1b" "escape and a \x7f" "delete",
                               "a \xc2\x85 next line and a \xc2\x80 control",
                               "a \xe2\x80\xa8 line and a \xe2\x80\xa9 paragraph separator",
                               "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae",
                               " blanks around "};
  const std::string registry = install_.Scratch("common/Vell Games/VellClientInstalls.json");
  int number = 0;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const Paths::Folders folders = SomeFolders(install_.Scratch("case-" + std::to_string(++number)));
    const std::string root = install_.Scratch("case-" + std::to_string(number)) + "/" + name + "/Vell Games";
    std::filesystem::create_directories(root);
    ProductInstall product;
    product.product = "demo";
    product.patchline = "live";
    ASSERT_TRUE(
        WriteProductSettings(BindingProperty(), folders, product, root, std::nullopt, true, true, "en_US").Succeeded());
    std::filesystem::remove(registry);

    auto result = LaunchProductComponent({"--install-flow", "--launch-product=demo", "--launch-patchline=live"}, {},
                                         folders, install_.Component(), "s1", nullptr, nullptr);
    ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
    EXPECT_EQ(result.GetValue(), 0);
    const std::string installed = root + "/Demo Game";
    EXPECT_TRUE(std::filesystem::is_regular_file(installed + "/README.txt"));

    auto key = ProductInstallKey::Make("demo", "live");
    ASSERT_TRUE(key.Succeeded());
    const BindingResult settings = Yaml::LoadFile(key->SettingsPath(folders.dataRoot));
    ASSERT_TRUE(settings.Succeeded()) << settings.GetError();
    EXPECT_EQ(settings.Find("product_install_root").GetText(), root);
    EXPECT_EQ(settings.Find("product_install_full_path").GetText(), installed);
    const BindingResult installs = Json::Parse(ReadFileBytes(registry));
    ASSERT_TRUE(installs.Succeeded()) << installs.GetError();
    EXPECT_TRUE(installs.Find("associated_client").Find(installed + "/").IsString());
  }
}

// A check started ahead is what the hand-over acts on while the component and its
// signature file are as the check found them, and is taken once.
TEST_F(ComponentHandOverTest, TheHandOverTakesACheckStartedAheadWhileTheFilesAreUnchanged) {
  ComponentCheck ahead(install_.Component());
  auto result = LaunchProductComponent({}, {}, Folders(), install_.Component(), "s1", nullptr, nullptr, &ahead);
  ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
  EXPECT_EQ(result.GetValue(), 0);
  EXPECT_EQ(install_.Report().front(), "loaded");
  EXPECT_FALSE(ahead.TakeIfUnchanged().has_value());

  const std::string component = ReadFileBytes(install_.Component());
  const std::string signature = ReadFileBytes(install_.Component() + ".sig");
  for (const std::string& changed : {install_.Component(), install_.Component() + ".sig"}) {
    ComponentCheck check(install_.Component());
    check.Wait();
    std::filesystem::remove(changed);
    WriteFileBytes(changed, changed == install_.Component() ? component : signature);  // the same bytes, a new file
    EXPECT_FALSE(check.TakeIfUnchanged().has_value()) << changed;
  }
  ComponentCheck unchanged(install_.Component());
  auto taken = unchanged.TakeIfUnchanged();
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->Succeeded());
}

// The time samples go out before Run, in microseconds: from the previous process's restart
// request to this process's start, and from this start to the component being loaded.
TEST_F(ComponentHandOverTest, TimeSamplesMeasureTheRestartAndTheLoadInMicroseconds) {
  Collector collector;
  {
    Telemetry telemetry("vellclient.launcher", "1.7.0.1", "machine", collector.Url(), MakeClient(),
                        Failure("no local settings"));
    const int64_t start = Clock::QueryCounter();
    const int64_t restartRequested = start / 1000 - 1500000;  // 1.5 s before the start
    auto result = LaunchProductComponent({"--restart-timestamp=" + std::to_string(restartRequested)}, {},
                                         Folders(), install_.Component(), "s1", &telemetry, &start);
    ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
  }
  std::map<std::string, int64_t> samples;
  for (const BindingProperty& event : ReceivedEvents(collector)) {
    samples[*event.Find("phase").GetString(nullptr)] = event.Find("durationUs").GetInteger(-1);
  }
  ASSERT_EQ(samples.count("restart_after_update"), 1u);
  EXPECT_EQ(samples["restart_after_update"], 1500000);
  ASSERT_EQ(samples.count("corvane_loaded"), 1u);
  EXPECT_GE(samples["corvane_loaded"], 0);
  EXPECT_LT(samples["corvane_loaded"], 60 * 1000000);

  // A timestamp that is not a number sends no restart sample and still hands over.
  Collector second;
  {
    Telemetry telemetry("vellclient.launcher", "1.7.0.1", "machine", second.Url(), MakeClient(),
                        Failure("no local settings"));
    const int64_t start = Clock::QueryCounter();
    ASSERT_TRUE(LaunchProductComponent({"--restart-timestamp=soon"}, {}, Folders(), install_.Component(), "s1",
                                       &telemetry, &start)
                    .Succeeded());
  }
  const std::vector<BindingProperty> events = ReceivedEvents(second);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].Find("phase").GetString(nullptr), "corvane_loaded");
}

// A component that fails its check ends the process with kExitComponentRefused after the
// assertion report, and is never loaded (its constructor would report "loaded").
TEST_F(ComponentHandOverTest, ARefusedComponentIsNeverLoadedAndEndsTheProcess) {
  TestCertificateAuthority foreign("Someone Else's Root");
  IssuedCertificate foreignSigner = foreign.IssueCodeSigningCertificate("Foreign Signer");
  FileSigner root = LoadSigner(VELL_BUILD_ROOT_CERTIFICATE, VELL_BUILD_ROOT_KEY);
  ASSERT_TRUE(root.certificate && root.key);
  TestCertificateAuthority buildRoot(std::move(root.certificate), std::move(root.key));
  IssuedCertificate unpinned = buildRoot.IssueCodeSigningCertificate("Unpinned Signer");

  const std::string component = ReadFileBytes(kDemoComponent);
  const std::string signature = ReadFileBytes(std::string(kDemoComponent) + ".sig");
  struct Case {
    const char* what;
    std::string bytes;
    std::string signature;  // empty: no .sig
    const char* reason;
  };
  const Case cases[] = {
      {"altered", component + "x", signature, "The file does not match its signature "},
      {"unsigned", component, "", "The file is not signed"},
      {"foreign signer", component,
       SignDetached(component, foreignSigner.certificate.get(), foreignSigner.key.get()),
       "Unknown signer certificate"},
      {"unpinned signer", component, SignDetached(component, unpinned.certificate.get(), unpinned.key.get()),
       "Unknown signer certificate"},
  };
  for (const Case& c : cases) {
    WriteFileBytes(install_.Component(), c.bytes);
    std::filesystem::remove(install_.Component() + ".sig");
    if (!c.signature.empty()) WriteFileBytes(install_.Component() + ".sig", c.signature);
    const std::string expected = std::string("ALE-6F1832.*") + install_.Component() +
                                 " is not properly signed: Code signing \\(" + install_.Component() + "\\): " + c.reason;
    EXPECT_EXIT(Launch({}), ::testing::ExitedWithCode(kExitComponentRefused), expected) << c.what;
    EXPECT_TRUE(install_.Report().empty()) << c.what;
  }
}

}  // namespace
}  // namespace Vell::Testing
