/*
 * Checks the settings file kept for each installed product, and the keys and uninstall strings
 * that go with it. A write reads the existing YAML, edits the tree and saves it back, so members
 * it does not know survive and a failure leaves the old bytes. Several tests change the folders
 * around that read and save, with links, a swap between the two steps or shared groups, to pin
 * down where the file ends up and who may write it. The last tests cover the names derived from a
 * product and its patchline, and uninstall strings after the client has moved.
 */
#include "products/ProductSettings.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "binding/Json.h"
#include "binding/Yaml.h"
#include "tests/base/ScratchFolder.h"
#include "tests/base/TestEnvironment.h"
#include "tests/support/OtherAccount.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;
using Testing::ReadWholeFile;
using Testing::ScopedEnvironmentVariable;
using Testing::ScratchFolder;
using Testing::WriteWholeFile;

// Stands in for the settings a client carries. Without the locale data a write has to leave out
// both the locale lists and the chosen locale, so the flag selects between two shapes of file.
BindingProperty EmbeddedSettings(bool withLocaleData) {
  BindingProperty settings;
  settings["build"]["patchline"] = "live";
  if (withLocaleData) {
    settings["locale_data"]["default_locale"] = "en_US";
    settings["locale_data"]["available_locales"].Append() = "en_US";
    settings["locale_data"]["available_locales"].Append() = "de_DE";
  }
  return settings;
}

class ProductSettingsTest : public ::testing::Test {
 protected:
  // The data root is only named, not created, so a test can tell whether a write made it or
  // refused before touching the disk.
  ProductSettingsTest() {
    folders_.dataRoot = folder_ / "Vell Games/Metadata";
    product_.product = "gallant_reach";
    product_.patchline = "live";
    product_.shortcutName = "Gallant Reach";
    product_.installDir = "Gallant Reach";
  }

  std::string SettingsFile() const { return folders_.dataRoot + "/gallant_reach.live/gallant_reach.live.product_settings.yaml"; }

  // Keeps the install root and the two flags fixed, shortcut on and uninstall key off, so the
  // tests vary only the product folder, the locale data and the locale. Without a product folder
  // the file records only the root to install into.
  MaybeType<Failure, void> Write(const std::optional<std::string>& productFolder,
                                 bool withLocaleData = true, const std::string& locale = "de_DE") {
    return WriteProductSettings(EmbeddedSettings(withLocaleData), folders_, product_, "/games/Vell Games",
                                productFolder, true, false, locale);
  }

  ScratchFolder folder_;
  Paths::Folders folders_;
  ProductInstall product_;
};

TEST_F(ProductSettingsTest, FirstInstallWritesTheFileAndItsFolderWithCrLfLineEnds) {
  auto written = Write(std::nullopt);
  ASSERT_TRUE(written.Succeeded()) << written.GetFailure().GetMessage();
  // The folder did not exist before, so the write created it. Members come out sorted by name, and
  // with no product folder given there is no product_install_full_path.
  EXPECT_EQ(ReadWholeFile(SettingsFile()),
            "locale_data:\r\n"
            "    available_locales:\r\n"
            "    - \"en_US\"\r\n"
            "    - \"de_DE\"\r\n"
            "    default_locale: \"en_US\"\r\n"
            "product_install_root: \"/games/Vell Games\"\r\n"
            "settings:\r\n"
            "    create_shortcut: true\r\n"
            "    create_uninstall_key: false\r\n"
            "    locale: \"de_DE\"\r\n");
}

