#include "base/platform/FileLockByPath.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/Mutex.h"
#include "base/platform/ErrnoMapping.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileReplace.h"
#include "base/platform/OpenFolderPath.h"

namespace Vell {

namespace {

// Far beyond any data a lock file may hold, and still a positive offset for fcntl.
constexpr off_t kLockOffset = static_cast<off_t>(0x7FFFFFFF00000000LL);
// A holder that deletes the file between our open and our lock makes us start over;
// this many rounds in a row can only mean the path keeps being replaced.
constexpr int kMaxReopens = 1000;
// How many stale things TakeExclusive moves aside in one call: more can only mean that
// someone keeps putting new ones there.
constexpr int kMostStaleMoves = 10;
// How long an attempt waits for another process's hold on the folder of its lock file.
constexpr auto kFolderLockPatience = std::chrono::milliseconds(200);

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

// True when `name` in `folder` itself (not a link there) still names the file open as
// `fd`. An exclusive holder deletes the file when it lets go, so a lock granted on the
// old file protects nothing.
bool NameNamesFile(int folder, const char* name, int fd) {
  struct stat byName;
  struct stat byFd;
  if (fstatat(folder, name, &byName, AT_SYMLINK_NOFOLLOW) != 0 || fstat(fd, &byFd) != 0) return false;
  return byName.st_dev == byFd.st_dev && byName.st_ino == byFd.st_ino;
}

// Lock files may lie in folders that a whole group may write to while an elevated
// process takes the lock, so whatever another user left at the path is refused rather
// than followed or waited on: a link would have us create or lock a file elsewhere, and
// opening a pipe would block before any lock is asked for. `created` tells whether this
// call made the file. On failure errno says why; ENOTSUP stands for something at the
// path that is not a regular file.
int OpenLockFile(int folder, const char* name, bool exclusive, bool& created) {
  const int flags = (exclusive ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = -1;
  // A file deleted between the two opens (its holder let go) is made afresh.
  for (int round = 0; fd < 0 && round < kMaxReopens; ++round) {
    fd = openat(folder, name, flags | O_CREAT | O_EXCL, 0664);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = openat(folder, name, flags);
    if (fd < 0 && errno != ENOENT && errno != EINTR) break;
  }
  if (fd < 0) {
    // A link at the path gives ELOOP, a folder EISDIR, a socket ENXIO.
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) errno = ENOTSUP;
    return -1;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    Platform::CloseKeepingErrno(fd);
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    errno = ENOTSUP;
    return -1;
  }
  // Whatever this process's umask, a lock file of its own making is readable by
  // everyone: a process of another account that may not open it to lock it must still
  // see that it is held (LockedByAnother), or it would take the file for a stale one. A
  // file that was there already keeps its mode: it may be anyone's file under a second
  // name.
  if (created && (info.st_mode & 0444) != 0444) fchmod(fd, (info.st_mode & 07777) | 0444);
  return fd;
}

// Whether someone holds a lock that an exclusive lock of `name` in `folder` would
// conflict with, as far as this process can read the file; false when it cannot.
bool LockedByAnother(int folder, const char* name) {
  const int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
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

// Whether an existing regular file that this process could lock may be a lock file that
// someone holds in turn: one name only, and readable by everyone (as every lock file of
// this program's making is), so that another account can see it held.
bool FitForLock(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && info.st_nlink == 1 && (info.st_mode & 0444) == 0444;
}

bool HasSecondName(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && info.st_nlink > 1;
}

// The folder part and the name of a lock file's path.
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder = ".";
    name = path;
  } else {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
}

// A lock on the folder of lock files that TakeExclusive clears (flock: it excludes no
// byte-range lock of the files inside). Another process holds it only for a few system
// calls, so a lock not granted within a short while is reported, not waited for.
class FolderLock {
 public:
  // errno-style: 0 when held; EWOULDBLOCK when another process kept it; anything else
  // when the folder's file system cannot lock it.
  FolderLock(int folder, bool exclusive) : folder_(folder) {
    const auto giveUp = std::chrono::steady_clock::now() + kFolderLockPatience;
    for (;;) {
      if (flock(folder, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) {
        error_ = 0;
        return;
      }
      error_ = errno;
      if (error_ == EINTR) continue;
      if (error_ != EWOULDBLOCK || std::chrono::steady_clock::now() >= giveUp) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~FolderLock() {
    if (error_ == 0) flock(folder_, LOCK_UN);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  int Error() const { return error_; }

 private:
  int folder_;
  int error_ = EWOULDBLOCK;
};

Mutex gHookMutex;
std::function<void()> gStaleFoundHook GUARDED_BY(gHookMutex);

void RunStaleFoundHook() {
  std::function<void()> hook;
  {
    MutexLock hold(gHookMutex);
    hook = gStaleFoundHook;
  }
  if (hook) hook();
}

// A descriptor of the folder at `path`'s folder part, and the name; -1 with errno.
int OpenFolderOf(const char* path, std::string& folderPath, std::string& name) {
  SplitPath(path, folderPath, name);
  return Platform::OpenPath(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

FileLock::FileLock(std::string path, Platform::OwnedFolder folder, std::string name, Platform::OwnedFile file,
                   int32_t mode)
    : path_(std::move(path)), folder_(std::move(folder)), name_(std::move(name)), file_(std::move(file)), mode_(mode) {}

FileLock::~FileLock() {
  if (mode_ == kExclusive && NameNamesFile(folder_.Get(), name_.c_str(), file_.Get())) {
    // Deleting while the lock is still held: anyone who opened the file and waits for
    // the lock finds, once granted, that the path names another file and starts over.
    // The name is the one in the folder the lock was taken in: whatever stands at the
    // folder's old path now is not this lock's.
    unlinkat(folder_.Get(), name_.c_str(), 0);
  }
  UnlockByte(file_.Get());
}

std::unique_ptr<FileLock> FileLock::AcquireIn(int folder, const std::string& name, const std::string& path, bool wait,
                                             int32_t mode) {
  if (!Platform::IsSingleName(name)) {
    SetLastError(Win32Error::InvalidParameter);
    return nullptr;
  }
  return Try(folder, name.c_str(), path, wait, mode, Judging::kNone).lock;
}

FileLock::Attempt FileLock::Try(int folder, const char* name, const std::string& path, bool wait, int32_t mode,
                                Judging judging, Examined* examined) {
  Attempt attempt;
  if (name == nullptr || *name == '\0') {
    attempt.error = Win32Error::InvalidParameter;
    return attempt;
  }
  const auto Examine = [&](int fd) {
    if (examined == nullptr) return;
    struct stat info;
    const int looked = fd >= 0 ? fstat(fd, &info) : fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW);
    *examined = Examined{looked == 0, looked == 0 ? static_cast<uint64_t>(info.st_dev) : 0,
                         looked == 0 ? static_cast<uint64_t>(info.st_ino) : 0};
  };
  const bool exclusive = mode == kExclusive;
  for (int round = 0; round < kMaxReopens; ++round) {
    bool created = false;
    Platform::OwnedFile file(OpenLockFile(folder, name, exclusive, created));
    const int fd = file.Get();
    if (!file.IsOpen()) {
      const int error = errno;
      Examine(-1);
      if (error == ENOTSUP) {
        attempt.found = Found::kNotAFile;
      } else if (error == EACCES || error == EPERM) {
        // Another user's file, say: the lock is only held when a holder can be seen. A
        // pipe or socket that this process may not even open is no lock file either.
        struct stat info;
        if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
          attempt.found = Found::kFailed;
        } else if (!S_ISREG(info.st_mode)) {
          attempt.found = Found::kNotAFile;
        } else {
          attempt.found = LockedByAnother(folder, name) ? Found::kHeld : Found::kUnopenable;
          // Not held, or not to be seen held: another program's lock file of a mode of its
          // own may well be held, and only a second name makes it stale.
          if (examined != nullptr && attempt.found == Found::kUnopenable) {
            examined->stale = judging == Judging::kUnfit || (judging == Judging::kSecondNames && info.st_nlink > 1);
          }
        }
      }
      if (examined != nullptr && attempt.found == Found::kNotAFile) examined->stale = judging != Judging::kNone;
      attempt.error = Platform::Win32ErrorFromErrno(error);
      return attempt;
    }
    if (LockByte(fd, exclusive, wait) != 0) {
      const int error = errno;
      Examine(fd);
      attempt.found = error == EAGAIN || error == EACCES ? Found::kHeld : Found::kFailed;
      attempt.error = Platform::Win32ErrorFromErrno(error);
      return attempt;
    }
    if (NameNamesFile(folder, name, fd)) {
      Examine(fd);
      if (!created && ((judging == Judging::kUnfit && !FitForLock(fd)) ||
                       (judging == Judging::kSecondNames && HasSecondName(fd)))) {
        // Nobody holds it, and no holder ever could in turn: stale, like a file this
        // process may not lock.
        UnlockByte(fd);
        attempt.found = Found::kUnopenable;
        if (examined != nullptr) examined->stale = true;
        return attempt;
      }
      // The lock keeps the folder, to let go of the file there.
      Platform::OwnedFolder kept(fcntl(folder, F_DUPFD_CLOEXEC, 0));
      if (!kept.IsOpen()) {
        attempt.error = Platform::Win32ErrorFromErrno(errno);
        UnlockByte(fd);
        return attempt;
      }
      attempt.lock.reset(new FileLock(path, std::move(kept), name, std::move(file), mode));
      attempt.found = Found::kLocked;
      return attempt;
    }
    UnlockByte(fd);
  }
  // The path kept being replaced under us: as good as held.
  attempt.found = Found::kHeld;
  return attempt;
}

FileLock::Attempt FileLock::TryLockExclusiveIn(int folder, const std::string& name, const std::string& path) {
  if (!Platform::IsSingleName(name)) return Attempt{nullptr, Found::kFailed, Win32Error::InvalidParameter, {}};
  return Try(folder, name.c_str(), path, false, kExclusive, Judging::kNone);
}

FileLock::Attempt FileLock::TakeExclusive(int folder, const std::string& name, const std::string& path, Stale stale) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Attempt{nullptr, Found::kFailed, Win32Error::InvalidParameter, {}};
  }
  // The folder opened again, as this attempt's own: a folder lock belongs to one opening
  // of the folder, which the caller's descriptor may share with another attempt. Closed
  // last, once every folder lock taken on it has been let go: a number closed earlier
  // may already be another opening's, whose lock a late unlock would drop.
  const Platform::OwnedFolder own(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.IsOpen()) return Attempt{nullptr, Found::kFailed, Platform::Win32ErrorFromErrno(errno), {}};
  const Judging judging = stale == Stale::kUnfit ? Judging::kUnfit : Judging::kSecondNames;
  std::string folderPath;
  std::string unused;
  SplitPath(path, folderPath, unused);
  std::vector<std::string> moved;
  const auto Answer = [&moved](Attempt answer) {
    answer.movedAside = std::move(moved);
    return answer;
  };
  for (int moves = 0;;) {
    {
      // A file system without folder locks (some network ones) has nothing to clear the
      // attempt against; it is made all the same, and only a move needs the lock.
      FolderLock shared(own.Get(), false);
      if (shared.Error() == EWOULDBLOCK) return Answer(Attempt{nullptr, Found::kHeld, 0, {}, true});
      Examined examined;
      Attempt tried = Try(own.Get(), name.c_str(), path, false, kExclusive, judging, &examined);
      if (!examined.stale) return Answer(std::move(tried));
    }
    if (moves == kMostStaleMoves) return Answer(Attempt{nullptr, Found::kStuck, 0, {}});
    RunStaleFoundHook();
    FolderLock exclusive(own.Get(), true);
    if (exclusive.Error() == EWOULDBLOCK) return Answer(Attempt{nullptr, Found::kHeld, 0, {}, true});
    if (exclusive.Error() != 0) {
      return Answer(Attempt{nullptr, Found::kStuck, Platform::Win32ErrorFromErrno(exclusive.Error()), {}});
    }
    // Judged again: another process may have cleared it and made its lock file since.
    Examined examined;
    Attempt tried = Try(own.Get(), name.c_str(), path, false, kExclusive, judging, &examined);
    if (!examined.stale) return Answer(std::move(tried));
    struct stat now;
    if (!examined.known || fstatat(own.Get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        static_cast<uint64_t>(now.st_dev) != examined.device || static_cast<uint64_t>(now.st_ino) != examined.inode) {
      // Replaced since it was judged, by something that takes no folder lock: judged anew.
      ++moves;
      continue;
    }
    std::string aside;
    const uint32_t error = Platform::MoveAsideIn(own.Get(), name, aside);
    ++moves;
    if (error == Win32Error::FileNotFound || error == Win32Error::PathNotFound) continue;
    if (error != 0) return Answer(Attempt{nullptr, Found::kStuck, error, {}});
    moved.push_back(folderPath == "/" ? "/" + aside : folderPath + "/" + aside);
  }
}

void FileLock::SetStaleFoundHookForTesting(std::function<void()> hook) {
  MutexLock hold(gHookMutex);
  gStaleFoundHook = std::move(hook);
}

namespace FileLockAtPath {

std::unique_ptr<FileLock> Acquire(const char* path, bool wait, int32_t mode) {
  if (path == nullptr) return nullptr;
  std::string folderPath;
  std::string name;
  const Platform::OwnedFolder folder(OpenFolderOf(path, folderPath, name));
  if (!folder.IsOpen()) return nullptr;
  return FileLock::AcquireIn(folder.Get(), name, path, wait, mode);
}

std::unique_ptr<FileLock> TryLock(const char* path, int32_t mode) { return Acquire(path, false, mode); }

std::unique_ptr<FileLock> TryLockExclusive(const char* path) { return Acquire(path, false, FileLock::kExclusive); }

FileLock::Attempt TryLockExclusiveOrSayWhy(const char* path) {
  if (path == nullptr) return FileLock::Attempt{nullptr, FileLock::Found::kFailed, Win32Error::InvalidParameter, {}};
  std::string folderPath;
  std::string name;
  const Platform::OwnedFolder folder(OpenFolderOf(path, folderPath, name));
  if (!folder.IsOpen()) {
    return FileLock::Attempt{nullptr, FileLock::Found::kFailed, Platform::Win32ErrorFromErrno(errno), {}};
  }
  return FileLock::TryLockExclusiveIn(folder.Get(), name, path);
}

FileLock::Attempt TakeExclusive(const char* path, FileLock::Stale stale) {
  if (path == nullptr || *path == '\0') {
    return FileLock::Attempt{nullptr, FileLock::Found::kFailed, Win32Error::InvalidParameter, {}};
  }
  std::string folderPath;
  std::string name;
  const Platform::OwnedFolder folder(OpenFolderOf(path, folderPath, name));
  if (!folder.IsOpen()) {
    return FileLock::Attempt{nullptr, FileLock::Found::kFailed, Platform::Win32ErrorFromErrno(errno), {}};
  }
  return FileLock::TakeExclusive(folder.Get(), name, path, stale);
}

std::unique_ptr<FileLock> Lock(const char* path, int32_t mode) {
  for (;;) {
    if (auto lock = Acquire(path, true, mode)) return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::unique_ptr<FileLock> LockExclusive(const char* path) { return Lock(path, FileLock::kExclusive); }

}  // namespace FileLockAtPath

}  // namespace Vell
