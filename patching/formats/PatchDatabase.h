// PatchDatabase: the SQLite database of one install, recording which files the patcher
// wrote and which chunks each of them holds, and the identity of the install folder it
// describes (GetInstallFolder).
//
// Older versions are migrated on open; a damaged file (failed integrity or foreign-key
// check, wrong identity, or a journal that an unclean close left holding what a commit
// had begun: DatabaseFileGuard::JournalExists) fails the open, and Load
// can then start a new, empty one. The file's folder may be writable by others, so only
// the regular file at its name is opened, and what SQLite keeps beside it is used only
// when nobody but those who could have written the database, this account and root could
// have written it (patching/formats/DatabaseFileGuard.h): anything else there is moved
// aside with a warning, or refused; a link, a pipe, a device or a socket at the name
// fails the open (AccessDenied, saying what was found; Load takes it for damage).
//
// The database is held with an exclusive lock while the patcher holds it, and its writes
// go into one transaction, committed by Flush; each commit is synced so that, whenever
// the power goes, the file and its journal on the disk make the database of one commit.
// A run that writes into the install keeps a mark beside the file from Load until
// Unmark, once the install and the database (Flush) are on the disk: a mark found means
// that a run was cut short, and Load takes the database for damaged (or says Unsettled).
//
// Ownership and threads: the object owns its connection and its nine prepared statements
// and is handed out with unique ownership by the open operations. Every operation holds
// the object's recursive mutex while it uses the connection, so the patch engine's
// threads may share one object; an enumeration's callback runs under that mutex (unless
// the chunk rows are held in memory, HoldChunkRows) and may itself use the database on
// the same thread, while other threads wait. Opening and destruction must not overlap
// any other use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/CancellationToken.h"
#include "base/MaybeType.h"
#include "base/PatchFileSystem.h"
#include "base/platform/Folder.h"
#include "patching/formats/RetryWithBackoff.h"
#include "patching/progress/PatchLogger.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Vell::Platform {
class JudgedBesideDatabase;
}  // namespace Vell::Platform

namespace Vell {

class PatchDatabase {
 public:
  // "VELL" read as a little-endian 32-bit number.
  static constexpr uint32_t kApplicationId = 0x4C4C4556u;
  static constexpr uint32_t kSchemaVersion = 3;
  // The end offset that makes DeleteChunks remove every chunk row of a file.
  static constexpr uint64_t kWholeFile = 9223372036854775807ull;

  struct Options {
    // The SQLite VFS to open with; null for SQLite's default.
    const char* vfsName = nullptr;
    // Page-cache budget in bytes (applied in KiB).
    uint32_t cacheSizeBytes = 8u << 20;
  };

  // One row of table files, in column order.
  struct FileRecord {
    uint64_t pathId = 0;
    std::string path;
    uint64_t size = 0;
    uint64_t timestamp = 0;  // last-write time as PatchFileSystem::GetStatus reports it
    uint32_t permissions = 0;
    std::string symlink;  // link target; empty for a regular file
    // The chunking parameters the file's chunk IDs were made with.
    uint8_t chunkingVersion = 0;
    uint32_t minChunkSize = 0;
    uint32_t chunkSize = 0;
    uint32_t maxChunkSize = 0;
    uint8_t type = 0;  // format id of the file's chunker

    bool operator==(const FileRecord&) const = default;
  };

  // One row of table chunks, in column order.
  struct ChunkRecord {
    uint64_t pathId = 0;
    uint64_t offset = 0;
    uint64_t chunkId = 0;  // never 0
    uint32_t size = 0;

    bool operator==(const ChunkRecord&) const = default;
  };

  // What the patch engine's Load needs of its run.
  struct LoadContext {
    Options options;
    PatchLogger logger;
    RetryOptions retry;
    // Whether the run writes into the install: only such a run makes the mark (below). A
    // run that only reads it makes none, and a mark it finds neither goes nor drops the
    // records of the files: the database says it is unsettled instead (Unsettled).
    bool marks = true;
    // Whether the run reads the install and its database and writes neither (a
    // verification): the file is then opened read-only and never made, migrated, rebuilt
    // or deleted, and nothing beside it is made or removed (no mark either). Where it is
    // not there or cannot be opened (damaged, or left with a journal by a run cut short),
    // it is left as it is and an empty database in memory stands for it, Unsettled and
    // named as the file (GetUnread).
    bool onlyReads = false;
  };

