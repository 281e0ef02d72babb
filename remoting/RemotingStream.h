// RemotingStream: a bounded byte pipe through which a handler thread produces a reply
// body piece by piece while the server's loop thread sends it.
//
// The bytes wait in a ring buffer of the capacity given at construction. A stream is
// created open; its writer closes it with success or failure, and readers drain what is
// buffered after the close. It is owned by a result, or shared between a transport's
// request and a handler. Every operation takes the stream's mutex, so writer and reader
// may be on different threads.
#pragma once

#include <cstdint>

#include "base/Mutex.h"
#include "base/RingBuffer.h"

namespace Vell {

class RemotingStream {
 public:
  enum State : uint32_t {
    kOpen = 1,
    kClosed = 2,
    kFailed = 3,
  };

  explicit RemotingStream(uint32_t capacity);
  virtual ~RemotingStream() = default;
  RemotingStream(const RemotingStream&) = delete;
  RemotingStream& operator=(const RemotingStream&) = delete;

  // Waits up to `timeoutMilliseconds` (0: not at all) while the stream is open and empty,
  // then reads up to `count` bytes and sets `count` to what was read. `more` is true
  // while data remains or the stream is still open. False only for a failed stream.
  virtual bool Read(void* buffer, uint32_t& count, bool& more, uint32_t timeoutMilliseconds);
  // The size its creator announced; 0 when unknown.
  virtual uint64_t TotalSize() const;

  // Stores what fits and wakes the readers; returns the count stored.
  uint32_t Write(const void* bytes, uint32_t count);
  uint32_t FreeSpace() const;
  // Ends the stream as closed (success) or failed, and wakes the readers.
  void Close(bool success);
  void SetTotalSize(uint64_t size);
  State GetState() const;

 private:
  mutable Mutex mutex_;
  ConditionVariable changed_;
  RingBuffer buffer_ GUARDED_BY(mutex_);
  uint64_t totalSize_ GUARDED_BY(mutex_) = 0;
  State state_ GUARDED_BY(mutex_) = kOpen;
};

}  // namespace Vell
