#include "base/platform/FileTree.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/platform/ErrnoMapping.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FolderAt.h"
#include "base/platform/OpenFolderPath.h"

namespace Vell::Platform {

namespace {

// Where an operation takes place: a name inside a folder reached through the resolver
// (`beneath`), or, for paths that lie elsewhere, the whole path from the working folder.
struct Place {
  OwnedFolder root;   // the root, when the tree opens it for each operation
  OwnedFolder owned;  // the folder reached, when the operation needs one of its own
  int folder = AT_FDCWD;
  std::string name;
  bool beneath = false;  // no link is followed at the end either
  uint32_t error = 0;
};

// Whether `path` lies below `root` (not `root` itself): the rest of it after the root and
// its separator.
bool BelowRoot(const std::string& root, const std::string& path, std::string& rest) {
  std::string prefix = root;
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  if (root.empty() || path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  rest = path.substr(prefix.size());
  return true;
}

// The last of `components` inside the folder that holds it below the open folder `from`,
// reached through the resolver.
void ReachBeneath(int from, const std::vector<std::string>& components, Place& place) {
  if (std::find(components.begin(), components.end(), "..") != components.end()) {
    place.error = Win32Error::AccessDenied;
    return;
  }
  place.beneath = true;
  if (components.size() == 1) {
    place.name = components.back();
    place.folder = from;  // held by its owner for as long as the operation runs
    return;
  }
  std::string relative;
  for (const std::string& component : components) relative += (relative.empty() ? "" : "/") + component;
  FolderAndName reached = ResolveParent(from, relative);
  place.error = reached.error;
  place.name = std::move(reached.name);
  place.owned = std::move(reached.folder);
  place.folder = place.owned.Get();
}

}  // namespace

FileTree::FileTree(std::string rootPath) : rootPath_(std::move(rootPath)) {}

FileTree::FileTree(std::string rootPath, OwnedFolder root)
    : rootPath_(std::move(rootPath)), rootGiven_(true), root_(std::move(root)) {}

FileTree::~FileTree() = default;

int FileTree::RootFolder(uint32_t& error) const {
  if (rootGiven_) {
    if (!root_.IsOpen()) error = Win32Error::InvalidHandle;
    return root_.Get();
  }
  error = Win32Error::InvalidParameter;
  return kNoFile;
}

OpenedFolder FileTree::DuplicateRoot() const {
  if (!rootGiven_) return OpenTrustedFolder(rootPath_);
  uint32_t error = 0;
  if (RootFolder(error) == kNoFile) return {OwnedFolder(), error};
  OwnedFolder duplicate = root_.Duplicate();
  if (!duplicate.IsOpen()) return {OwnedFolder(), Win32ErrorFromErrno(errno)};
  return {std::move(duplicate), 0};
}

// Where `path` is reached (see the header).
static void Locate(const FileTree& tree, const std::string& path, Place& place) {
  int open = kNoFile;
  const char* rest = nullptr;
  switch (SplitOpenFolderPath(path.c_str(), open, rest)) {
    case OpenFolderPathForm::kOther:
      break;
    case OpenFolderPathForm::kMalformed:
      place.error = Win32Error::InvalidParameter;
      return;
    case OpenFolderPathForm::kBelow: {
      std::vector<std::string> components = internal::ComponentsOf(rest);
      if (components.empty()) {
        place.folder = open;
        place.name = ".";
        place.beneath = true;
        return;
      }
      ReachBeneath(open, components, place);
      return;
    }
  }
  std::vector<std::string> components;
  std::string below;
  if (!BelowRoot(tree.Root(), path, below)) {
    place.name = path;
    return;
  }
  components = internal::ComponentsOf(below);
  if (components.empty()) {
    place.name = path;
    return;
  }
  // A root given as a handle is the one held; one given by its path is opened, as the
  // system resolves it, for each operation.
  uint32_t error = 0;
  int root = tree.RootFolder(error);
  if (root == kNoFile && error == Win32Error::InvalidParameter) {
    OpenedFolder opened = OpenTrustedFolder(tree.Root());
    error = opened.error;
    place.root = std::move(opened.folder);
    root = place.root.Get();
  }
  if (root == kNoFile) {
    place.error = error;
    return;
  }
  ReachBeneath(root, components, place);
}

OpenedFile FileTree::OpenForReading(const std::string& path) const {
  Place place;
  Locate(*this, path, place);
  if (place.error != 0) return {OwnedFile(), place.error};
  return internal::OpenForReadingAt(place.folder, place.name.c_str(), place.beneath);
}

OpenedFile FileTree::OpenForWriting(const std::string& path) const {
  Place place;
  Locate(*this, path, place);
  if (place.error != 0) return {OwnedFile(), place.error};
  return internal::OpenForWritingAt(place.folder, place.name.c_str());
}

OpenedFile FileTree::CreateUniqueFile(const std::string& directory, const char* prefix, std::string& path) const {
  Place place;
  Locate(*this, directory, place);
  if (place.error != 0) return {OwnedFile(), place.error};
  OpenedFolder folder;
  if (!place.beneath) {
    folder = OpenTrustedFolder(directory);
  } else if (place.name != ".") {
    folder = OpenFolderIn(place.folder, place.name);
  } else {
    // The open folder itself, held by its owner: a second descriptor of it.
    const int duplicate = fcntl(place.folder, F_DUPFD_CLOEXEC, 0);
    folder = duplicate < 0 ? OpenedFolder{OwnedFolder(), Win32ErrorFromErrno(errno)}
                           : OpenedFolder{OwnedFolder(duplicate), 0};
  }
  if (folder.error != 0) return {OwnedFile(), folder.error};
  std::string name;
  OpenedFile created = CreateUniqueFileIn(folder.folder.Get(), prefix, name);
  if (created.error == 0) {
    path = directory;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path += name;
  }
  return created;
}

uint32_t FileTree::GetAttributes(const std::string& path, FileAttributes& attributes) const {
  Place place;
  Locate(*this, path, place);
  if (place.error != 0) return place.error;
  return internal::GetAttributesAt(place.folder, place.name.c_str(), attributes);
}

uint32_t FileTree::GetIdentity(const std::string& path, FileIdentity& identity) const {
  Place place;
  Locate(*this, path, place);
  if (place.error != 0) return place.error;
  return internal::GetIdentityAt(place.folder, place.name.c_str(), identity);
}

uint32_t FileTree::Remove(const std::string& path) const {
  Place place;
  Locate(*this, path, place);
  if (place.error != 0) return place.error;
  return internal::RemoveAt(place.folder, place.name.c_str());
}

uint32_t FileTree::MakeDirectory(const std::string& path) const {
  Place place;
  Locate(*this, path, place);
  if (place.error != 0) return place.error;
  return internal::MakeDirectoryAt(place.folder, place.name.c_str());
}

uint32_t FileTree::MakeSymbolicLink(const std::string& path, const std::string& target) const {
  Place place;
  Locate(*this, path, place);
  if (place.error != 0) return place.error;
  return internal::MakeSymbolicLinkAt(place.folder, place.name.c_str(), target);
}

uint32_t FileTree::Rename(const std::string& from, const std::string& to) const {
  Place source;
  Locate(*this, from, source);
  if (source.error != 0) return source.error;
  Place target;
  Locate(*this, to, target);
  if (target.error != 0) return target.error;
  if (renameat(source.folder, source.name.c_str(), target.folder, target.name.c_str()) != 0) {
    return Win32ErrorFromErrno(errno);
  }
  if (target.beneath) return SyncFolder(target.folder);
  // Elsewhere: the folder that holds the new name, as the system resolves it.
  std::string name;
  const OpenedFolder parent = OpenTrustedParent(to, name);
  return parent.error != 0 ? parent.error : SyncFolder(parent.folder.Get());
}

uint32_t FileTree::List(const std::string& directory, std::vector<FolderEntry>& entries) const {
  Place place;
  Locate(*this, directory, place);
  if (place.error != 0) return place.error;
  return internal::ListAt(place.folder, place.name.c_str(), place.beneath && place.name != ".", entries);
}

bool FileTree::ComponentsBelowRoot(const std::string& path, std::vector<std::string>& components) const {
  std::string rest;
  if (!BelowRoot(rootPath_, path, rest)) return false;
  components = internal::ComponentsOf(rest);
  return !components.empty() && std::find(components.begin(), components.end(), "..") == components.end();
}

OpenedFolder FileTree::OpenParent(const std::string& path, std::string& name) const {
  Place place;
  Locate(*this, path, place);
  if (place.error != 0) return {OwnedFolder(), place.error};
  if (!place.beneath) return OpenTrustedParent(path, name);
  if (place.name == ".") return {OwnedFolder(), Win32Error::InvalidParameter};
  name = place.name;
  if (place.owned.IsOpen()) return {std::move(place.owned), 0};
  // The folder is the root or an open folder, held by its owner: a second descriptor.
  const int duplicate = fcntl(place.folder, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return {OwnedFolder(), Win32ErrorFromErrno(errno)};
  return {OwnedFolder(duplicate), 0};
}

}  // namespace Vell::Platform
