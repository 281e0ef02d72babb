// The chunk downloader against a range function inside the test: how queued chunks are
// grouped into requests, the checks made when chunks are asked for, decoding with
// retries, failed range downloads, the in-flight limit and the stop.
#include "patching/download/ChunkDownloader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/PosixPatchFileSystem.h"
#include "tests/logging/WithinOrAbort.h"
#include "tests/patching/download/ChunkSupplyFixtures.h"
#include "tests/patching/download/FakeNetwork.h"
#include "tests/support/RecordingPatchSink.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell {
namespace {

using PatchDownloader::ByteRange;
using PatchDownloader::RangeBuffers;
using PatchDownloader::RangeData;
using Testing::Await;
using Testing::ManifestTables;
using Testing::ParsedRelease;
using Testing::ParseTables;
using Testing::Release;
using Testing::ReleaseWriter;

// Bundle files by URL; answers range requests from them at once, or holds them until
// AnswerHeld, handing the ranges' bytes to the request's sink in pieces. A URL without
// a file answers 404. With SendWholeFiles it answers as a server that ignores ranges:
// the file's beginning the request allows.
class FakeBundleServer {
 public:
  struct Request {
    std::string url;
    std::vector<ByteRange> ranges;
    uint64_t wholeFileLimit = 0;
    std::shared_ptr<PatchDownloader::RangeSink> sink;
    Promise<RangeData> promise;
    bool answered = false;
  };

  void Put(const std::string& url, std::string file) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[url] = std::move(file);
  }
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = hold;
  }
  void SendWholeFiles(bool whole) {
    std::lock_guard<std::mutex> lock(mutex_);
    whole_ = whole;
  }

  ChunkDownloader::DownloadRangesFunction Function() {
    return [this](const std::string& url, const std::vector<ByteRange>& ranges,
                  std::shared_ptr<PatchDownloader::RangeSink> sink, uint64_t wholeFileLimit) {
      Request request{url, ranges, wholeFileLimit, std::move(sink), Promise<RangeData>::MakeState()};
      ResultFuture<RangeData> future = request.promise.GetFuture();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        request.answered = !hold_;
        requests_.push_back(request);
      }
      if (request.answered) Answer(request);
      return future;
    };
  }

  void AnswerHeld() {
    std::vector<Request> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (Request& request : requests_) {
        if (request.answered) continue;
        request.answered = true;
        held.push_back(request);
      }
    }
    for (const Request& request : held) Answer(request);
  }

  // Answers the held requests for `url` only.
  void AnswerHeld(const std::string& url) {
    std::vector<Request> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (Request& request : requests_) {
        if (request.answered || request.url != url) continue;
        request.answered = true;
        held.push_back(request);
      }
    }
    for (const Request& request : held) Answer(request);
  }

  // Waits (up to a few seconds) until `count` requests arrived.
  void AwaitRequests(size_t count) const {
    for (int i = 0; i < 2000 && Requests().size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::vector<Request> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void Answer(const Request& request) {
    std::string file;
    bool whole = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = files_.find(request.url);
      if (found != files_.end()) file = found->second;
      whole = whole_;
    }
    if (file.empty()) {
      request.promise.SetFailure(
          Failure(PatchErrors::DownloaderServerError, "HTTP request failed with response code 404"));
      return;
    }
    // Pieces of 1000 bytes, so that chunks arrive over several of them.
    const auto send = [&](uint64_t offset, uint64_t size) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
      for (uint64_t at = offset; at < offset + size; at += 1000) {
        request.sink->Take(at, bytes + at, static_cast<size_t>(std::min<uint64_t>(1000, offset + size - at)));
      }
    };
    RangeData data;
    if (whole && request.wholeFileLimit != 0) {
      request.sink->BeginWholeFile();
      send(0, request.wholeFileLimit);
      data.wholeFile = true;
    } else {
      for (const ByteRange& range : request.ranges) send(range.offset, range.size);
    }
    request.promise.SetValue(std::move(data));
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::vector<Request> requests_;
  bool hold_ = false;
  bool whole_ = false;
};

