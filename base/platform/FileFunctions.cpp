#include "base/platform/FileFunctions.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include "base/TextConverter.h"
#include "base/Utf8Decoder.h"
#include "base/platform/DescriptorIo.h"
#include "base/platform/ErrnoMapping.h"
#include "base/platform/ErrorText.h"
#include "base/platform/Folder.h"

namespace Vell::FileSystem {
namespace {

using Platform::CloseKeepingErrno;
using Platform::FailWithErrno;
using Platform::WriteAll;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// UTF-8 family paths must be well-formed UTF-8: a malformed one would name some other
// file than the one the caller meant.
bool IsUtf8Path(const char* path) {
  if (path == nullptr) return FailWithErrno(EINVAL);
  if (!Text::IsValidUtf8CString(path)) return FailWithErrno(EILSEQ);
  return true;
}

bool StatIsDirectory(const char* path) {
  struct stat status;
  return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// mkdir that also accepts a folder already there (errno then EEXIST), but not a file.
bool MakeFolder(const char* path) {
  if (mkdir(path, 0777) == 0) return true;
  if (errno != EEXIST) return false;
  bool folder = StatIsDirectory(path);
  errno = EEXIST;
  return folder;
}

// Copies `in` to `out` from their current offsets. The `size` bytes a regular source
// holds are copied in the kernel where the file systems allow it (no trip through this
// process's memory); what is left, or everything when they do not, goes through a buffer.
bool CopyContents(int in, int out, off_t size) {
  for (off_t left = size; left > 0;) {
    const ssize_t copied = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
    if (copied > 0) {
      left -= copied;
      continue;
    }
    if (copied < 0 && errno == EINTR) continue;
    // 0 (a file that shrank, or one whose size says nothing) or a refusal: the loop
    // below finishes from where this stopped.
    if (copied < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
        errno != EBADF) {
      return false;
    }
    break;
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t got = read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    if (!WriteAll(out, buffer.data(), static_cast<size_t>(got))) return false;
  }
}

// Renames `from` to `to`; with `noReplace` an existing `to` is an error (EEXIST),
// whatever stands there, and stays as it was.
bool RenameInto(const char* from, const char* to, bool noReplace) {
  if (!noReplace) return rename(from, to) == 0;
  if (Platform::RenameNoReplaceInUse()) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
  }
  // The file system cannot refuse to replace in a rename, and a look before a rename
  // would let a name made meanwhile be replaced: a regular file gets its new name as a
  // second name, which a link never replaces, and then loses the old one. Anything else
  // is refused here.
  struct stat status;
  if (lstat(from, &status) != 0) return false;
  if (!S_ISREG(status.st_mode)) return FailWithErrno(EPERM);
  if (link(from, to) != 0) return false;
  if (unlink(from) == 0) return true;
  const int error = errno;
  unlink(to);  // the name this call gave
  return FailWithErrno(error);
}

// The copy is made in a temporary file beside the destination and renamed over it only
// once complete, so a copy that fails (a full disk, a read error) leaves the destination
// as it was, or absent, and never half-written. An existing destination is replaced by
// a new file of this user: a link there is replaced, not followed.
bool CopyRegularFile(const char* source, const char* destination, bool failIfExists,
                     bool flush) {
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat sourceStatus;
  if (fstat(in, &sourceStatus) != 0) {
    CloseKeepingErrno(in);
    return false;
  }
  if (S_ISDIR(sourceStatus.st_mode)) {
    close(in);
    return FailWithErrno(EISDIR);
  }
  struct stat destinationStatus;
  if (lstat(destination, &destinationStatus) == 0) {
    int refusal = 0;
    struct stat target;
    if (failIfExists) {
      refusal = EEXIST;
    } else if (S_ISDIR(destinationStatus.st_mode)) {
      refusal = EISDIR;
    } else if (stat(destination, &target) == 0 && target.st_dev == sourceStatus.st_dev &&
               target.st_ino == sourceStatus.st_ino) {
      // A file copied onto itself (also through a link to it) would copy nothing.
      refusal = ETXTBSY;
    }
    if (refusal != 0) {
      close(in);
      return FailWithErrno(refusal);
    }
  }
  std::string temporary;
  const int out = Platform::CreateTemporaryBeside(destination, temporary);
  if (out < 0) {
    CloseKeepingErrno(in);
    return false;
  }
  // Permissions and times follow the source.
  const timespec times[2] = {sourceStatus.st_atim, sourceStatus.st_mtim};
  const off_t size = S_ISREG(sourceStatus.st_mode) ? sourceStatus.st_size : 0;
  bool copied = CopyContents(in, out, size) && fchmod(out, sourceStatus.st_mode & 0777) == 0 &&
                futimens(out, times) == 0 && (!flush || fsync(out) == 0);
  int error = copied ? 0 : errno;
  if (close(out) != 0 && copied) {
    copied = false;
    error = errno;
  }
  close(in);
  if (copied && !RenameInto(temporary.c_str(), destination, failIfExists)) {
    copied = false;
    error = errno;
  }
  if (!copied) {
    unlink(temporary.c_str());
    errno = error;
  }
  return copied;
}

bool MoveNarrow(const char* source, const char* destination, uint32_t flags) {
  if (source == nullptr || destination == nullptr) return FailWithErrno(EINVAL);
  if ((flags & kMoveDelayUntilReboot) != 0) return FailWithErrno(ENOSYS);
  bool replace = (flags & kMoveReplaceExisting) != 0;
  if (RenameInto(source, destination, !replace)) return true;
  if (errno != EXDEV || (flags & kMoveCopyAllowed) == 0) return false;
  struct stat status;
  if (lstat(source, &status) != 0) return false;
  if (!S_ISREG(status.st_mode)) return FailWithErrno(EXDEV);
  if (!CopyRegularFile(source, destination, !replace, (flags & kMoveWriteThrough) != 0)) {
    return false;
  }
  return unlink(source) == 0;
}

bool DeleteNarrow(const char* path) {
  if (path == nullptr) return FailWithErrno(EINVAL);
  struct stat status;
  if (lstat(path, &status) != 0) return errno == ENOENT || errno == ENOTDIR;
  if (S_ISDIR(status.st_mode)) return FailWithErrno(EISDIR);
  return unlink(path) == 0;
}

// The stream mode for fopen from a C runtime mode, with close-on-exec added; false
// when `mode` is not a valid mode.
bool TranslateMode(const char* mode, char (&out)[8]) {
  if (mode == nullptr || (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a')) return false;
  bool plus = false, binary = false, text = false, exclusive = false, noInherit = false;
  for (const char* c = mode + 1; *c != '\0'; ++c) {
    bool* seen = nullptr;
    switch (*c) {
      case '+': seen = &plus; break;
      case 'b': seen = &binary; break;
      case 't': seen = &text; break;
      case 'x': seen = &exclusive; break;
      case 'N': seen = &noInherit; break;
      default: return false;
    }
    if (*seen) return false;
    *seen = true;
  }
  if ((binary && text) || (exclusive && mode[0] != 'w')) return false;
  size_t length = 0;
  out[length++] = mode[0];
  if (plus) out[length++] = '+';
  if (exclusive) out[length++] = 'x';
  out[length++] = 'e';
  out[length] = '\0';
  return true;
}

FILE* OpenNarrow(const char* path, const char* mode) {
  char streamMode[8];
  if (path == nullptr || !TranslateMode(mode, streamMode)) {
    errno = EINVAL;
    return nullptr;
  }
  FILE* stream = fopen(path, streamMode);
  if (stream == nullptr) return nullptr;
  // Reading a folder as a stream only fails later; refuse it here.
  struct stat status;
  int error = fstat(fileno(stream), &status) != 0 ? errno
              : S_ISDIR(status.st_mode)          ? EISDIR
                                                 : 0;
  if (error == 0) return stream;
  fclose(stream);
  errno = error;
  return nullptr;
}

bool ExistsNarrow(const char* path) {
  if (path == nullptr) return FailWithErrno(EINVAL);
  struct stat status;
  return lstat(path, &status) == 0;
}

}  // namespace

bool Exists(const char* path) { return IsUtf8Path(path) && ExistsNarrow(path); }

bool IsDirectory(const char* path) { return IsUtf8Path(path) && StatIsDirectory(path); }

bool IsFile(const char* path) {
  return IsUtf8Path(path) && ExistsNarrow(path) && !StatIsDirectory(path);
}

bool CopyFile(const char* source, const char* destination, bool failIfExists) {
  return IsUtf8Path(source) && IsUtf8Path(destination) &&
         CopyRegularFile(source, destination, failIfExists, false);
}

bool SyncFile(const char* path) {
  if (!IsUtf8Path(path)) return false;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  CloseKeepingErrno(fd);
  return synced;
}

bool LinkFile(const char* existing, const char* newPath) {
  if (!IsUtf8Path(existing) || !IsUtf8Path(newPath)) return false;
  return link(existing, newPath) == 0;
}

void UseRenameNoReplaceForTesting(bool use) { Platform::UseRenameNoReplaceForTesting(use); }

bool MoveFile(const char* source, const char* destination, uint32_t flags) {
  return IsUtf8Path(source) && IsUtf8Path(destination) &&
         MoveNarrow(source, destination, flags);
}

bool DeleteFile(const char* path) { return IsUtf8Path(path) && DeleteNarrow(path); }

bool CreateDirectory(const char* path) {
  return IsUtf8Path(path) && MakeFolder(path);
}

bool CreateDirectoriesWithError(const char* path, uint32_t& error) {
  error = Win32Error::Success;
  if (!IsUtf8Path(path)) {
    error = GetLastError();
    return false;
  }
  size_t length = std::strlen(path);
  if (length == 0) return true;
  // The last step could not succeed; fail before creating any parent.
  if (length >= PATH_MAX) {
    errno = ENAMETOOLONG;
    error = GetLastError();
    return false;
  }
  std::string work(path, length);
  // Ends of the prefixes still to create, longest first: each is cut at the last
  // separator of the one before, until a prefix is an existing folder or empty.
  std::vector<size_t> ends;
  for (size_t end = length; end > 0;) {
    char kept = work[end];
    work[end] = '\0';
    bool present = StatIsDirectory(work.c_str());
    work[end] = kept;
    if (present) break;
    ends.push_back(end);
    size_t separator = end;
    while (separator > 0 && !IsSeparator(work[separator - 1])) --separator;
    if (separator == 0) break;
    end = separator - 1;
  }
  for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
    char kept = work[*it];
    work[*it] = '\0';
    // Something other than a folder in the way of a parent makes the next step fail
    // with the error that names the problem (path not found).
    bool made = std::next(it) == ends.rend() ? MakeFolder(work.c_str())
                                             : mkdir(work.c_str(), 0777) == 0 || errno == EEXIST;
    work[*it] = kept;
    if (!made) {
      error = GetLastError();
      return false;
    }
  }
  return true;
}

bool CreateDirectories(const std::string& path) {
  // A NUL inside the text would silently shorten the path.
  if (path.find('\0') != std::string::npos) {
    SetLastError(Win32Error::InvalidName);
    return false;
  }
  uint32_t error = 0;
  return CreateDirectoriesWithError(path.c_str(), error);
}

bool CreateDirectoriesCString(const char* path) {
  uint32_t error = 0;
  return CreateDirectoriesWithError(path, error);
}

FILE* OpenFile(const char* path, const char* mode) {
  if (!IsUtf8Path(path)) return nullptr;
  return OpenNarrow(path, mode);
}

FILE* OpenFileShared(const char* path, const char* mode, int shareFlag) {
  if (shareFlag != kShareDenyReadWrite && shareFlag != kShareDenyWrite &&
      shareFlag != kShareDenyRead && shareFlag != kShareDenyNone) {
    errno = EINVAL;
    return nullptr;
  }
  return OpenFile(path, mode);
}

FILE* CreateNewFileIn(int folder, const char* name) {
  if (!IsUtf8Path(name)) return nullptr;
  if (*name == '\0' || std::strchr(name, '/') != nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const int fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return nullptr;
  FILE* stream = fdopen(fd, "a");
  if (stream == nullptr) CloseKeepingErrno(fd);
  return stream;
}

bool ExistsA(const char* path) { return ExistsNarrow(path); }

bool ExistsW(const char16_t* path) {
  if (path == nullptr) return FailWithErrno(EINVAL);
  // A text that does not convert (an unpaired surrogate) names no file.
  std::string utf8 = Text::WideToUtf8(path);
  if (utf8.empty() && path[0] != u'\0') return FailWithErrno(EILSEQ);
  return ExistsNarrow(utf8.c_str());
}

bool AccessA(const char* path, int mode) {
  if (path == nullptr) return FailWithErrno(EINVAL);
  int check;
  switch (mode) {
    case 0: check = F_OK; break;
    case 2: check = W_OK; break;
    case 4: check = R_OK; break;
    case 6: check = R_OK | W_OK; break;
    default: return FailWithErrno(EINVAL);
  }
  return access(path, check) == 0;
}

bool MoveFileA(const char* source, const char* destination, uint32_t flags) {
  return MoveNarrow(source, destination, flags);
}

bool DeleteFileA(const char* path) { return DeleteNarrow(path); }

FILE* FOpenA(const char* path, const char* mode) { return OpenNarrow(path, mode); }

bool GetFileCounts(const char* path, uint64_t& total, uint64_t& free) {
  struct statvfs volume;
  if (statvfs(path != nullptr && *path != '\0' ? path : ".", &volume) != 0) return false;
  total = volume.f_files;
  free = geteuid() == 0 ? volume.f_ffree : volume.f_favail;
  return true;
}

bool GetDiskFreeSpace(const char* root, uint32_t& bytesPerCluster, uint32_t* freeClusters,
                      uint32_t* totalClusters) {
  struct statvfs volume;
  if (statvfs(root != nullptr && *root != '\0' ? root : ".", &volume) != 0) return false;
  uint64_t clusterSize = volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize;
  uint64_t freeCount = volume.f_bavail;
  uint64_t totalCount = volume.f_blocks;
  // Group blocks into larger clusters until the counts fit; their product stays the
  // volume's size (rounded down by at most one cluster).
  while ((freeCount > UINT32_MAX || totalCount > UINT32_MAX) && clusterSize <= UINT32_MAX / 2) {
    clusterSize *= 2;
    freeCount /= 2;
    totalCount /= 2;
  }
  if (clusterSize == 0 || clusterSize > UINT32_MAX) return FailWithErrno(EOVERFLOW);
  bytesPerCluster = static_cast<uint32_t>(clusterSize);
  if (freeClusters != nullptr) {
    *freeClusters = static_cast<uint32_t>(freeCount > UINT32_MAX ? UINT32_MAX : freeCount);
  }
  if (totalClusters != nullptr) {
    *totalClusters = static_cast<uint32_t>(totalCount > UINT32_MAX ? UINT32_MAX : totalCount);
  }
  return true;
}

std::string GetCurrentDirectory() {
  char buffer[260] = {};
  // A directory too long for the buffer gives the empty text, never a cut path.
  if (getcwd(buffer, sizeof buffer) == nullptr) return std::string();
  return std::string(buffer);
}

}  // namespace Vell::FileSystem
