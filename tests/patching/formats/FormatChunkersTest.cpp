// The format-aware chunkers on files crafted here: the units each one hands to the
// generic chunker, and every format error.
#include <gtest/gtest.h>
#include <lz4.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "patching/formats/PatchChunker.h"
#include "tests/patching/formats/ChunkerTestSupport.h"
#include "tests/support/ReleaseWriter.h"

namespace Vell {
namespace {

using Testing::NoiseBytes;
using Unit = std::pair<uint64_t, uint64_t>;
using Units = std::vector<Unit>;

// Little- and big-endian fields appended to a growing file.
struct Writer {
  std::string bytes;
  Writer& U8(uint8_t value) {
    bytes.push_back(static_cast<char>(value));
    return *this;
  }
  // The fixed-width helpers narrow `value` to their own width first and then emit that many bytes,
  // so a longer argument loses its high part instead of shifting the fields after it.
  Writer& U16(uint16_t value) { return Le(value, 2); }
  Writer& U32(uint32_t value) { return Le(value, 4); }
  Writer& U64(uint64_t value) { return Le(value, 8); }
  Writer& Be32(uint32_t value) {
    // The highest byte goes out first: 0x01020304 becomes 01 02 03 04, where U32 would give 04 03
    // 02 01.
    for (int i = 3; i >= 0; --i) U8(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }
  Writer& Be16(uint16_t value) { return U8(value >> 8).U8(value & 0xFF); }
  // Be32 takes the high half first, and the casts drop the other half of the value.
  Writer& Be64(uint64_t value) { return Be32(static_cast<uint32_t>(value >> 32)).Be32(static_cast<uint32_t>(value)); }
  Writer& Text(const std::string& text) {
    bytes += text;
    return *this;
  }
  // The terminating zero is appended too, so the text takes one byte more than its length. Length
  // fields written by hand before a CString have to count it.
  Writer& CString(const std::string& text) { return Text(text).U8(0); }
  Writer& Fill(size_t count, uint32_t seed = 1) { return Text(NoiseBytes(count, seed)); }
  // Emits the lowest byte first, as with 0x1234 and size 2, which gives 34 12. `size` may be at
  // most 8, because a shift by 64 bits or more is undefined.
  Writer& Le(uint64_t value, int size) {
    for (int i = 0; i < size; ++i) U8(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }
  size_t Size() const { return bytes.size(); }
};

// Overwrites four bytes in place, lowest first, and does not grow the string: `offset + 3` must
// already lie inside it. The tests use it to spoil one field of an otherwise well-formed file.
void Put32(std::string& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}
// The two-byte counterpart of Put32, with the same need for existing bytes at `offset` and `offset
// + 1`.
void Put16(std::string& bytes, size_t offset, uint16_t value) {
  bytes[offset] = static_cast<char>(value);
  bytes[offset + 1] = static_cast<char>(value >> 8);
}

// Runs a chunker over `file` placed at offset 5 of a larger buffer, recording the units
// it hands on relative to the file's start. `virtualSize` pretends the file is that long
// (bytes past the real ones read as zeros), for limits that only huge files reach.
MaybeType<Failure, Units> CutUnits(const PatchChunker::ChunkerFunction& chunker, const std::string& file,
                              std::vector<uint8_t> key = {}, uint64_t virtualSize = 0) {
  // With a start other than 0, a chunker that mixes up offsets within the file and offsets within
  // the buffer reads or reports wrong positions, and the checks below notice it.
  constexpr uint64_t kAt = 5;
  // The surrounding text gives the buffer real bytes on both sides of the file, so a stray read
  // gets data that does not belong to the file as well as a failed expectation.
  const std::string buffer = "12345" + file + "tail";
  // Zero stands for the real length, which is how an empty file still gets a size of 0.
  const uint64_t size = virtualSize != 0 ? virtualSize : file.size();
  Units units;
  PatchChunker::Context context;
  context.key = std::move(key);
  // Offsets arrive as positions in the buffer, not in the file. The two expectations are
  // non-fatal, so an out-of-range read is reported and still answered, and the chunker runs on to
  // its own result.
  context.readData = [&](uint8_t* destination, uint64_t offset, uint32_t count) -> MaybeType<Failure, void> {
    EXPECT_GE(offset, kAt);
    EXPECT_LE(offset + count, kAt + size) << "read past the range";
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t at = offset + i;
      // Positions past the buffer exist when `virtualSize` exceeds the real length. They read as
      // zero, so a huge file costs no memory.
      destination[i] = at < buffer.size() ? static_cast<uint8_t>(buffer[at]) : 0;
    }
    return Ok();
  };
  // Stands in for the generic chunker: nothing is cut here, the range is just written down. Units
  // must come with format 0, and subtracting `kAt` turns them back into offsets within the file.
  context.chunkRange = [&](const PatchChunker::Context&, uint8_t formatId, uint64_t begin,
                           uint64_t end) -> MaybeType<Failure, void> {
    EXPECT_EQ(formatId, 0);
    units.emplace_back(begin - kAt, end - kAt);
    return Ok();
  };
  auto result = chunker(context, kAt, kAt + size);
  // Units recorded before a failure are dropped, so callers see either the failure or the complete
  // list.
  if (result.Failed()) return result.TakeFailure();
  return units;
}

// Units must cover the file in order, without gaps.
void ExpectCover(const Units& units, uint64_t size) {
  // `at` is the end of the previous unit. The next one has to start exactly there, which rules out
  // gaps, overlaps and wrong order in a single comparison. An empty list passes for size 0.
  uint64_t at = 0;
  for (const Unit& unit : units) {
    EXPECT_EQ(unit.first, at);
    EXPECT_LT(unit.first, unit.second) << "empty unit handed on";
    at = unit.second;
  }
  EXPECT_EQ(at, size);
}

// One row of a failure table. `file` is a function, so the bytes are built when the row runs, and
// the defaults of the last two members let most rows stop after the message.
struct FailureCase {
  const char* name;
  PatchChunker::ChunkerFunction chunker;
  std::function<std::string()> file;
  const char* message;
  std::vector<uint8_t> key = {};
  uint64_t virtualSize = 0;
};

// Runs every row through CutUnits and compares the whole message, which tells apart checks that
// sit close together. A row that unexpectedly succeeds ends the loop, because the fatal assertion
// returns from this helper; the mismatches after it are non-fatal and let the remaining rows run.
void ExpectFailures(const std::vector<FailureCase>& cases) {
  for (const FailureCase& c : cases) {
    auto result = CutUnits(c.chunker, c.file(), c.key, c.virtualSize);
    ASSERT_TRUE(result.Failed()) << c.name;
    EXPECT_EQ(result.GetFailure().GetCode(), 0) << c.name;
    EXPECT_STREQ(result.GetFailure().GetMessage(), c.message) << c.name;
  }
}

// ---- PE ----

std::string MakePe(bool plus, uint32_t headerSize, uint32_t certificateOffset, size_t size,
                   uint32_t directories = 16) {
  // The file starts as noise, so a field not written below holds arbitrary bytes. `size` has to
  // reach past the last field written, at offset 152 + 144 for PE32+.
  std::string file = NoiseBytes(size, 21);
  Put16(file, 0, 0x5A4D);
  // The four bytes at offset 60 of the DOS header say where the NT headers begin, here at 128.
  Put32(file, 60, 128);
  Put32(file, 128, 0x4550);
  // The optional header follows the 4-byte signature and the 20-byte file header, so it starts at
  // 152. The failure table below edits fields relative to that number.
  const size_t optional = 128 + 24;
  Put16(file, optional, plus ? 0x20B : 0x10B);
  Put32(file, optional + 60, headerSize);
  // The directory count sits 16 bytes further on in PE32+ than in PE32, because several fields of
  // the optional header are 8 bytes wide there.
  Put32(file, optional + (plus ? 108 : 92), directories);
  // The certificate table is directory 4 and each directory takes 8 bytes. Directories start right
  // after the count, at 96 or 112, so the entry is at 96 + 32 = 128 or 112 + 32 = 144. Unlike the
  // other directories, it holds a file offset and not a virtual address.
  Put32(file, optional + (plus ? 144 : 128), certificateOffset);
  return file;
}

TEST(ChunkPe, CutsHeadersBodyAndCertificateTableApart) {
  struct Case {
    const char* name;
    std::string file;
    Units units;
  };
  // Four directories have the indexes 0 to 3, so the certificate entry at index 4 does not count
  // even though 3000 is stored in its place, and the body runs to 3500. When the table starts at
  // 1024, right where the headers end, the body would be empty and no unit may be handed on for
  // it.
  const Case cases[] = {
      {"PE32", MakePe(false, 1024, 3000, 3500), {{0, 1024}, {1024, 3000}, {3000, 3500}}},
      {"PE32+", MakePe(true, 512, 2048, 2100), {{0, 512}, {512, 2048}, {2048, 2100}}},
      {"no certificate table", MakePe(false, 1024, 0, 3500), {{0, 1024}, {1024, 3500}}},
      {"four directories", MakePe(false, 1024, 3000, 3500, 4), {{0, 1024}, {1024, 3500}}},
      {"table right after the headers", MakePe(true, 1024, 1024, 3500), {{0, 1024}, {1024, 3500}}},
  };
  for (const Case& c : cases) {
    auto units = CutUnits(&PatchChunker::ChunkPe, c.file);
    ASSERT_TRUE(units.Succeeded()) << c.name << ": " << units.GetFailure().GetMessage();
    EXPECT_EQ(*units, c.units) << c.name;
  }
}

TEST(ChunkPe, RefusesMalformedExecutables) {
  // Turns an edit into a file factory: each call builds a fresh, valid PE32 file and spoils it, so
  // rows do not affect one another.
  auto pe = [](auto edit) {
    return [edit] {
      std::string file = MakePe(false, 1024, 3000, 3500);
      edit(file);
      return file;
    };
  };
  const auto chunker = &PatchChunker::ChunkPe;
  // The numbers sit just past a limit. An NT offset of 3500 - 263 leaves 263 bytes, one fewer than
  // the 264 of the PE32+ NT headers (4 + 20 + 240). 3501 is one past the 3500-byte file, and a
  // certificate offset of 1000 falls inside the 1024 header bytes. Type 0x107 is printed in
  // decimal as 263.
  ExpectFailures({
      {"empty", chunker, [] { return std::string(); }, "Truncated PE file"},
      {"63 bytes", chunker, [] { return std::string(63, 'M'); }, "Truncated PE file"},
      {"DOS magic", chunker, pe([](std::string& f) { f[0] = 'X'; }), "Invalid PE DOS signature"},
      {"NT offset", chunker, pe([](std::string& f) { Put32(f, 60, 3501); }), "Invalid PE header offset"},
      {"NT headers cut", chunker, pe([](std::string& f) { Put32(f, 60, 3500 - 263); }), "Truncated PE header"},
      {"NT signature", chunker, pe([](std::string& f) { f[129] = 'F'; }), "Invalid PE NT signature"},
      {"type", chunker, pe([](std::string& f) { Put16(f, 152, 0x107); }), "Unsupported PE type 263"},
      {"header size", chunker, pe([](std::string& f) { Put32(f, 152 + 60, 3501); }), "Invalid PE header size 3501"},
      {"certificate before headers", chunker, pe([](std::string& f) { Put32(f, 152 + 128, 1000); }),
       "Invalid PE signature offset 1000"},
      {"certificate past the end", chunker, pe([](std::string& f) { Put32(f, 152 + 128, 3501); }),
       "Invalid PE signature offset 3501"},
  });
}

// ---- RIFF and sound banks ----

// A RIFF file: header, then chunks of the given data sizes.
std::string MakeRiff(const std::vector<uint32_t>& sizes, uint32_t seed = 3) {
  Writer body;
  // Each chunk is an 8-byte header and its data, with no pad byte after an odd size. The seed
  // moves on so that chunks of equal size do not get the same noise seed.
  for (uint32_t size : sizes) body.Text("data").U32(size).Fill(size, seed++);
  Writer file;
  // The RIFF size field counts what follows its own 8 bytes: the 4 bytes of the form type and the
  // chunks.
  file.Text("RIFF").U32(static_cast<uint32_t>(body.Size() + 4)).Text("WAVE").Text(body.bytes);
  return file.bytes;
}

TEST(ChunkRiff, CutsTheHeaderAndEachChunkWithoutPadBytes) {
  // The header ends at 12. The chunks add 8 + 16, 8 + 5 and 8 + 4 bytes, which puts their ends at
  // 36, 49 and 61. The odd size 5 shows that the next chunk is looked for at 49 and not at 50.
  auto units = CutUnits(&PatchChunker::ChunkRiff, MakeRiff({16, 5, 4}));
  ASSERT_TRUE(units.Succeeded());
  EXPECT_EQ(*units, (Units{{0, 12}, {12, 36}, {36, 49}, {49, 61}}));

  // A header size below the file's is accepted: the walk runs to the end.
  std::string shortHeader = MakeRiff({16, 5});
  // The true value would be 41 for this 49-byte file; 8 claims an end at 16, in the middle of the
  // first chunk.
  Put32(shortHeader, 4, 8);
  units = CutUnits(&PatchChunker::ChunkRiff, shortHeader);
  ASSERT_TRUE(units.Succeeded());
  EXPECT_EQ(*units, (Units{{0, 12}, {12, 36}, {36, 49}}));

  // A header without chunks is a single unit, and an empty file succeeds with no unit at all
  // instead of failing as truncated.
  units = CutUnits(&PatchChunker::ChunkRiff, MakeRiff({}));
  ASSERT_TRUE(units.Succeeded());
  EXPECT_EQ(*units, (Units{{0, 12}}));
  units = CutUnits(&PatchChunker::ChunkRiff, "");
  ASSERT_TRUE(units.Succeeded());
  EXPECT_TRUE(units->empty());
}

TEST(ChunkRiff, RefusesMalformedFiles) {
  const auto chunker = &PatchChunker::ChunkRiff;
  // A file with one 4-byte chunk is 24 bytes long, so a header size of 17 claims 8 + 17 = 25. In
  // the chunk size row the second chunk starts at 24 with its size at 28; raising that from 6 to 7
  // moves its end to 39 in a 38-byte file.
  ExpectFailures({
      {"11 bytes", chunker, [] { return std::string("RIFF\4\0\0\0WAV"); }, "Truncated RIFF file header"},
      {"tag", chunker, [] { return "RIFX" + MakeRiff({4}).substr(4); }, "Invalid RIFF file"},
      {"header size", chunker, [] { std::string f = MakeRiff({4}); Put32(f, 4, 17); return f; }, "Truncated RIFF file"},
      {"partial chunk header", chunker, [] { return MakeRiff({4}) + "data"; }, "Truncated RIFF file"},
      {"chunk size", chunker, [] { std::string f = MakeRiff({4, 6}); Put32(f, 28, 7); return f; }, "Truncated RIFF chunk"},
  });
}

struct BankEntry {
  // `offset` counts from the start of the DATA section's data, not from the start of the bank. The
  // three fields are 4 bytes each, which makes an index entry 12 bytes long.
  uint32_t id, offset, size;
};

// A sound bank: BKHD, DIDX with `entries` as given, DATA of `dataSize` bytes holding
// `data` from its start, then another section.
std::string MakeBank(const std::vector<BankEntry>& entries, const std::string& data) {
  Writer file;
  // Each section has an 8-byte header of tag and size. BKHD therefore ends at 12, and DATA's data
  // starts at 12 + 8 + 12 per entry + 8.
  file.Text("BKHD").U32(4).U32(0x8C);
  file.Text("DIDX").U32(static_cast<uint32_t>(entries.size() * 12));
  for (const BankEntry& entry : entries) file.U32(entry.id).U32(entry.offset).U32(entry.size);
  file.Text("DATA").U32(static_cast<uint32_t>(data.size())).Text(data);
  // A section after DATA makes the walk carry on past the embedded files; it adds 14 bytes.
  file.Text("HIRC").U32(6).Fill(6);
  return file.bytes;
}

// DATA: a 4-byte gap, a 20-byte RIFF file, a 6-byte gap, a 24-byte RIFF file, 3 bytes.
std::string BankData() {
  // The RIFF files lie at 4 to 24 and 30 to 54, and the whole is 57 bytes. The bank tests use
  // these offsets directly, so a change here must be carried over to them.
  return NoiseBytes(4, 1) + MakeRiff({0}) + NoiseBytes(6, 2) + MakeRiff({4}) + NoiseBytes(3, 3);
}

TEST(ChunkWwiseSoundBank, CutsSectionsGapsAndEachEmbeddedFileInOffsetOrder) {
  // Listed out of order: the index is sorted by offset first.
  const std::string file = MakeBank({{0xBEEF, 30, 24}, {0xCAFE, 4, 20}}, BankData());
  auto units = CutUnits(&PatchChunker::ChunkWwiseSoundBank, file);
  ASSERT_TRUE(units.Succeeded()) << units.GetFailure().GetMessage();
  // This comes to 52. The DATA header is a unit of its own, and each embedded RIFF file is cut
  // again into its header and chunk: the one at 4 gives 4 to 16 and 16 to 24. The last unit is the
  // section after DATA, from 57 to 71 relative to this point.
  const uint64_t data = 12 + 8 + 24 + 8;  // start of DATA's data
  EXPECT_EQ(*units, (Units{{0, 12},
                           {12, 44},
                           {44, data},
                           {data, data + 4},
                           {data + 4, data + 16},
                           {data + 16, data + 24},
                           {data + 24, data + 30},
                           {data + 30, data + 42},
                           {data + 42, data + 54},
                           {data + 54, data + 57},
                           {data + 57, data + 71}}));
  ExpectCover(*units, file.size());

  // DATA before any DIDX is one unit.
  Writer early;
  // Without an index there are no embedded files to look for, so the 5 data bytes stay whole after
  // the 8-byte section header.
  early.Text("BKHD").U32(0).Text("DATA").U32(5).Fill(5);
  units = CutUnits(&PatchChunker::ChunkWwiseSoundBank, early.bytes);
  ASSERT_TRUE(units.Succeeded());
  EXPECT_EQ(*units, (Units{{0, 8}, {8, 16}, {16, 21}}));
  units = CutUnits(&PatchChunker::ChunkWwiseSoundBank, "");
  ASSERT_TRUE(units.Succeeded());
  EXPECT_TRUE(units->empty());
}

TEST(ChunkWwiseSoundBank, RefusesMalformedBanks) {
  const auto chunker = &PatchChunker::ChunkWwiseSoundBank;
  auto bank = [](std::vector<BankEntry> entries) { return [entries] { return MakeBank(entries, BankData()); }; };
  // The data is 57 bytes long, so offset 58 lies outside it and 30 + 28 = 58 overruns it by one.
  // The entry at 10 starts before the previous one ends at 24. The oversized index is 64 MiB plus
  // 4 bytes, and the pretended length of 80000000 lets it fit in the file, so the limit is reached
  // and not the truncation check. The last row shows that a failure in an embedded file comes back
  // with the RIFF message.
  ExpectFailures({
      {"first section", chunker, [] { return "BKHX" + MakeBank({}, "").substr(4); }, "Invalid Wwise sound bank file"},
      {"partial section header", chunker, [] { return MakeBank({}, "") + "DATA"; }, "Truncated Wwise sound bank file"},
      {"section size", chunker, [] { std::string f = MakeBank({}, ""); Put32(f, 4, 100); return f; },
       "Truncated Wwise sound bank section"},
      {"index too large", chunker, [] { return Writer().Text("BKHD").U32(0).Text("DIDX").U32(67108868).bytes; },
       "Wwise sound bank file index too large at 67108868 bytes", {}, 80000000},
      {"entry past the data", chunker, bank({{0xA1, 58, 0}}),
       "Invalid offset 58 for Wwise sound bank file entry 00000000000000A1"},
      {"overlapping entries", chunker, bank({{0xA1, 4, 20}, {0xA2, 10, 4}}),
       "Invalid offset 10 for Wwise sound bank file entry 00000000000000A2"},
      {"entry size", chunker, bank({{0xA3, 30, 28}}), "Invalid size 28 for Wwise sound bank file entry 00000000000000A3"},
      {"entry not RIFF", chunker, bank({{0xA4, 0, 12}}), "Invalid RIFF file"},
  });
}

// ---- WAD ----

struct WadEntry {
  uint64_t hash;
  // `offset` counts from the start of the archive, so test data has to add the size of the header
  // and table.
  uint32_t offset, storedSize;
  bool duplicate = false;
};

std::string MakeWad(int version, const std::vector<WadEntry>& entries, size_t dataEnd) {
  Writer file;
  // The sizes are the sums of the fields written below: 4 + 264 + 4 = 272 for version 3 and 4 + 92
  // + 2 + 2 + 4 = 104 for version 2.
  const size_t headerSize = version == 3 ? 272 : 104;
  file.Text("VW").U8(static_cast<uint8_t>(version)).U8(1);
  if (version == 3) {
    file.Fill(264).U32(static_cast<uint32_t>(entries.size()));
  } else {
    // Version 2 states where its table starts, at offset 96, and how long an entry is, at 98,
    // before the count at 100. Version 3 has just the count, at 268. The failure rows patch these
    // offsets.
    file.Fill(92).U16(static_cast<uint16_t>(headerSize)).U16(32).U32(static_cast<uint32_t>(entries.size()));
  }
  for (const WadEntry& entry : entries) {
    // An entry is 32 bytes: 8 + 4 + 4 + 4 here and 1 + 1 + 2 + 8 on the next line. The third
    // 32-bit field is set to twice the stored size, so a chunker that used it as the length would
    // cut in the wrong places.
    file.U64(entry.hash).U32(entry.offset).U32(entry.storedSize).U32(entry.storedSize * 2);
    file.U8(3).U8(entry.duplicate ? 1 : 0).U16(0).U64(0x1234);
  }
  // `dataEnd` is the final file size and must not be below what is written so far, because the
  // unsigned difference would wrap to a huge count.
  file.Fill(dataEnd - file.Size(), 7);
  return file.bytes;
}

TEST(ChunkWad, CutsTheTableAndEveryStoredEntryOnce) {
  for (int version : {2, 3}) {
    // Header plus six 32-byte entries: 464 for version 3 and 296 for version 2.
    const uint64_t table = (version == 3 ? 272 : 104) + 6 * 32;
    const std::vector<WadEntry> entries = {
        {0xE1, uint32_t(table + 100), 50},       // after a gap
        {0xE2, uint32_t(table), 100},            // right after the table
        {0xE3, uint32_t(table), 100},            // same data as E2: cut once
        {0xE4, uint32_t(table + 150), 30, true},  // duplicate flag: skipped
        {0xE5, uint32_t(table + 500), 0},        // stored size 0: skipped
        {0xE6, uint32_t(table + 160), 40},
    };
    // The file ends 260 bytes after the table. The entry at 500 lies beyond that and must still
    // cause no error, as its stored size is 0. The flagged entry at 150 would overlap the one at
    // 160 if it were cut.
    const std::string file = MakeWad(version, entries, table + 260);
    auto units = CutUnits(&PatchChunker::ChunkWad, file);
    ASSERT_TRUE(units.Succeeded()) << version << ": " << units.GetFailure().GetMessage();
    // Relative to the table's end, stored data covers 0 to 100, 100 to 150 and 160 to 200. The
    // uncovered stretches 150 to 160 and 200 to 260 become units of their own, so the file is
    // covered completely.
    EXPECT_EQ(*units, (Units{{0, table},
                             {table, table + 100},
                             {table + 100, table + 150},
                             {table + 150, table + 160},
                             {table + 160, table + 200},
                             {table + 200, table + 260}}))
        << version;
  }
}

TEST(ChunkWad, RefusesMalformedArchives) {
  const auto chunker = &PatchChunker::ChunkWad;
  auto wad = [](int version, std::vector<WadEntry> entries, size_t end, std::function<void(std::string&)> edit = {}) {
    // Everything is captured by copy because the factory runs later, inside ExpectFailures, when
    // the arguments are gone.
    return [=] {
      std::string file = MakeWad(version, entries, end);
      // Calling an empty std::function throws, so rows without an edit skip the call.
      if (edit) edit(file);
      return file;
    };
  };
  // One entry puts the end of a version 3 table at 272 + 32 = 304, which is why a count of 1 does
  // not fit in 300 bytes and why offset 280 lies inside the table. In a 400-byte file, offset 401
  // starts too late and 390 + 11 = 401 ends too late. 2097153 entries of 32 bytes are 67108896
  // bytes, one entry above 64 MiB, and the pretended length makes room for them.
  ExpectFailures({
      {"3 bytes", chunker, [] { return std::string("VW\3"); }, "Truncated Wad file"},
      {"identifier", chunker, wad(3, {}, 300, [](std::string& f) { f[1] = 'X'; }), "Invalid Wad file identifier"},
      {"version", chunker, wad(3, {}, 300, [](std::string& f) { f[2] = 4; }), "Unsupported Wad file version 4"},
      {"version 3 header", chunker, [] { return MakeWad(3, {}, 272).substr(0, 271); }, "Truncated Wad file"},
      {"version 2 header", chunker, [] { return MakeWad(2, {}, 104).substr(0, 103); }, "Truncated Wad file"},
      {"entry size", chunker, wad(2, {}, 200, [](std::string& f) { Put16(f, 98, 31); }),
       "Invalid Wad file table of contents entry size 31"},
      {"table offset", chunker, wad(2, {}, 200, [](std::string& f) { Put16(f, 96, 201); }),
       "Invalid table of contents offset"},
      {"table size", chunker, wad(3, {}, 300, [](std::string& f) { Put32(f, 268, 1); }), "Invalid table of contents size"},
      {"table too large", chunker, wad(3, {}, 300, [](std::string& f) { Put32(f, 268, 2097153); }),
       "WAD file table of contents too large at 67108896 bytes", {}, 70000000},
      {"entry inside the table", chunker, wad(3, {{0xAB, 280, 4}}, 400),
       "Invalid offset 280 for Wad file chunk 00000000000000AB"},
      {"entry beyond the end", chunker, wad(3, {{0xAC, 401, 4}}, 400),
       "Truncated Wad file chunk data for chunk ID 00000000000000AC"},
      {"entry runs past the end", chunker, wad(3, {{0xAD, 390, 11}}, 400),
       "Truncated Wad file chunk data for chunk ID 00000000000000AD"},
  });
}

// ---- PAK ----

constexpr uint32_t kPakMagic = 0x5A6F12E1;

struct PakOptions {
  uint32_t version = 7;
  bool longFooter = false;
  std::vector<uint8_t> key;  // non-empty: the index is encrypted with it
  // The order is deliberately not ascending, so units come out right only if the offsets are
  // sorted.
  std::vector<uint64_t> offsets = {0, 120, 50};  // data offsets in index order
  // Entry data fills the file from 0 up to here, so valid data offsets stay below this number.
  uint64_t indexOffset = 200;
};

std::string MakePakIndex(const PakOptions& options) {
  Writer index;
  // The string length 10 is the 9 characters of the mount point and the terminating zero. With the
  // record count, 18 bytes come before the first record.
  index.U32(10).CString("../../../").U32(static_cast<uint32_t>(options.offsets.size()));
  uint32_t n = 0;
  for (uint64_t offset : options.offsets) {
    // Taken before `n` is raised in the name below, so records 1, 3 and so on are the compressed
    // ones. With the default three offsets that is record 1.
    const bool compressed = n % 2 == 1;
    // The length 6 covers "file", one digit and the terminating zero, so it is right for up to ten
    // records.
    index.U32(6).CString("file" + std::to_string(n++));
    index.U64(offset).U64(40).U64(80);
    // The compression field shrinks from four bytes to one in version 8. Reading it with the wrong
    // width would misplace the rest of the record and all records after it.
    if (options.version < 8) {
      index.U32(compressed ? 1 : 0);
    } else {
      index.U8(compressed ? 1 : 0);
    }
    index.Fill(20, n);
    // A compressed record has a block list that the others lack: a count of 2 and 16 bytes per
    // block. That makes it 99 - 0 bytes or so
    if (compressed) index.U32(2).Fill(32, n);
    index.U8(0).U32(65536);
  }
  return index.bytes;
}

// Returns the 20 raw digest bytes, not hex text, as the footer stores them.
std::string Sha1(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha1(), nullptr), 1);
  return std::string(reinterpret_cast<char*>(digest), 20);
}

// `plain` has to be a whole number of 16-byte blocks, which MakePak ensures, and `key` must hold
// at least 32 bytes because the cipher reads that many from the pointer.
std::string EncryptEcb(const std::string& plain, const std::vector<uint8_t>& key) {
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  std::string out(plain.size(), '\0');
  int written = 0;
  EXPECT_EQ(EVP_EncryptInit_ex2(cipher, EVP_aes_256_ecb(), key.data(), nullptr, nullptr), 1);
  // Without padding the output is as long as the input. Whole blocks all come out of the update
  // call, so no final call is needed.
  EVP_CIPHER_CTX_set_padding(cipher, 0);
  EXPECT_EQ(EVP_EncryptUpdate(cipher, reinterpret_cast<unsigned char*>(out.data()), &written,
                              reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size())),
            1);
  EVP_CIPHER_CTX_free(cipher);
  return out;
}

