// The release tool's cut by content against a fixed cut and against casync's chunker, on
// a set of 256 files of 1 MiB (256 MiB; bytes of four bits of entropy each, as the patch
// run benchmarks' trees, bench/patching/BenchTrees.h) and three edits of it:
//   - insertion: one byte inserted at the start of every file;
//   - deletion: 4 KiB taken out at a third of every file;
//   - a tenth: the middle tenth of every file rewritten in place.
// Fetched bytes: what an update from the release of the set to the release of an edit
// fetches, counted as the uncompressed bytes of the chunks of the new release that the
// old one lacks, for
//   - ours: the release tool's writer (WriteFolderRelease) with its default mean chunk
//     size, 64 KiB, and the parameter set it derives from it;
//   - the fixed cut: the same writer with all three sizes 64 KiB, the cut the tool made
//     before, and that a release of an earlier build still has (its manifest compressed
//     at level 3, as those builds compressed it);
//   - casync: `casync make` of every file (a blob index each) into a store for the set
//     and one for the edit, with its minimum a quarter and its maximum four times its
//     average, the average set so that its mean chunk comes out as ours (casync is run
//     on the set at our mean, and its average then scaled by how far its mean missed);
//     the bytes of the chunk files of the edit's store whose names the set's store
//     lacks, decompressed (a store holds each chunk as a zstd frame named by its
//     SHA-256).
// Targets: our mean chunk the size asked (within 5 %); for every edit, ours at most
// casync's at an equal mean chunk size; for the insertion and the deletion, at most two
// mean chunks (128 KiB) a file; our manifest no larger than the fixed cut's (its chunks
// as many, the set's files being whole multiples of the chunk size: the fixed cut has no
// short last chunks here). The fixed cut's fetched bytes are shown (an insertion moves
// every chunk after it; a rewrite in place is the one edit a fixed cut does best).
// Time and memory: the writer making the release of the set, and of the same 256 MiB in
// one file (whose cut runs on one worker while the others compress), to a fresh output
// folder (its removal paused out of the timed span), every core, cut by content against
// the fixed cut, in elapsed time, one call a turn (shown, no target); and the peak of
// our heap while it runs (the counting hooks of base/Memory.h, zeroed before each, in a
// run of its own; zstd's contexts lie outside it, the same for both). The temporary
// folder goes when the program ends.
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

constexpr uint32_t kFiles = 256;  // many edits: the cost near one edit's edges varies widely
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
  static Fixture fixture;  // its folder goes when the program ends
  return fixture;
}

Vell::Releases::FolderReleaseOptions Options(bool fixed) {
  Vell::Releases::FolderReleaseOptions options;
  options.chunkSize = kAverage;
  if (fixed) options.minChunkSize = options.maxChunkSize = kAverage;
  return options;
}

