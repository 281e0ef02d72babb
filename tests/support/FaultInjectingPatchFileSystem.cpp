/*
 * Stands between the code under test and a real patch file system, and decides for each counted
 * call whether to pass it on, fail it or cut it short. Tests add rules and hooks; each counted
 * operation goes through NextCall, which counts the call, picks its rule and runs its hook. Most
 * operations then either return the rule's failure or forward to the inner file system, while Read
 * and Write also handle short transfers. Counters, rules and hooks share one mutex, which is
 * released before a hook or the inner file system runs.
 */
#include "tests/support/FaultInjectingPatchFileSystem.h"

#include <algorithm>
#include <utility>

#include "patching/progress/PatchErrors.h"

namespace Vell::Testing {

// Numbers count from the object's creation, not from this call: after five reads, the next one is
// number 6. Rules are kept in the order they were added, and the first that matches a call decides
// it.
void FaultInjectingPatchFileSystem::FailCall(Operation operation, uint64_t nth, Failure failure,
                                             uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back({operation, nth, count, false, 0, std::move(failure)});
}

// Meant for Read and Write, the two operations that look at shortTransfer. The rule's Failure
// stays empty because they build their own message from the sizes.
void FaultInjectingPatchFileSystem::ShortTransfer(Operation operation, uint64_t nth,
                                                  uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back({operation, nth, 1, true, bytes, Failure()});
}

uint64_t FaultInjectingPatchFileSystem::CallCount(Operation operation) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The enum value is the array index, so a new Operation also needs kOperationCount raised.
  return calls_[static_cast<size_t>(operation)];
}

void FaultInjectingPatchFileSystem::BeforeCall(Operation operation, std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hooks_[static_cast<size_t>(operation)] = std::move(hook);
}

void FaultInjectingPatchFileSystem::BeforeWrite(std::function<void(FileHandle, uint64_t, uint64_t)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  writeHook_ = std::move(hook);
}

// Fills `rule` only when it returns true. The rule is chosen before the hook runs, so a rule that
// the hook adds first affects a later call, and CallCount inside the hook already includes this
// one.
bool FaultInjectingPatchFileSystem::NextCall(Operation operation, Rule& rule) {
  std::function<void()> hook;
  bool matched = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t call = ++calls_[static_cast<size_t>(operation)];
    hook = hooks_[static_cast<size_t>(operation)];
    for (const Rule& candidate : rules_) {
      // Ruling out calls before `first` here also keeps the unsigned subtraction below from
      // wrapping.
      if (candidate.operation != operation || call < candidate.first) continue;
      // With first 3 and count 2, calls 3 and 4 give differences 0 and 1 and match; call 5 gives 2
      // and is passed over.
      if (candidate.count != kEveryCallFromThen && call - candidate.first >= candidate.count) {
        continue;
      }
      rule = candidate;
      matched = true;
      break;
    }
  }
  // Runs on a copy and without the mutex, so a hook may block, add rules or replace itself while
  // other threads keep using the file system.
  if (hook) hook();
  return matched;
}

// Declares `rule` in the enclosing function and may return from it, so it is used once per method,
// as its first statement. A match means the inner file system is never reached.
#define VELL_INJECT(operation)             \
  Rule rule;                               \
  if (NextCall(operation, rule)) return std::move(rule.failure)

MaybeType<Failure, FileHandle> FaultInjectingPatchFileSystem::OpenForReading(
    const std::string& path) {
  VELL_INJECT(Operation::OpenForReading);
  return inner_.OpenForReading(path);
}

MaybeType<Failure, FileHandle> FaultInjectingPatchFileSystem::OpenForWriting(
    const std::string& path) {
  VELL_INJECT(Operation::OpenForWriting);
  return inner_.OpenForWriting(path);
}

// An injected failure comes before anything is created, so it leaves no temporary file behind.
MaybeType<Failure, PatchFileSystem::TemporaryFile>
FaultInjectingPatchFileSystem::CreateTemporaryFile(const std::string& directory) {
  VELL_INJECT(Operation::CreateTemporaryFile);
  return inner_.CreateTemporaryFile(directory);
}

MaybeType<Failure, void> FaultInjectingPatchFileSystem::Read(FileHandle handle, uint64_t offset,
                                                             void* data, uint64_t size) {
  Rule rule;
  if (!NextCall(Operation::Read, rule)) return inner_.Read(handle, offset, data, size);
  if (!rule.shortTransfer) return std::move(rule.failure);
  // A request that fits within the limit goes through whole and succeeds. With a limit of 100, a
  // read of 64 bytes passes, while one of 4096 fills the first 100 bytes and then fails.
  if (rule.bytes >= size) return inner_.Read(handle, offset, data, size);
  MaybeType<Failure, void> part = inner_.Read(handle, offset, data, rule.bytes);
  // A genuine failure of the inner file system takes precedence over the injected one.
  if (part.Failed()) return part;
  return Failure(PatchErrors::CorruptData, "Could only read {actual} out of {expected} bytes",
                 rule.bytes, size);
}

