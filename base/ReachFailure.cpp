/*
 * Turns the outcome of a folder lookup into a Failure whose text names the path and, for two
 * outcomes, what the folder is for.
 */
#include "base/ReachFailure.h"

namespace Vell {

Failure ReachFailure(const Platform::ReachedFolder& reached, const std::string& path, const std::string& what) {
  const uint32_t failed = reached.folder.error;
  switch (reached.outcome) {
    case Platform::FolderReach::kOpened:
      break;
    case Platform::FolderReach::kNotMade:
      return Failure::FromWin32Error(failed, "Failed to create {path}", path);
    case Platform::FolderReach::kNotLooked:
    case Platform::FolderReach::kFolderNotOpened:
      return Failure::FromWin32Error(failed, "Failed to open {path}", path);
    case Platform::FolderReach::kNotMovedAside:
      return Failure::FromWin32Error(failed, "Failed to move {path}, which is no folder, out of the way of {what}",
                                     path, what);
    case Platform::FolderReach::kKeepsChanging:
      // Built without `failed`, unlike the cases above.
      return Failure("Something new keeps standing at {path}, where {what} belongs", path, what);
  }
  // Of the listed outcomes only kOpened gets here, so even a success yields a Failure: check the
  // outcome before calling.
  return Failure("The folder {path} was reached", path);
}

}  // namespace Vell
