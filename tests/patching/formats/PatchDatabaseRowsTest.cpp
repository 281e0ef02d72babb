// The patch database's rows: single-row writers and readers, batches of chunk rows and
// their transactions, enumerations, and IDs that do not fit SQL's signed integers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "patching/formats/PatchDatabase.h"
#include "patching/progress/PatchErrors.h"
#include "tests/patching/formats/DatabaseTestSupport.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell::Testing {
namespace {

using FileRecord = PatchDatabase::FileRecord;
using ChunkRecord = PatchDatabase::ChunkRecord;

// As a signed 64-bit integer this is -9223372036854775807, and kHighestId is -1. Both are negative
// in SQL, so they test the conversion in each direction.
constexpr uint64_t kHighId = 0x8000000000000001ull;
constexpr uint64_t kHighestId = 0xFFFFFFFFFFFFFFFFull;

// Gives the columns different values so that a mixed-up or narrowed one breaks the comparison:
// size needs more than 32 bits, timestamp is negative when read as signed, and maxChunkSize has
// all 32 bits set and would turn into -1 if it passed through a signed 32-bit integer.
FileRecord File(uint64_t pathId, const std::string& path) {
  FileRecord record;
  record.pathId = pathId;
  record.path = path;
  record.size = 0x123456789ull;
  record.timestamp = 0xFEDCBA9876543210ull;
  record.permissions = 1;
  record.symlink = "../target";
  record.chunkingVersion = 3;
  record.minChunkSize = 16384;
  record.chunkSize = 65536;
  record.maxChunkSize = 0xFFFFFFFFu;
  record.type = 200;
  return record;
}

// Gives each test a new database file in a folder of its own, with helpers that collect what the
// enumerations report. The helpers use EXPECT because ASSERT returns without a value and cannot
// stand in functions that return one.
class PatchDatabaseRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = PatchDatabase::OpenForWriting(options_, Path(), true);
    ASSERT_TRUE(opened.Succeeded()) << opened.GetFailure().GetMessage();
    database_ = opened.TakeValue();
  }

  std::string Path() const { return folder_.Path("patch.db"); }

  std::vector<FileRecord> Files() {
    std::vector<FileRecord> files;
    EXPECT_TRUE(database_->EnumerateFiles([&](const FileRecord& r) {
      files.push_back(r);
      return Ok();
    }).Succeeded());
    return files;
  }

  std::vector<ChunkRecord> Chunks() {
    std::vector<ChunkRecord> chunks;
    EXPECT_TRUE(database_->EnumerateAllChunks([&](const ChunkRecord& r) {
      chunks.push_back(r);
      return Ok();
    }).Succeeded());
    return chunks;
  }

  std::vector<uint64_t> Offsets(uint64_t pathId, uint64_t start = 0, uint64_t end = PatchDatabase::kWholeFile) {
    std::vector<uint64_t> offsets;
    EXPECT_TRUE(database_->EnumerateChunks(pathId, start, end, [&](const ChunkRecord& r) {
      offsets.push_back(r.offset);
      return Ok();
    }).Succeeded());
    return offsets;
  }

  // Declared before the database so that it is destroyed after it: members go in reverse order,
  // and the file is closed before its folder is removed.
  ScopedTemporaryFolder folder_{"vell-patch-rows"};
  PatchDatabase::Options options_;
  std::unique_ptr<PatchDatabase> database_;
};

