// How the others' rights are judged (see base/platform/RemovableByOthers.h): by the
// access model (AccessModel.h), only where they are sure to have them.
//
// A removal reaches the entry's folder once from a held folder, each folder on the way
// opened without following a link and held, judges on those very descriptors, and
// removes through the one that holds the entry.

#include "base/platform/RemovableByOthers.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/platform/ErrnoMapping.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FolderAt.h"

namespace Vell::Platform {

namespace {

bool Gone(uint32_t error) { return error == Win32Error::FileNotFound || error == Win32Error::PathNotFound; }

bool Has(uint32_t granted, uint32_t bits) { return (granted & bits) == bits; }

bool RemovableFolder(int opened, const FileAttributes& attributes, const AccessRights& holder,
                     const OthersOnTheWay& way, uint32_t depth, uint32_t depthLimit);

// Whether the entry `name` of the open folder `folder` (of `rights`), of `entry`, could
// have been removed, with all it holds, by everyone on `way`, the way into `folder`.
bool Removable(int folder, const AccessRights& rights, const OthersOnTheWay& way, const std::string& name,
               const FileAttributes& entry, uint32_t depth, uint32_t depthLimit) {
  if (!entry.isDirectory) return way.CouldRemove(rights, entry);
  const OpenedFolder opened = OpenFolderIn(folder, name);
  if (opened.error != 0) return Gone(opened.error);
  FileAttributes attributes;
  return GetAttributesOfOpen(opened.folder.Get(), attributes) == 0 &&
         RemovableFolder(opened.folder.Get(), attributes, rights, way, depth, depthLimit);
}

// Whether everyone on `way` could have removed the folder open as `opened` (of
// `attributes`) from the folder that holds it (of `holder`), with all it holds: the folder
// judged, and its contents listed, through that very descriptor.
bool RemovableFolder(int opened, const FileAttributes& attributes, const AccessRights& holder,
                     const OthersOnTheWay& way, uint32_t depth, uint32_t depthLimit) {
  if (depth > depthLimit || !attributes.isDirectory || !way.CouldRemove(holder, attributes)) return false;
  AccessRights inner;
  std::vector<FolderEntry> entries;
  if (ReadAccessRights(opened, inner) != 0 || ListIn(opened, entries) != 0) return false;
  const OthersOnTheWay into = way.Into(inner);
  for (const FolderEntry& held : entries) {
    if (!Removable(opened, inner, into, held.name, held.attributes, depth + 1, depthLimit)) return false;
  }
  return true;
}

}  // namespace

bool OthersOnTheWay::Allows(const Writers& writers, const AccessRights& folder, uint32_t bits) {
  // Everyone counts its owner among them, and any account with a named entry.
  if (Owns(writers, folder.owner)) return true;
  for (uint32_t user : writers.accounts.users) {
    if (AccountHas(user, folder, bits)) return true;
  }
  for (uint32_t group : writers.accounts.groups) {
    if (GroupHas(group, folder, bits)) return true;
  }
  if (!writers.accounts.everyone) return false;
  for (const AccessRights::Named& named : folder.users) {
    if (IsAnotherAccount(named.id) && Has(named.bits & folder.mask, bits)) return true;
  }
  // Some account is in none of the folder's groups and has no entry of its own.
  return Has(folder.otherBits, bits);
}

bool OthersOnTheWay::Owns(const Writers& writers, uint32_t owner) {
  return IsAnotherAccount(owner) &&
         (writers.accounts.everyone || std::find(writers.accounts.users.begin(), writers.accounts.users.end(), owner) != writers.accounts.users.end());
}

OthersOnTheWay OthersOnTheWay::BegunBy(const AccessRights& written) {
  OthersOnTheWay way;
  Writers writers{OthersWhoMay(written, kWriteRight), true};
  if (writers.accounts.Any()) way.writers_.push_back(std::move(writers));
  return way;
}

OthersOnTheWay OthersOnTheWay::Into(const AccessRights& rights) const {
  OthersOnTheWay way;
  way.writers_ = writers_;
  for (Writers& writers : way.writers_) writers.reach = writers.reach && Allows(writers, rights, kSearchRight);
  Writers own{OthersWhoMay(rights, kWriteRight)};
  if (own.accounts.Any()) {
    own.reach = Allows(own, rights, kSearchRight);
    way.writers_.push_back(std::move(own));
  }
  return way;
}

bool OthersOnTheWay::AsksOwner(const AccessRights& folder) const { return Any() && folder.IsSticky(); }

bool OthersOnTheWay::CouldRemove(const AccessRights& folder, const FileAttributes& entry) const {
  for (const Writers& writers : writers_) {
    if (!writers.reach || !Allows(writers, folder, kWriteAndSearch)) return false;
    if (folder.IsSticky() && !Owns(writers, entry.owner) && !Owns(writers, folder.owner)) return false;
  }
  return true;
}

OtherAccounts OthersOnTheWay::CouldHavePutButMayNotWrite(const AccessRights& folder, const AccessRights& entry) const {
  OtherAccounts refused;
  const auto Add = [](std::vector<uint32_t>& ids, uint32_t id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  if (folder.IsSticky()) {
    // Those who may write it could have renamed it in from elsewhere (moving a folder into
    // another asks for write on the folder itself, not only on the two that hold it), and
    // may write it; of the others, nobody but the entry's owner, who may write it anyway,
    // and the folder's could have renamed it into the folder or within it.
    const uint32_t owner = folder.owner;
    const bool onTheWay = std::any_of(writers_.begin(), writers_.end(), [&](const Writers& writers) {
      return writers.accounts.everyone || !writers.accounts.groups.empty() ||
             std::find(writers.accounts.users.begin(), writers.accounts.users.end(), owner) != writers.accounts.users.end();
    });
    if (onTheWay && IsAnotherAccount(owner) && !AccountHas(owner, entry, kWriteAndSearch)) Add(refused.users, owner);
    return refused;
  }
  // Whoever of a group, or of all accounts, may write the folder could be any of them.
  const bool another = AnotherMayHave(folder, kWriteAndSearch);
  for (const Writers& writers : writers_) {
    for (uint32_t user : writers.accounts.users) {
      if (AccountMayHave(user, folder, kWriteAndSearch) && !AccountHas(user, entry, kWriteAndSearch)) {
        Add(refused.users, user);
      }
    }
    for (uint32_t group : writers.accounts.groups) {
      if (another && !GroupHas(group, entry, kWriteAndSearch)) Add(refused.groups, group);
    }
    if (writers.accounts.everyone && another && !EveryAccountHas(entry, kWriteAndSearch)) refused.everyone = true;
  }
  return refused;
}

namespace {

// The refusal of the write rule for the open folder of `rights`.
WriteRefusal RefusalOf(int folder, const AccessRights& rights, OtherAccounts who) {
  WriteRefusal refusal;
  refusal.folder = ShownPathOf(folder);
  refusal.owner = rights.owner;
  refusal.group = rights.group;
  refusal.mode = rights.mode;
  refusal.who = std::move(who);
  return refusal;
}

// The refusal for an open folder that could not be looked at, with the error.
WriteRefusal Unjudged(int folder, uint32_t error) {
  WriteRefusal refusal;
  refusal.folder = ShownPathOf(folder);
  struct stat info;
  if (fstat(folder, &info) == 0) {
    refusal.owner = info.st_uid;
    refusal.group = info.st_gid;
    refusal.mode = info.st_mode;
  }
  refusal.error = error != 0 ? error : Win32Error::AccessDenied;
  return refusal;
}

}  // namespace

std::optional<WriteRefusal> JudgeWritesInto(int folder, const OthersOnTheWay& above,
                                            const std::function<bool(int folder)>& madeHere, AccessRights& rights) {
  // The folders from this one up to the root, each reached from the one below it.
  constexpr size_t kMostFolders = PATH_MAX / 2;
  std::vector<OwnedFolder> chain;
  chain.emplace_back(DuplicateDescriptor(folder));
  struct stat here;
  if (!chain.back().IsOpen() || fstat(chain.back().Get(), &here) != 0) {
    return Unjudged(folder, Win32ErrorFromErrno(errno));
  }
  for (;;) {
    const int below = chain.back().Get();
    OwnedFolder up(openat(below, "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat there;
    if (!up.IsOpen() || fstat(up.Get(), &there) != 0) return Unjudged(below, Win32ErrorFromErrno(errno));
    if (here.st_dev == there.st_dev && here.st_ino == there.st_ino) break;  // the root
    if (chain.size() == kMostFolders) return Unjudged(below, Win32Error::InvalidParameter);
    chain.push_back(std::move(up));
    here = there;
  }
  std::vector<AccessRights> rightsOf(chain.size());
  for (size_t i = chain.size(); i-- > 0;) {
    if (const uint32_t error = ReadAccessRights(chain[i].Get(), rightsOf[i]); error != 0) {
      return Unjudged(chain[i].Get(), error);
    }
  }
  // From the root down: the first folder that fails the rule fails it for all below it.
  for (size_t i = chain.size() - 1; i-- > 0;) {
    const AccessRights& holder = rightsOf[i + 1];
    OtherAccounts who = above.Into(holder).CouldHavePutButMayNotWrite(holder, rightsOf[i]);
    if (who.Any() && !madeHere(chain[i].Get())) return RefusalOf(chain[i].Get(), rightsOf[i], std::move(who));
  }
  rights = std::move(rightsOf.front());
  return std::nullopt;
}

bool OwnAndEmpty(int folder) {
  FileAttributes attributes;
  std::vector<FolderEntry> entries;
  return GetAttributesOfOpen(folder, attributes) == 0 && attributes.isDirectory &&
         attributes.owner == static_cast<uint32_t>(geteuid()) && ListIn(folder, entries) == 0 && entries.empty();
}

bool CouldRemoveWithAll(const OthersOnTheWay& way, int folder, const AccessRights& rights, const std::string& name,
                        const FileAttributes& entry, uint32_t depthLimit) {
  return Removable(folder, rights, way, name, entry, 1, depthLimit);
}

namespace {

// Goes down from the open folder `root` into the folders of `components` but the last,
// each opened from the one before it and judged on that very descriptor (a name exchanged
// meanwhile leads the judgment and the removal alike), by the write rule too (the first
// refusal kept): `judged.folder` ends as the last, of `rights`, with `way` into it. False
// with `judged.error` where a folder could not be reached or looked at.
bool GoDown(int root, const std::vector<std::string>& components, const OthersOnTheWay& above,
            const WriteJudging* writes, JudgedEntry& judged, AccessRights& rights, OthersOnTheWay& way) {
  judged.folder = OwnedFolder(DuplicateDescriptor(root));
  if (!judged.folder.IsOpen()) {
    judged.error = Win32ErrorFromErrno(errno);
    return false;
  }
  if ((judged.error = ReadAccessRights(judged.folder.Get(), rights)) != 0) return false;
  way = above.Into(rights);
  const OthersOnTheWay& putters = writes != nullptr ? writes->above : above;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    OpenedFolder next = ResolveFolder(judged.folder.Get(), components[i]);
    AccessRights inner;
    if (next.error == 0) next.error = ReadAccessRights(next.folder.Get(), inner);
    if ((judged.error = next.error) != 0) return false;
    if (!judged.refusal) {
      OtherAccounts who = putters.Into(rights).CouldHavePutButMayNotWrite(rights, inner);
      if (who.Any() && (writes == nullptr || !writes->madeHere || !writes->madeHere(next.folder.Get()))) {
        judged.refusal = RefusalOf(next.folder.Get(), inner, std::move(who));
      }
    }
    way = way.Into(inner);
    rights = std::move(inner);
    judged.folder = std::move(next.folder);
  }
  return true;
}

}  // namespace

JudgedEntry JudgeRemoval(int root, std::string_view relative, const OthersOnTheWay& above, uint32_t depthLimit,
                         const WriteJudging* writes) {
  JudgedEntry judged;
  const std::vector<std::string> components = internal::ComponentsOf(relative);
  if (components.empty()) {
    judged.error = Win32Error::InvalidParameter;
    return judged;
  }
  AccessRights rights;
  OthersOnTheWay way;
  if (!GoDown(root, components, above, writes, judged, rights, way)) return judged;
  judged.name = components.back();
  FileAttributes entry;
  if ((judged.error = GetAttributesIn(judged.folder.Get(), judged.name, entry)) != 0) return judged;
  judged.isFolder = entry.isDirectory;
  if (!judged.isFolder) {
    judged.othersCould = way.CouldRemove(rights, entry);
    return judged;
  }
  // The folder that goes is the one judged, by its identity, and its contents are judged
  // through the descriptor opened for it.
  const OpenedFolder opened = ResolveFolder(judged.folder.Get(), judged.name, judged.identity);
  FileAttributes attributes;
  if (opened.error != 0 || (judged.error = GetAttributesOfOpen(opened.folder.Get(), attributes)) != 0) {
    if (opened.error != 0) judged.error = opened.error;
    return judged;
  }
  judged.othersCould = RemovableFolder(opened.folder.Get(), attributes, rights, way,
                                       static_cast<uint32_t>(components.size()), depthLimit);
  return judged;
}

RemovalResult RemoveJudged(const JudgedEntry& judged) {
  if (judged.error != 0 || !judged.othersCould || judged.refusal || !judged.folder.IsOpen()) {
    return {judged.error != 0 ? judged.error : Win32Error::AccessDenied, false};
  }
  return RemoveListedIn(judged.folder.Get(), judged.name, judged.isFolder ? &judged.identity : nullptr);
}

uint32_t ReplaceJudged(const JudgedEntry& judged, std::string_view from) {
  if (judged.error != 0 || !judged.othersCould || judged.refusal || judged.isFolder || !judged.folder.IsOpen()) {
    return judged.error != 0 ? judged.error : Win32Error::AccessDenied;
  }
  return RenameIn(judged.folder.Get(), from, judged.folder.Get(), judged.name);
}

}  // namespace Vell::Platform
