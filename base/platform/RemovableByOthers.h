// What the others who may write a folder could have removed themselves. In a folder that
// accounts other than this process's and root may write, anything may have been put by
// them, from anywhere they could take it: the account's own private folder among it.
// So the program removes there only what those accounts could have removed themselves,
// and leaves the rest where it stands.
//
// Who may write a folder, besides this account and root: the folder's owner when that is
// another account, the members of its group when its group may write it, and everyone
// when others may (with an access list, the group bits are its mask, which bounds every
// named entry). Those accounts could have removed an entry of a folder on the way down
// from where they may write when they may search every folder from there down to it,
// write and search the folder that holds it, and, where that folder is sticky, own the
// entry or the folder; and, for a folder, everything in it by the same rule. Rights of a
// group are counted only for the group whose members are those accounts, and an owner
// only where that owner is one of them: what cannot be told for them counts as a right
// they lack.
//
// Plain values and calls on open descriptors; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform/Folder.h"

namespace Vell::Platform {

// The accounts that may write each folder on a way down from a root, and whether they
// can still search every folder from theirs to the one reached. The way starts empty
// (above the root) and goes into one folder at a time.
class OthersOnTheWay {
 public:
  // The way begun, above any root, by the accounts other than this one and root that may
  // write a file of `written` (its owner when that is another account, its group where the
  // group may write it, everyone where others may), taken to reach every folder below: what
  // a record in that file proves, it proves no further than those accounts could act.
  static OthersOnTheWay BegunBy(const FileAttributes& written);

  // The way one folder further down, into the folder of `attributes`.
  OthersOnTheWay Into(const FileAttributes& attributes) const;
  // Whether every account on the way could have removed the entry of `entry` from the
  // folder of `folder`, the last one the way went into (its contents, for a folder, not
  // counted).
  bool CouldRemove(const FileAttributes& folder, const FileAttributes& entry) const;
  // Whether any account other than this one and root may write a folder on the way.
  bool Any() const { return !writers_.empty(); }
  // Whether CouldRemove looks at the owner of an entry of `folder` (a sticky folder).
  bool AsksOwner(const FileAttributes& folder) const;

 private:
  struct Writers {
    std::optional<uint32_t> owner;  // another account that owns the folder
    std::optional<uint32_t> group;  // the folder's group, which may write it
    bool everyone = false;
    bool reach = false;  // they may search every folder from theirs down to the last one
  };
  // Whether `writers` have the rights `bits` (those of one class: 1 search, 3 write and
  // search) on the folder of `folder`.
  static bool Allows(const Writers& writers, const FileAttributes& folder, uint32_t bits);
  // Whether `writers` count `owner` among them.
  static bool Owns(const Writers& writers, uint32_t owner);

  std::vector<Writers> writers_;
};

// Whether every account on `way` could have removed the entry `name` of the open folder
// `folder` (of `attributes`, the last one `way` went into), of `entry`, with all it holds;
// what cannot be looked at, and a folder more than `depthLimit` folders further down,
// counts as not removable by them.
bool CouldRemoveWithAll(const OthersOnTheWay& way, int folder, const FileAttributes& attributes,
                        const std::string& name, const FileAttributes& entry, uint32_t depthLimit = 128);

// Whether what stands at `relative` (components separated by '/', one at least) below the
// open folder `root` could have been removed, with all it holds, by the accounts that may
// write the folders from `root` (included) down to it, as the header describes; true when
// nothing is there or no other account may write any of them. The accounts of `above`
// (BegunBy) count as writers of every folder on the way too. Folders are reached from
// `root` without following a link; what cannot be looked at, and a folder more than
// `depthLimit` folders down, counts as not removable by them.
bool OthersCouldRemove(int root, std::string_view relative, const OthersOnTheWay& above = OthersOnTheWay(),
                       uint32_t depthLimit = 128);

}  // namespace Vell::Platform