TEST_F(PatchDatabaseRows, FileRowsRoundTripReplaceAndDelete) {
  auto missing = database_->GetFile(42);
  ASSERT_TRUE(missing.Failed());
  // No message and code 0 mark a row that is simply absent, so a caller can tell it from an SQL
  // error, which carries a message.
  EXPECT_FALSE(missing.GetFailure().HasMessage());
  EXPECT_EQ(missing.GetFailure().GetCode(), 0);

  ASSERT_TRUE(database_->PutFile(File(42, "first")).Succeeded());
  // The same path ID with another path and no symlink: PutFile must replace the whole row, neither
  // adding a second one nor keeping the old link.
  FileRecord second = File(42, "second/path");
  second.symlink.clear();
  ASSERT_TRUE(database_->PutFile(second).Succeeded());
  auto read = database_->GetFile(42);
  ASSERT_TRUE(read.Succeeded());
  EXPECT_EQ(read.GetValue(), second);
  EXPECT_EQ(Files().size(), 1u);

  // Refused rows: path ID 0 and the empty path break the table's checks.
  EXPECT_EQ(database_->PutFile(File(0, "zero")).GetFailure().GetMessage(),
            std::string("SQL error: 275 - CHECK constraint failed: path_id != 0"));
  EXPECT_TRUE(database_->PutFile(File(43, "")).Failed());

  // A file with chunk rows cannot go before them.
  ASSERT_TRUE(database_->PutChunks({{42, 0, 0xC1, 10}}).Succeeded());
  const Failure stillUsed = database_->DeleteFile(42).GetFailure();
  EXPECT_EQ(std::string(stillUsed.GetMessage()), "SQL error: 787 - FOREIGN KEY constraint failed");
  ASSERT_TRUE(database_->DeleteChunks(42, 0, PatchDatabase::kWholeFile).Succeeded());
  ASSERT_TRUE(database_->DeleteFile(42).Succeeded());
  ASSERT_TRUE(database_->DeleteFile(42).Succeeded());
  EXPECT_TRUE(Files().empty());
}

TEST_F(PatchDatabaseRows, IdsOfTwoToTheSixtyThirdAndAboveRoundTrip) {
  for (uint64_t id : {kHighId, kHighestId, uint64_t{5}}) {
    ASSERT_TRUE(database_->PutFile(File(id, "p" + std::to_string(id))).Succeeded());
    // Chunk rows are path ID, offset, chunk ID and size, so the high values pass through all three
    // of the 64-bit key and ID columns.
    ASSERT_TRUE(database_->PutChunks({{id, kHighId, kHighestId, 7}, {id, 3, kHighId, 8}}).Succeeded());
  }
  auto read = database_->GetFile(kHighestId);
  ASSERT_TRUE(read.Succeeded());
  EXPECT_EQ(read.GetValue(), File(kHighestId, "p" + std::to_string(kHighestId)));

  // Keys come in SQL's signed order: the high IDs first, and offsets likewise.
  const std::vector<FileRecord> files = Files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].pathId, kHighId);
  EXPECT_EQ(files[1].pathId, kHighestId);
  EXPECT_EQ(files[2].pathId, 5u);
  const std::vector<ChunkRecord> chunks = Chunks();
  ASSERT_EQ(chunks.size(), 6u);
  EXPECT_EQ(chunks[0], (ChunkRecord{kHighId, kHighId, kHighestId, 7}));
  EXPECT_EQ(chunks[1], (ChunkRecord{kHighId, 3, kHighId, 8}));
  // Offset kHighId is negative in SQL and so lies below 0, outside the range from 0 to 10; that
  // leaves 3.
  EXPECT_EQ(Offsets(kHighestId, 0, 10), std::vector<uint64_t>{3});

  // An open database keeps its file locked against other connections, so it is closed before the
  // shell reads the file.
  database_.reset();
  EXPECT_EQ(Shell(Path(), "select path_id from files order by path_id"),
            "-9223372036854775807\n-1\n5");
}

TEST_F(PatchDatabaseRows, ChunkRangesAreHalfOpen) {
  ASSERT_TRUE(database_->PutFile(File(1, "a")).Succeeded());
  ASSERT_TRUE(database_->PutFile(File(2, "b")).Succeeded());
  std::vector<ChunkRecord> rows;
  for (uint64_t offset : {0, 100, 150, 199, 200, 300}) rows.push_back({1, offset, 0x1000 + offset, 10});
  // Offset 100 of another file lies inside the ranges used below, so a read or delete that ignored
  // the path ID would touch this row too.
  rows.push_back({2, 100, 0x77, 10});
  ASSERT_TRUE(database_->PutChunks(rows).Succeeded());

  EXPECT_EQ(Offsets(1, 100, 200), (std::vector<uint64_t>{100, 150, 199}));
  ASSERT_TRUE(database_->DeleteChunks(1, 100, 200).Succeeded());
  EXPECT_EQ(Offsets(1), (std::vector<uint64_t>{0, 200, 300}));
  EXPECT_EQ(Offsets(2), (std::vector<uint64_t>{100}));

  // A row at the same offset is replaced; an empty batch commits nothing.
  ASSERT_TRUE(database_->PutChunks({{1, 200, 0x9999, 20}}).Succeeded());
  ASSERT_TRUE(database_->PutChunks({}).Succeeded());
  std::vector<ChunkRecord> replaced;
  ASSERT_TRUE(database_->EnumerateChunks(1, 200, 201, [&](const ChunkRecord& r) {
    replaced.push_back(r);
    return Ok();
  }).Succeeded());
  EXPECT_EQ(replaced, (std::vector<ChunkRecord>{{1, 200, 0x9999, 20}}));

  ASSERT_TRUE(database_->DeleteChunks(1, 0, PatchDatabase::kWholeFile).Succeeded());
  EXPECT_TRUE(Offsets(1).empty());
  EXPECT_EQ(Offsets(2), (std::vector<uint64_t>{100}));
}

