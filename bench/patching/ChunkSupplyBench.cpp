// Chunk supply in one run: 20,000 chunks of about 64 KiB (zstd level 3, about half
// their size compressed) in 100 bundles, served by nginx on 127.0.0.1 and held in a seed
// folder; every other chunk of every bundle is asked for (10,000 chunks, about 625 MiB).
//   - Network: the ChunkDownloader behind a Downloader of 8 connections fetches,
//     decompresses and verifies them. The floor is the slower of two peers measured in
//     the same turn: curl fetching exactly the range requests the ChunkDownloader made
//     (recorded in a warm-up round; `curl --parallel --parallel-max 8`, bodies to
//     /dev/null), and one core decompressing and hashing the same chunks from memory,
//     since the ChunkDownloader decodes on its one thread. Target: at least 0.8 of the
//     floor's throughput.
//   - Seeded: a SeedDownloader reads the same chunks from the seed folder (page cache),
//     asked for 64 at a time as the plan executor asks slice by slice, with 1, 2, 4 and
//     8 "ChunkDecompress" workers. Target: 4 workers at least 3 times as fast as 1.
// Results are dropped as they arrive (a continuation counts them), as curl writes to
// /dev/null. Turns follow bench/support/Comparison.h, timed in elapsed time.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench/support/Comparison.h"
#include "patching/download/ChunkDownloader.h"
#include "patching/download/SeedDownloader.h"
#include "patching/formats/Bundle.h"
#include "patching/formats/ChunkId.h"
#include "base/PosixPatchFileSystem.h"
#include "patching/formats/ReleaseManifest.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ReleaseWriter.h"
#include "tests/support/TemporaryFolder.h"

namespace {

using Vell::ChunkDownloader;
using Vell::Failure;
using Vell::MaybeType;
using Vell::PatchDownloader::ByteRange;
using Vell::PatchDownloader::Downloader;
using Vell::PatchDownloader::RangeBuffers;
using Vell::Testing::NginxServer;
using Clock = std::chrono::steady_clock;

constexpr int kBundles = 100;
constexpr int kChunksPerBundle = 200;
constexpr uint32_t kChunkSize = 64 * 1024;
constexpr uint8_t kChunkingVersion = 3;
constexpr int kConnections = 8;
constexpr size_t kSliceChunks = 64;  // about 4 MiB of content per seeded request

NginxServer* server = nullptr;
std::unique_ptr<Vell::ReleaseManifest> manifest;
std::vector<uint64_t> wanted;                 // every other chunk of every bundle
std::vector<std::string> wantedCompressed;    // their bytes, for the decoding floor
std::vector<uint32_t> wantedSizes;            // their uncompressed sizes
uint64_t wantedBytes = 0;                     // uncompressed
std::string seedFolder;
std::vector<std::pair<std::string, std::vector<ByteRange>>> recordedRequests;

// Counts completed chunks; Wait returns once `expected` are in. Only the last one wakes
// the waiter, so that counting costs the completing threads no wake-ups.
struct Tally {
  explicit Tally(size_t count) : expected(count) {}

  std::mutex mutex;
  std::condition_variable done;
  const size_t expected;
  size_t finished = 0;
  size_t failed = 0;

  void Add(bool ok) {
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++finished;
      failed += !ok;
      last = finished == expected;
    }
    if (last) done.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return finished >= expected; });
  }
};

void Count(std::vector<Vell::ResultFuture<std::string>>& futures, Tally& tally) {
  for (auto& future : futures) {
    future.Then([&tally](MaybeType<Failure, std::string> chunk) { tally.Add(chunk.Succeeded()); });
  }
}

// Chunk content: random 8-byte words alternating with zero words, so that zstd halves it.
std::string ChunkContent(std::mt19937_64& generator, uint32_t size) {
  std::string content(size, '\0');
  for (size_t i = 0; i + 8 <= content.size(); i += 16) {
    const uint64_t value = generator();
    std::memcpy(&content[i], &value, 8);
  }
  return content;
}

