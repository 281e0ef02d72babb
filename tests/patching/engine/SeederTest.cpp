// Seeding: how chunks are grouped into bundles and what the bundles are called, the
// settings that cannot progress, and whole seeding runs into real folders from an empty
// patch database: the bundles read back by FindLocalBundles and a SeedDownloader, a
// second run that finds nothing to do, a folder that cannot be listed, a failure part way,
// and the window of chunk requests in flight.
#include "patching/engine/Seeder.h"

#include <gtest/gtest.h>
#include <xxhash.h>
#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Paths.h"
#include "base/StringPrintf.h"
#include "patching/download/SeedDownloader.h"
#include "base/PosixPatchFileSystem.h"
#include "patching/progress/PatchErrors.h"
#include "tests/patching/download/ChunkSupplyFixtures.h"
#include "tests/patching/formats/ManifestFixtures.h"
#include "tests/support/FaultInjectingPatchFileSystem.h"
#include "tests/support/RecordingPatchSink.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell::Testing {
namespace {

using PatchEngine::SeedContext;
using PatchEngine::Seeder;
using Fault = FaultInjectingPatchFileSystem::Operation;

// Logged once per bundle written. `LazySource` also counts these records to know which requests
// are no longer in flight, so the window test depends on this name.
constexpr char kBundleWritten[] = "seeder.bundle_written";

// The bundle ID of `chunkIds`, computed apart from the seeder with the streaming API.
uint64_t ExpectedBundleId(const std::vector<uint64_t>& chunkIds) {
  // Three hashes chained by their seeds: the chunk IDs with seed 0, then the zstd version seeded
  // with that result, then the priority byte seeded with the second. The ID therefore depends on
  // the zstd library in use, which is why the tests compute it and hold no fixed value.
  XXH64_state_t* state = XXH64_createState();
  XXH64_reset(state, 0);
  for (uint64_t id : chunkIds) {
    unsigned char bytes[8];
    // Lowest byte first by shifting, so the result is the same on any host: 0xC001 becomes 01 C0
    // followed by six zero bytes.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(id >> (8 * i));
    XXH64_update(state, bytes, sizeof bytes);
  }
  uint64_t hash = XXH64_digest(state);
  const unsigned version = ZSTD_versionNumber();
  const unsigned char versionBytes[4] = {static_cast<unsigned char>(version), static_cast<unsigned char>(version >> 8),
                                         static_cast<unsigned char>(version >> 16),
                                         static_cast<unsigned char>(version >> 24)};
  // A reset with the previous digest as its seed is what links the steps; resetting to 0 would
  // drop the chunk IDs from the result.
  XXH64_reset(state, hash);
  XXH64_update(state, versionBytes, sizeof versionBytes);
  hash = XXH64_digest(state);
  const unsigned char priority = 0;
  XXH64_reset(state, hash);
  XXH64_update(state, &priority, 1);
  hash = XXH64_digest(state);
  XXH64_freeState(state);
  return hash;
}

// Keeps the order of the entries, which matters because the bundle ID is computed over the IDs in
// that order.
std::vector<uint64_t> IdsOf(const Bundle::Layout& layout) {
  std::vector<uint64_t> ids;
  for (const Bundle::ChunkEntry& entry : layout.entries) ids.push_back(entry.chunkId);
  return ids;
}

size_t CountEvents(const RecordingSink& sink, const std::string& event) {
  size_t count = 0;
  for (const LoggedRecord& record : sink.Records()) {
    // Plain messages carry no event field, so the lookup may give null and such records are passed
    // over.
    const StructuredLogging::Field* field = record.Find("event");
    if (field != nullptr && field->text == event) ++count;
  }
  return count;
}

TEST(SeederLayoutTest, GroupsChunksUntilABundleReachesItsSizeWithIdsFromTheChunkList) {
  // 100 chunks of 1 KiB compressed with 16 KiB bundles: a bundle of 15 chunks is
  // 20 + 15 * 1040 bytes, short of 16 KiB; the 16th closes it.
  ManifestTables tables = MinimalTables();
  std::vector<uint64_t> ids;
  for (uint64_t i = 1; i <= 100; ++i) ids.push_back(0xC000 + i);
  // All 100 chunks sit in a single bundle of the release, so the seven groups expected below can
  // only come from the seeder's own size rule.
  ManifestTables::Bundle bundle{0xB1, {}};
  // The manifest tables take the compressed size first and the uncompressed size second;
  // `Bundle::ChunkEntry` below has them the other way round.
  for (uint64_t id : ids) bundle.chunks.push_back({id, 1024, 4096});
  tables.bundles.push_back(bundle);
  auto manifest = ParseTables(tables);
  ASSERT_TRUE(manifest.Succeeded()) << manifest.GetFailure().GetMessage();

  Seeder::Options options;
  options.bundleSize = 16384;
  // Laying out needs neither a file system nor a source, so both are left empty here.
  Seeder seeder(options, PatchLogger(), nullptr, ChunkSource());
  auto layouts = seeder.LayoutBundles(manifest.GetValue().get(), ids);
  ASSERT_TRUE(layouts.Succeeded()) << layouts.GetFailure().GetMessage();
  // The bundle size is a threshold to reach and not a cap. 15 chunks come to 20 + 15 * 1040 =
  // 15620 bytes, below 16384; the 16th makes it 16660 and closes the bundle. 100 chunks are thus
  // six bundles of 16 and one of 4.
  ASSERT_EQ(layouts->size(), 7u);
  for (size_t i = 0; i < layouts->size(); ++i) {
    const Bundle::Layout& layout = (*layouts)[i];
    const size_t count = i < 6 ? 16 : 4;
    const std::vector<uint64_t> expectedIds(ids.begin() + 16 * i, ids.begin() + 16 * i + count);
    EXPECT_EQ(IdsOf(layout), expectedIds) << i;
    // 20 bytes once per bundle, and for each chunk its compressed bytes plus a 16-byte entry. The
    // last bundle, with 4 chunks, has 20 + 4 * 1040 = 4180 bytes and is kept although it never
    // reached the threshold.
    EXPECT_EQ(layout.size, 20 + count * (1024 + 16)) << i;
    EXPECT_EQ(layout.entries[0], (Bundle::ChunkEntry{expectedIds[0], 4096, 1024})) << i;
    EXPECT_EQ(layout.bundleId, ExpectedBundleId(expectedIds)) << i;
    EXPECT_TRUE(layout.chunks.empty()) << "laying out requests nothing";
  }

  // The same list gives the same IDs; another list another one.
  auto again = seeder.LayoutBundles(manifest.GetValue().get(), ids);
  ASSERT_TRUE(again.Succeeded());
  for (size_t i = 0; i < layouts->size(); ++i) EXPECT_EQ((*again)[i].bundleId, (*layouts)[i].bundleId);
  // The same two chunks, swapped: the order alone has to change the ID.
  EXPECT_NE(Seeder::MakeBundleLayout({{ids[1], 4096, 1024}, {ids[0], 4096, 1024}}).bundleId,
            Seeder::MakeBundleLayout({{ids[0], 4096, 1024}, {ids[1], 4096, 1024}}).bundleId);
}

TEST(SeederLayoutTest, RefusesBundlesBeyondFourGibibytesAndChunksTheManifestLacks) {
  // Chunks as large as a manifest allows: 510 of them and their entries stay below the
  // largest bundle size; the 511th would pass 4 GiB - 1 with its uncompressed size.
  ManifestTables tables = MinimalTables();
  ManifestTables::Bundle bundle{0xB1, {}};
  std::vector<uint64_t> ids;
  for (uint64_t i = 1; i <= 511; ++i) {
    ids.push_back(0xC000 + i);
    bundle.chunks.push_back({ids.back(), ReleaseManifest::kMaxCompressedChunkSize,
                             ReleaseManifest::kMaxUncompressedChunkSize});
  }
  tables.bundles.push_back(bundle);
  auto manifest = ParseTables(tables);
  ASSERT_TRUE(manifest.Succeeded()) << manifest.GetFailure().GetMessage();
  Seeder::Options options;
  // With the largest size that the options accept, the threshold does not split the list before
  // the hard limit is met, so that limit is what the cases below run into.
  options.bundleSize = 0xFFFFFFFFu;
  Seeder seeder(options, PatchLogger(), nullptr, ChunkSource());

  // Leaves out the last ID, which gives the longest list that still fits one bundle.
  auto largest = seeder.LayoutBundles(manifest.GetValue().get(), std::vector<uint64_t>(ids.begin(), ids.end() - 1));
  ASSERT_TRUE(largest.Succeeded()) << largest.GetFailure().GetMessage();
  ASSERT_EQ(largest->size(), 1u);
  // The size counts compressed bytes only, though the limit check also considers the uncompressed
  // size of a chunk. `510ull` keeps the product in 64 bits.
  EXPECT_EQ(largest->front().size, 20 + 510ull * (ReleaseManifest::kMaxCompressedChunkSize + 16));

  struct Case {
    std::vector<uint64_t> ids;
    const char* message;
  };
  // The IDs made above run from 0xC001 to 0xC1FF, so 0xC4 is unknown. It follows a known chunk,
  // which shows that one unknown ID fails the whole layout and that the message names it with all
  // 16 digits.
  const Case cases[] = {
      {ids, "Bundle size too large"},
      {{ids[0], 0xC4}, "Chunk 00000000000000C4 is not in the release manifest"},
  };
  for (const Case& c : cases) {
    auto layouts = seeder.LayoutBundles(manifest.GetValue().get(), c.ids);
    ASSERT_TRUE(layouts.Failed()) << c.message;
    EXPECT_EQ(layouts.GetFailure().GetCode(), PatchErrors::InvalidArgument);
    EXPECT_STREQ(layouts.GetFailure().GetMessage(), c.message);
  }
}

TEST(SeederOptionsTest, RefusesSettingsThatCannotProgress) {
  struct Case {
    const char* name;
    // Changes one setting of otherwise default options, so a refusal can be blamed on that
    // setting. The lambdas capture nothing and therefore convert to a plain function pointer.
    void (*change)(Seeder::Options&);
    bool accepted;
  };
  // A window of 1 byte is accepted because a bundle may exceed the window when it is the only one
  // in flight; a window of 0 is not. 0xFFFFFFFF is the last accepted bundle size and 0x100000000
  // the first one refused.
  const Case cases[] = {
      {"defaults", [](Seeder::Options&) {}, true},
      {"window below one bundle", [](Seeder::Options& o) { o.maxInFlightBytes = 1; }, true},
      {"largest bundle", [](Seeder::Options& o) { o.bundleSize = 0xFFFFFFFFu; }, true},
      {"bundle size 0", [](Seeder::Options& o) { o.bundleSize = 0; }, false},
      {"bundle size beyond one file", [](Seeder::Options& o) { o.bundleSize = 0x100000000ull; }, false},
      {"no window bytes", [](Seeder::Options& o) { o.maxInFlightBytes = 0; }, false},
      {"no window bundles", [](Seeder::Options& o) { o.maxInFlightBundles = 0; }, false},
  };
  for (const Case& c : cases) {
    Seeder::Options options;
    c.change(options);
    auto checked = Seeder::CheckOptions(options);
    EXPECT_EQ(checked.Succeeded(), c.accepted) << c.name;
    if (checked.Failed()) {
      EXPECT_EQ(checked.GetFailure().GetCode(), PatchErrors::InvalidArgument) << c.name;
    }
  }
}

class SeederTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ReleaseWriter::Options options;
    options.chunkSize = 4096;
    options.maxChunksPerBundle = 4;
    release_ = ParsedRelease::Make(3, 20000, options);
    ASSERT_NE(release_.manifest, nullptr);
    // At most three chunks go into a bundle, so 15 chunks give at least five bundles. The tests
    // need that many to have a third bundle fail with others before and after it.
    ASSERT_GE(release_.release.chunks.size(), 15u);
    // Two chunks of a full 4096 compressed bytes come to 20 + 2 * 4112 = 8244, just enough to
    // close a bundle; chunks that compress a little better need a third.
    settings_.bundleSize = 8192;  // two or three chunks a bundle
    settings_.retry = {0, 0.0, 0.0};
    ResetDatabase();
  }

  void ResetDatabase() {
    auto opened = PatchDatabase::OpenForWriting({}, ":memory:", false);
    ASSERT_TRUE(opened.Succeeded()) << opened.GetFailure().GetMessage();
    // An in-memory database starts without records and leaves no file behind. Assigning it
    // destroys the previous one, so a context made earlier must not be used after a reset.
    database_ = opened.TakeValue();
  }

  // The context holds plain pointers to the fixture's database and manifest and owns neither. Tags
  // and callbacks keep their defaults until a test sets them.
  SeedContext Context(const std::string& seedPath) {
    SeedContext context;
    context.database = database_.get();
    context.manifest = release_.manifest.get();
    context.seedPath = seedPath;
    return context;
  }

  // Answers at once with each chunk's compressed bytes, or a failure for `failing`
  // chunks, and records the requests.
  ChunkSource Source() {
    // Gives one future per ID, in the order of the request. The expectations run on every call, so
    // each test also checks that the seeder passes on its manifest and asks with priority 0.
    return [this](const ReleaseManifest* manifest, const std::vector<uint64_t>& ids, uint8_t priority) {
      EXPECT_EQ(manifest, release_.manifest.get());
      EXPECT_EQ(priority, 0);
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(ids);
      std::vector<ResultFuture<std::string>> futures;
      for (uint64_t id : ids) {
        // Only the future of a failing chunk fails; the call itself and the other chunks of the
        // same request still succeed.
        futures.push_back(failing_.contains(id) ? ReadyFuture(Failure(PatchErrors::DownloaderServerError, "gone"))
                                                : ReadyFuture(release_.Compressed(id)));
      }
      return futures;
    };
  }

  std::vector<uint64_t> Requested() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint64_t> all;
    // Joins the requests in the order they came. The boundaries between them are lost, but the
    // order is what `LayoutBundles` needs to arrive at the same bundles again.
    for (const auto& ids : requests_) all.insert(all.end(), ids.begin(), ids.end());
    return all;
  }

  static std::set<std::string> BundleFiles(const std::string& folder) {
    std::set<std::string> names;
    // Lists every entry and filters nothing, so a temporary or partial file left in the folder
    // makes a comparison of names fail.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
  }

  std::set<uint64_t> AllChunks() const {
    std::set<uint64_t> ids;
    for (const auto& [id, chunk] : release_.release.chunks) ids.insert(id);
    return ids;
  }

  std::set<uint64_t> IndexedChunks(const std::string& folder) {
    // Asks the bundle reader and not the file names, so a chunk counts only when its bundle can be
    // read back. If the search fails, the test is marked failed and the set stays empty.
    auto index = Bundle::FindLocalBundles(PatchLogger(), fileSystem_, folder, settings_.maxLocalBundleSize, nullptr);
    EXPECT_TRUE(index.Succeeded());
    std::set<uint64_t> ids;
    if (index.Succeeded()) {
      for (const auto& [id, chunk] : index->chunks) ids.insert(id);
    }
    return ids;
  }

  ParsedRelease release_;
  Seeder::Options settings_;
  std::unique_ptr<PatchDatabase> database_;
  PosixPatchFileSystem fileSystem_;
  RecordingSink sink_;
  ScopedTemporaryFolder folder_{"seeder-test"};
  // Held by the source while it reads `failing_` and appends to `requests_`. The tests change both
  // without it, which works only between runs.
  std::mutex mutex_;
  std::vector<std::vector<uint64_t>> requests_;
  std::set<uint64_t> failing_;
};

