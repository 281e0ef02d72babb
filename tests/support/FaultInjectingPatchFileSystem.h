// FaultInjectingPatchFileSystem: a patch file system in front of another one that fails
// the calls a test chooses, for the suites of everything that works through
// PatchFileSystem (database, downloader, chunk cache, executor, verification).
//
// Calls are counted per operation from 1, from the object's creation. A failing call
// returns the given failure without reaching the inner file system. A short transfer
// moves only the first bytes of the n-th Read or Write through the inner file system and
// then fails as the real one does when it meets the end of a file (CorruptData, "Could
// only read ...") or a full disk (NoDiskSpace, "Could only write ...").
//
// A hook set with BeforeCall runs at every call of its operation, before the call's rule
// applies, so a test can hold a call back (or note it) while other threads go on.
//
// Rules and hooks may be added while other threads use the file system; each call reads
// them under a mutex and then runs outside it. The inner file system is not owned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "base/PatchFileSystem.h"

namespace Vell::Testing {

class FaultInjectingPatchFileSystem final : public PatchFileSystem {
 public:
  enum class Operation {
    OpenForReading,
    OpenForWriting,
    CreateTemporaryFile,
    Read,
    Write,
    Resize,
    SetPermissions,
    Delete,
    GetStatus,
    ListDirectory,
    CreateDirectories,
    CreateSymbolicLink,
    Sync,
    Rename,
    SyncVolume,
  };
  static constexpr size_t kOperationCount = 15;
  static constexpr uint64_t kEveryCallFromThen = std::numeric_limits<uint64_t>::max();

  explicit FaultInjectingPatchFileSystem(PatchFileSystem& inner) : inner_(inner) {}

  // Calls `nth` .. `nth + count - 1` of `operation` fail with `failure` (count
  // kEveryCallFromThen: every call from the n-th on).
  void FailCall(Operation operation, uint64_t nth, Failure failure, uint64_t count = 1);
  // The n-th Read or Write transfers only its first `bytes` bytes, then fails.
  void ShortTransfer(Operation operation, uint64_t nth, uint64_t bytes);
  // Runs `hook` (outside the mutex) at every later call of `operation`, before the call;
  // an empty hook removes it.
  void BeforeCall(Operation operation, std::function<void()> hook);
  // Runs `hook` (outside the mutex) at every later Write, before the call and its hook,
  // with what the call writes where; an empty hook removes it.
  void BeforeWrite(std::function<void(FileHandle handle, uint64_t offset, uint64_t size)> hook);
  // How often `operation` was called so far, failed calls included.
  uint64_t CallCount(Operation operation) const;

  MaybeType<Failure, FileHandle> OpenForReading(const std::string& path) override;
  MaybeType<Failure, FileHandle> OpenForWriting(const std::string& path) override;
  MaybeType<Failure, TemporaryFile> CreateTemporaryFile(const std::string& directory) override;
  MaybeType<Failure, void> Read(FileHandle handle, uint64_t offset, void* data,
                                uint64_t size) override;
  MaybeType<Failure, void> Write(FileHandle handle, uint64_t offset, const void* data,
                                 uint64_t size) override;
  MaybeType<Failure, void> Resize(FileHandle handle, uint64_t size) override;
  MaybeType<Failure, void> SetPermissions(FileHandle handle, uint32_t permissions) override;
  void Close(FileHandle handle) override { inner_.Close(handle); }
  MaybeType<Failure, void> Delete(const std::string& path) override;
  // A removal: counted, hooked and failed as Delete.
  MaybeType<Failure, bool> RemoveWhereOthersCould(const std::string& folder, const std::string& path,
                                                  const Platform::OthersOnTheWay& above) override;
  MaybeType<Failure, bool> ReplaceWhereOthersCould(const std::string& folder, const std::string& from,
                                                   const std::string& path,
                                                   const Platform::OthersOnTheWay& above) override;
  MaybeType<Failure, FileStatus> GetStatus(const std::string& path) override;
  MaybeType<Failure, void> ListDirectory(const std::string& directory,
                                         const ListCallback& callback, bool recursive) override;
  MaybeType<Failure, void> CreateDirectories(const std::string& path) override;
  MaybeType<Failure, void> CreateSymbolicLink(const std::string& linkPath,
                                              const std::string& target) override;
  MaybeType<Failure, void> Sync(FileHandle handle) override;
  MaybeType<Failure, void> Rename(const std::string& from, const std::string& to) override;
  MaybeType<Failure, void> SyncVolume(const std::string& path) override;
  // Passed on; no fault is injected here.
  MaybeType<Failure, void> TakePermissions(FileHandle handle, const std::string& model) override {
    return inner_.TakePermissions(handle, model);
  }
  MaybeType<Failure, void> SetPermissionsAsNew(const std::string& path, uint32_t permissions) override {
    return inner_.SetPermissionsAsNew(path, permissions);
  }
  MaybeType<Failure, Platform::FileIdentity> GetIdentity(const std::string& path) override {
    return inner_.GetIdentity(path);
  }
  MaybeType<Failure, bool> HeldFolderWritableBy(const Platform::AccessRights& written) override {
    return inner_.HeldFolderWritableBy(written);
  }
  MaybeType<Failure, void> JudgeWrites(const Platform::OthersOnTheWay& above) override {
    return inner_.JudgeWrites(above);
  }
  std::optional<Failure> FirstWriteRefusal() override { return inner_.FirstWriteRefusal(); }
  // Passed on, uncounted and never failed.
  void KeepFolders() override { inner_.KeepFolders(); }
  void ReleaseFolders() override { inner_.ReleaseFolders(); }
  MaybeType<Failure, Platform::FileIdentity> HoldFolder(const std::string& path) override {
    return inner_.HoldFolder(path);
  }

 private:
  struct Rule {
    Operation operation;
    uint64_t first;
    uint64_t count;
    bool shortTransfer;
    uint64_t bytes;
    Failure failure;
  };
  // Counts a call of `operation`; true, with a copy of its rule, when one applies.
  bool NextCall(Operation operation, Rule& rule);

  PatchFileSystem& inner_;
  mutable std::mutex mutex_;
  std::array<uint64_t, kOperationCount> calls_{};
  std::vector<Rule> rules_;
  std::array<std::function<void()>, kOperationCount> hooks_;
  std::function<void(FileHandle, uint64_t, uint64_t)> writeHook_;
};

}  // namespace Vell::Testing
