// File-system providers: a small virtual file system for the process.
//
// A Provider opens files, checks access to paths and opens directory listings. Up to
// four providers are registered, in order, at start-up; the table does not own them and
// never forgets one. The native provider (base/NativeFileSystemProvider.h) serves the
// real file system and answers directory listings when no registered provider can.
//
// Files and directories handed out by a provider belong to the caller and are used by
// one thread at a time. The provider table is filled before other threads use it and
// only read afterwards; RegisterProvider takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Vell::FileSystem {

// An open file, with the C runtime stream operations. Seek origins are SEEK_SET,
// SEEK_CUR and SEEK_END.
class File {
 public:
  virtual ~File() = default;
  virtual std::string GetPath() const = 0;
  virtual uint32_t GetSize() const = 0;
  virtual bool IsOpen() const = 0;
  // The whole content from the current position, read once on the first call and
  // followed by a zero byte; later calls return the same buffer.
  virtual const char* GetContents() = 0;
  virtual int Tell() = 0;
  virtual int IsEof() = 0;
  virtual int Seek(long offset, int origin) = 0;
  virtual char* ReadLine(char* buffer, int size) = 0;
  virtual size_t Read(void* buffer, size_t elementSize, size_t count) = 0;
  virtual size_t Write(const void* buffer, size_t elementSize, size_t count) = 0;
};

// One listing of a folder: a current entry while IsOpen, advanced by Next.
class Directory {
 public:
  virtual bool IsOpen() const = 0;
  virtual void Next() = 0;
  virtual const char* GetName() const = 0;
  virtual bool IsDirectory() const = 0;
  virtual bool IsReadOnly() const = 0;
  virtual ~Directory() = default;
};

// The flag of OpenDirectory that asks for folders only.
inline constexpr uint32_t kDirectoriesOnly = 4;

class Provider {
 public:
  // Null when the file cannot be opened in that C runtime mode ("rb", "wt", ...).
  virtual std::unique_ptr<File> OpenFile(const char* path, const char* mode) = 0;
  // 0 when the path may be accessed in that mode (0 existence, 2 write, 4 read), else -1.
  virtual int Access(const char* path, int mode) = 0;
  // `path` is a folder and a search pattern ("logs/*.log"). Null when refused; the
  // result may report that it is not open (nothing matched).
  virtual std::unique_ptr<Directory> OpenDirectory(const char* path, uint32_t flags) = 0;
  virtual ~Provider() = default;
};

// Adds a provider to the first free of the four slots; a provider already present, or
// one more when all four are taken, is ignored.
void RegisterProvider(Provider* provider);

// Empties the table. Tests register providers that live on their stack and call this
// before those go, so that later tests in the same process do not reach them.
void ClearProvidersForTesting();

// The registered providers, in registration order.
int GetProviderCount();
Provider* GetProvider(int index);

}  // namespace Vell::FileSystem
