// DatabaseFileGuard: how a patch database reaches its files in a folder that others may
// write. Only the regular file at the database's name is opened: a link there is refused
// without being followed, and a pipe, a device or a socket without being waited on. What
// SQLite keeps beside the file (its journal, a write-ahead log and its index: "-journal",
// "-wal", "-shm") is played into the database, so it is used only when it is a regular file
// with one link that nobody but the accounts that could have written the database, this
// account and root could have written (Platform::AcceptedBesideDatabase; without a
// database to judge by, this account's own that neither group nor others may write):
// anything else at those names is moved aside ("<name>.stale-" and six letters or digits)
// with a warning before the database is read, and one put there after that is refused as
// SQLite opens it. To that end the first open replaces, for the whole process, the file
// calls of SQLite's unix VFS (base/platform/DatabaseFileCalls.h), which reach the name in
// its open folder through the folder's descriptor.
//
// A database file is the entry `name` of an open folder `folder` that the database holds
// (Platform::kNoFile for the in-memory database, named kInMemoryName), and `shown`, the
// path the user knows it by, which messages name. Used by PatchDatabase alone; any thread.
#pragma once

#include <optional>
#include <string>

#include "base/MaybeType.h"
#include "base/platform/AccessModel.h"
#include "base/platform/Folder.h"
#include "patching/formats/PatchDatabase.h"
#include "patching/progress/PatchLogger.h"

struct sqlite3;

namespace Vell::DatabaseFileGuard {

// The name of a private in-memory database, which has no files.
inline constexpr char kInMemoryName[] = ":memory:";

// The name to hand SQLite for the entry `name` of the open folder `folder`: a path through
// the open folder (Platform::PathOfOpenFolder), which the file calls reach relative to its
// descriptor; kInMemoryName for no folder.
std::string SqliteFileName(int folder, const std::string& name);
// The VFS to open `options`' databases with: the one they name, else SQLite's default
// one that keeps a name in an open folder as it is (registered by the first call).
const char* VfsFor(const PatchDatabase::Options& options);

// Replaces SQLite's file calls once for the process; fails, and nothing may be opened,
// when SQLite does not take them.
MaybeType<Failure, void> GuardSqliteOpens();

// The failure of an open that SQLite refused with `result`, saying what stands at the
// database's name when it is no regular file (a link, a folder, a pipe, a device or a
// socket).
Failure OpenFailure(sqlite3* connection, int result, int folder, const std::string& name);
// Whether another connection holds the database (it cannot be locked).
bool HeldByAnotherConnection(const PatchDatabase::Options& options, int folder, const std::string& name);

// Moves whatever stands beside the database at the names SQLite uses and is not accepted
// there (`database`: the rights of the database's file as found, or null) out of the way,
// logging each move as a warning; a name that cannot be cleared fails, naming it.
MaybeType<Failure, void> MoveStrangersAside(int folder, const std::string& name, const std::string& shown,
                                            const Platform::AccessRights* database, const PatchLogger& logger);
// The failure for a file put beside the database since MoveStrangersAside looked that is
// not accepted there, naming it; none when there is none.
std::optional<Failure> StrangerBeside(int folder, const std::string& name, const std::string& shown,
                                      const Platform::AccessRights* database);
// Whether a journal that holds something stands beside the database: one SQLite would
// play back into it. A journal whose header was cleared (as a commit leaves it while the
// file is held), or that is empty, holds nothing; one that cannot be read is taken to hold
// something.
bool JournalExists(int folder, const std::string& name);

// The mark a run keeps beside the database "<fileName>.unsynced" while what it wrote, to
// the database or to the install it describes, may not all be on the disk: made before
// the run writes anything, flushed to the disk, and removed once everything is. Finding
// one means that a run was cut short (a crash, a kill, a power cut) before that.
inline constexpr char kMarkSuffix[] = ".unsynced";
// Whether anything stands at the mark's name beside the database (a link not followed).
bool MarkExists(int folder, const std::string& name);
// Makes the mark beside the database (Platform::MakeMarkIn, `database` as there): true when
// something stood at its name before, whatever it was (what was not accepted there is
// moved aside, with a warning through `logger`); `identity` receives the mark's. A failure
// names the mark.
MaybeType<Failure, bool> MakeMark(int folder, const std::string& name, const std::string& shown,
                                  const Platform::AccessRights* database, const PatchLogger& logger,
                                  Platform::FileIdentity& identity);
// Removes the mark of `identity` beside the database, when it is still that file.
MaybeType<Failure, void> RemoveMark(int folder, const std::string& name, const std::string& shown,
                                    const Platform::FileIdentity& identity);

}  // namespace Vell::DatabaseFileGuard
