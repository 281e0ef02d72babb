#include "base/platform/Folder.h"

#include "base/platform/FolderAt.h"
#include "base/platform/OpenFolderPath.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "base/platform/ErrnoMapping.h"
#include "base/platform/ErrorText.h"
#include "base/platform/RandomBytes.h"
#include "base/platform/TimeText.h"

namespace Vell::Platform {

namespace {

constexpr uint64_t kLargestOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
constexpr int kReachFolder = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr char kOpenFolderPrefix[] = "/proc/self/fd/";

uint32_t ErrorOf(int error) { return Win32ErrorFromErrno(error); }

bool IsLink(int folder, const char* name) {
  struct stat info;
  return fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// The error of a call on `name` in `folder` that failed with `error`. A refused link
// shows as ELOOP (O_NOFOLLOW) or ENOTDIR (O_DIRECTORY); either way it is access denied.
uint32_t ErrorAt(int folder, const char* name, int error) {
  if ((error == ELOOP || error == ENOTDIR) && IsLink(folder, name)) return Win32Error::AccessDenied;
  return ErrorOf(error);
}

int OpenAt(int folder, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = openat(folder, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

uint64_t FileTimeOf(const struct timespec& time) {
  constexpr int64_t kEpochSeconds = static_cast<int64_t>(kUnixEpochFileTime / 10000000);
  constexpr uint64_t kTicksPerSecond = 10000000;
  const int64_t seconds = static_cast<int64_t>(time.tv_sec);
  if (seconds < -kEpochSeconds) return 0;
  const uint64_t since1601 = static_cast<uint64_t>(seconds + kEpochSeconds);
  if (since1601 > std::numeric_limits<uint64_t>::max() / kTicksPerSecond - 1) {
    return std::numeric_limits<uint64_t>::max();
  }
  return since1601 * kTicksPerSecond + static_cast<uint64_t>(time.tv_nsec) / 100;
}

void Fill(const struct stat& info, FileAttributes& attributes) {
  attributes = FileAttributes();
  attributes.size = static_cast<uint64_t>(info.st_size);
  attributes.lastWriteTime = FileTimeOf(info.st_mtim);
  attributes.mode = static_cast<uint32_t>(info.st_mode);
  attributes.owner = static_cast<uint32_t>(info.st_uid);
  attributes.group = static_cast<uint32_t>(info.st_gid);
  attributes.links = static_cast<uint32_t>(info.st_nlink);
  attributes.isDirectory = S_ISDIR(info.st_mode);
  attributes.isRegularFile = S_ISREG(info.st_mode);
  attributes.isSymbolicLink = S_ISLNK(info.st_mode);
}

// The text of the link `name` in `folder`; errno is set when it cannot be read.
bool ReadLinkAt(int folder, const char* name, std::string& target) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = readlinkat(folder, name, buffer.data(), buffer.size());
    if (length < 0) return false;
    if (static_cast<size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<size_t>(length));
      target = std::move(buffer);
      return true;
    }
    if (buffer.size() >= (size_t{1} << 20)) return FailWithErrno(ENAMETOOLONG);
    buffer.resize(buffer.size() * 2);
  }
}

// The identity of `name` in `folder` (`flags`: AT_SYMLINK_NOFOLLOW, AT_EMPTY_PATH or 0);
// errno on failure.
bool IdentityAt(int folder, const char* name, int flags, FileIdentity& identity) {
  struct statx info;
  if (statx(folder, name, flags | AT_NO_AUTOMOUNT, STATX_INO, &info) != 0) {
    // A sandbox that refuses the call still allows the older one, without the mount mark.
    if (errno != EPERM && errno != ENOSYS) return false;
    struct stat old;
    if (fstatat(folder, name, &old, flags) != 0) return false;
    identity = FileIdentity{static_cast<uint64_t>(old.st_dev), static_cast<uint64_t>(old.st_ino), false};
    return true;
  }
  identity.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  identity.inode = info.stx_ino;
  identity.isMountRoot = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                         (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return true;
}

// Refuses a descriptor that is not open on a regular file; `mode`, when given, receives
// the file's mode.
OpenedFile RegularFileOnly(int fd, mode_t* mode = nullptr) {
  struct stat info;
  if (fstat(fd, &info) != 0) {
    const int error = errno;
    close(fd);
    return {kNoFile, ErrorOf(error)};
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    return {kNoFile, Win32Error::AccessDenied};
  }
  if (mode != nullptr) *mode = info.st_mode;
  return {fd, 0};
}

char RandomNameCharacter(uint8_t byte) {
  static constexpr char kCharacters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  return kCharacters[byte % (sizeof(kCharacters) - 1)];
}

// --- The resolver -----------------------------------------------------------------

// Whether the system has openat2: unknown (-1), no (0), yes (1). A sandbox that refuses
// it (EPERM, ENOSYS) is taken as a system without it.
std::atomic<int> gHasOpenat2{-1};

// Whether `relative` is a text Resolve takes: no leading '/', no ".." component.
bool IsBeneath(std::string_view relative) {
  if (!relative.empty() && relative.front() == '/') return false;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    if (relative.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Whether the open `fd` lies on another file system than `device`, or is a mount root.
bool IsAnotherMount(int fd, uint64_t device) {
  FileIdentity identity;
  if (!IdentityAt(fd, "", AT_EMPTY_PATH, identity)) return false;
  return identity.device != device || identity.isMountRoot;
}

// The walk for a system without openat2: one component at a time, no link followed (a
// link at any step fails with ELOOP or ENOTDIR), no mount point entered (EXDEV). errno on
// failure.
int WalkBeneath(int root, std::string_view relative, int flags, mode_t mode) {
  FileIdentity top;
  if (!IdentityAt(root, "", AT_EMPTY_PATH, top)) return -1;
  std::vector<std::string> components = internal::ComponentsOf(relative);
  if (components.empty()) components.emplace_back(".");
  // A link where a folder or the end should be shows as ENOTDIR or ELOOP, or is opened
  // itself (O_PATH): either way it is refused as a link, ELOOP.
  const auto refuseLink = [](int at, const std::string& name) {
    const int error = errno;
    errno = (error == ENOTDIR || error == ELOOP) && IsLink(at, name.c_str()) ? ELOOP : error;
  };
  int current = root;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    const int next = OpenAt(current, components[i].c_str(), kReachFolder);
    if (next < 0) refuseLink(current, components[i]);
    const int error = errno;
    if (current != root) close(current);
    if (next < 0) {
      errno = error;
      return -1;
    }
    if (IsAnotherMount(next, top.device)) {
      close(next);
      errno = EXDEV;
      return -1;
    }
    current = next;
  }
  int fd = OpenAt(current, components.back().c_str(), flags | O_NOFOLLOW, mode);
  if (fd < 0) refuseLink(current, components.back());
  const int error = errno;
  if (current != root) close(current);
  if (fd < 0) {
    errno = error;
    return -1;
  }
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISLNK(info.st_mode)) {
    close(fd);
    errno = ELOOP;
    return -1;
  }
  if (components.back() != "." && IsAnotherMount(fd, top.device)) {
    close(fd);
    errno = EXDEV;
    return -1;
  }
  return fd;
}

// openat2 beneath `root`; errno on failure. A race with a rename elsewhere can make the
// system answer EAGAIN: tried again a few times.
int OpenBeneath(int root, std::string_view relative, int flags, mode_t mode) {
  std::string path(relative.empty() ? std::string_view(".") : relative);
  if (gHasOpenat2.load(std::memory_order_relaxed) != 0) {
    struct open_how how {};
    // With O_PATH, O_NOFOLLOW would open a link at the end instead of refusing it.
    how.flags = static_cast<uint64_t>(flags & ~((flags & O_PATH) ? O_NOFOLLOW : 0));
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
      const long fd = syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
      if (fd >= 0) {
        gHasOpenat2.store(1, std::memory_order_relaxed);
        return static_cast<int>(fd);
      }
      if (errno == EINTR || (errno == EAGAIN && attempt < 8)) continue;
      if ((errno == ENOSYS || errno == EPERM) && gHasOpenat2.load(std::memory_order_relaxed) == -1) {
        gHasOpenat2.store(0, std::memory_order_relaxed);
        break;
      }
      return -1;
    }
  }
  return WalkBeneath(root, path, flags, mode);
}

// The Win32 error of a failed Resolve: a link (ELOOP), a mount point or ".." (EXDEV) are
// refused.
uint32_t ResolveError(int error) {
  if (error == ELOOP || error == EXDEV) return Win32Error::AccessDenied;
  return ErrorOf(error);
}

}  // namespace

OwnedFolder& OwnedFolder::operator=(OwnedFolder&& other) noexcept {
  if (this != &other) {
    CloseFile(descriptor_);
    descriptor_ = other.Release();
  }
  return *this;
}

OwnedFolder::~OwnedFolder() { CloseFile(descriptor_); }

int OwnedFolder::Release() { return std::exchange(descriptor_, kNoFile); }

OwnedFolder OwnedFolder::Duplicate() const {
  if (descriptor_ == kNoFile) return OwnedFolder();
  return OwnedFolder(fcntl(descriptor_, F_DUPFD_CLOEXEC, 0));
}

void UseOpenat2ForTesting(bool use) { gHasOpenat2.store(use ? -1 : 0, std::memory_order_relaxed); }

bool IsSingleName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

OpenedFolder OpenTrustedFolder(const std::string& path) {
  if (path.empty()) return {OwnedFolder(), Win32Error::InvalidParameter};
  int open = kNoFile;
  const char* below = nullptr;
  switch (SplitOpenFolderPath(path.c_str(), open, below)) {
    case OpenFolderPathForm::kOther:
      break;
    case OpenFolderPathForm::kBelow:
      return ResolveFolder(open, *below == '/' ? below + 1 : below);
    case OpenFolderPathForm::kMalformed:
      return {OwnedFolder(), Win32Error::InvalidParameter};
  }
  const int fd = OpenAt(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {OwnedFolder(), ErrorOf(errno)};
  return {OwnedFolder(fd), 0};
}

HeldFolderOrError HoldTrustedFolder(const std::string& path) {
  OpenedFolder opened = OpenTrustedFolder(path);
  return {HeldFolder{path, std::move(opened.folder)}, opened.error};
}

OpenedFolder OpenTrustedParent(const std::string& path, std::string& name) {
  // An open folder's own path names no entry of a folder this process could reach.
  int open = kNoFile;
  const char* below = nullptr;
  if (SplitOpenFolderPath(path.c_str(), open, below) != OpenFolderPathForm::kOther &&
      (*below == '\0' || std::strcmp(below, "/") == 0)) {
    return {OwnedFolder(), Win32Error::InvalidParameter};
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::string last = path.substr(start, end - start);
  if (!IsSingleName(last)) return {OwnedFolder(), Win32Error::InvalidParameter};
  size_t cut = start;
  while (cut > 1 && path[cut - 1] == '/') --cut;
  OpenedFolder parent = OpenTrustedFolder(slash == std::string::npos ? "." : path.substr(0, cut));
  if (parent.error == 0) name = std::move(last);
  return parent;
}

OpenedFile Resolve(int root, std::string_view relative, int flags, uint32_t mode) {
  if (!IsBeneath(relative)) return {kNoFile, Win32Error::InvalidParameter};
  // openat2 takes nothing but O_DIRECTORY, O_NOFOLLOW and O_CLOEXEC beside O_PATH.
  const int added = (flags & O_PATH) != 0 ? O_CLOEXEC : O_CLOEXEC | O_NOCTTY;
  const int fd = OpenBeneath(root, relative, flags | added, static_cast<mode_t>(mode));
  if (fd < 0) return {kNoFile, ResolveError(errno)};
  return {fd, 0};
}

OpenedFolder ResolveFolder(int root, std::string_view relative) {
  const OpenedFile opened = Resolve(root, relative, O_PATH | O_DIRECTORY);
  if (opened.error != 0) return {OwnedFolder(), opened.error};
  return {OwnedFolder(opened.descriptor), 0};
}

OpenedFolder ResolveFolder(int root, std::string_view relative, FileIdentity& identity) {
  OpenedFolder opened = ResolveFolder(root, relative);
  if (opened.error != 0) return opened;
  if (!IdentityAt(opened.folder.Get(), "", AT_EMPTY_PATH, identity)) return {OwnedFolder(), ErrorOf(errno)};
  identity.isMountRoot = false;
  return opened;
}

OpenedFolder OpenFolderIn(int folder, std::string_view name) {
  if (!IsSingleName(name)) return OpenedFolder{OwnedFolder(), Win32Error::InvalidParameter};
  const std::string at(name);
  const int fd = OpenAt(folder, at.c_str(), kReachFolder);
  if (fd < 0) return {OwnedFolder(), ErrorAt(folder, at.c_str(), errno)};
  return {OwnedFolder(fd), 0};
}

OpenedFolder OpenFolderIn(int folder, std::string_view name, FileIdentity& identity) {
  OpenedFolder opened = OpenFolderIn(folder, name);
  if (opened.error != 0) return opened;
  struct stat info;
  if (fstat(opened.folder.Get(), &info) != 0) return {OwnedFolder(), ErrorOf(errno)};
  identity = FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino), false};
  return opened;
}

OpenedFolder OpenFolderToListIn(int folder, std::string_view name, FileIdentity& identity) {
  // "." lists the open folder itself.
  if (name != "." && !IsSingleName(name)) return OpenedFolder{OwnedFolder(), Win32Error::InvalidParameter};
  const std::string at(name);
  const int fd = OpenAt(folder, at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {OwnedFolder(), ErrorAt(folder, at.c_str(), errno)};
  OwnedFolder opened(fd);
  if (!IdentityAt(fd, "", AT_EMPTY_PATH, identity)) return {OwnedFolder(), ErrorOf(errno)};
  return {std::move(opened), 0};
}

uint32_t ListKinds(int folder, std::vector<FolderItem>& entries) {
  entries.clear();
  alignas(struct dirent64) char buffer[32768];
  for (;;) {
    const ssize_t length = getdents64(folder, buffer, sizeof buffer);
    if (length < 0) {
      if (errno == EINTR) continue;
      return ErrorOf(errno);
    }
    if (length == 0) return 0;
    for (ssize_t offset = 0; offset < length;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat info;
        if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          return ErrorOf(errno);
        }
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
      }
      FolderItem item;
      item.name = name;
      item.isDirectory = type == DT_DIR;
      item.isSymbolicLink = type == DT_LNK;
      entries.push_back(std::move(item));
    }
  }
}

