// Executing a plan: installing a 2 GiB tree into an empty folder with chunks from a local
// seed folder that holds the release's bundles, against `casync extract` of the same tree
// from a local casync store. The target is at least 1.5 times casync's speed, and a peak
// of heap bytes within the download limit plus the chunk cache's capacity plus 64 MiB.
//
// The tree: files of 32 MiB in 8 folders (bench/patching/BenchTrees.h; VELL_BENCH_TREE_MIB lowers the total for a
// quick trial; 2048 by default). Its bytes are pseudo-random with four bits of entropy
// each, so zstd halves them as it would typical game data. The release is made by the
// test release writer: fixed 64 KiB chunks, zstd level 3, 64 chunks a bundle; casync's
// store is made once from the same tree with `casync make` (64 KiB average chunks, zstd,
// its defaults). Both read their chunks from the page cache and write the tree anew.
//
// Ours, a call: a new patch database file and the plan for the empty install (made
// outside the timed span), then PatchExecutor::Execute with the SeedDownloader as its
// chunk source (it indexes the seed folder in the timed span) and a file-backed
// ChunkCache, with their default settings. casync, a call: `casync extract` into a new
// folder as a child process. Removing the written trees between turns is paused out of
// the timed span. Both run on the wall clock, one call a turn; rounds are few (3 unless
// VELL_BENCH_ROUNDS says otherwise), since a turn writes the whole tree.
//
// Memory: the peak of heap bytes live during one execution of its own, before the
// rounds, as the program's allocation layer (base/Memory.h) counts them from the moment
// Execute is called; SQLite's own allocations are not counted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/Memory.h"
#include "base/Promise.h"
#include "base/platform/Environment.h"
#include "bench/patching/BenchTrees.h"
#include "bench/support/Comparison.h"
#include "patching/download/SeedDownloader.h"
#include "patching/engine/ChunkCache.h"
#include "patching/engine/PatchExecutor.h"
#include "patching/engine/PatchPlanner.h"
#include "patching/formats/PatchDatabase.h"
#include "base/PosixPatchFileSystem.h"
#include "patching/formats/ReleaseManifest.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ReleaseWriter.h"
#include "tests/support/TemporaryFolder.h"

namespace {

using VellBench::kMiB;
constexpr uint64_t kMargin = 64 * kMiB;

struct Fixture {
  Vell::Testing::ScopedTemporaryFolder folder{"vell-executor-bench"};
  Vell::PosixPatchFileSystem fileSystem;
  uint64_t treeBytes = 0;
  std::unique_ptr<Vell::ReleaseManifest> manifest;
  std::string seed = folder.Path("seed");
  std::string store = folder.Path("store");
  std::string index = folder.Path("tree.caidx");
  std::string install = folder.Path("install");
  std::string extracted = folder.Path("extracted");
  std::string database = folder.Path("install.db");

