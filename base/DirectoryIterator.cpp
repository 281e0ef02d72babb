#include "base/DirectoryIterator.h"

#include <cstring>

#include "base/FileSystemPaths.h"
#include "base/NativeFileSystemProvider.h"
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

// Keeps a listing that reports open; drops one that does not.
void Keep(std::list<std::unique_ptr<Directory>>& into, std::unique_ptr<Directory> listing) {
  if (listing != nullptr && listing->IsOpen()) into.push_back(std::move(listing));
}

}  // namespace

std::unique_ptr<Directory> DirectoryListing::Open(const char* path, uint32_t flags) {
  std::string normalized = path == nullptr ? std::string() : std::string(path);
  NormalizePath(normalized);
  for (int i = 0; i < GetProviderCount(); ++i) {
    if (Provider* provider = GetProvider(i)) {
      Keep(directories_, provider->OpenDirectory(normalized.c_str(), flags));
    }
  }
  if (directories_.empty()) {
    Keep(directories_, NativeProvider::Instance()->OpenDirectory(normalized.c_str(), flags));
  }
  if (directories_.size() != 1) return nullptr;
  std::unique_ptr<Directory> only = std::move(directories_.front());
  directories_.clear();
  return only;
}

void DirectoryListing::Next() {
  if (directories_.empty()) return;
  directories_.front()->Next();
  if (!directories_.front()->IsOpen()) directories_.pop_front();
}

const char* DirectoryListing::GetName() const {
  return directories_.empty() ? "" : directories_.front()->GetName();
}

bool DirectoryListing::IsDirectory() const {
  return !directories_.empty() && directories_.front()->IsDirectory();
}

bool DirectoryListing::IsReadOnly() const {
  return !directories_.empty() && directories_.front()->IsReadOnly();
}

DirectoryIterator::DirectoryIterator(std::shared_ptr<Directory> walked, const char* rootPath)
    : walked_(std::move(walked)) {
  NormalizePathChars(rootPath, rootPath_, false);
  valid_ = Join(directoryPath_, rootPath_, relativeFolder_);
  LoadEntry();
}

bool DirectoryIterator::IsValid() const { return valid_ && walked_->IsOpen(); }

bool DirectoryIterator::LoadEntry() {
  valid_ = false;
  if (!walked_->IsOpen()) return false;
  const char* name = walked_->GetName();
  valid_ = JoinName(entryFullPath_, directoryPath_, name) &&
           JoinName(entryRelativePath_, relativeFolder_, name);
  return valid_;
}

void DirectoryIterator::Next() {
  valid_ = false;
  while (walked_->IsOpen()) {
    walked_->Next();
    if (LoadEntry()) return;
  }
}

std::shared_ptr<DirectoryIterator> OpenDirectory(const char* path, uint32_t flags) {
  char normalized[kMaxPathBytes] = {};
  const size_t length = path == nullptr ? kMaxPathBytes : std::strlen(path);
  if (length >= kMaxPathBytes) {
    return std::make_shared<DirectoryIterator>(std::make_shared<DirectoryListing>(), "");
  }
  NormalizePathChars(path, normalized, false);
  char* lastSlash = std::strrchr(normalized, '/');
  if (lastSlash == normalized) {
    normalized[1] = '\0';  // an entry of "/" is "/name", not "name"
  } else if (lastSlash != nullptr) {
    *lastSlash = '\0';
  } else {
    normalized[0] = '\0';
  }

  auto listing = std::make_shared<DirectoryListing>();
  std::shared_ptr<Directory> walked = listing->Open(path, flags);
  if (walked == nullptr) walked = listing;
  return std::make_shared<DirectoryIterator>(std::move(walked), normalized);
}

}  // namespace Vell::FileSystem