TEST_F(SeederTest, SeedsAMissingFolderThatASeedDownloaderThenServesWhole) {
  const std::string seedPath = folder_.Path("seeds/new");
  uint64_t expectedBytes = 0;
  // Chunks are keyed by ID, so one that several files share is added once. Footers and entries are
  // not part of these totals.
  for (const auto& [id, chunk] : release_.release.chunks) expectedBytes += chunk.compressedSize;
  std::vector<uint64_t> begun;
  SeedContext context = Context(seedPath);
  context.onBeginUpdate = [&](uint64_t& existing, uint64_t& written, uint64_t& downloaded) {
    // Copies the three totals out of the callback. `begun` stays empty if the callback never runs,
    // and the comparison below then fails.
    begun = {existing, written, downloaded};
  };

  Seeder seeder(settings_, sink_.MakeLogger(2), &fileSystem_, Source());
  auto seeded = seeder.Seed(context, nullptr);
  ASSERT_TRUE(seeded.Succeeded()) << seeded.GetFailure().GetMessage();
  EXPECT_EQ(begun, (std::vector<uint64_t>{0, expectedBytes, expectedBytes}));

  // Every chunk requested once, in the plan's order, and stored under the names of the
  // layout of that order.
  const std::vector<uint64_t> requested = Requested();
  // The sets show that no chunk is missing; the equal counts below show that none was asked for
  // twice.
  EXPECT_EQ(std::set<uint64_t>(requested.begin(), requested.end()), AllChunks());
  EXPECT_EQ(requested.size(), AllChunks().size());
  // A bundle's name comes from its ordered chunk IDs, so laying out the recorded order again must
  // give exactly the files in the folder.
  auto layouts = seeder.LayoutBundles(release_.manifest.get(), requested);
  ASSERT_TRUE(layouts.Succeeded());
  std::set<std::string> names;
  for (const Bundle::Layout& layout : *layouts) names.insert(Bundle::FileName(layout.bundleId));
  EXPECT_EQ(BundleFiles(seedPath), names);
  EXPECT_GT(names.size(), 3u);

  // The run's records reach the logger the seeder was given, events included.
  const std::vector<std::string> messages = sink_.Messages();
  // Only the first and the last message have a fixed place. The two between are searched for,
  // because other records may come around them.
  EXPECT_EQ(messages.front(), "Creating seeding plan");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Finding seeded chunks in " + seedPath), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Starting seeding to " + seedPath), messages.end());
  EXPECT_EQ(messages.back(), StringPrintf("Seeding to release %016llX completed successfully",
                                          static_cast<unsigned long long>(release_.release.releaseId)));
  EXPECT_EQ(CountEvents(sink_, kBundleWritten), names.size());

  // A seed downloader in front of a source that fails everything serves every chunk.
  auto seedDownloader = SeedDownloader::Create(
      {}, PatchLogger(), &fileSystem_, seedPath,
      [](const ReleaseManifest*, const std::vector<uint64_t>& ids, uint8_t) {
        // One failed future per ID: a chunk that the seed lacks would come here and show up below
        // as "not seeded".
        std::vector<ResultFuture<std::string>> futures;
        for (size_t i = 0; i < ids.size(); ++i) futures.push_back(ReadyFuture(Failure("not seeded")));
        return futures;
      },
      nullptr);
  ASSERT_TRUE(seedDownloader.Succeeded()) << seedDownloader.GetFailure().GetMessage();
  const std::set<uint64_t> all = AllChunks();
  // Sorted by ID and so not in seeding order, which makes the downloader find each chunk by its ID
  // and not by its place in a bundle.
  const std::vector<uint64_t> ids(all.begin(), all.end());
  std::vector<ResultFuture<std::string>> futures = (*seedDownloader)->DownloadChunks(release_.manifest.get(), ids, 0);
  ASSERT_EQ(futures.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(futures[i].WaitFor(10), kWaitReady) << i;
    auto chunk = futures[i].Get();
    ASSERT_TRUE(chunk.Succeeded()) << i << ": " << chunk.GetFailure().GetMessage();
    // Compared with the release's own contents and not with the compressed bytes the source
    // delivered. Wrapping the comparison in `EXPECT_TRUE` keeps a mismatch from printing whole
    // chunks.
    EXPECT_TRUE(*chunk == release_.release.contents.at(ids[i])) << i;
  }
}

