// FileImage: the bytes of one file, in memory, read-only: either a view of the file as
// it lies on disk, or a private copy that nothing can change any more.
//
// Map() views the file itself: cheap for large files, and what a check that only reads
// uses. The view follows the file: if another process truncates the file while it is
// being read, touching the lost pages ends this process (SIGBUS), as with any mapped
// file. So whatever is checked in order to be loaded or run uses SealedCopy() instead:
// the file is opened once and its bytes are copied into an anonymous memory file that is
// then sealed against every write, growth and shrinking (where the system has no such
// files, an unnamed temporary file that is made read-only). The copy is checked, and then
// loaded or started by DescriptorPath(), which names exactly those bytes; a file swapped
// or changed on disk after the copy was taken cannot take its place.
//
// Hold() keeps a file itself open instead, for a program to be started from that very
// file (ProcessSpawnImage): whatever is put at its name later, the file held is what
// starts, and the program it starts knows its own path, as it knows one started by path.
// The caller checks what it holds (its owner, its names) on the descriptor before
// handing it over; HoldRunningProgram holds the program this process runs.
//
// A path made by PathOfOpenFolder (Folder.h) and one name reaches that open folder's entry,
// never through a link (OpenFolderPath.h).
//
// A FileImage is used by one thread at a time; destroying it unmaps and closes it.
// Several images of the same file are independent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/platform/Folder.h"

namespace Vell::Platform {

class FileImage {
 public:
  // What failed, and the Win32 error number (base/platform/ErrorText.h) of the cause.
  // A folder at the path is refused as access denied, the Win32 error; `isFolder` tells
  // that case apart, so that messages can say what the path is.
  enum class Step { kOpen, kSize, kMap, kCopy };
  struct Error {
    Step step = Step::kOpen;
    uint32_t code = 0;
    bool isFolder = false;
  };

  // What tells one version of a file from another: the file itself (device and inode),
  // its size and its modification and change times. Replacing the file or writing to it
  // gives another identity; a missing file has the identity of no file (exists false).
  struct Identity {
    bool exists = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modified = 0;  // nanoseconds
    int64_t changed = 0;   // nanoseconds
    bool operator==(const Identity&) const = default;
  };
  static Identity IdentityOf(const std::string& path);
  // The same of an open file; that of no file when it cannot be told.
  static Identity IdentityOfOpen(int descriptor);

  // A view of the whole file at `path` (an empty file gives an empty image); null with
  // `error` set on failure.
  static std::unique_ptr<FileImage> Map(const std::string& path, Error& error);
  // A sealed private copy of the file at `path` as it is now; null with `error` set.
  static std::unique_ptr<FileImage> SealedCopy(const std::string& path, Error& error);
  // For tests: SealedCopy through the fall-back that serves systems without sealable
  // memory files.
  static std::unique_ptr<FileImage> SealedCopyWithoutMemoryFile(const std::string& path, Error& error);

  // Takes over the open file, which must be a regular file (else null with `error` set),
  // and holds the file itself.
  static std::unique_ptr<FileImage> Hold(OwnedFile file, Error& error);
  // Holds the file of the program this process runs, whatever its path names by now.
  static std::unique_ptr<FileImage> HoldRunningProgram(Error& error);
  // Holds the regular file `name` of the open folder `folder` (a link there is not
  // followed) when it is this process's own: owned by its effective user, with no second
  // name. Anything else is refused as access denied.
  static std::unique_ptr<FileImage> HoldOwnIn(int folder, const std::string& name, Error& error);

  // Reads the whole file at `path` into `out` with plain reads, at most `limit` + 1
  // bytes, so a file larger than `limit` shows as a result longer than it; false with
  // `error` set on failure.
  static bool ReadSmallFile(const std::string& path, uint64_t limit, std::vector<uint8_t>& out, Error& error);

  ~FileImage();
  FileImage(const FileImage&) = delete;
  FileImage& operator=(const FileImage&) = delete;

  const uint8_t* Data() const { return data_; }
  uint64_t Size() const { return size_; }
  bool IsSealed() const { return sealed_; }
  // A file held (Hold): no bytes in memory (Data() is null), Size() its size when held.
  bool IsHeld() const { return held_; }

  // For a sealed copy or a file held: "/proc/self/fd/<n>", a path that opens it for as
  // long as the image lives (for the dynamic loader, say); empty for a view.
  std::string DescriptorPath() const;
  // The descriptor of a sealed copy or a file held (close-on-exec); -1 for a view.
  int Descriptor() const { return sealed_ || held_ ? file_.Get() : -1; }
  // For a sealed copy: the identity its source had before it was copied (a source
  // changed while it was copied no longer has it); for a file held, its identity when
  // it was taken over.
  const Identity& SourceIdentity() const { return source_; }

 private:
  FileImage(OwnedFile file, const uint8_t* data, uint64_t size, bool sealed, bool held = false)
      : file_(std::move(file)), data_(data), size_(size), sealed_(sealed), held_(held) {}
  static std::unique_ptr<FileImage> Copy(const std::string& path, bool memoryFile, Error& error);

  OwnedFile file_;  // open for a sealed copy or a file held
  const uint8_t* data_;
  uint64_t size_;
  bool sealed_;
  bool held_;
  Identity source_;
};

}  // namespace Vell::Platform