bool BuildRelease() {
  Vell::Testing::ManifestTables tables;
  tables.directories.push_back({0, 0, ""});
  tables.chunkingParameterSets.push_back({0, kChunkingVersion, kChunkSize / 2, kChunkSize, kChunkSize * 2});
  std::mt19937_64 generator(7);
  std::uniform_int_distribution<uint32_t> sizes(kChunkSize - 4096, kChunkSize + 4096);
  Vell::Testing::ManifestTables::File file;
  file.id = 1;
  file.name = "all.bin";
  for (int b = 0; b < kBundles; ++b) {
    Vell::Testing::ManifestTables::Bundle bundle;
    bundle.id = 0x1000 + b;
    std::string bytes;
    std::vector<Vell::Bundle::ChunkEntry> entries;
    for (int c = 0; c < kChunksPerBundle; ++c) {
      const std::string content = ChunkContent(generator, sizes(generator));
      const uint64_t id = Vell::ComputeChunkId(content.data(), static_cast<uint32_t>(content.size()), kChunkingVersion);
      std::string compressed(ZSTD_compressBound(content.size()), '\0');
      compressed.resize(ZSTD_compress(compressed.data(), compressed.size(), content.data(), content.size(), 3));
      bundle.chunks.push_back({id, static_cast<uint32_t>(compressed.size()), static_cast<uint32_t>(content.size())});
      file.chunkIds.push_back(id);
      file.size += content.size();
      if (c % 2 == 0) {
        wanted.push_back(id);
        wantedCompressed.push_back(compressed);
        wantedSizes.push_back(static_cast<uint32_t>(content.size()));
        wantedBytes += content.size();
      }
      bytes += compressed;
      entries.push_back({id, static_cast<uint32_t>(content.size()), static_cast<uint32_t>(compressed.size())});
    }
    bytes += Vell::Bundle::EncodeTrailer(bundle.id, entries);
    const std::string name = Vell::Bundle::FileName(bundle.id);
    server->WriteFile("bundles/" + name, bytes);
    std::ofstream(seedFolder + "/" + name, std::ios::binary) << bytes;
    tables.bundles.push_back(std::move(bundle));
  }
  tables.files.push_back(file);
  const std::string body = Vell::Testing::WriteManifestBody(tables);
  const std::string image = Vell::Testing::EncodeManifestFile(body);
  Vell::ReleaseManifest::Options options;
  options.allowUnsignedManifests = true;
  auto parsed = Vell::ReleaseManifest::ParseData(options, image.data(), image.size());
  if (parsed.Failed()) {
    std::fprintf(stderr, "manifest: %s\n", parsed.GetFailure().GetMessage());
    return false;
  }
  manifest = parsed.TakeValue();
  return true;
}

std::unique_ptr<Downloader> MakeDownloader() {
  Vell::PatchDownloader::Options options;
  options.connectionCount = kConnections;
  options.maxRetries = 0;
  auto made = Downloader::Create(
      options, Vell::PatchLogger(),
      Vell::PatchDownloader::MakeSharedClientFactory(nullptr),
      [](const std::string&, uint32_t, const Vell::PatchDownloader::ServerUse&, const Vell::CancellationToken*)
          -> MaybeType<Failure, std::string> { return std::string("127.0.0.1"); });
  return made.Succeeded() ? made.TakeValue() : nullptr;
}

// One network round; `record` keeps the range requests made, for curl.
double FetchOnce(bool record) {
  auto downloader = MakeDownloader();
  ChunkDownloader::Options options;
  std::mutex recordMutex;
  ChunkDownloader::DownloadRangesFunction ranges = ChunkDownloader::BindDownloadRanges(*downloader, nullptr);
  if (record) {
    ranges = [&, inner = ranges](const std::string& url, const std::vector<ByteRange>& list,
                                 std::shared_ptr<Vell::PatchDownloader::RangeSink> sink, uint64_t whole) {
      {
        std::lock_guard<std::mutex> lock(recordMutex);
        recordedRequests.push_back({url, list});
      }
      return inner(url, list, std::move(sink), whole);
    };
  }
  auto chunks = ChunkDownloader::Create(&options, Vell::PatchLogger(), ranges, server->HttpUrl("/bundles"));
  if (chunks.Failed()) return -1;
  Tally tally(wanted.size());
  const auto start = Clock::now();
  auto futures = (*chunks)->RequestDecodedChunks(manifest.get(), wanted, 0);
  Count(futures, tally);
  tally.Wait();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return tally.failed == 0 ? seconds : -1;
}

// curl on the recorded range requests; its elapsed seconds, or -1.
double CurlOnce() {
  const std::string config = server->ScratchFolder() + "/ranges.cfg";
  {
    std::ofstream out(config);
    for (size_t i = 0; i < recordedRequests.size(); ++i) {
      if (i > 0) out << "next\n";
      std::string text;
      for (const ByteRange& range : recordedRequests[i].second) {
        if (!text.empty()) text += ',';
        text += std::to_string(range.offset) + "-" + std::to_string(range.offset + range.size - 1);
      }
      out << "url = \"" << recordedRequests[i].first << "\"\nrange = \"" << text << "\"\noutput = \"/dev/null\"\n";
    }
  }
  const auto start = Clock::now();
  const int64_t status = Vell::Testing::RunProgram(
      {"curl", "-s", "-f", "--parallel", "--parallel-max", std::to_string(kConnections), "-K", config}, 600000);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return status == 0 ? seconds : -1;
}