std::string MakePak(const PakOptions& options, const std::string& plainIndex) {
  std::string index = plainIndex;
  if (!options.key.empty()) {
    // Zero bytes fill the last block: an index of 100 bytes grows to 112. The footer records this
    // padded size.
    index.resize((index.size() + 15) / 16 * 16, '\0');
  }
  // The hash covers the padded plain text, so it must be taken before encryption. A reader checks
  // it after decrypting, and that is how a wrong key shows.
  const std::string hash = Sha1(index);
  if (!options.key.empty()) index = EncryptEcb(index, options.key);
  Writer file;
  file.Fill(options.indexOffset, 9).Text(index);
  // The footer is 61 bytes: 16 of noise, the encryption flag at 16, the magic at 17, the version
  // at 21, the index offset at 25, its size at 33 and the hash at 41. The tests patch fields by
  // these offsets.
  file.Fill(16, 4).U8(options.key.empty() ? 0 : 1).U32(kPakMagic).U32(options.version);
  file.U64(options.indexOffset).U64(index.size()).Text(hash);
  // These bytes come after the hash, so the footer starts 189 bytes before the end of the file
  // instead of 61.
  if (options.longFooter) file.Fill(128, 5);
  return file.bytes;
}

std::string MakePak(const PakOptions& options) { return MakePak(options, MakePakIndex(options)); }

