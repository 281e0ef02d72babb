// Whole patch runs (PatchEngine::Start) against casync, both served by one nginx on
// 127.0.0.1, on the tree of bench/patching/BenchTrees.h (2 GiB by default).
//
// Update. Release a is the tree; release b rewrites the middle half of every fifth file,
// a tenth of the content. Both are made by the release writer (fixed 64 KiB chunks, zstd
// level 3, 64 chunks a bundle, signed) and served with their bundles; casync's store is
// made from the same two trees with `casync make --chunk-size=65536` and served by the
// same nginx.
//   - Ours, a call: an install of release a with its database (copied back from a pristine
//     copy, paused out of the timed span) is updated to release b by a patch run with its
//     default options.
//   - casync, a call: `casync extract` of release b's index from the HTTP store with the
//     old tree as seed, into a new folder.
//   - The floor, a call: the largest of three, each timed alone: curl fetching the
//     changed chunks' compressed bytes (in 8 files, `--parallel-max 8`, to /dev/null),
//     writing the changed bytes into the changed files, and decompressing and hashing the
//     changed chunks over every core.
// Targets: at most 0.5 of casync's time and 1.2 of the floor's. Bytes fetched: what nginx
// sent for release b's bundles during one run of ours (its access log), against the
// changed chunks' compressed size: at most 1.1. Peak memory, reported for both: ours the
// growth of this process's peak resident set during one run (the peak is reset first),
// casync's the peak resident set of its process (read every 10 ms).
//
// Repair. A full repair (verify and rechunk every file, then nothing more) of the updated
// install, against `casync make` of the same tree into a new store; at least 3 times
// casync's speed. The cores the machine has are reported with it.
//
// Everything is timed in elapsed time, one call a turn, 3 rounds unless VELL_BENCH_ROUNDS
// says otherwise.
#include <benchmark/benchmark.h>
#include <openssl/x509.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/Memory.h"
#include "base/platform/Environment.h"
#include "base/platform/HardwareThreads.h"
#include "bench/patching/BenchTrees.h"
#include "bench/support/Comparison.h"
#include "patching/engine/PatchEngine.h"
#include "patching/formats/ChunkId.h"
#include "patching/formats/PosixPatchFileSystem.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ReleaseWriter.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestCertificates.h"

namespace {

using Vell::Testing::Release;
using Vell::Testing::ReleaseWriter;
using VellBench::kMiB;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kChunkSize = 64 * 1024;
constexpr uint8_t kChunkingVersion = 3;
constexpr int kCurlFiles = 8;
constexpr uint64_t kTimeoutMs = 3600000;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A field of /proc/<pid>/status in bytes; 0 when it cannot be read.
uint64_t StatusBytesOf(const std::string& pid, const char* field) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10) * 1024;
  }
  return 0;
}

uint64_t StatusBytes(const char* field) { return StatusBytesOf("self", field); }

