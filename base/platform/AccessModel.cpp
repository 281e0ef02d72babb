#include "base/platform/AccessModel.h"

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/platform/AccountDatabase.h"
#include "base/platform/ErrnoMapping.h"
#include "base/platform/ErrorText.h"

namespace Vell::Platform {

namespace {

constexpr char kAccessListName[] = "system.posix_acl_access";

bool Has(uint32_t granted, uint32_t bits) { return (granted & bits) == bits; }

// Reads an access list into `bytes` (empty where there is none, or the file system keeps
// none) through `read`, a call of getxattr's form: one call for a list of up to 32
// entries, the usual, and a size asked for first only for a longer one.
template <typename Read>
bool ReadList(const Read& read, std::vector<unsigned char>& bytes) {
  unsigned char small[sizeof(posix_acl_xattr_header) + 32 * sizeof(posix_acl_xattr_entry)];
  ssize_t got = read(small, sizeof small);
  if (got >= 0) {
    bytes.assign(small, small + got);
    return true;
  }
  // A longer list: its size first, then the list, asked again where it grew meanwhile.
  for (int round = 0; round < 4 && errno == ERANGE; ++round) {
    const ssize_t size = read(nullptr, 0);
    if (size < 0) break;
    bytes.resize(static_cast<size_t>(size));
    got = read(bytes.data(), bytes.size());
    if (got >= 0) {
      bytes.resize(static_cast<size_t>(got));
      return true;
    }
  }
  bytes.clear();
  return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP;
}

// The access list of what `descriptor` holds. A folder held to reach entries from (O_PATH)
// gives it only through its name in /proc, and so does any other descriptor: that name is
// asked alone, and the descriptor only where there is no /proc.
bool ReadListOf(int descriptor, std::vector<unsigned char>& bytes) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", descriptor);
  if (ReadList([&](void* to, size_t size) { return getxattr(path, kAccessListName, to, size); }, bytes)) return true;
  if (errno != ENOENT) return false;
  return ReadList([&](void* to, size_t size) { return fgetxattr(descriptor, kAccessListName, to, size); }, bytes);
}

// Fills the entries of the list `bytes` (the layout of linux/posix_acl_xattr.h) into
// `rights`; false for bytes that are no access list.
bool ParseAccessList(const std::vector<unsigned char>& bytes, AccessRights& rights) {
  posix_acl_xattr_header header;
  if (bytes.size() < sizeof header || (bytes.size() - sizeof header) % sizeof(posix_acl_xattr_entry) != 0) {
    return false;
  }
  std::memcpy(&header, bytes.data(), sizeof header);
  if (le32toh(header.a_version) != POSIX_ACL_XATTR_VERSION) return false;
  bool mask = false;
  for (size_t at = sizeof header; at < bytes.size(); at += sizeof(posix_acl_xattr_entry)) {
    posix_acl_xattr_entry entry;
    std::memcpy(&entry, &bytes[at], sizeof entry);
    const uint32_t bits = le16toh(entry.e_perm) & 7;
    const uint32_t id = le32toh(entry.e_id);
    switch (le16toh(entry.e_tag)) {
      case ACL_USER_OBJ:
        break;  // the mode's owner bits, which the kernel keeps equal to it
      case ACL_USER:
        rights.users.push_back({id, bits});
        break;
      case ACL_GROUP_OBJ:
        rights.groupBits = bits;
        break;
      case ACL_GROUP:
        rights.groups.push_back({id, bits});
        break;
      case ACL_MASK:
        rights.mask = bits;
        mask = true;
        break;
      case ACL_OTHER:
        rights.otherBits = bits;
        break;
      default:
        return false;
    }
  }
  // Named entries without a mask are no list the system would make.
  return mask || (rights.users.empty() && rights.groups.empty());
}

// The rights of a file of `mode`, `owner` and `group` by its mode alone.
AccessRights RightsOfMode(uint32_t mode, uint32_t owner, uint32_t group) {
  AccessRights rights;
  rights.mode = mode;
  rights.owner = owner;
  rights.group = group;
  rights.ownerBits = (mode >> 6) & 7;
  rights.groupBits = (mode >> 3) & 7;
  rights.otherBits = mode & 7;
  return rights;
}

// The rights of the file of `info`, with the access list `read` finds for it.
template <typename ReadListFor>
uint32_t RightsOf(const struct stat& info, const ReadListFor& read, AccessRights& rights) {
  rights = RightsOfMode(info.st_mode, info.st_uid, info.st_gid);
  // A link has no list of its own; the kernel reads none where the mode gives the group
  // class nothing.
  if (S_ISLNK(info.st_mode) || (info.st_mode & 070) == 0) return 0;
  std::vector<unsigned char> bytes;
  if (!read(bytes)) return Win32ErrorFromErrno(errno);
  if (bytes.empty()) return 0;
  if (!ParseAccessList(bytes, rights)) {
    errno = EINVAL;
    return Win32Error::InvalidParameter;
  }
  return 0;
}

bool Holds(const std::vector<uint32_t>& groups, uint32_t group) {
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// Rule 3 for a process that holds `groups`: granted or refused, or none where no entry of
// the group class is theirs.
std::optional<bool> GroupClass(const std::vector<uint32_t>& groups, const AccessRights& rights, uint32_t bits) {
  bool matched = false;
  if (Holds(groups, rights.group)) {
    if (Has(rights.groupBits & rights.mask, bits)) return true;
    matched = true;
  }
  for (const AccessRights::Named& named : rights.groups) {
    if (!Holds(groups, named.id)) continue;
    if (Has(named.bits & rights.mask, bits)) return true;
    matched = true;
  }
  if (matched) return false;
  return std::nullopt;
}

// The bits of the named entry of `account`, bounded by the mask (rule 2); none without one.
std::optional<uint32_t> NamedBits(uint32_t account, const AccessRights& rights) {
  for (const AccessRights::Named& named : rights.users) {
    if (named.id == account) return named.bits & rights.mask;
  }
  return std::nullopt;
}

// Whether every entry of the group class (bounded by the mask) and others' give `bits`:
// what an account that has no entry of its own surely has, whatever groups it holds.
bool WhateverItsGroups(const AccessRights& rights, uint32_t bits) {
  if (!Has(rights.otherBits, bits) || !Has(rights.groupBits & rights.mask, bits)) return false;
  return std::all_of(rights.groups.begin(), rights.groups.end(),
                     [&](const AccessRights::Named& group) { return Has(group.bits & rights.mask, bits); });
}

// Whether every named entry of another account gives `bits`: what a member of a group
// surely has where that member may be any of them.
bool EveryNamedAccount(const AccessRights& rights, uint32_t bits) {
  return std::all_of(rights.users.begin(), rights.users.end(), [&](const AccessRights::Named& user) {
    return !IsAnotherAccount(user.id) || Has(user.bits & rights.mask, bits);
  });
}

// Whether some account other than this one and root may have `bits` by a group it may
// hold (the owning group's entry or a named group's, bounded by the mask) or as others.
bool GroupClassOrOthersMayHave(const AccessRights& rights, uint32_t bits) {
  if (Has(rights.otherBits, bits)) return true;
  if (Has(rights.groupBits & rights.mask, bits) && OthersMayHoldGroup(rights.group)) return true;
  return std::any_of(rights.groups.begin(), rights.groups.end(), [&](const AccessRights::Named& group) {
    return Has(group.bits & rights.mask, bits) && OthersMayHoldGroup(group.id);
  });
}

}  // namespace

uint32_t ReadAccessRights(int descriptor, AccessRights& rights) {
  struct stat info;
  if (fstat(descriptor, &info) != 0) return Win32ErrorFromErrno(errno);
  return RightsOf(info, [&](std::vector<unsigned char>& bytes) { return ReadListOf(descriptor, bytes); }, rights);
}

uint32_t ReadAccessRightsIn(int folder, const std::string& name, AccessRights& rights) {
  const int held = openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (held < 0) return Win32ErrorFromErrno(errno);
  const uint32_t error = ReadAccessRights(held, rights);
  CloseKeepingErrno(held);
  return error;
}

AccessRights RightsOfMode(const FileAttributes& attributes) {
  return RightsOfMode(attributes.mode, attributes.owner, attributes.group);
}

uint32_t ReadResolvedAccessRights(const std::string& path, AccessRights& rights) {
  struct stat info;
  if (path.empty()) return Win32Error::InvalidParameter;
  if (stat(path.c_str(), &info) != 0) return Win32ErrorFromErrno(errno);
  const auto read = [&](std::vector<unsigned char>& bytes) {
    return ReadList([&](void* to, size_t size) { return getxattr(path.c_str(), kAccessListName, to, size); }, bytes);
  };
  return RightsOf(info, read, rights);
}

bool KernelGrants(uint32_t account, const std::vector<uint32_t>& groups, const AccessRights& rights, uint32_t bits) {
  if (account == rights.owner) return Has(rights.ownerBits, bits);
  if (const std::optional<uint32_t> named = NamedBits(account, rights)) return Has(*named, bits);
  if (const std::optional<bool> group = GroupClass(groups, rights, bits)) return *group;
  return Has(rights.otherBits, bits);
}

bool IsAnotherAccount(uint32_t account) { return account != 0 && account != static_cast<uint32_t>(geteuid()); }

bool AccountHas(uint32_t account, const AccessRights& rights, uint32_t bits) {
  if (account == rights.owner) return true;  // it may give itself any right
  if (const std::optional<std::vector<uint32_t>> groups = GroupsOfAccount(account)) {
    return KernelGrants(account, *groups, rights, bits);
  }
  if (const std::optional<uint32_t> named = NamedBits(account, rights)) return Has(*named, bits);
  return WhateverItsGroups(rights, bits);
}

bool AccountMayHave(uint32_t account, const AccessRights& rights, uint32_t bits) {
  if (account == rights.owner) return true;
  if (const std::optional<std::vector<uint32_t>> groups = GroupsOfAccount(account)) {
    return KernelGrants(account, *groups, rights, bits);
  }
  if (const std::optional<uint32_t> named = NamedBits(account, rights)) return Has(*named, bits);
  return GroupClassOrOthersMayHave(rights, bits);
}

bool GroupHas(uint32_t group, const AccessRights& rights, uint32_t bits) {
  // A member may be the owner (who may give itself any right) or have a named entry, which
  // decides for it; any other holds `group`, whose entry grants where it gives the bits.
  if (!EveryNamedAccount(rights, bits)) return false;
  if (group == rights.group && Has(rights.groupBits & rights.mask, bits)) return true;
  for (const AccessRights::Named& named : rights.groups) {
    if (named.id == group && Has(named.bits & rights.mask, bits)) return true;
  }
  return WhateverItsGroups(rights, bits);
}

bool EveryAccountHas(const AccessRights& rights, uint32_t bits) {
  return EveryNamedAccount(rights, bits) && WhateverItsGroups(rights, bits);
}

bool AnotherMayHave(const AccessRights& rights, uint32_t bits) {
  if (IsAnotherAccount(rights.owner)) return true;
  const bool named = std::any_of(rights.users.begin(), rights.users.end(), [&](const AccessRights::Named& user) {
    return IsAnotherAccount(user.id) && Has(user.bits & rights.mask, bits);
  });
  return named || GroupClassOrOthersMayHave(rights, bits);
}

bool GroupMembersGet(uint32_t group, const AccessRights& rights, uint32_t bits) {
  return GroupClass({group}, rights, bits).value_or(Has(rights.otherBits, bits));
}

OtherAccounts OthersWhoMay(const AccessRights& rights, uint32_t bits) {
  OtherAccounts others;
  if (IsAnotherAccount(rights.owner)) others.users.push_back(rights.owner);
  for (const AccessRights::Named& user : rights.users) {
    if (IsAnotherAccount(user.id) && Has(user.bits & rights.mask, bits)) others.users.push_back(user.id);
  }
  if (Has(rights.groupBits & rights.mask, bits) && OthersMayHoldGroup(rights.group)) {
    others.groups.push_back(rights.group);
  }
  for (const AccessRights::Named& group : rights.groups) {
    if (Has(group.bits & rights.mask, bits) && OthersMayHoldGroup(group.id)) others.groups.push_back(group.id);
  }
  others.everyone = Has(rights.otherBits, bits);
  return others;
}

}  // namespace Vell::Platform
