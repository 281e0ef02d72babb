#include "base/DirectoryRemoval.h"

#include <algorithm>
#include <memory>
#include <set>

#include "base/LogHook.h"
#include "base/Paths.h"
#include "base/WriteCheck.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileTree.h"
#include "base/platform/RealPath.h"
#include "base/platform/RemovableByOthers.h"
#include "base/platform/SharedFiles.h"
#include "base/platform/ShellFolders.h"
#include "base/platform/TrustedPath.h"

namespace Vell {

namespace {

struct Entry {
  std::string path;  // relative to the root
  bool isDirectory = false;
  int32_t parent = -1;   // the folder that holds it: an index of the listing, -1 for the root
  uint32_t depth = 1;    // 1 for what the root holds
  Platform::FileIdentity identity;  // a folder's, as it was listed
  // A folder that could not be reached again: why (a Win32 number), or that another
  // folder stood at its name (logged once).
  uint32_t unreachable = 0;
  bool replaced = false;
  // Accounts other than this one and root may write a folder on its way from the root and
  // could not have removed it themselves (base/platform/RemovableByOthers.h), or it holds
  // such an entry: it stays.
  bool othersCouldNot = false;
  bool holdsKept = false;
  // A folder this account may not read: whose it is ("alice's (group users, mode 0700)"),
  // which says why what it holds cannot be removed; empty for any other.
  std::string unreadWhose;
  std::string unreadOwner;  // its owner's account name
};

std::string NameOf(const Entry& entry) {
  const size_t slash = entry.path.rfind('/');
  return slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
}

// Every entry of the open folder `folder` (the listed folder `parent`, of `rights`,
// reached by `way`) and below, depth first; a folder that cannot be listed contributes
// nothing. Each folder is opened from the one that holds it, never through a link, and
// keeps the identity of what was opened and listed. Links are entries of their own and are
// never entered, and so are folders that lie on another file system than `device` or where
// one is mounted, and folders deeper than kRemovalDepthLimit: those are left out, with
// what they hold, and logged. Each entry is marked where the others who may write a folder
// on its way could not have removed it. One descriptor is open per level. The lines of what
// was left out go to `leftOut` too.
void ListTree(int folder, int32_t parent, const Platform::AccessRights& rights,
              const Platform::OthersOnTheWay& way, const std::string& root, uint64_t device, std::vector<Entry>& out,
              std::vector<std::string>& leftOut) {
  std::vector<Platform::FolderItem> items;
  if (Platform::ListKinds(folder, items) != 0) return;
  const bool owners = way.AsksOwner(rights);
  const std::string prefix = parent < 0 ? std::string() : out[static_cast<size_t>(parent)].path + "/";
  const uint32_t depth = parent < 0 ? 1 : out[static_cast<size_t>(parent)].depth + 1;
  for (const Platform::FolderItem& item : items) {
    Entry entry;
    entry.path = prefix + item.name;
    entry.parent = parent;
    entry.depth = depth;
    if (!item.isDirectory) {
      Platform::FileAttributes file;
      entry.othersCouldNot = way.Any() && ((owners && Platform::GetAttributesIn(folder, item.name, file) != 0) ||
                                           !way.CouldRemove(rights, file));
      out.push_back(std::move(entry));
      continue;
    }
    if (depth > kRemovalDepthLimit) {
      leftOut.push_back("Not removing " + Paths::Join(root, entry.path) + ": it lies more than " +
                        std::to_string(kRemovalDepthLimit) + " folders below " + root);
      LogHook::Write(Log::WARN, Log::Channel::DBG, "%s", leftOut.back().c_str());
      continue;
    }
    // One that cannot be read is still removed when empty; one that went since is passed.
    const Platform::OpenedFolder opened = Platform::OpenFolderToListIn(folder, item.name, entry.identity);
    if (opened.error != 0 && Platform::GetIdentityIn(folder, item.name, entry.identity) != 0) continue;
    if (entry.identity.device != device || entry.identity.isMountRoot) {
      leftOut.push_back("Not removing mount point " + Paths::Join(root, entry.path));
      LogHook::Write(Log::WARN, Log::Channel::DBG, "%s", leftOut.back().c_str());
      continue;
    }
    if (entry.identity.mountRootUnknown) {
      leftOut.push_back("Not removing " + Paths::Join(root, entry.path) +
                        ": the system does not tell whether it is a mount point");
      LogHook::Write(Log::WARN, Log::Channel::DBG, "%s", leftOut.back().c_str());
      continue;
    }
    entry.isDirectory = true;
    // Who may write it is read from the folder opened for the listing, its access list as
    // it is; one that cannot be opened holds nothing listed.
    Platform::FileAttributes inner;
    Platform::AccessRights innerRights;
    const bool looked = (opened.error == 0 ? Platform::GetAttributesOfOpen(opened.folder.Get(), inner)
                                           : Platform::GetAttributesIn(folder, item.name, inner)) == 0;
    const bool read = looked && opened.error == 0 && Platform::ReadAccessRights(opened.folder.Get(), innerRights) == 0;
    entry.othersCouldNot = way.Any() && (!looked || !way.CouldRemove(rights, inner));
    if (opened.error == Win32Error::AccessDenied && looked) {
      entry.unreadWhose = Whose(inner);
      entry.unreadOwner = Platform::AccountName(inner.owner);
    }
    // Whose its contents may be cannot be told.
    if (opened.error == 0 && !read) entry.othersCouldNot = true;
    out.push_back(std::move(entry));
    if (read) {
      ListTree(opened.folder.Get(), static_cast<int32_t>(out.size() - 1), innerRights, way.Into(innerRights), root,
               device, out, leftOut);
    }
  }
}

// Marks the folders that hold an entry that stays for the others (Entry::othersCouldNot),
// and names each folder the others could not have emptied (one that holds such an entry;
// the entry itself where the root holds it), once, and not within another named one:
// what the removal leaves, and why. The lines, logged, for the caller's failure.
std::vector<std::string> MarkKept(std::vector<Entry>& entries, const std::string& root) {
  std::vector<bool> named(entries.size(), false);
  // A folder comes before what it holds in the listing.
  for (size_t i = entries.size(); i-- > 0;) {
    const Entry& entry = entries[i];
    if (entry.othersCouldNot) named[entry.parent >= 0 ? static_cast<size_t>(entry.parent) : i] = true;
    if ((entry.othersCouldNot || entry.holdsKept) && entry.parent >= 0) {
      entries[static_cast<size_t>(entry.parent)].holdsKept = true;
    }
  }
  std::vector<std::string> lines;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!named[i]) continue;
    bool within = false;
    for (int32_t at = entries[i].parent; at >= 0 && !within; at = entries[static_cast<size_t>(at)].parent) {
      within = named[static_cast<size_t>(at)];
    }
    if (within) continue;
    lines.push_back("Not removing " + Paths::Join(root, entries[i].path) +
                    ": other accounts may write a folder on its way, and they could not have removed it, with all "
                    "it holds, themselves");
    LogHook::Write(Log::WARN, Log::Channel::DBG, "%s", lines.back().c_str());
  }
  return lines;
}