// The uncompressed size of every chunk of a release, by ID; empty when it cannot be made.
// `manifestBytes` receives the size of its manifest file.
std::map<uint64_t, uint32_t> ReleaseChunks(const std::string& tree, const std::string& output, bool fixed,
                                           std::string& error, uint64_t* manifestBytes = nullptr) {
  std::map<uint64_t, uint32_t> chunks;
  VellBench::RemoveTree(output);
  // The fixed cut's manifest as earlier builds made it, compressed at level 3.
  Vell::Releases::ManifestFileOptions framing;
  if (fixed) framing.compressionLevel = 3;
  auto made = Vell::Releases::WriteFolderRelease(Options(fixed), tree, output, framing);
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
  if (manifestBytes != nullptr) *manifestBytes = bytes.size();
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

// casync's sizes for the average `average`: a quarter and four times it beside.
std::string CasyncSizes(uint64_t average) {
  return std::to_string(average / 4) + ":" + std::to_string(average) + ":" + std::to_string(average * 4);
}

void FetchedBytes(benchmark::State& state) {
  Fixture& fixture = TheFixture();
  if (!fixture.error.empty()) {
    state.SkipWithError(fixture.error.c_str());
    return;
  }
  for (auto _ : state) {
    std::string error;
    const std::string out = fixture.folder.Path("out");
    uint64_t oursManifest = 0;
    uint64_t fixedManifest = 0;
    const auto oursBefore = ReleaseChunks(fixture.oldTree, out, false, error, &oursManifest);
    const auto fixedBefore = ReleaseChunks(fixture.oldTree, out, true, error, &fixedManifest);
    const Fetch oursOld = OurFetch({}, oursBefore);
    const double oursMean = oursOld.MeanKiB() * 1024;

    // casync with its mean chunk as ours: run at our mean, then with its average scaled
    // by how far its mean missed.
    const std::string oldStore = fixture.folder.Path("store-old");
    uint64_t average = static_cast<uint64_t>(std::lround(oursMean));
    if (!CasyncStore(fixture.oldTree, oldStore, CasyncSizes(average))) {
      state.SkipWithError("casync make failed (scripts/deps.sh bench installs casync)");
      return;
    }
    const Fetch calibration = CasyncFetch(oldStore, oldStore, error);
    average = static_cast<uint64_t>(std::lround(static_cast<double>(average) * oursMean /
                                                std::max(1.0, calibration.MeanKiB() * 1024)));
    const std::string casyncSizes = CasyncSizes(average);
    if (!CasyncStore(fixture.oldTree, oldStore, casyncSizes)) {
      state.SkipWithError("casync make failed");
      return;
    }
    const Fetch casyncOld = CasyncFetch(oldStore, oldStore, error);

    const std::string setTitle = "the release of 256 MiB in 256 files";
    const double asked = static_cast<double>(kAverage);
    VellBench::Figure(setTitle, "KiB, our mean chunk (asked: 64)", oursMean / 1024, "within 5 % of 64",
                      std::abs(oursMean / asked - 1) <= 0.05);
    VellBench::Figure(setTitle, "KiB, casync's mean chunk (" + casyncSizes + ")", casyncOld.MeanKiB(), "shown", true);
    VellBench::Figure(setTitle, "bytes, our manifest", static_cast<double>(oursManifest), "shown", true);
    VellBench::Figure(setTitle, "bytes, the fixed cut's manifest", static_cast<double>(fixedManifest), "shown", true);
    const double manifestRatio = static_cast<double>(oursManifest) / static_cast<double>(std::max<uint64_t>(1, fixedManifest));
    VellBench::Figure(setTitle, "our manifest over the fixed cut's", manifestRatio, "at most 1", manifestRatio <= 1);

    for (size_t e = 0; e < std::size(kEdits); ++e) {
      const std::string& tree = fixture.newTrees[e];
      const Fetch ours = OurFetch(oursBefore, ReleaseChunks(tree, out, false, error));
      const Fetch fixed = OurFetch(fixedBefore, ReleaseChunks(tree, out, true, error));
      const std::string newStore = fixture.folder.Path("store-new");
      if (!CasyncStore(tree, newStore, casyncSizes)) {
        state.SkipWithError("casync make failed");
        return;
      }
      const Fetch casync = CasyncFetch(oldStore, newStore, error);
      if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
      }
      const std::string title = std::string("fetched for ") + kEdits[e].name + " (256 MiB in 256 files)";
      const auto mean = [](const Fetch& fetch) { return std::to_string(std::lround(fetch.MeanKiB())); };
      VellBench::Figure(title, "MiB, ours (mean chunk " + mean(ours) + " KiB)", MiB(ours.bytes), "shown", true);
      VellBench::Figure(title, "MiB, fixed 64 KiB chunks", MiB(fixed.bytes), "shown", true);
      VellBench::Figure(title, "MiB, casync " + casyncSizes + " (mean chunk " + mean(casync) + " KiB)",
                        MiB(casync.bytes), "shown", true);
      const auto over = [](const Fetch& a, const Fetch& b) {
        return static_cast<double>(a.bytes) / static_cast<double>(std::max<uint64_t>(1, b.bytes));
      };
      VellBench::Figure(title, "ours over the fixed cut", over(ours, fixed), "shown", true);
      const double toCasync = over(ours, casync);
      VellBench::Figure(title, "ours over casync at an equal mean chunk", toCasync, "at most 1", toCasync <= 1);
      if (e < 2) {  // an insertion or a deletion: the chunks around it
        const double perFile = static_cast<double>(ours.bytes) / kFiles / 1024;
        VellBench::Figure(title, "KiB a file, ours", perFile, "at most 128 (two mean chunks)", perFile <= 128);
      }
    }
    VellBench::RemoveTree(out);
    for (const char* store : {"store-old", "store-new"}) VellBench::RemoveTree(fixture.folder.Path(store));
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
  ReleaseTimeAndMemory(state, TheFixture().oldTree, "the release of 256 MiB in 256 files, cut by content against fixed");
}
VELL_COMPARISON(ReleaseOfFiles, benchmark::kMillisecond);

void ReleaseOfOneFile(benchmark::State& state) {
  ReleaseTimeAndMemory(state, TheFixture().oneFileTree,
                       "the release of one file of 256 MiB, cut by content against fixed");
}
VELL_COMPARISON(ReleaseOfOneFile, benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return VellBench::Main(argc, argv, {.pinToOneCore = false}); }
