#include "base/DirectoryRemoval.h"

#include <algorithm>
#include <set>

#include "base/LogHook.h"
#include "base/Paths.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileTree.h"
#include "base/platform/RealPath.h"
#include "base/platform/ShellFolders.h"

namespace Vell {

namespace {

struct Entry {
  std::string path;  // relative to the root
  bool isDirectory;
};

// Every entry below `root`, depth first; a folder that cannot be listed contributes
// nothing. Links are entries of their own and are never entered, and so are folders that
// lie on another file system than `device` or where one is mounted: those are left out,
// with what they hold, and logged.
void ListTree(const Platform::FileTree& tree, const std::string& root, const std::string& relative,
              uint64_t device, std::vector<Entry>& out) {
  std::vector<Platform::FolderItem> items;
  if (tree.ListKinds(relative.empty() ? root : Paths::Join(root, relative), items) != 0) return;
  for (Platform::FolderItem& item : items) {
    std::string path = relative.empty() ? std::move(item.name) : relative + "/" + item.name;
    if (item.isDirectory && (item.identity.device != device || item.identity.isMountRoot)) {
      LogHook::Write(Log::WARN, Log::Channel::DBG, "Not removing mount point %s", Paths::Join(root, path).c_str());
      continue;
    }
    out.push_back({path, item.isDirectory});
    if (item.isDirectory) ListTree(tree, root, path, device, out);
  }
}

// True when the normalised `path` is `folder` or lies below it, component by component.
bool IsAtOrBelow(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/';
}

// Files first, then folders, each group in descending byte order of the path.
void OrderForRemoval(std::vector<Entry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.isDirectory != b.isDirectory) return !a.isDirectory;
    return a.path > b.path;
  });
}

std::string ErrorText(uint32_t error) {
  char text[256];
  return GetErrorText(error, text, sizeof(text));
}

// "/a/b" -> "/a"; "/a" -> "/".
std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The first folder from below `beneath` down to `root` (normalised, at or below it) that
// lies on another file system than `beneath` or is a mount point; empty when there is
// none. `device` receives the file system of `beneath`. A folder that cannot be examined
// (not there, or a link on the way) ends the search: the removal reaches it no better.
std::string MountPointOnTheWay(const Platform::FileTree& tree, const std::string& root, const std::string& beneath,
                               uint64_t& device) {
  Platform::FileIdentity identity;
  if (tree.GetIdentity(beneath, identity) != 0) return std::string();
  device = identity.device;
  for (size_t next = beneath.size(); next < root.size();) {
    next = root.find('/', next + 1);
    if (next == std::string::npos) next = root.size();
    const std::string folder = root.substr(0, next);
    if (folder.size() <= beneath.size()) continue;
    if (tree.GetIdentity(folder, identity) != 0) break;
    if (identity.device != device || identity.isMountRoot) return folder;
  }
  return std::string();
}

std::vector<std::string> ProtectedAnchors() {
  std::vector<std::string> anchors;
  std::string folder;
  if (Platform::GetHomeFolder(folder)) anchors.push_back(folder);
  for (uint32_t id : {Platform::ShellFolderId::LocalAppData, Platform::ShellFolderId::CommonAppData}) {
    if (Platform::GetShellFolderPath(id, folder) == Platform::kShellFolderOk) anchors.push_back(folder);
  }
  std::vector<std::string> resolved;
  for (const std::string& anchor : anchors) {
    if (Platform::ResolveRealPath(anchor, folder)) resolved.push_back(folder);
  }
  anchors.insert(anchors.end(), resolved.begin(), resolved.end());
  return anchors;
}