// Bytes depend on the seed and position alone, so keys of different length from one seed share
// their beginning. Values wrap at 256.
std::vector<uint8_t> Key(uint8_t seed, size_t size = 32) {
  std::vector<uint8_t> key(size);
  for (size_t i = 0; i < size; ++i) key[i] = static_cast<uint8_t>(seed + i * 7);
  return key;
}

TEST(ChunkPak, CutsEachEntryUpToTheNextAndTheIndexWithTheFooter) {
  struct Case {
    const char* name;
    PakOptions options;
  };
  PakOptions encrypted;
  encrypted.key = Key(1);
  PakOptions version8;
  version8.version = 8;
  version8.longFooter = true;
  PakOptions version3Flagged;  // the flag means nothing before version 4
  version3Flagged.version = 3;
  const Case cases[] = {{"plain", {}}, {"encrypted", encrypted}, {"version 8, long footer", version8}};
  for (const Case& c : cases) {
    const std::string file = MakePak(c.options);
    // The key passed for the encrypted archive is 40 bytes long, and its first 32 equal the key
    // used to encrypt. Success means the extra bytes do no harm.
    auto units = CutUnits(&PatchChunker::ChunkPak, file, c.options.key.empty() ? std::vector<uint8_t>() : Key(1, 40));
    ASSERT_TRUE(units.Succeeded()) << c.name << ": " << units.GetFailure().GetMessage();
    // The offsets 0, 120 and 50 come out sorted. A unit runs to the next offset and not to its
    // record's stored size of 40, so the bytes between entries are covered. Index and footer form
    // one unit from 200 to the end.
    EXPECT_EQ(*units, (Units{{0, 50}, {50, 120}, {120, 200}, {200, file.size()}})) << c.name;
  }
  std::string flagged = MakePak(version3Flagged);
  // This is the encryption flag, 16 bytes into the 61-byte footer. No key is passed, so heeding
  // the flag would end in the failure about a key that wasn't provided.
  flagged[flagged.size() - 61 + 16] = 1;
  auto units = CutUnits(&PatchChunker::ChunkPak, flagged);
  ASSERT_TRUE(units.Succeeded()) << units.GetFailure().GetMessage();

  // An index without records still leaves no byte uncut.
  PakOptions empty;
  empty.offsets.clear();
  const std::string file = MakePak(empty);
  units = CutUnits(&PatchChunker::ChunkPak, file);
  ASSERT_TRUE(units.Succeeded());
  EXPECT_EQ(*units, (Units{{0, 200}, {200, file.size()}}));
}

