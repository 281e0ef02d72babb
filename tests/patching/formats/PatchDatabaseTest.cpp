// The patch database's file: identity and schema as the sqlite3 shell reads them,
// migration, refusals, the journal check, Load's recreation, and the locks it holds.
#include "patching/formats/PatchDatabase.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/platform/FileTree.h"
#include "patching/progress/PatchErrors.h"
#include "tests/base/FileOrigins.h"
#include "tests/base/PrivateMounts.h"
#include "tests/logging/WithinOrAbort.h"
#include "tests/patching/formats/DatabaseTestSupport.h"
#include "tests/support/AccessList.h"
#include "tests/support/FullDiskVfs.h"
#include "tests/support/OtherAccount.h"
#include "tests/support/RecordingPatchSink.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell::Testing {
namespace {

// As created; SQLite keeps the text as given except for the leading "CREATE TABLE", which
// it stores in capitals.
constexpr const char kFilesSchema[] =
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
constexpr const char kChunksSchema[] =
    "create table chunks (\n"
    "    path_id integer not null,\n"
    "    offset integer not null,\n"
    "    id integer not null check (id != 0),\n"
    "    size integer not null,\n"
    "    foreign key (path_id) references files(path_id),\n"
    "    primary key (path_id, offset)\n"
    ") without rowid";

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

std::string AsStored(const char* schema) { return "CREATE TABLE" + std::string(schema).substr(12); }

std::string Message(const Failure& failure) { return failure.GetMessage(); }

class PatchDatabaseFile : public ::testing::Test {
 protected:
  std::string Path(const std::string& name = "patch.db") const { return folder_.Path(name); }

  std::unique_ptr<PatchDatabase> Open(const std::string& path, bool checkJournal = true) {
    auto opened = PatchDatabase::OpenForWriting(options_, path, checkJournal);
    EXPECT_TRUE(opened.Succeeded()) << opened.GetFailure().GetMessage();
    return opened.Succeeded() ? opened.TakeValue() : nullptr;
  }

  Failure OpenFailure(const std::string& path) {
    auto opened = PatchDatabase::OpenForWriting(options_, path, true);
    EXPECT_TRUE(opened.Failed());
    return opened.Failed() ? opened.TakeFailure() : Failure();
  }

  static PatchDatabase::FileRecord File(uint64_t pathId, const std::string& path) {
    PatchDatabase::FileRecord record;
    record.pathId = pathId;
    record.path = path;
    record.size = 100;
    record.timestamp = 133000000000000000ull;
    return record;
  }

  // The records of the test below, each read back as it should be; `prefix` names the
  // files and says whether the database's folder is told from a later one ("told").
  void ExpectRecordsKnownByWhatTellsThem(const std::string& prefix);

  ScopedTemporaryFolder folder_{"vell-patch-db"};
  PatchDatabase::Options options_;
};

TEST_F(PatchDatabaseFile, NewFileCarriesTheIdentityAndTheExactSchema) {
  { ASSERT_NE(Open(Path()), nullptr); }
  EXPECT_EQ(Shell(Path(), "pragma application_id"), "1280066902");
  EXPECT_EQ(Shell(Path(), "pragma user_version"), "3");
  EXPECT_EQ(Shell(Path(), "select sql from sqlite_master where name='files'"), AsStored(kFilesSchema));
  EXPECT_EQ(Shell(Path(), "select sql from sqlite_master where name='chunks'"), AsStored(kChunksSchema));
  EXPECT_EQ(Shell(Path(), "select count(*) from sqlite_master where type='table'"), "2");
  EXPECT_FALSE(Exists(Path() + "-journal"));

  // Written rows survive a second open, which changes nothing else.
  {
    auto database = Open(Path());
    ASSERT_NE(database, nullptr);
    ASSERT_TRUE(database->PutFile(File(7, "a/b.txt")).Succeeded());
    ASSERT_TRUE(database->PutChunks({{7, 0, 0x99, 100}}).Succeeded());
  }
  { ASSERT_NE(Open(Path()), nullptr); }
  EXPECT_EQ(Shell(Path(), "select * from files"), "7|a/b.txt|100|133000000000000000|0||0|0|0|0|0");
  EXPECT_EQ(Shell(Path(), "select * from chunks"), "7|0|153|100");
  EXPECT_EQ(Shell(Path(), "select sql from sqlite_master where name='files'"), AsStored(kFilesSchema));
  EXPECT_EQ(Shell(Path(), "pragma integrity_check"), "ok");
}

TEST_F(PatchDatabaseFile, VersionOneIsMigratedWithItsRowsKept) {
  Shell(Path(),
        "create table files (path_id integer primary key check(path_id != 0), path text not null "
        "check(length(path) != 0), size integer not null, timestamp integer not null);"
        "create table chunks (path_id integer not null, offset integer not null, id integer not null "
        "check (id != 0), size integer not null, foreign key (path_id) references files(path_id), "
        "primary key (path_id, offset)) without rowid;"
        "insert into files values (5, 'old/file', 10, 20);"
        "insert into chunks values (5, 0, 99, 10);"
        "pragma application_id=1280066902; pragma user_version=1;");
  {
    auto database = Open(Path());
    ASSERT_NE(database, nullptr);
    auto file = database->GetFile(5);
    ASSERT_TRUE(file.Succeeded());
    PatchDatabase::FileRecord expected = File(5, "old/file");
    expected.size = 10;
    expected.timestamp = 20;
    EXPECT_EQ(file.GetValue(), expected);
  }
  EXPECT_EQ(Shell(Path(), "pragma user_version"), "3");
  EXPECT_EQ(Shell(Path(), "select group_concat(name, ',') from pragma_table_info('files')"),
            "path_id,path,size,timestamp,permissions,symlink,chunking_version,min_chunk_size,"
            "chunk_size,max_chunk_size,type");
  EXPECT_EQ(Shell(Path(), "select * from chunks"), "5|0|99|10");
}

// The install folder's identity is kept in a table of its own, made by the first record:
// files written before it was kept (any version) open as they are and record none, and
// what is recorded reads back the same for writing and for verifying, big numbers too.
TEST_F(PatchDatabaseFile, TheInstallFolderIsRecordedBesideTheRowsAndOlderFilesHaveNone) {
  const std::string oldFiles =
      "create table files (path_id integer primary key check(path_id != 0), path text not null "
      "check(length(path) != 0), size integer not null, timestamp integer not null);";
  const std::string oldChunks =
      "create table chunks (path_id integer not null, offset integer not null, id integer not null check (id != 0), "
      "size integer not null, foreign key (path_id) references files(path_id), primary key (path_id, offset)) "
      "without rowid;";
  const struct {
    const char* name;
    std::string sql;  // empty: a file this program makes
  } cases[] = {
      {"version 1", oldFiles + oldChunks + "insert into files values (5, 'old/file', 10, 20);"
                                           "pragma application_id=1280066902; pragma user_version=1;"},
      {"version 3", std::string(kFilesSchema) + ";" + kChunksSchema +
                        ";insert into files values (5, 'old/file', 10, 20, 0, '', 0, 0, 0, 0, 0);"
                        "pragma application_id=1280066902; pragma user_version=3;"},
      {"new", ""},
  };
  const Platform::FileIdentity first{2049, 0x8000000000000007ull};
  const Platform::FileIdentity second{66306, 12};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string(c.name) + ".db");
    if (!c.sql.empty()) Shell(path, c.sql);
    {
      auto database = Open(path);
      ASSERT_NE(database, nullptr);
      auto none = database->GetInstallFolder();
      ASSERT_TRUE(none.Succeeded()) << none.GetFailure().GetMessage();
      EXPECT_EQ(none.GetValue(), std::nullopt);
    }
    {
      auto verifying = PatchDatabase::OpenForVerify(options_, path, true);
      ASSERT_TRUE(verifying.Succeeded()) << verifying.GetFailure().GetMessage();
      auto none = verifying.GetValue()->GetInstallFolder();
      ASSERT_TRUE(none.Succeeded()) << none.GetFailure().GetMessage();
      EXPECT_EQ(none.GetValue(), std::nullopt);
    }
    {
      auto database = Open(path);
      ASSERT_NE(database, nullptr);
      ASSERT_TRUE(database->SetInstallFolder(first).Succeeded());
      ASSERT_TRUE(database->SetInstallFolder(second).Succeeded());
      ASSERT_TRUE(database->SetInstallFolder(first).Succeeded());
      EXPECT_EQ(database->GetInstallFolder().GetValue(), first);
    }
    auto verifying = PatchDatabase::OpenForVerify(options_, path, true);
    ASSERT_TRUE(verifying.Succeeded()) << verifying.GetFailure().GetMessage();
    EXPECT_EQ(verifying.GetValue()->GetInstallFolder().GetValue(), first);
    verifying = Failure();
    EXPECT_EQ(Shell(path, "select count(*) from install_folder"), "1");
    EXPECT_EQ(Shell(path, "pragma user_version"), "3");
    EXPECT_EQ(Shell(path, "pragma integrity_check"), "ok");
    if (!c.sql.empty()) {
      EXPECT_EQ(Shell(path, "select path, size from files"), "old/file|10");
    }
  }

  // A database made anew in place of a damaged one keeps the folder the old one recorded
  // where that can still be read, and only then.
  PatchDatabase::LoadContext context;
  const std::string damaged = Path("version 3.db");
  std::ofstream(damaged + "-journal") << "cut short";
  auto loaded = PatchDatabase::Load(context, damaged, true, nullptr);
  ASSERT_TRUE(loaded.Succeeded()) << loaded.GetFailure().GetMessage();
  EXPECT_TRUE(loaded.GetValue()->GetFile(5).Failed()) << "made anew";
  EXPECT_EQ(loaded.GetValue()->GetInstallFolder().GetValue(), first);
  loaded = Failure();
  std::ofstream(damaged, std::ios::trunc) << std::string(5000, 'x');
  loaded = PatchDatabase::Load(context, damaged, true, nullptr);
  ASSERT_TRUE(loaded.Succeeded()) << loaded.GetFailure().GetMessage();
  EXPECT_EQ(loaded.GetValue()->GetInstallFolder().GetValue(), std::nullopt);
}

