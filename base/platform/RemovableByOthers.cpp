// How the others' rights are judged (see base/platform/RemovableByOthers.h).
//
// Their rights in a folder are judged as the system checks them (owner, named account,
// groups, others; a group's entries bounded by the mask), and only where they are sure:
// whether an account is in a group cannot be told, so an account's rights are counted
// only where it would have them whatever groups it is in, a group's only where any of its
// members would have them, and an owner's only where that owner is one of them.
//
// A removal reaches the entry's folder once from a held folder, each folder on the way
// opened without following a link and held, judges on those very descriptors, and
// removes through the one that holds the entry.

#include "base/platform/RemovableByOthers.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/platform/ErrnoMapping.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FolderAt.h"

namespace Vell::Platform {

namespace {

constexpr uint32_t kSearch = 1;          // a class's execute bit: enter the folder
constexpr uint32_t kWrite = 2;           // a class's write bit
constexpr uint32_t kWriteAndSearch = 3;  // write and execute: add, remove and rename entries

// The access list as the kernel hands it out (linux/posix_acl_xattr.h): a version, then
// entries of a tag, the bits and an id, all little-endian.
constexpr char kAccessListName[] = "system.posix_acl_access";
constexpr uint32_t kAccessListVersion = 2;
constexpr uint16_t kUserObject = 0x01, kUser = 0x02, kGroupObject = 0x04, kGroup = 0x08, kMask = 0x10,
                   kOther = 0x20;
constexpr size_t kHeaderSize = 4;
constexpr size_t kEntrySize = 8;

bool IsAnotherAccount(uint32_t owner) { return owner != 0 && owner != static_cast<uint32_t>(geteuid()); }

// Whether accounts other than this one and root may be members of `group`. Only root's
// group and this account's own private group (its primary group, named as it is) can be
// told to have none, where the group database lists nobody else in them; any other group
// may have members it does not list (a process may hold a group by its number alone, and
// a program that takes its group on start holds it for whoever starts it), and so may a
// group that cannot be looked up.
bool IsAnotherAccountsGroup(uint32_t group) {
  const uid_t self = geteuid();
  std::vector<char> buffer(16384);
  struct group entry;
  struct group* found = nullptr;
  if (getgrgid_r(static_cast<gid_t>(group), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return true;
  }
  std::vector<char> accountBuffer(16384);
  struct passwd account;
  struct passwd* who = nullptr;
  for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (getpwnam_r(*member, &account, accountBuffer.data(), accountBuffer.size(), &who) != 0 || who == nullptr ||
        (who->pw_uid != 0 && who->pw_uid != self)) {
      return true;
    }
  }
  if (group == 0) return false;
  if (getpwuid_r(self, &account, accountBuffer.data(), accountBuffer.size(), &who) != 0 || who == nullptr) return true;
  return who->pw_gid != group || std::strcmp(who->pw_name, found->gr_name) != 0;
}

bool Gone(uint32_t error) { return error == Win32Error::FileNotFound || error == Win32Error::PathNotFound; }

bool Has(uint32_t granted, uint32_t bits) { return (granted & bits) == bits; }

uint32_t ReadLittle(const unsigned char* at, size_t size) {
  uint32_t value = 0;
  for (size_t i = size; i-- > 0;) value = (value << 8) | at[i];
  return value;
}

// The bytes of the access list of what `descriptor` holds (with a `path`, of the file it
// names as the system resolves it); empty when it has none, or the file system keeps none.
// A folder held to reach entries from (O_PATH) gives its list only through its name in
// /proc.
bool ReadAccessList(int descriptor, const std::string& path, std::vector<unsigned char>& bytes) {
  const std::string byName = path.empty() ? "/proc/self/fd/" + std::to_string(descriptor) : path;
  for (int round = 0; round < 4; ++round) {
    ssize_t size = path.empty() ? fgetxattr(descriptor, kAccessListName, nullptr, 0) : -1;
    const bool named = !path.empty() || (size < 0 && errno == EBADF);
    if (named) size = getxattr(byName.c_str(), kAccessListName, nullptr, 0);
    if (size < 0) {
      bytes.clear();
      return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP;
    }
    bytes.resize(static_cast<size_t>(size));
    const ssize_t read = named ? getxattr(byName.c_str(), kAccessListName, bytes.data(), bytes.size())
                               : fgetxattr(descriptor, kAccessListName, bytes.data(), bytes.size());
    if (read >= 0) {
      bytes.resize(static_cast<size_t>(read));
      return true;
    }
    if (errno != ERANGE) return false;  // grown meanwhile: asked again
  }
  errno = EAGAIN;
  return false;
}

// Fills the access list's entries into `rights`; false for bytes that are no access list.
bool ParseAccessList(const std::vector<unsigned char>& bytes, AccessRights& rights) {
  if (bytes.size() < kHeaderSize || (bytes.size() - kHeaderSize) % kEntrySize != 0 ||
      ReadLittle(bytes.data(), 4) != kAccessListVersion) {
    return false;
  }
  bool mask = false;
  for (size_t at = kHeaderSize; at < bytes.size(); at += kEntrySize) {
    const uint16_t tag = static_cast<uint16_t>(ReadLittle(&bytes[at], 2));
    const uint32_t bits = ReadLittle(&bytes[at + 2], 2) & 7;
    const uint32_t id = ReadLittle(&bytes[at + 4], 4);
    switch (tag) {
      case kUserObject:
        break;  // the owner may give itself any right
      case kUser:
        rights.users.push_back({id, bits});
        break;
      case kGroupObject:
        rights.groupBits = bits;
        break;
      case kGroup:
        rights.groups.push_back({id, bits});
        break;
      case kMask:
        rights.mask = bits;
        mask = true;
        break;
      case kOther:
        rights.otherBits = bits;
        break;
      default:
        return false;
    }
  }
  // Named entries without a mask are no list the system would make.
  return mask || (rights.users.empty() && rights.groups.empty());
}

// Whether every entry of the group class that an account may fall under by its groups
// (the owning group's and each named group's, bounded by the mask) gives `bits`, and so
// does others' entry: the rights an account surely has whatever groups it is in.
bool WhateverItsGroups(const AccessRights& folder, uint32_t bits) {
  if (!Has(folder.otherBits, bits) || !Has(folder.groupBits & folder.mask, bits)) return false;
  return std::all_of(folder.groups.begin(), folder.groups.end(),
                     [&](const AccessRights::Named& group) { return Has(group.bits & folder.mask, bits); });
}

// Whether every named entry of another account gives `bits`: what a member of a group
// surely has where that member may be any of them.
bool EveryNamedAccount(const AccessRights& folder, uint32_t bits) {
  return std::all_of(folder.users.begin(), folder.users.end(), [&](const AccessRights::Named& user) {
    return !IsAnotherAccount(user.id) || Has(user.bits & folder.mask, bits);
  });
}

// Whether the account `user` surely has `bits` in the folder, as the system checks them:
// its owner, then its named entry, then its groups, then others.
bool AccountHas(uint32_t user, const AccessRights& folder, uint32_t bits) {
  if (user == folder.owner) return true;  // an owner may give itself any right
  for (const AccessRights::Named& named : folder.users) {
    if (named.id == user) return Has(named.bits & folder.mask, bits);
  }
  return WhateverItsGroups(folder, bits);
}

// Whether the members of `group`, whoever they are, surely have `bits` in the folder. A
// member may be its owner (who may give itself any right), or an account with a named
// entry, which decides for it; any other matches the entry of `group` where the folder
// has one, and that entry decides where it gives the bits.
bool GroupHas(uint32_t group, const AccessRights& folder, uint32_t bits) {
  if (!EveryNamedAccount(folder, bits)) return false;
  if (group == folder.group && Has(folder.groupBits & folder.mask, bits)) return true;
  for (const AccessRights::Named& named : folder.groups) {
    if (named.id == group && Has(named.bits & folder.mask, bits)) return true;
  }
  return WhateverItsGroups(folder, bits);
}

// Whether some account may have `bits` in the folder by a group it may be in (the owning
// group's entry or a named group's, bounded by the mask) or as others.
bool GroupClassOrOthersMayHave(const AccessRights& folder, uint32_t bits) {
  if (Has(folder.otherBits, bits)) return true;
  if (Has(folder.groupBits & folder.mask, bits) && IsAnotherAccountsGroup(folder.group)) return true;
  return std::any_of(folder.groups.begin(), folder.groups.end(), [&](const AccessRights::Named& group) {
    return Has(group.bits & folder.mask, bits) && IsAnotherAccountsGroup(group.id);
  });
}

// Whether the account `user` may have `bits` in the folder by any groups it may be in: as
// its owner, by its named entry, else by the group class or as others.
bool AccountMayHave(uint32_t user, const AccessRights& folder, uint32_t bits) {
  if (user == folder.owner) return true;
  for (const AccessRights::Named& named : folder.users) {
    if (named.id == user) return Has(named.bits & folder.mask, bits);
  }
  return GroupClassOrOthersMayHave(folder, bits);
}

// Whether some account other than this one and root may have `bits` in the folder: its
// owner, an account it names, or any account by a group or as others.
bool AnotherMayHave(const AccessRights& folder, uint32_t bits) {
  if (IsAnotherAccount(folder.owner)) return true;
  const bool named = std::any_of(folder.users.begin(), folder.users.end(), [&](const AccessRights::Named& user) {
    return IsAnotherAccount(user.id) && Has(user.bits & folder.mask, bits);
  });
  return named || GroupClassOrOthersMayHave(folder, bits);
}

// Whether every account surely has `bits` in the folder, whatever groups it is in.
bool EveryAccountHas(const AccessRights& folder, uint32_t bits) {
  return EveryNamedAccount(folder, bits) && WhateverItsGroups(folder, bits);
}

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

namespace {

// The rights of `info`'s file with the access list ReadAccessList finds for it.
uint32_t RightsOf(const struct stat& info, int descriptor, const std::string& path, AccessRights& rights) {
  rights = AccessRights();
  rights.mode = info.st_mode;
  rights.owner = info.st_uid;
  rights.group = info.st_gid;
  rights.groupBits = (info.st_mode >> 3) & 7;
  rights.otherBits = info.st_mode & 7;
  std::vector<unsigned char> bytes;
  if (!ReadAccessList(descriptor, path, bytes)) return Win32ErrorFromErrno(errno);
  if (bytes.empty()) return 0;
  if (!ParseAccessList(bytes, rights)) {
    errno = EINVAL;
    return Win32Error::InvalidParameter;
  }
  return 0;
}

}  // namespace

uint32_t ReadAccessRights(int descriptor, AccessRights& rights) {
  struct stat info;
  if (fstat(descriptor, &info) != 0) return Win32ErrorFromErrno(errno);
  return RightsOf(info, descriptor, std::string(), rights);
}

AccessRights RightsOfMode(const FileAttributes& attributes) {
  AccessRights rights;
  rights.mode = attributes.mode;
  rights.owner = attributes.owner;
  rights.group = attributes.group;
  rights.groupBits = (attributes.mode >> 3) & 7;
  rights.otherBits = attributes.mode & 7;
  return rights;
}

uint32_t ReadResolvedAccessRights(const std::string& path, AccessRights& rights) {
  struct stat info;
  if (path.empty()) return Win32Error::InvalidParameter;
  if (stat(path.c_str(), &info) != 0) return Win32ErrorFromErrno(errno);
  return RightsOf(info, kNoFile, path, rights);
}

OthersOnTheWay::Writers OthersOnTheWay::WritersOf(const AccessRights& rights) {
  Writers writers;
  if (IsAnotherAccount(rights.owner)) writers.users.push_back(rights.owner);
  for (const AccessRights::Named& user : rights.users) {
    if (IsAnotherAccount(user.id) && Has(user.bits & rights.mask, kWrite)) writers.users.push_back(user.id);
  }
  if (Has(rights.groupBits & rights.mask, kWrite) && IsAnotherAccountsGroup(rights.group)) {
    writers.groups.push_back(rights.group);
  }
  for (const AccessRights::Named& group : rights.groups) {
    if (Has(group.bits & rights.mask, kWrite) && IsAnotherAccountsGroup(group.id)) writers.groups.push_back(group.id);
  }
  writers.everyone = Has(rights.otherBits, kWrite);
  return writers;
}

bool OthersOnTheWay::Allows(const Writers& writers, const AccessRights& folder, uint32_t bits) {
  // Everyone counts its owner among them, and any account with a named entry.
  if (Owns(writers, folder.owner)) return true;
  for (uint32_t user : writers.users) {
    if (AccountHas(user, folder, bits)) return true;
  }
  for (uint32_t group : writers.groups) {
    if (GroupHas(group, folder, bits)) return true;
  }
  if (!writers.everyone) return false;
  for (const AccessRights::Named& named : folder.users) {
    if (IsAnotherAccount(named.id) && Has(named.bits & folder.mask, bits)) return true;
  }
  // Some account is in none of the folder's groups and has no entry of its own.
  return Has(folder.otherBits, bits);
}

bool OthersOnTheWay::Owns(const Writers& writers, uint32_t owner) {
  return IsAnotherAccount(owner) &&
         (writers.everyone || std::find(writers.users.begin(), writers.users.end(), owner) != writers.users.end());
}

OthersOnTheWay OthersOnTheWay::BegunBy(const AccessRights& written) {
  OthersOnTheWay way;
  Writers writers = WritersOf(written);
  writers.reach = true;
  if (!writers.users.empty() || !writers.groups.empty() || writers.everyone) way.writers_.push_back(writers);
  return way;
}

OthersOnTheWay OthersOnTheWay::Into(const AccessRights& rights) const {
  OthersOnTheWay way;
  way.writers_ = writers_;
  for (Writers& writers : way.writers_) writers.reach = writers.reach && Allows(writers, rights, kSearch);
  Writers own = WritersOf(rights);
  if (!own.users.empty() || !own.groups.empty() || own.everyone) {
    own.reach = Allows(own, rights, kSearch);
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
    // Nobody but the entry's owner, who may write it anyway, and the folder's could have
    // renamed it into the folder or within it.
    const uint32_t owner = folder.owner;
    const bool onTheWay = std::any_of(writers_.begin(), writers_.end(), [&](const Writers& writers) {
      return writers.everyone || !writers.groups.empty() ||
             std::find(writers.users.begin(), writers.users.end(), owner) != writers.users.end();
    });
    if (onTheWay && IsAnotherAccount(owner) && !AccountHas(owner, entry, kWriteAndSearch)) Add(refused.users, owner);
    return refused;
  }
  // Whoever of a group, or of all accounts, may write the folder could be any of them.
  const bool another = AnotherMayHave(folder, kWriteAndSearch);
  for (const Writers& writers : writers_) {
    for (uint32_t user : writers.users) {
      if (AccountMayHave(user, folder, kWriteAndSearch) && !AccountHas(user, entry, kWriteAndSearch)) {
        Add(refused.users, user);
      }
    }
    for (uint32_t group : writers.groups) {
      if (another && !GroupHas(group, entry, kWriteAndSearch)) Add(refused.groups, group);
    }
    if (writers.everyone && another && !EveryAccountHas(entry, kWriteAndSearch)) refused.everyone = true;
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
  if (!chain.back().IsOpen()) return Unjudged(folder, Win32ErrorFromErrno(errno));
  for (;;) {
    const int below = chain.back().Get();
    FileIdentity here;
    FileIdentity there;
    OwnedFolder up(openat(below, "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    uint32_t error = up.IsOpen() ? 0 : Win32ErrorFromErrno(errno);
    if (error == 0) error = GetIdentityOfOpen(below, here);
    if (error == 0) error = GetIdentityOfOpen(up.Get(), there);
    if (error != 0) return Unjudged(below, error);
    if (here.device == there.device && here.inode == there.inode) break;  // the root
    if (chain.size() == kMostFolders) return Unjudged(below, Win32Error::InvalidParameter);
    chain.push_back(std::move(up));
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

std::string ShownPathOf(int folder) {
  char path[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(folder);
  const ssize_t length = readlink(link.c_str(), path, sizeof path);
  return length > 0 && static_cast<size_t>(length) < sizeof path ? std::string(path, static_cast<size_t>(length))
                                                                 : std::string();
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

JudgedEntry JudgeRemoval(int root, std::string_view relative, const OthersOnTheWay& above, uint32_t depthLimit,
                         const WriteJudging* writes) {
  JudgedEntry judged;
  const std::vector<std::string> components = internal::ComponentsOf(relative);
  if (components.empty()) {
    judged.error = Win32Error::InvalidParameter;
    return judged;
  }
  AccessRights rights;
  judged.folder = OwnedFolder(DuplicateDescriptor(root));
  if (!judged.folder.IsOpen()) {
    judged.error = Win32ErrorFromErrno(errno);
    return judged;
  }
  if ((judged.error = ReadAccessRights(judged.folder.Get(), rights)) != 0) return judged;
  OthersOnTheWay way = above.Into(rights);
  // Each folder on the way is opened from the one before it and judged on that very
  // descriptor: a name exchanged meanwhile leads the judgment and the removal alike.
  // Each is judged by the write rule on the same descriptors, the first refusal kept.
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    OpenedFolder next = ResolveFolder(judged.folder.Get(), components[i]);
    AccessRights inner;
    if (next.error == 0) next.error = ReadAccessRights(next.folder.Get(), inner);
    if (next.error != 0) {
      judged.error = next.error;
      return judged;
    }
    if (!judged.refusal) {
      const OthersOnTheWay& putters = writes != nullptr ? writes->above : above;
      OtherAccounts who = putters.Into(rights).CouldHavePutButMayNotWrite(rights, inner);
      if (who.Any() && (writes == nullptr || !writes->madeHere || !writes->madeHere(next.folder.Get()))) {
        judged.refusal = RefusalOf(next.folder.Get(), inner, std::move(who));
      }
    }
    way = way.Into(inner);
    rights = std::move(inner);
    judged.folder = std::move(next.folder);
  }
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