TEST_F(ProductSettingsTest, LaterInstallsKeepTheRootAndForeignMembers) {
  fs::create_directories(fs::path(SettingsFile()).parent_path());
  // Leaves a file with an older root and two members that a write does not set itself,
  // shortcut_name and settings.window, to see what a later write keeps.
  WriteWholeFile(SettingsFile(),
                 "product_install_root: \"/old/root\"\r\nshortcut_name: \"Gallant Reach\"\r\n"
                 "settings:\r\n    window: 3\r\n");

  // The backslash and the trailing slash are there to be normalized: the path is stored as
  // "/games/Vell Games/Gallant Reach".
  ASSERT_TRUE(Write(std::string("/games\\Vell Games/Gallant Reach/"), false).Succeeded());
  // With a product folder given, the recorded root stays "/old/root" although the call passes
  // another. Serializing to JSON makes the whole tree comparable as one text, so an unexpected
  // member would show as well.
  EXPECT_EQ(Json::Serialize(Yaml::LoadFile(SettingsFile())),
            R"({"product_install_full_path":"/games/Vell Games/Gallant Reach",)"
            R"("product_install_root":"/old/root","settings":{"create_shortcut":true,)"
            R"("create_uninstall_key":false,"window":3},"shortcut_name":"Gallant Reach"})")
      << "no locale_data in the settings: neither it nor settings.locale is written";

  // Without a product folder the rule turns round: the recorded full path is dropped and the root
  // is replaced by the one passed.
  ASSERT_TRUE(Write(std::nullopt, false).Succeeded());
  const BindingResult after = Yaml::LoadFile(SettingsFile());
  EXPECT_FALSE(after.Has("product_install_full_path"));
  EXPECT_EQ(after.Find("product_install_root").ToString(), "/games/Vell Games");
  EXPECT_EQ(after.Find("shortcut_name").ToString(), "Gallant Reach");

  fs::remove(SettingsFile());
  ASSERT_TRUE(Write(std::string("/games/Vell Games/Gallant Reach")).Succeeded());
  EXPECT_EQ(Yaml::LoadFile(SettingsFile()).Find("product_install_root").ToString(), "/games/Vell Games")
      << "a new file takes the product folder's parent as its root";
}

TEST_F(ProductSettingsTest, UnsafeIdsAreRefusedBeforeAnythingIsWritten) {
  // The ids become part of a folder name and a file name, so an empty one, a dot name or one with
  // a slash or backslash in it could lead out of the data root.
  const std::pair<const char*, const char*> cases[] = {
      {"", "live"}, {"gallant_reach", ""}, {"", ""}, {"..", "live"}, {"gallant_reach", ".."},
      {"a/b", "live"}, {"gallant_reach", "..\\..\\x"}, {".", "."},
  };
  for (const auto& [productId, patchlineId] : cases) {
    product_.product = productId;
    product_.patchline = patchlineId;
    auto written = Write(std::nullopt);
    ASSERT_TRUE(written.Failed()) << productId << "." << patchlineId;
    EXPECT_EQ(std::string(written.GetFailure().GetMessage()).rfind("Failed to create directory to save file '", 0), 0u)
        << written.GetFailure().GetMessage();
    EXPECT_EQ(written.GetFailure().GetFields().at("event_subtype_str"),
              StructuredLogging::Field::Text("install_make_product_settings_folder_fail"));
    // Not even the parent of the data root may exist, so the ids are checked before any folder is
    // made.
    EXPECT_FALSE(fs::exists(folder_ / "Vell Games")) << productId << "." << patchlineId;
  }
}

