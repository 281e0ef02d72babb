// How the power cut's disk is kept (see tests/support/PowerCutPatchFileSystem.h).
//
// A file's state on the disk is the bytes, mode and time of its last Sync, or of a
// SyncVolume of the folder (or of a folder below or above it; one beside it stands for
// another volume), or of the file as it was when first met.

#include "tests/support/PowerCutPatchFileSystem.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "base/Paths.h"
#include "patching/progress/PatchErrors.h"

namespace Vell::Testing {

namespace fs = std::filesystem;

// The folder is kept normalised because Below and SyncVolume compare it with normalised paths
// character by character.
PowerCutPatchFileSystem::PowerCutPatchFileSystem(PatchFileSystem& inner, const std::string& folder)
    : inner_(inner), folder_(Paths::Normalize(folder)) {}

void PowerCutPatchFileSystem::CutAt(uint64_t nth) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Compared with a count that runs from the object's creation and is never reset, so a number
  // already passed does not cut. 0 never matches, as the count is raised before it is compared.
  cutAt_ = nth;
}

void PowerCutPatchFileSystem::CutNow() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A second cut would note the files again and run the hook twice, so only the first one counts.
  if (!cut_) Cut();
}

uint64_t PowerCutPatchFileSystem::Changes() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return changes_;
}

bool PowerCutPatchFileSystem::WasCut() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return cut_;
}

void PowerCutPatchFileSystem::AtCut(std::function<void()> hook) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  atCutHook_ = std::move(hook);
}

PowerCutPatchFileSystem::FileState PowerCutPatchFileSystem::Look(const std::string& path) {
  FileState state;
  std::error_code error;
  // symlink_status does not follow links, so a link, a folder or a missing path all give a state
  // with `exists` false.
  if (!fs::is_regular_file(fs::symlink_status(path, error))) return state;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  state.exists = true;
  state.bytes = bytes.str();
  state.time = fs::last_write_time(path, error);
  state.mode = fs::status(path, error).permissions();
  return state;
}

void PowerCutPatchFileSystem::Put(const std::string& path, const FileState& state) {
  std::error_code error;
  if (!state.exists) {
    // Only a regular file is removed; a folder or link now standing at the path is left alone.
    if (fs::is_regular_file(fs::symlink_status(path, error))) fs::remove(path, error);
    return;
  }
  fs::create_directories(fs::path(path).parent_path(), error);
  // A file the run left read-only could otherwise not be opened for writing; its proper mode is
  // set again below.
  if (fs::exists(path, error)) fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, error);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(state.bytes.data(), static_cast<std::streamsize>(state.bytes.size()));
  }
  // The stream is closed by now, which matters for the time: a later flush of its buffer would
  // replace the time set here. The time goes last for the same reason.
  fs::permissions(path, state.mode, error);
  fs::last_write_time(path, state.time, error);
}

std::optional<std::string> PowerCutPatchFileSystem::Below(const std::string& path) const {
  const std::string normalized = Paths::Normalize(path);
  // The character after the prefix must be a slash. With the folder "/t/app", "/t/app/x" is below
  // it, but "/t/app2/x" is not, since its character 6 is "2".
  if (normalized == folder_ ||
      (normalized.size() > folder_.size() && normalized.compare(0, folder_.size(), folder_) == 0 &&
       normalized[folder_.size()] == '/')) {
    return normalized;
  }
  return std::nullopt;
}

void PowerCutPatchFileSystem::Meet(const std::string& path) {
  // Must run before the inner call that changes the file, or the change would pass for what was on
  // the disk. A path already known keeps its entry, which may date from a later flush.
  if (!disk_.contains(path)) disk_.emplace(path, Look(path));
}

bool PowerCutPatchFileSystem::Change() {
  if (cut_) return false;
  // The caller holds the mutex. With CutAt(3), changes 1 and 2 go through; the third cuts and is
  // refused before it reaches the inner file system. Later calls return above, so the count stays
  // at 3.
  if (++changes_ == cutAt_) {
    Cut();
    return false;
  }
  return true;
}

void PowerCutPatchFileSystem::Cut() {
  cut_ = true;
  if (atCutHook_) atCutHook_();
  // Looks at the real files of every path met so far. The refused change has not met its path yet,
  // so a file that only it would have touched is not noted, and Leave does not touch it.
  for (const auto& [path, onDisk] : disk_) atCut_[path] = Look(path);
}

Failure PowerCutPatchFileSystem::PowerOff() {
  return Failure(PatchErrors::CorruptData, "The power went off");
}

void PowerCutPatchFileSystem::Leave(Kind kind) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Empty before a cut, so Leave then does nothing.
  for (const auto& [path, now] : atCut_) {
    const auto known = disk_.find(path);
    if (known == disk_.end()) continue;
    if (kind == Kind::kOnlyWhatWasFlushed) {
      // A file deleted without a flush comes back here, and one never flushed is removed.
      Put(path, known->second);
    } else {
      FileState left = now;
      if (left.exists) {
        left.bytes = known->second.exists ? known->second.bytes : std::string();
        // Cuts or pads the flushed bytes to the size at the cut: flushed "abc" with a size of 5
        // gives "abc" and two zeros, with a size of 2 gives "ab". A file that never was on the
        // disk becomes all zeros.
        left.bytes.resize(now.bytes.size(), '\0');
      }
      Put(path, left);
    }
  }
}

