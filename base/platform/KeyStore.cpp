#include "base/platform/KeyStore.h"

#include <errno.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include "base/CString.h"
#include "base/platform/Elevation.h"
#include "base/platform/ErrnoMapping.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileLock.h"
#include "base/platform/FileReplace.h"
#include "base/platform/ShellFolders.h"
#include "base/platform/TrustedPath.h"

namespace Vell::Platform {

namespace {

constexpr uint64_t kMaxStoreBytes = 16u << 20;
constexpr size_t kMaxValueBytes = 1u << 20;
constexpr size_t kMissingParentBytes = 64u << 10;

struct FoldedLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return CompareFolded(a, b) < 0;
  }
};

// True when `text` starts with `prefix`, ignoring case.
bool HasFoldedPrefix(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && StrNICmpA(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

struct Key {
  std::string path;  // as first created
  std::map<std::string, std::pair<std::string, std::string>, FoldedLess> values;  // name -> (name, data)
};
using Tree = std::map<std::string, Key, FoldedLess>;

bool ValidKeyPath(const std::string& key) {
  if (key.empty()) return true;  // the root
  size_t start = 0;
  for (;;) {
    const size_t end = key.find('\\', start);
    const std::string part = key.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part.find('\0') != std::string::npos ||
        Utf16Units(part) > KeyStore::kMaxKeyNameUnits) {
      return false;
    }
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

std::string ParentOf(const std::string& key) {
  const size_t slash = key.rfind('\\');
  return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

// Store files hold one record per line: "key <path>" and, below it, "value <name>=<data>",
// with '%', '=' and control bytes written as %XX so that any text survives.
void Escape(const std::string& text, std::string& out) {
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c == '%' || c == '=') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

bool Unescape(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int value = 0;
    for (size_t j = i + 1; j <= i + 2; ++j) {
      const char h = text[j];
      const int digit = h >= '0' && h <= '9' ? h - '0' : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (digit < 0) return false;
      value = value * 16 + digit;
    }
    out.push_back(static_cast<char>(value));
    i += 2;
  }
  return true;
}

// Adds `key` and its missing parents while their paths add up to no more than `budget`
// bytes; false when the budget ran out first.
bool AddWithParents(Tree& tree, const std::string& key, size_t& budget) {
  for (std::string path = key; !path.empty(); path = ParentOf(path)) {
    if (tree.count(path) != 0) break;
    if (path.size() > budget) return false;
    budget -= path.size();
    tree[path].path = path;
  }
  return true;
}

void AddWithParents(Tree& tree, const std::string& key) {
  size_t unlimited = SIZE_MAX;
  AddWithParents(tree, key, unlimited);
}

// The tree of the store file's `text`, as read with the error `read`: a missing file is an
// empty store.
uint32_t Parse(uint32_t read, const std::string& text, Tree& tree) {
  tree.clear();
  if (read == Win32Error::FileNotFound) return Win32Error::Success;
  if (read != Win32Error::Success) return read;
  Key* current = nullptr;
  // A file this store writes lists every parent key on a line of its own, so its key
  // paths never add up to more than the file. One deep key whose parents are left out
  // makes all of them at once, each as long as the path above it: a short line could
  // otherwise ask for the square of its length. Parents that a hand-made file leaves
  // out get some room beyond the file's size, no more.
  size_t keyBudget = text.size() + kMissingParentBytes;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (line.rfind("key ", 0) == 0) {
      std::string path;
      if (!Unescape(line.substr(4), path) || path.empty() || !ValidKeyPath(path)) {
        return Win32Error::FileCorrupt;
      }
      if (!AddWithParents(tree, path, keyBudget)) return Win32Error::FileCorrupt;
      current = &tree[path];
    } else if (line.rfind("value ", 0) == 0 && current != nullptr) {
      const size_t equals = line.find('=', 6);
      std::string name;
      std::string data;
      if (equals == std::string::npos || !Unescape(line.substr(6, equals - 6), name) ||
          !Unescape(line.substr(equals + 1), data)) {
        return Win32Error::FileCorrupt;
      }
      current->values[name] = {name, data};
    } else {
      return Win32Error::FileCorrupt;
    }
  }
  return Win32Error::Success;
}

// With an `owner`, a store file that others than root and that user can have written is
// refused (ReadOwnFileContents).
uint32_t Load(const std::string& file, Tree& tree, std::optional<uint32_t> owner = std::nullopt) {
  std::string text;
  const uint32_t read = owner ? ReadOwnFileContents(file, kMaxStoreBytes, text, *owner)
                              : ReadFileContents(file, kMaxStoreBytes, text);
  return Parse(read, text, tree);
}

std::string Serialise(const Tree& tree) {
  std::string text;
  for (const auto& [folded, key] : tree) {
    text.append("key ");
    Escape(key.path, text);
    text.push_back('\n');
    for (const auto& [n, value] : key.values) {
      text.append("value ");
      Escape(value.first, text);
      text.push_back('=');
      Escape(value.second, text);
      text.push_back('\n');
    }
  }
  return text;
}

// Runs `change` on the loaded tree under the store's writer lock and saves the tree
// when `change` answers 0 and changed something.
//
// The store's path is one a user names (in the environment, or the default below the home
// folder): a link on it is followed only where TrustedPath.h's rule lets it, and the
// store's folder is reached, and made where missing, as a folder a user names
// (ReachNamedFolder), before anything is made or written there. The lock, the read and
// the replacement all act in that folder.
template <typename Change>
uint32_t Modify(const std::string& file, Change change) {
  const TrustedPath walked = WalkTrustedPath(file);
  if (walked.refused) return Win32Error::AccessDenied;
  // Where the store stands, its own name's link (one this rule follows) followed.
  const std::string path = walked.error == 0 && !walked.isFolder ? walked.real : file;
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!IsSingleName(name)) return Win32Error::InvalidParameter;
  const NamedFolder folder =
      ReachNamedFolder(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash), MissingFolders::kMake);
  if (folder.error != 0) return folder.error;
  const int at = folder.held.folder.Get();
  errno = 0;
  auto lock = FileLock::AcquireIn(at, name + ".lock", path + ".lock", true, FileLock::kExclusive);
  if (!lock) {
    const uint32_t error = Win32ErrorFromErrno(errno);
    return error != 0 ? error : Win32Error::AccessDenied;
  }
  std::string stored;
  Tree tree;
  const uint32_t loaded = Parse(ReadFileContentsIn(at, name, kMaxStoreBytes, stored), stored, tree);
  if (loaded != Win32Error::Success) return loaded;
  bool changed = false;
  const uint32_t result = change(tree, changed);
  if (result != Win32Error::Success || !changed) return result;
  const std::string text = Serialise(tree);
  // A store is never read beyond this size; writing more would lose the whole store.
  if (text.size() > kMaxStoreBytes) return Win32Error::FileTooLarge;
  return ReplaceFileContentsIn(at, name, text);
}

}  // namespace

