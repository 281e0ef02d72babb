// Seed downloaders on real folders of bundle files written by Bundle::Write: the chain
// of folders, chunks compressed by the zstd command, damaged and vanished local chunks,
// repeated IDs, cancellation, a folder that cannot be listed, and how reads are cut.
#include "patching/download/SeedDownloader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/PosixPatchFileSystem.h"
#include "tests/base/ScratchFolder.h"
#include "tests/patching/download/ChunkSupplyFixtures.h"
#include "tests/patching/download/FakeNetwork.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FaultInjectingPatchFileSystem.h"
#include "tests/support/RecordingPatchSink.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell {
namespace {

using Testing::Await;
using Testing::ParsedRelease;
using Testing::ReadyFuture;
using Testing::RecordingSink;
using Testing::RecordingSource;
using Testing::Release;
using Testing::ReleaseWriter;
using Testing::ScopedTemporaryFolder;

// Holds one generated release, the real file system and the log sink shared by the tests. Each
// test writes chosen chunks of the release into seed folders, puts a seed downloader in front of a
// recording fallback, and checks contents against the release and the fallback's list of requests.
class SeedDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ReleaseWriter::Options options;
    options.chunkSize = 4096;
    options.maxChunksPerBundle = 8;
    release_ = ParsedRelease::Make(2, 40000, options);
    ids_ = release_.ChunkIds();
    // The tests index ids_ directly, up to eight stored chunks in one bundle, so a release with
    // too few chunks has to stop the test here.
    ASSERT_GE(ids_.size(), 12u);
  }

  // Writes bundle `bundleId` holding `chunkIds` in that order into `folder` under `name`
  // (its canonical name when empty); `bytes` replaces the compressed bytes of chunks.
  void WriteSeedBundle(const std::string& folder, uint64_t bundleId, const std::vector<uint64_t>& chunkIds,
                       const std::map<uint64_t, std::string>& bytes = {}, const std::string& name = "") {
    std::filesystem::create_directories(folder);
    Bundle::Layout layout;
    layout.bundleId = bundleId;
    // The size starts with the footer and grows by the compressed bytes and one entry for each
    // chunk. Two chunks of 100 and 200 bytes give the footer plus 300 plus two entries.
    layout.size = Bundle::kFooterSize;
    for (uint64_t chunkId : chunkIds) {
      // A replacement changes the stored bytes and the compressed size. The uncompressed size
      // still comes from the release, so a replacement has to stand for the same content.
      const std::string data = bytes.count(chunkId) != 0 ? bytes.at(chunkId) : release_.Compressed(chunkId);
      layout.entries.push_back({chunkId, release_.release.chunks.at(chunkId).uncompressedSize,
                                static_cast<uint32_t>(data.size())});
      // The future is already complete, so Write has nothing to wait for. Entries and chunks are
      // filled in the same pass to keep their order equal.
      layout.chunks.push_back(ReadyFuture(data));
      layout.size += static_cast<uint32_t>(data.size()) + Bundle::kEntrySize;
    }
    const std::string path = folder + "/" + (name.empty() ? Bundle::FileName(bundleId) : name);
    ASSERT_TRUE(Bundle::Write(fileSystem_, RetryOptions(), PatchLogger(), path, layout, nullptr).Succeeded());
  }

  // Uses options_ as it stands at the call, so a test that changes an option must do so first. A
  // null fileSystem selects the real one, and the result is null if creation fails.
  std::unique_ptr<SeedDownloader> Make(const std::string& folder, ChunkSource fallback,
                                       const CancellationToken* token = nullptr,
                                       PatchFileSystem* fileSystem = nullptr) {
    auto made = SeedDownloader::Create(options_, sink_.MakeLogger(2), fileSystem != nullptr ? fileSystem : &fileSystem_,
                                       folder, std::move(fallback), token);
    EXPECT_TRUE(made.Succeeded()) << made.GetFailure().GetMessage();
    return made.Succeeded() ? made.TakeValue() : nullptr;
  }

  // Awaits the futures in request order and checks that position i holds the content of ids[i], so
  // an answer delivered to the wrong position fails.
  void ExpectContents(std::vector<ResultFuture<std::string>>& futures, const std::vector<uint64_t>& ids) {
    ASSERT_EQ(futures.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      auto result = Await(futures[i]);
      ASSERT_TRUE(result.Succeeded()) << i << ": " << result.GetFailure().GetMessage();
      // Compared inside EXPECT_TRUE, so a mismatch prints the position and not two long binary
      // strings.
      EXPECT_TRUE(*result == release_.release.contents.at(ids[i])) << i;
    }
  }

  // Chunks read per file, from the "seed_downloader.seeded_read_completed" events.
  std::map<std::string, uint64_t> ChunksReadPerFile() const {
    std::map<std::string, uint64_t> read;
    for (const auto& record : sink_.Records()) {
      const auto* event = record.Find("event");
      if (event == nullptr || event->text != "seed_downloader.seeded_read_completed") continue;
      // Adds up, because one file can be read in several pieces: two reads of one chunk each and
      // one read of two chunks both give 2.
      read[record.Find("filename")->text] += record.Find("chunks")->AsUInt();
    }
    return read;
  }

  size_t Warnings() const {
    size_t count = 0;
    // The comparison yields 0 or 1, so this counts the records of level 1, the level of warnings.
    for (const auto& record : sink_.Records()) count += record.level == 1;
    return count;
  }

  // Declared first and so destroyed last, after the other members.
  ScopedTemporaryFolder folder_{"vell-seeds"};
  PosixPatchFileSystem fileSystem_;
  RecordingSink sink_;
  SeedDownloader::Options options_{16777216, 67108864, {2, 8}};
  ParsedRelease release_;
  std::vector<uint64_t> ids_;
};

