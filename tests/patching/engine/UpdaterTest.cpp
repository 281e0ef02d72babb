// The update flow on a real install folder with an in-memory database: chunks come from
// a double that answers from the release (or fails with a chosen code), repairs rechunk
// through a real rechunker.
#include "patching/engine/Updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "patching/engine/Rebuild.h"
#include "patching/engine/Rechunker.h"
#include "base/PosixPatchFileSystem.h"
#include "patching/progress/PatchErrors.h"
#include "tests/base/ScratchFolder.h"
#include "tests/patching/download/ChunkSupplyFixtures.h"
#include "tests/support/RecordingPatchSink.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell::Testing {
namespace {

namespace fs = std::filesystem;
using PatchEngine::UpdateContext;
using PatchEngine::Updater;

// Matches any part of a message, so a test can look for a fragment without fixing the whole log
// line. An empty list gives false.
bool Contains(const std::vector<std::string>& messages, const std::string& part) {
  for (const std::string& message : messages) {
    if (message.find(part) != std::string::npos) return true;
  }
  return false;
}

// Counts over everything the sink has recorded since the test began. A test that runs several
// updates on one sink has to subtract an earlier count to judge a single run.
size_t CountEvents(const RecordingSink& sink, const std::string& name) {
  size_t count = 0;
  for (const LoggedRecord& record : sink.Records()) {
    const StructuredLogging::Field* event = record.Find(PatchLogger::kEventField);
    if (event != nullptr && event->text == name) ++count;
  }
  return count;
}

// Every chunk fails with one code, as a download that cannot succeed would.
ChunkSource FailingSource(int32_t code) {
  // Returns one finished future for each requested ID, so the caller gets as many answers as it
  // asked for and never blocks. The code is captured by value because the source is used after
  // FailingSource has returned.
  return [code](const ReleaseManifest*, const std::vector<uint64_t>& chunkIds, uint8_t) {
    std::vector<ResultFuture<std::string>> futures;
    for (size_t i = 0; i < chunkIds.size(); ++i) futures.push_back(ReadyFuture(Failure(code, "Chunk unavailable")));
    return futures;
  };
}

// Holds what has to survive from one update to the next: install folder, database, rechunker and
// sink. Updaters are made per call on top of these, so a second updater meets the state the first
// one left. GoogleTest builds a new fixture for each test, so nothing carries over between tests.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install_);
    auto opened = PatchDatabase::OpenForWriting({}, ":memory:", false);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use database_
    // and release_ without checking them again.
    ASSERT_TRUE(opened.Succeeded()) << opened.GetFailure().GetMessage();
    database_ = opened.TakeValue();
    ReleaseWriter::Options options;
    options.chunkSize = 4096;
    release_ = ParsedRelease::Make(4, 10000, options);
    ASSERT_NE(release_.manifest, nullptr);
    Rechunker::Options rechunkerOptions;
    rechunkerOptions.threadCount = 2;
    rechunker_ = std::make_unique<Rechunker>(rechunkerOptions, PatchLogger(), install_, &fileSystem_);
  }

  // The context holds raw pointers into the fixture and a callback that captures it, so it must
  // not outlive the test. Each call returns a new context, which a test can alter without
  // affecting later runs.
  UpdateContext Context() {
    UpdateContext context;
    context.database = database_.get();
    context.manifest = release_.manifest.get();
    context.installPath = install_;
    // The tuple order is existing, written, downloaded, and the tests compare against it in that
    // order. One entry is added per call, so the size of totals_ tells how many updates got as far
    // as reporting totals.
    context.onBeginUpdate = [this](uint64_t& existing, uint64_t& written, uint64_t& downloaded) {
      totals_.push_back({existing, written, downloaded});
    };
    return context;
  }

  std::unique_ptr<Updater> MakeUpdater(ChunkSource source) {
    Updater::Options options;
    options.executor.hasherPool = {1, 1};
    // Iterates over pointers so that the assignment reaches the four option structs themselves;
    // looping over values would zero copies and leave the options as they were.
    for (RetryOptions* retry : {&options.repairRetry, &options.fileRetry, &options.verifyRetry, &options.executor.retry}) {
      *retry = {0, 0, 0};
    }
    options.chunkCache.directory = folder_.Path();
    return std::make_unique<Updater>(options, sink_.MakeLogger(2), &fileSystem_, std::move(source),
                                     PatchEngine::BindRechunker(*rechunker_));
  }

  MaybeType<Failure, void> Install() {
    // The source has to outlive the updater that calls it. The updater is a temporary destroyed at
    // the end of the return expression, before this local goes.
    RecordingSource source(&release_.release);
    return MakeUpdater(source.Source())->UpdateOrRepair(Context(), nullptr);
  }

  // Rebuilds each file's expected bytes by joining its chunks in the order the release lists them,
  // then compares them with what is on disk.
  void ExpectInstalled() {
    for (const Release::File& file : release_.release.files) {
      std::string expected;
      for (const uint64_t id : file.chunkIds) expected += release_.release.contents.at(id);
      // Comparing with == inside EXPECT_TRUE makes a mismatch print the file's path and not its
      // binary contents.
      EXPECT_TRUE(ReadWholeFile(install_ + "/" + file.path) == expected) << file.path;
    }
  }

  // Declaration order matters here: install_ is computed from folder_, and fileSystem_ from
  // install_. Destruction runs in reverse, so rechunker_, which was given a pointer to
  // fileSystem_, goes before it.
  ScopedTemporaryFolder folder_{"vell-updater"};
  const std::string install_ = folder_.Path("install");
  PosixPatchFileSystem fileSystem_{install_};
  std::unique_ptr<PatchDatabase> database_;
  ParsedRelease release_;
  std::unique_ptr<Rechunker> rechunker_;
  RecordingSink sink_;
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> totals_;
};

