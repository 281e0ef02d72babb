/*
 * Puts a thin layer between SQLite and its default VFS that can refuse writes. Get registers the
 * layer once; SQLite then opens files through Open, which sets up a wrapper whose calls are passed
 * to the real file behind it. Write and Truncate ask Refusal first, which decides by the flags of
 * the shared FullDiskVfs, so a test can turn a fault on or off while a database is open.
 */
#include "tests/support/FullDiskVfs.h"

#include <sqlite3.h>

#include <cstdlib>

namespace Vell::Testing {

namespace {

sqlite3_vfs* inner = nullptr;

// SQLite handles this as a sqlite3_file, so base has to stay the first member for the casts to
// hold.
struct WrappedFile {
  sqlite3_file base;
  sqlite3_file* inner;
};

sqlite3_file* Inner(sqlite3_file* file) { return reinterpret_cast<WrappedFile*>(file)->inner; }

// Whether a write that leaves the file `end` bytes long is refused now.
int Refusal(sqlite3_file* f, sqlite3_int64 end) {
  FullDiskVfs& disk = FullDiskVfs::Get();
  if (disk.failing.load()) {
    ++disk.refused;
    return SQLITE_IOERR_WRITE;
  }
  if (!disk.full.load()) return SQLITE_OK;
  sqlite3_int64 size = 0;
  // In a file of 8192 bytes, a write of 4096 at offset 4096 ends at 8192 and passes; at offset
  // 8192 it would end at 12288 and is refused. If the size cannot be read, the write is refused
  // too.
  if (Inner(f)->pMethods->xFileSize(Inner(f), &size) != SQLITE_OK || end > size) {
    ++disk.refused;
    return SQLITE_FULL;
  }
  return SQLITE_OK;
}

int Close(sqlite3_file* f) { return Inner(f)->pMethods->xClose(Inner(f)); }
int Read(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
  return Inner(f)->pMethods->xRead(Inner(f), data, amount, offset);
}
int Write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  if (const int refused = Refusal(f, offset + amount); refused != SQLITE_OK) return refused;
  return Inner(f)->pMethods->xWrite(Inner(f), data, amount, offset);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (const int refused = Refusal(f, size); refused != SQLITE_OK) return refused;
  return Inner(f)->pMethods->xTruncate(Inner(f), size);
}
int Sync(sqlite3_file* f, int flags) { return Inner(f)->pMethods->xSync(Inner(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Inner(f)->pMethods->xFileSize(Inner(f), size); }
int Lock(sqlite3_file* f, int level) { return Inner(f)->pMethods->xLock(Inner(f), level); }
int Unlock(sqlite3_file* f, int level) { return Inner(f)->pMethods->xUnlock(Inner(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Inner(f)->pMethods->xCheckReservedLock(Inner(f), out); }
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

// Version 3 tells SQLite that the shared memory calls and Fetch and Unfetch are there as well.
const sqlite3_io_methods kMethods = {
    3,        Close,           Read,    Write,   Truncate, Sync,
    FileSize, Lock,            Unlock,  CheckReservedLock, FileControl, SectorSize,
    DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier, ShmUnmap, Fetch, Unfetch,
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* wrapped = reinterpret_cast<WrappedFile*>(file);
  // The real file lies right behind the wrapper, in the room that szOsFile asks SQLite for.
  wrapped->inner = reinterpret_cast<sqlite3_file*>(wrapped + 1);
  const int result = inner->xOpen(inner, name, wrapped->inner, flags, outFlags);
  // SQLite does not call xClose on a file left without methods.
  wrapped->base.pMethods = result == SQLITE_OK && wrapped->inner->pMethods != nullptr ? &kMethods : nullptr;
  return result;
}

}  // namespace

FullDiskVfs& FullDiskVfs::Get() {
  static FullDiskVfs instance;
  static const bool registered = [] {
    inner = sqlite3_vfs_find(nullptr);
    if (inner == nullptr) return false;
    // Starts as a copy, so deleting, access checks and the rest still run the default's functions.
    // It is static because SQLite keeps the pointer.
    static sqlite3_vfs vfs = *inner;
    vfs.zName = kName;
    vfs.szOsFile = static_cast<int>(sizeof(WrappedFile)) + inner->szOsFile;
    vfs.xOpen = Open;
    vfs.pNext = nullptr;
    // The 0 keeps it from becoming the default, so a database has to name it.
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  if (!registered) std::abort();
  return instance;
}

}  // namespace Vell::Testing
