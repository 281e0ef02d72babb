// The release tool's cut by content against a fixed cut and against casync's chunker, on
// a set of 64 files of 1 MiB (64 MiB; bytes of four bits of entropy each, as the patch
// run benchmarks' trees, bench/patching/BenchTrees.h) and three edits of it:
//   - insertion: one byte inserted at the start of every file;
//   - deletion: 4 KiB taken out at a third of every file;
//   - a tenth: the middle tenth of every file rewritten in place.
// Fetched bytes: what an update from the release of the set to the release of an edit
// fetches, counted as the uncompressed bytes of the chunks of the new release that the
// old one lacks, for
//   - ours: the release tool's writer (WriteFolderRelease) with its default sizes,
//     chunking parameter set 0 of 16 KiB / 64 KiB / 256 KiB (minimum, average, maximum);
//   - the fixed cut: the same writer with all three sizes 64 KiB, the cut the tool made
//     before, and that a release of an earlier build still has;
//   - casync: `casync make` of every file (a blob index each) into a store for the set
//     and one for the edit, with `--chunk-size=16384:65536:262144`, the same three sizes;
//     the bytes of the chunk files of the edit's store whose names the set's store lacks,
//     decompressed (a store holds each chunk as a zstd frame named by its SHA-256).
//     Our chunker's cut test is looser below the average size and stricter above it, so
//     its chunks come out smaller than casync's of the same sizes, with a longer tail up
//     to the maximum: the mean chunk size of each is shown, and casync is run once more
//     with its average set to our mean chunk size (a quarter and four times it beside).
// Targets: for every edit, ours at most 1.25 times casync's at the same sizes; for the
// insertion and the deletion, at most two average chunks (128 KiB) a file. The rest is
// shown: the fixed cut's bytes (an insertion moves every chunk after it; a rewrite in
// place is the one edit a fixed cut does best) and casync's at our mean chunk size.
// Time and memory: the writer making the release of the set, and of the same 64 MiB in
// one file (whose cut runs on one worker while the others compress), to a fresh output
// folder (its removal paused out of the timed span), every core, cut by content against
// the fixed cut, in elapsed time, one call a turn (shown, no target); and the peak of
// our heap while it runs (the counting hooks of base/Memory.h, zeroed before each, in a
// run of its own; zstd's contexts lie outside it, the same for both).
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/Memory.h"
#include "base/PosixPatchFileSystem.h"
#include "bench/patching/BenchTrees.h"
#include "bench/support/Comparison.h"
#include "patching/formats/ReleaseManifest.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryFolder.h"
#include "tools/release/FolderRelease.h"

namespace {

using VellBench::kMiB;

constexpr uint32_t kFiles = 64;
constexpr uint64_t kFileSize = kMiB;
constexpr uint32_t kAverage = 64 * 1024;

struct Edit {
  const char* name;
  std::string (*apply)(const std::string& bytes, uint64_t& state);
};

const Edit kEdits[] = {
    {"a byte inserted at the start of every file", [](const std::string& bytes, uint64_t&) { return "x" + bytes; }},
    {"4 KiB deleted at a third of every file",
     [](const std::string& bytes, uint64_t&) {
       std::string edited = bytes;
       edited.erase(bytes.size() / 3, 4096);
       return edited;
     }},
    {"the middle tenth of every file rewritten",
     [](const std::string& bytes, uint64_t& state) {
       std::string edited = bytes;
       const uint64_t size = bytes.size() / 10;
       edited.replace((bytes.size() - size) / 2, size, VellBench::TreeContent(size, state));
       return edited;
     }},
};

std::string FilePath(const std::string& tree, uint32_t number) {
  return tree + "/file" + std::to_string(number) + ".dat";
}

struct Fixture {
  Vell::Testing::ScopedTemporaryFolder folder{"vell-release-cut-bench"};
  Vell::PosixPatchFileSystem fileSystem;
  std::string oldTree = folder.Path("old");
  std::vector<std::string> newTrees;
  std::string oneFileTree = folder.Path("one");  // the old tree's bytes in one file
  std::string error;

