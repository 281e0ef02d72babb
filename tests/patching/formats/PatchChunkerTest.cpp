/*
 * Checks how a byte range is cut into content-defined chunks and how each chunk found is recorded.
 * A slow byte-by-byte search serves as the model: the gear boundary search must agree with it, and
 * a replay built on it predicts both the reads and the chunks of a whole cut. Further tests pin
 * the gear table, the masks and one list of cut positions, then cover failures, dispatch by format
 * id and refused parameters. The last group drives the callback that turns found chunks into
 * database rows and carries a stop request back into the cut.
 */
#include "patching/formats/PatchChunker.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "patching/formats/ChunkId.h"
#include "patching/progress/PatchErrors.h"
#include "tests/patching/formats/ChunkerTestSupport.h"
#include "tests/support/RecordingPatchSink.h"

namespace Vell {
namespace {

using Testing::CutFile;
using Testing::FoundChunk;
using Testing::MemoryReader;
using Testing::NoiseBytes;
using Parameters = PatchChunker::ChunkingParameters;

// Fields are version, minimum, average and maximum size. A few thousand bytes give many chunks at
// these sizes, and 32 is the lowest minimum accepted, since the hash needs a full window of 32
// bytes before the first possible cut.
const Parameters kSmall{3, 32, 64, 256};
const Parameters kTypical{3, 16384, 65536, 262144};

const uint8_t* Data(const std::string& bytes) { return reinterpret_cast<const uint8_t*>(bytes.data()); }

// The boundary search written per byte: byte i is tested with the small mask when the
// group of four it belongs to starts before min(n rounded down to 4, average).
uint32_t ReferenceBoundary(const uint8_t* data, uint64_t length, const Parameters& p) {
  // Data no longer than the minimum is one chunk, and length 0 gives 0. Returning here also keeps
  // the warm-up loop below from reading past the end of short data.
  if (length <= p.minimumSize) return static_cast<uint32_t>(length);
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, p.maximumSize));
  // The index of the highest set bit fixes both masks: an average of 100 has bit 6 on top, giving
  // 0xF and 0xFF, the same as 64 would. The limit below still uses the exact average.
  const int b = std::bit_width(p.averageSize) - 1;
  const uint32_t maskA = (1u << (b - 2)) - 1;
  const uint32_t maskB = (1u << (b + 2)) - 1;
  uint32_t hash = 0;
  // Warms the hash up on the 32 bytes before the minimum. Each step doubles a 32-bit value, so a
  // byte's share is shifted out after 32 more steps and the hash depends on just the last 32
  // bytes. A minimum below 32 would make the start index wrap around.
  for (uint32_t i = p.minimumSize - 32; i < p.minimumSize; ++i) {
    hash = hash * 2 + PatchChunker::kGearTable[data[i]];
  }
  if ((hash & maskA) == 0) return p.minimumSize;
  // Near the end of the data the small mask stops early: with minimum 32, average 64 and n = 47
  // the limit is 44, so bytes 44 to 46 face the large mask although they lie below the average.
  const uint32_t limitA = std::min(n & ~3u, p.averageSize);
  for (uint32_t i = p.minimumSize; i < n; ++i) {
    hash = hash * 2 + PatchChunker::kGearTable[data[i]];
    // Groups are counted from the minimum, not from 0. With minimum 34 and a limit of 64 the last
    // group under the limit starts at 62, so bytes 62 to 65 get the small mask and byte 66 the
    // large one.
    const uint32_t groupStart = p.minimumSize + (i - p.minimumSize) / 4 * 4;
    if ((hash & (groupStart < limitA ? maskA : maskB)) == 0) return i + 1;
  }
  // Without a match the result is all the data up to the maximum, which looks the same as a cut
  // right after the last byte. The replay further down has to allow for both.
  return n;
}

// Gives the value the rolling hash holds right after these 32 bytes at any position, because
// earlier bytes have been shifted out by then.
uint32_t WindowHash(const uint8_t* window) {
  uint32_t hash = 0;
  for (int i = 0; i < 32; ++i) hash = hash * 2 + PatchChunker::kGearTable[window[i]];
  return hash;
}

