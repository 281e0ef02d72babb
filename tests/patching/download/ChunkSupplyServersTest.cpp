// The chunk downloader behind a real Downloader and nginx on 127.0.0.1, serving bundles
// made by the release writer: multipart answers, servers that allow one range or none,
// a bundle with a flipped byte, a missing bundle, a bundle that keeps failing until the
// run is cancelled, and a seed folder in front of it all.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "patching/download/ChunkDownloader.h"
#include "patching/download/SeedDownloader.h"
#include "base/PosixPatchFileSystem.h"
#include "tests/patching/download/ChunkSupplyFixtures.h"
#include "tests/patching/download/FakeNetwork.h"
#include "tests/support/NginxServer.h"
#include "tests/base/ScratchFolder.h"
#include "tests/support/RecordingPatchSink.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell {
namespace {

using PatchDownloader::Downloader;
using Testing::Await;
using Testing::NginxServer;
using Testing::ParsedRelease;
using Testing::Release;
using Testing::ReleaseWriter;

// Runs real range downloads against one shared server and checks both the chunks that arrive and
// the number of requests it took to get them. The server and the parsed release are built once per
// suite, while the sink, token, spill folder and options are new for each test. A test first calls
// MakeDownloader, then MakeChunkDownloader, which binds to that downloader; the futures it hands
// out are awaited and compared with the release. Request counts come from the events logged to
// sink_, so they cover whatever ran in the test since that sink was last replaced.
class ChunkSupplyServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    NginxServer::Options options;
    // The /broken/ location answers 503 for any path, so no bundle has to be written there.
    options.serverDirectives =
        std::string(NginxServer::kRangeLimitingLocations) + "    location /broken/ { return 503; }\n";
    auto started = NginxServer::Start(options);
    ASSERT_TRUE(started.Succeeded()) << started.GetFailure().GetMessage();
    // The raw pointer now owns the server; TearDownTestSuite deletes it.
    server_ = started.TakeValue().release();
    ReleaseWriter::Options writer;
    // 50000 is no multiple of 8192 (6 × 8192 = 49152, which leaves 848), so the content does not
    // divide into full chunks only.
    writer.chunkSize = 8192;
    writer.maxChunksPerBundle = 6;
    release_ = new ParsedRelease(ParsedRelease::Make(3, 50000, writer));
    for (const Release::Bundle& bundle : release_->release.bundles) {
      const std::string name = Release::BundleFileName(bundle.id);
      // The same bytes go under three prefixes, so a difference between them can only come from
      // how the location treats ranges.
      for (const char* folder : {"bundles/", "single/bundles/", "none/bundles/"}) server_->WriteFile(folder + name, bundle.file);
      // The first bundle is left out here, which makes a request for it end in a 404 while its
      // neighbours are served.
      if (bundle.id != release_->release.bundles[0].id) server_->WriteFile("partial/bundles/" + name, bundle.file);
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    delete release_;
    server_ = nullptr;
    release_ = nullptr;
  }

  // Replaces the previous downloader_, so a chunk downloader bound to the old one must be gone by
  // then. The ASSERT leaves only this helper, not the calling test.
  void MakeDownloader(PatchDownloader::Options options) {
    auto made = Downloader::Create(
        options, sink_.MakeLogger(1),
        [](const HttpClient::Options& clientOptions) { return PatchDownloader::CreateClient(nullptr, clientOptions); },
        resolver_.Function());
    ASSERT_TRUE(made.Succeeded());
    downloader_ = made.TakeValue();
  }

  // Small finite limits let a request that keeps failing, such as one for a missing bundle, come
  // to an end, and zero delays keep its retries from slowing the suite.
  static PatchDownloader::Options Quick() {
    PatchDownloader::Options options;
    options.maxRetries = 2;
    options.maxRangeRetries = 1;
    options.retryInitialDelay = 0;
    options.retryMaxDelay = 0;
    return options;
  }

  // Chunks of whole-bundle answers that nobody asked for yet are spilled in a folder of
  // the test's own.
  std::unique_ptr<ChunkDownloader> MakeChunkDownloader(const std::string& folder) {
    ChunkDownloader::Environment environment;
    environment.fileSystem = &fileSystem_;
    environment.spillFolder = spill_.Path();
    // Needs MakeDownloader to have run, because downloader_ is dereferenced here. Changes to
    // options_ belong before this call. Binding cancel_ is what lets a test end running transfers.
    auto made = ChunkDownloader::Create(&options_, sink_.MakeLogger(1),
                                        ChunkDownloader::BindDownloadRanges(*downloader_, &cancel_),
                                        server_->HttpUrl("/" + folder), std::move(environment));
    EXPECT_TRUE(made.Succeeded());
    return made.Succeeded() ? made.TakeValue() : nullptr;
  }