size_t Utf16Units(const std::string& text) {
  size_t units = 0;
  for (unsigned char c : text) {
    // Every character starts with a byte that is no continuation byte; those beyond
    // the basic plane (4-byte sequences) take two units.
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

uint32_t KeyStore::OpenKey(const std::string& key) const {
  if (!ValidKeyPath(key)) return Win32Error::InvalidParameter;
  if (key.empty()) return Win32Error::Success;
  Tree tree;
  const uint32_t loaded = Load(path_, tree);
  if (loaded != Win32Error::Success) return loaded;
  return tree.count(key) != 0 ? Win32Error::Success : Win32Error::FileNotFound;
}

uint32_t KeyStore::CreateKey(const std::string& key) {
  if (!ValidKeyPath(key)) return Win32Error::InvalidParameter;
  if (key.empty()) return Win32Error::Success;
  return Modify(path_, [&](Tree& tree, bool& changed) {
    if (tree.count(key) == 0) {
      AddWithParents(tree, key);
      changed = true;
    }
    return Win32Error::Success;
  });
}

uint32_t KeyStore::QueryValue(const std::string& key, const std::string& name,
                              std::string& value) const {
  return Query(key, name, value, std::nullopt);
}

uint32_t KeyStore::QueryOwnValue(const std::string& key, const std::string& name,
                                 std::string& value) const {
  return Query(key, name, value, static_cast<uint32_t>(geteuid()));
}

uint32_t KeyStore::QueryOwnValue(const std::string& key, const std::string& name, std::string& value,
                                 uint32_t account) const {
  return Query(key, name, value, account);
}

uint32_t KeyStore::Query(const std::string& key, const std::string& name, std::string& value,
                         std::optional<uint32_t> owner) const {
  if (!ValidKeyPath(key) || key.empty()) return Win32Error::InvalidParameter;
  Tree tree;
  const uint32_t loaded = Load(path_, tree, owner);
  if (loaded != Win32Error::Success) return loaded;
  auto found = tree.find(key);
  if (found == tree.end()) return Win32Error::FileNotFound;
  auto entry = found->second.values.find(name);
  if (entry == found->second.values.end()) return Win32Error::FileNotFound;
  value = entry->second.second;
  return Win32Error::Success;
}

uint32_t KeyStore::SetValue(const std::string& key, const std::string& name,
                            const std::string& value) {
  if (!ValidKeyPath(key) || key.empty() || value.size() > kMaxValueBytes) {
    return Win32Error::InvalidParameter;
  }
  return Modify(path_, [&](Tree& tree, bool& changed) {
    auto found = tree.find(key);
    if (found == tree.end()) return Win32Error::FileNotFound;
    auto& values = found->second.values;
    auto entry = values.find(name);
    if (entry == values.end()) {
      values[name] = {name, value};
    } else {
      entry->second.second = value;
    }
    changed = true;
    return Win32Error::Success;
  });
}

uint32_t KeyStore::DeleteKey(const std::string& key) {
  if (!ValidKeyPath(key) || key.empty()) return Win32Error::InvalidParameter;
  return Modify(path_, [&](Tree& tree, bool& changed) {
    auto found = tree.find(key);
    if (found == tree.end()) return Win32Error::FileNotFound;
    const std::string prefix = found->second.path + "\\";
    auto next = tree.lower_bound(prefix);
    if (next != tree.end() && next->first.size() > prefix.size() &&
        HasFoldedPrefix(next->first, prefix)) {
      return Win32Error::AccessDenied;
    }
    tree.erase(found);
    changed = true;
    return Win32Error::Success;
  });
}

uint32_t KeyStore::ListSubKeys(const std::string& key, std::vector<std::string>& names) const {
  names.clear();
  if (!ValidKeyPath(key)) return Win32Error::InvalidParameter;
  Tree tree;
  const uint32_t loaded = Load(path_, tree);
  if (loaded != Win32Error::Success) return loaded;
  if (!key.empty() && tree.count(key) == 0) return Win32Error::FileNotFound;
  const std::string prefix = key.empty() ? std::string() : key + "\\";
  for (const auto& [folded, child] : tree) {
    if (child.path.size() <= prefix.size() || !HasFoldedPrefix(child.path, prefix)) {
      continue;
    }
    const std::string rest = child.path.substr(prefix.size());
    if (rest.find('\\') == std::string::npos) names.push_back(rest);
  }
  return Win32Error::Success;
}

std::optional<std::string> KeyStore::LinkNotFollowed() const { return LinkNotFollowedOn(path_, {}, variable_); }

KeyStore OpenRegistryRoot(RegistryRoot root) {
  const bool machine = root == RegistryRoot::LocalMachine;
  const char* variable = machine ? "VELL_REGISTRY_MACHINE_FILE" : "VELL_REGISTRY_USER_FILE";
  if (const char* file = std::getenv(variable)) return KeyStore(file, variable);
  if (machine) return KeyStore("/etc/Vell Games/registry");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return KeyStore(std::string(config) + "/Vell Games/registry");
  std::string home;
  if (!GetHomeFolder(home)) home = "/nonexistent";
  return KeyStore(home + "/.config/Vell Games/registry");
}

ActingUserKeyStore OpenActingUserRegistryRoot() {
  const std::optional<uint32_t> elevating = ElevatingUser();
  if (!elevating) return {OpenRegistryRoot(RegistryRoot::CurrentUser), static_cast<uint32_t>(geteuid())};
  if (const char* file = std::getenv("VELL_REGISTRY_USER_FILE")) {
    return {KeyStore(file, "VELL_REGISTRY_USER_FILE"), *elevating};
  }
  std::string home;
  if (!GetHomeFolderOf(*elevating, home)) home = "/nonexistent";
  return {KeyStore(home + "/.config/Vell Games/registry"), *elevating};
}

}  // namespace Vell::Platform
