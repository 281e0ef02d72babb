#include "products/ProductSettings.h"

#include <utility>

#include "base/Paths.h"
#include "base/PosixPatchFileSystem.h"
#include "base/SafeNames.h"
#include "base/StringUtils.h"
#include "binding/Yaml.h"
#include "logging/Log.h"
#include "products/SharedFile.h"

namespace Vell {

namespace {

// The members of a product settings file that say where its product lies.
constexpr char kInstallRootKey[] = "product_install_root";
constexpr char kFullPathKey[] = "product_install_full_path";
constexpr char kShortcutNameKey[] = "shortcut_name";

std::string TextOf(const BindingProperty& value) {
  const std::string* text = value.GetString(nullptr);
  return text != nullptr ? *text : std::string();
}

// A product settings file is a few hundred bytes; anything far larger was not written by
// an installer and is not read into memory.
constexpr uint64_t kLargestSettingsFile = 1 << 20;

constexpr char kUninstallString[] = "UninstallString";

struct GameRecord {
  const char* name;
  const char* shortcut;
  const char* uninstallKey;
};

constexpr GameRecord kGameRecords[] = {
    {"gallant_reach.live", "Gallant Reach.desktop",
     "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Gallant Reach 1.0"},
    {"gallant_reach.pts", "Gallant Reach (PTS).desktop",
     "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Gallant Reach (PTS) 1.0"},
};

const GameRecord* FindGameRecord(const std::string& name) {
  for (const GameRecord& record : kGameRecords) {
    if (name == record.name) return &record;
  }
  return nullptr;
}

Failure UnsafeIds(const std::string& productId, const std::string& patchlineId) {
  return Failure("Product id '{product}' or patchline id '{patchline}' cannot name a file", productId,
                 patchlineId);
}

}  // namespace

MaybeType<Failure, ProductInstallKey> ProductInstallKey::Make(const std::string& productId,
                                                              const std::string& patchlineId) {
  if (!IsSafePathComponent(productId) || !IsSafePathComponent(patchlineId)) {
    return UnsafeIds(productId, patchlineId);
  }
  return ProductInstallKey(productId + "." + patchlineId);
}

MaybeType<Failure, ProductInstallKey> ProductInstallKey::FromName(const std::string& name) {
  if (!IsSafePathComponent(name)) return Failure("'{name}' cannot name a product install", name);
  return ProductInstallKey(name);
}

std::string ProductInstallKey::MetadataFolder(const std::string& dataRoot) const {
  return Paths::Join(dataRoot, name_);
}

std::string ProductInstallKey::SettingsPath(const std::string& dataRoot) const {
  return Paths::Join(MetadataFolder(dataRoot), name_ + kProductSettingsSuffix);
}

std::string ProductInstallKey::LockFilePath(const std::string& dataRoot) const {
  return Paths::Join(MetadataFolder(dataRoot), name_ + kLockFileSuffix);
}

MaybeType<Failure, std::optional<BindingProperty>> ReadProductSettings(const std::string& dataRoot,
                                                                       const ProductInstallKey& key) {
  MaybeType<Failure, std::optional<BindingProperty>> tree =
      ReadSharedDocument(dataRoot, key.SettingsPath(dataRoot), kLargestSettingsFile, &Yaml::Parse);
  if (tree.Succeeded() && tree->has_value() && !(*tree)->IsEmpty() && !(*tree)->IsStructure()) {
    return Failure("The file does not hold a YAML mapping");
  }
  return tree;
}

MaybeType<Failure, void> WriteProductSettings(const BindingProperty& settings,
                                              const Paths::Folders& folders,
                                              const ProductInstall& product,
                                              const std::string& installLocation,
                                              const std::optional<std::string>& productFolder,
                                              bool createShortcut, bool createUninstallKey,
                                              const std::string& currentLocale) {
  constexpr char kFolderContext[] = "Failed to create directory to save file '{#path}'{#event_subtype!}";
  constexpr char kFolderSubtype[] = "install_make_product_settings_folder_fail";
  MaybeType<Failure, ProductInstallKey> key = ProductInstallKey::Make(product.product, product.patchline);
  if (key.Failed()) {
    // The path the ids would have named, for the log only.
    const std::string refused = Paths::Join(folders.dataRoot, product.product + "." + product.patchline);
    return key.TakeFailure().AddContext(kFolderContext, refused, kFolderSubtype);
  }
  const std::string path = key->SettingsPath(folders.dataRoot);

  MaybeType<Failure, std::optional<BindingProperty>> existing = ReadProductSettings(folders.dataRoot, *key);
  if (existing.Failed()) {
    return existing.TakeFailure().AddContext(
        "Failed to read existing product settings file '{#path}'{#event_subtype!}", path,
        "install_read_existing_product_settings_fail");
  }
  BindingProperty tree;
  if (existing->has_value()) {
    tree.MoveFrom(**existing);
  } else {
    PosixPatchFileSystem fileSystem(folders.dataRoot);
    MaybeType<Failure, void> created = fileSystem.CreateDirectories(folders.dataRoot);
    if (created.Succeeded()) created = fileSystem.CreateDirectories(key->MetadataFolder(folders.dataRoot));
    if (created.Failed()) return created.TakeFailure().AddContext(kFolderContext, path, kFolderSubtype);
  }

  if (productFolder.has_value()) {
    const std::string full = Paths::Normalize(*productFolder);
    tree[kFullPathKey] = full;
    if (!tree.Has(kInstallRootKey)) tree[kInstallRootKey] = Paths::GetParentPath(full);
  } else {
    tree[kInstallRootKey] = Paths::Normalize(installLocation);
    tree.Remove(kFullPathKey);
  }
  BindingProperty& options = tree["settings"];
  if (settings.Has("locale_data")) {
    tree["locale_data"] = settings.Find("locale_data");
    options["locale"] = currentLocale;
  }
  options["create_shortcut"] = createShortcut;
  options["create_uninstall_key"] = createUninstallKey;

  MaybeType<Failure, void> saved = Yaml::SaveFile(path, tree, nullptr, "\r\n", false);
  if (saved.Failed()) {
    return saved.TakeFailure().AddContext(
        "Failed to write locale_data to product settings file '{#path}'{#event_subtype!}", path,
        "install_write_product_settings_file_fail");
  }
  return Ok();
}

const char* GameShortcutName(const std::string& name) {
  const GameRecord* record = FindGameRecord(name);
  return record != nullptr ? record->shortcut : nullptr;
}

const char* GameUninstallKey(const std::string& name) {
  const GameRecord* record = FindGameRecord(name);
  return record != nullptr ? record->uninstallKey : nullptr;
}

MaybeType<Failure, bool> UpdateMovedClientUninstallString(UninstallRegistry::RootKey root,
                                                          const std::string& subKey,
                                                          const std::string& oldFolder,
                                                          const std::string& newFolder) {
  std::optional<UninstallStringChange> change = PlanMovedClientUninstallString(root, subKey, oldFolder, newFolder);
  if (!change.has_value()) return true;
  MaybeType<Failure, void> applied = ApplyUninstallStringChange(*change, false);
  if (applied.Failed()) return applied.TakeFailure();
  return true;
}

std::optional<UninstallStringChange> PlanMovedClientUninstallString(UninstallRegistry::RootKey root,
                                                                    const std::string& subKey,
                                                                    const std::string& oldFolder,
                                                                    const std::string& newFolder) {
  if (subKey.find(UninstallRegistry::kPublisher) == std::string::npos || oldFolder.empty()) return std::nullopt;
  MaybeType<Failure, UninstallRegistry::Key> key = UninstallRegistry::OpenKey(root, subKey);
  if (key.Failed()) return std::nullopt;
  MaybeType<Failure, std::string> value = UninstallRegistry::GetValue(*key, kUninstallString);
  if (value.Failed() || value->find(oldFolder) == std::string::npos) return std::nullopt;
  return UninstallStringChange{root, subKey, *value, Text::ReplaceAll(*value, oldFolder, newFolder)};
}

MaybeType<Failure, void> ApplyUninstallStringChange(const UninstallStringChange& change, bool undo) {
  if (!undo) {
    Log::Write(Log::OKAY, Log::Channel::DBG, "Updating reference to moved client in registry key '%s'",
               change.key.c_str());
  }
  MaybeType<Failure, void> written = UninstallRegistry::SetValue(UninstallRegistry::Key{change.root, change.key},
                                                                 kUninstallString, undo ? change.before : change.after);
  if (written.Failed()) return written.TakeFailure().AddContext("Could not update product uninstall key");
  return Ok();
}

ProductRecord ReadProductRecord(const BindingProperty& settings) {
  ProductRecord record;
  record.installRoot = TextOf(settings.Find(kInstallRootKey));
  record.fullPath = TextOf(settings.Find(kFullPathKey));
  record.shortcutName = TextOf(settings.Find(kShortcutNameKey));
  return record;
}

}  // namespace Vell
