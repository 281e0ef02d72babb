// ChunkDecoder: turns a chunk's compressed bytes (one zstd frame, as stored in a bundle)
// into its content and proves the content by its chunk ID (patching/formats/ChunkId.h).
//
// The chunk downloader decodes on its own thread and every decompression worker keeps
// its own decoder, so each decoder holds one zstd decompression context for its whole
// life. The output is sized to the expected uncompressed size in advance and zero
// filled; a frame that yields fewer bytes leaves zeros that fail the ID check, one that
// yields more fails to decompress.
//
// Not thread-safe: one decoder per thread. Moving is not supported; own it directly.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <string>

#include "base/MaybeType.h"
#include "patching/formats/ReleaseManifest.h"

namespace Vell {

// The chunking version that chunk IDs of `manifest` are computed with: that of its
// chunking parameter set 0. Failures, code 13 (InvalidArgument): "Argument manifest
// can't be null"; "Invalid chunking version {version}" for a version above 3, and with
// version 0 for a manifest without set 0.
MaybeType<Failure, uint8_t> GetChunkingVersion(const ReleaseManifest* manifest);

class ChunkDecoder {
 public:
  ChunkDecoder() : context_(ZSTD_createDCtx()) {}
  ~ChunkDecoder() { ZSTD_freeDCtx(context_); }
  ChunkDecoder(const ChunkDecoder&) = delete;
  ChunkDecoder& operator=(const ChunkDecoder&) = delete;

  // The `uncompressedSize` bytes of chunk `chunkId`. Failures, code 9
  // (DownloadedCorruptData): "Error decompressing chunk {chunkId@hex}: {error}" and
  // "Error verifying chunk {chunkId@hex}: Invalid ID {id@hex}".
  MaybeType<Failure, std::string> Decode(uint64_t chunkId, const void* data, uint32_t compressedSize,
                                         uint32_t uncompressedSize, uint8_t chunkingVersion);

 private:
  ZSTD_DCtx* context_;
};

}  // namespace Vell
