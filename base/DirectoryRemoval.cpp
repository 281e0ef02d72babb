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
  std::vector<Platform::FolderEntry> entries;
  if (tree.List(relative.empty() ? root : Paths::Join(root, relative), entries) != 0) return;
  for (Platform::FolderEntry& listed : entries) {
    std::string path = relative.empty() ? listed.name : relative + "/" + listed.name;
    const bool isDirectory = listed.attributes.isDirectory && !listed.attributes.isSymbolicLink;
    out.push_back({path, isDirectory});
    if (isDirectory) ListTree(tree, root, path, out);
  }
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

MaybeType<Failure, void> RemoveDirectoryTree(const std::vector<std::string>& roots,
                                             const RemovalProgress& progress) {
  struct Listed {
    std::string root;
    bool refused;
    std::vector<Entry> entries;
  };
  std::vector<Listed> listed;
  std::set<std::string> seen;
  uint64_t total = 0;
  for (const std::string& given : roots) {
    const std::string root = Paths::Normalize(given);
    if (!seen.insert(root).second) continue;
    Listed item{root, IsProtectedFolder(root), {}};
    Platform::FileAttributes attributes;
    if (!item.refused && Platform::FileTree().GetAttributes(root, attributes) == 0 &&
        attributes.isDirectory && !attributes.isSymbolicLink) {
      ListTree(Platform::FileTree(root), root, std::string(), item.entries);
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
  for (const Listed& item : listed) {
    if (item.refused) {
      LogHook::Write(Log::WARN, Log::Channel::DBG, "Refusing to remove protected folder %s",
                     item.root.c_str());
      report();
      continue;
    }
    LogHook::Write(Log::ALWAYS, Log::Channel::DBG, "Removing entries in directory: %s", item.root.c_str());
    const Platform::FileTree tree(item.root);
    for (const Entry& entry : item.entries) {
      const std::string path = Paths::Join(item.root, entry.path);
      const uint32_t error = tree.Remove(path);
      if (error != 0 && error != Win32Error::FileNotFound && error != Win32Error::PathNotFound) {
        LogHook::Write(Log::WARN, Log::Channel::DBG, "Error removing entry: %s, error message: %s",
                       path.c_str(), ErrorText(error).c_str());
      }
      report();
    }
    const uint32_t error = Platform::FileTree().Remove(item.root);
    if (error != 0 && error != Win32Error::FileNotFound && error != Win32Error::PathNotFound) {
      LogHook::Write(Log::WARN, Log::Channel::DBG, "Error removing root dir: %s, error message: %s",
                     item.root.c_str(), ErrorText(error).c_str());
    }
    report();
  }
  return Ok();
}

MaybeType<Failure, void> RemoveDirectoryTreeQuiet(const std::vector<std::string>& roots) {
  return RemoveDirectoryTree(roots, {});
}

}  // namespace Vell
