// An ext4 (or btrfs, or xfs) file system of the test's own, for the tests of what reaches
// the disk and of what outlasts a new mount: an image file made with mkfs.ext4 (mkfs.btrfs,
// mkfs.xfs),
// attached to a free loop device and mounted at a folder in the test's own mount
// namespace (PrivateMounts.h). CopyImage copies the image as the device
// holds it at that moment, which is what a power cut then would leave: whatever the file
// system still keeps in memory (pages not yet written, a journal not yet committed) is not
// in it. A copy mounted again (its journal replayed) shows what the next start would find.
//
// Needs an administrator's rights, loop devices and the file system's mkfs; where any is
// missing, Refusal() says why and the test skips. Each loop device is attached to clear
// itself once its last user goes: one mounted when its mount goes, one HoldLoopDevice
// takes with the object (or the process); the mounts go with the PrivateMounts object.
// One thread.
#pragma once

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/base/PrivateMounts.h"
#include "tests/support/ChildProcess.h"

namespace Vell::Testing {

class LoopFileSystem {
 public:
  // A new file system of `megabytes` in the image file `image`, mounted at the existing
  // folder `at` inside `mounts` (which must be usable).
  enum class Type { kExt4, kBtrfs, kXfs };

  LoopFileSystem(PrivateMounts& mounts, const std::string& image, const std::string& at, uint64_t megabytes = 64,
                 Type type = Type::kExt4)
      : mounts_(mounts), image_(image), type_(type) {
    if (!mounts.Refusal().empty()) {
      refusal_ = mounts.Refusal();
      return;
    }
    {
      const int made = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (made < 0 || ::ftruncate(made, static_cast<off_t>(megabytes << 20)) != 0) {
        refusal_ = std::string("cannot make an image file: ") + std::strerror(errno);
        if (made >= 0) ::close(made);
        return;
      }
      ::close(made);
    }
    const std::string mkfs = "mkfs." + std::string(TypeName());
    const bool made = RunProgram({mkfs, type == Type::kExt4 ? "-F" : "-f", "-q", image}, 60000) == 0;
    if (!made) {
      refusal_ = mkfs + " cannot make a file system here";
      return;
    }
    Mount(image, at);
  }
  ~LoopFileSystem() {
    for (const int held : held_) ::close(held);
  }
  LoopFileSystem(const LoopFileSystem&) = delete;
  LoopFileSystem& operator=(const LoopFileSystem&) = delete;

  // Empty when the file system is mounted.
  const std::string& Refusal() const { return refusal_; }

  // "ext4", "btrfs" or "xfs".
  const char* TypeName() const {
    switch (type_) {
      case Type::kExt4: return "ext4";
      case Type::kBtrfs: return "btrfs";
      case Type::kXfs: break;
    }
    return "xfs";
  }

  // Copies the image as the loop device holds it now to `copy`; false when it cannot.
  bool CopyImage(const std::string& copy) const {
    std::error_code error;
    return std::filesystem::copy_file(image_, copy, std::filesystem::copy_options::overwrite_existing, error);
  }

  // Mounts the image file `image` (a copy) at the existing folder `at`; false with
  // Refusal() set when it cannot.
  bool Mount(const std::string& image, const std::string& at) {
    int loop = -1;
    const std::string device = Attach(image, loop);
    if (device.empty()) return false;
    // Held open until the mount holds it: a device that clears itself goes with its last user.
    const bool mounted = mounts_.FileSystem(device, at, TypeName());
    ::close(loop);
    if (!mounted) refusal_ = mounts_.Refusal();
    return mounted;
  }

  // Mounts the image again at `at` (where this object mounted it), unmounted first, until
  // the system gives it another device number than it had, as a new start of the machine
  // may: meanwhile that number is taken by a memory file system (mounted at a new folder
  // "<holders><n>") and by a loop device held. False, with Refusal() set, when it cannot;
  // `moved` tells whether the number changed (at most eight tries).
  bool MountAgainElsewhere(const std::string& at, const std::string& holders, bool& moved) {
    struct stat before {};
    if (::stat(at.c_str(), &before) != 0) {
      refusal_ = "cannot look at " + at + ": " + std::strerror(errno);
      return false;
    }
    moved = false;
    for (int attempt = 0; attempt < 8 && !moved; ++attempt) {
      if (!UnmountForHolder(at, holders + std::to_string(attempt))) return false;
      if (!HoldLoopDevice() || !Mount(image_, at)) return false;
      struct stat after {};
      moved = ::stat(at.c_str(), &after) == 0 && after.st_dev != before.st_dev;
    }
    return true;
  }

