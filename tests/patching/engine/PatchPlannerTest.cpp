// The planner: what an update deletes, writes in which slices, copies from where, downloads
// and caches, for installs recorded in a patch database and releases made by the release
// writer with 32-byte chunks. Contents are written in units of 8 bytes: "AAAABB" is
// 32 bytes of 'A' and 16 of 'B', so a chunk is named by its content ("AAAA", "BB") and
// offsets and sizes read in those units.
#include "patching/engine/PatchPlanner.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/StringPrintf.h"
#include "patching/engine/ChunkLocationTable.h"
#include "patching/progress/PatchErrors.h"
#include "tests/patching/engine/ReleaseFiles.h"
#include "tests/patching/formats/ManifestFixtures.h"
#include "tests/support/ReleaseWriter.h"
#include "tests/support/TestCertificates.h"

namespace Vell::Testing {
namespace {

using File = ReleaseWriter::File;
using Lines = std::vector<std::string>;

// The form in which the planner's messages print an ID: 16 upper-case digits filled with zeros, so
// 0xDEAD reads 000000000000DEAD. The cast is needed because uint64_t is not unsigned long long on
// every platform.
std::string Hex(uint64_t id) { return StringPrintf("%016llX", static_cast<unsigned long long>(id)); }

// Fixture around one in-memory patch database. Install fills it from one release, Plan plans a
// second release against it, and Described puts the result in words for comparison. Both go
// through Build, which notes the content of chunks and the text of paths, so a plan can be
// described once the releases it draws on have been built here.
class PatchPlannerTest : public ::testing::Test {
 protected:
  // The framework runs this before each test, and the table of updates calls it again for every
  // case, so that a fresh database replaces the one holding the last case's rows. names_ and
  // paths_ are kept; Build overwrites the entries it meets again.
  void SetUp() override {
    auto opened = PatchDatabase::OpenForWriting({}, ":memory:", false);
    ASSERT_TRUE(opened.Succeeded()) << opened.GetFailure().GetMessage();
    database_ = opened.TakeValue();
  }

  Release Build(const std::vector<File>& files) {
    ReleaseWriter::Options options;
    // 32 bytes, so "AAAABBBBCC", which is 80 bytes, is cut into chunks of 32, 32 and 16 bytes.
    options.chunkSize = 4 * kUnit;
    ReleaseWriter writer(options);
    // Tagged files refer to these IDs: Tagged("fr.pak", "FFFF", 2, 0) belongs to "fr". Files given
    // tag 0 belong to neither.
    writer.AddTag(1, "en");
    writer.AddTag(2, "fr");
    // Copied on purpose of the loop: the content is expanded in the copy, and the caller's list
    // keeps its short form, which lets one list go to Install and then to Plan.
    for (File file : files) {
      file.content = Expand(file.content);
      writer.AddFile(std::move(file));
    }
    Release release = writer.Build();
    for (const auto& [id, content] : release.contents) {
      std::string& name = names_[id];
      // The same chunk can come from more than one build, as when Install and Plan share content.
      // Without clearing, its name would grow from "AAAA" to "AAAAAAAA".
      name.clear();
      // The first byte of each 8-byte unit stands for the unit, so 32 bytes of 'A' become "AAAA"
      // again.
      for (size_t i = 0; i < content.size(); i += kUnit) name.push_back(content[i]);
    }
    for (const Release::File& file : release.files) paths_[file.pathId] = file.path;
    return release;
  }

  // Records the release's files as installed: one files row each and its chunk rows.
  void Install(const std::vector<File>& files) {
    const Release release = Build(files);
    for (const Release::File& written : release.files) {
      const ManifestTables::File& table = TableOf(release, written.fileId);
      PatchDatabase::FileRecord record;
      record.pathId = written.pathId;
      record.path = written.path;
      // Size, permission flags and link target are taken from the manifest's tables, so a file
      // that is later planned with the same data has nothing left to differ.
      record.size = table.size;
      record.permissions = table.permissions;
      record.symlink = table.symlinkTarget;
      ASSERT_TRUE(database_->PutFile(record).Succeeded());
      std::vector<PatchDatabase::ChunkRecord> rows;
      // Chunks lie end to end, so the offset is the running sum of their sizes: an 80-byte file
      // gets rows at 0, 32 and 64.
      uint64_t offset = 0;
      for (const uint64_t id : written.chunkIds) {
        const uint32_t size = release.chunks.at(id).uncompressedSize;
        rows.push_back({written.pathId, offset, id, size});
        offset += size;
      }
      // An empty file or a link has no chunks and is recorded by its files row alone.
      if (!rows.empty()) {
        ASSERT_TRUE(database_->PutChunks(rows).Succeeded());
      }
    }
  }

