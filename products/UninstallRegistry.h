// UninstallRegistry: the per-user uninstall entries of the maker's products.
//
// The launcher reads a product's install location from its entry, rewrites single
// values of entries, deletes a product's entry when the product is uninstalled, and
// counts the maker's remaining entries to decide whether per-user data may go. Entries
// live in the key stores that stand for the registry roots (base/platform/KeyStore.h)
// under the same key and value names. A product's entry is
// "<uninstall base key>\Vell Game <product>.<patchline>" below the current user's root.
//
// Every operation returns a failure (code 0, named parts as fields) or its value; nothing
// is logged here. Product and patchline ids that are not single safe components are
// refused before any key name is built from them. Reading never creates a key. Callers
// use these from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/MaybeType.h"
#include "base/platform/KeyStore.h"

namespace Vell::UninstallRegistry {

using RootKey = Platform::RegistryRoot;

inline constexpr char kUninstallBaseKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr char kPublisher[] = "Vell Game";
inline constexpr char kInstallLocation[] = "InstallLocation";
// A value is read into this many bytes of UTF-16 text, its terminating zero included.
inline constexpr uint32_t kValueBufferBytes = 2048;

// An open key: which root and which path below it. Closed by going out of scope.
struct Key {
  RootKey root = RootKey::CurrentUser;
  std::string path;
};

// Opens `subKey`, creating it (and its parents) empty when it is missing.
MaybeType<Failure, Key> OpenOrCreateKey(RootKey root, const std::string& subKey);
// Opens `subKey` only when it exists.
MaybeType<Failure, Key> OpenKey(RootKey root, const std::string& subKey);
// A text value of at most 1023 UTF-16 units (what fits the read buffer).
MaybeType<Failure, std::string> GetValue(const Key& key, const std::string& name);
MaybeType<Failure, void> SetValue(const Key& key, const std::string& name, const std::string& text);
// Deletes a key that has no sub-keys.
MaybeType<Failure, void> DeleteKey(RootKey root, const std::string& subKey);

// "<base key>\Vell Game <product>.<patchline>"; empty when an id is not safe.
std::string ProductKeyPath(const std::string& productId, const std::string& patchlineId);
MaybeType<Failure, void> DeleteProductKey(const std::string& productId, const std::string& patchlineId);
MaybeType<Failure, std::string> GetInstallLocation(const std::string& productId,
                                                   const std::string& patchlineId);

// Called with the root and a sub-key's full path; answers true to go on, false to stop.
using KeyCallback = std::function<MaybeType<Failure, bool>(RootKey root, const std::string& fullPath)>;
// Calls `callback` for each direct sub-key of `basePath` (created when missing), in the
// keys' order. Sub-keys whose names have 255 or more UTF-16 units are passed over.
MaybeType<Failure, void> EnumerateKeys(RootKey root, const std::string& basePath,
                                       const KeyCallback& callback);
// The number of sub-keys of the uninstall base key whose path holds "Vell Game".
MaybeType<Failure, uint64_t> CountUninstallKeys();

}  // namespace Vell::UninstallRegistry