TEST(GearTable, HoldsTheListedConstants) {
  // The sum is at most 32896 times 2^32, so it cannot overflow 64 bits. Weighting by place makes a
  // swap of two entries change the total, which a plain sum would miss.
  uint64_t weighted = 0;
  for (uint32_t i = 0; i < 256; ++i) {
    EXPECT_EQ(PatchChunker::kGearTable[i] & 0xFF, i);
    weighted += (i + 1) * uint64_t{PatchChunker::kGearTable[i]};
  }
  EXPECT_EQ(PatchChunker::kGearTable[0], 0xB3DDA500u);
  EXPECT_EQ(PatchChunker::kGearTable[127], 0x06DD287Fu);
  EXPECT_EQ(PatchChunker::kGearTable[128], 0xE1AC2880u);
  EXPECT_EQ(PatchChunker::kGearTable[255], 0x1CE3BFFFu);
  EXPECT_EQ(weighted, 0x413c145a5100ull);  // every entry, weighted by its place
}

// The small mask has two one-bits fewer than the index of the average's top bit, the large mask
// two more. 65536 and 65535 lie on either side of that step: 14 and 18 ones against 13 and 17.
TEST(GearBoundary, MasksFollowTheHighestBitOfTheAverage) {
  struct Case {
    uint32_t average, small, large;
  };
  for (const Case& c : {Case{65536, 0x3FFF, 0x3FFFF}, Case{65535, 0x1FFF, 0x1FFFF},
                        Case{32, 0x7, 0x7F}, Case{100, 0x0F, 0xFF},
                        Case{8388608, 0x1FFFFF, 0x1FFFFFF}}) {
    EXPECT_EQ(PatchChunker::SmallMask(c.average), c.small) << c.average;
    EXPECT_EQ(PatchChunker::LargeMask(c.average), c.large) << c.average;
  }
}

TEST(GearBoundary, MatchesTheBytewiseSearchOnEveryLengthAndParameterSet) {
  // Minimums that are and are not multiples of four, lengths below the average (the tail
  // rule) and above the maximum.
  const Parameters sets[] = {{3, 32, 64, 256}, {3, 34, 64, 256}, {3, 35, 100, 190},
                             {3, 64, 128, 512}, {3, 33, 33, 33}, {3, 48, 48, 300}};
  for (const Parameters& p : sets) {
    for (uint32_t seed = 0; seed < 60; ++seed) {
      const std::string bytes = NoiseBytes(p.maximumSize + 40, seed);
      // Seeds divisible by 7 walk through every length, the others step by 2 to 7. The 40 extra
      // bytes carry the lengths past the maximum, where the result must stop growing.
      for (uint64_t length = 0; length <= bytes.size(); length += 1 + seed % 7) {
        const uint32_t expected = ReferenceBoundary(Data(bytes), length, p);
        auto found = PatchChunker::FindGearBoundary(Data(bytes), length, p);
        ASSERT_TRUE(found.Succeeded());
        ASSERT_EQ(*found, expected) << "min " << p.minimumSize << " seed " << seed << " length " << length;
      }
    }
  }
  const std::string large = NoiseBytes(300000, 7);
  for (uint64_t length : {uint64_t{16384}, uint64_t{16385}, uint64_t{40003}, uint64_t{65537},
                          uint64_t{262144}, uint64_t{300000}}) {
    EXPECT_EQ(PatchChunker::FindGearBoundaryLength(Data(large), length, kTypical),
              ReferenceBoundary(Data(large), length, kTypical))
        << length;
  }
}

TEST(GearBoundary, CutsAtTheMinimumWhenTheWindowBeforeItPassesTheSmallMask) {
  std::string bytes = NoiseBytes(40000, 1);
  uint8_t* window = reinterpret_cast<uint8_t*>(bytes.data()) + 16384 - 32;
  // Makes sure the noise does not already pass at the minimum; otherwise replacing the window
  // below would prove nothing.
  ASSERT_NE(WindowHash(window) & 0x3FFF, 0u);
  EXPECT_GT(PatchChunker::FindGearBoundaryLength(Data(bytes), bytes.size(), kTypical), 16384u);
  // Tries seeds until 32 bytes hash to zero in their low 14 bits, about one candidate in 16384 if
  // hashes spread evenly. Overwriting just the window is enough, because the hash at the minimum
  // depends on no other byte.
  for (uint32_t seed = 2;; ++seed) {
    const std::string candidate = NoiseBytes(32, seed);
    if ((WindowHash(Data(candidate)) & 0x3FFF) != 0) continue;
    std::memcpy(window, candidate.data(), 32);
    break;
  }
  EXPECT_EQ(PatchChunker::FindGearBoundaryLength(Data(bytes), bytes.size(), kTypical), 16384u);
  // Data in hand no longer than the minimum is one chunk whatever it holds.
  EXPECT_EQ(PatchChunker::FindGearBoundaryLength(Data(bytes), 16384, kTypical), 16384u);
  EXPECT_EQ(PatchChunker::FindGearBoundaryLength(Data(bytes), 100, kTypical), 100u);
}

