#include "base/platform/Folder.h"

#include "base/platform/FolderAt.h"
#include "base/platform/OpenFolderPath.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/btrfs.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <utility>

#include "base/Mutex.h"
#include "base/platform/ErrnoMapping.h"
#include "base/platform/ErrorText.h"
#include "base/platform/RandomBytes.h"
#include "base/platform/TimeText.h"
#include "base/platform/TrustedPath.h"

namespace Vell::Platform {

namespace {

constexpr uint64_t kLargestOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
constexpr int kReachFolder = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr char kOpenFolderPrefix[] = "/proc/self/fd/";
constexpr unsigned long kOverlayMagic = 0x794c7630;  // the overlay file system's f_type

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

// Which of the system's calls may be used where the system has them (tests turn them off
// to stand for systems without them).
std::atomic<bool> gUseStatx{true};
std::atomic<bool> gUseFileOrigins{true};
std::atomic<bool> gUseFileHandles{true};
std::atomic<bool> gUseOpenFileTable{true};

// The ID of the mount the open `fd` lies on: the one name_to_handle_at reports, or the one
// /proc lists for the descriptor where the file system makes no handles. False where
// neither tells.
bool MountIdOf(int fd, uint64_t& id) {
  const int saved = errno;
  if (gUseFileHandles.load(std::memory_order_relaxed)) {
    alignas(struct file_handle) unsigned char buffer[sizeof(struct file_handle) + MAX_HANDLE_SZ];
    auto* handle = reinterpret_cast<struct file_handle*>(buffer);
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mount = -1;
    // A handle too large for the buffer still comes with its mount ID.
    if ((name_to_handle_at(fd, "", handle, &mount, AT_EMPTY_PATH) == 0 || errno == EOVERFLOW) && mount >= 0) {
      id = static_cast<uint64_t>(mount);
      errno = saved;
      return true;
    }
  }
  bool found = false;
  if (gUseOpenFileTable.load(std::memory_order_relaxed)) {
    const std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
    const int table = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (table >= 0) {
      char text[1024];
      size_t length = 0;
      for (ssize_t got; length < sizeof text - 1; length += static_cast<size_t>(got)) {
        got = read(table, text + length, sizeof text - 1 - length);
        if (got < 0 && errno == EINTR) {
          got = 0;
          continue;
        }
        if (got <= 0) break;
      }
      close(table);
      text[length] = '\0';
      // "pos:\t0\nflags:\t...\nmnt_id:\t<n>\n..."
      const char* line = std::strstr(text, "\nmnt_id:");
      if (line != nullptr) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(line + 8, &end, 10);
        found = end != line + 8;
        if (found) id = value;
      }
    }
  }
  errno = saved;
  return found;
}

// Whether the open `fd` is the root of a mount, told by the mounts it and the folder that
// holds it lie on: `parent` when given (kNoFile: its own ".." for a folder). Nothing tells
// it for another file where no parent is given.
std::optional<bool> MountRootByIds(int fd, int parent, bool isDirectory) {
  uint64_t mine = 0;
  uint64_t above = 0;
  if (parent != kNoFile) {
    if (MountIdOf(fd, mine) && MountIdOf(parent, above)) return mine != above;
    return std::nullopt;
  }
  if (!isDirectory) return std::nullopt;
  // The ".." of a mount's root lies on the mount it is mounted on.
  const int up = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (up < 0) return std::nullopt;
  std::optional<bool> root;
  if (MountIdOf(fd, mine) && MountIdOf(up, above)) root = mine != above;
  close(up);
  return root;
}

// The ioctl `request` on the file `fd` holds, with `argument`; 0, or -1 with errno. An
// O_PATH descriptor takes no ioctl: a folder is opened again for it, a file is not; one
// known to be held so (`onlyHeld`) is not asked first.
int IoctlOnHeld(int fd, bool isDirectory, bool onlyHeld, unsigned long request, void* argument) {
  int result = -1;
  if (!onlyHeld) result = ioctl(fd, request, argument);
  if (result != 0 && (onlyHeld || errno == EBADF) && isDirectory) {
    const int readable = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (readable >= 0) {
      result = ioctl(readable, request, argument);
      CloseKeepingErrno(readable);
    }
  }
  return result;
}

// The generation of the inode number of the regular file or folder `fd` holds.
std::optional<uint32_t> GenerationOf(int fd, bool isDirectory, bool onlyHeld) {
  const int saved = errno;
  long raw = 0;  // the call is declared with a long; file systems write an int
  const int result = IoctlOnHeld(fd, isDirectory, onlyHeld, FS_IOC_GETVERSION, &raw);
  errno = saved;
  if (result != 0) return std::nullopt;
  uint32_t generation = 0;
  std::memcpy(&generation, &raw, sizeof generation);
  return generation;
}

// The first part of the geometry the xfs file system reports of itself (the kernel's
// XFS_IOC_FSGEOMETRY_V1, which every kernel with xfs answers for any open file of it,
// without privileges): its UUID, the one it keeps on its disk, follows eight 32-bit and
// four 64-bit figures.
struct XfsGeometryV1 {
  uint32_t figures[8];
  uint64_t blocks[4];
  unsigned char uuid[16];
  uint32_t more[7];
};
static_assert(sizeof(XfsGeometryV1) == 112, "the kernel's struct xfs_fsop_geom_v1");
constexpr unsigned long kXfsGeometryV1 = _IOR('X', 100, XfsGeometryV1);

// The UUID of the xfs file system `fd` lies on, folded into 64 bits; none where it cannot
// be read (IoctlOnHeld).
std::optional<uint64_t> XfsUuidOf(int fd, bool isDirectory) {
  const int saved = errno;
  XfsGeometryV1 geometry{};
  const int result = IoctlOnHeld(fd, isDirectory, false, kXfsGeometryV1, &geometry);
  errno = saved;
  if (result != 0) return std::nullopt;
  uint64_t halves[2];
  static_assert(sizeof(halves) == sizeof(geometry.uuid));
  std::memcpy(halves, geometry.uuid, sizeof(halves));
  const uint64_t id = halves[0] ^ halves[1];
  if (id == 0) return std::nullopt;
  return id;
}

// Whether the btrfs that `fd` lies on has its UUID for as long as it is mounted only: a
// copy of a file system mounted while the original is gets a new one at random (btrfs
// says so in its folder under /sys/fs/btrfs), and has its own back once it is mounted
// alone again. Unknown (none) where the UUID cannot be read (IoctlOnHeld); a system that
// tells nothing of the kind has no such copies.
std::optional<bool> BtrfsUuidOnlyWhileMounted(int fd, bool isDirectory) {
  const int saved = errno;
  btrfs_ioctl_fs_info_args info{};
  const int result = IoctlOnHeld(fd, isDirectory, false, BTRFS_IOC_FS_INFO, &info);
  if (result != 0) {
    errno = saved;
    return std::nullopt;
  }
  static_assert(sizeof(info.fsid) == 16);
  char path[80];
  int at = std::snprintf(path, sizeof path, "/sys/fs/btrfs/");
  for (size_t i = 0; i < sizeof(info.fsid); ++i) {
    at += std::snprintf(path + at, sizeof path - static_cast<size_t>(at), "%s%02x",
                        i == 4 || i == 6 || i == 8 || i == 10 ? "-" : "", static_cast<unsigned>(info.fsid[i]));
  }
  std::snprintf(path + at, sizeof path - static_cast<size_t>(at), "/temp_fsid");
  bool temporary = false;
  const int told = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (told >= 0) {
    char flag = '0';
    ssize_t got;
    do {
      got = read(told, &flag, 1);
    } while (got < 0 && errno == EINTR);
    temporary = got == 1 && flag == '1';
    close(told);
  }
  errno = saved;
  return temporary;
}

// The identity of the file system `system` describes (of which `fd` is an open file) that
// lasts across mounts, where its type keeps one on its disk that the system reports:
// ext2, ext3 and ext4 make the statfs identity from the file system's UUID, btrfs from its
// UUID and the subvolume (whose inode numbers are its own); xfs makes that one from the
// device number, so its UUID is read from its geometry instead. Every other type is left
// out: many make the statfs identity from the device number, which a new mount or start
// may change and another file system may take, so a record that named it could name
// another file system. So is a btrfs whose UUID lasts only while it is mounted, or where
// that cannot be told (BtrfsUuidOnlyWhileMounted): a record of it would name no file
// system once it is mounted again.
std::optional<uint64_t> LastingFileSystemId(int fd, bool isDirectory, const struct statfs& system) {
  constexpr unsigned long kExtMagic = 0xEF53;
  constexpr unsigned long kBtrfsMagic = 0x9123683E;
  constexpr unsigned long kXfsMagic = 0x58465342;
  const auto type = static_cast<unsigned long>(system.f_type);
  if (type == kXfsMagic) return XfsUuidOf(fd, isDirectory);
  if (type != kExtMagic && type != kBtrfsMagic) return std::nullopt;
  if (type == kBtrfsMagic && BtrfsUuidOnlyWhileMounted(fd, isDirectory).value_or(true)) return std::nullopt;
  int parts[2];
  static_assert(sizeof(parts) == sizeof(system.f_fsid));
  std::memcpy(parts, &system.f_fsid, sizeof(parts));
  const uint64_t id = (uint64_t{static_cast<uint32_t>(parts[0])} << 32) | static_cast<uint32_t>(parts[1]);
  // A file system that reports none has none to keep.
  if (id == 0) return std::nullopt;
  return id;
}

// What IdentityAt reads beside the device and inode.
struct Reading {
  mode_t* type = nullptr;  // receives the file's type bits
  // Where statx gives no mount mark, the file's mount is compared with that of the folder
  // it was reached from: `above`, by default the folder a single name is in, or a folder's
  // own "..".
  bool mountMark = true;
  int above = kNoFile;
  bool generation = true;
};

// The identity of `name` in `folder` (`flags`: AT_SYMLINK_NOFOLLOW, AT_EMPTY_PATH or 0),
// every field read from one open descriptor so that all describe the same file. errno on
// failure.
bool IdentityAt(int folder, const char* name, int flags, FileIdentity& identity, const Reading& reading = {}) {
  identity = FileIdentity();
  const bool empty = (flags & AT_EMPTY_PATH) != 0 && *name == '\0';
  int fd = folder;
  if (!empty) {
    // An O_PATH open neither opens the file for real nor makes an automount point mount.
    fd = OpenAt(folder, name, O_PATH | O_CLOEXEC | ((flags & AT_SYMLINK_NOFOLLOW) != 0 ? O_NOFOLLOW : 0));
    if (fd < 0) return false;
  }
  const auto done = [&](bool result) {
    if (!empty) CloseKeepingErrno(fd);
    return result;
  };
  mode_t mode = 0;
  bool markKnown = false;
  struct statx info;
  if (gUseStatx.load(std::memory_order_relaxed) &&
      statx(fd, "", AT_EMPTY_PATH | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO | STATX_BTIME, &info) == 0) {
    identity.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    identity.inode = info.stx_ino;
    mode = info.stx_mode;
    markKnown = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
    identity.isMountRoot = markKnown && (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    if ((info.stx_mask & STATX_BTIME) != 0) {
      constexpr int64_t kNanoseconds = 1000000000;
      const int64_t seconds = info.stx_btime.tv_sec;
      if (seconds > std::numeric_limits<int64_t>::min() / kNanoseconds + 1 &&
          seconds < std::numeric_limits<int64_t>::max() / kNanoseconds - 1) {
        identity.birthTime = seconds * kNanoseconds + static_cast<int64_t>(info.stx_btime.tv_nsec);
      }
    }
  } else {
    // A system without statx, or a sandbox that refuses it, has the older call.
    if (gUseStatx.load(std::memory_order_relaxed) && errno != EPERM && errno != ENOSYS) return done(false);
    struct stat old;
    if (fstat(fd, &old) != 0) return done(false);
    identity.device = static_cast<uint64_t>(old.st_dev);
    identity.inode = static_cast<uint64_t>(old.st_ino);
    mode = old.st_mode;
  }
  if (!markKnown && reading.mountMark) {
    int above = reading.above;
    if (above == kNoFile && !empty && folder != AT_FDCWD && IsSingleName(name)) above = folder;
    const std::optional<bool> root = MountRootByIds(fd, above, S_ISDIR(mode));
    identity.isMountRoot = root.value_or(false);
    identity.mountRootUnknown = !root.has_value();
  }
  if (reading.generation && (S_ISDIR(mode) || S_ISREG(mode))) {
    identity.generation = GenerationOf(fd, S_ISDIR(mode), !empty);  // opened above with O_PATH
  }
  struct statfs system;
  const bool systemKnown = fstatfs(fd, &system) == 0;
  // An overlay reports the times and generation of the file it copies up into on first
  // change: they would change under the same file.
  if ((identity.birthTime || identity.generation) &&
      (!gUseFileOrigins.load(std::memory_order_relaxed) ||
       (systemKnown && system.f_type == static_cast<decltype(system.f_type)>(kOverlayMagic)))) {
    identity.birthTime.reset();
    identity.generation.reset();
  }
  if (systemKnown) identity.fileSystem = LastingFileSystemId(fd, S_ISDIR(mode), system);
  if (reading.type != nullptr) *reading.type = mode & S_IFMT;
  return done(true);
}

// Refuses a descriptor that is not open on a regular file; `seen`, when given, receives
// what the file's status says.
OpenedFile RegularFileOnly(int fd, struct stat* seen = nullptr) {
  OwnedFile file(fd);
  struct stat info;
  if (fstat(fd, &info) != 0) return {OwnedFile(), ErrorOf(errno)};
  if (!S_ISREG(info.st_mode)) return {OwnedFile(), Win32Error::AccessDenied};
  if (seen != nullptr) *seen = info;
  return {std::move(file), 0};
}

// Whether a read-only file (no write bit for its owner) may be made writable: only this
// account's own regular file with one name. Another account's file keeps the mode its
// owner gave it, and one with a second name is no file to change through this one.
bool MayBeMadeWritable(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == geteuid() && info.st_nlink == 1 && (info.st_mode & S_IWUSR) == 0;
}

// Opens for reading and writing the file `name` of `folder` that an open for writing
// refused: a read-only file (one its owner may read) that may be made writable
// (MayBeMadeWritable) is made so, as clearing a read-only attribute would, on the file
// held open (never by its name again); anything else fails with EACCES and is left as it
// is. -1 with errno on failure.
int OpenReadOnlyForWritingAt(int folder, const char* name) {
  const int held = OpenAt(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (held < 0) return -1;
  struct stat info;
  int fd = -1;
  int error = EACCES;
  if (fstat(held, &info) != 0) {
    error = errno;
  } else if (MayBeMadeWritable(info) && (info.st_mode & S_IRUSR) != 0) {
    // A descriptor opened only to hold the file changes its mode through its own path.
    const std::string path = kOpenFolderPrefix + std::to_string(held);
    if (chmod(path.c_str(), (info.st_mode & 07777) | S_IWUSR) != 0) {
      error = errno;
    } else {
      fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      error = errno;
    }
  }
  close(held);
  errno = error;
  return fd;
}

char RandomNameCharacter(uint8_t byte) {
  static constexpr char kCharacters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  return kCharacters[byte % (sizeof(kCharacters) - 1)];
}

// --- The resolver -----------------------------------------------------------------

// Whether the system has openat2: unknown (-1), no (0), yes (1). A sandbox that refuses
// it is taken as a system without it.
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

// Whether the open `fd`, reached from the open folder `parent`, lies on another file system
// than `device` or is the root of a mount (a folder of the same file system mounted again
// included); also where that cannot be told.
bool IsAnotherMount(int fd, int parent, uint64_t device) {
  FileIdentity identity;
  if (!IdentityAt(fd, "", AT_EMPTY_PATH, identity, {.above = parent, .generation = false})) return true;
  return identity.device != device || identity.isMountRoot || identity.mountRootUnknown;
}

// Sets errno to ELOOP where a call on `name` in `folder` failed (ENOTDIR, ELOOP) because a
// link stands there; leaves it otherwise.
void RefuseLink(int folder, const std::string& name) {
  const int error = errno;
  errno = (error == ENOTDIR || error == ELOOP) && IsLink(folder, name.c_str()) ? ELOOP : error;
}

// The last step of the walk: `name` in the checked folder `folder`, opened with `flags`
// once what stands there has been checked as every step is. Only an O_PATH open looks at
// the name before it is checked, and it opens nothing for real. A folder is then opened
// through its checked descriptor; another file by its name again, without O_TRUNC and
// without waiting on a pipe put there meanwhile, and must be the file checked (else the
// name is looked at afresh, a few times); only then is it cut. A file made by O_CREAT is
// made exclusively: the file opened is the one made. errno on failure.
int OpenLastStep(int folder, const std::string& name, uint64_t device, int flags, mode_t mode) {
  const bool makes = (flags & O_CREAT) != 0;
  for (int round = 0; round < 4; ++round) {
    OwnedFile checked(OpenAt(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (flags & O_DIRECTORY)));
    if (checked.Get() < 0) {
      if (errno == ENOENT && makes) {
        const int made = OpenAt(folder, name.c_str(), flags | O_EXCL | O_NOFOLLOW, mode);
        // Something put at the name meanwhile is checked as it is.
        if (made >= 0 || errno != EEXIST || (flags & O_EXCL) != 0) return made;
        continue;
      }
      RefuseLink(folder, name);
      return -1;
    }
    if (makes && (flags & O_EXCL) != 0) {
      errno = EEXIST;
      return -1;
    }
    struct stat info;
    if (fstat(checked.Get(), &info) != 0) return -1;
    if (S_ISLNK(info.st_mode)) {
      errno = ELOOP;
      return -1;
    }
    if (IsAnotherMount(checked.Get(), folder, device)) {
      errno = EXDEV;
      return -1;
    }
    if ((flags & O_PATH) != 0) return checked.Release();
    if (S_ISDIR(info.st_mode)) return OpenAt(checked.Get(), ".", flags & ~O_CREAT, mode);
    const bool pipe = S_ISFIFO(info.st_mode);
    OwnedFile opened(OpenAt(folder, name.c_str(), (flags & ~(O_CREAT | O_TRUNC)) | O_NOFOLLOW | (pipe ? 0 : O_NONBLOCK)));
    if (opened.Get() < 0) {
      if (errno == ENOENT) continue;
      RefuseLink(folder, name);
      return -1;
    }
    struct stat now;
    if (fstat(opened.Get(), &now) != 0) return -1;
    // The checked descriptor holds the file: its number is no other file's meanwhile.
    if (now.st_dev != info.st_dev || now.st_ino != info.st_ino) continue;
    if (!pipe && (flags & O_NONBLOCK) == 0) {
      const int status = fcntl(opened.Get(), F_GETFL);
      if (status == -1 || fcntl(opened.Get(), F_SETFL, status & ~O_NONBLOCK) != 0) return -1;
    }
    if ((flags & O_TRUNC) != 0 && S_ISREG(now.st_mode) && (flags & O_ACCMODE) != O_RDONLY &&
        ftruncate(opened.Get(), 0) != 0) {
      return -1;
    }
    return opened.Release();
  }
  errno = ESTALE;  // the name kept changing under the walk
  return -1;
}

// The walk for a system without openat2: one component at a time, each opened O_PATH
// and refused as a link (ELOOP) or a mount point (EXDEV) before the next is looked up;
// the last opened for what the caller asks only once it has been checked so
// (OpenLastStep). errno on failure.
int WalkBeneath(int root, std::string_view relative, int flags, mode_t mode) {
  FileIdentity top;
  if (!IdentityAt(root, "", AT_EMPTY_PATH, top, {.mountMark = false, .generation = false})) return -1;
  const std::vector<std::string> components = internal::ComponentsOf(relative);
  if (components.empty()) return OpenAt(root, ".", flags, mode);
  OwnedFile folder;
  int at = root;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    OwnedFile next(OpenAt(at, components[i].c_str(), kReachFolder));
    if (next.Get() < 0) {
      RefuseLink(at, components[i]);
      return -1;
    }
    if (IsAnotherMount(next.Get(), at, top.device)) {
      errno = EXDEV;
      return -1;
    }
    folder = std::move(next);
    at = folder.Get();
  }
  return OpenLastStep(at, components.back(), top.device, flags, mode);
}

// Whether openat2 answers at all below `root`: an O_PATH open of `root` itself, which only
// a sandbox that keeps the call from the system refuses with EPERM.
bool Openat2Answers(int root) {
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = syscall(SYS_openat2, root, ".", &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    close(static_cast<int>(fd));
    return true;
  }
  return errno != EPERM && errno != ENOSYS;
}

// openat2 beneath `root`; errno on failure. A race with a rename elsewhere can make the
// system answer EAGAIN: tried again a few times. A system without the call (ENOSYS) goes
// to the walk for good, and so does one where a sandbox refuses it (EPERM for an open no
// permission can refuse); an EPERM for the file asked for is the answer.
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
      if (errno == EPERM) {
        if (Openat2Answers(root)) {
          errno = EPERM;
          return -1;
        }
      } else if (errno != ENOSYS) {
        return -1;
      }
      gHasOpenat2.store(0, std::memory_order_relaxed);
      break;
    }
  }
  return WalkBeneath(root, path, flags, mode);
}

