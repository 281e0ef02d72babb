// How the install's database is kept (see patching/formats/PatchDatabase.h).
//
// The file carries the application id "VELL" and user version 3. Table files has one
// row per written file (path ID, path, size, last-write time, permissions, link target
// and the chunking parameters it was cut with); table chunks has one row per chunk of a
// file (path ID, offset, chunk ID, size), keyed by (path_id, offset) without row IDs.
// A database may also record the identity of the install folder it describes (tables
// install_folder, database_place, folder_origins and folder_file_systems); older ones
// without them open all the same. That record is believed outright only from a file that
// nobody but this account and root can have written, since the folder it lies in may be
// written by others; from a file that others could have written (a shared install's,
// which the members of a group write), only as far as those others could act themselves.
// 64-bit IDs keep their bit pattern in SQL's signed integers, so IDs of 2^63 and above
// read back unchanged.
//
// In a folder that is a group's, the file and what SQLite keeps beside it are left for
// that group to write too (base/platform/SharedFiles.h).
//
// Commits: a run's writes go into one transaction (the batch), which Flush commits, so
// that a run costs a few commits, not one for each file it writes. Each commit is synced
// as SQLite does with a rollback journal: the journal, which holds the pages as they were,
// is on the disk whole before its header says what it holds, and that before the file is
// written; the file is on the disk before the header is cleared again (the journal stays
// while the file is held exclusively). So, whatever moment the power goes and whatever
// part of what was written since reached the disk, the file and its journal there make
// the database of one commit or the one before it, the install folder's record in it.
//
// The mark: nor does a run sync what it writes into the install file by file. Instead,
// Load makes a mark beside the file ("<file>.unsynced", DatabaseFileGuard.h), flushed to
// the disk before anything is written, and the run removes it (Unmark) only once the
// install and the database are on the disk; a run that writes nothing into the install
// makes none. A mark found there means that a run was cut short before that: the
// database's rows may name bytes that never reached the disk, so Load takes it for
// damaged, and a database opened for verification, or loaded for a run that makes no
// mark, says so (Unsettled) and keeps the mark for the run that settles the install. A
// crash in a commit leaves a journal that holds what the commit had begun, which the next
// open refuses: Load has it played back into the file, which keeps the install folder's
// record. A run that ends is settled even where the disk refused its commit (full): the
// file then holds its last commit, and Flush drops the rows of the files the refused
// writes were of (or, where the disk refuses that too, SettleTakenBack those the run finds
// on the disk as their rows say), so the mark goes all the same and the next run reads
// only those files.

#include "patching/formats/PatchDatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "base/Paths.h"
#include "base/StringPrintf.h"
#include "base/WriteCheck.h"
#include "base/platform/DatabaseFileCalls.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileReplace.h"
#include "base/platform/OpenWithoutWaiting.h"
#include "base/platform/SharedFiles.h"
#include "patching/formats/DatabaseFileGuard.h"
#include "patching/progress/NumberParsing.h"
#include "patching/progress/PatchErrors.h"