TEST(ChunkGeneric, CutsFixedDataAtKnownPositions) {
  const std::string bytes = NoiseBytes(1 << 20, 42);
  auto chunks = CutFile(bytes, 0, kTypical);
  ASSERT_TRUE(chunks.Succeeded());
  std::vector<uint64_t> offsets;
  uint64_t expected = 0;
  for (size_t i = 0; i < chunks->size(); ++i) {
    const FoundChunk& chunk = (*chunks)[i];
    offsets.push_back(chunk.offset);
    EXPECT_EQ(chunk.offset, expected);
    EXPECT_LE(chunk.size, kTypical.maximumSize);
    if (i + 1 < chunks->size()) {
      EXPECT_GE(chunk.size, kTypical.minimumSize);
    }
    EXPECT_EQ(chunk.chunkId, ComputeChunkId(bytes.data() + chunk.offset, chunk.size, 3));
    expected += chunk.size;
  }
  EXPECT_EQ(expected, bytes.size());
  // Pinned positions catch a change that alters the search and its model alike. The chunk from
  // 799324 to 988386 is 189062 bytes long, so it ran well past the average on the large mask.
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0,      22764,  42363,  69130,  94032,  113918, 135230,
                                            157507, 188549, 230500, 280333, 305831, 338070, 360659,
                                            379419, 396366, 441083, 458188, 474650, 492894, 535190,
                                            555670, 586974, 612552, 646437, 664721, 682803, 703577,
                                            740546, 774308, 799324, 988386, 1007077, 1024275}));
}

TEST(ChunkGeneric, RefillsOnlyWhenTheBytesInHandHoldNoBoundary) {
  const std::string bytes = NoiseBytes(5000, 3);
  struct Read {
    uint64_t offset;
    uint32_t size;
  };
  std::vector<Read> reads;
  std::vector<FoundChunk> chunks;
  PatchChunker chunker(PatchChunker::Options(), kSmall);
  auto reader = MemoryReader(bytes);
  auto cut = chunker.Chunk(
      bytes.size(), 0,
      [&](uint8_t* destination, uint64_t offset, uint32_t size) {
        reads.push_back({offset, size});
        return reader(destination, offset, size);
      },
      Testing::Collector(chunks));
  ASSERT_TRUE(cut.Succeeded());
  // Replays the rule: a read fills the buffer to the maximum or to the end; the search
  // runs on what is in hand after the last read, and bytes that hold no cut are kept
  // for the next read unless they fill the buffer or end the range.
  std::vector<FoundChunk> replayed;
  size_t next = 0;
  uint64_t chunkStart = 0;
  uint64_t readEnd = 0;
  while (readEnd < bytes.size()) {
    const uint64_t inHand = readEnd - chunkStart;
    // Bytes kept from the last round take up room in the buffer: with 40 bytes left over, the next
    // read asks for at most 216.
    const uint64_t toRead = std::min<uint64_t>(bytes.size() - readEnd, kSmall.maximumSize - inHand);
    ASSERT_LT(next, reads.size());
    EXPECT_EQ(reads[next].offset, readEnd);
    EXPECT_EQ(reads[next].size, toRead);
    ++next;
    readEnd += toRead;
    while (chunkStart < readEnd) {
      const uint64_t held = readEnd - chunkStart;
      // The search gets the bytes in hand, not the rest of the range, because the limit for the
      // small mask depends on the length given. Passing more could place a cut elsewhere than the
      // chunker does.
      const uint32_t length = ReferenceBoundary(Data(bytes) + chunkStart, held, kSmall);
      // A length equal to what is held may mean no cut or a cut after the last byte, and both wait
      // for more data. At the maximum or at the end of the range nothing can be added, so the
      // bytes become a chunk.
      if (length == held && length < kSmall.maximumSize && readEnd < bytes.size()) break;
      replayed.push_back({ComputeChunkId(bytes.data() + chunkStart, length, 3), chunkStart, length});
      chunkStart += length;
    }
  }
  EXPECT_EQ(next, reads.size());
  EXPECT_EQ(chunks, replayed);
  // Chunks of the maximum size alone would give 20 for 5000 bytes (19 of 256 and a rest of 136),
  // so more than 20 shows that the hash made cuts too.
  EXPECT_GT(chunks.size(), 20u);
}

