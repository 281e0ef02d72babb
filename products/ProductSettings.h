// Product records: where an installed product and its metadata live, the product settings
// file that the installer writes for it, the game product's fixed shortcut and uninstall
// key, and the rewrite of product uninstall keys when the client folder moves.
//
// A product install is named by its product id and patchline id joined with "."
// ("gallant_reach.live"). Under the folder set's dataRoot it has a metadata folder of
// that name holding the product settings file "<name>.product_settings.yaml" and the lock
// file "<name>.lockfile" that a running product holds. Ids come from settings files and
// command lines, so a name is only ever formed through ProductInstallKey, which refuses
// ids that are not single safe path components (an empty id would make the name "." or
// "x.", and "." joined with ".." would climb out of dataRoot). Its folder and settings
// file are formed once (ProductInstallKey::SettingsFile, ProductSettingsFileOf) and
// handed to the reader and the writer as they are.
//
// The product settings file is a YAML mapping written with "\r\n" line ends; this system
// writes "product_install_root", "product_install_full_path", "locale_data" and
// "settings" (locale, create_shortcut, create_uninstall_key) and keeps every other member
// of an existing file. It is written whole to a temporary file beside it and renamed over
// the old one, so a failed write leaves the old file intact. The metadata folders lie in a
// folder that every user of the machine may modify: the writer holds the data root and
// the metadata folder open from the read to the write, reaches them by one name each, and
// moves whatever else stands at their names (a link, a file, a pipe) aside; neither the
// file nor its folder is read or written through a symbolic link.
//
// Functions keep no state; they are called from the install, uninstall and permission
// threads, one call at a time per product.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/Folders.h"
#include "base/MaybeType.h"
#include "base/platform/Folder.h"
#include "binding/BindingProperty.h"
#include "products/UninstallRegistry.h"

namespace Vell {

// The product to install besides the client: the "product_install" section of the
// embedded settings.
struct ProductInstall {
  std::string product;       // product id, e.g. "gallant_reach"
  std::string patchline;     // patchline id, e.g. "live"
  std::string shortcutName;  // the product's display name
  std::string installDir;    // the product's folder name
  BindingProperty regionData;
};

inline constexpr char kProductSettingsSuffix[] = ".product_settings.yaml";

// Where a product settings file says its product lies, and its shortcut: the members
// "product_install_root", "product_install_full_path" and "shortcut_name", each as its
// text, or empty when the file has no such member or a value that is no text. The one
// place that spells those keys is ProductSettings.cpp.
struct ProductRecord {
  std::string installRoot;   // the root the product was installed below
  std::string fullPath;      // the product's own folder
  std::string shortcutName;  // the name of its desktop shortcut
};

// The record of a product settings file's tree (ReadProductSettings).
ProductRecord ReadProductRecord(const BindingProperty& settings);
inline constexpr char kLockFileSuffix[] = ".lockfile";

// The metadata folder of one product install below dataRoot and its settings file,
// formed once from its key (ProductInstallKey::SettingsFile); readers and writers take
// them as they are.
struct ProductSettingsFile {
  std::string dataRoot;
  std::string folder;  // dataRoot/<name>
  std::string path;    // dataRoot/<name>/<name>.product_settings.yaml
  std::string name;    // <name>: the metadata folder's name in dataRoot
};

// The name of one product install, "<product>.<patchline>", and the paths formed from it.
// Only made from ids that passed the safe-name check.
class ProductInstallKey {
 public:
  // Fails with "Product id '{product}' or patchline id '{patchline}' cannot name a file"
  // when either id is not a single safe path component.
  static MaybeType<Failure, ProductInstallKey> Make(const std::string& productId,
                                                    const std::string& patchlineId);
  // A name found as a folder of dataRoot; fails likewise when it is not one safe component.
  static MaybeType<Failure, ProductInstallKey> FromName(const std::string& name);

  const std::string& Name() const { return name_; }
  // dataRoot/<name>
  std::string MetadataFolder(const std::string& dataRoot) const;
  // dataRoot/<name>/<name>.product_settings.yaml
  std::string SettingsPath(const std::string& dataRoot) const;
  // The metadata folder and the settings file together.
  ProductSettingsFile SettingsFile(const std::string& dataRoot) const;
  // dataRoot/<name>/<name>.lockfile
  std::string LockFilePath(const std::string& dataRoot) const;

 private:
  explicit ProductInstallKey(std::string name) : name_(std::move(name)) {}