TEST_F(ProductSettingsTest, AFailedWriteOrUnreadableFileLeavesTheOldFileWhole) {
  ASSERT_TRUE(Write(std::nullopt).Succeeded());
  const std::string before = ReadWholeFile(SettingsFile());

  // A locale that YAML cannot hold makes the save fail after the tree was edited.
  auto written = Write(std::string("/games/Vell Games/Gallant Reach"), true, "\xff");
  ASSERT_TRUE(written.Failed());
  EXPECT_EQ(std::string(written.GetFailure().GetMessage()),
            "Failed to write locale_data to product settings file '" + SettingsFile() +
                "': Failed to serialize BindingProperty.");
  EXPECT_EQ(ReadWholeFile(SettingsFile()), before);

  // The first does not parse at all; the second is valid YAML, but a list has no members to edit.
  // Both are refused instead of being replaced, as the content might still be wanted.
  for (const char* content : {"a: [unclosed\r\n", "- a list\r\n- not a mapping\r\n"}) {
    WriteWholeFile(SettingsFile(), content);
    auto refused = Write(std::nullopt);
    ASSERT_TRUE(refused.Failed()) << content;
    EXPECT_EQ(std::string(refused.GetFailure().GetMessage())
                  .rfind("Failed to read existing product settings file '" + SettingsFile() + "': ", 0),
              0u)
        << refused.GetFailure().GetMessage();
    EXPECT_EQ(ReadWholeFile(SettingsFile()), content);
  }
}

// The metadata folders lie in a folder every user may modify: a link planted as the file
// or its folder is moved aside, neither read nor written through, and blocks nothing.
TEST_F(ProductSettingsTest, LinksAsTheFileOrItsFolderAreMovedAsideNeverWrittenThrough) {
  const std::string outside = folder_ / "outside";
  fs::create_directories(outside);
  const std::string secret = outside + "/gallant_reach.live.product_settings.yaml";
  WriteWholeFile(secret, "token: \"secret\"\r\n");
  const std::string metadata = folders_.dataRoot + "/gallant_reach.live";
  // The links are planted through functions because each needs its own preparation. An entry moved
  // aside stays in the folder that held it: the data root for the folder's link, the metadata
  // folder for the file's.
  const struct {
    const char* what;
    std::function<void()> plant;
    std::string asideIn;  // the folder the link is moved aside in
    std::string asidePrefix;
  } cases[] = {
      {"a link as its folder", [&] { fs::create_directory_symlink(outside, metadata); }, folders_.dataRoot,
       "gallant_reach.live.stale-"},
      {"a link as the file",
       [&] {
         fs::create_directories(metadata);
         fs::create_symlink(secret, SettingsFile());
       },
       metadata, "gallant_reach.live.product_settings.yaml.stale-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing a tree deletes a link itself and not what it leads to, so the outside folder lasts
    // from one case to the next.
    fs::remove_all(folders_.dataRoot);
    fs::create_directories(folders_.dataRoot);
    c.plant();
    auto written = Write(std::nullopt);
    ASSERT_TRUE(written.Succeeded()) << written.GetFailure().GetMessage();
    EXPECT_EQ(ReadWholeFile(secret), "token: \"secret\"\r\n");
    EXPECT_EQ(fs::directory_iterator(outside)->path().string(), secret);
    // The status is taken without following links, so a link to a regular file would fail here.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(SettingsFile())));
    EXPECT_EQ(Yaml::LoadFile(SettingsFile()).Find("product_install_root").ToString(), "/games/Vell Games");
    // What follows the prefix is left open; only the number of matches counts. Requiring a link
    // shows that the entry itself was moved, not a copy of its target.
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(c.asideIn)) {
      aside += entry.path().filename().string().rfind(c.asidePrefix, 0) == 0 && fs::is_symlink(entry.path()) ? 1 : 0;
    }
    EXPECT_EQ(aside, 1);
  }
}