TEST(ChunkGeneric, DataWithoutBoundariesGivesChunksOfTheMaximumSize) {
  // Over zeros the hash settles at 0x4C225B00, entry 0 negated modulo 2^32. The small mask 0x3FFF
  // leaves 0x1B00 of it and the large mask 0x3FFFF leaves 0x25B00, so no cut comes before the
  // maximum. Four chunks fill 1 << 20 and 100 bytes remain.
  const std::string zeros((1 << 20) + 100, '\0');
  auto chunks = CutFile(zeros, 0, kTypical);
  ASSERT_TRUE(chunks.Succeeded());
  ASSERT_EQ(chunks->size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ((*chunks)[i].size, 262144u);
  EXPECT_EQ((*chunks)[4].size, 100u);
  EXPECT_EQ((*chunks)[0].chunkId, (*chunks)[3].chunkId);
}

TEST(ChunkGeneric, BoundariesDependOnlyOnTheRangesOwnBytes) {
  const std::string content = NoiseBytes(3000, 9);
  // The range lies between other bytes on both sides. If the hash took in anything outside 1000 to
  // 4000, the cuts could differ from those of the content alone.
  const std::string file = NoiseBytes(1000, 10) + content + NoiseBytes(500, 11);
  auto alone = CutFile(content, 0, kSmall);
  ASSERT_TRUE(alone.Succeeded());
  PatchChunker chunker(PatchChunker::Options(), kSmall);
  std::vector<FoundChunk> inside;
  PatchChunker::Context context;
  context.readData = MemoryReader(file);
  context.onChunkFound = Testing::Collector(inside);
  ASSERT_TRUE(chunker.ChunkGeneric(context, 1000, 4000).Succeeded());
  ASSERT_EQ(inside.size(), alone->size());
  for (size_t i = 0; i < inside.size(); ++i) {
    EXPECT_EQ(inside[i].offset, (*alone)[i].offset + 1000);
    EXPECT_EQ(inside[i].size, (*alone)[i].size);
    EXPECT_EQ(inside[i].chunkId, (*alone)[i].chunkId);
  }
  // An empty or reversed range reads and reports nothing.
  context.readData = [](uint8_t*, uint64_t, uint32_t) -> MaybeType<Failure, void> {
    ADD_FAILURE() << "read";
    return Ok();
  };
  inside.clear();
  EXPECT_TRUE(chunker.ChunkGeneric(context, 10, 10).Succeeded());
  EXPECT_TRUE(chunker.ChunkGeneric(context, 11, 10).Succeeded());
  EXPECT_TRUE(inside.empty());
}

TEST(ChunkGeneric, RangesUpToTheMinimumAreOneChunk) {
  for (size_t size : {size_t{1}, size_t{31}, size_t{32}}) {
    const std::string bytes = NoiseBytes(size, 4);
    auto chunks = CutFile(bytes, 0, kSmall);
    ASSERT_TRUE(chunks.Succeeded());
    ASSERT_EQ(chunks->size(), 1u);
    EXPECT_EQ((*chunks)[0], (FoundChunk{ComputeChunkId(bytes.data(), size, 3), 0, uint32_t(size)}));
  }
}

TEST(ChunkGeneric, ReadAndCallbackFailuresEndTheCutUnchanged) {
  const std::string bytes = NoiseBytes(4000, 5);
  PatchChunker chunker(PatchChunker::Options(), kSmall);
  std::vector<FoundChunk> chunks;
  auto reader = MemoryReader(bytes);
  auto cut = chunker.Chunk(
      bytes.size(), 0,
      [&](uint8_t* destination, uint64_t offset, uint32_t size) -> MaybeType<Failure, void> {
        if (offset >= 2000) return Failure(PatchErrors::CorruptData, "Disk gone");
        return reader(destination, offset, size);
      },
      Testing::Collector(chunks));
  ASSERT_TRUE(cut.Failed());
  EXPECT_STREQ(cut.GetFailure().GetMessage(), "Disk gone");
  EXPECT_EQ(cut.GetFailure().GetCode(), PatchErrors::CorruptData);
  EXPECT_FALSE(chunks.empty());  // the chunks before the failure were reported

  int calls = 0;
  cut = chunker.Chunk(bytes.size(), 0, reader, [&](uint64_t, uint64_t, uint32_t) -> MaybeType<Failure, void> {
    // Fails on the third call; the count staying at 3 shows that the cut makes no further call
    // once one has failed.
    return ++calls == 3 ? MaybeType<Failure, void>(Failure("Enough")) : Ok();
  });
  ASSERT_TRUE(cut.Failed());
  EXPECT_STREQ(cut.GetFailure().GetMessage(), "Enough");
  EXPECT_EQ(calls, 3);
}

TEST(PatchChunker, UnregisteredAndFallbackIdsCutLikeTheGenericChunker) {
  const std::string bytes = NoiseBytes(5000, 6);
  auto generic = CutFile(bytes, 0, kSmall);
  ASSERT_TRUE(generic.Succeeded());
  // Id 0 has no entry in the default registry, as the registry test checks, so its cut is the
  // generic one these ids are compared with.
  for (uint8_t id : {uint8_t{4}, uint8_t{5}, uint8_t{9}, uint8_t{255}}) {
    auto chunks = CutFile(bytes, id, kSmall);
    ASSERT_TRUE(chunks.Succeeded()) << int(id);
    EXPECT_EQ(*chunks, *generic) << int(id);
  }
}

TEST(PatchChunker, RegistryHashesIdsWithFnv1aAndDispatchesItsEntries) {
  PatchChunker::FormatIdHash hash;
  EXPECT_EQ(hash(0), 0x050C5D1Fu);
  EXPECT_EQ(hash(1), 0x040C5B8Cu);
  EXPECT_EQ(hash(255), 0x7A0B824Eu);
  const PatchChunker::Registry registry = PatchChunker::CreateRegistry();
  EXPECT_EQ(registry.size(), 8u);
  EXPECT_GE(registry.bucket_count(), 8u);
  EXPECT_FALSE(registry.contains(0));

  // A registry of its own: the entry receives the whole file and may hand sub-ranges on.
  PatchChunker::Options options;
  options.registry.clear();
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  options.registry.emplace(
      77, [&](const PatchChunker::Context& context, uint64_t begin, uint64_t end) -> MaybeType<Failure, void> {
        ranges.emplace_back(begin, end);
        // Id 0 hands the sub-range to the generic chunker. Ten bytes are below the minimum of 32,
        // so the first piece is exactly one chunk and the split at 10 is forced, not found by the
        // hash.
        auto first = context.chunkRange(context, 0, begin, begin + 10);
        if (first.Failed()) return first;
        return context.chunkRange(context, 0, begin + 10, end);
      });
  options.key = {1, 2, 3};
  PatchChunker chunker(options, kSmall);
  const std::string bytes = NoiseBytes(100, 1);
  std::vector<FoundChunk> chunks;
  ASSERT_TRUE(chunker.Chunk(bytes.size(), 77, MemoryReader(bytes), Testing::Collector(chunks)).Succeeded());
  EXPECT_EQ(ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 100}}));
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size, 10u);
  // Id 1 (PAK) is not in this registry: the generic chunker takes the file.
  chunks.clear();
  ASSERT_TRUE(chunker.Chunk(bytes.size(), 1, MemoryReader(bytes), Testing::Collector(chunks)).Succeeded());
  EXPECT_EQ(ranges.size(), 1u);
}