// Another install's database, this account's own file all the same, can be renamed to
// this install's database by anyone who may write the folders that hold them: the folder
// a database records is believed only where the database lay when it recorded it, in the
// same folder under the same name. Damaged there, it is made anew, and the new one keeps
// the record only when the damaged one still lay where it made it; the new one's record
// in turn holds only where the new one lies.
TEST_F(PatchDatabaseFile, TheInstallFolderIsBelievedOnlyWhereItsDatabaseRecordedIt) {
  const Platform::FileIdentity folder{2049, 91};
  std::filesystem::create_directories(Path("elsewhere"));
  const struct {
    const char* name;
    const char* movedTo;  // null: left where it was
    bool damaged;         // a journal left beside it: Load makes it anew
    bool believed;
    std::string why = {};  // why a record there is not believed
  } cases[] = {
      {"where it was", nullptr, false, true},
      {"renamed in its folder", "renamed.db", false, false,
       "the database lay at another name when it made the record (placed.db)"},
      {"moved to another folder under its name", "elsewhere/placed.db", false, false,
       "the database lay in another folder when it made the record (the inode number of its folder differs)"},
      {"rebuilt after damage where it was", nullptr, true, true},
      {"rebuilt after damage, renamed in its folder", "renamed.db", true, false},
      {"rebuilt after damage, moved to another folder under its name", "elsewhere/placed.db", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"placed.db", "renamed.db", "elsewhere/placed.db", "away.db"}) {
      std::filesystem::remove(Path(name));
    }
    {
      auto database = Open(Path("placed.db"));
      ASSERT_NE(database, nullptr);
      ASSERT_TRUE(database->PutFile(File(5, "a")).Succeeded());
      ASSERT_TRUE(database->SetInstallFolder(folder).Succeeded());
    }
    const std::string path = c.movedTo == nullptr ? Path("placed.db") : Path(c.movedTo);
    if (c.movedTo != nullptr) std::filesystem::rename(Path("placed.db"), path);
    const std::optional<Platform::FileIdentity> expected =
        c.believed ? std::optional<Platform::FileIdentity>(folder) : std::nullopt;
    if (!c.damaged) {
      {
        auto database = Open(path);
        ASSERT_NE(database, nullptr);
        std::string why;
        EXPECT_EQ(database->GetInstallFolder(&why).GetValue(), expected);
        EXPECT_EQ(why, c.why);
      }
      auto verifying = PatchDatabase::OpenForVerify(options_, path, true);
      ASSERT_TRUE(verifying.Succeeded()) << verifying.GetFailure().GetMessage();
      EXPECT_EQ(verifying.GetValue()->GetInstallFolder().GetValue(), expected);
      continue;
    }
    std::ofstream(path + "-journal") << "cut short";
    RecordingSink sink;
    PatchDatabase::LoadContext context;
    context.logger = sink.MakeLogger(0);
    {
      auto loaded = PatchDatabase::Load(context, path, true, nullptr);
      ASSERT_TRUE(loaded.Succeeded()) << loaded.GetFailure().GetMessage();
      // Made anew: the record it has is the one passed on from the damaged file.
      EXPECT_TRUE(loaded.GetValue()->GetFile(5).Failed());
      EXPECT_EQ(loaded.GetValue()->GetInstallFolder().GetValue(), expected);
    }
    const std::vector<std::string> messages = sink.Messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& message) {
      return message.starts_with("Rebuilding the patch database " + path);
    }));
    // The database made anew recorded where it lies, and is believed only there.
    std::filesystem::rename(path, Path("away.db"));
    auto away = PatchDatabase::OpenForVerify(options_, Path("away.db"), true);
    ASSERT_TRUE(away.Succeeded()) << away.GetFailure().GetMessage();
    EXPECT_EQ(away.GetValue()->GetInstallFolder().GetValue(), std::nullopt);
  }
}

// What tells the install folder from one made later at its number (its birth time and
// inode generation), and the identity of its file system that outlasts a new mount, are
// recorded with it, unknown as unknown, and read back the same for writing, for verifying
// and in a database made anew. A record of the number alone, as earlier versions made or
// rewrote it, names no folder, unless they rewrote it for the same folder; nor does one
// whose database lies in a folder made at its folder's number. One made by a version that
// kept no lasting identity of the file system is read as it was.
// Where nothing tells the database's folder from one made later at its number (the file
// system, asked itself, or an identity read without it), a record gives the number alone.
TEST_F(PatchDatabaseFile, TheInstallFolderIsKnownByWhatTellsItFromALaterOneAtItsNumber) {
  for (const bool origins : {true, false}) {
    SCOPED_TRACE(origins ? "with what tells folders apart" : "without it");
    Platform::UseFileOriginsForTesting(origins);
    ExpectRecordsKnownByWhatTellsThem(origins ? "told" : "untold");
    Platform::UseFileOriginsForTesting(true);
  }
}

void PatchDatabaseFile::ExpectRecordsKnownByWhatTellsThem(const std::string& prefix) {
  const auto made = [](std::optional<int64_t> birth, std::optional<uint32_t> generation,
                       std::optional<uint64_t> system = std::nullopt) {
    Platform::FileIdentity identity{2049, 0x8000000000000091ull};
    identity.birthTime = birth;
    identity.generation = generation;
    identity.fileSystem = system;
    return identity;
  };
  // All of it, for comparisons that unknown values would not spoil.
  using Whole =
      std::tuple<uint64_t, uint64_t, std::optional<int64_t>, std::optional<uint32_t>, std::optional<uint64_t>>;
  const auto whole = [](const std::optional<Platform::FileIdentity>& identity) {
    return identity ? std::optional<Whole>(Whole{identity->device, identity->inode, identity->birthTime,
                                                 identity->generation, identity->fileSystem})
                    : std::nullopt;
  };
  struct stat place {};
  ASSERT_EQ(::stat(folder_.Path().c_str(), &place), 0);
  const bool placeTold = Testing::AskFileSystem(folder_.Path()).Tell() && prefix == "told";
  // What an earlier version ran to record `inode` from the database `name`.
  const auto earlierRecord = [&](uint64_t inode, const std::string& name) {
    return "BEGIN TRANSACTION;"
           "CREATE TABLE IF NOT EXISTS install_folder (device integer not null, inode integer not null);"
           "DELETE FROM install_folder; INSERT INTO install_folder VALUES (2049, " +
           std::to_string(static_cast<int64_t>(inode)) +
           ");"
           "CREATE TABLE IF NOT EXISTS database_place (device integer not null, inode integer not null, name text "
           "not null);"
           "DELETE FROM database_place; INSERT INTO database_place VALUES (" +
           std::to_string(place.st_dev) + ", " + std::to_string(place.st_ino) + ", '" + name +
           "');"
           "COMMIT TRANSACTION";
  };
  const Platform::FileIdentity known = made(1700000000123456789, 0xFFFFFFFFu, 0x80000000000000ABull);
  const auto nothing = [](const std::string&) { return std::string(); };
  const struct {
    const char* name;
    Platform::FileIdentity recorded;
    std::function<std::string(const std::string& name)> then;  // SQL run on the file afterwards
    bool believed;
    bool systemKept = true;  // the lasting identity of the file system reads back
  } cases[] = {
      {"both known", known, nothing, true},
      {"neither known", made(std::nullopt, std::nullopt), nothing, true},
      {"one known", made(std::nullopt, 7), nothing, true},
      {"no lasting identity of the file system", made(5, 7), nothing, true},
      {"made by an earlier version", known, [](const std::string&) { return std::string("drop table folder_origins"); },
       false},
      {"made by a version that kept no lasting identity of the file system", known,
       [](const std::string&) { return std::string("drop table folder_file_systems"); }, true, false},
      {"rewritten by an earlier version for another folder", known,
       [&](const std::string& name) { return earlierRecord(known.inode + 1, name); }, false},
      {"rewritten by an earlier version for the same folder", known,
       [&](const std::string& name) { return earlierRecord(known.inode, name); }, true},
      {"its database's folder made at that folder's number", known,
       [](const std::string&) {
         return std::string("update folder_origins set birth_time = birth_time + 1, generation = generation + 1 "
                            "where record = 'database_place'");
       },
       !placeTold},
  };
  PatchDatabase::LoadContext context;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = prefix + std::to_string(index++) + ".db";
    const std::string path = Path(name);
    {
      auto database = Open(path);
      ASSERT_NE(database, nullptr);
      ASSERT_TRUE(database->SetInstallFolder(c.recorded).Succeeded());
    }
    if (const std::string sql = c.then(name); !sql.empty()) Shell(path, sql);
    Platform::FileIdentity read = c.recorded;
    if (!c.systemKept) read.fileSystem.reset();
    std::optional<Whole> expected = c.believed ? whole(read) : std::nullopt;
    if (expected && !placeTold) {
      expected = Whole{read.device, read.inode, std::nullopt, std::nullopt, read.fileSystem};
    }
    {
      auto database = Open(path);
      ASSERT_NE(database, nullptr);
      EXPECT_EQ(whole(database->GetInstallFolder().GetValue()), expected);
    }
    {
      auto verifying = PatchDatabase::OpenForVerify(options_, path, true);
      ASSERT_TRUE(verifying.Succeeded()) << verifying.GetFailure().GetMessage();
      EXPECT_EQ(whole(verifying.GetValue()->GetInstallFolder().GetValue()), expected);
    }
    std::ofstream(path + "-journal") << "cut short";
    auto loaded = PatchDatabase::Load(context, path, true, nullptr);
    ASSERT_TRUE(loaded.Succeeded()) << loaded.GetFailure().GetMessage();
    EXPECT_EQ(whole(loaded.GetValue()->GetInstallFolder().GetValue()), expected);
  }
}

// The folder a database records is believed only from a file that nobody but this
// account and root can have written, judged by the file SQLite opened: one that its group
// or others may write, that has a second name, or that another account owns names no
// folder, for writing and for verifying alike (one with a second name is not even opened
// for writing: the other name's file would change too). Damaged, such a file passes no
// record on to the database made anew in its place, and neither does another program's
// file.
TEST_F(PatchDatabaseFile, TheInstallFolderIsBelievedOnlyFromAFileNobodyElseCouldHaveWritten) {
  const Platform::FileIdentity folder{2049, 77};
  const struct {
    const char* name;
    std::function<bool(const std::string& path)> change;  // false: cannot be made here
    bool believed;
  } cases[] = {
      {"this account's own", [](const std::string&) { return true; }, true},
      {"its group may write it", [](const std::string& path) { return chmod(path.c_str(), 0664) == 0; }, false},
      {"others may write it", [](const std::string& path) { return chmod(path.c_str(), 0646) == 0; }, false},
      {"it has a second name",
       [](const std::string& path) { return link(path.c_str(), (path + ".second").c_str()) == 0; }, false},
      {"another account owns it",
       [](const std::string& path) {
         return CanActAsOtherAccounts() && chown(path.c_str(), kStrangerId, kStrangerId) == 0;
       },
       false},
  };
  PatchDatabase::LoadContext context;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("owned" + std::to_string(index++) + ".db");
    {
      auto database = Open(path);
      ASSERT_NE(database, nullptr);
      EXPECT_TRUE(database->WrittenOnlyByThisAccount());
      ASSERT_TRUE(database->SetInstallFolder(folder).Succeeded());
    }
    if (!c.change(path)) continue;  // a stranger's file takes root to make
    const std::optional<Platform::FileIdentity> expected =
        c.believed ? std::optional<Platform::FileIdentity>(folder) : std::nullopt;
    if (std::filesystem::hard_link_count(path) > 1) {
      EXPECT_NE(Message(OpenFailure(path)).find("has a second name: it is not written"), std::string::npos);
    } else {
      auto database = Open(path);
      ASSERT_NE(database, nullptr);
      EXPECT_EQ(database->WrittenOnlyByThisAccount(), c.believed);
      EXPECT_EQ(database->GetInstallFolder().GetValue(), expected);
    }
    auto verifying = PatchDatabase::OpenForVerify(options_, path, true);
    ASSERT_TRUE(verifying.Succeeded()) << verifying.GetFailure().GetMessage();
    EXPECT_EQ(verifying.GetValue()->GetInstallFolder().GetValue(), expected);
    verifying = Failure();

    std::ofstream(path + "-journal") << "cut short";
    auto loaded = PatchDatabase::Load(context, path, true, nullptr);
    ASSERT_TRUE(loaded.Succeeded()) << loaded.GetFailure().GetMessage();
    EXPECT_TRUE(loaded.GetValue()->WrittenOnlyByThisAccount()) << "the file made anew is this account's";
    EXPECT_EQ(loaded.GetValue()->GetInstallFolder().GetValue(), expected);
  }

  const std::string foreign = Path("foreign.db");
  Shell(foreign,
        "create table install_folder (device integer not null, inode integer not null);"
        "insert into install_folder values (2049, 77); pragma application_id=42;");
  auto loaded = PatchDatabase::Load(context, foreign, true, nullptr);
  ASSERT_TRUE(loaded.Succeeded()) << loaded.GetFailure().GetMessage();
  EXPECT_EQ(loaded.GetValue()->GetInstallFolder().GetValue(), std::nullopt);
}