// The line for a name where something else than what was met there stands now.
std::string ReplacedLine(const std::string& path, const char* expected = "what was listed for removal",
                         const char* standing = "another folder") {
  return "Not removing " + path + ": it is not " + expected + ", " + standing + " stands there now";
}

void LogReplaced(const std::string& path) {
  LogHook::Write(Log::WARN, Log::Channel::DBG, "%s", ReplacedLine(path).c_str());
}

// The listed folders of one root, reached again from the root for the removal one at a
// time, each opened from the one that holds it and checked against its listing. The
// folders from the root down to the last one reached stay open, so that the entries of
// one folder, which come in a row, cost one system call each. One thread; closes what it
// opened when destroyed.
class ListedFolders {
 public:
  ListedFolders(std::vector<Entry>& entries, const std::string& root, int rootFolder)
      : entries_(entries), root_(root), rootFolder_(rootFolder) {}
  ListedFolders(const ListedFolders&) = delete;
  ListedFolders& operator=(const ListedFolders&) = delete;

  // The open folder of the listed folder `index` (-1: the root); kNoFile when it cannot be
  // reached, with `error` the reason, or 0 when another folder stands where it or a
  // folder above it was (logged once).
  int Reach(int32_t index, uint32_t& error) {
    if (index < 0) return rootFolder_;
    if (!open_.empty() && open_.back().entry == index) return open_.back().folder.Get();
    // From the folder up to the first one open on the way.
    missing_.clear();
    int32_t at = index;
    while (at >= 0 && !IsOpen(at)) {
      const Entry& folder = entries_[static_cast<size_t>(at)];
      if (folder.replaced || folder.unreachable != 0) {
        error = folder.unreachable;
        return Platform::kNoFile;
      }
      missing_.push_back(at);
      at = folder.parent;
    }
    const size_t keep = at < 0 ? 0 : entries_[static_cast<size_t>(at)].depth;
    open_.resize(std::min(open_.size(), keep));
    for (auto next = missing_.rbegin(); next != missing_.rend(); ++next) {
      Entry& folder = entries_[static_cast<size_t>(*next)];
      Platform::FileIdentity identity;
      Platform::OpenedFolder opened = Platform::OpenFolderIn(
          open_.empty() ? rootFolder_ : open_.back().folder.Get(), NameOf(folder), identity);
      if (opened.error != 0) {
        folder.unreachable = error = opened.error;
        return Platform::kNoFile;
      }
      if (!identity.IsSameFile(folder.identity)) {
        folder.replaced = true;
        LogReplaced(Paths::Join(root_, folder.path));
        error = 0;
        return Platform::kNoFile;
      }
      open_.push_back({*next, std::move(opened.folder)});
    }
    return open_.back().folder.Get();
  }

