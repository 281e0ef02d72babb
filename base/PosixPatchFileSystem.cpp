#include "base/PosixPatchFileSystem.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/FailureCodes.h"
#include "base/Paths.h"
#include "base/platform/ErrorText.h"
#include "base/platform/ProgramFolders.h"

namespace Vell {

namespace {

constexpr uint32_t kOwnerExecute = 0100;

Failure EmptyPath() { return Failure(PatchErrors::InvalidArgument, "Empty path"); }
Failure InvalidHandle() { return Failure(PatchErrors::InvalidArgument, "Invalid file handle"); }

FileStatus StatusOf(Platform::FileAttributes& attributes) {
  FileStatus status;
  if (attributes.isSymbolicLink) {
    status.symlinkTarget = std::move(attributes.linkTarget);
    return status;
  }
  status.isDirectory = attributes.isDirectory;
  if (!attributes.isDirectory) {
    status.size = attributes.size;
    if (attributes.isRegularFile && (attributes.mode & kOwnerExecute) != 0) {
      status.permissions = kPermissionExecutable;
    }
  }
  status.lastWriteTime = attributes.lastWriteTime;
  return status;
}

}  // namespace

PosixPatchFileSystem::PosixPatchFileSystem() = default;

PosixPatchFileSystem::PosixPatchFileSystem(const std::string& installRoot)
    : tree_(installRoot.empty() ? std::string() : Paths::Normalize(installRoot)) {}

MaybeType<Failure, FileHandle> PosixPatchFileSystem::Open(const std::string& path, bool write) {
  if (path.empty()) return EmptyPath();
  const std::string normalized = Paths::Normalize(path);
  const Platform::OpenedFile opened =
      write ? tree_.OpenForWriting(normalized) : tree_.OpenForReading(normalized);
  if (opened.error != 0) return FailureFromWin32Error(opened.error, normalized);
  return opened.descriptor;
}

MaybeType<Failure, FileHandle> PosixPatchFileSystem::OpenForReading(const std::string& path) {
  return Open(path, false);
}

MaybeType<Failure, FileHandle> PosixPatchFileSystem::OpenForWriting(const std::string& path) {
  return Open(path, true);
}

MaybeType<Failure, PatchFileSystem::TemporaryFile> PosixPatchFileSystem::CreateTemporaryFile(
    const std::string& directory) {
  std::string folder = Paths::Normalize(directory);
  if (folder.empty()) folder = Paths::Normalize(Paths::GetTempFolder());
  MaybeType<Failure, void> created = CreateDirectories(folder);
  if (created.Failed()) {
    return created.TakeFailure().AddContext("Error creating directory for temporary file");
  }
  TemporaryFile file;
  const Platform::OpenedFile opened = tree_.CreateUniqueFile(folder, "tmp", file.path);
  if (opened.error != 0) return FailureFromWin32Error(opened.error, folder);
  file.handle = opened.descriptor;
  file.path = Paths::Normalize(file.path);
  return file;
}

template <bool kWrite>
MaybeType<Failure, void> PosixPatchFileSystem::Transfer(FileHandle handle, uint64_t offset,
                                                        char* data, uint64_t size) {
  if (handle < 0) return InvalidHandle();
  if (data == nullptr && size != 0) {
    return Failure(PatchErrors::InvalidArgument, "Argument data can't be null");
  }
  if (size > std::numeric_limits<uint64_t>::max() - offset) {
    return Failure(PatchErrors::InvalidArgument, "Invalid size");
  }
  uint64_t done = 0;
  while (done < size) {
    const uint64_t portion = std::min(size - done, singleTransferLimit_);
    const uint64_t portionOffset = offset + done;
    const Platform::Transferred moved =
        kWrite ? Platform::WriteAt(handle, portionOffset, data + done, portion)
               : Platform::ReadAt(handle, portionOffset, data + done, portion);
    if (moved.error != 0) {
      return FailureFromWin32Error(moved.error, std::string())
          .AddContext(kWrite ? "Error writing {size} bytes at offset {offset}"
                             : "Error reading {size} bytes at offset {offset}",
                      static_cast<uint32_t>(portion), portionOffset);
    }
    if (moved.bytes == 0) {
      // The end of the file on a read; a device that takes nothing more on a write.
      if (kWrite) {
        return Failure(PatchErrors::NoDiskSpace,
                       "Could only write {actual} out of {expected} bytes", done, size);
      }
      return Failure(PatchErrors::CorruptData,
                     "Could only read {actual} out of {expected} bytes", done, size);
    }
    done += moved.bytes;
  }
  return Ok();
}

MaybeType<Failure, void> PosixPatchFileSystem::Read(FileHandle handle, uint64_t offset, void* data,
                                                    uint64_t size) {
  return Transfer<false>(handle, offset, static_cast<char*>(data), size);
}

MaybeType<Failure, void> PosixPatchFileSystem::Write(FileHandle handle, uint64_t offset,
                                                     const void* data, uint64_t size) {
  // The write path only reads from the buffer.
  return Transfer<true>(handle, offset, const_cast<char*>(static_cast<const char*>(data)), size);
}

MaybeType<Failure, void> PosixPatchFileSystem::Resize(FileHandle handle, uint64_t size) {
  if (handle < 0) return InvalidHandle();
  const uint32_t error = Platform::SetFileSize(handle, size);
  if (error != 0) {
    return FailureFromWin32Error(error, std::string()).AddContext("Error setting end of file");
  }
  return Ok();
}

MaybeType<Failure, void> PosixPatchFileSystem::SetPermissions(FileHandle handle,
                                                              uint32_t permissions) {
  if (handle < 0) return InvalidHandle();
  const uint32_t error =
      Platform::SetExecutable(handle, (permissions & kPermissionExecutable) != 0);
  if (error != 0) {
    return FailureFromWin32Error(error, std::string()).AddContext("Error setting permissions");
  }
  return Ok();
}

MaybeType<Failure, void> PosixPatchFileSystem::TakePermissions(FileHandle handle, const std::string& model) {
  if (handle < 0) return InvalidHandle();
  if (model.empty()) return EmptyPath();
  Platform::FileAttributes attributes;
  const uint32_t looked = tree_.GetAttributes(Paths::Normalize(model), attributes);
  if (looked != 0 && looked != Win32Error::FileNotFound && looked != Win32Error::PathNotFound) {
    return FailureFromWin32Error(looked, model).AddContext("Error reading the permissions of {path}", model);
  }
  const std::optional<uint32_t> bits =
      looked == 0 && attributes.isRegularFile ? std::optional<uint32_t>(attributes.mode) : std::nullopt;
  const uint32_t error = Platform::SetPermissionBits(handle, bits);
  if (error != 0) return FailureFromWin32Error(error, std::string()).AddContext("Error setting permissions");
  return Ok();
}

void PosixPatchFileSystem::Close(FileHandle handle) { Platform::CloseFile(handle); }

MaybeType<Failure, void> PosixPatchFileSystem::Sync(FileHandle handle) {
  if (handle < 0) return InvalidHandle();
  const uint32_t error = Platform::SyncFile(handle);
  if (error != 0) return FailureFromWin32Error(error, std::string()).AddContext("Error flushing file");
  return Ok();
}

MaybeType<Failure, void> PosixPatchFileSystem::Rename(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return EmptyPath();
  const std::string source = Paths::Normalize(from);
  const std::string target = Paths::Normalize(to);
  const uint32_t error = tree_.Rename(source, target);
  if (error != 0) {
    return FailureFromWin32Error(error, target).AddContext("Error renaming {from} to {to}", source, target);
  }
  return Ok();
}

MaybeType<Failure, void> PosixPatchFileSystem::Delete(const std::string& path) {
  if (path.empty()) return EmptyPath();
  const std::string normalized = Paths::Normalize(path);
  const uint32_t error = tree_.Remove(normalized);
  if (error == Win32Error::FileNotFound || error == Win32Error::PathNotFound) return Ok();
  if (error != 0) return FailureFromWin32Error(error, normalized);
  return Ok();
}

MaybeType<Failure, FileStatus> PosixPatchFileSystem::GetStatus(const std::string& path) {
  if (path.empty()) return EmptyPath();
  const std::string normalized = Paths::Normalize(path);
  Platform::FileAttributes attributes;
  const uint32_t error = tree_.GetAttributes(normalized, attributes);
  if (error != 0) return FailureFromWin32Error(error, normalized);
  return StatusOf(attributes);
}

MaybeType<Failure, void> PosixPatchFileSystem::ListDirectory(const std::string& directory,
                                                             const ListCallback& callback,
                                                             bool recursive) {
  const std::string root = Paths::Normalize(directory);
  std::vector<std::string> pending{root};
  std::vector<Platform::FolderEntry> entries;
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    const uint32_t error = tree_.List(folder, entries);
    if (error != 0) {
      return FailureFromWin32Error(error, folder)
          .AddContext("Error listing files in directory {directory}", folder);
    }
    for (Platform::FolderEntry& listed : entries) {
      std::string full = folder;
      if (full.empty() || full.back() != '/') full.push_back('/');
      full += listed.name;
      DirectoryEntry entry;
      size_t relativeStart = root.size();
      if (relativeStart < full.size() && full[relativeStart] == '/') ++relativeStart;
      entry.path = full.substr(relativeStart);
      entry.status = StatusOf(listed.attributes);
      const bool enter = recursive && entry.status.isDirectory;
      MaybeType<Failure, void> handled = callback(entry);
      if (handled.Failed()) return handled;
      if (enter) pending.push_back(std::move(full));
    }
  }
  return Ok();
}

