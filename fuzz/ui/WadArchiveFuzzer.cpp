// Mounts arbitrary bytes as a WAD archive. So that the fuzzer gets past the signature,
// the table is signed here with a key of the fuzzer's own, after the entries' keys are
// replaced by the keys of the paths "0" to "15" (kept sorted); when the first input
// byte is odd the entries' digests are also made to match, so that unpacking is
// reached too. Every entry is then opened; a file that opens must have its entry's size.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/Memory.h"
#include "tools/wad/WadWriter.h"
#include "ui/WadFile.h"

namespace {

constexpr uint32_t kMaxEntries = 16;

EVP_PKEY* FuzzKey() {
  static Vell::WadWriter::Key key = Vell::WadWriter::GenerateKey();
  return key.get();
}

const std::vector<uint8_t>& PublicKey() {
  static std::vector<uint8_t> der = Vell::WadWriter::PublicKeyDer(FuzzKey());
  return der;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace Wad = Vell::Wad;
  if (size < 1) return 0;
  const bool fixDigests = (data[0] & 1) != 0;
  std::vector<uint8_t> archive(data + 1, data + size);
  std::vector<Wad::Entry> entries;
  if (archive.size() >= Wad::kHeaderSize) {
    const uint64_t count = Wad::ReadLe32(archive.data() + Wad::kCountOffset);
    const uint64_t room = (archive.size() - Wad::kHeaderSize) / Wad::kEntrySize;
    if (count <= room && count <= kMaxEntries) {
      for (uint32_t i = 0; i < count; ++i) {
        Wad::Entry entry = Wad::DecodeEntry(archive.data() + Wad::kHeaderSize + i * Wad::kEntrySize);
        const std::string path = std::to_string(i);
        entry.pathKey = Wad::PathKey(path.data(), path.size());
        const uint64_t readSize = entry.type == Wad::kTypeStored ? entry.size : entry.storedSize;
        if (fixDigests && entry.offset + readSize <= archive.size()) {
          uint8_t digest[EVP_MAX_MD_SIZE];
          unsigned int length = 0;
          EVP_Digest(archive.data() + entry.offset, readSize, digest, &length, EVP_sha256(), nullptr);
          std::memcpy(entry.digest, digest, Wad::kDigestPrefixSize);
        }
        entries.push_back(entry);
      }
      std::sort(entries.begin(), entries.end(),
                [](const Wad::Entry& a, const Wad::Entry& b) { return a.pathKey < b.pathKey; });
      for (size_t i = 0; i < entries.size(); ++i) {
        Wad::EncodeEntry(entries[i], archive.data() + Wad::kHeaderSize + i * Wad::kEntrySize);
      }
      Vell::WadWriter::SignTable(FuzzKey(), archive.data() + Wad::kHeaderSize, entries.size() * Wad::kEntrySize,
                                 archive.data() + Wad::kSignatureOffset);
    }
  }

  Vell::WadFileSet set(PublicKey().data(), PublicKey().size());
  void* copy = Vell::Memory::Allocate(archive.empty() ? 1 : archive.size());
  if (!archive.empty()) std::memcpy(copy, archive.data(), archive.size());
  std::unique_ptr<Vell::FileSystem::Stream> stream =
      std::make_unique<Vell::FileSystem::MemoryFile>(copy, static_cast<uint32_t>(archive.size()), true);
  if (!set.Mount(Vell::AString("fuzz"), stream, [](const Vell::AString&, uint64_t) {})) return 0;
  for (uint32_t i = 0; i < kMaxEntries; ++i) {
    const Vell::AString path(std::to_string(i).c_str());
    auto file = set.Open(path);
    if (!file) continue;
    const uint64_t key = Vell::WadFile::PathKey(path);
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const Wad::Entry& e) { return e.pathKey == key; });
    if (entry == entries.end() || file->GetSize() != entry->size) std::abort();
  }
  return 0;
}
