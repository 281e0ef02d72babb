#include "base/platform/FileLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/platform/ErrnoMapping.h"
#include "base/platform/ErrorText.h"

namespace Vell {

namespace {

// Far beyond any data a lock file may hold, and still a positive offset for fcntl.
constexpr off_t kLockOffset = static_cast<off_t>(0x7FFFFFFF00000000LL);
// A holder that deletes the file between our open and our lock makes us start over;
// this many rounds in a row can only mean the path keeps being replaced.
constexpr int kMaxReopens = 1000;

int LockByte(int fd, bool exclusive, bool wait) {
  struct flock lock = {};
  lock.l_type = static_cast<short>(exclusive ? F_WRLCK : F_RDLCK);
  lock.l_whence = SEEK_SET;
  lock.l_start = kLockOffset;
  lock.l_len = 1;
  int result;
  do {
    result = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
  } while (result != 0 && errno == EINTR);
  return result;
}

void UnlockByte(int fd) {
  struct flock lock = {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kLockOffset;
  lock.l_len = 1;
  fcntl(fd, F_OFD_SETLK, &lock);
}

// True when `path` itself (not a link there) still names the file open as `fd`. An
// exclusive holder deletes the file when it lets go, so a lock granted on the old file
// protects nothing.
bool PathNamesFile(const char* path, int fd) {
  struct stat by_path;
  struct stat by_fd;
  if (lstat(path, &by_path) != 0 || fstat(fd, &by_fd) != 0) return false;
  return by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
}

// Lock files may lie in folders that a whole group may write to while an elevated
// process takes the lock, so whatever another user left at the path is refused rather
// than followed or waited on: a link would have us create or lock a file elsewhere, and
// opening a pipe would block before any lock is asked for. On failure errno says why;
// ENOTSUP stands for something at the path that is not a regular file.
int OpenLockFile(const char* path, bool exclusive) {
  const int fd = open(path,
                      (exclusive ? O_RDWR : O_RDONLY) | O_CREAT | O_NOFOLLOW | O_NONBLOCK |
                          O_CLOEXEC | O_NOCTTY,
                      0664);
  if (fd < 0) {
    // A link at the path gives ELOOP, a folder EISDIR, a socket ENXIO.
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) errno = ENOTSUP;
    return -1;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    errno = ENOTSUP;
    return -1;
  }
  // Whatever this process's umask, a lock file of its own is readable by everyone: a
  // process of another account that may not open it to lock it must still see that it is
  // held (LockedByAnother), or it would take the file for a stale one.
  if (info.st_uid == geteuid() && (info.st_mode & 0444) != 0444) fchmod(fd, (info.st_mode & 07777) | 0444);
  return fd;
}

// Whether someone holds a lock that an exclusive lock of the file at `path` would
// conflict with, as far as this process can read the file; false when it cannot.
bool LockedByAnother(const char* path) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat info;
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kLockOffset;
  lock.l_len = 1;
  const bool held = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && fcntl(fd, F_OFD_GETLK, &lock) == 0 &&
                    lock.l_type != F_UNLCK;
  close(fd);
  return held;
}

}  // namespace

FileLock::FileLock(std::string path, int file, int32_t mode)
    : path_(std::move(path)), file_(file), mode_(mode) {}

FileLock::~FileLock() {
  if (mode_ == kExclusive && PathNamesFile(path_.c_str(), file_)) {
    // Deleting while the lock is still held: anyone who opened the file and waits for
    // the lock finds, once granted, that the path names another file and starts over.
    unlink(path_.c_str());
  }
  UnlockByte(file_);
  close(file_);
}

std::unique_ptr<FileLock> FileLock::Acquire(const char* path, bool wait, int32_t mode) {
  return Try(path, wait, mode).lock;
}

FileLock::Attempt FileLock::Try(const char* path, bool wait, int32_t mode) {
  Attempt attempt;
  if (path == nullptr || *path == '\0') {
    attempt.error = Win32Error::InvalidParameter;
    return attempt;
  }
  const bool exclusive = mode == kExclusive;
  for (int round = 0; round < kMaxReopens; ++round) {
    const int fd = OpenLockFile(path, exclusive);
    if (fd < 0) {
      const int error = errno;
      if (error == ENOTSUP) {
        attempt.found = Found::kNotAFile;
      } else if (error == EACCES || error == EPERM) {
        // Another user's file, say: the lock is only held when a holder can be seen.
        struct stat info;
        const bool file = lstat(path, &info) == 0 && S_ISREG(info.st_mode);
        attempt.found = !file ? Found::kFailed : LockedByAnother(path) ? Found::kHeld : Found::kUnopenable;
      }
      attempt.error = Platform::Win32ErrorFromErrno(error);
      return attempt;
    }
    if (LockByte(fd, exclusive, wait) != 0) {
      const int error = errno;
      close(fd);
      attempt.found = error == EAGAIN || error == EACCES ? Found::kHeld : Found::kFailed;
      attempt.error = Platform::Win32ErrorFromErrno(error);
      return attempt;
    }
    if (PathNamesFile(path, fd)) {
      attempt.lock.reset(new FileLock(path, fd, mode));
      attempt.found = Found::kLocked;
      return attempt;
    }
    UnlockByte(fd);
    close(fd);
  }
  // The path kept being replaced under us: as good as held.
  attempt.found = Found::kHeld;
  return attempt;
}

FileLock::Attempt FileLock::TryLockExclusiveOrSayWhy(const char* path) { return Try(path, false, kExclusive); }

std::unique_ptr<FileLock> FileLock::TryLock(const char* path, int32_t mode) {
  return Acquire(path, false, mode);
}

std::unique_ptr<FileLock> FileLock::TryLockExclusive(const char* path) {
  return Acquire(path, false, kExclusive);
}

std::unique_ptr<FileLock> FileLock::Lock(const char* path, int32_t mode) {
  for (;;) {
    if (auto lock = Acquire(path, true, mode)) return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::unique_ptr<FileLock> FileLock::LockExclusive(const char* path) {
  return Lock(path, kExclusive);
}

}  // namespace Vell