TEST_F(PatchDatabaseFile, ForeignNewerAndDamagedFilesAreRefused) {
  struct Case {
    const char* name;
    const char* setup;
    int32_t code;
    const char* message;
  };
  const Case cases[] = {
      {"newer version", "create table x(a); pragma application_id=1280066902; pragma user_version=4;",
       PatchErrors::CorruptData, "Error configuring database: Unsupported version: 4"},
      {"other application", "create table files(a); pragma application_id=42; pragma user_version=1;",
       PatchErrors::CorruptData, "Invalid application ID: 42"},
      {"negative application id", "create table x(a); pragma application_id=-1;",
       PatchErrors::CorruptData, "Invalid application ID: 4294967295"},
      {"right id, wrong version", "create table x(a); pragma application_id=1280066902; pragma user_version=0;",
       PatchErrors::Unspecified, "Error configuring database: Error upgrading database"},
      {"no id but our tables", "create table files(a);", PatchErrors::Unspecified,
       "Error configuring database: Error initializing database: Error creating files table: SQL "
       "error: 1 - table files already exists"},
      {"orphaned chunk",
       "create table files (path_id integer primary key);"
       "create table chunks (path_id integer not null, offset integer not null, foreign key (path_id) "
       "references files(path_id), primary key (path_id, offset)) without rowid;"
       "insert into chunks values (5, 0); pragma application_id=1280066902; pragma user_version=3;",
       PatchErrors::Unspecified,
       "Error configuring database: Foreign key error: chunks row (null) violated constraint 0 on table files"},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string path = Path("case" + std::to_string(index++) + ".db");
    Shell(path, c.setup);
    const std::string schemaBefore = Shell(path, "select group_concat(sql, ';') from sqlite_master");
    const Failure failure = OpenFailure(path);
    EXPECT_EQ(failure.GetCode(), c.code) << c.name;
    EXPECT_EQ(Message(failure), c.message) << c.name;
    if (std::string(c.name) == "other application") {
      // Someone else's file is not migrated before it is refused.
      EXPECT_EQ(Shell(path, "select group_concat(sql, ';') from sqlite_master"), schemaBefore);
      EXPECT_EQ(Shell(path, "pragma user_version"), "1");
    }
  }

  // Bytes that are no database at all.
  std::ofstream(Path("garbage.db")) << std::string(5000, 'x');
  const Failure garbage = OpenFailure(Path("garbage.db"));
  EXPECT_EQ(Message(garbage),
            "Error configuring database: Error starting integrity check: SQL error: 26 - file is not a database");

  const Failure empty = OpenFailure("");
  EXPECT_EQ(empty.GetCode(), PatchErrors::InvalidArgument);
  EXPECT_EQ(Message(empty), "Empty filename");
}

TEST_F(PatchDatabaseFile, LeftoverJournalFailsTheOpenAndLoadStartsAfresh) {
  {
    auto database = Open(Path());
    ASSERT_NE(database, nullptr);
    ASSERT_TRUE(database->PutFile(File(7, "a")).Succeeded());
  }
  std::ofstream(Path() + "-journal") << "cut short";

  const Failure refused = OpenFailure(Path());
  EXPECT_EQ(refused.GetCode(), PatchErrors::CorruptData);
  EXPECT_EQ(Message(refused), "The database wasn't closed cleanly");
  EXPECT_TRUE(Exists(Path() + "-journal"));

  RecordingSink sink;
  PatchDatabase::LoadContext context;
  context.logger = sink.MakeLogger(0);
  auto loaded = PatchDatabase::Load(context, Path(), true, nullptr);
  ASSERT_TRUE(loaded.Succeeded()) << loaded.GetFailure().GetMessage();
  auto gone = loaded.GetValue()->GetFile(7);
  ASSERT_TRUE(gone.Failed());
  EXPECT_FALSE(gone.GetFailure().HasMessage());
  const std::vector<std::string> messages = sink.Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Loading patch database " + Path()), messages.end());
  // The run recovers: a warning says that the database is rebuilt, and why; nothing
  // reads as an error.
  const auto ExpectRebuildNote = [this](const RecordingSink& recorded, const std::string& why) {
    size_t notes = 0;
    for (const Testing::LoggedRecord& record : recorded.Records()) {
      EXPECT_LE(record.level, 1) << record.message;
      EXPECT_FALSE(record.message.starts_with("Error")) << record.message;
      notes += record.level == 1 && record.message.starts_with("Rebuilding the patch database " + Path() + ": " + why);
    }
    EXPECT_EQ(notes, 1u);
  };
  ExpectRebuildNote(sink, "The database wasn't closed cleanly");

  // Closing takes the journal away; damaged content is replaced like a leftover
  // journal; an empty name gives a private database.
  loaded = {};
  EXPECT_FALSE(Exists(Path() + "-journal"));
  std::ofstream(Path(), std::ios::trunc) << std::string(5000, 'x');
  RecordingSink damaged;
  context.logger = damaged.MakeLogger(0);
  EXPECT_TRUE(PatchDatabase::Load(context, Path(), true, nullptr).Succeeded());
  ExpectRebuildNote(damaged, "");
  auto memory = PatchDatabase::Load(context, "", true, nullptr);
  ASSERT_TRUE(memory.Succeeded());
  EXPECT_EQ(memory.GetValue()->GetFileName(), ":memory:");
  ASSERT_TRUE(memory.GetValue()->PutFile(File(7, "a")).Succeeded());
  auto other = PatchDatabase::Load(context, "", true, nullptr);
  ASSERT_TRUE(other.Succeeded());
  EXPECT_TRUE(other.GetValue()->GetFile(7).Failed());
}

constexpr Platform::FileIdentity kOwnFolder{2049, 77};
constexpr Platform::FileIdentity kForgedFolder{2049, 666};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The names in `folder` that `name` was moved aside to.
std::vector<std::string> MovedAside(const std::string& folder, const std::string& name) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string found = entry.path().filename().string();
    if (found.rfind(name + ".stale-", 0) == 0) names.push_back(found);
  }
  return names;
}

// A database at `path` with the row of file 7 that records kOwnFolder.
void MakeRecorded(const std::string& path) {
  auto opened = PatchDatabase::OpenForWriting(PatchDatabase::Options(), path, true);
  ASSERT_TRUE(opened.Succeeded()) << opened.GetFailure().GetMessage();
  PatchDatabase::FileRecord file;
  file.pathId = 7;
  file.path = "kept";
  ASSERT_TRUE(opened.GetValue()->PutFile(file).Succeeded());
  ASSERT_TRUE(opened.GetValue()->SetInstallFolder(kOwnFolder).Succeeded());
}