// A manifest of one or two bundles whose chunks have the given compressed sizes (the
// bytes never decode: these tests ask for compressed chunks).
std::unique_ptr<ReleaseManifest> SizedManifest(const std::vector<std::vector<uint32_t>>& bundles,
                                                uint8_t chunkingVersion = 3) {
  ManifestTables tables = Testing::MinimalTables();
  tables.chunkingParameterSets[0].chunkingVersion = chunkingVersion;
  uint64_t chunkId = 0x100;
  for (size_t b = 0; b < bundles.size(); ++b) {
    ManifestTables::Bundle bundle;
    bundle.id = 0xB0 + b;
    for (uint32_t size : bundles[b]) bundle.chunks.push_back({chunkId++, size, size + 10});
    tables.bundles.push_back(bundle);
  }
  auto parsed = ParseTables(tables);
  EXPECT_TRUE(parsed.Succeeded()) << parsed.GetFailure().GetMessage();
  return parsed.Succeeded() ? parsed.TakeValue() : nullptr;
}

class ChunkDownloaderTest : public ::testing::Test {
 protected:
  std::unique_ptr<ChunkDownloader> Make() { return Make(server_); }
  std::unique_ptr<ChunkDownloader> Make(FakeBundleServer& server) {
    auto made =
        ChunkDownloader::Create(&options_, sink_.MakeLogger(2), server.Function(), "http://cdn/bundles", environment_);
    EXPECT_TRUE(made.Succeeded()) << made.GetFailure().GetMessage();
    return made.Succeeded() ? made.TakeValue() : nullptr;
  }

  // Serves files of `size` bytes, each byte its offset's low bits, for bundles B0 and B1.
  static void ServePattern(FakeBundleServer& server) {
    std::string file(1 << 20, '\0');
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7);
    server.Put("http://cdn/bundles/00000000000000B0.bundle", file);
    server.Put("http://cdn/bundles/00000000000000B1.bundle", file);
  }

  static void ExpectAllSucceed(std::vector<ResultFuture<std::string>>& futures) {
    for (size_t i = 0; i < futures.size(); ++i) {
      auto result = Await(futures[i]);
      EXPECT_TRUE(result.Succeeded()) << i << ": " << result.GetFailure().GetMessage();
    }
  }

  ChunkDownloader::Options options_;
  ChunkDownloader::Environment environment_;
  Testing::RecordingSink sink_;
  FakeBundleServer server_;
};

