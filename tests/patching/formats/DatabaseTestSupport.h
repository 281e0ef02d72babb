// Helpers of the patch database's tests: the sqlite3 shell as the outside reader and
// writer of database files, and a VFS that makes SQLite's locking or writing fail on
// request.
#pragma once

#include <atomic>
#include <string>

namespace Vell::Testing {

// Runs the sqlite3 shell on `database` with the given SQL or dot-commands and returns
// what it printed, without the last line feed. The test fails when the shell does.
std::string Shell(const std::string& database, const std::string& sql);

// A VFS named kName over SQLite's default one. While `failExclusiveLocks` is set, every
// request for an exclusive lock answers SQLITE_BUSY, which makes a COMMIT fail with the
// transaction still open; while `failWrites` is set, every write to a file of a database
// opened through it (itself or its journal) fails as on a failing disk
// (SQLITE_IOERR_WRITE). It also counts the writes to main database files, all of them and
// those that no flush (xSync of that file) has followed yet. Registered on first use;
// shared by the whole test program.
class LockFailingVfs {
 public:
  static constexpr const char kName[] = "vell-lock-failing";
  static LockFailingVfs& Get();

  std::atomic<bool> failExclusiveLocks{false};
  std::atomic<bool> failWrites{false};
  std::atomic<int> writes{0};
  std::atomic<int> unflushedWrites{0};
};

}  // namespace Vell::Testing
