/*
 * Cuts a byte range into chunks at boundaries found in the content and reports each chunk's ID,
 * offset and size. Chunk builds a context and passes the range to Dispatch, which picks a format's
 * chunker from the registry or else ChunkGeneric; through the context's chunkRange a format's
 * chunker can send ranges back to Dispatch. ChunkGeneric works in the one buffer the object owns,
 * so two Chunk calls on the same object must not overlap. OnChunkFound is a receiver for the
 * reports that records them in file order and ends the run once its stop flag is set.
 */
#include "patching/formats/PatchChunker.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "patching/formats/ChunkId.h"
#include "patching/progress/PatchErrors.h"

namespace Vell {

namespace {

constexpr uint32_t kLargestChunk = 8388608;
// The boundary test looks at a window of this many bytes: each byte's table entry is
// shifted out of the 32-bit hash 32 bytes later.
constexpr uint32_t kWindow = 32;

}  // namespace

// The low byte of entry i is i; the upper 24 bits are fixed constants that the content
// servers' cuts were made with.
const uint32_t PatchChunker::kGearTable[256] = {
    0xB3DDA500, 0x356CF701, 0xA67DDB02, 0xE3108803, 0x17ED4504, 0x2E2A0405, 0x8064DA06, 0xFDB95507,
    0x7D0D8308, 0x944E7309, 0xEB38110A, 0x47E1280B, 0x48EA0C0C, 0x41861B0D, 0xA6865C0E, 0xE944010F,
    0xEE388110, 0x81A10E11, 0xCA465C12, 0xE9BCC413, 0xBF14A814, 0xAD41B115, 0x48636B16, 0x409B5E17,
    0xB0B92318, 0x1EB7C719, 0x7216F91A, 0x6144A51B, 0x4622271C, 0x4EAE211D, 0x6C7EB71E, 0x996DC21F,
    0xCF8BEA20, 0xABDD7221, 0x8ED10222, 0xCD41AA23, 0x3DE27524, 0xF6939F25, 0xFD9A2526, 0x5B9A4E27,
    0xC2660D28, 0xBBF37529, 0x6BE2E82A, 0x825EAA2B, 0x3D33342C, 0xA639392D, 0x89A6DC2E, 0x8F80882F,
    0x2B1DE730, 0x6121E631, 0x56CACE32, 0x683B4333, 0x40AF9634, 0xA17D7D35, 0x80049836, 0x40151937,
    0x29526938, 0xFCEB1439, 0xFADF0B3A, 0x101B823B, 0x11FD7F3C, 0x3CF4CC3D, 0x48658E3E, 0x83BE763F,
    0x205C3F40, 0x7FBA8941, 0x33155942, 0x9C122543, 0xBC702444, 0x31610645, 0x15058446, 0x2C3C5B47,
    0xD9C37148, 0x8FBC5C49, 0x141ED54A, 0xDAA2D64B, 0x3CEA1D4C, 0x57F4D94D, 0xAAF6B74E, 0xC6ABA94F,
    0x3D27AB50, 0x3B353B51, 0x01A06052, 0x9EF5D953, 0x72EEF654, 0x5F166155, 0x45688956, 0x59850757,
    0x6451F558, 0x75C74C59, 0x65BF105A, 0xD7AED55B, 0xD4F90D5C, 0x0473765D, 0x73D0815E, 0x5249A25F,
    0xADD47F60, 0xC3BB8E61, 0x22CDC962, 0x5B04FD63, 0x56DE4564, 0x27CA3B65, 0xDBB35C66, 0x0A363467,
    0x73087568, 0x0AB14769, 0x87A1C76A, 0x15A2026B, 0x5C9E676C, 0x11A98E6D, 0xA59F606E, 0x8737216F,
    0x1EAA8370, 0xC7E5D971, 0xD4629F72, 0x1B038173, 0xE91CAD74, 0x6041B375, 0x360B0776, 0xA1466277,
    0x6F527878, 0xD4BA8279, 0x305E027A, 0xF4C11E7B, 0x185F7A7C, 0xFCE7E77D, 0xF0E1F97E, 0x06DD287F,
    0xE1AC2880, 0xF94F5681, 0x2927A882, 0x5575BA83, 0x4F1F1F84, 0x0F129A85, 0x287EF186, 0xC1593487,
    0x7145DC88, 0x89885489, 0xD947A48A, 0x9ADFEB8B, 0x5E79028C, 0xBE7A4D8D, 0xB4F7978E, 0xB8DD618F,
    0x6C2DF190, 0x67AAA291, 0x054E1292, 0x4DA81593, 0x029EAA94, 0x82D4F795, 0x5CF9FD96, 0x240A6297,
    0x6B6A6A98, 0xEE55CA99, 0x5220ED9A, 0xF335A69B, 0xDE9B0F9C, 0x6C88139D, 0x5220589E, 0xE27AE19F,
    0xB3ECBFA0, 0xAC04FAA1, 0x92E177A2, 0xA91CEFA3, 0xC69F79A4, 0xB4498CA5, 0xE71C60A6, 0x2FDBF8A7,
    0xBD864DA8, 0xC49D82A9, 0xABFD66AA, 0x14FA26AB, 0x260624AC, 0xBB8854AD, 0x60E09EAE, 0xAA57E2AF,
    0x6F2BBDB0, 0x3B98EDB1, 0xE1C91AB2, 0xD20441B3, 0x51CA77B4, 0x1AC8FBB5, 0x7AB2B2B6, 0xB34787B7,
    0x6677C7B8, 0x0F1BA8B9, 0x49C24BBA, 0xF63479BB, 0x482459BC, 0xC619CCBD, 0x9791EBBE, 0x1C58E4BF,
    0xAAAD0FC0, 0xE6DCF3C1, 0xDFF1A8C2, 0xB45BBAC3, 0xAB250EC4, 0x71C240C5, 0x0E251BC6, 0xE0725BC7,
    0x99AD85C8, 0xFB1E03C9, 0x59BCE4CA, 0x9B6735CB, 0x9BD1F7CC, 0x79C51ECD, 0x82DD19CE, 0xFC32BACF,
    0x9613FCD0, 0x2203A4D1, 0x131D7AD2, 0x76D20BD3, 0x56FAF7D4, 0xFD3906D5, 0xCD5383D6, 0xB9C4DCD7,
    0x63A2F4D8, 0xE63C9AD9, 0x898204DA, 0x3B4D56DB, 0x50C914DC, 0xE4FEAEDD, 0x4A624CDE, 0x65D6BADF,
    0x0823CDE0, 0x3D7AFBE1, 0xD2C7DBE2, 0x9C5D34E3, 0x9DD03EE4, 0x726C5BE5, 0xB2AFB8E6, 0xB4A493E7,
    0x8660B3E8, 0x916FB0E9, 0x23A7E1EA, 0x9DA958EB, 0x4F011CEC, 0x8E0B7DED, 0xCC1AFBEE, 0x528554EF,
    0xECC326F0, 0xADEED0F1, 0x114000F2, 0x38B4DEF3, 0x966AEAF4, 0x5DF21CF5, 0x881B42F6, 0xD7AE02F7,
    0x0F24F4F8, 0x421786F9, 0xDDEAF8FA, 0xE79191FB, 0xED59F8FC, 0xB0147FFD, 0x337561FE, 0x1CE3BFFF,
};

// For an average of 65536 the highest bit is 16, so the shift is 18 and the low 14 bits must be
// zero, about one position in 16384. An average below 8 would shift by 32 or more, which is
// undefined; CheckParameters keeps it at 32 or above.
uint32_t PatchChunker::SmallMask(uint32_t averageSize) {
  const int highestBit = 31 - __builtin_clz(averageSize);
  return 0xFFFFFFFFu >> (34 - highestBit);
}

// Four bits more than SmallMask: 18 bits for an average of 65536, which makes a cut past the
// average 16 times rarer.
uint32_t PatchChunker::LargeMask(uint32_t averageSize) {
  const int highestBit = 31 - __builtin_clz(averageSize);
  return 0xFFFFFFFFu >> (30 - highestBit);
}

// Gives the length of the chunk that starts at data, cut at the first tested position where the
// masked low bits of the hash are zero. A result equal to length may be a boundary or just the end
// of the data, so ChunkGeneric asks again when more is to come. The parameters must already
// satisfy CheckParameters.
uint32_t PatchChunker::FindGearBoundaryLength(const uint8_t* data, uint64_t length,
                                              const ChunkingParameters& parameters) {
  const uint32_t minimum = parameters.minimumSize;
  if (length <= minimum) return static_cast<uint32_t>(length);
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, parameters.maximumSize));

  // The first minimum − 32 bytes of a chunk are never hashed: they cannot affect the
  // hash at the first position that is tested.
  uint32_t hash = 0;
  // A minimum of 16384 hashes bytes 16352 to 16383. A minimum below 32 would wrap the start index.
  for (uint32_t i = minimum - kWindow; i < minimum; ++i) hash = (hash << 1) + kGearTable[data[i]];
  const uint32_t maskA = SmallMask(parameters.averageSize);
  const uint32_t maskB = LargeMask(parameters.averageSize);
  if ((hash & maskA) == 0) return minimum;

  uint32_t p = minimum;
  // Rounded down to a multiple of four, so 1003 gives 1000; the loop after both scans takes the
  // bytes left over.
  const uint32_t m = n & ~3u;
  // Groups of four, the bound tested before each group; a group that would pass n (only
  // when the minimum is not a multiple of four) stops there.
  auto scanGroups = [&](uint32_t limit, uint32_t mask, uint32_t& found) {
    // The limit is tested only between groups, so a group begun below it finishes under the same
    // mask: with an average of 1002, a group at 1000 tests all of bytes 1000 to 1003 with maskA.
    // Switching masks at the exact byte could move cuts and so change chunk IDs.
    while (p < limit) {
      if (p + 4 <= n) {
        hash = (hash << 1) + kGearTable[data[p]];
        if ((hash & mask) == 0) return found = p + 1, true;
        hash = (hash << 1) + kGearTable[data[p + 1]];
        if ((hash & mask) == 0) return found = p + 2, true;
        hash = (hash << 1) + kGearTable[data[p + 2]];
        if ((hash & mask) == 0) return found = p + 3, true;
        hash = (hash << 1) + kGearTable[data[p + 3]];
        p += 4;
        if ((hash & mask) == 0) return found = p, true;
      } else {
        // With a minimum of 33 and n at 100, a group at 97 would also read byte 100, past the end,
        // so bytes 97 to 99 are taken singly.
        while (p < n) {
          hash = (hash << 1) + kGearTable[data[p++]];
          if ((hash & mask) == 0) return found = p, true;
        }
        return found = n, true;
      }
    }
    return false;
  };
  uint32_t found = 0;
  if (scanGroups(std::min(m, parameters.averageSize), maskA, found)) return found;
  // Continues from the p and hash that the first scan left.
  if (scanGroups(m, maskB, found)) return found;
  while (p < n) {
    hash = (hash << 1) + kGearTable[data[p++]];
    if ((hash & maskB) == 0) return p;
  }
  return n;
}

