#include "patching/formats/InstallPaths.h"

#include <algorithm>
#include <string_view>

#include "base/Paths.h"
#include "patching/progress/PatchErrors.h"

namespace Vell {

namespace {

// Why `path` could leave a folder it is joined to; null when it cannot.
const char* UnsafeBecause(std::string_view path) {
  if (path.empty()) return "empty";
  if (Paths::IsAbsolute(std::string(path))) return "absolute";
  for (char c : path) {
    if (c == '\\') return "backslash";
    if (c == ':') return "colon";
    if (c == '\0') return "NUL byte";
  }
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (component.empty()) return "empty component";
    if (component == "." || component == "..") return "dot component";
    if (end == path.size()) return nullptr;
    start = end + 1;
  }
}

}  // namespace

MaybeType<Failure, void> CheckInstallRelativePath(const std::string& path) {
  if (const char* reason = UnsafeBecause(path)) {
    return Failure(PatchErrors::InvalidArgument, "Unsafe install path {path}: {reason}", path,
                   reason);
  }
  return Ok();
}

MaybeType<Failure, std::string> JoinInstallPath(const std::string& root,
                                                const std::string& relative) {
  MaybeType<Failure, void> checked = CheckInstallRelativePath(relative);
  if (checked.Failed()) return checked.TakeFailure();
  return Paths::Join(root, relative);
}

}  // namespace Vell
