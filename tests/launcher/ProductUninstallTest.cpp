// The product uninstall in process, against products recorded as the installer and the
// client record them: what goes, what stays, and the refusals that remove nothing.
#include "launcher/ProductUninstall.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/Paths.h"
#include "base/StringUtils.h"
#include "base/platform/FileLockByPath.h"
#include "base/platform/Folder.h"
#include "base/platform/FolderPermissions.h"
#include "launcher/InstallMetadata.h"
#include "launcher/MovedInstall.h"
#include "launcher/SelfUpdateCheck.h"
#include "patching/formats/PatchDatabase.h"
#include "products/InstallPermissions.h"
#include "tests/base/LoopFileSystem.h"
#include "tests/base/PrivateMounts.h"
#include "tests/base/ScratchFolder.h"
#include "tests/launcher/UninstallFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogLines.h"
#include "tests/support/OtherAccount.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;
using Testing::ReadWholeFile;
using Testing::WriteWholeFile;

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  WriteWholeFile(path.string(), text);
}

bool Exists(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

class ProductUninstallTest : public ::testing::Test {
 protected:
  ProductUninstallTest()
      : places_(scratch_.Path()), home_("HOME", Path("home")), folders_(places_.Folders()) {
    WriteFile(Path("home/notes.txt"), "mine");
    WriteFile(Path("outside/keep.txt"), "keep");
  }

  std::string Path(const std::string& name) const { return scratch_ / name; }
  std::string Game() const { return Path("Games/Vell Games/Gallant Reach"); }

  // A product's files: data in nested folders, a read-only file, and links that lead
  // out of the install.
  void InstallFiles(const std::string& folder) {
    WriteFile(folder + "/game.bin", "game");
    WriteFile(folder + "/data/level1.dat", "1");
    WriteFile(folder + "/data/deep/level2.dat", "2");
    WriteFile(folder + "/readme.txt", "read me");
    ::chmod((folder + "/readme.txt").c_str(), 0444);
    fs::create_directory_symlink(Path("outside"), folder + "/data/outside");
    fs::create_symlink(Path("outside/keep.txt"), folder + "/keep-link");
  }

  void RecordGame() {
    InstallFiles(Game());
    Testing::ProductRecord record;
    record.folder = Game();
    record.root = Path("Games");
    Testing::RecordProduct(folders_, record);
  }

  enum class Recorded { kWithKey, kWithoutKey, kByAnotherAccount };
  // Another product of the maker in `folder`, below the install root, with its files.
  // Another account's uninstall key lies in that account's own key store.
  void RecordOther(const std::string& product, const std::string& folder, Recorded how, std::string root = "") {
    InstallFiles(folder);
    Testing::ProductRecord other;
    other.product = product;
    other.folder = folder;
    other.root = root.empty() ? Path("Games") : root;
    other.shortcut = product;
    other.uninstallKey = how != Recorded::kWithoutKey;
    std::optional<Testing::ScopedEnvironmentVariable> store;
    if (how == Recorded::kByAnotherAccount) store.emplace("VELL_REGISTRY_USER_FILE", Path("registry/another-account"));
    Testing::RecordProduct(folders_, other);
  }

  // Makes the settings file of `product` name `folder` and `root` instead, as anyone who
  // may write the metadata folder can.
  void Rerecord(const std::string& product, const std::string& folder, const std::string& root) {
    const std::string settingsPath = Metadata(product + ".live/" + product + ".live.product_settings.yaml");
    BindingResult settings = Yaml::LoadFile(settingsPath);
    ASSERT_TRUE(settings.Succeeded()) << settings.GetError();
    settings["product_install_full_path"] = folder;
    settings["product_install_root"] = root;
    ASSERT_TRUE(Yaml::SaveFile(settingsPath, settings, nullptr, "\r\n", false).Succeeded());
  }

  MaybeType<Failure, void> Uninstall(const std::string& product = "gallant_reach", const std::string& patchline = "live",
                                     const RemovalProgress& progress = {},
                                     const BindingProperty* settings = nullptr) {
    return UninstallProductInstall(product, patchline, folders_.dataRoot, folders_, progress, settings);
  }

  static bool KeyExists(UninstallRegistry::RootKey root, const std::string& path) {
    return UninstallRegistry::OpenKey(root, path).Succeeded();
  }
  std::string Metadata(const std::string& name) const { return folders_.dataRoot + "/" + name; }
  BindingProperty InstallsRegistry() const {
    auto path = GetInstallsRegistryPath(std::nullopt);
    auto loaded = LoadInstallsRegistry(*path);
    EXPECT_TRUE(loaded.Succeeded() && loaded->has_value());
    return loaded.Succeeded() && loaded->has_value() ? **loaded : BindingProperty();
  }
  // The global settings of the client in applicationRoot, in its metadata folder.
  void WriteGlobalSettings(const std::vector<std::string>& userDataPaths) {
    BindingProperty settings;
    for (const std::string& path : userDataPaths) settings["user_data_paths"].Append() = path;
    const std::string name = Paths::GetFileName(Paths::Normalize(folders_.applicationRoot));
    const std::string folder = folders_.dataRoot + "/" + name;
    fs::create_directories(folder);
    ASSERT_TRUE(Yaml::SaveFile(folder + "/" + name + ".settings.yaml", settings, nullptr, "\r\n", false).Succeeded());
  }

  struct UserData {
    std::string path;  // as the global settings list it
    bool goes;
  };
  // Lists `entries` in the global settings, each (when it is a plain path in the scratch
  // folder) holding a file, and uninstalls the game, the last product with a key here.
  // Then every entry that goes is gone and every other is whole and logged.
  void ExpectUserDataRemoval(const std::vector<UserData>& entries) {
    std::vector<std::string> listed;
    auto marked = [&](const UserData& entry) {
      return entry.path.rfind(scratch_.Path().string() + "/", 0) == 0 && entry.path.find("..") == std::string::npos;
    };
    for (const UserData& entry : entries) {
      listed.push_back(entry.path);
      if (marked(entry)) WriteFile(entry.path + "/data.bin", "data");
    }
    WriteGlobalSettings(listed);
    Testing::LogLines log;

    ASSERT_TRUE(Uninstall().Succeeded());

    size_t refused = 0;
    for (const UserData& entry : entries) {
      SCOPED_TRACE(entry.path);
      refused += entry.goes ? 0 : 1;
      if (entry.goes) {
        EXPECT_FALSE(Exists(entry.path));
      } else if (marked(entry)) {
        EXPECT_EQ(ReadWholeFile(entry.path + "/data.bin"), "data");
      }
    }
    EXPECT_EQ(ReadWholeFile(Path("home/notes.txt")), "mine");
    EXPECT_EQ(ReadWholeFile(Path("outside/keep.txt")), "keep");
    size_t logged = 0;
    for (const std::string& line : log.Messages()) logged += line.find("Not removing user data folder") == 0 ? 1 : 0;
    EXPECT_EQ(logged, refused);
  }

  // The product's own patch database in its metadata folder, recording `folder` as the one
  // the product was installed into, as the client that installs it keeps it.
  void RecordProductFolder(const std::string& folder) { RecordInstallFolder("gallant_reach.live", folder); }
  // The patch database of the install `name` (<dataRoot>/<name>/<name>.db), recording
  // `folder` as the install's folder.
  void RecordInstallFolder(const std::string& name, const std::string& folder) {
    fs::create_directories(Metadata(name));
    auto database =
        PatchDatabase::OpenForWriting(PatchDatabase::Options(), Metadata(name + "/" + name) + kProductDatabaseSuffix, true);
    ASSERT_TRUE(database.Succeeded()) << database.GetFailure().GetMessage();
    Platform::FileIdentity identity;
    ASSERT_EQ(Platform::GetResolvedIdentity(folder, identity), 0u);
    ASSERT_TRUE(database.GetValue()->SetInstallFolder(identity).Succeeded());
  }

  // The client and the game installed in the install root `root` and recorded as the
  // installer records them: `record` names the game's folder and the root; the game's own
  // record of its folder is kept where `productRecorded`.
  void InstallInRoot(const std::string& root, bool productRecorded, Testing::ProductRecord& record) {
    WriteFile(root + "/Vell Client/VellClientServices", "client");
    ASSERT_NO_FATAL_FAILURE(RecordInstallFolder("Vell Client", root + "/Vell Client"));
    InstallFiles(root + "/Gallant Reach");
    record.folder = root + "/Gallant Reach";
    record.root = root;
    Testing::RecordProduct(folders_, record);
    if (productRecorded) {
      ASSERT_NO_FATAL_FAILURE(RecordProductFolder(record.folder));
    }
  }

  // The install in `root` with the product recorded and the root recorded, and the client
  // run once from its place there.
  void InstallAndRunFromRoot(const std::string& root) {
    Testing::ProductRecord record;
    ASSERT_NO_FATAL_FAILURE(InstallInRoot(root, true, record));
    ASSERT_TRUE(InstallPermissions::RecordInstallRoot(root).Succeeded());
    Paths::Folders atFirst = folders_;
    atFirst.applicationRoot = root + "/Vell Client";
    FollowMovedInstall(atFirst);
  }

  // The shared group of the tests where another account renames folders.
  static constexpr gid_t kGroup = 48620;

  // The product folder and a private folder of `account`'s beside it (returned: 0700,
  // holding notes and a save) are the account's; the install root and the folder that
  // holds both are the shared group's to write.
  std::string ShareInstallWithTheGroup(uid_t account) {
    const std::string mine = Path("Games/Vell Games/Mine");
    WriteFile(mine + "/notes.txt", "mine");
    WriteFile(mine + "/saves/slot1.sav", "a save");
    EXPECT_EQ(::chmod(mine.c_str(), 0700), 0);
    for (const std::string& owned : {Game(), mine}) ChownTree(owned, account);
    EXPECT_TRUE(Testing::OpenToEveryAccount(scratch_.Path().string()));
    for (const std::string& shared : {Path("Games"), Path("Games/Vell Games")}) {
      EXPECT_EQ(::chown(shared.c_str(), 0, kGroup), 0);
      EXPECT_EQ(::chmod(shared.c_str(), 02770), 0);
    }
    return mine;
  }

  // The data root and the product's metadata folder are the shared group's to write, the
  // metadata folder's files are `account`'s, and so is a private folder (returned: 0700,
  // holding notes) in the data root.
  std::string ShareDataRootWithTheGroup(uid_t account) {
    const std::string mine = Metadata("Private");
    WriteFile(mine + "/notes.txt", "private");
    EXPECT_EQ(::chmod(mine.c_str(), 0700), 0);
    for (const std::string& owned : {Metadata("gallant_reach.live"), mine}) ChownTree(owned, account);
    EXPECT_EQ(::chmod(Metadata("gallant_reach.live").c_str(), 02770), 0);
    EXPECT_EQ(::chown(folders_.dataRoot.c_str(), 0, kGroup), 0);
    EXPECT_EQ(::chmod(folders_.dataRoot.c_str(), 02770), 0);
    return mine;
  }

  static void ChownTree(const std::string& folder, uid_t account) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
      EXPECT_EQ(::lchown(entry.path().c_str(), account, kGroup), 0);
    }
    EXPECT_EQ(::chown(folder.c_str(), account, kGroup), 0);
  }

  // Uninstalls the game in a child as `account` of `group`; the failure's message, empty on
  // success.
  std::string UninstallInChild(uid_t account, gid_t group) {
    const std::string said = Path("said.txt");
    EXPECT_EQ(Testing::RunAsAccount(account, group,
                                    [&] {
                                      auto result = Uninstall();
                                      WriteWholeFile(said, result.Failed() ? result.GetFailure().GetMessage() : "");
                                      return 0;
                                    }),
              0);
    return ReadWholeFile(said);
  }

  // Uninstalls the game as root or, in a child, as `account` of the group; the failure's
  // message, empty on success. `log` sees the lines of whichever process ran it, and
  // `seen` (when given) learns which of `texts` it logged.
  std::string UninstallAs(bool asRoot, uid_t account, Testing::LogLines& log,
                          const std::vector<std::string>& texts = {}, std::vector<bool>* seen = nullptr) {
    if (asRoot) {
      auto result = Uninstall();
      if (seen != nullptr) {
        seen->clear();
        for (const std::string& text : texts) seen->push_back(log.Contains(text));
      }
      return result.Failed() ? result.GetFailure().GetMessage() : "";
    }
    const std::string said = Path("said.txt");
    const std::string logged = Path("logged.txt");
    const int ran = Testing::RunAsAccount(account, kGroup, [&] {
      auto result = Uninstall();
      WriteWholeFile(said, result.Failed() ? result.GetFailure().GetMessage() : "");
      std::string found;
      for (const std::string& text : texts) found += log.Contains(text) ? 'y' : 'n';
      WriteWholeFile(logged, found);
      return 0;
    });
    EXPECT_EQ(ran, 0);
    if (seen != nullptr) {
      seen->clear();
      for (const char found : ReadWholeFile(logged)) seen->push_back(found == 'y');
    }
    return ReadWholeFile(said);
  }

  Testing::ScratchFolder scratch_;
  Testing::UninstallPlaces places_;
  Testing::ScopedEnvironmentVariable home_;
  Paths::Folders folders_;
};

