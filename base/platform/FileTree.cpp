#include "base/platform/FileTree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "base/platform/ErrnoMapping.h"
#include "base/platform/ErrorText.h"
#include "base/platform/OpenFolderPath.h"
#include "base/platform/RandomBytes.h"
#include "base/platform/TimeText.h"

namespace Vell::Platform {

namespace {

constexpr uint64_t kLargestOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

// Where an operation takes place: a name inside an open folder, or (for paths that are
// not below the root) the whole path relative to the working directory.
struct Place {
  Place() = default;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() {
    if (folder >= 0) close(folder);
  }

  int folder = AT_FDCWD;
  std::string name;
  bool beneathRoot = false;  // no link is followed at the end either
  uint32_t error = 0;
};

uint32_t ErrorOf(int error) { return Win32ErrorFromErrno(error); }

bool IsLink(int folder, const char* name) {
  struct stat info;
  return fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// The error of a call on `name` in `folder` that failed with `error`. A refused link
// shows as ELOOP (O_NOFOLLOW) or ENOTDIR (O_DIRECTORY); either way it is access denied.
uint32_t ErrorAt(int folder, const std::string& name, int error) {
  if ((error == ELOOP || error == ENOTDIR) && IsLink(folder, name.c_str())) {
    return Win32Error::AccessDenied;
  }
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

// Attributes of `name` in `folder`, the link itself when it is one; errno on failure.
bool AttributesAt(int folder, const char* name, FileAttributes& attributes) {
  struct stat info;
  if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  Fill(info, attributes);
  return !attributes.isSymbolicLink || ReadLinkAt(folder, name, attributes.linkTarget);
}

// The identity of `name` in `folder` (`flags`: AT_SYMLINK_NOFOLLOW or 0); errno on failure.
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

// `text` split at '/', without empty and "." components.
std::vector<std::string> ComponentsOf(const std::string& text) {
  std::vector<std::string> components;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string component = text.substr(start, end - start);
    if (!component.empty() && component != ".") components.push_back(std::move(component));
    start = end + 1;
  }
  return components;
}

// Whether `path` lies below `root` (not `root` itself): the rest of it after the root and
// its separator.
bool BelowRoot(const std::string& root, const std::string& path, std::string& rest) {
  std::string prefix = root;
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  if (root.empty() || path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  rest = path.substr(prefix.size());
  return true;
}

constexpr int kReachFolder = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Walks from `current` (owned) through every component but the last, no link followed,
// and leaves `place` at the last one; components are neither empty nor ".".
void WalkTo(int current, std::vector<std::string>& components, Place& place) {
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    const int next = OpenAt(current, components[i].c_str(), kReachFolder);
    if (next < 0) {
      place.error = ErrorAt(current, components[i], errno);
      close(current);
      return;
    }
    close(current);
    current = next;
  }
  place.folder = current;
  place.name = std::move(components.back());
  place.beneathRoot = true;
}

// For a path through an open folder (OpenFolderPath.h): true, with `place` reached
// beneath that folder's descriptor as a path below a root is (the folder itself as
// "."), or with its error set. False for any other path.
bool LocateInOpenFolder(const std::string& path, Place& place) {
  int folder = -1;
  const char* below = nullptr;
  switch (SplitOpenFolderPath(path.c_str(), folder, below)) {
    case OpenFolderPathForm::kOther:
      return false;
    case OpenFolderPathForm::kMalformed:
      place.error = Win32Error::InvalidParameter;
      return true;
    case OpenFolderPathForm::kBelow:
      break;
  }
  std::vector<std::string> components = ComponentsOf(below);
  if (std::find(components.begin(), components.end(), "..") != components.end()) {
    place.error = Win32Error::AccessDenied;
    return true;
  }
  if (components.empty()) components.push_back(".");
  const int current = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (current < 0) {
    place.error = ErrorOf(errno);
    return true;
  }
  WalkTo(current, components, place);
  return true;
}

void Locate(const std::string& root, const std::string& path, Place& place) {
  if (LocateInOpenFolder(path, place)) return;
  std::string rest;
  if (!BelowRoot(root, path, rest)) {
    place.name = path;
    return;
  }
  std::vector<std::string> components = ComponentsOf(rest);
  if (components.empty()) {
    place.name = root;
    return;
  }
  for (const std::string& component : components) {
    if (component == "..") {
      place.error = Win32Error::AccessDenied;
      return;
    }
  }
  const int current = OpenAt(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (current < 0) {
    place.error = ErrorOf(errno);
    return;
  }
  WalkTo(current, components, place);
}

// The operations on the entry `name` of `folder`; `noFollow`: a link there is not
// followed either (always so below the root).

OpenedFile OpenForReadingAt(int folder, const std::string& name, bool noFollow) {
  // Non-blocking, so that a pipe put where a file belongs cannot stall the open.
  const int fd = OpenAt(folder, name.c_str(),
                        O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) return {kNoFile, ErrorAt(folder, name, errno)};
  return RegularFileOnly(fd);
}

// Never follows a link at the end.
OpenedFile OpenForWritingAt(int folder, const std::string& name) {
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  const char* const at = name.c_str();
  // A file removed between the two opens below is made afresh; a few rounds of that
  // mean someone keeps removing it, and the last open says why it failed.
  for (int round = 0;; ++round) {
    // Most files a run writes are new: such a file is made, regular, by one call.
    int fd = OpenAt(folder, at, kFlags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) return {fd, 0};
    if (errno != EEXIST) return {kNoFile, ErrorAt(folder, name, errno)};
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
      return {kNoFile, ErrorAt(folder, name, errno)};
    }
    mode_t mode = 0;
    const OpenedFile opened = RegularFileOnly(fd, &mode);
    // One whose owner may not write it, opened all the same (by the superuser), becomes
    // writable too.
    if (opened.error == 0 && (mode & S_IWUSR) == 0) fchmod(opened.descriptor, (mode & 07777) | S_IWUSR);
    return opened;
  }
}

uint32_t GetAttributesAt(int folder, const std::string& name, FileAttributes& attributes) {
  return AttributesAt(folder, name.c_str(), attributes) ? 0 : ErrorOf(errno);
}

uint32_t RemoveAt(int folder, const std::string& name) {
  struct stat info;
  if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return ErrorOf(errno);
  if (unlinkat(folder, name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    return ErrorOf(errno);
  }
  return 0;
}

uint32_t MakeDirectoryAt(int folder, const std::string& name) {
  return mkdirat(folder, name.c_str(), 0777) == 0 ? 0 : ErrorOf(errno);
}

uint32_t MakeSymbolicLinkAt(int folder, const std::string& name, const std::string& target) {
  return symlinkat(target.c_str(), folder, name.c_str()) == 0 ? 0 : ErrorOf(errno);
}

// Flushes the folder `name` in `folder` ("." for `folder` itself) to the disk: an O_PATH
// descriptor cannot be flushed, so the folder is opened again for reading.
uint32_t SyncFolderAt(int folder, const std::string& name) {
  const int fd = OpenAt(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrorOf(errno);
  const uint32_t synced = SyncFile(fd);
  close(fd);
  return synced;
}

char RandomNameCharacter(uint8_t byte) {
  static constexpr char kCharacters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  return kCharacters[byte % (sizeof(kCharacters) - 1)];
}

}  // namespace

FileTree::FileTree(std::string root) : root_(std::move(root)) {}

OpenedFile FileTree::OpenForReading(const std::string& path) const {
  Place place;
  Locate(root_, path, place);
  if (place.error != 0) return {kNoFile, place.error};
  return OpenForReadingAt(place.folder, place.name, place.beneathRoot);
}

OpenedFile FileTree::OpenForWriting(const std::string& path) const {
  Place place;
  Locate(root_, path, place);
  if (place.error != 0) return {kNoFile, place.error};
  return OpenForWritingAt(place.folder, place.name);
}

OpenedFile FileTree::CreateUniqueFile(const std::string& directory, const char* prefix,
                                      std::string& path) const {
  Place place;
  Locate(root_, directory, place);
  if (place.error != 0) return {kNoFile, place.error};
  const int folder = OpenAt(place.folder, place.name.c_str(),
                            O_PATH | O_DIRECTORY | O_CLOEXEC |
                                (place.beneathRoot ? O_NOFOLLOW : 0));
  if (folder < 0) return {kNoFile, ErrorAt(place.folder, place.name, errno)};
  OpenedFile result{kNoFile, Win32Error::AlreadyExists};
  // Six characters of 62 give 5.6e10 names; a hundred taken ones in a row means
  // something other than chance is at work.
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t random[6];
    if (!GetRandomBytes(random, sizeof random)) {
      result.error = ErrorOf(errno);
      break;
    }
    std::string name = prefix;
    for (uint8_t byte : random) name.push_back(RandomNameCharacter(byte));
    const int fd = OpenAt(folder, name.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) {
      path = directory;
      if (path.empty() || path.back() != '/') path.push_back('/');
      path += name;
      result = {fd, 0};
      break;
    }
    if (errno != EEXIST) {
      result.error = ErrorOf(errno);
      break;
    }
  }
  close(folder);
  return result;
}

uint32_t FileTree::GetAttributes(const std::string& path, FileAttributes& attributes) const {
  Place place;
  Locate(root_, path, place);
  if (place.error != 0) return place.error;
  return GetAttributesAt(place.folder, place.name, attributes);
}

uint32_t FileTree::GetIdentity(const std::string& path, FileIdentity& identity) const {
  Place place;
  Locate(root_, path, place);
  if (place.error != 0) return place.error;
  if (!IdentityAt(place.folder, place.name.c_str(), AT_SYMLINK_NOFOLLOW, identity)) return ErrorOf(errno);
  return 0;
}

uint32_t GetResolvedIdentity(const std::string& path, FileIdentity& identity) {
  if (!IdentityAt(AT_FDCWD, path.c_str(), 0, identity)) return ErrorOf(errno);
  return 0;
}

uint32_t FileTree::Remove(const std::string& path) const {
  Place place;
  Locate(root_, path, place);
  if (place.error != 0) return place.error;
  return RemoveAt(place.folder, place.name);
}

uint32_t FileTree::MakeDirectory(const std::string& path) const {
  Place place;
  Locate(root_, path, place);
  if (place.error != 0) return place.error;
  return MakeDirectoryAt(place.folder, place.name);
}

uint32_t FileTree::MakeSymbolicLink(const std::string& path, const std::string& target) const {
  Place place;
  Locate(root_, path, place);
  if (place.error != 0) return place.error;
  return MakeSymbolicLinkAt(place.folder, place.name, target);
}

bool FileTree::ComponentsBelowRoot(const std::string& path, std::vector<std::string>& components) const {
  std::string rest;
  if (!BelowRoot(root_, path, rest)) return false;
  components = ComponentsOf(rest);
  return !components.empty() && std::find(components.begin(), components.end(), "..") == components.end();
}

OpenedFile FileTree::OpenRoot() const {
  if (root_.empty()) return {kNoFile, Win32Error::InvalidParameter};
  Place place;
  if (LocateInOpenFolder(root_, place)) {
    if (place.error != 0) return {kNoFile, place.error};
    const int fd = OpenAt(place.folder, place.name.c_str(), kReachFolder);
    if (fd < 0) return {kNoFile, ErrorAt(place.folder, place.name, errno)};
    return {fd, 0};
  }
  const int fd = OpenAt(AT_FDCWD, root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {kNoFile, ErrorOf(errno)};
  return {fd, 0};
}

OpenedFile FileTree::OpenParent(const std::string& path, std::string& name) const {
  std::vector<std::string> components;
  if (ComponentsBelowRoot(path, components)) {
    OpenedFile current = OpenRoot();
    for (size_t i = 0; current.descriptor != kNoFile && i + 1 < components.size(); ++i) {
      const OpenedFile next = OpenFolderIn(current.descriptor, components[i]);
      close(current.descriptor);
      current = next;
    }
    if (current.descriptor != kNoFile) name = components.back();
    return current;
  }
  Place place;
  if (LocateInOpenFolder(path, place)) {
    if (place.error == 0 && place.name == ".") place.error = Win32Error::InvalidParameter;
    if (place.error != 0) return {kNoFile, place.error};
    name = std::move(place.name);
    return {std::exchange(place.folder, AT_FDCWD), 0};
  }
  // Elsewhere, or the root itself: the text's last component in the folder its text
  // before names.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const size_t slash = path.rfind('/', end - 1);
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::string last = path.substr(start, end - start);
  if (path.empty() || last.empty() || last == "." || last == ".." || last == "/") {
    return {kNoFile, Win32Error::InvalidParameter};
  }
  size_t cut = start;
  while (cut > 1 && path[cut - 1] == '/') --cut;
  const std::string parent = slash == std::string::npos ? "." : path.substr(0, cut);
  const int fd = OpenAt(AT_FDCWD, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {kNoFile, ErrorOf(errno)};
  name = std::move(last);
  return {fd, 0};
}

OpenedFile FileTree::OpenFolderIn(int folder, const std::string& name) {
  const int fd = OpenAt(folder, name.c_str(), kReachFolder);
  if (fd < 0) return {kNoFile, ErrorAt(folder, name, errno)};
  return {fd, 0};
}

OpenedFile FileTree::OpenFolderIn(int folder, const std::string& name, FileIdentity& identity) {
  const OpenedFile opened = OpenFolderIn(folder, name);
  if (opened.descriptor == kNoFile) return opened;
  struct stat info;
  if (fstat(opened.descriptor, &info) != 0) {
    const int error = errno;
    close(opened.descriptor);
    return {kNoFile, ErrorOf(error)};
  }
  identity = FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino), false};
  return opened;
}

OpenedFile FileTree::OpenFolderToListIn(int folder, const std::string& name, FileIdentity& identity) {
  const int fd = OpenAt(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {kNoFile, ErrorAt(folder, name, errno)};
  if (!IdentityAt(fd, "", AT_EMPTY_PATH, identity)) {
    const int error = errno;
    close(fd);
    return {kNoFile, ErrorOf(error)};
  }
  return {fd, 0};
}

uint32_t FileTree::GetIdentityOfOpen(int descriptor, FileIdentity& identity) {
  return IdentityAt(descriptor, "", AT_EMPTY_PATH, identity) ? 0 : ErrorOf(errno);
}

uint32_t FileTree::GetIdentityIn(int folder, const std::string& name, FileIdentity& identity) {
  return IdentityAt(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, identity) ? 0 : ErrorOf(errno);
}

RemovalResult FileTree::RemoveListedIn(int folder, const std::string& name, const FileIdentity* listedFolder) {
  const char* const at = name.c_str();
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

uint32_t FileTree::RemoveFileIn(int folder, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Win32Error::InvalidParameter;
  }
  struct stat info;
  if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return ErrorOf(errno);
  if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return Win32Error::AccessDenied;
  // Without AT_REMOVEDIR a folder put at the name since stays: Linux answers EISDIR.
  if (unlinkat(folder, name.c_str(), 0) != 0) return errno == EISDIR ? Win32Error::AccessDenied : ErrorOf(errno);
  return 0;
}

bool FileTree::FolderRemoved(int folder) {
  struct stat info;
  return fstat(folder, &info) == 0 && info.st_nlink == 0;
}

std::string FileTree::PathOfOpenFolder(int folder) { return "/proc/self/fd/" + std::to_string(folder); }

OpenedFile FileTree::OpenForReadingIn(int folder, const std::string& name) {
  return OpenForReadingAt(folder, name, true);
}

OpenedFile FileTree::OpenForWritingIn(int folder, const std::string& name) {
  return OpenForWritingAt(folder, name);
}

uint32_t FileTree::GetAttributesIn(int folder, const std::string& name, FileAttributes& attributes) {
  return GetAttributesAt(folder, name, attributes);
}

uint32_t FileTree::RemoveIn(int folder, const std::string& name) { return RemoveAt(folder, name); }

uint32_t FileTree::MakeDirectoryIn(int folder, const std::string& name) {
  return MakeDirectoryAt(folder, name);
}

uint32_t FileTree::MakeSymbolicLinkIn(int folder, const std::string& name, const std::string& target) {
  return MakeSymbolicLinkAt(folder, name, target);
}

uint32_t FileTree::Rename(const std::string& from, const std::string& to) const {
  Place source;
  Locate(root_, from, source);
  if (source.error != 0) return source.error;
  Place target;
  Locate(root_, to, target);
  if (target.error != 0) return target.error;
  if (renameat(source.folder, source.name.c_str(), target.folder, target.name.c_str()) != 0) {
    return ErrorOf(errno);
  }
  // The folder that holds the new name: an O_PATH descriptor cannot be flushed, so it is
  // opened again for reading.
  std::string parent = ".";
  if (target.folder == AT_FDCWD) {
    const size_t cut = target.name.rfind('/');
    if (cut != std::string::npos) parent = cut == 0 ? "/" : target.name.substr(0, cut);
  }
  return SyncFolderAt(target.folder, parent);
}

uint32_t FileTree::RenameIn(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName) {
  if (renameat(fromFolder, fromName.c_str(), toFolder, toName.c_str()) != 0) return ErrorOf(errno);
  return SyncFolderAt(toFolder, ".");
}

namespace {

// Calls `visit(folder, entry)` for every entry of the folder `directory` names below
// `root`, "." and ".." left out. `visit` answers true to go on; false, with errno set,
// ends the listing with that error, except that ENOENT (an entry removed since the folder
// was read) only passes the entry over.
template <typename Visit>
uint32_t ReadFolderAt(int at, const std::string& name, bool noFollow, Visit visit) {
  const int fd =
      OpenAt(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) return ErrorAt(at, name, errno);
  DIR* folder = fdopendir(fd);
  if (folder == nullptr) {
    const int error = errno;
    close(fd);
    return ErrorOf(error);
  }
  uint32_t result = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(folder);
    if (entry == nullptr) {
      if (errno != 0) result = ErrorOf(errno);
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (!visit(dirfd(folder), *entry) && errno != ENOENT) {
      result = ErrorOf(errno);
      break;
    }
  }
  closedir(folder);
  return result;
}

// ReadFolderAt of the folder `directory` names below `root`.
template <typename Visit>
uint32_t ReadFolder(const std::string& root, const std::string& directory, Visit visit) {
  Place place;
  Locate(root, directory, place);
  if (place.error != 0) return place.error;
  return ReadFolderAt(place.folder, place.name, place.beneathRoot, visit);
}

// Appends the entry `name` of `folder` with its attributes; errno on failure.
bool AppendEntry(int folder, const char* name, std::vector<FolderEntry>& entries) {
  FolderEntry listed;
  listed.name = name;
  if (!AttributesAt(folder, name, listed.attributes)) return false;
  entries.push_back(std::move(listed));
  return true;
}

}  // namespace

uint32_t FileTree::List(const std::string& directory, std::vector<FolderEntry>& entries) const {
  entries.clear();
  return ReadFolder(root_, directory,
                    [&](int folder, const dirent& entry) { return AppendEntry(folder, entry.d_name, entries); });
}

uint32_t FileTree::ListIn(int folder, std::vector<FolderEntry>& entries) {
  entries.clear();
  return ReadFolderAt(folder, ".", false,
                      [&](int opened, const dirent& entry) { return AppendEntry(opened, entry.d_name, entries); });
}

uint32_t FileTree::ListKindsIn(int folder, std::vector<FolderItem>& entries) {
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

uint32_t FileTree::ListKinds(const std::string& directory, std::vector<FolderItem>& entries) const {
  entries.clear();
  return ReadFolder(root_, directory, [&](int folder, const dirent& entry) {
    unsigned char type = entry.d_type;
    if (type == DT_UNKNOWN) {
      struct stat info;
      if (fstatat(folder, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
    }
    FolderItem item;
    item.name = entry.d_name;
    item.isDirectory = type == DT_DIR;
    item.isSymbolicLink = type == DT_LNK;
    // The listing's inode number is the covered folder's for a mount point: ask the system.
    if (item.isDirectory && !IdentityAt(folder, entry.d_name, AT_SYMLINK_NOFOLLOW, item.identity)) return false;
    entries.push_back(std::move(item));
    return true;
  });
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
  return Positional(offset, size, [&](size_t count, off_t at) {
    return pread(descriptor, data, count, at);
  });
}

Transferred WriteAt(int descriptor, uint64_t offset, const void* data, uint64_t size) {
  return Positional(offset, size, [&](size_t count, off_t at) {
    return pwrite(descriptor, data, count, at);
  });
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

void CloseFile(int descriptor) {
  if (descriptor >= 0) close(descriptor);
}

}  // namespace Vell::Platform
