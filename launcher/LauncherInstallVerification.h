// Whether an installation still holds what its patch database says it holds: the check
// the self-update check runs before it accepts the launcher's installation as current.
//
// VerifyInstall opens the database read-only (no schema is made) and has the patch
// engine compare it with the disk (sizes, kinds and times of the files; contents are not
// read). Files that are missing or differ fail the installation, and so does a folder this
// account may not read that holds files the database records; files and folders the
// database does not know are tolerated (also one this account may not read), and the files
// named in `ignored` are left alone.
//
// Failures: "Error opening patch database at {path}", "Verification failed for install at
// {path}" (the comparison could not run), "Install at {path} failed to verify: <the folder,
// whose it is, and that this account may not read it>, so the files it holds cannot be
// looked at", and "Install at {path} failed to verify due to {inconsistentFiles}
// inconsistent files, {missingFiles} missing files, {extraFiles} extra files and
// {extraDirs} extra directories".
//
// VerifyInstalledRelease tells whether the database holds a release as installed: the
// manifest the patch run kept beside it is that release's (signed with the program's
// release signing key), and an update of the database to it would find nothing to do.
// The database and the manifest lie in the metadata folder, which a whole group may write
// to: each is taken only as the regular file at its path, never through a link.
//
// Blocking, on the calling thread; no state of its own.
#pragma once

#include <string>
#include <vector>

#include "base/MaybeType.h"
#include "base/platform/Folder.h"

namespace Vell {

MaybeType<Failure, void> VerifyInstall(const std::string& databasePath, const std::string& installPath,
                                       const std::vector<std::string>& ignored);
// The same in the installation's folder held open (`install`, known by its path), whatever
// stands at its path now.
MaybeType<Failure, void> VerifyInstall(const std::string& databasePath, Platform::HeldFolder install,
                                       const std::vector<std::string>& ignored);
// The same for the database `databaseName` of the held folder `databaseFolder`.
MaybeType<Failure, void> VerifyInstall(const Platform::HeldFolder& databaseFolder, const std::string& databaseName,
                                       Platform::HeldFolder install, const std::vector<std::string>& ignored);

// Whether the database at `databasePath` holds the release that `manifestUrl` names (its
// file name, a release ID in hexadecimal) as installed, by the manifest at `manifestPath`
// (see above). Failures say what does not fit: the URL names no release, the manifest
// cannot be read or is another release's, or the database holds another.
MaybeType<Failure, void> VerifyInstalledRelease(const std::string& databasePath, const std::string& manifestPath,
                                                const std::string& manifestUrl);
// The same for the files of those names in the held folders, known by their paths.
MaybeType<Failure, void> VerifyInstalledRelease(const Platform::HeldFolder& databaseFolder,
                                                const std::string& databaseName,
                                                const Platform::HeldFolder& manifestFolder,
                                                const std::string& manifestName, const std::string& manifestUrl);

}  // namespace Vell
