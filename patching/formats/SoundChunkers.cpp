// The RIFF and sound bank chunkers: every RIFF chunk, every sound bank section and every
// sound embedded in a bank is cut on its own, so editing one sound leaves the chunks of
// the others as they were.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/ByteOrder.h"
#include "patching/formats/ChunkerUnits.h"
#include "patching/formats/PatchChunker.h"

namespace Vell {

namespace {

// Each tag is its four characters read as a little-endian number, so the first letter is the
// lowest byte: 'R' is 0x52.
constexpr uint32_t kRiffTag = 0x46464952;  // "RIFF"
constexpr uint32_t kBankHeaderTag = 0x44484B42;  // "BKHD"
constexpr uint32_t kIndexTag = 0x58444944;  // "DIDX"
constexpr uint32_t kDataTag = 0x41544144;  // "DATA"
constexpr uint32_t kIndexEntrySize = 12;
constexpr uint32_t kLargestIndex = 67108864;

}  // namespace

// Cuts the 12-byte file header and then each chunk together with its 8-byte header. Positions
// count from begin, because ChunkWwiseData also passes sounds that lie inside a bank. An empty
// range succeeds without a cut.
MaybeType<Failure, void> PatchChunker::ChunkRiff(const Context& context, uint64_t begin,
                                                 uint64_t end) {
  using ByteOrder::LoadLe32;
  const uint64_t length = end > begin ? end - begin : 0;
  if (length == 0) return Ok();
  if (length < 12) return Failure("Truncated RIFF file header");
  uint8_t header[12];
  auto read = context.readData(header, begin, sizeof header);
  if (read.Failed()) return read;
  if (LoadLe32(header) != kRiffTag) return Failure("Invalid RIFF file");
  // The size field counts the bytes after the first 8, so a 100-byte range may announce at most
  // 92.
  if (length - 8 < (uint64_t{1} << 32) && LoadLe32(header + 4) > length - 8) {
    return Failure("Truncated RIFF file");
  }
  auto cut = ChunkerUnits::Cut(context, begin, 0, 12);
  if (cut.Failed()) return cut;

  // The walk runs to the end of the range, whatever the header's size says, and takes
  // no pad byte after an odd size.
  uint64_t position = 12;
  while (position < length) {
    if (length - position < 8) return Failure("Truncated RIFF file");
    uint8_t chunk[8];
    read = context.readData(chunk, begin + position, sizeof chunk);
    if (read.Failed()) return read;
    const uint32_t size = LoadLe32(chunk + 4);
    // At least 8 bytes remain here, so the subtraction cannot wrap, and comparing with the
    // remainder keeps next within length.
    if (size > length - (position + 8)) return Failure("Truncated RIFF chunk");
    const uint64_t next = position + 8 + size;
    cut = ChunkerUnits::Cut(context, begin, position, next);
    if (cut.Failed()) return cut;
    position = next;
  }
  return ChunkerUnits::Cut(context, begin, position, length);
}

// Walks the sections and keeps the latest index for the data that follows it. The index has to
// come first: without one, the data is cut as a single range with no sounds picked out.
MaybeType<Failure, void> PatchChunker::ChunkWwiseSoundBank(const Context& context,
                                                           uint64_t begin, uint64_t end) {
  using ByteOrder::LoadLe32;
  const uint64_t length = end > begin ? end - begin : 0;
  std::vector<WwiseEntry> index;
  uint64_t position = 0;
  while (position < length) {
    if (length - position < 8) return Failure("Truncated Wwise sound bank file");
    uint8_t header[8];
    auto read = context.readData(header, begin + position, sizeof header);
    if (read.Failed()) return read;
    const uint32_t tag = LoadLe32(header);
    const uint32_t size = LoadLe32(header + 4);
    if (position == 0 && tag != kBankHeaderTag) return Failure("Invalid Wwise sound bank file");
    if (size > length - (position + 8)) return Failure("Truncated Wwise sound bank section");
    const uint64_t next = position + 8 + size;
    if (tag == kIndexTag) {
      if (size > kLargestIndex) {
        return Failure("Wwise sound bank file index too large at {size} bytes", size);
      }
      // The division drops an incomplete last entry: 30 bytes give 2 entries and 24 bytes read,
      // while the section's cut still covers all 30.
      const uint32_t count = size / kIndexEntrySize;
      auto bytes = ChunkerUnits::ReadBytes(context, begin + position + 8, count * kIndexEntrySize);
      if (bytes.Failed()) return bytes.TakeFailure();
      index.resize(count);
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = bytes->data() + i * kIndexEntrySize;
        index[i] = {LoadLe32(entry), LoadLe32(entry + 4), LoadLe32(entry + 8)};
      }
      // ChunkWwiseData moves forward and refuses an entry that starts before the bytes already
      // covered, so the entries must be in offset order, whatever order the bank stores.
      std::stable_sort(index.begin(), index.end(), [](const WwiseEntry& a, const WwiseEntry& b) {
        return a.offset < b.offset;
      });
    }
    MaybeType<Failure, void> cut;
    if (tag == kDataTag) {
      // The section header is cut apart from the sounds, so a new section size leaves the first
      // sound's range alone.
      cut = ChunkerUnits::Cut(context, begin, position, position + 8);
      if (cut.Failed()) return cut;
      cut = ChunkWwiseData(context, index, begin + position + 8, begin + next);
    } else {
      cut = ChunkerUnits::Cut(context, begin, position, next);
    }
    if (cut.Failed()) return cut;
    position = next;
  }
  return ChunkerUnits::Cut(context, begin, position, length);
}

// Cuts gaps, sounds and tail in one forward pass; entries must be sorted by offset, which counts
// from dataBegin. With 200 bytes of data and sounds at 0 (100 bytes) and 128 (50 bytes), the
// ranges are 0-100, 100-128, 128-178 and 178-200, the sounds being split further by ChunkRiff.
MaybeType<Failure, void> PatchChunker::ChunkWwiseData(const Context& context,
                                                      const std::vector<WwiseEntry>& entries,
                                                      uint64_t dataBegin, uint64_t dataEnd) {
  const uint64_t dataLength = dataEnd > dataBegin ? dataEnd - dataBegin : 0;
  uint64_t covered = 0;
  for (const WwiseEntry& entry : entries) {
    if (entry.offset > dataLength || entry.offset < covered) {
      return Failure("Invalid offset {offset} for Wwise sound bank file entry {id@hex}",
                     entry.offset, entry.id);
    }
    if (entry.offset > covered) {
      auto cut = ChunkerUnits::Cut(context, dataBegin, covered, entry.offset);
      if (cut.Failed()) return cut;
      covered = entry.offset;
    }
    if (entry.size > dataLength - covered) {
      return Failure("Invalid size {size} for Wwise sound bank file entry {id@hex}", entry.size,
                     entry.id);
    }
    // An entry of size 0 passes, as ChunkRiff accepts an empty range; one of 1 to 11 bytes fails
    // as a truncated header.
    auto embedded = ChunkRiff(context, dataBegin + covered, dataBegin + covered + entry.size);
    if (embedded.Failed()) return embedded;
    covered += entry.size;
  }
  return ChunkerUnits::Cut(context, dataBegin, covered, dataLength);
}

}  // namespace Vell