// The data root is the shared group's to write: a member who swaps a link in at the
// metadata folder's name once the file has been read sends the write nowhere. The file
// lands in the folder that was read, wherever it went; nothing reaches the link's target.
TEST_F(ProductSettingsTest, ALinkSwappedInAtTheFolderAfterTheReadLeadsTheWriteNowhere) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "needs root to act as another account";
  // The stranger's account has to get through the scratch folder to reach the data root at all.
  ASSERT_TRUE(Testing::OpenToEveryAccount(folder_.Path().string()));
  // The first write makes the folder that is to be swapped and a file for the second write to
  // read.
  ASSERT_TRUE(Write(std::nullopt).Succeeded());
  fs::permissions(folder_ / "Vell Games", fs::perms(0755));
  fs::permissions(folders_.dataRoot, fs::perms::all);  // no sticky bit: members rename what is there
  const std::string secret = folder_ / "private";
  fs::create_directories(secret);
  // Closed to the stranger, but a link to it can be made without any access to it. A write that
  // followed the link with this process's rights would get in.
  fs::permissions(secret, fs::perms::owner_all);
  WriteWholeFile(secret + "/kept", "kept");
  const std::string metadata = folders_.dataRoot + "/gallant_reach.live";
  const std::string moved = metadata + ".moved";

  // Stays -1 if the hook is never called, so the check for 0 also proves that the swap took place.
  // 1 means that the rename failed, 2 that the link could not be made.
  int swapped = -1;
  // The hook runs between the read and the save, the one moment at which the folder's name can
  // change its meaning within a single write.
  SetProductSettingsReadHookForTesting([&] {
    swapped = Testing::RunAsStranger([&] {
      if (::rename(metadata.c_str(), moved.c_str()) != 0) return 1;
      return ::symlink(secret.c_str(), metadata.c_str()) == 0 ? 0 : 2;
    });
  });
  auto written = Write(std::string("/games/Vell Games/Gallant Reach"));
  // The hook refers to local variables of this test, so it has to be taken out before they go; a
  // later write would otherwise call it.
  SetProductSettingsReadHookForTesting(nullptr);
  ASSERT_EQ(swapped, 0);
  EXPECT_TRUE(written.Succeeded()) << written.GetFailure().GetMessage();
  // The new member is found under the folder's new name: the write stayed with the folder that was
  // opened for the read and did not look the name up again.
  EXPECT_EQ(Yaml::LoadFile(moved + "/gallant_reach.live.product_settings.yaml").Find("product_install_full_path").ToString(),
            "/games/Vell Games/Gallant Reach");
  std::vector<std::string> inSecret;
  for (const auto& entry : fs::directory_iterator(secret)) inSecret.push_back(entry.path().filename());
  EXPECT_EQ(inSecret, std::vector<std::string>{"kept"});
  EXPECT_TRUE(fs::is_symlink(metadata)) << "the member's link is left alone";
}

// After a move, the two places change, and only from what the caller read: a file that
// reads otherwise by now is left as it is.
TEST_F(ProductSettingsTest, AMoveChangesTheTwoPlacesOnlyFromWhatWasRead) {
  ASSERT_TRUE(Write(std::string("/games/Vell Games/Gallant Reach")).Succeeded());
  // The held folder is passed to both calls below, so they work on the folder opened here.
  const Platform::HeldFolderOrError dataRoot = Platform::HoldTrustedFolder(folders_.dataRoot);
  ASSERT_EQ(dataRoot.error, 0u);
  const ProductSettingsFile file = ProductInstallKey::Make("gallant_reach", "live")->SettingsFile(folders_.dataRoot);
  // A copy of what the file says now. It serves as the expected state for the move, and the two
  // changed records below start from it.
  ProductRecord read = *ReadProductRecord(file).GetValue();
  ProductRecord moved = read;
  moved.fullPath = "/other/Vell Games/Gallant Reach";
  moved.installRoot = "/other/Vell Games";

  // Differs from the file in one place only, which must be enough to refuse the move.
  ProductRecord stale = read;
  stale.fullPath = "/elsewhere";
  const std::string before = ReadWholeFile(SettingsFile());
  EXPECT_TRUE(MoveProductSettings(dataRoot.held, file, stale, moved).Failed());
  EXPECT_EQ(ReadWholeFile(SettingsFile()), before);

  // The same target as in the refused call; only the expected record is now the one the file
  // holds, so that alone decides.
  ASSERT_TRUE(MoveProductSettings(dataRoot.held, file, read, moved).Succeeded());
  BindingResult now = Yaml::LoadFile(SettingsFile());
  ASSERT_TRUE(now.Succeeded());
  EXPECT_EQ(now.Find("product_install_full_path").ToString(), moved.fullPath);
  EXPECT_EQ(now.Find("product_install_root").ToString(), moved.installRoot);
  EXPECT_EQ(now.Find("settings").Find("locale").ToString(), "de_DE") << "every other member stays";
}