  // Every chunk of the release, every other one first (so that ranges skip bytes).
  static std::vector<uint64_t> Wanted() {
    // With seven IDs the order is 0, 2, 4, 6, 1, 3, 5. The first (7 + 1) / 2 = 4 entries are the
    // even positions, which is how the first test splits its two passes.
    std::vector<uint64_t> ids = release_->ChunkIds();
    std::vector<uint64_t> wanted;
    for (size_t i = 0; i < ids.size(); i += 2) wanted.push_back(ids[i]);
    for (size_t i = 1; i < ids.size(); i += 2) wanted.push_back(ids[i]);
    return wanted;
  }

  size_t RangeAttempts() const {
    size_t attempts = 0;
    for (const auto& record : sink_.Records()) {
      const auto* event = record.Find("event");
      // The comparison adds 1 or 0; records without an event field count as 0.
      attempts += event != nullptr && event->text == "downloader.range_request_started";
    }
    return attempts;
  }

  static NginxServer* server_;
  static ParsedRelease* release_;
  Testing::RecordingSink sink_;
  // The members above downloader_ are destroyed after it, so the sink and resolver it was given
  // outlive it.
  Testing::FakeResolver resolver_;
  CancellationToken cancel_;
  Testing::ScopedTemporaryFolder spill_{"vell-chunk-spill"};
  PosixPatchFileSystem fileSystem_;
  ChunkDownloader::Options options_;
  std::unique_ptr<Downloader> downloader_;
};

NginxServer* ChunkSupplyServers::server_ = nullptr;
ParsedRelease* ChunkSupplyServers::release_ = nullptr;

TEST_F(ChunkSupplyServers, ChunksArriveVerifiedThroughMultipartSingleRangeAndWholeBodyAnswers) {
  for (const char* folder : {"bundles", "single/bundles", "none/bundles"}) {
    SCOPED_TRACE(folder);
    MakeDownloader(Quick());
    options_.maxGapBytes = 0;  // the first pass asks for every other chunk: several ranges per request
    auto chunks = MakeChunkDownloader(folder);
    const std::vector<uint64_t> wanted = Wanted();
    const size_t half = (wanted.size() + 1) / 2;
    // Both passes use the same chunk downloader, so what the first leaves behind can serve the
    // second. The first checks decoded content, the second the compressed bytes as cut from the
    // bundle.
    auto first = chunks->RequestDecodedChunks(release_->manifest.get(), {wanted.begin(), wanted.begin() + half}, 0);
    for (size_t i = 0; i < first.size(); ++i) {
      auto result = Await(first[i]);
      ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
      EXPECT_TRUE(*result == release_->release.contents.at(wanted[i]));
    }
    auto second = chunks->RequestCompressedChunks(release_->manifest.get(), {wanted.begin() + half, wanted.end()}, 0);
    for (size_t i = 0; i < second.size(); ++i) {
      auto result = Await(second[i]);
      ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
      EXPECT_TRUE(*result == release_->Compressed(wanted[half + i]));
    }
    // One request per bundle and pass. A whole-file answer serves every chunk of its
    // bundle, in both passes: a server that ignores ranges sends each bundle once. One
    // that takes one range a request gets one request a range once it is known; no
    // answer is refused and fetched again.
    const size_t bundles = release_->release.bundles.size();
    // Twice the bundle count holds because a bundle with two or more chunks has some in both
    // passes: positions 6 to 11 give 6, 8, 10 and then 7, 9, 11. The single-range folder gets no
    // exact count, only the check for failures below.
    if (std::string(folder) == "bundles") {
      EXPECT_EQ(RangeAttempts(), 2 * bundles);
    } else if (std::string(folder) == "none/bundles") {
      EXPECT_EQ(RangeAttempts(), bundles);
    }
    EXPECT_EQ(sink_.CountEvents("downloader.range_request_failed"), 0u);
    // A fresh sink makes the next folder's counts start from zero.
    sink_ = Testing::RecordingSink();
  }
}

