/*
 * Runs the sqlite3 shell for the database tests and puts a thin VFS over SQLite's default one.
 * Open places a WrappedFile in front of each inner file, and the functions in kMethods then pass
 * calls on to that inner file. Write, Truncate, Sync and Lock first consult or update the flags
 * and counters of the one LockFailingVfs instance. Get must run before a database is opened under
 * kName, because it sets inner and registers the VFS.
 */
#include "tests/patching/formats/DatabaseTestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>

#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell::Testing {

std::string Shell(const std::string& database, const std::string& sql) {
  // The folder must live until the output file has been read.
  ScopedTemporaryFolder folder("vell-sqlite-shell");
  const std::string output = folder.Path("output.txt");
  const int64_t status = RunProgram({"sqlite3", database, ".output " + output, sql}, 30000);
  EXPECT_EQ(status, 0) << sql;
  std::ifstream in(output, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string result = text.str();
  if (!result.empty() && result.back() == '\n') result.pop_back();
  return result;
}

namespace {

// Set by Get before the VFS is registered, so it is there by the time SQLite can call Open.
sqlite3_vfs* inner = nullptr;

// SQLite hands out and takes back sqlite3_file pointers, so base must stay the first member for
// the casts to hold.
struct WrappedFile {
  sqlite3_file base;
  sqlite3_file* inner;
  bool mainDatabase;
};

bool IsMainDatabase(sqlite3_file* file) { return reinterpret_cast<WrappedFile*>(file)->mainDatabase; }

sqlite3_file* Inner(sqlite3_file* file) { return reinterpret_cast<WrappedFile*>(file)->inner; }

int Close(sqlite3_file* f) { return Inner(f)->pMethods->xClose(Inner(f)); }
int Read(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
  return Inner(f)->pMethods->xRead(Inner(f), data, amount, offset);
}
int Write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  // Checked before the kind of file, so journals fail as well. A write refused here is not
  // counted.
  if (LockFailingVfs::Get().failWrites.load()) return SQLITE_IOERR_WRITE;
  if (IsMainDatabase(f)) {
    ++LockFailingVfs::Get().writes;
    ++LockFailingVfs::Get().unflushedWrites;
  }
  return Inner(f)->pMethods->xWrite(Inner(f), data, amount, offset);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (IsMainDatabase(f)) {
    ++LockFailingVfs::Get().writes;
    ++LockFailingVfs::Get().unflushedWrites;
  }
  return Inner(f)->pMethods->xTruncate(Inner(f), size);
}
int Sync(sqlite3_file* f, int flags) {
  const int result = Inner(f)->pMethods->xSync(Inner(f), flags);
  // A failed sync, or the sync of a journal, leaves the count alone. After three writes and a good
  // sync, unflushedWrites is 0 while writes stays 3.
  if (result == SQLITE_OK && IsMainDatabase(f)) LockFailingVfs::Get().unflushedWrites = 0;
  return result;
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Inner(f)->pMethods->xFileSize(Inner(f), size); }
int Lock(sqlite3_file* f, int level) {
  // Lower lock levels still pass, so a transaction can start and gather changes before it is
  // refused. The inner file is not asked and keeps the lock it had.
  if (level == SQLITE_LOCK_EXCLUSIVE && LockFailingVfs::Get().failExclusiveLocks.load()) return SQLITE_BUSY;
  return Inner(f)->pMethods->xLock(Inner(f), level);
}
int Unlock(sqlite3_file* f, int level) { return Inner(f)->pMethods->xUnlock(Inner(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) {
  return Inner(f)->pMethods->xCheckReservedLock(Inner(f), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) { return Inner(f)->pMethods->xFileControl(Inner(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Inner(f)->pMethods->xSectorSize(Inner(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Inner(f)->pMethods->xDeviceCharacteristics(Inner(f)); }
int ShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return Inner(f)->pMethods->xShmMap(Inner(f), page, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Inner(f)->pMethods->xShmLock(Inner(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Inner(f)->pMethods->xShmBarrier(Inner(f)); }
int ShmUnmap(sqlite3_file* f, int deleteFlag) { return Inner(f)->pMethods->xShmUnmap(Inner(f), deleteFlag); }
int Fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return Inner(f)->pMethods->xFetch(Inner(f), offset, amount, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return Inner(f)->pMethods->xUnfetch(Inner(f), offset, page);
}

// Version 3 tells SQLite that the shared-memory and fetch methods are present. They forward
// without a check, so the inner file has to offer them too.
const sqlite3_io_methods kMethods = {
    3,        Close,           Read,    Write,   Truncate, Sync,
    FileSize, Lock,            Unlock,  CheckReservedLock, FileControl, SectorSize,
    DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier, ShmUnmap, Fetch, Unfetch,
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* wrapped = reinterpret_cast<WrappedFile*>(file);
  // The inner file starts right behind the wrapper, in the same block that SQLite allocates: at
  // byte 24 where pointers take 8 bytes.
  wrapped->inner = reinterpret_cast<sqlite3_file*>(wrapped + 1);
  wrapped->mainDatabase = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  const int result = inner->xOpen(inner, name, wrapped->inner, flags, outFlags);
  // SQLite calls xClose on a file whose pMethods is set, even after a failed open, so a failed
  // open leaves it null.
  wrapped->base.pMethods = result == SQLITE_OK && wrapped->inner->pMethods != nullptr ? &kMethods : nullptr;
  return result;
}

}  // namespace

LockFailingVfs& LockFailingVfs::Get() {
  static const bool registered = [] {
    inner = sqlite3_vfs_find(nullptr);
    static sqlite3_vfs vfs = *inner;
    vfs.zName = kName;
    // SQLite allocates this many bytes for a file, so it must cover the wrapper and the inner file
    // behind it.
    vfs.szOsFile = static_cast<int>(sizeof(WrappedFile)) + inner->szOsFile;
    vfs.xOpen = Open;
    vfs.pNext = nullptr;
    // The 0 keeps the default VFS as the default, so only connections that ask for kName come
    // through here. SQLite keeps the pointer, which is why vfs is static.
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  EXPECT_TRUE(registered);
  static LockFailingVfs instance;
  return instance;
}

}  // namespace Vell::Testing