  Fixture() {
    uint64_t state = 42;
    uint64_t changeState = 7;
    for (size_t e = 0; e < std::size(kEdits); ++e) newTrees.push_back(folder.Path("new" + std::to_string(e)));
    for (const std::string& tree : newTrees) (void)fileSystem.CreateDirectories(tree);
    (void)fileSystem.CreateDirectories(oldTree);
    (void)fileSystem.CreateDirectories(oneFileTree);
    for (uint32_t f = 0; f < kFiles; ++f) {
      const std::string bytes = VellBench::TreeContent(kFileSize, state);
      if (!VellBench::WriteTreeFile(fileSystem, FilePath(oldTree, f), bytes) ||
          !VellBench::WriteTreeFile(fileSystem, FilePath(oneFileTree, 0), bytes, f * kFileSize)) {
        error = "cannot write the old tree";
      }
      for (size_t e = 0; e < std::size(kEdits); ++e) {
        if (!VellBench::WriteTreeFile(fileSystem, FilePath(newTrees[e], f), kEdits[e].apply(bytes, changeState))) {
          error = "cannot write a new tree";
        }
      }
    }
  }
};

Fixture& TheFixture() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

Vell::Releases::FolderReleaseOptions Options(bool fixed) {
  Vell::Releases::FolderReleaseOptions options;
  options.chunkSize = kAverage;
  if (fixed) options.minChunkSize = options.maxChunkSize = kAverage;
  return options;
}

// The uncompressed size of every chunk of a release, by ID; empty when it cannot be made.
std::map<uint64_t, uint32_t> ReleaseChunks(const std::string& tree, const std::string& output, bool fixed,
                                           std::string& error) {
  std::map<uint64_t, uint32_t> chunks;
  VellBench::RemoveTree(output);
  auto made = Vell::Releases::WriteFolderRelease(Options(fixed), tree, output);
  if (made.Failed()) {
    error = std::string("release of ") + tree + ": " + made.GetFailure().GetMessage();
    return chunks;
  }
  std::string bytes;
  if (FILE* file = std::fopen((output + "/" + made->manifestPath).c_str(), "rb")) {
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, n);
    std::fclose(file);
  }
  Vell::ReleaseManifest::Options manifestOptions;
  manifestOptions.allowUnsignedManifests = true;
  auto parsed = Vell::ReleaseManifest::ParseData(manifestOptions, bytes.data(), bytes.size());
  if (parsed.Failed()) {
    error = std::string("manifest of ") + tree + ": " + parsed.GetFailure().GetMessage();
    return chunks;
  }
  for (const Vell::ReleaseManifest::ChunkIndexEntry& entry : (*parsed)->GetChunkIndex()) {
    chunks.emplace(entry.id, entry.chunk->uncompressed_size());
  }
  return chunks;
}

// The bytes a zstd file holds once decompressed; -1 when it cannot be read.
int64_t DecompressedSize(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return -1;
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(), ZSTD_freeDStream);
  std::vector<char> in(ZSTD_DStreamInSize());
  std::vector<char> out(ZSTD_DStreamOutSize());
  int64_t total = 0;
  for (size_t n; (n = std::fread(in.data(), 1, in.size(), file)) > 0;) {
    ZSTD_inBuffer input{in.data(), n, 0};
    while (input.pos < input.size) {
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      if (ZSTD_isError(ZSTD_decompressStream(stream.get(), &output, &input))) {
        std::fclose(file);
        return -1;
      }
      total += static_cast<int64_t>(output.pos);
    }
  }
  std::fclose(file);
  return total;
}

// The chunk files of a casync store (<store>/<4 hex digits>/<SHA-256>.cacnk), by name.
std::map<std::string, std::string> StoreChunks(const std::string& store) {
  std::map<std::string, std::string> chunks;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(store, ignored)) {
    if (entry.is_regular_file()) chunks[entry.path().filename().string()] = entry.path().string();
  }
  return chunks;
}

// The store of `casync make` of every file of `tree` with the chunk sizes given.
bool CasyncStore(const std::string& tree, const std::string& store, const std::string& sizes) {
  VellBench::RemoveTree(store);
  for (uint32_t f = 0; f < kFiles; ++f) {
    const std::string index = store + ".caibx";
    const int64_t status = Vell::Testing::RunProgram(
        {"casync", "make", "--store=" + store, "--compression=zstd", "--chunk-size=" + sizes, index, FilePath(tree, f)},
        600000);
    (void)std::remove(index.c_str());
    if (status != 0) return false;
  }
  return true;
}