TEST_F(ProductUninstallTest, RemovesTheProductWithWhatWasRecordedAboutItAndNothingElse) {
  RecordGame();
  ASSERT_NO_FATAL_FAILURE(RecordProductFolder(Game()));
  // A second product of the maker stays, and so does the user data while it is there.
  InstallFiles(Path("Games/Other"));
  Testing::ProductRecord other;
  other.product = "other";
  other.folder = Path("Games/Other");
  other.root = Path("Games");
  other.shortcut = "Other";
  Testing::RecordProduct(folders_, other);
  WriteFile(Path("local/Vell Games/Gallant Reach Data/save.dat"), "save");
  WriteGlobalSettings({Path("local/Vell Games/Gallant Reach Data")});
  // Members for the product folder in another letter case go too; one for a folder whose
  // name merely begins like it stays.
  {
    BindingProperty registry = InstallsRegistry();
    registry["associated_client"][Path("GAMES/vell games/Gallant Reach/")] = "client";
    registry["associated_client"][Game() + " 2/"] = "client";
    ASSERT_TRUE(Json::SaveFile(*GetInstallsRegistryPath(std::nullopt), registry, nullptr, "\r\n").Succeeded());
  }
  // A lock file that nobody holds is no running product.
  WriteFile(Metadata("gallant_reach.live/gallant_reach.live.lockfile"), "");

  std::vector<std::pair<double, uint64_t>> reports;
  ASSERT_TRUE(Uninstall("gallant_reach", "live", [&](double percent, uint64_t total, uint64_t handled) {
                EXPECT_LE(handled, total);
                reports.emplace_back(percent, handled);
              }).Succeeded());

  EXPECT_FALSE(Exists(Game()));
  EXPECT_FALSE(Exists(Path("Games/Vell Games"))) << "emptied parents go";
  EXPECT_TRUE(fs::is_directory(Path("Games"))) << "the install root stays";
  EXPECT_TRUE(fs::exists(Path("Games/Other/game.bin")));
  EXPECT_EQ(ReadWholeFile(Path("outside/keep.txt")), "keep");
  EXPECT_FALSE(Exists(Metadata("gallant_reach.live")));
  EXPECT_TRUE(Exists(Metadata("other.live")));
  std::vector<std::string> shortcuts = places_.Shortcuts();
  std::sort(shortcuts.begin(), shortcuts.end());
  EXPECT_EQ(shortcuts, (std::vector<std::string>{"Other.desktop", "Other.desktop"}));
  EXPECT_FALSE(KeyExists(UninstallRegistry::RootKey::CurrentUser,
                         UninstallRegistry::ProductKeyPath("gallant_reach", "live")));
  EXPECT_TRUE(KeyExists(UninstallRegistry::RootKey::CurrentUser, UninstallRegistry::ProductKeyPath("other", "live")));
  EXPECT_FALSE(KeyExists(UninstallRegistry::RootKey::LocalMachine, GameUninstallKey("gallant_reach.live")));
  const BindingProperty registry = InstallsRegistry();
  const BindingProperty& associated = registry.Find("associated_client");
  std::vector<std::string> members;
  for (auto member = associated.MembersBegin(); member != associated.MembersEnd(); ++member) {
    members.push_back(member->Name());
  }
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{Path("Games/Other/"), Game() + " 2/"}));
  EXPECT_TRUE(fs::exists(Path("local/Vell Games/Gallant Reach Data/save.dat")));

  ASSERT_FALSE(reports.empty());
  EXPECT_DOUBLE_EQ(reports.back().first, 100.0);
  for (size_t i = 0; i < reports.size(); ++i) EXPECT_EQ(reports[i].second, i + 1);
}

// The global settings lie in the client's metadata folder, which every user may modify:
// what they list goes only below the maker's folder in this account's own application
// data, never the folders of the client, the program, the install or another account.
TEST_F(ProductUninstallTest, TheLastProductTakesOnlyUserDataBelowThisAccountsOwnFolder) {
  // The client lives below the install root, as an installed one does.
  folders_.applicationRoot = Path("Games/Vell Games/Vell Client");
  WriteFile(folders_.applicationRoot + "/VellClientServices", "client");
  RecordGame();
  RecordOther("theirs", Path("Games/Theirs"), Recorded::kByAnotherAccount);
  const std::string mine = Path("local/Vell Games");
  fs::create_directories(mine);
  fs::create_directory_symlink(Path("outside"), mine + "/Linked");

  ExpectUserDataRemoval({
      {mine + "/Gallant Reach Data", true},
      {folders_.userDataRoot + "/Cache", true},
      {folders_.applicationRoot, false},
      {folders_.dataRoot, false},
      {Path("Games/Theirs"), false},
      {Path("common/Vell Games/Shared"), false},
      {folders_.userDataRoot, false},
      {mine, false},
      {mine + "/Linked", false},
      {mine + "/../../outside", false},
      {"/", false},
      {Path("home"), false},
      {"relative/data", false},
  });
  EXPECT_EQ(ReadWholeFile(folders_.applicationRoot + "/VellClientServices"), "client");
  EXPECT_TRUE(fs::exists(Path("Games/Theirs/data/deep/level2.dat")));
  EXPECT_TRUE(Exists(Metadata("theirs.live/theirs.live.product_settings.yaml")));
}

// Where the common data folder cannot be written, the metadata lies in this account's own
// folder too, and the user may have installed there: the user data beside them goes,
// they stay.
TEST_F(ProductUninstallTest, UserDataInThisAccountsFolderGoesOnlyWhereNothingThatMustStayIs) {
  const std::string mine = Path("local/Vell Games");
  folders_.dataRoot = mine + "/Metadata";
  folders_.installRoot = mine + "/Games";
  folders_.defaultInstallRoot = folders_.installRoot;
  folders_.applicationRoot = mine + "/Games/Vell Client";
  folders_.updateRoot = folders_.dataRoot + "/Vell Client/Update";
  folders_.logRoot = mine + "/Logs/Vell Client";
  WriteFile(folders_.applicationRoot + "/VellClientServices", "client");
  InstallFiles(mine + "/Games/Gallant Reach");
  Testing::ProductRecord game;
  game.folder = mine + "/Games/Gallant Reach";
  game.root = mine + "/Games";
  Testing::RecordProduct(folders_, game);
  RecordOther("keyless", mine + "/Games/Keyless", Recorded::kWithoutKey, mine + "/Games");
  // A product outside the install roots, recorded through a link to this account's folder.
  RecordOther("linked", mine + "/Chosen/Linked", Recorded::kWithoutKey);
  fs::create_directory_symlink(mine, Path("MineLink"));
  Rerecord("linked", Path("MineLink/Chosen/Linked"), Path("MineLink/Chosen"));

  ExpectUserDataRemoval({
      {mine + "/Gallant Reach Data", true},
      {folders_.userDataRoot + "/Cache", true},
      {mine + "/Games", false},
      {folders_.applicationRoot, false},
      {folders_.applicationRoot + "/Cache", false},
      {mine + "/Games/Keyless", false},
      {folders_.dataRoot, false},
      {folders_.dataRoot + "/keyless.live", false},
      {folders_.updateRoot, false},
      {folders_.userDataRoot, false},
      {mine + "/Logs", false},
      {mine + "/Chosen/Linked", false},
  });
  EXPECT_FALSE(Exists(mine + "/Games/Gallant Reach"));
  EXPECT_EQ(ReadWholeFile(folders_.applicationRoot + "/VellClientServices"), "client");
  EXPECT_TRUE(fs::exists(mine + "/Games/Keyless/data/deep/level2.dat"));
  EXPECT_TRUE(fs::exists(mine + "/Chosen/Linked/data/deep/level2.dat"));
  EXPECT_TRUE(Exists(folders_.dataRoot + "/keyless.live/keyless.live.product_settings.yaml"));
}

