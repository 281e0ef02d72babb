// What the others who may write a folder could have removed themselves. In a folder that
// accounts other than this process's and root may write, anything may have been put by
// them, from anywhere they could take it: the account's own private folder among it.
// So the program removes there only what those accounts could have removed themselves
// (OthersOnTheWay says who they are and what they could remove), and leaves the rest
// where it stands. Their rights are the access model's (AccessModel.h), and count only
// where they are sure: what cannot be told or looked at counts as a right they lack.
//
// A removal by this rule (JudgeRemoval, then RemoveJudged) judges on the very descriptors
// it removes through: what was judged is what goes, whatever names are exchanged
// meanwhile.
//
// The write rule is the removal rule's other half. A folder reached by name from a folder
// that other accounts may write could have been put there by them, from anywhere they
// could take it (the account's private folder among it): the program writes into it (makes
// files or folders in it, writes, renames or removes there, changes permissions) only
// where every account that could have put it where it stands may write it themselves.
// Who could have put it there: those who may write and search the folder that holds it
// (in a sticky folder, its owner alone, besides the entry's own owner and those who may
// write the entry, who may write it anyway: a sticky bit keeps others from taking an
// entry out, and moving a folder into another asks for write on the folder itself), and
// those who could have written a record the run rests on (OthersOnTheWay::
// BegunBy), where they may; each as far as it cannot be told that they may not. Those
// who may write a folder further up could have put it there only by putting a folder on
// the way there, which is judged in its turn, so a folder that fails the rule fails it for
// everything below it as well. Whether they may write it is judged only where they surely
// may, as for a removal.
//
// Plain values and calls on open descriptors; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform/AccessModel.h"
#include "base/platform/Folder.h"

namespace Vell::Platform {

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
  // The write rule (above) on the folder of `entry` that stands in the folder of `folder`,
  // the last one the way went into: the accounts on the way that could have put it there
  // and may not write and search it themselves; none where it may be written.
  OtherAccounts CouldHavePutButMayNotWrite(const AccessRights& folder, const AccessRights& entry) const;
  // Whether any account other than this one and root may write a folder on the way.
  bool Any() const { return !writers_.empty(); }
  // Whether CouldRemove looks at the owner of an entry of `folder` (a sticky folder).
  bool AsksOwner(const AccessRights& folder) const;

 private:
  // The accounts that may write one folder (OthersWhoMay), and whether they may search
  // every folder from theirs down to the last one.
  struct Writers {
    OtherAccounts accounts;
    bool reach = false;
  };
  // Whether `writers` are sure to have the rights `bits` (1 search, 3 write and search)
  // in the folder of `folder`.
  static bool Allows(const Writers& writers, const AccessRights& folder, uint32_t bits);
  // Whether `writers` count `owner` among them.
  static bool Owns(const Writers& writers, uint32_t owner);

  std::vector<Writers> writers_;
};

// Why nothing may be written into a folder by the write rule (above): it, or a folder on
// the way to it, could have been put where it stands by accounts that may not write it.
struct WriteRefusal {
  std::string folder;  // the folder that fails the rule, as a path for messages
  uint32_t owner = 0;  // and its owner, group and mode
  uint32_t group = 0;
  uint32_t mode = 0;
  OtherAccounts who;   // who could have put it there and may not write it
  // Or the Win32 error for which it could not be told who could have put it there.
  uint32_t error = 0;
};

// Judges the open folder `folder` by the write rule from the file system's root down to
// it: each folder on the way reached from the one below it through its "..", which is no
// link, and judged on its descriptor, with the accounts of `above` counted on the way as
// in OthersOnTheWay::BegunBy. `madeHere` tells a folder this process made itself, which
// passes whoever could have put one at its name. `rights` receives the folder's own (for
// its entries' judgment); the refusal of the first folder from the root down that fails
// the rule, or that cannot be looked at, comes back, none where it may be written.
std::optional<WriteRefusal> JudgeWritesInto(int folder, const OthersOnTheWay& above,
                                            const std::function<bool(int folder)>& madeHere, AccessRights& rights);

// Whether the open folder is this process's own (its effective user's) and empty: what
// a folder it has just made is still. That alone never tells a folder it made (MakeFolderIn
// does): another empty folder of its own could have been renamed to the name.
bool OwnAndEmpty(int folder);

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
  // Why nothing may be written into the entry's folder by the write rule, judged on the
  // folders reached below `root` (the caller judges `root`); none where it may be.
  std::optional<WriteRefusal> refusal;
};

// Reaches the folder that holds `relative` (components separated by '/', one at least)
// below the open folder `root`, each folder on the way opened from the one above it
// (no link followed, no mount crossed) and judged on its descriptor, and judges the entry
// there: whether it could have been removed, with all it holds, by the accounts that may
// write the folders from `root` (included) down to it and by those of `above` (BegunBy),
// who count as writers of every one of them. True where no other account may write any
// of them. A folder more than `depthLimit` folders down counts as not removable by them.
// The folders below `root` down to the entry's are judged by the write rule on the way
// (JudgedEntry::refusal): with the accounts and the folders this process made of `writes`
// where given, else with `above` counted as there and no folder taken for its own.
struct WriteJudging {
  const OthersOnTheWay& above;
  const std::function<bool(int folder)>& madeHere;
};
JudgedEntry JudgeRemoval(int root, std::string_view relative, const OthersOnTheWay& above = OthersOnTheWay(),
                         uint32_t depthLimit = 128, const WriteJudging* writes = nullptr);

// Removes the entry `judged` found removable by the others, in the folder it holds: a
// file or link (a folder now at its name stays: `replaced`), or the empty folder judged
// (another one now at its name stays). Nothing is removed for an entry judged otherwise,
// nor from a folder the write rule refuses (error 5).
RemovalResult RemoveJudged(const JudgedEntry& judged);

// Renames the file `from` of the folder that holds the entry `judged` over that entry, a
// file found removable by the others, in that very folder, and flushes the folder: a file
// those accounts could have removed they could have replaced. A folder now at the name
// stays (the rename fails), and nothing is renamed for an entry judged otherwise, nor in a
// folder the write rule refuses (error 5).
uint32_t ReplaceJudged(const JudgedEntry& judged, std::string_view from);

}  // namespace Vell::Platform