TEST(PatchChunker, ParametersOutsideTheBoundsAreRefused) {
  struct Case {
    Parameters parameters;
    const char* message;  // null: accepted
  };
  // The cases bracket the rule 32 <= minimum <= average <= maximum <= 8388608, where equality is
  // allowed. Several refused rows step just one past a limit, such as a minimum of 65 over an
  // average of 64.
  const Case cases[] = {
      {{1, 32, 32, 32}, nullptr},
      {{3, 16384, 65536, 8388608}, nullptr},
      {{0, 32, 64, 128}, "Invalid chunking version 0"},
      {{4, 32, 64, 128}, "Invalid chunking version 4"},
      {{3, 31, 64, 128}, "Invalid chunking parameters"},
      {{3, 65, 64, 128}, "Invalid chunking parameters"},
      {{3, 32, 129, 128}, "Invalid chunking parameters"},
      {{3, 32, 64, 8388609}, "Invalid chunking parameters"},
      {{3, 0, 0, 0}, "Invalid chunking parameters"},
  };
  for (const Case& c : cases) {
    auto checked = PatchChunker::CheckParameters(c.parameters);
    if (c.message == nullptr) {
      EXPECT_TRUE(checked.Succeeded());
      continue;
    }
    ASSERT_TRUE(checked.Failed()) << c.message;
    EXPECT_EQ(checked.GetFailure().GetCode(), PatchErrors::InvalidArgument);
    EXPECT_STREQ(checked.GetFailure().GetMessage(), c.message);
  }
  // An object made with sizes out of bounds refuses to cut rather than read out of bounds.
  auto cut = CutFile(NoiseBytes(100, 1), 0, {3, 8, 16, 0});
  ASSERT_TRUE(cut.Failed());
  EXPECT_STREQ(cut.GetFailure().GetMessage(), "Invalid chunking parameters");
}

