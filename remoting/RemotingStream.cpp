/*
 * Passes bytes from a writer to a reader through a ring buffer: Write and Close change it under
 * the mutex, then signal the condition a timed Read waits on.
 */
#include "remoting/RemotingStream.h"

#include <chrono>

namespace Vell {

RemotingStream::RemotingStream(uint32_t capacity) : buffer_(capacity) {}

bool RemotingStream::Read(void* buffer, uint32_t& count, bool& more, uint32_t timeoutMilliseconds) {
  MutexLock hold(mutex_);
  if (timeoutMilliseconds != 0) {
    changed_.WaitFor(mutex_, std::chrono::milliseconds(timeoutMilliseconds),
                     [this]() REQUIRES(mutex_) { return !buffer_.IsEmpty() || state_ != kOpen; });
  }
  count = buffer_.Read(buffer, count);
  // Judged after the read, under the same lock: of 10 bytes buffered in a closed stream, a 4-byte
  // read leaves 6, so `more` stays true.
  more = !buffer_.IsEmpty() || state_ == kOpen;
  return state_ != kFailed;
}

uint64_t RemotingStream::TotalSize() const {
  MutexLock hold(mutex_);
  return totalSize_;
}

uint32_t RemotingStream::Write(const void* bytes, uint32_t count) {
  uint32_t written;
  {
    MutexLock hold(mutex_);
    written = buffer_.Write(bytes, count);
  }
  // Signalled once the lock is dropped, so a woken reader does not block on this thread.
  changed_.NotifyAll();
  return written;
}

uint32_t RemotingStream::FreeSpace() const {
  MutexLock hold(mutex_);
  return buffer_.FreeSpace();
}

void RemotingStream::Close(bool success) {
  {
    MutexLock hold(mutex_);
    state_ = success ? kClosed : kFailed;
  }
  changed_.NotifyAll();
}

void RemotingStream::SetTotalSize(uint64_t size) {
  MutexLock hold(mutex_);
  totalSize_ = size;
}

RemotingStream::State RemotingStream::GetState() const {
  MutexLock hold(mutex_);
  return state_;
}

}  // namespace Vell