TEST_F(ChunkDownloaderTest, ChunksWithinTheGapShareARangeAndLimitsCutRequests) {
  struct Case {
    const char* name;
    std::vector<uint32_t> sizes;       // compressed sizes of the bundle's chunks
    std::vector<size_t> wanted;        // indexes of the chunks asked for
    uint64_t maxRequestBytes;
    std::vector<std::vector<ByteRange>> requests;
  };
  const Case cases[] = {
      {"gap of 128 bytes is bridged", {100, 128, 50}, {0, 2}, 2097152, {{{0, 278}}}},
      {"gap of 129 bytes is not", {100, 129, 50}, {0, 2}, 2097152, {{{0, 100}, {229, 50}}}},
      {"neighbours form one range", {10, 20, 30}, {0, 1, 2}, 2097152, {{{0, 60}}}},
      // The limit is tested before each chunk: a request may pass it by its last chunk.
      {"request byte limit", {100, 100, 100}, {0, 1, 2}, 150, {{{0, 200}}, {{200, 100}}}},
      {"one chunk above the limit goes alone", {300, 10}, {0, 1}, 200, {{{0, 300}}, {{300, 10}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options_.maxRequestBytes = c.maxRequestBytes;
    auto manifest = SizedManifest({c.sizes});
    std::vector<uint64_t> ids;
    for (size_t index : c.wanted) ids.push_back(0x100 + index);
    FakeBundleServer server;
    ServePattern(server);
    server.Hold(true);
    auto downloader = Make(server);
    auto futures = downloader->RequestCompressedChunks(manifest.get(), ids, 0);
    // A bundle's requests follow one another: the next once the one before is answered.
    for (size_t r = 1; r <= c.requests.size(); ++r) {
      server.AwaitRequests(r);
      server.AnswerHeld();
    }
    ExpectAllSucceed(futures);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), c.requests.size());
    for (size_t r = 0; r < requests.size(); ++r) {
      EXPECT_EQ(requests[r].url, "http://cdn/bundles/00000000000000B0.bundle");
      ASSERT_EQ(requests[r].ranges.size(), c.requests[r].size()) << r;
      for (size_t k = 0; k < requests[r].ranges.size(); ++k) {
        EXPECT_EQ(requests[r].ranges[k].offset, c.requests[r][k].offset) << r << "/" << k;
        EXPECT_EQ(requests[r].ranges[k].size, c.requests[r][k].size) << r << "/" << k;
      }
    }
  }
}

TEST_F(ChunkDownloaderTest, RangeCountLimitAndOrderOfNeedAndCompressedBytes) {
  ServePattern(server_);
  // 65 chunks of 100 bytes, each 200 bytes after the previous one ends.
  std::vector<uint32_t> sizes;
  for (int i = 0; i < 65; ++i) {
    sizes.push_back(100);
    sizes.push_back(200);
  }
  auto manifest = SizedManifest({sizes, {40}});
  // The one chunk of the last bundle is needed first, whatever the bundles' order in
  // the manifest: its bundle is fetched first.
  std::vector<uint64_t> ids = {0x100 + 130};
  for (int i = 0; i < 65; ++i) ids.push_back(0x100 + 2 * i);
  server_.Hold(true);
  auto downloader = Make();
  auto futures = downloader->RequestCompressedChunks(manifest.get(), ids, 0);
  server_.AwaitRequests(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // more than one pass of the loop
  auto requests = server_.Requests();
  // No bundle has two requests in flight: the rest of B0 waits for its first request.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, "http://cdn/bundles/00000000000000B1.bundle");
  EXPECT_EQ(requests[1].url, "http://cdn/bundles/00000000000000B0.bundle");
  EXPECT_EQ(requests[1].ranges.size(), 64u);
  EXPECT_EQ(requests[1].wholeFileLimit, 65u * 300) << "the bundle's chunk bytes";
  server_.AnswerHeld();
  server_.AwaitRequests(3);
  server_.AnswerHeld();
  ExpectAllSucceed(futures);
  requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].url, "http://cdn/bundles/00000000000000B0.bundle");
  ASSERT_EQ(requests[2].ranges.size(), 1u);
  EXPECT_EQ(requests[2].ranges[0].offset, 64u * 300);

  // A compressed chunk is exactly its bytes at its place in the bundle.
  server_.Hold(false);
  auto again = downloader->RequestCompressedChunks(manifest.get(), {0x100 + 2}, 0);
  auto bytes = Await(again[0]);
  ASSERT_TRUE(bytes.Succeeded());
  ASSERT_EQ(bytes->size(), 100u);
  for (size_t i = 0; i < bytes->size(); ++i) ASSERT_EQ((*bytes)[i], static_cast<char>((300 + i) * 7));
}

// Once the server has answered with ranges, a bundle's later chunks need not wait for
// the request in flight on it: a window that spans few large bundles keeps every
// connection busy.
TEST_F(ChunkDownloaderTest, AfterARangeAnswerABundleMayHaveSeveralRequestsInFlight) {
  ServePattern(server_);
  auto manifest = SizedManifest({{100, 100, 100, 100}});
  auto downloader = Make();
  auto first = downloader->RequestCompressedChunks(manifest.get(), {0x100}, 0);
  ExpectAllSucceed(first);
  server_.Hold(true);
  auto second = downloader->RequestCompressedChunks(manifest.get(), {0x101}, 0);
  server_.AwaitRequests(2);
  auto third = downloader->RequestCompressedChunks(manifest.get(), {0x103}, 0);
  server_.AwaitRequests(3);
  EXPECT_EQ(server_.Requests().size(), 3u) << "the third went while the second was held";
  server_.AnswerHeld();
  ExpectAllSucceed(second);
  ExpectAllSucceed(third);
}