TEST_F(SeederTest, ASecondRunFindsTheSeedUpToDateAndAnotherFolderGetsTheSameFiles) {
  const std::string first = folder_.Path("first");
  Seeder seeder(settings_, sink_.MakeLogger(2), &fileSystem_, Source());
  ASSERT_TRUE(seeder.Seed(Context(first), nullptr).Succeeded());
  // `requests_` is never cleared in this test, so an unchanged count proves that the second run
  // asked for nothing.
  const size_t requests = Requested().size();

  bool begun = false;
  SeedContext again = Context(first);
  again.onBeginUpdate = [&](uint64_t&, uint64_t&, uint64_t&) { begun = true; };
  // A sink of its own, so that its last message belongs to the second run.
  RecordingSink secondSink;
  Seeder second(settings_, secondSink.MakeLogger(2), &fileSystem_, Source());
  ASSERT_TRUE(second.Seed(again, nullptr).Succeeded());
  EXPECT_EQ(Requested().size(), requests) << "no download starts";
  EXPECT_FALSE(begun);
  EXPECT_EQ(secondSink.Messages().back(), "Product seed at " + first + " is up-to-date");

  const std::string other = folder_.Path("other");
  // The same seeder and database now fill another folder. The seed in the first one must not count
  // for it, and since the names depend on the chunks and not on the folder, the files must match.
  ASSERT_TRUE(seeder.Seed(Context(other), nullptr).Succeeded());
  EXPECT_EQ(BundleFiles(other), BundleFiles(first));
}

