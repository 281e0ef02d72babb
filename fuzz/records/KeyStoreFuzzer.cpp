// Arbitrary bytes as a key store file, the stand-in for a registry hive. Beyond not
// crashing, hanging or allocating more than the file can ask for: every key that a
// store's listings name opens; a change rewrites the store whole and keeps every key it
// held; and what a change wrote loads back to the same store, so that writing it again
// gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/platform/KeyStore.h"
#include "fuzz/FuzzSupport.h"

namespace {

using FuzzSupport::Check;
using Vell::Platform::KeyStore;

// Each step of a walk reads the whole store again, so walks stop at this many keys; a
// larger store is only loaded.
constexpr size_t kMaxKeys = 16;

// Every key below `key` by its listings, parents before children, up to `limit` keys.
void Walk(const KeyStore& store, const std::string& key, size_t limit, std::vector<std::string>& keys) {
  std::vector<std::string> names;
  if (store.ListSubKeys(key, names) != 0) return;
  for (const std::string& name : names) {
    if (keys.size() >= limit) return;
    const std::string child = key.empty() ? name : key + "\\" + name;
    Check(store.OpenKey(child) == 0);
    keys.push_back(child);
    Walk(store, child, limit, keys);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 12)) return 0;
  KeyStore store(FuzzSupport::WriteScratchFile("keys/registry", data, size));
  std::vector<std::string> names;
  if (store.ListSubKeys("", names) != 0) return 0;
  std::vector<std::string> before;
  Walk(store, "", kMaxKeys, before);
  if (before.size() >= kMaxKeys) return 0;

  // A first change, where the program's own keys live, rewrites the store; it adds at
  // most the key's three components.
  const std::string key = "Software\\Vell Games\\Fuzz";
  Check(store.CreateKey(key) == 0);
  std::vector<std::string> after;
  Walk(store, "", kMaxKeys + 3, after);
  const std::set<std::string> kept(after.begin(), after.end());
  for (const std::string& old : before) Check(kept.count(old) != 0);

  Check(store.SetValue(key, "Value", "one") == 0);
  const std::string written = FuzzSupport::ReadScratchFile(store.GetPath());
  Check(store.SetValue(key, "Value", "one") == 0);
  Check(FuzzSupport::ReadScratchFile(store.GetPath()) == written);
  std::string value;
  Check(store.QueryValue(key, "value", value) == 0 && value == "one");
  return 0;
}