TEST_F(SeedDownloaderTest, TheChainAsksTheLaterFolderFirstAndDownloadsWhatNoFolderHolds) {
  const std::string a = folder_.Path("a");
  const std::string b = folder_.Path("b");
  // Chunk 1 is stored in both folders, which makes the order of the chain visible in the counts
  // read per file.
  WriteSeedBundle(a, 0x1A, {ids_[0], ids_[1], ids_[2]});
  WriteSeedBundle(b, 0x1B, {ids_[1], ids_[3]});
  RecordingSource network(&release_.release);
  auto first = Make(a, network.Source());
  // The chain is built from its far end: the second downloader falls back to the first, and the
  // first to the network. The first must outlive the second, which the order of declaration
  // ensures.
  auto second = Make(b, first->Source());
  const std::vector<uint64_t> wanted = {ids_[0], ids_[1], ids_[2], ids_[3], ids_[4]};
  auto futures = second->DownloadChunks(release_.manifest.get(), wanted, 0);
  ExpectContents(futures, wanted);
  // B serves chunks 1 and 3 and passes on 0, 2 and 4. A serves 0 and 2, so only chunk 4 is left
  // for the network.
  EXPECT_EQ(network.Asked(), std::vector<uint64_t>{ids_[4]});
  // B served its two chunks in one read; A the two others, which are not neighbours there.
  const auto read = ChunksReadPerFile();
  // If A had been asked first, it would have served chunk 1 as well, and the counts would be 1 for
  // B and 3 for A.
  EXPECT_EQ(read.at(b + "/000000000000001B.bundle"), 2u);
  EXPECT_EQ(read.at(a + "/000000000000001A.bundle"), 2u);

  // A folder that does not exist passes everything on, without a warning.
  auto nowhere = Make(folder_.Path("nowhere"), network.Source());
  auto passed = nowhere->DownloadChunks(release_.manifest.get(), {ids_[5]}, 0);
  ExpectContents(passed, {ids_[5]});
  EXPECT_EQ(network.Asked().back(), ids_[5]);
  EXPECT_EQ(Warnings(), 0u);
}

