// A file system that the test itself serves, mounted in the test's own mount namespace
// (PrivateMounts.h), for a test of whether the program looks at a path there at all: each
// look is a request that reaches the test, as each reaches the server of a network file
// system (which may never answer) or mounts an automounted folder. It holds an empty
// folder: every name asked for in it is missing. Mounting it needs an administrator's
// rights and the system's user-space file systems; where either is missing, Refusal() says
// why and the test skips.
//
// Requests() may be read from the test's thread while the file system answers on its
// own; the object unmounts it when it goes, before the folder it was mounted on.
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/base/PrivateMounts.h"

namespace Vell::Testing {

class WatchedFileSystem {
 public:
  // Mounts it at the existing folder `at`, inside `mounts` (which must be usable).
  WatchedFileSystem(const PrivateMounts& mounts, const std::string& at) : at_(at) {
    if (!mounts.Refusal().empty()) {
      refusal_ = mounts.Refusal();
      return;
    }
    device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device_ < 0) {
      refusal_ = std::string("cannot serve a file system: ") + std::strerror(errno);
      return;
    }
    const std::string options =
        "fd=" + std::to_string(device_) + ",rootmode=40755,user_id=0,group_id=0,allow_other";
    if (::mount("watched", at.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      refusal_ = "cannot mount a served file system at " + at + ": " + std::strerror(errno);
      return;
    }
    mounted_ = true;
    server_ = std::thread([this] { Serve(); });
  }
  ~WatchedFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    stop_ = true;
    if (server_.joinable()) server_.join();
    if (device_ >= 0) ::close(device_);
  }
  WatchedFileSystem(const WatchedFileSystem&) = delete;
  WatchedFileSystem& operator=(const WatchedFileSystem&) = delete;

  // Empty when the file system is mounted.
  const std::string& Refusal() const { return refusal_; }

  // The requests answered so far, each as its operation's number and, for a name looked
  // up, " " and the name ("1 alice"); the start of the connection is not among them.
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + 65536);
    while (!stop_) {
      pollfd ready{device_, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      const ssize_t got = ::read(device_, buffer.data(), buffer.size());
      if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) {
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
        return;  // the file system is gone
      }
      fuse_in_header in;
      std::memcpy(&in, buffer.data(), sizeof in);
      const char* body = buffer.data() + sizeof in;
      switch (in.opcode) {
        case FUSE_INIT: {
          fuse_init_in asked;
          std::memcpy(&asked, body, sizeof asked);
          fuse_init_out init{};
          init.major = FUSE_KERNEL_VERSION;
          init.minor = std::min<uint32_t>(asked.minor, FUSE_KERNEL_MINOR_VERSION);
          init.max_readahead = asked.max_readahead;
          init.max_background = 16;
          init.congestion_threshold = 12;
          init.max_write = 65536;
          init.time_gran = 1;
          Reply(in.unique, 0, &init, sizeof init);
          continue;
        }
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
          continue;  // never answered
        default:
          break;
      }
      std::string request = std::to_string(in.opcode);
      if (in.opcode == FUSE_LOOKUP) request += " " + std::string(body);
      {
        std::lock_guard<std::mutex> hold(mutex_);
        requests_.push_back(request);
      }
      if (in.opcode == FUSE_GETATTR && in.nodeid == FUSE_ROOT_ID) {
        fuse_attr_out attributes{};
        attributes.attr.ino = FUSE_ROOT_ID;
        attributes.attr.mode = S_IFDIR | 0755;
        attributes.attr.nlink = 2;
        Reply(in.unique, 0, &attributes, sizeof attributes);
      } else {
        Reply(in.unique, in.opcode == FUSE_LOOKUP ? -ENOENT : -ENOSYS, nullptr, 0);
      }
    }
  }

  void Reply(uint64_t unique, int32_t error, const void* payload, size_t size) {
    fuse_out_header out{static_cast<uint32_t>(sizeof(fuse_out_header) + size), error, unique};
    iovec parts[2] = {{&out, sizeof out}, {const_cast<void*>(payload), size}};
    (void)::writev(device_, parts, payload != nullptr ? 2 : 1);
  }

  std::string at_;
  std::string refusal_;
  int device_ = -1;
  bool mounted_ = false;
  std::atomic<bool> stop_{false};
  std::thread server_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace Vell::Testing