TEST_F(SeederTest, AFolderThatCannotBeListedIsWarnedAboutAndSeededWhole) {
  const std::string seedPath = folder_.Path("unlistable");
  FaultInjectingPatchFileSystem faulty(fileSystem_);
  // The first run uses the plain file system. Folder and bundles therefore really exist, and the
  // later warning can only come from the injected failure.
  Seeder first(settings_, PatchLogger(), &fileSystem_, Source());
  ASSERT_TRUE(first.Seed(Context(seedPath), nullptr).Succeeded());
  const size_t requests = Requested().size();

  faulty.FailCall(Fault::ListDirectory, 1, Failure(PatchErrors::AccessDenied, "Access denied"));
  Seeder seeder(settings_, sink_.MakeLogger(2), &faulty, Source());
  ASSERT_TRUE(seeder.Seed(Context(seedPath), nullptr).Succeeded());
  // Counts both runs, as `requests_` is not cleared: the first took every chunk, and the second
  // must take every chunk again because it could not see what was there.
  EXPECT_EQ(Requested().size(), 2 * requests) << "every chunk downloaded again";
  bool warned = false;
  for (const LoggedRecord& record : sink_.Records()) {
    // A warning has level 1. `find` returning 0 checks the start of the message only; the reason
    // after the colon is left open.
    if (record.level == 1 && record.message.find("Couldn't find seeded chunks in path " + seedPath + ": ") == 0) {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
}

TEST_F(SeederTest, AFailurePartWayKeepsTheBundlesWrittenForTheNextRun) {
  const std::string seedPath = folder_.Path("partial");
  // A chunk of the third bundle fails to download.
  Seeder probe(settings_, PatchLogger(), &fileSystem_, Source());
  // A whole run into a folder of its own, made to learn the order in which chunks are requested.
  // The same release gives the same order, so the layout computed from it predicts the bundles of
  // the run that fails.
  ASSERT_TRUE(probe.Seed(Context(folder_.Path("probe")), nullptr).Succeeded());
  auto layouts = probe.LayoutBundles(release_.manifest.get(), Requested());
  ASSERT_TRUE(layouts.Succeeded());
  // At least one bundle has to follow the third, or the test could not show that nothing after the
  // failure is kept.
  ASSERT_GE(layouts->size(), 4u);
  // The last chunk of the bundle fails after the others were delivered, so a file started for the
  // third bundle must not remain.
  failing_.insert((*layouts)[2].entries.back().chunkId);
  requests_.clear();

  Seeder seeder(settings_, PatchLogger(), &fileSystem_, Source());
  auto failed = seeder.Seed(Context(seedPath), nullptr);
  ASSERT_TRUE(failed.Failed());
  EXPECT_EQ(failed.GetFailure().GetCode(), PatchErrors::DownloaderServerError);
  const std::string third = Paths::Join(seedPath, Bundle::FileName((*layouts)[2].bundleId));
  // Each level puts its own words in front: the bundle's path, then the download step, then the
  // source's "gone". The code checked above is still the one the source gave.
  EXPECT_EQ(std::string(failed.GetFailure().GetMessage()),
            "Error writing bundle " + third + ": Error downloading chunk: gone");
  // An exact set: neither a partial third bundle nor a later one may be there, even if chunks of
  // later bundles were already requested.
  EXPECT_EQ(BundleFiles(seedPath), (std::set<std::string>{Bundle::FileName((*layouts)[0].bundleId),
                                                           Bundle::FileName((*layouts)[1].bundleId)}));

  // The next run downloads only what the two bundles lack.
  std::set<uint64_t> kept = IndexedChunks(seedPath);
  EXPECT_EQ(kept.size(), (*layouts)[0].entries.size() + (*layouts)[1].entries.size());
  failing_.clear();
  requests_.clear();
  ASSERT_TRUE(seeder.Seed(Context(seedPath), nullptr).Succeeded());
  for (uint64_t id : Requested()) EXPECT_FALSE(kept.contains(id));
  // No requested chunk is among the kept ones, as checked above, so this sum equals the total only
  // if each missing chunk was requested once.
  EXPECT_EQ(Requested().size() + kept.size(), AllChunks().size());
  EXPECT_EQ(IndexedChunks(seedPath), AllChunks());
}

TEST_F(SeederTest, RefusesMissingArgumentsAFailedPlanAndAFolderThatCannotBeMade) {
  Seeder seeder(settings_, PatchLogger(), &fileSystem_, Source());
  SeedContext noDatabase = Context(folder_.Path("x"));
  noDatabase.database = nullptr;
  SeedContext noManifest = Context(folder_.Path("x"));
  noManifest.manifest = nullptr;
  // Both contexts are complete but for one pointer, and the message has to name the argument that
  // is null.
  for (const auto& [context, message] : {std::pair{noDatabase, "Argument database can't be null"},
                                         std::pair{noManifest, "Argument manifest can't be null"}}) {
    auto seeded = seeder.Seed(context, nullptr);
    ASSERT_TRUE(seeded.Failed());
    EXPECT_EQ(seeded.GetFailure().GetCode(), PatchErrors::InvalidArgument);
    EXPECT_STREQ(seeded.GetFailure().GetMessage(), message);
  }

  // Update tags outside the install tags.
  ReleaseWriter writer;
  writer.AddTag(1, "en");
  writer.AddTag(2, "fr");
  writer.AddFile("a.txt", "a");
  auto tagged = ParseFile(writer.Build().manifestFile);
  ASSERT_TRUE(tagged.Succeeded());
  SeedContext foreignTags = Context(folder_.Path("x"));
  foreignTags.manifest = tagged.GetValue().get();
  // Only "en" is installed, so an update limited to "fr" lies outside the install and the plan is
  // refused.
  foreignTags.installTags = {"en"};
  foreignTags.updateTags = {"fr"};
  auto unplanned = seeder.Seed(foreignTags, nullptr);
  ASSERT_TRUE(unplanned.Failed());
  EXPECT_EQ(std::string(unplanned.GetFailure().GetMessage()).rfind("Error creating update plan: ", 0), 0u)
      << unplanned.GetFailure().GetMessage();

  Seeder::Options zeroBundles = settings_;
  zeroBundles.bundleSize = 0;
  // The constructor takes the bad options without complaint; it is `Seed` that reports them.
  auto refused = Seeder(zeroBundles, PatchLogger(), &fileSystem_, Source()).Seed(Context(folder_.Path("x")), nullptr);
  ASSERT_TRUE(refused.Failed());
  EXPECT_EQ(refused.GetFailure().GetCode(), PatchErrors::InvalidArgument);

  FaultInjectingPatchFileSystem faulty(fileSystem_);
  // Fails the first attempt to create directories, a step the run reaches only after its
  // arguments, options and plan were accepted.
  faulty.FailCall(Fault::CreateDirectories, 1, Failure(PatchErrors::AccessDenied, "Access denied"));
  auto unmade = Seeder(settings_, PatchLogger(), &faulty, Source()).Seed(Context(folder_.Path("x")), nullptr);
  ASSERT_TRUE(unmade.Failed());
  EXPECT_STREQ(unmade.GetFailure().GetMessage(), "Error creating seed directory: Access denied");
  // Covers all the refusals above at once, since nothing clears the list between them: not one of
  // them may start a download.
  EXPECT_TRUE(Requested().empty());
}

// A chunk source that delivers on a thread of its own, one chunk at a time, and records
// at each request how many bundles and bytes are requested and not yet written.
class LazySource {
 public:
  // The thread starts in the initializer list and uses the other members at once. It is safe to do
  // so only because `thread_` is declared last and is therefore initialized last.
  LazySource(const ParsedRelease& release, const RecordingSink& sink, uint64_t maxBytes, uint32_t maxBundles)
      : release_(release), sink_(sink), maxBytes_(maxBytes), maxBundles_(maxBundles), thread_([this] { Deliver(); }) {}

  // Joins before any member is destroyed. `Deliver` empties the queue before it ends, so no future
  // that was handed out stays unset.
  ~LazySource() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  ChunkSource Source() {
    return [this](const ReleaseManifest*, const std::vector<uint64_t>& ids, uint8_t) {
      // Works out the size of the bundle from its chunks in the same way as the layout does. This
      // relies on each request holding the chunks of exactly one bundle.
      uint64_t size = Bundle::kFooterSize;
      for (uint64_t id : ids) size += release_.release.chunks.at(id).compressedSize + Bundle::kEntrySize;
      std::vector<ResultFuture<std::string>> futures;
      std::lock_guard<std::mutex> lock(mutex_);
      sizes_.push_back(size);
      // Bundles are written in the order they were requested, so the first `written` sizes are
      // done. With 5 requests and 3 bundles written, entries 3 and 4 of `sizes_` are in flight.
      const size_t written = CountEvents(sink_, kBundleWritten);
      uint64_t inFlight = 0;
      for (size_t i = written; i < sizes_.size(); ++i) inFlight += sizes_[i];
      const size_t bundles = sizes_.size() - written;
      peakBundles_ = std::max(peakBundles_, bundles);
      // The byte limit applies only from the second bundle on. A single bundle larger than the
      // window has to pass, or a window of 1 byte could never seed anything.
      if (bundles > maxBundles_ || (bundles > 1 && inFlight > maxBytes_)) {
        ADD_FAILURE() << bundles << " bundles of " << inFlight << " bytes in flight";
      }
      for (uint64_t id : ids) {
        // The future is handed out unset and the promise queued for the delivery thread, so
        // requests stay in flight for a while, unlike with the fixture's ready futures.
        Promise<std::string> promise = Promise<std::string>::MakeState();
        futures.push_back(promise.GetFuture());
        pending_.emplace_back(promise, id);
      }
      wake_.notify_all();
      return futures;
    };
  }

  size_t PeakBundles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peakBundles_;
  }

 private:
  void Deliver() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      // The wait ends with an empty queue only when the source is stopping, so this is the one way
      // out, and it is taken after the last chunk was delivered.
      if (pending_.empty()) return;
      auto [promise, id] = pending_.front();
      pending_.pop_front();
      // The value is set without the mutex, because a seeder woken by it may ask for the next
      // bundle right away, and that request takes the same mutex.
      lock.unlock();
      promise.SetValue(release_.Compressed(id));
      lock.lock();
    }
  }

  // Both are references, so the release and the sink have to outlive the source.
  const ParsedRelease& release_;
  const RecordingSink& sink_;
  const uint64_t maxBytes_;
  const uint32_t maxBundles_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<Promise<std::string>, uint64_t>> pending_;
  std::vector<uint64_t> sizes_;
  size_t peakBundles_ = 0;
  bool stopping_ = false;
  // Has to stay the last member; see the constructor.
  std::thread thread_;
};

