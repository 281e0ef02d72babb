// DatabaseFileGuard: how a patch database reaches its files in a folder that others may
// write. Only the regular file at the database's name is opened: a link there is refused
// without being followed, and a pipe, a device or a socket without being waited on. What
// SQLite keeps beside the file (its journal, a write-ahead log and its index: "-journal",
// "-wal", "-shm") is played into the database, so it is used only when it is this
// account's own regular file with one link that neither group nor others may write:
// anything else at those names is moved aside ("<name>.stale-" and six letters or digits)
// with a warning before the database is read, and one put there after that is refused as
// SQLite opens it. To that end the first open replaces, for the whole process, the file
// calls of SQLite's unix VFS (base/platform/DatabaseFileCalls.h), which also reach a name
// in an open folder ("/proc/self/fd/<n>/<name>") through the folder's descriptor.
//
// Used by PatchDatabase alone; any thread.
#pragma once

#include <optional>
#include <string>

#include "base/MaybeType.h"
#include "patching/formats/PatchDatabase.h"
#include "patching/progress/PatchLogger.h"

struct sqlite3;

namespace Vell::DatabaseFileGuard {

// The name of a private in-memory database, which has no files.
inline constexpr char kInMemoryName[] = ":memory:";

// The name to hand SQLite for `fileName`: a relative name that begins with "file:" keeps
// a "./" in front, so that it is never read as a URI.
std::string SqliteFileName(const std::string& fileName);
// The VFS to open `options`' databases with: the one they name, else SQLite's default
// one that keeps a name in an open folder as it is (registered by the first call).
const char* VfsFor(const PatchDatabase::Options& options);

// Replaces SQLite's file calls once for the process; fails, and nothing may be opened,
// when SQLite does not take them.
MaybeType<Failure, void> GuardSqliteOpens();

// The failure of an open that SQLite refused with `result`, saying what stands at
// `fileName` when it is no regular file (a link, a folder, a pipe, a device or a socket).
Failure OpenFailure(sqlite3* connection, int result, const std::string& fileName);
// Whether another connection holds the database at `fileName` (it cannot be locked).
bool HeldByAnotherConnection(const PatchDatabase::Options& options, const std::string& fileName);

// Moves whatever stands beside `fileName` at the names SQLite uses and is not this
// account's own file out of the way, logging each move as a warning; a name that cannot
// be cleared fails, naming it.
MaybeType<Failure, void> MoveStrangersAside(const std::string& fileName, const PatchLogger& logger);
// The failure for a file put beside `fileName` since MoveStrangersAside looked that is
// not this account's own, naming it; none when there is none.
std::optional<Failure> StrangerBeside(const std::string& fileName);
// Whether a journal stands beside `fileName`.
bool JournalExists(const PatchDatabase::Options& options, const std::string& fileName);

// The mark a run keeps beside the database "<fileName>.unsynced" while what it wrote, to
// the database or to the install it describes, may not all be on the disk: made before
// the run writes anything, flushed to the disk, and removed once everything is. Finding
// one means that a run was cut short (a crash, a kill, a power cut) before that.
inline constexpr char kMarkSuffix[] = ".unsynced";
// Whether anything stands at the mark's name beside `fileName` (a link not followed).
bool MarkExists(const std::string& fileName);
// Makes the mark beside `fileName` (Platform::MakeMarkIn): true when something stood at
// its name before, whatever it was (what was not this account's own file is moved aside,
// with a warning through `logger`); `identity` receives the mark's. A failure names the
// mark.
MaybeType<Failure, bool> MakeMark(const std::string& fileName, const PatchLogger& logger,
                                  Platform::FileIdentity& identity);
// Removes the mark of `identity` beside `fileName`, when it is still that file.
MaybeType<Failure, void> RemoveMark(const std::string& fileName, const Platform::FileIdentity& identity);

}  // namespace Vell::DatabaseFileGuard
