// PatchFileSystem: the program's file layer, and the one way the patcher reaches the disk.
//
// Every flow of the patch engine, the download client, the chunk cache, the bundle
// reader and writer and the patch database's housekeeping receive a pointer to one
// instance and never call the system's file functions themselves; the launcher, the
// uninstaller and the agent make their own instances for their file work, which write
// only below a folder they hold (base/HeldPatchFileSystem.h). The Linux
// implementation is PosixPatchFileSystem (base/PosixPatchFileSystem.h); the logger's
// directory iterator lists folders through it (base/DirectoryIterator.h); tests put a
// fault-injecting one in front of it (tests/support/FaultInjectingPatchFileSystem.h).
//
// Paths are UTF-8 with '/' separators (base/Paths.h); implementations normalise them.
// Failures carry PatchErrors codes (base/FailureCodes.h) and the system's
// error number and text as "Error code {errorCode}: {message}"; operations add their
// context in front. No operation retries: callers that expect passing locks wrap opens,
// deletes, status queries, listings and folder creation in the patcher's RetryWithBackoff.
//
// A handle returned by an open belongs to the caller, who releases it with Close. Every
// transfer names its own offset, so several threads may read and write one handle at
// once; Resize is the only operation that moves a handle's position. Implementations
// serve all of a run's threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/CancellationToken.h"
#include "base/Failure.h"
#include "base/MaybeType.h"
#include "base/platform/Folder.h"
#include "base/platform/RemovableByOthers.h"

namespace Vell {

// An open file: the system's descriptor.
using FileHandle = int;
inline constexpr FileHandle kInvalidFileHandle = -1;

// The field of a failure that the write rule (PatchFileSystem::JudgeWrites) made: the
// folder it names. A run that meets one gains nothing by repairing the install.
inline constexpr char kRefusedFolderField[] = "refusedFolder";
// Whether `failure` is one the write rule made.
bool IsWriteRefusal(const Failure& failure);

// The fields of a full-disk failure (NoDiskSpace) met on a path where the file system that
// holds it could make no more files, as its own figures told when the failure was met (no
// free inodes, whatever space it has free): the folder of that path, and the files
// (inodes) the file system holds, in decimal.
inline constexpr char kNoFreeInodesFolderField[] = "noFreeInodesIn";
inline constexpr char kInodeCountField[] = "inodeCount";
// That folder; empty where the failure names none.
std::string NoFreeInodesFolderOf(const Failure& failure);
// Sets those fields on the full-disk `failure` met on `path` where the file system that
// holds it (its nearest folder that exists) has no free inodes; nothing otherwise.
void NoteNoFreeInodes(Failure& failure, const std::string& path);

// FileStatus::permissions bit: the file may be run as a program (its owner's execute
// bit here).
inline constexpr uint32_t kPermissionExecutable = 0x1;

// What GetStatus and ListDirectory report for one path. A symbolic link (also one to a
// folder) reports only its target; its other fields are zero.
struct FileStatus {
  std::string symlinkTarget;  // the text stored in the link; empty for anything else
  uint64_t size = 0;
  // Last modification in 100-nanosecond ticks since 1601-01-01 00:00 UTC.
  uint64_t lastWriteTime = 0;
  uint32_t permissions = 0;  // kPermissionExecutable
  bool isDirectory = false;

  bool operator==(const FileStatus&) const = default;
};

class PatchFileSystem {
 public:
  struct DirectoryEntry {
    std::string path;  // relative to the listed folder: "name", "sub/name"
    FileStatus status;
  };

  struct TemporaryFile {
    FileHandle handle = kInvalidFileHandle;
    std::string path;  // normalised
  };

  // Receives each entry of a listing; a failure ends the listing with that failure. The
  // entry may be moved from.
  using ListCallback = std::function<MaybeType<Failure, void>(DirectoryEntry& entry)>;

  // A folder below a listed one whose entries this account may not read: what it holds is
  // not known.
  struct UnreadFolder {
    std::string path;  // relative to the listed folder, as DirectoryEntry::path
    std::string why;   // a line that names the folder, whose it is, and that it cannot be read
  };
  // Receives each such folder; Ok goes on without what it holds, a failure ends the listing
  // with that failure.
  using UnreadCallback = std::function<MaybeType<Failure, void>(UnreadFolder& folder)>;

  virtual ~PatchFileSystem() = default;

