// What the others who may write a folder could have removed themselves. In a folder that
// accounts other than this process's and root may write, anything may have been put by
// them, from anywhere they could take it: the account's own private folder among it.
// So the program removes there only what those accounts could have removed themselves
// (OthersOnTheWay says who they are and what they could remove), and leaves the rest
// where it stands. Their rights count only where they are sure: what cannot be told or
// looked at counts as a right they lack.
//
// A removal by this rule (JudgeRemoval, then RemoveJudged) judges on the very descriptors
// it removes through: what was judged is what goes, whatever names are exchanged
// meanwhile.
//
// Plain values and calls on open descriptors; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform/Folder.h"

namespace Vell::Platform {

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
  // The bits of the owning group's entry, of the mask (7 without an access list) and of
  // others; without an access list the mode's.
  uint32_t groupBits = 0;
  uint32_t mask = 7;
  uint32_t otherBits = 0;
  std::vector<Named> users;   // named accounts
  std::vector<Named> groups;  // named groups

  bool IsSticky() const { return (mode & 01000) != 0; }
};

// The rights of what the open descriptor holds (a folder held to reach entries from
// included): its attributes and its access list as the file system keeps it. A file
// system that keeps no access lists gives the mode's. 0 or the Win32 error; an access
// list that cannot be read or understood fails the call.
uint32_t ReadAccessRights(int descriptor, AccessRights& rights);
// The rights a file of `attributes` has by its mode alone, without an access list.
AccessRights RightsOfMode(const FileAttributes& attributes);
// The same for the file `path` names once the system has followed every link in it: for a
// question about a folder the caller trusts by its path, never for a judgment.
uint32_t ReadResolvedAccessRights(const std::string& path, AccessRights& rights);

// The accounts that may write each folder on a way down from a root, and whether they
// can still search every folder from theirs to the one reached. The way starts empty
// (above the root) and goes into one folder at a time.
//
// Who may write a folder, besides this account and root: the folder's owner when that is
// another account, and, as its rights say (AccessRights: its mode, or its access list read
// as it is), the named accounts that may write it, the members of its group and of each
// named group that may, and everyone where others may. Those accounts could have removed
// an entry of a folder on the way down from where they may write when they may search
// every folder from there down to it, write and search the folder that holds it, and,
// where that folder is sticky, own the entry or the folder; and, for a folder, everything
// in it by the same rule.
class OthersOnTheWay {
 public:
  // The way begun, above any root, by the accounts other than this one and root that may
  // write the file of `written` (read from its descriptor), taken to reach every folder
  // below: what a record in that file proves, it proves no further than those accounts
  // could act.
  static OthersOnTheWay BegunBy(const AccessRights& written);

  // The way one folder further down, into the folder of `rights`.
  OthersOnTheWay Into(const AccessRights& rights) const;
  // Whether every account on the way could have removed the entry of `entry` from the
  // folder of `folder`, the last one the way went into (its contents, for a folder, not
  // counted).
  bool CouldRemove(const AccessRights& folder, const FileAttributes& entry) const;
  // Whether any account other than this one and root may write a folder on the way.
  bool Any() const { return !writers_.empty(); }
  // Whether CouldRemove looks at the owner of an entry of `folder` (a sticky folder).
  bool AsksOwner(const AccessRights& folder) const;

 private:
  // The accounts that may write one folder.
  struct Writers {
    std::vector<uint32_t> users;   // other accounts: the owner, named accounts
    std::vector<uint32_t> groups;  // the groups whose members may
    bool everyone = false;
    bool reach = false;  // they may search every folder from theirs down to the last one
  };
  static Writers WritersOf(const AccessRights& rights);
  // Whether `writers` are sure to have the rights `bits` (1 search, 3 write and search)
  // in the folder of `folder`.
  static bool Allows(const Writers& writers, const AccessRights& folder, uint32_t bits);
  // Whether `writers` count `owner` among them.
  static bool Owns(const Writers& writers, uint32_t owner);

  std::vector<Writers> writers_;
};

// Whether every account on `way` could have removed the entry `name` of the open folder
// `folder` (of `rights`, the last one `way` went into), of `entry`, with all it holds, a
// folder's contents judged through the folder opened for them; what cannot be looked at,
// and a folder more than `depthLimit` folders further down, counts as not removable by
// them.
bool CouldRemoveWithAll(const OthersOnTheWay& way, int folder, const AccessRights& rights, const std::string& name,
                        const FileAttributes& entry, uint32_t depthLimit = 128);

// An entry below a held folder as a removal by the rule found it: the folder that holds
// it, reached once and held, and the verdict on it.
struct JudgedEntry {
  OwnedFolder folder;  // the folder that holds the entry
  std::string name;
  // 0, or why the entry's folder or the entry could not be reached or looked at (2 or 3:
  // nothing is there); `othersCould` is false then.
  uint32_t error = 0;
  bool othersCould = false;  // every account on the way could have removed it, with all it holds
  bool isFolder = false;
  FileIdentity identity;  // a folder's, as it was judged
};

// Reaches the folder that holds `relative` (components separated by '/', one at least)
// below the open folder `root`, each folder on the way opened from the one above it
// (no link followed, no mount crossed) and judged on its descriptor, and judges the entry
// there: whether it could have been removed, with all it holds, by the accounts that may
// write the folders from `root` (included) down to it and by those of `above` (BegunBy),
// who count as writers of every one of them. True where no other account may write any
// of them. A folder more than `depthLimit` folders down counts as not removable by them.
JudgedEntry JudgeRemoval(int root, std::string_view relative, const OthersOnTheWay& above = OthersOnTheWay(),
                         uint32_t depthLimit = 128);

// Removes the entry `judged` found removable by the others, in the folder it holds: a
// file or link (a folder now at its name stays: `replaced`), or the empty folder judged
// (another one now at its name stays). Nothing is removed for an entry judged otherwise
// (error 5).
RemovalResult RemoveJudged(const JudgedEntry& judged);

// Renames the file `from` of the folder that holds the entry `judged` over that entry, a
// file found removable by the others, in that very folder, and flushes the folder: a file
// those accounts could have removed they could have replaced. A folder now at the name
// stays (the rename fails), and nothing is renamed for an entry judged otherwise (error 5).
uint32_t ReplaceJudged(const JudgedEntry& judged, std::string_view from);

// Whether what stands at `relative` below `root` could have been removed by the others,
// as JudgeRemoval finds it; true when nothing is there, false when it cannot be looked at.
bool OthersCouldRemove(int root, std::string_view relative, const OthersOnTheWay& above = OthersOnTheWay(),
                       uint32_t depthLimit = 128);

}  // namespace Vell::Platform