TEST_F(PatchDatabaseRows, FailedBatchesLeaveEarlierRowsAndAreRolledBack) {
  ASSERT_TRUE(database_->PutFile(File(1, "a")).Succeeded());
  ASSERT_TRUE(database_->PutChunks({{1, 0, 0xA, 5}}).Succeeded());

  // The failing row is the middle one: the valid row before it must be taken back, and the valid
  // row after it must not go in.
  const Failure zeroId = database_->PutChunks({{1, 5, 0xB, 5}, {1, 10, 0, 5}, {1, 15, 0xC, 5}}).GetFailure();
  EXPECT_EQ(std::string(zeroId.GetMessage()),
            "Error updating chunk 0000000000000000 for file 0000000000000001: SQL error: 275 - "
            "CHECK constraint failed: id != 0");
  // File 99 (0x63 in the message) has no row in files. The failure names chunk 0xE, so the foreign
  // key is checked as the row is written, not at a later commit, and the valid row at offset 20 is
  // undone with it.
  const Failure noFile = database_->PutChunks({{1, 20, 0xD, 5}, {99, 0, 0xE, 5}}).GetFailure();
  EXPECT_EQ(std::string(noFile.GetMessage()),
            "Error updating chunk 000000000000000E for file 0000000000000063: SQL error: 787 - "
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(Chunks(), (std::vector<ChunkRecord>{{1, 0, 0xA, 5}}));

  // The connection is out of the transaction: the next batch goes through.
  ASSERT_TRUE(database_->PutChunks({{1, 5, 0xB, 5}}).Succeeded());
  EXPECT_EQ(Chunks().size(), 2u);
}

TEST_F(PatchDatabaseRows, FailedCommitIsRolledBackAndTheDatabaseStaysUsable) {
  ASSERT_TRUE(database_->PutFile(File(1, "a")).Succeeded());
  database_.reset();
  // Opened again, the connection holds only a shared lock until its first write, which
  // takes the file for the writes to come: refused the lock, it writes nothing.
  PatchDatabase::Options faulty = options_;
  faulty.vfsName = LockFailingVfs::kName;
  LockFailingVfs& vfs = LockFailingVfs::Get();
  auto opened = PatchDatabase::OpenForWriting(faulty, Path(), true);
  ASSERT_TRUE(opened.Succeeded()) << opened.GetFailure().GetMessage();
  database_ = opened.TakeValue();

  // Switched on after the open, which needs its own locks, and off again right after the failing
  // batch; left on, it would stand in the way of the batch below as well.
  vfs.failExclusiveLocks = true;
  const Failure commit = database_->PutChunks({{1, 0, 0xA, 5}}).GetFailure();
  vfs.failExclusiveLocks = false;
  EXPECT_EQ(commit.GetCode(), PatchErrors::FileLocked);
  EXPECT_EQ(std::string(commit.GetMessage()), "SQL error: 5 - database is locked");

  ASSERT_TRUE(database_->PutChunks({{1, 8, 0xB, 5}}).Succeeded());
  EXPECT_EQ(Chunks(), (std::vector<ChunkRecord>{{1, 8, 0xB, 5}}));
  database_.reset();
  // Chunk ID 0xB prints as 11. The row at offset 0 from the refused batch is missing from the file
  // too, not just from the connection's view.
  EXPECT_EQ(Shell(Path(), "select * from chunks"), "1|8|11|5");
}

TEST_F(PatchDatabaseRows, HeldChunkRowsAnswerAsSqliteDoesUntilTheNextChunkWrite) {
  std::vector<ChunkRecord> rows;
  for (uint64_t id : {kHighId, kHighestId, uint64_t{5}, uint64_t{6}}) {
    ASSERT_TRUE(database_->PutFile(File(id, "p" + std::to_string(id))).Succeeded());
    for (uint64_t offset : {uint64_t{0}, uint64_t{100}, uint64_t{200}, kHighId}) {
      // The XOR is zero only where the ID equals offset + 1, which none of these pairs does, so
      // every chunk ID meets the table's check.
      rows.push_back({id, offset, id ^ (offset + 1), 10});
    }
  }
  ASSERT_TRUE(database_->PutChunks(rows).Succeeded());
  // Repeats the same reads over the whole table, single files, part ranges, an empty range (101 to
  // 101) and file 7, which has no rows. The result taken before anything is held is the yardstick
  // for the later ones.
  const auto queries = [&] {
    std::vector<std::vector<uint64_t>> offsets;
    for (uint64_t id : {kHighId, kHighestId, uint64_t{5}, uint64_t{6}, uint64_t{7}}) {
      offsets.push_back(Offsets(id));
      offsets.push_back(Offsets(id, 100, 200));
      offsets.push_back(Offsets(id, 101, 101));
      offsets.push_back(Offsets(id, kHighId, kHighestId));  // signed: from below zero to -1
    }
    return std::make_pair(Chunks(), offsets);
  };
  const auto fromSqlite = queries();

  // The argument is the highest number of rows to hold: 15 is too low for these 16 rows, so the
  // call returns false and reads answer as before, while 16 just fits.
  EXPECT_FALSE(database_->HoldChunkRows(rows.size() - 1));
  EXPECT_EQ(queries(), fromSqlite);
  ASSERT_TRUE(database_->HoldChunkRows(rows.size()));
  EXPECT_EQ(queries(), fromSqlite);

  // A held enumeration stops at a callback failure, and a callback may write: the write
  // drops the held rows, and what comes after it is read from SQLite.
  int seen = 0;
  auto stopped = database_->EnumerateAllChunks([&](const ChunkRecord& row) -> MaybeType<Failure, void> {
    // The second call fails the enumeration; the first deletes the chunks of the file it was
    // given. That file is kHighId, lowest in signed order, so its four rows are the ones missing
    // afterwards.
    if (++seen == 2) return Failure(PatchErrors::Cancelled, "enough");
    return database_->DeleteChunks(row.pathId, 0, PatchDatabase::kWholeFile);
  });
  EXPECT_EQ(stopped.GetFailure().GetCode(), PatchErrors::Cancelled);
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(Offsets(kHighId).empty());
  EXPECT_EQ(Chunks().size(), rows.size() - 4);

  ASSERT_TRUE(database_->HoldChunkRows(rows.size()));
  // The new row at 300 was not among the rows held, so finding it shows that the write did not
  // leave the old ones in use.
  ASSERT_TRUE(database_->PutChunks({{5, 300, 0x77, 10}}).Succeeded());
  EXPECT_EQ(Offsets(5, 300, 301), std::vector<uint64_t>{300});
}

TEST_F(PatchDatabaseRows, EnumerationsStopAtACallbackFailureAndMayReadTheDatabase) {
  for (uint64_t id = 1; id <= 5; ++id) {
    ASSERT_TRUE(database_->PutFile(File(id, "f" + std::to_string(id))).Succeeded());
  }
  int seen = 0;
  auto stopped = database_->EnumerateFiles([&](const FileRecord& record) -> MaybeType<Failure, void> {
    // The same thread may use the database inside the callback.
    auto again = database_->GetFile(record.pathId);
    EXPECT_TRUE(again.Succeeded());
    // Stops at the third of five rows; seen staying at 3 shows that the last two are not visited.
    if (++seen == 3) return Failure(PatchErrors::Cancelled, "enough");
    return Ok();
  });
  ASSERT_TRUE(stopped.Failed());
  EXPECT_EQ(stopped.GetFailure().GetCode(), PatchErrors::Cancelled);
  EXPECT_STREQ(stopped.GetFailure().GetMessage(), "enough");
  EXPECT_EQ(seen, 3);
}

}  // namespace
}  // namespace Vell::Testing