TEST_F(SeederTest, KeepsTheRequestsInFlightWithinTheWindow) {
  struct Case {
    uint64_t maxBytes;
    uint32_t maxBundles;
    size_t peakBundles;  // how far the window fills
  };
  // Bundles are 8 to 12 KiB: 20 KiB hold one or two of them, 1 byte only the one being
  // written.
  const Case cases[] = {{1 << 20, 3, 3}, {1 << 20, 1, 1}, {20 << 10, 8, 2}, {1, 8, 1}};
  // A window of 1 MiB leaves the bundle count to decide, so 3 and 1 are reached exactly. 20 KiB is
  // 20480 bytes: two bundles of about 8244 fit, while three of at least 8192 need 24576. The exact
  // peak also fails a seeder that stays below what the window allows.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxBytes << " bytes, " << c.maxBundles << " bundles");
    Seeder::Options options = settings_;
    options.maxInFlightBytes = c.maxBytes;
    options.maxInFlightBundles = c.maxBundles;
    // A new sink for each case, because `LazySource` counts the written bundles in it; records of
    // an earlier case would make its requests look finished.
    RecordingSink sink;
    LazySource source(release_, sink, c.maxBytes, c.maxBundles);
    // A new folder for each case, so that no run finds chunks already seeded and all of them are
    // requested again.
    const std::string seedPath = folder_.Path("window" + std::to_string(c.maxBytes) + "-" + std::to_string(c.maxBundles));
    Seeder seeder(options, sink.MakeLogger(2), &fileSystem_, source.Source());
    auto seeded = seeder.Seed(Context(seedPath), nullptr);
    ASSERT_TRUE(seeded.Succeeded()) << seeded.GetFailure().GetMessage();
    EXPECT_EQ(source.PeakBundles(), c.peakBundles);
    EXPECT_EQ(IndexedChunks(seedPath), AllChunks());
  }
}

}  // namespace
}  // namespace Vell::Testing