  // Why a load for a run that only reads could not read the file an empty database stands
  // for: it is not there, or it could not be opened (`why`); and whether a run's mark
  // stood beside it (a run cut short).
  struct Unread {
    bool missing = false;
    std::string why;
    bool cutShort = false;
  };

  using FileCallback = std::function<MaybeType<Failure, void>(const FileRecord& record)>;
  using ChunkCallback = std::function<MaybeType<Failure, void>(const ChunkRecord& record)>;

  // Opens the database `name` of the held folder `folder` for reading and writing,
  // creating it when missing, creating the schema in a new file and migrating an older
  // one. With `checkJournal`, a journal accepted beside the file (DatabaseFileGuard.h) that
  // holds what a commit had begun fails the open ("The database wasn't closed cleanly",
  // CorruptData); one whose header says it holds nothing does not. Files moved out of the
  // database's way are logged to the program log. The database keeps a duplicate of the
  // folder while it lives (the caller may close its own) and reaches every file it uses
  // through it, by name; messages name "<folder.path>/<name>" (GetFileName).
  static MaybeType<Failure, std::unique_ptr<PatchDatabase>> OpenForWriting(const Options& options,
                                                                           const Platform::HeldFolder& folder,
                                                                           const std::string& name, bool checkJournal);
  // Opens an existing database read-only, with the same checks; nothing is created,
  // migrated or changed.
  static MaybeType<Failure, std::unique_ptr<PatchDatabase>> OpenForVerify(const Options& options,
                                                                          const Platform::HeldFolder& folder,
                                                                          const std::string& name, bool checkJournal);
  // The same for a database at the path `fileName` of a folder the caller trusts, which is
  // reached as the system resolves it (Platform::OpenTrustedParent) and then held;
  // ":memory:" gives a private in-memory database. Messages name `fileName`.
  static MaybeType<Failure, std::unique_ptr<PatchDatabase>> OpenForWriting(
      const Options& options, const std::string& fileName, bool checkJournal);
  static MaybeType<Failure, std::unique_ptr<PatchDatabase>> OpenForVerify(
      const Options& options, const std::string& fileName, bool checkJournal);
  // The patch engine's open of the database `name` of the held folder `folder`: first the
  // mark beside the file is made (a name there that cannot be cleared fails the load,
  // naming it; with context.marks only); then OpenForWriting with the journal check, where
  // a mark found beside the file counts as damage too ("A run that wrote it was cut short
  // before all it wrote reached the disk"), or, for a run that makes no mark, leaves the
  // database Unsettled. When that fails and `recreateIfDamaged` is set, warns "Rebuilding
  // the patch database {path}: <why>". Where a journal that holds something stood beside
  // a file like the one this account would make there (its own, or in a folder that is a
  // group's the group's), the journal is played back into the file, which keeps its
  // install folder record, and the records of the files go, as for a mark found.
  // Otherwise it deletes the file and its journal from the folder
  // (retried as the run says) and opens a new, empty database, which keeps the install
  // folder the damaged one recorded where that can still be read, the file carries this
  // program's application id and nobody but those who may write the new one (this account,
  // root, and in a folder that is a group's that group) could have written it. Files moved out of the database's way
  // are logged through the context's logger; a name there that cannot be cleared fails the
  // load naming it, with nothing deleted. A run that makes no mark stays Unsettled while a
  // mark stands, whatever became of the file. For a run that only reads
  // (context.onlyReads) see there: nothing is made, rebuilt or deleted.
  static MaybeType<Failure, std::unique_ptr<PatchDatabase>> Load(const LoadContext& context,
                                                                 const Platform::HeldFolder& folder,
                                                                 const std::string& name, bool recreateIfDamaged,
                                                                 const CancellationToken* token);
  // The same for a database at the path `fileName` of a folder the caller trusts (as
  // OpenForWriting above); an empty `fileName` opens ":memory:".
  static MaybeType<Failure, std::unique_ptr<PatchDatabase>> Load(const LoadContext& context,
                                                                 const std::string& fileName,
                                                                 bool recreateIfDamaged,
                                                                 const CancellationToken* token);

  // Whether this process may write the database `name` of the held folder `folder` in
  // place and make the files a run keeps beside it there (its journal, its mark, its lock),
  // asked before a run changes anything: a failure (AccessDenied) naming what it may not
  // write, whose it is and why (for an account outside the group that may write it, that
  // it is not in that group) otherwise.
  static MaybeType<Failure, void> CheckMayWrite(const Platform::HeldFolder& folder, const std::string& name);