namespace Vell {

namespace {

using DatabaseFileGuard::kInMemoryName;
using DatabaseFileGuard::SqliteFileName;
using DatabaseFileGuard::VfsFor;

constexpr const char kCreateFiles[] =
    "create table files (\n"
    "    path_id integer primary key check(path_id != 0),\n"
    "    path text not null check(length(path) != 0),\n"
    "    size integer not null,\n"
    "    timestamp integer not null,\n"
    "    permissions integer not null,\n"
    "    symlink text not null,\n"
    "    chunking_version integer not null,\n"
    "    min_chunk_size integer not null,\n"
    "    chunk_size integer not null,\n"
    "    max_chunk_size integer not null,\n"
    "    type integer not null\n"
    ")";

constexpr const char kCreateChunks[] =
    "create table chunks (\n"
    "    path_id integer not null,\n"
    "    offset integer not null,\n"
    "    id integer not null check (id != 0),\n"
    "    size integer not null,\n"
    "    foreign key (path_id) references files(path_id),\n"
    "    primary key (path_id, offset)\n"
    ") without rowid";

// The SQL text of one step and the context of its failure.
struct Step {
  const char* sql;
  const char* context;
};

// The nine cached statements, in their fixed order.
enum StatementIndex : size_t {
  kSavepoint,
  kRelease,
  kRollbackTo,
  kSelectFile,
  kReplaceFile,
  kDeleteFile,
  kDeleteChunks,
  kDeleteChunkRange,
  kReplaceChunk,
};
constexpr Step kStatementTexts[] = {
    {"SAVEPOINT chunk_rows", "Error creating savepoint statement"},
    {"RELEASE chunk_rows", "Error creating release statement"},
    {"ROLLBACK TO chunk_rows", "Error creating rollback statement"},
    {"SELECT * FROM files WHERE path_id=?", "Error creating select file statement"},
    {"REPLACE INTO files VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", "Error creating replace file statement"},
    {"DELETE FROM files WHERE path_id=?", "Error creating delete file statement"},
    {"DELETE FROM chunks WHERE path_id=?", "Error creating delete chunks statement"},
    {"DELETE FROM chunks WHERE path_id=? AND offset >= ? AND offset < ?",
     "Error creating delete chunk range statement"},
    {"REPLACE INTO chunks VALUES (?, ?, ?, ?)", "Error creating replace chunk statement"},
};
constexpr size_t kStatementCount = sizeof(kStatementTexts) / sizeof(kStatementTexts[0]);

constexpr Step kSharedSettings[] = {
    {"pragma locking_mode=exclusive", "Error setting exclusive locking mode"},
    {"pragma temp_store=memory", "Error setting temporary store"},
    {"pragma cell_size_check=true", "Error enabling cell size checks"},
};

// Each commit syncs: the journal (whole, before its header says what it holds) before
// the file is written, the file before the journal's header is cleared (see the top).
constexpr Step kWritableSettings[] = {
    {"pragma synchronous=full", "Error setting synchronous mode"},
    {"pragma journal_mode=delete", "Error setting journal mode"},
    {"pragma foreign_keys=true", "Error enabling foreign key constraints"},
};

constexpr Step kUpgradeToVersion2[] = {
    {"ALTER TABLE files ADD COLUMN permissions integer not null default 0",
     "Error adding file.permissions column"},
    {"ALTER TABLE files ADD COLUMN symlink text not null default ''", "Error adding file.symlink column"},
};

constexpr Step kUpgradeToVersion3[] = {
    {"ALTER TABLE files ADD COLUMN chunking_version integer not null default 0",
     "Error adding file.chunking_version column"},
    {"ALTER TABLE files ADD COLUMN min_chunk_size integer not null default 0",
     "Error adding file.min_chunk_size column"},
    {"ALTER TABLE files ADD COLUMN chunk_size integer not null default 0",
     "Error adding file.chunk_size column"},
    {"ALTER TABLE files ADD COLUMN max_chunk_size integer not null default 0",
     "Error adding file.max_chunk_size column"},
    {"ALTER TABLE files ADD COLUMN type integer not null default 0", "Error adding file.type column"},
};

// Runs one statement without rows; its failure carries `context`.
MaybeType<Failure, void> Execute(sqlite3* connection, const std::string& sql, const char* context) {
  char* message = nullptr;
  const int result = sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &message);
  if (result == SQLITE_OK) return Ok();
  Failure failure = PatchDatabase::SqlFailureFromConnection(connection, message);
  sqlite3_free(message);
  return failure.AddContext(context);
}

template <size_t N>
MaybeType<Failure, void> ExecuteAll(sqlite3* connection, const Step (&steps)[N]) {
  for (const Step& step : steps) {
    MaybeType<Failure, void> done = Execute(connection, step.sql, step.context);
    if (done.Failed()) return done;
  }
  return Ok();
}

// Runs a pragma whose rows go to `onRow`; `onRow` may set `rowFailure` and stop (return
// non-zero), which SQLite reports as SQLITE_ABORT. `context` goes on any other failure.
MaybeType<Failure, void> ExecuteChecking(sqlite3* connection, const char* sql,
                                         int (*onRow)(void*, int, char**, char**),
                                         const char* context) {
  Failure rowFailure;
  char* message = nullptr;
  const int result = sqlite3_exec(connection, sql, onRow, &rowFailure, &message);
  if (result != SQLITE_OK && result != SQLITE_ABORT) {
    Failure failure = PatchDatabase::SqlFailureFromConnection(connection, message);
    sqlite3_free(message);
    return failure.AddContext(context);
  }
  sqlite3_free(message);
  if (rowFailure.HasMessage()) return rowFailure;
  return Ok();
}

int OnIntegrityRow(void* target, int columns, char** values, char**) {
  Failure& failure = *static_cast<Failure*>(target);
  if (columns < 1) {
    failure = Failure("Unexpected integrity check result");
    return 1;
  }
  if (values[0] != nullptr && std::strcmp(values[0], "ok") == 0) return 0;
  failure = Failure("Integrity error: {error}", values[0]);
  return 1;
}

int OnForeignKeyRow(void* target, int columns, char** values, char**) {
  if (columns < 4) return 0;
  *static_cast<Failure*>(target) = Failure(
      "Foreign key error: {sourceTable} row {row} violated constraint {constraint} on table {destTable}",
      values[0], values[1], values[3], values[2]);
  return 1;
}

// The value of a pragma that answers with one number. The application id is a signed
// 32-bit number to SQLite: a negative one is read back as its 32-bit pattern, so that no
// foreign id is ever taken for 0.
int OnNumberRow(void* target, int columns, char** values, char**) {
  if (columns != 1 || values[0] == nullptr) return 0;
  std::string_view text = values[0];
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  auto parsed = StringToUInt64(std::string(text), 10, uint64_t{1} << 32);
  if (parsed.Failed()) return 0;
  const uint32_t magnitude = static_cast<uint32_t>(parsed.GetValue());
  *static_cast<uint32_t*>(target) = negative ? 0u - magnitude : magnitude;
  return 0;
}

MaybeType<Failure, uint32_t> QueryNumber(sqlite3* connection, const char* sql) {
  uint32_t value = 0;
  char* message = nullptr;
  if (sqlite3_exec(connection, sql, OnNumberRow, &value, &message) != SQLITE_OK) {
    Failure failure = PatchDatabase::SqlFailureFromConnection(connection, message);
    sqlite3_free(message);
    return failure;
  }
  return value;
}

MaybeType<Failure, uint32_t> GetApplicationId(sqlite3* connection) {
  return QueryNumber(connection, "pragma application_id");
}

MaybeType<Failure, uint32_t> GetUserVersion(sqlite3* connection) {
  return QueryNumber(connection, "pragma user_version");
}

MaybeType<Failure, void> RunChecks(sqlite3* connection) {
  sqlite3_extended_result_codes(connection, 1);
  MaybeType<Failure, void> checked = ExecuteChecking(connection, "pragma integrity_check",
                                                     OnIntegrityRow, "Error starting integrity check");
  if (checked.Failed()) return checked;
  checked = ExecuteChecking(connection, "pragma foreign_key_check", OnForeignKeyRow,
                            "Error starting foreign key check");
  if (checked.Failed()) return checked;
  const int defensive = sqlite3_db_config(connection, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  if (defensive != SQLITE_OK) {
    return PatchDatabase::SqlFailure(defensive, sqlite3_errstr(defensive))
        .AddContext("Error setting defensive mode");
  }
  return ExecuteAll(connection, kSharedSettings);
}

// A new database: identity, version and the two tables, each statement on its own.
MaybeType<Failure, void> Initialize(sqlite3* connection) {
  MaybeType<Failure, void> done =
      Execute(connection, StringPrintf("pragma application_id=%1", PatchDatabase::kApplicationId),
              "Error setting application ID");
  if (done.Failed()) return done;
  done = Execute(connection, StringPrintf("pragma user_version=%1", PatchDatabase::kSchemaVersion),
                 "Error setting user version");
  if (done.Failed()) return done;
  done = Execute(connection, kCreateFiles, "Error creating files table");
  if (done.Failed()) return done;
  return Execute(connection, kCreateChunks, "Error creating chunks table");
}

MaybeType<Failure, void> Upgrade(sqlite3* connection, uint32_t version) {
  while (version != PatchDatabase::kSchemaVersion) {
    MaybeType<Failure, void> step;
    if (version == 1) {
      step = ExecuteAll(connection, kUpgradeToVersion2);
    } else if (version == 2) {
      step = ExecuteAll(connection, kUpgradeToVersion3);
    } else {
      return Failure();
    }
    if (step.Failed()) return step;
    ++version;
    step = Execute(connection, StringPrintf("pragma user_version=%1", version), "Error setting user version");
    if (step.Failed()) return step;
  }
  return Ok();
}

// Runs `steps` as one transaction: one commit, with its syncs, for all of them; a failure
// leaves the file as it was.
template <typename Steps>
MaybeType<Failure, void> InOneTransaction(sqlite3* connection, const Steps& steps) {
  MaybeType<Failure, void> done = Execute(connection, "BEGIN", "Error starting a transaction");
  if (done.Succeeded()) done = steps();
  if (done.Succeeded()) done = Execute(connection, "COMMIT", "Error committing a transaction");
  if (done.Failed() && sqlite3_get_autocommit(connection) == 0) {
    sqlite3_exec(connection, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return done;
}

MaybeType<Failure, void> ConfigureForWriting(const PatchDatabase::Options& options, sqlite3* connection) {
  MaybeType<Failure, void> done = RunChecks(connection);
  if (done.Failed()) return done;
  done = ExecuteAll(connection, kWritableSettings);
  if (done.Failed()) return done;
  done = Execute(connection, StringPrintf("pragma cache_size=-%1", options.cacheSizeBytes / 1024),
                 "Error setting cache size");
  if (done.Failed()) return done;

  MaybeType<Failure, uint32_t> applicationId = GetApplicationId(connection);
  if (applicationId.Failed()) return applicationId.TakeFailure().AddContext("Error checking application ID");
  if (applicationId.GetValue() == 0) {
    // A new file is made without a sync: until a commit that syncs (the first one records
    // the install folder) nothing on the disk needs it, and that commit puts it there with
    // its own pages. A cut before that leaves at most a file that fails its checks.
    MaybeType<Failure, uint32_t> pages = QueryNumber(connection, "pragma page_count");
    const bool made = pages.Succeeded() && pages.GetValue() == 0;
    if (made) sqlite3_exec(connection, "pragma synchronous=off", nullptr, nullptr, nullptr);
    done = InOneTransaction(connection, [connection] { return Initialize(connection); });
    if (made) sqlite3_exec(connection, "pragma synchronous=full", nullptr, nullptr, nullptr);
    if (done.Failed()) return done.TakeFailure().AddContext("Error initializing database");
  } else if (applicationId.GetValue() != PatchDatabase::kApplicationId) {
    // Someone else's database: the identity check refuses it, and nothing here may
    // migrate it first.
    return Ok();
  }

  MaybeType<Failure, uint32_t> version = GetUserVersion(connection);
  if (version.Failed()) return version.TakeFailure().AddContext("Error checking database version");
  if (version.GetValue() > PatchDatabase::kSchemaVersion) {
    return Failure(PatchErrors::CorruptData, "Unsupported version: {version}", version.GetValue());
  }
  if (version.GetValue() < PatchDatabase::kSchemaVersion) {
    done = InOneTransaction(connection, [&] { return Upgrade(connection, version.GetValue()); });
    if (done.Failed()) return done.TakeFailure().AddContext("Error upgrading database");
  }
  return Ok();
}

MaybeType<Failure, void> CheckIdentity(sqlite3* connection) {
  MaybeType<Failure, uint32_t> applicationId = GetApplicationId(connection);
  if (applicationId.Failed()) return applicationId.TakeFailure().AddContext("Error checking application ID");
  if (applicationId.GetValue() != PatchDatabase::kApplicationId) {
    return Failure(PatchErrors::CorruptData, "Invalid application ID: {id}", applicationId.GetValue());
  }
  MaybeType<Failure, uint32_t> version = GetUserVersion(connection);
  if (version.Failed()) return version.TakeFailure().AddContext("Error checking database version");
  if (version.GetValue() != PatchDatabase::kSchemaVersion) {
    return Failure(PatchErrors::CorruptData, "Invalid database version: {version}", version.GetValue());
  }
  return Ok();
}

int64_t AsSql(uint64_t value) { return static_cast<int64_t>(value); }

// Where a database file lies: the identity of the folder that holds it, and its name
// there. None for a database in memory, or one whose folder cannot be opened.
struct DatabasePlace {
  Platform::FileIdentity folder;
  std::string name;
};

std::optional<DatabasePlace> PlaceOf(int folder, const std::string& name) {
  if (folder == Platform::kNoFile) return std::nullopt;
  DatabasePlace place;
  place.name = name;
  if (Platform::GetIdentityOfOpen(folder, place.folder) != 0) return std::nullopt;
  return place;
}

// The record of the install folder is kept in four tables, each made by the first record:
//   install_folder (device, inode): the folder's number;
//   database_place (device, inode, name): the folder that held the database, and its name
//     there, when it made the record;
//   folder_origins (record, device, inode, birth_time, generation): for each of the two
//     above (record = its table's name), what tells that folder from one the file system
//     made later at its number, NULL where the file system does not tell;
//   folder_file_systems (record, device, inode, file_system): for each of the two, the
//     identity of its file system that lasts across mounts, where the file system has one
//     (Platform::FileIdentity::fileSystem); the device number then no longer counts.
// Programs that kept the first two alone read and write them as they did; a record they
// rewrite leaves folder_origins naming other numbers, and counts as theirs (below). Those
// that kept the first three leave folder_file_systems as it was: its rows count only
// while they name the number the record names, and none of it is needed to read a record
// as those programs did.
constexpr char kRecordTables[] =
    "CREATE TABLE IF NOT EXISTS install_folder (device integer not null, inode integer not null);"
    "CREATE TABLE IF NOT EXISTS database_place (device integer not null, inode integer not null, name text not null);"
    "CREATE TABLE IF NOT EXISTS folder_origins (record text primary key, device integer not null, inode integer "
    "not null, birth_time integer, generation integer);"
    "CREATE TABLE IF NOT EXISTS folder_file_systems (record text primary key, device integer not null, inode "
    "integer not null, file_system integer not null);";

// The SQL values of what tells `folder` from a later one at its number.
std::string OriginValues(const char* record, const Platform::FileIdentity& folder) {
  return StringPrintf("('%1', %2, %3, %4, %5)", record, AsSql(folder.device), AsSql(folder.inode),
                      folder.birthTime ? std::to_string(*folder.birthTime) : std::string("NULL"),
                      folder.generation ? std::to_string(*folder.generation) : std::string("NULL"));
}

// The statement that records the lasting identity of `folder`'s file system, where it has
// one; empty where it has none.
std::string FileSystemRow(const char* record, const Platform::FileIdentity& folder) {
  if (!folder.fileSystem) return std::string();
  return StringPrintf("INSERT INTO folder_file_systems VALUES ('%1', %2, %3, %4);", record, AsSql(folder.device),
                      AsSql(folder.inode), AsSql(*folder.fileSystem));
}

// The lasting identity of the file system of the folder that the row of `table` records as
// (device, inode), where folder_file_systems holds one for that very number.
MaybeType<Failure, std::optional<uint64_t>> ReadRecordedFileSystem(sqlite3* connection, const char* table,
                                                                  const Platform::FileIdentity& recorded);

// Steps `statement` to its one row; false (and the failure, unless it is merely missing)
// when it has none.
bool StepToOnlyRow(sqlite3* connection, sqlite3_stmt* statement, std::optional<Failure>& failure) {
  const int stepped = sqlite3_step(statement);
  if (stepped != SQLITE_ROW && stepped != SQLITE_DONE) {
    failure = PatchDatabase::SqlFailureFromConnection(connection, nullptr);
  }
  return stepped == SQLITE_ROW;
}

// Whether the table `name` is in the database.
MaybeType<Failure, bool> HasTable(sqlite3* connection, const char* name) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(connection, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", -1, &statement,
                         nullptr) != SQLITE_OK) {
    return PatchDatabase::SqlFailureFromConnection(connection, nullptr);
  }
  sqlite3_bind_text(statement, 1, name, -1, SQLITE_STATIC);
  std::optional<Failure> failure;
  const bool found = StepToOnlyRow(connection, statement, failure);
  sqlite3_finalize(statement);
  if (failure) return std::move(*failure);
  return found;
}

// The folder the row of `table` records (its first two columns), completed by its row in
// folder_origins; the text column "name" too, when asked. None when there is no row, or
// when the origins row is missing or names another number: a record made or rewritten
// by a program that kept no origins.
MaybeType<Failure, std::optional<Platform::FileIdentity>> ReadRecordedIdentity(sqlite3* connection,
                                                                               const char* table,
                                                                               std::string* name = nullptr) {
  for (const char* needed : {table, "folder_origins"}) {
    MaybeType<Failure, bool> found = HasTable(connection, needed);
    if (found.Failed()) return found.TakeFailure();
    if (!*found) return std::optional<Platform::FileIdentity>();
  }
  const std::string sql = StringPrintf(
      "SELECT t.device, t.inode, o.device, o.inode, o.birth_time, o.generation%1 FROM %2 AS t "
      "LEFT JOIN folder_origins AS o ON o.record = '%2' LIMIT 1",
      std::string(name != nullptr ? ", t.name" : ""), table);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    return PatchDatabase::SqlFailureFromConnection(connection, nullptr);
  }
  std::optional<Failure> failure;
  std::optional<Platform::FileIdentity> recorded;
  if (StepToOnlyRow(connection, statement, failure) && sqlite3_column_type(statement, 2) != SQLITE_NULL &&
      sqlite3_column_int64(statement, 0) == sqlite3_column_int64(statement, 2) &&
      sqlite3_column_int64(statement, 1) == sqlite3_column_int64(statement, 3)) {
    Platform::FileIdentity identity{static_cast<uint64_t>(sqlite3_column_int64(statement, 0)),
                                    static_cast<uint64_t>(sqlite3_column_int64(statement, 1))};
    if (sqlite3_column_type(statement, 4) != SQLITE_NULL) identity.birthTime = sqlite3_column_int64(statement, 4);
    if (sqlite3_column_type(statement, 5) != SQLITE_NULL) {
      identity.generation = static_cast<uint32_t>(sqlite3_column_int64(statement, 5));
    }
    const unsigned char* text = name != nullptr ? sqlite3_column_text(statement, 6) : nullptr;
    if (name == nullptr || text != nullptr) {
      if (name != nullptr) *name = reinterpret_cast<const char*>(text);
      recorded = identity;
    }
  }
  sqlite3_finalize(statement);
  if (failure) return std::move(*failure);
  if (recorded) {
    MaybeType<Failure, std::optional<uint64_t>> system = ReadRecordedFileSystem(connection, table, *recorded);
    if (system.Failed()) return system.TakeFailure();
    recorded->fileSystem = *system;
  }
  return recorded;
}

MaybeType<Failure, std::optional<uint64_t>> ReadRecordedFileSystem(sqlite3* connection, const char* table,
                                                                  const Platform::FileIdentity& recorded) {
  MaybeType<Failure, bool> found = HasTable(connection, "folder_file_systems");
  if (found.Failed()) return found.TakeFailure();
  if (!*found) return std::optional<uint64_t>();
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(connection,
                         "SELECT file_system FROM folder_file_systems WHERE record = ? AND device = ? AND inode = ?",
                         -1, &statement, nullptr) != SQLITE_OK) {
    return PatchDatabase::SqlFailureFromConnection(connection, nullptr);
  }
  sqlite3_bind_text(statement, 1, table, -1, SQLITE_STATIC);
  sqlite3_bind_int64(statement, 2, AsSql(recorded.device));
  sqlite3_bind_int64(statement, 3, AsSql(recorded.inode));
  std::optional<Failure> failure;
  std::optional<uint64_t> system;
  if (StepToOnlyRow(connection, statement, failure)) system = static_cast<uint64_t>(sqlite3_column_int64(statement, 0));
  sqlite3_finalize(statement);
  if (failure) return std::move(*failure);
  return system;
}