TEST_F(SeedDownloaderTest, ServesAChunkCompressedByTheZstdCommand) {
  const std::string& content = release_.release.contents.at(ids_[0]);
  const std::string input = folder_.Path("chunk");
  Testing::WriteWholeFile(input, content);
  Testing::ChildProcess zstd;
  // The --check option appends a checksum of the content to the frame, and -f overwrites an
  // existing output file.
  ASSERT_EQ(zstd.Start({"zstd", "-q", "-f", "-19", "--check", input, "-o", input + ".zst"}), 0);
  ASSERT_TRUE(zstd.WaitFor(20000));
  ASSERT_EQ(zstd.ExitStatus(), 0);
  const std::string frame = Testing::ReadWholeFile(input + ".zst");
  // Another frame than the release's own (it carries a checksum), same content.
  ASSERT_TRUE(frame != release_.Compressed(ids_[0]));

  const std::string seeds = folder_.Path("seeds");
  // The command's frame lies next to a chunk in the release's own frame, so one bundle mixes both
  // and the second chunk's position depends on the length of the first.
  WriteSeedBundle(seeds, 0x77, {ids_[0], ids_[1]}, {{ids_[0], frame}});
  RecordingSource network(&release_.release);
  auto seed = Make(seeds, network.Source());
  auto futures = seed->DownloadChunks(release_.manifest.get(), {ids_[0], ids_[1]}, 0);
  ExpectContents(futures, {ids_[0], ids_[1]});
  // Without this check the test would also pass if the frame were refused and the fallback had
  // supplied the chunk.
  EXPECT_TRUE(network.Asked().empty());
}

TEST_F(SeedDownloaderTest, DamagedAndVanishedLocalChunksComeFromTheFallback) {
  const std::string seeds = folder_.Path("seeds");
  std::string damaged = release_.Compressed(ids_[1]);
  // Flips a single bit in the middle and keeps the length. Sizes and offsets in the bundle stay
  // right, so the damage can be noticed only from the chunk's bytes.
  damaged[damaged.size() / 2] ^= 0x20;
  WriteSeedBundle(seeds, 0x10, {ids_[0], ids_[1], ids_[2]}, {{ids_[1], damaged}});
  // A lower-case, short name: found and read under that name.
  WriteSeedBundle(seeds, 0x11, {ids_[3], ids_[4]}, {}, "11.bundle");
  RecordingSource network(&release_.release);
  auto seed = Make(seeds, network.Source());
  auto futures = seed->DownloadChunks(release_.manifest.get(), {ids_[0], ids_[1], ids_[2], ids_[3]}, 0);
  ExpectContents(futures, {ids_[0], ids_[1], ids_[2], ids_[3]});
  // The damaged chunk lies between two good ones in the same bundle. Only that chunk goes to the
  // network, and its neighbours are still served from the folder.
  EXPECT_EQ(network.Asked(), std::vector<uint64_t>{ids_[1]});

  // Deleted after indexing: announced, logged and downloaded.
  std::filesystem::remove(seeds + "/11.bundle");
  // Chunk 4 has not been requested before. The index built by the first request still lists it, so
  // the downloader tries the deleted file before it turns to the fallback.
  auto later = seed->DownloadChunks(release_.manifest.get(), {ids_[4]}, 0);
  ExpectContents(later, {ids_[4]});
  EXPECT_EQ(network.Asked().back(), ids_[4]);
  bool announced = false;
  bool warned = false;
  for (const auto& record : sink_.Records()) {
    const auto* event = record.Find("event");
    announced |= event != nullptr && event->text == "seed_downloader.chunk_download_retried";
    // The message gives the bundle ID in its full 16 digits but the path under the short name that
    // was found in the folder.
    warned |= record.level == 1 &&
              record.message.starts_with("Error reading 1 chunks from local seeded bundle 0000000000000011: "
                                         "Error opening bundle " + seeds + "/11.bundle");
  }
  EXPECT_TRUE(announced);
  EXPECT_TRUE(warned) << ::testing::PrintToString(sink_.Messages());
}

