// The access model: who may read, write and search a file or folder, judged from its
// owner, group, mode and access list as the kernel judges a process of an account, and
// what the program may count on where it cannot know which groups an account holds.
//
// The kernel's rule, for a process of an account other than root that holds some groups:
//   1. the file's owner has what its owner entry gives (the mode's owner bits);
//   2. else an account with a named entry has what that entry gives, bounded by the mask;
//   3. else, where the account holds the owning group or a group with a named entry, it
//      has the asked rights where one of those entries, bounded by the mask, gives them
//      all, and none where none does;
//   4. else it has what the others' entry gives (the mode's other bits).
// A file without an access list has the mode's owner, group and other bits, and no mask;
// so has one whose mode gives its group class nothing (the kernel reads no list then).
// Root may read, write and search any folder.
//
// The model keeps to that rule, and widens it only where it cannot know, toward caution:
//   - an owner may give itself any right (it may change the mode): it counts as having
//     every one;
//   - an account holds the groups the account database gives it (AccountDatabase.h):
//     its primary group and those that list it. Where they cannot be told, it surely has
//     only what it would have whatever groups it held, and may have what any could give;
//   - the members of a group may be any accounts (AccountDatabase.h says which groups
//     hold nobody but this account and root): they surely have only what every member
//     would have, whoever it is, and may have what any could.
// "Surely has" bounds what the program does in others' stead (it removes only what they
// could have removed); "may have" what it fears they did (put a folder where it stands).
//
// Plain values and calls on open descriptors; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/platform/Folder.h"

namespace Vell::Platform {

// The rights asked for, as a class's bits of a mode.
inline constexpr uint32_t kReadRight = 4;
inline constexpr uint32_t kWriteRight = 2;
inline constexpr uint32_t kSearchRight = 1;  // enter a folder
inline constexpr uint32_t kWriteAndSearch = 3;  // add, remove and rename a folder's entries

// Who may read, write and search a file or folder: its owner, group and mode, and its
// access list where it has one.
struct AccessRights {
  // One named entry of an access list: an account or a group, and its bits (4 read,
  // 2 write, 1 search), before the mask.
  struct Named {
    uint32_t id = 0;
    uint32_t bits = 0;
  };

  uint32_t mode = 0;  // st_mode: type and permission bits
  uint32_t owner = 0;
  uint32_t group = 0;
  // The bits of the owner's entry, of the owning group's, of the mask (7 without an
  // access list) and of others; without an access list the mode's.
  uint32_t ownerBits = 0;
  uint32_t groupBits = 0;
  uint32_t mask = 7;
  uint32_t otherBits = 0;
  std::vector<Named> users;   // named accounts
  std::vector<Named> groups;  // named groups

  bool IsSticky() const { return (mode & 01000) != 0; }
  bool IsRegularFile() const { return (mode & 0170000) == 0100000; }
  bool IsFolder() const { return (mode & 0170000) == 0040000; }
};

// The rights of what the open descriptor holds (a folder held to reach entries from
// included): its attributes and its access list as the file system keeps it. A file
// system that keeps no access lists gives the mode's. 0 or the Win32 error; an access
// list that cannot be read or understood fails the call.
uint32_t ReadAccessRights(int descriptor, AccessRights& rights);
// The same for the entry `name` of the open folder `folder`, a link not followed (its own
// rights, which no access check asks).
uint32_t ReadAccessRightsIn(int folder, const std::string& name, AccessRights& rights);
// The rights a file of `attributes` has by its mode alone, without an access list.
AccessRights RightsOfMode(const FileAttributes& attributes);
// The same for the file `path` names once the system has followed every link in it: for a
// question about a folder the caller trusts by its path, never for a judgment.
uint32_t ReadResolvedAccessRights(const std::string& path, AccessRights& rights);

// The kernel's rule (1 to 4 above) for a process of `account`, not root, that holds
// `groups`: whether it has every right of `bits`.
bool KernelGrants(uint32_t account, const std::vector<uint32_t>& groups, const AccessRights& rights, uint32_t bits);

// Whether `account` is one other than this process's effective user and root.
bool IsAnotherAccount(uint32_t account);

// The model: whether the account `account` surely has, or may have, every right of `bits`.
bool AccountHas(uint32_t account, const AccessRights& rights, uint32_t bits);
bool AccountMayHave(uint32_t account, const AccessRights& rights, uint32_t bits);
// Whether every member of the group `group`, whoever it is, surely has them.
bool GroupHas(uint32_t group, const AccessRights& rights, uint32_t bits);
// Whether every account surely has them.
bool EveryAccountHas(const AccessRights& rights, uint32_t bits);
// Whether some account other than this one and root may have them.
bool AnotherMayHave(const AccessRights& rights, uint32_t bits);
// Whether a process that holds the group `group` alone, and is neither the owner nor
// named, has every right of `bits` (rule 3, or 4 where no entry of the group class is
// that group's).
bool GroupMembersGet(uint32_t group, const AccessRights& rights, uint32_t bits);

// Accounts other than this process's and root: some by number, the members of some
// groups, or every account.
struct OtherAccounts {
  std::vector<uint32_t> users;
  std::vector<uint32_t> groups;
  bool everyone = false;

  bool Any() const { return everyone || !users.empty() || !groups.empty(); }
};

// The accounts other than this one and root that may have `bits` in a file of `rights`:
// its owner (who may give itself any), the named accounts whose entries give them, the
// owning group and the named groups whose entries give them where others may hold them,
// and everyone where the others' entry gives them.
OtherAccounts OthersWhoMay(const AccessRights& rights, uint32_t bits);

}  // namespace Vell::Platform