uint32_t ListIn(int folder, std::vector<FolderEntry>& entries) {
  return internal::ListAt(folder, ".", false, entries);
}

uint32_t GetIdentityIn(int folder, std::string_view name, FileIdentity& identity) {
  if (!IsSingleName(name)) return Win32Error::InvalidParameter;
  return internal::GetIdentityAt(folder, std::string(name).c_str(), identity);
}

uint32_t GetIdentityOfOpen(int descriptor, FileIdentity& identity) {
  return IdentityAt(descriptor, "", AT_EMPTY_PATH, identity) ? 0 : ErrorOf(errno);
}

uint32_t GetResolvedAttributes(const std::string& path, FileAttributes& attributes) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return ErrorOf(errno);
  Fill(info, attributes);
  return 0;
}

uint32_t GetResolvedIdentity(const std::string& path, FileIdentity& identity) {
  if (!IdentityAt(AT_FDCWD, path.c_str(), 0, identity)) return ErrorOf(errno);
  return 0;
}

uint32_t GetAttributesIn(int folder, std::string_view name, FileAttributes& attributes) {
  if (!IsSingleName(name)) return Win32Error::InvalidParameter;
  return internal::GetAttributesAt(folder, std::string(name).c_str(), attributes);
}

bool FolderRemoved(int folder) {
  struct stat info;
  return fstat(folder, &info) == 0 && info.st_nlink == 0;
}

