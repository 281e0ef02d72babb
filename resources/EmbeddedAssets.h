// EmbeddedAssets: the assets compiled into the program (settings, locale tables,
// themes, the font archive) and the public key that signs the font archive.
//
// Each asset has an upper-case resource name: its path below resources/ for themes,
// the bare file name for the settings, the locale tables and the font archive. The
// table is sorted by name in ascending byte order. The bytes live in the program's
// image for the life of the process.
//
// Everything here is constant; any thread may read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace Vell::EmbeddedAssets {

struct Asset {
  const char* name;
  const uint8_t* data;
  uint64_t size;
};

// Every asset, in ascending order of name.
std::span<const Asset> All();

// The DER SubjectPublicKeyInfo of the key that signs the embedded font archive.
std::span<const uint8_t> WadPublicKey();

}  // namespace Vell::EmbeddedAssets
