// Install verification: compares what the patch database says an install holds, what
// lies on disk, and, when a release manifest is at hand, what the manifest lists for the
// install's tags.
//
// VerifyInstall lists the install folder once, recursively, and compares each database
// file with its entry on disk (kind, size, last-write time), checks its chunk rows for
// overlaps and rows past its end, and its chunking parameters against the manifest; it
// then reports the files on disk the database does not know and the directories that
// hold no database file. File contents are never read (VerifyContents reads them, for a
// database that cannot be believed). Every finding is logged at level
// 0 as it is made and collected in the VerifyResult; only an unreadable database or an
// install folder that cannot be listed fails the call. A folder below it whose entries this
// account may not read (another account's, closed to it) fails nothing: it is named in
// unreadFolders, and nothing is said of what it holds. Paths on disk that match an
// ignore pattern, or that neither the manifest nor the database knows when
// onlyKnownPaths is set, are left out, and keep their folders from being reported.
//
// Nothing is changed on disk or in the database, and no state is kept between calls; the
// result is moved to the caller. Runs on the calling thread; the token (null: none) ends
// the listing's retry waits. The database and the file system are not owned.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/CancellationToken.h"
#include "base/MaybeType.h"
#include "patching/download/TaskPool.h"
#include "patching/formats/PatchDatabase.h"
#include "base/PatchFileSystem.h"
#include "patching/formats/ReleaseManifest.h"
#include "patching/formats/RetryWithBackoff.h"
#include "patching/progress/PatchLogger.h"

namespace Vell::PatchEngine {

// What verification runs on; built per call.
struct VerifyContext {
  RetryOptions retry;  // for listing the install folder
  PatchLogger logger;  // findings are logged here; the update flow prefixes "Verification: "
  PatchFileSystem* fileSystem = nullptr;  // not owned
};

struct VerifyOptions {
  std::string installPath;
  PatchDatabase* database = nullptr;  // must not be null
  const ReleaseManifest* manifest = nullptr;  // null: nothing is compared with a manifest
  std::set<std::string> installTags;
  // Install-relative paths. "a/b" ignores a/b and everything below it; "a/b*" ignores
  // every path that begins with "a/b".
  std::vector<std::string> ignorePatterns;
  // With a manifest: look only at paths that the manifest (any file or directory, whatever
  // its tags) or a files row of the database knows.
  bool onlyKnownPaths = false;
};

// A folder of the install whose entries this account may not read: what it holds is not
// known.
struct UnreadFolder {
  std::string path;  // install-relative
  std::string why;   // names the folder and whose it is
  // It holds files that the database records or the release lists (for the install's
  // tags): the install cannot be told, nor brought, to be the release. Else it is a folder
  // the release does not list, among the extra ones.
  bool holdsRelease = false;
};

struct VerifyResult {
  // Every file and directory found on disk and not ignored, by path.
  std::map<std::string, PatchFileSystem::DirectoryEntry> existingEntries;
  // The manifest's files of the install's tags, by path; empty without a manifest.
  std::map<std::string, const ManifestFile*> manifestFiles;
  // Database files not on disk, or a directory on disk.
  std::vector<PatchDatabase::FileRecord> missingFiles;
  // Database files whose kind, size, timestamp, chunk rows or chunking parameters
  // disagree (the first disagreement in that order).
  std::vector<PatchDatabase::FileRecord> inconsistentFiles;
  // The paths of those among them that disagree only in their chunking parameters (or
  // chunker type): files on disk as the database records them, which the release cuts
  // otherwise. No damage: they are read and cut again as the release cuts them.
  std::vector<std::string> recutFiles;
  // Files on disk without a files row.
  std::vector<std::string> extraFiles;
  // Directories on disk that hold no database file and no ignored path.
  std::vector<std::string> extraDirs;
  // Folders whose entries this account may not read, in path order. One that holds files
  // of the database or the release keeps them from being found missing; one that does not
  // is among extraDirs too.
  std::vector<UnreadFolder> unreadFolders;

