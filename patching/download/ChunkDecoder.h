// ChunkDecoder: turns a chunk's compressed bytes (one zstd frame, as stored in a bundle)
// into its content and proves the content by its chunk ID (patching/formats/ChunkId.h).
//
// The chunk downloader decodes on its own thread and every decompression worker keeps
// its own decoder, so each decoder holds one zstd decompression context for its whole
// life. The output goes straight to the caller's destination (DecodeInto) or into a
// string sized to the expected uncompressed size; a frame that yields fewer bytes, or
// more, fails to decompress.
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
  // The calling thread's own decoder, made on its first use and kept for its life.
  static ChunkDecoder& ForThisThread();
  ~ChunkDecoder() { ZSTD_freeDCtx(context_); }
  ChunkDecoder(const ChunkDecoder&) = delete;
  ChunkDecoder& operator=(const ChunkDecoder&) = delete;

  // The `uncompressedSize` bytes of chunk `chunkId`. Failures, code 9
  // (DownloadedCorruptData): "Error decompressing chunk {chunkId@hex}: {error}" and
  // "Error verifying chunk {chunkId@hex}: Invalid ID {id@hex}".
  MaybeType<Failure, std::string> Decode(uint64_t chunkId, const void* data, uint32_t compressedSize,
                                         uint32_t uncompressedSize, uint8_t chunkingVersion);
  // The same into `destination`, which has room for `uncompressedSize` bytes; on a
  // failure what it holds is undefined.
  MaybeType<Failure, void> DecodeInto(uint64_t chunkId, const void* data, uint32_t compressedSize,
                                      uint8_t* destination, uint32_t uncompressedSize, uint8_t chunkingVersion);

 private:
  ZSTD_DCtx* context_;
};

}  // namespace Vell
