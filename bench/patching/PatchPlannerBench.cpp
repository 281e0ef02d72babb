// Planning an update of an install of 100,000 files and 2,000,000 chunks against the
// planner's unavoidable input: a bare SQLite loop that enumerates both tables of the same
// database file (SELECT * FROM files, SELECT * FROM chunks, every column read into a
// record). The target is at most 3 times the bare loop's time, under 2 s, and under
// 512 MiB of memory.
//
// The install holds release A, the manifest is release B: 1,000 files of A are gone in
// B (their chunks partly reused by B's 1,000 new files), every tenth file has two
// changed chunks, every fiftieth has its chunks rotated by one (copies within the file)
// and the rest are unchanged. Chunk IDs are random, as hashes are; chunks are about
// 64 KiB; the files lie in 1,000 folders.
//
// Both run as contenders of one comparison (bench/support/Comparison.h), a call a turn,
// in processor time: ours opens the database read-only (paused out of the turn) and
// plans; the bare loop opens the same file and reads both tables. Memory: the peak of
// heap bytes live during one planning run, as the program's allocation layer
// (base/Memory.h) counts them; SQLite allocates outside it, and its page cache holds at
// most 8 MiB.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/Memory.h"
#include "bench/patching/SqliteRows.h"
#include "bench/support/Comparison.h"
#include "patching/engine/PatchPlanner.h"
#include "patching/formats/PatchDatabase.h"
#include "patching/formats/ReleaseManifest.h"
#include "tests/support/ReleaseWriter.h"
#include "tests/support/TemporaryFolder.h"