TEST_F(ChunkDownloaderTest, RequestsAreCheckedWhenTheyAreMade) {
  ServePattern(server_);
  auto downloader = Make();
  auto manifest = SizedManifest({{10, 20}});
  server_.Hold(true);
  // An unknown chunk, a duplicate in the same call, and the same chunk under another priority.
  auto futures = downloader->RequestCompressedChunks(manifest.get(), {0x100, 0x999, 0x100}, 0);
  auto other = downloader->RequestCompressedChunks(manifest.get(), {0x100}, 1);
  auto unknown = Await(futures[1]);
  ASSERT_TRUE(unknown.Failed());
  EXPECT_EQ(unknown.GetFailure().GetCode(), PatchErrors::InvalidArgument);
  EXPECT_STREQ(unknown.GetFailure().GetMessage(), "Unknown chunk");
  auto duplicate = Await(futures[2]);
  ASSERT_TRUE(duplicate.Failed());
  EXPECT_STREQ(duplicate.GetFailure().GetMessage(), "Duplicate chunk");
  server_.AwaitRequests(1);
  server_.AnswerHeld();
  server_.AwaitRequests(2);
  server_.AnswerHeld();
  EXPECT_TRUE(Await(futures[0]).Succeeded());
  EXPECT_TRUE(Await(other[0]).Succeeded());
  EXPECT_EQ(server_.Requests().size(), 2u);  // downloaded once per priority

  auto nullManifest = downloader->RequestDecodedChunks(nullptr, {0x100}, 0);
  EXPECT_STREQ(Await(nullManifest[0]).GetFailure().GetMessage(), "Argument manifest can't be null");
  auto future = SizedManifest({{10}}, 4);
  auto versions = downloader->RequestDecodedChunks(future.get(), {0x100, 0x101}, 0);
  for (auto& version : versions) {
    auto result = Await(version);
    ASSERT_TRUE(result.Failed());
    EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::InvalidArgument);
    EXPECT_STREQ(result.GetFailure().GetMessage(), "Invalid chunking version 4");
    EXPECT_EQ(result.GetFailure().GetFields().at("version").AsUInt(), 4u);
  }
}

TEST_F(ChunkDownloaderTest, SettingsThatCannotProgressAreRefused) {
  for (const auto& change : {+[](ChunkDownloader::Options& o) { o.maxRequestBytes = 0; },
                             +[](ChunkDownloader::Options& o) { o.maxRanges = 0; }}) {
    ChunkDownloader::Options options;
    change(options);
    auto made = ChunkDownloader::Create(&options, PatchLogger(), server_.Function(), "http://cdn");
    ASSERT_TRUE(made.Failed());
    EXPECT_EQ(made.GetFailure().GetCode(), PatchErrors::InvalidArgument);
  }
}

class DecodingChunkDownloader : public ChunkDownloaderTest {
 protected:
  void SetUp() override {
    ReleaseWriter::Options options;
    options.chunkSize = 4096;
    options.maxChunksPerBundle = 4;
    release_ = ParsedRelease::Make(2, 30000, options);
    for (const Release::Bundle& bundle : release_.release.bundles) {
      server_.Put("http://cdn/bundles/" + Release::BundleFileName(bundle.id), bundle.file);
    }
  }

  // Flips one byte inside `chunkId`'s bytes in its bundle on the server.
  void Damage(uint64_t chunkId) {
    const Release::Chunk& chunk = release_.release.chunks.at(chunkId);
    for (const Release::Bundle& bundle : release_.release.bundles) {
      if (bundle.id != chunk.bundleId) continue;
      std::string file = bundle.file;
      file[chunk.offset + chunk.compressedSize / 2] ^= 0x01;
      server_.Put("http://cdn/bundles/" + Release::BundleFileName(bundle.id), file);
    }
  }

  size_t RequestsFor(uint64_t bundleId) const {
    size_t count = 0;
    for (const auto& request : server_.Requests()) count += request.url.ends_with(Release::BundleFileName(bundleId));
    return count;
  }

  // Spills through `fileSystem` into a folder below a file in `folder`, which no spill
  // file can be made in.
  void SpillWhereNoFileCanBeMade(Testing::ScopedTemporaryFolder& folder, PosixPatchFileSystem& fileSystem) {
    const std::string blocker = folder.Path("blocker");
    auto handle = fileSystem.OpenForWriting(blocker);
    ASSERT_TRUE(handle.Succeeded());
    fileSystem.Close(*handle);
    environment_.fileSystem = &fileSystem;
    environment_.spillFolder = blocker + "/spill";
  }