  // The ID must be one of this release's, because the search result is dereferenced as it is. The
  // returned reference points into the release and lasts no longer than it does.
  static const ManifestTables::File& TableOf(const Release& release, uint64_t fileId) {
    return *std::find_if(release.tables.files.begin(), release.tables.files.end(),
                         [fileId](const ManifestTables::File& file) { return file.id == fileId; });
  }

  // Builds and parses the release, then plans it against whatever Install recorded before. The
  // manifest is kept in manifest_ because Describe asks it for path IDs; the next call replaces
  // it, so a plan has to be described before planning again.
  MaybeType<Failure, std::unique_ptr<PatchPlan>> Plan(const std::vector<File>& files,
                                                      const PatchPlanner::Options& options = {},
                                                      const std::set<std::string>& installTags = {},
                                                      const std::set<std::string>& updateTags = {}) {
    const Release release = Build(files);
    auto parsed = ParseFile(release.manifestFile);
    // EXPECT and not ASSERT, since ASSERT can be used only in functions that return void.
    EXPECT_TRUE(parsed.Succeeded()) << parsed.GetFailure().GetMessage();
    manifest_ = parsed.TakeValue();
    return PatchPlanner::CreatePlan(options, PatchLogger(), database_.get(), manifest_.get(),
                                    installTags, updateTags);
  }

  // The plan in words: "delete PATH", "rmdir DIR", "write PATH: [OFFSET+SIZE] CHUNK<PATH@OFFSET
  // CHUNK ..." (a chunk without a source comes from its download or the cache), then
  // "download CHUNK ..." and "cache CHUNK ..." (sorted).
  Lines Describe(const PatchPlan& plan) {
    Lines lines;
    // The plan names deleted files by path ID alone. An ID that no build produced would show up as
    // "delete" with an empty path.
    for (const uint64_t pathId : plan.deletedFiles) lines.push_back("delete " + paths_[pathId]);
    for (const std::string& directory : plan.deletedDirectories) lines.push_back("rmdir " + directory);
    for (const PatchPlan::FilePlan& file : plan.files) {
      std::string line = "write " + paths_[file.pathId];
      // The plan carries the path ID beside the manifest's file entry, and the two must agree. The
      // hashing state is reused from file to file.
      EXPECT_EQ(manifest_->ComputePathId(file.file, state_.get()), file.pathId);
      // Links, empty files and files whose data is already right have no slices and read as a bare
      // "write PATH".
      if (!file.slices.empty()) line += ":";
      for (const PatchPlan::Slice& slice : file.slices) {
        // Bytes are turned into units: a slice of 32 bytes starting at byte 32 reads [4+4].
        line += StringPrintf(" [%llu+%llu]", static_cast<unsigned long long>(slice.offset / kUnit),
                             static_cast<unsigned long long>(slice.size / kUnit));
        // Two tallies for each slice: the chunk sizes must add up to the slice's size, and the
        // chunks that have a source must use up the slice's source list exactly.
        uint64_t size = 0;
        uint32_t sources = 0;
        for (const PatchPlan::ChunkRef& ref : slice.chunks) {
          line += " " + names_[ref.chunk->id()];
          size += ref.chunk->uncompressed_size();
          if (ref.sourceIndex == PatchPlan::kNoSource) continue;
          // Sources are numbered from 0 in the order of the chunks that have one; the others do
          // not count. In "ZZZZ QQQQ<src@0" the second chunk therefore has source 0.
          EXPECT_EQ(ref.sourceIndex, sources++) << "sources follow the chunks' order";
          const PatchPlan::ChunkLocation& source = slice.sources.at(ref.sourceIndex);
          line += "<" + paths_[source.pathId] + "@" + std::to_string(source.offset / kUnit);
        }
        EXPECT_EQ(size, slice.size);
        EXPECT_EQ(sources, slice.sources.size());
      }
      lines.push_back(line);
    }
    if (!plan.downloadChunks.empty()) {
      std::string line = "download";
      // Downloads keep the plan's own order, so the expected lines fix that order too.
      for (const uint64_t id : plan.downloadChunks) line += " " + names_[id];
      lines.push_back(line);
    }
    if (!plan.cachedChunks.empty()) {
      // The set sorts the names, so the order of the cached chunks is left open, and an ID listed
      // twice would not show.
      std::set<std::string> cached;
      for (const uint64_t id : plan.cachedChunks) cached.insert(names_[id]);
      std::string line = "cache";
      for (const std::string& name : cached) line += " " + name;
      lines.push_back(line);
    }
    return lines;
  }