// Runs a program to its end; its exit status (-1: it could not start or did not end in
// time), and in `peakBytes` its peak resident set, read every 10 ms while it runs.
int64_t RunWatched(const std::vector<std::string>& arguments, uint64_t& peakBytes) {
  Vell::Testing::ChildProcess child;
  if (child.Start(arguments) != 0) return -1;
  const std::string pid = std::to_string(child.ProcessId());
  std::atomic<bool> ended{false};
  std::atomic<uint64_t> peak{0};
  std::thread sampler([&] {
    while (!ended) {
      peak = std::max(peak.load(), StatusBytesOf(pid, "VmHWM:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const bool finished = child.WaitFor(kTimeoutMs);
  ended = true;
  sampler.join();
  peakBytes = peak;
  return finished ? child.ExitStatus() : -1;
}

struct ChangedRegion {
  std::string path;
  uint64_t offset = 0;
  std::string bytes;
};

struct Fixture {
  Vell::Testing::ScopedTemporaryFolder folder{"vell-patch-run-bench"};
  std::unique_ptr<Vell::Testing::NginxServer> server;
  Vell::Testing::EvpPkeyPtr key;
  Vell::PosixPatchFileSystem fileSystem;
  uint64_t treeBytes = 0;
  std::string oldTree = folder.Path("old");
  std::string newTree = folder.Path("new");
  std::string pristine = folder.Path("pristine");  // release a installed, and its database
  std::string install = folder.Path("install");
  std::string database = folder.Path("install.db");
  std::string extracted = folder.Path("extracted");
  std::string madeStore = folder.Path("made-store");
  std::string floorTree = folder.Path("floor");
  std::string newIndex = folder.Path("new.caidx");
  std::string accessLog = folder.Path("access.log");
  std::string urlA;
  std::string urlB;
  std::vector<std::string> changedCompressed;
  std::vector<uint32_t> changedSizes;
  std::vector<uint64_t> changedIds;
  uint64_t changedCompressedBytes = 0;
  std::vector<ChangedRegion> regions;

  bool Make() {
    treeBytes = VellBench::TreeBytes();
    Vell::Testing::NginxServer::Options serverOptions;
    serverOptions.serverDirectives = "access_log " + accessLog + ";";
    auto started = Vell::Testing::NginxServer::Start(serverOptions);
    if (started.Failed()) return Fail(std::string("nginx: ") + started.GetFailure().GetMessage());
    server = started.TakeValue();
    key = Vell::Testing::GenerateKey(Vell::Testing::KeyKind::kRsa2048);
    const std::string root = server->DocumentRoot();

    // Release a from the old tree.
    std::unordered_set<uint64_t> oldChunks;
    {
      ReleaseWriter writer(WriterOptions());
      uint64_t state = 42;
      uint32_t number = 0;
      for (uint64_t offset = 0; offset < treeBytes; offset += VellBench::kTreeFileSize, ++number) {
        std::string content = VellBench::TreeContent(std::min(VellBench::kTreeFileSize, treeBytes - offset), state);
        if (!WriteToTree(oldTree, number, content)) return Fail("cannot write the old tree");
        writer.AddFile(VellBench::TreeFilePath(number), std::move(content));
      }
      const Release release = Build(writer);
      for (const auto& [id, chunk] : release.chunks) oldChunks.insert(id);
      if (!Publish(root + "/a", release, urlA, "/a")) return Fail("cannot publish release a");
    }
    // Release b: the middle half of every fifth file rewritten.
    {
      ReleaseWriter writer(WriterOptions());
      uint64_t state = 42;
      uint64_t changeState = 7;
      uint32_t number = 0;
      for (uint64_t offset = 0; offset < treeBytes; offset += VellBench::kTreeFileSize, ++number) {
        std::string content = VellBench::TreeContent(std::min(VellBench::kTreeFileSize, treeBytes - offset), state);
        if (number % 5 == 0) {
          ChangedRegion region{VellBench::TreeFilePath(number), content.size() / 4, {}};
          region.bytes = VellBench::TreeContent(content.size() / 2, changeState);
          content.replace(region.offset, region.bytes.size(), region.bytes);
          regions.push_back(std::move(region));
        }
        if (!WriteToTree(newTree, number, content)) return Fail("cannot write the new tree");
        writer.AddFile(VellBench::TreeFilePath(number), std::move(content));
      }
      const Release release = Build(writer);
      if (!Publish(root + "/b", release, urlB, "/b")) return Fail("cannot publish release b");
      // The changed chunks, compressed as the bundles hold them, for the floor.
      std::vector<std::string> parts(kCurlFiles);
      for (const auto& [id, chunk] : release.chunks) {
        if (oldChunks.count(id) != 0) continue;
        const Release::Bundle* bundle = nullptr;
        for (const Release::Bundle& candidate : release.bundles) {
          if (candidate.id == chunk.bundleId) bundle = &candidate;
        }
        if (bundle == nullptr) return Fail("a chunk without its bundle");
        changedIds.push_back(id);
        changedSizes.push_back(chunk.uncompressedSize);
        changedCompressed.push_back(bundle->file.substr(chunk.offset, chunk.compressedSize));
        changedCompressedBytes += chunk.compressedSize;
        parts[changedIds.size() % kCurlFiles] += changedCompressed.back();
      }
      for (int i = 0; i < kCurlFiles; ++i) server->WriteFile("changed/part" + std::to_string(i), parts[i]);
    }

    // casync's store of both trees, served by the same nginx.
    const std::string store = root + "/store";
    for (const auto& [tree, index] : {std::pair{oldTree, folder.Path("old.caidx")}, std::pair{newTree, newIndex}}) {
      if (Vell::Testing::RunProgram({"casync", "make", "--store=" + store, "--chunk-size=65536", index, tree},
                                    kTimeoutMs) != 0) {
        return Fail("casync make failed (scripts/deps.sh bench installs casync)");
      }
    }
    // Release a installed once by ourselves; each turn starts from a copy of it.
    if (fileSystem.CreateDirectories(pristine).Failed()) return Fail("cannot make " + pristine);
    Vell::PatchEngine::Request request = Request(urlA, pristine + "/install", pristine + "/install.db");
    auto installed = Vell::PatchEngine::Start(Options(), Vell::PatchLogger(), &fileSystem, {}, request, nullptr);
    if (installed.Failed()) {
      return Fail(std::string("installing release a failed: ") + installed.GetFailure().GetMessage());
    }
    return Vell::Testing::RunProgram({"cp", "-a", oldTree, floorTree}, kTimeoutMs) == 0;
  }

  static ReleaseWriter::Options WriterOptions() {
    ReleaseWriter::Options options;
    options.chunkSize = kChunkSize;
    options.maxChunksPerBundle = 64;
    options.chunkingVersion = kChunkingVersion;
    return options;
  }

  Release Build(const ReleaseWriter& writer) const {
    Vell::Testing::ManifestFileOptions framing;
    framing.signingKey = key.get();
    return writer.Build(framing);
  }

  bool WriteToTree(const std::string& tree, uint32_t number, const std::string& content) {
    return fileSystem.CreateDirectories(tree + "/folder" + std::to_string(number % VellBench::kTreeFolders))
               .Succeeded() &&
           VellBench::WriteTreeFile(fileSystem, tree + "/" + VellBench::TreeFilePath(number), content);
  }

  bool Publish(const std::string& folder, const Release& release, std::string& url, const std::string& urlPath) {
    if (fileSystem.CreateDirectories(folder + "/bundles").Failed() ||
        fileSystem.CreateDirectories(folder + "/manifests").Failed()) {
      return false;
    }
    for (const Release::Bundle& bundle : release.bundles) {
      if (!VellBench::WriteTreeFile(fileSystem, folder + "/bundles/" + Release::BundleFileName(bundle.id), bundle.file)) {
        return false;
      }
    }
    char name[40];
    std::snprintf(name, sizeof name, "/manifests/%016llX.manifest", static_cast<unsigned long long>(release.releaseId));
    url = server->HttpUrl(urlPath + name);
    return VellBench::WriteTreeFile(fileSystem, folder + name, release.manifestFile);
  }

  Vell::PatchEngine::Options Options() const {
    Vell::PatchEngine::Options options;
    options.manifest.publicKey = key.get();
    return options;
  }

  static Vell::PatchEngine::Request Request(const std::string& url, const std::string& installPath,
                                            const std::string& databasePath) {
    Vell::PatchEngine::Request request;
    request.manifestUrl = url;
    request.installPath = installPath;
    request.databasePath = databasePath;
    return request;
  }

  static bool Fail(const std::string& message) {
    std::fprintf(stderr, "patch run bench: %s\n", message.c_str());
    return false;
  }
};

Fixture* fixture = nullptr;

// Our update of a copy of the pristine install; the restore is paused out of `turn`.
bool UpdateOnce(VellBench::Turn* turn) {
  if (turn != nullptr) turn->Pause();
  VellBench::RemoveTree(fixture->install);
  const bool restored =
      Vell::Testing::RunProgram({"cp", "-a", fixture->pristine + "/install", fixture->install}, kTimeoutMs) == 0 &&
      Vell::Testing::RunProgram({"cp", fixture->pristine + "/install.db", fixture->database}, kTimeoutMs) == 0;
  if (turn != nullptr) turn->Resume();
  if (!restored) return Fixture::Fail("cannot restore the install of release a");
  auto updated = Vell::PatchEngine::Start(fixture->Options(), Vell::PatchLogger(), &fixture->fileSystem, {},
                                          Fixture::Request(fixture->urlB, fixture->install, fixture->database),
                                          nullptr);
  if (updated.Failed()) return Fixture::Fail(std::string("update: ") + updated.GetFailure().GetMessage());
  return true;
}

double CurlOnce() {
  std::vector<std::string> command = {"curl", "-s", "-f", "--parallel", "--parallel-max", std::to_string(kCurlFiles)};
  for (int i = 0; i < kCurlFiles; ++i) {
    command.insert(command.end(), {"-o", "/dev/null", fixture->server->HttpUrl("/changed/part" + std::to_string(i))});
  }
  const auto start = Clock::now();
  const int64_t status = Vell::Testing::RunProgram(command, kTimeoutMs);
  return status == 0 ? Since(start) : -1;
}

double WriteOnce() {
  const auto start = Clock::now();
  for (const ChangedRegion& region : fixture->regions) {
    if (!VellBench::WriteTreeFile(fixture->fileSystem, fixture->floorTree + "/" + region.path, region.bytes,
                                  region.offset)) {
      return -1;
    }
  }
  return Since(start);
}

double DecodeOnce() {
  const uint32_t cores = std::max<uint32_t>(1, Vell::Platform::GetHardwareThreadCount());
  std::atomic<size_t> next{0};
  std::atomic<size_t> bad{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < cores; ++t) {
    threads.emplace_back([&] {
      ZSTD_DCtx* context = ZSTD_createDCtx();
      std::string out;
      for (size_t i = next++; i < fixture->changedIds.size(); i = next++) {
        out.resize(fixture->changedSizes[i]);
        const std::string& in = fixture->changedCompressed[i];
        const size_t made = ZSTD_decompressDCtx(context, out.data(), out.size(), in.data(), in.size());
        if (ZSTD_isError(made) ||
            Vell::ComputeChunkId(out.data(), fixture->changedSizes[i], kChunkingVersion) != fixture->changedIds[i]) {
          ++bad;
        }
      }
      ZSTD_freeDCtx(context);
    });
  }
  for (std::thread& thread : threads) thread.join();
  return bad == 0 ? Since(start) : -1;
}

// The body bytes nginx sent for release b's bundles, from its access log (combined format).
uint64_t BundleBytesSent() {
  std::ifstream in(fixture->accessLog);
  std::string line;
  uint64_t total = 0;
  while (std::getline(in, line)) {
    if (line.find(" /b/bundles/") == std::string::npos) continue;
    // ... "GET /b/bundles/X HTTP/1.1" 206 12345 "-" "agent"
    const size_t request = line.find("\" ");
    if (request == std::string::npos) continue;
    std::istringstream fields(line.substr(request + 2));
    int status = 0;
    uint64_t bytes = 0;
    if (fields >> status >> bytes) total += bytes;
  }
  return total;
}

void Update(benchmark::State& state) {
  const std::string title = "update of a " + std::to_string(fixture->treeBytes / kMiB) +
                            " MiB release, a tenth changed, from nginx";
  // One run alone first: bytes fetched and the peak resident set.
  std::ofstream(fixture->accessLog, std::ios::trunc).close();
  std::ofstream("/proc/self/clear_refs") << "5";
  const uint64_t residentBefore = StatusBytes("VmRSS:");
  if (!UpdateOnce(nullptr)) {
    state.SkipWithError("the update failed");
    return;
  }
  const uint64_t ourPeak = StatusBytes("VmHWM:") - std::min(residentBefore, StatusBytes("VmHWM:"));
  const uint64_t fetched = BundleBytesSent();

  std::vector<double> curlSeconds, writeSeconds, decodeSeconds;
  uint64_t casyncPeak = 0;
  for (auto _ : state) {
    VellBench::Comparison comparison(state, title, VellBench::Clock::kWall);
    comparison.CallsPerTurn(1)
        .Ours("patch run",
              [&](VellBench::Turn& turn) {
                if (!UpdateOnce(&turn)) state.SkipWithError("the update failed");
              })
        .Peer("casync extract with the old tree as seed",
              [&](VellBench::Turn& turn) {
                turn.Pause();
                VellBench::RemoveTree(fixture->extracted);
                turn.Resume();
                uint64_t peak = 0;
                const int64_t status = RunWatched(
                    {"casync", "extract", "--store=" + fixture->server->HttpUrl("/store/"),
                     "--seed=" + fixture->oldTree, fixture->newIndex, fixture->extracted},
                    peak);
                if (status != 0) state.SkipWithError("casync extract failed");
                casyncPeak = std::max(casyncPeak, peak);
              })
        .Peer("floor: largest of curl, writing, decoding over the cores",
              [&](VellBench::Turn& turn) {
                const double curl = CurlOnce();
                const double write = WriteOnce();
                const double decode = DecodeOnce();
                if (curl < 0 || write < 0 || decode < 0) state.SkipWithError("a floor part failed");
                curlSeconds.push_back(curl);
                writeSeconds.push_back(write);
                decodeSeconds.push_back(decode);
                turn.Took(std::max({curl, write, decode}));
              })
        .TimeAtMost("patch run", "casync extract with the old tree as seed", 0.5)
        .TimeAtMost("patch run", "floor: largest of curl, writing, decoding over the cores", 1.2)
        .Run();
  }
  const auto median = [](std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  std::printf("floor parts (median s): curl %.2f, writing %.2f, decoding %.2f\n", median(curlSeconds),
              median(writeSeconds), median(decodeSeconds));
  const double ratio = static_cast<double>(fetched) / static_cast<double>(std::max<uint64_t>(1, fixture->changedCompressedBytes));
  VellBench::Figure(title, "bytes fetched / changed chunks' compressed bytes", ratio, "at most 1.1", ratio <= 1.1);
  VellBench::Figure(title, "our peak resident growth MiB", static_cast<double>(ourPeak) / kMiB, "reported", true);
  VellBench::Figure(title, "casync's peak resident MiB", static_cast<double>(casyncPeak) / kMiB,
                    "reported", true);
}
VELL_COMPARISON(Update, benchmark::kMillisecond);

void Repair(benchmark::State& state) {
  // The install holds release b after the update's turns; make sure of it.
  if (!UpdateOnce(nullptr)) {
    state.SkipWithError("the update failed");
    return;
  }
  const std::string title = "full repair of a " + std::to_string(fixture->treeBytes / kMiB) + " MiB install";
  for (auto _ : state) {
    VellBench::Comparison comparison(state, title, VellBench::Clock::kWall);
    comparison.CallsPerTurn(1)
        .Ours("verify and rechunk",
              [&](VellBench::Turn&) {
                Vell::PatchEngine::Request request = Fixture::Request(fixture->urlB, fixture->install, fixture->database);
                request.repair = true;
                request.skipUpdate = true;
                auto repaired = Vell::PatchEngine::Start(fixture->Options(), Vell::PatchLogger(),
                                                         &fixture->fileSystem, {}, request, nullptr);
                if (repaired.Failed()) {
                  Fixture::Fail(std::string("repair: ") + repaired.GetFailure().GetMessage());
                  state.SkipWithError("the repair failed");
                }
              })
        .Peer("casync make",
              [&](VellBench::Turn& turn) {
                turn.Pause();
                VellBench::RemoveTree(fixture->madeStore);
                VellBench::RemoveTree(fixture->folder.Path("made.caidx"));
                turn.Resume();
                const int64_t status = Vell::Testing::RunProgram(
                    {"casync", "make", "--store=" + fixture->madeStore, "--chunk-size=65536",
                     fixture->folder.Path("made.caidx"), fixture->install},
                    kTimeoutMs);
                if (status != 0) state.SkipWithError("casync make failed");
              })
        .SpeedAtLeast("verify and rechunk", "casync make", 3)
        .Run();
  }
  VellBench::Figure(title, "cores", Vell::Platform::GetHardwareThreadCount(), "reported", true);
}
VELL_COMPARISON(Repair, benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("VELL_BENCH_ROUNDS") == nullptr) Vell::SetEnvironmentVariable("VELL_BENCH_ROUNDS", "3");
  Fixture made;
  if (!made.Make()) return 1;
  fixture = &made;
  // nginx, curl and casync are processes of their own and a run starts threads: nothing
  // is held to one core.
  const int result = VellBench::Main(argc, argv, {.pinToOneCore = false});
  VellBench::RemoveTree(made.install);
  VellBench::RemoveTree(made.extracted);
  fixture = nullptr;
  return result;
}
