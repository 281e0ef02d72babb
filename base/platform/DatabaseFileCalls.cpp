/*
 * Carries out file calls for databases whose paths may lead through an already open folder, and
 * judges the files that stand beside a database. The calls named ForDatabase that take a path go
 * through Dispatch, which picks the call relative to the folder's descriptor or the plain one.
 * JudgedBesideDatabase objects enter a database's access rights in a shared table for as long as
 * they live, and DatabaseBeside finds them there by the name of a file beside it. The functions
 * ending in In look at such a file through its folder and move it aside, read it, or make and
 * remove a mark that must outlast a power cut.
 */
#include "base/platform/DatabaseFileCalls.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string_view>
#include <utility>

#include "base/Mutex.h"
#include "base/platform/ErrnoMapping.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileReplace.h"
#include "base/platform/OpenFolderPath.h"
#include "base/platform/SharedFiles.h"
#include "base/platform/WrittenOnlyBy.h"

namespace Vell::Platform {

namespace {

// Runs `inFolder(folder, name)` for a path through an open folder, `elsewhere()` for any
// other path, and fails with EINVAL for a path through an open folder that names no
// single entry.
template <typename InFolder, typename Elsewhere>
auto Dispatch(const char* path, InFolder inFolder, Elsewhere elsewhere) -> decltype(elsewhere()) {
  int folder = -1;
  const char* name = nullptr;
  switch (EntryOfOpenFolderPath(path, folder, name)) {
    case OpenFolderPathForm::kOther:
      return elsewhere();
    case OpenFolderPathForm::kBelow:
      return inFolder(folder, name);
    case OpenFolderPathForm::kMalformed:
      break;
  }
  // The wrapped calls fail with -1 and errno too, so callers need no case of their own for a
  // malformed path.
  errno = EINVAL;
  return -1;
}

}  // namespace

namespace {

constexpr std::string_view kBesideSuffixes[] = {"-journal", "-wal", "-shm"};

// The databases whose files beside them are judged by them (JudgedBesideDatabase), by
// their folder's descriptor and their name.
struct Judged {
  Mutex mutex;
  // The key holds the descriptor's number, which the system may give to another folder once it is
  // closed, so an entry has meaning only while the folder stays open.
  std::map<std::pair<int, std::string>, AccessRights, std::less<>> byPlace GUARDED_BY(mutex);
};

Judged& JudgedDatabases() {
  // Never deleted, so it can still be used while static objects are being destroyed at exit.
  static Judged* judged = new Judged;
  return *judged;
}

}  // namespace

// The descriptor is not duplicated: the folder must stay open as long as this object lives. Use
// one object at a time for a place, since a second one replaces the rights and the first to be
// destroyed removes the entry.
JudgedBesideDatabase::JudgedBesideDatabase(int folder, std::string name, const AccessRights& database)
    : folder_(folder), name_(std::move(name)) {
  Judged& judged = JudgedDatabases();
  MutexLock hold(judged.mutex);
  judged.byPlace[{folder_, name_}] = database;
}

JudgedBesideDatabase::~JudgedBesideDatabase() {
  Judged& judged = JudgedDatabases();
  MutexLock hold(judged.mutex);
  judged.byPlace.erase({folder_, name_});
}

// Cuts off the suffix and looks up the rest: `a.db-wal` in folder 5 is sought as 5 and `a.db`. The
// rights are returned as a copy, so they can be used after the lock is released.
std::optional<AccessRights> DatabaseBeside(int folder, std::string_view beside) {
  for (const std::string_view suffix : kBesideSuffixes) {
    if (beside.size() <= suffix.size() || beside.substr(beside.size() - suffix.size()) != suffix) continue;
    const std::pair<int, std::string> place{folder, std::string(beside.substr(0, beside.size() - suffix.size()))};
    Judged& judged = JudgedDatabases();
    MutexLock hold(judged.mutex);
    const auto found = judged.byPlace.find(place);
    if (found != judged.byPlace.end()) return found->second;
  }
  return std::nullopt;
}

// Goes by the text alone, without a look at the disk. Something has to stand before the suffix in
// the last part of the path: `/d/a.db-shm` counts, `/d/-shm` does not.
bool IsBesideDatabase(const char* path) {
  const std::string_view text(path);
  for (const std::string_view suffix : kBesideSuffixes) {
    if (text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix &&
        text[text.size() - suffix.size() - 1] != '/') {
      return true;
    }
  }
  return false;
}

bool OwnFileBesideDatabase(const struct stat& info) {
  return S_ISREG(info.st_mode) && WrittenOnlyBy(info, geteuid());
}

// Judges the open descriptor, so the answer holds for this very file whatever happens to its name.
// A file whose attributes or rights cannot be read is not accepted.
bool AcceptedBesideDatabase(int file, int folder, const AccessRights* database) {
  struct stat info;
  if (fstat(file, &info) != 0) return false;
  if (database == nullptr) return OwnFileBesideDatabase(info);
  AccessRights rights;
  return ReadAccessRights(file, rights) == 0 &&
         WrittenOnlyByWritersOf(AttributesOfStat(info), rights, *database, folder);
}

namespace {

// What stands at the entry `name` of the open folder `folder` (a link not followed):
// nothing, a file AcceptedBesideDatabase, another one, or what could not be looked at
// (errno tells why).
enum class Beside { kNothing, kAccepted, kStranger, kUnknown };

Beside LookBesideDatabase(int folder, const std::string& name, const AccessRights* database) {
  // O_PATH needs no read permission on the file and does not wait on a pipe; together with
  // O_NOFOLLOW it opens a link itself instead of failing.
  const int held = openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  // Nothing may change errno between here and the caller, which turns it into its error for
  // kUnknown.
  if (held < 0) return errno == ENOENT ? Beside::kNothing : Beside::kUnknown;
  const bool accepted = AcceptedBesideDatabase(held, folder, database);
  close(held);
  return accepted ? Beside::kAccepted : Beside::kStranger;
}

}  // namespace

// Through an open folder a link at the name is examined itself, while the plain call follows it.
// StatForDatabase differs in the same way.
int AccessForDatabase(const char* path, int mode) {
  return Dispatch(
      path, [mode](int folder, const char* name) { return faccessat(folder, name, mode, AT_SYMLINK_NOFOLLOW); },
      [&] { return access(path, mode); });
}

int StatForDatabase(const char* path, struct stat* info) {
  return Dispatch(
      path, [info](int folder, const char* name) { return fstatat(folder, name, info, AT_SYMLINK_NOFOLLOW); },
      [&] { return stat(path, info); });
}

int LstatForDatabase(const char* path, struct stat* info) {
  return Dispatch(
      path, [info](int folder, const char* name) { return fstatat(folder, name, info, AT_SYMLINK_NOFOLLOW); },
      [&] { return lstat(path, info); });
}

int UnlinkForDatabase(const char* path) {
  return Dispatch(
      path, [](int folder, const char* name) { return unlinkat(folder, name, 0); }, [&] { return unlink(path); });
}

ssize_t ReadlinkForDatabase(const char* path, char* buffer, size_t size) {
  return Dispatch(
      path, [&](int folder, const char* name) { return readlinkat(folder, name, buffer, size); },
      [&] { return readlink(path, buffer, size); });
}

int MkdirForDatabase(const char* path, mode_t mode) {
  return Dispatch(
      path, [mode](int folder, const char* name) { return mkdirat(folder, name, mode); },
      [&] { return mkdir(path, mode); });
}

// The *at calls have no separate one for folders; the flag makes unlinkat act as rmdir.
int RmdirForDatabase(const char* path) {
  return Dispatch(
      path, [](int folder, const char* name) { return unlinkat(folder, name, AT_REMOVEDIR); },
      [&] { return rmdir(path); });
}

// Write access for the group stays as the file has it, whatever `mode` says, and write access for
// others is dropped. A file at 0660 asked for 0644 gets 0664; one at 0600 asked for 0666 gets
// 0644.
int FchmodForDatabase(int descriptor, mode_t mode) {
  struct stat info;
  const mode_t group = fstat(descriptor, &info) == 0 ? info.st_mode & S_IWGRP : 0;
  return fchmod(descriptor, (mode & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) | group);
}

// False also when the entry could not be looked at, so false does not mean that the file was
// accepted.
bool StrangerBesideDatabaseIn(int folder, const std::string& name, const AccessRights* database) {
  return LookBesideDatabase(folder, name, database) == Beside::kStranger;
}

uint32_t MoveAsideUnlessOwnFileIn(int folder, const std::string& name, const AccessRights* database,
                                  std::string& movedTo) {
  movedTo.clear();
  const Beside found = LookBesideDatabase(folder, name, database);
  if (found == Beside::kUnknown) return Win32ErrorFromErrno(errno);
  // Nothing there, or an accepted file, is success with `movedTo` left empty.
  if (found != Beside::kStranger) return Win32Error::Success;
  const uint32_t moved = MoveAsideIn(folder, name, movedTo);
  // Taken away meanwhile: nothing stands in the way any more.
  return moved == Win32Error::FileNotFound || moved == Win32Error::PathNotFound ? Win32Error::Success : moved;
}

uint32_t ReadStartIn(int folder, const std::string& name, size_t size, std::string& start) {
  start.clear();
  // O_NONBLOCK keeps a pipe at the name from holding up the open; the type is checked on the
  // descriptor afterwards. A link fails with ELOOP and is reported as access denied.
  const int fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? Win32Error::AccessDenied : Win32ErrorFromErrno(errno);
  struct stat info;
  uint32_t error = fstat(fd, &info) != 0 ? Win32ErrorFromErrno(errno) : 0;
  if (error == 0 && !S_ISREG(info.st_mode)) error = Win32Error::AccessDenied;
  start.resize(error == 0 ? size : 0);
  size_t got = 0;
  while (error == 0 && got < size) {
    const ssize_t read = pread(fd, start.data() + got, size - got, static_cast<off_t>(got));
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) error = Win32ErrorFromErrno(errno);
    if (read <= 0) break;
    got += static_cast<size_t>(read);
  }
  // Cut to what was read: with a size of 16 and a file of 10 bytes, pread gives 10, then 0, and
  // `start` ends up 10 bytes long without an error.
  start.resize(got);
  close(fd);
  return error;
}