// A rollback journal that, played into the database at `path` as it is now, makes it
// record `folder`: the journal of a copy that records it, taken while a transaction on
// the copy that changes every page is open.
std::string ForgedJournal(const std::string& path, const Platform::FileIdentity& folder) {
  const std::string copyPath = path + ".copy";
  std::filesystem::copy_file(path, copyPath);
  sqlite3* copy = nullptr;
  EXPECT_EQ(sqlite3_open(copyPath.c_str(), &copy), SQLITE_OK);
  const std::string sql = "update install_folder set device=" + std::to_string(folder.device) +
                          ", inode=" + std::to_string(folder.inode) +
                          "; pragma synchronous=off; pragma journal_mode=delete; begin; delete from install_folder;"
                          " delete from files;";
  EXPECT_EQ(sqlite3_exec(copy, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  const std::string journal = ReadAll(copyPath + "-journal");
  sqlite3_close(copy);
  std::filesystem::remove(copyPath);
  EXPECT_FALSE(journal.empty());
  return journal;
}

// A journal whose header says it holds nothing is no damage: as a commit leaves it while
// the file is held (its header cleared: SQLite itself plays nothing of it back), or empty.
// Such a journal beside the database, as a cut may leave it, neither fails the open nor
// costs a rebuild; one that holds what a commit had begun still fails it.
TEST_F(PatchDatabaseFile, AJournalThatHoldsNothingIsNoDamage) {
  const std::string database = Path();
  const std::string journal = database + "-journal";
  MakeRecorded(database);
  // The journal of a commit that changed the row, taken while the file is still held.
  std::string cleared;
  {
    sqlite3* held = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &held), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(held, "pragma locking_mode=exclusive; pragma synchronous=full; update files set size=5",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    cleared = ReadAll(journal);
    sqlite3_close(held);
  }
  ASSERT_GT(cleared.size(), 28u) << "SQLite kept no journal while it held the file";
  const std::string row = Shell(database, "select path, size from files");
  ASSERT_EQ(row, "kept|5");
  const struct {
    const char* name;
    std::string bytes;
    bool holdsNothing;
  } cases[] = {
      {"cleared by a commit", cleared, true},
      {"empty", "", true},
      {"holding what a commit had begun", ForgedJournal(database, kOwnFolder), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(journal, c.bytes);
    auto opened = PatchDatabase::OpenForWriting(options_, database, true);
    EXPECT_EQ(opened.Succeeded(), c.holdsNothing) << (opened.Failed() ? Message(opened.GetFailure()) : "");
    opened = Failure();
    WriteAll(journal, c.bytes);
    RecordingSink sink;
    PatchDatabase::LoadContext context;
    context.logger = sink.MakeLogger(0);
    auto loaded = PatchDatabase::Load(context, database, true, nullptr);
    ASSERT_TRUE(loaded.Succeeded()) << loaded.GetFailure().GetMessage();
    EXPECT_EQ(loaded.GetValue()->GetFile(7).Succeeded(), c.holdsNothing) << "rebuilt";
    EXPECT_EQ(loaded.GetValue()->GetInstallFolder().GetValue(), kOwnFolder);
    ASSERT_TRUE(loaded.GetValue()->Flush().Succeeded());
    ASSERT_TRUE(loaded.GetValue()->Unmark().Succeeded());
    loaded = Failure();
    if (c.holdsNothing) {
      EXPECT_EQ(Shell(database, "select path, size from files"), row);
    }
  }
}

bool Logged(const RecordingSink& sink, int32_t level, const std::string& message) {
  const std::vector<LoggedRecord> records = sink.Records();
  return std::any_of(records.begin(), records.end(), [&](const LoggedRecord& record) {
    return record.level == level && record.message == message;
  });
}

std::string MovedMessage(const std::string& path, const std::string& movedTo) {
  return "Moved " + path + ", which is not this account's own file, out of the database's way to " + movedTo;
}

// A member of a group that may write the database's folder can put the journal of a copy
// that records another install folder beside the database: played back, its pages would
// be the database's own, and the record believed. Another account's journal is moved
// aside, whole, and logged before the database is read, which opens with its own rows
// and record.
TEST_F(PatchDatabaseFile, AJournalAnotherAccountPutBesideTheDatabaseIsMovedAsideUnplayed) {
  if (!CanActAsOtherAccounts()) GTEST_SKIP() << "needs root to act as another account";
  const std::string shared = Path("shared");
  ASSERT_TRUE(std::filesystem::create_directory(shared));
  ASSERT_TRUE(OpenToEveryAccount(shared));
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);  // a group's folder, without the sticky bit
  const std::string database = shared + "/patch.db";
  const std::string journal = database + "-journal";
  MakeRecorded(database);
  const std::string forged = ForgedJournal(database, kForgedFolder);
  ASSERT_EQ(RunAsStranger([&] {
              std::ofstream out(journal, std::ios::binary);
              out << forged;
              return out.good() ? 0 : 1;
            }),
            0);

  RecordingSink sink;
  PatchDatabase::LoadContext context;
  context.logger = sink.MakeLogger(0);
  auto loaded = PatchDatabase::Load(context, database, true, nullptr);
  ASSERT_TRUE(loaded.Succeeded()) << loaded.GetFailure().GetMessage();
  EXPECT_TRUE(loaded.GetValue()->GetFile(7).Succeeded()) << "made anew";
  EXPECT_EQ(loaded.GetValue()->GetInstallFolder().GetValue(), kOwnFolder);
  loaded = Failure();

  const std::vector<std::string> aside = MovedAside(shared, "patch.db-journal");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(ReadAll(shared + "/" + aside[0]) == forged) << "the journal was changed";
  struct stat info;
  ASSERT_EQ(lstat((shared + "/" + aside[0]).c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kStrangerId);
  EXPECT_TRUE(Logged(sink, 1, MovedMessage(journal, shared + "/" + aside[0])));
}

// Anything else at the names of the files SQLite keeps beside the database (journal,
// write-ahead log and its index) is no journal of this account's either, and is moved
// aside whole, with its name logged: no stray name stops the database, and no file
// someone else could write, or reach by a second name, is played into it.
TEST_F(PatchDatabaseFile, AnythingButThisAccountsOwnFileBesideTheDatabaseIsMovedAside) {
  using Type = std::filesystem::file_type;
  struct Case {
    const char* name;
    const char* suffix;
    std::function<void(const std::string& at, const std::string& forged, const std::string& own)> place;
    Type type;
  };
  const Case cases[] = {
      {"a second name of this account's file", "-journal",
       [](const std::string& at, const std::string& forged, const std::string& own) {
         WriteAll(own, forged);
         ASSERT_EQ(link(own.c_str(), at.c_str()), 0);
       },
       Type::regular},
      {"a file its group may write", "-journal",
       [](const std::string& at, const std::string& forged, const std::string&) {
         WriteAll(at, forged);
         ASSERT_EQ(chmod(at.c_str(), 0664), 0);
       },
       Type::regular},
      {"a log others may write", "-wal",
       [](const std::string& at, const std::string& forged, const std::string&) {
         WriteAll(at, forged);
         ASSERT_EQ(chmod(at.c_str(), 0646), 0);
       },
       Type::regular},
      {"a pipe", "-journal",
       [](const std::string& at, const std::string&, const std::string&) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); },
       Type::fifo},
      {"a pipe at the log's index", "-shm",
       [](const std::string& at, const std::string&, const std::string&) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); },
       Type::fifo},
      {"a folder holding a file", "-journal",
       [](const std::string& at, const std::string&, const std::string&) {
         ASSERT_TRUE(std::filesystem::create_directory(at));
         WriteAll(at + "/file", "someone's");
       },
       Type::directory},
      {"a symbolic link to this account's file", "-journal",
       [](const std::string& at, const std::string& forged, const std::string& own) {
         WriteAll(own, forged);
         std::filesystem::create_symlink(own, at);
       },
       Type::symlink},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = Path("case" + std::to_string(index++));
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    const std::string database = folder + "/patch.db";
    const std::string at = database + c.suffix;
    MakeRecorded(database);
    const std::string forged = ForgedJournal(database, kForgedFolder);
    c.place(at, forged, folder + "/own");

    RecordingSink sink;
    PatchDatabase::LoadContext context;
    context.logger = sink.MakeLogger(0);
    WithinOrAbort(std::chrono::seconds(60), c.name, [&] {
      auto loaded = PatchDatabase::Load(context, database, true, nullptr);
      ASSERT_TRUE(loaded.Succeeded()) << loaded.GetFailure().GetMessage();
      EXPECT_TRUE(loaded.GetValue()->GetFile(7).Succeeded()) << "made anew";
      EXPECT_EQ(loaded.GetValue()->GetInstallFolder().GetValue(), kOwnFolder);
    });
    const std::vector<std::string> aside = MovedAside(folder, std::string("patch.db") + c.suffix);
    ASSERT_EQ(aside.size(), 1u);
    const std::string movedTo = folder + "/" + aside[0];
    EXPECT_EQ(std::filesystem::symlink_status(movedTo).type(), c.type);
    EXPECT_TRUE(Logged(sink, 1, MovedMessage(at, movedTo)));
    if (c.type == Type::directory) {
      EXPECT_EQ(ReadAll(movedTo + "/file"), "someone's");
    }
    if (c.type == Type::symlink) {
      EXPECT_TRUE(ReadAll(folder + "/own") == forged) << "the link's target was changed";
    }
  }
}