// The install folder the database `name` of `folder` open at `connection` records (see
// PatchDatabase::GetInstallFolder), as long as the database lies where it lay when it made
// the record (table database_place): anyone who may write its folder, or the one above,
// can put another install's database, this account's own file all the same, at its name,
// and that one's record names another folder. Where neither the file system nor the record
// tells the database's folder from one made later at its number, the record keeps the
// install folder's number alone, which names no folder (FileIdentity::MatchRecord). A
// database in memory stays where it is. `why`, when given, receives why a record that is
// there is not given.
MaybeType<Failure, std::optional<Platform::FileIdentity>> ReadInstallFolder(sqlite3* connection, int folder,
                                                                            const std::string& name,
                                                                            std::string* why = nullptr) {
  MaybeType<Failure, std::optional<Platform::FileIdentity>> recorded =
      ReadRecordedIdentity(connection, "install_folder");
  if (recorded.Failed() || !recorded->has_value() || folder == Platform::kNoFile) return recorded;
  std::string recordedName;
  MaybeType<Failure, std::optional<Platform::FileIdentity>> place =
      ReadRecordedIdentity(connection, "database_place", &recordedName);
  if (place.Failed()) return place.TakeFailure();
  const std::optional<DatabasePlace> current = PlaceOf(folder, name);
  using Match = Platform::FileIdentity::Match;
  const Match match = place->has_value() && current ? current->folder.MatchRecord(**place) : Match::kAnotherFile;
  if (match == Match::kAnotherFile || current->name != recordedName) {
    using Part = Platform::FileIdentity::Part;
    const bool placed = place->has_value() && current;
    const Part differs = placed && match == Match::kAnotherFile ? current->folder.DifferingPart(**place) : Part::kNone;
    if (why != nullptr) {
      if (!placed) {
        *why = "it does not say where the database lay when it made the record";
      } else if (differs == Part::kFileSystem) {
        // Nothing need have moved: a file system can be given a new identity, or lose one
        // it had only while mounted.
        *why = "the file system of the database's folder is not the one the record names (the file system was "
               "given a new identity or has none that outlasts a new mount, or the database was copied or moved "
               "to another)";
      } else if (match == Match::kAnotherFile) {
        *why = StringPrintf("the database lay in another folder when it made the record (the %1 of its folder "
                            "differs)",
                            std::string(Platform::FileIdentity::PartName(differs)));
      } else {
        *why = "the database lay at another name when it made the record (" + recordedName + ")";
      }
    }
    recorded->reset();
  } else if (match == Match::kCannotTell) {
    (*recorded)->birthTime.reset();
    (*recorded)->generation.reset();
  }
  return recorded;
}

// Whether the database file `file` of `folder` is one like this account makes there: one
// that nobody but it and root could have written, or, in a folder that is a group's, one
// that the group may write and others may not, as every member's run leaves it.
bool AsMadeHere(const Platform::FileAttributes& file, int folder) {
  if (Platform::WrittenOnlyByThisAccount(file)) return true;
  constexpr uint32_t kOthersWrite = 02;
  const std::optional<uint32_t> group = Platform::GroupThatMayWrite(folder);
  return group && file.isRegularFile && file.links == 1 && file.group == *group && (file.mode & kOthersWrite) == 0;
}

// The install folder a database that is about to be made anew recorded, read as well as
// its damage lets it be (a journal left behind is rolled back first where nobody but those
// who could have written the database could have written it; the file calls refuse any
// other, which fails the read), with the file as it was opened: the new database keeps it
// where nobody but those who may write the new one could have written the old
// (LoadAt), so that an install whose run was stopped mid-write stays its folder's own.
// Only a file of this program's (its application id), a regular file with one name,
// passes a folder on. A value read wrong names no folder, and claims none.
struct RecordedBefore {
  std::optional<Platform::FileIdentity> folder;
  Platform::FileAttributes written;
  std::optional<Platform::AccessRights> writtenRights;  // where they could be read
};

// The rights of the database file `name` of the open folder `folder` as found, a regular
// file, which what stands beside it is judged by until SQLite has it open; none where no
// such file is there, or its rights cannot be read.
std::optional<Platform::AccessRights> DatabaseRightsIn(int folder, const std::string& name) {
  Platform::AccessRights rights;
  if (folder == Platform::kNoFile || Platform::ReadAccessRightsIn(folder, name, rights) != 0 ||
      !rights.IsRegularFile()) {
    return std::nullopt;
  }
  return rights;
}