MaybeType<Failure, void> FaultInjectingPatchFileSystem::Write(FileHandle handle, uint64_t offset,
                                                              const void* data, uint64_t size) {
  std::function<void(FileHandle, uint64_t, uint64_t)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = writeHook_;
  }
  // Runs ahead of NextCall, so this write is not counted yet and a rule added by the hook can
  // still hit it.
  if (hook) hook(handle, offset, size);
  Rule rule;
  if (!NextCall(Operation::Write, rule)) return inner_.Write(handle, offset, data, size);
  if (!rule.shortTransfer) return std::move(rule.failure);
  if (rule.bytes >= size) return inner_.Write(handle, offset, data, size);
  // The first bytes really reach the inner file, so a test can see how its caller copes with a
  // half-written range.
  MaybeType<Failure, void> part = inner_.Write(handle, offset, data, rule.bytes);
  if (part.Failed()) return part;
  return Failure(PatchErrors::NoDiskSpace, "Could only write {actual} out of {expected} bytes",
                 rule.bytes, size);
}

MaybeType<Failure, void> FaultInjectingPatchFileSystem::Resize(FileHandle handle, uint64_t size) {
  VELL_INJECT(Operation::Resize);
  return inner_.Resize(handle, size);
}

MaybeType<Failure, void> FaultInjectingPatchFileSystem::SetPermissions(FileHandle handle,
                                                                       uint32_t permissions) {
  VELL_INJECT(Operation::SetPermissions);
  return inner_.SetPermissions(handle, permissions);
}

MaybeType<Failure, void> FaultInjectingPatchFileSystem::Delete(const std::string& path) {
  VELL_INJECT(Operation::Delete);
  return inner_.Delete(path);
}

MaybeType<Failure, bool> FaultInjectingPatchFileSystem::RemoveWhereOthersCould(const std::string& folder,
                                                                               const std::string& path,
                                                                               const Platform::OthersOnTheWay& above) {
  // Shares its counter with Delete: after one Delete, this is call 2 for rules on that operation.
  VELL_INJECT(Operation::Delete);
  return inner_.RemoveWhereOthersCould(folder, path, above);
}

MaybeType<Failure, bool> FaultInjectingPatchFileSystem::ReplaceWhereOthersCould(const std::string& folder,
                                                                                const std::string& from,
                                                                                const std::string& path,
                                                                                const Platform::OthersOnTheWay& above) {
  // Counted, hooked and failed as Rename, so rules on Rename must number both kinds of call
  // together.
  VELL_INJECT(Operation::Rename);
  return inner_.ReplaceWhereOthersCould(folder, from, path, above);
}

MaybeType<Failure, FileStatus> FaultInjectingPatchFileSystem::GetStatus(const std::string& path) {
  VELL_INJECT(Operation::GetStatus);
  return inner_.GetStatus(path);
}

// An injected failure comes before the callback has seen any entry; a listing that breaks off
// midway is not simulated.
MaybeType<Failure, void> FaultInjectingPatchFileSystem::ListDirectory(
    const std::string& directory, const ListCallback& callback, bool recursive) {
  VELL_INJECT(Operation::ListDirectory);
  return inner_.ListDirectory(directory, callback, recursive);
}

MaybeType<Failure, void> FaultInjectingPatchFileSystem::CreateDirectories(
    const std::string& path) {
  VELL_INJECT(Operation::CreateDirectories);
  return inner_.CreateDirectories(path);
}

MaybeType<Failure, void> FaultInjectingPatchFileSystem::CreateSymbolicLink(
    const std::string& linkPath, const std::string& target) {
  VELL_INJECT(Operation::CreateSymbolicLink);
  return inner_.CreateSymbolicLink(linkPath, target);
}

// When this is made to fail, earlier writes stay in the inner file and only the sync is left out.
MaybeType<Failure, void> FaultInjectingPatchFileSystem::Sync(FileHandle handle) {
  VELL_INJECT(Operation::Sync);
  return inner_.Sync(handle);
}

MaybeType<Failure, void> FaultInjectingPatchFileSystem::Rename(const std::string& from, const std::string& to) {
  VELL_INJECT(Operation::Rename);
  return inner_.Rename(from, to);
}

MaybeType<Failure, void> FaultInjectingPatchFileSystem::SyncVolume(const std::string& path) {
  VELL_INJECT(Operation::SyncVolume);
  return inner_.SyncVolume(path);
}

#undef VELL_INJECT

}  // namespace Vell::Testing
