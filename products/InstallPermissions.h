// Install-folder permissions: every folder the client and its products live in, and the
// machine-wide data folder, are to be modifiable by all users of the machine (the shared
// group, products/FolderAccess.h). These routines collect those folders, give them that
// access directly where this process may, and hand the rest to an elevated helper (the
// agent, which applies the same rule through the same allow-list). The install runs one
// pass (PrepareFolderSet) before the client is installed, and the permission-repair mode
// runs one alone.
//
// A pass may make a folder, but changes one that stands only where this run made it, a
// record of this account names it as an install (products/InstallPlaces.h: the client's
// folder, a product folder), or it is one of the program's own data folders (the machine
// folder, the data root and the install's metadata folder, each itself) that nobody else
// could have changed; any other folder that stands keeps its rights, reported as such
// with how the user can have it otherwise. A product folder and the install's own folder
// are never made here. Only folders that every account shares are prepared: a folder
// that is, lies in or holds an account's own folder (a home folder, this account's
// desktop, menu or data folder; on this system the "common" desktop is the user's own)
// keeps its rights, whatever list names it (products/AccountFolders.h).
//
// Log lines begin with "InstallPermissions:". The routines run on the install thread or
// the launcher thread; the elevated helper is called on that thread and blocks it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/Folders.h"
#include "base/MaybeType.h"
#include "base/platform/Folder.h"
#include "products/FolderAccess.h"