MaybeType<Failure, uint32_t> PatchChunker::FindGearBoundary(const uint8_t* data, uint64_t length,
                                                            const ChunkingParameters& parameters) {
  return FindGearBoundaryLength(data, length, parameters);
}

MaybeType<Failure, void> PatchChunker::CheckParameters(const ChunkingParameters& parameters) {
  if (parameters.version < 1 || parameters.version > 3) {
    return Failure(PatchErrors::InvalidArgument, "Invalid chunking version {version}",
                   parameters.version);
  }
  // The minimum of 32 gives the first tested position a full window, and since the average is no
  // smaller, it also keeps the mask shifts in range.
  if (parameters.minimumSize < kWindow || parameters.minimumSize > parameters.averageSize ||
      parameters.averageSize > parameters.maximumSize || parameters.maximumSize > kLargestChunk) {
    return Failure(PatchErrors::InvalidArgument, "Invalid chunking parameters");
  }
  return Ok();
}

PatchChunker::Registry PatchChunker::CreateRegistry() {
  // Eight buckets at a load factor of 1 take the eight entries without a rehash. ID 0 has no
  // entry, so Dispatch gives it to ChunkGeneric.
  Registry registry(8);
  registry.max_load_factor(1.0f);
  registry.emplace(1, &PatchChunker::ChunkPak);
  registry.emplace(2, &PatchChunker::ChunkWad);
  registry.emplace(3, &PatchChunker::ChunkPe);
  registry.emplace(4, &PatchChunker::ChunkWithFallback);
  registry.emplace(5, &PatchChunker::ChunkWithFallback);
  registry.emplace(6, &PatchChunker::ChunkUnityArchive);
  registry.emplace(7, &PatchChunker::ChunkRiff);
  registry.emplace(8, &PatchChunker::ChunkWwiseSoundBank);
  return registry;
}

