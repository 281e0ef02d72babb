/*
 * Decides whether an open folder, or a place given as text, is one that this account's records
 * name. Folder checks take the identity of the open descriptor and match it against recorded
 * identities: NamesInstall derives a record name from the path and passes it to RecordsInstall,
 * which asks the reader first and the key store second, while NamesInstallRoot uses the key store
 * alone. RecordedLocations compares normalised path text instead, against a list gathered when it
 * is built.
 */
#include "products/InstallPlaces.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/Mutex.h"
#include "base/Paths.h"
#include "base/platform/Folder.h"
#include "logging/Log.h"
#include "products/InstallPermissions.h"

namespace Vell {

namespace {

Mutex gToldMutex;
std::set<std::string> gTold GUARDED_BY(gToldMutex);

// Says, once a process for each folder, why its record names it not.
void SayOnce(const std::string& path, const std::string& database) {
  {
    MutexLock hold(gToldMutex);
    // The normalised path is the key, so two spellings of one folder count once. The lock ends
    // with this block and is not held while the log is written.
    if (!gTold.insert(Paths::Normalize(path)).second) return;
  }
  Log::Write(Log::WARN, Log::Channel::DBG,
             "The record in %s does not prove that the folder %s is the install it describes: neither the file "
             "system nor the record tells it from a folder made later at the number of a removed one, so it is "
             "taken only as a folder no record names",
             database.c_str(), Paths::Normalize(path).c_str());
}

}  // namespace

bool InstallRecords::NamesInstall(const std::string& path, int folder) const {
  return RecordsInstall(Paths::GetFileName(Paths::Normalize(path)), path, folder);
}

bool InstallRecords::RecordsInstall(const std::string& name, const std::string& path, int folder) const {
  // A default-constructed object has no reader and ends here, since calling an empty std::function
  // would throw. The name must be a single component because it is joined below the data root.
  if (dataRoot_.empty() || !read_ || folder == Platform::kNoFile || !Platform::IsSingleName(name)) return false;
  // The reader gives none from a database that others could have written (but for a
  // folder they may write), or that no longer lies where it recorded the folder.
  const std::optional<Platform::FileIdentity> recorded = read_(dataRoot_, name, folder);
  Platform::FileIdentity identity;
  if (Platform::GetIdentityOfOpen(folder, identity) != 0) return false;
  if (recorded) {
    const Platform::FileIdentity::Match match = identity.MatchRecord(*recorded);
    if (match == Platform::FileIdentity::Match::kThisFile) return true;
    // An undecided match proves nothing, so it is logged and the key store below may still name
    // the folder.
    if (match == Platform::FileIdentity::Match::kCannotTell) {
      SayOnce(path, Paths::Join(Paths::Join(dataRoot_, name), name) + ".db");
    }
  }
  // The folders this account's installs were made in, as its own key store records them.
  for (const InstallPermissions::RecordedRoot& own : InstallPermissions::ReadOwnInstallFolders()) {
    if (identity.MatchRecord(*own.origin) == Platform::FileIdentity::Match::kThisFile) return true;
  }
  return false;
}

bool InstallRecords::NamesInstallRoot(int folder) const {
  if (dataRoot_.empty() || folder == Platform::kNoFile) return false;
  Platform::FileIdentity identity;
  if (Platform::GetIdentityOfOpen(folder, identity) != 0) return false;
  for (const InstallPermissions::RecordedRoot& root : InstallPermissions::ReadOwnRecordedRoots()) {
    if (root.origin && identity.MatchRecord(*root.origin) == Platform::FileIdentity::Match::kThisFile) return true;
  }
  return false;
}

RecordedLocations RecordedLocations::Read(const Paths::Folders& folders) {
  std::vector<std::string> locations = {folders.installRoot, folders.defaultInstallRoot};
  for (std::string& root : InstallPermissions::ReadOwnInstallRoots()) locations.push_back(std::move(root));
  return RecordedLocations(std::move(locations));
}

RecordedLocations::RecordedLocations(std::vector<std::string> locations) {
  for (const std::string& location : locations) {
    // Empty locations are dropped, and the rest normalised the way Names normalises its argument,
    // because Names looks for an exact match.
    if (!location.empty()) locations_.push_back(Paths::Normalize(location));
  }
}

bool RecordedLocations::Names(const std::string& place) const {
  if (place.empty()) return false;
  return std::find(locations_.begin(), locations_.end(), Paths::Normalize(place)) != locations_.end();
}

}  // namespace Vell