TEST(ChunkPak, RefusesMalformedArchivesAndWrongKeys) {
  const auto chunker = &PatchChunker::ChunkPak;
  auto pak = [](PakOptions options, std::function<void(std::string&)> edit = {}) {
    return [=] {
      std::string file = MakePak(options);
      if (edit) edit(file);
      return file;
    };
  };
  // MakePak hashes whatever index it is given, so a malformed one passes the hash check and fails
  // while its records are read.
  auto withIndex = [](std::string index) {
    return [=] { return MakePak(PakOptions(), index); };
  };
  PakOptions encrypted;
  encrypted.key = Key(1);
  PakOptions oddIndex;
  oddIndex.version = 5;
  // Gives the position of a footer field counted from the end of the file, so it holds for an
  // index of any length but just for the short footer.
  auto footer = [](std::string& f, size_t field) { return f.size() - 61 + field; };
  const std::string goodIndex = MakePakIndex(PakOptions());
  // The smallest accepted file is 189 bytes, so 188 is one short. An index size equal to the
  // file's cannot fit behind offset 200, and 40 is no multiple of 16. The block list row cuts the
  // index at byte 145: record 1 starts at 81 and its block count ends at 143, which leaves 2 of 32
  // block bytes. Offset 201 lies one past the index offset of 200.
  ExpectFailures({
      {"188 bytes", chunker, [] { return std::string(188, 'P'); }, "Truncated PAK file of size 188"},
      {"magic", chunker, pak({}, [&](std::string& f) { f[footer(f, 17)] = 0; }), "Invalid PAK file identifier"},
      {"version 2", chunker, pak({}, [&](std::string& f) { Put32(f, footer(f, 21), 2); }), "Unsupported PAK file version 2"},
      {"version 9", chunker, pak({}, [&](std::string& f) { Put32(f, footer(f, 21), 9); }), "Unsupported PAK file version 9"},
      {"no key", chunker, pak(encrypted), "PAK file key wasn't provided"},
      {"index offset", chunker, pak({}, [&](std::string& f) { Put32(f, footer(f, 25), uint32_t(f.size() + 1)); }),
       "Invalid index offset"},
      {"index size", chunker, pak({}, [&](std::string& f) { Put32(f, footer(f, 33), uint32_t(f.size())); }),
       "Invalid index size"},
      {"short key", chunker, pak(encrypted), "Invalid PAK 16-byte key", Key(1, 16)},
      {"index not whole blocks", chunker,
       [=] {
         PakOptions options = encrypted;
         std::string file = MakePak(options);
         Put32(file, file.size() - 61 + 33, 40);
         return file;
       },
       "Invalid PAK file index of size 40", Key(1)},
      {"wrong key", chunker, pak(encrypted), "Incorrect PAK file key", Key(2)},
      {"index of 3 bytes", chunker, withIndex("abc"), "Invalid PAK file index"},
      {"mount point", chunker, withIndex(Writer().U32(4).Text("abcd").U8(1).bytes), "Invalid PAK file index"},
      {"record cut short", chunker, withIndex(goodIndex.substr(0, goodIndex.size() - 3)),
       "Truncated PAK file index record 2"},
      {"block list cut short", chunker, withIndex(goodIndex.substr(0, 14 + 4 + 6 + 53 + 4 + 6 + 48 + 10)),
       "Truncated PAK file index record 1"},
      {"first record not at 0", chunker, [] { PakOptions o; o.offsets = {4, 50}; return MakePak(o); },
       "Invalid offset in PAK file index record 0"},
      {"record beyond the index", chunker, [] { PakOptions o; o.offsets = {0, 50, 201}; return MakePak(o); },
       "Invalid offset in PAK file index record 2"},
  });
  // An index above 64 MiB needs an archive that large: the footer of a pretended one.
  Writer footerBytes;
  // The fields are those of MakePak's footer, 61 bytes in all, with an index size one byte above
  // 64 MiB.
  footerBytes.Fill(16).U8(0).U32(kPakMagic).U32(7).U64(0).U64(67108865).Fill(20);
  const uint64_t size = 70000000;
  PatchChunker::Context context;
  // CutUnits puts real bytes at the front and zeros behind them, but this format is read from its
  // end. This reader does the reverse: the last 61 bytes are the footer and everything before
  // reads as zero.
  context.readData = [&](uint8_t* destination, uint64_t offset, uint32_t count) -> MaybeType<Failure, void> {
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t at = offset + i;
      destination[i] = at >= size - 61 ? static_cast<uint8_t>(footerBytes.bytes[at - (size - 61)]) : 0;
    }
    return Ok();
  };
  // No chunkRange is set, since the size limit has to stop the chunker before a unit is handed on.
  auto result = PatchChunker::ChunkPak(context, 0, size);
  ASSERT_TRUE(result.Failed());
  EXPECT_STREQ(result.GetFailure().GetMessage(), "PAK file index too large at 67108865 bytes");
}

