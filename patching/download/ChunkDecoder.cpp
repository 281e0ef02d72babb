/*
 * Decompresses chunks and accepts the output only when both its length and its recomputed ID match
 * what the caller expects. Decode merely provides a string and hands it to DecodeInto, so both
 * ways of delivery pass the same checks. The ID depends on the chunking version, which callers get
 * from GetChunkingVersion beforehand.
 */
#include "patching/download/ChunkDecoder.h"

#include "patching/formats/ChunkId.h"
#include "patching/progress/PatchErrors.h"

namespace Vell {

namespace {

constexpr uint8_t kLatestChunkingVersion = 3;

}  // namespace

MaybeType<Failure, uint8_t> GetChunkingVersion(const ReleaseManifest* manifest) {
  if (manifest == nullptr) return Failure(PatchErrors::InvalidArgument, "Argument manifest can't be null");
  const ManifestChunkingParameterSet* set = manifest->FindChunkingParameterSet(0);
  const uint8_t version = set == nullptr ? 0 : set->chunking_version();
  // A missing set also reads as version 0, yet an existing set with version 0 is valid, so the
  // null test can't be folded into the range test.
  if (set == nullptr || version > kLatestChunkingVersion) {
    return Failure(PatchErrors::InvalidArgument, "Invalid chunking version {version}", version);
  }
  return version;
}

// The reference must not be handed to another thread, since the decoder's zstd context holds the
// state of the call in progress.
ChunkDecoder& ChunkDecoder::ForThisThread() {
  thread_local ChunkDecoder decoder;
  return decoder;
}

MaybeType<Failure, std::string> ChunkDecoder::Decode(uint64_t chunkId, const void* data,
                                                     uint32_t compressedSize,
                                                     uint32_t uncompressedSize,
                                                     uint8_t chunkingVersion) {
  std::string out(uncompressedSize, '\0');
  MaybeType<Failure, void> decoded = DecodeInto(chunkId, data, compressedSize, reinterpret_cast<uint8_t*>(out.data()),
                                                uncompressedSize, chunkingVersion);
  if (decoded.Failed()) return decoded.TakeFailure();
  return out;
}

MaybeType<Failure, void> ChunkDecoder::DecodeInto(uint64_t chunkId, const void* data, uint32_t compressedSize,
                                                  uint8_t* destination, uint32_t uncompressedSize,
                                                  uint8_t chunkingVersion) {
  // Without a context of its own (its allocation failed) zstd makes one per call.
  const size_t result = context_ != nullptr
                            ? ZSTD_decompressDCtx(context_, destination, uncompressedSize, data, compressedSize)
                            : ZSTD_decompress(destination, uncompressedSize, data, compressedSize);
  // This test has to come first: zstd returns errors as very large sizes, which the length test
  // below would report as a short frame. A frame too long for the destination ends here, while one
  // that yields 900 of 1,000 expected bytes passes and is caught below.
  if (ZSTD_isError(result)) {
    return Failure(PatchErrors::DownloadedCorruptData, "Error decompressing chunk {chunkId@hex}: {error}",
                   chunkId, ZSTD_getErrorName(result));
  }
  // The output is not cleared first, so a short frame must not pass on what lay there.
  if (result != uncompressedSize) {
    return Failure(PatchErrors::DownloadedCorruptData, "Error decompressing chunk {chunkId@hex}: {error}",
                   chunkId, "Frame is shorter than the chunk");
  }
  // Hashing reads all `uncompressedSize` bytes, so it relies on the length test having shown that
  // the frame wrote them all.
  const uint64_t actual = ComputeChunkId(destination, uncompressedSize, chunkingVersion);
  if (actual != chunkId) {
    return Failure(PatchErrors::DownloadedCorruptData, "Error verifying chunk {chunkId@hex}: Invalid ID {id@hex}",
                   chunkId, actual);
  }
  return Ok();
}

}  // namespace Vell