  // The failure of an SQLite result code: "SQL error: {error} - {errorMessage}" with the
  // calling thread's last system error as the hidden field "platformError"; busy is
  // FileLocked, read-only AccessDenied, I/O error CorruptData, full NoDiskSpace, anything
  // else code 0.
  static Failure SqlFailure(int32_t resultCode, const char* message);
  // The same for the connection's last error; a null `message` takes the connection's.
  static Failure SqlFailureFromConnection(sqlite3* connection, const char* message);

  PatchDatabase(const PatchDatabase&) = delete;
  PatchDatabase& operator=(const PatchDatabase&) = delete;
  // Flushes a file written since the last Flush as Flush does (a mark stays where it
  // was), finalises the statements and closes it.
  ~PatchDatabase();

  const std::string& GetFileName() const { return place_.shown; }
  // Whether a run's mark stood beside the file when it was opened for verification, or
  // loaded for a run that makes none: that run was cut short, and the rows may name bytes
  // that never reached the disk.
  bool Unsettled() const { return unsettled_; }
  // Where this is the empty database that stands for a file a run that only reads could
  // not read (LoadContext::onlyReads): why; none for a database read from its file.
  const std::optional<Unread>& GetUnread() const { return unread_; }
  // Makes the database's state so far durable: commits the writes since the last Flush
  // (one transaction, synced), compacts the file once a quarter of its pages are free, and
  // flushes its folder's entries to the disk once. Nothing more to do for a read-only or
  // in-memory database. Runs while no other thread uses the object.
  // Writes SQLite takes back (a commit that fails, as on a full disk, or a write after
  // which SQLite rolled the whole batch back) leave the file as its last commit left it,
  // while the files they described may have changed since: the rows of every file they
  // wrote are dropped then, in a transaction of their own, so that the database claims
  // nothing of those files and the next run reads them. Once that is on the disk the
  // database is settled though the commit failed (its failure is still returned): the
  // mark may go (Unmark). Where the rows cannot be dropped, the mark stays.
  MaybeType<Failure, void> Flush();
  // After writes SQLite took back whose rows Flush could not drop (a disk too full to hold
  // even that): of the files those writes were of, drops the rows that `asRecorded` finds
  // the disk still holds as they say (the file's kind, size and time; it is called without
  // the object's lock held), in one transaction. The rows of every other such file claim
  // nothing, since its file differs from them, which the next run sees and reads it again.
  // Once that is on the disk the database is settled, and the mark may go (Unmark); where
  // even those rows cannot be dropped, it stays. Nothing to do where nothing was taken
  // back. For a caller that has flushed what the rows describe to the disk.
  MaybeType<Failure, void> SettleTakenBack(const std::function<bool(const FileRecord& row)>& asRecorded);
  // Removes the mark Load made, once Flush has settled the database (every write durable,
  // or what SQLite took back dropped as Flush says) and the caller knows what the rows
  // describe to be on the disk too; without a Flush since the last write, with a mark Load
  // found and did not mend (no rebuild), or after writes SQLite took back whose rows could
  // not be dropped, the mark stays. The journal goes first, its removal flushed before the
  // mark's.
  MaybeType<Failure, void> Unmark();
  // Whether nobody but root and this process's effective user can have written the file
  // SQLite opened: as its own descriptor showed it once opened, owned by one of them, with
  // one name only and writable by neither its group nor others. True for ":memory:".
  bool WrittenOnlyByThisAccount() const;
  // Whether the file SQLite opened can hold a record believed for anyone: a regular file
  // with one name whose rights could be read (or ":memory:").
  bool RecordsBelievable() const;
  // Who could have written the file SQLite opened, as its own descriptor showed it once
  // opened (owner, group and mode), its access list read on the same descriptor
  // (Platform::OthersOnTheWay::BegunBy); for ":memory:", or a file whose rights could not be
  // read (RecordsBelievable is false then), this account's own file's.
  Platform::AccessRights WrittenRights() const;
  const Options& GetOptions() const { return options_; }

  // The row of `pathId`; a path without a row gives a failure without message (code 0).
  MaybeType<Failure, FileRecord> GetFile(uint64_t pathId);
  // Inserts the row or replaces the one with the same path ID; chunk rows stay.
  MaybeType<Failure, void> PutFile(const FileRecord& record);
  // Removes the row (none is fine); fails while chunk rows of the file remain.
  MaybeType<Failure, void> DeleteFile(uint64_t pathId);
  // Removes the file's chunk rows with start <= offset < end; (0, kWholeFile) removes all.
  MaybeType<Failure, void> DeleteChunks(uint64_t pathId, uint64_t start, uint64_t end);
  // Writes the rows at once, replacing rows at the same (path, offset); a failure leaves
  // the table as it was.
  MaybeType<Failure, void> PutChunks(const std::vector<ChunkRecord>& records);