// ---- Unity archives ----

struct UnityOptions {
  uint32_t version = 6;
  uint32_t compression = 2;  // 0 none, 2 or 3 LZ4
  bool metadataAtEnd = false;
  // Stored sizes of the data blocks, in file order. Their sum decides where the bytes after the
  // last block begin.
  std::vector<uint32_t> blocks = {300, 77};
};

std::string UnityMetadata(const UnityOptions& options) {
  Writer metadata;
  // The block count follows 16 leading bytes, at offset 16, so its lowest byte is at 19.
  metadata.Fill(16, 8).Be32(static_cast<uint32_t>(options.blocks.size()));
  // A block takes 10 bytes: unpacked size, stored size and flags. The unpacked size is made three
  // times the stored one, so cutting by the wrong field gives visibly wrong units. With two blocks
  // the metadata is 16 + 4 + 20 + 4 + 40 = 84 bytes.
  for (uint32_t size : options.blocks) metadata.Be32(size * 3).Be32(size).Be16(0x3);
  metadata.Be32(1).Fill(40, 9);  // the directory, not examined
  return metadata.bytes;
}

// The header up to its end; `stored` is the metadata as stored.
std::string MakeUnity(const UnityOptions& options, const std::string& plain, const std::string& stored) {
  Writer file;
  file.CString("UnityFS").Be32(options.version).CString("5.x.x").CString("2019.4.1f1");
  // The low bits hold the compression type and 0x80 says that the metadata sits at the end of the
  // file.
  const uint32_t flags = options.compression | (options.metadataAtEnd ? 0x80 : 0);
  // These 20 bytes close the header: the total size at 0, the stored metadata size at 8, the plain
  // size at 12 and the flags at 16. The total is written as 0, and the tests that expect success
  // show that it is not relied on.
  file.Be64(0).Be32(static_cast<uint32_t>(stored.size())).Be32(static_cast<uint32_t>(plain.size())).Be32(flags);
  if (!options.metadataAtEnd) file.Text(stored);
  uint32_t seed = 20;
  for (uint32_t size : options.blocks) file.Fill(size, seed++);
  // Nine bytes that no block claims, so the tests can see that leftovers are handed on as well.
  file.Fill(9, 30);
  if (options.metadataAtEnd) file.Text(stored);
  return file.bytes;
}