PatchChunker::PatchChunker(const Options& options, const ChunkingParameters& parameters)
    : key_(options.key), registry_(options.registry), parameters_(parameters) {
  // Sizes outside the bounds would let the boundary search read before its data or
  // leave the generic chunker without room to make progress.
  if (CheckParameters(parameters).Succeeded()) {
    // Left uninitialised because ChunkGeneric looks only at bytes it has asked readData to fill. A
    // null buffer_ marks refused parameters, which ChunkGeneric reports as a failure.
    buffer_ = std::make_unique_for_overwrite<uint8_t[]>(parameters.maximumSize);
  }
}

PatchChunker::~PatchChunker() = default;

MaybeType<Failure, void> PatchChunker::Chunk(uint64_t fileSize, uint8_t formatId,
                                             ReadData readData, ChunkFound onChunkFound) {
  Context context;
  context.parameters = parameters_;
  context.readData = std::move(readData);
  context.onChunkFound = std::move(onChunkFound);
  // Captures this, so no copy of the context may call chunkRange after the chunker is gone.
  context.chunkRange = [this](const Context& nested, uint8_t nestedFormatId, uint64_t begin,
                              uint64_t end) { return Dispatch(nested, nestedFormatId, begin, end); };
  context.key = key_;
  return Dispatch(context, formatId, 0, fileSize);
}

