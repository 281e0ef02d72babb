// PosixPatchFileSystem: the patch file system (base/PatchFileSystem.h) on this system's
// files. (Where a held folder limits its writes: base/HeldPatchFileSystem.h.)
//
// Given an install folder as its root, it reaches every path below that folder without
// following a symbolic link or crossing a mount point: a link or a mount where a folder of
// the path should be, or a link as the file to open or list, is refused with
// AccessDenied, so a link planted in an install cannot lead a write, a delete or a listing
// out of it. Status, delete and listings act on a link itself, never on its target. Paths
// below the root should come from the patcher's JoinInstallPath, which refuses components
// that would climb out of it. The root itself and paths elsewhere (temporary files, the
// database, manifests, seed folders) are taken as the system resolves them, except that
// opening for writing never follows a link at the end. A listing at or below the root
// leaves out, with a warning, every folder mounted in it: a patch run removes only what it
// lists, and nothing mounted in an install is the install's.
//
// Only regular files are opened (a folder, pipe or device gives AccessDenied); writing a
// file that a running program was started from fails with FileLocked and names the
// program; a full disk or quota is NoDiskSpace.
//
// One instance serves all of a run's threads at once; the transfer limit and the folders
// to write below are set before it is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/Mutex.h"
#include "base/PatchFileSystem.h"
#include "base/platform/FileTree.h"

namespace Vell {

class PosixPatchFileSystem final : public PatchFileSystem {
 public:
  // The most bytes one system call transfers; larger transfers are cut into portions.
  static constexpr uint64_t kLargestSingleTransfer = 0x7FFFFFFF;
  // The most folders kept open while a run keeps folders.
  static constexpr size_t kKeptFolders = 64;

  // Where the file system writes: by path, makes, renames, removes, links and changes
  // the mode of files and folders, and changes the mode of open files.
  enum class Writes {
    kAnywhere,
    // Only strictly below the root, below the paths (Platform::PathOfOpenFolder) of the
    // open folders it holds (the root, the kept folders) or was given
    // (WriteBelowOpenFolder), into its own temporary files (made in the user's temporary
    // folder or where it may write) and the files it opened for writing; the root itself
    // is never made again. Anything else fails with AccessDenied, also a path through any
    // other descriptor.
    kBeneathRoot,
    kNowhere,  // it only reads
  };

  // A file system without a root: every path is taken as the system resolves it.
  PosixPatchFileSystem();
  explicit PosixPatchFileSystem(Writes writes);
  // Paths below `installRoot` (normalised here) are reached without following links; the
  // root itself is opened by its path for each operation.
  explicit PosixPatchFileSystem(const std::string& installRoot);
  // The same below a root held open: paths below its path, and the root's own path, reach
  // the folder held, whatever stands at that path now.
  explicit PosixPatchFileSystem(Platform::HeldFolder installRoot, Writes writes = Writes::kAnywhere);

  // With writes kBeneathRoot: lets it write below the path of the open folder `folder`
  // (Platform::PathOfOpenFolder) as well, while that descriptor is open on the folder it
  // is open on now (a descriptor closed and given to another folder is refused); the
  // caller keeps it open while the object writes there. Before the object is shared.
  void WriteBelowOpenFolder(int folder);

  // For tests: cuts transfers into portions of at most `bytes` (1 or more) instead of
  // kLargestSingleTransfer.
  void SetSingleTransferLimit(uint64_t bytes) { singleTransferLimit_ = bytes == 0 ? 1 : bytes; }

