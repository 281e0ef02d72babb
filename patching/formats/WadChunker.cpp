// The WAD archive chunker: the header and table of contents form one unit, every stored
// entry another, and the bytes between entries are cut as gaps of their own.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/ByteOrder.h"
#include "patching/formats/ChunkerUnits.h"
#include "patching/formats/PatchChunker.h"

namespace Vell {

namespace {

constexpr uint32_t kVersion3HeaderSize = 272;
constexpr uint32_t kVersion2HeaderSize = 104;
constexpr uint32_t kEntrySize = 32;
// Tested before the table is loaded: at 32 bytes an entry it allows 2097152 entries, which bounds
// both the table read and the entry vector.
constexpr uint64_t kLargestTable = 67108864;

// Holds the parts of a table entry that the cutting needs; `offset` counts from `begin`, not from
// the start of what the context reads.
struct WadEntry {
  uint64_t pathHash;
  uint32_t offset;
  uint32_t storedSize;
  bool duplicate;
};

}  // namespace

MaybeType<Failure, void> PatchChunker::ChunkWad(const Context& context, uint64_t begin,
                                                uint64_t end) {
  using ByteOrder::LoadLe16;
  using ByteOrder::LoadLe32;
  using ByteOrder::LoadLe64;
  const uint64_t length = end > begin ? end - begin : 0;
  if (length < 4) return Failure("Truncated Wad file");
  uint8_t header[kVersion3HeaderSize];
  // Four bytes are enough to learn the version, which decides how much header must be present; the
  // full header is then read over them.
  auto read = context.readData(header, begin, 4);
  if (read.Failed()) return read;
  if (header[0] != 'V' || header[1] != 'W') return Failure("Invalid Wad file identifier");
  const uint8_t version = header[2];
  if (version != 2 && version != 3) return Failure("Unsupported Wad file version {version}", version);

  uint64_t tableOffset = 0;
  uint32_t count = 0;
  if (version == 3) {
    if (length < kVersion3HeaderSize) return Failure("Truncated Wad file");
    read = context.readData(header, begin, kVersion3HeaderSize);
    if (read.Failed()) return read;
    count = LoadLe32(header + 268);
    tableOffset = kVersion3HeaderSize;
  } else {
    if (length < kVersion2HeaderSize) return Failure("Truncated Wad file");
    read = context.readData(header, begin, kVersion2HeaderSize);
    if (read.Failed()) return read;
    const uint16_t entrySize = LoadLe16(header + 98);
    // The loop below steps through the table in fixed 32-byte strides, so a header that states
    // another stride is refused.
    if (entrySize != kEntrySize) {
      return Failure("Invalid Wad file table of contents entry size {size}", entrySize);
    }
    tableOffset = LoadLe16(header + 96);
    count = LoadLe32(header + 100);
  }
  // Widened before multiplying: a count of 134217728 gives 4294967296 bytes, which 32 bits would
  // wrap to 0 and so pass the size checks.
  const uint64_t tableSize = uint64_t{count} * kEntrySize;
  if (tableOffset > length) return Failure("Invalid table of contents offset");
  // The offset test above keeps this subtraction from wrapping.
  if (tableSize > length - tableOffset) return Failure("Invalid table of contents size");
  if (tableSize > kLargestTable) {
    return Failure("WAD file table of contents too large at {size} bytes", tableSize);
  }
  auto cut = ChunkerUnits::Cut(context, begin, 0, tableOffset + tableSize);
  if (cut.Failed()) return cut;

  auto table = ChunkerUnits::ReadBytes(context, begin + tableOffset, static_cast<uint32_t>(tableSize));
  if (table.Failed()) return table.TakeFailure();
  std::vector<WadEntry> entries(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = table->data() + uint64_t{i} * kEntrySize;
    entries[i] = {LoadLe64(entry), LoadLe32(entry + 8), LoadLe32(entry + 12), entry[21] != 0};
  }
  // Offset order lets one forward pass find gaps and overlaps, and brings entries with shared data
  // together; stability makes the one listed first in the table the one that is cut.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const WadEntry& a, const WadEntry& b) { return a.offset < b.offset; });

  // Everything before `covered` is already cut. With ten entries in version 3 it starts at 272 +
  // 320 = 592: an entry at 600 of 100 bytes yields the gap 592-600 and the unit 600-700, an equal
  // entry is skipped, and one at 650 fails as an overlap.
  uint64_t covered = tableOffset + tableSize;
  const WadEntry* previous = nullptr;
  for (const WadEntry& entry : entries) {
    // Entries that share their data with another are cut once, with the first.
    if (entry.duplicate || entry.storedSize == 0 ||
        (previous != nullptr && previous->offset == entry.offset &&
         previous->storedSize == entry.storedSize)) {
      continue;
    }
    if (covered >= (uint64_t{1} << 32) || entry.offset < covered) {
      return Failure("Invalid offset {offset} for Wad file chunk {chunkId@hex}", entry.offset,
                     entry.pathHash);
    }
    if (entry.offset > covered) {
      // Checked before the gap is cut, so that no gap reaches past the archive's end.
      if (entry.offset > length) {
        return Failure("Truncated Wad file chunk data for chunk ID {chunkId@hex}", entry.pathHash);
      }
      cut = ChunkerUnits::Cut(context, begin, covered, entry.offset);
      if (cut.Failed()) return cut;
      covered = entry.offset;
    }
    const uint64_t entryEnd = uint64_t{entry.offset} + entry.storedSize;
    if (entryEnd > length) {
      return Failure("Truncated Wad file chunk data for chunk ID {chunkId@hex}", entry.pathHash);
    }
    cut = ChunkerUnits::Cut(context, begin, entry.offset, entryEnd);
    if (cut.Failed()) return cut;
    covered = entryEnd;
    previous = &entry;
  }
  // Cuts what follows the last entry; the range is empty when the entries reach the end exactly.
  return ChunkerUnits::Cut(context, begin, covered, length);
}

}  // namespace Vell