TEST_F(ProductUninstallTest, RefusalsComeBeforeAnythingIsRemoved) {
  RecordGame();
  const std::string lockFile = Metadata("gallant_reach.live/gallant_reach.live.lockfile");
  auto settings = [](const std::string& root, const std::string& folder) {
    BindingProperty tree;
    tree["product_install_root"] = root;
    tree["product_install_full_path"] = folder;
    return tree;
  };
  struct Case {
    const char* name;
    std::string product, patchline;
    std::function<void()> prepare;
    std::optional<BindingProperty> settings;
    int32_t code;
    std::string message;
  };
  const std::string notFound = "Error uninstalling: could not find product install root or product install path";
  std::unique_ptr<FileLock> held;
  const std::vector<Case> cases = {
      {"running", "gallant_reach", "live", [&] { held = FileLockAtPath::LockExclusive(lockFile.c_str()); }, std::nullopt,
       kProductIsRunningCode, "Cannot uninstall because the product is still running"},
      {"empty product id", "", "live", nullptr, std::nullopt, kCouldNotFindProductCode, notFound},
      {"climbing product id", "..", "live", nullptr, std::nullopt, kCouldNotFindProductCode, notFound},
      {"patchline with a separator", "gallant_reach", "../live", nullptr, std::nullopt, kCouldNotFindProductCode,
       notFound},
      {"nothing recorded", "unknown", "live", nullptr, std::nullopt, kCouldNotFindProductCode, notFound},
      {"root of the file system", "gallant_reach", "live", nullptr, settings("/", Path("home")), 0,
       "Error uninstalling"},
      {"folder beside its root", "gallant_reach", "live", nullptr, settings(Path("Games"), Path("Games2/x")), 0,
       "Error uninstalling"},
      {"folder climbing out", "gallant_reach", "live", nullptr, settings(Path("Games"), Path("Games/../outside")), 0,
       "Error uninstalling"},
      {"relative folder", "gallant_reach", "live", nullptr, settings("Games", "Games/Vell Games/Gallant Reach"), 0,
       "Error uninstalling"},
      {"link on the way", "gallant_reach", "live",
       [&] {
         fs::create_directories(Path("Links"));
         fs::create_directory_symlink(Path("outside"), Path("Links/Vell Games"));
       },
       settings(Path("Links"), Path("Links/Vell Games")), 0, "Error uninstalling"},
  };
  const std::vector<std::string> shortcuts = places_.Shortcuts();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.prepare) test.prepare();
    auto result = Uninstall(test.product, test.patchline, {}, test.settings ? &*test.settings : nullptr);
    ASSERT_TRUE(result.Failed());
    EXPECT_EQ(result.GetFailure().GetCode(), test.code);
    EXPECT_EQ(std::string(result.GetFailure().GetMessage()).rfind(test.message, 0), 0u)
        << result.GetFailure().GetMessage();
    held.reset();

    EXPECT_TRUE(fs::exists(Game() + "/data/deep/level2.dat"));
    EXPECT_EQ(ReadWholeFile(Path("outside/keep.txt")), "keep");
    EXPECT_TRUE(Exists(Metadata("gallant_reach.live/gallant_reach.live.product_settings.yaml")));
    EXPECT_EQ(places_.Shortcuts(), shortcuts);
    EXPECT_TRUE(KeyExists(UninstallRegistry::RootKey::CurrentUser,
                          UninstallRegistry::ProductKeyPath("gallant_reach", "live")));
    EXPECT_EQ(InstallsRegistry().Find("associated_client").Size(), 1u);
    std::vector<std::string> metadata;
    for (const auto& entry : fs::directory_iterator(folders_.dataRoot)) {
      if (entry.is_directory()) metadata.push_back(entry.path().filename());
    }
    EXPECT_EQ(metadata, std::vector<std::string>{"gallant_reach.live"}) << "nothing named from a refused id";
  }
}

// A member of the shared group renames the product's folder away while the uninstall
// removes it, and puts a folder of this account's at its name: that folder keeps all it
// holds, and the uninstall, whose product folder was not removed, fails saying so rather
// than reporting success, and keeps the product's records (its metadata folder and its
// uninstall key), since the product's files remain wherever the folder went.
TEST_F(ProductUninstallTest, AProductFolderSwappedDuringItsRemovalIsLeftAndTheUninstallSaysSo) {
  RecordGame();
  ASSERT_NO_FATAL_FAILURE(RecordProductFolder(Game()));
  WriteFile(Path("mine/saves/a.sav"), "a save");
  bool swapped = false;
  auto result = Uninstall("gallant_reach", "live", [&](double, uint64_t, uint64_t) {
    if (swapped) return;
    swapped = true;
    fs::rename(Game(), Path("renamed away"));
    fs::rename(Path("mine"), Game());
  });

  ASSERT_TRUE(swapped);
  ASSERT_TRUE(result.Failed());
  const std::string message = result.GetFailure().GetMessage();
  EXPECT_EQ(message.rfind("Error uninstalling", 0), 0u) << message;
  EXPECT_NE(message.find("Not removing " + Game() + ": it is not what was listed for removal"), std::string::npos)
      << message;
  EXPECT_EQ(ReadWholeFile(Game() + "/saves/a.sav"), "a save");
  EXPECT_TRUE(Exists(Metadata("gallant_reach.live/gallant_reach.live.product_settings.yaml")));
  EXPECT_TRUE(KeyExists(UninstallRegistry::RootKey::CurrentUser,
                        UninstallRegistry::ProductKeyPath("gallant_reach", "live")));
}

