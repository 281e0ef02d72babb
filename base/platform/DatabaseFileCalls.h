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
//    it is this account's own (OwnFileBesideDatabase), judged on the descriptor it
//    opened, and fails with EPERM for anything else at such a name. Such files, and any
//    other the library gives a mode, are made writable by their owner alone.
// Any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "base/platform/Folder.h"

namespace Vell::Platform {

// Whether `path` names a file kept beside a database: its last component ends with
// "-journal", "-wal" or "-shm".
bool IsBesideDatabase(const char* path);

// Whether a file beside a database is this account's own: a regular file with one link,
// owned by root or this process's effective user, that neither its group nor others may
// write (WrittenOnlyBy.h).
bool OwnFileBesideDatabase(const struct stat& info);

int AccessForDatabase(const char* path, int mode);
int StatForDatabase(const char* path, struct stat* info);  // follows no link through an open folder
int LstatForDatabase(const char* path, struct stat* info);
int UnlinkForDatabase(const char* path);
ssize_t ReadlinkForDatabase(const char* path, char* buffer, size_t size);
int MkdirForDatabase(const char* path, mode_t mode);
int RmdirForDatabase(const char* path);
// fchmod(descriptor, mode) without the group's and others' write bits.
int FchmodForDatabase(int descriptor, mode_t mode);

// Whether something that is not OwnFileBesideDatabase stands at `path` (a link not
// followed), as a path is reached above.
bool StrangerBesideDatabase(const char* path);

// Moves whatever stands at the entry `name` of the open folder `folder` aside (as
// MoveAsideIn, FileReplace.h) unless it is a file OwnFileBesideDatabase: for the names of
// the files beside a database, before the database is opened. 0 with `movedTo` empty when
// nothing is there or the file stays; else 0 with the new name, or the Win32 error of the
// look or the rename.
uint32_t MoveAsideUnlessOwnFileIn(int folder, const std::string& name, std::string& movedTo);

// A mark kept beside a database (the entry `name` of the open folder `folder`) while what
// a run writes may not be on the disk yet, made by MakeMarkIn.
struct MarkMade {
  bool found = false;     // something stood at the name before
  std::string movedTo;    // where it was moved aside to; empty when it stayed or none was
  FileIdentity identity;  // the mark's
};
// Makes the mark this account's own file (OwnFileBesideDatabase), flushed to the disk
// with its entry in the folder, before anything of the run is written: what stands at the
// name and is not such a file is moved aside (MoveAsideIn), such a file stays as the mark,
// and where nothing is a new empty file (mode 0600) is made exclusively. 0, or the Win32
// error of the look, the move, the making or the flush.
uint32_t MakeMarkIn(int folder, const std::string& name, MarkMade& made);
// Removes the mark of `identity` (MakeMarkIn) from the open folder, when that very file,
// this account's own, still stands at `name`; anything else there stays. 0 when it went or
// was no longer there.
uint32_t RemoveMarkIn(int folder, const std::string& name, const FileIdentity& identity);

}  // namespace Vell::Platform
