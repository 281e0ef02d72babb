// FileLock: a lock between processes on one byte of a lock file.
//
// Two instances of the program, or the program and its uninstaller, take a lock on the
// same lock file before they work on a shared configuration or product folder. An
// exclusive lock (mode 1) excludes every other lock on the file; a shared lock (any other
// mode) may be held by several holders at once. The lock covers one byte far beyond any
// data, so the file's contents are never locked; the file itself may stay empty.
//
// A FileLock exists only while the lock is held: the acquiring functions return it and
// destroying it releases the lock. Releasing an exclusive lock deletes the lock file; a
// shared lock leaves it in place. Locks belong to the open file, not to the process, so
// two FileLocks of one process on the same file exclude each other just as two processes
// do. One FileLock is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Vell {

class FileLock {
 public:
  static constexpr int32_t kExclusive = 1;
  static constexpr int32_t kShared = 0;

  // Opens or creates `path` and locks it in `mode`. Without `wait`, a lock held by
  // someone else makes the call return null at once; with `wait`, the call blocks until
  // the lock is granted. Null on any failure, and when `path` names a symbolic link or
  // anything but a regular file; nothing is reported.
  static std::unique_ptr<FileLock> Acquire(const char* path, bool wait, int32_t mode);
  static std::unique_ptr<FileLock> TryLock(const char* path, int32_t mode);
  static std::unique_ptr<FileLock> TryLockExclusive(const char* path);

  // What TryLockExclusiveOrSayWhy found at the path.
  enum class Found {
    kLocked,      // the lock is this caller's now
    kHeld,        // another holder has a lock on the file
    kNotAFile,    // a symbolic link (also one that leads nowhere), folder, pipe or the like
    kUnopenable,  // a regular file this process may not lock, that nobody holds as far as
                  // it can tell (it cannot read it, or it can and no lock is held)
    kFailed,      // the file could not be made (or opened, or locked) for another reason
  };
  struct Attempt {
    std::unique_ptr<FileLock> lock;  // with kLocked only
    Found found = Found::kFailed;
    uint32_t error = 0;  // Win32 error of the open or the lock with kUnopenable and kFailed
  };
  // TryLockExclusive that says why there is no lock, so that a caller can tell a holder
  // it may wait for from something in the way that no holder will ever take away.
  static Attempt TryLockExclusiveOrSayWhy(const char* path);
  // Block until the lock is held; failures to open or lock are retried every 10 ms and
  // these never give up.
  static std::unique_ptr<FileLock> Lock(const char* path, int32_t mode);
  static std::unique_ptr<FileLock> LockExclusive(const char* path);

  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  virtual ~FileLock();

  const std::string& GetPath() const { return path_; }
  int32_t GetMode() const { return mode_; }

 private:
  FileLock(std::string path, int file, int32_t mode);
  static Attempt Try(const char* path, bool wait, int32_t mode);

  std::string path_;
  int file_;  // descriptor of the open lock file
  int32_t mode_;
};

}  // namespace Vell