namespace {

// How often MakeMarkIn looks again when what stood at the name changed under it: only
// someone who keeps putting things there makes it try again.
constexpr int kMostMarkRounds = 4;

}  // namespace

// Puts a mark at the name, or takes over an accepted file that is there already, and reports its
// identity. A round that finds the name changed under it starts over. `made.found` stays set once
// something stood there, even a stranger that has been moved aside since.
uint32_t MakeMarkIn(int folder, const std::string& name, const AccessRights* database, MarkMade& made) {
  made = MarkMade();
  for (int round = 0;; ++round) {
    if (round == kMostMarkRounds) return Win32Error::AccessDenied;
    int fd = -1;
    const Beside found = LookBesideDatabase(folder, name, database);
    if (found == Beside::kAccepted || found == Beside::kStranger) {
      made.found = true;
      if (found == Beside::kStranger) {
        const uint32_t moved = MoveAsideIn(folder, name, made.movedTo);
        if (moved != 0 && moved != Win32Error::FileNotFound && moved != Win32Error::PathNotFound) return moved;
        continue;
      }
      // Opened without waiting and judged on the descriptor: it may have changed since.
      fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      // With ENOENT or ELOOP the file has gone or become a link since the look; the descriptor
      // stays negative and the next round looks afresh.
      if (fd < 0 && errno != ENOENT && errno != ELOOP) return Win32ErrorFromErrno(errno);
      if (fd >= 0 && !AcceptedBesideDatabase(fd, folder, database)) {
        close(fd);
        fd = -1;
      }
    } else if (found == Beside::kUnknown) {
      return Win32ErrorFromErrno(errno);
    } else {
      // O_EXCL fails if anything has appeared at the name meanwhile, so a file of someone else's
      // is not mistaken for a new one; EEXIST leads to another round.
      fd = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) return Win32ErrorFromErrno(errno);
      // The next member's run removes it once it has settled what this one left.
      if (fd >= 0) ShareWithFolderGroup(folder, fd);
    }
    if (fd < 0) continue;
    // A mark that was found is flushed as well, since its maker may have stopped before doing so.
    // The folder follows, because the name itself is stored there.
    uint32_t error = SyncFile(fd);
    if (error == 0) error = GetIdentityOfOpen(fd, made.identity);
    close(fd);
    if (error != 0) return error;
    return SyncFolder(folder);
  }
}

uint32_t RemoveMarkIn(int folder, const std::string& name, const FileIdentity& identity) {
  struct stat info;
  if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Win32Error::Success : Win32ErrorFromErrno(errno);
  }
  FileIdentity found;
  // Another file at the name, or one whose identity cannot be read, is left alone and counts as
  // success: the mark meant by `identity` was not found there.
  if (!S_ISREG(info.st_mode) || GetIdentityIn(folder, name, found) != 0 || !found.IsSameFile(identity)) {
    return Win32Error::Success;
  }
  const uint32_t removed = RemoveFileIn(folder, name);
  if (removed == Win32Error::FileNotFound || removed == Win32Error::PathNotFound) return Win32Error::Success;
  if (removed != 0) return removed;
  // Gone from the disk too, or a cut after a run that said it was done would leave the
  // mark, and the next run would read every file again.
  return SyncFolder(folder);
}

}  // namespace Vell::Platform