TEST_F(SeedDownloaderTest, RepeatedIdsAreServedOnceWithACopyForEachPosition) {
  const std::string seeds = folder_.Path("seeds");
  WriteSeedBundle(seeds, 0x10, {ids_[0]});
  RecordingSource network(&release_.release);
  auto seed = Make(seeds, network.Source());
  // Five positions but two distinct chunks: one is in the folder three times over, the other goes
  // to the fallback twice over.
  const std::vector<uint64_t> wanted = {ids_[0], ids_[5], ids_[0], ids_[5], ids_[0]};
  auto futures = seed->DownloadChunks(release_.manifest.get(), wanted, 0);
  ExpectContents(futures, wanted);  // each future yields its own copy
  EXPECT_EQ(network.Asked(), std::vector<uint64_t>{ids_[5]});
  // The folder has one file, so the first entry is the only one. It shows one chunk read although
  // three positions asked for it.
  EXPECT_EQ(ChunksReadPerFile().begin()->second, 1u);
}

TEST_F(SeedDownloaderTest, CancellationFailsLocalReadsAndLeavesPassedChunksToTheFallback) {
  const std::string seeds = folder_.Path("seeds");
  WriteSeedBundle(seeds, 0x10, {ids_[0], ids_[1]});
  RecordingSource network(&release_.release);
  CancellationToken token;
  auto seed = Make(seeds, network.Source(), &token);
  // Index first, then cancel.
  auto before = seed->DownloadChunks(release_.manifest.get(), {ids_[0]}, 0);
  ExpectContents(before, {ids_[0]});
  token.Cancel();
  // Chunk 1 is in the indexed bundle and chunk 6 is in no folder, so one request covers both a
  // local read and a chunk that is passed on.
  auto futures = seed->DownloadChunks(release_.manifest.get(), {ids_[1], ids_[6]}, 0);
  auto local = Await(futures[0]);
  ASSERT_TRUE(local.Failed());
  EXPECT_EQ(local.GetFailure().GetCode(), PatchErrors::Cancelled);
  auto passed = Await(futures[1]);
  // The token was given to the seed downloader and not to the recording source, so the fallback
  // still answers after the cancellation and that answer reaches the caller.
  EXPECT_TRUE(passed.Succeeded());
}

TEST_F(SeedDownloaderTest, AFolderThatCannotBeListedIsReportedOnceAndPassesEverythingOn) {
  const std::string seeds = folder_.Path("seeds");
  WriteSeedBundle(seeds, 0x10, {ids_[0]});
  Testing::FaultInjectingPatchFileSystem faulty(fileSystem_);
  // The fault is set for the first listing. A second listing would reach the real folder and find
  // the bundle, so the loop below can tell whether the folder is listed again.
  faulty.FailCall(Testing::FaultInjectingPatchFileSystem::Operation::ListDirectory, 1,
                  Failure(PatchErrors::AccessDenied, "denied"));
  RecordingSource network(&release_.release);
  auto seed = Make(seeds, network.Source(), nullptr, &faulty);
  for (int i = 0; i < 2; ++i) {
    auto futures = seed->DownloadChunks(release_.manifest.get(), {ids_[0]}, 0);
    ExpectContents(futures, {ids_[0]});
  }
  // The second request goes to the network too, although the folder could be read by then: the
  // failed listing is kept and not tried again.
  EXPECT_EQ(network.Asked(), (std::vector<uint64_t>{ids_[0], ids_[0]}));
  EXPECT_EQ(faulty.CallCount(Testing::FaultInjectingPatchFileSystem::Operation::ListDirectory), 1u);
  // One warning for two requests.
  ASSERT_EQ(Warnings(), 1u);
  for (const auto& record : sink_.Records()) {
    if (record.level == 1) {
      EXPECT_EQ(record.message, "Error finding seeded chunks in path " + seeds + ": Error listing directory: denied");
    }
  }
}

