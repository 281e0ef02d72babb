// The patch database's chunk rows against a bare SQLite C loop: 2,000,000 chunk rows of
// 100,000 files written in one transaction per file (PutChunks), then read back whole
// (EnumerateAllChunks). The bare loop runs the same statements with the same pragmas on
// a file of the same schema: BEGIN, REPLACE INTO chunks with bound values, COMMIT per
// file; SELECT * FROM chunks with every column read into a record. The target is at
// least 0.9 of the bare loop's throughput for each.
//
// Each repetition builds both databases afresh, ours and the bare one in alternating
// order, so both see the same machine load; each phase is timed in the thread's processor
// time (which counts its system calls). The reported time is ours for both phases; the
// counters give the bare loop's time divided by ours (1.0 = as fast as the bare loop).
// Files rows, opening and closing (which compacts the file) are outside the timed phases.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/ThreadClock.h"
#include "patching/formats/PatchDatabase.h"
#include "tests/support/TemporaryFolder.h"

namespace {

constexpr uint64_t kFiles = 100000;
constexpr uint64_t kChunksPerFile = 20;

uint64_t PathId(uint64_t file) { return 0x9E3779B97F4A7C15ull * (file + 1); }

std::vector<Vell::PatchDatabase::ChunkRecord> ChunksOf(uint64_t file) {
  std::vector<Vell::PatchDatabase::ChunkRecord> chunks;
  for (uint64_t c = 0; c < kChunksPerFile; ++c) {
    chunks.push_back({PathId(file), c * 65536, PathId(file) ^ (c * 0xC2B2AE3D27D4EB4Full) ^ 1, 65536});
  }
  return chunks;
}

struct Timings {
  double puts = 0;
  double enumeration = 0;
  uint64_t rows = 0;
};

Timings Ours(const std::string& path) {
  Timings timings;
  auto opened = Vell::PatchDatabase::OpenForWriting({}, path, true);
  if (opened.Failed()) return timings;
  Vell::PatchDatabase& database = *opened.GetValue();
  for (uint64_t f = 0; f < kFiles; ++f) {
    Vell::PatchDatabase::FileRecord record;
    record.pathId = PathId(f);
    record.path = "folder/file" + std::to_string(f);
    (void)database.PutFile(record);
  }
  double start = Vell::Bench::ThreadCpuSeconds();
  for (uint64_t f = 0; f < kFiles; ++f) (void)database.PutChunks(ChunksOf(f));
  timings.puts = Vell::Bench::ThreadCpuSeconds() - start;

  start = Vell::Bench::ThreadCpuSeconds();
  uint64_t sum = 0;
  (void)database.EnumerateAllChunks([&](const Vell::PatchDatabase::ChunkRecord& record) {
    sum += record.size;
    ++timings.rows;
    return Vell::Ok();
  });
  timings.enumeration = Vell::Bench::ThreadCpuSeconds() - start;
  benchmark::DoNotOptimize(sum);
  return timings;
}

void Exec(sqlite3* db, const std::string& sql) { sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }

Timings Bare(const std::string& path) {
  Timings timings;
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  for (const char* pragma : {"pragma locking_mode=exclusive", "pragma temp_store=memory",
                             "pragma cell_size_check=true", "pragma synchronous=off",
                             "pragma journal_mode=delete", "pragma foreign_keys=true",
                             "pragma cache_size=-8192"}) {
    Exec(db, pragma);
  }
  Exec(db,
       "create table files (path_id integer primary key check(path_id != 0), path text not null "
       "check(length(path) != 0), size integer not null, timestamp integer not null, permissions "
       "integer not null, symlink text not null, chunking_version integer not null, min_chunk_size "
       "integer not null, chunk_size integer not null, max_chunk_size integer not null, type integer "
       "not null)");
  Exec(db,
       "create table chunks (path_id integer not null, offset integer not null, id integer not null "
       "check (id != 0), size integer not null, foreign key (path_id) references files(path_id), "
       "primary key (path_id, offset)) without rowid");
  sqlite3_stmt* file = nullptr;
  sqlite3_prepare_v3(db, "REPLACE INTO files VALUES (?, ?, 0, 0, 0, '', 0, 0, 0, 0, 0)", -1,
                     SQLITE_PREPARE_PERSISTENT, &file, nullptr);
  for (uint64_t f = 0; f < kFiles; ++f) {
    const std::string name = "folder/file" + std::to_string(f);
    sqlite3_bind_int64(file, 1, static_cast<int64_t>(PathId(f)));
    sqlite3_bind_text(file, 2, name.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(file);
    sqlite3_reset(file);
  }
  sqlite3_finalize(file);

  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* replace = nullptr;
  sqlite3_prepare_v3(db, "BEGIN TRANSACTION", -1, SQLITE_PREPARE_PERSISTENT, &begin, nullptr);
  sqlite3_prepare_v3(db, "COMMIT TRANSACTION", -1, SQLITE_PREPARE_PERSISTENT, &commit, nullptr);
  sqlite3_prepare_v3(db, "REPLACE INTO chunks VALUES (?, ?, ?, ?)", -1, SQLITE_PREPARE_PERSISTENT,
                     &replace, nullptr);
  double start = Vell::Bench::ThreadCpuSeconds();
  for (uint64_t f = 0; f < kFiles; ++f) {
    const std::vector<Vell::PatchDatabase::ChunkRecord> chunks = ChunksOf(f);
    sqlite3_step(begin);
    sqlite3_reset(begin);
    for (const auto& chunk : chunks) {
      sqlite3_bind_int64(replace, 1, static_cast<int64_t>(chunk.pathId));
      sqlite3_bind_int64(replace, 2, static_cast<int64_t>(chunk.offset));
      sqlite3_bind_int64(replace, 3, static_cast<int64_t>(chunk.chunkId));
      sqlite3_bind_int64(replace, 4, chunk.size);
      sqlite3_step(replace);
      sqlite3_reset(replace);
    }
    sqlite3_step(commit);
    sqlite3_reset(commit);
  }
  timings.puts = Vell::Bench::ThreadCpuSeconds() - start;

  start = Vell::Bench::ThreadCpuSeconds();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v3(db, "SELECT * FROM chunks", -1, 0, &select, nullptr);
  uint64_t sum = 0;
  while (sqlite3_step(select) == SQLITE_ROW) {
    Vell::PatchDatabase::ChunkRecord record;
    record.pathId = static_cast<uint64_t>(sqlite3_column_int64(select, 0));
    record.offset = static_cast<uint64_t>(sqlite3_column_int64(select, 1));
    record.chunkId = static_cast<uint64_t>(sqlite3_column_int64(select, 2));
    record.size = static_cast<uint32_t>(sqlite3_column_int64(select, 3));
    benchmark::DoNotOptimize(record);
    sum += record.size;
    ++timings.rows;
  }
  sqlite3_finalize(select);
  timings.enumeration = Vell::Bench::ThreadCpuSeconds() - start;
  benchmark::DoNotOptimize(sum);

  sqlite3_finalize(begin);
  sqlite3_finalize(commit);
  sqlite3_finalize(replace);
  sqlite3_close(db);
  return timings;
}

void ChunkRowsAgainstBareSqlite(benchmark::State& state) {
  Vell::Testing::ScopedTemporaryFolder folder("vell-patch-db-bench");
  double ours[2] = {0, 0};
  double bare[2] = {0, 0};
  int round = 0;
  for (auto _ : state) {
    const std::string oursPath = folder.Path("ours" + std::to_string(round) + ".db");
    const std::string barePath = folder.Path("bare" + std::to_string(round) + ".db");
    Timings a, b;
    if (round++ % 2 == 0) {
      a = Ours(oursPath);
      b = Bare(barePath);
    } else {
      b = Bare(barePath);
      a = Ours(oursPath);
    }
    std::remove(oursPath.c_str());
    std::remove(barePath.c_str());
    if (a.rows != kFiles * kChunksPerFile || b.rows != a.rows) {
      state.SkipWithError("row counts differ");
      return;
    }
    ours[0] += a.puts;
    ours[1] += a.enumeration;
    bare[0] += b.puts;
    bare[1] += b.enumeration;
    state.SetIterationTime(a.puts + a.enumeration);
  }
  const double rows = static_cast<double>(kFiles * kChunksPerFile) * state.iterations();
  state.counters["put_rows_per_s"] = rows / ours[0];
  state.counters["enumerated_rows_per_s"] = rows / ours[1];
  state.counters["put_bare_vs_ours"] = bare[0] / ours[0];
  state.counters["enumerate_bare_vs_ours"] = bare[1] / ours[1];
}

BENCHMARK(ChunkRowsAgainstBareSqlite)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2)
    ->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