  // Every row in key order (files by path ID, chunks by path ID then offset, path IDs
  // compared as signed numbers); a callback failure ends the enumeration with it.
  MaybeType<Failure, void> EnumerateFiles(const FileCallback& callback);
  MaybeType<Failure, void> EnumerateAllChunks(const ChunkCallback& callback);
  // The chunk rows of one file with start <= offset < end, by offset.
  MaybeType<Failure, void> EnumerateChunks(uint64_t pathId, uint64_t start, uint64_t end,
                                           const ChunkCallback& callback);

  // Reads every chunk row into memory, when there are at most `maxRows`, so that the
  // chunk enumerations until the next chunk write are served from there: a run reads
  // them all twice (verification, then planning) before it writes any. The rows, their
  // order and the enumerations' results are the same either way; their callbacks then
  // run without the object's mutex. True when they are held; a table too large or a read
  // that fails leaves the enumerations to SQLite, and the failure to them.
  bool HoldChunkRows(size_t maxRows);

  // The identity of the install folder this database describes, as SetInstallFolder
  // recorded it: device and inode, with the folder's birth time and inode generation where
  // the file system told them, so that a folder made later at a removed one's number is
  // not taken for it (Platform::FileIdentity::MatchRecord), and the lasting identity of its
  // file system where it has one, so that the record outlasts a new mount (and with it a
  // new device number). None when no folder was ever
  // recorded; none from a file that others could have written (not
  // WrittenOnlyByThisAccount), whatever it holds; none from a file that no longer lies in
  // the folder and at the name where it recorded it (another install's database renamed
  // to this one's name); and none for a record of device and inode alone, as programs
  // before this one made (or rewrote) it: such a record cannot tell the folder from one
  // made at its number since, so it claims nothing that holds files until a run records
  // the folder anew. Where the database's own folder is not told from one made later at
  // its number (neither the file system nor the record tells it), the record is given with
  // device and inode alone, which proves no folder. A run removes what its release does
  // not list only from that folder. `why`, when given, receives why a record the file
  // holds is not given because the database no longer lies where it made it (which part of
  // its folder's identity differs, or its name).
  MaybeType<Failure, std::optional<Platform::FileIdentity>> GetInstallFolder(std::string* why = nullptr);
  // The same from any file that RecordsBelievable, whoever could have written it: for a
  // caller that takes it to prove only a folder that the accounts who could have written
  // the file (WrittenRights) may write themselves (Platform::MayWriteFolder), and that then
  // removes there only what they too could have removed.
  MaybeType<Failure, std::optional<Platform::FileIdentity>> GetRecordedInstallFolder(std::string* why = nullptr);
  // Records `folder` as the install folder (with its birth time, generation and lasting
  // file system identity where known), replacing the one recorded before, with the folder
  // and the name this database lies at, and then puts the database on the disk (Flush), so
  // that what a run writes into the folder after it has claimed it never outlasts the
  // claim. Programs that kept device and inode alone still read and rewrite the record.
  MaybeType<Failure, void> SetInstallFolder(const Platform::FileIdentity& folder);

 private:
  struct Statements;

  // Where a database lies: its own descriptor of the folder that holds it (not open for
  // ":memory:"), its name there, and the path messages name.
  struct Place {
    Platform::OwnedFolder folder;
    std::string name;
    std::string shown;
  };

  PatchDatabase(const Options& options, sqlite3* connection, Place place, std::unique_ptr<Statements> statements,
                std::optional<Platform::FileAttributes> file, std::optional<Platform::AccessRights> rights,
                std::unique_ptr<Platform::JudgedBesideDatabase> judged);

  // The place of `name` in a duplicate of the held folder; of the path `fileName`.
  static MaybeType<Failure, Place> PlaceIn(const Platform::HeldFolder& folder, const std::string& name);
  static MaybeType<Failure, Place> PlaceAt(const std::string& fileName);
  static MaybeType<Failure, std::unique_ptr<PatchDatabase>> Open(const Options& options, Place place,
                                                                 bool checkJournal, bool writable);
  static MaybeType<Failure, std::unique_ptr<PatchDatabase>> LoadAt(const LoadContext& context, Place place,
                                                                   bool recreateIfDamaged,
                                                                   const CancellationToken* token);
  // LoadAt for a run that only reads (LoadContext::onlyReads).
  static MaybeType<Failure, std::unique_ptr<PatchDatabase>> LoadToRead(const LoadContext& context, Place place);

