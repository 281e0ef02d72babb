// PosixPatchFileSystem: the patch file system (base/PatchFileSystem.h) on
// this system's files.
//
// Given an install folder as its root, it reaches every path below that folder without
// following a symbolic link: a link where a folder of the path should be, or as the file
// to open or list, is refused with AccessDenied, so a link planted in an install cannot
// lead a write, a delete or a listing out of it. The root itself and paths elsewhere
// (temporary files, the database, manifests, seed folders) are taken as the system
// resolves them, except that opening for writing never follows a link at the end. Status,
// delete and listings act on a link itself, never on its target. Paths below the root
// should come from the patcher's JoinInstallPath, which refuses components that would
// climb out of it.
//
// Behaviour on this system:
//   - FileStatus::lastWriteTime is the modification time (st_mtim) in FILETIME ticks;
//     permissions bit 0 (kPermissionExecutable) is the owner's execute bit. SetPermissions
//     sets it (and the group's and others' where they may read) or clears every execute bit.
//     TakePermissions copies the read, write and execute bits of owner, group and others.
//   - A read-only file is one without its owner's write bit; OpenForWriting gives it back.
//   - Writing a file that a running program was started from fails with FileLocked
//     (errno ETXTBSY, Win32 32) and names the program; a full disk or quota is NoDiskSpace.
//   - Temporary files are created with mode 0600 as "tmp" and six random characters.
//   - Only regular files are opened; a folder, pipe or device gives AccessDenied.
//
// The object keeps only its root and a transfer limit, set before it is shared; one
// instance serves all of a run's threads at once.
#pragma once

#include <cstdint>
#include <string>

#include "base/PatchFileSystem.h"
#include "base/platform/FileTree.h"

namespace Vell {

class PosixPatchFileSystem final : public PatchFileSystem {
 public:
  // The most bytes one system call transfers; larger transfers are cut into portions.
  static constexpr uint64_t kLargestSingleTransfer = 0x7FFFFFFF;

  // A file system without a root: every path is taken as the system resolves it.
  PosixPatchFileSystem();
  // Paths below `installRoot` (normalised here) are reached without following links.
  explicit PosixPatchFileSystem(const std::string& installRoot);

  // For tests: cuts transfers into portions of at most `bytes` (1 or more) instead of
  // kLargestSingleTransfer.
  void SetSingleTransferLimit(uint64_t bytes) { singleTransferLimit_ = bytes == 0 ? 1 : bytes; }

  MaybeType<Failure, FileHandle> OpenForReading(const std::string& path) override;
  MaybeType<Failure, FileHandle> OpenForWriting(const std::string& path) override;
  MaybeType<Failure, TemporaryFile> CreateTemporaryFile(const std::string& directory) override;
  MaybeType<Failure, void> Read(FileHandle handle, uint64_t offset, void* data,
                                uint64_t size) override;
  MaybeType<Failure, void> Write(FileHandle handle, uint64_t offset, const void* data,
                                 uint64_t size) override;
  MaybeType<Failure, void> Resize(FileHandle handle, uint64_t size) override;
  MaybeType<Failure, void> SetPermissions(FileHandle handle, uint32_t permissions) override;
  MaybeType<Failure, void> TakePermissions(FileHandle handle, const std::string& model) override;
  void Close(FileHandle handle) override;
  MaybeType<Failure, void> Delete(const std::string& path) override;
  MaybeType<Failure, FileStatus> GetStatus(const std::string& path) override;
  MaybeType<Failure, void> ListDirectory(const std::string& directory,
                                         const ListCallback& callback, bool recursive) override;
  MaybeType<Failure, void> CreateDirectories(const std::string& path) override;
  MaybeType<Failure, void> Sync(FileHandle handle) override;
  MaybeType<Failure, void> Rename(const std::string& from, const std::string& to) override;
  MaybeType<Failure, void> CreateSymbolicLink(const std::string& linkPath,
                                              const std::string& target) override;

 private:
  MaybeType<Failure, FileHandle> Open(const std::string& path, bool write);
  template <bool kWrite>
  MaybeType<Failure, void> Transfer(FileHandle handle, uint64_t offset, char* data,
                                    uint64_t size);

  Platform::FileTree tree_;
  uint64_t singleTransferLimit_ = kLargestSingleTransfer;
};

}  // namespace Vell