struct Fetch {
  uint64_t bytes = 0;   // uncompressed, of the new chunks
  uint64_t chunks = 0;  // of the new release, distinct
  uint64_t total = 0;   // uncompressed bytes of the new release's distinct chunks
  double MeanKiB() const { return chunks == 0 ? 0 : static_cast<double>(total) / static_cast<double>(chunks) / 1024; }
};

Fetch OurFetch(const std::map<uint64_t, uint32_t>& before, const std::map<uint64_t, uint32_t>& after) {
  Fetch fetch;
  for (const auto& [id, size] : after) {
    fetch.total += size;
    ++fetch.chunks;
    if (!before.contains(id)) fetch.bytes += size;
  }
  return fetch;
}

Fetch CasyncFetch(const std::string& oldStore, const std::string& newStore, std::string& error) {
  Fetch fetch;
  const std::map<std::string, std::string> before = StoreChunks(oldStore);
  for (const auto& [name, path] : StoreChunks(newStore)) {
    const int64_t size = DecompressedSize(path);
    if (size < 0) error = "cannot decompress " + path;
    fetch.total += static_cast<uint64_t>(std::max<int64_t>(size, 0));
    ++fetch.chunks;
    if (!before.contains(name)) fetch.bytes += static_cast<uint64_t>(std::max<int64_t>(size, 0));
  }
  return fetch;
}

double MiB(uint64_t bytes) { return static_cast<double>(bytes) / kMiB; }

void FetchedBytes(benchmark::State& state) {
  Fixture& fixture = TheFixture();
  if (!fixture.error.empty()) {
    state.SkipWithError(fixture.error.c_str());
    return;
  }
  for (auto _ : state) {
    std::string error;
    const std::string out = fixture.folder.Path("out");
    const auto oursBefore = ReleaseChunks(fixture.oldTree, out, false, error);
    const auto fixedBefore = ReleaseChunks(fixture.oldTree, out, true, error);
    const std::string casyncSizes = "16384:65536:262144";
    // casync at our mean chunk size: its average, a quarter and four times it.
    const Fetch oursOld = OurFetch({}, oursBefore);
    const uint64_t mean = static_cast<uint64_t>(std::lround(oursOld.MeanKiB() * 1024));
    const std::string casyncMeanSizes =
        std::to_string(mean / 4) + ":" + std::to_string(mean) + ":" + std::to_string(mean * 4);
    const std::string oldStore = fixture.folder.Path("store-old");
    const std::string oldMeanStore = fixture.folder.Path("store-old-mean");
    if (!CasyncStore(fixture.oldTree, oldStore, casyncSizes) ||
        !CasyncStore(fixture.oldTree, oldMeanStore, casyncMeanSizes)) {
      state.SkipWithError("casync make failed (scripts/deps.sh bench installs casync)");
      return;
    }
    for (size_t e = 0; e < std::size(kEdits); ++e) {
      const std::string& tree = fixture.newTrees[e];
      const Fetch ours = OurFetch(oursBefore, ReleaseChunks(tree, out, false, error));
      const Fetch fixed = OurFetch(fixedBefore, ReleaseChunks(tree, out, true, error));
      const std::string newStore = fixture.folder.Path("store-new");
      const std::string newMeanStore = fixture.folder.Path("store-new-mean");
      if (!CasyncStore(tree, newStore, casyncSizes) || !CasyncStore(tree, newMeanStore, casyncMeanSizes)) {
        state.SkipWithError("casync make failed");
        return;
      }
      const Fetch casync = CasyncFetch(oldStore, newStore, error);
      const Fetch casyncMean = CasyncFetch(oldMeanStore, newMeanStore, error);
      if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
      }
      const std::string title = std::string("fetched for ") + kEdits[e].name + " (64 MiB in 64 files)";
      const auto mean = [](const Fetch& fetch) { return std::to_string(std::lround(fetch.MeanKiB())); };
      VellBench::Figure(title, "MiB, ours (16/64/256 KiB; mean chunk " + mean(ours) + " KiB)", MiB(ours.bytes), "shown",
                        true);
      VellBench::Figure(title, "MiB, fixed 64 KiB chunks", MiB(fixed.bytes), "shown", true);
      VellBench::Figure(title, "MiB, casync 16/64/256 KiB (mean chunk " + mean(casync) + " KiB)", MiB(casync.bytes),
                        "shown", true);
      VellBench::Figure(title, "MiB, casync at our mean chunk size (" + casyncMeanSizes + "; mean chunk " +
                                   mean(casyncMean) + " KiB)",
                        MiB(casyncMean.bytes), "shown", true);
      const auto over = [](const Fetch& a, const Fetch& b) {
        return static_cast<double>(a.bytes) / static_cast<double>(std::max<uint64_t>(1, b.bytes));
      };
      VellBench::Figure(title, "ours over the fixed cut", over(ours, fixed), "shown", true);
      const double toCasync = over(ours, casync);
      VellBench::Figure(title, "ours over casync at the same sizes", toCasync, "at most 1.25", toCasync <= 1.25);
      VellBench::Figure(title, "ours over casync at our mean chunk size", over(ours, casyncMean), "shown", true);
      if (e < 2) {  // an insertion or a deletion: the chunks around it
        const double perFile = static_cast<double>(ours.bytes) / kFiles / 1024;
        VellBench::Figure(title, "KiB a file, ours", perFile, "at most 128 (two average chunks)", perFile <= 128);
      }
    }
    VellBench::RemoveTree(out);
    for (const char* store : {"store-old", "store-old-mean", "store-new", "store-new-mean"}) {
      VellBench::RemoveTree(fixture.folder.Path(store));
    }
    state.SetIterationTime(1);
  }
}
VELL_COMPARISON(FetchedBytes, benchmark::kMillisecond);