std::string PathOfOpenFolder(int folder) { return kOpenFolderPrefix + std::to_string(folder); }

OpenedFile OpenForReadingIn(int folder, std::string_view name) {
  if (!IsSingleName(name)) return OpenedFile{kNoFile, Win32Error::InvalidParameter};
  return internal::OpenForReadingAt(folder, std::string(name).c_str(), true);
}

OpenedFile OpenForWritingIn(int folder, std::string_view name) {
  if (!IsSingleName(name)) return OpenedFile{kNoFile, Win32Error::InvalidParameter};
  return internal::OpenForWritingAt(folder, std::string(name).c_str());
}

namespace internal {

OpenedFile OpenForReadingAt(int folder, const char* name, bool noFollow) {
  // Non-blocking, so that a pipe put where a file belongs cannot stall the open.
  const int fd = OpenAt(folder, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) return {kNoFile, ErrorAt(folder, name, errno)};
  return RegularFileOnly(fd);
}

uint32_t GetAttributesAt(int folder, const char* name, FileAttributes& attributes) {
  struct stat info;
  if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return ErrorOf(errno);
  Fill(info, attributes);
  if (attributes.isSymbolicLink && !ReadLinkAt(folder, name, attributes.linkTarget)) return ErrorOf(errno);
  return 0;
}

uint32_t GetIdentityAt(int folder, const char* name, FileIdentity& identity) {
  return IdentityAt(folder, name, AT_SYMLINK_NOFOLLOW, identity) ? 0 : ErrorOf(errno);
}

uint32_t RemoveAt(int folder, const char* name) {
  struct stat info;
  if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return ErrorOf(errno);
  if (unlinkat(folder, name, S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0) return ErrorOf(errno);
  return 0;
}

uint32_t MakeDirectoryAt(int folder, const char* name) { return mkdirat(folder, name, 0777) == 0 ? 0 : ErrorOf(errno); }

uint32_t MakeSymbolicLinkAt(int folder, const char* name, const std::string& target) {
  return symlinkat(target.c_str(), folder, name) == 0 ? 0 : ErrorOf(errno);
}

uint32_t ListAt(int folder, const char* name, bool noFollow, std::vector<FolderEntry>& entries) {
  entries.clear();
  const int fd = OpenAt(folder, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) return ErrorAt(folder, name, errno);
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    const int error = errno;
    close(fd);
    return ErrorOf(error);
  }
  uint32_t result = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) result = ErrorOf(errno);
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    FolderEntry listed;
    listed.name = entry->d_name;
    const uint32_t looked = GetAttributesAt(dirfd(listing), entry->d_name, listed.attributes);
    // An entry removed since the folder was read is passed over.
    if (looked == Win32Error::FileNotFound) continue;
    if (looked != 0) {
      result = looked;
      break;
    }
    entries.push_back(std::move(listed));
  }
  closedir(listing);
  return result;
}

