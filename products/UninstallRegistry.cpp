/*
 * Each operation opens the key store of its root afresh, makes its calls there and turns a nonzero
 * result into a failure that names the key or value. A Key holds only a root and a path, no
 * handle, so an entry can vanish between opening it and reading it; the read then fails. The
 * product functions build a path from the two ids and pass it to the general ones. Counting runs
 * on the enumeration, with a callback that lets it go through to the end.
 */
#include "products/UninstallRegistry.h"

#include <optional>
#include <vector>

#include "base/SafeNames.h"
#include "base/StringPrintf.h"

namespace Vell::UninstallRegistry {

namespace {

constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kAccessDenied = 5;
constexpr size_t kEnumerationNameUnits = 255;

Failure OpenFailure(const std::string& subKey) {
  return Failure("Could not find or create registry key for {key}", subKey);
}

// `failure`, which a change of `store` ended with `error`, with the link on the store's path
// that was not followed, where that is why.
Failure ChangeFailure(Failure failure, const Platform::KeyStore& store, uint32_t error) {
  // Only a denied access is looked into further; other errors keep the plain failure. The link is
  // asked of the very store object that made the change, which is why callers keep that store in a
  // local.
  if (error != kAccessDenied) return failure;
  if (std::optional<std::string> link = store.LinkNotFollowed()) {
    return Failure("{failure}: {link}", std::string(failure.GetMessage()), *link);
  }
  return failure;
}

Failure ValueFailure(const std::string& name) {
  return Failure("Could not get registry value: {value}", name);
}

}  // namespace

MaybeType<Failure, Key> OpenOrCreateKey(RootKey root, const std::string& subKey) {
  Platform::KeyStore store = Platform::OpenRegistryRoot(root);
  uint32_t result = store.OpenKey(subKey);
  // Only a missing key leads to creation. Another error, such as a denied access, fails below
  // without an attempt to write.
  if (result == kFileNotFound) {
    result = store.CreateKey(subKey);
    if (result != 0) return ChangeFailure(OpenFailure(subKey), store, result);
  }
  if (result != 0) return OpenFailure(subKey);
  return Key{root, subKey};
}

MaybeType<Failure, Key> OpenKey(RootKey root, const std::string& subKey) {
  if (Platform::OpenRegistryRoot(root).OpenKey(subKey) != 0) return OpenFailure(subKey);
  return Key{root, subKey};
}

// A missing value and one too long for the buffer give the same failure. With 2048 bytes, 1023
// units pass, as (1023 + 1) * 2 is 2048, and 1024 units fail at 2050.
MaybeType<Failure, std::string> GetValue(const Key& key, const std::string& name) {
  std::string text;
  if (Platform::OpenRegistryRoot(key.root).QueryValue(key.path, name, text) != 0) {
    return ValueFailure(name);
  }
  // The text and its terminating zero must fit the read buffer, as UTF-16.
  if ((Platform::Utf16Units(text) + 1) * 2 > kValueBufferBytes) return ValueFailure(name);
  return text;
}

MaybeType<Failure, void> SetValue(const Key& key, const std::string& name, const std::string& text) {
  Platform::KeyStore store = Platform::OpenRegistryRoot(key.root);
  if (const uint32_t error = store.SetValue(key.path, name, text); error != 0) {
    return ChangeFailure(Failure("Could not set registry value: {value}", name), store, error);
  }
  return Ok();
}

MaybeType<Failure, void> DeleteKey(RootKey root, const std::string& subKey) {
  Platform::KeyStore store = Platform::OpenRegistryRoot(root);
  // ProductKeyPath answers an empty path for ids it refuses, so this test stops such a deletion
  // before the store is asked with no key name.
  if (subKey.empty() || store.DeleteKey(subKey) != 0) {
    return Failure("Could not delete registry key: %s", subKey);
  }
  return Ok();
}

std::string ProductKeyPath(const std::string& productId, const std::string& patchlineId) {
  // Both ids are checked because they become part of a key name. Ids "chess" and "live" give a
  // last path part of "Vell Game chess.live".
  if (!IsSafePathComponent(productId) || !IsSafePathComponent(patchlineId)) return std::string();
  return StringPrintf("%s\\%s %s.%s", kUninstallBaseKey, kPublisher, productId.c_str(),
                      patchlineId.c_str());
}

MaybeType<Failure, void> DeleteProductKey(const std::string& productId,
                                          const std::string& patchlineId) {
  return DeleteKey(RootKey::CurrentUser, ProductKeyPath(productId, patchlineId));
}

MaybeType<Failure, std::string> GetInstallLocation(const std::string& productId,
                                                   const std::string& patchlineId) {
  const std::string path = ProductKeyPath(productId, patchlineId);
  if (path.empty()) return OpenFailure(path);
  // A missing entry is not created: the count of entries must not grow by reading.
  auto key = OpenKey(RootKey::CurrentUser, path);
  // A missing entry is reported as a missing value, while refused ids are reported above as a key
  // that could not be opened.
  if (key.Failed()) return ValueFailure(kInstallLocation);
  return GetValue(key.GetValue(), kInstallLocation);
}

MaybeType<Failure, void> EnumerateKeys(RootKey root, const std::string& basePath,
                                       const KeyCallback& callback) {
  auto base = OpenOrCreateKey(root, basePath);
  if (base.Failed()) return base.TakeFailure();
  std::vector<std::string> names;
  if (Platform::OpenRegistryRoot(root).ListSubKeys(basePath, names) != 0) {
    return Failure("Failed to query base key");
  }
  // The names were all collected before the first call, so this loop does not depend on what the
  // callback does to the keys.
  for (const std::string& name : names) {
    if (Platform::Utf16Units(name) >= kEnumerationNameUnits) continue;
    auto answer = callback(root, basePath + "\\" + name);
    if (answer.Failed()) {
      return answer.TakeFailure().AddContext("Key enumeration failed on key {key}", name);
    }
    if (!answer.GetValue()) break;
  }
  return Ok();
}

MaybeType<Failure, uint64_t> CountUninstallKeys() {
  uint64_t count = 0;
  auto enumerated = EnumerateKeys(RootKey::CurrentUser, kUninstallBaseKey,
                                  [&count](RootKey, const std::string& path) -> MaybeType<Failure, bool> {
                                    if (path.find(kPublisher) != std::string::npos) ++count;
                                    return true;
                                  });
  if (enumerated.Failed()) return enumerated.TakeFailure().AddContext("Failed getting uninstall keys");
  return count;
}

}  // namespace Vell::UninstallRegistry
