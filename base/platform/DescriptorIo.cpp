#include "base/platform/DescriptorIo.h"

#include <errno.h>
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

}  // namespace Vell::Platform
