// The bare SQLite loops of the patch database benchmarks read a row of `SELECT * FROM
// chunks` or `SELECT * FROM files` into the database's record, every column, the least
// any reader of the tables does.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

#include "patching/formats/PatchDatabase.h"

namespace VellBench {

inline Vell::PatchDatabase::ChunkRecord ReadChunkRow(sqlite3_stmt* row) {
  Vell::PatchDatabase::ChunkRecord record;
  record.pathId = static_cast<uint64_t>(sqlite3_column_int64(row, 0));
  record.offset = static_cast<uint64_t>(sqlite3_column_int64(row, 1));
  record.chunkId = static_cast<uint64_t>(sqlite3_column_int64(row, 2));
  record.size = static_cast<uint32_t>(sqlite3_column_int64(row, 3));
  return record;
}

inline Vell::PatchDatabase::FileRecord ReadFileRow(sqlite3_stmt* row) {
  Vell::PatchDatabase::FileRecord record;
  record.pathId = static_cast<uint64_t>(sqlite3_column_int64(row, 0));
  record.path.assign(reinterpret_cast<const char*>(sqlite3_column_text(row, 1)),
                     static_cast<size_t>(sqlite3_column_bytes(row, 1)));
  record.size = static_cast<uint64_t>(sqlite3_column_int64(row, 2));
  record.timestamp = static_cast<uint64_t>(sqlite3_column_int64(row, 3));
  record.permissions = static_cast<uint32_t>(sqlite3_column_int64(row, 4));
  record.symlink.assign(reinterpret_cast<const char*>(sqlite3_column_text(row, 5)),
                        static_cast<size_t>(sqlite3_column_bytes(row, 5)));
  record.chunkingVersion = static_cast<uint8_t>(sqlite3_column_int64(row, 6));
  record.minChunkSize = static_cast<uint32_t>(sqlite3_column_int64(row, 7));
  record.chunkSize = static_cast<uint32_t>(sqlite3_column_int64(row, 8));
  record.maxChunkSize = static_cast<uint32_t>(sqlite3_column_int64(row, 9));
  record.type = static_cast<uint8_t>(sqlite3_column_int64(row, 10));
  return record;
}

}  // namespace VellBench
