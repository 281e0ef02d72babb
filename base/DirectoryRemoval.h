// Removing whole folder trees: a product's folders on uninstall, the user-data folder on
// request, a download folder once its installer has run, a failed self-update's leftovers.
//
// RemoveDirectoryTreesBeneath lists each root recursively first, then deletes, root by
// root, its files (in descending path order) and then its folders (likewise, so a
// folder's contents go before the folder), and finally the root. Nothing below a root is reached
// through a symbolic link: a link is removed itself, never followed, and a root that is
// a link loses only the link. A deletion that fails is logged (WARN) and the removal
// goes on.
//
// What a removal removes is what it listed. The listing opens each folder from the one
// that holds it and keeps the identity (device and inode) of what it opened; the removal
// reaches each folder again the same way, from the root down, and goes on in it only
// while it is the folder listed, removing the listed entries by name inside it. A folder
// found where another was listed, or where a file or link was, is left alone with all it
// holds and logged ("Not removing <path>: ..."); so is a root where something else than
// the folder listed stands now. A file or link found where a folder was listed only loses
// its name. A folder moved away once the removal is inside it is still emptied where it
// went, as the folder listed; its name, where something else stands now, is not touched.
// A root may also name the folder it must be (RemovalRoot::identity): anything else at
// its name is left whole, as a refused root is.
//
// A folder more than kRemovalDepthLimit folders below its root is neither entered nor
// removed (logged), so that a removal keeps no more descriptors open than that however
// deep a tree someone built in a folder they may write; the folders above it then stay
// too, as they do above a mount point.
//
// Some folders are never removed, whatever the caller asks: "/", every folder directly
// below it (/usr, /etc, /var, /opt, /home, /tmp ...), every folder directly below /usr,
// /usr/local and /var, the user's home folder and the folders above it, and the
// application-data folders the maker's folders live in. The check is made on the path
// as given (made absolute) and on what it really names once links are resolved; a
// refused root is logged and left whole.
//
// Each root is given with the trusted folder it lies beneath, held open by the caller
// (RemovalRoot::beneath): from that folder down to the root and everything below it, the
// removal goes through the resolver (base/platform/Folder.h), so no link on the way, nor
// a folder on the way swapped for one while the removal runs, can lead it elsewhere. A
// root without one is refused whole. A root may also keep itself and lose only what it
// holds.
//
// No removal crosses a mount point: a folder below a root that lies on another file
// system than the root, or is a mount point (a bind mount of a folder of the same file
// system included), is neither entered nor removed (logged), and a root below its
// `beneath` that is such a folder, or is reached through one, is refused whole. A folder
// of which the system does not tell whether it is a mount point counts as one.
//
// RemoveDirectoryTreesBeneath fails, once every root has been handled, when a root was
// refused (without a `beneath`, outside it, protected, a mount point on the way, or not
// the folder its identity names) or left because something else than the folder listed
// stood at its name, with those lines as the message; an entry below a root that cannot
// be removed is only logged.
//
// Progress, when asked for, is reported after every deletion attempt as (percent, total,
// handled), where total counts every listed entry and every root, so the last report
// is exactly 100 and no report exceeds it. An entry left alone counts as handled.
//
// Holds no lock and no state: several threads may remove unrelated trees at once; the
// progress function is called on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/MaybeType.h"
#include "base/platform/Folder.h"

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
};

// How many folders below its root a removal enters at most.
inline constexpr uint32_t kRemovalDepthLimit = 128;

MaybeType<Failure, void> RemoveDirectoryTreesBeneath(const std::vector<RemovalRoot>& roots,
                                                     const RemovalProgress& progress = {});

// True for the protected folders (see above) and the empty path.
bool IsProtectedFolder(const std::string& path);

// How the folder `path` lies to `folder`, both as the system resolves them, compared by
// identity (device and inode) rather than by text, so that a second name for a folder (a
// bind mount, a link) does not hide it: the same folder, within it (a folder above
// `path` is `folder`), holding it (a folder above `folder` is `path`), or none of these,
// also when either cannot be resolved.
enum class FolderOverlap { kNone, kSame, kWithin, kHolds };
FolderOverlap CompareFolders(const std::string& path, const std::string& folder);

}  // namespace Vell