 private:
  struct Open {
    int32_t entry;
    Platform::OwnedFolder folder;
  };

  bool IsOpen(int32_t index) const {
    const uint32_t depth = entries_[static_cast<size_t>(index)].depth;
    return depth <= open_.size() && open_[depth - 1].entry == index;
  }

  std::vector<Entry>& entries_;
  const std::string& root_;
  const int rootFolder_;
  std::vector<Open> open_;  // open_[d - 1]: the folder of depth d on the way to the last one reached
  std::vector<int32_t> missing_;
};

// True when the normalised `path` is `folder` or lies below it, component by component.
bool IsAtOrBelow(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/';
}

// The removal order of the listed entries: files first, then folders, each group in
// descending byte order of the path, so that a folder's contents go before the folder.
std::vector<uint32_t> OrderForRemoval(const std::vector<Entry>& entries) {
  std::vector<uint32_t> order(entries.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t left, uint32_t right) {
    const Entry& a = entries[left];
    const Entry& b = entries[right];
    if (a.isDirectory != b.isDirectory) return !a.isDirectory;
    return a.path > b.path;
  });
  return order;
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

// Why the removal of `root` (normalised, at or below `beneath`) would cross a mount: the
// first folder from below `beneath` down to it that lies on another file system than
// `beneath` or is a mount point, or of which the system does not tell whether it is one;
// empty when there is none. A folder that cannot be examined (not there, or a link on the
// way) ends the search: the removal reaches it no better.
std::string MountPointOnTheWay(const Platform::FileTree& tree, const std::string& root, const std::string& beneath) {
  Platform::FileIdentity identity;
  if (tree.GetIdentity(beneath, identity) != 0) return std::string();
  const uint64_t device = identity.device;
  for (size_t next = beneath.size(); next < root.size();) {
    next = root.find('/', next + 1);
    if (next == std::string::npos) next = root.size();
    const std::string folder = root.substr(0, next);
    if (folder.size() <= beneath.size()) continue;
    if (tree.GetIdentity(folder, identity) != 0) break;
    if (identity.device != device || identity.isMountRoot) return folder + " is a mount point";
    if (identity.mountRootUnknown) return "the system does not tell whether " + folder + " is a mount point";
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
  // Each also as the system resolves it, through any link: an anchor only refuses a
  // removal, so where a link others could have put leads it counts as well.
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
  // Where the path leads through a link that another account could have put there, where
  // it leads is theirs to choose: no removal is decided on it.
  const Platform::TrustedPath walked = Platform::WalkTrustedPath(absolute);
  return walked.refused || (walked.error == 0 && IsProtectedAbsolute(walked.real, anchors));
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
    // The tree the root is reached through: rooted at the folder it lies beneath.
    std::shared_ptr<const Platform::FileTree> tree;
    bool keepRoot = false;
    std::string refusal;  // the line that says why the root is left whole; empty when it goes
    bool* stays = nullptr;  // RemovalRoot::stays
    bool absent = false;  // nothing stood where the folder of the root's given identity was expected
    bool isDirectory = false;  // the root was a folder when it was listed
    Platform::FileIdentity identity;  // and this one
    std::vector<Entry> entries;
    std::vector<std::string> leftOut;  // the lines of what the listing left out below it
  };
  std::vector<Listed> listed;
  std::set<std::string> seen;
  uint64_t total = 0;
  for (const RemovalRoot& given : roots) {
    const std::string root = Paths::Normalize(given.path);
    if (!seen.insert(root).second) continue;
    Listed item;
    item.root = root;
    item.keepRoot = given.keepRoot;
    item.stays = given.stays;
    if (item.stays != nullptr) *item.stays = false;
    std::string beneath = root;
    if (given.beneath != nullptr) {
      beneath = Paths::Normalize(given.beneath->path);
      item.tree = std::make_shared<const Platform::FileTree>(beneath, given.beneath->folder.Duplicate());
    } else {
      item.tree = std::make_shared<const Platform::FileTree>(beneath, Platform::OwnedFolder());
    }
    const Platform::FileTree& tree = *item.tree;
    if (given.beneath == nullptr) {
      item.refusal = "Refusing to remove folder " + root + ": no folder above it is held";
    } else if (!IsAtOrBelow(root, beneath)) {
      item.refusal = "Refusing to remove folder " + root + ": it does not lie below " + beneath;
    } else if (IsProtectedFolder(root)) {
      item.refusal = "Refusing to remove protected folder " + root;
    } else if (std::string mount = MountPointOnTheWay(tree, root, beneath); !mount.empty()) {
      item.refusal = "Refusing to remove folder " + root + ": " + mount;
    }
    std::string name;
    const Platform::OpenedFolder parent =
        item.refusal.empty() ? tree.OpenParent(root, name) : Platform::OpenedFolder{Platform::OwnedFolder(), 0};
    Platform::FileAttributes attributes;
    const bool present =
        parent.folder.IsOpen() && Platform::GetAttributesIn(parent.folder.Get(), name, attributes) == 0;
    if (present && attributes.isDirectory) {
      const Platform::OpenedFolder folder = Platform::OpenFolderToListIn(parent.folder.Get(), name, item.identity);
      item.isDirectory =
          folder.error == 0 || Platform::GetIdentityIn(parent.folder.Get(), name, item.identity) == 0;
      const bool expected = !given.identity || (item.isDirectory && item.identity.IsSameFile(*given.identity));
      Platform::AccessRights top;
      if (folder.error == 0 && expected && Platform::ReadAccessRights(folder.folder.Get(), top) == 0) {
        ListTree(folder.folder.Get(), -1, top, given.above.Into(top), root, item.identity.device,
                 item.entries, item.leftOut);
      }
    }
    if (given.identity && item.refusal.empty()) {
      if (present && !(item.isDirectory && item.identity.IsSameFile(*given.identity))) {
        item.refusal = ReplacedLine(root, "the folder expected there",
                                    attributes.isDirectory ? "another folder" : "something else");
      } else if (!present) {
        item.absent = true;
      }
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
  // Why roots were left whole: each line is logged as it comes, and they make the failure.
  std::string kept;
  // The first folder this account may not read that stays, and its owner.
  std::string unreadFolder;
  std::string unreadOwner;
  auto keep = [&kept](const std::string& line) {
    LogHook::Write(Log::WARN, Log::Channel::DBG, "%s", line.c_str());
    kept += (kept.empty() ? "" : "; ") + line;
  };
  // A root that had to go before the rest and stays: the roots after it are left.
  std::string stayed;
  for (Listed& item : listed) {
    if (!stayed.empty()) {
      LogHook::Write(Log::WARN, Log::Channel::DBG, "Not removing %s while %s stays", item.root.c_str(), stayed.c_str());
      for (size_t i = 0; i <= item.entries.size(); ++i) report();
      continue;
    }
    if (!item.refusal.empty() || item.absent) {
      if (!item.refusal.empty()) keep(item.refusal);
      if (item.stays != nullptr && !item.refusal.empty()) {
        *item.stays = true;
        stayed = item.root;
      }
      report();
      continue;
    }
    LogHook::Write(Log::ALWAYS, Log::Channel::DBG, "Removing entries in directory: %s", item.root.c_str());
    // The root is reached again as it was for the listing, and must still be the folder
    // listed; everything below it is reached from it.
    std::string name;
    const Platform::OpenedFolder parent = item.tree->OpenParent(item.root, name);
    Platform::OpenedFolder folder{Platform::OwnedFolder(), parent.error};
    bool replaced = false;
    if (parent.folder.IsOpen() && item.isDirectory) {
      Platform::FileIdentity identity;
      folder = Platform::OpenFolderIn(parent.folder.Get(), name, identity);
      const bool something =
          !folder.folder.IsOpen() && Platform::GetIdentityIn(parent.folder.Get(), name, identity) == 0;
      replaced = (folder.folder.IsOpen() || something) && !identity.IsSameFile(item.identity);
      if (replaced) {
        keep(ReplacedLine(item.root, "what was listed for removal",
                          folder.folder.IsOpen() ? "another folder" : "something else"));
      }
    }
    const std::vector<std::string> left = MarkKept(item.entries, item.root);
    for (const std::string& line : left) kept += (kept.empty() ? "" : "; ") + line;
    // What could not be removed otherwise, for a caller that needs the root gone.
    uint64_t unremoved = 0;
    std::string firstUnremoved;
    bool firstIsUnread = false;  // the line names a folder this account may not read
    {
      ListedFolders folders(item.entries, item.root, folder.folder.Get());
      for (const uint32_t index : OrderForRemoval(item.entries)) {
        const Entry& entry = item.entries[index];
        if (entry.othersCouldNot || entry.holdsKept) {
          report();
          continue;
        }
        uint32_t error = folder.error;
        const int holder = replaced || !folder.folder.IsOpen() ? Platform::kNoFile : folders.Reach(entry.parent, error);
        Platform::RemovalResult removed{error, false};
        if (holder != Platform::kNoFile && !entry.replaced) {
          removed = Platform::RemoveListedIn(holder, NameOf(entry), entry.isDirectory ? &entry.identity : nullptr);
        }
        if (removed.replaced) {
          LogReplaced(Paths::Join(item.root, entry.path));
        } else if (!replaced && failed(removed.error)) {
          LogHook::Write(Log::WARN, Log::Channel::DBG, "Error removing entry: %s, error message: %s",
                         Paths::Join(item.root, entry.path).c_str(), ErrorText(removed.error).c_str());
          // A folder this account may not read is the cause worth naming first: nothing
          // this account does settles it, its owner or root must.
          const bool unread = !entry.unreadWhose.empty();
          if (unremoved++ == 0 || (unread && !firstIsUnread)) {
            firstUnremoved = Paths::Join(item.root, entry.path) +
                             (unread ? " is " + entry.unreadWhose +
                                           ", and this account may not read it, so what it holds cannot be removed"
                                     : ": " + ErrorText(removed.error));
            firstIsUnread = unread;
          }
          if (unread && unreadFolder.empty()) {
            unreadFolder = Paths::Join(item.root, entry.path);
            unreadOwner = entry.unreadOwner;
          }
        }
        report();
      }
    }
    std::string rootUnremoved;
    if (!item.keepRoot && !replaced && left.empty()) {
      Platform::RemovalResult removed{parent.error, false};
      if (parent.folder.IsOpen()) {
        removed = Platform::RemoveListedIn(parent.folder.Get(), name, item.isDirectory ? &item.identity : nullptr);
      }
      if (removed.replaced) {
        keep(ReplacedLine(item.root));
        replaced = true;
      } else if (failed(removed.error)) {
        LogHook::Write(Log::WARN, Log::Channel::DBG, "Error removing root dir: %s, error message: %s",
                       item.root.c_str(), ErrorText(removed.error).c_str());
        rootUnremoved = ErrorText(removed.error);
      }
    }
    // A root that another folder replaced stays too: its files are wherever it went.
    if (item.stays != nullptr &&
        (replaced || !left.empty() || unremoved > 0 || !rootUnremoved.empty() || !item.leftOut.empty())) {
      *item.stays = true;
      stayed = item.root;
      for (const std::string& line : item.leftOut) kept += (kept.empty() ? "" : "; ") + line;
      if (unremoved > 0) {
        kept += (kept.empty() ? "" : "; ") + item.root + " stays: " + firstUnremoved +
                (unremoved > 1 ? " (and " + std::to_string(unremoved - 1) + " more entries it holds)" : "");
      } else if (!rootUnremoved.empty() && item.leftOut.empty()) {
        kept += (kept.empty() ? "" : "; ") + item.root + " stays: " + rootUnremoved;
      }
    }
    report();
  }
  if (kept.empty()) return Ok();
  Failure failure("{refusals}", kept);
  if (!unreadFolder.empty()) {
    failure.SetStringField(kUnreadFolderField, unreadFolder);
    failure.SetStringField(kUnreadOwnerField, unreadOwner);
  }
  return failure;
}

}  // namespace Vell