  bool IsClean() const {
    return missingFiles.empty() && inconsistentFiles.empty() && extraFiles.empty() &&
           extraDirs.empty() && unreadFolders.empty();
  }
};

// Compares disk, database and manifest (see above). A null database fails with
// InvalidArgument, one a run cut short left (PatchDatabase::Unsettled) with CorruptData;
// an unreadable database or an install folder whose listing fails after its retries fails
// with the cause's code and context.
MaybeType<Failure, VerifyResult> VerifyInstall(const VerifyContext& context,
                                               const VerifyOptions& options,
                                               const CancellationToken* token);

// What a reading of an install's files found against its release: install-relative
// paths, each list in path order.
struct ContentsResult {
  // The release's files not on disk, or with a folder in their place.
  std::vector<std::string> missingFiles;
  // Files of another kind, link target, size or mode (whether it runs) than the release's,
  // or that hold other bytes.
  std::vector<std::string> changedFiles;
  // Files on disk that the release does not list for the install's tags.
  std::vector<std::string> extraFiles;
  // Folders on disk that hold none of the release's files, nor an ignored path.
  std::vector<std::string> extraDirs;
  // Files of the release that could not be read (not opened, or a read failed), and why:
  // what they hold is not known.
  struct Unread {
    std::string path;
    std::string why;
  };
  std::vector<Unread> unreadFiles;
  // Folders whose entries this account may not read (as VerifyResult::unreadFolders): the
  // release's files in them are neither missing nor read.
  std::vector<UnreadFolder> unreadFolders;
};

// Compares the install with options.manifest, which must be given, by what its files hold,
// not by what a database says of them: for when the database cannot be believed. Lists
// the install as VerifyInstall does (options.database, when given, only adds its rows to
// the known paths), and reads every file of the release that has the release's kind, size
// and mode there, each chunk's bytes compared by their chunk ID (under the release's
// chunking version) with the chunk the release lists at that place; a file stops being
// read at its first chunk that differs. The reads run on `pool` when given (one file a
// task), else on the calling thread. Findings are logged at level 0 as VerifyInstall logs
// them. A file that cannot be read is named with why in unreadFiles (and logged), and the
// others are read all the same; a listing that fails after its retries, a release that
// lists a file's chunks wrongly and a cancelled token fail the call, naming the cause.
// Changes nothing.
MaybeType<Failure, ContentsResult> VerifyContents(const VerifyContext& context, const VerifyOptions& options,
                                                  TaskPool* pool, const CancellationToken* token);

// The update flow's verification: logs "Verifying install {path}" on `logger` and runs
// VerifyInstall with `logger` prefixed by "Verification: ".
MaybeType<Failure, VerifyResult> Verify(const PatchLogger& logger, const RetryOptions& retry,
                                        PatchFileSystem* fileSystem, const VerifyOptions& request,
                                        const CancellationToken* token);

// The failure (AccessDenied, IsWriteRefusal: no repair gains anything) of a run that would
// change the install at `installPath` while a folder of `unread` holds files of the release:
// it names the first such folder, whose it is and what settles it, before anything is
// changed. None when no such folder is there.
std::optional<Failure> UnreadReleaseFolder(const std::vector<UnreadFolder>& unread, const std::string& installPath);

// Removes the ancestors of an install-relative path from `directories`, nearest first,
// up to the first that is not there (those further out were removed before): folders
// that hold something the install keeps, or ignores, are not reported or removed.
void KeepAncestors(const std::string& path, std::set<std::string>& directories);

// The folders that hold, at any depth, one of the release's files `manifestFiles`: the
// release's folders, whether those files are on disk or not. VerifyResult::extraDirs may
// name them (they hold no file of the database); they are no folder the release does
// not list, and a run neither removes nor reports them.
std::set<std::string> ReleaseFoldersOf(const std::map<std::string, const ManifestFile*>& manifestFiles);

// Whether an install-relative path matches one of the ignore patterns.
bool MatchesIgnorePattern(const std::string& path, const std::vector<std::string>& patterns);

}  // namespace Vell::PatchEngine