  // Mounts the image file `image` at the existing folder `at` until the system gives it
  // the device number `device` (one it had at an earlier mount): a lower number it gives
  // instead is taken meanwhile by a memory file system (mounted at a new folder
  // "<holders><n>") and the image mounted again. False, with Refusal() set, when it
  // cannot mount; `got` tells whether the number is the one asked for (at most sixteen
  // tries; a higher one ends them, as another took the number).
  bool MountAtDeviceNumber(const std::string& image, const std::string& at, dev_t device,
                           const std::string& holders, bool& got) {
    got = false;
    for (int attempt = 0; attempt < 16; ++attempt) {
      if (!Mount(image, at)) return false;
      struct stat mounted {};
      if (::stat(at.c_str(), &mounted) != 0) {
        refusal_ = "cannot look at " + at + ": " + std::strerror(errno);
        return false;
      }
      got = mounted.st_dev == device;
      if (mounted.st_dev >= device) return true;
      if (!UnmountForHolder(at, holders + std::to_string(attempt))) return false;
    }
    return true;
  }

  // Takes the free loop device that the next Mount would take, attached to a small file
  // of its own until the object goes, so that the next Mount takes another one; false
  // with Refusal() set when it cannot.
  bool HoldLoopDevice() {
    const std::string file = image_ + ".held" + std::to_string(held_.size());
    const int made = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool sized = made >= 0 && ::ftruncate(made, 1 << 20) == 0;
    if (made >= 0) ::close(made);
    if (!sized) {
      refusal_ = std::string("cannot make a file to hold a loop device: ") + std::strerror(errno);
      return false;
    }
    int loop = -1;
    if (Attach(file, loop).empty()) return false;
    held_.push_back(loop);
    return true;
  }

  // Unmounts `at`, waiting up to ten seconds while it is busy: a program that just ended
  // (its image no longer shown) may still be closing its files there.
  bool UnmountOnceLetGo(const std::string& at) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::umount2(at.c_str(), 0) != 0) {
      if (errno != EBUSY || std::chrono::steady_clock::now() > deadline) return mounts_.Unmount(at);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return mounts_.Forget(at);
  }

 private:
  // Unmounts `at` and mounts a memory file system at the new folder `holder`, which takes
  // the lowest device number free; false, with Refusal() set, when it cannot.
  bool UnmountForHolder(const std::string& at, const std::string& holder) {
    std::error_code error;
    std::filesystem::create_directories(holder, error);
    if (UnmountOnceLetGo(at) && mounts_.MemoryFileSystem(holder)) return true;
    refusal_ = mounts_.Refusal();
    return false;
  }

  // A free loop device attached to `image`, to clear itself once its last user goes, and
  // open in `loop`; empty, with Refusal() set, when there is none.
  std::string Attach(const std::string& image, int& opened) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
      refusal_ = std::string("cannot use loop devices: ") + std::strerror(errno);
      return {};
    }
    std::string attached;
    for (int attempt = 0; attempt < 16 && attached.empty() && refusal_.empty(); ++attempt) {
      const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
      if (number < 0) {
        refusal_ = std::string("no free loop device: ") + std::strerror(errno);
        break;
      }
      const std::string device = "/dev/loop" + std::to_string(number);
      const int loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
      const int file = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
      if (loop >= 0 && file >= 0 && ::ioctl(loop, LOOP_SET_FD, file) == 0) {
        loop_info64 info{};
        info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (::ioctl(loop, LOOP_SET_STATUS64, &info) == 0) {
          attached = device;
          opened = loop;
        } else {
          refusal_ = std::string("cannot set up ") + device + ": " + std::strerror(errno);
          ::ioctl(loop, LOOP_CLR_FD, 0);
        }
      } else if (errno != EBUSY) {
        refusal_ = std::string("cannot attach ") + device + ": " + std::strerror(errno);
      }
      if (file >= 0) ::close(file);
      if (loop >= 0 && loop != opened) ::close(loop);
    }
    ::close(control);
    return attached;
  }

  PrivateMounts& mounts_;
  const std::string image_;
  const Type type_;
  std::string refusal_;
  std::vector<int> held_;  // loop devices HoldLoopDevice took, open
};

}  // namespace Vell::Testing