TEST_F(UpdaterTest, InstallsOnceThenReportsUpToDateWithoutFetching) {
  RecordingSource source(&release_.release);
  std::unique_ptr<Updater> updater = MakeUpdater(source.Source());
  MaybeType<Failure, void> first = updater->UpdateOrRepair(Context(), nullptr);
  ASSERT_TRUE(first.Succeeded()) << first.GetFailure().GetMessage();
  ExpectInstalled();
  ASSERT_EQ(totals_.size(), 1u);
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  // The map has one entry per chunk ID, so this sum equals the bytes written only while no chunk
  // is used twice in the release.
  for (const auto& [id, chunk] : release_.release.chunks) {
    compressed += chunk.compressedSize;
    uncompressed += chunk.uncompressedSize;
  }
  EXPECT_EQ(totals_[0], std::make_tuple(uint64_t{0}, uncompressed, compressed));
  EXPECT_TRUE(Contains(sink_.Messages(), "completed successfully"));

  // Remembers the number of requests after the first run; the same number after the second run
  // shows that nothing more was fetched.
  const size_t asked = source.Asked().size();
  MaybeType<Failure, void> second = updater->UpdateOrRepair(Context(), nullptr);
  ASSERT_TRUE(second.Succeeded()) << second.GetFailure().GetMessage();
  EXPECT_TRUE(Contains(sink_.Messages(), "Product install at " + install_ + " is up-to-date"));
  // Still one entry: the totals callback is not invoked for an install that is already up to date.
  EXPECT_EQ(totals_.size(), 1u);
  EXPECT_EQ(source.Asked().size(), asked);
}

TEST_F(UpdaterTest, MissingFileIsRepairedPartiallyOnlyWhenAllowed) {
  ASSERT_TRUE(Install().Succeeded());
  // The file goes missing behind the updater's back after a completed install, so the next run has
  // to notice it from the folder.
  fs::remove(install_ + "/" + release_.release.files[1].path);

  RecordingSource source(&release_.release);
  UpdateContext context = Context();
  context.allowRepair = false;
  MaybeType<Failure, void> refused = MakeUpdater(source.Source())->UpdateOrRepair(context, nullptr);
  ASSERT_TRUE(refused.Failed());
  EXPECT_EQ(refused.GetFailure().GetCode(), PatchErrors::CorruptData);
  EXPECT_STREQ(refused.GetFailure().GetMessage(),
               "Install failed to verify due to 1 missing files, 0 inconsistent files, 0 extra files and 0 extra "
               "directories");
  // The count also covers the initial Install, so zero here means that neither run started a
  // partial repair.
  EXPECT_EQ(CountEvents(sink_, "updater.partial_repair"), 0u);
  // A refused repair must leave the folder as it found it, with the file still missing.
  EXPECT_FALSE(fs::exists(install_ + "/" + release_.release.files[1].path));

  MaybeType<Failure, void> repaired = MakeUpdater(source.Source())->UpdateOrRepair(Context(), nullptr);
  ASSERT_TRUE(repaired.Succeeded()) << repaired.GetFailure().GetMessage();
  EXPECT_EQ(CountEvents(sink_, "updater.partial_repair"), 1u);
  EXPECT_EQ(CountEvents(sink_, "updater.full_repair"), 0u);
  EXPECT_TRUE(Contains(sink_.Messages(), "Performing partial repair of install at " + install_));
  ExpectInstalled();
}

