// The WAD archive format: the byte layout shared by the reader (ui/WadFile.h) and the
// build tool that writes archives.
//
// An archive is a 272-byte header, a table of 32-byte entries sorted by path key, and
// the files' bytes. All integers are little-endian. The header holds the magic "VW", a
// major and a minor version, an RSA PKCS #1 v1.5 signature with SHA-256 over the table's
// bytes, an unused checksum and the entry count. Each entry holds the path key, where
// the file's bytes lie, its size, how it is stored (as is, or as one zstd frame) and
// the first 8 bytes of the SHA-256 digest of the bytes a reader reads for it.
//
// Everything here is constant or a pure function; any thread may use it.
#pragma once

#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace Vell::Wad {

inline constexpr char kMagic0 = 'V';
inline constexpr char kMagic1 = 'W';
// Every major version up to this one is read with the same layout.
inline constexpr uint8_t kMaxMajorVersion = 3;

inline constexpr size_t kSignatureSize = 256;
inline constexpr size_t kSignatureOffset = 4;
inline constexpr size_t kChecksumOffset = 260;
inline constexpr size_t kCountOffset = 268;
inline constexpr size_t kHeaderSize = 272;
inline constexpr size_t kEntrySize = 32;
inline constexpr size_t kDigestPrefixSize = 8;

// Entry types the reader understands.
inline constexpr uint8_t kTypeStored = 0;
inline constexpr uint8_t kTypeZstd = 3;

// The largest file an archive entry may hold, stored or unpacked: far above any font
// and small enough that a forged entry cannot make the reader allocate without bound.
inline constexpr uint32_t kMaxEntrySize = 64u << 20;

// One entry of the table, decoded.
struct Entry {
  uint64_t pathKey = 0;
  uint32_t offset = 0;
  uint32_t storedSize = 0;
  uint32_t size = 0;
  uint8_t type = 0;
  uint8_t digest[kDigestPrefixSize] = {};
};

inline uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t ReadLe64(const uint8_t* p) {
  return static_cast<uint64_t>(ReadLe32(p)) | static_cast<uint64_t>(ReadLe32(p + 4)) << 32;
}
inline void WriteLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void WriteLe64(uint8_t* p, uint64_t v) {
  WriteLe32(p, static_cast<uint32_t>(v));
  WriteLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

inline Entry DecodeEntry(const uint8_t* p) {
  Entry entry;
  entry.pathKey = ReadLe64(p);
  entry.offset = ReadLe32(p + 8);
  entry.storedSize = ReadLe32(p + 12);
  entry.size = ReadLe32(p + 16);
  entry.type = p[20];
  std::memcpy(entry.digest, p + 24, kDigestPrefixSize);
  return entry;
}

inline void EncodeEntry(const Entry& entry, uint8_t* p) {
  WriteLe64(p, entry.pathKey);
  WriteLe32(p + 8, entry.offset);
  WriteLe32(p + 12, entry.storedSize);
  WriteLe32(p + 16, entry.size);
  p[20] = entry.type;
  p[21] = p[22] = p[23] = 0;
  std::memcpy(p + 24, entry.digest, kDigestPrefixSize);
}

// The key of a path: XXH64 with seed 0 of the path with 'A' to 'Z' lower-cased and
// every '\' turned into '/', so that spellings of one path share a key.
inline uint64_t PathKey(const char* path, size_t length) {
  auto fold = [](char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c == '\\' ? '/' : c;
  };
  char local[256];
  std::string heap;
  char* folded = local;
  if (length > sizeof(local)) {
    heap.resize(length);
    folded = heap.data();
  }
  for (size_t i = 0; i < length; ++i) folded[i] = fold(path[i]);
  return XXH64(folded, length, 0);
}

}  // namespace Vell::Wad
