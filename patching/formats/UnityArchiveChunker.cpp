// The Unity archive chunker: the header, the stored metadata and every data block are
// cut on their own. The block sizes come from the metadata, which may be compressed with
// LZ4; the other compressions of whole archives are refused.
#include <lz4.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "patching/formats/ChunkerUnits.h"
#include "patching/formats/PatchChunker.h"

namespace Vell {

namespace {

constexpr uint32_t kHeaderBlockSize = 20;
constexpr uint32_t kLargestMetadata = 67108864;
constexpr uint32_t kMetadataAtEnd = 0x80;
constexpr uint32_t kCompressionMask = 0x3F;
constexpr uint32_t kBlockInfoSize = 10;
constexpr uint64_t kStringStep = 64;

MaybeType<Failure, std::string> ReadString(const PatchChunker::Context& context, uint64_t offset,
                                           uint64_t end, const char* what) {
  auto text = PatchChunker::ReadBoundedString(context.readData, offset, end);
  if (text.Failed()) text.GetFailure().AddContext(what);
  return text;
}

}  // namespace

// Reads steps of up to 64 bytes until a zero byte and returns the text without it, so callers add
// 1 to its size to find the next field. A step may read past the zero byte but not past end;
// reaching end first is a failure.
MaybeType<Failure, std::string> PatchChunker::ReadBoundedString(const ReadData& readData,
                                                                uint64_t offset, uint64_t end) {
  std::string text;
  uint64_t position = offset;
  uint8_t bytes[kStringStep];
  for (;;) {
    // Testing position first keeps end - position from wrapping when offset is at or past end.
    const uint64_t n = position < end ? std::min(kStringStep, end - position) : 0;
    if (n == 0) return Failure("Truncated string at offset {offset}", offset);
    auto read = readData(bytes, position, static_cast<uint32_t>(n));
    if (read.Failed()) return read.TakeFailure();
    for (uint64_t i = 0; i < n; ++i) {
      if (bytes[i] == 0) return text;
      text.push_back(static_cast<char>(bytes[i]));
    }
    position += n;
  }
}

// Works through the strings, the fixed header and the metadata, then cuts. Offsets are relative to
// begin. Everything up to the block count is checked before the first cut, but each block's size
// is checked in the cutting loop, so a failure there comes after some ranges were already cut.
MaybeType<Failure, void> PatchChunker::ChunkUnityArchive(const Context& context, uint64_t begin,
                                                         uint64_t end) {
  using ByteOrder::LoadBe32;
  const uint64_t length = end > begin ? end - begin : 0;
  auto signature = ReadString(context, begin, end, "Error reading Unity archive signature");
  if (signature.Failed()) return signature.TakeFailure();
  if (*signature != "UnityFS") return Failure("Invalid Unity archive signature");

  // The string's zero byte was found before end, so p is at most length and length - p cannot
  // wrap; the same holds for h below.
  const uint64_t p = signature->size() + 1;
  if (length - p < 4) return Failure("Truncated Unity archive");
  uint8_t word[4];
  auto read = context.readData(word, begin + p, sizeof word);
  if (read.Failed()) return read.TakeFailure().AddContext("Error reading Unity archive version");
  const uint32_t version = LoadBe32(word);
  if (version >= 7) return Failure("Unsupported Unity archive version {version}", version);

  auto unityVersion = ReadString(context, begin + p + 4, end, "Error reading Unity archive Unity version");
  if (unityVersion.Failed()) return unityVersion.TakeFailure();
  const uint64_t generatorAt = p + 4 + unityVersion->size() + 1;
  auto generator = ReadString(context, begin + generatorAt, end,
                              "Error reading Unity archive generator version");
  if (generator.Failed()) return generator.TakeFailure();
  // Example: "UnityFS" gives p = 8; strings of 5 and 10 characters then give generatorAt = 18 and
  // h = 29, so the header ends at 49.
  const uint64_t h = generatorAt + generator->size() + 1;

  if (length - h < kHeaderBlockSize) return Failure("Truncated Unity archive");
  uint8_t header[kHeaderBlockSize];
  read = context.readData(header, begin + h, sizeof header);
  if (read.Failed()) return read.TakeFailure().AddContext("Error reading Unity archive header");
  const uint64_t headerEnd = h + kHeaderBlockSize;
  const uint32_t compressedSize = LoadBe32(header + 8);
  const uint32_t metadataSize = LoadBe32(header + 12);
  const uint32_t flags = LoadBe32(header + 16);
  // The two limits bound the buffers allocated below and keep both sizes within the int that
  // LZ4_decompress_safe takes.
  if (compressedSize > kLargestMetadata) {
    return Failure("Unity archive metadata size too large at {size} bytes", compressedSize);
  }
  if (metadataSize > kLargestMetadata) {
    return Failure("Unity archive metadata size too large at {size} bytes", metadataSize);
  }
  if (length - headerEnd < compressedSize) {
    return Failure("Invalid Unity archive compressed metadata size");
  }
  const bool atEnd = (flags & kMetadataAtEnd) != 0;
  // For a length of 1000, a header ending at 49 and 100 stored bytes, the metadata lies at 900 and
  // the blocks at 49 when the flag is set; otherwise they lie at 49 and 149.
  const uint64_t metadataAt = atEnd ? length - compressedSize : headerEnd;
  const uint64_t blocksAt = atEnd ? headerEnd : headerEnd + compressedSize;

  std::vector<uint8_t> metadata;
  const uint8_t compression = static_cast<uint8_t>(flags & kCompressionMask);
  if (compression == 0) {
    // Uncompressed metadata is read by metadataSize, which the check of compressedSize above does
    // not cover.
    if (length - metadataAt < metadataSize) return Failure("Truncated Unity archive");
    auto bytes = ChunkerUnits::ReadBytes(context, begin + metadataAt, metadataSize);
    if (bytes.Failed()) return bytes.TakeFailure().AddContext("Error reading Unity archive metadata");
    metadata = bytes.TakeValue();
  } else {
    auto stored = ChunkerUnits::ReadBytes(context, begin + metadataAt, compressedSize);
    if (stored.Failed()) return stored.TakeFailure().AddContext("Error reading Unity archive metadata");
    switch (compression) {
      case 1:
        return Failure("Unsupported non-chunk-based compression {compression} in Unity archive", "LZMA");
      case 4:
        return Failure("Unsupported non-chunk-based compression {compression} in Unity archive", "LZHAM");
      // LZ4 and LZ4HC share one block format, so one decoder serves both values.
      case 2:
      case 3: {
        metadata.resize(metadataSize);
        const int result = LZ4_decompress_safe(reinterpret_cast<const char*>(stored->data()),
                                               reinterpret_cast<char*>(metadata.data()),
                                               static_cast<int>(compressedSize),
                                               static_cast<int>(metadataSize));
        // The call returns the bytes written, or a negative number for malformed input. Short
        // output is refused too, as the rest of the buffer would hold zeros and be read as block
        // entries.
        if (result != static_cast<int>(metadataSize)) {
          return Failure("Error decompressing Unity archive metadata: LZ4_decompress_safe returned {errorCode}",
                         static_cast<int32_t>(result));
        }
        break;
      }
      default:
        return Failure("Unknown Unity archive compression type: {compression}", compression);
    }
  }
  if (metadataSize < 20) return Failure("Truncated Unity archive metadata");
  const uint64_t blocks = LoadBe32(metadata.data() + 16);
  // The entries start at byte 20, so 3 blocks need 50 bytes, written as (3 + 2) * 10. blocks is 64
  // bits wide, so a large count cannot wrap the product.
  if ((blocks + 2) * kBlockInfoSize > metadataSize) return Failure("Truncated Unity archive metadata");

  auto cut = ChunkerUnits::Cut(context, begin, 0, headerEnd);
  if (cut.Failed()) return cut;
  // Metadata stored at the end gets no cut here; the last cut reaches it.
  if (!atEnd) {
    cut = ChunkerUnits::Cut(context, begin, headerEnd, headerEnd + compressedSize);
    if (cut.Failed()) return cut;
  }
  uint64_t q = blocksAt;
  for (uint64_t i = 0; i < blocks; ++i) {
    // The stored size is the word at byte 4 of each entry: byte 24 for block 0, 34 for block 1.
    const uint64_t size = LoadBe32(metadata.data() + 20 + i * kBlockInfoSize + 4);
    // q starts at or before length and each accepted block keeps it there, so length - q cannot
    // wrap.
    if (size > length - q) return Failure("Truncated Unity archive");
    cut = ChunkerUnits::Cut(context, begin, q, q + size);
    if (cut.Failed()) return cut;
    q += size;
  }
  return ChunkerUnits::Cut(context, begin, q, length);
}

}  // namespace Vell