// A failed update leads to a full repair unless its code says a rebuild cannot help; the
// update's failure comes back either way.
TEST_F(UpdaterTest, FullRepairFollowsOnlyFailuresARebuildMayCure) {
  // Pairs each failure code with whether a full repair is expected. The same table checks
  // FailureCallsForFullRepair directly and the behaviour of a whole update, so the two cannot
  // drift apart unnoticed.
  const std::vector<std::pair<int32_t, bool>> cases = {
      {PatchErrors::Unspecified, true},           {PatchErrors::Cancelled, false},
      {PatchErrors::NoDiskSpace, false},          {PatchErrors::AccessDenied, true},
      {PatchErrors::FileNotFound, true},          {PatchErrors::DownloaderConnection, false},
      {PatchErrors::DownloaderClientError, false}, {PatchErrors::DownloaderServerError, false},
      {PatchErrors::DownloaderAuthorization, false}, {PatchErrors::DownloadedCorruptData, false},
      {PatchErrors::CorruptData, true},           {PatchErrors::AddressResolution, false},
      {PatchErrors::FileLocked, false},           {PatchErrors::InvalidArgument, true},
      {99, true},
  };
  for (const auto& [code, repairs] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(PatchEngine::FailureCallsForFullRepair(code), repairs);
    // The sink keeps the events of earlier cases, so only the difference counts. Unspecified
    // raises the total from 0 to 1; Cancelled must then leave it at 1, giving 1 - 1 = 0.
    const size_t before = CountEvents(sink_, "updater.full_repair");
    MaybeType<Failure, void> result = MakeUpdater(FailingSource(code))->UpdateOrRepair(Context(), nullptr);
    ASSERT_TRUE(result.Failed());
    EXPECT_EQ(result.GetFailure().GetCode(), code);
    EXPECT_EQ(CountEvents(sink_, "updater.full_repair") - before, repairs ? 1u : 0u);
  }
  EXPECT_TRUE(Contains(sink_.Messages(), "Performing full repair of install at " + install_));

  // Without permission to repair, even a code-10 failure is returned at once.
  const size_t before = CountEvents(sink_, "updater.full_repair");
  UpdateContext context = Context();
  context.allowRepair = false;
  // The table above expects CorruptData to lead to a repair, so allowRepair is what holds it back
  // here.
  MaybeType<Failure, void> result = MakeUpdater(FailingSource(PatchErrors::CorruptData))->UpdateOrRepair(context, nullptr);
  ASSERT_TRUE(result.Failed());
  EXPECT_EQ(CountEvents(sink_, "updater.full_repair"), before);
}

TEST_F(UpdaterTest, NullDatabaseOrManifestIsRefusedFirst) {
  RecordingSource source(&release_.release);
  std::unique_ptr<Updater> updater = MakeUpdater(source.Source());
  UpdateContext noDatabase = Context();
  noDatabase.database = nullptr;
  UpdateContext noManifest = Context();
  noManifest.manifest = nullptr;
  // make_pair turns both literals into const char*, so the pairs share one type although the texts
  // differ in length; the braced list could not be deduced otherwise.
  for (const auto& [context, message] : {std::make_pair(noDatabase, "Argument database can't be null"),
                                         std::make_pair(noManifest, "Argument manifest can't be null")}) {
    MaybeType<Failure, void> result = updater->UpdateOrRepair(context, nullptr);
    ASSERT_TRUE(result.Failed());
    EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::InvalidArgument);
    EXPECT_STREQ(result.GetFailure().GetMessage(), message);
  }
  // Neither call logged anything, so the arguments are checked before the first record is written.
  EXPECT_TRUE(sink_.Records().empty());
}