  MaybeType<Failure, FileHandle> OpenForReading(const std::string& path) override;
  // A read-only file is one without its owner's write bit: this account's own file gets
  // it back. Another account's file that this account may not write where it lies (root's
  // in a group's install, say) is replaced by a copy made beside it, with its bytes and the
  // bits a file made in that folder now gets, flushed and renamed over it, where the other
  // accounts who may write the folders on its way could have replaced it themselves
  // (base/platform/RemovableByOthers.h), judged in the folder the copy is renamed in;
  // elsewhere it is left as it is (AccessDenied). No write reaches a file
  // through a second name: a file that has another name too (a hard link made elsewhere),
  // or a pipe, socket or device at its name, is first replaced by a new file made beside
  // it (a file's bytes and permission bits copied into it), flushed and renamed over the
  // name, with a warning; the other names keep every byte. A pipe or device there is never
  // opened.
  MaybeType<Failure, FileHandle> OpenForWriting(const std::string& path) override;
  // Made with mode 0600, named "tmp" and six random characters.
  MaybeType<Failure, TemporaryFile> CreateTemporaryFile(const std::string& directory) override;
  MaybeType<Failure, void> Read(FileHandle handle, uint64_t offset, void* data,
                                uint64_t size) override;
  MaybeType<Failure, void> Write(FileHandle handle, uint64_t offset, const void* data,
                                 uint64_t size) override;
  MaybeType<Failure, void> Resize(FileHandle handle, uint64_t size) override;
  // kPermissionExecutable sets the owner's execute bit (and the group's and others' where
  // they may read); without it every execute bit is cleared.
  MaybeType<Failure, void> SetPermissions(FileHandle handle, uint32_t permissions) override;
  // Copies the read, write and execute bits of owner, group and others.
  MaybeType<Failure, void> TakePermissions(FileHandle handle, const std::string& model) override;
  // The bits a file made in its folder now gets (0666 less the umask, or as the folder's
  // default access list has it), then the execute bits as SetPermissions sets them. Changes
  // only this account's own file with one link (AccessDenied otherwise, unless the file has
  // those bits already). Those bits are worked out once for each folder (by its identity)
  // and kept for the object's life: a repair's run.
  MaybeType<Failure, void> SetPermissionsAsNew(const std::string& path, uint32_t permissions) override;
  void Close(FileHandle handle) override;
  MaybeType<Failure, void> Delete(const std::string& path) override;
  // Here (and in listings) lastWriteTime is the modification time (st_mtim) and
  // kPermissionExecutable the owner's execute bit.
  MaybeType<Failure, FileStatus> GetStatus(const std::string& path) override;
  MaybeType<Failure, void> ListDirectory(const std::string& directory,
                                         const ListCallback& callback, bool recursive) override;
  // A folder below the listed one that this account may not read (AccessDenied, whether it
  // is opened or listed) goes to `unread` with its owner, group and mode as its entry in
  // the folder that holds it showed them.
  MaybeType<Failure, void> ListDirectoryPastUnread(const std::string& directory, const ListCallback& callback,
                                                   bool recursive, const UnreadCallback& unread) override;
  MaybeType<Failure, void> CreateDirectories(const std::string& path) override;
  MaybeType<Failure, void> Sync(FileHandle handle) override;
  // syncfs of the file system that holds the folder: the root's own for the root and
  // every path below it; for a path elsewhere, the folder's as the system resolves it.
  MaybeType<Failure, void> SyncVolume(const std::string& path) override;
  // Below the root a link's own; the root, and paths elsewhere, as the system resolves
  // them, which is where the operations on them go.
  MaybeType<Failure, Platform::FileIdentity> GetIdentity(const std::string& path) override;
  // `folder` reached as a listing of it is; below it, each folder opened afresh from the
  // one above it (Platform::JudgeRemoval), never through the kept ones.
  MaybeType<Failure, bool> RemoveWhereOthersCould(const std::string& folder, const std::string& path,
                                                  const Platform::OthersOnTheWay& above) override;
  MaybeType<Failure, bool> ReplaceWhereOthersCould(const std::string& folder, const std::string& from,
                                                   const std::string& path,
                                                   const Platform::OthersOnTheWay& above) override;
  MaybeType<Failure, bool> HeldFolderWritableBy(const Platform::AccessRights& written) override;
  MaybeType<Failure, void> Rename(const std::string& from, const std::string& to) override;
  MaybeType<Failure, void> CreateSymbolicLink(const std::string& linkPath,
                                              const std::string& target) override;
  // While kept, up to kKeptFolders folders below the root stay open (the least recently
  // used is closed first), each reached as every path below the root is, so keeping one
  // follows no link; a link put in its place later is never reached through it. Listings
  // of the root and below it, and renames below it, start there too; paths elsewhere and
  // temporary files do not. A kept folder that someone else moves elsewhere keeps
  // receiving what the run puts in it, as an open folder does.
  void KeepFolders() override;
  void ReleaseFolders() override;
  // The root or a folder below it. Should the held folder be removed, what lies below it
  // fails as missing.
  MaybeType<Failure, Platform::FileIdentity> HoldFolder(const std::string& path) override;
  MaybeType<Failure, void> JudgeWrites(const Platform::OthersOnTheWay& above) override;
  std::optional<Failure> FirstWriteRefusal() override;
  std::optional<Failure> WriteRefusalInto(const std::string& path) override;
  // Takes the open folder `folder`, which the caller made itself (the very folder made,
  // as Platform::MakeFolderIn tells it) and which is still this account's own and empty,
  // for one this object made: the write rule passes it, whoever could have put a folder at
  // its name.
  void TakeAsMade(int folder) { NoteMade(folder); }
  // The same for a folder the caller made itself on the way to the root, or at it, known
  // by its identity as the caller made it (the very folder made, its own and empty then).
  void TakeAsMade(const Platform::FileIdentity& made) {
    MutexLock hold(mutex_);
    made_.push_back(made);
  }

