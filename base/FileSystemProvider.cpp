/*
 * Keeps the registered providers in one process-wide table of fixed size, filled from the front.
 */
#include "base/FileSystemProvider.h"

namespace Vell::FileSystem {

namespace {

constexpr int kMaxProviders = 4;

struct ProviderTable {
  Provider* slots[kMaxProviders] = {};
  int count = 0;
};

ProviderTable& Table() {
  static ProviderTable table;
  return table;
}

}  // namespace

void RegisterProvider(Provider* provider) {
  ProviderTable& table = Table();
  for (int i = 0; i < kMaxProviders; ++i) {
    // Slots fill without gaps, so a duplicate is met before the first free slot. A null provider
    // matches that free slot and changes nothing.
    if (table.slots[i] == provider) return;
    if (table.slots[i] == nullptr) {
      table.slots[i] = provider;
      ++table.count;
      return;
    }
  }
}

void ClearProvidersForTesting() { Table() = ProviderTable(); }

int GetProviderCount() { return Table().count; }

Provider* GetProvider(int index) {
  if (index < 0 || index >= kMaxProviders) return nullptr;
  return Table().slots[index];
}

}  // namespace Vell::FileSystem
