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

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/LogHook.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileFunctions.h"
#include "base/platform/Folder.h"
#include "base/platform/PathBuffer.h"

namespace Vell::Permissions {

namespace {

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
  const char* configured = std::getenv("VELL_SHARED_GROUP");
  const std::string name = configured != nullptr && *configured != '\0' ? configured : "users";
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

// Closes `fd` and keeps errno as it was, so that a failure's cause survives the clean-up.
void CloseKeepingErrno(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

constexpr char kDefaultAclName[] = "system.posix_acl_default";

// Gives the folder `self` names (a /proc/self/fd path) a default access list whose owner,
// group and others entries carry `mode`'s bits, so that what is made inside later takes
// the group's rights whatever the creating process's umask; with `mode` 0 the default
// list goes. A file system without access lists leaves the umask in charge. False with
// errno set on any other failure.
bool SetDefaultAcl(const char* self, mode_t mode) {
  if (mode == 0) {
    if (removexattr(self, kDefaultAclName) == 0 || errno == ENODATA) return true;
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
    if (setxattr(self, kDefaultAclName, &acl, sizeof(acl), 0) == 0) return true;
  }
  return errno == ENOTSUP || errno == EOPNOTSUPP;
}

// Applies the grant to the file or folder that `fd` holds (a descriptor opened with
// O_PATH): owner and mode change on that very file, whatever its path names by now, so an
// entry swapped for a symbolic link cannot pass the grant on to the link's target. False
// with errno set on failure.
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
  if (fchownat(fd, "", owner, group, AT_EMPTY_PATH) != 0) return false;
  // An O_PATH descriptor takes no fchmod; its /proc name reaches the same file.
  char self[40];
  std::snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
  if (chmod(self, mode) != 0) return false;
  // Folders the group may modify pass that on to what is made in them, as inherited
  // entries would; folders for root alone pass nothing on.
  return !folder || SetDefaultAcl(self, trustee.administrators ? 0 : (mode & 0777));
}

// Applies the grant to everything below the folder that `folderFd` (O_PATH) holds, as
// inherited entries would reach it. Entries are opened relative to their folder and never
// through a symbolic link; links themselves are passed over. False with errno set on
// failure.
bool ApplyBelow(int folderFd, bool keepInherited, const Trustee& trustee, mode_t bits) {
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
    const int fd = openat(dirfd(folder), entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // gone since it was listed: nothing to grant
      ok = false;
      break;
    }
    struct stat info;
    bool done = fstat(fd, &info) == 0;
    if (done && !S_ISLNK(info.st_mode)) {
      done = Apply(fd, info, keepInherited, trustee, bits) &&
             (!S_ISDIR(info.st_mode) || ApplyBelow(fd, keepInherited, trustee, bits));
    }
    CloseKeepingErrno(fd);
    if (!done) {
      ok = false;
      break;
    }
  }
  const int saved = errno;
  closedir(folder);
  errno = saved;
  return ok;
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

// The grant on the file or folder `fd` (O_PATH) holds, and everything below it.
MaybeType<Failure, void> GrantOpened(int fd, const struct stat& info, bool keepInherited,
                                     const std::u16string& groupSid, uint32_t accessMask) {
  Trustee trustee;
  if (!ResolveTrustee(groupSid, trustee)) return Failure::FromLastError("Failed to ConvertStringSidToSid");
  const mode_t bits = BitsOf(accessMask);
  const bool done = Apply(fd, info, keepInherited, trustee, bits) &&
                    (!S_ISDIR(info.st_mode) || ApplyBelow(fd, keepInherited, trustee, bits));
  if (!done) return SettingFailed();
  return Ok();
}

MaybeType<Failure, void> Grant(const std::string& path, bool followLast, bool keepInherited,
                               const std::u16string& groupSid, uint32_t accessMask) {
  struct stat info;
  const int fd = OpenGrantTarget(path, followLast, info);
  if (fd < 0) {
    if (keepInherited) return Failure::FromLastError("Error getting security info");
    return SettingFailed();
  }
  MaybeType<Failure, void> granted = GrantOpened(fd, info, keepInherited, groupSid, accessMask);
  CloseKeepingErrno(fd);
  return granted;
}

// The grant of a CreateDirectoryWithPermissions mode.
MaybeType<Failure, void> GrantMode(int fd, const struct stat& info, uint32_t mode) {
  if (mode == kAllUsersMayModify) return GrantOpened(fd, info, true, kUsersSid, kModifyMask);
  if (mode == kAdministratorsOnly) return GrantOpened(fd, info, false, kAdministratorsSid, kFullAccess);
  return Ok();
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

MaybeType<Failure, void> CreateDirectoryBelowWithPermissions(const Platform::HeldFolder& base, const std::string& path,
                                                            uint32_t mode) {
  std::vector<std::string> components;
  if (!base.folder.IsOpen() || !ComponentsBelow(base.path, path, components)) return Failure("Invalid path");
  // Each folder is reached from the one above it through the resolver, and made where
  // nothing is: a link or a mount point on the way fails the call.
  Platform::OwnedFolder current = base.folder.Duplicate();
  if (!current.IsOpen()) return Failure::FromLastError("Failed to create directory " + base.path);
  // The topmost folder made here, which takes the grant; not open while every folder existed.
  Platform::OwnedFolder top;
  std::string reached = base.path;
  for (const std::string& component : components) {
    reached += (reached.back() == '/' ? "" : "/") + component;
    Platform::OpenedFolder next = Platform::ResolveFolder(current.Get(), component);
    if (next.error == Win32Error::FileNotFound) {
      const uint32_t made = Platform::MakeDirectoryIn(current.Get(), component);
      next = made != 0 && made != Win32Error::AlreadyExists ? Platform::OpenedFolder{Platform::OwnedFolder(), made}
                                                             : Platform::ResolveFolder(current.Get(), component);
      if (next.error == 0 && made == 0 && !top.IsOpen()) top = next.folder.Duplicate();
    }
    if (next.error != 0) return Failure::FromWin32Error(next.error, "Failed to create directory {path}", reached);
    current = std::move(next.folder);
  }
  // Nothing was made: the grant goes to the folder itself.
  const int target = top.IsOpen() ? top.Get() : current.Get();
  struct stat info;
  return fstat(target, &info) == 0 ? GrantMode(target, info, mode) : Failure::FromLastError("Error getting security info");
}

MaybeType<Failure, void> ApplyFolderPermissions(int folder, uint32_t mode) {
  struct stat info;
  if (fstat(folder, &info) != 0) return Failure::FromLastError("Error getting security info");
  if (!S_ISDIR(info.st_mode)) {
    errno = ENOTDIR;
    return SettingFailed();
  }
  return GrantMode(folder, info, mode);
}

MaybeType<Failure, void> RestrictToOwner(const std::string& path) {
  if (chmod(path.c_str(), 0700) != 0) return Failure::FromLastError("");
  return Ok();
}

bool IsElevated() { return geteuid() == 0; }

}  // namespace Vell::Permissions

namespace Vell {

bool HasFolderPermissions(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  Permissions::Trustee trustee;
  if (!Permissions::ResolveTrustee(Permissions::kUsersSid, trustee)) {
    LogHook::WriteFailure(
        Log::ERROR,
        Failure::FromLastError("HasFolderPermissions: Failed to ConvertStringSidToSid"));
    return false;
  }
  // Members of the group get the group's bits when the folder belongs to it, else the
  // bits of everyone else.
  const mode_t bits = info.st_gid == trustee.group ? (info.st_mode >> 3) & 7 : info.st_mode & 7;
  return bits == 7;
}

}  // namespace Vell
