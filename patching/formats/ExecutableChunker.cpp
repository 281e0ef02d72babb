// The PE executable chunker: headers, body and certificate table never share a chunk,
// so signing a build again changes only the chunks of its certificate table.
#include <cstdint>

#include "base/ByteOrder.h"
#include "patching/formats/ChunkerUnits.h"
#include "patching/formats/PatchChunker.h"

namespace Vell {

namespace {

constexpr uint32_t kDosHeaderSize = 64;
// The 4-byte signature, the 20-byte file header and the 240-byte PE32+ optional header. A PE32
// optional header is 16 bytes shorter, yet the same 264 bytes must be present for it too.
constexpr uint32_t kNtHeadersSize = 264;
constexpr uint32_t kOptionalHeader = 24;  // within the NT headers
constexpr uint16_t kPe32 = 0x10B;
constexpr uint16_t kPe32Plus = 0x20B;
constexpr uint32_t kSecurityDirectory = 4;

}  // namespace

MaybeType<Failure, void> PatchChunker::ChunkPe(const Context& context, uint64_t begin,
                                               uint64_t end) {
  using ByteOrder::LoadLe16;
  using ByteOrder::LoadLe32;
  const uint64_t length = end > begin ? end - begin : 0;
  if (length < kDosHeaderSize) return Failure("Truncated PE file");
  uint8_t dos[kDosHeaderSize];
  auto read = context.readData(dos, begin, sizeof dos);
  if (read.Failed()) return read;
  if (LoadLe16(dos) != 0x5A4D) return Failure("Invalid PE DOS signature");
  const uint32_t ntOffset = LoadLe32(dos + 60);
  if (ntOffset > length) return Failure("Invalid PE header offset");
  // ntOffset is at most length here, so the subtraction cannot wrap.
  if (length - ntOffset < kNtHeadersSize) return Failure("Truncated PE header");

  uint8_t nt[kNtHeadersSize];
  read = context.readData(nt, begin + ntOffset, sizeof nt);
  if (read.Failed()) return read;
  if (LoadLe32(nt) != 0x00004550) return Failure("Invalid PE NT signature");
  const uint8_t* optional = nt + kOptionalHeader;
  const uint16_t type = LoadLe16(optional);
  if (type != kPe32 && type != kPe32Plus) return Failure("Unsupported PE type {type}", type);

  const bool plus = type == kPe32Plus;
  const uint32_t directoryCount = LoadLe32(optional + (plus ? 108 : 92));
  // Directory entries take 8 bytes each and start right after the count, so entry 4 lies at 112 +
  // 4 * 8 = 144 for PE32+ and at 96 + 32 = 128 for PE32.
  const uint32_t certificateOffset = LoadLe32(optional + (plus ? 144 : 128));
  uint64_t signatureOffset = length;
  // This entry holds a file offset, not an address in the loaded image. Without the entry, or with
  // a zero offset, signatureOffset stays at length and the last range is empty.
  if (directoryCount > kSecurityDirectory && certificateOffset != 0) {
    signatureOffset = certificateOffset;
  }
  const uint32_t headerSize = LoadLe32(optional + 60);
  if (headerSize > length) return Failure("Invalid PE header size {size}", headerSize);
  // Keeps headerSize <= signatureOffset <= length, so the three ranges below follow each other
  // without gap or overlap.
  if (signatureOffset < headerSize || signatureOffset > length) {
    return Failure("Invalid PE signature offset {offset}", signatureOffset);
  }

  auto cut = ChunkerUnits::Cut(context, begin, 0, headerSize);
  if (cut.Failed()) return cut;
  cut = ChunkerUnits::Cut(context, begin, headerSize, signatureOffset);
  if (cut.Failed()) return cut;
  return ChunkerUnits::Cut(context, begin, signatureOffset, length);
}

}  // namespace Vell
