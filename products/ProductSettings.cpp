/*
 * Names a product install's metadata folder and settings file, reads and edits that YAML file, and
 * rewrites uninstall strings that mention a moved client folder. Ids pass through
 * ProductInstallKey, which checks them and yields a ProductSettingsFile; the read, write and move
 * functions take that. Both writers read the whole tree, change a few members and save it through
 * one open folder descriptor. Uninstall strings are handled in two steps, a plan that only reads
 * and a change that can be applied or undone, so a caller can plan several before it writes.
 */
#include "products/ProductSettings.h"

#include <utility>

#include "base/Mutex.h"
#include "base/Paths.h"
#include "base/ReachFailure.h"
#include "base/SafeNames.h"
#include "base/StringUtils.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileReplace.h"
#include "binding/Yaml.h"
#include "logging/Log.h"
#include "products/InstallPermissions.h"
#include "products/SharedFile.h"

namespace Vell {

namespace {

// The members of a product settings file that say where its product lies.
constexpr char kInstallRootKey[] = "product_install_root";
constexpr char kFullPathKey[] = "product_install_full_path";
constexpr char kShortcutNameKey[] = "shortcut_name";

// A value that gives no text comes out as the empty text, so the fields of a ProductRecord do not
// tell it from a text that is really empty.
std::string TextOf(const BindingProperty& value) {
  const std::string* text = value.GetString(nullptr);
  return text != nullptr ? *text : std::string();
}

// A product settings file is a few hundred bytes; anything far larger was not written by
// an installer and is not read into memory.
constexpr uint64_t kLargestSettingsFile = 1 << 20;

constexpr char kUninstallString[] = "UninstallString";

// The failure of a settings file whose folder cannot be made (or named).
constexpr char kFolderContext[] = "Failed to create directory to save file '{#path}'{#event_subtype!}";
constexpr char kFolderSubtype[] = "install_make_product_settings_folder_fail";
constexpr char kReadContext[] = "Failed to read existing product settings file '{#path}'{#event_subtype!}";
constexpr char kReadSubtype[] = "install_read_existing_product_settings_fail";

// How often the metadata folder's name is tried while something new keeps standing there.
constexpr int kReachAttempts = 8;

Mutex g_hookMutex;
std::function<void()> g_readHook GUARDED_BY(g_hookMutex);

// The hook is copied under the lock and called after the lock is released, so a hook may itself
// set or clear the hook without a deadlock.
void RunReadHook() {
  std::function<void()> hook;
  {
    MutexLock hold(g_hookMutex);
    hook = g_readHook;
  }
  if (hook) hook();
}

// The settings tree of a file's text: a YAML mapping, or an empty file.
MaybeType<Failure, std::optional<BindingProperty>> MappingOnly(MaybeType<Failure, std::optional<BindingProperty>> tree) {
  // A document that is a list or a single scalar is refused, because the writers index the tree by
  // member name. A failed read, a missing file and an empty tree pass through unchanged.
  if (tree.Succeeded() && tree->has_value() && !(*tree)->IsEmpty() && !(*tree)->IsStructure()) {
    return Failure("The file does not hold a YAML mapping");
  }
  return tree;
}

BindingResult ParseYaml(const std::string& text) { return Yaml::Parse(text); }

struct GameRecord {
  const char* name;
  const char* shortcut;
  const char* uninstallKey;
};

// The names have the "<product>.<patchline>" form that ProductInstallKey::Make builds.
constexpr GameRecord kGameRecords[] = {
    {"gallant_reach.live", "Gallant Reach.desktop",
     "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Gallant Reach 1.0"},
    {"gallant_reach.pts", "Gallant Reach (PTS).desktop",
     "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Gallant Reach (PTS) 1.0"},
};

// Compares the whole name with letter case and gives null when no row matches. The pointer refers
// to the constant table, so it stays valid.
const GameRecord* FindGameRecord(const std::string& name) {
  for (const GameRecord& record : kGameRecords) {
    if (name == record.name) return &record;
  }
  return nullptr;
}

}  // namespace

// Each id is checked on its own before the two are joined, because the result becomes both a
// folder name and the start of file names: "gallant_reach" and "live" give "gallant_reach.live".
MaybeType<Failure, ProductInstallKey> ProductInstallKey::Make(const std::string& productId,
                                                              const std::string& patchlineId) {
  if (!IsSafePathComponent(productId) || !IsSafePathComponent(patchlineId)) {
    return Failure("Product id '{product}' or patchline id '{patchline}' cannot name a file", productId,
                   patchlineId);
  }
  return ProductInstallKey(productId + "." + patchlineId);
}

// Takes a name that is already joined and checks it as one component; it is not split, nor
// searched for a patchline part.
MaybeType<Failure, ProductInstallKey> ProductInstallKey::FromName(const std::string& name) {
  if (!IsSafePathComponent(name)) return Failure("'{name}' cannot name a product install", name);
  return ProductInstallKey(name);
}

std::string ProductInstallKey::MetadataFolder(const std::string& dataRoot) const {
  return Paths::Join(dataRoot, name_);
}

std::string ProductInstallKey::SettingsPath(const std::string& dataRoot) const {
  return SettingsFile(dataRoot).path;
}

// For the data root "/data" and the name "gallant_reach.live" the folder is
// "/data/gallant_reach.live", and the file in it is the same name followed by the suffix. The bare
// name is kept beside the full paths because the descriptor-based functions open the folder by
// name below an open data root and use the full paths for messages.
ProductSettingsFile ProductInstallKey::SettingsFile(const std::string& dataRoot) const {
  ProductSettingsFile file;
  file.dataRoot = dataRoot;
  file.folder = MetadataFolder(dataRoot);
  file.path = Paths::Join(file.folder, name_ + kProductSettingsSuffix);
  file.name = name_;
  return file;
}

std::string ProductInstallKey::LockFilePath(const std::string& dataRoot) const {
  return Paths::Join(MetadataFolder(dataRoot), name_ + kLockFileSuffix);
}

MaybeType<Failure, std::optional<BindingProperty>> ReadProductSettings(const ProductSettingsFile& file) {
  return MappingOnly(ReadSharedDocument(file.dataRoot, file.path, kLargestSettingsFile, &ParseYaml));
}

// Reads below a data root the caller already holds open, instead of following file.dataRoot again.
// A missing metadata folder means the same as a missing file, no value; any other error in opening
// it is a failure.
MaybeType<Failure, std::optional<BindingProperty>> ReadProductSettings(int dataRoot, const ProductSettingsFile& file) {
  const Platform::OpenedFolder folder = Platform::OpenFolderIn(dataRoot, file.name);
  if (folder.error == Win32Error::FileNotFound || folder.error == Win32Error::PathNotFound) {
    return std::optional<BindingProperty>();
  }
  if (folder.error != 0) return Failure::FromWin32Error(folder.error, "Failed to open {path}", file.folder);
  return MappingOnly(ReadSharedDocumentIn(folder.folder.Get(), file.name + kProductSettingsSuffix, file.path,
                                          kLargestSettingsFile, &ParseYaml));
}

namespace {

// Keeps three outcomes apart: a failure is passed on, no file gives no value, and a file gives a
// record, even when that file is empty and the record's texts are empty too.
MaybeType<Failure, std::optional<ProductRecord>> RecordOf(MaybeType<Failure, std::optional<BindingProperty>> settings) {
  if (settings.Failed()) return settings.TakeFailure();
  if (!settings->has_value()) return std::optional<ProductRecord>();
  return std::optional<ProductRecord>(ReadProductRecord(**settings));
}

}  // namespace

MaybeType<Failure, std::optional<ProductRecord>> ReadProductRecord(const ProductSettingsFile& file) {
  return RecordOf(ReadProductSettings(file));
}

MaybeType<Failure, std::optional<ProductRecord>> ReadProductRecord(int dataRoot, const ProductSettingsFile& file) {
  return RecordOf(ReadProductSettings(dataRoot, file));
}

// A given product folder decides both paths and installLocation is then ignored:
// "/games/gallant_reach/live" gives that full path and the root "/games/gallant_reach". Without
// one, only the root is known and fullPath stays unset, which WriteProductSettings takes as the
// order to remove the member from the file.
ProductSettingsRecord MakeProductSettingsRecord(const std::string& installLocation,
                                                const std::optional<std::string>& productFolder,
                                                bool createShortcut, bool createUninstallKey) {
  ProductSettingsRecord record;
  if (productFolder.has_value()) {
    record.fullPath = Paths::Normalize(*productFolder);
    record.installRoot = Paths::GetParentPath(*record.fullPath);
  } else {
    record.installRoot = Paths::Normalize(installLocation);
  }
  record.createShortcut = createShortcut;
  record.createUninstallKey = createUninstallKey;
  return record;
}

MaybeType<Failure, ProductSettingsFile> ProductSettingsFileOf(const std::string& dataRoot,
                                                              const ProductInstall& product) {
  MaybeType<Failure, ProductInstallKey> key = ProductInstallKey::Make(product.product, product.patchline);
  if (key.Succeeded()) return key->SettingsFile(dataRoot);
  // The path the ids would have named, for the log only.
  const std::string refused = Paths::Join(dataRoot, product.product + "." + product.patchline);
  return key.TakeFailure().AddContext(kFolderContext, refused, kFolderSubtype);
}

// Opens or makes the data root and keeps it held in a local until the overload below has returned,
// since that one works through its descriptor.
MaybeType<Failure, void> WriteProductSettings(const ProductSettingsFile& file, const ProductSettingsRecord& record,
                                              const BindingProperty& settings, const std::string& currentLocale) {
  const Platform::HeldFolderOrError dataRoot = Platform::HoldOrMakeTrustedFolder(file.dataRoot);
  if (dataRoot.error != 0) {
    return Failure::FromWin32Error(dataRoot.error, "Failed to create {path}", file.dataRoot)
        .AddContext(kFolderContext, file.path, kFolderSubtype);
  }
  return WriteProductSettings(dataRoot.held, file, record, settings, currentLocale);
}

// The order is: reach the metadata folder, clear the file's name, read the tree, edit it in
// memory, save. The settings file's text is written only by the save at the end, so a failure to
// read or parse it leaves that text as it was. `file` must come from a checked ProductInstallKey,
// because file.name is used as a single name below the data root.
MaybeType<Failure, void> WriteProductSettings(const Platform::HeldFolder& dataRoot, const ProductSettingsFile& file,
                                              const ProductSettingsRecord& record, const BindingProperty& settings,
                                              const std::string& currentLocale) {
  // The metadata folder, held from the read to the write: a folder put at its name in
  // between is not where the file goes.
  const Platform::ReachedFolder reached = Platform::ReachFolderIn(dataRoot.folder.Get(), file.name, kReachAttempts);
  // Logged before the outcome is checked, because something may have been moved aside even when
  // the folder was not reached in the end.
  for (const std::string& aside : reached.movedAside) {
    Log::Write(Log::WARN, Log::Channel::DBG, "Moved '%s', which was no folder, out of the way to '%s'",
               file.folder.c_str(), Paths::Join(file.dataRoot, aside).c_str());
  }
  if (reached.outcome != Platform::FolderReach::kOpened) {
    return ReachFailure(reached, file.folder, "the product's settings folder").AddContext(kFolderContext, file.path,
                                                                                  kFolderSubtype);
  }
  // Made in a data root a group shares, the folder is that group's by inheritance; for a
  // product whose install the group may not write it stays this account's, so that the
  // product's records there stay records nobody else could have written.
  if (reached.made && reached.emptyWhenOpened) {
    // Only a folder that this call made and found empty is treated so; one that was there before,
    // or that already has contents, is left with the permissions it has. The install to judge by
    // is the product folder when it is known, otherwise the install root.
    InstallPermissions::KeepMetadataFolderOwn(dataRoot.folder.Get(), file.name, reached.identity,
                                              record.fullPath.value_or(record.installRoot));
  }
  const int folder = reached.folder.folder.Get();
  const std::string fileName = file.name + kProductSettingsSuffix;
  std::string aside;
  // The name is cleared first, so that the read below meets a regular file or none. A non-empty
  // `aside` is the sign that something was moved.
  const uint32_t moved = Platform::MoveAsideUnlessRegularFileIn(folder, fileName, aside);
  if (moved != 0) {
    return Failure::FromWin32Error(moved, "Failed to move {path}, which is no file, out of the way", file.path)
        .AddContext(kReadContext, file.path, kReadSubtype);
  }
  if (!aside.empty()) {
    Log::Write(Log::WARN, Log::Channel::DBG, "Moved '%s', which was no file, out of the way to '%s'",
               file.path.c_str(), Paths::Join(file.folder, aside).c_str());
  }
  MaybeType<Failure, std::optional<BindingProperty>> existing =
      MappingOnly(ReadSharedDocumentIn(folder, fileName, file.path, kLargestSettingsFile, &ParseYaml));
  // A file that cannot be read or parsed stops the write; going on with an empty tree would lose
  // every member it holds.
  if (existing.Failed()) return existing.TakeFailure().AddContext(kReadContext, file.path, kReadSubtype);
  // Placed between the read and the save so that a test can change the folder or the file at just
  // that moment.
  RunReadHook();
  // The file's own tree is edited, so that every member this system does not write stays.
  std::optional<BindingProperty>& read = *existing;
  if (!read.has_value()) read.emplace();
  BindingProperty& tree = *read;

  // With a known product folder the full path is replaced, but an install root already in the file
  // wins: a recorded "/games" stays even when the folder's parent is "/games/gallant_reach".
  // Without a product folder the root is replaced and the full path removed, since an older full
  // path need not lie below the new root.
  if (record.fullPath.has_value()) {
    tree[kFullPathKey] = *record.fullPath;
    if (!tree.Has(kInstallRootKey)) tree[kInstallRootKey] = record.installRoot;
  } else {
    tree[kInstallRootKey] = record.installRoot;
    tree.Remove(kFullPathKey);
  }
  BindingProperty& options = tree["settings"];
  // The locale is written only together with its locale data. Settings without "locale_data" leave
  // both members of the file as they were, while the two shortcut and uninstall-key options below
  // are set on every write.
  if (settings.Has("locale_data")) {
    tree["locale_data"] = settings.Find("locale_data");
    options["locale"] = currentLocale;
  }
  options["create_shortcut"] = record.createShortcut;
  options["create_uninstall_key"] = record.createUninstallKey;

  MaybeType<Failure, void> saved = Yaml::SaveFileIn(folder, fileName, tree, nullptr, "\r\n", false, true);
  if (saved.Failed()) {
    return saved.TakeFailure().AddContext(
        "Failed to write locale_data to product settings file '{#path}'{#event_subtype!}", file.path,
        "install_write_product_settings_file_fail");
  }
  return Ok();
}

// Records a product's new place, on condition that the file still says what the caller read
// earlier. Unlike WriteProductSettings it makes nothing: a missing folder or file is a failure,
// because there is then no record to move.
MaybeType<Failure, void> MoveProductSettings(const Platform::HeldFolder& dataRoot, const ProductSettingsFile& file,
                                            const ProductRecord& recorded, const ProductRecord& moved) {
  const Platform::OpenedFolder opened = Platform::OpenFolderIn(dataRoot.folder.Get(), file.name);
  if (opened.error != 0) return Failure::FromWin32Error(opened.error, "Failed to open {path}", file.folder);
  const int folder = opened.folder.Get();
  const std::string fileName = file.name + kProductSettingsSuffix;
  MaybeType<Failure, std::optional<BindingProperty>> existing =
      MappingOnly(ReadSharedDocumentIn(folder, fileName, file.path, kLargestSettingsFile, &ParseYaml));
  if (existing.Failed()) return existing.TakeFailure().AddContext("Failed to read {path}", file.path);
  if (!existing->has_value()) return Failure("{path} is not there", file.path);
  BindingProperty& tree = **existing;
  // The paths are read again and compared before anything changes. If the caller saw the root "/a"
  // and the file now says "/b", another writer got there first, and the call fails with the file
  // unwritten. The shortcut name takes no part in the comparison.
  const ProductRecord now = ReadProductRecord(tree);
  if (now.fullPath != recorded.fullPath || now.installRoot != recorded.installRoot) {
    return Failure("{path} changed since it was read", file.path);
  }
  // Both texts are written as given, so the caller must fill in both, including one that did not
  // change.
  tree[kFullPathKey] = moved.fullPath;
  tree[kInstallRootKey] = moved.installRoot;
  MaybeType<Failure, void> saved = Yaml::SaveFileIn(folder, fileName, tree, nullptr, "\r\n", false, true);
  if (saved.Failed()) return saved.TakeFailure().AddContext("Failed to write {path}", file.path);
  return Ok();
}

// An empty function clears the hook.
void SetProductSettingsReadHookForTesting(std::function<void()> hook) {
  MutexLock hold(g_hookMutex);
  g_readHook = std::move(hook);
}

// Checks the ids before it touches the disk, so a refused id leaves no folder behind.
MaybeType<Failure, void> WriteProductSettings(const BindingProperty& settings,
                                              const Paths::Folders& folders,
                                              const ProductInstall& product,
                                              const std::string& installLocation,
                                              const std::optional<std::string>& productFolder,
                                              bool createShortcut, bool createUninstallKey,
                                              const std::string& currentLocale) {
  MaybeType<Failure, ProductSettingsFile> file = ProductSettingsFileOf(folders.dataRoot, product);
  if (file.Failed()) return file.TakeFailure();
  return WriteProductSettings(*file, MakeProductSettingsRecord(installLocation, productFolder, createShortcut,
                                                               createUninstallKey),
                              settings, currentLocale);
}

// Null for a name outside the table, so callers must test the result before using it as text.
// GameUninstallKey behaves the same way.
const char* GameShortcutName(const std::string& name) {
  const GameRecord* record = FindGameRecord(name);
  return record != nullptr ? record->shortcut : nullptr;
}

const char* GameUninstallKey(const std::string& name) {
  const GameRecord* record = FindGameRecord(name);
  return record != nullptr ? record->uninstallKey : nullptr;
}

// Plans and applies in one step, for a caller that needs no undo. True means that nothing failed,
// not that something was rewritten: a key with nothing to change also gives true.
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

// Reads only. No value covers several cases alike: the key is not the publisher's, it cannot be
// opened, it has no readable uninstall string, or that string does not mention the old folder. A
// caller can therefore run this over keys of other programs and skip those without a plan.
std::optional<UninstallStringChange> PlanMovedClientUninstallString(UninstallRegistry::RootKey root,
                                                                    const std::string& subKey,
                                                                    const std::string& oldFolder,
                                                                    const std::string& newFolder) {
  // The test for an empty old folder is needed because searching for an empty text succeeds in
  // every string, so each of the publisher's keys would seem to name the folder.
  if (subKey.find(UninstallRegistry::kPublisher) == std::string::npos || oldFolder.empty()) return std::nullopt;
  MaybeType<Failure, UninstallRegistry::Key> key = UninstallRegistry::OpenKey(root, subKey);
  if (key.Failed()) return std::nullopt;
  MaybeType<Failure, std::string> value = UninstallRegistry::GetValue(*key, kUninstallString);
  if (value.Failed() || value->find(oldFolder) == std::string::npos) return std::nullopt;
  // Both texts are kept, so that the change can be reversed without working it out backwards. With
  // "/old/client" moved to "/new/client", "/old/client/VellClientServices --x" becomes
  // "/new/client/VellClientServices --x"; every occurrence is replaced, matched with letter case.
  return UninstallStringChange{root, subKey, *value, Text::ReplaceAll(*value, oldFolder, newFolder)};
}

// Writes one of the two texts stored by the plan and does not look at the key again, so whatever
// was written there since the plan is replaced. Undoing puts back the text the plan read, and is
// not logged here.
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

// Has no failure of its own: a member without text becomes an empty field. MoveProductSettings
// relies on this when it compares records, so a file and a caller's record that both lack the full
// path count as equal.
ProductRecord ReadProductRecord(const BindingProperty& settings) {
  ProductRecord record;
  record.installRoot = TextOf(settings.Find(kInstallRootKey));
  record.fullPath = TextOf(settings.Find(kFullPathKey));
  record.shortcutName = TextOf(settings.Find(kShortcutNameKey));
  return record;
}

}  // namespace Vell