MaybeType<Failure, void> PosixPatchFileSystem::CreateDirectories(const std::string& path) {
  const std::string normalized = Paths::Normalize(path);
  MaybeType<Failure, FileStatus> status = GetStatus(normalized);
  if (status.Succeeded() && !status->isDirectory && status->symlinkTarget.empty()) {
    return Failure("Path {path} is a file", normalized);
  }
  // Every level is created and "already there" accepted, rather than each tested first.
  std::vector<std::string> components;
  std::string current = normalized;
  if (!Paths::IsRoot(current)) {
    for (;;) {
      components.push_back(Paths::GetFileName(current));
      current = Paths::GetParentPath(current);
      if (current.empty() || Paths::IsRoot(current)) break;
    }
  }
  for (auto it = components.rbegin(); it != components.rend(); ++it) {
    current = Paths::Join(current, *it);
    const uint32_t error = tree_.MakeDirectory(current);
    if (error != 0 && error != Win32Error::AlreadyExists) {
      return FailureFromWin32Error(error, current);
    }
  }
  return Ok();
}

MaybeType<Failure, void> PosixPatchFileSystem::CreateSymbolicLink(const std::string& linkPath,
                                                                  const std::string& target) {
  if (linkPath.empty()) return Failure(PatchErrors::InvalidArgument, "Empty link path");
  if (target.empty()) return Failure(PatchErrors::InvalidArgument, "Empty link target");
  const std::string normalized = Paths::Normalize(linkPath);
  const uint32_t error = tree_.MakeSymbolicLink(normalized, target);
  if (error != 0) return FailureFromWin32Error(error, normalized);
  return Ok();
}

}  // namespace Vell
