// The native file-system provider: files through C runtime streams, listings through the
// platform's directory search (base/platform/DirectoryFind.h).
//
// NativeProvider::Instance is created on first use (safe from several threads) and
// lives until the process exits. Each operation first asks IsAllowed, which refuses a
// path that matches a deny pattern; the list of patterns starts empty and nothing in the
// program fills it, so every path is allowed.
//
// StdioFile and NativeDirectory objects belong to the caller and are used by one thread
// at a time.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/FileSystemProvider.h"
#include "base/platform/DirectoryFind.h"

namespace Vell::FileSystem {

class NativeProvider : public Provider {
 public:
  // A path pattern the provider refuses; the program never adds one.
  struct Entry {
    std::string pattern;
  };

  static Provider* Instance();

  std::unique_ptr<File> OpenFile(const char* path, const char* mode) override;
  int Access(const char* path, int mode) override;
  std::unique_ptr<Directory> OpenDirectory(const char* path, uint32_t flags) override;

  bool IsAllowed(const char* path) const;

 private:
  std::vector<Entry> denied_;
};

// A file opened by the native provider: a fully buffered C stream.
class StdioFile : public File {
 public:
  // Takes ownership of `stream`; measures its size.
  StdioFile(std::FILE* stream, std::string path);
  ~StdioFile() override;

  std::string GetPath() const override { return path_; }
  uint32_t GetSize() const override { return size_; }
  bool IsOpen() const override { return stream_ != nullptr; }
  const char* GetContents() override;
  int Tell() override;
  int IsEof() override;
  int Seek(long offset, int origin) override;
  char* ReadLine(char* buffer, int size) override;
  size_t Read(void* buffer, size_t elementSize, size_t count) override;
  size_t Write(const void* buffer, size_t elementSize, size_t count) override;

 private:
  std::FILE* stream_;
  char* contents_ = nullptr;
  uint32_t size_ = 0;
  std::string path_;
};

// A listing of the native file system. It is open while it has a current entry.
class NativeDirectory : public Directory {
 public:
  NativeDirectory(const char* path, bool directoriesOnly);

  bool IsOpen() const override { return find_ != nullptr; }
  void Next() override;
  const char* GetName() const override { return current_.fileName; }
  bool IsDirectory() const override;
  bool IsReadOnly() const override;

 private:
  // Moves past entries the listing must not show.
  void SkipUnwanted();
  bool ShouldSkip() const;

  std::unique_ptr<Platform::DirectoryFind> find_;
  Platform::FindData current_;
  bool directoriesOnly_;
};

}  // namespace Vell::FileSystem
