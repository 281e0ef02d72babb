/*
 * Keeps a picture of the disk by recording state at each flush, and rebuilds the folder from it.
 * The flush calls at the end go through Note to the watched object's Flushing, which records names
 * or bytes, or takes the cut. Names map to a device and inode and bytes are kept under that key,
 * so a renamed file keeps its flushed bytes. Leave mixes this record with the state at the cut, so
 * it is meant to follow one. Where both locks are held, gMutex was taken first.
 */
#include "tests/support/FlushedFolder.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace Vell::Testing {

namespace {

std::mutex gMutex;
FlushedFolder* gWatching = nullptr;  // under gMutex

void Note(int descriptor, FlushedFolder::Call call) {
  // The snapshots taken on the way run file calls that may change errno, and the caller of the
  // flush must not see that.
  const int saved = errno;
  std::function<void()> cut;
  {
    // Held through Flushing, so the destructor, which takes the same lock, cannot end the object
    // in the middle of the call.
    std::lock_guard<std::mutex> hold(gMutex);
    if (gWatching != nullptr) cut = gWatching->Flushing(descriptor, call);
  }
  // Without the lock: what the hook cuts may flush on another thread meanwhile.
  if (cut) cut();
  errno = saved;
}

constexpr size_t kPage = 4096;

// RTLD_NEXT skips this program's own definition; finding that one again would make a flush call
// itself without end.
template <typename Function>
Function* Next(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

FlushedFolder::FlushedFolder(std::string folder) : folder_(std::move(folder)) {
  struct stat info {};
  if (::stat(folder_.c_str(), &info) == 0) self_ = {info.st_dev, info.st_ino};
  // Names and bytes are filled in before gWatching is set, so no flush is noted against a
  // half-made picture.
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
  // pread with an offset of its own leaves the descriptor's position alone. An error ends the loop
  // as the end of the file does, keeping what was read.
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
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer. A file that cannot be
  // opened counts as empty, with mode 0600.
  const int descriptor = ::open(path.c_str(), O_RDONLY | (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return Bytes();
  Bytes read = Read(descriptor);
  ::close(descriptor);
  return read;
}

void FlushedFolder::CutBeforeFlush(uint64_t nth, std::function<void()> hook) {
  std::lock_guard<std::mutex> hold(mutex_);
  // With 7 flushes so far and nth 2, cutAt_ is 9. Zero can mean never because flushes_ is raised
  // before it is compared.
  cutAt_ = nth == 0 ? 0 : flushes_ + nth;
  cutHook_ = std::move(hook);
}

uint64_t FlushedFolder::Flushes() {
  std::lock_guard<std::mutex> hold(mutex_);
  return flushes_;
}

bool FlushedFolder::WasCut() {
  std::lock_guard<std::mutex> hold(mutex_);
  return cut_;
}

std::function<void()> FlushedFolder::Flushing(int descriptor, Call call) {
  struct stat info {};
  if (::fstat(descriptor, &info) != 0) return {};
  const Key key{info.st_dev, info.st_ino};
  std::lock_guard<std::mutex> hold(mutex_);
  if (cut_) return {};
  const std::map<std::string, Key> names = Names();
  bool inFolder = key == self_;
  // Files are matched by identity, whatever path they were opened by; one with no name left in the
  // folder is not counted.
  for (const auto& [name, entry] : names) inFolder = inFolder || entry == key;
  if (!inFolder) return {};
  // The cut comes before any recording, as this flush must not count as having reached the disk.
  // The hook is moved out, so it runs once.
  if (++flushes_ == cutAt_) {
    CutLocked();
    return std::move(cutHook_);
  }
  // A descriptor open for writing alone is read through a reading one of its own.
  const auto BytesOf = [&](const std::string& name) {
    const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
    return name.empty() ? ReadPath(path, true) : ReadPath(folder_ + "/" + name);
  };
  if (call == Call::kFileSystem) {
    names_ = names;
    for (const auto& [name, entry] : names) bytes_[entry] = BytesOf(name);
  } else if (key == self_) {
    // A folder's flush records names alone and a file's flush bytes alone, so a new file needs
    // both to come back with its content under kOnlyWhatWasFlushed.
    names_ = names;
  } else if (S_ISREG(info.st_mode)) {
    bytes_[key] = BytesOf("");
  }
  return {};
}

void FlushedFolder::Cut() {
  std::lock_guard<std::mutex> hold(mutex_);
  CutLocked();
}

void FlushedFolder::CutLocked() {
  // The first cut stands; another would take in writes made after the power went. The caller holds
  // mutex_.
  if (cut_) return;
  cut_ = true;
  namesAtCut_ = Names();
  for (const auto& [name, key] : namesAtCut_) bytesAtCut_[key] = ReadPath(folder_ + "/" + name);
}

FlushedFolder::Bytes FlushedFolder::Torn(const Bytes& flushed, const Bytes& newest, std::mt19937_64& draw) {
  const auto Either = [&draw] { return (draw() & 1) != 0; };
  Bytes torn;
  torn.mode = newest.mode;
  // Size and pages are drawn apart. With 4096 bytes flushed and 8192 at the cut, the larger size
  // with the old, empty second page leaves zeros from 4096 on.
  const size_t size = Either() ? newest.bytes.size() : flushed.bytes.size();
  torn.bytes.assign(size, '\0');
  const auto PageOf = [](const std::string& bytes, size_t at) {
    return at < bytes.size() ? bytes.substr(at, kPage) : std::string();
  };
  for (size_t at = 0; at < size; at += kPage) {
    const std::string before = PageOf(flushed.bytes, at);
    const std::string after = PageOf(newest.bytes, at);
    const std::string& page = before == after || Either() ? before : after;
    // Clipped to the drawn size: at 5000 bytes, the page at 4096 gives at most 904. As many bytes
    // are replaced as put in, so the length stays.
    torn.bytes.replace(at, std::min(page.size(), size - at), page, 0, std::min(page.size(), size - at));
  }
  return torn;
}

// kindOf runs under mutex_, so it must not call this object, and it is asked about a name more
// than once, so its answers must agree. The maps are walked in name order, so one seed repeats its
// draws for the same recorded state.
void FlushedFolder::Leave(const std::function<Kind(const std::string& name)>& kindOf, uint64_t seed) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Cleared first, since the files are made anew below with O_EXCL.
  for (const auto& [name, key] : Names()) ::unlink((folder_ + "/" + name).c_str());
  std::mt19937_64 draw(seed);
  std::map<std::string, Bytes> left;
  for (const auto& [name, key] : namesAtCut_) {
    if (kindOf(name) == Kind::kNewest) left[name] = bytesAtCut_[key];
  }
  // A torn name: as the folder's last flush saw it or as it stood at the cut, whichever
  // file it names then holding what the pages of its last flush and of the cut make.
  std::map<std::string, std::optional<Key>> tornNames;
  for (const auto& [name, key] : names_) {
    if (kindOf(name) == Kind::kTorn) tornNames[name] = key;
  }
  for (const auto& [name, key] : namesAtCut_) {
    if (kindOf(name) != Kind::kTorn) continue;
    const auto flushed = tornNames.find(name);
    // A name new since the folder's last flush may be missing; one that has come to name another
    // file, as after a rename over it, may still name the old one.
    if (flushed == tornNames.end()) {
      if ((draw() & 1) != 0) tornNames[name] = key;
    } else if (flushed->second != key && (draw() & 1) != 0) {
      flushed->second = key;
    }
  }
  // A removed name may still be on the disk; if drawn as gone, its key is emptied and the next
  // loop passes it by.
  for (const auto& [name, key] : names_) {
    if (kindOf(name) == Kind::kTorn && !namesAtCut_.contains(name) && (draw() & 1) != 0) tornNames[name].reset();
  }
  for (const auto& [name, key] : tornNames) {
    if (!key) continue;
    const auto flushed = bytes_.find(*key);
    const auto atCut = bytesAtCut_.find(*key);
    // A file never flushed starts out empty, so its pages become zeros or what the cut saw. One
    // gone by the cut has no newer bytes to mix in.
    Bytes before = flushed != bytes_.end() ? flushed->second : Bytes();
    if (flushed == bytes_.end() && atCut != bytesAtCut_.end()) before.mode = atCut->second.mode;
    left[name] = atCut != bytesAtCut_.end() ? Torn(before, atCut->second, draw) : before;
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
    // The mode is set after writing, because the umask can take bits from the one given to open. A
    // name still taken, by a folder for instance, is passed over.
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
