// FullDiskVfs: a patch database whose disk is full, for the tests of what a run that
// meets a full disk leaves: a SQLite VFS over SQLite's default one, which the database's
// options name (PatchDatabase::Options::vfsName).
//
// While `full` is set, a write that would make a file of a database opened through it (the
// database itself or its journal) longer than it is, and a truncation that would, fails
// with SQLITE_FULL, as a disk without a free block answers; what a file already holds may
// be written over, as such a disk lets it. While `failing` is set, every write and
// truncation fails as on a disk that fails (SQLITE_IOERR_WRITE). `refused` counts the
// writes either refused. Registered on first use; shared by the whole test program, whose
// tests reset it.
#pragma once

#include <atomic>

namespace Vell::Testing {

class FullDiskVfs {
 public:
  static constexpr const char kName[] = "vell-full-disk";
  static FullDiskVfs& Get();

  void Reset() {
    full = false;
    failing = false;
    refused = 0;
  }

  std::atomic<bool> full{false};
  std::atomic<bool> failing{false};
  std::atomic<int> refused{0};
};

}  // namespace Vell::Testing