RecordedBefore RecordedFolderOf(const PatchDatabase::Options& options, int folder, const std::string& name) {
  RecordedBefore recorded;
  sqlite3* connection = nullptr;
  Platform::OpenedFileWitness witness;
  const bool opened = sqlite3_open_v2(SqliteFileName(folder, name).c_str(), &connection,
                                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                      VfsFor(options)) == SQLITE_OK;
  std::optional<Platform::JudgedBesideDatabase> judged;
  if (witness.First()) {
    judged.emplace(folder, name, witness.FirstRights().value_or(Platform::RightsOfMode(*witness.First())));
  }
  MaybeType<Failure, uint32_t> applicationId = Failure();
  if (opened && witness.First() && witness.First()->isRegularFile && witness.First()->links == 1) {
    recorded.written = *witness.First();
    recorded.writtenRights = witness.FirstRights();
    applicationId = GetApplicationId(connection);
  }
  if (applicationId.Succeeded() && applicationId.GetValue() == PatchDatabase::kApplicationId) {
    MaybeType<Failure, std::optional<Platform::FileIdentity>> read = ReadInstallFolder(connection, folder, name);
    if (read.Succeeded()) recorded.folder = *read;
  }
  sqlite3_close(connection);
  return recorded;
}

}  // namespace

struct PatchDatabase::Statements {
  sqlite3_stmt* items[kStatementCount] = {};

  sqlite3_stmt* operator[](StatementIndex index) const { return items[index]; }

  MaybeType<Failure, void> Prepare(sqlite3* connection) {
    for (size_t i = 0; i < kStatementCount; ++i) {
      const int result = sqlite3_prepare_v3(connection, kStatementTexts[i].sql, -1,
                                            SQLITE_PREPARE_PERSISTENT, &items[i], nullptr);
      if (result != SQLITE_OK) {
        return SqlFailureFromConnection(connection, nullptr).AddContext(kStatementTexts[i].context);
      }
    }
    return Ok();
  }

  ~Statements() {
    for (sqlite3_stmt* statement : items) sqlite3_finalize(statement);
  }
};

Failure PatchDatabase::SqlFailure(int32_t resultCode, const char* message) {
  const uint32_t platformError = GetLastError();
  int32_t code = PatchErrors::Unspecified;
  switch (resultCode & 0xFF) {
    case SQLITE_BUSY: code = PatchErrors::FileLocked; break;
    case SQLITE_READONLY: code = PatchErrors::AccessDenied; break;
    case SQLITE_IOERR: code = PatchErrors::CorruptData; break;
    case SQLITE_FULL: code = PatchErrors::NoDiskSpace; break;
    default: break;
  }
  return Failure(code, "SQL error: {error} - {errorMessage}{platformError!}", resultCode, message,
                 platformError);
}

Failure PatchDatabase::SqlFailureFromConnection(sqlite3* connection, const char* message) {
  return SqlFailure(sqlite3_extended_errcode(connection),
                    message != nullptr ? message : sqlite3_errmsg(connection));
}

PatchDatabase::PatchDatabase(const Options& options, sqlite3* connection, Place place,
                             std::unique_ptr<Statements> statements, std::optional<Platform::FileAttributes> file,
                             std::optional<Platform::AccessRights> rights,
                             std::unique_ptr<Platform::JudgedBesideDatabase> judged)
    : options_(options),
      connection_(connection),
      place_(std::move(place)),
      statements_(std::move(statements)),
      file_(std::move(file)),
      rights_(std::move(rights)),
      judged_(std::move(judged)) {}

PatchDatabase::~PatchDatabase() { Close(); }

MaybeType<Failure, PatchDatabase::Place> PatchDatabase::PlaceIn(const Platform::HeldFolder& folder,
                                                                const std::string& name) {
  if (name.empty()) return Failure(PatchErrors::InvalidArgument, "Empty filename");
  const std::string shown = folder.path.empty() || folder.path.back() == '/' ? folder.path + name
                                                                             : folder.path + "/" + name;
  if (!Platform::IsSingleName(name)) {
    return Failure(PatchErrors::InvalidArgument, "Not a file name in the database's folder: {path}", shown);
  }
  // The database's own: its files are reached through it, whatever the caller does with its own.
  Platform::OwnedFolder held = folder.folder.Duplicate();
  if (!held.IsOpen()) {
    return FailureFromWin32Error(GetLastError(), shown).AddContext("Error opening database");
  }
  return Place{std::move(held), name, shown};
}

MaybeType<Failure, PatchDatabase::Place> PatchDatabase::PlaceAt(const std::string& fileName) {
  if (fileName.empty()) return Failure(PatchErrors::InvalidArgument, "Empty filename");
  if (fileName == kInMemoryName) return Place{Platform::OwnedFolder(), kInMemoryName, kInMemoryName};
  std::string name;
  Platform::OpenedFolder parent = Platform::OpenTrustedParent(fileName, name);
  if (parent.error != 0) {
    // As SQLite says of a file whose folder it cannot reach.
    return SqlFailure(SQLITE_CANTOPEN, sqlite3_errstr(SQLITE_CANTOPEN)).AddContext("Error opening database");
  }
  return Place{std::move(parent.folder), std::move(name), fileName};
}

MaybeType<Failure, std::unique_ptr<PatchDatabase>> PatchDatabase::OpenForWriting(const Options& options,
                                                                                const Platform::HeldFolder& folder,
                                                                                const std::string& name,
                                                                                bool checkJournal) {
  MaybeType<Failure, Place> place = PlaceIn(folder, name);
  if (place.Failed()) return place.TakeFailure();
  return Open(options, place.TakeValue(), checkJournal, true);
}

MaybeType<Failure, std::unique_ptr<PatchDatabase>> PatchDatabase::OpenForVerify(const Options& options,
                                                                               const Platform::HeldFolder& folder,
                                                                               const std::string& name,
                                                                               bool checkJournal) {
  MaybeType<Failure, Place> place = PlaceIn(folder, name);
  if (place.Failed()) return place.TakeFailure();
  return Open(options, place.TakeValue(), checkJournal, false);
}

MaybeType<Failure, std::unique_ptr<PatchDatabase>> PatchDatabase::OpenForWriting(
    const Options& options, const std::string& fileName, bool checkJournal) {
  MaybeType<Failure, Place> place = PlaceAt(fileName);
  if (place.Failed()) return place.TakeFailure();
  return Open(options, place.TakeValue(), checkJournal, true);
}

MaybeType<Failure, std::unique_ptr<PatchDatabase>> PatchDatabase::OpenForVerify(
    const Options& options, const std::string& fileName, bool checkJournal) {
  MaybeType<Failure, Place> place = PlaceAt(fileName);
  if (place.Failed()) return place.TakeFailure();
  return Open(options, place.TakeValue(), checkJournal, false);
}

