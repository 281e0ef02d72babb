/*
 * Loops over getrandom, which may give fewer bytes than asked, until the buffer is full.
 */
#include "base/platform/RandomBytes.h"

#include <sys/random.h>

#include <cerrno>

namespace Vell::Platform {

bool GetRandomBytes(void* buffer, size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      // A signal came before any byte was copied; ask again.
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace Vell::Platform