void ReleaseTimeAndMemory(benchmark::State& state, const std::string& tree, const std::string& title) {
  Fixture& fixture = TheFixture();
  if (!fixture.error.empty()) {
    state.SkipWithError(fixture.error.c_str());
    return;
  }
  const std::string out = fixture.folder.Path("timed");
  auto make = [&](bool fixed) {
    auto made = Vell::Releases::WriteFolderRelease(Options(fixed), tree, out);
    if (made.Failed()) state.SkipWithError(made.GetFailure().GetMessage());
  };
  // Memory first, each in a run of its own with the counters zeroed.
  double peak[2] = {0, 0};
  for (const bool fixed : {false, true}) {
    VellBench::RemoveTree(out);
    Vell::Memory::InstallCountingHooks();
    make(fixed);
    peak[fixed] = MiB(Vell::Memory::ReadProcessCounters().peakBytes);
  }
  for (auto _ : state) {
    VellBench::Comparison comparison(state, title, VellBench::Clock::kWall);
    auto turn = [&](bool fixed) {
      return [&, fixed](VellBench::Turn& turn) {
        turn.Pause();
        VellBench::RemoveTree(out);
        turn.Resume();
        make(fixed);
      };
    };
    comparison.CallsPerTurn(1)
        .Ours("cut by content", turn(false))
        .Ours("fixed cut", turn(true))
        .Time("cut by content", "fixed cut")
        .Run();
  }
  VellBench::RemoveTree(out);
  VellBench::Figure(title, "peak heap MiB, cut by content", peak[0], "shown", true);
  VellBench::Figure(title, "peak heap MiB, fixed cut", peak[1], "shown", true);
}

void ReleaseOfFiles(benchmark::State& state) {
  ReleaseTimeAndMemory(state, TheFixture().oldTree, "the release of 64 MiB in 64 files, cut by content against fixed");
}
VELL_COMPARISON(ReleaseOfFiles, benchmark::kMillisecond);

void ReleaseOfOneFile(benchmark::State& state) {
  ReleaseTimeAndMemory(state, TheFixture().oneFileTree,
                       "the release of one file of 64 MiB, cut by content against fixed");
}
VELL_COMPARISON(ReleaseOfOneFile, benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return VellBench::Main(argc, argv, {.pinToOneCore = false}); }
