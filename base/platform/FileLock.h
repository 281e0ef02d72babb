// FileLock: a lock between processes on one byte of a lock file, taken in an open folder
// (by path: base/platform/FileLockByPath.h).
//
// Two instances of the program, or the program and its uninstaller, take a lock on the
// same lock file before they work on a shared configuration or product folder. An
// exclusive lock (mode 1) excludes every other lock on the file; a shared lock (any other
// mode) may be held by several holders at once. The lock covers one byte far beyond any
// data, so the file's contents are never locked; the file itself may stay empty.
//
// A FileLock exists only while the lock is held: the acquiring functions return it and
// destroying it releases the lock. Releasing an exclusive lock deletes the lock file from
// the folder it was taken in (kept open, so that it is that folder wherever it has gone
// since), and only while the name there is still that file; a shared lock leaves it in
// place. Locks belong to the open file, not to the process, so
// two FileLocks of one process on the same file exclude each other just as two processes
// do. One FileLock is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/platform/Folder.h"

namespace Vell {

class FileLock {
 public:
  static constexpr int32_t kExclusive = 1;
  static constexpr int32_t kShared = 0;

  // Opens or creates the lock file `name` in the open folder `folder` (a descriptor the
  // caller keeps) and locks it in `mode`. Without `wait`, a lock held by someone else
  // makes the call return null at once; with `wait`, the call blocks until the lock is
  // granted. Null on any failure, and when a symbolic link or anything but a regular
  // file stands at the name; nothing is reported. A file this call makes is readable by
  // everyone and never writable by others; one that was there keeps its mode. `path` is
  // where the user knows the file (GetPath). A name of several parts is refused (87).
  static std::unique_ptr<FileLock> AcquireIn(int folder, const std::string& name, const std::string& path, bool wait,
                                             int32_t mode);

  // What TryLockExclusiveIn (or TakeExclusive) found at the name.
  enum class Found {
    kLocked,      // the lock is this caller's now
    kHeld,        // another holder has a lock on the file
    kNotAFile,    // a symbolic link (also one that leads nowhere), folder, pipe, socket or
                  // the like, whatever its mode and owner
    kUnopenable,  // a regular file this process may not lock, that nobody holds as far as
                  // it can tell (it cannot read it, or it can and no lock is held)
    kFailed,      // the file could not be made (or opened, or locked) for another reason
    kStuck,       // TakeExclusive only: something stale could not be moved out of the way
  };
  struct Attempt {
    std::unique_ptr<FileLock> lock;  // with kLocked only
    Found found = Found::kFailed;
    // Win32 error of the open or the lock with kUnopenable and kFailed; with kStuck that
    // of the move, or 0 when new things kept standing at the path.
    uint32_t error = 0;
    // TakeExclusive only: where each stale thing went ("<path>.stale-XXXXXX").
    std::vector<std::string> movedAside;
    // With kHeld from TakeExclusive: what is held is the lock of the folder itself (which
    // anyone who may read the folder can take), not one on the lock file.
    bool folderHeld = false;
  };
  // One attempt at an exclusive lock on `name` in `folder` (AcquireIn without waiting)
  // that says why there is no lock, so that a caller can tell a holder it may wait for
  // from something in the way that no holder will ever take away.
  static Attempt TryLockExclusiveIn(int folder, const std::string& name, const std::string& path);
  // One attempt at an exclusive lock on a lock file in a folder that other accounts may
  // write to, which first clears the way. Whatever stands at the name and cannot be a lock
  // file that a holder holds is stale: anything but a regular file (whatever its mode
  // and owner), a file with a second name (a hard link), a file that nobody holds and
  // this process may not lock, and one this process may lock that it did not make and
  // that not everyone may read (another account could not see it held). Stale things
  // are moved aside, never opened for writing, followed or deleted, and the attempt is
  // made again. The answer is kLocked, kHeld, kFailed (no lock file can be made here),
  // or kStuck.
  //
  // Processes that clear the same folder at once must not move aside the lock file that
  // one of them has just made: attempts hold a shared lock on the folder itself, and the
  // decision to move something and the move hold an exclusive one, under which what
  // stands at the path is judged again and moved only while it is still the thing
  // judged (by device and inode). Another process's clean-up of the folder under way
  // counts as kHeld. The folder lock is no name in the folder, so nothing can be put in
  // its place.
  //
  // `stale` says which regular files count as stale: kUnfit, for a lock file that only
  // this program makes, those listed above; kSecondNames, for one that another program
  // makes with a mode of its own, only a file with a second name. With kSecondNames a
  // file of one name that this process may not lock stays where it is (kUnopenable), for
  // the caller to count as held.
  //
  // The lock file is `name` in the open folder `folder` (a descriptor the caller keeps),
  // for a folder reached without following links: the attempt, the clearing and the
  // release act in that folder, wherever it has gone since it was opened. `path` is where
  // the user knows the file, for GetPath and movedAside.
  enum class Stale { kUnfit, kSecondNames };
  static Attempt TakeExclusive(int folder, const std::string& name, const std::string& path,
                               Stale stale = Stale::kUnfit);

  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  virtual ~FileLock();

  const std::string& GetPath() const { return path_; }
  int32_t GetMode() const { return mode_; }

  // For tests: called once TakeExclusive has found something stale, before it takes the
  // folder's exclusive lock to move it (another process's clean-up may come in between).
  // Empty: none. Not to be changed while a TakeExclusive runs.
  static void SetStaleFoundHookForTesting(std::function<void()> hook);

 private:
  FileLock(std::string path, Platform::OwnedFolder folder, std::string name, Platform::OwnedFile file, int32_t mode);
  // What an attempt looked at: the device and inode of the thing at the path (none when
  // nothing was there), and whether it is stale as the attempt judged it.
  struct Examined {
    bool known = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    bool stale = false;
  };
  // How an attempt judges what it meets: kNone as Acquire does (nothing is stale), or as
  // TakeExclusive does with its Stale.
  enum class Judging { kNone, kUnfit, kSecondNames };
  // One attempt on `name` in the open folder `folder` (`path` is the same file's path, kept
  // by the lock, which keeps a descriptor of its own of the folder).
  static Attempt Try(int folder, const char* name, const std::string& path, bool wait, int32_t mode, Judging judging,
                     Examined* examined = nullptr);

  std::string path_;
  Platform::OwnedFolder folder_;  // the folder the lock file was taken in
  std::string name_;              // the lock file's name there
  Platform::OwnedFile file_;      // the open lock file
  int32_t mode_;
};

}  // namespace Vell
