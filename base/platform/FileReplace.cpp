#include "base/platform/FileReplace.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <optional>
#include <string_view>
#include <utility>

#include "base/platform/DescriptorIo.h"
#include "base/platform/ErrnoMapping.h"
#include "base/platform/ErrorText.h"
#include "base/platform/Folder.h"
#include "base/platform/OpenFolderPath.h"
#include "base/platform/RandomBytes.h"
#include "base/platform/RemovableByOthers.h"
#include "base/platform/SharedFiles.h"
#include "base/platform/WrittenOnlyBy.h"

namespace Vell::Platform {

namespace {

uint32_t LastError() { return Win32ErrorFromErrno(errno); }

// Reads the whole regular file open in `file`, which it closes; with an `owner`, only one
// that nobody but root and that account can have written.
uint32_t ReadOpened(OwnedFile file, uint64_t maxBytes, std::string& content, std::optional<uid_t> owner) {
  const int fd = file.Get();
  const bool ownOnly = owner.has_value();
  struct stat info;
  if (fstat(fd, &info) != 0) return LastError();
  if (!S_ISREG(info.st_mode) || (ownOnly && !WrittenOnlyBy(info, *owner))) return Win32Error::AccessDenied;
  // Reads of a regular file wait for their data as usual.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (static_cast<uint64_t>(info.st_size) > maxBytes) return Win32Error::FileTooLarge;
  char buffer[16384];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const uint32_t error = LastError();
      content.clear();
      return error;
    }
    // The file may grow while it is read; the limit holds all the same.
    if (content.size() + static_cast<size_t>(got) > maxBytes) {
      content.clear();
      return Win32Error::FileTooLarge;
    }
    content.append(buffer, static_cast<size_t>(got));
  }
  return Win32Error::Success;
}

// With an `owner`, only a file that nobody but root and that account can have written is
// read; with it, or without `followLinks`, a link at the path is refused.
uint32_t ReadContents(const std::string& path, uint64_t maxBytes, std::string& content,
                      std::optional<uid_t> owner, bool followLinks = true) {
  const bool ownOnly = owner.has_value();
  const bool noFollow = ownOnly || !followLinks;
  content.clear();
  // Opening a pipe or a device blocks until someone writes to it (or never returns) and
  // reading one has no end: only a regular file is read, and the open itself never waits.
  const int fd = OpenPath(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) return noFollow && errno == ELOOP ? Win32Error::AccessDenied : LastError();
  return ReadOpened(OwnedFile(fd), maxBytes, content, owner);
}

}  // namespace

uint32_t ReplaceFileContents(const std::string& path, const std::string& content,
                             uint32_t newFileMode) {
  if (path.empty()) return Win32Error::InvalidParameter;
  if (path.back() == '/') return Win32Error::InvalidName;

  std::string temp;
  const int fd = CreateTemporaryBeside(path, temp);
  // The new file cannot be missing, only its folder can: that is "path not found".
  if (fd < 0) return errno == ENOENT ? Win32Error::PathNotFound : LastError();

  struct stat existing;
  const mode_t mode = stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777)
                                                          : static_cast<mode_t>(newFileMode);
  bool ok = WriteAll(fd, content.data(), content.size()) && fchmod(fd, mode) == 0 &&
            fsync(fd) == 0;
  int error = ok ? 0 : errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    return Win32ErrorFromErrno(error);
  }
  return Win32Error::Success;
}

uint32_t ReplaceFileContentsIn(int folder, const std::string& name, const std::string& content,
                               uint32_t newFileMode, bool forFolderGroup) {
  if (!IsSingleName(name)) return Win32Error::InvalidParameter;
  // The mode of what stands at the name itself: a link's target is not asked.
  struct stat existing;
  const bool regular =
      fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode);
  const mode_t mode = regular ? (existing.st_mode & 0777) & ~static_cast<mode_t>(S_IWOTH)
                              : static_cast<mode_t>(newFileMode);
  std::string temporary;
  OpenedFile created = CreateUniqueFileIn(folder, (name + ".tmp-").c_str(), temporary);
  if (created.error != 0) return created.error;
  // Closed here, to learn whether the close kept everything written.
  const int fd = created.file.Release();
  bool ok = WriteAll(fd, content.data(), content.size()) && fchmod(fd, mode) == 0;
  if (ok && forFolderGroup) ShareWithFolderGroup(folder, fd);
  ok = ok && fsync(fd) == 0;
  int error = ok ? 0 : errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    unlinkat(folder, temporary.c_str(), 0);
    return Win32ErrorFromErrno(error);
  }
  const uint32_t renamed = RenameIn(folder, temporary, folder, name);
  if (renamed != 0) unlinkat(folder, temporary.c_str(), 0);
  return renamed;
}

uint32_t RemoveLeftReplacementsIn(int folder, const std::string& name, std::vector<std::string>& removed) {
  removed.clear();
  if (!IsSingleName(name)) return Win32Error::InvalidParameter;
  FileIdentity identity;
  const OpenedFolder listing = OpenFolderToListIn(folder, ".", identity);
  if (listing.error != 0) return listing.error;
  std::vector<FolderItem> items;
  if (const uint32_t listed = ListKinds(listing.folder.Get(), items); listed != 0) return listed;
  // The names CreateUniqueFileIn gives with the prefix ReplaceFileContentsIn asks for.
  const std::string prefix = name + ".tmp-";
  const auto ours = [&prefix](std::string_view entry) {
    if (entry.size() != prefix.size() + 6 || !entry.starts_with(prefix)) return false;
    for (const char letter : entry.substr(prefix.size())) {
      const bool digit = letter >= '0' && letter <= '9';
      if (!digit && !(letter >= 'A' && letter <= 'Z') && !(letter >= 'a' && letter <= 'z')) return false;
    }
    return true;
  };
  for (const FolderItem& item : items) {
    if (item.isDirectory || item.isSymbolicLink || !ours(item.name)) continue;
    const JudgedEntry judged = JudgeRemoval(folder, item.name);
    FileAttributes attributes;
    if (judged.error != 0 || GetAttributesIn(judged.folder.Get(), judged.name, attributes) != 0) continue;
    if (!attributes.isRegularFile || attributes.links != 1 || attributes.owner != static_cast<uint32_t>(geteuid())) {
      continue;
    }
    if (RemoveJudged(judged).error == 0) removed.push_back(item.name);
  }
  return Win32Error::Success;
}