TEST_F(ChunkSupplyServers, AFlippedByteIsRetriedThenFailsAndAMissingBundleFailsItsChunks) {
  const Release::Bundle& bundle = release_->release.bundles[1];
  const uint64_t bad = bundle.chunkIds[2];
  std::string flipped = bundle.file;
  // The offset is relative to the bundle file, so this changes the sixth compressed byte of that
  // one chunk and leaves the others intact.
  flipped[release_->release.chunks.at(bad).offset + 5] ^= 0x01;
  for (const Release::Bundle& each : release_->release.bundles) {
    server_->WriteFile("flipped/bundles/" + Release::BundleFileName(each.id), each.id == bundle.id ? flipped : each.file);
  }
  MakeDownloader(Quick());
  // This limit belongs to the chunk downloader and is separate from the one in Quick(). The
  // transfer itself succeeds, so the bad chunk is asked for again at this level, once.
  options_.maxRetries = 1;
  auto chunks = MakeChunkDownloader("flipped/bundles");
  const std::vector<uint64_t> ids = release_->ChunkIds();
  auto futures = chunks->RequestDecodedChunks(release_->manifest.get(), ids, 0);
  for (size_t i = 0; i < ids.size(); ++i) {
    auto result = Await(futures[i]);
    if (ids[i] != bad) {
      EXPECT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
      continue;
    }
    ASSERT_TRUE(result.Failed());
    EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::DownloadedCorruptData);
  }
  // Must be read before the second chunk downloader starts, since its requests go through the same
  // downloader and sink.
  EXPECT_EQ(RangeAttempts(), release_->release.bundles.size() + 1);  // one retry of the bad chunk

  // The first bundle is missing: its chunks fail with the 404 after the Downloader's
  // bounded retries; the others arrive.
  auto partial = MakeChunkDownloader("partial/bundles");
  auto results = partial->RequestDecodedChunks(release_->manifest.get(), ids, 0);
  const uint64_t missing = release_->release.bundles[0].id;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto result = Await(results[i]);
    if (release_->release.chunks.at(ids[i]).bundleId != missing) {
      EXPECT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
      continue;
    }
    ASSERT_TRUE(result.Failed());
    EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::DownloaderServerError);
    // Only the end of the message is compared, so text in front of it may vary.
    EXPECT_TRUE(std::string(result.GetFailure().GetMessage()).ends_with("HTTP request failed with response code 404"))
        << result.GetFailure().GetMessage();
  }
}

TEST_F(ChunkSupplyServers, TheRunsTokenEndsABundleThatKeepsFailing) {
  PatchDownloader::Options options = Quick();
  options.maxRetries = -1;  // a 503 is retried without limit
  options.retryInitialDelay = 0.01;
  options.retryMaxDelay = 0.02;
  MakeDownloader(options);
  auto chunks = MakeChunkDownloader("broken/bundles");
  auto futures = chunks->RequestDecodedChunks(release_->manifest.get(), {release_->ChunkIds()[0]}, 0);
  // Polls for about ten seconds at most (2000 × 5 ms) until three attempts are logged, the first
  // and two retries, which shows that the 503 is being repeated.
  for (int i = 0; i < 2000 && RangeAttempts() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(RangeAttempts(), 3u);
  // A zero wait only looks at the state: the future must still be pending, so that the failure
  // below comes from the cancellation.
  EXPECT_EQ(futures[0].WaitFor(std::chrono::nanoseconds::zero()), kWaitTimedOut);
  cancel_.Cancel();
  auto result = Await(futures[0]);
  ASSERT_TRUE(result.Failed());
  EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::Cancelled);
}

TEST_F(ChunkSupplyServers, ASeedFolderInFrontServesWhatItHoldsAndTheServerTheRest) {
  MakeDownloader(Quick());
  auto chunks = MakeChunkDownloader("bundles");
  Testing::ScopedTemporaryFolder seeds("vell-seed-chain");
  const Release::Bundle& local = release_->release.bundles[0];
  // The seed file carries the same name the bundle has on the server.
  Testing::WriteWholeFile(seeds.Path(Release::BundleFileName(local.id)), local.file);
  PosixPatchFileSystem fileSystem;
  // The chunk downloader's decoded source is the fallback for chunks the folder lacks. The seed
  // downloader is declared after chunks, seeds and fileSystem, so it is destroyed before them.
  auto seed = SeedDownloader::Create(SeedDownloader::Options(), sink_.MakeLogger(1), &fileSystem, seeds.Path(),
                                     chunks->DecodedSource(), &cancel_);
  ASSERT_TRUE(seed.Succeeded());
  const std::vector<uint64_t> ids = release_->ChunkIds();
  auto futures = (*seed)->DownloadChunks(release_->manifest.get(), ids, 0);
  for (size_t i = 0; i < ids.size(); ++i) {
    auto result = Await(futures[i]);
    ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
    EXPECT_TRUE(*result == release_->release.contents.at(ids[i]));
  }
  // One request for each bundle except the local one: the seeded chunks never reached the server.
  EXPECT_EQ(RangeAttempts(), release_->release.bundles.size() - 1);
}

}  // namespace
}  // namespace Vell
