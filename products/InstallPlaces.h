// Places read from files that the shared group may write: the installs registry, the
// product settings files and anything else in the data root are a stranger's input, so a
// place one of them names is written to, or given the group's rights, only where a record
// this account trusts names it:
//
//   - InstallRecords: an install folder is one a patch database below the data root
//     records as its own: the database that the install folder's name gives
//     (<dataRoot>/<name>/<name>.db, as the launcher keeps an install's metadata), which
//     records one only when nobody but this account and root can have written it (or, a
//     shared install's, only for a folder the others who could have written it may write
//     themselves) and it still lies where it recorded it. The caller reads the records and hands in their
//     reader (the launcher and the agent: ReadInstallFolderRecord, beside the patch
//     database). So is a folder that this account's own key store records as one its
//     installer installed into (InstallPermissions::ReadOwnInstallFolders: a client's
//     folder and its metadata folder), which no other account can have written: it
//     still names a shared install's folders once the group may no longer write them,
//     where their database no longer does. The folder is compared by
//     identity, on a descriptor its caller holds, and is the one recorded only where its
//     birth time or generation tells it from a folder made later at its number
//     (Platform::FileIdentity::MatchRecord): on a file system that tells neither, a record
//     names no folder, which a line says once.
//   - RecordedLocations: an install location is one of the folder set's install roots or
//     one that a user of this account chose in the installer, recorded in its own key
//     store (InstallPermissions::ReadOwnInstallRoots). That record names a place, not a
//     folder: the install root itself is proven only by the identity recorded beside it
//     (InstallRecords::NamesInstallRoot).
//
// A place that no such record names is left alone by its callers, with a line that names
// it and says how the user can choose it (the installer's advanced options).
//
// Plain values; any thread, one call at a time per object.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Folders.h"
#include "base/platform/Folder.h"

namespace Vell {

class InstallRecords {
 public:
  // The install folder that the record of the install `name` below `dataRoot` holds, where
  // there is one this account believes as the proof of the open folder `folder`.
  using Reader = std::function<std::optional<Platform::FileIdentity>(const std::string& dataRoot,
                                                                     const std::string& name, int folder)>;

  // Names no install.
  InstallRecords() = default;
  // The records below `dataRoot`, read by `read`.
  InstallRecords(std::string dataRoot, Reader read) : dataRoot_(std::move(dataRoot)), read_(std::move(read)) {}

  // Whether the folder open as `folder` (any descriptor of it), known as `path`, is the
  // install the patch database of its name below the data root records as its own.
  bool NamesInstall(const std::string& path, int folder) const;
  // The same with the patch database of the record `name` (<dataRoot>/<name>/<name>.db):
  // a product's, named after the product and its patchline.
  bool RecordsInstall(const std::string& name, const std::string& path, int folder) const;
  // Whether the folder open as `folder` is an install root that this account's own key
  // store records by its identity (InstallPermissions::ReadOwnRecordedRoots: the root its
  // installer made, or one a client of this account ran from), compared as NamesInstall
  // compares. A root recorded by its path alone names no folder.
  bool NamesInstallRoot(int folder) const;

 private:
  std::string dataRoot_;
  Reader read_;
};

class RecordedLocations {
 public:
  // The install roots of `folders` (installRoot, defaultInstallRoot) and the locations
  // recorded in this account's own key store.
  static RecordedLocations Read(const Paths::Folders& folders);
  explicit RecordedLocations(std::vector<std::string> locations);

  // Whether `place`, normalised, is one of them.
  bool Names(const std::string& place) const;

 private:
  std::vector<std::string> locations_;
};

}  // namespace Vell
