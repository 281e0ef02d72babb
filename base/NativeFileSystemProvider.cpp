/*
 * Gives access to the platform's files and directories, with each path first checked against the
 * denied prefixes. An opened file wraps a stdio stream whose size is measured once, at opening. A
 * directory is a cursor: it holds the current entry, and the constructor and Next both move past
 * entries the caller did not ask for, until the search handle is dropped at the end.
 */
#include "base/NativeFileSystemProvider.h"

#include <cstring>

#include "base/platform/FileFunctions.h"
#include "base/Memory.h"

namespace Vell::FileSystem {

namespace {
constexpr size_t kStreamBufferSize = 64000;
}  // namespace

Provider* NativeProvider::Instance() {
  static NativeProvider instance;
  return &instance;
}

bool NativeProvider::IsAllowed(const char* path) const {
  if (path == nullptr) return false;
  for (const Entry& entry : denied_) {
    // A plain prefix comparison: the pattern "logs" denies "logs/a.txt" and also "logs2".
    if (std::strncmp(path, entry.pattern.c_str(), entry.pattern.size()) == 0) return false;
  }
  return true;
}

std::unique_ptr<File> NativeProvider::OpenFile(const char* path, const char* mode) {
  if (!IsAllowed(path)) return nullptr;
  std::FILE* stream = FOpenA(path, mode);
  if (stream == nullptr) return nullptr;
  return std::make_unique<StdioFile>(stream, path);
}

int NativeProvider::Access(const char* path, int mode) {
  if (!IsAllowed(path) || !AccessA(path, mode)) return -1;
  return 0;
}

std::unique_ptr<Directory> NativeProvider::OpenDirectory(const char* path, uint32_t flags) {
  if (!IsAllowed(path)) return nullptr;
  // Null means a denied path only; when the search yields no handle, the caller still gets an
  // object, already at its end.
  return std::make_unique<NativeDirectory>(path, (flags & kDirectoriesOnly) != 0);
}

StdioFile::StdioFile(std::FILE* stream, std::string path)
    : stream_(stream), path_(std::move(path)) {
  // Has to come before the first operation on the stream, since setvbuf is only valid then.
  std::setvbuf(stream_, nullptr, _IOFBF, kStreamBufferSize);
  const long position = std::ftell(stream_);
  std::fseek(stream_, 0, SEEK_END);
  const long end = std::ftell(stream_);
  // A failed ftell gives -1 and so a size of 0; later writes do not update the value.
  size_ = end > 0 ? static_cast<uint32_t>(end) : 0;
  std::fseek(stream_, position, SEEK_SET);
}

StdioFile::~StdioFile() {
  Memory::Free(contents_);
  if (stream_ != nullptr) std::fclose(stream_);
}

const char* StdioFile::GetContents() {
  if (stream_ == nullptr) return nullptr;
  // Loaded once and kept: the pointer belongs to the file and dies with it.
  if (contents_ == nullptr) {
    contents_ = static_cast<char*>(Memory::Malloc(static_cast<size_t>(size_) + 1, 1));
    if (contents_ == nullptr) return nullptr;
    std::fread(contents_, 1, size_, stream_);
  }
  return contents_;
}

int StdioFile::Tell() { return stream_ ? static_cast<int>(std::ftell(stream_)) : 0; }
int StdioFile::IsEof() { return stream_ ? std::feof(stream_) : 0; }
int StdioFile::Seek(long offset, int origin) {
  return stream_ ? std::fseek(stream_, offset, origin) : 0;
}
char* StdioFile::ReadLine(char* buffer, int size) {
  return stream_ ? std::fgets(buffer, size, stream_) : nullptr;
}
size_t StdioFile::Read(void* buffer, size_t elementSize, size_t count) {
  return stream_ ? std::fread(buffer, elementSize, count, stream_) : 0;
}
size_t StdioFile::Write(const void* buffer, size_t elementSize, size_t count) {
  return stream_ ? std::fwrite(buffer, elementSize, count, stream_) : 0;
}

NativeDirectory::NativeDirectory(const char* path, bool directoriesOnly)
    : directoriesOnly_(directoriesOnly) {
  // Opening already fills current_ with the first entry, so that one needs filtering too.
  find_ = Platform::DirectoryFind::Open(path, directoriesOnly, &current_);
  SkipUnwanted();
}

bool NativeDirectory::IsDirectory() const {
  return (current_.attributes & Platform::kFileAttributeDirectory) != 0;
}

bool NativeDirectory::IsReadOnly() const {
  return (current_.attributes & Platform::kFileAttributeReadOnly) != 0;
}

bool NativeDirectory::ShouldSkip() const {
  const char* name = current_.fileName;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return true;
  return directoriesOnly_ && !IsDirectory();
}

void NativeDirectory::SkipUnwanted() {
  // Stops at a wanted entry or with find_ null; current_ is meaningful only while find_ is set.
  while (find_ != nullptr && ShouldSkip()) {
    if (!find_->Next(&current_)) find_.reset();
  }
}

void NativeDirectory::Next() {
  if (find_ == nullptr) return;
  if (!find_->Next(&current_)) {
    find_.reset();
    return;
  }
  SkipUnwanted();
}

}  // namespace Vell::FileSystem
