// How a grant is made on this system (see base/platform/FolderPermissions.h).
//
// Granting Users the modify rights makes the folder tree belong to the shared group,
// group-readable and -writable, with setgid folders so that what is created inside stays
// in the group, and with a default access list on each folder so that what is created
// inside is group-writable too, whatever the creating process's umask (where the file
// system keeps access lists). Granting Administrators full access as the only entry gives
// the tree to root with no access for anyone else (folders 0700).

#include "base/platform/FolderPermissionsByPath.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/LogHook.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileFunctions.h"
#include "base/platform/Folder.h"
#include "base/platform/PathBuffer.h"
#include "base/platform/RemovableByOthers.h"
#include "base/platform/SharedFiles.h"

namespace Vell::Permissions {

namespace {

using Platform::CloseKeepingErrno;

// Who a group text stands for here.
struct Trustee {
  bool administrators = false;
  gid_t group = 0;
};

// Sets errno and answers false when the text names no group of this machine.
bool ResolveTrustee(const std::u16string& sid, Trustee& trustee) {
  if (sid == kAdministratorsSid) {
    trustee.administrators = true;
    return true;
  }
  if (sid != kUsersSid) {
    errno = EINVAL;
    return false;
  }
  const std::string name = SharedGroupName();
  struct group entry;
  struct group* found = nullptr;
  std::vector<char> buffer(16384);
  const int result = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (found == nullptr) {
    errno = result != 0 ? result : EINVAL;
    return false;
  }
  trustee.group = found->gr_gid;
  return true;
}

// The permission bits (rwx) that an access mask gives: the specific file rights or the
// generic ones.
mode_t BitsOf(uint32_t mask) {
  constexpr uint32_t kGenericAll = 0x10000000, kGenericExecute = 0x20000000,
                     kGenericWrite = 0x40000000, kGenericRead = 0x80000000;
  mode_t bits = 0;
  if (mask & (0x1 | kGenericAll | kGenericRead)) bits |= 4;
  if (mask & (0x2 | kGenericAll | kGenericWrite)) bits |= 2;
  if (mask & (0x20 | kGenericAll | kGenericExecute)) bits |= 1;
  return bits;
}


constexpr char kDefaultAclName[] = "system.posix_acl_default";

// Gives the open folder `folder` (a descriptor opened for reading) a default access list
// whose owner, group and others entries carry `mode`'s bits, so that what is made inside
// later takes the group's rights whatever the creating process's umask; with `mode` 0 the
// default list goes. A file system without access lists leaves the umask in charge. False
// with errno set on any other failure.
bool SetDefaultAcl(int folder, mode_t mode) {
  if (mode == 0) {
    if (fremovexattr(folder, kDefaultAclName) == 0 || errno == ENODATA) return true;
  } else {
    struct {
      posix_acl_xattr_header header;
      posix_acl_xattr_entry entries[3];
    } acl;
    acl.header.a_version = POSIX_ACL_XATTR_VERSION;
    const uint16_t tags[3] = {ACL_USER_OBJ, ACL_GROUP_OBJ, ACL_OTHER};
    for (int i = 0; i < 3; ++i) {
      acl.entries[i].e_tag = tags[i];
      acl.entries[i].e_perm = static_cast<uint16_t>((mode >> (6 - 3 * i)) & 7);
      acl.entries[i].e_id = static_cast<uint32_t>(ACL_UNDEFINED_ID);
    }
    if (fsetxattr(folder, kDefaultAclName, &acl, sizeof(acl), 0) == 0) return true;
  }
  return errno == ENOTSUP || errno == EOPNOTSUPP;
}

// Applies the grant to the file or folder that `fd` holds open (for reading, or a file for
// writing): owner, mode and default access list change on that very file, whatever its
// path names by now. False with errno set on failure.
bool Apply(int fd, const struct stat& info, bool keepInherited, const Trustee& trustee,
           mode_t bits) {
  const bool folder = S_ISDIR(info.st_mode);
  const mode_t old = info.st_mode & 07777;
  // Files get execute rights only where someone had them already.
  const mode_t grant = folder || (old & 0111) ? bits : (bits & 6);
  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = trustee.group;
  mode_t mode;
  if (trustee.administrators) {
    if (keepInherited) return true;  // root may do anything already
    owner = 0;
    group = 0;
    mode = folder ? 0700 : (0600 | (old & 0100));
  } else {
    mode = (keepInherited ? old : (old & 0700)) | (grant << 3);
    if (folder) mode |= S_ISGID;
  }
  if (fchown(fd, owner, group) != 0) return false;
  if (fchmod(fd, mode) != 0) return false;
  // Folders the group may modify pass that on to what is made in them, as inherited
  // entries would; folders for root alone pass nothing on.
  return !folder || SetDefaultAcl(fd, trustee.administrators ? 0 : (mode & 0777));
}

// What a grant may change below the folder it is given: what this process's account owns
// (root's own for root), only folders and regular files with one name, only on the
// folder's own mount. Another account's entry, a second name of a file (a hard link to
// one outside), a link, a pipe, a device and whatever a mount brings in keep their rights.
struct GrantReach {
  uint64_t device = 0;
  uid_t owner = 0;
};

bool WithinReach(int fd, const struct stat& info, const GrantReach& reach) {
  if (!S_ISDIR(info.st_mode) && !(S_ISREG(info.st_mode) && info.st_nlink == 1)) return false;
  if (info.st_uid != reach.owner || static_cast<uint64_t>(info.st_dev) != reach.device) return false;
  Platform::FileIdentity identity;
  return Platform::GetIdentityOfOpen(fd, identity) == 0 && identity.device == reach.device && !identity.isMountRoot;
}

// Whether a failed open of an entry only means that it is no longer what was listed: gone,
// or a link, a socket or a folder where it was none.
bool Vanished(int error) { return error == ENOENT || error == ELOOP || error == ENOTDIR || error == ENXIO; }

// The entry `name` of the open folder `folder`, opened so that its owner, mode and access
// list can be changed on the descriptor, while it is still the file `expected` describes:
// a folder for reading, a regular file for reading (or, where it may not be read, for
// writing). -1 with errno set otherwise (ENOENT when another file stands there now).
int OpenToChange(int folder, const char* name, const struct stat& expected) {
  const bool isFolder = S_ISDIR(expected.st_mode);
  const int common = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = openat(folder, name, (isFolder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | common);
  if (fd < 0 && !isFolder && errno == EACCES) fd = openat(folder, name, O_WRONLY | common);
  if (fd < 0) return -1;
  struct stat now;
  if (fstat(fd, &now) != 0) {
    CloseKeepingErrno(fd);
    return -1;
  }
  if (now.st_dev != expected.st_dev || now.st_ino != expected.st_ino) {
    close(fd);
    errno = ENOENT;
    return -1;
  }
  return fd;
}

// A folder the grant walks below the one it is given: the accounts other than this one
// and root that may write a folder on the way down to it, each folder as it stood before
// the grant changed it (base/platform/RemovableByOthers.h), and where it lies, for the
// lines that name what keeps its rights.
struct WalkedFolder {
  Platform::OthersOnTheWay way;   // the way into the folder
  Platform::AccessRights rights;  // the folder's, before the grant
  std::string path;
  bool askOthers = true;     // false: the grant reaches all within reach
  uint32_t depth = 0;        // 0: the folder the grant is given
  bool withinNamed = false;  // it lies in a folder a line names already
};

// The line that names what keeps its rights for the others who may write a folder on its
// way, and, below the folder the grant is given, the folders that hold it.
void NameKept(const std::string& path, bool held) {
  LogHook::Write(Log::WARN, Log::Channel::DBG,
                 "Not changing the rights of %s%s: other accounts may write a folder on its way, and they could not "
                 "have removed it, with all it holds, themselves",
                 path.c_str(), held ? " or of the folders that hold it" : "");
}

// An entry of a walked folder, as it was listed.
struct ListedEntry {
  std::string name;
  struct stat info;
  bool othersCouldNot = false;  // the others on the way could not have removed the entry itself
};

// The entries of the folder open for reading as `folderFd`, each looked at itself (never
// through a link); what is gone since it was listed is left out. False with errno set on
// failure.
bool ListEntries(int folderFd, std::vector<ListedEntry>& entries) {
  const int listFd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return false;
  DIR* folder = fdopendir(listFd);
  if (folder == nullptr) {
    CloseKeepingErrno(listFd);
    return false;
  }
  bool ok = true;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(folder);
    if (entry == nullptr) {
      ok = errno == 0;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    ListedEntry listed{entry->d_name, {}, false};
    if (fstatat(dirfd(folder), entry->d_name, &listed.info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed: nothing to grant
      ok = false;
      break;
    }
    entries.push_back(std::move(listed));
  }
  const int saved = errno;
  closedir(folder);
  errno = saved;
  return ok;
}

// Applies the grant to what lies below the folder open for reading as `folderFd`
// (`walked`), as inherited entries would reach it, within `reach`: entries are opened
// relative to their folder, never through a symbolic link, and changed on their own
// descriptors. Where accounts other than this one and root may write a folder on the way,
// an entry that they could not have removed themselves, with all it holds, keeps its
// rights (RemovableByOthers.h), and so do the folders that hold it; one line names, once,
// each folder that holds an entry they could not have removed (the entry itself in the
// folder the grant is given), not within another one named. `allRemovable` tells whether
// they could have removed everything the folder holds. False with errno set on failure.
bool ApplyBelow(int folderFd, const WalkedFolder& walked, bool keepInherited, const Trustee& trustee, mode_t bits,
                const GrantReach& reach, bool& allRemovable) {
  allRemovable = true;
  std::vector<ListedEntry> entries;
  if (!ListEntries(folderFd, entries)) return false;
  const bool others = walked.askOthers && walked.way.Any();
  bool holdsKept = false;
  for (ListedEntry& entry : entries) {
    entry.othersCouldNot = others && !walked.way.CouldRemove(walked.rights, Platform::AttributesOfStat(entry.info));
    holdsKept = holdsKept || entry.othersCouldNot;
  }
  const bool named = holdsKept && walked.depth > 0 && !walked.withinNamed;
  if (named) NameKept(walked.path, walked.depth > 1);
  for (const ListedEntry& entry : entries) {
    const std::string path = walked.path + "/" + entry.name;
    // Nothing but a folder or a regular file is ever opened to be changed.
    if (!S_ISDIR(entry.info.st_mode) && !S_ISREG(entry.info.st_mode)) {
      allRemovable = allRemovable && !entry.othersCouldNot;
      continue;
    }
    const int fd = OpenToChange(folderFd, entry.name.c_str(), entry.info);
    if (fd < 0) {
      if (Vanished(errno)) continue;
      return false;
    }
    struct stat info;
    bool done = fstat(fd, &info) == 0;
    const bool within = done && WithinReach(fd, info, reach);
    bool removable = !entry.othersCouldNot;
    if (done && S_ISDIR(info.st_mode)) {
      if (within) {
        // Who may write it is read from the folder itself, its access list as it is.
        Platform::AccessRights rights;
        done = Platform::ReadAccessRights(fd, rights) == 0;
        const WalkedFolder inner{walked.way.Into(rights), rights, path, walked.askOthers, walked.depth + 1,
                                 walked.withinNamed || named || entry.othersCouldNot};
        bool innerRemovable = true;
        done = done && ApplyBelow(fd, inner, keepInherited, trustee, bits, reach, innerRemovable);
        removable = removable && innerRemovable;
      } else if (removable && others) {
        removable = Platform::CouldRemoveWithAll(walked.way, folderFd, walked.rights, entry.name,
                                                 Platform::AttributesOfStat(info));
      }
    }
    if (done && within) {
      if (removable) {
        done = Apply(fd, info, keepInherited, trustee, bits);
      } else if (entry.othersCouldNot && walked.depth == 0) {
        NameKept(path, false);
      }
    }
    CloseKeepingErrno(fd);
    if (!done) return false;
    allRemovable = allRemovable && removable;
  }
  return true;
}

Failure SettingFailed() {
  return Failure("Failed setting security info: {error_code}", GetLastError());
}

// Opens what the grant is applied to (O_PATH). With `followLast` false a symbolic link
// in the last component is refused (ELOOP) rather than followed.
int OpenGrantTarget(const std::string& path, bool followLast, struct stat& info) {
  std::string name = path;
  // A trailing separator would make the system follow a link in the last component.
  if (!followLast) {
    while (name.size() > 1 && name.back() == '/') name.pop_back();
  }
  const int fd = open(name.c_str(), O_PATH | O_CLOEXEC | (followLast ? 0 : O_NOFOLLOW));
  if (fd < 0) return -1;
  if (fstat(fd, &info) != 0) {
    CloseKeepingErrno(fd);
    return -1;
  }
  if (S_ISLNK(info.st_mode)) {
    close(fd);
    errno = ELOOP;
    return -1;
  }
  return fd;
}

// Who the grant of a group text and an access mask goes to, and what it gives.
struct GrantOf {
  Trustee trustee;
  bool keepInherited = false;
  mode_t bits = 0;
};

MaybeType<Failure, GrantOf> ResolveGrant(bool keepInherited, const std::u16string& groupSid, uint32_t accessMask) {
  GrantOf grant;
  if (!ResolveTrustee(groupSid, grant.trustee)) return Failure::FromLastError("Failed to ConvertStringSidToSid");
  grant.keepInherited = keepInherited;
  grant.bits = BitsOf(accessMask);
  return grant;
}

// The grant on the file or folder open for a change as `fd` (at `path`, for the lines)
// and, for a folder, on what lies below it within reach (GrantReach) and the rule on what
// others could have removed (ApplyBelow). False with errno set on failure.
bool ApplyTree(int fd, const GrantOf& grant, const std::string& path) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  const GrantReach reach{static_cast<uint64_t>(info.st_dev), geteuid()};
  // Who may write the folder is read before the grant changes it. A grant to root alone
  // gives them nothing and takes what they could read from them: it reaches all within
  // reach.
  Platform::AccessRights before;
  if (Platform::ReadAccessRights(fd, before) != 0) return false;
  if (!Apply(fd, info, grant.keepInherited, grant.trustee, grant.bits)) return false;
  if (!S_ISDIR(info.st_mode)) return true;
  std::string shown = path;
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  const WalkedFolder walked{Platform::OthersOnTheWay().Into(before), before, shown, !grant.trustee.administrators};
  bool allRemovable = true;
  return ApplyBelow(fd, walked, grant.keepInherited, grant.trustee, grant.bits, reach, allRemovable);
}

// The folder that the descriptor `folder` (O_PATH or not) holds, opened for reading, so
// that it can be changed on that descriptor: never by a second name.
int OpenFolderToChange(int folder) { return openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

MaybeType<Failure, void> Grant(const std::string& path, bool followLast, bool keepInherited,
                               const std::u16string& groupSid, uint32_t accessMask) {
  struct stat info;
  const int target = OpenGrantTarget(path, followLast, info);
  if (target < 0) {
    if (keepInherited) return Failure::FromLastError("Error getting security info");
    return SettingFailed();
  }
  MaybeType<Failure, GrantOf> grant = ResolveGrant(keepInherited, groupSid, accessMask);
  if (grant.Failed()) {
    close(target);
    return grant.TakeFailure();
  }
  // The very file that was looked at, opened for the change: a folder from its own
  // descriptor, a file by its name again, taken only while it is still that file.
  int fd = -1;
  if (S_ISDIR(info.st_mode)) {
    fd = OpenFolderToChange(target);
  } else if (S_ISREG(info.st_mode)) {
    std::string name = path;
    if (!followLast) {
      while (name.size() > 1 && name.back() == '/') name.pop_back();
    }
    fd = OpenToChange(AT_FDCWD, name.c_str(), info);
  } else {
    errno = EINVAL;
  }
  CloseKeepingErrno(target);
  if (fd < 0) return SettingFailed();
  const bool done = ApplyTree(fd, *grant, path);
  CloseKeepingErrno(fd);
  if (!done) return SettingFailed();
  return Ok();
}

// The grant of a CreateDirectoryWithPermissions mode; no value for a mode that grants
// nothing.
MaybeType<Failure, std::optional<GrantOf>> GrantOfMode(uint32_t mode) {
  if (mode != kAllUsersMayModify && mode != kAdministratorsOnly) return std::optional<GrantOf>();
  MaybeType<Failure, GrantOf> grant = mode == kAllUsersMayModify
                                          ? ResolveGrant(true, kUsersSid, kModifyMask)
                                          : ResolveGrant(false, kAdministratorsSid, kFullAccess);
  if (grant.Failed()) return grant.TakeFailure();
  return std::optional<GrantOf>(grant.TakeValue());
}

// The folder just made at its name and opened as `folder` (O_PATH), opened for a change,
// when it is what this process made there: its own, and empty. Another folder renamed to
// that name in between (by whoever may write the folder that holds it) is not. -1 with
// errno set otherwise (EEXIST for a folder that is not the one made).
int OpenMadeFolder(int folder) {
  const int fd = OpenFolderToChange(folder);
  if (fd < 0) return -1;
  struct stat info;
  bool ours = fstat(fd, &info) == 0 && info.st_uid == geteuid();
  if (ours) {
    const int listFd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (listing == nullptr) {
      if (listFd >= 0) close(listFd);
      ours = false;
    } else {
      for (const dirent* entry; ours && (entry = readdir(listing)) != nullptr;) {
        ours = std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0;
      }
      closedir(listing);
    }
  }
  if (!ours) {
    close(fd);
    errno = EEXIST;
    return -1;
  }
  return fd;
}

// `path` split at '/' below `base`; false when it does not lie at or below `base` or
// holds a "." or ".." component.
bool ComponentsBelow(const std::string& base, const std::string& path, std::vector<std::string>& components) {
  std::string prefix = base;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  if (path.size() > prefix.size() && prefix != "/" && path[prefix.size()] != '/') return false;
  size_t start = prefix.size();
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string component = path.substr(start, end - start);
    if (component == "." || component == "..") return false;
    if (!component.empty()) components.push_back(std::move(component));
    start = end + 1;
  }
  return true;
}

}  // namespace

MaybeType<Failure, void> GrantAccess(const std::string& path, bool keepInherited,
                                     const std::u16string& groupSid, uint32_t accessMask) {
  // The folder the caller names is taken as it resolves now; below it nothing is reached
  // through a link.
  return Grant(path, true, keepInherited, groupSid, accessMask);
}

MaybeType<Failure, void> CreateDirectoryWithPermissions(const std::string& path, uint32_t mode) {
  if (path.empty()) return Failure("Invalid path");
  std::string folder = path;
  std::string parent = Platform::PathParent(folder);
  while (!FileSystem::Exists(parent.c_str())) {
    std::string above = Platform::PathParent(parent);
    if (above == parent) return Failure("Invalid path");
    folder = parent;
    parent = above;
  }
  if (!FileSystem::CreateDirectory(folder.c_str())) {
    return Failure("Failed to create directory {path}", folder);
  }
  // The folder is created in a parent that the shared group may write to, so a member
  // can put a link in its place before the grant (or before the call): the grant then
  // refuses the link instead of handing the link's target, and all below it, to the group.
  auto grant = [&]() -> MaybeType<Failure, void> {
    if (mode == kAllUsersMayModify) return Grant(folder, false, true, kUsersSid, kModifyMask);
    if (mode == kAdministratorsOnly) {
      return Grant(folder, false, false, kAdministratorsSid, kFullAccess);
    }
    return Ok();
  };
  auto granted = grant();
  if (granted.Failed()) return granted;
  if (!FileSystem::CreateDirectoriesCString(path.c_str())) return Failure("Failed to create directory");
  // The folders just created below the granted one take its rights on.
  if (folder != path) return grant();
  return Ok();
}

MaybeType<Failure, bool> CreateDirectoryBelowWithPermissions(const Platform::HeldFolder& base, const std::string& path,
                                                            uint32_t mode) {
  std::vector<std::string> components;
  if (!base.folder.IsOpen() || !ComponentsBelow(base.path, path, components)) return Failure("Invalid path");
  MaybeType<Failure, std::optional<GrantOf>> grant = GrantOfMode(mode);
  if (grant.Failed()) return grant.TakeFailure();
  // Each folder is reached from the one above it through the resolver, and made where
  // nothing is: a link or a mount point on the way fails the call.
  Platform::OwnedFolder current = base.folder.Duplicate();
  if (!current.IsOpen()) return Failure::FromLastError("Failed to create directory " + base.path);
  // The folders made here, from the topmost down, each opened for the change: only these
  // take the grant, and nothing else that may lie in them by then.
  std::vector<Platform::OwnedFolder> made;
  std::string reached = base.path;
  for (const std::string& component : components) {
    reached += (reached.back() == '/' ? "" : "/") + component;
    Platform::OpenedFolder next = Platform::ResolveFolder(current.Get(), component);
    if (next.error == Win32Error::FileNotFound) {
      const uint32_t error = Platform::MakeDirectoryIn(current.Get(), component);
      next = error != 0 && error != Win32Error::AlreadyExists ? Platform::OpenedFolder{Platform::OwnedFolder(), error}
                                                              : Platform::ResolveFolder(current.Get(), component);
      if (next.error == 0 && error == 0) {
        const int changeable = OpenMadeFolder(next.folder.Get());
        if (changeable < 0) {
          return Failure::FromLastError("Failed to create directory " + reached + ": another folder took its place");
        }
        made.emplace_back(changeable);
      }
    }
    if (next.error != 0) return Failure::FromWin32Error(next.error, "Failed to create directory {path}", reached);
    current = std::move(next.folder);
  }
  if (made.empty()) return false;
  if (grant->has_value()) {
    for (const Platform::OwnedFolder& folder : made) {
      struct stat info;
      if (fstat(folder.Get(), &info) != 0 ||
          !Apply(folder.Get(), info, (*grant)->keepInherited, (*grant)->trustee, (*grant)->bits)) {
        return SettingFailed();
      }
    }
  }
  return true;
}

MaybeType<Failure, void> ApplyFolderPermissions(int folder, const std::string& path, uint32_t mode,
                                                bool withContents) {
  struct stat info;
  if (fstat(folder, &info) != 0) return Failure::FromLastError("Error getting security info");
  if (!S_ISDIR(info.st_mode)) {
    errno = ENOTDIR;
    return SettingFailed();
  }
  MaybeType<Failure, std::optional<GrantOf>> grant = GrantOfMode(mode);
  if (grant.Failed()) return grant.TakeFailure();
  if (!grant->has_value()) return Ok();
  const int fd = OpenFolderToChange(folder);
  if (fd < 0) return SettingFailed();
  const GrantOf& given = **grant;
  const bool done = withContents ? ApplyTree(fd, given, path)
                                 : fstat(fd, &info) == 0 &&
                                       Apply(fd, info, given.keepInherited, given.trustee, given.bits);
  CloseKeepingErrno(fd);
  if (!done) return SettingFailed();
  return Ok();
}

MaybeType<Failure, void> RestrictToOwner(const std::string& path) {
  if (chmod(path.c_str(), 0700) != 0) return Failure::FromLastError("");
  return Ok();
}

bool IsElevated() { return geteuid() == 0; }

std::string SharedGroupName() {
  const char* configured = std::getenv("VELL_SHARED_GROUP");
  return configured != nullptr && *configured != '\0' ? configured : "users";
}

}  // namespace Vell::Permissions

namespace Vell {

bool HasFolderPermissions(const std::string& path) {
  Platform::AccessRights rights;
  if (Platform::ReadResolvedAccessRights(path, rights) != 0) return false;
  Permissions::Trustee trustee;
  if (!Permissions::ResolveTrustee(Permissions::kUsersSid, trustee)) {
    LogHook::WriteFailure(
        Log::ERROR,
        Failure::FromLastError("HasFolderPermissions: Failed to ConvertStringSidToSid"));
    return false;
  }
  return Platform::GroupMembersGet(trustee.group, rights, Platform::kReadRight | Platform::kWriteAndSearch);
}

}  // namespace Vell