// A run's mark beside the database says that the run was cut short before all it wrote
// reached the disk. Load makes its own mark (flushed, this account's own file) before it
// opens the file, and takes one it finds there for damage: the database loses its records
// of the files, keeping the install folder it recorded, and a verification's open says so. The mark
// goes only once the database is flushed and, after a load that did not make the database
// anew (one that may not recreate it), never.
TEST_F(PatchDatabaseFile, AMarkLeftBesideTheDatabaseIsARunCutShort) {
  const std::string database = Path();
  const std::string mark = database + ".unsynced";
  MakeRecorded(database);
  RecordingSink sink;
  PatchDatabase::LoadContext context;
  context.logger = sink.MakeLogger(0);
  const auto Load = [&](bool recreate) {
    auto loaded = PatchDatabase::Load(context, database, recreate, nullptr);
    EXPECT_TRUE(loaded.Succeeded()) << loaded.GetFailure().GetMessage();
    return loaded.Succeeded() ? loaded.TakeValue() : nullptr;
  };
  {
    auto loaded = Load(true);
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(loaded->GetFile(7).Succeeded()) << "no mark was there";
    struct stat info;
    ASSERT_EQ(lstat(mark.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(info.st_mode & 077, 0u);
    ASSERT_TRUE(loaded->PutFile(File(8, "b")).Succeeded());
    ASSERT_TRUE(loaded->Unmark().Succeeded());
    EXPECT_TRUE(Exists(mark)) << "a write not yet flushed";
    ASSERT_TRUE(loaded->Flush().Succeeded());
    ASSERT_TRUE(loaded->Unmark().Succeeded());
    EXPECT_FALSE(Exists(mark));
  }
  // A run cut short: its database written, its mark left.
  {
    auto loaded = Load(true);
    ASSERT_NE(loaded, nullptr);
    ASSERT_TRUE(loaded->PutFile(File(9, "c")).Succeeded());
  }
  ASSERT_TRUE(Exists(mark));
  {
    auto verifying = PatchDatabase::OpenForVerify(options_, database, true);
    ASSERT_TRUE(verifying.Succeeded()) << verifying.GetFailure().GetMessage();
    EXPECT_TRUE(verifying.GetValue()->Unsettled());
  }
  // A load that may not make its database anew keeps the mark for the next update.
  {
    auto seeding = Load(false);
    ASSERT_NE(seeding, nullptr);
    EXPECT_TRUE(seeding->GetFile(9).Succeeded());
    ASSERT_TRUE(seeding->Flush().Succeeded());
    ASSERT_TRUE(seeding->Unmark().Succeeded());
    EXPECT_TRUE(Exists(mark));
  }
  sink.Clear();
  {
    // The records of the files go in one transaction of the database that stands, never
    // by a new file that a second cut could leave without the install folder's record.
    const int held = open(database.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    auto loaded = Load(true);
    ASSERT_NE(loaded, nullptr);
    struct stat after;
    EXPECT_EQ(fstat(held, &after), 0);
    close(held);
    EXPECT_EQ(after.st_nlink, 1u) << "the database was removed";
    for (const uint64_t row : {7, 8, 9}) EXPECT_TRUE(loaded->GetFile(row).Failed()) << row;
    EXPECT_EQ(loaded->GetInstallFolder().GetValue(), kOwnFolder);
    EXPECT_TRUE(Logged(sink, 1,
                       "Rebuilding the patch database " + database +
                           ": A run that wrote it was cut short before all it wrote reached the disk"));
    ASSERT_TRUE(loaded->Flush().Succeeded());
    ASSERT_TRUE(loaded->Unmark().Succeeded());
    EXPECT_FALSE(Exists(mark));
  }
  auto settled = PatchDatabase::OpenForVerify(options_, database, true);
  ASSERT_TRUE(settled.Succeeded()) << settled.GetFailure().GetMessage();
  EXPECT_FALSE(settled.GetValue()->Unsettled());
}

// A run that writes nothing into the install loads its database without a mark: it makes
// none, and one it finds (a run cut short) stays, and the database keeps every record and
// says it is unsettled, however often such a run loads it; the run that writes then takes
// the records for lost and, once the database is flushed, removes the mark.
TEST_F(PatchDatabaseFile, ARunThatWritesNothingMakesNoMarkAndKeepsOneItFinds) {
  const std::string database = Path();
  const std::string mark = database + ".unsynced";
  MakeRecorded(database);
  RecordingSink sink;
  PatchDatabase::LoadContext reading;
  reading.logger = sink.MakeLogger(0);
  reading.marks = false;
  PatchDatabase::LoadContext writing;
  writing.logger = sink.MakeLogger(0);
  const auto Load = [&](const PatchDatabase::LoadContext& context) {
    auto loaded = PatchDatabase::Load(context, database, true, nullptr);
    EXPECT_TRUE(loaded.Succeeded()) << loaded.GetFailure().GetMessage();
    return loaded.Succeeded() ? loaded.TakeValue() : nullptr;
  };
  {
    auto loaded = Load(reading);
    ASSERT_NE(loaded, nullptr);
    EXPECT_FALSE(Exists(mark));
    EXPECT_FALSE(loaded->Unsettled());
  }
  std::ofstream(mark).put('\n');
  for (const int round : {1, 2}) {
    SCOPED_TRACE("a load that makes no mark, " + std::to_string(round));
    auto loaded = Load(reading);
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(loaded->Unsettled());
    EXPECT_TRUE(loaded->GetFile(7).Succeeded()) << "the records of the files went";
    EXPECT_EQ(loaded->GetInstallFolder().GetValue(), kOwnFolder);
    ASSERT_TRUE(loaded->Flush().Succeeded());
    ASSERT_TRUE(loaded->Unmark().Succeeded());
    EXPECT_TRUE(Exists(mark));
  }
  auto loaded = Load(writing);
  ASSERT_NE(loaded, nullptr);
  EXPECT_FALSE(loaded->Unsettled());
  EXPECT_TRUE(loaded->GetFile(7).Failed());
  ASSERT_TRUE(loaded->Flush().Succeeded());
  ASSERT_TRUE(loaded->Unmark().Succeeded());
  EXPECT_FALSE(Exists(mark));
}

// A run that only reads (a verification) changes nothing of what a run cut short left: a
// database it cannot open (a journal beside it, a damaged start, or none at all), with or
// without the mark, stays as it is, byte for byte with its journal and its mark, and
// nothing is made beside it. An empty database stands for it, unsettled and named as the
// file, saying why it could not be read; no rebuild is logged. One that opens is read as
// it stands, its records kept, unsettled while the mark stands.
TEST_F(PatchDatabaseFile, ARunThatOnlyReadsLeavesWhatARunCutShortLeftAsItIs) {
  const std::string database = Path();
  const std::string mark = database + ".unsynced";
  const std::string journal = database + "-journal";
  // Every file of the folder with its bytes.
  const auto Folder = [&] {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.Path())) {
      files.emplace_back(entry.path().filename().string(), ReadAll(entry.path().string()));
    }
    std::sort(files.begin(), files.end());
    return files;
  };
  const auto Garbage = [&] {
    std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
    file.write("twenty-one bytes over", 21);
  };
  const struct {
    const char* what;
    std::function<void()> leave;
    bool marked;
    std::optional<std::string> unread;  // none: the file opens
    bool missing = false;
  } cases[] = {
      {"a journal a killed update left, and its mark", [&] { WriteAll(journal, ForgedJournal(database, kOwnFolder)); },
       true, "The database wasn't closed cleanly"},
      {"a damaged start, and the mark", Garbage, true, "file is not a database"},
      {"a damaged start without a mark", Garbage, false, "file is not a database"},
      {"no database, the mark", [&] { std::filesystem::remove(database); }, true, "it is not there", true},
      {"no database at all", [&] { std::filesystem::remove(database); }, false, "it is not there", true},
      {"a whole database and the mark", [] {}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : std::filesystem::directory_iterator(folder_.Path())) {
      std::filesystem::remove_all(entry.path());
    }
    MakeRecorded(database);
    c.leave();
    if (c.marked) WriteAll(mark, "");
    const auto before = Folder();
    RecordingSink sink;
    PatchDatabase::LoadContext reading;
    reading.logger = sink.MakeLogger(0);
    reading.marks = false;
    reading.onlyReads = true;
    for (const int round : {1, 2}) {
      SCOPED_TRACE("load " + std::to_string(round));
      auto loaded = PatchDatabase::Load(reading, database, true, nullptr);
      ASSERT_TRUE(loaded.Succeeded()) << loaded.GetFailure().GetMessage();
      PatchDatabase& read = *loaded.GetValue();
      EXPECT_EQ(read.GetFileName(), database);
      EXPECT_EQ(read.Unsettled(), c.marked || c.unread.has_value());
      ASSERT_EQ(read.GetUnread().has_value(), c.unread.has_value());
      if (c.unread) {
        EXPECT_EQ(read.GetUnread()->missing, c.missing);
        EXPECT_EQ(read.GetUnread()->cutShort, c.marked);
        EXPECT_NE(read.GetUnread()->why.find(*c.unread), std::string::npos) << read.GetUnread()->why;
        EXPECT_TRUE(read.GetFile(7).Failed());
      } else {
        EXPECT_TRUE(read.GetFile(7).Succeeded()) << "the records of the files went";
        EXPECT_EQ(read.GetInstallFolder().GetValue(), kOwnFolder);
      }
      ASSERT_TRUE(read.Flush().Succeeded());
      ASSERT_TRUE(read.Unmark().Succeeded());
    }
    EXPECT_TRUE(Folder() == before) << "the folder changed";
    for (const std::string& message : sink.Messages()) {
      EXPECT_FALSE(message.starts_with("Rebuilding")) << message;
    }
  }
}

// Whatever stands at the mark's name and is not this account's own file counts as a mark
// all the same, so that nobody can hide a run cut short, and is moved aside whole, with
// its name logged, for the run's own: someone who may write the folder gains no more than
// the next run's reading of every file.
TEST_F(PatchDatabaseFile, WhatStandsAtTheMarksNameCountsAsAMarkAndIsMovedAside) {
  using Type = std::filesystem::file_type;
  struct Case {
    const char* name;
    std::function<void(const std::string& at, const std::string& own)> place;
    Type type;
  };
  const Case cases[] = {
      {"a second name of this account's file",
       [](const std::string& at, const std::string& own) {
         WriteAll(own, "");
         ASSERT_EQ(link(own.c_str(), at.c_str()), 0);
       },
       Type::regular},
      {"a file its group may write",
       [](const std::string& at, const std::string&) {
         WriteAll(at, "");
         ASSERT_EQ(chmod(at.c_str(), 0660), 0);
       },
       Type::regular},
      {"a pipe", [](const std::string& at, const std::string&) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); },
       Type::fifo},
      {"a folder",
       [](const std::string& at, const std::string&) { ASSERT_TRUE(std::filesystem::create_directory(at)); },
       Type::directory},
      {"a symbolic link to this account's file",
       [](const std::string& at, const std::string& own) {
         WriteAll(own, "");
         std::filesystem::create_symlink(own, at);
       },
       Type::symlink},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = Path("case" + std::to_string(index++));
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    const std::string database = folder + "/patch.db";
    const std::string at = database + ".unsynced";
    MakeRecorded(database);
    c.place(at, folder + "/own");

    RecordingSink sink;
    PatchDatabase::LoadContext context;
    context.logger = sink.MakeLogger(0);
    WithinOrAbort(std::chrono::seconds(60), c.name, [&] {
      auto loaded = PatchDatabase::Load(context, database, true, nullptr);
      ASSERT_TRUE(loaded.Succeeded()) << loaded.GetFailure().GetMessage();
      EXPECT_TRUE(loaded.GetValue()->GetFile(7).Failed()) << "made anew";
      EXPECT_EQ(loaded.GetValue()->GetInstallFolder().GetValue(), kOwnFolder);
    });
    struct stat info;
    ASSERT_EQ(lstat(at.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_nlink, 1u);
    const std::vector<std::string> aside = MovedAside(folder, "patch.db.unsynced");
    ASSERT_EQ(aside.size(), 1u);
    const std::string movedTo = folder + "/" + aside[0];
    EXPECT_EQ(std::filesystem::symlink_status(movedTo).type(), c.type);
    EXPECT_TRUE(Logged(sink, 1, MovedMessage(at, movedTo)));
  }
}

// The group "users", whose members share an install; none where the machine has no such
// group.
std::optional<gid_t> UsersGroup() {
  const struct group* found = getgrnam("users");
  return found != nullptr ? std::optional<gid_t>(found->gr_gid) : std::nullopt;
}

// A folder of root's that the members of `group` may write (setgid, as a shared install's).
void MakeGroupFolder(const std::string& folder, gid_t group, mode_t mode = 02775) {
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  ASSERT_EQ(chown(folder.c_str(), 0, group), 0);
  ASSERT_EQ(chmod(folder.c_str(), mode), 0);
}

mode_t ModeOf(const std::string& path, gid_t* group = nullptr) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  if (group != nullptr) *group = info.st_gid;
  return info.st_mode & 07777;
}

// A shared install's database is its group's: whoever of the group runs next must write it
// in place. Made where the group may write the folder, the database and the mark a run
// keeps beside it are the group's to write too, never others'; elsewhere they stay their
// owner's. A member writes root's database; a member's mark left by a run cut short is
// another member's (or root's) run cut short too, and goes by its identity once that run
// has settled it, never aside.
TEST_F(PatchDatabaseFile, ASharedInstallsDatabaseAndItsMarkAreTheGroups) {
  if (!CanActAsOtherAccounts()) GTEST_SKIP() << "needs root to act as the group's members";
  const std::optional<gid_t> users = UsersGroup();
  if (!users) GTEST_SKIP() << "the machine has no group users";
  ASSERT_TRUE(OpenToEveryAccount(folder_.Path()));
  const std::string shared = Path("shared");
  MakeGroupFolder(shared, *users);
  ASSERT_TRUE(std::filesystem::create_directory(Path("private")));
  PatchDatabase::LoadContext context;
  for (const std::string& folder : {shared, Path("private")}) {
    SCOPED_TRACE(folder);
    const bool group = folder == shared;
    const std::string database = folder + "/patch.db";
    auto loaded = PatchDatabase::Load(context, database, true, nullptr);
    ASSERT_TRUE(loaded.Succeeded()) << loaded.GetFailure().GetMessage();
    ASSERT_TRUE(loaded.GetValue()->PutFile(File(7, "a")).Succeeded());
    gid_t owner = 0;
    EXPECT_EQ(ModeOf(database + ".unsynced", &owner), group ? 0660u : 0600u);
    if (group) {
      EXPECT_EQ(owner, *users);
    }
    ASSERT_TRUE(loaded.GetValue()->Flush().Succeeded());
    ASSERT_TRUE(loaded.GetValue()->Unmark().Succeeded());
    EXPECT_EQ(loaded.GetValue()->WrittenOnlyByThisAccount(), !group);
    loaded = Failure();
    EXPECT_EQ(ModeOf(database, &owner) & 0022, group ? 0020u : 0u);
    if (group) {
      EXPECT_EQ(owner, *users);
    }
  }

  const std::string database = shared + "/patch.db";
  const std::string mark = database + ".unsynced";
  // A member's run, whole; another's, cut short after it wrote.
  const auto MemberRun = [&](uid_t member, uint64_t row, bool whole) {
    return RunAsAccount(member, *users, [&] {
      auto run = PatchDatabase::Load(context, database, true, nullptr);
      if (run.Failed() || run.GetValue()->PutFile(File(row, "b")).Failed()) return 1;
      if (!whole) return 0;
      return run.GetValue()->Flush().Succeeded() && run.GetValue()->Unmark().Succeeded() ? 0 : 2;
    });
  };
  ASSERT_EQ(MemberRun(kStrangerId, 8, true), 0) << "a member could not write root's database";
  EXPECT_FALSE(Exists(mark));
  ASSERT_EQ(MemberRun(kSecondStrangerId, 9, false), 0);
  struct stat left {};
  ASSERT_EQ(lstat(mark.c_str(), &left), 0);
  EXPECT_EQ(left.st_uid, kSecondStrangerId);

  RecordingSink sink;
  context.logger = sink.MakeLogger(0);
  auto loaded = PatchDatabase::Load(context, database, true, nullptr);
  ASSERT_TRUE(loaded.Succeeded()) << loaded.GetFailure().GetMessage();
  for (const uint64_t row : {7, 8, 9}) EXPECT_TRUE(loaded.GetValue()->GetFile(row).Failed()) << row;
  EXPECT_TRUE(Logged(sink, 1,
                     "Rebuilding the patch database " + database +
                         ": A run that wrote it was cut short before all it wrote reached the disk"));
  EXPECT_TRUE(MovedAside(shared, "patch.db.unsynced").empty());
  ASSERT_TRUE(loaded.GetValue()->Flush().Succeeded());
  ASSERT_TRUE(loaded.GetValue()->Unmark().Succeeded());
  EXPECT_FALSE(Exists(mark));
}

