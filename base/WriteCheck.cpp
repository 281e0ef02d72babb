#include "base/WriteCheck.h"

#include <cstdio>

#include "base/FailureCodes.h"
#include "base/Paths.h"
#include "base/platform/SharedFiles.h"

namespace Vell {

std::string Whose(const Platform::FileAttributes& attributes) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", attributes.mode & 07777);
  return Platform::AccountName(attributes.owner) + "'s (group " + Platform::GroupName(attributes.group) + ", mode " +
         mode + ")";
}

namespace {

// Why this process may not write what `attributes` describe, where its owner and its
// group (where the group may write it) may.
std::string Why(const Platform::FileAttributes& attributes) {
  const bool groupMay = (attributes.mode & 020) != 0;
  if (groupMay && !Platform::InGroup(attributes.group)) {
    return "this account is not in the group " + Platform::GroupName(attributes.group) + " that may write it";
  }
  if (!groupMay) return "only " + Platform::AccountName(attributes.owner) + " may write it";
  return "the system refuses this account";
}

Failure Refusal(const Platform::ChangeCheck& check, const std::string& what, const std::string& path,
                const std::string& folder) {
  switch (check.refused) {
    case Platform::ChangeRefused::kFile:
      return Failure(PatchErrors::AccessDenied, "Cannot write {what} {path}: it is {whose}, and {why}", what, path,
                     Whose(check.attributes), Why(check.attributes));
    case Platform::ChangeRefused::kFolder:
      return Failure(PatchErrors::AccessDenied,
                     "Cannot make or replace {what} {path}: its folder {folder} is {whose}, and {why}", what, path,
                     folder, Whose(check.attributes), Why(check.attributes));
    case Platform::ChangeRefused::kSticky:
    case Platform::ChangeRefused::kNone:
      break;
  }
  return Failure(PatchErrors::AccessDenied,
                 "Cannot replace {what} {path}: its folder {folder} is {whose} and sticky, and only the file's owner "
                 "or the folder's may replace it",
                 what, path, folder, Whose(check.attributes));
}

}  // namespace

MaybeType<Failure, void> CheckMayChange(const Platform::HeldFolder& folder, const std::string& name, bool inPlace,
                                        const std::string& what) {
  const Platform::ChangeCheck check = Platform::MayChangeIn(folder.folder.Get(), name, inPlace);
  if (check.refused == Platform::ChangeRefused::kNone) return Ok();
  return Refusal(check, what, Paths::Join(folder.path, name), folder.path);
}

MaybeType<Failure, void> CheckMayWriteInto(const Platform::HeldFolder& folder, const std::string& what) {
  const Platform::ChangeCheck check = Platform::MayChangeIn(folder.folder.Get(), ".", false);
  if (check.refused != Platform::ChangeRefused::kFolder) return Ok();
  return Failure(PatchErrors::AccessDenied, "Cannot write into {what} {path}: it is {whose}, and {why}", what,
                 folder.path, Whose(check.attributes), Why(check.attributes));
}

}  // namespace Vell
