#include "patching/formats/DatabaseFileGuard.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string_view>

#include "base/Mutex.h"
#include "base/platform/DatabaseFileCalls.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileTree.h"
#include "base/platform/OpenFolderPath.h"
#include "base/platform/OpenWithoutWaiting.h"
#include "patching/progress/PatchErrors.h"

namespace Vell::DatabaseFileGuard {

namespace {

// The VFS that opens the patch databases when the options name none: SQLite's default
// (unix) one, but for the full path name it gives a file.
//
// SQLite makes a full path name of the database's name once, at the open, and reaches
// every file by that text: the database's journal is "<full path>-journal", made,
// written and deleted by name, and the folder flushed after it is the text's folder. Its
// own full path names resolve every symbolic link on the way (SQLITE_OPEN_NOFOLLOW then
// refuses any), the magic link of an open folder (/proc/self/fd/<n>) included: a
// database that the launcher reaches through its open metadata folder would have its
// journal made in whatever folder stands at that folder's path by then. So a name in an
// open folder is kept as it is, and the file calls below reach the database, the journal
// and the folder through the open folder's descriptor, wherever it has gone; a link at
// the name is reported, for SQLITE_OPEN_NOFOLLOW to refuse. Any other path is resolved
// as SQLite resolves it, but links on the way to the folder are where the install was
// put: only one at the file's own name is reported. SQLite's locks are kept per device
// and inode, whatever path text reaches the file.
constexpr char kOpenFolderVfsName[] = "vell-open-folder";

// Set once, before the VFS is registered.
sqlite3_vfs* gDefaultVfs = nullptr;

bool IsSymbolicLink(const char* path) {
  Platform::FileAttributes attributes;
  return Platform::FileTree().GetAttributes(path, attributes) == 0 && attributes.isSymbolicLink;
}

int FullPathname(sqlite3_vfs*, const char* path, int size, char* out) {
  int folder = -1;
  const char* name = nullptr;
  switch (Platform::EntryOfOpenFolderPath(path, folder, name)) {
    case Platform::OpenFolderPathForm::kOther: {
      const int resolved = gDefaultVfs->xFullPathname(gDefaultVfs, path, size, out);
      return resolved == SQLITE_OK_SYMLINK && !IsSymbolicLink(path) ? SQLITE_OK : resolved;
    }
    case Platform::OpenFolderPathForm::kBelow:
      break;
    case Platform::OpenFolderPathForm::kMalformed:
      return SQLITE_CANTOPEN;
  }
  // A file of the open folder, not the folder itself.
  const size_t length = std::strlen(path);
  if (std::strcmp(name, ".") == 0 || length >= static_cast<size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, path, length + 1);
  return IsSymbolicLink(path) ? SQLITE_OK_SYMLINK : SQLITE_OK;
}

// Registered once, by the first open (any thread); null when SQLite refused it, which
// leaves every open to SQLite's default VFS.
const char* OpenFolderVfs() {
  static const bool registered = [] {
    gDefaultVfs = sqlite3_vfs_find(nullptr);
    if (gDefaultVfs == nullptr) return false;
    static sqlite3_vfs vfs = *gDefaultVfs;
    vfs.pNext = nullptr;
    vfs.zName = kOpenFolderVfsName;
    vfs.xFullPathname = FullPathname;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered ? kOpenFolderVfsName : nullptr;
}

// The VFS the options name, with the full path name of the one above: a copy of it,
// registered once per name under "vell-open-folder:<name>". The name itself where there
// is no such VFS, for SQLite to refuse.
const char* OpenFolderVfsOver(const char* vfsName) {
  if (OpenFolderVfs() == nullptr) return vfsName;
  struct Copy {
    std::string name;
    sqlite3_vfs vfs;
  };
  static Mutex mutex;
  static std::map<std::string, std::unique_ptr<Copy>, std::less<>> copies GUARDED_BY(mutex);
  MutexLock hold(mutex);
  const auto found = copies.find(std::string_view(vfsName));
  if (found != copies.end()) return found->second->name.c_str();
  sqlite3_vfs* named = sqlite3_vfs_find(vfsName);
  if (named == nullptr) return vfsName;
  auto copy = std::make_unique<Copy>();
  copy->name = std::string(kOpenFolderVfsName) + ":" + vfsName;
  copy->vfs = *named;
  copy->vfs.pNext = nullptr;
  copy->vfs.zName = copy->name.c_str();
  copy->vfs.xFullPathname = FullPathname;
  if (sqlite3_vfs_register(&copy->vfs, 0) != SQLITE_OK) return vfsName;
  return copies.emplace(vfsName, std::move(copy)).first->second->name.c_str();
}

}  // namespace

std::string SqliteFileName(int folder, const std::string& name) {
  if (folder == Platform::kNoFile) return kInMemoryName;
  return Platform::PathOfOpenFolder(folder) + "/" + name;
}

// The VFS to open `options`' databases with: the one they name, or SQLite's default one,
// either with the full path name above.
const char* VfsFor(const PatchDatabase::Options& options) {
  return options.vfsName != nullptr ? OpenFolderVfsOver(options.vfsName) : OpenFolderVfs();
}

namespace {

// SQLite's unix VFS reaches every file it uses (the database, its journal, the folder it
// flushes) by name through one table of system calls, shared by all of its unix VFSes
// and reached by any VFS built over one (the tests' fault-injecting VFS is). Each call
// there that takes a path, and fchmod, is replaced by the platform's (DatabaseFileCalls.h):
// a pipe at such a name cannot hold the open or a read for ever, a name in an open folder
// is reached through the folder's descriptor, and a journal is played into the database
// only when nobody but those who could write the database could have written it. Every call of the table must be known here, so that
// a library that reached files some other way is found out; installed once, before the
// first open. Should SQLite not take them, nothing is opened (nor deleted as damaged).
struct ReplacedCall {
  const char* name;
  sqlite3_syscall_ptr call;
};

template <typename Function>
sqlite3_syscall_ptr AsSyscall(Function* function) {
  return reinterpret_cast<sqlite3_syscall_ptr>(function);
}

const ReplacedCall kReplacedCalls[] = {
    {"open", AsSyscall(&Platform::OpenWithoutWaiting)},
    {"access", AsSyscall(&Platform::AccessForDatabase)},
    {"stat", AsSyscall(&Platform::StatForDatabase)},
    {"lstat", AsSyscall(&Platform::LstatForDatabase)},
    {"unlink", AsSyscall(&Platform::UnlinkForDatabase)},
    {"readlink", AsSyscall(&Platform::ReadlinkForDatabase)},
    {"mkdir", AsSyscall(&Platform::MkdirForDatabase)},
    {"rmdir", AsSyscall(&Platform::RmdirForDatabase)},
    {"fchmod", AsSyscall(&Platform::FchmodForDatabase)},
};

// The calls of the table that take no path, or reach files through "open" (openDirectory).
constexpr std::string_view kPathlessCalls[] = {
    "close", "getcwd", "fstat", "ftruncate", "fcntl", "read", "pread", "pread64", "write", "pwrite", "pwrite64",
    "fallocate", "openDirectory", "fchown", "geteuid", "mmap", "munmap", "mremap", "getpagesize", "ioctl",
};

bool ReplaceSqliteFileCalls() {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr || vfs->xNextSystemCall == nullptr) {
    return false;
  }
  for (const char* name = vfs->xNextSystemCall(vfs, nullptr); name != nullptr;
       name = vfs->xNextSystemCall(vfs, name)) {
    const auto replaced = std::find_if(std::begin(kReplacedCalls), std::end(kReplacedCalls),
                                       [name](const ReplacedCall& call) { return std::strcmp(call.name, name) == 0; });
    if (replaced != std::end(kReplacedCalls)) {
      if (vfs->xSetSystemCall(vfs, name, replaced->call) != SQLITE_OK) return false;
    } else if (std::find(std::begin(kPathlessCalls), std::end(kPathlessCalls), name) == std::end(kPathlessCalls)) {
      return false;
    }
  }
  return vfs->xGetSystemCall(vfs, "open") == kReplacedCalls[0].call;
}

}  // namespace

MaybeType<Failure, void> GuardSqliteOpens() {
  static const bool guarded = ReplaceSqliteFileCalls();
  if (guarded) return Ok();
  return Failure(PatchErrors::Unspecified, "SQLite's file calls cannot be kept to this program's own")
      .AddContext("Error opening database");
}

// The failure of an open that SQLite refused, saying so when something other than a
// regular file is at `fileName`: a link (never followed), a folder, or a pipe, a device or
// a socket (never waited on). Without such a thing there, the SQL failure as it is.
Failure OpenFailure(sqlite3* connection, int result, int folder, const std::string& name) {
  // Taken first, while the system error is still the open's.
  Failure failure = PatchDatabase::SqlFailure(result, sqlite3_errstr(result));
  const bool linkRefused = connection != nullptr && sqlite3_extended_errcode(connection) == SQLITE_CANTOPEN_SYMLINK;
  Platform::FileAttributes attributes;
  const bool looked = folder != Platform::kNoFile && Platform::GetAttributesIn(folder, name, attributes) == 0;
  if (linkRefused || (looked && attributes.isSymbolicLink)) {
    return Failure(PatchErrors::AccessDenied, "A symbolic link is at the path, and it is not followed");
  }
  if (looked && attributes.isDirectory) {
    return Failure(PatchErrors::AccessDenied, "A folder is at the path, not a database file");
  }
  if (looked && !attributes.isRegularFile) {
    return Failure(PatchErrors::AccessDenied, "A pipe, a device or a socket is at the path, not a database file");
  }
  return failure;
}

// Whether another connection holds the database: it cannot be locked exclusively. While
// a patcher holds a database its journal stays beside it, so an open that checks for a
// journal takes the database for damaged; deleting it then would pull the file from
// under its holder, since nothing here stops the removal of an open file.
bool HeldByAnotherConnection(const PatchDatabase::Options& options, int folder, const std::string& name) {
  sqlite3* connection = nullptr;
  bool held = false;
  if (sqlite3_open_v2(SqliteFileName(folder, name).c_str(), &connection,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                      VfsFor(options)) == SQLITE_OK) {
    held = (sqlite3_exec(connection, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) & 0xFF) == SQLITE_BUSY;
  }
  sqlite3_close(connection);
  return held;
}

// The files SQLite keeps beside a database, by the suffix of their names.
constexpr const char* kBesideSuffixes[] = {"-journal", "-wal", "-shm"};

// Moves aside whatever stands at the names of the files beside the database `fileName`
// in its folder (which others may write) and is not accepted there, before the
// database is read: what a journal or a log there holds would be played into it. Each
// move is logged as a warning. A name that cannot be cleared fails the open, naming it;
// a folder that cannot be opened leaves the names to the file calls, which refuse any
// such file.
MaybeType<Failure, void> MoveStrangersAside(int folder, const std::string& name, const std::string& shown,
                                            const Platform::AccessRights* database, const PatchLogger& logger) {
  if (folder == Platform::kNoFile) return Ok();
  const size_t slash = shown.rfind('/');
  const std::string folderPath = slash == std::string::npos ? std::string() : shown.substr(0, slash + 1);
  MaybeType<Failure, void> cleared = Ok();
  for (const char* suffix : kBesideSuffixes) {
    std::string movedTo;
    const uint32_t error = Platform::MoveAsideUnlessOwnFileIn(folder, name + suffix, database, movedTo);
    const std::string path = shown + suffix;
    if (error != 0) {
      cleared = FailureFromWin32Error(error, path)
                    .AddContext("Cannot move {path}, which is not this account's own file, out of the database's way",
                                path);
      break;
    }
    if (!movedTo.empty()) {
      logger.Log(1, PatchLogger::FieldMap(),
                 "Moved {path}, which is not this account's own file, out of the database's way to {movedTo}", path,
                 folderPath + movedTo);
    }
  }
  return cleared;
}

// What is put beside the database after MoveStrangersAside looked, and not this
// account's own, the file calls refuse, which fails the read that wanted it: a failure
// naming it then says more than SQLite's "unable to open database file".
std::optional<Failure> StrangerBeside(int folder, const std::string& name, const std::string& shown,
                                      const Platform::AccessRights* database) {
  if (folder == Platform::kNoFile) return std::nullopt;
  for (const char* suffix : kBesideSuffixes) {
    if (Platform::StrangerBesideDatabaseIn(folder, name + suffix, database)) {
      return Failure(PatchErrors::AccessDenied, "{path}, beside the database, is not this account's own file: it is not read",
                     shown + suffix);
    }
  }
  return std::nullopt;
}

bool JournalExists(int folder, const std::string& name) {
  if (folder == Platform::kNoFile) return false;
  // SQLite's own rule: a journal whose first byte is 0 is none to play back.
  std::string start;
  const uint32_t error = Platform::ReadStartIn(folder, name + "-journal", 1, start);
  if (error == Win32Error::FileNotFound || error == Win32Error::PathNotFound) return false;
  return error != 0 || (!start.empty() && start[0] != '\0');
}

bool MarkExists(int folder, const std::string& name) {
  if (folder == Platform::kNoFile) return false;
  Platform::FileAttributes attributes;
  return Platform::GetAttributesIn(folder, name + kMarkSuffix, attributes) == 0;
}

MaybeType<Failure, bool> MakeMark(int folder, const std::string& name, const std::string& shown,
                                  const Platform::AccessRights* database, const PatchLogger& logger,
                                  Platform::FileIdentity& identity) {
  const std::string path = shown + kMarkSuffix;
  Platform::MarkMade made;
  const uint32_t error = Platform::MakeMarkIn(folder, name + kMarkSuffix, database, made);
  if (error != 0) return FailureFromWin32Error(error, path).AddContext("Error making the mark {path}", path);
  if (!made.movedTo.empty()) {
    const size_t slash = path.rfind('/');
    logger.Log(1, PatchLogger::FieldMap(),
               "Moved {path}, which is not this account's own file, out of the database's way to {movedTo}", path,
               (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + made.movedTo);
  }
  identity = made.identity;
  return made.found;
}

MaybeType<Failure, void> RemoveMark(int folder, const std::string& name, const std::string& shown,
                                    const Platform::FileIdentity& identity) {
  const uint32_t error = Platform::RemoveMarkIn(folder, name + kMarkSuffix, identity);
  if (error != 0) {
    const std::string path = shown + kMarkSuffix;
    return FailureFromWin32Error(error, path).AddContext("Error removing the mark {path}", path);
  }
  return Ok();
}

}  // namespace Vell::DatabaseFileGuard