// The Win32 error of a failed Resolve: a link (ELOOP), a mount point or ".." (EXDEV), and
// a name that kept changing under the walk (ESTALE) are refused.
uint32_t ResolveError(int error) {
  if (error == ELOOP || error == EXDEV || error == ESTALE) return Win32Error::AccessDenied;
  return ErrorOf(error);
}

}  // namespace

void CloseKeepingErrno(int descriptor) {
  if (descriptor < 0) return;
  const int error = errno;
  close(descriptor);
  errno = error;
}

int DuplicateDescriptor(int descriptor) {
  if (descriptor < 0) return kNoFile;
  const int copy = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  return copy < 0 ? kNoFile : copy;
}

void UseOpenat2ForTesting(bool use) { gHasOpenat2.store(use ? -1 : 0, std::memory_order_relaxed); }

void UseStatxForTesting(bool use) { gUseStatx.store(use, std::memory_order_relaxed); }

void UseFileOriginsForTesting(bool use) { gUseFileOrigins.store(use, std::memory_order_relaxed); }

void UseMountIdsForTesting(bool fileHandles, bool openFileTable) {
  gUseFileHandles.store(fileHandles, std::memory_order_relaxed);
  gUseOpenFileTable.store(openFileTable, std::memory_order_relaxed);
}

