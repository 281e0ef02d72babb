#include "base/platform/DescriptorIo.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace Vell::Platform {

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

int CreateTemporaryBeside(const std::string& path, std::string& temporaryPath) {
  const size_t slash = path.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  if (nameStart == path.size()) {
    errno = EISDIR;
    return -1;
  }
  // A hidden name that keeps the target's, so a leftover tells where it came from.
  temporaryPath = path.substr(0, nameStart) + "." + path.substr(nameStart) + ".XXXXXX";
  return mkostemp(temporaryPath.data(), O_CLOEXEC);
}

}  // namespace Vell::Platform
