// KeyStore: a small tree of keys holding string values, kept in one file; what stands in
// for a registry hive.
//
// Keys are named by paths whose components are separated by '\' ("Software\Maker\App").
// Key paths and value names compare ignoring ASCII case, and a key keeps the spelling it
// was created with. Sub-keys are listed in that case-insensitive order. Only keys without
// sub-keys can be deleted.
//
// Every operation reads the file, and every change rewrites it whole (FileReplace.h), under
// a lock file beside it, so several processes may use one store at once and a failed
// write leaves the previous contents intact. A missing file is an empty store. Results
// are Win32 error numbers, as the registry functions give them: 0 success, 2 no such key
// or value, 5 the key still has sub-keys (or the file may not be written, or a change
// would go through a link on the store's path that another account could have put there:
// the store's path is taken as any path a user names, TrustedPath.h), 87 an invalid
// key path, 223 a change that would make the store larger than it may grow, 1392 a
// damaged store file. A KeyStore keeps no state beyond its path and may
// be used from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Vell::Platform {

class KeyStore {
 public:
  // Longest component of a key path, in UTF-16 units (as the registry counts them).
  static constexpr size_t kMaxKeyNameUnits = 255;

  // `variable`: the environment variable that named `path`, if one did.
  explicit KeyStore(std::string path, std::string variable = {})
      : path_(std::move(path)), variable_(std::move(variable)) {}

  const std::string& GetPath() const { return path_; }

  // 0 when `key` exists.
  uint32_t OpenKey(const std::string& key) const;
  // Creates `key` and its missing parents; 0 when it exists afterwards.
  uint32_t CreateKey(const std::string& key);
  uint32_t QueryValue(const std::string& key, const std::string& name, std::string& value) const;
  // QueryValue from a store file that only root or this process's account can have
  // written (ReadOwnFileContents, FileReplace.h); 5 for any other file.
  uint32_t QueryOwnValue(const std::string& key, const std::string& name, std::string& value) const;
  // The same with the user whose id is `account` in place of this process's account.
  uint32_t QueryOwnValue(const std::string& key, const std::string& name, std::string& value,
                         uint32_t account) const;
  uint32_t SetValue(const std::string& key, const std::string& name, const std::string& value);
  uint32_t DeleteKey(const std::string& key);
  // The names (last components) of the direct sub-keys of `key`.
  uint32_t ListSubKeys(const std::string& key, std::vector<std::string>& names) const;
  // Where a change failed with 5 for a link on the store's path that another account could
  // have put there, what to say of it (LinkNotFollowedOn, TrustedPath.h, which names the
  // variable that named the store); else none.
  std::optional<std::string> LinkNotFollowed() const;

 private:
  uint32_t Query(const std::string& key, const std::string& name, std::string& value,
                 std::optional<uint32_t> owner) const;

  std::string path_;
  std::string variable_;
};

// The length of a UTF-8 text in UTF-16 units, as the registry measures names and values.
size_t Utf16Units(const std::string& text);

// The registry roots that key stores stand for.
enum class RegistryRoot {
  CurrentUser,
  LocalMachine,
};

// The store of a registry root: the file named by $VELL_REGISTRY_USER_FILE or
// $VELL_REGISTRY_MACHINE_FILE when set, else "Vell Games/registry" in the user's
// configuration folder ($XDG_CONFIG_HOME, else ~/.config) or in /etc.
KeyStore OpenRegistryRoot(RegistryRoot root);

// The user store of the user this process acts for, with that user's id: the process's
// own (OpenRegistryRoot(CurrentUser)) and its effective user, unless pkexec made it root
// for another user (ElevatingUser, Elevation.h). Then it is that user's: the file named by
// $VELL_REGISTRY_USER_FILE when set (pkexec passes no such variable on), else
// ".config/Vell Games/registry" in that user's home folder.
struct ActingUserKeyStore {
  KeyStore store;
  uint32_t account;
};
ActingUserKeyStore OpenActingUserRegistryRoot();

}  // namespace Vell::Platform
