// The patch database's chunk rows against a bare SQLite C loop: 20 chunk rows a file
// written with a PutChunks a file into the batch that the close commits, and 2,000,000
// chunk rows of 100,000 files read back whole (EnumerateAllChunks). The bare loop runs the
// same statements with the same pragmas on a file of the same schema: BEGIN once, then a
// SAVEPOINT, REPLACE INTO chunks with bound values and RELEASE per file, COMMIT at the
// close; SELECT * FROM chunks with every column read into a record. Target: at least 0.9
// of the bare loop's throughput for each.
//
// Writing: every call writes the chunks of 10,000 files into a database made afresh; the
// files rows, opening and closing (which commits, syncs and compacts the file) are paused
// out of the turn. Reading: both databases are written once, then read whole in every
// call. Timed in processor time, SQLite's system calls included.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/patching/SqliteRows.h"
#include "bench/support/Comparison.h"
#include "patching/formats/PatchDatabase.h"
#include "tests/support/TemporaryFolder.h"

namespace {

constexpr uint64_t kFiles = 100000;
constexpr uint64_t kChunksPerFile = 20;
constexpr uint64_t kRows = kFiles * kChunksPerFile;
constexpr uint64_t kWrittenFiles = 10000;

uint64_t PathId(uint64_t file) { return 0x9E3779B97F4A7C15ull * (file + 1); }

std::vector<Vell::PatchDatabase::ChunkRecord> ChunksOf(uint64_t file) {
  std::vector<Vell::PatchDatabase::ChunkRecord> chunks;
  for (uint64_t c = 0; c < kChunksPerFile; ++c) {
    chunks.push_back({PathId(file), c * 65536, PathId(file) ^ (c * 0xC2B2AE3D27D4EB4Full) ^ 1, 65536});
  }
  return chunks;
}

// Ours: a database with its files rows, the chunk rows written apart.
std::unique_ptr<Vell::PatchDatabase> OpenOurs(const std::string& path, uint64_t files) {
  auto opened = Vell::PatchDatabase::OpenForWriting({}, path, true);
  if (opened.Failed()) return nullptr;
  std::unique_ptr<Vell::PatchDatabase> database = std::move(opened.GetValue());
  for (uint64_t f = 0; f < files; ++f) {
    Vell::PatchDatabase::FileRecord record;
    record.pathId = PathId(f);
    record.path = "folder/file" + std::to_string(f);
    (void)database->PutFile(record);
  }
  return database;
}

void PutOurs(Vell::PatchDatabase& database, uint64_t files) {
  for (uint64_t f = 0; f < files; ++f) (void)database.PutChunks(ChunksOf(f));
}

uint64_t EnumerateOurs(Vell::PatchDatabase& database) {
  uint64_t rows = 0, sum = 0;
  (void)database.EnumerateAllChunks([&](const Vell::PatchDatabase::ChunkRecord& record) {
    sum += record.size;
    ++rows;
    return Vell::Ok();
  });
  benchmark::DoNotOptimize(sum);
  return rows;
}

void Exec(sqlite3* db, const std::string& sql) { sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }

// The bare loop's database: the same schema, pragmas and files rows.
class Bare {
 public:
  Bare(const std::string& path, uint64_t files) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    for (const char* pragma : {"pragma locking_mode=exclusive", "pragma temp_store=memory",
                               "pragma cell_size_check=true", "pragma synchronous=full",
                               "pragma journal_mode=delete", "pragma foreign_keys=true",
                               "pragma cache_size=-8192"}) {
      Exec(db_, pragma);
    }
    Exec(db_,
         "create table files (path_id integer primary key check(path_id != 0), path text not null "
         "check(length(path) != 0), size integer not null, timestamp integer not null, permissions "
         "integer not null, symlink text not null, chunking_version integer not null, min_chunk_size "
         "integer not null, chunk_size integer not null, max_chunk_size integer not null, type integer "
         "not null)");
    Exec(db_,
         "create table chunks (path_id integer not null, offset integer not null, id integer not null "
         "check (id != 0), size integer not null, foreign key (path_id) references files(path_id), "
         "primary key (path_id, offset)) without rowid");
    Exec(db_, "BEGIN");
    sqlite3_stmt* file = nullptr;
    sqlite3_prepare_v3(db_, "REPLACE INTO files VALUES (?, ?, 0, 0, 0, '', 0, 0, 0, 0, 0)", -1,
                       SQLITE_PREPARE_PERSISTENT, &file, nullptr);
    for (uint64_t f = 0; f < files; ++f) {
      const std::string name = "folder/file" + std::to_string(f);
      sqlite3_bind_int64(file, 1, static_cast<int64_t>(PathId(f)));
      sqlite3_bind_text(file, 2, name.c_str(), -1, SQLITE_STATIC);
      sqlite3_step(file);
      sqlite3_reset(file);
    }
    sqlite3_finalize(file);
    sqlite3_prepare_v3(db_, "SAVEPOINT chunk_rows", -1, SQLITE_PREPARE_PERSISTENT, &begin_, nullptr);
    sqlite3_prepare_v3(db_, "RELEASE chunk_rows", -1, SQLITE_PREPARE_PERSISTENT, &commit_, nullptr);
    sqlite3_prepare_v3(db_, "REPLACE INTO chunks VALUES (?, ?, ?, ?)", -1, SQLITE_PREPARE_PERSISTENT,
                       &replace_, nullptr);
  }
  ~Bare() {
    sqlite3_finalize(begin_);
    sqlite3_finalize(commit_);
    sqlite3_finalize(replace_);
    Exec(db_, "COMMIT");
    sqlite3_close(db_);
  }
  Bare(const Bare&) = delete;
  Bare& operator=(const Bare&) = delete;