  ParsedRelease release_;
};

TEST_F(DecodingChunkDownloader, DeliversVerifiedChunksAndRetriesCorruptOnesUpToTheLimit) {
  const std::vector<uint64_t> ids = release_.ChunkIds();
  const uint64_t bad = ids[1];
  Damage(bad);
  options_.maxRetries = 3;
  auto downloader = Make();
  auto futures = downloader->RequestDecodedChunks(release_.manifest.get(), ids, 0);
  for (size_t i = 0; i < ids.size(); ++i) {
    auto result = Await(futures[i]);
    if (ids[i] == bad) {
      ASSERT_TRUE(result.Failed());
      EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::DownloadedCorruptData);
      // Named by the bundle, where it was fetched from and the bytes that are not the chunk.
      const Release::Chunk& chunk = release_.release.chunks.at(bad);
      const std::string bundle = Release::BundleFileName(chunk.bundleId);
      const std::string message = result.GetFailure().GetMessage();
      EXPECT_TRUE(message.starts_with("Bundle " + bundle.substr(0, bundle.find('.')) + " (http://cdn/bundles/" +
                                      bundle + ") is damaged at bytes " + std::to_string(chunk.offset) + "-" +
                                      std::to_string(chunk.offset + chunk.compressedSize - 1) +
                                      ": Error verifying chunk "))
          << message;
      continue;
    }
    ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
    EXPECT_TRUE(*result == release_.release.contents.at(ids[i]));
  }
  // The damaged chunk's bundle: the first request and three retries of that chunk alone.
  EXPECT_EQ(RequestsFor(release_.release.chunks.at(bad).bundleId), 4u);
  size_t retried = 0;
  for (const auto& record : sink_.Records()) {
    const auto* event = record.Find("event");
    retried += event != nullptr && event->text == "chunk_downloader.chunk_download_retried";
  }
  EXPECT_EQ(retried, 3u);
}

TEST_F(DecodingChunkDownloader, PlacesChunksWhereAskedAndTheirFuturesCarryNoBytes) {
  const std::vector<uint64_t> ids = release_.ChunkIds();
  std::vector<std::string> places;
  std::vector<uint8_t*> destinations;
  for (uint64_t id : ids) places.emplace_back(release_.release.contents.at(id).size(), '\0');
  for (std::string& place : places) destinations.push_back(reinterpret_cast<uint8_t*>(place.data()));
  auto downloader = Make();
  auto futures = downloader->DecodedSource().Place(release_.manifest.get(), ids, 0, destinations);
  ASSERT_EQ(futures.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    auto result = Await(futures[i]);
    ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
    EXPECT_TRUE(result->empty());
    EXPECT_TRUE(places[i] == release_.release.contents.at(ids[i])) << i;
  }
}