// In a data root a group shares, the product's records are left for that group to write
// where the product's install is the group's (every member's client records the product's
// folder in its settings file), whoever wrote the file before; for an install the group
// may not write, the metadata folder made for it stays this account's, so that what the
// product's client keeps there stays a record nobody else could have written.
TEST_F(ProductSettingsTest, TheRecordsAreTheGroupsToWriteOnlyWhereTheInstallIsTheGroups) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "giving folders to a group needs root";
  const std::optional<gid_t> group = Testing::SharedGroup();
  if (!group) GTEST_SKIP() << "this machine has no group \"users\"";
  // Without a default access list, the group's write reaches what is made only through
  // the umask.
  const Testing::ScopedUmask restored(002);
  fs::create_directories(folder_ / "Vell Games");
  // Filled by both calls and not checked, since the outcome has to be the same with and without an
  // access list.
  bool withAccessList = false;
  ASSERT_TRUE(Testing::MakeSharedFolder(folders_.dataRoot, *group, withAccessList));
  ASSERT_TRUE(Testing::MakeSharedFolder(folder_ / "shared", *group, withAccessList));
  fs::create_directories(folder_ / "own");
  // Mode 0755 is set explicitly because the umask of 002 would have left the folder open to the
  // group's writes.
  ASSERT_EQ(::chmod((folder_ / "own").c_str(), 0755), 0);
  // The expected answer, groups, depends on the install root alone. The middle case shows that an
  // earlier file does not pass its narrower mode on to the new one.
  const struct {
    const char* what;
    const char* installRoot;
    bool earlierFile;  // root wrote the file for itself before
    bool groups;
  } cases[] = {
      {"an install root the group shares", "shared", false, true},
      {"an install root the group shares, over root's own file", "shared", true, true},
      {"an install root of this account's own", "own", false, false},
  };
  const std::string metadata = fs::path(SettingsFile()).parent_path().string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(metadata);
    if (c.earlierFile) {
      fs::create_directories(metadata);
      WriteWholeFile(SettingsFile(), "product_install_root: \"/old/root\"\r\n");
      // 0644 leaves the group without write access, so the write bit checked below must come from
      // the write itself.
      ASSERT_EQ(::chmod(SettingsFile().c_str(), 0644), 0);
    }
    // Called directly because Write always passes the same install root, and here the root is what
    // varies.
    auto written = WriteProductSettings(EmbeddedSettings(true), folders_, product_, folder_ / c.installRoot,
                                        std::nullopt, true, false, "en_US");
    ASSERT_TRUE(written.Succeeded()) << written.GetFailure().GetMessage();
    struct stat folder {}, file {};
    ASSERT_EQ(::stat(metadata.c_str(), &folder), 0);
    ASSERT_EQ(::stat(SettingsFile().c_str(), &file), 0);
    // Folder and file have to agree: a group that could write only the file could not put a new
    // one in its place, and one that could write only the folder could replace a file not its own.
    EXPECT_EQ((folder.st_mode & S_IWGRP) != 0, c.groups) << std::oct << folder.st_mode;
    EXPECT_EQ((file.st_mode & S_IWGRP) != 0, c.groups) << std::oct << file.st_mode;
    EXPECT_EQ(file.st_mode & S_IWOTH, 0u);
    if (c.groups) {
      EXPECT_EQ(file.st_gid, *group);
    }
  }
}