  // Opens an existing file for reading.
  virtual MaybeType<Failure, FileHandle> OpenForReading(const std::string& path) = 0;
  // Opens a file for reading and writing, creating it when missing; contents are kept.
  // A read-only file becomes writable first where it is this account's own with one name;
  // another account's file that this one may not write where it lies is replaced by a new
  // file beside it that holds its bytes (as anyone who may write its folder could replace
  // it: a shared install's file that another member or root wrote), and where this account
  // may not replace it either, the open fails.
  virtual MaybeType<Failure, FileHandle> OpenForWriting(const std::string& path) = 0;
  // Creates and opens a new file whose name begins with "tmp" in `directory` (made when
  // missing; the user's temporary folder when empty). The caller deletes it when done.
  virtual MaybeType<Failure, TemporaryFile> CreateTemporaryFile(const std::string& directory) = 0;
  // Transfer exactly `size` bytes at `offset`. Size 0 succeeds without touching the file.
  // Reaching the end of the file first fails with CorruptData (read) or NoDiskSpace
  // (write).
  virtual MaybeType<Failure, void> Read(FileHandle handle, uint64_t offset, void* data,
                                        uint64_t size) = 0;
  virtual MaybeType<Failure, void> Write(FileHandle handle, uint64_t offset, const void* data,
                                         uint64_t size) = 0;
  // Sets the file's length, cutting or extending it.
  virtual MaybeType<Failure, void> Resize(FileHandle handle, uint64_t size) = 0;
  // Applies FileStatus::permissions bits (kPermissionExecutable).
  virtual MaybeType<Failure, void> SetPermissions(FileHandle handle, uint32_t permissions) = 0;
  // Gives the open file, a new file built to replace the file at `model`, that file's
  // permissions (who may read, write and run it, whatever this process's defaults for new
  // files), except that others may never write it. Without a file at `model` (nothing, or
  // not a regular file: a link is not followed) the file keeps its own, less others'
  // write. Where files carry no such permissions there is nothing to do (the default).
  virtual MaybeType<Failure, void> TakePermissions(FileHandle handle, const std::string& model);
  // Gives the regular file at `path` the permissions a fresh install gives it: those a
  // file made there now gets (who may read, write and run it, as this process's defaults
  // for new files or the folder make them), then `permissions` as SetPermissions applies
  // them to such a file. Where files carry no such permissions there is nothing to do
  // (the default).
  virtual MaybeType<Failure, void> SetPermissionsAsNew(const std::string& path, uint32_t permissions);
  // Releases the handle; kInvalidFileHandle is ignored. Cannot fail.
  virtual void Close(FileHandle handle) = 0;
  // Removes a file, a link or an empty folder; a path that is not there succeeds.
  virtual MaybeType<Failure, void> Delete(const std::string& path) = 0;
  // A missing path fails with FileNotFound.
  virtual MaybeType<Failure, FileStatus> GetStatus(const std::string& path) = 0;
  // Calls `callback` for every entry of `directory` (and, when `recursive`, of the folders
  // below it, never entering a symbolic link): the folder's own entries first, then each
  // subfolder in full.
  virtual MaybeType<Failure, void> ListDirectory(const std::string& directory,
                                                 const ListCallback& callback,
                                                 bool recursive) = 0;
  // ListDirectory, where a folder below `directory` (never `directory` itself) whose
  // entries this account may not read is handed to `unread`, after its own entry, instead
  // of ending the listing: one account's folder that the others may not read stops none of
  // them. The default lists as ListDirectory does.
  virtual MaybeType<Failure, void> ListDirectoryPastUnread(const std::string& directory,
                                                           const ListCallback& callback, bool recursive,
                                                           const UnreadCallback& unread);
  // Creates a folder and every missing parent; a folder that exists succeeds, a file in
  // its place fails.
  virtual MaybeType<Failure, void> CreateDirectories(const std::string& path) = 0;
  // Creates a symbolic link at `linkPath` that stores `target` exactly as given.
  virtual MaybeType<Failure, void> CreateSymbolicLink(const std::string& linkPath,
                                                      const std::string& target) = 0;
  // Flushes what was written to the file, and its size, to the disk.
  virtual MaybeType<Failure, void> Sync(FileHandle handle);
  // Flushes everything written on the volume that holds the folder `path` (reached as
  // the operations reach it) to the disk, in one step: every file's bytes and size and
  // every folder's entries. A missing folder fails with FileNotFound; a file system that
  // cannot flush a volume fails (the default).
  virtual MaybeType<Failure, void> SyncVolume(const std::string& path);
  // The identity of what `path` names, as this file system's operations reach it: where
  // they follow no link, a link's own. A file system whose files have none fails (the
  // default).
  virtual MaybeType<Failure, Platform::FileIdentity> GetIdentity(const std::string& path);
  // Removes what stands at `path` (a file, a link or an empty folder), which lies below the
  // folder `folder`, where the accounts other than this one and root that may write the
  // folders from `folder` (included) down to it, and those of `above`, counted as writers
  // of every one of them, could have removed it, with everything it holds, themselves
  // (base/platform/RemovableByOthers.h): judged on the folders this very removal reaches,
  // each held from `folder` down without following a link, and removed in the one that
  // holds it, so that what was judged is what goes. True when it went or nothing was
  // there; false when it stays, also where it, or a folder on its way, cannot be looked
  // at (access denied: a folder this account may not read, a link or a mount point on the
  // way); a failure (IsWriteRefusal) where the write rule refuses changes in its folder
  // (JudgeWrites), and the error met where anything else keeps it from being looked at
  // (an input/output error of a failing disk). A file system whose files have no owners
  // removes as Delete does (the default).
  virtual MaybeType<Failure, bool> RemoveWhereOthersCould(const std::string& folder, const std::string& path,
                                                          const Platform::OthersOnTheWay& above);
  // Renames the file at `from`, beside `path` in the same folder, over the file at `path`
  // where RemoveWhereOthersCould would remove that file, judged and renamed in the same
  // held folder, and flushes the rename. True when it took the file's place; false when the
  // file stays (so does `from`, for the caller to remove), also where nothing is at `path`.
  // A file system whose files have no owners renames as Rename does (the default).
  virtual MaybeType<Failure, bool> ReplaceWhereOthersCould(const std::string& folder, const std::string& from,
                                                           const std::string& path,
                                                           const Platform::OthersOnTheWay& above);
  // Whether the accounts other than this one and root that could have written a file of
  // `written` may add and remove entries in the folder HoldFolder holds, judged on that very
  // folder (Platform::MayWriteFolder). Fails where no folder is held. A file system whose
  // files have no owners: true (the default).
  virtual MaybeType<Failure, bool> HeldFolderWritableBy(const Platform::AccessRights& written);
  // Renames the file at `from` over `to` (both on one volume) in one step: `to` names
  // the old file or the new one at every moment, never nothing, and a program running
  // from the old one runs on. The rename is flushed to the disk before this returns.
  virtual MaybeType<Failure, void> Rename(const std::string& from, const std::string& to);