namespace Vell::InstallPermissions {

// The folders of one pass, resolved once from its flow's folder set
// (ResolvePermissionFolderSet); nothing below forms a path from the folder set again.
struct PermissionFolderSet {
  std::string machineFolder;       // the folder that holds dataRoot
  std::string dataRoot;            // where the product settings files lie
  std::string installRoot;
  std::string defaultInstallRoot;
  // The install's own folder (the client's), prepared only when it stands and is the
  // install a record names; empty when there is none.
  std::string installFolder;
};
PermissionFolderSet ResolvePermissionFolderSet(const Paths::Folders& folders);

// Asks an elevated helper to give the shared group access to `paths`. The launcher's
// helper starts the agent when its link is not connected and calls the agent's
// prepare-directory-permissions route; its failure is returned as it is.
using ElevatedPreparer = std::function<MaybeType<Failure, void>(const std::vector<std::string>& paths)>;

// The folder that holds dataRoot, then installRoot; then, when `includeShortcutFolders` or
// the process is elevated, the shortcut folders in the order Shortcuts::GetDirectories
// gives them. When those cannot be read the failure is logged at ERROR with the context
// "Failed getting shortcut folders" and only the first two are returned.
std::vector<std::string> GetPermissionFolders(const PermissionFolderSet& folders, bool includeShortcutFolders);

// A product folder as a product settings file below dataRoot records it.
struct RecordedProductFolder {
  std::string folder;
  std::string settingsPath;
};

// The folder of every product recorded below dataRoot: for each folder X of dataRoot
// holding X.product_settings.yaml, its "product_install_full_path" when not empty, else
// its "product_install_root". Settings files that cannot be read, name no folder or name
// a root of the file system are passed over with a WARN line; so is a dataRoot that
// cannot be listed (one that is not there records none). The folders are as written:
// checked against no roots.
std::vector<RecordedProductFolder> ReadRecordedProductFolders(const std::string& dataRoot);

// ReadRecordedProductFolders less the folders that `roots` refuses (each with a WARN
// line), in the canonical form that `roots` gives them.
std::vector<std::string> CollectProductInstallFolders(const std::string& dataRoot, const AllowedRoots& roots);

// The install locations that users chose in the installer, recorded, before the installer
// prepares them, in the key store of the account that runs it (the machine's store for
// root, the user's own otherwise), value kInstallRootsValue of kInstallRootsKey, one path
// a line. Only that account can write there, so these are roots that no other user can
// name: folders below them may be given the shared group's access, by the agent too, and
// a product's folder below them may be removed (ReadOwnInstallRoots). A location that is
// not an absolute canonical path, or that AllowedRoots refuses, is not recorded (the
// failure says why); one recorded already is kept once.
inline constexpr char kInstallRootsKey[] = "Software\\Vell Games\\Vell Client";
inline constexpr char kInstallRootsValue[] = "InstallRoots";
MaybeType<Failure, void> RecordInstallRoot(const std::string& root);
// The locations recorded in the machine's key store and in the store of the user this
// process acts for (Platform::OpenActingUserRegistryRoot: for an agent that pkexec made
// root, the user who asked for it), as written, each store only when nobody but root and
// that store's account can have written its file (Platform::KeyStore::QueryOwnValue); a
// store refused for that is logged at WARN.
std::vector<std::string> ReadOwnInstallRoots();

// The roots recorded in the store RecordInstallRoot writes (this account's own), each
// with the folder it named when a client of this account last ran from a folder directly
// in it (value kInstallRootOriginsValue, one "<device>[:<file system>] <inode> <birth time
// or -> <generation or -> <root>" a line, the file system's lasting identity where it has
// one, so that the record outlasts a new mount), or none where no such run recorded it or
// the file system tells that folder from a later one at its number neither by birth time
// nor by generation. A root found elsewhere as that very folder is where the install was
// moved to (launcher/MovedInstall.h).
inline constexpr char kInstallRootOriginsValue[] = "InstallRootOrigins";
struct RecordedRoot {
  std::string path;
  std::optional<Platform::FileIdentity> origin;
};
std::vector<RecordedRoot> ReadOwnRecordedRoots();
// Records `origin` as the folder that the recorded root `root` names; fails, recording
// nothing, for a root that is not recorded or an origin that does not tell its folder
// from a later one.
MaybeType<Failure, void> RecordInstallRootOrigin(const std::string& root, const Platform::FileIdentity& origin);
// The recorded root `from` becomes `to`, with its origin: the folder it named was moved
// there. With `keepFrom` (records that still name places in `from`), `from` stays
// recorded beside it, without an origin. The origin is written first, so that a run cut
// short between the two writes leaves `from` recorded with its origin, for the next run
// to move again.
MaybeType<Failure, void> MoveInstallRoot(const std::string& from, const std::string& to, bool keepFrom = false);

// The folders of the installs this account's installer made or installed into (a client's
// folder and its metadata folder), each recorded after the install by its identity in the
// account's own key store (value kInstallFoldersValue of kInstallRootsKey, one line a
// folder in the form of kInstallRootOriginsValue's). Only root and that account can write
// the store: so the record proves those folders to this account where a shared install's
// patch database, which the whole group may write, proves only what the group may write
// itself (patching/formats/InstallFolderRecord.h), as after the group's write on them was
// taken away (InstallRecords, products/InstallPlaces.h). A record of a folder at the same
// path replaces the one before; a folder whose file system does not tell it from one
// made later at its number is not recorded.
inline constexpr char kInstallFoldersValue[] = "InstallFolders";
MaybeType<Failure, void> RecordInstallFolder(const std::string& folder, const Platform::FileIdentity& identity);
// The folders recorded so, when only root and this account can have written the store.
std::vector<RecordedRoot> ReadOwnInstallFolders();

// A folder of one pass, and where it comes from (FolderSource, products/FolderAccess.h):
// one that a file others may write names, or the install's own folder, is prepared only
// when it stands and `records` names it as an install, and never made. A shortcut folder
// (`inStandingFolder`) is made only in a desktop or menu folder that stands: that one is
// the system's, which the program never makes.
struct FolderToPrepare {
  std::string path;
  FolderSource source = FolderSource::kGiven;
  bool inStandingFolder = false;
};

// Gives each folder of `folders` (repeats allowed) the shared group's access, as the
// header describes, and logs one report line per folder:
//   "is a drive root" / "is an account's own folder" (products/AccountFolders.h: it keeps
//   its rights, as a "common" shortcut folder that is the user's own does) /
//   "already has permissions" / "keeps its rights: this run did not make it, and no
//   install record of this account names it (...)" / "keeps its rights: it holds the
//   program that root runs, ..." (HoldsRootsProgram, products/FolderAccess.h) / "is not
//   there" (left alone) / "is not made: the folder <parent> that would hold it is not
//   there" (a shortcut folder),
//   "prepared permissions successfully" (made here, the install a record names, or a
//   folder of the program's data that nobody else could have changed),
//   "prepared permissions with elevation" (granted by `elevated`),
//   or, at ERROR, "InstallPermissions: Failed to prepare folder '<path>': <error>".
// Folders this process could not prepare go to `elevated` in one call, unless `arguments`
// hold "--disable-elevation"; folders that `roots` refuses never do. Fails with the
// failure of the first folder left unprepared, or, when the elevated helper fails, with
// its failure and the context "Failed preparing directories with agent" (no report then).
MaybeType<Failure, void> PrepareFolderPermissions(const std::vector<FolderToPrepare>& folders,
                                                  const std::vector<std::string>& arguments,
                                                  const AllowedRoots& roots, const InstallRecords& records,
                                                  const ElevatedPreparer& elevated);
// The same for folders that the pass may make, with no install records.
MaybeType<Failure, void> PrepareFolderPermissions(const std::vector<std::string>& folders,
                                                  const std::vector<std::string>& arguments,
                                                  const AllowedRoots& roots,
                                                  const ElevatedPreparer& elevated);

// Whether the install in `installFolder` is one a group shares, or will be once made: the
// install folder where it stands, else the folder that is to hold it where that stands, is
// a group's (Platform::GroupThatMayWrite). Where that cannot be told (no folder named, or
// neither stands, or one cannot be opened) it counts as none. What is kept beside an install (its
// metadata folder with its database, seal and level) is left for the group to write only
// where the group may write the install: a record the group could write proves nothing of
// a folder it may not.
bool InstallIsSharedByAGroup(const std::string& installFolder);
// For the metadata folder `name` of the open data root `dataRoot`, made just now as the
// folder `made`, of the install in `installFolder`: where no group shares that install
// (InstallIsSharedByAGroup), takes off the write of the group and of others that the
// folder took from a data root a group shares, so that it stays this account's. Logged
// when that fails.
void KeepMetadataFolderOwn(int dataRoot, const std::string& name, const Platform::FileIdentity& made,
                           const std::string& installFolder);

// One pass over `folders` as the header describes: the install's metadata folder
// (<dataRoot>/<name of installFolder>, only where the install is one a group shares,
// InstallIsSharedByAGroup, or one this pass gives to the group: a recorded install, or one
// directly in an install root that neither stands nor holds it yet and that the pass makes) and
// dataRoot, then GetPermissionFolders(folders,
// includeShortcutFolders), then `chosenLocation` unless it is empty, then
// CollectProductInstallFolders and the install's own folder (both only as installs that
// `records`, the patch databases below dataRoot, name), all prepared by
// PrepareFolderPermissions with the roots below. The machine folder and the two below it
// are the program's own data folders (FolderSource::kDerived), the deepest first, so that
// each is weighed before a folder above it is given to the group. Fails as
// PrepareFolderPermissions does. The install's pass gives the location its user chose
// (and the shortcut folders where it is elevated); the permission-repair mode's gives
// neither.
//
// The roots every grant passes: those of the folder set as AllowedRoots::FromFolders
// names them, plus the folders of GetPermissionFolders, the install locations recorded in
// the account's own key store (ReadOwnInstallRoots) and, for an install, the install
// location its user chose. Product folders come from product settings files that any
// member of the shared group may write, so they are never roots themselves: one outside
// the roots is dropped with a WARN line. The agent derives its roots alike from its own
// folder set, the shortcut folders and ReadOwnInstallRoots; an install root the user
// chose reaches it through the key store, where the installer records it before
// preparing its folders.
MaybeType<Failure, void> PrepareFolderSet(const PermissionFolderSet& folders, bool includeShortcutFolders,
                                          const std::string& chosenLocation,
                                          const std::vector<std::string>& arguments,
                                          const InstallRecords& records, const ElevatedPreparer& elevated);

}  // namespace Vell::InstallPermissions