// One core decompressing and hashing the wanted chunks from memory; seconds, or -1.
double DecodeOnce() {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  const auto start = Clock::now();
  size_t bad = 0;
  for (size_t i = 0; i < wanted.size(); ++i) {
    std::string out(wantedSizes[i], '\0');
    const size_t made =
        ZSTD_decompressDCtx(context, out.data(), out.size(), wantedCompressed[i].data(), wantedCompressed[i].size());
    bad += ZSTD_isError(made) || Vell::ComputeChunkId(out.data(), wantedSizes[i], kChunkingVersion) != wanted[i];
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ZSTD_freeDCtx(context);
  return bad == 0 ? seconds : -1;
}

// Seeded reads with `workers` decompression workers, slice by slice as the plan
// executor asks; false when a chunk failed. The seed downloader's set-up and its folder
// index are left out of the turn.
bool SeededOnce(VellBench::Turn& turn, int workers) {
  turn.Pause();
  Vell::PosixPatchFileSystem fileSystem;
  Vell::SeedDownloader::Options options;
  options.decompressThreads = {static_cast<uint8_t>(workers), 8};
  auto seed = Vell::SeedDownloader::Create(
      options, Vell::PatchLogger(), &fileSystem, seedFolder,
      [](const Vell::ReleaseManifest*, const std::vector<uint64_t>& ids, uint8_t) {
        std::vector<Vell::ResultFuture<std::string>> failed;
        for (size_t i = 0; i < ids.size(); ++i) {
          auto promise = Vell::Promise<std::string>::MakeState();
          promise.SetFailure(Failure("not seeded"));
          failed.push_back(promise.GetFuture());
        }
        return failed;
      },
      nullptr);
  if (seed.Failed()) return false;
  (*seed)->DownloadChunks(manifest.get(), {}, 0);  // builds the folder index
  Tally tally(wanted.size());
  turn.Resume();
  for (size_t first = 0; first < wanted.size(); first += kSliceChunks) {
    const size_t end = std::min(wanted.size(), first + kSliceChunks);
    auto futures = (*seed)->DownloadChunks(manifest.get(), {wanted.begin() + first, wanted.begin() + end}, 0);
    Count(futures, tally);
  }
  tally.Wait();
  turn.Pause();
  seed.TakeValue().reset();
  turn.Resume();
  return tally.failed == 0;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void Network(benchmark::State& state) {
  std::vector<double> curlSeconds, decodeSeconds;
  for (auto _ : state) {
    VellBench::Comparison comparison(
        state, "10,000 of 20,000 chunks of 64 KiB in 100 bundles on nginx, fetched, decompressed and verified",
        VellBench::Clock::kWall);
    comparison.CallsPerTurn(1)
        .Ours("ChunkDownloader",
              [&](VellBench::Turn&) {
                if (FetchOnce(false) < 0) state.SkipWithError("chunks failed");
              })
        .Peer("floor: slower of curl --parallel and one core decoding",
              [&](VellBench::Turn& turn) {
                const double curl = CurlOnce();
                const double decode = DecodeOnce();
                if (curl < 0 || decode < 0) state.SkipWithError("a peer failed");
                curlSeconds.push_back(curl);
                decodeSeconds.push_back(decode);
                turn.Took(std::max(curl, decode));
              })
        .SpeedAtLeast("ChunkDownloader", "floor: slower of curl --parallel and one core decoding", 0.8)
        .Run();
  }
  const double mib = static_cast<double>(wantedBytes) / (1 << 20);
  VellBench::Figure("Chunk supply floor", "curl --parallel on the same ranges, MiB/s", mib / Median(curlSeconds),
                    "shown", true);
  VellBench::Figure("Chunk supply floor", "one core decompressing and hashing, MiB/s", mib / Median(decodeSeconds),
                    "shown", true);
}

void Seeded(benchmark::State& state) {
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "10,000 seeded chunks of 64 KiB read, decompressed and verified",
                                     VellBench::Clock::kWall);
    comparison.CallsPerTurn(1);
    for (int workers : {1, 2, 4, 8}) {
      comparison.Ours(std::to_string(workers) + (workers == 1 ? " worker" : " workers"),
                      [&state, workers](VellBench::Turn& turn) {
                        if (!SeededOnce(turn, workers)) state.SkipWithError("seeded chunks failed");
                      });
    }
    comparison.Speed("2 workers", "1 worker")
        .SpeedAtLeast("4 workers", "1 worker", 3)
        .Speed("8 workers", "1 worker")
        .Run();
  }
}

VELL_COMPARISON(Network, benchmark::kMillisecond);
VELL_COMPARISON(Seeded, benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  auto started = NginxServer::Start();
  if (started.Failed()) {
    std::fprintf(stderr, "nginx: %s\n", started.GetFailure().GetMessage());
    return 1;
  }
  std::unique_ptr<NginxServer> nginx = started.TakeValue();
  server = nginx.get();
  Vell::Testing::ScopedTemporaryFolder seeds("vell-bench-seeds");
  seedFolder = seeds.Path();
  if (!BuildRelease()) return 1;
  // The warm-up round records the requests that curl repeats.
  if (FetchOnce(true) < 0) {
    std::fprintf(stderr, "warm-up round failed\n");
    return 1;
  }

  // nginx and curl are processes of their own and the chunk supply runs threads: nothing
  // is held to one core.
  VellBench::Start(argc, argv, {.pinToOneCore = false});
  benchmark::RunSpecifiedBenchmarks();
  VellBench::Finish();
  server = nullptr;
  nginx.reset();
  return 0;
}