bool IsProtectedAbsolute(const std::string& path, const std::vector<std::string>& anchors) {
  if (path == "/" || path.empty()) return true;
  const std::string parent = ParentOf(path);
  if (parent == "/" || parent == "/usr" || parent == "/usr/local" || parent == "/var") return true;
  for (const std::string& anchor : anchors) {
    // The anchor itself and every folder above it.
    if (anchor == path || (anchor.size() > path.size() && anchor.compare(0, path.size(), path) == 0 &&
                           anchor[path.size()] == '/')) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsProtectedFolder(const std::string& path) {
  if (path.empty()) return true;
  const std::vector<std::string> anchors = ProtectedAnchors();
  std::string absolute = Paths::MakeAbsolute(path, Paths::GetCurrentDirectory());
  if (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  if (IsProtectedAbsolute(absolute, anchors)) return true;
  std::string real;
  return Platform::ResolveRealPath(absolute, real) && IsProtectedAbsolute(real, anchors);
}

FolderOverlap CompareFolders(const std::string& path, const std::string& folder) {
  std::string realPath;
  std::string realFolder;
  Platform::FileIdentity pathIdentity;
  Platform::FileIdentity folderIdentity;
  if (!Platform::ResolveRealPath(path, realPath) || !Platform::ResolveRealPath(folder, realFolder) ||
      Platform::GetResolvedIdentity(realPath, pathIdentity) != 0 ||
      Platform::GetResolvedIdentity(realFolder, folderIdentity) != 0) {
    return FolderOverlap::kNone;
  }
  if (pathIdentity.IsSameFile(folderIdentity)) return FolderOverlap::kSame;
  // Whether a folder above `start` is `wanted`.
  auto above = [](std::string start, const Platform::FileIdentity& wanted) {
    Platform::FileIdentity identity;
    while (start != "/") {
      start = ParentOf(start);
      if (Platform::GetResolvedIdentity(start, identity) == 0 && identity.IsSameFile(wanted)) return true;
    }
    return false;
  };
  if (above(realPath, folderIdentity)) return FolderOverlap::kWithin;
  if (above(realFolder, pathIdentity)) return FolderOverlap::kHolds;
  return FolderOverlap::kNone;
}

MaybeType<Failure, void> RemoveDirectoryTreesBeneath(const std::vector<RemovalRoot>& roots,
                                                     const RemovalProgress& progress) {
  struct Listed {
    std::string root;
    std::string beneath;
    bool keepRoot;
    std::string refusal;  // the line that says why the root is left whole; empty when it goes
    std::vector<Entry> entries;
  };
  std::vector<Listed> listed;
  std::set<std::string> seen;
  uint64_t total = 0;
  for (const RemovalRoot& given : roots) {
    const std::string root = Paths::Normalize(given.path);
    if (!seen.insert(root).second) continue;
    const std::string beneath = given.beneath.empty() ? root : Paths::Normalize(given.beneath);
    Listed item{root, beneath, given.keepRoot, std::string(), {}};
    const Platform::FileTree tree(beneath);
    uint64_t device = 0;
    if (!IsAtOrBelow(root, beneath)) {
      item.refusal = "Refusing to remove folder " + root + ": it does not lie below " + beneath;
    } else if (IsProtectedFolder(root)) {
      item.refusal = "Refusing to remove protected folder " + root;
    } else if (std::string mount = MountPointOnTheWay(tree, root, beneath, device); !mount.empty()) {
      item.refusal = "Refusing to remove folder " + root + ": " + mount + " is a mount point";
    }
    Platform::FileAttributes attributes;
    if (item.refusal.empty() && tree.GetAttributes(root, attributes) == 0 && attributes.isDirectory &&
        !attributes.isSymbolicLink) {
      ListTree(tree, root, std::string(), device, item.entries);
      OrderForRemoval(item.entries);
    }
    total += item.entries.size() + 1;
    listed.push_back(std::move(item));
  }

  uint64_t handled = 0;
  auto report = [&] {
    ++handled;
    if (progress) progress(static_cast<double>(handled) / static_cast<double>(total) * 100.0, total, handled);
  };
  auto failed = [](uint32_t error) {
    return error != 0 && error != Win32Error::FileNotFound && error != Win32Error::PathNotFound;
  };
  for (const Listed& item : listed) {
    if (!item.refusal.empty()) {
      LogHook::Write(Log::WARN, Log::Channel::DBG, "%s", item.refusal.c_str());
      report();
      continue;
    }
    LogHook::Write(Log::ALWAYS, Log::Channel::DBG, "Removing entries in directory: %s", item.root.c_str());
    const Platform::FileTree tree(item.beneath);
    Platform::FileTreeEraser eraser(tree);
    for (const Entry& entry : item.entries) {
      const std::string path = Paths::Join(item.root, entry.path);
      const uint32_t error = eraser.Remove(path, entry.isDirectory);
      if (failed(error)) {
        LogHook::Write(Log::WARN, Log::Channel::DBG, "Error removing entry: %s, error message: %s",
                       path.c_str(), ErrorText(error).c_str());
      }
      report();
    }
    if (!item.keepRoot) {
      const uint32_t error = tree.Remove(item.root);
      if (failed(error)) {
        LogHook::Write(Log::WARN, Log::Channel::DBG, "Error removing root dir: %s, error message: %s",
                       item.root.c_str(), ErrorText(error).c_str());
      }
    }
    report();
  }
  return Ok();
}

MaybeType<Failure, void> RemoveDirectoryTree(const std::vector<std::string>& roots,
                                             const RemovalProgress& progress) {
  std::vector<RemovalRoot> beneath;
  beneath.reserve(roots.size());
  for (const std::string& root : roots) beneath.push_back({root, root, false});
  return RemoveDirectoryTreesBeneath(beneath, progress);
}

MaybeType<Failure, void> RemoveDirectoryTreeQuiet(const std::vector<std::string>& roots) {
  return RemoveDirectoryTree(roots, {});
}

}  // namespace Vell