// The product settings file lies in a folder every user may modify. Whatever folder and
// root it is made to name, the uninstall removes only the product's own folder.
TEST_F(ProductUninstallTest, HostileSettingsRemoveNothingAndTheOrdinaryUninstallStillWorks) {
  // The client lives below the install root, as an installed one does.
  folders_.applicationRoot = Path("Games/Vell Games/Vell Client");
  WriteFile(folders_.applicationRoot + "/VellClientServices", "client");
  RecordGame();
  RecordOther("other", Path("Games/Other"), Recorded::kWithKey);
  // Other products are recorded by their settings files whether or not this account has
  // their uninstall keys.
  RecordOther("keyless", Path("Games/Keyless"), Recorded::kWithoutKey);
  RecordOther("theirs", Path("Games/Theirs"), Recorded::kByAnotherAccount);
  // A product recorded through a link to the install root is in the root all the same.
  RecordOther("linked", Path("Games/Linked"), Recorded::kWithoutKey);
  fs::create_directory_symlink(Path("Games"), Path("GamesLink"));
  Rerecord("linked", Path("GamesLink/Linked"), Path("GamesLink"));
  WriteFile(Path("canary/keep.txt"), "keep");

  const std::string settingsPath = Metadata("gallant_reach.live/gallant_reach.live.product_settings.yaml");
  const std::string recorded = ReadWholeFile(settingsPath);
  const std::string registryPath = *GetInstallsRegistryPath(std::nullopt);
  const std::string registry = ReadWholeFile(registryPath);
  auto name = [&](const std::string& folder, const std::string& root) {
    BindingResult settings = Yaml::Parse(recorded);
    settings["product_install_full_path"] = folder;
    settings["product_install_root"] = root;
    ASSERT_TRUE(Yaml::SaveFile(settingsPath, settings, nullptr, "\r\n", false).Succeeded());
  };
  const std::string client = folders_.applicationRoot;
  struct Case {
    const char* name;
    std::string folder, root;
    std::function<void()> prepare;
    // Without it the product's own key, which names its folder, vouches for nothing.
    bool ownKey = true;
  };
  const std::vector<Case> cases = {
      {"outside every root", Path("canary"), Path("canary"), nullptr},
      {"outside, below a root recorded where every user may write", Path("canary"), Path(""),
       [&] { WriteFile(folders_.dataRoot + "/VellClientInstallRoots.txt", Path("") + "\n"); }},
      {"the client's folder", client, client, nullptr},
      {"the client's folder below the root", client, Path("Games"), nullptr},
      {"in the client's folder", client + "/data", client, nullptr},
      {"the install root", Path("Games"), Path("Games"), nullptr},
      {"a folder holding the install root", Path(""), Path(""), nullptr},
      {"a folder holding the client and the products", Path("Games/Vell Games"), Path("Games"), nullptr},
      {"a root above the install root", Game(), Path(""), nullptr},
      {"another product's folder", Path("Games/Other"), Path("Games"), nullptr},
      {"another product's folder, without this product's key", Path("Games/Other"), Path("Games"), nullptr, false},
      {"a product's folder that has no key", Path("Games/Keyless"), Path("Games"), nullptr, false},
      {"the folder of another account's product", Path("Games/Theirs"), Path("Games"), nullptr, false},
      {"a product's folder recorded through a link to the root", Path("Games/Linked"), Path("Games"), nullptr, false},
      {"a folder the uninstall key does not name", Game() + "/data", Path("Games"), nullptr},
      {"a client folder that the installs registry names", Path("Games/Clients"), Path("Games"),
       [&] {
         WriteFile(Path("Games/Clients/Beta/VellClientServices"), "beta client");
         BindingProperty document = InstallsRegistry();
         document["patchlines"]["beta"] = Path("Games/Clients/Beta/VellClientServices");
         ASSERT_TRUE(Json::SaveFile(registryPath, document, nullptr, "\r\n").Succeeded());
       }},
      // Without a key only the registry can tell: it names the client by another path.
      {"a client folder that the installs registry names through a link to the root", Path("Games/Clients"),
       Path("Games"),
       [&] {
         WriteFile(Path("Games/Clients/Linked/VellClientServices"), "linked client");
         BindingProperty document = InstallsRegistry();
         document["patchlines"]["beta"] = Path("GamesLink/Clients/Linked/VellClientServices");
         ASSERT_TRUE(Json::SaveFile(registryPath, document, nullptr, "\r\n").Succeeded());
       },
       false},
  };
  const std::vector<std::string> shortcuts = places_.Shortcuts();
  const std::string ownKey = UninstallRegistry::ProductKeyPath("gallant_reach", "live");
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.prepare) test.prepare();
    if (!test.ownKey) {
      ASSERT_TRUE(UninstallRegistry::DeleteKey(UninstallRegistry::RootKey::CurrentUser, ownKey).Succeeded());
    }
    name(test.folder, test.root);
    auto result = Uninstall();
    ASSERT_TRUE(result.Failed());
    EXPECT_EQ(result.GetFailure().GetCode(), 0);
    EXPECT_EQ(std::string(result.GetFailure().GetMessage()).rfind("Error uninstalling: ", 0), 0u)
        << result.GetFailure().GetMessage();

    EXPECT_EQ(ReadWholeFile(Path("canary/keep.txt")), "keep");
    EXPECT_EQ(ReadWholeFile(Path("outside/keep.txt")), "keep");
    EXPECT_EQ(ReadWholeFile(client + "/VellClientServices"), "client");
    for (const char* product : {"Other", "Keyless", "Theirs", "Linked"}) {
      EXPECT_TRUE(fs::exists(Path("Games/") + product + "/data/deep/level2.dat")) << product;
    }
    EXPECT_TRUE(fs::exists(Game() + "/data/deep/level2.dat"));
    EXPECT_EQ(places_.Shortcuts(), shortcuts);
    EXPECT_EQ(InstallsRegistry().Find("associated_client").Size(), 5u);
    if (!test.ownKey) {
      auto key = UninstallRegistry::OpenOrCreateKey(UninstallRegistry::RootKey::CurrentUser, ownKey);
      ASSERT_TRUE(key.Succeeded());
      ASSERT_TRUE(UninstallRegistry::SetValue(*key, UninstallRegistry::kInstallLocation, Game()).Succeeded());
    }
    EXPECT_TRUE(KeyExists(UninstallRegistry::RootKey::CurrentUser, ownKey));
  }

  WriteWholeFile(settingsPath, recorded);
  WriteWholeFile(registryPath, registry);
  ASSERT_TRUE(Uninstall().Succeeded());
  EXPECT_FALSE(Exists(Game()));
  EXPECT_EQ(ReadWholeFile(client + "/VellClientServices"), "client");
  for (const char* product : {"Other", "Keyless", "Theirs", "Linked"}) {
    EXPECT_TRUE(fs::exists(Path("Games/") + product + "/data/deep/level2.dat")) << product;
  }
  EXPECT_EQ(InstallsRegistry().Find("associated_client").Size(), 4u);
}

// A root the user chose in the installer counts as long as it is recorded in the key
// store only the installing account can write.
TEST_F(ProductUninstallTest, AChosenInstallRootCountsOnlyFromAStoreNobodyElseCanWrite) {
  const std::string chosen = Path("Chosen/Gallant Reach");
  InstallFiles(chosen);
  Testing::ProductRecord record;
  record.folder = chosen;
  record.root = Path("Chosen");
  Testing::RecordProduct(folders_, record);
  const std::string store = Path(Permissions::IsElevated() ? "registry/machine" : "registry/user");

  fs::permissions(store, fs::perms(0666));
  auto refused = Uninstall();
  ASSERT_TRUE(refused.Failed());
  EXPECT_NE(std::string(refused.GetFailure().GetMessage()).find("it lies outside the install folders"),
            std::string::npos)
      << refused.GetFailure().GetMessage();
  EXPECT_TRUE(fs::exists(chosen + "/data/deep/level2.dat"));

  fs::permissions(store, fs::perms(0644));
  ASSERT_TRUE(Uninstall().Succeeded());
  EXPECT_FALSE(Exists(chosen));
  EXPECT_TRUE(fs::is_directory(Path("Chosen")));
  EXPECT_EQ(ReadWholeFile(Path("outside/keep.txt")), "keep");
}

TEST_F(ProductUninstallTest, WithoutASettingsFileTheUninstallKeyNamesTheFolderWhichLosesOnlyWhatItHolds) {
  RecordGame();
  fs::remove(Metadata("gallant_reach.live/gallant_reach.live.product_settings.yaml"));

  ASSERT_TRUE(Uninstall().Succeeded());

  // The folder from the key is its own install root: it stays, empty, and so do the
  // folders above it.
  EXPECT_TRUE(fs::is_directory(Game()));
  EXPECT_TRUE(fs::is_empty(Game()));
  EXPECT_EQ(ReadWholeFile(Path("outside/keep.txt")), "keep");
  EXPECT_FALSE(KeyExists(UninstallRegistry::RootKey::CurrentUser,
                         UninstallRegistry::ProductKeyPath("gallant_reach", "live")));
  // Without the settings only the game's own shortcut is known.
  EXPECT_EQ(places_.Shortcuts(), (std::vector<std::string>{"Gallant Reach Live.desktop", "Gallant Reach Live.desktop"}));
}

TEST_F(ProductUninstallTest, AnUnreadableInstallsRegistryIsLoggedAndLeftAsItWas) {
  RecordGame();
  const std::string registry = *GetInstallsRegistryPath(std::nullopt);
  WriteWholeFile(registry, "{not json");
  Testing::LogLines log;

  ASSERT_TRUE(Uninstall().Succeeded());

  EXPECT_FALSE(Exists(Game()));
  EXPECT_EQ(ReadWholeFile(registry), "{not json");
  EXPECT_TRUE(log.Contains("Unable to deserialize Direct Launch installs file at \"" + registry + "\""));
}