MaybeType<Failure, void> PatchChunker::Dispatch(const Context& context, uint8_t formatId,
                                                uint64_t begin, uint64_t end) {
  const auto found = registry_.find(formatId);
  if (found != registry_.end() && found->second) return found->second(context, begin, end);
  return ChunkGeneric(context, begin, end);
}

MaybeType<Failure, void> PatchChunker::ChunkGeneric(const Context& context, uint64_t begin,
                                                    uint64_t end) {
  if (begin >= end) return Ok();
  if (!buffer_) return Failure(PatchErrors::InvalidArgument, "Invalid chunking parameters");
  const uint64_t capacity = parameters_.maximumSize;
  uint8_t* const buffer = buffer_.get();
  uint64_t filled = 0;
  uint64_t position = begin;
  uint64_t chunkOffset = begin;
  do {
    // There is room on every round: bytes are carried over only when they are fewer than capacity.
    // With a capacity of 65536 and 5000 bytes carried over, up to 60536 more are read behind them.
    const uint64_t toRead = std::min(end - position, capacity - filled);
    auto read = context.readData(buffer + filled, position, static_cast<uint32_t>(toRead));
    if (read.Failed()) return read;
    filled += toRead;
    position += toRead;
    const uint8_t* data = buffer;
    while (filled != 0) {
      // Never zero while filled is not, so each round either reports bytes or leaves for another
      // read. At the end of the range all remaining bytes are reported, and the last chunk may be
      // shorter than the minimum.
      const uint32_t length = FindGearBoundaryLength(data, filled, parameters_);
      if (length == filled && length < capacity && position < end) {
        // No boundary in hand and more of the range to come: the cut is decided only
        // once the buffer is full again.
        std::memmove(buffer, data, filled);
        break;
      }
      const uint64_t chunkId = ComputeChunkId(data, length, parameters_.version);
      auto reported = context.onChunkFound(chunkId, chunkOffset, length);
      if (reported.Failed()) return reported;
      filled -= length;
      data += length;
      chunkOffset += length;
    }
  } while (position < end);
  return Ok();
}

MaybeType<Failure, void> PatchChunker::ChunkWithFallback(const Context& context, uint64_t begin,
                                                         uint64_t end) {
  // Asks for format 0 over the same range. A caller's registry must not map 0 to this function, or
  // the call would repeat without end.
  const Context copy = context;
  return context.chunkRange(copy, 0, begin, end);
}

// Copies of this callback share one State, so the expected offset stays right whichever copy is
// called. The records, the mutex and the flag are held by pointer and must outlive every copy.
PatchChunker::OnChunkFound::OnChunkFound(PatchLogger logger, uint64_t pathId, uint64_t fileSize,
                                         std::vector<PatchDatabase::ChunkRecord>& records,
                                         Mutex& stopMutex, const bool* stopFlag)
    : state_(std::make_shared<State>(
          State{std::move(logger), pathId, fileSize, 0, &records, &stopMutex, stopFlag})) {}

MaybeType<Failure, void> PatchChunker::OnChunkFound::operator()(uint64_t chunkId, uint64_t offset,
                                                                uint32_t size) const {
  State& state = *state_;
  // Chunks must follow each other from offset 0 and stay inside the file. Testing offset against
  // fileSize first keeps the subtraction from wrapping: in a file of 100 bytes, a chunk of 50 at
  // offset 60 fails because only 40 remain.
  if (offset != state.expectedOffset || offset > state.fileSize ||
      state.fileSize - offset < size) {
    return Failure(PatchErrors::InvalidArgument,
                   "Error adding chunk {chunkId@hex}: Internal chunker error", chunkId);
  }
  state.records->push_back({state.pathId, offset, chunkId, size});
  state.expectedOffset = offset + size;
  if (state.logger.HasSink()) {
    state.logger.LogEvent(0, 2, "rechunker.chunk_found", PatchLogger::FieldMap(),
                          "Found {size}-byte chunk {chunkId@hex} at offset {offset} of file "
                          "{pathId@hex}",
                          size, chunkId, offset, state.pathId);
  }
  // The flag is read under its mutex and only after the chunk is recorded, so a cancelled run
  // still keeps this record.
  MutexLock guard(*state.stopMutex);
  if (*state.stopFlag) return MakeCancelledFailure();
  return Ok();
}

}  // namespace Vell
