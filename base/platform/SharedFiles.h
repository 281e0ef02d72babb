// The files a program keeps beside a shared install (its patch database with the files
// beside it, its seal, its level, its copy of the manifest), in a folder the members of a
// group may write: any member may have written them, and the next one must be able to
// write or replace them. So they are left writable by that group, never by others, and
// what they record is trusted no further than the accounts who could have written them
// could act themselves.
//
// Who could have written a file: its owner, and the accounts and groups its mode or access
// list lets write it (AccessModel.h). A folder is the group's when its group may write and
// search it (with an access list, by the group's own entry under the mask) and others may
// not. Calls on open descriptors; any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/platform/Folder.h"
#include "base/platform/AccessModel.h"
#include "base/platform/RemovableByOthers.h"

namespace Vell::Platform {

// The group whose members may write and search the open folder `folder`; none where its
// group may not, where everyone may write it, or where it cannot be told.
std::optional<uint32_t> GroupThatMayWrite(int folder);

// Leaves the open file `file`, this account's own regular file with one name that lies in
// the open folder `folder`, so that the group that may write the folder can write it too:
// it is given to that group and the group may read and write it; others never may write
// it. Where the folder is not a group's, or the file is not such a file, it stays as it is.
void ShareWithFolderGroup(int folder, int file);

// Whether nobody but the accounts that could have written the database file of rights
// `database` (AccessModel.h: its owner, and the accounts and groups its entries let write
// it; never everyone), this account and root could have written the file of `file` and
// `rights`, a regular file with one name found in the open folder `folder` beside the
// database: every other account and group that may write it, by its mode or its access
// list as it is, may write the database too, and others may not. Another account's file
// counts as written by one of the database's writers where only those, this account and
// root may add anything to the folder: only as one of them could it have put its file there.
bool WrittenOnlyByWritersOf(const FileAttributes& file, const AccessRights& rights, const AccessRights& database,
                            int folder);
// The attributes that rule reads, of `info`.
FileAttributes AttributesOfStat(const struct stat& info);
// Whether nobody but root and this process's effective user can have written a file of
// `file`: a regular file with one name, owned by one of them, that neither its group nor
// others may write (WrittenOnlyBy.h).
bool WrittenOnlyByThisAccount(const FileAttributes& file);
// A regular file of this account's alone, as a file only it could have written shows.
FileAttributes ThisAccountsOwnFile();

// Whether the accounts other than this one and root that could have written a file of
// `written` (Platform::OthersOnTheWay::BegunBy) may add and remove entries in the open
// folder `folder`, its access list read as it is: true when there are none; false where
// the folder's rights cannot be read.
bool MayWriteFolder(const AccessRights& written, int folder);

// Why this process may not change the entry `name` of the open folder `folder` as a run
// must: write it in place (`inPlace`, the file itself where one stands there), or make,
// replace or remove it by name (its folder; in a sticky folder only the entry's owner or
// the folder's may). The kernel is asked, as this process, with its groups and access
// lists.
enum class ChangeRefused {
  kNone,
  kFile,    // the file may not be written
  kFolder,  // the folder may not be written
  kSticky,  // the folder is sticky, and neither the entry nor the folder is this account's
};
struct ChangeCheck {
  ChangeRefused refused = ChangeRefused::kNone;
  FileAttributes attributes;  // of what refuses: the file or the folder
};
ChangeCheck MayChangeIn(int folder, const std::string& name, bool inPlace);

// Whether this process is in the group `group` (its own or a supplementary one).
bool InGroup(uint32_t group);
// The name of the account `account`, or "account <number>" where it has none.
std::string AccountName(uint32_t account);
// The name of the group `group`, or "group <number>" where it has none.
std::string GroupName(uint32_t group);

}  // namespace Vell::Platform