// The installs registry is rewritten in its folder, beside its name, and others may not
// write the new file, whatever mode the old one had; where the folder is a group's, the
// group may (every member's client records its installs there), whoever wrote it last.
TEST_F(ProductUninstallTest, TheRewrittenInstallsRegistryIsWritableByNoOtherAccountButTheFoldersGroup) {
  const std::optional<gid_t> group = Testing::SharedGroup();
  const struct {
    const char* what;
    bool groupsFolder;
    mode_t before;
  } cases[] = {
      {"a file everyone could write", false, 0666},
      {"root's own file in a folder the group shares", true, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.groupsFolder && (!Testing::CanActAsOtherAccounts() || !group)) continue;  // needs root and "users"
    RecordGame();
    const std::string registry = *GetInstallsRegistryPath(std::nullopt);
    {
      BindingProperty document = InstallsRegistry();
      document["associated_client"][Game() + "/"] = "client";
      document["associated_client"][Path("Games/Other/")] = "client";
      ASSERT_TRUE(Json::SaveFile(registry, document, nullptr, "\r\n").Succeeded());
    }
    ASSERT_EQ(::chmod(registry.c_str(), c.before), 0);
    if (c.groupsFolder) {
      const std::string folder = fs::path(registry).parent_path().string();
      ASSERT_EQ(::chown(folder.c_str(), 0, *group), 0);
      ASSERT_EQ(::chmod(folder.c_str(), 02775), 0);
    }

    ASSERT_TRUE(Uninstall().Succeeded());

    struct stat info {};
    ASSERT_EQ(::lstat(registry.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0664u);
    if (c.groupsFolder) {
      EXPECT_EQ(info.st_gid, *group);
    }
    const BindingProperty document = InstallsRegistry();
    EXPECT_FALSE(document.Find("associated_client").Has(Game() + "/"));
    EXPECT_TRUE(document.Find("associated_client").Has(Path("Games/Other/")));
  }
}

// The folders that go once emptied lie between the product folder and the install root
// its settings record, and are reached from the root of this account that the folder was
// checked against, never through the recorded one: a folder on the way swapped for a
// link while the removal runs leads nowhere.
TEST_F(ProductUninstallTest, EmptiedParentsAreReachedFromThisAccountsRootAndNeverThroughALink) {
  const auto record = [&](const std::string& product, const std::string& folder, const std::string& root) {
    InstallFiles(folder);
    Testing::ProductRecord recorded;
    recorded.product = product;
    recorded.folder = folder;
    recorded.root = root;
    recorded.shortcut = product;
    Testing::RecordProduct(folders_, recorded);
  };
  record("gallant_reach", Path("Games/Chosen/A/B/Gallant Reach"), Path("Games/Chosen"));
  record("quiet", Path("Games/Picked/C/Quiet"), Path("Games/Picked"));
  fs::create_directories(Path("outside/trap/A/B"));

  bool swapped = false;
  ASSERT_TRUE(Uninstall("gallant_reach", "live", [&](double, uint64_t, uint64_t) {
                if (swapped || Exists(Path("Games/Chosen/A/B/Gallant Reach"))) return;
                swapped = true;
                fs::rename(Path("Games/Chosen"), Path("Games/Moved"));
                fs::create_directory_symlink(Path("outside/trap"), Path("Games/Chosen"));
              }).Succeeded());
  EXPECT_TRUE(swapped);
  EXPECT_TRUE(fs::is_directory(Path("outside/trap/A/B")));
  EXPECT_TRUE(fs::is_directory(Path("Games/Moved/A/B")));

  // The recorded root stays, emptied or not.
  ASSERT_TRUE(Uninstall("quiet").Succeeded());
  EXPECT_FALSE(Exists(Path("Games/Picked/C")));
  EXPECT_TRUE(fs::is_directory(Path("Games/Picked")));
}

// An administrator may mount the client's folder a second time below the install root:
// it is the client's folder all the same. A product folder holding such a mount loses
// everything else and stays, which the uninstall says, and settings that name one remove
// nothing.
TEST_F(ProductUninstallTest, TheClientsFolderMountedElsewhereIsKept) {
  const std::string client = folders_.applicationRoot;
  WriteFile(client + "/VellClientServices", "client");
  InstallFiles(Game());
  // Without a key, nothing but the folder itself can tell the settings file wrong.
  Testing::ProductRecord record;
  record.folder = Game();
  record.root = Path("Games");
  record.uninstallKey = false;
  Testing::RecordProduct(folders_, record);
  fs::create_directories(Game() + "/client");
  fs::create_directories(Path("Games/Bound"));
  Testing::PrivateMounts mounts;
  if (!mounts.Bind(client, Game() + "/client") || !mounts.Bind(client, Path("Games/Bound"))) {
    GTEST_SKIP() << mounts.Refusal();
  }

  BindingProperty bound;
  bound["product_install_root"] = Path("Games");
  bound["product_install_full_path"] = Path("Games/Bound");
  auto refused = Uninstall("gallant_reach", "live", {}, &bound);
  ASSERT_TRUE(refused.Failed());
  EXPECT_NE(std::string(refused.GetFailure().GetMessage()).find("the client's folder"), std::string::npos)
      << refused.GetFailure().GetMessage();
  EXPECT_EQ(ReadWholeFile(client + "/VellClientServices"), "client");
  EXPECT_TRUE(fs::exists(Game() + "/data/deep/level2.dat"));

  // The product folder, which still holds the mount, stays, and the uninstall says so.
  auto kept = Uninstall();
  ASSERT_TRUE(kept.Failed());
  EXPECT_NE(std::string(kept.GetFailure().GetMessage()).find("Not removing mount point " + Game() + "/client"),
            std::string::npos)
      << kept.GetFailure().GetMessage();
  EXPECT_EQ(ReadWholeFile(client + "/VellClientServices"), "client");
  EXPECT_FALSE(Exists(Game() + "/game.bin"));
  EXPECT_FALSE(Exists(Game() + "/data"));
}

// The product's folder recorded by its install is found again after a new mount of its
// file system has given it another device number (btrfs hands one out at each mount, so
// also at each start of the machine), and goes. Skipped where the machine cannot mount.
TEST_F(ProductUninstallTest, TheRecordedFolderIsRemovedAfterANewMountOfItsFileSystem) {
  Testing::PrivateMounts mounts;
  if (!mounts.Refusal().empty()) GTEST_SKIP() << mounts.Refusal();
  fs::create_directories(Path("Games"));
  Testing::LoopFileSystem btrfs(mounts, Path("games.img"), Path("Games"), 160, Testing::LoopFileSystem::Type::kBtrfs);
  if (!btrfs.Refusal().empty()) GTEST_SKIP() << btrfs.Refusal();
  RecordGame();
  ASSERT_NO_FATAL_FAILURE(RecordProductFolder(Game()));
  bool moved = false;
  ASSERT_TRUE(btrfs.MountAgainElsewhere(Path("Games"), Path("holder"), moved)) << btrfs.Refusal();
  if (!moved) GTEST_SKIP() << "the system gave the file system the same device number again";

  const MaybeType<Failure, void> removed = Uninstall();
  ASSERT_TRUE(removed.Succeeded()) << removed.GetFailure().GetMessage();
  EXPECT_FALSE(Exists(Game()));
  EXPECT_FALSE(Exists(Metadata("gallant_reach.live")));
  EXPECT_EQ(ReadWholeFile(Path("outside/keep.txt")), "keep");
}

// A player moved the install's folder within its btrfs, which then got another device
// number at a new mount (as at each start of the machine). The install root's recorded
// folder names the file system by the identity it keeps on its disk, as the install
// records do, so the client run from the new place still finds the install moved there,
// and the uninstall removes the product where it lies now, with its records. Skipped
// where the machine cannot mount.
TEST_F(ProductUninstallTest, AMovedInstallIsFollowedAfterANewMountOfItsFileSystem) {
  Testing::PrivateMounts mounts;
  if (!mounts.Refusal().empty()) GTEST_SKIP() << mounts.Refusal();
  fs::create_directories(Path("disk"));
  Testing::LoopFileSystem btrfs(mounts, Path("disk.img"), Path("disk"), 160, Testing::LoopFileSystem::Type::kBtrfs);
  if (!btrfs.Refusal().empty()) GTEST_SKIP() << btrfs.Refusal();
  const std::string root = Path("disk/Vell Games");
  const std::string moved = Path("disk/moved/Vell Games");
  ASSERT_NO_FATAL_FAILURE(InstallAndRunFromRoot(root));
  fs::create_directories(Path("disk/moved"));
  fs::rename(root, moved);
  bool renumbered = false;
  ASSERT_TRUE(btrfs.MountAgainElsewhere(Path("disk"), Path("holder"), renumbered)) << btrfs.Refusal();
  if (!renumbered) GTEST_SKIP() << "the system gave the file system the same device number again";

  Paths::Folders movedTo = folders_;
  movedTo.applicationRoot = moved + "/Vell Client";
  FollowMovedInstall(movedTo);
  const MaybeType<Failure, void> removed = UninstallProductInstall("gallant_reach", "live", movedTo.dataRoot, movedTo);
  ASSERT_TRUE(removed.Succeeded()) << removed.GetFailure().GetMessage();
  EXPECT_FALSE(Exists(moved + "/Gallant Reach"));
  EXPECT_FALSE(Exists(Metadata("gallant_reach.live")));
  EXPECT_EQ(ReadWholeFile(moved + "/Vell Client/VellClientServices"), "client") << "the client stays";
  EXPECT_EQ(ReadWholeFile(Path("outside/keep.txt")), "keep");
}

// The install root mounted a second time in this account's data folder is the install
// root all the same: the user data paths may not name it.
TEST_F(ProductUninstallTest, AnInstallRootMountedAmongTheUserDataIsKept) {
  RecordGame();
  const std::string bound = Path("local/Vell Games/Bound");
  fs::create_directories(bound);
  Testing::PrivateMounts mounts;
  if (!mounts.Bind(Path("Games"), bound)) GTEST_SKIP() << mounts.Refusal();

  ExpectUserDataRemoval({
      {Path("local/Vell Games/Gallant Reach Data"), true},
      {bound, false},
  });
  EXPECT_EQ(ReadWholeFile(Path("Games/data.bin")), "data");
}

TEST_F(ProductUninstallTest, EmptiedParentsGoUpToTheRootComparedByComponents) {
  fs::create_directories(Path("Games/Vell Games/Gallant Reach"));
  ASSERT_TRUE(
      RemoveEmptyParentDirectories(Path("Games/Vell Games/Gallant Reach"), Path("Games"), Path("Games")).Succeeded());
  EXPECT_FALSE(Exists(Path("Games/Vell Games")));
  EXPECT_TRUE(fs::is_directory(Path("Games")));

  // A folder already gone is passed; the first that holds anything stops the climb.
  WriteFile(Path("Games/A/keep.txt"), "x");
  fs::create_directories(Path("Games/A/B"));
  ASSERT_TRUE(RemoveEmptyParentDirectories(Path("Games/A/B/C"), Path("Games"), Path("Games")).Succeeded());
  EXPECT_FALSE(Exists(Path("Games/A/B")));
  EXPECT_TRUE(fs::exists(Path("Games/A/keep.txt")));

  // A link on the way is never listed through or entered.
  fs::create_directory_symlink(Path("outside"), Path("Games/Link"));
  fs::create_directories(Path("outside/empty"));
  ASSERT_TRUE(RemoveEmptyParentDirectories(Path("Games/Link/empty"), Path("Games"), Path("Games")).Succeeded());
  EXPECT_TRUE(fs::is_directory(Path("outside/empty")));

  const std::string notChild = "Failed to try to remove parent directories: the path provided is not a child of the root";
  const std::string missing = "Failed to try to remove parent directories: missing path or root parameters";
  fs::create_directories(Path("Games2/x"));
  // Without the folder to reach it from, the recorded root is never walked from.
  fs::create_directories(Path("Games/Empty/Parent"));
  for (const auto& [path, root, trusted, message] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {Path("Games2/x"), Path("Games"), Path("Games"), notChild},
           {Path("x"), "/", "/", notChild},
           {"Games/x", "Games", "Games", notChild},
           {"", Path("Games"), Path("Games"), missing},
           {Path("Games/x"), "", Path("Games"), missing},
           {Path("Games/Empty/Parent"), Path("Games"), "", missing},
       }) {
    auto result = RemoveEmptyParentDirectories(path, root, trusted);
    ASSERT_TRUE(result.Failed()) << path << " " << root << " " << trusted;
    EXPECT_EQ(result.GetFailure().GetMessage(), message);
  }
  EXPECT_TRUE(fs::is_directory(Path("Games2/x")));
  EXPECT_TRUE(fs::is_directory(Path("Games/Empty/Parent")));
}

// The product folder's parent is one a group may write. A member of it renames the product
// folder away and the uninstalling account's private folder, beside it, to the product
// folder's name. The uninstall, by that account or by root, removes only the folder that
// the product's own patch database records: the private folder is left whole with all it
// holds, the uninstall fails naming it, and nothing else is removed. A product installed
// by an earlier version, which has no such record, is treated alike, since anybody of the
// group could have put the folder at its name; one whose record names the folder there
// goes.
struct RenamedIn {
  const char* name;
  bool asRoot;     // else as another account, which installed the product
  bool recorded;   // the product's patch database records its folder
  bool renamed;    // the member renamed the private folder in
  const char* why;  // the failure's reason; null when the product goes
};

void PrintTo(const RenamedIn& c, std::ostream* out) { *out << c.name; }

