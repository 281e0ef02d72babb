#include "base/platform/FileImage.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/platform/ErrnoMapping.h"
#include "base/platform/Folder.h"
#include "base/platform/OpenFolderPath.h"
#include "base/platform/ProgramFolders.h"

namespace Vell::Platform {

namespace {

constexpr unsigned int kAllSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

std::unique_ptr<FileImage> Fail(FileImage::Error& error, FileImage::Step step, int errnoValue) {
  error.step = step;
  error.code = Win32ErrorFromErrno(errnoValue);
  error.isFolder = errnoValue == EISDIR;
  return nullptr;
}

// Never blocks: a pipe left at the path is opened without waiting for a writer, and then
// refused as no regular file. A path through a folder this process holds open reaches that
// folder's entry (OpenFolderPath.h); `raw` opens the path as the system resolves it.
int OpenForReading(const std::string& path, bool raw = false) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int descriptor;
  do {
    descriptor = raw ? open(path.c_str(), kFlags) : OpenPath(path.c_str(), kFlags);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

// Maps `size` bytes of the descriptor read-only; the pages are faulted in at once, which
// costs less than taking the faults one by one while the bytes are read.
const uint8_t* MapReadOnly(int descriptor, uint64_t size) {
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, descriptor, 0);
  return mapped == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(mapped);
}

// Copies everything `source` holds from its start into `target`; false with errno set.
bool CopyAll(int source, int target) {
  for (;;) {
    const ssize_t copied = sendfile(target, source, nullptr, 1 << 30);
    if (copied > 0) continue;
    if (copied == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EINVAL && errno != ENOSYS) return false;
    break;
  }
  // No in-kernel copy between these two files: copy through a buffer.
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(source, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    for (ssize_t written = 0; written < got;) {
      const ssize_t put = write(target, buffer + written, static_cast<size_t>(got - written));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return false;
      written += put;
    }
  }
}

// A new unnamed file for the copy: a sealable memory file, or, without one, an unnamed
// file in the temporary folder that only this user can open.
int MakeCopyTarget(const std::string& path, bool memoryFile) {
  if (memoryFile) {
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const int descriptor = memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (descriptor >= 0 || (errno != ENOSYS && errno != EINVAL)) return descriptor;
  }
  return open(Paths::GetTempFolder().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// Makes the copy unchangeable: sealed, or, for a temporary file, read-only for its owner
// too, and open only for reading from here on. Not open, with errno, on failure.
OwnedFile Seal(OwnedFile copy) {
  if (fcntl(copy.Get(), F_ADD_SEALS, kAllSeals) == 0) return copy;
  if (errno != EINVAL) return OwnedFile();
  if (fchmod(copy.Get(), 0400) != 0) return OwnedFile();
  // This process's own link to the very file it holds, used while the file is held.
  return OwnedFile(OpenForReading("/proc/self/fd/" + std::to_string(copy.Get()), true));
}

FileImage::Identity IdentityFrom(const struct stat& status) {
  FileImage::Identity identity;
  identity.exists = true;
  identity.device = static_cast<uint64_t>(status.st_dev);
  identity.inode = static_cast<uint64_t>(status.st_ino);
  identity.size = static_cast<uint64_t>(status.st_size);
  identity.modified = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  identity.changed = static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
  return identity;
}

}  // namespace

FileImage::Identity FileImage::IdentityOf(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return Identity();
  return IdentityFrom(status);
}

FileImage::Identity FileImage::IdentityOfOpen(int descriptor) {
  struct stat status;
  if (fstat(descriptor, &status) != 0) return Identity();
  return IdentityFrom(status);
}

std::unique_ptr<FileImage> FileImage::Map(const std::string& path, Error& error) {
  const OwnedFile file(OpenForReading(path));
  if (!file.IsOpen()) return Fail(error, Step::kOpen, errno);
  struct stat status;
  if (fstat(file.Get(), &status) != 0) return Fail(error, Step::kSize, errno);
  if (!S_ISREG(status.st_mode)) return Fail(error, Step::kOpen, S_ISDIR(status.st_mode) ? EISDIR : EACCES);
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  const uint8_t* data = nullptr;
  if (size > 0 && (data = MapReadOnly(file.Get(), size)) == nullptr) return Fail(error, Step::kMap, errno);
  return std::unique_ptr<FileImage>(new FileImage(OwnedFile(), data, size, false));
}

std::unique_ptr<FileImage> FileImage::SealedCopy(const std::string& path, Error& error) {
  return Copy(path, true, error);
}

std::unique_ptr<FileImage> FileImage::SealedCopyWithoutMemoryFile(const std::string& path, Error& error) {
  return Copy(path, false, error);
}

std::unique_ptr<FileImage> FileImage::Copy(const std::string& path, bool memoryFile, Error& error) {
  struct stat status;
  OwnedFile copy;
  {
    const OwnedFile source(OpenForReading(path));
    if (!source.IsOpen()) return Fail(error, Step::kOpen, errno);
    if (fstat(source.Get(), &status) != 0) return Fail(error, Step::kSize, errno);
    if (!S_ISREG(status.st_mode)) return Fail(error, Step::kOpen, S_ISDIR(status.st_mode) ? EISDIR : EACCES);
    copy = OwnedFile(MakeCopyTarget(path, memoryFile));
    if (!copy.IsOpen() || !CopyAll(source.Get(), copy.Get())) return Fail(error, Step::kCopy, errno);
  }
  copy = Seal(std::move(copy));
  struct stat copied;
  if (!copy.IsOpen() || fstat(copy.Get(), &copied) != 0) return Fail(error, Step::kCopy, errno);
  const uint64_t size = static_cast<uint64_t>(copied.st_size);
  const uint8_t* data = nullptr;
  if (size > 0 && (data = MapReadOnly(copy.Get(), size)) == nullptr) return Fail(error, Step::kMap, errno);
  std::unique_ptr<FileImage> image(new FileImage(std::move(copy), data, size, true));
  image->source_ = IdentityFrom(status);
  return image;
}

std::unique_ptr<FileImage> FileImage::Hold(OwnedFile file, Error& error) {
  struct stat status;
  if (fstat(file.Get(), &status) != 0) return Fail(error, Step::kSize, errno);
  if (!S_ISREG(status.st_mode)) return Fail(error, Step::kOpen, S_ISDIR(status.st_mode) ? EISDIR : EACCES);
  std::unique_ptr<FileImage> image(
      new FileImage(std::move(file), nullptr, static_cast<uint64_t>(status.st_size), false, true));
  image->source_ = IdentityFrom(status);
  return image;
}

std::unique_ptr<FileImage> FileImage::HoldRunningProgram(Error& error) {
  // The link of this process's program leads to the file it runs, not to its name.
  OwnedFile file(OpenForReading("/proc/self/exe", true));
  if (!file.IsOpen()) return Fail(error, Step::kOpen, errno);
  return Hold(std::move(file), error);
}

std::unique_ptr<FileImage> FileImage::HoldOwnIn(int folder, const std::string& name, Error& error) {
  OpenedFile opened = OpenForReadingIn(folder, name);
  if (opened.error != 0) {
    error.step = Step::kOpen;
    error.code = opened.error;
    error.isFolder = false;
    return nullptr;
  }
  struct stat status;
  if (fstat(opened.file.Get(), &status) != 0) return Fail(error, Step::kSize, errno);
  if (status.st_uid != geteuid() || status.st_nlink != 1) return Fail(error, Step::kOpen, EACCES);
  return Hold(std::move(opened.file), error);
}

bool FileImage::ReadSmallFile(const std::string& path, uint64_t limit, std::vector<uint8_t>& out, Error& error) {
  out.clear();
  const OwnedFile file(OpenForReading(path));
  if (!file.IsOpen()) {
    Fail(error, Step::kOpen, errno);
    return false;
  }
  struct stat status = {};
  if (fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    const int cause = errno;
    Fail(error, Step::kOpen, S_ISDIR(status.st_mode) ? EISDIR : (cause != 0 ? cause : EACCES));
    return false;
  }
  char buffer[65536];
  while (out.size() <= limit) {
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(sizeof(buffer), limit + 1 - out.size()));
    const ssize_t got = read(file.Get(), buffer, wanted);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int cause = errno;
      Fail(error, cause == EISDIR ? Step::kOpen : Step::kCopy, cause);
      return false;
    }
    if (got == 0) break;
    out.insert(out.end(), buffer, buffer + got);
  }
  return true;
}

FileImage::~FileImage() {
  if (data_ != nullptr) munmap(const_cast<uint8_t*>(data_), size_);
}

std::string FileImage::DescriptorPath() const {
  return sealed_ || held_ ? "/proc/self/fd/" + std::to_string(file_.Get()) : std::string();
}

}  // namespace Vell::Platform