  // Turns the three outcomes into lines, so that a mismatch prints the failure's message. A result
  // that succeeded but holds null means there is nothing to do. The plan is taken over and freed
  // on return.
  Lines Described(MaybeType<Failure, std::unique_ptr<PatchPlan>> plan) {
    if (plan.Failed()) return {std::string("failed: ") + plan.GetFailure().GetMessage()};
    if (plan.GetValue() == nullptr) return {"nothing to do"};
    return Describe(*plan.GetValue());
  }

  std::unique_ptr<PatchDatabase> database_;
  std::unique_ptr<ReleaseManifest> manifest_;
  // The state comes from the C library, so the pointer needs that library's free function as its
  // deleter.
  std::unique_ptr<XXH64_state_t, decltype(&XXH64_freeState)> state_{XXH64_createState(), &XXH64_freeState};
  std::map<uint64_t, std::string> names_;  // chunk ID -> content
  std::map<uint64_t, std::string> paths_;  // path ID -> path
};

// The link and the empty file need no data but must still be created, so they are listed as
// writes. x.bin is 10 units long and fits one slice, [0+10], as no slice size is set.
TEST_F(PatchPlannerTest, AnEmptyDatabaseDownloadsEveryChunkOnceWithoutSources) {
  EXPECT_EQ(Described(Plan({Plain("a/b/x.bin", "AAAABBBBCC"), Plain("top.txt", "DDDD"),
                            Plain("empty", ""), Link("a/link", "b/x.bin")})),
            (Lines{"write a/b/x.bin: [0+10] AAAA BBBB CC", "write top.txt: [0+4] DDDD",
                   "write empty", "write a/link", "download AAAA BBBB CC DDDD"}));
}

// The same release is recorded and then planned, so sizes, chunks, flags and link targets all
// match. The answer is a null plan, not a plan with empty lists.
TEST_F(PatchPlannerTest, AnUpToDateInstallNeedsNoPlan) {
  const std::vector<File> files = {Plain("a/b/x.bin", "AAAABBBBCC"), Executable("run", "RRRR"),
                                   Plain("empty", ""), Link("a/link", "b/x.bin")};
  Install(files);
  EXPECT_EQ(Described(Plan(files)), (Lines{"nothing to do"}));
  // So does an install holding files of other tags only, when they are not asked for.
  EXPECT_EQ(Described(Plan({Plain("a/b/x.bin", "AAAABBBBCC"), Executable("run", "RRRR"),
                            Plain("empty", ""), Link("a/link", "b/x.bin"),
                            Tagged("fr.pak", "FFFF", 2, 0)},
                           {}, {"en"}, {"en"})),
            (Lines{"nothing to do"}));
}

TEST_F(PatchPlannerTest, UpdatesPlanSlicesSourcesDownloadsAndTheCache) {
  struct Case {
    const char* name;
    // An empty list leaves the database without rows, as on a first install.
    std::vector<File> before;
    std::vector<File> after;
    Lines expected;
  };
  // A chunk already in place belongs to no slice and splits the writes around it: AAAABBBBCCCC
  // turning into XXXXBBBBYYYY gives [0+4] and [8+4]. A source names where the copy lies when its
  // slice runs: once a holds XXXXYYYYXXXX, b reads YYYY from a@4. XXXX was needed twice within a's
  // slice, so it is cached, and b takes it from there. A chunk whose installed copy is deleted,
  // overwritten or cut off before its use is listed under "cache" and not under "download".
  const Case cases[] = {
      {"one changed chunk in the middle",
       {Plain("a", "AAAABBBBCCCC")},
       {Plain("a", "AAAAXXXXCCCC")},
       {"write a: [4+4] XXXX", "download XXXX"}},
      {"two changed chunks around one in place",
       {Plain("a", "AAAABBBBCCCC")},
       {Plain("a", "XXXXBBBBYYYY")},
       {"write a: [0+4] XXXX [8+4] YYYY", "download XXXX YYYY"}},
      {"copies in the same file are read before the slice overwrites them",
       {Plain("a", "AAAABBBB")},
       {Plain("a", "BBBBAAAA")},
       {"write a: [0+8] BBBB<a@4 AAAA<a@0"}},
      {"a copy in the same file comes before one in another file",
       {Plain("a", "AAAABBBB"), Plain("b", "BBBB")},
       {Plain("a", "AAAABBBBBBBB"), Plain("b", "BBBB")},
       {"write a: [8+4] BBBB<a@4"}},
      {"a copy in another file",
       {Plain("src", "QQQQ")},
       {Plain("src", "QQQQ"), Plain("new", "ZZZZQQQQ")},
       {"write new: [0+8] ZZZZ QQQQ<src@0", "download ZZZZ"}},
      {"a chunk needed twice in one slice is downloaded once and cached; later needs read the cache",
       {},
       {Plain("a", "XXXXYYYYXXXX"), Plain("b", "YYYYXXXX")},
       {"write a: [0+12] XXXX YYYY XXXX", "write b: [0+8] YYYY<a@4 XXXX", "download XXXX YYYY",
        "cache XXXX"}},
      {"a chunk found only in a deleted file is cached, not downloaded",
       {Plain("old/deep/q.bin", "QQQQ"), Plain("old/r.bin", "RRRR"), Plain("kept/k", "KKKK")},
       {Plain("new.bin", "QQQQ"), Plain("kept/k", "KKKK")},
       {"delete old/deep/q.bin", "delete old/r.bin", "rmdir old", "rmdir old/deep",
        "write new.bin: [0+4] QQQQ", "cache QQQQ"}},
      {"a copy overwritten by an earlier slice is cached",
       {Plain("a", "AAAABBBB")},
       {Plain("a", "CCCCBBBB"), Plain("b", "AAAA")},
       {"write a: [0+4] CCCC", "write b: [0+4] AAAA", "download CCCC", "cache AAAA"}},
      {"a placed copy serves later files until it is overwritten",
       {},
       {Plain("a", "PPPP"), Plain("b", "PPPP")},
       {"write a: [0+4] PPPP", "write b: [0+4] PPPP<a@0", "download PPPP"}},
      {"a file that becomes a link is deleted and written anew",
       {Plain("a", "AAAA")},
       {Link("a", "b"), Plain("b", "AAAA")},
       {"delete a", "write a", "write b: [0+4] AAAA", "cache AAAA"}},
      {"a link that becomes a file is deleted and written anew",
       {Link("l", "t"), Plain("t", "TTTT")},
       {Plain("l", "LLLL"), Plain("t", "TTTT")},
       {"delete l", "write l: [0+4] LLLL", "download LLLL"}},
      {"a shorter file drops the copies beyond its new end",
       {Plain("a", "AAAABBBB")},
       {Plain("a", "AAAA"), Plain("c", "BBBB")},
       {"write a", "write c: [0+4] BBBB", "cache BBBB"}},
      {"a tail still in place serves the slice that needs it before the truncation",
       {Plain("a", "AAAABBBB")},
       {Plain("a", "BBBB")},
       {"write a: [0+4] BBBB<a@4"}},
      {"a changed permission flag or link needs no data",
       {Plain("x", "XXXX"), Link("l", "x")},
       {Executable("x", "XXXX"), Link("l", "y")},
       {"write x", "write l"}},
      {"everything the release no longer lists is deleted",
       {Plain("a/b/c.txt", "CCCC"), Plain("a/d.txt", "DDDD"), Plain("top", "TTTT"), Link("z", "top")},
       {},
       {"delete a/b/c.txt", "delete a/d.txt", "delete top", "delete z", "rmdir a", "rmdir a/b"}},
      {"a folder some target still uses stays",
       {Plain("a/x", "XXXX"), Plain("a/y/z", "ZZZZ")},
       {Plain("a/x", "XXXX")},
       {"delete a/y/z", "rmdir a/y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Install(c.before);
    EXPECT_EQ(Described(Plan(c.after)), c.expected);
  }
}

TEST_F(PatchPlannerTest, SlicesStayWithinTheSliceSizeAndAnOversizedChunkFailsThePlan) {
  struct Case {
    // In units; 0 sets no limit, so the whole file becomes one slice.
    uint64_t sliceSize;
    Lines expected;
  };
  // The file is 18 units in chunks of 4, 4, 4, 4 and 2. With a limit of 10, AAAA and BBBB make 8
  // and CCCC would make 12, so the slice closes at 8; the next one takes 4 + 4 + 2 and reaches 10
  // exactly.
  const Case cases[] = {
      {0, {"write a: [0+18] AAAA BBBB CCCC DDDD EE", "download AAAA BBBB CCCC DDDD EE"}},
      {8, {"write a: [0+8] AAAA BBBB [8+8] CCCC DDDD [16+2] EE", "download AAAA BBBB CCCC DDDD EE"}},
      // A slice closes before the chunk that would pass the limit, so it may end below it.
      {10, {"write a: [0+8] AAAA BBBB [8+10] CCCC DDDD EE", "download AAAA BBBB CCCC DDDD EE"}},
      {4, {"write a: [0+4] AAAA [4+4] BBBB [8+4] CCCC [12+4] DDDD [16+2] EE",
           "download AAAA BBBB CCCC DDDD EE"}},
  };
  for (const Case& c : cases) {
    PatchPlanner::Options options;
    options.sliceSize = c.sliceSize * kUnit;
    EXPECT_EQ(Described(Plan({Plain("a", "AAAABBBBCCCCDDDDEE")}, options)), c.expected) << c.sliceSize;
  }

  PatchPlanner::Options tooSmall;
  // 24 bytes: the 16-byte chunk of "ok" fits, but the 32-byte chunk of "sub/big" does not, and a
  // chunk is not split between slices. One such chunk fails the whole plan, not just its file.
  tooSmall.sliceSize = 3 * kUnit;
  auto failed = Plan({Plain("ok", "EE"), Plain("sub/big", "AAAAEE")}, tooSmall);
  ASSERT_TRUE(failed.Failed());
  const Failure& failure = failed.GetFailure();
  EXPECT_EQ(failure.GetCode(), PatchErrors::InvalidArgument);
  uint64_t big = 0;
  // names_ leads from ID to content, so the ID of "AAAA" is found by looking through it; chunks
  // that do not match leave the value as it was.
  for (const auto& [id, content] : names_) big = content == "AAAA" ? id : big;
  EXPECT_EQ(std::string(failure.GetMessage()),
            "Error generating plan for file big: 32-byte chunk " + Hex(big) +
                " is larger than the slice size of 24 bytes");
  // The field, like the message, holds the file's bare name and not "sub/big".
  EXPECT_EQ(failure.GetFields().at("path").text, "big");
}

TEST_F(PatchPlannerTest, TagsChooseWhatIsKeptAndWrittenAndStagesOrderAndLimitTheWrites) {
  // The last two arguments are tag ID and stage. Installed are a French file, a file of stage 3
  // and one that the new release no longer lists.
  Install({Tagged("fr/voice.pak", "VVVV", 2, 0), Tagged("late.bin", "LLLL", 0, 3),
           Tagged("gone.bin", "GGGG", 0, 0)});
  // The list is not in stage order, but the writes are: en.pak and common.bin of stage 0, then
  // stage1.bin, then the two files of stage 2, in list order within a stage. fr/voice.pak and
  // late.bin have new content, so their absence from the writes shows that they were left out and
  // not found up to date.
  const std::vector<File> release = {
      Tagged("stage2.bin", "2222", 0, 2),         Tagged("en.pak", "EEEE", 1, 0),
      Tagged("fr/voice.pak", "WWWW", 2, 0),       Tagged("late.bin", "MMMM", 0, 3),
      Tagged("stage1.bin", "1111", 0, 1),         Tagged("common.bin", "CCCC", 0, 0),
      Tagged("other-stage2.bin", "3333", 0, 2)};
  PatchPlanner::Options options;
  // The limit includes its own stage: files of stage 2 are written. late.bin, at stage 3, is
  // neither updated nor deleted.
  options.maxStage = 2;
  // French stays installed but is not updated; stage 3 is beyond this update; unknown tag
  // names count as no tag.
  EXPECT_EQ(Described(Plan(release, options, {"en", "fr", "xx"}, {"en", "yy"})),
            (Lines{"delete gone.bin", "write en.pak: [0+4] EEEE", "write common.bin: [0+4] CCCC",
                   "write stage1.bin: [0+4] 1111", "write stage2.bin: [0+4] 2222",
                   "write other-stage2.bin: [0+4] 3333", "download EEEE CCCC 1111 2222 3333"}));

  // Without French among the install tags its file and folder go.
  EXPECT_EQ(Described(Plan(release, options, {"en"}, {"en"})),
            (Lines{"delete fr/voice.pak", "delete gone.bin", "rmdir fr", "write en.pak: [0+4] EEEE",
                   "write common.bin: [0+4] CCCC", "write stage1.bin: [0+4] 1111",
                   "write stage2.bin: [0+4] 2222", "write other-stage2.bin: [0+4] 3333",
                   "download EEEE CCCC 1111 2222 3333"}));

  // "fr" is asked to be updated but not to be installed, which is refused instead of being
  // narrowed to "en".
  auto outside = Plan(release, options, {"en"}, {"en", "fr"});
  ASSERT_TRUE(outside.Failed());
  EXPECT_EQ(outside.GetFailure().GetCode(), PatchErrors::InvalidArgument);
  EXPECT_STREQ(outside.GetFailure().GetMessage(),
               "Error finding target files: Update tags must be a subset of install tags");
}

TEST_F(PatchPlannerTest, DeletedFilesAreNamedByTheirRowsPathIds) {
  // A row whose path ID is not the hash of its path text is still deleted under the ID
  // by which the executor finds the row again.
  PatchDatabase::FileRecord stray;
  stray.pathId = 0x1234;
  stray.path = "stray/file";
  ASSERT_TRUE(database_->PutFile(stray).Succeeded());
  auto plan = Plan({Plain("kept", "KKKK")});
  ASSERT_TRUE(plan.Succeeded()) << plan.GetFailure().GetMessage();
  ASSERT_NE(plan.GetValue(), nullptr);
  // The ID is taken from the row as it stands, while the folder to remove comes from the row's
  // path text.
  EXPECT_EQ(plan.GetValue()->deletedFiles, (std::vector<uint64_t>{0x1234}));
  EXPECT_EQ(plan.GetValue()->deletedDirectories, (std::vector<std::string>{"stray"}));
}

TEST_F(PatchPlannerTest, TwoFilesOfOnePathFailTheTargetSelection) {
  ManifestTables tables = SampleTables();
  ManifestTables::File twin = tables.files.back();
  // Only the ID differs, so both entries stand for the path top.bin. Parsing accepts the pair; the
  // clash comes up when the target files are chosen.
  twin.id = 0xF3;
  tables.files.push_back(twin);
  auto manifest = ParseTables(tables);
  ASSERT_TRUE(manifest.Succeeded()) << manifest.GetFailure().GetMessage();
  auto plan = PatchPlanner::CreatePlan({}, PatchLogger(), database_.get(), manifest.GetValue().get(),
                                       {"hd"}, {});
  ASSERT_TRUE(plan.Failed());
  // This failure has code 0, so it is told apart by its message, which names the later entry of
  // the two.
  EXPECT_EQ(plan.GetFailure().GetCode(), 0);
  EXPECT_STREQ(plan.GetFailure().GetMessage(),
               "Error finding target files: Target file 00000000000000F3 conflicts with another "
               "file for path top.bin");
}

TEST_F(PatchPlannerTest, AFileChunkTheManifestDoesNotListFailsInsteadOfBeingRead) {
  // Only a signed manifest may skip the readers' checks that would refuse this one.
  EvpPkeyPtr key = GenerateKey(KeyKind::kRsa2048);
  ManifestTables tables = SampleTables();
  // The last file now names a chunk that the tables' chunk list does not hold.
  tables.files.back().chunkIds.push_back(0xDEAD);
  ManifestFileOptions framing;
  // One key both signs the file and is handed to the reader as the key to check against. The
  // options hold plain pointers to it, so it must stay alive through parsing.
  framing.signingKey = key.get();
  ReleaseManifest::Options trusting;
  trusting.publicKey = key.get();
  trusting.skipVerification = true;
  auto manifest = ParseFile(EncodeManifestFile(WriteManifestBody(tables), framing), trusting);
  ASSERT_TRUE(manifest.Succeeded()) << manifest.GetFailure().GetMessage();
  auto plan = PatchPlanner::CreatePlan({}, PatchLogger(), database_.get(), manifest.GetValue().get(),
                                       {}, {});
  ASSERT_TRUE(plan.Failed());
  EXPECT_EQ(plan.GetFailure().GetCode(), PatchErrors::CorruptData);
  EXPECT_STREQ(plan.GetFailure().GetMessage(),
               "Error generating plan for file top.bin: Chunk 000000000000DEAD is not listed in "
               "the manifest");
}

TEST(ChunkLocationTable, KeepsEveryCopyThroughGrowthAndPicksTheFileItselfThenTheLowestPath) {
  // Made with 4 and then filled with 5000 IDs, so the table has to grow while it holds copies.
  ChunkLocationTable table(4);
  for (uint64_t id = 1; id <= 5000; ++id) {
    ChunkLocationTable::Entry& entry = table.Get(id * 0x10000);
    // A location is a path ID and an offset. The first copies lie in paths 10 to 16 and the second
    // ones in paths 2 to 6, so a second copy has the lower path whenever there is one. For id 3
    // they are {13, 3} and {5, 4}.
    table.Add(entry, {id % 7 + 10, id});
    if (id % 3 == 0) table.Add(entry, {id % 5 + 2, id + 1});
  }
  ASSERT_EQ(table.Size(), 5000u);
  for (uint64_t id = 1; id <= 5000; ++id) {
    ChunkLocationTable::Entry* entry = table.Find(id * 0x10000);
    ASSERT_NE(entry, nullptr);
    const uint64_t expected = id % 3 == 0 ? id % 5 + 2 : id % 7 + 10;
    // Path 99 holds no copy, so the lowest path wins, which is 5 for id 3. When path 13 itself
    // asks, its own copy {13, 3} is preferred although 5 is lower.
    EXPECT_EQ(table.Best(*entry, 99).pathId, expected);
    EXPECT_EQ(table.Best(*entry, id % 7 + 10), (PatchPlan::ChunkLocation{id % 7 + 10, id}));
  }
  // The stored IDs are multiples of 0x10000, so this one was not added.
  EXPECT_EQ(table.Find(0x10001), nullptr);

  // A chunk repeated in many files: removal and choice stay exact.
  ChunkLocationTable::Entry& zeros = table.Get(0xABC);
  // Paths are added from 1000 down, so the lowest one arrives last and the choice cannot come from
  // the order of adding.
  for (uint64_t path = 1000; path > 0; --path) table.Add(zeros, {path, path * 8});
  table.Add(zeros, {500, 4});
  // Path 500 now holds the chunk at 4000 and at 4; within one file the lower offset is taken.
  EXPECT_EQ(table.Best(zeros, 500), (PatchPlan::ChunkLocation{500, 4}));
  EXPECT_EQ(table.Best(zeros, 2000), (PatchPlan::ChunkLocation{1, 8}));
  table.Remove(zeros, {1, 8});
  table.Remove(zeros, {1000, 8000});  // the inline first copy
  table.Remove(zeros, {3, 99});       // not there
  EXPECT_EQ(table.Best(zeros, 2000), (PatchPlan::ChunkLocation{2, 16}));
  // This also removes {500, 4000} but leaves {500, 4}, because a copy is matched by path and
  // offset together.
  for (uint64_t path = 2; path < 1000; ++path) table.Remove(zeros, {path, path * 8});
  EXPECT_EQ(table.Best(zeros, 2000), (PatchPlan::ChunkLocation{500, 4}));
  table.Remove(zeros, {500, 4});
  // With its last copy gone the entry can still be asked, and it answers that it has no locations.
  EXPECT_FALSE(table.HasLocations(zeros));
}

}  // namespace
}  // namespace Vell::Testing
