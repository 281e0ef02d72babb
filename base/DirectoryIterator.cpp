#include "base/DirectoryIterator.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/FileSystemPaths.h"
#include "base/PosixPatchFileSystem.h"
#include "base/platform/PathBuffer.h"

namespace Vell::FileSystem {

namespace {

bool Join(char* out, const char* first, const char* second) {
  const char* parts[] = {first, second};
  return Platform::PathJoinArray(out, kMaxPathBytes, 2, parts);
}

// Appends an entry's name to a folder path as it stands. A name is no path: '\' and ':'
// are ordinary characters in names here, and reading them as a separator or a drive
// (as a path join does) would name some other file.
bool JoinName(char* out, const char* folder, const char* name) {
  const size_t folderLength = std::strlen(folder);
  const size_t nameLength = std::strlen(name);
  const bool separator = folderLength != 0 && folder[folderLength - 1] != '/';
  if (folderLength + (separator ? 1 : 0) + nameLength >= kMaxPathBytes) return false;
  std::memcpy(out, folder, folderLength);
  char* end = out + folderLength;
  if (separator) *end++ = '/';
  std::memcpy(end, name, nameLength);
  end[nameLength] = '\0';
  return true;
}

// True when `name` matches `pattern`, where '*' stands for any run of bytes and '?' for
// one byte. On a mismatch the last '*' takes one byte more, so the walk is linear in
// the pattern's stars and never recursive.
bool Matches(const std::string& pattern, const std::string& name) {
  size_t p = 0;
  size_t n = 0;
  size_t star = std::string::npos;
  size_t starName = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      starName = n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The entries of `folder` ("" the working folder) whose names match `pattern`, in
// byte-wise order; none when the folder cannot be listed.
std::vector<DirectoryIterator::Entry> List(const std::string& folder, const std::string& pattern,
                                           bool directoriesOnly) {
  std::vector<DirectoryIterator::Entry> kept;
  if (pattern.empty()) return kept;
  PosixPatchFileSystem fileSystem;
  auto listed = fileSystem.ListDirectoryEntries(folder.empty() ? "." : folder, true, false,
                                                nullptr);
  if (listed.Failed()) return kept;
  for (PatchFileSystem::DirectoryEntry& entry : *listed) {
    if (entry.path == "." || entry.path == ".." || entry.path.size() >= kMaxPathBytes) continue;
    if (directoriesOnly && !entry.status.isDirectory) continue;
    if (!Matches(pattern, entry.path)) continue;
    kept.push_back({std::move(entry.path), entry.status.isDirectory});
  }
  std::sort(kept.begin(), kept.end(),
            [](const DirectoryIterator::Entry& a, const DirectoryIterator::Entry& b) {
              return std::strcmp(a.name.c_str(), b.name.c_str()) < 0;
            });
  return kept;
}

}  // namespace

DirectoryIterator::DirectoryIterator(std::vector<Entry> entries, const char* rootPath)
    : entries_(std::move(entries)) {
  NormalizePathChars(rootPath, rootPath_, false);
  valid_ = Join(directoryPath_, rootPath_, relativeFolder_);
  if (valid_) LoadEntry();
}

bool DirectoryIterator::IsValid() const { return valid_ && current_ < entries_.size(); }

const char* DirectoryIterator::GetName() const {
  return current_ < entries_.size() ? entries_[current_].name.c_str() : "";
}

bool DirectoryIterator::IsDirectory() const {
  return current_ < entries_.size() && entries_[current_].isDirectory;
}

bool DirectoryIterator::LoadEntry() {
  valid_ = false;
  if (current_ >= entries_.size()) return false;
  const char* name = entries_[current_].name.c_str();
  valid_ = JoinName(entryFullPath_, directoryPath_, name) &&
           JoinName(entryRelativePath_, relativeFolder_, name);
  return valid_;
}

void DirectoryIterator::Next() {
  valid_ = false;
  while (current_ < entries_.size()) {
    ++current_;
    if (LoadEntry()) return;
  }
}

std::shared_ptr<DirectoryIterator> OpenDirectory(const char* path, uint32_t flags) {
  char normalized[kMaxPathBytes] = {};
  const size_t length = path == nullptr ? kMaxPathBytes : std::strlen(path);
  if (length >= kMaxPathBytes) {
    return std::make_shared<DirectoryIterator>(std::vector<DirectoryIterator::Entry>(), "");
  }
  NormalizePathChars(path, normalized, false);
  const char* lastSlash = std::strrchr(normalized, '/');
  const std::string pattern = lastSlash == nullptr ? normalized : lastSlash + 1;
  std::string folder;
  if (lastSlash == normalized) {
    folder = "/";  // an entry of "/" is "/name", not "name"
  } else if (lastSlash != nullptr) {
    folder.assign(normalized, static_cast<size_t>(lastSlash - normalized));
  }
  return std::make_shared<DirectoryIterator>(
      List(folder, pattern, (flags & kDirectoriesOnly) != 0), folder.c_str());
}

}  // namespace Vell::FileSystem