TEST(ProductInstallKeyTest, NamesThePathsOfAProductInstall) {
  auto key = ProductInstallKey::Make("gallant_reach", "live");
  ASSERT_TRUE(key.Succeeded());
  // A slash at the end of the data root is not doubled. The name "gallant_reach.live" serves
  // twice, for the folder and as the start of the file's name.
  EXPECT_EQ(key->SettingsPath("/data/"), "/data/gallant_reach.live/gallant_reach.live.product_settings.yaml");
  EXPECT_EQ(key->LockFilePath("/data"), "/data/gallant_reach.live/gallant_reach.live.lockfile");
  EXPECT_TRUE(ProductInstallKey::FromName("..").Failed());
  EXPECT_TRUE(ProductInstallKey::FromName("").Failed());
}

// Keeps the keys in a file in the scratch folder, so the tests never depend on keys left by
// another run. Every key sits directly below the uninstall base key and is addressed by its name
// alone.
class MovedClientKeysTest : public ::testing::Test {
 protected:
  std::string Key(const std::string& name) const {
    return std::string(UninstallRegistry::kUninstallBaseKey) + "\\" + name;
  }
  void SetUninstallString(const std::string& name, const std::string& value) {
    auto key = UninstallRegistry::OpenOrCreateKey(UninstallRegistry::RootKey::CurrentUser, Key(name));
    ASSERT_TRUE(key.Succeeded());
    ASSERT_TRUE(UninstallRegistry::SetValue(*key, "UninstallString", value).Succeeded());
  }
  // A missing key and a missing value give different texts, so a failed comparison tells which of
  // the two it was.
  std::string UninstallString(const std::string& name) {
    auto key = UninstallRegistry::OpenKey(UninstallRegistry::RootKey::CurrentUser, Key(name));
    if (key.Failed()) return "<no key>";
    auto value = UninstallRegistry::GetValue(*key, "UninstallString");
    return value.Succeeded() ? *value : "<no value>";
  }
  // The move is the same for each key. Both folders end in a slash, so a sibling such as
  // "/old/Vell Client 2/" does not match.
  MaybeType<Failure, bool> Update(const std::string& name) {
    return UpdateMovedClientUninstallString(UninstallRegistry::RootKey::CurrentUser, Key(name),
                                            "/old/Vell Client/", "/new place/Vell Client/");
  }

  ScratchFolder folder_;
  ScopedEnvironmentVariable user_{"VELL_REGISTRY_USER_FILE", folder_ / "user.reg"};
};

TEST_F(MovedClientKeysTest, RewritesEveryOccurrenceInTheMakersKeysOnly) {
  // The old folder occurs twice, in the command and in an argument, and both have to change.
  SetUninstallString("Vell Game gallant_reach.live",
                     "\"/old/Vell Client/VellClientServices\" --data=\"/old/Vell Client/x\"");
  // Names the old folder as well, but the key is not one of the maker's and must stay as it is.
  SetUninstallString("Other Maker", "/old/Vell Client/uninstall");
  SetUninstallString("Vell Game elsewhere.live", "/elsewhere/Vell Client/VellClientServices");

  // A key that needs no change, and even one that does not exist, counts as done: the result is
  // true for all four, so a caller going through many keys is not stopped by them.
  for (const char* name : {"Vell Game gallant_reach.live", "Other Maker", "Vell Game elsewhere.live",
                           "Vell Game missing.live"}) {
    auto step = Update(name);
    ASSERT_TRUE(step.Succeeded()) << name;
    EXPECT_TRUE(*step) << name;
  }
  EXPECT_EQ(UninstallString("Vell Game gallant_reach.live"),
            "\"/new place/Vell Client/VellClientServices\" --data=\"/new place/Vell Client/x\"");
  EXPECT_EQ(UninstallString("Other Maker"), "/old/Vell Client/uninstall");
  EXPECT_EQ(UninstallString("Vell Game elsewhere.live"), "/elsewhere/Vell Client/VellClientServices");
}

}  // namespace
}  // namespace Vell