OpenedFile OpenForWritingAt(int folder, const char* at) {
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  // A file removed between the two opens below is made afresh; a few rounds of that
  // mean someone keeps removing it, and the last open says why it failed.
  for (int round = 0;; ++round) {
    // Most files a run writes are new: such a file is made, regular, by one call.
    int fd = OpenAt(folder, at, kFlags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) return {fd, 0};
    if (errno != EEXIST) return {kNoFile, ErrorAt(folder, at, errno)};
    fd = OpenAt(folder, at, kFlags);
    if (fd < 0 && errno == EACCES) {
      // Read-only here means no write bit for the owner; writing the file lifts that, as
      // clearing a read-only attribute would. Should it fail, the open reports why.
      struct stat info;
      if (fstatat(folder, at, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
          (info.st_mode & S_IWUSR) == 0) {
        fchmodat(folder, at, (info.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW);
        fd = OpenAt(folder, at, kFlags);
      } else {
        errno = EACCES;
      }
    }
    if (fd < 0) {
      if (errno == ENOENT && round < 2) continue;
      return {kNoFile, ErrorAt(folder, at, errno)};
    }
    mode_t mode = 0;
    const OpenedFile opened = RegularFileOnly(fd, &mode);
    // One whose owner may not write it, opened all the same (by the superuser), becomes
    // writable too.
    if (opened.error == 0 && (mode & S_IWUSR) == 0) fchmod(opened.descriptor, (mode & 07777) | S_IWUSR);
    return opened;
  }
}

std::vector<std::string> ComponentsOf(std::string_view text) {
  std::vector<std::string> components;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view component = text.substr(start, end - start);
    if (!component.empty() && component != ".") components.emplace_back(component);
    start = end + 1;
  }
  return components;
}

}  // namespace internal