MaybeType<Failure, std::unique_ptr<PatchDatabase>> PatchDatabase::Open(const Options& options, Place place,
                                                                       bool checkJournal, bool writable) {
  MaybeType<Failure, void> guarded = DatabaseFileGuard::GuardSqliteOpens();
  if (guarded.Failed()) return guarded.TakeFailure();
  const int folder = place.folder.Get();
  const std::string& name = place.name;
  // Until SQLite has it open, what stands beside the file is judged by the file as found.
  const std::optional<Platform::AccessRights> found = DatabaseRightsIn(folder, name);
  MaybeType<Failure, void> cleared =
      DatabaseFileGuard::MoveStrangersAside(folder, name, place.shown, found ? &*found : nullptr, PatchLogger(1));
  if (cleared.Failed()) return cleared.TakeFailure();
  if (checkJournal && DatabaseFileGuard::JournalExists(folder, name)) {
    return Failure(PatchErrors::CorruptData, "The database wasn't closed cleanly");
  }

  sqlite3* connection = nullptr;
  const int flags = (writable ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  // The file SQLite opens, judged by its own descriptor: the name may lead elsewhere by
  // the time anyone looks again. From here on what stands beside it is judged by it.
  Platform::OpenedFileWitness witness;
  const int opened = sqlite3_open_v2(SqliteFileName(folder, name).c_str(), &connection, flags, VfsFor(options));
  std::optional<Platform::FileAttributes> file;
  std::optional<Platform::AccessRights> fileRights;  // what stands beside it is judged by
  std::unique_ptr<Platform::JudgedBesideDatabase> judged;
  if (folder != Platform::kNoFile) {
    // Nothing opened counts as a file whose records nobody believes.
    file = witness.First().value_or(Platform::FileAttributes());
    fileRights = witness.FirstRights().value_or(Platform::RightsOfMode(*file));
    judged = std::make_unique<Platform::JudgedBesideDatabase>(folder, name, *fileRights);
  }
  if (opened != SQLITE_OK) {
    Failure failure =
        DatabaseFileGuard::OpenFailure(connection, opened, folder, name).AddContext("Error opening database");
    sqlite3_close(connection);
    return failure;
  }
  // Written through a second name, another file would change too (another install's
  // database, say): nothing is written into such a file, before anything could be.
  if (writable && file && file->isRegularFile && file->links > 1) {
    sqlite3_close(connection);
    return Failure(PatchErrors::AccessDenied, "The database {path} has a second name: it is not written",
                   place.shown);
  }

  MaybeType<Failure, void> configured =
      writable ? ConfigureForWriting(options, connection) : RunChecks(connection);
  if (configured.Failed()) {
    sqlite3_close(connection);
    if (std::optional<Failure> stranger =
            DatabaseFileGuard::StrangerBeside(folder, name, place.shown, fileRights ? &*fileRights : nullptr)) {
      return stranger->AddContext("Error configuring database");
    }
    return configured.TakeFailure().AddContext("Error configuring database");
  }
  MaybeType<Failure, void> identity = CheckIdentity(connection);
  if (identity.Failed()) {
    sqlite3_close(connection);
    return identity.TakeFailure();
  }
  auto statements = std::make_unique<Statements>();
  MaybeType<Failure, void> prepared = statements->Prepare(connection);
  if (prepared.Failed()) {
    statements.reset();
    sqlite3_close(connection);
    return prepared.TakeFailure().AddContext("Error preparing statements");
  }
  // A writer's own mark is the engine's (Load); a reader is told of one left behind.
  const bool unsettled = !writable && DatabaseFileGuard::MarkExists(folder, name);
  auto database = std::unique_ptr<PatchDatabase>(new PatchDatabase(options, connection, std::move(place),
                                                                    std::move(statements), file,
                                                                    witness.FirstRights(), std::move(judged)));
  database->unsettled_ = unsettled;
  return database;
}

MaybeType<Failure, void> PatchDatabase::CheckMayWrite(const Platform::HeldFolder& folder, const std::string& name) {
  // In place, and beside it in its folder: its journal, the mark, the lock.
  return CheckMayChange(folder, name, true, "the patch database");
}

MaybeType<Failure, std::unique_ptr<PatchDatabase>> PatchDatabase::Load(const LoadContext& context,
                                                                       const Platform::HeldFolder& folder,
                                                                       const std::string& name,
                                                                       bool recreateIfDamaged,
                                                                       const CancellationToken* token) {
  MaybeType<Failure, Place> place = PlaceIn(folder, name);
  if (place.Failed()) return place.TakeFailure();
  return LoadAt(context, place.TakeValue(), recreateIfDamaged, token);
}

MaybeType<Failure, std::unique_ptr<PatchDatabase>> PatchDatabase::Load(const LoadContext& context,
                                                                       const std::string& fileName,
                                                                       bool recreateIfDamaged,
                                                                       const CancellationToken* token) {
  if (fileName.empty()) return OpenForWriting(context.options, kInMemoryName, true);
  MaybeType<Failure, Place> place = PlaceAt(fileName);
  if (place.Failed()) return place.TakeFailure().AddContext("Error opening existing database {path}", fileName);
  return LoadAt(context, place.TakeValue(), recreateIfDamaged, token);
}

MaybeType<Failure, std::unique_ptr<PatchDatabase>> PatchDatabase::LoadAt(const LoadContext& context, Place place,
                                                                         bool recreateIfDamaged,
                                                                         const CancellationToken* token) {
  const int folder = place.folder.Get();
  const std::string name = place.name;
  const std::string fileName = place.shown;
  // The same folder again, for each open below.
  const auto Again = [&]() -> MaybeType<Failure, Place> {
    Platform::OwnedFolder again = place.folder.Duplicate();
    if (!again.IsOpen()) {
      return FailureFromWin32Error(GetLastError(), fileName).AddContext("Error opening database");
    }
    return Place{std::move(again), name, fileName};
  };
  const auto OpenAgain = [&](bool checkJournal) -> MaybeType<Failure, std::unique_ptr<PatchDatabase>> {
    MaybeType<Failure, Place> again = Again();
    if (again.Failed()) return again.TakeFailure();
    return Open(context.options, again.TakeValue(), checkJournal, true);
  };
  if (context.onlyReads) return LoadToRead(context, std::move(place));
  // Unguarded, a database that fails to open could not be told from a damaged one.
  MaybeType<Failure, void> guarded = DatabaseFileGuard::GuardSqliteOpens();
  if (guarded.Failed()) return guarded.TakeFailure();
  context.logger.Info("Loading patch database {filename}", fileName);
  // What stands beside the database is judged by the file as found, until SQLite has it
  // open. A name beside it that cannot be cleared is no damage of the database's.
  Platform::FileAttributes found;
  const Platform::FileAttributes* database =
      Platform::GetAttributesIn(folder, name, found) == 0 && found.isRegularFile ? &found : nullptr;
  if (database != nullptr && database->links > 1) {
    // A file with a second name is another file's too: it is moved aside as a stranger's
    // file at the name, and a new database is started.
    std::string movedTo;
    const uint32_t error = Platform::MoveAsideIn(folder, name, movedTo);
    if (error != 0 && error != Win32Error::FileNotFound && error != Win32Error::PathNotFound) {
      return FailureFromWin32Error(error, fileName)
          .AddContext("Cannot move {path}, which has a second name, out of the database's way", fileName);
    }
    if (error == 0) {
      const size_t slash = fileName.rfind('/');
      context.logger.Log(1, PatchLogger::FieldMap(),
                         "Moved {path}, which has a second name, out of the database's way to {movedTo}: a new "
                         "database is started",
                         fileName, (slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1)) + movedTo);
    }
    database = Platform::GetAttributesIn(folder, name, found) == 0 && found.isRegularFile ? &found : nullptr;
  }
  const std::optional<Platform::AccessRights> databaseRights =
      database != nullptr ? DatabaseRightsIn(folder, name) : std::nullopt;
  const Platform::AccessRights* judgedBy = databaseRights ? &*databaseRights : nullptr;
  MaybeType<Failure, void> cleared =
      DatabaseFileGuard::MoveStrangersAside(folder, name, fileName, judgedBy, context.logger);
  if (cleared.Failed()) return cleared.TakeFailure().AddContext("Error opening existing database {path}", fileName);
  // Made, and on the disk, before anything is written; a mark that stood there already
  // was left by a run cut short (this account's, or another member's of a shared install).
  // A run that writes nothing into the install makes none, and leaves one it finds for the
  // run that settles the install.
  Platform::FileIdentity mark;
  bool cutShort = false;
  if (context.marks) {
    MaybeType<Failure, bool> marked =
        DatabaseFileGuard::MakeMark(folder, name, fileName, judgedBy, context.logger, mark);
    if (marked.Failed()) return marked.TakeFailure();
    cutShort = marked.GetValue();
  } else {
    cutShort = DatabaseFileGuard::MarkExists(folder, name);
  }
  // `mayGo`: the rows claim nothing a run cut short left (none found, or none kept).
  const auto Marked = [&](MaybeType<Failure, std::unique_ptr<PatchDatabase>> database, bool mayGo) {
    if (database.Succeeded() && context.marks) {
      database.GetValue()->mark_ = mark;
      database.GetValue()->markMayGo_ = mayGo;
    } else if (database.Succeeded()) {
      // A run that makes no mark removes none either: the install stays unsettled until a
      // run that writes has read it, whatever became of the file.
      database.GetValue()->unsettled_ = cutShort;
    }
    return database;
  };
  // What a run cut short recorded of the files may not be what reached the disk: the
  // records of the files go, in one transaction, and the install folder's stays in the
  // very file, so that a run cut short again, at any point of this, leaves the folder
  // recorded. The emptied database claims nothing of the install: once it is flushed,
  // the mark may go.
  const auto Emptied = [&](MaybeType<Failure, std::unique_ptr<PatchDatabase>> database, Failure why) {
    context.logger.Warn(why.AddContext("Rebuilding the patch database {path}", fileName));
    MaybeType<Failure, void> emptied =
        InOneTransaction(database.GetValue()->connection_, [&database] {
          return Execute(database.GetValue()->connection_, "DELETE FROM chunks; DELETE FROM files;",
                         "Error emptying the database");
        });
    if (emptied.Failed()) return MaybeType<Failure, std::unique_ptr<PatchDatabase>>(emptied.TakeFailure());
    database.GetValue()->flushed_ = false;
    return Marked(std::move(database), true);
  };
  MaybeType<Failure, std::unique_ptr<PatchDatabase>> opened = OpenAgain(recreateIfDamaged);
  if (opened.Succeeded() && cutShort && recreateIfDamaged && context.marks) {
    opened = Emptied(std::move(opened),
                     Failure(PatchErrors::CorruptData,
                             "A run that wrote it was cut short before all it wrote reached the disk"));
    if (opened.Succeeded()) return opened;
  }
  if (opened.Succeeded() || !recreateIfDamaged) return Marked(std::move(opened), !cutShort);

  Failure damaged = opened.TakeFailure();
  // Something put beside the database since it was cleared is no damage of the
  // database's: the next load moves it aside, and nothing is deleted for it.
  if (std::optional<Failure> stranger = DatabaseFileGuard::StrangerBeside(folder, name, fileName, judgedBy)) {
    return stranger->AddContext("Error opening existing database {path}", fileName);
  }
  // A journal that holds what a commit cut short had begun is played back as SQLite reads
  // the file: every commit put the journal on the disk whole before it wrote the file, so
  // that leaves the file as the last commit left it, the install folder's record in it.
  // The file stays, with it that record, at every moment of the recovery; the records of
  // the files go. Only a file like the one this account would make here in its place
  // stays so (a file that others could have written is made anew, as below). A database
  // that another connection holds opens no more than it did.
  if (database != nullptr && DatabaseFileGuard::JournalExists(folder, name) &&
      AsMadeHere(*database, folder)) {
    MaybeType<Failure, std::unique_ptr<PatchDatabase>> recovered = OpenAgain(false);
    if (recovered.Succeeded()) return Emptied(std::move(recovered), std::move(damaged));
  }
  if (DatabaseFileGuard::HeldByAnotherConnection(context.options, folder, name)) {
    return SqlFailure(SQLITE_BUSY, sqlite3_errstr(SQLITE_BUSY))
        .AddContext("Error opening existing database {path}", fileName);
  }
  // A note that the run recovers, not a failure of it.
  context.logger.Warn(damaged.AddContext("Rebuilding the patch database {path}", fileName));
  const RecordedBefore recordedFolder = RecordedFolderOf(context.options, folder, name);
  struct Removal {
    std::string suffix;
    const char* context;
  };
  for (const Removal& removal :
       {Removal{"", "Error deleting database"}, Removal{"-journal", "Error deleting database journal"}}) {
    MaybeType<Failure, void> deleted = RetryWithBackoff<void>(context.retry, token, [&]() -> MaybeType<Failure, void> {
      const uint32_t error = Platform::RemoveIn(folder, name + removal.suffix);
      if (error == 0 || error == Win32Error::FileNotFound || error == Win32Error::PathNotFound) return Ok();
      return FailureFromWin32Error(error, fileName + removal.suffix);
    });
    if (deleted.Failed()) return deleted.TakeFailure().AddContext(removal.context);
  }
  opened = OpenAgain(false);
  if (opened.Failed()) return opened.TakeFailure().AddContext("Error opening database for writing");
  // Kept only where nobody but those who may write the new file could have written the
  // old: the record proves no more than before.
  const std::optional<Platform::FileAttributes>& made = opened.GetValue()->file_;
  if (recordedFolder.folder &&
      (!made || (recordedFolder.writtenRights &&
                 Platform::WrittenOnlyByWritersOf(recordedFolder.written, *recordedFolder.writtenRights,
                                                  opened.GetValue()->rights_.value_or(Platform::RightsOfMode(*made)),
                                                  folder)))) {
    MaybeType<Failure, void> kept = opened.GetValue()->SetInstallFolder(*recordedFolder.folder);
    if (kept.Failed()) return kept.TakeFailure().AddContext("Error opening database for writing");
  }
  // A new database claims nothing of the install: once it is flushed, the mark may go.
  return Marked(std::move(opened), true);
}