std::string Lz4(const std::string& plain) {
  // The buffer is sized for the worst case, which guarantees that compression succeeds, and the
  // next line cuts it down to what was written.
  std::string out(LZ4_compressBound(int(plain.size())), '\0');
  out.resize(LZ4_compress_default(plain.data(), out.data(), int(plain.size()), int(out.size())));
  return out;
}

std::string MakeUnity(const UnityOptions& options) {
  const std::string plain = UnityMetadata(options);
  // Types 2 and 3 go through the same compressor here, as LZ4 and LZ4HC share one stored format.
  return MakeUnity(options, plain, options.compression == 0 ? plain : Lz4(plain));
}

// The sum is 49: signature, version number, the two version strings with their zeros and the
// 20-byte field block. Changing a string in MakeUnity changes it.
constexpr uint64_t kUnityHeaderEnd = 8 + 4 + 6 + 11 + 20;

TEST(ChunkUnityArchive, CutsHeaderMetadataAndEachBlock) {
  const uint64_t h = kUnityHeaderEnd;
  for (uint32_t compression : {0u, 2u, 3u}) {
    UnityOptions options;
    options.compression = compression;
    const std::string file = MakeUnity(options);
    // `c` is the length of the metadata as stored, found by building it a second time from the
    // same options.
    const uint64_t c = compression == 0 ? UnityMetadata(options).size() : Lz4(UnityMetadata(options)).size();
    auto units = CutUnits(&PatchChunker::ChunkUnityArchive, file);
    ASSERT_TRUE(units.Succeeded()) << compression << ": " << units.GetFailure().GetMessage();
    EXPECT_EQ(*units, (Units{{0, h}, {h, h + c}, {h + c, h + c + 300}, {h + c + 300, h + c + 377},
                             {h + c + 377, file.size()}}))
        << compression;
  }
  UnityOptions atEnd;
  atEnd.metadataAtEnd = true;
  const std::string file = MakeUnity(atEnd);
  auto units = CutUnits(&PatchChunker::ChunkUnityArchive, file);
  ASSERT_TRUE(units.Succeeded()) << units.GetFailure().GetMessage();
  // With the metadata at the end, blocks start right after the header at 49. The 9 leftover bytes
  // and the metadata lie side by side and form one last unit.
  EXPECT_EQ(*units, (Units{{0, h}, {h, h + 300}, {h + 300, h + 377}, {h + 377, file.size()}}));
}

