// PowerCutPatchFileSystem: a patch file system in front of another one that knows what a
// power cut would leave of the files below one folder (an install), for the tests of what
// the next run makes of such a folder.
//
// For each file below the folder it keeps what is on the disk as the file system has
// promised it: as of the file's last Sync or a SyncVolume of its volume, with a Rename
// (which the interface flushes) taking it to the new name; what stood there before the
// run counts as on the disk. What was written since is only in the file's pages. A test
// cuts the power (CutAt, CutNow) and then puts into the real folders what the cut may
// leave (Leave). What is written elsewhere, not through here (the database, by SQLite),
// is for a hook set with AtCut to note at the moment of the cut (FlushedFolder.h).
//
// Any thread may call anything; every call below the folder holds the object's mutex for
// its whole length. The inner file system is not owned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/PatchFileSystem.h"

namespace Vell::Testing {

class PowerCutPatchFileSystem final : public PatchFileSystem {
 public:
  enum class Kind { kNamesAndSizesKept, kOnlyWhatWasFlushed };

  PowerCutPatchFileSystem(PatchFileSystem& inner, const std::string& folder);

  // The power goes before the n-th change below the folder (1: the first; an open for
  // writing, a write, a resize, a mode change, a delete, a folder or link made, a rename,
  // a flush); 0: never. That call and every later one fails ("The power went off"), so the
  // run ends soon; what stood on the real disk at that moment is noted.
  void CutAt(uint64_t nth);
  // The power goes now, after whatever ran (a run that ended without a cut): what stands
  // on the real disk is noted as CutAt notes it.
  void CutNow();
  // Changes below the folder so far (the cut one included).
  uint64_t Changes() const;
  bool WasCut() const;
  // Runs `hook` at the cut, before the cut change (under the object's mutex: it must not
  // call the object).
  void AtCut(std::function<void()> hook);
  // Puts into the real folders what the cut leaves; after a cut only:
  //  - kNamesAndSizesKept: every file the run touched stands where the run left it, with
  //    its size, mode and time (a journal of the names and sizes kept them), but holds only
  //    the bytes that were on the disk, zeros beyond them (the worst the pages' writing in
  //    any order can leave);
  //  - kOnlyWhatWasFlushed: every file the run touched is as it was on the disk (missing
  //    if it never was there), with the time it had then.
  // Files the run never touched stay as they are; folders made stay; links are not kept
  // apart (the tests' releases hold none).
  void Leave(Kind kind);

  MaybeType<Failure, FileHandle> OpenForReading(const std::string& path) override;
  MaybeType<Failure, FileHandle> OpenForWriting(const std::string& path) override;
  MaybeType<Failure, TemporaryFile> CreateTemporaryFile(const std::string& directory) override;
  MaybeType<Failure, void> Read(FileHandle handle, uint64_t offset, void* data, uint64_t size) override;
  MaybeType<Failure, void> Write(FileHandle handle, uint64_t offset, const void* data, uint64_t size) override;
  MaybeType<Failure, void> Resize(FileHandle handle, uint64_t size) override;
  MaybeType<Failure, void> SetPermissions(FileHandle handle, uint32_t permissions) override;
  MaybeType<Failure, void> TakePermissions(FileHandle handle, const std::string& model) override;
  MaybeType<Failure, void> SetPermissionsAsNew(const std::string& path, uint32_t permissions) override;
  void Close(FileHandle handle) override;
  MaybeType<Failure, void> Delete(const std::string& path) override;
  MaybeType<Failure, FileStatus> GetStatus(const std::string& path) override;
  MaybeType<Failure, void> ListDirectory(const std::string& directory, const ListCallback& callback,
                                         bool recursive) override;
  MaybeType<Failure, void> CreateDirectories(const std::string& path) override;
  MaybeType<Failure, void> CreateSymbolicLink(const std::string& linkPath, const std::string& target) override;
  MaybeType<Failure, void> Sync(FileHandle handle) override;
  MaybeType<Failure, void> SyncVolume(const std::string& path) override;
  MaybeType<Failure, Platform::FileIdentity> GetIdentity(const std::string& path) override;
  MaybeType<Failure, void> Rename(const std::string& from, const std::string& to) override;
  void KeepFolders() override { inner_.KeepFolders(); }
  void ReleaseFolders() override { inner_.ReleaseFolders(); }
  MaybeType<Failure, Platform::FileIdentity> HoldFolder(const std::string& path) override;
  MaybeType<Failure, bool> HeldFolderWritableBy(const Platform::AccessRights& written) override {
    return inner_.HeldFolderWritableBy(written);
  }

 private:
  // A file as it stands, on the disk or in its pages.
  struct FileState {
    bool exists = false;
    std::string bytes;
    std::filesystem::file_time_type time;
    std::filesystem::perms mode = std::filesystem::perms::none;
  };

  static FileState Look(const std::string& path);
  static void Put(const std::string& path, const FileState& state);
  // The normalised path when it lies below the folder (or is the folder).
  std::optional<std::string> Below(const std::string& path) const;
  // Notes what is on the disk at `path` when the run first meets it.
  void Meet(const std::string& path);
  // Counts a change below the folder; false once the power is off (this change's included).
  bool Change();
  void Cut();
  static Failure PowerOff();

  PatchFileSystem& inner_;
  const std::string folder_;
  mutable std::recursive_mutex mutex_;
  uint64_t cutAt_ = 0;
  uint64_t changes_ = 0;
  bool cut_ = false;
  std::map<FileHandle, std::string> handles_;  // open files below the folder
  std::map<std::string, FileState> disk_;      // what is on the disk, of each file met
  std::map<std::string, FileState> atCut_;     // each file met, at the cut
  std::function<void()> atCutHook_;
};

}  // namespace Vell::Testing