OpenedFile CreateNewFileIn(int folder, std::string_view name, uint32_t mode) {
  if (!IsSingleName(name)) return OpenedFile{kNoFile, Win32Error::InvalidParameter};
  const int fd = OpenAt(folder, std::string(name).c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
  if (fd < 0) return {kNoFile, ErrorOf(errno)};
  return {fd, 0};
}

OpenedFile CreateUniqueFileIn(int folder, const char* prefix, std::string& name) {
  OpenedFile result{kNoFile, Win32Error::AlreadyExists};
  // Six characters of 62 give 5.6e10 names; a hundred taken ones in a row means
  // something other than chance is at work.
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t random[6];
    if (!GetRandomBytes(random, sizeof random)) return {kNoFile, ErrorOf(errno)};
    std::string candidate = prefix;
    for (uint8_t byte : random) candidate.push_back(RandomNameCharacter(byte));
    const int fd = OpenAt(folder, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                          0600);
    if (fd >= 0) {
      name = std::move(candidate);
      return {fd, 0};
    }
    if (errno != EEXIST) return {kNoFile, ErrorOf(errno)};
  }
  return result;
}

uint32_t RemoveIn(int folder, std::string_view name) {
  if (!IsSingleName(name)) return Win32Error::InvalidParameter;
  return internal::RemoveAt(folder, std::string(name).c_str());
}