class ProductUninstallRenamedIn : public ProductUninstallTest, public ::testing::WithParamInterface<RenamedIn> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, ProductUninstallRenamedIn,
    ::testing::Values(
        RenamedIn{"RecordedAsRoot", true, true, false, nullptr},
        RenamedIn{"RecordedAsAnAccount", false, true, false, nullptr},
        RenamedIn{"RecordedRenamedInAsRoot", true, true, true, "is not the product's folder that its install recorded"},
        RenamedIn{"RecordedRenamedInAsAnAccount", false, true, true,
                  "is not the product's folder that its install recorded"},
        RenamedIn{"EarlierVersionRenamedInAsRoot", true, false, true, "no record of the product's install names it"},
        RenamedIn{"EarlierVersionRenamedInAsAnAccount", false, false, true,
                  "no record of the product's install names it"}),
    [](const ::testing::TestParamInfo<RenamedIn>& info) { return std::string(info.param.name); });

TEST_P(ProductUninstallRenamedIn, OnlyTheFolderTheProductsRecordNamesIsRemoved) {
  const RenamedIn& c = GetParam();
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "only root can act as other accounts";
  const uid_t account = c.asRoot ? 0 : Testing::kStrangerId;
  RecordGame();
  if (c.recorded) {
    ASSERT_NO_FATAL_FAILURE(RecordProductFolder(Game()));
    const std::string database = Metadata("gallant_reach.live/gallant_reach.live") + kProductDatabaseSuffix;
    ASSERT_EQ(::chown(database.c_str(), account, kGroup), 0);
  }
  const std::string mine = ShareInstallWithTheGroup(account);
  ASSERT_FALSE(HasFailure());
  const std::string away = Game() + " (moved)";
  if (c.renamed) {
    ASSERT_EQ(Testing::RunAsAccount(Testing::kSecondStrangerId, kGroup,
                                    [&] {
                                      if (::rename(Game().c_str(), away.c_str()) != 0) return 1;
                                      return ::rename(mine.c_str(), Game().c_str()) == 0 ? 0 : 2;
                                    }),
              0);
  }
  const std::string privateFolder = c.renamed ? Game() : mine;

  Testing::LogLines log;
  const std::string message = UninstallAs(c.asRoot, account, log);
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(ReadWholeFile(privateFolder + "/notes.txt"), "mine");
  EXPECT_EQ(ReadWholeFile(privateFolder + "/saves/slot1.sav"), "a save");
  if (c.why == nullptr) {
    EXPECT_EQ(message, "");
    EXPECT_FALSE(Exists(Game()));
    return;
  }
  EXPECT_EQ(message.rfind("Error uninstalling: The folder '" + Game() + "'", 0), 0u) << message;
  EXPECT_NE(message.find(c.why), std::string::npos) << message;
  // Refused before anything was removed: the product, where it went, and its records.
  EXPECT_EQ(ReadWholeFile(away + "/game.bin"), "game");
  EXPECT_TRUE(Exists(Metadata("gallant_reach.live/gallant_reach.live.product_settings.yaml")));
  EXPECT_TRUE(KeyExists(UninstallRegistry::RootKey::CurrentUser,
                        UninstallRegistry::ProductKeyPath("gallant_reach", "live")));
}

// A member of the shared group renames the product's folder away, which leaves the product
// without a folder at its name, and puts folders at the names the uninstall removes: at
// the metadata folder's name before the uninstall (a private folder of the account's from
// the data root; a folder of its own holding a settings file of its own; or a folder of
// the group's from the install root that holds the account's private folder, with the
// account's own settings file moved into it), or at the product folder's name between the
// uninstall's check and its removal (the account's private folder beside it). The
// uninstall, by the account or by root, removes no such folder: the product folder's
// removal is left out once nothing stood at its name, and a metadata folder goes only
// where the product's own database, lying in it, recorded its place: what a folder holds
// proves nothing. Any other is left whole with a line naming it, and the uninstall says
// that it found no product folder rather than that it was successful.
struct ProductGone {
  const char* name;
  bool asRoot;  // else as another account, which installed the product
  enum class AtMetadata { kTheProducts, kPrivate, kMembers, kSharedWithSettings } atMetadata;
  bool privateAtTheProductLater;  // the member renames the private folder in during the uninstall
};

void PrintTo(const ProductGone& c, std::ostream* out) { *out << c.name; }

class ProductUninstallGone : public ProductUninstallTest, public ::testing::WithParamInterface<ProductGone> {};

using AtMetadata = ProductGone::AtMetadata;
INSTANTIATE_TEST_SUITE_P(
    Cases, ProductUninstallGone,
    ::testing::Values(ProductGone{"MetadataAsRoot", true, AtMetadata::kTheProducts, false},
                      ProductGone{"MetadataAsAnAccount", false, AtMetadata::kTheProducts, false},
                      ProductGone{"PrivateAtTheMetadataNameAsRoot", true, AtMetadata::kPrivate, false},
                      ProductGone{"PrivateAtTheMetadataNameAsAnAccount", false, AtMetadata::kPrivate, false},
                      ProductGone{"MembersFolderAtTheMetadataNameAsRoot", true, AtMetadata::kMembers, false},
                      ProductGone{"SharedFolderWithTheSettingsAtTheMetadataNameAsRoot", true,
                                  AtMetadata::kSharedWithSettings, false},
                      ProductGone{"SharedFolderWithTheSettingsAtTheMetadataNameAsAnAccount", false,
                                  AtMetadata::kSharedWithSettings, false},
                      ProductGone{"PrivateAtTheProductNameLaterAsRoot", true, AtMetadata::kTheProducts, true},
                      ProductGone{"PrivateAtTheProductNameLaterAsAnAccount", false, AtMetadata::kTheProducts, true}),
    [](const ::testing::TestParamInfo<ProductGone>& info) { return std::string(info.param.name); });

TEST_P(ProductUninstallGone, OnlyFoldersShownToBeTheProductsAreRemoved) {
  const ProductGone& c = GetParam();
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "only root can act as other accounts";
  const uid_t account = c.asRoot ? 0 : Testing::kStrangerId;
  RecordGame();
  ASSERT_NO_FATAL_FAILURE(RecordProductFolder(Game()));
  const std::string mine = ShareInstallWithTheGroup(account);
  const std::string privateData = ShareDataRootWithTheGroup(account);
  // A folder of the group's in the install root, holding the account's private folder.
  const std::string shared = Path("Games/Vell Games/Shared");
  WriteFile(shared + "/private/notes.txt", "mine");
  WriteFile(shared + "/private/saves/slot1.sav", "a save");
  ChownTree(shared, account);
  for (const std::string& folder : {shared + "/private", shared + "/private/saves"}) {
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  }
  ASSERT_EQ(::chmod(shared.c_str(), 02770), 0);
  ASSERT_FALSE(HasFailure());
  const std::string metadata = Metadata("gallant_reach.live");
  const std::string away = Game() + " (moved)";
  const std::string metadataAway = metadata + " (moved)";
  const std::string settings = "gallant_reach.live.product_settings.yaml";
  ASSERT_EQ(Testing::RunAsAccount(Testing::kSecondStrangerId, kGroup,
                                  [&] {
                                    if (::rename(Game().c_str(), away.c_str()) != 0) return 1;
                                    if (c.atMetadata == AtMetadata::kTheProducts) return 0;
                                    if (::rename(metadata.c_str(), metadataAway.c_str()) != 0) return 2;
                                    switch (c.atMetadata) {
                                      case AtMetadata::kPrivate:
                                        return ::rename(privateData.c_str(), metadata.c_str()) == 0 ? 0 : 3;
                                      case AtMetadata::kSharedWithSettings:
                                        if (::rename(shared.c_str(), metadata.c_str()) != 0) return 4;
                                        return ::rename((metadataAway + "/" + settings).c_str(),
                                                        (metadata + "/" + settings).c_str()) == 0
                                                   ? 0
                                                   : 5;
                                      default:
                                        break;
                                    }
                                    if (::mkdir(metadata.c_str(), 0775) != 0) return 6;
                                    WriteWholeFile(metadata + "/" + settings, "");
                                    return 0;
                                  }),
            0);
  Testing::LogLines log;
  if (c.privateAtTheProductLater) {
    // After the check, before the removal lists what stands at the product folder's name.
    log.WhenLogged("Removing product and metadata files", [&] { fs::rename(mine, Game()); });
  }

  std::vector<bool> seen;
  const std::string message =
      UninstallAs(c.asRoot, account, log,
                  {"Not removing the folder " + metadata + ":", "Product uninstall was successful",
                   "Product uninstall finished for product gallant_reach, patchline live, without the product's "
                   "files: no folder stood at the product folder's name " +
                       Game()},
                  &seen);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(seen.size(), 3u);
  const bool lineSeen = seen[0];

  EXPECT_EQ(message, "");
  EXPECT_FALSE(seen[1]) << "the product's files were not removed";
  EXPECT_TRUE(seen[2]);
  const std::string mineNow = c.privateAtTheProductLater ? Game() : mine;
  EXPECT_EQ(ReadWholeFile(mineNow + "/notes.txt"), "mine");
  EXPECT_EQ(ReadWholeFile(mineNow + "/saves/slot1.sav"), "a save");
  EXPECT_EQ(ReadWholeFile(away + "/game.bin"), "game");
  switch (c.atMetadata) {
    case AtMetadata::kTheProducts:
      EXPECT_FALSE(Exists(metadata));
      EXPECT_EQ(ReadWholeFile(privateData + "/notes.txt"), "private");
      EXPECT_FALSE(lineSeen);
      break;
    case AtMetadata::kPrivate:
      EXPECT_EQ(ReadWholeFile(metadata + "/notes.txt"), "private");
      EXPECT_TRUE(Exists(metadataAway + "/" + settings));
      EXPECT_TRUE(lineSeen);
      break;
    case AtMetadata::kMembers:
      EXPECT_TRUE(Exists(metadata + "/" + settings));
      EXPECT_TRUE(Exists(metadataAway + "/" + settings));
      EXPECT_EQ(ReadWholeFile(privateData + "/notes.txt"), "private");
      EXPECT_TRUE(lineSeen);
      break;
    case AtMetadata::kSharedWithSettings:
      EXPECT_EQ(ReadWholeFile(metadata + "/private/notes.txt"), "mine");
      EXPECT_EQ(ReadWholeFile(metadata + "/private/saves/slot1.sav"), "a save");
      EXPECT_TRUE(Exists(metadata + "/" + settings));
      EXPECT_TRUE(lineSeen);
      break;
  }
  // The key store here is root's: another account cannot remove its key.
  if (c.asRoot) {
    EXPECT_FALSE(KeyExists(UninstallRegistry::RootKey::CurrentUser,
                           UninstallRegistry::ProductKeyPath("gallant_reach", "live")));
  }
}