TEST_F(DecodingChunkDownloader, AWholeBundleAnswerServesEveryChunkOfItOnce) {
  // A server that ignores ranges: each bundle is fetched once, whether its chunks are
  // asked for together, while its request is in flight, or after it came (from the
  // spill file, whose name is gone from its folder as soon as it is open, so that a
  // process killed meanwhile leaves nothing there).
  Testing::ScopedTemporaryFolder spill("vell-chunk-spill");
  PosixPatchFileSystem fileSystem;
  environment_.fileSystem = &fileSystem;
  environment_.spillFolder = spill.Path();
  environment_.window = std::make_shared<DownloadWindow>(0);
  server_.SendWholeFiles(true);
  server_.Hold(true);
  const std::vector<uint64_t> ids = release_.ChunkIds();
  const Release::Bundle& bundle = release_.release.bundles[0];
  ASSERT_GE(bundle.chunkIds.size(), 3u);
  const std::vector<uint64_t> first = {bundle.chunkIds[0]};
  const uint64_t afterwards = bundle.chunkIds[2];
  std::vector<uint64_t> rest;
  for (uint64_t id : ids) {
    if (id != first[0] && id != afterwards) rest.push_back(id);
  }
  auto downloader = Make();
  auto early = downloader->RequestDecodedChunks(release_.manifest.get(), first, 0);
  server_.AwaitRequests(1);
  auto later = downloader->RequestDecodedChunks(release_.manifest.get(), rest, 0);
  server_.AwaitRequests(release_.release.bundles.size());
  server_.AnswerHeld();
  for (auto* futures : {&early, &later}) {
    for (auto& future : *futures) {
      auto result = Await(future);
      EXPECT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
    }
  }
  server_.Hold(false);
  auto again = downloader->RequestDecodedChunks(release_.manifest.get(), {afterwards}, 0);
  auto result = Await(again[0]);
  ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
  EXPECT_TRUE(*result == release_.release.contents.at(afterwards));
  for (const Release::Bundle& each : release_.release.bundles) EXPECT_EQ(RequestsFor(each.id), 1u) << each.id;
  // The chunks that came beyond their request's ranges count as fetched once each, as
  // they reach a request for them: the first bundle's but the one its request asked for.
  std::multiset<uint64_t> beyond;
  uint64_t beyondBytes = 0;
  for (const auto& record : sink_.Records()) {
    const auto* event = record.Find("event");
    if (event == nullptr || event->text != "chunk_downloader.chunk_from_whole_bundle") continue;
    beyond.insert(std::stoull(record.Find("chunkId")->text, nullptr, 16));  // written in hexadecimal
    beyondBytes += record.Find("size")->AsUInt();
  }
  std::multiset<uint64_t> expected(bundle.chunkIds.begin() + 1, bundle.chunkIds.end());
  uint64_t expectedBytes = 0;
  for (uint64_t id : expected) expectedBytes += release_.release.chunks.at(id).compressedSize;
  EXPECT_EQ(beyond, expected);
  EXPECT_EQ(beyondBytes, expectedBytes);
  EXPECT_EQ(environment_.window->Used(), 0u) << "every byte held was let go";
  EXPECT_GT(environment_.window->Peak(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(spill.Path())) << "the spill file, open, has no name";
  downloader.reset();
  EXPECT_TRUE(std::filesystem::is_empty(spill.Path()));
}

// The spill file cannot be made: the warning reaches the logger after the spill lock is
// let go, so a logging target that waits for another whole-bundle answer to be spilled
// (on another thread) meanwhile does not wait forever. Every chunk asked for comes.
TEST_F(DecodingChunkDownloader, TheSpillFileWarningIsLoggedWithoutTheSpillLock) {
  Testing::ScopedTemporaryFolder folder("vell-chunk-spill");
  PosixPatchFileSystem fileSystem;
  ASSERT_NO_FATAL_FAILURE(SpillWhereNoFileCanBeMade(folder, fileSystem));
  server_.SendWholeFiles(true);
  server_.Hold(true);
  // The last chunk of two bundles: the others come first, unasked, and are to be spilled.
  const auto& bundles = release_.release.bundles;
  ASSERT_GE(bundles.size(), 2u);
  std::vector<uint64_t> last;
  for (size_t b = 0; b < 2; ++b) {
    ASSERT_GE(bundles[b].chunkIds.size(), 2u);
    last.push_back(bundles[b].chunkIds.back());
  }
  const auto url = [](const Release::Bundle& bundle) {
    return "http://cdn/bundles/" + Release::BundleFileName(bundle.id);
  };
  std::atomic<int> warnings{0};
  PatchLogger logger(
      [&](int32_t, StructuredLogging::FieldMap&, const std::string& message) {
        if (message.find("Error creating the spill file") == std::string::npos) return;
        ++warnings;
        Testing::WithinOrAbort(std::chrono::seconds(60), "another bundle's answer while the warning is logged",
                               [&] { server_.AnswerHeld(url(bundles[1])); });
      },
      2);
  auto made = ChunkDownloader::Create(&options_, logger, server_.Function(), "http://cdn/bundles", environment_);
  ASSERT_TRUE(made.Succeeded()) << made.GetFailure().GetMessage();
  auto futures = (*made)->RequestDecodedChunks(release_.manifest.get(), last, 0);
  server_.AwaitRequests(2);
  server_.AnswerHeld(url(bundles[0]));
  for (size_t i = 0; i < futures.size(); ++i) {
    auto result = Await(futures[i]);
    ASSERT_TRUE(result.Succeeded()) << i << ": " << result.GetFailure().GetMessage();
    EXPECT_TRUE(*result == release_.release.contents.at(last[i])) << i;
  }
  EXPECT_EQ(warnings.load(), 1);
}

// The rest of an answer may reach its sink from another thread while a chunk of it is
// handed on (the parts of a split request share one sink): neither the continuation of a
// chunk nor a logging target that waits for that meanwhile waits forever. The chunks
// are decoded on the thread that received them, so the continuation runs inside Take.
TEST_F(DecodingChunkDownloader, WhatAChunkHandsOnMayWaitForTheRestOfItsAnswer) {
  struct Case {
    const char* name;
    // The first chunk comes unasked with a whole-file answer, and its spill file cannot
    // be made: the warning waits instead of a continuation.
    bool wholeFile;
  };
  const Release::Bundle& bundle = release_.release.bundles[0];
  ASSERT_GE(bundle.chunkIds.size(), 2u);
  const Release::Chunk& first = release_.release.chunks.at(bundle.chunkIds[0]);
  const Release::Chunk& second = release_.release.chunks.at(bundle.chunkIds[1]);
  for (const Case& c : {Case{"a continuation", false}, Case{"the spill warning", true}}) {
    SCOPED_TRACE(c.name);
    Testing::ScopedTemporaryFolder folder("vell-chunk-spill");
    PosixPatchFileSystem fileSystem;
    ASSERT_NO_FATAL_FAILURE(SpillWhereNoFileCanBeMade(folder, fileSystem));
    options_.maxWaitingBytes = 0;
    FakeBundleServer server;
    server.Hold(true);
    std::shared_ptr<PatchDownloader::RangeSink> sink;
    const auto deliver = [&](const Release::Chunk& chunk) {
      sink->Take(chunk.offset, reinterpret_cast<const uint8_t*>(bundle.file.data()) + chunk.offset,
                 chunk.compressedSize);
    };
    const auto secondFromAnotherThread = [&] {
      Testing::WithinOrAbort(std::chrono::seconds(60), "the rest of the answer while a chunk of it is handed on",
                             [&] { deliver(second); });
    };
    std::atomic<int> warnings{0};
    PatchLogger logger(
        [&](int32_t, StructuredLogging::FieldMap&, const std::string& message) {
          if (message.find("Error creating the spill file") == std::string::npos) return;
          ++warnings;
          secondFromAnotherThread();
        },
        2);
    auto made = ChunkDownloader::Create(&options_, logger, server.Function(), "http://cdn/bundles", environment_);
    ASSERT_TRUE(made.Succeeded()) << made.GetFailure().GetMessage();
    std::vector<uint64_t> asked = {second.id};
    if (!c.wholeFile) asked.insert(asked.begin(), first.id);
    auto futures = (*made)->RequestDecodedChunks(release_.manifest.get(), asked, 0);
    MaybeType<Failure, std::string> firstResult = Failure("not delivered");
    CompletionFuture handedOn;
    if (!c.wholeFile) {
      handedOn = futures[0].Then([&](MaybeType<Failure, std::string> result) {
        firstResult = std::move(result);
        secondFromAnotherThread();
      });
    }
    server.AwaitRequests(1);
    ASSERT_EQ(server.Requests().size(), 1u);
    FakeBundleServer::Request request = server.Requests()[0];
    sink = request.sink;
    if (c.wholeFile) sink->BeginWholeFile();
    deliver(first);
    RangeData answered;
    answered.wholeFile = c.wholeFile;
    request.promise.SetValue(std::move(answered));
    if (c.wholeFile) {
      EXPECT_EQ(warnings.load(), 1);
    } else {
      ASSERT_EQ(handedOn.WaitFor(10), kWaitReady);
      ASSERT_TRUE(firstResult.Succeeded()) << firstResult.GetFailure().GetMessage();
      EXPECT_TRUE(*firstResult == release_.release.contents.at(first.id));
    }
    auto result = Await(futures.back());
    ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
    EXPECT_TRUE(*result == release_.release.contents.at(second.id));
  }
}

TEST_F(DecodingChunkDownloader, AFailedRangeDownloadFailsAllItsChunksWithoutRetry) {
  const std::vector<uint64_t> ids = release_.ChunkIds();
  const uint64_t firstBundle = release_.release.bundles[0].id;
  server_.Put("http://cdn/bundles/" + Release::BundleFileName(firstBundle), "");  // 404
  auto downloader = Make();
  auto futures = downloader->RequestDecodedChunks(release_.manifest.get(), ids, 0);
  for (size_t i = 0; i < ids.size(); ++i) {
    auto result = Await(futures[i]);
    if (release_.release.chunks.at(ids[i]).bundleId == firstBundle) {
      ASSERT_TRUE(result.Failed());
      EXPECT_STREQ(result.GetFailure().GetMessage(), "HTTP request failed with response code 404");
      EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::DownloaderServerError);
    } else {
      EXPECT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
    }
  }
  EXPECT_EQ(RequestsFor(firstBundle), 1u);
  bool logged = false;
  for (const auto& record : sink_.Records()) {
    logged |= record.level == 2 && record.message.find("-range download for 4 chunks from bundle 0000000000000001 failed: "
                                                       "HTTP request failed") != std::string::npos;
  }
  EXPECT_TRUE(logged) << ::testing::PrintToString(sink_.Messages());
}