RemovalResult RemoveListedIn(int folder, std::string_view name, const FileIdentity* listedFolder) {
  if (!IsSingleName(name)) return RemovalResult{Win32Error::InvalidParameter, false};
  const std::string name_(name);
  const char* const at = name_.c_str();
  if (listedFolder != nullptr) {
    struct stat info;
    if (fstatat(folder, at, &info, AT_SYMLINK_NOFOLLOW) != 0) return {ErrorOf(errno), false};
    if (S_ISDIR(info.st_mode)) {
      if (static_cast<uint64_t>(info.st_dev) != listedFolder->device ||
          static_cast<uint64_t>(info.st_ino) != listedFolder->inode) {
        return {0, true};
      }
      return {unlinkat(folder, at, AT_REMOVEDIR) == 0 ? 0 : ErrorOf(errno), false};
    }
  }
  if (unlinkat(folder, at, 0) == 0) return {0, false};
  // Linux answers EISDIR where POSIX allows EPERM for a folder.
  if (errno == EISDIR) return {0, true};
  return {ErrorOf(errno), false};
}

uint32_t RemoveFileIn(int folder, std::string_view name) {
  if (!IsSingleName(name)) return Win32Error::InvalidParameter;
  const std::string at(name);
  struct stat info;
  if (fstatat(folder, at.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return ErrorOf(errno);
  if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return Win32Error::AccessDenied;
  // Without AT_REMOVEDIR a folder put at the name since stays: Linux answers EISDIR.
  if (unlinkat(folder, at.c_str(), 0) != 0) return errno == EISDIR ? Win32Error::AccessDenied : ErrorOf(errno);
  return 0;
}

namespace {

// This process's umask as the system reports it, without changing it (as reading it
// through umask() would, for a moment, for every thread).
bool ReadUmask(mode_t& mask) {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  const size_t at = text.find("\nUmask:");
  if (at == std::string::npos) return false;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str() + at + 7, &end, 8);
  if (end == text.c_str() + at + 7) return false;
  mask = static_cast<mode_t>(value & 0777);
  return true;
}

// The permission bits a file made in `folder` with the mode 0666 gets now: an unnamed
// file made there and gone at once shows them as the system gives them (the umask, or
// the folder's default access list); where the file system makes no such file, 0666 less
// the umask. False when neither can be told.
bool NewFileBits(int folder, mode_t& bits) {
  const int probe = openat(folder, ".", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0666);
  if (probe >= 0) {
    struct stat info;
    const bool looked = fstat(probe, &info) == 0;
    close(probe);
    if (looked) {
      bits = info.st_mode & 0777;
      return true;
    }
  }
  mode_t mask = 0;
  if (!ReadUmask(mask)) return false;
  bits = 0666 & ~mask;
  return true;
}

}  // namespace

uint32_t SetNewFileModeIn(int folder, std::string_view name, bool executable) {
  if (!IsSingleName(name)) return Win32Error::InvalidParameter;
  return SetNewFileModeIn(folder, name, executable, NewFileBitsIn(folder));
}

std::optional<uint32_t> NewFileBitsIn(int folder) {
  mode_t bits = 0;
  if (!NewFileBits(folder, bits)) return std::nullopt;
  return static_cast<uint32_t>(bits);
}

uint32_t SetNewFileModeIn(int folder, std::string_view name, bool executable, std::optional<uint32_t> newFileBits) {
  if (!IsSingleName(name)) return Win32Error::InvalidParameter;
  const std::string at(name);
  mode_t mode = 0;
  if (newFileBits.has_value()) {
    mode = static_cast<mode_t>(*newFileBits) & 0666;
    if (executable) {
      mode |= S_IXUSR;
      if (mode & S_IRGRP) mode |= S_IXGRP;
      if (mode & S_IROTH) mode |= S_IXOTH;
    }
    // A file of this account's with one link that has the mode already is left as it is,
    // unopened: nothing is changed on what the name showed (a repair's files mostly have
    // theirs). Anything else is weighed on the open file.
    struct stat seen;
    if (fstatat(folder, at.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(seen.st_mode) &&
        seen.st_uid == geteuid() && seen.st_nlink == 1 && (seen.st_mode & 07777) == mode) {
      return 0;
    }
  }
  const int fd = OpenAt(folder, at.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return ErrorAt(folder, at.c_str(), errno);
  struct stat info;
  if (fstat(fd, &info) != 0) {
    const int error = errno;
    close(fd);
    return ErrorOf(error);
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() || info.st_nlink != 1) {
    close(fd);
    return Win32Error::AccessDenied;
  }
  uint32_t error = 0;
  if (newFileBits.has_value()) {
    if (mode != (info.st_mode & 07777) && fchmod(fd, mode) != 0) error = ErrorOf(errno);
  } else {
    error = SetExecutable(fd, executable);
  }
  close(fd);
  return error;
}

uint32_t MakeDirectoryIn(int folder, std::string_view name) {
  if (!IsSingleName(name)) return Win32Error::InvalidParameter;
  return internal::MakeDirectoryAt(folder, std::string(name).c_str());
}

uint32_t MakeSymbolicLinkIn(int folder, std::string_view name, const std::string& target) {
  if (!IsSingleName(name)) return Win32Error::InvalidParameter;
  return internal::MakeSymbolicLinkAt(folder, std::string(name).c_str(), target);
}

uint32_t RenameIn(int fromFolder, std::string_view fromName, int toFolder, std::string_view toName) {
  if (!IsSingleName(fromName)) return Win32Error::InvalidParameter;
  if (!IsSingleName(toName)) return Win32Error::InvalidParameter;
  if (renameat(fromFolder, std::string(fromName).c_str(), toFolder, std::string(toName).c_str()) != 0) {
    return ErrorOf(errno);
  }
  return SyncFolder(toFolder);
}

uint32_t LinkIn(int fromFolder, std::string_view fromName, int toFolder, std::string_view toName) {
  if (!IsSingleName(fromName)) return Win32Error::InvalidParameter;
  if (!IsSingleName(toName)) return Win32Error::InvalidParameter;
  const std::string from(fromName);
  // linkat without AT_SYMLINK_FOLLOW would give a link at the name a second name, itself.
  struct stat info;
  if (fstatat(fromFolder, from.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return ErrorOf(errno);
  if (!S_ISREG(info.st_mode)) return Win32Error::AccessDenied;
  if (linkat(fromFolder, from.c_str(), toFolder, std::string(toName).c_str(), 0) != 0) return ErrorOf(errno);
  return 0;
}

uint32_t SyncFolder(int folder) {
  // An O_PATH descriptor cannot be flushed: the folder is opened again for reading.
  const int fd = OpenAt(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrorOf(errno);
  const uint32_t synced = SyncFile(fd);
  close(fd);
  return synced;
}

namespace {

// One positional call of at most `size` bytes, resumed after interruptions.
template <typename Call>
Transferred Positional(uint64_t offset, uint64_t size, Call call) {
  if (offset > kLargestOffset) return {0, Win32Error::InvalidParameter};
  const size_t count = static_cast<size_t>(
      std::min<uint64_t>(size, static_cast<uint64_t>(std::numeric_limits<ssize_t>::max())));
  ssize_t done;
  do {
    done = call(count, static_cast<off_t>(offset));
  } while (done < 0 && errno == EINTR);
  if (done < 0) return {0, ErrorOf(errno)};
  return {static_cast<uint64_t>(done), 0};
}

}  // namespace

Transferred ReadAt(int descriptor, uint64_t offset, void* data, uint64_t size) {
  return Positional(offset, size, [&](size_t count, off_t at) { return pread(descriptor, data, count, at); });
}

Transferred WriteAt(int descriptor, uint64_t offset, const void* data, uint64_t size) {
  return Positional(offset, size, [&](size_t count, off_t at) { return pwrite(descriptor, data, count, at); });
}

uint32_t SetFileSize(int descriptor, uint64_t size) {
  if (size > kLargestOffset) return Win32Error::InvalidParameter;
  int result;
  do {
    result = ftruncate(descriptor, static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : ErrorOf(errno);
}

uint32_t SyncFile(int descriptor) {
  int result;
  do {
    result = fsync(descriptor);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : ErrorOf(errno);
}

uint32_t SetExecutable(int descriptor, bool executable) {
  struct stat info;
  if (fstat(descriptor, &info) != 0) return ErrorOf(errno);
  mode_t mode = info.st_mode & 07777;
  if (executable) {
    // Whoever may read the program may run it, as with a program that is installed.
    mode |= S_IXUSR;
    if (mode & S_IRGRP) mode |= S_IXGRP;
    if (mode & S_IROTH) mode |= S_IXOTH;
  } else {
    mode &= ~static_cast<mode_t>(S_IXUSR | S_IXGRP | S_IXOTH);
  }
  if (mode == (info.st_mode & 07777)) return 0;
  return fchmod(descriptor, mode) == 0 ? 0 : ErrorOf(errno);
}

uint32_t SetPermissionBits(int descriptor, std::optional<uint32_t> model) {
  struct stat info;
  if (fstat(descriptor, &info) != 0) return ErrorOf(errno);
  const mode_t bits = model ? static_cast<mode_t>(*model) & 0777 : info.st_mode & 0777;
  const mode_t mode = (info.st_mode & 07000) | (bits & ~static_cast<mode_t>(S_IWOTH));
  if (mode == (info.st_mode & 07777)) return 0;
  return fchmod(descriptor, mode) == 0 ? 0 : ErrorOf(errno);
}

uint32_t GetAttributesOfOpen(int descriptor, FileAttributes& attributes) {
  struct stat info;
  if (fstat(descriptor, &info) != 0) return ErrorOf(errno);
  Fill(info, attributes);
  return 0;
}

void CloseFile(int descriptor) {
  if (descriptor >= 0) close(descriptor);
}

}  // namespace Vell::Platform