// Root installed the product in a shared install: the install root, the folder above it and
// the data root are the shared group's ("users"), setgid and group-writable, and the
// product's folders, files and records are root's. A member of the group uninstalls it.
// Where the product's folders are the group's to change, as what is made in such a folder
// inherits, the product goes with its records. Where they are root's alone (as an earlier
// client made them), the member's uninstall fails naming what stays and why, and keeps
// the records that a later uninstall needs: root's then finishes the job. Root's key,
// which the member may not remove, goes with root's uninstall either way.
struct ByAMember {
  const char* name;
  bool foldersShared;  // the product's folders are the group's to change
};

void PrintTo(const ByAMember& c, std::ostream* out) { *out << c.name; }

class ProductUninstallByAMember : public ProductUninstallTest, public ::testing::WithParamInterface<ByAMember> {};

INSTANTIATE_TEST_SUITE_P(Cases, ProductUninstallByAMember,
                         ::testing::Values(ByAMember{"FoldersSharedWithTheGroup", true},
                                           ByAMember{"FoldersRootsAlone", false}),
                         [](const ::testing::TestParamInfo<ByAMember>& info) { return std::string(info.param.name); });

TEST_P(ProductUninstallByAMember, RemovesTheProductOrKeepsWhatRootNeedsToFinish) {
  const ByAMember& c = GetParam();
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "only root can act as other accounts";
  const struct group* users = ::getgrnam("users");
  if (users == nullptr) GTEST_SKIP() << "this machine has no group \"users\"";
  const gid_t group = users->gr_gid;
  RecordGame();
  ASSERT_NO_FATAL_FAILURE(RecordProductFolder(Game()));
  ASSERT_TRUE(Testing::OpenToEveryAccount(scratch_.Path().string()));
  for (const std::string& shared :
       {Path("Games"), Path("Games/Vell Games"), folders_.dataRoot, Metadata("gallant_reach.live")}) {
    ASSERT_EQ(::chown(shared.c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
  }
  for (const std::string& folder : {Game(), Game() + "/data", Game() + "/data/deep"}) {
    ASSERT_EQ(::chown(folder.c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.foldersShared ? 02775 : 02755), 0);
  }
  const std::string settings = Metadata("gallant_reach.live/gallant_reach.live.product_settings.yaml");
  const std::string database = Metadata("gallant_reach.live/gallant_reach.live") + kProductDatabaseSuffix;
  const std::string key = UninstallRegistry::ProductKeyPath("gallant_reach", "live");

  const std::string message = UninstallInChild(Testing::kStrangerId, group);
  if (c.foldersShared) {
    EXPECT_EQ(message, "");
    EXPECT_FALSE(Exists(Game()));
    EXPECT_FALSE(Exists(Metadata("gallant_reach.live")));
  } else {
    EXPECT_EQ(message.rfind("Error uninstalling: the product folder " + Game() + " stays", 0), 0u) << message;
    EXPECT_NE(message.find("Permission denied"), std::string::npos) << message;
    EXPECT_EQ(ReadWholeFile(Game() + "/game.bin"), "game");
    EXPECT_TRUE(Exists(settings));
    EXPECT_TRUE(Exists(database));
  }
  EXPECT_TRUE(KeyExists(UninstallRegistry::RootKey::CurrentUser, key)) << "root's own key";

  ASSERT_TRUE(Uninstall().Succeeded());
  EXPECT_FALSE(Exists(Game()));
  EXPECT_FALSE(Exists(Metadata("gallant_reach.live")));
  EXPECT_FALSE(KeyExists(UninstallRegistry::RootKey::CurrentUser, key));
  EXPECT_EQ(ReadWholeFile(Path("outside/keep.txt")), "keep");
  EXPECT_EQ(ReadWholeFile(Path("home/notes.txt")), "mine");
}

// Root uninstalls a product of a shared install in which a folder stands that the group
// may not write (root's 2755, as the umask 022 makes one without a default access list):
// any member could have put it there, so root does not remove it, and the uninstall keeps
// the product's records and says what settles it. Done as it says, root's next uninstall
// takes the product with its records.
TEST_F(ProductUninstallTest, WhatStaysForTheGroupIsSettledAsTheFailureSays) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "giving folders to a group needs root";
  const std::optional<gid_t> group = Testing::SharedGroup();
  if (!group) GTEST_SKIP() << "this machine has no group \"users\"";
  RecordGame();
  ASSERT_NO_FATAL_FAILURE(RecordProductFolder(Game()));
  // The product's folders are the group's; its records, root's alone.
  for (const std::string& shared :
       {Path("Games"), Path("Games/Vell Games"), Game(), Game() + "/data", Game() + "/data/deep"}) {
    ASSERT_EQ(::chown(shared.c_str(), 0, *group), 0);
    ASSERT_EQ(::chmod(shared.c_str(), shared == Game() + "/data/deep" ? 02755 : 02775), 0);
  }
  const std::string settings = Metadata("gallant_reach.live/gallant_reach.live.product_settings.yaml");
  const std::string key = UninstallRegistry::ProductKeyPath("gallant_reach", "live");

  auto kept = Uninstall();
  ASSERT_TRUE(kept.Failed());
  const std::string message = kept.GetFailure().GetMessage();
  EXPECT_EQ(ReadWholeFile(Game() + "/data/deep/level2.dat"), "2");
  EXPECT_TRUE(Exists(settings));
  EXPECT_TRUE(KeyExists(UninstallRegistry::RootKey::CurrentUser, key));
  const std::string settle = "chmod -R g+rwX '" + Game() + "'";
  ASSERT_NE(message.find("(" + settle + ")"), std::string::npos) << message;

  ASSERT_EQ(Testing::RunProgram({"/bin/sh", "-c", settle}, 60000), 0);
  auto finished = Uninstall();
  ASSERT_TRUE(finished.Succeeded()) << finished.GetFailure().GetMessage();
  EXPECT_FALSE(Exists(Game()));
  EXPECT_FALSE(Exists(Metadata("gallant_reach.live")));
  EXPECT_FALSE(KeyExists(UninstallRegistry::RootKey::CurrentUser, key));
  EXPECT_EQ(ReadWholeFile(Path("outside/keep.txt")), "keep");
}

// In a shared install whose product folders are the group's, member A keeps a folder that
// member B may not read (0700, with a file of A's) in the product's folder. B's uninstall
// ends naming the folder as one this account may not read, and with advice that settles
// it: done by A as the failure says, B's next uninstall takes the product with its
// records.
TEST_F(ProductUninstallTest, AMembersFolderTheUninstallerMayNotReadIsSettledAsTheFailureSays) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "only root can act as other accounts";
  const std::optional<gid_t> group = Testing::SharedGroup();
  if (!group) GTEST_SKIP() << "this machine has no group \"users\"";
  RecordGame();
  ASSERT_NO_FATAL_FAILURE(RecordProductFolder(Game()));
  ASSERT_TRUE(Testing::OpenToEveryAccount(scratch_.Path().string()));
  for (const std::string& shared : {Path("Games"), Path("Games/Vell Games"), folders_.dataRoot,
                                    Metadata("gallant_reach.live"), Game(), Game() + "/data", Game() + "/data/deep"}) {
    ASSERT_EQ(::chown(shared.c_str(), 0, *group), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
  }
  const std::string mine = Game() + "/mine";
  ASSERT_EQ(Testing::RunAsAccount(Testing::kStrangerId, *group,
                                  [&] {
                                    if (::mkdir(mine.c_str(), 0700) != 0) return 1;
                                    WriteWholeFile(mine + "/notes.txt", "A's own");
                                    return ::chmod(mine.c_str(), 0700);
                                  }),
            0);
  // Whether the case applies: B may not read the folder.
  ASSERT_EQ(Testing::RunAsAccount(Testing::kSecondStrangerId, *group,
                                  [&] { return ::opendir(mine.c_str()) == nullptr && errno == EACCES ? 0 : 1; }),
            0);
  const std::string settings = Metadata("gallant_reach.live/gallant_reach.live.product_settings.yaml");

  const std::string message = UninstallInChild(Testing::kSecondStrangerId, *group);
  // The cause first: the folder, whose it is and that this account may not read it; then
  // what settles it, on that folder, by its owner.
  const passwd* account = ::getpwuid(Testing::kStrangerId);
  const std::string owner = account != nullptr ? account->pw_name : "account " + std::to_string(Testing::kStrangerId);
  const size_t named = message.find(mine + " is " + owner + "'s");
  const size_t said = message.find("(chmod ");
  ASSERT_NE(named, std::string::npos) << message;
  ASSERT_NE(said, std::string::npos) << message;
  EXPECT_LT(named, said) << message;
  EXPECT_NE(message.find("this account may not read it"), std::string::npos) << message;
  EXPECT_NE(message.find("its owner " + owner), std::string::npos) << message;
  EXPECT_TRUE(Exists(settings)) << "the records a later uninstall needs";
  // The advice, as the failure gives it, run by A, who owns the folder.
  const std::string settle = message.substr(said + 1, message.find(')', said) - said - 1);
  EXPECT_NE(settle.find(Text::ShellWord(mine)), std::string::npos) << message;
  (void)Testing::RunAsAccount(Testing::kStrangerId, *group, [&] {
    return static_cast<int>(Testing::RunProgram({"/bin/sh", "-c", settle + " 2>/dev/null"}, 60000));
  });

  const std::string again = UninstallInChild(Testing::kSecondStrangerId, *group);
  EXPECT_EQ(again, "");
  EXPECT_FALSE(Exists(Game()));
  EXPECT_FALSE(Exists(Metadata("gallant_reach.live")));
}

// In a shared install any member's client installs a product and keeps its database, so
// the product's folder and its database are that member's, and the database the group's
// to write too. Another member uninstalls the product: the record proves the folder where
// the accounts who could have written the database may write it themselves, and the
// product goes with its metadata. A folder at the name that they may not write (root's
// alone, put there in its place) is proven by nothing they wrote: it is left whole, and
// the uninstall says why before it removes anything.
struct RecordedByAMember {
  const char* name;
  bool folderTheirs;  // the folder at the product's name is the recording member's, else root's alone
};

void PrintTo(const RecordedByAMember& c, std::ostream* out) { *out << c.name; }

class ProductUninstallRecordedByAMember : public ProductUninstallTest,
                                          public ::testing::WithParamInterface<RecordedByAMember> {};

INSTANTIATE_TEST_SUITE_P(Cases, ProductUninstallRecordedByAMember,
                         ::testing::Values(RecordedByAMember{"FolderOfTheMemberWhoRecordedIt", true},
                                           RecordedByAMember{"FolderTheyMayNotWrite", false}),
                         [](const ::testing::TestParamInfo<RecordedByAMember>& info) {
                           return std::string(info.param.name);
                         });

TEST_P(ProductUninstallRecordedByAMember, AnotherMemberRemovesOnlyAFolderItsRecordProves) {
  const RecordedByAMember& c = GetParam();
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "only root can act as other accounts";
  const std::optional<gid_t> group = Testing::SharedGroup();
  if (!group) GTEST_SKIP() << "this machine has no group \"users\"";
  RecordGame();
  ASSERT_NO_FATAL_FAILURE(RecordProductFolder(Game()));
  ASSERT_TRUE(Testing::OpenToEveryAccount(scratch_.Path().string()));
  for (const std::string& shared :
       {Path("Games"), Path("Games/Vell Games"), folders_.dataRoot, Metadata("gallant_reach.live")}) {
    ASSERT_EQ(::chown(shared.c_str(), 0, *group), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
  }
  // The settings file, which every member writes, and the database the member's client
  // keeps, which the group may write too.
  const std::string settings = Metadata("gallant_reach.live/gallant_reach.live.product_settings.yaml");
  const std::string database = Metadata("gallant_reach.live/gallant_reach.live") + kProductDatabaseSuffix;
  for (const std::string& file : {settings, database}) {
    ASSERT_EQ(::chown(file.c_str(), Testing::kStrangerId, *group), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
  }
  const uid_t owner = c.folderTheirs ? Testing::kStrangerId : 0;
  ASSERT_EQ(::chown(Game().c_str(), owner, *group), 0);
  ASSERT_EQ(::chmod(Game().c_str(), c.folderTheirs ? 02775 : 0755), 0);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(Game())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), owner, *group), 0);
    if (!entry.is_symlink() && entry.is_directory()) {
      ASSERT_EQ(::chmod(entry.path().c_str(), c.folderTheirs ? 02775 : 0755), 0);
    }
  }

  const std::string message = UninstallInChild(Testing::kSecondStrangerId, *group);
  if (c.folderTheirs) {
    EXPECT_EQ(message, "");
    EXPECT_FALSE(Exists(Game()));
    EXPECT_FALSE(Exists(Metadata("gallant_reach.live")));
  } else {
    EXPECT_EQ(message.rfind("Error uninstalling: The folder '" + Game() + "' is left whole: the record of the "
                            "product's install could have been written by accounts that may not write the folder "
                            "themselves",
                            0),
              0u)
        << message;
    EXPECT_EQ(ReadWholeFile(Game() + "/game.bin"), "game");
    EXPECT_TRUE(Exists(settings));
    EXPECT_TRUE(Exists(database));
  }
  EXPECT_EQ(ReadWholeFile(Path("outside/keep.txt")), "keep");
  EXPECT_EQ(ReadWholeFile(Path("home/notes.txt")), "mine");
}