TEST_F(UpdaterTest, OnlyTheFilesNamedAreReplacedWhole) {
  RecordingSource source(&release_.release);
  UpdateContext context = Context();
  context.replaceWhole = {"file1.bin"};
  std::vector<std::string> renamed;
  context.onReplaceStep = [&renamed](PatchExecutor::ReplaceStep step, const std::string& path) {
    // Only the rename step is recorded. Any other file replaced whole, or a second rename of the
    // same one, would add an entry and break the comparison below.
    if (step == PatchExecutor::ReplaceStep::kRenamed) renamed.push_back(path);
  };
  MaybeType<Failure, void> installed = MakeUpdater(source.Source())->UpdateOrRepair(context, nullptr);
  ASSERT_TRUE(installed.Succeeded()) << installed.GetFailure().GetMessage();
  ExpectInstalled();
  EXPECT_EQ(renamed, std::vector<std::string>{"file1.bin"});

  // A release that holds a file where the copy would be built is refused.
  ReleaseWriter writer(ReleaseWriter::Options{});
  writer.AddFile("run", "program");
  writer.AddFile("run.new", "data");
  auto manifest = ParseFile(writer.Build().manifestFile);
  ASSERT_TRUE(manifest.Succeeded());
  // The plan is empty, so the refusal follows from the manifest and the list of names alone.
  PatchPlan plan;
  auto marked = PatchEngine::MarkWholeReplacements(*manifest.GetValue(), {"run"}, plan);
  ASSERT_TRUE(marked.Failed());
  EXPECT_EQ(marked.GetFailure().GetCode(), PatchErrors::InvalidArgument);
}

TEST_F(UpdaterTest, UpdateTotalsCountReusedCachedAndDownloadedBytes) {
  const ReleaseManifest* manifest = release_.manifest.get();
  const std::vector<uint64_t> ids = release_.ChunkIds();
  ASSERT_GE(ids.size(), 3u);
  const ManifestChunk* a = manifest->FindChunk(ids[0])->chunk;
  const ManifestChunk* b = manifest->FindChunk(ids[1])->chunk;
  const ManifestChunk* c = manifest->FindChunk(ids[2])->chunk;

  // Slice 1 needs A twice and has it nowhere (downloaded once); slice 2 copies A from where
  // slice 1 put it and B from an existing copy. C is cached before its copy goes; A is
  // cached too but counts as a download; an ID the manifest lacks counts nowhere.
  PatchPlan plan;
  PatchPlan::FilePlan file;
  PatchPlan::Slice first;
  first.chunks = {{a, PatchPlan::kNoSource}, {a, PatchPlan::kNoSource}};
  // The 2ull makes the product 64 bits wide, as the totals are.
  first.size = 2ull * a->uncompressed_size();
  PatchPlan::Slice second;
  // The second value of each pair picks an entry of sources: A uses {1, 0} and B uses {2, 0}. The
  // first slice has no sources, so its chunks carry kNoSource.
  second.chunks = {{a, 0}, {b, 1}};
  second.sources = {{1, 0}, {2, 0}};
  second.size = a->uncompressed_size() + b->uncompressed_size();
  file.slices = {first, second};
  plan.files = {file};
  plan.downloadChunks = {ids[0], 0x1234};
  plan.cachedChunks = {ids[0], ids[2], 0x5678};

  // Called directly, without an updater, so the hand-made plan alone decides the numbers; they
  // arrive in totals_ through the context's callback.
  PatchEngine::ComputeUpdateTotals(Context(), plan);
  ASSERT_EQ(totals_.size(), 1u);
  // If all three chunks were 4096 bytes, existing would be 12288 (A, B and C once each) and
  // written 16384 (A three times, B once). The download is A's compressed size, counted once
  // although A fills two places in slice 1.
  const uint64_t existing = a->uncompressed_size() + b->uncompressed_size() + c->uncompressed_size();
  const uint64_t written = 3ull * a->uncompressed_size() + b->uncompressed_size();
  EXPECT_EQ(totals_[0], std::make_tuple(existing, written, uint64_t{a->compressed_size()}));
}

}  // namespace
}  // namespace Vell::Testing