// A journal beside a shared install's database is played into it only where nobody but
// those who could write the database could have written it: a member's, in a folder only
// root and the group may add to (an account could have put a file there only as a member).
// Where anyone may add to the folder, an account's journal is anybody's, a member's too,
// and so is one that others may write, or that its access list lets an account write that
// may not write the database: each is moved aside whole, unplayed.
TEST_F(PatchDatabaseFile, AJournalBesideASharedDatabaseIsPlayedOnlyWhereOnlyItsWritersCouldHaveWrittenIt) {
  if (!CanActAsOtherAccounts()) GTEST_SKIP() << "needs root to act as the group's members";
  const std::optional<gid_t> users = UsersGroup();
  if (!users) GTEST_SKIP() << "the machine has no group users";
  ASSERT_TRUE(OpenToEveryAccount(folder_.Path()));
  const struct {
    const char* name;
    mode_t folderMode;
    uid_t writer;
    gid_t writersGroup;
    mode_t journalMode;
    bool played;
    std::vector<AccessEntry> list = {};  // given to the journal by root, where not empty
  } cases[] = {
      {"a member's, in the group's folder", 02775, kStrangerId, *users, 0660, true},
      {"a member's, that only it may write", 02775, kStrangerId, *users, 0600, true},
      {"a stranger's, where anyone may add to the folder", 02777, kSecondStrangerId, kSecondStrangerId, 0600, false},
      {"a member's, where anyone may add to the folder", 02777, kStrangerId, *users, 0660, false},
      {"a member's, that others may write", 02775, kStrangerId, *users, 0662, false},
      {"a member's, that its access list lets a stranger write", 02775, kStrangerId, *users, 0660, false,
       SharedWith(0660, kSecondStrangerId, 6)},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = Path("shared" + std::to_string(index++));
    MakeGroupFolder(folder, *users, c.folderMode);
    const std::string database = folder + "/patch.db";
    MakeRecorded(database);
    const std::string forged = ForgedJournal(database, kForgedFolder);
    ASSERT_EQ(RunAsAccount(c.writer, c.writersGroup,
                           [&] {
                             const int fd = open((database + "-journal").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                             if (fd < 0) return 1;
                             const bool written = write(fd, forged.data(), forged.size()) ==
                                                  static_cast<ssize_t>(forged.size()) &&
                                                  fchown(fd, -1, c.writersGroup) == 0 && fchmod(fd, c.journalMode) == 0;
                             close(fd);
                             return written ? 0 : 2;
                           }),
              0);
    if (!c.list.empty() && !SetAccessList(database + "-journal", c.list)) {
      std::printf("skipped \"%s\": the file system here keeps no access lists\n", c.name);
      continue;
    }
    auto opened = PatchDatabase::OpenForWriting(options_, database, false);
    ASSERT_TRUE(opened.Succeeded()) << opened.GetFailure().GetMessage();
    // Played, the copy's pages stand, with another folder in its record.
    EXPECT_EQ(opened.GetValue()->GetRecordedInstallFolder().GetValue() == kOwnFolder, !c.played);
    opened = Failure();
    const std::vector<std::string> aside = MovedAside(folder, "patch.db-journal");
    ASSERT_EQ(aside.size(), c.played ? 0u : 1u);
    if (!c.played) {
      EXPECT_TRUE(ReadAll(folder + "/" + aside[0]) == forged) << "the journal was changed";
    }
  }
}

// The mark a member's run cut short left beside a shared install's database is the next
// run's mark where nobody but those who could write the database could have written it:
// a member's that the group may write stays, and counts. One that its access list lets an
// account write that may not write the database is anybody's: moved aside whole.
TEST_F(PatchDatabaseFile, AMarkBesideASharedDatabaseIsJudgedByItsAccessListToo) {
  if (!CanActAsOtherAccounts()) GTEST_SKIP() << "needs root to act as the group's members";
  const std::optional<gid_t> users = UsersGroup();
  if (!users) GTEST_SKIP() << "the machine has no group users";
  ASSERT_TRUE(OpenToEveryAccount(folder_.Path()));
  const struct {
    const char* name;
    std::vector<AccessEntry> list;  // given to the mark by root, where not empty
    bool movedAside;
  } cases[] = {
      {"the group's", {}, false},
      {"the group's, and a stranger's by its access list", SharedWith(0660, kSecondStrangerId, 6), true},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = Path("marked" + std::to_string(index++));
    MakeGroupFolder(folder, *users);
    const std::string database = folder + "/patch.db";
    MakeRecorded(database);
    const std::string mark = database + ".unsynced";
    ASSERT_EQ(RunAsAccount(kStrangerId, *users,
                           [&] {
                             const int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                             const bool made = fd >= 0 && fchmod(fd, 0660) == 0;
                             if (fd >= 0) close(fd);
                             return made ? 0 : 1;
                           }),
              0);
    if (!c.list.empty() && !SetAccessList(mark, c.list)) GTEST_SKIP() << "the file system here keeps no access lists";
    auto loaded = PatchDatabase::Load(PatchDatabase::LoadContext(), database, true, nullptr);
    ASSERT_TRUE(loaded.Succeeded()) << loaded.GetFailure().GetMessage();
    EXPECT_EQ(MovedAside(folder, "patch.db.unsynced").size(), c.movedAside ? 1u : 0u);
  }
}

// A VFS over SQLite's default one that, once asked, puts a journal beside the database as
// SQLite opens the database file for the given time: what someone else could do after
// the open has cleared the names beside it and before SQLite first looks at them.
struct Planted {
  std::string path;
  std::string bytes;
  int atOpen = 1;
};
std::optional<Planted> gPlanted;
sqlite3_vfs* gPlantingInner = nullptr;

int PlantingOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && gPlanted && --gPlanted->atOpen == 0) {
    WriteAll(gPlanted->path, gPlanted->bytes);
    chmod(gPlanted->path.c_str(), 0664);
    gPlanted.reset();
  }
  return gPlantingInner->xOpen(gPlantingInner, name, file, flags, outFlags);
}

const char* PlantingVfs() {
  static const bool registered = [] {
    gPlantingInner = sqlite3_vfs_find(nullptr);
    static sqlite3_vfs vfs = *gPlantingInner;
    vfs.zName = "vell-planting";
    vfs.xOpen = PlantingOpen;
    vfs.pNext = nullptr;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  EXPECT_TRUE(registered);
  return "vell-planting";
}

// A journal put beside the database once the open has looked is refused as SQLite opens
// it: the open, and Load, fail naming it, the database file stays as it was (Load deletes
// nothing for it), and the next open moves it aside. Load, making a damaged database
// anew, passes no record on from the old one through such a journal either.
TEST_F(PatchDatabaseFile, AJournalPutBesideTheDatabaseDuringTheOpenFailsItUnplayed) {
  const std::string database = Path();
  const std::string journal = database + "-journal";
  MakeRecorded(database);
  const std::string forged = ForgedJournal(database, kForgedFolder);
  const std::string before = ReadAll(database);
  const std::string named = journal + ", beside the database, is not this account's own file: it is not read";
  PatchDatabase::Options planting;
  planting.vfsName = PlantingVfs();
  PatchDatabase::LoadContext context;
  context.options = planting;

  gPlanted = Planted{journal, forged};
  auto opened = PatchDatabase::OpenForWriting(planting, database, true);
  ASSERT_TRUE(opened.Failed());
  EXPECT_EQ(opened.GetFailure().GetCode(), PatchErrors::AccessDenied);
  EXPECT_EQ(Message(opened.GetFailure()), "Error configuring database: " + named);
  EXPECT_TRUE(ReadAll(database) == before) << "the journal was played into the database";
  EXPECT_TRUE(ReadAll(journal) == forged) << "the journal was changed";

  std::filesystem::remove(journal);
  gPlanted = Planted{journal, forged};
  auto loaded = PatchDatabase::Load(context, database, true, nullptr);
  ASSERT_TRUE(loaded.Failed());
  EXPECT_EQ(Message(loaded.GetFailure()), "Error opening existing database " + database + ": " + named);
  EXPECT_TRUE(ReadAll(database) == before) << "the journal was played into the database, or it was made anew";
  {
    auto again = Open(database);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->GetInstallFolder().GetValue(), kOwnFolder);
    EXPECT_TRUE(again->GetFile(7).Succeeded());
  }
  EXPECT_EQ(MovedAside(folder_.Path(), "patch.db-journal").size(), 1u);

  // Damaged (a journal of its own left behind), and the forged journal put in that one's
  // place as Load opens the file to play its own journal back and read the old record.
  WriteAll(journal, "cut short");
  gPlanted = Planted{journal, forged, 1};
  loaded = PatchDatabase::Load(context, database, true, nullptr);
  ASSERT_TRUE(loaded.Succeeded()) << loaded.GetFailure().GetMessage();
  EXPECT_FALSE(gPlanted.has_value()) << "nothing was planted";
  EXPECT_NE(loaded.GetValue()->GetInstallFolder().GetValue(), kForgedFolder);
}

