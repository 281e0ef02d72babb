#include "base/platform/RemovableByOthers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/platform/ErrorText.h"

namespace Vell::Platform {

namespace {

constexpr uint32_t kSearch = 1;          // execute bit of a class: enter the folder
constexpr uint32_t kWriteAndSearch = 3;  // write and execute: add, remove and rename entries

bool IsAnotherAccount(uint32_t owner) { return owner != 0 && owner != static_cast<uint32_t>(geteuid()); }

bool Gone(uint32_t error) { return error == Win32Error::FileNotFound || error == Win32Error::PathNotFound; }

// The split of `relative` at its '/'s, empty components left out.
std::vector<std::string> Components(std::string_view relative) {
  std::vector<std::string> components;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    if (end > start) components.emplace_back(relative.substr(start, end - start));
    start = end + 1;
  }
  return components;
}

// Whether the entry `name` of the open folder `folder` (of `attributes`), of `entry`,
// could have been removed, with all it holds, by everyone on `way`, the way into `folder`.
bool Removable(int folder, const FileAttributes& attributes, const OthersOnTheWay& way, const std::string& name,
               const FileAttributes& entry, uint32_t depth, uint32_t depthLimit) {
  if (!way.CouldRemove(attributes, entry)) return false;
  if (!entry.isDirectory) return true;
  if (depth > depthLimit) return false;
  const OpenedFolder opened = OpenFolderIn(folder, name);
  if (opened.error != 0) return Gone(opened.error);
  std::vector<FolderEntry> entries;
  if (ListIn(opened.folder.Get(), entries) != 0) return false;
  const OthersOnTheWay inner = way.Into(entry);
  for (const FolderEntry& held : entries) {
    if (!Removable(opened.folder.Get(), entry, inner, held.name, held.attributes, depth + 1, depthLimit)) return false;
  }
  return true;
}

}  // namespace

bool OthersOnTheWay::Allows(const Writers& writers, const FileAttributes& folder, uint32_t bits) {
  if (Owns(writers, folder.owner)) return true;  // an owner may give itself any right
  const uint32_t group = (folder.mode >> 3) & 7;
  const uint32_t other = folder.mode & 7;
  if (writers.group && *writers.group == folder.group && (group & bits) == bits) return true;
  // Those who are neither its owner nor surely in its group have the others' rights, or,
  // where they may be in its group after all, the lesser of the two.
  return (other & bits) == bits && (writers.everyone || (group & bits) == bits);
}

bool OthersOnTheWay::Owns(const Writers& writers, uint32_t owner) {
  return IsAnotherAccount(owner) && (writers.everyone || writers.owner == owner);
}

OthersOnTheWay OthersOnTheWay::BegunBy(const FileAttributes& written) {
  OthersOnTheWay way;
  Writers writers;
  if (IsAnotherAccount(written.owner)) writers.owner = written.owner;
  if ((written.mode & S_IWGRP) != 0) writers.group = written.group;
  writers.everyone = (written.mode & S_IWOTH) != 0;
  writers.reach = true;
  if (writers.owner || writers.group || writers.everyone) way.writers_.push_back(writers);
  return way;
}

OthersOnTheWay OthersOnTheWay::Into(const FileAttributes& attributes) const {
  OthersOnTheWay way;
  way.writers_ = writers_;
  for (Writers& writers : way.writers_) writers.reach = writers.reach && Allows(writers, attributes, kSearch);
  Writers own;
  if (IsAnotherAccount(attributes.owner)) own.owner = attributes.owner;
  if ((attributes.mode & S_IWGRP) != 0) own.group = attributes.group;
  own.everyone = (attributes.mode & S_IWOTH) != 0;
  if (own.owner || own.group || own.everyone) {
    own.reach = Allows(own, attributes, kSearch);
    way.writers_.push_back(own);
  }
  return way;
}

bool OthersOnTheWay::AsksOwner(const FileAttributes& folder) const {
  return Any() && (folder.mode & S_ISVTX) != 0;
}

bool OthersOnTheWay::CouldRemove(const FileAttributes& folder, const FileAttributes& entry) const {
  const bool sticky = (folder.mode & S_ISVTX) != 0;
  for (const Writers& writers : writers_) {
    if (!writers.reach || !Allows(writers, folder, kWriteAndSearch)) return false;
    if (sticky && !Owns(writers, entry.owner) && !Owns(writers, folder.owner)) return false;
  }
  return true;
}

bool CouldRemoveWithAll(const OthersOnTheWay& way, int folder, const FileAttributes& attributes,
                        const std::string& name, const FileAttributes& entry, uint32_t depthLimit) {
  return Removable(folder, attributes, way, name, entry, 1, depthLimit);
}

bool OthersCouldRemove(int root, std::string_view relative, const OthersOnTheWay& above, uint32_t depthLimit) {
  const std::vector<std::string> components = Components(relative);
  FileAttributes attributes;
  if (components.empty() || GetAttributesOfOpen(root, attributes) != 0) return false;
  OthersOnTheWay way = above.Into(attributes);
  OwnedFolder held;
  int folder = root;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    OpenedFolder next = OpenFolderIn(folder, components[i]);
    if (next.error != 0) return Gone(next.error);
    FileAttributes step;
    if (GetAttributesOfOpen(next.folder.Get(), step) != 0) return false;
    way = way.Into(step);
    attributes = step;
    held = std::move(next.folder);
    folder = held.Get();
  }
  FileAttributes entry;
  const uint32_t looked = GetAttributesIn(folder, components.back(), entry);
  if (looked != 0) return Gone(looked);
  return Removable(folder, attributes, way, components.back(), entry, static_cast<uint32_t>(components.size()),
                   depthLimit);
}

}  // namespace Vell::Platform
