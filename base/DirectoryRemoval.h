// Removing whole folder trees: a product's folders on uninstall, the user-data folder on
// request, a download folder once its installer has run, a failed self-update's leftovers.
//
// Each root is given with a trusted folder held above it (RemovalRoot::beneath) and is
// reached from it through the resolver (base/platform/Folder.h). A root is listed first,
// then its files, its folders (deepest first) and itself are removed. What goes is what
// was listed: each folder is reached again from the root and must still be the folder
// listed (its identity); a folder found in place of a listed entry is left whole and
// logged ("Not removing <path>: ..."). A link is removed itself, never followed.
//
// Left whole, and logged: a folder on another file system or where one is mounted (or
// where the system cannot tell), one more than kRemovalDepthLimit folders down, and the
// protected folders (IsProtectedFolder). A root without `beneath`, outside it, protected,
// reached through a mount point, or not the folder its `identity` names is refused whole.
// Below a root, in a folder that other accounts may write, an entry they could not have
// removed themselves stays where it stands, with what it holds and the folders that hold
// it (base/platform/RemovableByOthers.h), and a line names it. Once every root has been
// handled, the call fails with the lines of the roots refused or replaced and of the
// entries that stayed so; any other failure below a root is only logged, unless the
// caller asked to learn whether the root stays (RemovalRoot::stays).
//
// Progress is reported after every deletion attempt as (percent, total, handled); the
// last report is 100. No lock, no state; the progress function runs on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/MaybeType.h"
#include "base/platform/Folder.h"
#include "base/platform/RemovableByOthers.h"

namespace Vell {

using RemovalProgress = std::function<void(double percent, uint64_t total, uint64_t handled)>;

struct RemovalRoot {
  std::string path;
  // A trusted folder at or above `path`, held open by the caller for the call's length.
  // A root without one, or that does not lie at or below it, is refused.
  const Platform::HeldFolder* beneath = nullptr;
  // Removes what the folder holds and leaves the folder itself.
  bool keepRoot = false;
  // The folder that must stand at `path` (one the caller made and learnt the identity of
  // through its descriptor); without it, whatever folder stands there when the removal
  // lists it.
  std::optional<Platform::FileIdentity> identity = std::nullopt;
  // When given, the caller needs this root gone before the roots after it: `*stays` tells
  // whether anything of it stays (an entry that could not be removed or that the removal
  // leaves, such as a mount point, or the root itself unless `keepRoot`; also a root that
  // another folder replaced, before the listing or during the removal, whose files are
  // wherever it went), a line naming what stays and why joins the call's failure, and the
  // roots after it are then left as they are.
  bool* stays = nullptr;
  // The accounts other than this one and root that could have written the record which
  // shows the root to be what the caller removes (Platform::OthersOnTheWay::BegunBy): they
  // count as writers of every folder below it, so that what goes is what they too could
  // have removed. Empty: only those who may write the folders themselves.
  Platform::OthersOnTheWay above = {};
};

// How many folders below its root a removal enters at most.
inline constexpr uint32_t kRemovalDepthLimit = 128;

// The fields of the failure where what stays includes a folder this account may not
// read (and so could not empty): the first such folder's path, and its owner's name.
inline constexpr char kUnreadFolderField[] = "unreadFolder";
inline constexpr char kUnreadOwnerField[] = "unreadOwner";

MaybeType<Failure, void> RemoveDirectoryTreesBeneath(const std::vector<RemovalRoot>& roots,
                                                     const RemovalProgress& progress = {});

// True for the folders no removal takes: "/" and every folder directly below it, below
// /usr, /usr/local and /var, the user's home folder and those above it, and the
// application-data folders; checked on the path as given (made absolute) and on what it
// names once links are resolved. True for the empty path too, and for one that leads
// through a link that another account could have put there (base/platform/TrustedPath.h).
bool IsProtectedFolder(const std::string& path);

// How the folder `path` lies to `folder`, both as the system resolves them, compared by
// identity (device and inode) rather than by text, so that a second name for a folder (a
// bind mount, a link) does not hide it: the same folder, within it (a folder above
// `path` is `folder`), holding it (a folder above `folder` is `path`), or none of these,
// also when either cannot be resolved.
enum class FolderOverlap { kNone, kSame, kWithin, kHolds };
FolderOverlap CompareFolders(const std::string& path, const std::string& folder);

}  // namespace Vell