  // The tree on disk for casync, the release's bundles in the seed folder, and casync's
  // store; false when any of them could not be made.
  bool Make() {
    treeBytes = VellBench::TreeBytes();
    const std::string tree = folder.Path("tree");
    Vell::Testing::ReleaseWriter::Options options;
    options.chunkSize = 64 * 1024;
    options.maxChunksPerBundle = 64;
    Vell::Testing::ReleaseWriter writer(options);
    uint64_t state = 42;
    uint32_t number = 0;
    for (uint64_t offset = 0; offset < treeBytes; offset += VellBench::kTreeFileSize, ++number) {
      const std::string path = VellBench::TreeFilePath(number);
      std::string content = VellBench::TreeContent(std::min(VellBench::kTreeFileSize, treeBytes - offset), state);
      if (fileSystem.CreateDirectories(tree + "/folder" + std::to_string(number % VellBench::kTreeFolders)).Failed() ||
          !VellBench::WriteTreeFile(fileSystem, tree + "/" + path, content)) {
        return false;
      }
      writer.AddFile(path, std::move(content));
    }
    Vell::Testing::Release release = writer.Build();
    if (fileSystem.CreateDirectories(seed).Failed()) return false;
    for (const Vell::Testing::Release::Bundle& bundle : release.bundles) {
      if (!VellBench::WriteTreeFile(fileSystem, seed + "/" + Vell::Testing::Release::BundleFileName(bundle.id), bundle.file)) {
        return false;
      }
    }
    Vell::ReleaseManifest::Options manifestOptions;
    manifestOptions.allowUnsignedManifests = true;
    auto parsed = Vell::ReleaseManifest::ParseData(manifestOptions, release.manifestFile.data(),
                                                   release.manifestFile.size());
    if (parsed.Failed()) return false;
    manifest = parsed.TakeValue();
    return Vell::Testing::RunProgram({"casync", "make", "--store=" + store, index, tree}, 1800000) == 0;
  }
};

// Plans the install of the whole tree into an empty folder and executes it; `turn`
// (null: untimed) pauses the set-up out; `measure` counts the heap from Execute on.
bool Install(Fixture& fixture, VellBench::Turn* turn, bool measure) {
  if (turn != nullptr) turn->Pause();
  VellBench::RemoveTree(fixture.install);
  VellBench::RemoveTree(fixture.database);
  if (fixture.fileSystem.CreateDirectories(fixture.install).Failed()) return false;
  auto opened = Vell::PatchDatabase::OpenForWriting({}, fixture.database, false);
  if (opened.Failed()) return false;
  std::unique_ptr<Vell::PatchDatabase> database = opened.TakeValue();
  auto plan = Vell::PatchPlanner::CreatePlan({}, Vell::PatchLogger(), database.get(),
                                             fixture.manifest.get(), {}, {});
  if (plan.Failed() || plan.GetValue() == nullptr) return false;
  Vell::CancellationToken token;
  Vell::PosixPatchFileSystem rooted(fixture.install);
  if (measure) Vell::Memory::InstallCountingHooks();
  if (turn != nullptr) turn->Resume();

  auto seed = Vell::SeedDownloader::Create(
      {}, Vell::PatchLogger(), &fixture.fileSystem, fixture.seed,
      [](const Vell::ReleaseManifest*, const std::vector<uint64_t>& chunkIds, uint8_t) {
        // Every chunk is in the seed folder; nothing may fall back to a server.
        std::vector<Vell::ResultFuture<std::string>> none;
        for (size_t i = 0; i < chunkIds.size(); ++i) {
          Vell::Promise<std::string> promise = Vell::Promise<std::string>::MakeState();
          promise.SetResult(Vell::Failure("No server in this benchmark"));
          none.push_back(promise.GetFuture());
        }
        return none;
      },
      &token);
  if (seed.Failed()) return false;
  Vell::ChunkCache cache({fixture.folder.Path(), Vell::ChunkCache::Options().capacity}, Vell::PatchLogger(),
                         &fixture.fileSystem);
  Vell::PatchExecutor executor(
      {}, Vell::PatchLogger(), Vell::PatchLogger(), &rooted, seed.GetValue()->Source(),
      [&cache](uint64_t id, const void* data, uint32_t size) { return cache.Add(id, data, size); },
      [&cache](uint64_t id, void* data, uint32_t size) { return cache.Read(id, data, size); });
  const bool executed =
      executor.Execute(fixture.install, plan.GetValue().get(), database.get(), fixture.manifest.get(), &token)
          .Succeeded();
  if (turn != nullptr) turn->Pause();
  database.reset();
  if (turn != nullptr) turn->Resume();
  return executed;
}

void ExecuteAgainstCasyncExtract(benchmark::State& state) {
  Fixture fixture;
  if (!fixture.Make()) {
    state.SkipWithError("fixture failed (scripts/deps.sh bench installs casync)");
    return;
  }
  const std::string title =
      "a " + std::to_string(fixture.treeBytes / kMiB) + " MiB tree installed from a local seed folder";

  // Memory first, in a run of its own: the counters start again from zero, so their peak
  // is the execution's own.
  if (!Install(fixture, nullptr, true)) {
    state.SkipWithError("execution failed");
    return;
  }
  const uint64_t peak = Vell::Memory::ReadProcessCounters().peakBytes;
  const uint64_t bound = Vell::PatchExecutor::Options().downloadLimit + Vell::ChunkCache::Options().capacity + kMargin;

  for (auto _ : state) {
    VellBench::Comparison comparison(state, title, VellBench::Clock::kWall);
    comparison.CallsPerTurn(1)
        .Ours("PatchExecutor",
              [&](VellBench::Turn& turn) {
                if (!Install(fixture, &turn, false)) state.SkipWithError("execution failed");
              })
        .Peer("casync extract",
              [&](VellBench::Turn& turn) {
                turn.Pause();
                VellBench::RemoveTree(fixture.extracted);
                turn.Resume();
                const int64_t status = Vell::Testing::RunProgram(
                    {"casync", "extract", "--store=" + fixture.store, fixture.index, fixture.extracted}, 1800000);
                if (status != 0) state.SkipWithError("casync extract failed");
              })
        .SpeedAtLeast("PatchExecutor", "casync extract", 1.5)
        .Run();
  }
  VellBench::Figure(title, "peak heap MiB", static_cast<double>(peak) / kMiB,
                    "at most " + std::to_string(bound / kMiB) + " MiB (download limit + cache capacity + 64 MiB)",
                    peak <= bound);
  VellBench::RemoveTree(fixture.install);
  VellBench::RemoveTree(fixture.extracted);
}
VELL_COMPARISON(ExecuteAgainstCasyncExtract, benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A turn writes the whole tree: three rounds unless asked for more.
  if (std::getenv("VELL_BENCH_ROUNDS") == nullptr) Vell::SetEnvironmentVariable("VELL_BENCH_ROUNDS", "3");
  return VellBench::Main(argc, argv, {.pinToOneCore = false});
}