  // From KeepFolders to the matching ReleaseFolders (calls nest; any thread may make
  // them), an implementation may keep the folders its operations reach open and start
  // later paths from them, so that a run that writes many files in few folders reaches
  // each folder once instead of once an operation. A folder deleted or renamed through
  // the file system is forgotten then, and one found removed is reached afresh. Each
  // default does nothing. A patch run keeps folders for its whole length (KeepingFolders).
  virtual void KeepFolders() {}
  virtual void ReleaseFolders() {}
  // While folders are kept: opens the folder at `path` (reached as the operations reach
  // it) and holds it until the keeping ends, returning the identity of the folder held.
  // Until then every operation on a path below `path`, and a listing of `path` itself,
  // starts from that open folder and never walks its name again, so that what a caller
  // learns of the folder by this identity holds for every file those operations read,
  // write, rename or remove, whatever is renamed to that name meanwhile; a folder held is
  // forgotten by nothing else. Call it before other threads reach paths below `path`.
  // Fails without kept folders, where `path` is not a folder, and where folders have no
  // identity (the default); while writes are judged (JudgeWrites), also where the folder
  // may not be written (IsWriteRefusal), which is held all the same, and nothing is
  // written through it.
  virtual MaybeType<Failure, Platform::FileIdentity> HoldFolder(const std::string& path);
  // While folders are kept, from this call until the keeping ends: every write into the
  // folder held (HoldFolder) or a folder below it (making a file or folder there, writing
  // a file in place, renaming, removing, changing permissions) goes only where the write
  // rule allows (base/platform/RemovableByOthers.h): judged on the open folder the write
  // goes through, once, when it is first reached, the held folder from the file system's
  // root down as it is held, a folder below it from the one that holds it, a folder that
  // fails the rule failing it for everything below it; a folder this file system made
  // itself passes. The accounts of `above` (those who could have written the record the
  // run rests on, Platform::OthersOnTheWay::BegunBy) count on the way. A folder the root
  // lies in, made by CreateDirectories meanwhile, is made only in a folder the rule allows.
  // A write or removal the rule refuses fails (AccessDenied, IsWriteRefusal, one line
  // naming the folder, whose it is and who could have put it there), and the first write
  // refused is kept (FirstWriteRefusal); what a refused removal leaves is left as any
  // entry the others could not have removed. Fails, naming it, where the folder held now
  // may not be written. A file system whose files have no owners judges nothing (the
  // default).
  virtual MaybeType<Failure, void> JudgeWrites(const Platform::OthersOnTheWay& above);
  // The first write the write rule refused since JudgeWrites; none.
  virtual std::optional<Failure> FirstWriteRefusal();
  // While writes are judged: the failure (IsWriteRefusal) that a write into the folder at
  // `path`, the held folder or one below it, would meet, judged as that write judges it
  // (the same verdict, kept with the folder): where the folder is not there, that of the
  // deepest folder on the way to it, where it would be made. For a run to judge every
  // folder it will write in before its first change. None where it may be written, where
  // writes are not judged or the path lies elsewhere, and where the folder cannot be
  // reached for another cause (the write then fails as it fails). A file system whose
  // files have no owners: none (the default).
  virtual std::optional<Failure> WriteRefusalInto(const std::string& path);

