// Mounts for the tests of what a removal does at a mount point. They are made in a mount
// namespace of the test process's own, so that no other process sees them and none
// outlives the process; each is detached again when the object goes. Making them needs
// an administrator's rights (and a system that lets a process have its own mounts):
// where that is refused, Refusal() says why and the test skips.
//
// One thread; the object must go before the folders it mounted on are removed.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace Vell::Testing {

// A memory file system of `size` (as mount takes it: "1m", "64k"), and of `inodes` files
// where that is not 0, at the folder `at`, which is made, mounted where every process sees
// it (those the test starts too) and detached when the object goes. Mounted() is false
// where that is refused (it needs an administrator's rights).
class SharedMemoryDisk {
 public:
  SharedMemoryDisk(std::string at, const std::string& size, uint64_t inodes = 0) : at_(std::move(at)) {
    std::error_code ignored;
    std::filesystem::create_directories(at_, ignored);
    const std::string options = "size=" + size + (inodes != 0 ? ",nr_inodes=" + std::to_string(inodes) : "");
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SharedMemoryDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SharedMemoryDisk(const SharedMemoryDisk&) = delete;
  SharedMemoryDisk& operator=(const SharedMemoryDisk&) = delete;

  bool Mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

class PrivateMounts {
 public:
  PrivateMounts() {
    if (::unshare(CLONE_NEWNS) != 0) {
      refusal_ = std::string("cannot have mounts of its own: ") + std::strerror(errno);
    } else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      refusal_ = std::string("cannot make its mounts private: ") + std::strerror(errno);
    }
  }
  ~PrivateMounts() {
    for (auto at = mounted_.rbegin(); at != mounted_.rend(); ++at) ::umount2(at->c_str(), MNT_DETACH);
  }
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;

  // Empty when mounts can be made here.
  const std::string& Refusal() const { return refusal_; }

  // The folder `from` mounted again at the folder `at`; false with Refusal() set when refused.
  bool Bind(const std::string& from, const std::string& at) {
    return Mount(from.c_str(), at, nullptr, MS_BIND);
  }
  // A new, empty memory file system at the folder `at`, mounted with `options` as mount
  // takes them ("size=64k,nr_inodes=8"; none: the system's defaults).
  bool MemoryFileSystem(const std::string& at, const std::string& options = "") {
    return Mount("none", at, "tmpfs", 0, options.empty() ? nullptr : options.c_str());
  }
  // The file system of type `type` on the block device `device` at the folder `at`.
  bool FileSystem(const std::string& device, const std::string& at, const char* type) {
    return Mount(device.c_str(), at, type, 0);
  }
  // Detaches the file system this object mounted last at the folder `at`; false with
  // Refusal() set when refused.
  bool Unmount(const std::string& at) {
    if (::umount2(at.c_str(), 0) != 0) {
      refusal_ = "cannot unmount " + at + ": " + std::strerror(errno);
      return false;
    }
    return Forget(at);
  }
  // Forgets the mount at `at`, which its caller has unmounted itself.
  bool Forget(const std::string& at) {
    for (auto mounted = mounted_.rbegin(); mounted != mounted_.rend(); ++mounted) {
      if (*mounted == at) {
        mounted_.erase(std::next(mounted).base());
        break;
      }
    }
    return true;
  }
  // The folders `layers` seen as one at the folder `at`, read-only, the first on top (an
  // entry of a higher layer hides one of the same name below it; a whiteout, a character
  // device 0/0, hides it without standing for anything). `at` may be one of the layers.
  bool Overlay(const std::vector<std::string>& layers, const std::string& at) {
    std::string options = "lowerdir=";
    for (size_t i = 0; i < layers.size(); ++i) options += (i == 0 ? "" : ":") + layers[i];
    return Mount("overlay", at, "overlay", MS_RDONLY, options.c_str());
  }
  // An overlay at the folder `at` of the folder `lower` under the folder `upper`, which
  // takes what is written, with the empty folder `work` beside it on its file system.
  bool Overlay(const std::string& lower, const std::string& upper, const std::string& work, const std::string& at) {
    const std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
    return Mount("overlay", at, "overlay", 0, options.c_str());
  }

 private:
  bool Mount(const char* source, const std::string& at, const char* type, unsigned long flags,
             const char* options = nullptr) {
    if (!refusal_.empty()) return false;
    if (::mount(source, at.c_str(), type, flags, options) != 0) {
      refusal_ = "cannot mount at " + at + ": " + std::strerror(errno);
      return false;
    }
    mounted_.push_back(at);
    return true;
  }

  std::string refusal_;
  std::vector<std::string> mounted_;
};

}  // namespace Vell::Testing