MaybeType<Failure, std::unique_ptr<PatchDatabase>> PatchDatabase::LoadToRead(const LoadContext& context,
                                                                             Place place) {
  MaybeType<Failure, void> guarded = DatabaseFileGuard::GuardSqliteOpens();
  if (guarded.Failed()) return guarded.TakeFailure();
  const std::string fileName = place.shown;
  context.logger.Info("Loading patch database {filename} to read it", fileName);
  // A database in memory has no file to miss.
  if (!place.folder.IsOpen()) return Open(context.options, std::move(place), true, false);
  Unread unread;
  unread.cutShort = DatabaseFileGuard::MarkExists(place.folder.Get(), place.name);
  Platform::FileAttributes found;
  const uint32_t looked = Platform::GetAttributesIn(place.folder.Get(), place.name, found);
  if (looked == Win32Error::FileNotFound || looked == Win32Error::PathNotFound) {
    unread.missing = true;
    unread.why = "it is not there";
  } else {
    Platform::OwnedFolder again = place.folder.Duplicate();
    if (!again.IsOpen()) return FailureFromWin32Error(GetLastError(), fileName).AddContext("Error opening database");
    // Read-only, with the journal check: a journal a run cut short left is played into
    // nothing, and the file is not changed in any way.
    MaybeType<Failure, std::unique_ptr<PatchDatabase>> opened =
        Open(context.options, Place{std::move(again), place.name, fileName}, true, false);
    if (opened.Succeeded()) {
      opened.GetValue()->unsettled_ = unread.cutShort;
      return opened;
    }
    unread.why = opened.GetFailure().GetMessage();
  }
  // What the file records is not known: an empty database stands for it, and the run
  // reads the install itself.
  MaybeType<Failure, std::unique_ptr<PatchDatabase>> standIn =
      Open(context.options, Place{Platform::OwnedFolder(), kInMemoryName, fileName}, false, true);
  if (standIn.Failed()) return standIn.TakeFailure().AddContext("Error opening database");
  standIn.GetValue()->unsettled_ = true;
  standIn.GetValue()->unread_ = std::move(unread);
  return standIn;
}

MaybeType<Failure, void> PatchDatabase::Flush() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (connection_ == nullptr) return Ok();
  // The batch is committed: the commit syncs the journal, then the file, then the
  // journal's cleared header (see the top). One that fails (a full disk) is rolled back,
  // which leaves the file as the last commit left it, on the disk, and the batch's files
  // join those whose writes SQLite took back.
  std::optional<Failure> failed;
  if (batched_) {
    batched_ = false;
    if (sqlite3_exec(connection_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      Failure failure = SqlFailureFromConnection(connection_, nullptr);
      if (sqlite3_get_autocommit(connection_) == 0) sqlite3_exec(connection_, "ROLLBACK", nullptr, nullptr, nullptr);
      // A batch that could not be rolled back leaves the file as nobody can tell.
      if (sqlite3_get_autocommit(connection_) == 0) markMayGo_ = false;
      failed = WriteFailure(failure.AddContext("Error flushing the database {path}", place_.shown));
      TakeBatchBack();
    }
  }
  batchPaths_.clear();
  // What the last commit says of a file whose writes were taken back may no longer be what
  // the disk holds: those rows go, and the next run reads the files. Until they are gone,
  // the mark stays (Unmark).
  if (!takenBack_.empty()) {
    MaybeType<Failure, void> dropped = DropTakenBack();
    if (dropped.Failed()) {
      if (failed) return std::move(*failed);
      return dropped;
    }
  }
  // Compacting rewrites the whole file: worth it once a quarter of its pages are free,
  // not after a run that replaced a few rows, nor after a commit the disk refused. It
  // syncs as every commit does, and its journal keeps the file whole should it be cut
  // short.
  if (!failed && place_.folder.IsOpen() && sqlite3_db_readonly(connection_, "main") == 0) {
    MaybeType<Failure, uint32_t> free = QueryNumber(connection_, "pragma freelist_count");
    MaybeType<Failure, uint32_t> pages = QueryNumber(connection_, "pragma page_count");
    if (free.Failed() || pages.Failed() || uint64_t{*free} * 4 >= *pages) {
      sqlite3_exec(connection_, "VACUUM", nullptr, nullptr, nullptr);
    }
  }
  MaybeType<Failure, void> settled = Settled();
  if (failed) return std::move(*failed);
  return settled;
}

MaybeType<Failure, void> PatchDatabase::Settled() {
  // A file opened read-only (one this account may not write) holds nothing unwritten.
  if (place_.folder.IsOpen() && sqlite3_db_readonly(connection_, "main") == 0 && !folderFlushed_) {
    // The commits synced the file; its folder, whose entries hold a new file's name, once.
    const uint32_t error = Platform::SyncFolder(place_.folder.Get());
    if (error != 0) {
      return FailureFromWin32Error(error, place_.shown)
          .AddContext("Error flushing the folder of the database {path}", place_.shown);
    }
    folderFlushed_ = true;
  }
  flushed_ = true;
  return Ok();
}

MaybeType<Failure, void> PatchDatabase::SettleTakenBack(const std::function<bool(const FileRecord& row)>& asRecorded) {
  std::vector<FileRecord> rows;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (connection_ == nullptr || takenBack_.empty() || batched_) return Ok();
    for (const uint64_t pathId : takenBack_) {
      MaybeType<Failure, FileRecord> row = GetFile(pathId);
      if (row.Succeeded()) {
        rows.push_back(row.TakeValue());
      } else if (row.GetFailure().HasMessage()) {
        return row.TakeFailure().AddContext("Error reading the records the database {path} took back", place_.shown);
      }
    }
  }
  // Asked without the lock: what the disk holds of each file whose row the last commit left.
  std::unordered_set<uint64_t> claimed;
  for (const FileRecord& row : rows) {
    if (asRecorded(row)) claimed.insert(row.pathId);
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (connection_ == nullptr || batched_) return Ok();
  // The rows of a file that is not as they say claim nothing: the next run finds it
  // changed and reads it. Only the others go.
  takenBack_ = std::move(claimed);
  if (!takenBack_.empty()) {
    MaybeType<Failure, void> dropped = DropTakenBack();
    if (dropped.Failed()) return dropped;
  }
  return Settled();
}

void PatchDatabase::TakeBatchBack() {
  takenBack_.insert(batchPaths_.begin(), batchPaths_.end());
  batchPaths_.clear();
  heldChunks_.reset();
}

MaybeType<Failure, void> PatchDatabase::DropTakenBack() {
  heldChunks_.reset();
  // Deleting rows only frees pages: the file does not grow. Its journal, which the
  // connection keeps while it holds the file, may have to, for pages the writes taken back
  // did not touch (SettleTakenBack then drops fewer).
  MaybeType<Failure, void> dropped = Execute(connection_, "BEGIN EXCLUSIVE", "Error starting a transaction");
  const Statements& s = *statements_;
  for (auto pathId = takenBack_.begin(); dropped.Succeeded() && pathId != takenBack_.end(); ++pathId) {
    for (const StatementIndex index : {kDeleteChunks, kDeleteFile}) {
      sqlite3_stmt* statement = s[index];
      sqlite3_reset(statement);
      sqlite3_bind_int64(statement, 1, AsSql(*pathId));
      if (sqlite3_step(statement) != SQLITE_DONE) dropped = SqlFailureFromConnection(connection_, nullptr);
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
      if (dropped.Failed()) break;
    }
  }
  if (dropped.Succeeded()) dropped = Execute(connection_, "COMMIT", "Error committing a transaction");
  if (dropped.Failed()) {
    if (sqlite3_get_autocommit(connection_) == 0) sqlite3_exec(connection_, "ROLLBACK", nullptr, nullptr, nullptr);
    return WriteFailure(dropped.TakeFailure().AddContext(
        "Error dropping the records of the files whose writes the database {path} took back", place_.shown));
  }
  takenBack_.clear();
  return Ok();
}

bool PatchDatabase::JournalStands() const {
  Platform::FileAttributes found;
  return place_.folder.IsOpen() && Platform::GetAttributesIn(place_.folder.Get(), place_.name + "-journal", found) == 0;
}

MaybeType<Failure, void> PatchDatabase::ReleaseJournal() {
  if (!JournalStands() || sqlite3_db_readonly(connection_, "main") != 0) return Ok();
  // Held exclusively, the connection keeps its journal (its header cleared) from the
  // first write to the close. Let go, it deletes the journal at its next read; it takes
  // the file again at its next use.
  MaybeType<Failure, void> released =
      Execute(connection_, "pragma locking_mode=normal", "Error letting the database go");
  if (released.Succeeded()) {
    released = Execute(connection_, "SELECT count(*) FROM sqlite_master", "Error letting the database go");
  }
  (void)Execute(connection_, "pragma locking_mode=exclusive", "Error holding the database");
  if (released.Failed()) return released.TakeFailure().AddContext("Error removing the journal of {path}", place_.shown);
  const uint32_t error = Platform::SyncFolder(place_.folder.Get());
  if (error != 0) {
    return FailureFromWin32Error(error, place_.shown)
        .AddContext("Error flushing the folder of the database {path}", place_.shown);
  }
  return Ok();
}

