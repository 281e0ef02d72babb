#include "tests/support/FlushedFolder.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace Vell::Testing {

namespace {

std::mutex gMutex;
FlushedFolder* gWatching = nullptr;  // under gMutex

void Note(int descriptor, FlushedFolder::Call call) {
  const int saved = errno;
  {
    std::lock_guard<std::mutex> hold(gMutex);
    if (gWatching != nullptr) gWatching->Flushing(descriptor, call);
  }
  errno = saved;
}

template <typename Function>
Function* Next(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

FlushedFolder::FlushedFolder(std::string folder) : folder_(std::move(folder)) {
  struct stat info {};
  if (::stat(folder_.c_str(), &info) == 0) self_ = {info.st_dev, info.st_ino};
  names_ = Names();
  for (const auto& [name, key] : names_) bytes_[key] = ReadPath(folder_ + "/" + name);
  std::lock_guard<std::mutex> hold(gMutex);
  gWatching = this;
}

FlushedFolder::~FlushedFolder() {
  std::lock_guard<std::mutex> hold(gMutex);
  if (gWatching == this) gWatching = nullptr;
}

std::map<std::string, FlushedFolder::Key> FlushedFolder::Names() const {
  std::map<std::string, Key> names;
  DIR* listing = ::opendir(folder_.c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    struct stat info {};
    if (::fstatat(dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
      names[entry->d_name] = {info.st_dev, info.st_ino};
    }
  }
  ::closedir(listing);
  return names;
}

FlushedFolder::Bytes FlushedFolder::Read(int descriptor) {
  Bytes read;
  struct stat info {};
  if (::fstat(descriptor, &info) == 0) read.mode = info.st_mode & 07777;
  char buffer[65536];
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(descriptor, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    read.bytes.append(buffer, static_cast<size_t>(got));
    offset += got;
  }
  return read;
}

FlushedFolder::Bytes FlushedFolder::ReadPath(const std::string& path, bool follow) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return Bytes();
  Bytes read = Read(descriptor);
  ::close(descriptor);
  return read;
}

void FlushedFolder::Flushing(int descriptor, Call call) {
  struct stat info {};
  if (::fstat(descriptor, &info) != 0) return;
  const Key key{info.st_dev, info.st_ino};
  std::lock_guard<std::mutex> hold(mutex_);
  if (cut_) return;
  const std::map<std::string, Key> names = Names();
  bool inFolder = key == self_;
  for (const auto& [name, entry] : names) inFolder = inFolder || entry == key;
  if (!inFolder) return;
  // A descriptor open for writing alone is read through a reading one of its own.
  const auto BytesOf = [&](const std::string& name) {
    const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
    return name.empty() ? ReadPath(path, true) : ReadPath(folder_ + "/" + name);
  };
  if (call == Call::kFileSystem) {
    names_ = names;
    for (const auto& [name, entry] : names) bytes_[entry] = BytesOf(name);
  } else if (key == self_) {
    names_ = names;
  } else if (S_ISREG(info.st_mode)) {
    bytes_[key] = BytesOf("");
  }
}

void FlushedFolder::Cut() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (cut_) return;
  cut_ = true;
  namesAtCut_ = Names();
  for (const auto& [name, key] : namesAtCut_) bytesAtCut_[key] = ReadPath(folder_ + "/" + name);
}

void FlushedFolder::Leave(const std::function<Kind(const std::string& name)>& kindOf) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& [name, key] : Names()) ::unlink((folder_ + "/" + name).c_str());
  std::map<std::string, Bytes> left;
  for (const auto& [name, key] : namesAtCut_) {
    if (kindOf(name) == Kind::kNewest) left[name] = bytesAtCut_[key];
  }
  for (const auto& [name, key] : names_) {
    if (kindOf(name) != Kind::kOnlyWhatWasFlushed) continue;
    const auto flushed = bytes_.find(key);
    // Never flushed: the name may be on the disk, but none of what was written into it.
    Bytes bytes;
    const auto atCut = bytesAtCut_.find(key);
    if (atCut != bytesAtCut_.end()) bytes.mode = atCut->second.mode;
    if (flushed != bytes_.end()) bytes = flushed->second;
    left[name] = bytes;
  }
  for (const auto& [name, bytes] : left) {
    const std::string path = folder_ + "/" + name;
    const int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made < 0) continue;
    for (size_t written = 0; written < bytes.bytes.size();) {
      const ssize_t put = ::write(made, bytes.bytes.data() + written, bytes.bytes.size() - written);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) break;
      written += static_cast<size_t>(put);
    }
    ::fchmod(made, bytes.mode);
    ::close(made);
  }
}

}  // namespace Vell::Testing

// The C library's flush calls, taken over for this test program: each is noted first, then
// made as the library makes it.
extern "C" int fsync(int descriptor) {
  static const auto next = Vell::Testing::Next<int(int)>("fsync");
  Vell::Testing::Note(descriptor, Vell::Testing::FlushedFolder::Call::kFile);
  return next(descriptor);
}

extern "C" int fdatasync(int descriptor) {
  static const auto next = Vell::Testing::Next<int(int)>("fdatasync");
  Vell::Testing::Note(descriptor, Vell::Testing::FlushedFolder::Call::kFile);
  return next(descriptor);
}

extern "C" int syncfs(int descriptor) noexcept {
  static const auto next = Vell::Testing::Next<int(int)>("syncfs");
  Vell::Testing::Note(descriptor, Vell::Testing::FlushedFolder::Call::kFileSystem);
  return next(descriptor);
}
