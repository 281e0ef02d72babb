/*
 * Provides the parts of the file layer that can be built without knowing the system beneath:
 * defaults for optional operations, questions and collected listings, whole-file reads, and
 * failures made from Win32 error numbers. The defaults either fail, succeed without doing
 * anything, or pass the work on to Rename, Delete or ListDirectory. Exists, GetFileSize, the
 * listings and ReadWholeFile go through virtual calls, so they follow whatever an implementation
 * overrides. They also rely on its failure codes, which PatchErrorFromWin32Error supplies for
 * failures built here.
 */
#include "base/PatchFileSystem.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/FailureCodes.h"
#include "base/FileDiagnostics.h"
#include "base/Paths.h"
#include "base/StringUtils.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileQueries.h"
#include "base/platform/TimeText.h"

namespace Vell {

namespace {

// What ErrorText gives for a number the system has no text for.
constexpr char kNoSystemText[] = "Failed to get error text";
// Holds even where a caller of ReadWholeFile passes a larger maxSize.
constexpr uint64_t kLargestWholeFile = 0x7FFFFFFF;
// As many links as the system follows in one path.
constexpr int kMostLinks = 40;

}  // namespace

// A file system that cannot do these says so: the patcher never falls back on a form that
// could tear a file.
MaybeType<Failure, void> PatchFileSystem::Sync(FileHandle) {
  return Failure(PatchErrors::InvalidArgument, "This file system cannot flush a file");
}

MaybeType<Failure, void> PatchFileSystem::SyncVolume(const std::string&) {
  return Failure(PatchErrors::InvalidArgument, "This file system cannot flush a volume");
}

MaybeType<Failure, void> PatchFileSystem::Rename(const std::string&, const std::string&) {
  return Failure(PatchErrors::InvalidArgument, "This file system cannot rename a file");
}

MaybeType<Failure, void> PatchFileSystem::TakePermissions(FileHandle, const std::string&) { return Ok(); }

MaybeType<Failure, void> PatchFileSystem::SetPermissionsAsNew(const std::string&, uint32_t) { return Ok(); }

MaybeType<Failure, Platform::FileIdentity> PatchFileSystem::GetIdentity(const std::string&) {
  return Failure(PatchErrors::InvalidArgument, "This file system tells no file's identity");
}

// Ignores the folder and the other accounts, so the answer is true or a failure, never false. An
// implementation that does not override Rename gets that default's InvalidArgument failure here.
MaybeType<Failure, bool> PatchFileSystem::ReplaceWhereOthersCould(const std::string&, const std::string& from,
                                                                  const std::string& path,
                                                                  const Platform::OthersOnTheWay&) {
  MaybeType<Failure, void> renamed = Rename(from, path);
  if (renamed.Failed()) return renamed.TakeFailure();
  return true;
}

// Delete succeeds for a path that is not there, so true also covers nothing to remove.
MaybeType<Failure, bool> PatchFileSystem::RemoveWhereOthersCould(const std::string&, const std::string& path,
                                                                 const Platform::OthersOnTheWay&) {
  MaybeType<Failure, void> removed = Delete(path);
  if (removed.Failed()) return removed.TakeFailure();
  return true;
}

MaybeType<Failure, bool> PatchFileSystem::HeldFolderWritableBy(const Platform::AccessRights&) { return true; }

// The unread callback is never called here: a folder that cannot be read has whatever effect
// ListDirectory gives it.
MaybeType<Failure, void> PatchFileSystem::ListDirectoryPastUnread(const std::string& directory,
                                                                  const ListCallback& callback, bool recursive,
                                                                  const UnreadCallback&) {
  return ListDirectory(directory, callback, recursive);
}

MaybeType<Failure, Platform::FileIdentity> PatchFileSystem::HoldFolder(const std::string&) {
  return Failure(PatchErrors::InvalidArgument, "This file system holds no folder");
}

// Succeeds although nothing is judged, so callers can ask for judging on any file system; the two
// refusal queries below match this by reporting none.
MaybeType<Failure, void> PatchFileSystem::JudgeWrites(const Platform::OthersOnTheWay&) { return Ok(); }

std::optional<Failure> PatchFileSystem::FirstWriteRefusal() { return std::nullopt; }

std::optional<Failure> PatchFileSystem::WriteRefusalInto(const std::string&) { return std::nullopt; }

// The field is the mark, not the code: an AccessDenied failure without it came from the system or
// another check.
bool IsWriteRefusal(const Failure& failure) { return failure.GetFields().contains(kRefusedFolderField); }

MaybeType<Failure, bool> PatchFileSystem::Exists(const std::string& path) {
  MaybeType<Failure, FileStatus> status = GetStatus(path);
  if (status.Succeeded()) return true;
  // Only FileNotFound means absent. A folder that may not be read or a failing disk stays a
  // failure, so a caller does not take the file for missing.
  if (status.GetFailure().GetCode() == PatchErrors::FileNotFound) return false;
  return status.TakeFailure();
}

// A symbolic link's status carries no size, so this gives 0 for one; ReadWholeFile follows the
// links itself for that reason.
MaybeType<Failure, uint64_t> PatchFileSystem::GetFileSize(const std::string& path) {
  MaybeType<Failure, FileStatus> status = GetStatus(path);
  if (status.Failed()) return status.TakeFailure();
  return status->size;
}

namespace {

// Lists `directory` and hands every kept entry to `keep`; with `unread`, collects there the
// folders that cannot be read instead of failing.
template <typename Keep>
MaybeType<Failure, void> ListKept(PatchFileSystem& fileSystem, const std::string& directory,
                                  bool includeDirectories, bool recursive,
                                  const CancellationToken* token, Keep keep,
                                  std::vector<PatchFileSystem::UnreadFolder>* unread = nullptr) {
  const PatchFileSystem::ListCallback callback = [&](PatchFileSystem::DirectoryEntry& entry) -> MaybeType<Failure, void> {
    // Checked once per entry, before it is kept, so a listing without entries succeeds even with a
    // cancelled token.
    if (token != nullptr && token->IsCancelled()) return MakeCancelledFailure();
    // Filters only what is kept; the listing still descends into folders when recursive. A link to
    // a folder does not report isDirectory, so it is kept either way.
    if (includeDirectories || !entry.status.isDirectory) keep(entry);
    return Ok();
  };
  if (unread == nullptr) return fileSystem.ListDirectory(directory, callback, recursive);
  return fileSystem.ListDirectoryPastUnread(directory, callback, recursive,
                                            [unread](PatchFileSystem::UnreadFolder& folder) -> MaybeType<Failure, void> {
                                              // Returning Ok lets the listing go on past this
                                              // folder.
                                              unread->push_back(std::move(folder));
                                              return Ok();
                                            });
}

}  // namespace

MaybeType<Failure, std::vector<PatchFileSystem::DirectoryEntry>> PatchFileSystem::ListDirectoryEntries(
    const std::string& directory, bool includeDirectories, bool recursive,
    const CancellationToken* token, std::vector<UnreadFolder>* unread) {
  std::vector<DirectoryEntry> entries;
  std::vector<UnreadFolder> folders;
  MaybeType<Failure, void> listed =
      ListKept(*this, directory, includeDirectories, recursive, token,
               [&entries](DirectoryEntry& entry) { entries.push_back(std::move(entry)); },
               unread != nullptr ? &folders : nullptr);
  if (listed.Failed()) return listed.TakeFailure();
  // Assigned only after success: a failed listing leaves the caller's vector as it was, and a
  // successful one replaces its old contents.
  if (unread != nullptr) *unread = std::move(folders);
  return entries;
}

MaybeType<Failure, std::vector<std::string>> PatchFileSystem::ListDirectoryPaths(
    const std::string& directory, bool includeDirectories, bool recursive,
    const CancellationToken* token) {
  std::vector<std::string> paths;
  // Passes no collector for unread folders, so this listing goes through plain ListDirectory.
  MaybeType<Failure, void> listed =
      ListKept(*this, directory, includeDirectories, recursive, token,
               [&paths](DirectoryEntry& entry) { paths.push_back(std::move(entry.path)); });
  if (listed.Failed()) return listed.TakeFailure();
  return paths;
}

namespace Paths {

MaybeType<Failure, std::string> ReadWholeFile(PatchFileSystem& fileSystem,
                                              const std::string& path) {
  return ReadWholeFile(fileSystem, path, kLargestWholeFile);
}

MaybeType<Failure, std::string> ReadWholeFile(PatchFileSystem& fileSystem,
                                              const std::string& path, uint64_t maxSize) {
  MaybeType<Failure, FileHandle> opened = fileSystem.OpenForReading(path);
  if (opened.Failed()) return opened.TakeFailure().AddContext("Error opening file");
  const FileHandle handle = opened.GetValue();
  // A lambda, so that its early returns all lead to the one Close below and the handle cannot
  // leak.
  auto read = [&]() -> MaybeType<Failure, std::string> {
    MaybeType<Failure, FileStatus> status = fileSystem.GetStatus(path);
    // Where the open followed a link, the size is its target's: a link's own status
    // has none, and would read as an empty file.
    std::string current = path;
    // Follows the links one at a time, a relative target counting from the folder of the link that
    // stores it: "/data/link" storing "v2/file" leads to "/data/v2/file". The hop limit ends the
    // walk where links point at one another.
    for (int hops = 0; status.Succeeded() && !status->symlinkTarget.empty() && hops < kMostLinks;
         ++hops) {
      const std::string& target = status->symlinkTarget;
      current = Paths::IsAbsolute(target) ? target
                                          : Paths::Join(Paths::GetParentPath(current), target);
      // Comes after the new path is built, because target refers into the status replaced here.
      status = fileSystem.GetStatus(current);
    }
    if (status.Failed()) return status.TakeFailure().AddContext("Error getting file size");
    const uint64_t size = status->size;
    // Both limits are tested before the buffer is allocated, so an oversized file costs no memory.
    // With maxSize 10, a file of 10 bytes passes and one of 11 fails.
    if (size > kLargestWholeFile || size > maxSize) return Failure("File too large at {size} bytes", size);
    std::string content(static_cast<size_t>(size), '\0');
    // Asks for exactly the size found above: a file cut short since then fails as CorruptData, and
    // bytes added since then are not read.
    MaybeType<Failure, void> done = fileSystem.Read(handle, 0, content.data(), size);
    if (done.Failed()) return done.TakeFailure().AddContext("Error reading file");
    return content;
  };
  MaybeType<Failure, std::string> content = read();
  fileSystem.Close(handle);
  return content;
}

}  // namespace Paths

FileSystemTimePoint FileTimeToSystemTime(uint64_t fileTime) {
  // Compared before subtracting, since an unsigned difference would wrap to a huge value for
  // earlier times. A time 10,000,000 ticks past the epoch gives one second after 1970.
  const uint64_t ticks = fileTime > kUnixEpochFileTime ? fileTime - kUnixEpochFileTime : 0;
  // Ticks beyond the signed range (after the year 30828) are held at its end.
  const int64_t since1970 = ticks > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                      : static_cast<int64_t>(ticks);
  return FileSystemTimePoint(FileClockDuration(since1970));
}

// Groups the numbers by what a caller can do about them. Exists depends on both 2 and 3 becoming
// FileNotFound. An unlisted number becomes Unspecified, but FailureFromWin32Error still keeps it
// in the errorCode field.
int32_t PatchErrorFromWin32Error(uint32_t errorCode) {
  switch (errorCode) {
    case 2:     // ERROR_FILE_NOT_FOUND
    case 3:     // ERROR_PATH_NOT_FOUND
      return PatchErrors::FileNotFound;
    case 5:     // ERROR_ACCESS_DENIED
      return PatchErrors::AccessDenied;
    case 32:    // ERROR_SHARING_VIOLATION: here a running program's file (ETXTBSY)
    case 33:    // ERROR_LOCK_VIOLATION
    case 1224:  // ERROR_USER_MAPPED_FILE
      return PatchErrors::FileLocked;
    case 39:    // ERROR_HANDLE_DISK_FULL
    case 112:   // ERROR_DISK_FULL
    case 1295:  // ERROR_DISK_QUOTA_EXCEEDED: a full quota leaves no room either
      return PatchErrors::NoDiskSpace;
    case 995:   // ERROR_OPERATION_ABORTED
      return PatchErrors::Cancelled;
    case 1117:  // ERROR_IO_DEVICE
    case 1392:  // ERROR_FILE_CORRUPT
    case 1393:  // ERROR_DISK_CORRUPT
      return PatchErrors::CorruptData;
    default:
      return PatchErrors::Unspecified;
  }
}

Failure FailureFromWin32Error(uint32_t errorCode, const std::string& path) {
  char text[1024] = {};
  GetErrorText(errorCode, text, sizeof text);
  std::string message;
  // The placeholder for an unknown number is left out, so the message stays empty and the number
  // speaks for itself. The comparison needs kNoSystemText to match ErrorText's wording exactly.
  if (std::strcmp(text, kNoSystemText) != 0) Text::Trim(text, message, " \t\n\r\f\v");
  const int32_t code = PatchErrorFromWin32Error(errorCode);
  Failure failure(code, "Error code {errorCode}: {message}", static_cast<int32_t>(errorCode),
                  message);
  // At most one of these three adds details, as they test the same mapped code; error 112, for
  // example, reaches only the inode check.
  if (code == PatchErrors::AccessDenied) DescribeFileAccess(failure, path);
  if (code == PatchErrors::FileLocked) DescribeFileLock(failure, path);
  if (code == PatchErrors::NoDiskSpace) NoteNoFreeInodes(failure, path);
  return failure;
}

std::string NoFreeInodesFolderOf(const Failure& failure) {
  const auto found = failure.GetFields().find(kNoFreeInodesFolderField);
  return found == failure.GetFields().end() ? std::string() : found->second.text;
}

// Does not look at the failure's code, so callers must pass only full-disk failures.
void NoteNoFreeInodes(Failure& failure, const std::string& path) {
  if (path.empty()) return;
  // Asked where the failure was met: the nearest folder that exists on the way up holds
  // what was to be made, or lies on the same file system.
  const std::string folder = Paths::GetParentPath(path);
  // For "/mnt/x/new/a.bin" where only "/mnt/x" exists, the climb tries "/mnt/x/new", then asks
  // "/mnt/x" for its counts.
  for (std::string at = folder; !at.empty();) {
    uint64_t total = 0;
    uint64_t free = 0;
    if (FileSystem::IsDirectory(at.c_str())) {
      // A total of 0 means the file system reports no inode count, so 0 free says nothing there.
      if (FileSystem::GetFileCounts(at.c_str(), total, free) && total != 0 && free == 0) {
        // Records the folder of the path itself, which may not exist yet, not the one where the
        // climb stopped.
        failure.SetStringField(kNoFreeInodesFolderField, folder);
        failure.SetStringField(kInodeCountField, std::to_string(total));
      }
      // Stops at the first existing folder whatever its counts, since one further up may lie on
      // another file system.
      return;
    }
    const std::string parent = Paths::GetParentPath(at);
    // A root that is its own parent would otherwise keep the loop going forever.
    if (parent == at) return;
    at = parent;
  }
}

Failure FailureFromWin32Error(const std::string& path) {
  // Read before anything else runs, as a later system call could overwrite the thread's last
  // error.
  const uint32_t errorCode = GetLastError();
  return FailureFromWin32Error(errorCode, path);
}

}  // namespace Vell