TEST_F(SeedDownloaderTest, ReadsCoverNeighboursInOneFileUpToTheReadSize) {
  const std::string seeds = folder_.Path("seeds");
  const std::vector<uint64_t> stored(ids_.begin(), ids_.begin() + 8);
  WriteSeedBundle(seeds, 0x10, stored);
  RecordingSource network(&release_.release);
  uint64_t size = 0;
  for (size_t i = 0; i < 3; ++i) size += release_.release.chunks.at(stored[i]).compressedSize;
  // Has to be set before Make, which hands the options to the downloader. The limit equals the
  // compressed size of the first three chunks, so it tests that a read may reach the limit
  // exactly.
  options_.maxReadSize = size;  // three chunks fit exactly
  auto seed = Make(seeds, network.Source());
  auto futures = seed->DownloadChunks(release_.manifest.get(), stored, 0);  // builds the index
  ExpectContents(futures, stored);

  const auto sizes = [](const std::vector<Bundle::Read>& reads) {
    std::vector<size_t> counts;
    for (const Bundle::Read& read : reads) counts.push_back(read.entries.size());
    return counts;
  };
  // A fourth chunk would pass the limit, so the first read ends after three. Only the first read
  // is checked, because how the others are cut depends on the compressed sizes of the later
  // chunks.
  EXPECT_EQ(sizes(seed->GroupSeededChunks(stored)).front(), 3u);
  EXPECT_EQ(sizes(seed->GroupSeededChunks({stored[0], stored[1], stored[2]})), std::vector<size_t>{3});
  // Out of file order: one read per run of neighbours.
  EXPECT_EQ(sizes(seed->GroupSeededChunks({stored[2], stored[3], stored[0], stored[1], stored[5]})),
            (std::vector<size_t>{2, 2, 1}));
  const auto reads = seed->GroupSeededChunks({stored[1], stored[2]});
  ASSERT_EQ(reads.size(), 1u);
  // Chunk data begins at the start of the bundle file, so the second chunk lies exactly one
  // compressed chunk in.
  EXPECT_EQ(reads[0].offset, release_.release.chunks.at(stored[0]).compressedSize);
  // The read spans the compressed bytes of its two chunks and nothing more.
  EXPECT_EQ(reads[0].size, release_.release.chunks.at(stored[1]).compressedSize +
                               release_.release.chunks.at(stored[2]).compressedSize);
}

TEST_F(SeedDownloaderTest, DestroyingTheSeedDownloaderCancelsChunksWaitingForTheFallback) {
  const std::string seeds = folder_.Path("seeds");
  std::string damaged = release_.Compressed(ids_[0]);
  // The fourth byte belongs to the magic number that opens a zstd frame, so the local copy cannot
  // be decoded and the chunk has to go to the fallback.
  damaged[3] ^= 0x7F;
  WriteSeedBundle(seeds, 0x10, {ids_[0]}, {{ids_[0], damaged}});
  RecordingSource network(&release_.release);
  network.Hold();  // the fallback never answers
  auto seed = Make(seeds, network.Source());
  auto futures = seed->DownloadChunks(release_.manifest.get(), {ids_[0]}, 0);
  // Waits up to about two seconds until the fallback has been asked. Destroying the downloader
  // earlier could cancel the local read instead of a chunk that waits for the fallback.
  for (int i = 0; i < 2000 && network.Calls() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  seed.reset();
  // The future outlives the downloader, and its chunk has to be completed as cancelled. If the
  // destructor left it open, the caller would wait for an answer that the held fallback never
  // gives.
  auto result = Await(futures[0]);
  ASSERT_TRUE(result.Failed());
  EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::Cancelled);
}

}  // namespace
}  // namespace Vell
