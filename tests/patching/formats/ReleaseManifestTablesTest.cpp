// The manifest body's tables: the readers' checks, the safety checks of names, folders
// and links, the lookups, paths and path IDs, and the tag filter.
#include <gtest/gtest.h>
#include <xxhash.h>
#include <zstd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "patching/formats/ChunkId.h"
#include "patching/formats/ReleaseManifest.h"
#include "patching/progress/PatchErrors.h"
#include "tests/patching/formats/ManifestFixtures.h"
#include "tests/support/ReleaseWriter.h"

namespace Vell::Testing {
namespace {

// One way to break a manifest: change edits a fresh copy of the sample tables, and message is the
// whole text the parser must answer with.
struct TableCase {
  const char* name;
  std::function<void(ManifestTables&)> change;
  const char* message;
};

// Every case starts from its own new sample, so the fault under test is the one its change put
// there. Comparing the full message shows that the intended check refused it and not some other
// one. The ASSERT comes before GetFailure is read; being fatal, it returns from this helper and
// skips the cases left, while the test that called it goes on.
void ExpectFailures(const std::vector<TableCase>& cases) {
  for (const TableCase& c : cases) {
    ManifestTables tables = SampleTables();
    c.change(tables);
    auto parsed = ParseTables(tables);
    ASSERT_TRUE(parsed.Failed()) << c.name;
    EXPECT_EQ(parsed.GetFailure().GetCode(), PatchErrors::CorruptData) << c.name;
    EXPECT_STREQ(parsed.GetFailure().GetMessage(), c.message) << c.name;
  }
}

// File F1 of the sample, which has the path a/b/c.txt and consists of chunks C1 and C3. The result
// is a reference, so assigning through it edits the tables in place.
ManifestTables::File& Nested(ManifestTables& t) { return t.files[0]; }

// The baseline for the failure cases: they only prove something if the unchanged sample is
// accepted.
TEST(ReleaseManifestTables, SampleParses) {
  auto parsed = ParseTables(SampleTables());
  ASSERT_TRUE(parsed.Succeeded()) << parsed.GetFailure().GetMessage();
}

TEST(ReleaseManifestTables, ReaderFailuresNameTheTableAndTheFault) {
  // Bundle, chunk, file and directory IDs are printed as 16 hex digits, tag IDs in decimal. Where
  // several references are bad, the first is named: mask 0x4 | 0x10 | 0x40 sets bits 2, 4 and 6,
  // so tags 3, 5 and 7, and since tag 3 is listed the message names 5. In the same way C9 is named
  // and CA is not. A file's size must equal the sum of its chunks' uncompressed sizes, so one byte
  // either way fails.
  ExpectFailures({
      {"bundle ID 0", [](auto& t) { t.bundles[1].id = 0; }, "Invalid bundle header ID 0000000000000000"},
      {"bundle without chunks", [](auto& t) { t.bundles[1].chunks.clear(); },
       "Invalid number of chunks for bundle 00000000000000B2: 0"},
      {"chunk ID 0", [](auto& t) { t.bundles[0].chunks[1].id = 0; }, "Invalid chunk header ID 0000000000000000"},
      {"compressed 0", [](auto& t) { t.bundles[0].chunks[0].compressedSize = 0; },
       "Invalid compressed size 0 for chunk 00000000000000C1"},
      {"compressed too large", [](auto& t) { t.bundles[0].chunks[0].compressedSize = 8421377; },
       "Invalid compressed size 8421377 for chunk 00000000000000C1"},
      {"uncompressed 0", [](auto& t) { t.bundles[0].chunks[0].uncompressedSize = 0; },
       "Invalid uncompressed size 0 for chunk 00000000000000C1"},
      {"uncompressed too large", [](auto& t) { t.bundles[0].chunks[0].uncompressedSize = 8388609; },
       "Invalid uncompressed size 8388609 for chunk 00000000000000C1"},
      {"duplicate bundle", [](auto& t) { t.bundles[1].id = 0xB1; }, "Duplicate bundle header 00000000000000B1"},
      {"chunk tables against bundle order", [](auto& t) { t.misplaceChunkTables = true; },
       "Invalid chunk layout of bundle 00000000000000B2"},
      {"tag 0", [](auto& t) { t.tags[0].id = 0; }, "Invalid tag header ID 0"},
      {"tag 65", [](auto& t) { t.tags[0].id = 65; }, "Invalid tag header ID 65"},
      {"duplicate tag ID", [](auto& t) { t.tags.push_back({3, "uhd"}); }, "Duplicate tag ID 3"},
      {"duplicate tag name", [](auto& t) { t.tags.push_back({4, "hd"}); }, "Duplicate tag name hd"},
      {"empty tag name", [](auto& t) { t.tags.push_back({4, ""}); }, "Invalid tag name"},
      {"key 0", [](auto& t) { t.keys.push_back({0, "x"}); }, "Invalid key header ID 0"},
      {"empty key", [](auto& t) { t.keys[0].data.clear(); }, "Empty key 7"},
      {"duplicate key", [](auto& t) { t.keys.push_back({7, "y"}); }, "Duplicate key header 7"},
      {"no chunking sets", [](auto& t) { t.chunkingParameterSets.clear(); }, "Missing chunking parameter sets"},
      {"set version 0", [](auto& t) { t.chunkingParameterSets[1].chunkingVersion = 0; },
       "Invalid chunking parameter set 5 version 0"},
      {"set size 0", [](auto& t) { t.chunkingParameterSets[1].chunkSize = 0; }, "Invalid chunking parameter set 5"},
      {"duplicate set", [](auto& t) { t.chunkingParameterSets.push_back({5, 3, 1, 1, 1}); },
       "Duplicate chunking parameter set header 5"},
      {"no default set", [](auto& t) { t.chunkingParameterSets[0].id = 4; }, "Missing default chunking parameter set"},
      {"versions differ",
       [](auto& t) {
         // Both versions are valid alone; only the mismatch is at fault. The message names set 5,
         // the later entry, with its own version.
         t.chunkingParameterSets[0].chunkingVersion = 3;
         t.chunkingParameterSets[1].chunkingVersion = 2;
       },
       "Inconsistent chunking parameter set 5 version 2"},
      {"file ID 0", [](auto& t) { Nested(t).id = 0; }, "Invalid file header ID 0000000000000000"},
      {"unknown key", [](auto& t) { Nested(t).keyId = 9; }, "Invalid key ID 9 referenced by file 00000000000000F1"},
      {"unknown set", [](auto& t) { Nested(t).chunkingParameterSetId = 6; },
       "Invalid chunking parameter set ID 6 referenced by file 00000000000000F1"},
      {"unknown chunk", [](auto& t) { Nested(t).chunkIds = {0xC1, 0xC9, 0xCA}; },
       "Invalid chunk 00000000000000C9 referenced by file 00000000000000F1"},
      {"size one byte more", [](auto& t) { Nested(t).size += 1; },
       "Inconsistent file chunk header sizes for file 00000000000000F1"},
      {"size one byte less", [](auto& t) { Nested(t).size -= 1; },
       "Inconsistent file chunk header sizes for file 00000000000000F1"},
      {"unknown tag", [](auto& t) { Nested(t).tagMask = 0x4 | 0x10 | 0x40; },
       "Invalid tag 5 referenced by file 00000000000000F1"},
      {"duplicate file", [](auto& t) { t.files[1].id = 0xF1; }, "Duplicate file header 00000000000000F1"},
      {"duplicate directory", [](auto& t) { t.directories.push_back({7, 0, "z"}); },
       "Duplicate directory header 0000000000000007"},
  });
}

// Names are checked one path component at a time, while a link target is followed from the folder
// that holds the link, so whether it is accepted depends on that folder's depth.
TEST(ReleaseManifestTables, UnsafeNamesFoldersAndLinksAreRefused) {
  // Builds a change that adds file F9, a symbolic link to target inside the given directory;
  // directory 0 is the top of the install.
  auto link = [](const std::string& target, uint64_t directory) {
    // Captured by value because the returned closure runs after link's parameters are gone. Each
    // call returns the same closure type, which lets the loop further down list several of them in
    // braces.
    return [target, directory](ManifestTables& t) {
      ManifestTables::File file;
      file.id = 0xF9;
      file.directoryId = directory;
      file.name = "link";
      file.symlinkTarget = target;
      t.files.push_back(file);
    };
  };
  // Parents 99 and 98 show up in hex as 63 and 62. The loop makes folders 3 and 7 each other's
  // parent, and the depth limit is what ends that walk. Folder 7 is a/b, two levels deep, so three
  // steps up leave the install, and backslashes separate components just as slashes do. From
  // folder 3, one level deep, b/../../../../a/x goes to 2, 1, 0 and then below the top; the names
  // that follow can't make up for it.
  ExpectFailures({
      {"file ..", [](auto& t) { Nested(t).name = ".."; },
       "Invalid file 00000000000000F1: Unsafe install name ..: dot component"},
      {"file with a slash", [](auto& t) { t.files[1].name = "x/y"; },
       "Invalid file 00000000000000F2: Unsafe install name x/y: slash"},
      {"file without a name", [](auto& t) { t.files[1].name.clear(); },
       "Invalid file 00000000000000F2: Unsafe install name : empty"},
      {"directory .", [](auto& t) { t.directories[1].name = "."; },
       "Invalid directory 0000000000000003: Unsafe install name .: dot component"},
      {"directory with a drive", [](auto& t) { t.directories[2].name = "c:"; },
       "Invalid directory 0000000000000007: Unsafe install name c:: colon"},
      {"missing parent", [](auto& t) { t.directories[2].parentId = 99; },
       "Invalid parent directory 0000000000000063 referenced by directory 0000000000000007"},
      {"missing folder of a file", [](auto& t) { t.files[1].directoryId = 98; },
       "Invalid directory 0000000000000062 referenced by file 00000000000000F2"},
      {"loop", [](auto& t) { t.directories[1].parentId = 7; },
       "Directory 0000000000000003 is nested deeper than 256 levels"},
      {"absolute link", link("/etc/passwd", 0),
       "Invalid symbolic link of file 00000000000000F9: Unsafe link target /etc/passwd: absolute"},
      {"link above the top", link("../x", 0),
       "Invalid symbolic link of file 00000000000000F9: Unsafe link target ../x: climbs out of the install"},
      {"link climbing with backslashes", link("..\\..\\..\\x", 7),
       "Invalid symbolic link of file 00000000000000F9: Unsafe link target ..\\..\\..\\x: climbs out of the install"},
      {"link climbing on the way", link("b/../../../../a/x", 3),
       "Invalid symbolic link of file 00000000000000F9: Unsafe link target b/../../../../a/x: climbs out of the install"},
  });

  // Links that stay inside, and a chain of exactly the depth limit, parse.
  for (auto change : {link("../../top.bin", 7), link("./b/c.txt", 3), link("sub/../x", 0)}) {
    // From folder 7 at depth two, ../../top.bin lands exactly on the top, which is still inside.
    // From the top, sub/../x goes down one level and back to zero.
    ManifestTables tables = SampleTables();
    change(tables);
    auto parsed = ParseTables(tables);
    EXPECT_TRUE(parsed.Succeeded()) << parsed.GetFailure().GetMessage();
  }
  // Tries the limit itself and one level more, so a limit that is off by one in either direction
  // fails the test.
  for (uint32_t depth : {ReleaseManifest::kMaxDirectoryDepth, ReleaseManifest::kMaxDirectoryDepth + 1}) {
    ManifestTables tables = MinimalTables();
    // A single chain: each folder's parent is the ID before it, and folder 1 hangs from 0, the
    // top. Folder number depth is therefore exactly depth levels down.
    for (uint64_t id = 1; id <= depth; ++id) tables.directories.push_back({id, id - 1, "d"});
    ManifestTables::File file;
    file.id = 1;
    file.directoryId = depth;
    file.name = "deep";
    tables.files.push_back(file);
    auto parsed = ParseTables(tables);
    // Only the chain of 256 folders may parse; the one of 257 must be refused.
    EXPECT_EQ(parsed.Succeeded(), depth == ReleaseManifest::kMaxDirectoryDepth) << depth;
  }

  // These checks hold for a manifest whose consistency checks are skipped too.
  ReleaseManifest::Options skipping = UnsignedOptions();
  skipping.skipVerification = true;
  ManifestTables tables = SampleTables();
  Nested(tables).name = "..";
  EXPECT_TRUE(ParseTables(tables, skipping).Failed());
}

// Checks each index with IDs that are listed and IDs that are not. An unknown ID must give null or
// an empty result, not a neighbouring entry.
TEST(ReleaseManifestTables, LookupsFindWhatIsListedAndNothingElse) {
  auto parsed = ParseTables(SampleTables());
  ASSERT_TRUE(parsed.Succeeded());
  const ReleaseManifest& m = *parsed.GetValue();

  ASSERT_NE(m.FindFile(0xF1), nullptr);
  // The size is the sum of its chunks: 1000 bytes of C1 and 3000 of C3.
  EXPECT_EQ(m.FindFile(0xF1)->file->size(), 4000u);
  ASSERT_NE(m.FindBundle(0xB2), nullptr);
  EXPECT_EQ(m.FindBundle(0xB2)->id(), 0xB2u);
  ASSERT_NE(m.FindChunk(0xC3), nullptr);
  EXPECT_EQ(m.FindChunk(0xC3)->chunk->compressed_size(), 300u);
  // C2 and C3 lie in different bundles, so a lookup that returned the same bundle for every chunk
  // would fail one of these two lines.
  EXPECT_EQ(m.FindBundleOfChunk(0xC2), m.FindBundle(0xB1));
  EXPECT_EQ(m.FindBundleOfChunk(0xC3), m.FindBundle(0xB2));
  ASSERT_NE(m.FindDirectory(7), nullptr);
  EXPECT_EQ(m.FindDirectory(7)->parent_id(), 3u);
  ASSERT_NE(m.FindKey(7), nullptr);
  EXPECT_EQ(m.FindKey(7)->data()->size(), 9u);
  ASSERT_NE(m.FindChunkingParameterSet(5), nullptr);
  EXPECT_EQ(m.FindChunkingParameterSet(5)->max_chunk_size(), 30u);

  // F0 and F3 are right beside the listed files F1 and F2, where a search that stops at the
  // nearest entry would go wrong. Zero and the largest 64-bit value test the two ends of the
  // range.
  for (uint64_t unknown : {uint64_t{0}, uint64_t{0xF0}, uint64_t{0xF3}, ~uint64_t{0}}) {
    EXPECT_EQ(m.FindFile(unknown), nullptr);
    EXPECT_EQ(m.FindBundle(unknown), nullptr);
    EXPECT_EQ(m.FindChunk(unknown), nullptr);
    EXPECT_EQ(m.FindBundleOfChunk(unknown), nullptr);
    // For an unknown file these two return an empty list and an empty path, so a caller who must
    // tell an unknown file from one without chunks has to ask FindFile.
    EXPECT_TRUE(m.GetFileChunkIds(unknown).empty());
    EXPECT_EQ(m.GetFilePath(unknown), "");
  }
  // Again direct neighbours of listed IDs: key 7 and parameter set 5 exist.
  EXPECT_EQ(m.FindKey(8), nullptr);
  EXPECT_EQ(m.FindChunkingParameterSet(4), nullptr);

  // begin and end come from two separate calls, so both results must view the same storage. If
  // GetFileChunkIds returned a new container each time, the iterators would not belong together.
  std::vector<uint64_t> ids(m.GetFileChunkIds(0xF1).begin(), m.GetFileChunkIds(0xF1).end());
  // The order matters as well: it is the order in which the chunks make up the file.
  EXPECT_EQ(ids, (std::vector<uint64_t>{0xC1, 0xC3}));
  EXPECT_EQ(m.GetFiles().size(), 2u);
  EXPECT_EQ(m.GetBundles().size(), 2u);

  // Only the least a body needs: every lookup comes back empty.
  auto minimal = ParseTables(MinimalTables());
  ASSERT_TRUE(minimal.Succeeded());
  EXPECT_EQ(minimal.GetValue()->FindFile(1), nullptr);
  EXPECT_EQ(minimal.GetValue()->FindBundle(1), nullptr);
  EXPECT_EQ(minimal.GetValue()->FindChunk(1), nullptr);
  EXPECT_EQ(minimal.GetValue()->FindKey(1), nullptr);
  EXPECT_TRUE(minimal.GetValue()->GetFiles().empty());
  EXPECT_TRUE(minimal.GetValue()->GetBundles().empty());
}

// A chunk may be listed more than once, within a bundle or across bundles. The first listing in
// bundle order wins, and the chunk's size and its bundle must both come from that listing.
TEST(ReleaseManifestTables, DuplicateListingsKeepTheFirstAndItsBundle) {
  ManifestTables tables = SampleTables();
  // C3 also early in B1 (with another size), and twice in B2; C1 again at B2's end.
  tables.bundles[0].chunks.push_back({0xC3, 111, 3000});
  // The uncompressed sizes stay the same in every listing, so F1 still adds up to 4000 bytes. The
  // compressed sizes differ, which lets the checks below tell which listing was kept.
  tables.bundles[1].chunks = {{0xC3, 300, 3000}, {0xC3, 333, 3000}, {0xC1, 444, 1000}};
  // The largest sizes a listing may give are accepted.
  tables.bundles.push_back({0xB3, {{0xC4, 8421376, 8388608}}});
  // C4's two sizes are exactly one below the values 8421377 and 8388609 that the failure cases
  // expect to be refused.
  auto parsed = ParseTables(tables);
  ASSERT_TRUE(parsed.Succeeded()) << parsed.GetFailure().GetMessage();
  const ReleaseManifest& m = *parsed.GetValue();

  // One entry for each distinct ID, C1 to C4, however often it is listed.
  EXPECT_EQ(m.GetChunkIndex().size(), 4u);
  // 111 is the size given in B1; 300 or 333 would mean that a listing of B2 had replaced it.
  EXPECT_EQ(m.FindChunk(0xC3)->chunk->compressed_size(), 111u);
  EXPECT_EQ(m.FindBundleOfChunk(0xC3), m.FindBundle(0xB1));
  // C1's first listing is the sample's own in B1, so 444 from the end of B2 must not show.
  EXPECT_EQ(m.FindChunk(0xC1)->chunk->compressed_size(), 100u);
  EXPECT_EQ(m.FindBundleOfChunk(0xC1), m.FindBundle(0xB1));
  EXPECT_EQ(m.FindBundleOfChunk(0xC4), m.FindBundle(0xB3));
}

// Compares the parsed manifest with the writer's own record of the release, from chunk index and
// bundle contents to paths and path IDs.
TEST(ReleaseManifestTables, WrittenReleasesIndexEveryChunkWithItsBundle) {
  // Enough chunks for the indexes' bucket sort, with repeated content across files.
  ReleaseWriter::Options options;
  options.chunkSize = 64;
  // With at most seven chunks in a bundle, the more than 600 chunks asserted below need at least
  // 86 bundles, so the chunk-to-bundle lookup has many answers to confuse.
  options.maxChunksPerBundle = 7;
  ReleaseWriter writer(options);
  std::string shared(64 * 30, 's');
  for (int i = 0; i < 40; ++i) {
    std::string content;
    // File i gets 20 + i pieces, each of 64 equal letters and the piece's number. The letters run
    // from 'A' to 'r' (65 + 49 = 114), so the 's' of the shared tail never occurs among them.
    for (int j = 0; j < 20 + i; ++j) content += std::string(64, static_cast<char>('A' + (i * 7 + j) % 50)) + std::to_string(j);
    // The folder name sub occurs under three parents, so the paths checked below come out right
    // only if the whole chain of folders is followed.
    writer.AddFile("dir" + std::to_string(i % 3) + "/sub/file" + std::to_string(i), content + shared);
  }
  const Release release = writer.Build();
  auto parsed = ParseFile(release.manifestFile);
  ASSERT_TRUE(parsed.Succeeded()) << parsed.GetFailure().GetMessage();
  const ReleaseManifest& m = *parsed.GetValue();
  // Guards the test itself: if the input shrank, the checks below could pass without reaching the
  // bucket sort.
  ASSERT_GT(release.chunks.size(), 600u);
  // release.chunks is keyed by chunk ID and so has no duplicates, just like the index.
  EXPECT_EQ(m.GetChunkIndex().size(), release.chunks.size());
  std::map<uint64_t, const Release::Bundle*> bundles;
  // The map holds pointers into release.bundles, which stay valid because release is const and
  // outlives the map.
  for (const Release::Bundle& bundle : release.bundles) bundles[bundle.id] = &bundle;
  for (const auto& [chunkId, chunk] : release.chunks) {
    const ManifestBundle* bundle = m.FindBundleOfChunk(chunkId);
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->id(), chunk.bundleId);
    // The bundle file holds the chunk where the writer says, as content servers serve it.
    const std::string& file = bundles.at(chunk.bundleId)->file;
    std::string content(chunk.uncompressedSize, '\0');
    // On failure ZSTD_decompress returns an error code as a very large size_t, so comparing with
    // the expected size catches errors as well as short output.
    EXPECT_EQ(ZSTD_decompress(content.data(), content.size(), file.data() + chunk.offset, chunk.compressedSize),
              chunk.uncompressedSize);
    EXPECT_EQ(content, release.contents.at(chunkId));
    // The ID is computed again from the decompressed bytes, so it depends on the content and not
    // on how that was compressed.
    EXPECT_EQ(ComputeChunkId(content.data(), chunk.uncompressedSize, 3), chunkId);
  }
  for (const Release::Bundle& bundle : release.bundles) {
    // For a file shorter than four bytes the subtraction wraps around and substr throws, which
    // fails the test as well.
    EXPECT_EQ(bundle.file.substr(bundle.file.size() - 4), "VBUN");
    EXPECT_EQ(Release::BundleFileName(bundle.id).size(), 23u);
  }
  // One hash state serves all files in turn, so ComputePathId must start it afresh on each call;
  // bytes left from the previous path would change the next ID.
  XXH64_state_t* state = XXH64_createState();
  for (const Release::File& file : release.files) {
    const auto* entry = m.FindFile(file.fileId);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(m.GetFilePath(file.fileId), file.path);
    EXPECT_EQ(m.ComputePathId(entry->file, state), file.pathId);
  }
  XXH64_freeState(state);
}

// A path ID is the XXH64 hash, with seed 0, of the path's text joined with slashes. The lengths 9
// and 7 leave out the terminating zero.
TEST(ReleaseManifestTables, PathsAndPathIdsFollowTheDirectoryChain) {
  auto parsed = ParseTables(SampleTables());
  ASSERT_TRUE(parsed.Succeeded());
  const ReleaseManifest& m = *parsed.GetValue();
  XXH64_state_t* state = XXH64_createState();

  EXPECT_EQ(m.GetFilePath(0xF1), "a/b/c.txt");
  EXPECT_EQ(m.ComputePathId(m.FindFile(0xF1)->file, state), XXH64("a/b/c.txt", 9, 0));
  EXPECT_EQ(m.GetFilePath(0xF2), "top.bin");
  EXPECT_EQ(m.ComputePathId(m.FindFile(0xF2)->file, state), XXH64("top.bin", 7, 0));
  std::string directory;
  // The folder's text has no slash at its end, and it is appended to the string passed in, which
  // is why that string starts empty.
  m.AppendDirectoryPathText(7, directory);
  EXPECT_EQ(directory, "a/b");
  XXH64_freeState(state);
}

// Bit n - 1 of a mask stands for tag n, both in a file's mask and in the one for the install.
TEST(ReleaseManifestTables, TagFilter) {
  ManifestTables tables = MinimalTables();
  // Lists all 64 possible tags, because a file whose mask names an unlisted tag would be refused
  // at parsing.
  for (uint8_t id = 1; id <= 64; ++id) tables.tags.push_back({id, "t" + std::to_string(id)});
  struct Case {
    uint64_t fileMask;
    bool exact;
    uint64_t installMask;
    bool matches;
  };
  // Without exact, a file matches if it has no tags or shares one with the install: 0x6 (tags 2
  // and 3) meets 0x2 but not 0x9 (tags 1 and 4). With exact, the masks must be equal, so an
  // untagged file matches only an install mask of 0. The last case uses bit 63, which would be
  // lost in a narrower or signed calculation.
  const Case cases[] = {
      {0, false, 0, true},        {0, false, 0x5, true},   {0, true, 0, true},
      {0, true, 0x1, false},      {0x6, false, 0x2, true}, {0x6, false, 0x9, false},
      {0x6, true, 0x6, true},     {0x6, true, 0x2, false}, {uint64_t{1} << 63, false, uint64_t{1} << 63, true},
  };
  // File IDs start at 1 because 0 is refused as an ID.
  uint64_t id = 1;
  for (const Case& c : cases) {
    ManifestTables::File file;
    file.id = id++;
    file.name = "f" + std::to_string(file.id);
    file.tagMask = c.fileMask;
    file.exactTagMatch = c.exact ? 1 : 0;
    tables.files.push_back(file);
  }
  auto parsed = ParseTables(tables);
  ASSERT_TRUE(parsed.Succeeded()) << parsed.GetFailure().GetMessage();
  // Counting restarts so that each case finds the file made from it in the first loop.
  id = 1;
  for (const Case& c : cases) {
    const ManifestFile* file = parsed.GetValue()->FindFile(id++)->file;
    EXPECT_EQ(ReleaseManifest::FileMatchesTags(file, c.installMask), c.matches)
        << c.fileMask << (c.exact ? " exact " : " any ") << c.installMask;
  }

  // Tag names become the mask of their IDs; names the manifest lacks add nothing.
  const ReleaseManifest& manifest = *parsed.GetValue();
  EXPECT_EQ(manifest.GetTagMask({}), 0u);
  // t1, t3 and t64 give bits 0, 2 and 63, together 0x8000000000000005. T1 adds nothing because
  // names are compared with regard to case.
  EXPECT_EQ(manifest.GetTagMask({"t1", "t3", "t64", "t65", "T1", ""}), 0x8000000000000005ull);
  // The name t1 has no fixed bit of its own: without a tag table it maps to nothing.
  EXPECT_EQ(ParseTables(MinimalTables()).GetValue()->GetTagMask({"t1"}), 0u);
}

}  // namespace
}  // namespace Vell::Testing
