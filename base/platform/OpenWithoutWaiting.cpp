#include "base/platform/OpenWithoutWaiting.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/platform/DatabaseFileCalls.h"
#include "base/platform/Folder.h"
#include "base/platform/OpenFolderPath.h"
#include "base/platform/SharedFiles.h"

namespace Vell::Platform {

namespace {

thread_local OpenedFileWitness* t_witness = nullptr;

}  // namespace

OpenedFileWitness::OpenedFileWitness() : outer_(t_witness) { t_witness = this; }

OpenedFileWitness::~OpenedFileWitness() { t_witness = outer_; }

OpenedFileWitness* OpenedFileWitness::OfThisThread() { return t_witness; }

bool OpenedFileWitness::FirstWrittenOnlyByThisAccount() const {
  return first_ && WrittenOnlyByThisAccount(*first_);
}

void OpenedFileWitness::Note(int descriptor) {
  if (first_) return;
  FileAttributes attributes;
  // What cannot be looked at is noted as no regular file, whose records nobody believes.
  if (GetAttributesOfOpen(descriptor, attributes) != 0) attributes = FileAttributes();
  first_ = attributes;
  AccessRights rights;
  if (ReadAccessRights(descriptor, rights) == 0) firstRights_ = std::move(rights);
}

int OpenWithoutWaiting(const char* path, int flags, int mode) {
  // A file made beside a database is its owner's alone to write, whatever mode is asked
  // for (SQLite asks for the database's own), until it is shared with the folder's group.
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
  int folder = -1;
  const char* name = nullptr;
  const bool inFolder = EntryOfOpenFolderPath(path, folder, name) == OpenFolderPathForm::kBelow;
  // A file beside a database is judged by the database as it was opened there.
  const std::optional<AccessRights> database =
      beside && inFolder ? DatabaseBeside(folder, name) : std::optional<AccessRights>();
  if (beside ? AcceptedBesideDatabase(fd, folder, database ? &*database : nullptr) : S_ISREG(info.st_mode)) {
    // Whoever may write the folder next writes or replaces it; the witness notes who could
    // write it from now on.
    if (inFolder && (flags & O_ACCMODE) != O_RDONLY) ShareWithFolderGroup(folder, fd);
    if (!beside) {
      if (OpenedFileWitness* witness = OpenedFileWitness::OfThisThread()) witness->Note(fd);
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
