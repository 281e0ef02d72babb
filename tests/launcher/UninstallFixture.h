// What the uninstall tests share: the machine's places that a product uninstall touches,
// pointed into a scratch folder, and a product recorded there the way the installer and
// the client record one.
//
// The places are environment variables set for the life of the object, so tests that use
// it must not run threads that read the environment while it is made or destroyed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/Folders.h"
#include "base/Paths.h"
#include "products/Shortcuts.h"
#include "products/UninstallRegistry.h"
#include "binding/Json.h"
#include "binding/BindingTextFileByPath.h"
#include "binding/Yaml.h"
#include "products/InstallPermissions.h"
#include "products/InstallsRegistry.h"
#include "products/ProductSettings.h"
#include "tests/base/TestEnvironment.h"

namespace Vell::Testing {

// The shortcut folders, both key stores and, unless `appData` is false (a launcher
// install sets them itself), the two application-data folders, all below `scratch`.
class UninstallPlaces {
 public:
  explicit UninstallPlaces(const std::filesystem::path& scratch, bool appData = true) : scratch_(scratch) {
    Set("VELL_SHELL_FOLDER_USER_DESKTOP", "desktop");
    Set("VELL_SHELL_FOLDER_COMMON_DESKTOP", "common-desktop");
    Set("VELL_SHELL_FOLDER_USER_PROGRAMS", "menu");
    Set("VELL_SHELL_FOLDER_COMMON_PROGRAMS", "common-menu");
    Set("VELL_REGISTRY_USER_FILE", "registry/user");
    Set("VELL_REGISTRY_MACHINE_FILE", "registry/machine");
    if (appData) {
      Set("VELL_SHELL_FOLDER_LOCAL_APPDATA", "local");
      Set("VELL_SHELL_FOLDER_COMMON_APPDATA", "common");
    }
  }

  // The folder set of a launcher in "<scratch>/Launcher Folder", products going below
  // "<scratch>/Games".
  Paths::Folders Folders() const {
    Paths::Folders folders;
    folders.applicationRoot = Path("Launcher Folder");
    folders.dataRoot = Path("common/Vell Games/Metadata");
    folders.userDataRoot = Path("local/Vell Games/Launcher Folder");
    folders.logRoot = folders.userDataRoot + "/Logs";
    folders.configRoot = folders.userDataRoot + "/Config";
    folders.installRoot = Path("Games");
    folders.defaultInstallRoot = folders.installRoot;
    return folders;
  }

  std::string Path(const std::string& name) const { return (scratch_ / name).string(); }
  // Every shortcut file in the four folders, by name.
  std::vector<std::string> Shortcuts() const {
    std::vector<std::string> names;
    for (const char* folder : {"desktop", "common-desktop", "menu/Vell Games", "common-menu/Vell Games"}) {
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator(scratch_ / folder, error)) {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }

 private:
  void Set(const char* name, const std::string& relative) {
    variables_.push_back(std::make_unique<ScopedEnvironmentVariable>(name, Path(relative)));
  }

  std::filesystem::path scratch_;
  std::vector<std::unique_ptr<ScopedEnvironmentVariable>> variables_;
};

struct ProductRecord {
  std::string product = "gallant_reach";
  std::string patchline = "live";
  std::string folder;                            // the product folder
  std::string root;                              // its install root
  std::string shortcut = "Gallant Reach Live";  // the product's own shortcut
  bool uninstallKey = true;                      // false: recorded without one, as the client may
};

// Records `record` as the installer and the client would: its install root, its product
// settings file (with "shortcut_name" as the ".lnk" name the client writes), its
// shortcut, the game's own shortcut and machine key when it has them, its uninstall key
// with "InstallLocation" unless it has none, and its "associated_client" member in the
// installs registry. Its files are the caller's. A product of another account is recorded
// with VELL_REGISTRY_USER_FILE naming that account's key store.
inline void RecordProduct(const Paths::Folders& folders, const ProductRecord& record) {
  std::filesystem::create_directories(record.root);
  ASSERT_TRUE(InstallPermissions::RecordInstallRoot(record.root).Succeeded());
  ProductInstall install;
  install.product = record.product;
  install.patchline = record.patchline;
  // First the install location, which becomes the root, then the product folder.
  ASSERT_TRUE(WriteProductSettings(BindingProperty(), folders, install, record.root, std::nullopt, true,
                                             true, "en_US")
                  .Succeeded());
  ASSERT_TRUE(WriteProductSettings(BindingProperty(), folders, install, record.root, record.folder, true,
                                             true, "en_US")
                  .Succeeded());
  auto key = ProductInstallKey::Make(record.product, record.patchline);
  ASSERT_TRUE(key.Succeeded());
  const std::string settingsPath = key->SettingsPath(folders.dataRoot);
  BindingResult settings = Yaml::LoadFile(settingsPath);
  ASSERT_TRUE(settings.Succeeded()) << settings.GetError();
  settings["shortcut_name"] = record.shortcut + ".lnk";
  ASSERT_TRUE(Yaml::SaveFile(settingsPath, settings, nullptr, "\r\n", false).Succeeded());

  const std::string client = Paths::Join(folders.applicationRoot, kClientExecutableName);
  ASSERT_TRUE(Shortcuts::Create(record.shortcut, kClientExecutableName, folders.applicationRoot, record.product,
                                record.patchline)
                  .Succeeded());
  if (const char* game = GameShortcutName(key->Name())) {
    ASSERT_TRUE(Shortcuts::Create(Paths::GetStem(game), kClientExecutableName, folders.applicationRoot,
                                  record.product, record.patchline)
                    .Succeeded());
  }
  if (const char* gameKey = GameUninstallKey(key->Name())) {
    ASSERT_TRUE(UninstallRegistry::OpenOrCreateKey(UninstallRegistry::RootKey::LocalMachine, gameKey).Succeeded());
  }
  if (record.uninstallKey) {
    auto uninstallKey = UninstallRegistry::OpenOrCreateKey(
        UninstallRegistry::RootKey::CurrentUser, UninstallRegistry::ProductKeyPath(record.product, record.patchline));
    ASSERT_TRUE(uninstallKey.Succeeded());
    ASSERT_TRUE(
        UninstallRegistry::SetValue(*uninstallKey, UninstallRegistry::kInstallLocation, record.folder).Succeeded());
    ASSERT_TRUE(UninstallRegistry::SetValue(*uninstallKey, "UninstallString",
                                            "\"" + client + "\" --uninstall-product=" + record.product +
                                                " --uninstall-patchline=" + record.patchline)
                    .Succeeded());
  }

  auto registryPath = GetInstallsRegistryPath(std::nullopt);
  ASSERT_TRUE(registryPath.Succeeded());
  BindingProperty registry;
  auto loaded = LoadInstallsRegistry(*registryPath);
  if (loaded.Succeeded() && loaded->has_value()) registry.MoveFrom(**loaded);
  registry["associated_client"][Paths::Normalize(record.folder) + "/"] = client;
  ASSERT_TRUE(Json::SaveFile(*registryPath, registry, nullptr, "\r\n").Succeeded());
}

}  // namespace Vell::Testing