  void Put(uint64_t files) {
    for (uint64_t f = 0; f < files; ++f) {
      const std::vector<Vell::PatchDatabase::ChunkRecord> chunks = ChunksOf(f);
      sqlite3_step(begin_);
      sqlite3_reset(begin_);
      for (const auto& chunk : chunks) {
        sqlite3_bind_int64(replace_, 1, static_cast<int64_t>(chunk.pathId));
        sqlite3_bind_int64(replace_, 2, static_cast<int64_t>(chunk.offset));
        sqlite3_bind_int64(replace_, 3, static_cast<int64_t>(chunk.chunkId));
        sqlite3_bind_int64(replace_, 4, chunk.size);
        sqlite3_step(replace_);
        sqlite3_reset(replace_);
      }
      sqlite3_step(commit_);
      sqlite3_reset(commit_);
    }
  }

  uint64_t Enumerate() {
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v3(db_, "SELECT * FROM chunks", -1, 0, &select, nullptr);
    uint64_t rows = 0, sum = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      Vell::PatchDatabase::ChunkRecord record = VellBench::ReadChunkRow(select);
      benchmark::DoNotOptimize(record);
      sum += record.size;
      ++rows;
    }
    sqlite3_finalize(select);
    benchmark::DoNotOptimize(sum);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* replace_ = nullptr;
};

void PutChunksAgainstBareSqlite(benchmark::State& state) {
  Vell::Testing::ScopedTemporaryFolder folder("vell-patch-db-bench");
  const std::string oursPath = folder.Path("ours.db");
  const std::string barePath = folder.Path("bare.db");
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "200,000 chunk rows written, a batch of 10,000 files");
    comparison.CallsPerTurn(1)
        .Ours("PutChunks",
              [&](VellBench::Turn& turn) {
                turn.Pause();
                std::unique_ptr<Vell::PatchDatabase> database = OpenOurs(oursPath, kWrittenFiles);
                turn.Resume();
                if (!database) {
                  state.SkipWithError("the patch database did not open");
                  return;
                }
                PutOurs(*database, kWrittenFiles);
                turn.Pause();
                database.reset();
                std::remove(oursPath.c_str());
                turn.Resume();
              })
        .Peer("bare SQLite",
              [&](VellBench::Turn& turn) {
                turn.Pause();
                auto bare = std::make_unique<Bare>(barePath, kWrittenFiles);
                turn.Resume();
                bare->Put(kWrittenFiles);
                turn.Pause();
                bare.reset();
                std::remove(barePath.c_str());
                turn.Resume();
              })
        .SpeedAtLeast("PutChunks", "bare SQLite", 0.9)
        .Run();
  }
}
VELL_COMPARISON(PutChunksAgainstBareSqlite, benchmark::kMillisecond);

void EnumerateAgainstBareSqlite(benchmark::State& state) {
  Vell::Testing::ScopedTemporaryFolder folder("vell-patch-db-bench");
  std::unique_ptr<Vell::PatchDatabase> database = OpenOurs(folder.Path("ours.db"), kFiles);
  if (!database) {
    state.SkipWithError("the patch database did not open");
    return;
  }
  PutOurs(*database, kFiles);
  std::unique_ptr<Bare> bare;
  {
    VellBench::PeerAllocations peer;
    bare = std::make_unique<Bare>(folder.Path("bare.db"), kFiles);
    bare->Put(kFiles);
  }
  if (EnumerateOurs(*database) != kRows || bare->Enumerate() != kRows) {
    state.SkipWithError("row counts differ");
    return;
  }
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "2,000,000 chunk rows read whole");
    comparison.Ours("EnumerateAllChunks", [&](VellBench::Turn&) { benchmark::DoNotOptimize(EnumerateOurs(*database)); })
        .Peer("bare SQLite", [&](VellBench::Turn&) { benchmark::DoNotOptimize(bare->Enumerate()); })
        .SpeedAtLeast("EnumerateAllChunks", "bare SQLite", 0.9)
        .Run();
  }
  database.reset();
  VellBench::PeerAllocations peer;
  bare.reset();
}
VELL_COMPARISON(EnumerateAgainstBareSqlite, benchmark::kMillisecond);

}  // namespace

VELL_BENCHMARK_MAIN();