MaybeType<Failure, void> PatchDatabase::Unmark() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!mark_ || !markMayGo_ || !flushed_ || !takenBack_.empty()) return Ok();
  // The journal's removal reaches the disk before the mark's does: a cut between the two
  // must not leave a journal without the mark, which programs that take any journal for
  // damage would rebuild the database for.
  MaybeType<Failure, void> released = ReleaseJournal();
  if (released.Failed()) return released;
  MaybeType<Failure, void> removed =
      DatabaseFileGuard::RemoveMark(place_.folder.Get(), place_.name, place_.shown, *mark_);
  if (removed.Succeeded()) mark_.reset();
  return removed;
}

void PatchDatabase::Close() {
  if (connection_ == nullptr) return;
  // Whatever the last writer left is made durable; a mark stays where it was.
  if (!flushed_) (void)Flush();
  const bool readOnly = sqlite3_db_readonly(connection_, "main") == 1;
  const bool journal = !readOnly && JournalStands();
  statements_.reset();
  sqlite3_close(connection_);
  connection_ = nullptr;
  // Closing normally leaves no journal; one that is still there is taken away. An
  // in-memory database has no file, and a file of that name beside us is none of ours;
  // nor is one beside a file opened only to read, which makes none. The journal's
  // removal, SQLite's or this one, then reaches the disk.
  if (place_.folder.IsOpen() && journal) {
    if (sqlite3_vfs* vfs = sqlite3_vfs_find(VfsFor(options_))) {
      const std::string path = SqliteFileName(place_.folder.Get(), place_.name) + "-journal";
      vfs->xDelete(vfs, path.c_str(), 0);
    }
    (void)Platform::SyncFolder(place_.folder.Get());
  }
  judged_.reset();
  place_ = Place();
}

Failure PatchDatabase::WriteFailure(Failure failure) const {
  // A database in memory has no disk to name.
  if (!PatchErrors::IsNoDiskSpace(failure) || !place_.folder.IsOpen()) return failure;
  failure.AddContext("The disk of the patch database {database} is full", place_.shown);
  failure.SetStringField(PatchErrors::kFullFolderField, Paths::GetParentPath(place_.shown));
  return failure;
}

MaybeType<Failure, void> PatchDatabase::RunWrite(sqlite3_stmt* statement, uint64_t pathId) {
  flushed_ = false;
  MaybeType<Failure, void> done = Batch();
  if (done.Succeeded()) batchPaths_.insert(pathId);
  if (done.Succeeded() && sqlite3_step(statement) != SQLITE_DONE) {
    done = SqlFailureFromConnection(connection_, nullptr);
    AfterFailedWrite();
  }
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (done.Failed()) return WriteFailure(done.TakeFailure());
  return done;
}

MaybeType<Failure, void> PatchDatabase::Batch() {
  if (sqlite3_get_autocommit(connection_) == 0) return Ok();
  // Exclusive from the first write on, as a write that went to the file at once took it:
  // nobody else opens the file while it holds writes of a run that are not in it yet.
  if (sqlite3_exec(connection_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return SqlFailureFromConnection(connection_, nullptr);
  }
  batched_ = true;
  return Ok();
}

void PatchDatabase::AfterFailedWrite() {
  // A full disk or an I/O error can make SQLite take the whole batch back: the file then
  // no longer holds what the run recorded before, and the rows of those files go at the
  // next Flush.
  if (batched_ && sqlite3_get_autocommit(connection_) != 0) {
    batched_ = false;
    TakeBatchBack();
  }
}

MaybeType<Failure, void> PatchDatabase::StepToRow(sqlite3_stmt* statement, int columns,
                                                 const char* readContext,
                                                 const char* columnsMessage, bool& done) {
  const int result = sqlite3_step(statement);
  if (result == SQLITE_DONE) {
    done = true;
    return Failure();
  }
  if (result != SQLITE_ROW) return SqlFailureFromConnection(connection_, nullptr).AddContext(readContext);
  if (sqlite3_column_count(statement) != columns) return Failure(PatchErrors::CorruptData, columnsMessage);
  return Ok();
}

MaybeType<Failure, void> PatchDatabase::ReadFileRowChecked(sqlite3_stmt* statement, FileRecord& record,
                                                           bool& done) {
  MaybeType<Failure, void> row = StepToRow(statement, 11, "Error reading file",
                                           "Unexpected number of columns in files table", done);
  if (row.Failed()) return row;
  auto text = [statement](int column) {
    const unsigned char* value = sqlite3_column_text(statement, column);
    return value == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(value));
  };
  auto integer = [statement](int column) { return sqlite3_column_int64(statement, column); };
  record.pathId = static_cast<uint64_t>(integer(0));
  record.path = text(1);
  record.size = static_cast<uint64_t>(integer(2));
  record.timestamp = static_cast<uint64_t>(integer(3));
  record.permissions = static_cast<uint32_t>(integer(4));
  record.symlink = text(5);
  record.chunkingVersion = static_cast<uint8_t>(integer(6));
  record.minChunkSize = static_cast<uint32_t>(integer(7));
  record.chunkSize = static_cast<uint32_t>(integer(8));
  record.maxChunkSize = static_cast<uint32_t>(integer(9));
  record.type = static_cast<uint8_t>(integer(10));
  return Ok();
}

MaybeType<Failure, void> PatchDatabase::ReadChunkRowChecked(sqlite3_stmt* statement, ChunkRecord& record,
                                                            bool& done) {
  MaybeType<Failure, void> row = StepToRow(statement, 4, "Error reading chunk",
                                           "Unexpected number of columns in chunks table", done);
  if (row.Failed()) return row;
  record.pathId = static_cast<uint64_t>(sqlite3_column_int64(statement, 0));
  record.offset = static_cast<uint64_t>(sqlite3_column_int64(statement, 1));
  record.chunkId = static_cast<uint64_t>(sqlite3_column_int64(statement, 2));
  record.size = static_cast<uint32_t>(sqlite3_column_int64(statement, 3));
  return Ok();
}

MaybeType<Failure, PatchDatabase::FileRecord> PatchDatabase::GetFile(uint64_t pathId) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  sqlite3_stmt* statement = (*statements_)[kSelectFile];
  sqlite3_reset(statement);
  sqlite3_bind_int64(statement, 1, AsSql(pathId));
  FileRecord record;
  bool done = false;
  MaybeType<Failure, void> read = ReadFileRowChecked(statement, record, done);
  // Reset at once: a statement left on its row would hold the read open.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (read.Failed()) return read.TakeFailure();
  return record;
}

MaybeType<Failure, void> PatchDatabase::PutFile(const FileRecord& record) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  sqlite3_stmt* statement = (*statements_)[kReplaceFile];
  sqlite3_reset(statement);
  sqlite3_bind_int64(statement, 1, AsSql(record.pathId));
  sqlite3_bind_text(statement, 2, record.path.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_int64(statement, 3, AsSql(record.size));
  sqlite3_bind_int64(statement, 4, AsSql(record.timestamp));
  sqlite3_bind_int64(statement, 5, record.permissions);
  sqlite3_bind_text(statement, 6, record.symlink.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_int64(statement, 7, record.chunkingVersion);
  sqlite3_bind_int64(statement, 8, record.minChunkSize);
  sqlite3_bind_int64(statement, 9, record.chunkSize);
  sqlite3_bind_int64(statement, 10, record.maxChunkSize);
  sqlite3_bind_int64(statement, 11, record.type);
  return RunWrite(statement, record.pathId);
}

MaybeType<Failure, void> PatchDatabase::DeleteFile(uint64_t pathId) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  sqlite3_stmt* statement = (*statements_)[kDeleteFile];
  sqlite3_reset(statement);
  sqlite3_bind_int64(statement, 1, AsSql(pathId));
  return RunWrite(statement, pathId);
}

MaybeType<Failure, void> PatchDatabase::DeleteChunks(uint64_t pathId, uint64_t start, uint64_t end) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  heldChunks_.reset();
  const bool whole = start == 0 && end == kWholeFile;
  sqlite3_stmt* statement = (*statements_)[whole ? kDeleteChunks : kDeleteChunkRange];
  sqlite3_reset(statement);
  sqlite3_bind_int64(statement, 1, AsSql(pathId));
  if (!whole) {
    sqlite3_bind_int64(statement, 2, AsSql(start));
    sqlite3_bind_int64(statement, 3, AsSql(end));
  }
  return RunWrite(statement, pathId);
}

MaybeType<Failure, void> PatchDatabase::PutChunks(const std::vector<ChunkRecord>& records) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  heldChunks_.reset();
  flushed_ = false;
  MaybeType<Failure, void> batch = Batch();
  if (batch.Failed()) return WriteFailure(batch.TakeFailure());
  const Statements& s = *statements_;
  const auto Run = [&s](StatementIndex index) {
    sqlite3_reset(s[index]);
    const int stepped = sqlite3_step(s[index]);
    sqlite3_reset(s[index]);
    return stepped;
  };
  // Back to the savepoint, unless SQLite took the whole batch back already.
  const auto Undo = [&] {
    if (sqlite3_get_autocommit(connection_) == 0) {
      Run(kRollbackTo);
      Run(kRelease);
    }
    AfterFailedWrite();
  };

  if (Run(kSavepoint) != SQLITE_DONE) {
    Failure failure = WriteFailure(SqlFailureFromConnection(connection_, nullptr));
    AfterFailedWrite();
    return failure;
  }
  for (const ChunkRecord& record : records) {
    sqlite3_stmt* statement = s[kReplaceChunk];
    sqlite3_reset(statement);
    sqlite3_bind_int64(statement, 1, AsSql(record.pathId));
    sqlite3_bind_int64(statement, 2, AsSql(record.offset));
    sqlite3_bind_int64(statement, 3, AsSql(record.chunkId));
    sqlite3_bind_int64(statement, 4, record.size);
    batchPaths_.insert(record.pathId);
    if (sqlite3_step(statement) != SQLITE_DONE) {
      Failure failure = WriteFailure(SqlFailureFromConnection(connection_, nullptr)
                                         .AddContext("Error updating chunk {chunkId@hex} for file {pathId@hex}",
                                                     record.chunkId, record.pathId));
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
      Undo();
      return failure;
    }
    sqlite3_clear_bindings(statement);
  }
  sqlite3_reset(s[kReplaceChunk]);
  if (Run(kRelease) != SQLITE_DONE) {
    Failure failure = WriteFailure(SqlFailureFromConnection(connection_, nullptr));
    Undo();
    return failure;
  }
  return Ok();
}