uint32_t ReadFileContents(const std::string& path, uint64_t maxBytes, std::string& content) {
  return ReadContents(path, maxBytes, content, std::nullopt);
}

uint32_t ReadFileContentsNoFollow(const std::string& path, uint64_t maxBytes, std::string& content) {
  return ReadContents(path, maxBytes, content, std::nullopt, false);
}

uint32_t ReadFileContentsIn(int folder, const std::string& name, uint64_t maxBytes, std::string& content) {
  content.clear();
  OpenedFile opened = OpenForReadingIn(folder, name);
  if (opened.error != 0) return opened.error;
  return ReadOpened(std::move(opened.file), maxBytes, content, std::nullopt);
}

uint32_t ReadOwnFileContents(const std::string& path, uint64_t maxBytes, std::string& content) {
  return ReadContents(path, maxBytes, content, geteuid());
}

uint32_t ReadOwnFileContents(const std::string& path, uint64_t maxBytes, std::string& content,
                             uint32_t account) {
  return ReadContents(path, maxBytes, content, static_cast<uid_t>(account));
}

uint32_t MoveAsideIn(int folder, const std::string& name, std::string& movedTo) {
  movedTo.clear();
  if (!IsSingleName(name)) return Win32Error::InvalidParameter;
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // A name that someone else takes first is never replaced: another one is tried.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (!GetRandomBytes(random, sizeof random)) return Win32Error::NotEnoughMemory;
    std::string aside = name + ".stale-";
    for (const unsigned char byte : random) aside += kLetters[byte % (sizeof kLetters - 1)];
    if (renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) == 0) {
      movedTo = std::move(aside);
      return Win32Error::Success;
    }
    if (errno != EEXIST) return LastError();
  }
  return Win32Error::AlreadyExists;
}

uint32_t MoveAsideUnlessRegularFileIn(int folder, const std::string& name, std::string& movedTo) {
  movedTo.clear();
  if (!IsSingleName(name)) return Win32Error::InvalidParameter;
  struct stat info;
  if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Win32Error::Success : LastError();
  }
  if (S_ISREG(info.st_mode)) return Win32Error::Success;
  return MoveAsideIn(folder, name, movedTo);
}

ReachedFolder ReachFolderIn(int parent, const std::string& name, int attempts) {
  const auto gone = [](uint32_t error) { return error == Win32Error::FileNotFound || error == Win32Error::PathNotFound; };
  ReachedFolder reached;
  const auto end = [&reached](FolderReach outcome, uint32_t error) {
    reached.outcome = outcome;
    reached.folder = {OwnedFolder(), error};
    return std::move(reached);
  };
  if (!IsSingleName(name)) return end(FolderReach::kNotLooked, Win32Error::InvalidParameter);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    OpenedFolder opened = OpenFolderIn(parent, name, reached.identity);
    if (opened.error == 0) {
      reached.outcome = FolderReach::kOpened;
      reached.folder = std::move(opened);
      return reached;
    }
    FileAttributes attributes;
    const uint32_t looked = GetAttributesIn(parent, name, attributes);
    if (gone(looked)) {
      // With no open of the name left, made only.
      if (attempt + 1 >= attempts) {
        const uint32_t made = MakeDirectoryIn(parent, name);
        if (made != 0 && made != Win32Error::AlreadyExists) return end(FolderReach::kNotMade, made);
        continue;
      }
      // Made and opened at once (the next open of the name): a folder opened by its name
      // again could be another one renamed there meanwhile.
      MadeFolder made = MakeFolderIn(parent, name);
      if (!made.created) {
        if (made.error != Win32Error::AlreadyExists) return end(FolderReach::kNotMade, made.error);
        continue;  // what stands at the name is met on the next attempt
      }
      ++attempt;
      if (made.error != 0) continue;
      reached.outcome = FolderReach::kOpened;
      reached.made = made.made;
      reached.emptyWhenOpened = made.made;
      const uint32_t identified = GetIdentityOfOpen(made.folder.Get(), reached.identity);
      if (identified != 0) return end(FolderReach::kFolderNotOpened, identified);
      reached.identity.isMountRoot = false;
      reached.identity.mountRootUnknown = false;
      reached.folder = {std::move(made.folder), 0};
      return reached;
    }
    if (looked != 0) return end(FolderReach::kNotLooked, looked);
    if (attributes.isDirectory) {
      // A folder put at the name since the open failed is met again on the next attempt.
      if (gone(opened.error)) continue;
      return end(FolderReach::kFolderNotOpened, opened.error);
    }
    std::string aside;
    const uint32_t moved = MoveAsideIn(parent, name, aside);
    if (moved != 0 && !gone(moved)) return end(FolderReach::kNotMovedAside, moved);
    if (moved == 0) reached.movedAside.push_back(std::move(aside));
  }
  return end(FolderReach::kKeepsChanging, 0);
}

}  // namespace Vell::Platform
