// Arbitrary bytes as a release manifest. The first byte chooses what the rest is: 0, a
// whole manifest file; anything else, a body, which the fuzzer compresses and frames with
// a correct header so that the readers behind the header and hash checks are reached.
// Beyond not crashing, a manifest that parses must keep its promises: every file path is
// a safe install path whose XXH64 is the file's path ID, every chunk of the index is
// found again with a bundle that lists it, and every file's chunks are known.
#include <xxhash.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "patching/formats/InstallPaths.h"
#include "patching/formats/ReleaseManifest.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void PutUInt32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::string Frame(const uint8_t* body, size_t size) {
  std::string compressed(ZSTD_compressBound(size), '\0');
  const size_t length = ZSTD_compress(compressed.data(), compressed.size(), body, size, 1);
  Check(!ZSTD_isError(length));
  compressed.resize(length);
  std::string file = "VMAN";
  file += std::string("\2\0\0\0", 4);
  PutUInt32(file, 28);
  PutUInt32(file, static_cast<uint32_t>(compressed.size()));
  const uint64_t id = XXH64(body, size, 0);
  PutUInt32(file, static_cast<uint32_t>(id));
  PutUInt32(file, static_cast<uint32_t>(id >> 32));
  PutUInt32(file, static_cast<uint32_t>(size));
  return file + compressed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  const std::string file = data[0] == 0 ? std::string(reinterpret_cast<const char*>(data + 1), size - 1)
                                        : Frame(data + 1, size - 1);
  Vell::ReleaseManifest::Options options;
  options.allowUnsignedManifests = true;
  options.maxSize = 4 << 20;
  auto parsed = Vell::ReleaseManifest::ParseData(options, file.data(), file.size());
  if (parsed.Failed()) return 0;
  const Vell::ReleaseManifest& manifest = *parsed.GetValue();

  XXH64_state_t* state = XXH64_createState();
  for (const Vell::ManifestFile* listed : manifest.GetFiles()) {
    const std::string path = manifest.GetFilePath(listed);
    Check(Vell::CheckInstallRelativePath(path).Succeeded());
    Check(manifest.ComputePathId(listed, state) == XXH64(path.data(), path.size(), 0));
    for (uint64_t chunkId : manifest.GetFileChunkIds(listed->id())) Check(manifest.FindChunk(chunkId) != nullptr);
    Vell::ReleaseManifest::FileMatchesTags(listed, ~uint64_t{0});
  }
  XXH64_freeState(state);

  for (const Vell::ReleaseManifest::ChunkIndexEntry& entry : manifest.GetChunkIndex()) {
    Check(manifest.FindChunk(entry.id) == &entry);
    const Vell::ManifestBundle* bundle = manifest.FindBundleOfChunk(entry.id);
    Check(bundle != nullptr);
    bool listed = false;
    for (const Vell::ManifestChunk* chunk : *bundle->chunks()) listed = listed || chunk == entry.chunk;
    Check(listed);
  }
  return 0;
}