bool IsSingleName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

OpenedFile Resolve(int root, std::string_view relative, int flags, uint32_t mode) {
  if (!IsBeneath(relative)) return {OwnedFile(), Win32Error::InvalidParameter};
  // openat2 takes nothing but O_DIRECTORY, O_NOFOLLOW and O_CLOEXEC beside O_PATH.
  const int added = (flags & O_PATH) != 0 ? O_CLOEXEC : O_CLOEXEC | O_NOCTTY;
  const int fd = OpenBeneath(root, relative, flags | added, static_cast<mode_t>(mode));
  if (fd < 0) return {OwnedFile(), ResolveError(errno)};
  return {OwnedFile(fd), 0};
}

namespace {

bool Gone(uint32_t error) { return error == Win32Error::FileNotFound || error == Win32Error::PathNotFound; }

// A folder reached, its identity read from the open folder when asked (no mount mark).
OpenedFolder WithIdentity(OpenedFolder opened, FileIdentity* identity) {
  if (opened.error != 0 || identity == nullptr) return opened;
  if (!IdentityAt(opened.folder.Get(), "", AT_EMPTY_PATH, *identity, {.mountMark = false})) {
    return {OwnedFolder(), ErrorOf(errno)};
  }
  identity->isMountRoot = false;
  return opened;
}

// ChaseMode::kBeneath.
OpenedFolder Beneath(int root, std::string_view relative) {
  OpenedFile opened = Resolve(root, relative, O_PATH | O_DIRECTORY);
  if (opened.error != 0) return {OwnedFolder(), opened.error};
  return {OwnedFolder(opened.file.Release()), 0};
}

// ChaseMode::kBeneath with kMakeMissing.
OpenedFolder BeneathOrMade(int root, std::string_view relative, OwnedFolder* firstMade) {
  OpenedFolder whole = Beneath(root, relative);
  if (!Gone(whole.error)) return whole;
  // Reached again one folder at a time, each made where nothing is and then reached as
  // any step is: a link or a mount point put there meanwhile is refused.
  OwnedFolder current;
  int at = root;
  bool madeOne = false;
  for (const std::string& component : internal::ComponentsOf(relative)) {
    OpenedFolder next = Beneath(at, component);
    if (next.error == Win32Error::FileNotFound) {
      MadeFolder made = MakeFolderIn(at, component);
      if (made.error == Win32Error::AlreadyExists) {
        next = Beneath(at, component);
      } else if (made.error != 0) {
        return {OwnedFolder(), made.error};
      } else {
        // The topmost folder made, where the folder opened is the very one made.
        if (made.made && !madeOne && firstMade != nullptr) *firstMade = made.folder.Duplicate();
        madeOne = true;
        next = {std::move(made.folder), 0};
      }
    }
    if (next.error != 0) return next;
    current = std::move(next.folder);
    at = current.Get();
  }
  return {std::move(current), 0};
}

// ChaseMode::kBeneath with kParent.
ChasedFolder BeneathParent(int root, std::string_view relative, bool make) {
  if (!IsBeneath(relative)) return {OwnedFolder(), std::string(), Win32Error::InvalidParameter};
  std::vector<std::string> components = internal::ComponentsOf(relative);
  if (components.empty()) return {OwnedFolder(), std::string(), Win32Error::InvalidParameter};
  std::string name = std::move(components.back());
  components.pop_back();
  std::string parent;
  for (const std::string& component : components) {
    if (!parent.empty()) parent.push_back('/');
    parent += component;
  }
  OpenedFolder folder = make ? BeneathOrMade(root, parent, nullptr) : Beneath(root, parent);
  if (folder.error != 0) return {OwnedFolder(), std::string(), folder.error};
  return {std::move(folder.folder), std::move(name), 0};
}

// ChaseMode::kTrusted.
OpenedFolder Trusted(const std::string& path) {
  if (path.empty()) return {OwnedFolder(), Win32Error::InvalidParameter};
  int open = kNoFile;
  const char* below = nullptr;
  switch (SplitOpenFolderPath(path.c_str(), open, below)) {
    case OpenFolderPathForm::kOther:
      break;
    case OpenFolderPathForm::kBelow:
      return Beneath(open, *below == '/' ? below + 1 : below);
    case OpenFolderPathForm::kMalformed:
      return {OwnedFolder(), Win32Error::InvalidParameter};
  }
  // Most paths hold no link: one call takes them. One with a link is walked, its links
  // judged (TrustedPath.h).
  if (gHasOpenat2.load(std::memory_order_relaxed) != 0) {
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd;
    do {
      fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return {OwnedFolder(static_cast<int>(fd)), 0};
    // A sandbox may refuse the call (EPERM) where the walk gets through.
    if (errno != ELOOP && errno != ENOSYS && errno != EPERM && errno != EAGAIN) return {OwnedFolder(), ErrorOf(errno)};
  }
  TrustedPath walked = WalkTrustedPath(path);
  if (walked.error != 0) return {OwnedFolder(), walked.error};
  if (!walked.isFolder) return {OwnedFolder(), Win32Error::PathNotFound};
  return {OwnedFolder(walked.opened.Release()), 0};
}

// ChaseMode::kOneName.
OpenedFolder OneName(int folder, std::string_view name) {
  if (!IsSingleName(name)) return OpenedFolder{OwnedFolder(), Win32Error::InvalidParameter};
  const std::string at(name);
  const int fd = OpenAt(folder, at.c_str(), kReachFolder);
  if (fd < 0) return {OwnedFolder(), ErrorAt(folder, at.c_str(), errno)};
  return {OwnedFolder(fd), 0};
}

// ChaseMode::kTrusted with kMakeMissing.
OpenedFolder TrustedOrMade(const std::string& path) {
  OpenedFolder opened = Trusted(path);
  // The names of the missing folders, the deepest first.
  std::vector<std::string> missing;
  std::string at = path;
  while (Gone(opened.error)) {
    size_t end = at.size();
    while (end > 1 && at[end - 1] == '/') --end;
    const size_t slash = at.rfind('/', end - 1);
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string name = at.substr(start, end - start);
    // Nothing is above a folder that is not there, as the system says.
    if (name == "..") return opened;
    if (!IsSingleName(name)) return {OwnedFolder(), Win32Error::InvalidParameter};
    missing.push_back(std::move(name));
    size_t cut = slash == std::string::npos ? 0 : slash;
    while (cut > 1 && at[cut - 1] == '/') --cut;
    at = slash == std::string::npos ? "." : (cut == 0 ? "/" : at.substr(0, cut));
    opened = Trusted(at);
  }
  if (opened.error != 0) return opened;
  OwnedFolder current = std::move(opened.folder);
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    const uint32_t made = MakeDirectoryIn(current.Get(), *name);
    if (made != 0 && made != Win32Error::AlreadyExists) return {OwnedFolder(), made};
    OpenedFolder next = OneName(current.Get(), *name);
    if (next.error != 0) return next;
    current = std::move(next.folder);
  }
  return {std::move(current), 0};
}

// ChaseMode::kTrusted with kParent.
ChasedFolder TrustedParent(const std::string& path) {
  // An open folder's own path names no entry of a folder this process could reach.
  int open = kNoFile;
  const char* below = nullptr;
  if (SplitOpenFolderPath(path.c_str(), open, below) != OpenFolderPathForm::kOther &&
      (*below == '\0' || std::strcmp(below, "/") == 0)) {
    return {OwnedFolder(), std::string(), Win32Error::InvalidParameter};
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::string last = path.substr(start, end - start);
  if (!IsSingleName(last)) return {OwnedFolder(), std::string(), Win32Error::InvalidParameter};
  size_t cut = start;
  while (cut > 1 && path[cut - 1] == '/') --cut;
  OpenedFolder parent = Trusted(slash == std::string::npos ? "." : path.substr(0, cut));
  if (parent.error != 0) return {OwnedFolder(), std::string(), parent.error};
  return {std::move(parent.folder), std::move(last), 0};
}

// ChaseMode::kOneName with kToList.
OpenedFolder ToList(int folder, std::string_view name, FileIdentity* identity) {
  // "." lists the open folder itself.
  if (name != "." && !IsSingleName(name)) return OpenedFolder{OwnedFolder(), Win32Error::InvalidParameter};
  const std::string at(name);
  const int fd = OpenAt(folder, at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {OwnedFolder(), ErrorAt(folder, at.c_str(), errno)};
  OwnedFolder opened(fd);
  if (identity != nullptr &&
      !IdentityAt(fd, "", AT_EMPTY_PATH, *identity, {.above = name == "." ? kNoFile : folder})) {
    return {OwnedFolder(), ErrorOf(errno)};
  }
  return {std::move(opened), 0};
}

// Whether the chase means something: each mode with the modifiers it takes, and what is
// asked back only where the chase gives it.
bool Meaningful(Chase ways, const FileIdentity* identity, const OwnedFolder* firstMade) {
  const bool make = ways.Has(ChaseModifier::kMakeMissing);
  const bool parent = ways.Has(ChaseModifier::kParent);
  if (parent && identity != nullptr) return false;
  switch (ways.mode) {
    case ChaseMode::kBeneath:
      return !ways.Has(ChaseModifier::kToList) && (firstMade == nullptr || (make && !parent));
    case ChaseMode::kTrusted:
      return !ways.Has(ChaseModifier::kToList) && !(make && parent) && firstMade == nullptr;
    case ChaseMode::kOneName:
      return !make && !parent && firstMade == nullptr;
  }
  return false;
}

}  // namespace

ChasedFolder ChaseFolder(int at, std::string_view path, Chase ways, FileIdentity* identity, OwnedFolder* firstMade) {
  if (!Meaningful(ways, identity, firstMade)) return {OwnedFolder(), std::string(), Win32Error::InvalidParameter};
  const bool make = ways.Has(ChaseModifier::kMakeMissing);
  OpenedFolder opened;
  switch (ways.mode) {
    case ChaseMode::kTrusted:
      if (ways.Has(ChaseModifier::kParent)) return TrustedParent(std::string(path));
      opened = WithIdentity(make ? TrustedOrMade(std::string(path)) : Trusted(std::string(path)), identity);
      break;
    case ChaseMode::kOneName:
      opened = ways.Has(ChaseModifier::kToList) ? ToList(at, path, identity) : WithIdentity(OneName(at, path), identity);
      break;
    case ChaseMode::kBeneath:
      if (ways.Has(ChaseModifier::kParent)) return BeneathParent(at, path, make);
      opened = WithIdentity(make ? BeneathOrMade(at, path, firstMade) : Beneath(at, path), identity);
      break;
  }
  return {std::move(opened.folder), std::string(), opened.error};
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

std::optional<bool> IsMountedAt(int folder, std::string_view name, uint64_t device) {
  const std::string at(name);
  struct statx info;
  if (gUseStatx.load(std::memory_order_relaxed) &&
      statx(folder, at.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO, &info) == 0 &&
      (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return makedev(info.stx_dev_major, info.stx_dev_minor) != device ||
           (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  FileIdentity identity;
  if (!IdentityAt(folder, at.c_str(), AT_SYMLINK_NOFOLLOW, identity, {.generation = false})) return false;
  if (identity.device != device || identity.isMountRoot) return true;
  if (identity.mountRootUnknown) return std::nullopt;
  return false;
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

std::string ShownPathOf(int descriptor) {
  char path[PATH_MAX];
  const std::string link = kOpenFolderPrefix + std::to_string(descriptor);
  const ssize_t length = readlink(link.c_str(), path, sizeof path);
  return length > 0 && static_cast<size_t>(length) < sizeof path ? std::string(path, static_cast<size_t>(length))
                                                                 : std::string();
}

OpenedFile OpenForReadingIn(int folder, std::string_view name) {
  if (!IsSingleName(name)) return OpenedFile{OwnedFile(), Win32Error::InvalidParameter};
  return internal::OpenForReadingAt(folder, std::string(name).c_str(), true);
}

OpenedFile OpenForWritingIn(int folder, std::string_view name) {
  if (!IsSingleName(name)) return OpenedFile{OwnedFile(), Win32Error::InvalidParameter};
  return internal::OpenForWritingAt(folder, std::string(name).c_str());
}

namespace internal {

OpenedFile OpenForReadingAt(int folder, const char* name, bool noFollow) {
  // Non-blocking, so that a pipe put where a file belongs cannot stall the open.
  const int fd = OpenAt(folder, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) return {OwnedFile(), ErrorAt(folder, name, errno)};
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
    CloseKeepingErrno(fd);
    return ErrorOf(errno);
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
    if (fd >= 0) return {OwnedFile(fd), 0};
    if (errno != EEXIST) return {OwnedFile(), ErrorAt(folder, at, errno)};
    fd = OpenAt(folder, at, kFlags);
    if (fd < 0 && errno == EACCES) fd = OpenReadOnlyForWritingAt(folder, at);
    if (fd < 0) {
      if (errno == ENOENT && round < 2) continue;
      return {OwnedFile(), ErrorAt(folder, at, errno)};
    }
    struct stat info;
    OpenedFile opened = RegularFileOnly(fd, &info);
    if (opened.error != 0 || (info.st_mode & S_IWUSR) != 0) return opened;
    // One whose owner may not write it, opened all the same (by the superuser), becomes
    // writable too where it may be made so; any other stays as it is, unwritten.
    if (!MayBeMadeWritable(info)) return {OwnedFile(), Win32Error::AccessDenied};
    if (fchmod(opened.file.Get(), (info.st_mode & 07777) | S_IWUSR) != 0) return {OwnedFile(), ErrorOf(errno)};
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
  if (!IsSingleName(name)) return OpenedFile{OwnedFile(), Win32Error::InvalidParameter};
  const int fd = OpenAt(folder, std::string(name).c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
  if (fd < 0) return {OwnedFile(), ErrorOf(errno)};
  return {OwnedFile(fd), 0};
}

OpenedFile CreateUniqueFileIn(int folder, const char* prefix, std::string& name) {
  if (prefix == nullptr || std::strchr(prefix, '/') != nullptr) return {OwnedFile(), Win32Error::InvalidParameter};
  // Six characters of 62 give 5.6e10 names; a hundred taken ones in a row means
  // something other than chance is at work.
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t random[6];
    if (!GetRandomBytes(random, sizeof random)) return {OwnedFile(), ErrorOf(errno)};
    std::string candidate = prefix;
    for (uint8_t byte : random) candidate.push_back(RandomNameCharacter(byte));
    const int fd = OpenAt(folder, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                          0600);
    if (fd >= 0) {
      name = std::move(candidate);
      return {OwnedFile(fd), 0};
    }
    if (errno != EEXIST) return {OwnedFile(), ErrorOf(errno)};
  }
  return {OwnedFile(), Win32Error::AlreadyExists};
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
    FileIdentity standing;
    mode_t type = 0;
    if (!IdentityAt(folder, at, AT_SYMLINK_NOFOLLOW, standing, {.type = &type, .mountMark = false})) {
      return {ErrorOf(errno), false};
    }
    if (S_ISDIR(type)) {
      if (!standing.IsSameFile(*listedFolder)) return {0, true};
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
    // A regular file that has the mode already is left as it is, unopened, whoever owns it
    // and however many names it has: nothing is to be changed (a repair's files mostly
    // have theirs, also those another account of a shared install wrote). Anything else is
    // weighed on the open file.
    struct stat seen;
    if (fstatat(folder, at.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(seen.st_mode) &&
        (seen.st_mode & 07777) == mode) {
      return 0;
    }
  }
  const int fd = OpenAt(folder, at.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return ErrorAt(folder, at.c_str(), errno);
  struct stat info;
  if (fstat(fd, &info) != 0) {
    CloseKeepingErrno(fd);
    return ErrorOf(errno);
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

namespace {

Mutex gFolderMadeHookMutex;
std::function<void(int, const std::string&)> gFolderMadeHook GUARDED_BY(gFolderMadeHookMutex);

void RunFolderMadeHook(int folder, const std::string& name) {
  std::function<void(int, const std::string&)> hook;
  {
    MutexLock hold(gFolderMadeHookMutex);
    hook = gFolderMadeHook;
  }
  if (hook) hook(folder, name);
}

// The birth time of the open file or folder, in nanoseconds since 1970, where its file
// system stamps it by this machine's clock and keeps it: not an overlay (which reports the
// time of the copy it makes on first change), nor a file system whose times another
// machine stamps (a network one, or one served by a program).
std::optional<int64_t> BirthTimeByThisClock(int fd) {
  if (!gUseStatx.load(std::memory_order_relaxed) || !gUseFileOrigins.load(std::memory_order_relaxed)) {
    return std::nullopt;
  }
  struct statx info;
  if (statx(fd, "", AT_EMPTY_PATH | AT_NO_AUTOMOUNT, STATX_BTIME, &info) != 0 || (info.stx_mask & STATX_BTIME) == 0) {
    return std::nullopt;
  }
  struct statfs system;
  if (fstatfs(fd, &system) != 0) return std::nullopt;
  constexpr unsigned long kStampedElsewhere[] = {
      kOverlayMagic,
      0x6969,      // NFS
      0x517B,      // SMB
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x65735546,  // FUSE
      0x01021997,  // 9P
      0x00C36400,  // Ceph
      0x5346414F,  // AFS
  };
  const auto type = static_cast<unsigned long>(system.f_type);
  if (std::find(std::begin(kStampedElsewhere), std::end(kStampedElsewhere), type) != std::end(kStampedElsewhere)) {
    return std::nullopt;
  }
  constexpr int64_t kNanoseconds = 1000000000;
  const int64_t seconds = info.stx_btime.tv_sec;
  if (seconds <= std::numeric_limits<int64_t>::min() / kNanoseconds + 1 ||
      seconds >= std::numeric_limits<int64_t>::max() / kNanoseconds - 1) {
    return std::nullopt;
  }
  return seconds * kNanoseconds + static_cast<int64_t>(info.stx_btime.tv_nsec);
}

// Whether the folder open as `fd` is this account's own and holds nothing; `mode`
// receives its mode. Listed through a second descriptor: `fd` may only reach paths.
bool OwnEmptyFolder(int fd, mode_t& mode) {
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) return false;
  mode = info.st_mode;
  const int listing = OpenAt(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (listing < 0) return false;
  std::vector<FolderItem> items;
  const bool empty = ListKinds(listing, items) == 0 && items.empty();
  close(listing);
  return empty;
}

}  // namespace

MadeFolder MakeFolderIn(int folder, std::string_view name) {
  MadeFolder result;
  if (!IsSingleName(name)) {
    result.error = Win32Error::InvalidParameter;
    return result;
  }
  const std::string at(name);
  // How the folder made here is told from one renamed to its name: by its birth time where
  // the file system keeps one by this clock (as the folder it is made in shows), else by a
  // sticky bit. An empty folder of this account's has one only where it was given to it:
  // where the folder lets others write it (the one use a sticky bit has), or by hand.
  std::optional<int64_t> before;
  struct timespec now {};
  if (BirthTimeByThisClock(folder).has_value() && clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0) {
    constexpr int64_t kStep = 10000000;  // 10 ms
    const int64_t reading = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    before = reading - reading % kStep;
  }
  const mode_t asked = before ? 0777 : 0777 | S_ISVTX;
  if (mkdirat(folder, at.c_str(), asked) != 0) {
    result.error = ErrorOf(errno);
    return result;
  }
  result.created = true;
  RunFolderMadeHook(folder, at);
  OpenedFolder opened = Beneath(folder, at);
  if (opened.error != 0) {
    result.error = opened.error;
    return result;
  }
  mode_t mode = 0;
  if (OwnEmptyFolder(opened.folder.Get(), mode)) {
    if (before) {
      const std::optional<int64_t> born = BirthTimeByThisClock(opened.folder.Get());
      result.made = born.has_value() && *born >= *before;
    } else if ((mode & S_ISVTX) != 0) {
      // The mode the folder would have had without the sticky bit, on the folder held.
      const int changed = OpenAt(opened.folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
      if (changed < 0 || fchmod(changed, (mode & 07777) & ~S_ISVTX) != 0) {
        result.error = ErrorOf(errno);
        CloseKeepingErrno(changed);
        return result;
      }
      close(changed);
      result.made = true;
    }
  }
  result.folder = std::move(opened.folder);
  return result;
}

uint32_t RemoveMadeFolderIn(int folder, std::string_view name, const FileIdentity& made) {
  if (!IsSingleName(name)) return Win32Error::InvalidParameter;
  // The folder at `at`, where it is the one made: removed (an empty folder only).
  const auto removeAt = [&](const char* at) -> std::optional<uint32_t> {
    FileIdentity standing;
    mode_t type = 0;
    if (!IdentityAt(folder, at, AT_SYMLINK_NOFOLLOW, standing, {.type = &type, .mountMark = false})) {
      return std::nullopt;
    }
    if (!S_ISDIR(type) || !standing.IsSameFile(made)) return std::nullopt;
    return unlinkat(folder, at, AT_REMOVEDIR) == 0 ? 0 : ErrorOf(errno);
  };
  if (const std::optional<uint32_t> removed = removeAt(std::string(name).c_str())) return *removed;
  const int listing = OpenAt(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (listing < 0) return Win32Error::FileNotFound;
  std::vector<FolderItem> items;
  const uint32_t listed = ListKinds(listing, items);
  close(listing);
  if (listed != 0) return Win32Error::FileNotFound;
  for (const FolderItem& item : items) {
    if (!item.isDirectory) continue;
    if (const std::optional<uint32_t> removed = removeAt(item.name.c_str())) return *removed;
  }
  return Win32Error::FileNotFound;
}

void SetFolderMadeHookForTesting(std::function<void(int folder, const std::string& name)> hook) {
  MutexLock hold(gFolderMadeHookMutex);
  gFolderMadeHook = std::move(hook);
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

namespace {
std::atomic<bool> gRenameNoReplace{true};
}  // namespace

bool RenameNoReplaceInUse() { return gRenameNoReplace.load(std::memory_order_relaxed); }

void UseRenameNoReplaceForTesting(bool use) { gRenameNoReplace.store(use, std::memory_order_relaxed); }

uint32_t RenameNewIn(int folder, std::string_view fromName, std::string_view toName) {
  if (!IsSingleName(fromName) || !IsSingleName(toName)) return Win32Error::InvalidParameter;
  const std::string from(fromName);
  const std::string to(toName);
  if (RenameNoReplaceInUse()) {
    if (renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return ErrorOf(errno);
  }
  // The file system cannot refuse to replace in a rename, and a look before a rename would
  // let a name made meanwhile be replaced: the file gets its new name as a second name,
  // which a link never replaces, and then loses the old one.
  const uint32_t linked = LinkIn(folder, from, folder, to);
  if (linked != 0) return linked;
  if (unlinkat(folder, from.c_str(), 0) == 0) return 0;
  const uint32_t error = ErrorOf(errno);
  unlinkat(folder, to.c_str(), 0);  // the name this call gave
  return error;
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

uint32_t CopyWhole(int source, int target) {
  std::vector<char> buffer(1 << 20);
  for (uint64_t offset = 0;;) {
    const Transferred read = ReadAt(source, offset, buffer.data(), buffer.size());
    if (read.error != 0 || read.bytes == 0) return read.error;
    for (uint64_t done = 0; done < read.bytes;) {
      const Transferred written = WriteAt(target, offset + done, buffer.data() + done, read.bytes - done);
      if (written.error != 0) return written.error;
      if (written.bytes == 0) return Win32Error::DiskFull;
      done += written.bytes;
    }
    offset += read.bytes;
  }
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

void StartWriteback(int descriptor, uint64_t offset, uint64_t size) {
  if (offset > kLargestOffset || size > kLargestOffset - offset) return;
  (void)sync_file_range(descriptor, static_cast<off64_t>(offset), static_cast<off64_t>(size), SYNC_FILE_RANGE_WRITE);
}

uint32_t SyncFileSystemOf(int folder) {
  const auto flush = [](int fd) {
    int result;
    do {
      result = syncfs(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : ErrorOf(errno);
  };
  const int flags = fcntl(folder, F_GETFL);
  if (flags < 0) return ErrorOf(errno);
  if ((flags & O_PATH) == 0) return flush(folder);
  // An O_PATH descriptor names no file to flush through: the folder is opened again.
  const int fd = OpenAt(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrorOf(errno);
  const uint32_t error = flush(fd);
  close(fd);
  return error;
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

}  // namespace Vell::Platform