// Without /proc (in a sandbox, say), a database reached through an open folder is reached
// through the folder's descriptor all the same: made, written with its journal beside it
// and closed; what is not this account's own beside it is moved aside; this account's
// journal left behind makes Load start afresh, deleting through the folder; and it opens
// for verifying.
TEST_F(PatchDatabaseFile, ADatabaseInAnOpenFolderIsReachedWithoutProc) {
  const std::string folder = Path("metadata");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  const int opened = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  const struct CloseFolder {
    int fd;
    ~CloseFolder() { close(fd); }
  } closeFolder{opened};
  const std::string reached = Platform::PathOfOpenFolder(opened) + "/patch.db";
  PrivateMounts mounts;
  if (!mounts.MemoryFileSystem("/proc")) GTEST_SKIP() << mounts.Refusal();
  ASSERT_FALSE(Exists(Platform::PathOfOpenFolder(opened))) << "/proc is still there";

  {
    auto database = Open(reached);
    ASSERT_NE(database, nullptr);
    ASSERT_TRUE(database->PutFile(File(7, "kept")).Succeeded());
    EXPECT_TRUE(std::filesystem::exists(folder + "/patch.db-journal")) << "held, it keeps its journal";
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/patch.db-journal")) << "closing left the journal";

  WriteAll(folder + "/patch.db-wal", "someone's");
  ASSERT_EQ(chmod((folder + "/patch.db-wal").c_str(), 0666), 0);
  WriteAll(folder + "/patch.db-journal", "cut short");
  PatchDatabase::LoadContext context;
  auto loaded = PatchDatabase::Load(context, reached, true, nullptr);
  ASSERT_TRUE(loaded.Succeeded()) << loaded.GetFailure().GetMessage();
  EXPECT_TRUE(loaded.GetValue()->GetFile(7).Failed()) << "not made anew";
  loaded = Failure();
  EXPECT_EQ(MovedAside(folder, "patch.db-wal").size(), 1u);

  auto verifying = PatchDatabase::OpenForVerify(options_, reached, true);
  EXPECT_TRUE(verifying.Succeeded()) << verifying.GetFailure().GetMessage();
}

// A database opened by its name in a held folder holds that folder itself: the caller may
// close its own, and everything the database makes, writes, flushes and removes (its
// journal, the mark Load makes, a damaged file Load replaces) stays in that folder when
// another folder stands at its path by the time of the open. Messages name the path the folder is known by.
TEST_F(PatchDatabaseFile, ADatabaseInAHeldFolderStaysInThatFolder) {
  const std::string folder = Path("metadata");
  const std::string moved = Path("moved");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  const auto Held = [&] {
    Platform::HeldFolderOrError held = Platform::HoldTrustedFolder(folder);
    EXPECT_EQ(held.error, 0u);
    return std::move(held.held);
  };
  const auto Replace = [&] {
    std::filesystem::rename(folder, moved);
    ASSERT_TRUE(std::filesystem::create_directory(folder));
  };
  {
    std::optional<Platform::HeldFolder> held = Held();
    Replace();
    auto opened = PatchDatabase::OpenForWriting(options_, *held, "patch.db", true);
    held.reset();
    ASSERT_TRUE(opened.Succeeded()) << opened.GetFailure().GetMessage();
    EXPECT_EQ(opened.GetValue()->GetFileName(), folder + "/patch.db");
    ASSERT_TRUE(opened.GetValue()->PutFile(File(7, "kept")).Succeeded());
    EXPECT_TRUE(Exists(moved + "/patch.db-journal")) << "held, it keeps its journal where it lies";
    ASSERT_TRUE(opened.GetValue()->Flush().Succeeded());
  }
  EXPECT_FALSE(Exists(moved + "/patch.db-journal")) << "closing left the journal";
  EXPECT_EQ(Shell(moved + "/patch.db", "select path from files"), "kept");

  // Damaged: Load replaces the file in the folder it holds, and its mark is made there.
  std::filesystem::remove_all(folder);
  std::filesystem::rename(moved, folder);
  WriteAll(folder + "/patch.db-journal", "cut short");
  ASSERT_EQ(chmod((folder + "/patch.db-journal").c_str(), 0600), 0);
  {
    PatchDatabase::LoadContext context;
    std::optional<Platform::HeldFolder> held = Held();
    Replace();
    auto loaded = PatchDatabase::Load(context, *held, "patch.db", true, nullptr);
    held.reset();
    ASSERT_TRUE(loaded.Succeeded()) << loaded.GetFailure().GetMessage();
    EXPECT_TRUE(Exists(moved + "/patch.db.unsynced"));
    EXPECT_TRUE(loaded.GetValue()->GetFile(7).Failed()) << "not made anew";
    ASSERT_TRUE(loaded.GetValue()->Flush().Succeeded());
    ASSERT_TRUE(loaded.GetValue()->Unmark().Succeeded());
    EXPECT_FALSE(Exists(moved + "/patch.db.unsynced"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder)) << "nothing reached the folder now at the path";

  const std::string absent = Path("absent");
  ASSERT_TRUE(std::filesystem::create_directory(absent));
  Platform::HeldFolderOrError held = Platform::HoldTrustedFolder(absent);
  ASSERT_EQ(held.error, 0u);
  auto missing = PatchDatabase::OpenForVerify(options_, held.held, "patch.db", true);
  ASSERT_TRUE(missing.Failed());
  EXPECT_EQ(Message(missing.GetFailure()), "Error opening database: SQL error: 14 - unable to open database file");
  EXPECT_TRUE(PatchDatabase::OpenForVerify(options_, held.held, "../patch.db", true).Failed());
}

TEST_F(PatchDatabaseFile, HeldDatabaseIsLockedForOthersAndVerifyOpensReadOnly) {
  {
    auto database = Open(Path());
    ASSERT_NE(database, nullptr);
    // Its journal stays while it is held, its header cleared: an open, whether it checks
    // for a journal or not, stops at the lock.
    for (const bool checkJournal : {true, false}) {
      auto locked = PatchDatabase::OpenForWriting(options_, Path(), checkJournal);
      ASSERT_TRUE(locked.Failed());
      EXPECT_EQ(locked.GetFailure().GetCode(), PatchErrors::FileLocked);
      EXPECT_EQ(Message(locked.GetFailure()),
                "Error configuring database: Error starting integrity check: SQL error: 5 - database is locked");
    }

    // Load does not take a held database for a damaged one to replace.
    PatchDatabase::LoadContext context;
    auto loaded = PatchDatabase::Load(context, Path(), true, nullptr);
    ASSERT_TRUE(loaded.Failed());
    EXPECT_EQ(loaded.GetFailure().GetCode(), PatchErrors::FileLocked);
    EXPECT_EQ(Message(loaded.GetFailure()),
              "Error opening existing database " + Path() + ": SQL error: 5 - database is locked");
    ASSERT_TRUE(database->PutFile(File(9, "kept")).Succeeded());
  }

  auto verifying = PatchDatabase::OpenForVerify(options_, Path(), true);
  ASSERT_TRUE(verifying.Succeeded()) << verifying.GetFailure().GetMessage();
  ASSERT_TRUE(verifying.GetValue()->GetFile(9).Succeeded());
  const Failure readOnly = verifying.GetValue()->PutFile(File(10, "new")).GetFailure();
  EXPECT_EQ(readOnly.GetCode(), PatchErrors::AccessDenied);
  verifying = {};

  auto missing = PatchDatabase::OpenForVerify(options_, Path("missing.db"), true);
  ASSERT_TRUE(missing.Failed());
  EXPECT_EQ(Message(missing.GetFailure()), "Error opening database: SQL error: 14 - unable to open database file");
  EXPECT_FALSE(Exists(Path("missing.db")));
}

// The database's folder may be writable by others, who can put anything at its name: a
// pipe would hold every open (a read-only one waits for a writer, and reading waits for
// data), a link would have another file read and written. Each open refuses both at once,
// a link without following it; a run's Load takes either for damage and puts a new
// database in its place, leaving a link's target untouched. Links on the way to the
// folder are the folder's own business and are followed as always.
TEST_F(PatchDatabaseFile, OnlyARegularFileAtItsNameIsOpened) {
  const std::string target = Path("target.db");
  {
    auto database = Open(target);
    ASSERT_NE(database, nullptr);
    ASSERT_TRUE(database->PutFile(File(7, "kept")).Succeeded());
  }
  std::filesystem::create_directory(Path("real"));
  std::filesystem::create_directory_symlink(Path("real"), Path("linked"));
  struct Case {
    const char* name;
    std::string path;
    std::function<void(const std::string& path)> place;
    const char* refusal;  // null: every open succeeds
  };
  const Case cases[] = {
      {"a database", Path("plain.db"), [this](const std::string& path) { Open(path); }, nullptr},
      {"a database in a linked folder", Path("linked/patch.db"), [this](const std::string& path) { Open(path); },
       nullptr},
      {"a link to a database", Path("link.db"),
       [&target](const std::string& path) { std::filesystem::create_symlink(target, path); },
       "Error opening database: A symbolic link is at the path, and it is not followed"},
      {"a pipe", Path("pipe.db"), [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); },
       "Error opening database: A pipe, a device or a socket is at the path, not a database file"},
  };
  PatchDatabase::LoadContext context;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.place(c.path);
    WithinOrAbort(std::chrono::seconds(60), c.name, [&] {
      for (const bool writable : {false, true}) {
        auto opened = writable ? PatchDatabase::OpenForWriting(options_, c.path, true)
                               : PatchDatabase::OpenForVerify(options_, c.path, true);
        if (c.refusal == nullptr) {
          EXPECT_TRUE(opened.Succeeded()) << opened.GetFailure().GetMessage();
        } else {
          ASSERT_TRUE(opened.Failed()) << writable;
          EXPECT_EQ(opened.GetFailure().GetCode(), PatchErrors::AccessDenied);
          EXPECT_EQ(Message(opened.GetFailure()), c.refusal);
        }
      }
      auto loaded = PatchDatabase::Load(context, c.path, true, nullptr);
      ASSERT_TRUE(loaded.Succeeded()) << loaded.GetFailure().GetMessage();
    });
    EXPECT_EQ(std::filesystem::symlink_status(c.path).type(), std::filesystem::file_type::regular);
  }
  EXPECT_EQ(Shell(target, "select path from files"), "kept");
}

TEST_F(PatchDatabaseFile, NamesThatLookLikeUrisStayFileNames) {
  // SQLite would read this as a URI naming a VFS that does not exist; here it is a file
  // in the working folder.
  const std::string name = "file:vell-" + std::to_string(std::hash<std::string>{}(Path())) +
                           ".db?vfs=nowhere&mode=ro";
  {
    auto database = Open(name);
    ASSERT_NE(database, nullptr);
    EXPECT_TRUE(database->PutFile(File(1, "a")).Succeeded());
  }
  EXPECT_TRUE(Exists(name));
  std::remove(name.c_str());
}

// A database reached through an open folder (/proc/self/fd/<n>/<name>, as the launcher
// reaches its metadata folder) keeps to that folder, wherever it has gone: once it has
// been moved away and another folder put at its name, the journal is still made beside
// the database and removed there as it closes, the lock still holds against an open by its new path, and
// the other folder stays as it was. A hot journal planted there is never played into the
// database, by the open that holds it or by a later one.
TEST_F(PatchDatabaseFile, ADatabaseReachedThroughAnOpenFolderKeepsToItWhereverItGoes) {
  const std::string folder = Path("metadata");
  const std::string moved = Path("moved");
  std::filesystem::create_directory(folder);
  const int opened = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  const struct CloseFolder {
    int fd;
    ~CloseFolder() { close(fd); }
  } closeFolder{opened};
  const std::string reached = Platform::PathOfOpenFolder(opened) + "/patch.db";
  {
    auto database = Open(reached);
    ASSERT_NE(database, nullptr);
    ASSERT_TRUE(database->PutFile(File(7, "before")).Succeeded());
  }
  // A journal that a transaction cut short left beside a copy of the database as it is
  // now: played into the database, it would take every later row back.
  std::filesystem::copy_file(folder + "/patch.db", Path("copy.db"));
  sqlite3* copy = nullptr;
  ASSERT_EQ(sqlite3_open(Path("copy.db").c_str(), &copy), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(copy, "pragma synchronous=off; pragma journal_mode=delete; begin; delete from files;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::ifstream journalOfCopy(Path("copy.db") + "-journal", std::ios::binary);
  const std::string hotJournal((std::istreambuf_iterator<char>(journalOfCopy)), std::istreambuf_iterator<char>());
  sqlite3_close(copy);
  ASSERT_FALSE(hotJournal.empty());

  const std::string planted = folder + "/patch.db-journal";
  const auto OtherFolderAsItWas = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().string());
    std::ifstream in(planted, std::ios::binary);
    return names == std::vector<std::string>{planted} &&
           std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) == hotJournal;
  };
  {
    auto database = Open(reached);
    ASSERT_NE(database, nullptr);
    std::filesystem::rename(folder, moved);
    std::filesystem::create_directory(folder);
    std::ofstream(planted, std::ios::binary) << hotJournal;

    auto written = database->PutFile(File(8, "after"));
    ASSERT_TRUE(written.Succeeded()) << written.GetFailure().GetMessage();
    // Held, the database keeps its journal beside it.
    EXPECT_TRUE(Exists(moved + "/patch.db-journal"));
    auto locked = PatchDatabase::OpenForWriting(options_, moved + "/patch.db", false);
    ASSERT_TRUE(locked.Failed());
    EXPECT_EQ(locked.GetFailure().GetCode(), PatchErrors::FileLocked);
    EXPECT_TRUE(OtherFolderAsItWas());
  }
  EXPECT_TRUE(OtherFolderAsItWas());
  EXPECT_FALSE(Exists(moved + "/patch.db-journal")) << "closing left the journal";
  auto again = PatchDatabase::OpenForWriting(options_, reached, true);
  ASSERT_TRUE(again.Succeeded()) << again.GetFailure().GetMessage();
  EXPECT_TRUE(again.GetValue()->GetFile(7).Succeeded());
  EXPECT_TRUE(again.GetValue()->GetFile(8).Succeeded()) << "a journal of another folder was played into it";
  again = {};
  EXPECT_TRUE(OtherFolderAsItWas());
  EXPECT_EQ(Shell(moved + "/patch.db", "select path from files order by path_id"), "before\nafter");
}

