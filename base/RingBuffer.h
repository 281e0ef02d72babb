// RingBuffer: a fixed-capacity circular byte buffer, in which a connection keeps the
// bytes it has received and not yet parsed, or queued and not yet sent.
//
// The storage is the buffer's own (allocated through base/Memory.h and freed with the
// buffer) or borrowed from the caller for the buffer's life (Attach). Transfers never
// fail: they move what fits or what is there and return the count, so a count below
// the request means a full buffer on write or too little data on read. No transfer
// allocates. A buffer whose storage could not be allocated has capacity 0.
//
// Thread-safety: none; the owning connection serialises its use.
#ifndef VELL_BASE_RINGBUFFER_H_
#define VELL_BASE_RINGBUFFER_H_

#include <cstdint>

namespace Vell {

class RingBuffer {
 public:
  RingBuffer();
  explicit RingBuffer(uint32_t capacity);
  ~RingBuffer();
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Switches to caller storage (releasing any storage of its own); starts empty.
  void Attach(void* storage, uint32_t capacity);

  uint32_t Capacity() const { return capacity_; }
  uint32_t Size() const;
  uint32_t FreeSpace() const;
  bool IsEmpty() const { return empty_; }

  // Copies in min(FreeSpace, n) bytes.
  uint32_t Write(const void* source, uint32_t n);
  // Copies out min(Size, n) bytes, leaving them stored.
  uint32_t Peek(void* destination, uint32_t n) const;
  // Copies out min(Size, n) bytes and drops them.
  uint32_t Read(void* destination, uint32_t n);
  // Drops min(Size, n) bytes.
  uint32_t Consume(uint32_t n);

  uint32_t ReadPosition() const { return readPosition_; }
  uint32_t WritePosition() const { return writePosition_; }

 private:
  void Release();

  uint8_t* data_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t readPosition_ = 0;
  uint32_t writePosition_ = 0;
  bool empty_ = true;
  bool ownsData_ = false;
};

}  // namespace Vell

#endif  // VELL_BASE_RINGBUFFER_H_