  // KeepFolders for the life of the object.
  class KeepingFolders {
   public:
    explicit KeepingFolders(PatchFileSystem& fileSystem) : fileSystem_(fileSystem) { fileSystem_.KeepFolders(); }
    ~KeepingFolders() { fileSystem_.ReleaseFolders(); }
    KeepingFolders(const KeepingFolders&) = delete;
    KeepingFolders& operator=(const KeepingFolders&) = delete;

   private:
    PatchFileSystem& fileSystem_;
  };

  // GetStatus as a question: a missing path is false, any other failure is returned.
  MaybeType<Failure, bool> Exists(const std::string& path);
  // The size GetStatus reports; its failure unchanged.
  MaybeType<Failure, uint64_t> GetFileSize(const std::string& path);

  // The entries of a ListDirectory, collected in listing order; folders only when
  // `includeDirectories`. A cancelled `token` (null: none) ends the listing with
  // Cancelled at the next entry. A failure of the listing drops what was collected.
  // With `unread`, a folder below `directory` whose entries this account may not read is
  // collected there (ListDirectoryPastUnread) instead of failing the listing.
  MaybeType<Failure, std::vector<DirectoryEntry>> ListDirectoryEntries(
      const std::string& directory, bool includeDirectories, bool recursive,
      const CancellationToken* token, std::vector<UnreadFolder>* unread = nullptr);
  // The same, keeping only the entries' relative paths.
  MaybeType<Failure, std::vector<std::string>> ListDirectoryPaths(const std::string& directory,
                                                                  bool includeDirectories,
                                                                  bool recursive,
                                                                  const CancellationToken* token);
};

namespace Paths {

// The whole content of a file read through `fileSystem`, bytes unchanged. Files above
// 2147483647 bytes, or above `maxSize`, fail with "File too large at {size} bytes"
// before any of them is read.
MaybeType<Failure, std::string> ReadWholeFile(PatchFileSystem& fileSystem,
                                              const std::string& path);
MaybeType<Failure, std::string> ReadWholeFile(PatchFileSystem& fileSystem,
                                              const std::string& path, uint64_t maxSize);

}  // namespace Paths

// 100-nanosecond ticks of the system clock.
using FileClockDuration = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
using FileSystemTimePoint = std::chrono::time_point<std::chrono::system_clock, FileClockDuration>;

// A FileStatus::lastWriteTime as a system-clock time; times before 1970 read as 1970.
FileSystemTimePoint FileTimeToSystemTime(uint64_t fileTime);

// The failure of a file operation that failed with the Win32 error number `errorCode`
// (base/platform/ErrorText.h): "Error code {errorCode}: {message}" with the system's
// text, under the PatchErrors code the number maps to. With a path, an access-denied
// failure gains the access fields, a file-in-use failure names its holder
// (base/FileDiagnostics.h), and a full disk where no more files can be made is told from
// one short of bytes (NoteNoFreeInodes).
Failure FailureFromWin32Error(uint32_t errorCode, const std::string& path);
// The same for the calling thread's last error.
Failure FailureFromWin32Error(const std::string& path);

// The PatchErrors code of a Win32 error number.
int32_t PatchErrorFromWin32Error(uint32_t errorCode);

}  // namespace Vell
