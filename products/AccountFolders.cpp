/*
 * Decides whether a folder overlaps one that belongs to a single account. The constructor resolves
 * this process's own folders on disk through Locate, but keeps the homes as normalised text with a
 * device from the mount table. OwnFolderAt then resolves the queried folder and compares it with
 * the own folders, then with each home, by text before any disk lookup. Own folders are resolved
 * once, so a value does not notice later changes to them.
 */
#include "products/AccountFolders.h"

#include <algorithm>

#include "base/Paths.h"
#include "base/platform/RealPath.h"
#include "base/platform/ShellFolders.h"
#include "products/FolderAccess.h"

namespace Vell {

AccountFolders AccountFolders::OfThisMachine() {
  std::vector<std::string> own;
  std::string folder;
  if (Platform::GetHomeFolder(folder)) own.push_back(folder);
  for (uint32_t id : {Platform::ShellFolderId::UserDesktop, Platform::ShellFolderId::UserPrograms,
                      Platform::ShellFolderId::LocalAppData}) {
    if (Platform::GetShellFolderPath(id, folder) == Platform::kShellFolderOk) own.push_back(folder);
  }
  return AccountFolders(own, Platform::GetAccountHomeFolders(), Platform::ReadMountTable());
}

AccountFolders::AccountFolders(const std::vector<std::string>& own, const std::vector<std::string>& homes,
                               std::vector<Platform::MountEntry> mounts)
    : mounts_(std::move(mounts)) {
  for (const std::string& folder : own) {
    std::optional<Located> located = Locate(folder);
    // The root holds every folder: it is no account's.
    if (located && located->real != "/") own_.push_back(std::move(*located));
  }
  for (const std::string& home : homes) {
    const std::string path = Paths::Normalize(home);
    if (path.empty() || path[0] != '/' || Paths::IsRoot(path)) continue;
    homes_.push_back(Home{path, DeviceByText(path)});
  }
}

std::optional<std::string> AccountFolders::OwnFolderAt(const std::string& folder) const {
  const std::optional<Located> located = Locate(folder);
  if (!located) return std::nullopt;
  for (const Located& own : own_) {
    if (Related(*located, own)) return own.given;
  }
  // The devices of the file systems that the folder and those above it lie on.
  std::vector<uint64_t> devices;
  for (const Platform::MountEntry& mount : mounts_) {
    if (IsPathAtOrBelow(located->real, mount.mountPoint)) devices.push_back(mount.device);
  }
  for (const Home& home : homes_) {
    for (const std::string* text : {&located->given, &located->real}) {
      if (IsPathAtOrBelow(*text, home.path) || IsPathAtOrBelow(home.path, *text)) return home.path;
    }
    // A home without a device, as when the mount table is empty, skips this filter and is looked
    // up. With a home on device 40 and a folder below mounts of devices 8 and 9, the home is
    // passed over without touching the disk.
    if (home.device && std::find(devices.begin(), devices.end(), *home.device) == devices.end()) continue;
    const std::optional<Located> found = Locate(home.path);
    if (found && found->real != "/" && Related(*located, *found)) return home.path;
  }
  return std::nullopt;
}

std::optional<AccountFolders::Located> AccountFolders::Locate(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return std::nullopt;
  std::string existing = Paths::MakeAbsolute(folder, "/");
  std::vector<std::string> missing;
  std::string real;
  // Climbs until a folder resolves. For /srv/a/b where only /srv exists, missing becomes {b, a},
  // which is why the names are joined back in reverse order below.
  while (!Platform::ResolveRealPath(existing, real)) {
    if (Paths::IsRoot(existing)) return std::nullopt;
    missing.push_back(Paths::GetFileName(existing));
    existing = Paths::GetParentPath(existing);
  }
  Located located{folder, real, missing.empty(), {}};
  // Runs before the missing names are joined on, so it climbs from the resolved folder up to and
  // including the root.
  for (std::string at = real;; at = Paths::GetParentPath(at)) {
    Platform::FileIdentity identity;
    if (Platform::GetResolvedIdentity(at, identity) == 0) located.identities.push_back(identity);
    if (Paths::IsRoot(at)) break;
  }
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) located.real = Paths::Join(located.real, *name);
  return located;
}

bool AccountFolders::AtOrBelow(const Located& inner, const Located& outer) {
  // A missing outer folder must not be matched by identity: its first identity belongs to an
  // existing folder above it, so unrelated siblings would count as inside it. The text comparison
  // below decides instead.
  if (outer.exists && !outer.identities.empty()) {
    const Platform::FileIdentity& wanted = outer.identities.front();
    if (std::any_of(inner.identities.begin(), inner.identities.end(),
                    [&](const Platform::FileIdentity& identity) { return identity.IsSameFile(wanted); })) {
      return true;
    }
  }
  return IsPathAtOrBelow(inner.real, outer.real);
}

bool AccountFolders::Related(const Located& a, const Located& b) { return AtOrBelow(a, b) || AtOrBelow(b, a); }

std::optional<uint64_t> AccountFolders::DeviceByText(const std::string& path) const {
  const Platform::MountEntry* deepest = nullptr;
  for (const Platform::MountEntry& mount : mounts_) {
    // For /home/ann with mounts at / and /home, the lengths 1 and 5 make /home win.
    if (IsPathAtOrBelow(path, mount.mountPoint) &&
        (deepest == nullptr || mount.mountPoint.size() >= deepest->mountPoint.size())) {
      deepest = &mount;
    }
  }
  if (deepest == nullptr) return std::nullopt;
  return deepest->device;
}

}  // namespace Vell
