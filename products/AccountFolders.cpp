#include "products/AccountFolders.h"

#include <algorithm>

#include "base/Paths.h"
#include "base/platform/RealPath.h"
#include "base/platform/ShellFolders.h"
#include "products/FolderAccess.h"

namespace Vell {

AccountFolders AccountFolders::OfThisMachine() {
  std::vector<std::string> folders = Platform::GetAccountHomeFolders();
  std::string folder;
  if (Platform::GetHomeFolder(folder)) folders.push_back(folder);
  for (uint32_t id : {Platform::ShellFolderId::UserDesktop, Platform::ShellFolderId::UserPrograms,
                      Platform::ShellFolderId::LocalAppData}) {
    if (Platform::GetShellFolderPath(id, folder) == Platform::kShellFolderOk) folders.push_back(folder);
  }
  return AccountFolders(folders);
}

AccountFolders::AccountFolders(const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    std::optional<Located> located = Locate(folder);
    // The root holds every folder: it is no account's.
    if (located && located->real != "/") folders_.push_back(std::move(*located));
  }
}

std::optional<std::string> AccountFolders::OwnFolderAt(const std::string& folder) const {
  const std::optional<Located> located = Locate(folder);
  if (!located) return std::nullopt;
  for (const Located& own : folders_) {
    if (AtOrBelow(*located, own) || AtOrBelow(own, *located)) return own.given;
  }
  return std::nullopt;
}

std::optional<AccountFolders::Located> AccountFolders::Locate(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return std::nullopt;
  std::string existing = Paths::MakeAbsolute(folder, "/");
  std::vector<std::string> missing;
  std::string real;
  while (!Platform::ResolveRealPath(existing, real)) {
    if (Paths::IsRoot(existing)) return std::nullopt;
    missing.push_back(Paths::GetFileName(existing));
    existing = Paths::GetParentPath(existing);
  }
  Located located{folder, real, missing.empty(), {}};
  for (std::string at = real;; at = Paths::GetParentPath(at)) {
    Platform::FileIdentity identity;
    if (Platform::GetResolvedIdentity(at, identity) == 0) located.identities.push_back(identity);
    if (Paths::IsRoot(at)) break;
  }
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) located.real = Paths::Join(located.real, *name);
  return located;
}

bool AccountFolders::AtOrBelow(const Located& inner, const Located& outer) {
  if (outer.exists && !outer.identities.empty()) {
    const Platform::FileIdentity& wanted = outer.identities.front();
    if (std::any_of(inner.identities.begin(), inner.identities.end(),
                    [&](const Platform::FileIdentity& identity) { return identity.IsSameFile(wanted); })) {
      return true;
    }
  }
  return IsPathAtOrBelow(inner.real, outer.real);
}

}  // namespace Vell