TEST(ChunkUnityArchive, RefusesMalformedArchives) {
  const auto chunker = &PatchChunker::ChunkUnityArchive;
  auto unity = [](UnityOptions options, std::function<void(std::string&)> edit = {}) {
    return [=] {
      std::string file = MakeUnity(options);
      if (edit) edit(file);
      return file;
    };
  };
  // The header block's fields, from the end of the version strings.
  const size_t header = kUnityHeaderEnd - 20;
  // The header is big-endian, so Put32 would write the bytes in the wrong order.
  auto be32 = [](std::string& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  UnityOptions plain;
  plain.compression = 0;
  // String errors give positions in the larger buffer, where the file starts at 5: the Unity
  // version begins at 5 + 12 = 17 and, after a 2-byte version string, the generator at 19. Cutting
  // at `header + 19` leaves the field block one byte short. Flags of 0x45 are reported as type 5,
  // so the bit 0x40 is not part of the type.
  ExpectFailures({
      {"signature", chunker, [] { return Writer().CString("UnityWeb").Fill(100).bytes; }, "Invalid Unity archive signature"},
      {"unterminated signature", chunker, [] { return std::string(100, 'U'); },
       "Error reading Unity archive signature: Truncated string at offset 5"},
      {"no version", chunker, [] { return Writer().CString("UnityFS").U16(0).bytes; }, "Truncated Unity archive"},
      {"version 7", chunker, unity({}, [&](std::string& f) { be32(f, 8, 7); }), "Unsupported Unity archive version 7"},
      {"unterminated Unity version", chunker, [] { return Writer().CString("UnityFS").Be32(6).Text("5.x").bytes; },
       "Error reading Unity archive Unity version: Truncated string at offset 17"},
      {"unterminated generator", chunker, [] { return Writer().CString("UnityFS").Be32(6).CString("5").Text("20").bytes; },
       "Error reading Unity archive generator version: Truncated string at offset 19"},
      {"header block cut", chunker, [&] { return MakeUnity(UnityOptions()).substr(0, header + 19); }, "Truncated Unity archive"},
      {"stored size too large", chunker, unity({}, [&](std::string& f) { be32(f, header + 8, 67108865); be32(f, header + 12, 67108866); }),
       "Unity archive metadata size too large at 67108865 bytes"},
      {"metadata size too large", chunker, unity({}, [&](std::string& f) { be32(f, header + 12, 67108866); }),
       "Unity archive metadata size too large at 67108866 bytes"},
      {"stored size past the end", chunker, unity({}, [&](std::string& f) { be32(f, header + 8, uint32_t(f.size())); }),
       "Invalid Unity archive compressed metadata size"},
      {"LZMA", chunker, unity({}, [&](std::string& f) { be32(f, header + 16, 1); }),
       "Unsupported non-chunk-based compression LZMA in Unity archive"},
      {"LZHAM", chunker, unity({}, [&](std::string& f) { be32(f, header + 16, 4); }),
       "Unsupported non-chunk-based compression LZHAM in Unity archive"},
      {"unknown compression", chunker, unity({}, [&](std::string& f) { be32(f, header + 16, 0x45); }),
       "Unknown Unity archive compression type: 5"},
      {"plain metadata past the end", chunker, unity(plain, [&](std::string& f) { be32(f, header + 12, uint32_t(f.size())); }),
       "Truncated Unity archive"},
      {"metadata under 20 bytes", chunker, [] {
         UnityOptions o;
         o.compression = 0;
         return MakeUnity(o, "0123456789012345678", "0123456789012345678");
       }, "Truncated Unity archive metadata"},
      {"block count", chunker, [] {
         UnityOptions o;
         std::string metadata = UnityMetadata(o);
         // Byte 19 is the lowest of the big-endian block count. The metadata is 84 bytes long, so
         // seven blocks do not fit.
         metadata[19] = 7;  // 7 blocks need 90 bytes
         return MakeUnity(o, metadata, Lz4(metadata));
       }, "Truncated Unity archive metadata"},
      {"block past the end", chunker, [] {
         UnityOptions o;
         o.blocks = {300, 77};
         std::string file = MakeUnity(o);
         // Removes the 9 leftover bytes and the last 20 of the 77-byte block, so the block's
         // stated size runs past the end.
         return file.substr(0, file.size() - 9 - 20);
       }, "Truncated Unity archive"},
  });
  // The LZ4 error carries the library's result.
  auto result = CutUnits(chunker, unity({}, [&](std::string& f) { be32(f, header + 12, 100); })());
  ASSERT_TRUE(result.Failed());
  EXPECT_EQ(std::string(result.GetFailure().GetMessage()).rfind(
                "Error decompressing Unity archive metadata: LZ4_decompress_safe returned ", 0),
            0u)
      << result.GetFailure().GetMessage();
}

// ---- through the registry ----

TEST(FormatChunkers, RegisteredFormatsCutWholeFilesWithoutGapsAtUnitBoundaries) {
  const PatchChunker::ChunkingParameters parameters{2, 32, 64, 128};
  struct Case {
    uint8_t formatId;
    std::string file;
    std::vector<uint8_t> key;
  };
  PakOptions encrypted;
  encrypted.key = Key(3);
  // The ids select the chunker in the registry: 1 for PAK, 2 for WAD, 3 for PE, 6 for Unity
  // archives, 7 for RIFF and 8 for sound banks. The inputs mix units far above the largest chunk
  // size with some below the smallest, such as the 5-byte RIFF chunk.
  const std::vector<Case> cases = {
      {1, MakePak(encrypted), Key(3)},
      {2, MakeWad(3, {{1, 400, 300}}, 900), {}},
      {3, MakePe(true, 1024, 3000, 3500), {}},
      {6, MakeUnity(UnityOptions()), {}},
      {7, MakeRiff({300, 5, 700}), {}},
      {8, MakeBank({{0xCAFE, 4, 20}}, BankData()), {}},
  };
  for (const Case& c : cases) {
    std::vector<PatchDatabase::ChunkRecord> records;
    Mutex mutex;
    bool stop = false;
    PatchChunker::Options options;
    options.key = c.key;
    PatchChunker chunker(options, parameters);
    PatchChunker::OnChunkFound found(PatchLogger(), 1, c.file.size(), records, mutex, &stop);
    auto cut = chunker.Chunk(c.file.size(), c.formatId, Testing::MemoryReader(c.file), found);
    ASSERT_TRUE(cut.Succeeded()) << int(c.formatId) << ": " << cut.GetFailure().GetMessage();
    uint64_t end = 0;
    // Keeps the end of the last record, which has to be the end of the file.
    for (const auto& record : records) end = record.offset + record.size;
    EXPECT_EQ(end, c.file.size()) << int(c.formatId);

    // Each unit's boundaries are chunk boundaries.
    auto units = CutUnits(chunker.CreateRegistry().at(c.formatId), c.file, c.key);
    ASSERT_TRUE(units.Succeeded());
    for (const Unit& unit : *units) {
      bool starts = false;
      // Looking at starts is enough: a unit's end is the start of the next one, and the end of the
      // file was compared above.
      for (const auto& record : records) starts = starts || record.offset == unit.first;
      EXPECT_TRUE(starts) << int(c.formatId) << " unit at " << unit.first;
    }
  }
  // A format error of a registered chunker ends the cut.
  auto cut = Testing::CutFile("not an executable at all, not even close to 64 bytes", 3, parameters);
  ASSERT_TRUE(cut.Failed());
  EXPECT_STREQ(cut.GetFailure().GetMessage(), "Truncated PE file");
}

TEST(FormatChunkers, TheReleaseWriterCutsFilesAsARepairWould) {
  Testing::ReleaseWriter::Options options;
  options.chunkSize = 100;
  Testing::ReleaseWriter writer(options);
  // Registers set 1, which the inputs below name in `set`. The same three sizes are repeated where
  // the expected chunks are computed, and both places must agree.
  writer.AddChunkingParameterSet(1, 32, 64, 256);
  const std::vector<uint8_t> key = Key(5);
  // The key is stored under id 3, which the encrypted archive refers to by `keyId`; 0 stands for
  // no key in the other inputs.
  writer.AddKey(3, std::string(key.begin(), key.end()));
  PakOptions encrypted;
  encrypted.key = key;
  struct Input {
    std::string path, content;
    uint16_t set;
    uint8_t type;
    uint16_t keyId;
  };
  // The rows cover fixed-size chunks, a format without a key, an encrypted format and an empty
  // file.
  const std::vector<Input> inputs = {
      {"fixed.bin", NoiseBytes(1050, 1), 0, 0, 0},
      {"sound.wav", MakeRiff({300, 5, 700}), 1, 7, 0},
      {"data.pak", MakePak(encrypted), 1, 1, 3},
      {"empty.bin", "", 1, 0, 0},
  };
  for (const Input& input : inputs) {
    Testing::ReleaseWriter::File file;
    file.path = input.path;
    file.content = input.content;
    file.chunkingParameterSetId = input.set;
    file.type = input.type;
    file.keyId = input.keyId;
    writer.AddFile(file);
  }
  const Testing::Release release = writer.Build();
  // Fatal, because the loop below indexes `release.files` by input position and relies on both
  // lists having the same length and order.
  ASSERT_EQ(release.files.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Set 0 was never registered, so the writer falls back to its `chunkSize`. Equal sizes of 100
    // describe the same fixed cut.
    const PatchChunker::ChunkingParameters parameters =
        inputs[i].set == 0 ? PatchChunker::ChunkingParameters{3, 100, 100, 100}
                           : PatchChunker::ChunkingParameters{3, 32, 64, 256};
    auto chunks = Testing::CutFile(inputs[i].content, inputs[i].type, parameters,
                                   inputs[i].keyId != 0 ? key : std::vector<uint8_t>());
    ASSERT_TRUE(chunks.Succeeded()) << inputs[i].path;
    std::vector<uint64_t> ids;
    for (const Testing::FoundChunk& chunk : *chunks) ids.push_back(chunk.chunkId);
    // Compares ids in file order, so a difference in a boundary, in content or in sequence shows
    // up here.
    EXPECT_EQ(release.files[i].chunkIds, ids) << inputs[i].path;
  }
  // 1050 bytes make ten full chunks and one of 50.
  EXPECT_EQ(release.files[0].chunkIds.size(), 11u);  // fixed 100-byte chunks
}

}  // namespace
}  // namespace Vell