// A stop fails the chunks not delivered and those still queued before it waits for the
// decoding under way: that decoding may be a chunk's continuation waiting for one of them.
TEST_F(DecodingChunkDownloader, AStopEndsAContinuationThatWaitsForAChunkNotYetDelivered) {
  const uint64_t first = release_.release.bundles[0].chunkIds[0];
  const uint64_t other = release_.release.bundles[1].chunkIds[0];
  options_.maxOutstandingBytes = 1;  // one request at a time: the other chunk waits its turn
  server_.Hold(true);
  auto downloader = Make();
  auto futures = downloader->RequestDecodedChunks(release_.manifest.get(), {first, other}, 0);
  ResultFuture<std::string> otherFuture = futures[1];
  Promise<bool> waiting = Promise<bool>::MakeState();
  ResultFuture<bool> waitingFuture = waiting.GetFuture();
  MaybeType<Failure, std::string> firstResult = Failure("not delivered");
  MaybeType<Failure, std::string> otherResult = Failure("not delivered");
  CompletionFuture continued = futures[0].Then([&](MaybeType<Failure, std::string> result) {
    firstResult = std::move(result);
    waiting.SetValue(true);
    otherResult = Await(otherFuture);
  });
  server_.AwaitRequests(1);
  server_.AnswerHeld();
  ASSERT_EQ(waitingFuture.WaitFor(30), kWaitReady);
  Testing::WithinOrAbort(std::chrono::seconds(60), "a stop while a continuation waits for another chunk",
                         [&] { downloader->Stop(); });
  ASSERT_EQ(continued.WaitFor(10), kWaitReady);
  ASSERT_TRUE(firstResult.Succeeded()) << firstResult.GetFailure().GetMessage();
  ASSERT_TRUE(otherResult.Failed());
  EXPECT_EQ(otherResult.GetFailure().GetCode(), PatchErrors::Cancelled);
  server_.AnswerHeld();  // an answer after the stop goes nowhere
}

TEST_F(DecodingChunkDownloader, InFlightLimitHoldsBackRequestsAndStopCancelsEverything) {
  const std::vector<uint64_t> ids = release_.ChunkIds();
  options_.maxOutstandingBytes = 1;  // one request at a time
  server_.Hold(true);
  auto downloader = Make();
  auto futures = downloader->RequestDecodedChunks(release_.manifest.get(), ids, 0);
  server_.AwaitRequests(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // more than one pass of the loop
  EXPECT_EQ(server_.Requests().size(), 1u);

  downloader->Stop();
  downloader->Stop();  // harmless
  for (auto& future : futures) {
    auto result = Await(future);
    ASSERT_TRUE(result.Failed());
    EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::Cancelled);
  }
  auto late = downloader->RequestDecodedChunks(release_.manifest.get(), {ids[0]}, 0);
  EXPECT_EQ(Await(late[0]).GetFailure().GetCode(), PatchErrors::Cancelled);
  server_.AnswerHeld();  // an answer after the stop goes nowhere
}

}  // namespace
}  // namespace Vell