// A macro, so that its return leaves the calling method. The mutex is released again before the
// inner call, so these calls are not held up by a change in progress.
#define VELL_POWER_ON() \
  if (WasCut()) return PowerOff()

// The lock is declared in the caller's own scope and so lasts to the end of the method: the count,
// the inner call and the notes in `disk_` form one step for other threads. Wrapping this in a
// block would release it too early.
#define VELL_CHANGE_BELOW(path)                          \
  std::lock_guard<std::recursive_mutex> lock(mutex_);    \
  if (!Change()) return PowerOff();                      \
  (void)0

MaybeType<Failure, FileHandle> PowerCutPatchFileSystem::OpenForReading(const std::string& path) {
  VELL_POWER_ON();
  return inner_.OpenForReading(path);
}

MaybeType<Failure, FileHandle> PowerCutPatchFileSystem::OpenForWriting(const std::string& path) {
  const std::optional<std::string> below = Below(path);
  if (!below) {
    VELL_POWER_ON();
    return inner_.OpenForWriting(path);
  }
  VELL_CHANGE_BELOW(*below);
  Meet(*below);
  MaybeType<Failure, FileHandle> opened = inner_.OpenForWriting(path);
  // Ties later writes and flushes through the handle to the path. A handle opened outside the
  // folder is not entered, and its writes are not counted.
  if (opened.Succeeded()) handles_[opened.GetValue()] = *below;
  return opened;
}

MaybeType<Failure, PatchFileSystem::TemporaryFile> PowerCutPatchFileSystem::CreateTemporaryFile(
    const std::string& directory) {
  if (!Below(directory)) {
    VELL_POWER_ON();
    return inner_.CreateTemporaryFile(directory);
  }
  VELL_CHANGE_BELOW(directory);
  MaybeType<Failure, TemporaryFile> made = inner_.CreateTemporaryFile(directory);
  if (made.Succeeded()) {
    Meet(made->path);
    // The name is known only once the file exists, so Meet has just seen the new file. This entry
    // replaces that: until a flush, the disk has no such file.
    disk_[made->path] = FileState();
    handles_[made->handle] = made->path;
  }
  return made;
}

MaybeType<Failure, void> PowerCutPatchFileSystem::Read(FileHandle handle, uint64_t offset, void* data,
                                                       uint64_t size) {
  VELL_POWER_ON();
  return inner_.Read(handle, offset, data, size);
}

// A handle from below the folder counts as a change; any other handle is refused only once the
// power is off.
#define VELL_CHANGE_OF_HANDLE(handle)                                        \
  std::lock_guard<std::recursive_mutex> lock(mutex_);                        \
  if (handles_.contains(handle) ? !Change() : cut_) return PowerOff();       \
  (void)0

MaybeType<Failure, void> PowerCutPatchFileSystem::Write(FileHandle handle, uint64_t offset, const void* data,
                                                        uint64_t size) {
  VELL_CHANGE_OF_HANDLE(handle);
  // `disk_` is left as it was: new bytes, sizes and modes reach it only through a flush.
  return inner_.Write(handle, offset, data, size);
}

MaybeType<Failure, void> PowerCutPatchFileSystem::Resize(FileHandle handle, uint64_t size) {
  VELL_CHANGE_OF_HANDLE(handle);
  return inner_.Resize(handle, size);
}

MaybeType<Failure, void> PowerCutPatchFileSystem::SetPermissions(FileHandle handle, uint32_t permissions) {
  VELL_CHANGE_OF_HANDLE(handle);
  return inner_.SetPermissions(handle, permissions);
}

MaybeType<Failure, void> PowerCutPatchFileSystem::TakePermissions(FileHandle handle, const std::string& model) {
  VELL_CHANGE_OF_HANDLE(handle);
  return inner_.TakePermissions(handle, model);
}

MaybeType<Failure, void> PowerCutPatchFileSystem::Sync(FileHandle handle) {
  VELL_CHANGE_OF_HANDLE(handle);
  MaybeType<Failure, void> synced = inner_.Sync(handle);
  if (synced.Succeeded()) {
    // Noted only after the inner flush succeeded. A cut at the flush itself, or a failed flush,
    // leaves the older state as what the disk holds.
    if (const auto open = handles_.find(handle); open != handles_.end()) disk_[open->second] = Look(open->second);
  }
  return synced;
}

