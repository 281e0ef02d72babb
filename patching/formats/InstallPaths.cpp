/*
 * Checks names, relative paths and link targets as plain text before they are used below an
 * install folder. Each public check asks a helper for the reason to refuse the text: null means it
 * passes, and any other reason goes into an InvalidArgument failure. JoinInstallPath runs the path
 * check first, so a refused path never reaches Paths::Join.
 */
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
    // For the last component find gives npos, which min turns into the path's size. A trailing
    // slash is refused: for "a/" the second round starts at 2, the path's size, and finds an empty
    // component.
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (component.empty()) return "empty component";
    if (component == "." || component == "..") return "dot component";
    if (end == path.size()) return nullptr;
    start = end + 1;
  }
}

const char* UnsafeNameBecause(std::string_view name) {
  if (name.empty()) return "empty";
  if (name == "." || name == "..") return "dot component";
  for (char c : name) {
    if (c == '/') return "slash";
    if (c == '\\') return "backslash";
    if (c == ':') return "colon";
    if (c == '\0') return "NUL byte";
  }
  return nullptr;
}

const char* UnsafeLinkTargetBecause(std::string_view target, uint32_t linkDepth) {
  if (target.empty()) return "empty";
  if (Paths::IsAbsolute(std::string(target))) return "absolute";
  if (target.find('\0') != std::string_view::npos) return "NUL byte";
  // Folders below the install root at this point of the target, signed so that it can drop below
  // zero. With linkDepth 1, "../b" goes 1, 0, 1 and passes, while "../../b" reaches -1 and is
  // refused at once, whatever follows.
  int64_t depth = linkDepth;
  size_t start = 0;
  // The bound includes size(), so a trailing separator gives one last empty component, which is
  // skipped like ".".
  while (start <= target.size()) {
    size_t end = target.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view component = target.substr(start, end - start);
    if (component == "..") {
      if (--depth < 0) return "climbs out of the install";
    } else if (!component.empty() && component != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return nullptr;
}

}  // namespace

MaybeType<Failure, void> CheckInstallName(std::string_view name) {
  if (const char* reason = UnsafeNameBecause(name)) {
    return Failure(PatchErrors::InvalidArgument, "Unsafe install name {name}: {reason}",
                   std::string(name), reason);
  }
  return Ok();
}

MaybeType<Failure, void> CheckInstallLinkTarget(std::string_view target, uint32_t linkDepth) {
  if (const char* reason = UnsafeLinkTargetBecause(target, linkDepth)) {
    return Failure(PatchErrors::InvalidArgument, "Unsafe link target {target}: {reason}",
                   std::string(target), reason);
  }
  return Ok();
}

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