// Holds what the callback under test works on. The callback writes into records and watches stop,
// so it must not be used after the fixture is gone. Calling Make again starts a new file at offset
// 0.
class OnChunkFoundTest : public ::testing::Test {
 protected:
  PatchChunker::OnChunkFound Make(uint64_t fileSize) {
    return PatchChunker::OnChunkFound(sink.MakeLogger(2), 0xABCDEF, fileSize, records, mutex, &stop);
  }

  Testing::RecordingSink sink;
  std::vector<PatchDatabase::ChunkRecord> records;
  Mutex mutex;
  bool stop = false;
};

TEST_F(OnChunkFoundTest, RecordsChunksInOrderAndLogsEach) {
  auto found = Make(100);
  auto copy = found;  // copies share where the next chunk must start
  ASSERT_TRUE(found(0x11, 0, 60).Succeeded());
  // Succeeds only because the first call moved the shared position on to 60; with a position of
  // its own the copy would still expect offset 0.
  ASSERT_TRUE(copy(0x22, 60, 40).Succeeded());
  EXPECT_EQ(records, (std::vector<PatchDatabase::ChunkRecord>{{0xABCDEF, 0, 0x11, 60}, {0xABCDEF, 60, 0x22, 40}}));
  const auto logged = sink.Records();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].message, "Found 60-byte chunk 0000000000000011 at offset 0 of file 0000000000ABCDEF");
  ASSERT_NE(logged[0].Find("event"), nullptr);
  EXPECT_EQ(logged[0].Find("event")->text, "rechunker.chunk_found");
}

TEST_F(OnChunkFoundTest, RefusesChunksOutOfOrderWithGapsOrPastTheEnd) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint32_t>> chunks;  // offset, size; the last fails
  };
  // The last chunk of each list breaks the rule that a chunk starts where the one before it ended
  // and stays inside the 100 bytes: 90 + 11 ends at 101, one too far.
  const Case cases[] = {
      {"first not at 0", {{5, 10}}},
      {"gap", {{0, 10}, {11, 10}}},
      {"overlap", {{0, 10}, {9, 10}}},
      {"past the end", {{0, 90}, {90, 11}}},
      {"beyond the file", {{0, 100}, {200, 1}}},
  };
  for (const Case& c : cases) {
    records.clear();
    auto found = Make(100);
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      auto result = found(0xC0FFEE, c.chunks[i].first, c.chunks[i].second);
      if (i + 1 < c.chunks.size()) {
        ASSERT_TRUE(result.Succeeded()) << c.name;
        continue;
      }
      ASSERT_TRUE(result.Failed()) << c.name;
      EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::InvalidArgument) << c.name;
      EXPECT_STREQ(result.GetFailure().GetMessage(),
                   "Error adding chunk 0000000000C0FFEE: Internal chunker error")
          << c.name;
      EXPECT_EQ(records.size(), c.chunks.size() - 1) << c.name;
    }
  }
}

TEST_F(OnChunkFoundTest, AStopRequestEndsTheCutAtTheNextChunk) {
  const std::string bytes = NoiseBytes(4000, 8);
  PatchChunker chunker(PatchChunker::Options(), kSmall);
  auto found = Make(bytes.size());
  auto cut = chunker.Chunk(bytes.size(), 0, MemoryReader(bytes),
                           [&](uint64_t id, uint64_t offset, uint32_t size) {
                             auto result = found(id, offset, size);
                             // Sets the flag once the second chunk is stored. The third call still
                             // stores its chunk but returns the cancellation, which is why three
                             // rows are expected below.
                             if (records.size() == 2) {
                               MutexLock guard(mutex);
                               stop = true;
                             }
                             return result;
                           });
  ASSERT_TRUE(cut.Failed());
  EXPECT_EQ(cut.GetFailure().GetCode(), PatchErrors::Cancelled);
  EXPECT_EQ(records.size(), 3u);
}

}  // namespace
}  // namespace Vell
