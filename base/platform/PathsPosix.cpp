// The working directory for base/Paths.h.
#include <errno.h>
#include <unistd.h>

#include <string>

#include "base/Paths.h"

namespace Vell::Paths {

std::string GetCurrentDirectory() {
  // The directory may be longer than any fixed buffer; grow until it fits.
  std::string buffer(256, '\0');
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(buffer.find('\0'));
      return buffer;
    }
    if (errno != ERANGE || buffer.size() >= (size_t{1} << 20)) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace Vell::Paths