// A player moved the install's folder (the client and the product in it) elsewhere. The
// client run from the new place finds its install moved (the install root recorded in the
// account's key store named that very folder when the client last ran from its old place)
// and its records follow it, so the uninstall removes the product where it lies now, with
// its records, as root and as an account of its own. A product whose own record does not
// prove its folder at the new place keeps its records: its uninstall finds nothing at the
// old place and removes nothing of the moved folder (and says so in its log).
struct MovedInstall {
  const char* name;
  bool asRoot;           // else as another account, whose install it is
  bool productRecorded;  // the product's own patch database records its folder
};

void PrintTo(const MovedInstall& c, std::ostream* out) { *out << c.name; }

class ProductUninstallMoved : public ProductUninstallTest, public ::testing::WithParamInterface<MovedInstall> {};

INSTANTIATE_TEST_SUITE_P(Cases, ProductUninstallMoved,
                         ::testing::Values(MovedInstall{"AsRoot", true, true},
                                           MovedInstall{"AsAnAccount", false, true},
                                           MovedInstall{"ProductWithoutItsRecordAsAnAccount", false, false}),
                         [](const ::testing::TestParamInfo<MovedInstall>& info) {
                           return std::string(info.param.name);
                         });

TEST_P(ProductUninstallMoved, TheRecordsFollowTheInstallAndTheUninstallFindsItThere) {
  const MovedInstall& c = GetParam();
  if (!c.asRoot && !Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "only root can act as other accounts";
  const std::string root = Path("drive/Vell Games");
  const std::string moved = Path("moved/Vell Games");
  Testing::ProductRecord record;
  ASSERT_NO_FATAL_FAILURE(InstallInRoot(root, c.productRecorded, record));
  fs::create_directories(Path("moved"));
  if (!c.asRoot) {
    // The account's own install: what root recorded while setting it up becomes the
    // account's, and the machine's store records nothing.
    fs::remove(Path("registry/machine"));
    ASSERT_TRUE(Testing::OpenToEveryAccount(scratch_.Path().string()));
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(scratch_.Path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), Testing::kStrangerId, Testing::kStrangerId), 0) << entry.path();
    }
  }

  // The client runs from its place, then from the place its install was moved to, and
  // uninstalls the product there.
  Paths::Folders atFirst = folders_;
  atFirst.applicationRoot = root + "/Vell Client";
  Paths::Folders movedTo = folders_;
  movedTo.applicationRoot = moved + "/Vell Client";
  auto body = [&]() -> std::string {
    if (InstallPermissions::RecordInstallRoot(root).Failed()) return "the root was not recorded";
    FollowMovedInstall(atFirst);
    if (::rename(root.c_str(), moved.c_str()) != 0) return "the install was not moved";
    FollowMovedInstall(movedTo);
    auto result = UninstallProductInstall("gallant_reach", "live", movedTo.dataRoot, movedTo);
    return result.Failed() ? result.GetFailure().GetMessage() : "";
  };
  std::string message;
  if (c.asRoot) {
    message = body();
  } else {
    const std::string said = Path("said.txt");
    ASSERT_EQ(Testing::RunAsAccount(Testing::kStrangerId, Testing::kStrangerId,
                                    [&] {
                                      WriteWholeFile(said, body());
                                      return 0;
                                    }),
              0);
    message = ReadWholeFile(said);
  }

  EXPECT_EQ(message, "");
  EXPECT_EQ(ReadWholeFile(moved + "/Vell Client/VellClientServices"), "client") << "the client stays";
  EXPECT_EQ(ReadWholeFile(Path("outside/keep.txt")), "keep");
  if (c.productRecorded) {
    EXPECT_FALSE(Exists(moved + "/Gallant Reach"));
    EXPECT_FALSE(Exists(Metadata("gallant_reach.live")));
    EXPECT_FALSE(KeyExists(UninstallRegistry::RootKey::CurrentUser,
                           UninstallRegistry::ProductKeyPath("gallant_reach", "live")));
  } else {
    // Nothing proved the folder there the product's: it is not removed.
    EXPECT_EQ(ReadWholeFile(moved + "/Gallant Reach/game.bin"), "game");
  }
}

// Another launcher's update writes the client's patch database under the installation's
// update lock, and fails when a reader holds the database meanwhile. A client started then
// leaves that database alone: the records of its moved install follow it only once it
// has the lock.
TEST_F(ProductUninstallTest, AMovedInstallIsFollowedOnlyUnderTheClientsUpdateLock) {
  const std::string root = Path("drive/Vell Games");
  const std::string moved = Path("moved/Vell Games");
  ASSERT_NO_FATAL_FAILURE(InstallAndRunFromRoot(root));
  fs::create_directories(Path("moved"));
  fs::rename(root, moved);
  Paths::Folders movedTo = folders_;
  movedTo.applicationRoot = moved + "/Vell Client";
  const auto recorded = [] {
    std::vector<std::string> paths;
    for (const InstallPermissions::RecordedRoot& at : InstallPermissions::ReadOwnRecordedRoots()) {
      paths.push_back(Paths::Normalize(at.path));
    }
    return paths;
  };
  {
    auto metadata = InstallMetadataFolder::Reach(GetInstallMetadataPaths(movedTo.dataRoot, movedTo.applicationRoot));
    ASSERT_TRUE(metadata.Succeeded()) << metadata.GetFailure().GetMessage();
    const std::shared_ptr<SelfUpdateLock> updating = SelfUpdateLock::TryAcquire(*metadata.GetValue());
    ASSERT_NE(updating, nullptr);
    FollowMovedInstall(movedTo);
    EXPECT_EQ(recorded(), std::vector<std::string>{root});
  }
  FollowMovedInstall(movedTo);
  EXPECT_EQ(recorded(), std::vector<std::string>{moved});
}

}  // namespace
}  // namespace Vell