namespace {

constexpr uint32_t kFiles = 100000;
constexpr uint32_t kChunksPerFile = 20;
constexpr uint32_t kFolders = 1000;
constexpr uint32_t kRenewed = 1000;  // files only in A, and as many only in B
constexpr uint32_t kChunksPerBundle = 1000;

uint64_t Next(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

std::string PathOf(uint32_t file) {
  return "folder" + std::to_string(1 + file % kFolders) + "/file" + std::to_string(file) + ".dat";
}

struct Fixture {
  std::string manifestFile;
  std::unique_ptr<Vell::ReleaseManifest> manifest;
  std::string databasePath;
  uint64_t rows = 0;
};

void Exec(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// Release B as a manifest, release A as the database at `databasePath`.
bool Make(Fixture& fixture, const std::string& databasePath) {
  struct Chunk {
    uint64_t id;
    uint32_t size;
  };
  // Files 0 .. kFiles + kRenewed - 1: A holds [0, kFiles), B holds [kRenewed, kFiles + kRenewed).
  std::vector<std::vector<Chunk>> contents(kFiles + kRenewed);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (auto& chunks : contents) {
    for (uint32_t c = 0; c < kChunksPerFile; ++c) {
      chunks.push_back({Next(state), 60000 + static_cast<uint32_t>(Next(state) % 10000)});
    }
  }
  // B's new files reuse half of the chunks of A's removed files.
  for (uint32_t f = 0; f < kRenewed; ++f) {
    for (uint32_t c = 0; c < kChunksPerFile; c += 2) contents[kFiles + f][c] = contents[f][c];
  }
  std::vector<std::vector<Chunk>> before(contents.begin(), contents.begin() + kFiles);
  for (uint32_t f = kRenewed; f < kFiles; ++f) {
    if (f % 10 == 0) {
      before[f][5].id = Next(state);
      before[f][12].id = Next(state);
    } else if (f % 50 == 1) {
      std::rotate(before[f].begin(), before[f].begin() + 1, before[f].end());
    }
  }

  Vell::Testing::ManifestTables tables;
  tables.chunkingParameterSets.push_back({0, 3, 16384, 65536, 262144});
  tables.directories.push_back({0, 0, ""});
  for (uint64_t d = 1; d <= kFolders; ++d) tables.directories.push_back({d, 0, "folder" + std::to_string(d)});
  Vell::Testing::ManifestTables::Bundle bundle;
  std::vector<bool> listed;
  for (uint32_t f = kRenewed; f < kFiles + kRenewed; ++f) {
    Vell::Testing::ManifestTables::File file;
    file.id = 1 + f;
    file.directoryId = 1 + f % kFolders;
    file.name = "file" + std::to_string(f) + ".dat";
    for (const Chunk& chunk : contents[f]) {
      file.chunkIds.push_back(chunk.id);
      file.size += chunk.size;
      // The chunks reused from removed files are listed once, by the removed file's index.
      const bool reused = f >= kFiles && (&chunk - contents[f].data()) % 2 == 0;
      if (reused) continue;
      bundle.chunks.push_back({chunk.id, chunk.size / 2, chunk.size});
      if (bundle.chunks.size() == kChunksPerBundle) {
        bundle.id = tables.bundles.size() + 1;
        tables.bundles.push_back(std::move(bundle));
        bundle = {};
      }
    }
    tables.files.push_back(std::move(file));
  }
  for (uint32_t f = 0; f < kRenewed; ++f) {
    for (uint32_t c = 0; c < kChunksPerFile; c += 2) {
      bundle.chunks.push_back({contents[f][c].id, contents[f][c].size / 2, contents[f][c].size});
    }
  }
  bundle.id = tables.bundles.size() + 1;
  tables.bundles.push_back(std::move(bundle));
  fixture.manifestFile = Vell::Testing::EncodeManifestFile(Vell::Testing::WriteManifestBody(tables));
  Vell::ReleaseManifest::Options options;
  options.allowUnsignedManifests = true;
  options.maxSize = 0;
  auto parsed = Vell::ReleaseManifest::ParseData(options, fixture.manifestFile.data(), fixture.manifestFile.size());
  if (parsed.Failed()) {
    std::fprintf(stderr, "manifest: %s\n", parsed.GetFailure().GetMessage());
    return false;
  }
  fixture.manifest = parsed.TakeValue();

  // The schema comes from the database itself; the rows go in through one transaction.
  {
    auto created = Vell::PatchDatabase::OpenForWriting({}, databasePath, true);
    if (created.Failed()) return false;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return false;
  Exec(db, "pragma synchronous=off");
  Exec(db, "BEGIN");
  sqlite3_stmt* file = nullptr;
  sqlite3_stmt* chunk = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO files VALUES (?, ?, ?, 0, 0, '', 3, 16384, 65536, 262144, 0)", -1, &file,
                     nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO chunks VALUES (?, ?, ?, ?)", -1, &chunk, nullptr);
  for (uint32_t f = 0; f < kFiles; ++f) {
    const std::string path = PathOf(f);
    const int64_t pathId = static_cast<int64_t>(XXH64(path.data(), path.size(), 0));
    uint64_t offset = 0;
    for (const Chunk& c : before[f]) {
      sqlite3_bind_int64(chunk, 1, pathId);
      sqlite3_bind_int64(chunk, 2, static_cast<int64_t>(offset));
      sqlite3_bind_int64(chunk, 3, static_cast<int64_t>(c.id));
      sqlite3_bind_int64(chunk, 4, c.size);
      sqlite3_step(chunk);
      sqlite3_reset(chunk);
      offset += c.size;
      ++fixture.rows;
    }
    sqlite3_bind_int64(file, 1, pathId);
    sqlite3_bind_text(file, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(file, 3, static_cast<int64_t>(offset));
    sqlite3_step(file);
    sqlite3_reset(file);
  }
  sqlite3_finalize(file);
  sqlite3_finalize(chunk);
  Exec(db, "COMMIT");
  sqlite3_close(db);
  fixture.databasePath = databasePath;
  return true;
}

// One planning run; false when it fails or finds nothing to do.
bool PlanOnce(const Fixture& fixture, VellBench::Turn* turn) {
  if (turn != nullptr) turn->Pause();
  auto opened = Vell::PatchDatabase::OpenForVerify({}, fixture.databasePath, true);
  if (turn != nullptr) turn->Resume();
  if (opened.Failed()) return false;
  auto plan = Vell::PatchPlanner::CreatePlan({}, Vell::PatchLogger(), opened.GetValue().get(),
                                             fixture.manifest.get(), {}, {});
  if (turn != nullptr) turn->Pause();
  const bool planned = plan.Succeeded() && plan.GetValue() != nullptr;
  plan = {};
  opened = {};
  if (turn != nullptr) turn->Resume();
  return planned;
}

// Both tables read whole, every column into a record; returns the chunk rows read.
uint64_t Bare(const Fixture& fixture, VellBench::Turn& turn) {
  turn.Pause();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(fixture.databasePath.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    return 0;
  }
  Exec(db, "pragma cache_size=-8192");
  turn.Resume();
  uint64_t rows = 0;
  sqlite3_stmt* files = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM files", -1, &files, nullptr);
  while (sqlite3_step(files) == SQLITE_ROW) {
    Vell::PatchDatabase::FileRecord record = VellBench::ReadFileRow(files);
    benchmark::DoNotOptimize(record);
  }
  sqlite3_finalize(files);
  sqlite3_stmt* chunks = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM chunks", -1, &chunks, nullptr);
  while (sqlite3_step(chunks) == SQLITE_ROW) {
    Vell::PatchDatabase::ChunkRecord record = VellBench::ReadChunkRow(chunks);
    benchmark::DoNotOptimize(record);
    ++rows;
  }
  sqlite3_finalize(chunks);
  turn.Pause();
  sqlite3_close(db);
  turn.Resume();
  return rows;
}

void PlanAgainstBareSqlite(benchmark::State& state) {
  Vell::Testing::ScopedTemporaryFolder folder("vell-planner-bench");
  Fixture fixture;
  if (!Make(fixture, folder.Path("install.db"))) {
    state.SkipWithError("fixture failed");
    return;
  }
  // Memory first, in a run of its own: the counters start again from zero, so their peak
  // is planning's own.
  Vell::Memory::InstallCountingHooks();
  if (!PlanOnce(fixture, nullptr)) {
    state.SkipWithError("planning failed");
    return;
  }
  const double peakMiB = static_cast<double>(Vell::Memory::ReadProcessCounters().peakBytes) / (1024.0 * 1024.0);

  const char* title = "planning 100,000 files and 2,000,000 chunks";
  for (auto _ : state) {
    VellBench::Comparison comparison(state, title);
    comparison.CallsPerTurn(1)
        .Ours("CreatePlan",
              [&](VellBench::Turn& turn) {
                if (!PlanOnce(fixture, &turn)) state.SkipWithError("planning failed");
              })
        .Peer("bare SQLite over both tables",
              [&](VellBench::Turn& turn) {
                if (Bare(fixture, turn) != fixture.rows) state.SkipWithError("the bare loop failed");
              })
        .TimeAtMost("CreatePlan", "bare SQLite over both tables", 3.0)
        .Run();
    const double seconds = comparison.MedianSeconds("CreatePlan");
    VellBench::Figure(title, "CreatePlan, median s", seconds, "under 2 s", seconds < 2.0);
  }
  VellBench::Figure(title, "peak heap MiB", peakMiB, "under 512 MiB", peakMiB < 512.0);
}
VELL_COMPARISON(PlanAgainstBareSqlite, benchmark::kMillisecond);

}  // namespace

VELL_BENCHMARK_MAIN();
