#include "base/FolderInTheWay.h"

#include "base/platform/Folder.h"

namespace Vell {

std::optional<NotAFolder> FindNotAFolder(const std::string& path) {
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string part = path.substr(0, end);
    if (!part.empty() && part.back() != '/') {
      Platform::FileAttributes attributes;
      if (Platform::GetResolvedAttributes(part, attributes) != 0) {
        // Nothing there (or nothing that can be looked at): nothing below it either, unless
        // a link stands there that leads nowhere.
        std::string name;
        const Platform::OpenedFolder above = Platform::OpenTrustedParent(part, name);
        Platform::FileAttributes own;
        if (above.error == 0 && Platform::GetAttributesIn(above.folder.Get(), name, own) == 0 && own.isSymbolicLink) {
          return NotAFolder{part, NotAFolder::Kind::kLinkToNothing};
        }
        return std::nullopt;
      }
      if (!attributes.isDirectory) {
        return NotAFolder{part, attributes.isRegularFile ? NotAFolder::Kind::kFile : NotAFolder::Kind::kOther};
      }
    }
    if (end == std::string::npos) return std::nullopt;
  }
}

const char* NotAFolder::What() const {
  switch (kind) {
    case Kind::kFile:
      return "a file, not a folder";
    case Kind::kLinkToNothing:
      return "a link that leads nowhere";
    case Kind::kOther:
      break;
  }
  return "not a folder (a pipe, a socket or a device)";
}

}  // namespace Vell