  // Runs a write of the rows of the file `pathId` in the batch (Batch).
  MaybeType<Failure, void> RunWrite(sqlite3_stmt* statement, uint64_t pathId);
  // Opens the transaction that the writes go into until the next Flush commits it, where
  // none is open.
  MaybeType<Failure, void> Batch();
  // After a write failed: where SQLite took the whole batch back, the files it wrote rows
  // of are taken back (TakeBatchBack).
  void AfterFailedWrite();
  // The batch is gone, taken back by SQLite: the files it wrote rows of join takenBack_.
  void TakeBatchBack();
  // Drops, in one transaction of its own, the rows of the files of takenBack_ (Flush).
  MaybeType<Failure, void> DropTakenBack();
  // The database's state is on the disk: its folder flushed once, where it has one.
  MaybeType<Failure, void> Settled();
  // Has SQLite delete the journal it keeps while it holds the file, and flushes the
  // folder, so that the journal's removal is on the disk.
  MaybeType<Failure, void> ReleaseJournal();
  // Whether anything stands at the journal's name beside the file.
  bool JournalStands() const;
  // `failure` of a write to the file; one of a full disk names the file, and its folder
  // as the folder whose disk is full (PatchErrors::kFullFolderField).
  Failure WriteFailure(Failure failure) const;
  // Steps `statement` to its next row of `columns` columns; at the end `done` is set and
  // the result is a failure without message.
  MaybeType<Failure, void> StepToRow(sqlite3_stmt* statement, int columns, const char* readContext,
                                     const char* columnsMessage, bool& done);
  // Reads the next row into `record` (see StepToRow).
  MaybeType<Failure, void> ReadFileRowChecked(sqlite3_stmt* statement, FileRecord& record, bool& done);
  MaybeType<Failure, void> ReadChunkRowChecked(sqlite3_stmt* statement, ChunkRecord& record, bool& done);
  MaybeType<Failure, void> ForEachFileRow(sqlite3_stmt* statement, const FileCallback& callback);
  MaybeType<Failure, void> ForEachChunkRow(sqlite3_stmt* statement, const ChunkCallback& callback);
  template <typename Record, typename Callback>
  MaybeType<Failure, void> ForEachRow(sqlite3_stmt* statement,
                                      MaybeType<Failure, void> (PatchDatabase::*read)(sqlite3_stmt*, Record&, bool&),
                                      const Callback& callback);
  // Prepares `sql` for this call only, runs `run` on it under the mutex and finalises it.
  template <typename Run>
  MaybeType<Failure, void> Enumerate(const char* sql, const char* prepareContext, const Run& run);
  void Close();
  // Every chunk row in key order, as HoldChunkRows read it; dropped by any chunk write.
  // Shared with enumerations under way, whose callbacks may write.
  using HeldRows = std::shared_ptr<const std::vector<ChunkRecord>>;
  HeldRows CurrentHeldRows();

  Options options_;
  // The mark Load made, while it stands; whether it may go (no mark found, or the
  // database rebuilt since); whether a run's mark stood beside an open for verification.
  std::optional<Platform::FileIdentity> mark_;
  bool markMayGo_ = false;
  bool unsettled_ = false;
  std::optional<Unread> unread_;
  // No write since the last Flush.
  bool flushed_ = false;
  // The path IDs of the files whose rows the open batch wrote; those of batches SQLite
  // took back, whose rows are dropped at the next Flush.
  std::unordered_set<uint64_t> batchPaths_;
  std::unordered_set<uint64_t> takenBack_;
  // A batch is open (Batch); the folder was flushed since the file was opened.
  bool batched_ = false;
  bool folderFlushed_ = false;
  HeldRows heldChunks_;
  std::recursive_mutex mutex_;
  sqlite3* connection_ = nullptr;
  Place place_;
  std::unique_ptr<Statements> statements_;
  // The file SQLite opened, as it showed once opened; none for ":memory:".
  std::optional<Platform::FileAttributes> file_;
  std::optional<Platform::AccessRights> rights_;  // file_'s, where they could be read
  // What stands beside the file is judged by it while the connection is open.
  std::unique_ptr<Platform::JudgedBesideDatabase> judged_;
};

}  // namespace Vell
