#include "base/FolderInTheWay.h"

#include "base/platform/Folder.h"

namespace Vell {

std::optional<NotAFolder> FindNotAFolder(const std::string& path) {
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string part = path.substr(0, end);
    if (!part.empty() && part.back() != '/') {
      Platform::FileAttributes attributes;
      // Nothing there (or nothing that can be looked at): nothing below it either.
      if (Platform::GetResolvedAttributes(part, attributes) != 0) return std::nullopt;
      if (!attributes.isDirectory) return NotAFolder{part, attributes.isRegularFile};
    }
    if (end == std::string::npos) return std::nullopt;
  }
}

const char* NotAFolder::What() const {
  return isFile ? "a file, not a folder" : "not a folder (a pipe, a socket or a device)";
}

}  // namespace Vell
