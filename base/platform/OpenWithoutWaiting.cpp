#include "base/platform/OpenWithoutWaiting.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/platform/DatabaseFileCalls.h"
#include "base/platform/Folder.h"
#include "base/platform/OpenFolderPath.h"
#include "base/platform/WrittenOnlyBy.h"

namespace Vell::Platform {

namespace {

thread_local OpenedFileWitness* t_witness = nullptr;

}  // namespace

OpenedFileWitness::OpenedFileWitness() : outer_(t_witness) { t_witness = this; }

OpenedFileWitness::~OpenedFileWitness() { t_witness = outer_; }

OpenedFileWitness* OpenedFileWitness::OfThisThread() { return t_witness; }

void OpenedFileWitness::Note(bool writtenOnlyByThisAccount) {
  if (opened_) return;
  opened_ = true;
  writtenOnlyByThisAccount_ = writtenOnlyByThisAccount;
}

int OpenWithoutWaiting(const char* path, int flags, int mode) {
  // A file made beside a database is its owner's alone to write, whatever mode is asked
  // for (SQLite asks for the database's own).
  const bool beside = IsBesideDatabase(path);
  if (beside) mode &= ~(S_IWGRP | S_IWOTH);
  // O_NONBLOCK changes nothing for a regular file or a folder; for a pipe it makes the
  // open return at once, so that the check below can refuse it.
  const int fd = OpenPath(path, flags | O_NONBLOCK | O_NOCTTY, static_cast<mode_t>(mode));
  if (fd < 0) return fd;
  struct stat info;
  if (fstat(fd, &info) != 0) {
    CloseKeepingErrno(fd);
    return -1;
  }
  if (beside ? OwnFileBesideDatabase(info) : S_ISREG(info.st_mode)) {
    if (!beside) {
      if (OpenedFileWitness* witness = OpenedFileWitness::OfThisThread()) witness->Note(WrittenOnlyBy(info, geteuid()));
    }
    if ((flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  // SQLite opens the database's folder to flush it and reads /dev/urandom; a character
  // device takes an administrator to make, while anyone can make a pipe or a socket.
  if (!beside && (S_ISDIR(info.st_mode) || S_ISCHR(info.st_mode))) return fd;
  close(fd);
  errno = EPERM;
  return -1;
}

}  // namespace Vell::Platform
