// What the file system itself tells of a file beside its number, asked of the system
// directly (statx, the inode generation's ioctl, the file system's type) and never through
// the code under test: whether a record of the file can tell it from a file made later at
// its number. An overlay reports the birth time and generation of the file it copies up
// into, which change under the same file, so it tells neither.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>

namespace Vell::Testing {

inline constexpr long kOverlayFileSystem = 0x794c7630;

struct FileOrigins {
  bool birthTime = false;
  bool generation = false;
  bool overlay = false;

  // Whether a record tells the file from a later one at its number: by its generation, or
  // by its birth time where the identity is read with statx.
  bool Tell(bool withStatx = true) const { return !overlay && (generation || (withStatx && birthTime)); }
};

inline FileOrigins AskFileSystem(const std::string& path) {
  FileOrigins origins;
  struct statx info {};
  origins.birthTime = ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) == 0 &&
                      (info.stx_mask & STATX_BTIME) != 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    long generation = 0;
    origins.generation = ::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0;
    struct statfs system {};
    origins.overlay = ::fstatfs(fd, &system) == 0 && static_cast<long>(system.f_type) == kOverlayFileSystem;
    ::close(fd);
  }
  return origins;
}

}  // namespace Vell::Testing