  // For tests: how many folders are kept open now.
  size_t KeptFolderCount();

 private:
  // An open folder below the root (or the root), closed when its last holder lets it go:
  // an operation holds the folder it works in, so that dropping it from the kept ones
  // meanwhile cannot close it under the operation.
  // The write rule's verdict on a folder (JudgeWrites): its rights, for its entries'
  // verdicts, and why nothing may be written into it (null: it may be).
  struct Judgment {
    Platform::AccessRights rights;
    std::shared_ptr<const Platform::WriteRefusal> refusal;
  };
  struct Folder {
    explicit Folder(Platform::OwnedFolder opened, std::shared_ptr<const Judgment> judged = nullptr)
        : owned(std::move(opened)), descriptor(owned.Get()), judgment(std::move(judged)) {}
    const Platform::OwnedFolder owned;
    const int descriptor;
    // While writes are judged, for the held folder and those reached below it; else null.
    const std::shared_ptr<const Judgment> judgment;
    // The bits a file made in it gets (Platform::NewFileBitsIn), worked out when first
    // asked for: the open folder stays the one folder for the object's life.
    mutable Mutex newFileBitsMutex;
    mutable std::optional<std::optional<uint32_t>> newFileBits GUARDED_BY(newFileBitsMutex);
  };
  using FolderRef = std::shared_ptr<const Folder>;

  // Reaches the folder that holds `normalized`, below the folder `folder` as a listing of
  // it reaches it (kept, held, or through the tree), and judges the entry there by the
  // removal rule (Platform::JudgeRemoval).
  MaybeType<Failure, Platform::JudgedEntry> JudgeBelow(const std::string& folder, const std::string& normalized,
                                                       const Platform::OthersOnTheWay& above);
  using Recent = std::list<std::pair<std::string, FolderRef>>;  // most recently used first

  MaybeType<Failure, FileHandle> Open(const std::string& path, bool write);
  // The failure of a write at `normalized` that the limit of writes forbids; none when it
  // may be written. `temporary`: one of this object's own temporary files will do.
  std::optional<Failure> Refused(const std::string& normalized, bool temporary);
  std::optional<Failure> RefusedHandle(FileHandle handle);
  // Whether `descriptor` is the open folder of the root, of a kept folder, or one given to
  // write below (WriteBelowOpenFolder) and still open on the same folder.
  bool HoldsOpenFolder(int descriptor);
  MaybeType<Failure, void> MakeDirectories(const std::string& normalized);
  // The root held open when `normalized` is the root's own path; kNoFile otherwise (also
  // for a root given by its path).
  int HeldRootAt(const std::string& normalized) const;
  template <bool kWrite>
  MaybeType<Failure, void> Transfer(FileHandle handle, uint64_t offset, char* data,
                                    uint64_t size);

