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
#include <cstring>
#include <string>
#include <vector>

namespace Vell::Testing {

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
  // A new, empty memory file system at the folder `at`.
  bool MemoryFileSystem(const std::string& at) { return Mount("none", at, "tmpfs", 0); }
  // The file system of type `type` on the block device `device` at the folder `at`.
  bool FileSystem(const std::string& device, const std::string& at, const char* type) {
    return Mount(device.c_str(), at, type, 0);
  }

 private:
  bool Mount(const char* source, const std::string& at, const char* type, unsigned long flags) {
    if (!refusal_.empty()) return false;
    if (::mount(source, at.c_str(), type, flags, nullptr) != 0) {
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