MaybeType<Failure, void> PowerCutPatchFileSystem::SetPermissionsAsNew(const std::string& path,
                                                                      uint32_t permissions) {
  const std::optional<std::string> below = Below(path);
  if (!below) {
    VELL_POWER_ON();
    return inner_.SetPermissionsAsNew(path, permissions);
  }
  VELL_CHANGE_BELOW(*below);
  Meet(*below);
  return inner_.SetPermissionsAsNew(path, permissions);
}

void PowerCutPatchFileSystem::Close(FileHandle handle) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Forgotten before the inner close, after which the same handle value could be given to
    // another thread's open. Closing is not counted and still works after a cut, so the run can
    // release its files.
    handles_.erase(handle);
  }
  inner_.Close(handle);
}

MaybeType<Failure, void> PowerCutPatchFileSystem::Delete(const std::string& path) {
  const std::optional<std::string> below = Below(path);
  if (!below) {
    VELL_POWER_ON();
    return inner_.Delete(path);
  }
  VELL_CHANGE_BELOW(*below);
  Meet(*below);
  // The entry in `disk_` stays, as the deletion is not flushed: kOnlyWhatWasFlushed brings the
  // file back unless a SyncVolume came in between.
  return inner_.Delete(path);
}

MaybeType<Failure, FileStatus> PowerCutPatchFileSystem::GetStatus(const std::string& path) {
  VELL_POWER_ON();
  return inner_.GetStatus(path);
}

MaybeType<Failure, void> PowerCutPatchFileSystem::ListDirectory(const std::string& directory,
                                                                const ListCallback& callback, bool recursive) {
  VELL_POWER_ON();
  return inner_.ListDirectory(directory, callback, recursive);
}

MaybeType<Failure, void> PowerCutPatchFileSystem::CreateDirectories(const std::string& path) {
  const std::optional<std::string> below = Below(path);
  if (!below) {
    VELL_POWER_ON();
    return inner_.CreateDirectories(path);
  }
  // Counted but not met, since `disk_` describes regular files only.
  VELL_CHANGE_BELOW(*below);
  return inner_.CreateDirectories(path);
}

MaybeType<Failure, void> PowerCutPatchFileSystem::CreateSymbolicLink(const std::string& linkPath,
                                                                     const std::string& target) {
  const std::optional<std::string> below = Below(linkPath);
  if (!below) {
    VELL_POWER_ON();
    return inner_.CreateSymbolicLink(linkPath, target);
  }
  VELL_CHANGE_BELOW(*below);
  return inner_.CreateSymbolicLink(linkPath, target);
}

MaybeType<Failure, void> PowerCutPatchFileSystem::SyncVolume(const std::string& path) {
  VELL_CHANGE_BELOW(path);
  MaybeType<Failure, void> synced = inner_.SyncVolume(path);
  // The folder's volume is flushed from the folder, from below it or from above it; a
  // folder beside it stands for another volume, whose flush leaves this one's pages.
  const std::string normalized = Paths::Normalize(path);
  // With the folder "/t/app", "/t" is above it because character 2 of the folder is a slash, while
  // "/t/ap" is not. The root needs its own case: it already ends in the slash this looks for.
  const bool above = normalized == "/" || (folder_.size() > normalized.size() &&
                                           folder_.compare(0, normalized.size(), normalized) == 0 &&
                                           folder_[normalized.size()] == '/');
  if (synced.Succeeded() && (above || Below(path))) {
    // Files deleted since are noted as missing, so from here on their deletion outlasts a cut.
    for (auto& [file, onDisk] : disk_) onDisk = Look(file);
  }
  return synced;
}

MaybeType<Failure, Platform::FileIdentity> PowerCutPatchFileSystem::GetIdentity(const std::string& path) {
  VELL_POWER_ON();
  return inner_.GetIdentity(path);
}

MaybeType<Failure, void> PowerCutPatchFileSystem::Rename(const std::string& from, const std::string& to) {
  const std::optional<std::string> source = Below(from);
  const std::optional<std::string> target = Below(to);
  if (!source || !target) {
    VELL_POWER_ON();
    return inner_.Rename(from, to);
  }
  VELL_CHANGE_BELOW(*target);
  // Both ends are met before the rename, while each name still holds its own file.
  Meet(*source);
  Meet(*target);
  MaybeType<Failure, void> renamed = inner_.Rename(from, to);
  if (renamed.Succeeded()) {
    // Flushed by the interface's promise: the names, with what their file had on the disk.
    disk_[*target] = disk_[*source];
    // Cleared only after the target took the source's state. If the source was never flushed, the
    // target now counts as missing on the disk: kOnlyWhatWasFlushed removes it, and
    // kNamesAndSizesKept leaves it full of zeros.
    disk_[*source] = FileState();
  }
  return renamed;
}

MaybeType<Failure, Platform::FileIdentity> PowerCutPatchFileSystem::HoldFolder(const std::string& path) {
  VELL_POWER_ON();
  return inner_.HoldFolder(path);
}

#undef VELL_POWER_ON
#undef VELL_CHANGE_BELOW
#undef VELL_CHANGE_OF_HANDLE

}  // namespace Vell::Testing