template <typename Record, typename Callback>
MaybeType<Failure, void> PatchDatabase::ForEachRow(
    sqlite3_stmt* statement,
    MaybeType<Failure, void> (PatchDatabase::*read)(sqlite3_stmt*, Record&, bool&),
    const Callback& callback) {
  Record record;
  for (;;) {
    bool done = false;
    MaybeType<Failure, void> row = (this->*read)(statement, record, done);
    if (done) return Ok();
    if (row.Failed()) return row;
    MaybeType<Failure, void> handled = callback(record);
    if (handled.Failed()) return handled;
  }
}

MaybeType<Failure, void> PatchDatabase::ForEachFileRow(sqlite3_stmt* statement,
                                                       const FileCallback& callback) {
  return ForEachRow(statement, &PatchDatabase::ReadFileRowChecked, callback);
}

MaybeType<Failure, void> PatchDatabase::ForEachChunkRow(sqlite3_stmt* statement,
                                                        const ChunkCallback& callback) {
  return ForEachRow(statement, &PatchDatabase::ReadChunkRowChecked, callback);
}

template <typename Run>
MaybeType<Failure, void> PatchDatabase::Enumerate(const char* sql, const char* prepareContext,
                                                  const Run& run) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(connection_, sql, -1, 0, &statement, nullptr) != SQLITE_OK) {
    return SqlFailureFromConnection(connection_, nullptr).AddContext(prepareContext);
  }
  MaybeType<Failure, void> result = run(statement);
  sqlite3_finalize(statement);
  return result;
}

MaybeType<Failure, void> PatchDatabase::EnumerateFiles(const FileCallback& callback) {
  return Enumerate("SELECT * FROM files", "Error creating select files statement",
                   [&](sqlite3_stmt* statement) { return ForEachFileRow(statement, callback); });
}

namespace {

// Key order of table chunks: path ID, then offset, both as SQL's signed integers.
bool ChunkKeyLess(const PatchDatabase::ChunkRecord& row, std::pair<int64_t, int64_t> key) {
  return std::make_pair(AsSql(row.pathId), AsSql(row.offset)) < key;
}

}  // namespace

bool PatchDatabase::HoldChunkRows(size_t maxRows) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Counting first costs a walk over the table's pages; growing the vector as the rows
  // come would cost more, in copies and in fresh pages.
  MaybeType<Failure, uint32_t> count = QueryNumber(connection_, "SELECT count(*) FROM chunks");
  if (count.Failed() || count.GetValue() > maxRows) return false;
  auto rows = std::make_shared<std::vector<ChunkRecord>>();
  rows->reserve(count.GetValue());
  MaybeType<Failure, void> read =
      Enumerate("SELECT * FROM chunks", "Error creating select chunks statement", [&](sqlite3_stmt* statement) {
        for (;;) {
          bool done = false;
          ChunkRecord row;
          MaybeType<Failure, void> next = ReadChunkRowChecked(statement, row, done);
          if (done) return Ok();
          if (next.Failed()) return next;
          if (rows->size() >= maxRows) return MaybeType<Failure, void>(Failure("Too many chunk rows to hold"));
          rows->push_back(row);
        }
      });
  if (read.Failed()) return false;
  heldChunks_ = std::move(rows);
  return true;
}

PatchDatabase::HeldRows PatchDatabase::CurrentHeldRows() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return heldChunks_;
}

MaybeType<Failure, void> PatchDatabase::EnumerateAllChunks(const ChunkCallback& callback) {
  // Held rows are walked without the mutex: the copy stays alive for this walk whatever
  // a callback writes.
  if (const HeldRows held = CurrentHeldRows()) {
    for (const ChunkRecord& row : *held) {
      MaybeType<Failure, void> handled = callback(row);
      if (handled.Failed()) return handled;
    }
    return Ok();
  }
  return Enumerate("SELECT * FROM chunks", "Error creating select chunks statement",
                   [&](sqlite3_stmt* statement) { return ForEachChunkRow(statement, callback); });
}

MaybeType<Failure, void> PatchDatabase::EnumerateChunks(uint64_t pathId, uint64_t start, uint64_t end,
                                                        const ChunkCallback& callback) {
  if (const HeldRows held = CurrentHeldRows()) {
    const int64_t path = AsSql(pathId);
    const int64_t to = AsSql(end);
    for (auto row = std::lower_bound(held->begin(), held->end(), std::make_pair(path, AsSql(start)), ChunkKeyLess);
         row != held->end() && AsSql(row->pathId) == path && AsSql(row->offset) < to; ++row) {
      MaybeType<Failure, void> handled = callback(*row);
      if (handled.Failed()) return handled;
    }
    return Ok();
  }
  return Enumerate("SELECT * FROM chunks WHERE path_id=? AND offset >= ? AND offset < ?",
                   "Error creating select chunks statement", [&](sqlite3_stmt* statement) {
                     sqlite3_bind_int64(statement, 1, AsSql(pathId));
                     sqlite3_bind_int64(statement, 2, AsSql(start));
                     sqlite3_bind_int64(statement, 3, AsSql(end));
                     return ForEachChunkRow(statement, callback);
                   });
}

bool PatchDatabase::WrittenOnlyByThisAccount() const { return !file_ || Platform::WrittenOnlyByThisAccount(*file_); }

bool PatchDatabase::RecordsBelievable() const {
  return !file_ || (file_->isRegularFile && file_->links == 1 && rights_);
}

Platform::AccessRights PatchDatabase::WrittenRights() const {
  return file_ && rights_ ? *rights_ : Platform::RightsOfMode(Platform::ThisAccountsOwnFile());
}

MaybeType<Failure, std::optional<Platform::FileIdentity>> PatchDatabase::GetInstallFolder(std::string* why) {
  // Anyone who could write the file could have put any folder there.
  if (!WrittenOnlyByThisAccount()) return std::optional<Platform::FileIdentity>();
  return GetRecordedInstallFolder(why);
}

MaybeType<Failure, std::optional<Platform::FileIdentity>> PatchDatabase::GetRecordedInstallFolder(std::string* why) {
  // A second name could be another install's database.
  if (!RecordsBelievable()) return std::optional<Platform::FileIdentity>();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  MaybeType<Failure, std::optional<Platform::FileIdentity>> recorded =
      ReadInstallFolder(connection_, place_.folder.Get(), place_.name, why);
  if (recorded.Failed()) return recorded.TakeFailure().AddContext("Error reading the install folder's identity");
  return recorded;
}

MaybeType<Failure, void> PatchDatabase::SetInstallFolder(const Platform::FileIdentity& folder) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  flushed_ = false;
  // Made by the first record, so that a database that never records one keeps the two
  // tables of its format, and older programs read every database this one writes.
  // The database's own place goes with it: the record holds only where it was made.
  std::string placeSql;
  if (place_.folder.IsOpen()) {
    const std::optional<DatabasePlace> place = PlaceOf(place_.folder.Get(), place_.name);
    if (!place) {
      return Failure(PatchErrors::Unspecified, "Cannot tell which folder holds the database {path}", place_.shown)
          .AddContext("Error recording the install folder's identity");
    }
    char* quoted = sqlite3_mprintf("%Q", place->name.c_str());
    if (quoted == nullptr) return Failure(PatchErrors::Unspecified, "Out of memory recording the install folder");
    placeSql = StringPrintf("INSERT INTO database_place VALUES (%1, %2, %3);"
                            "INSERT INTO folder_origins VALUES %4;%5",
                            AsSql(place->folder.device), AsSql(place->folder.inode), std::string(quoted),
                            OriginValues("database_place", place->folder), FileSystemRow("database_place", place->folder));
    sqlite3_free(quoted);
  }
  const std::string sql = StringPrintf(
      "SAVEPOINT install_folder;"
      "%1"
      "DELETE FROM install_folder;"
      "DELETE FROM database_place;"
      "DELETE FROM folder_origins;"
      "DELETE FROM folder_file_systems;"
      "INSERT INTO install_folder VALUES (%2, %3);"
      "INSERT INTO folder_origins VALUES %4;%5"
      "%6"
      "RELEASE install_folder",
      std::string(kRecordTables), AsSql(folder.device), AsSql(folder.inode), OriginValues("install_folder", folder),
      FileSystemRow("install_folder", folder), placeSql);
  MaybeType<Failure, void> recorded = Batch();
  if (recorded.Succeeded()) recorded = Execute(connection_, sql, "Error recording the install folder's identity");
  if (recorded.Failed()) {
    if (sqlite3_get_autocommit(connection_) == 0) {
      (void)Execute(connection_, "ROLLBACK TO install_folder; RELEASE install_folder", "Error rolling back");
    }
    AfterFailedWrite();
    return WriteFailure(recorded.TakeFailure());
  }
  // A run writes into the folder once it is claimed: a power cut from then on must find
  // the claim on the disk, wherever the database lies, or the next run would not take the
  // folder it wrote into for the install's own.
  return Flush();
}

}  // namespace Vell
