/*
 * Wraps the linked-in asset table and key blob in spans without copying, so callers view the
 * program's own data.
 */
#include "resources/EmbeddedAssets.h"

struct VellEmbeddedBlob {
  const uint8_t* data;
  uint64_t size;
};

extern "C" const Vell::EmbeddedAssets::Asset vell_embedded_assets[];
extern "C" const size_t vell_embedded_asset_count;
extern "C" const VellEmbeddedBlob vell_embedded_wad_public_key;

namespace Vell::EmbeddedAssets {

std::span<const Asset> All() { return {vell_embedded_assets, vell_embedded_asset_count}; }

std::span<const uint8_t> WadPublicKey() {
  // The stored 64-bit size becomes the size_t a span takes.
  return {vell_embedded_wad_public_key.data, static_cast<size_t>(vell_embedded_wad_public_key.size)};
}

}  // namespace Vell::EmbeddedAssets