  // True, with its components below the root, when folders are kept and `normalized`
  // lies below the root: then it is reached through the kept folders.
  bool ThroughKeptFolders(const std::string& normalized, std::vector<std::string>& components);
  // The same, and also true (with no components) for the root itself: the folders a
  // listing or HoldFolder reaches through the kept folders.
  bool ReachedThroughKeptFolders(const std::string& normalized, std::vector<std::string>& components);
  // Runs `act(folder, name)` on the last of `components` in its folder, reached through
  // the kept folders; an error of the way there comes back as the walk would give it.
  // `creates`: should the act fail as it does in a folder that is gone and the folder
  // have been removed, every kept folder is forgotten and the act tried once more.
  // `refused`, for a write: where the write rule refuses writes into the folder, receives
  // the failure, and the act is not run (5).
  template <typename Act>
  uint32_t InKeptFolder(const std::vector<std::string>& components, bool creates, const Act& act,
                        std::optional<Failure>* refused = nullptr);
  // The folder of the first `count` of `components`, from the deepest kept one on the
  // way; each folder opened on the way is kept. Null, with the error, when one cannot be
  // reached.
  FolderRef Reach(const std::vector<std::string>& components, size_t count, uint32_t& error);
  // Rename of two paths below the root, each in its folder reached through the kept
  // folders; the error as the rename gives it.
  // `refused` receives the write rule's failure where it refuses either folder.
  uint32_t RenameInKeptFolders(const std::vector<std::string>& from, const std::vector<std::string>& to,
                               std::optional<Failure>& refused);
  // CreateDirectories of a path below the root, through the kept folders.
  MaybeType<Failure, void> MakeKeptFolders(const std::string& normalized,
                                           const std::vector<std::string>& components);
  // The folder `opened`, reached by its name from `parent` as the folder of the first
  // `count` of `components`, with the write rule's verdict where `parent` has one.
  FolderRef Entered(const FolderRef& parent, Platform::OwnedFolder opened, const std::vector<std::string>& components,
                    size_t count);
  // The failure of a write into `folder`, the folder of the first `count` of `components`,
  // where the write rule refuses it (kept as the first refusal); none where it may be.
  std::optional<Failure> RefusedInto(const Folder& folder, const std::vector<std::string>& components, size_t count);
  // The failure of a write into `into` that `refusal` refuses, kept as the first refusal
  // unless it is a removal's (`kept` false).
  Failure RefusalFailure(const Platform::WriteRefusal& refusal, const std::string& into, bool kept = true);
  // Notes that this object made the open folder (the very folder made: MakeFolderIn),
  // where it finds it its own and empty.
  void NoteMade(int folder);
  // Whether this object made the open folder (NoteMade).
  bool Made(int folder);
  // The held folder `folder` (shown as `shown`) with the write rule's verdict while writes
  // are judged; `refused` receives the failure where the rule refuses writes into it.
  FolderRef JudgedHeld(const FolderRef& folder, const std::string& shown, std::optional<Failure>& refused);
  // Before a folder at or above the root is made at `path` while writes are judged: the
  // refusal of the write rule for the folder it is made in; none where it may be.
  std::optional<Failure> RefusedToMake(const std::string& path);
  // The deepest kept folder among the first `count` of `components` and its depth
  // (null and 0 when none is kept, not even the root); the held folder is found first
  // where it lies among them, and what is kept above it is never used for them.
  FolderRef DeepestKept(const std::vector<std::string>& components, size_t count, size_t& depth);
  void Keep(const std::string& key, const FolderRef& folder);
  // Forgets the kept folder `normalized` names and every one below it; every kept folder
  // when it names the root or a folder above it. Neither forgets the held folder.
  void Forget(const std::string& normalized);
  void ForgetAll();

  Platform::FileTree tree_;
  const Writes writes_ = Writes::kAnywhere;
  uint64_t singleTransferLimit_ = kLargestSingleTransfer;
  Mutex mutex_;
  // With limited writes: the temporary files made and not deleted, and the handles open
  // for writing.
  std::unordered_set<std::string> temporaries_ GUARDED_BY(mutex_);
  std::unordered_set<FileHandle> writable_ GUARDED_BY(mutex_);
  int keepers_ GUARDED_BY(mutex_) = 0;  // KeepFolders less ReleaseFolders
  // Kept folders by their path below the root ("" the root, "a/b"), and by use.
  Recent recent_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, Recent::iterator> kept_ GUARDED_BY(mutex_);
  // The folder HoldFolder holds, apart from the kept ones, and its key.
  FolderRef held_ GUARDED_BY(mutex_);
  std::string heldKey_ GUARDED_BY(mutex_);
  // While writes are judged (JudgeWrites): the accounts that count on the way besides
  // those who may write a folder, and the first refusal.
  std::shared_ptr<const Platform::OthersOnTheWay> judged_ GUARDED_BY(mutex_);
  std::optional<Failure> firstRefusal_ GUARDED_BY(mutex_);
  // The folders this object made (NoteMade), by identity.
  std::vector<Platform::FileIdentity> made_ GUARDED_BY(mutex_);
  // The descriptors of the open folders given to write below, each with a second
  // descriptor of the folder it was open on (which keeps that folder's number from being
  // given to another); set before the object is shared.
  std::vector<std::pair<int, Platform::OwnedFolder>> openFolders_;

  // The bits a file made in the open folder gets (Platform::NewFileBitsIn), worked out
  // once for each folder this object gives files the mode of a new one and kept for its
  // life: for a kept folder with the folder (Folder::newFileBits), for another by the
  // folder's identity (device and inode). A repair of thousands of files in a few folders
  // makes no probe file for each.
  std::optional<uint32_t> NewFileBitsOf(int folder);
  static std::optional<uint32_t> NewFileBitsOf(const Folder& folder);
  Mutex newFileBitsMutex_;
  std::map<std::pair<uint64_t, uint64_t>, std::pair<Platform::FileIdentity, std::optional<uint32_t>>> newFileBits_ GUARDED_BY(newFileBitsMutex_);
};

}  // namespace Vell
