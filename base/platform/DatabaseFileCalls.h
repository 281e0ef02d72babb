// The calls by name through which a database library's own file layer reaches its files,
// for a library that lets a program replace them (SQLite's unix layer takes them from one
// table). Each acts as the system call of its name, except that:
//  - a path through an open folder (OpenFolderPath.h) that names one entry of it is
//    reached relative to the folder's descriptor, and a link there is not followed; any
//    other path through an open folder fails with EINVAL;
//  - the files a database keeps beside its own file (its rollback journal "<name>-journal",
//    its write-ahead log "<name>-wal" and that log's index "<name>-shm") lie in a folder
//    that others may write to, and what such a file holds is played into the database:
//    OpenWithoutWaiting (OpenWithoutWaiting.h, the open of this set) opens one only when
//    nobody but the accounts that could have written the database as it was opened
//    (JudgedBesideDatabase), this account and root could have written it, judged on the
//    descriptor it opened (without a database so opened: only this account's own,
//    OwnFileBesideDatabase), and fails with EPERM for anything else at such a name. Such
//    files, and any other the library gives a mode, are never made writable by others, and
//    by their group only in a folder that is the group's (SharedFiles.h).
// Any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/platform/AccessModel.h"
#include "base/platform/Folder.h"

namespace Vell::Platform {

// While one lives, the files beside the database `name` of the open folder `folder` (as
// the file calls reach them through that descriptor) are judged by the rights of the
// database's file as its opener found it, `database`: accepted where nobody but the
// accounts that could have written it, this account and root could have written them
// (WrittenOnlyByWritersOf, SharedFiles.h). For the life of the database's connection.
class JudgedBesideDatabase {
 public:
  JudgedBesideDatabase(int folder, std::string name, const AccessRights& database);
  ~JudgedBesideDatabase();
  JudgedBesideDatabase(const JudgedBesideDatabase&) = delete;
  JudgedBesideDatabase& operator=(const JudgedBesideDatabase&) = delete;

 private:
  int folder_;
  std::string name_;
};

// The rights of the database file of the file `beside` of the open folder `folder` (a name
// ending in a suffix below) as a JudgedBesideDatabase that lives holds them; none where
// none does.
std::optional<AccessRights> DatabaseBeside(int folder, std::string_view beside);

// Whether `path` names a file kept beside a database: its last component ends with
// "-journal", "-wal" or "-shm".
bool IsBesideDatabase(const char* path);

// Whether a file beside a database is this account's own: a regular file with one link,
// owned by root or this process's effective user, that neither its group nor others may
// write (WrittenOnlyBy.h).
bool OwnFileBesideDatabase(const struct stat& info);
// Whether the file open as `file` (a descriptor that only holds it will do), beside a
// database in the open folder `folder`, may be used: with `database` (the rights of the
// database's file as its opener found it), where nobody but the accounts that could have
// written that, this account and root could have written it, judged by its mode and its
// access list (WrittenOnlyByWritersOf, SharedFiles.h); without, where it is
// OwnFileBesideDatabase.
bool AcceptedBesideDatabase(int file, int folder, const AccessRights* database);

int AccessForDatabase(const char* path, int mode);
int StatForDatabase(const char* path, struct stat* info);  // follows no link through an open folder
int LstatForDatabase(const char* path, struct stat* info);
int UnlinkForDatabase(const char* path);
ssize_t ReadlinkForDatabase(const char* path, char* buffer, size_t size);
int MkdirForDatabase(const char* path, mode_t mode);
int RmdirForDatabase(const char* path);
// fchmod(descriptor, mode) without others' write bit, and with the group's only where the
// file has it already (OpenWithoutWaiting gave it a file made in a folder of the group's).
int FchmodForDatabase(int descriptor, mode_t mode);

// Whether something that is not AcceptedBesideDatabase stands at the entry `name` of the
// open folder `folder` (a link not followed).
bool StrangerBesideDatabaseIn(int folder, const std::string& name, const AccessRights* database);

// Moves whatever stands at the entry `name` of the open folder `folder` aside (as
// MoveAsideIn, FileReplace.h) unless it is a file AcceptedBesideDatabase: for the names of
// the files beside a database, before the database is opened. 0 with `movedTo` empty when
// nothing is there or the file stays; else 0 with the new name, or the Win32 error of the
// look or the rename.
uint32_t MoveAsideUnlessOwnFileIn(int folder, const std::string& name, const AccessRights* database,
                                  std::string& movedTo);

// Up to `size` bytes from the start of the regular file `name` of the open folder
// `folder` (a link there not followed, a pipe not waited on) into `start`: 0, or the Win32
// error of the open or the read (2 when nothing is there, 5 for anything but a regular
// file). For the header of a file beside a database.
uint32_t ReadStartIn(int folder, const std::string& name, size_t size, std::string& start);

// A mark kept beside a database (the entry `name` of the open folder `folder`) while what
// a run writes may not be on the disk yet, made by MakeMarkIn.
struct MarkMade {
  bool found = false;     // something stood at the name before
  std::string movedTo;    // where it was moved aside to; empty when it stayed or none was
  FileIdentity identity;  // the mark's
};
// Makes the mark, flushed to the disk with its entry in the folder, before anything of the
// run is written: what stands at the name and is not AcceptedBesideDatabase (`database`:
// the rights of the database's file as found) is moved aside (MoveAsideIn), such a file stays as the
// mark (another member's, left by a run cut short, included), and where nothing is a new
// empty file (mode 0600, the folder's group's too where the folder is the group's) is made
// exclusively. 0, or the Win32 error of the look, the move, the making or the flush.
uint32_t MakeMarkIn(int folder, const std::string& name, const AccessRights* database, MarkMade& made);
// Removes the mark of `identity` (MakeMarkIn) from the open folder, when that very regular
// file still stands at `name`, and flushes the folder, so that its removal is on the disk;
// anything else there stays. 0 when it went or was no longer there.
uint32_t RemoveMarkIn(int folder, const std::string& name, const FileIdentity& identity);

}  // namespace Vell::Platform