  std::string name_;
};

// Reads the product settings file `file`: no value when there is no such file, the loaded
// tree (an empty file gives an empty tree), or a failure when it cannot be read, is not a
// YAML mapping, or it or its metadata folder is a symbolic link.
MaybeType<Failure, std::optional<BindingProperty>> ReadProductSettings(const ProductSettingsFile& file);
// The same below the data root held open as `dataRoot` (file.dataRoot names it).
MaybeType<Failure, std::optional<BindingProperty>> ReadProductSettings(int dataRoot, const ProductSettingsFile& file);
// ReadProductSettings, then the record of the tree read (ReadProductRecord).
MaybeType<Failure, std::optional<ProductRecord>> ReadProductRecord(const ProductSettingsFile& file);
MaybeType<Failure, std::optional<ProductRecord>> ReadProductRecord(int dataRoot, const ProductSettingsFile& file);

// What the installer records of a product, in the form it is written: resolved once
// from the screens' choice by MakeProductSettingsRecord.
struct ProductSettingsRecord {
  // With a product folder: its normalised form as "product_install_full_path", and its
  // parent as "product_install_root" when the file has none yet.
  std::optional<std::string> fullPath;
  // Without one: the normalised install location as "product_install_root" (and
  // "product_install_full_path" goes); with one, the parent above.
  std::string installRoot;
  bool createShortcut = false;
  bool createUninstallKey = false;
};
ProductSettingsRecord MakeProductSettingsRecord(const std::string& installLocation,
                                                const std::optional<std::string>& productFolder,
                                                bool createShortcut, bool createUninstallKey);

// The settings file of `product` below `dataRoot`; when its ids cannot name a file, the
// failure "Failed to create directory to save file '<dataRoot>/<product>.<patchline>'"
// with the subtype "install_make_product_settings_folder_fail" (as WriteProductSettings
// below).
MaybeType<Failure, ProductSettingsFile> ProductSettingsFileOf(const std::string& dataRoot,
                                                              const ProductInstall& product);

// Writes `record` into the product settings file `file`, creating the file and its
// folder (and dataRoot) when missing, and keeping every member it does not write. The
// metadata folder is reached in dataRoot by its name, and anything but a folder there is
// moved aside, as is anything but a regular file at the file's name (each logged); the
// file is read and then replaced inside that folder, held open in between. When
// `settings` (the embedded settings) holds "locale_data", it is copied whole and
// "settings" > "locale" becomes `currentLocale`. "settings" > "create_shortcut" and
// "create_uninstall_key" are always written.
//
// Failures, each with the field "event_subtype" recorded but not printed:
//   "Failed to read existing product settings file '{path}'" (an existing file that
//     cannot be read), subtype "install_read_existing_product_settings_fail";
//   "Failed to create directory to save file '{path}'", subtype
//     "install_make_product_settings_folder_fail";
//   "Failed to write locale_data to product settings file '{path}'", subtype
//     "install_write_product_settings_file_fail".
// Nothing is written when any of them happens.
MaybeType<Failure, void> WriteProductSettings(const ProductSettingsFile& file, const ProductSettingsRecord& record,
                                              const BindingProperty& settings, const std::string& currentLocale);
// The same below the data root held open (file.dataRoot names it), which must exist.
MaybeType<Failure, void> WriteProductSettings(const Platform::HeldFolder& dataRoot, const ProductSettingsFile& file,
                                              const ProductSettingsRecord& record, const BindingProperty& settings,
                                              const std::string& currentLocale);
// After the install that holds a product moved: "product_install_full_path" and
// "product_install_root" of the settings file `file` below the held data root become
// those of `moved`, where the file still reads as `recorded` (its caller's reading, which
// it checked: the file lies where others may write, so it is changed only from what was
// checked); every other member stays. The metadata folder is reached in the data root by
// its name without following a link, and the file replaced in it as WriteProductSettings
// replaces it. Fails, writing
// nothing, when the file cannot be read or written, or reads otherwise by now.
MaybeType<Failure, void> MoveProductSettings(const Platform::HeldFolder& dataRoot, const ProductSettingsFile& file,
                                            const ProductRecord& recorded, const ProductRecord& moved);
// For tests: called by the writer once the existing file has been read, before the new one
// is written. Empty: none. Not to be changed while a write runs.
void SetProductSettingsReadHookForTesting(std::function<void()> hook);

// The three steps above in one: records `product` in its product settings file below
// folders.dataRoot, `installLocation` and `productFolder` as MakeProductSettingsRecord
// takes them. Fails as ProductSettingsFileOf and the writer do.
MaybeType<Failure, void> WriteProductSettings(const BindingProperty& settings,
                                              const Paths::Folders& folders,
                                              const ProductInstall& product,
                                              const std::string& installLocation,
                                              const std::optional<std::string>& productFolder,
                                              bool createShortcut, bool createUninstallKey,
                                              const std::string& currentLocale);

// The game product's fixed records, by product install name: the file name of its
// legacy shortcut and its uninstall key below the machine root. Null for other products.
const char* GameShortcutName(const std::string& name);
const char* GameUninstallKey(const std::string& name);

// One step of the uninstall-key enumeration after the client folder moved from
// `oldFolder` to `newFolder` (both as they appear in the values, with their trailing
// separator): a key whose name holds "Vell Game" and whose "UninstallString" holds
// `oldFolder` gets every occurrence replaced by `newFolder`. Keys that cannot be opened
// or read are passed over (true); only a failed write of the new value stops the
// enumeration, as the failure "Could not update product uninstall key: ...".
MaybeType<Failure, bool> UpdateMovedClientUninstallString(UninstallRegistry::RootKey root,
                                                          const std::string& subKey,
                                                          const std::string& oldFolder,
                                                          const std::string& newFolder);

// The same step in two halves, so that a move install reads every key before it writes
// any: the change the step would make to the key (no value when it would make none; the
// key is only read), and the change made, or undone with `undo`.
struct UninstallStringChange {
  UninstallRegistry::RootKey root = UninstallRegistry::RootKey::CurrentUser;
  std::string key;
  std::string before;
  std::string after;
};
std::optional<UninstallStringChange> PlanMovedClientUninstallString(UninstallRegistry::RootKey root,
                                                                    const std::string& subKey,
                                                                    const std::string& oldFolder,
                                                                    const std::string& newFolder);
// Fails as UpdateMovedClientUninstallString does.
MaybeType<Failure, void> ApplyUninstallStringChange(const UninstallStringChange& change, bool undo);

}  // namespace Vell
