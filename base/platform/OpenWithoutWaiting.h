// An open(2) that never waits, for a library that opens files by name with the system's
// own open flags, as SQLite's file layer does through the call it lets a program replace.
// Its files lie in a folder that others may write, where a pipe can take a file's place:
// opening one read-only waits for a writer, and reading one waits for data, for ever.
// Since it takes open's place in such a table, it keeps open's shape: a descriptor the
// caller owns, or -1 with the reason in errno.
//
// What such a library opened can be judged by the very file it opened: an
// OpenedFileWitness on the calling thread notes the first regular file opened there while
// it lives, as its descriptor shows it, whatever the name leads to by the time the
// library has it open.
//
// Any thread; a witness belongs to the thread that made it.
#pragma once

#include <optional>

#include "base/platform/Folder.h"
#include "base/platform/RemovableByOthers.h"

namespace Vell::Platform {

// open(path, flags, mode), except that the open itself never waits and only a regular
// file, a folder or a character device is kept. A regular file's descriptor is as open
// gave it; a folder (SQLite opens the database's folder to flush it) and a character
// device (it reads /dev/urandom) stay non-blocking. Anything else (a pipe, a socket) is
// closed again: -1 with errno EPERM. Other failures are open's own (-1 and its errno).
// A path through an open folder, and a file beside a database, are opened as
// DatabaseFileCalls.h says: at such a name only a file nobody else could have written is
// kept. A file of this account's opened for writing in a folder that is a group's is left
// for that group to write too (ShareWithFolderGroup, SharedFiles.h).
int OpenWithoutWaiting(const char* path, int flags, int mode);

// Notes the first regular file that OpenWithoutWaiting opens on this thread while the
// witness lives (the innermost one, where witnesses nest), files beside a database left out.
class OpenedFileWitness {
 public:
  OpenedFileWitness();
  ~OpenedFileWitness();
  OpenedFileWitness(const OpenedFileWitness&) = delete;
  OpenedFileWitness& operator=(const OpenedFileWitness&) = delete;

  // The first regular file opened, as its own descriptor showed it once opened (owner,
  // group, mode, links: shared with a folder's group already); none when none was.
  const std::optional<FileAttributes>& First() const { return first_; }
  // Who may write that file, its access list read as it is on the same descriptor; none
  // when none was opened or its rights could not be read.
  const std::optional<AccessRights>& FirstRights() const { return firstRights_; }
  // Whether a regular file was opened, and nobody but root and this process's effective
  // user can have written it (WrittenOnlyBy.h).
  bool FirstWrittenOnlyByThisAccount() const;

  // For OpenWithoutWaiting: the witness of this thread, or null.
  static OpenedFileWitness* OfThisThread();
  // For OpenWithoutWaiting: notes the regular file just opened at `descriptor`, unless one
  // was already.
  void Note(int descriptor);

 private:
  OpenedFileWitness* outer_;
  std::optional<FileAttributes> first_;
  std::optional<AccessRights> firstRights_;
};

}  // namespace Vell::Platform