// What was written is in the file and on the disk once the database is flushed, and at
// the latest once it is closed, whether closing compacts the file or not.
TEST(PatchDatabaseClose, LeavesTheLastStateOnTheDisk) {
  ScopedTemporaryFolder folder("vell-patch-db-close");
  PatchDatabase::Options options;
  options.vfsName = LockFailingVfs::kName;
  LockFailingVfs& vfs = LockFailingVfs::Get();
  PatchDatabase::FileRecord file;
  file.pathId = 7;
  file.path = "a";
  auto opened = PatchDatabase::OpenForWriting(options, folder.Path("patch.db"), true);
  ASSERT_TRUE(opened.Succeeded()) << opened.GetFailure().GetMessage();
  std::unique_ptr<PatchDatabase> database = opened.TakeValue();
  ASSERT_TRUE(database->PutFile(file).Succeeded());
  const int before = vfs.writes.load();
  ASSERT_TRUE(database->Flush().Succeeded());
  EXPECT_GT(vfs.writes.load(), before) << "nothing was written";
  EXPECT_EQ(vfs.unflushedWrites.load(), 0);
  file.size = 5;
  ASSERT_TRUE(database->PutFile(file).Succeeded());
  const int second = vfs.writes.load();
  database.reset();
  EXPECT_GT(vfs.writes.load(), second) << "nothing was written";
  EXPECT_EQ(vfs.unflushedWrites.load(), 0);
}

// The writes of a run go into the file together, at the flush. Where SQLite takes them
// back instead (the commit fails, on a full disk or a failing one, or a write that the
// batch spilled to the file before it fails), the file holds its last commit, whose rows
// of the files those writes were of may no longer describe what the run left of them:
// those rows go, in a transaction of their own, the rows of every other file stay as
// committed, and the database is settled, so the mark goes. Where the disk refuses that
// too, the rows go only of the files the caller finds still as their rows say (the others'
// claim nothing); while even those cannot go, the mark stays.
TEST(PatchDatabaseClose, WritesTakenBackDropTheRowsOfTheirFilesAndSettleTheDatabase) {
  FullDiskVfs& disk = FullDiskVfs::Get();
  // Enough rows that the file must grow to hold them.
  std::vector<PatchDatabase::ChunkRecord> many;
  for (uint64_t offset = 0; offset < 20000; ++offset) many.push_back({1, offset, offset + 1, 1});
  enum class Refused { kCommit, kSpilledWrite };
  // How the database settles once SQLite took the writes back: at the refused commit
  // itself; at the next flush, the disk working again; or, the disk still failing, by the
  // caller finding no touched file as its row says, or the touched file as it says (whose
  // rows then go once the disk works again).
  enum class Settles { kAtOnce, kFlushedAgain, kNoneAsRecorded, kOneAsRecorded };
  const struct {
    const char* name;
    uint32_t cacheBytes;
    Refused refused;
    bool full;  // the disk is full; else it fails every write
    Settles settles;
  } cases[] = {
      {"the commit, on a full disk", 8u << 20, Refused::kCommit, true, Settles::kAtOnce},
      {"the commit, on a failing disk", 8u << 20, Refused::kCommit, false, Settles::kFlushedAgain},
      {"the commit, on a failing disk, no touched file as its row says", 8u << 20, Refused::kCommit, false,
       Settles::kNoneAsRecorded},
      {"the commit, on a failing disk, a touched file as its row says", 8u << 20, Refused::kCommit, false,
       Settles::kOneAsRecorded},
      {"a write spilled before it, on a failing disk", 64u << 10, Refused::kSpilledWrite, false,
       Settles::kFlushedAgain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    disk.Reset();
    ScopedTemporaryFolder folder("vell-patch-db-close");
    const std::string path = folder.Path("patch.db");
    const std::string mark = path + ".unsynced";
    PatchDatabase::LoadContext context;
    context.options.vfsName = FullDiskVfs::kName;
    context.options.cacheSizeBytes = c.cacheBytes;
    PatchDatabase::FileRecord kept;
    kept.pathId = 7;
    kept.path = "kept";
    kept.size = 1;
    PatchDatabase::FileRecord touched;
    touched.pathId = 9;
    touched.path = "touched";
    touched.size = 1;
    {
      auto loaded = PatchDatabase::Load(context, path, true, nullptr);
      ASSERT_TRUE(loaded.Succeeded()) << loaded.GetFailure().GetMessage();
      for (const PatchDatabase::FileRecord& file : {kept, touched}) {
        ASSERT_TRUE(loaded.GetValue()->PutFile(file).Succeeded());
        ASSERT_TRUE(loaded.GetValue()->PutChunks({{file.pathId, 0, file.pathId, 1}}).Succeeded());
      }
      ASSERT_TRUE(loaded.GetValue()->Flush().Succeeded());
      ASSERT_TRUE(loaded.GetValue()->Unmark().Succeeded());
    }
    auto loaded = PatchDatabase::Load(context, path, true, nullptr);
    ASSERT_TRUE(loaded.Succeeded()) << loaded.GetFailure().GetMessage();
    std::unique_ptr<PatchDatabase> database = loaded.TakeValue();
    PatchDatabase::FileRecord rewritten = touched;
    rewritten.size = 2;
    ASSERT_TRUE(database->PutFile(rewritten).Succeeded());
    ASSERT_TRUE(database->DeleteChunks(touched.pathId, 0, PatchDatabase::kWholeFile).Succeeded());
    PatchDatabase::FileRecord added;
    added.pathId = 1;
    added.path = "added";
    ASSERT_TRUE(database->PutFile(added).Succeeded());
    const auto Refuse = [&](bool refuse) { (c.full ? disk.full : disk.failing) = refuse; };
    bool failed = false;
    if (c.refused == Refused::kCommit) {
      ASSERT_TRUE(database->PutChunks(many).Succeeded());
      Refuse(true);
      failed = database->Flush().Failed();
    } else {
      Refuse(true);
      failed = database->PutChunks(many).Failed();
    }
    ASSERT_TRUE(failed) << "nothing failed";
    ASSERT_GT(disk.refused.load(), 0) << "the disk refused nothing";
    ASSERT_TRUE(database->Unmark().Succeeded());
    EXPECT_EQ(Exists(mark), c.settles != Settles::kAtOnce) << "the mark went before the database settled";
    // What the caller finds on the disk of the files whose writes were taken back.
    std::vector<uint64_t> asked;
    const auto AsRecorded = [&](const PatchDatabase::FileRecord& row) {
      asked.push_back(row.pathId);
      return c.settles == Settles::kOneAsRecorded;
    };
    if (c.settles == Settles::kNoneAsRecorded || c.settles == Settles::kOneAsRecorded) {
      const MaybeType<Failure, void> settled = database->SettleTakenBack(AsRecorded);
      EXPECT_EQ(settled.Failed(), c.settles == Settles::kOneAsRecorded);
      EXPECT_EQ(asked, std::vector<uint64_t>{touched.pathId}) << "only the committed file has a row to ask of";
      ASSERT_TRUE(database->Unmark().Succeeded());
      EXPECT_EQ(Exists(mark), c.settles == Settles::kOneAsRecorded);
    }
    Refuse(false);
    if (c.settles == Settles::kOneAsRecorded) {
      const MaybeType<Failure, void> settled = database->SettleTakenBack(AsRecorded);
      EXPECT_TRUE(settled.Succeeded()) << settled.GetFailure().GetMessage();
    } else {
      const MaybeType<Failure, void> settled = database->Flush();
      EXPECT_TRUE(settled.Succeeded()) << settled.GetFailure().GetMessage();
    }
    ASSERT_TRUE(database->Unmark().Succeeded());
    EXPECT_FALSE(Exists(mark)) << "the settled database kept the mark";
    database.reset();
    EXPECT_FALSE(Exists(path + "-journal"));
    // On the disk: the untouched file as committed; of the touched one, the rows as
    // committed where its file is not as they say, else none; of the added one, none.
    const bool touchedKept = c.settles == Settles::kNoneAsRecorded;
    EXPECT_EQ(Shell(path, "select path_id, size from files order by path_id"), touchedKept ? "7|1\n9|1" : "7|1");
    EXPECT_EQ(Shell(path, "select path_id, offset, id from chunks order by path_id"),
              touchedKept ? "7|0|7\n9|0|9" : "7|0|7");
  }
  disk.Reset();
}

// Closing compacts the file once a quarter of its pages are free, and leaves a file with
// few free pages as it is.
TEST(PatchDatabaseClose, CompactsTheFileOnceAQuarterOfItIsFree) {
  ScopedTemporaryFolder folder("vell-patch-db-close");
  const std::string path = folder.Path("patch.db");
  const auto sizeOf = [&path] { return std::filesystem::file_size(path); };
  const auto open = [&path] {
    auto opened = PatchDatabase::OpenForWriting(PatchDatabase::Options(), path, true);
    EXPECT_TRUE(opened.Succeeded()) << opened.GetFailure().GetMessage();
    return opened.Succeeded() ? opened.TakeValue() : nullptr;
  };
  std::vector<PatchDatabase::ChunkRecord> rows;
  for (uint64_t i = 0; i < 20000; ++i) rows.push_back({7, i * 64, i + 1, 64});
  {
    auto database = open();
    PatchDatabase::FileRecord file;
    file.pathId = 7;
    file.path = "big.bin";
    ASSERT_TRUE(database->PutFile(file).Succeeded());
    ASSERT_TRUE(database->PutChunks(rows).Succeeded());
  }
  const uint64_t full = sizeOf();
  {
    auto database = open();  // a few rows replaced: the file stays as it is
    ASSERT_TRUE(database->DeleteChunks(7, 0, 64 * 10).Succeeded());
    ASSERT_TRUE(database->PutChunks({rows.begin(), rows.begin() + 10}).Succeeded());
  }
  EXPECT_EQ(sizeOf(), full);
  {
    auto database = open();  // most rows gone: compacted
    ASSERT_TRUE(database->DeleteChunks(7, 64 * 100, PatchDatabase::kWholeFile).Succeeded());
  }
  EXPECT_LT(sizeOf(), full / 4);
}

}  // namespace
}  // namespace Vell::Testing
