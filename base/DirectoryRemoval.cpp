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
// nothing. Links are entries of their own and are never entered.
void ListTree(const Platform::FileTree& tree, const std::string& root, const std::string& relative,
              std::vector<Entry>& out) {
  std::vector<Platform::FolderItem> items;
  if (tree.ListKinds(relative.empty() ? root : Paths::Join(root, relative), items) != 0) return;
  for (Platform::FolderItem& item : items) {
    std::string path = relative.empty() ? std::move(item.name) : relative + "/" + item.name;
    out.push_back({path, item.isDirectory});
    if (item.isDirectory) ListTree(tree, root, path, out);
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

MaybeType<Failure, void> RemoveDirectoryTreesBeneath(const std::vector<RemovalRoot>& roots,
                                                     const RemovalProgress& progress) {
  struct Listed {
    std::string root;
    std::string beneath;
    bool keepRoot;
    bool refused;
    std::vector<Entry> entries;
  };
  std::vector<Listed> listed;
  std::set<std::string> seen;
  uint64_t total = 0;
  for (const RemovalRoot& given : roots) {
    const std::string root = Paths::Normalize(given.path);
    if (!seen.insert(root).second) continue;
    const std::string beneath = given.beneath.empty() ? root : Paths::Normalize(given.beneath);
    Listed item{root, beneath, given.keepRoot, !IsAtOrBelow(root, beneath) || IsProtectedFolder(root), {}};
    const Platform::FileTree tree(beneath);
    Platform::FileAttributes attributes;
    if (!item.refused && tree.GetAttributes(root, attributes) == 0 && attributes.isDirectory &&
        !attributes.isSymbolicLink) {
      ListTree(tree, root, std::string(), item.entries);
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
    if (item.refused) {
      if (IsAtOrBelow(item.root, item.beneath)) {
        LogHook::Write(Log::WARN, Log::Channel::DBG, "Refusing to remove protected folder %s", item.root.c_str());
      } else {
        LogHook::Write(Log::WARN, Log::Channel::DBG, "Refusing to remove folder %s: it does not lie below %s",
                       item.root.c_str(), item.beneath.c_str());
      }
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
