#include "base/FolderInTheWay.h"

#include "base/Paths.h"
#include "base/platform/ErrorText.h"
#include "base/platform/Folder.h"

namespace Vell {

std::optional<NotAFolder> FindNotAFolder(const std::string& path) {
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string part = path.substr(0, end);
    if (!part.empty() && part.back() != '/') {
      Platform::FileAttributes attributes;
      if (const uint32_t error = Platform::GetResolvedAttributes(part, attributes); error != 0) {
        // Nothing there (or nothing that can be looked at): nothing below it either, unless
        // a link stands there that leads nowhere, or through more links than the system
        // follows.
        std::string name;
        const Platform::OpenedFolder above = Platform::OpenTrustedParent(part, name);
        Platform::FileAttributes own;
        if (above.error == 0 && Platform::GetAttributesIn(above.folder.Get(), name, own) == 0 && own.isSymbolicLink) {
          return NotAFolder{part, error == Win32Error::CannotResolveFilename ? NotAFolder::Kind::kTooManyLinks
                                                                             : NotAFolder::Kind::kLinkToNothing};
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

namespace {

// Where the last ".." component of `path` ends; npos where it has none.
size_t EndOfLastUpStep(const std::string& path) {
  size_t found = std::string::npos;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) found = end;
    start = end + 1;
  }
  return found;
}

}  // namespace

NamedPath AbsoluteNamedPath(const std::string& path, const std::string& here) {
  if (path.empty()) return {};
  const std::string normalized = Paths::Normalize(path);
  // Without "..", the text is all there is to it.
  if (EndOfLastUpStep(normalized) == std::string::npos) return {Paths::MakeAbsolute(path, here), 0};
  NamedPath named{Platform::ResolveUpSteps(Paths::Join(here, normalized)), 0};
  const size_t end = EndOfLastUpStep(named.path);
  if (end == std::string::npos) return named;
  // The walk stopped before a "..": where the system gets there, only a link it did not
  // follow stopped it.
  Platform::FileAttributes attributes;
  named.error = Platform::GetResolvedAttributes(named.path.substr(0, end), attributes);
  return named;
}

const char* NotAFolder::What() const {
  switch (kind) {
    case Kind::kFile:
      return "a file, not a folder";
    case Kind::kLinkToNothing:
      return "a link that leads nowhere";
    case Kind::kTooManyLinks:
      return "a link that leads through too many links (the system follows no more than 40 on one path)";
    case Kind::kOther:
      break;
  }
  return "not a folder (a pipe, a socket or a device)";
}

}  // namespace Vell
