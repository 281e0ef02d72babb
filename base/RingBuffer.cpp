/*
 * Moves bytes through a circular store whose two positions wrap at the capacity. Write advances
 * one position, Consume the other, and Read is a Peek followed by a Consume. Equal positions mean
 * either empty or full, so empty_ tells the two apart and must change together with them.
 */
#include "base/RingBuffer.h"

#include <cstring>

#include "base/Memory.h"

namespace Vell {

RingBuffer::RingBuffer() = default;

RingBuffer::RingBuffer(uint32_t capacity) {
  if (capacity == 0) return;
  data_ = static_cast<uint8_t*>(Memory::Allocate(capacity));
  if (!data_) return;
  // Set only once the storage exists: after a failed allocation, capacity 0 makes transfers return
  // 0 before they touch data_.
  capacity_ = capacity;
  ownsData_ = true;
}

RingBuffer::~RingBuffer() { Release(); }

void RingBuffer::Release() {
  if (ownsData_) Memory::Free(data_);
  data_ = nullptr;
  capacity_ = 0;
  ownsData_ = false;
}

void RingBuffer::Attach(void* storage, uint32_t capacity) {
  Release();
  if (storage) {
    data_ = static_cast<uint8_t*>(storage);
    capacity_ = capacity;
  }
  readPosition_ = writePosition_ = 0;
  empty_ = true;
}

uint32_t RingBuffer::Size() const {
  if (empty_) return 0;
  if (readPosition_ < writePosition_) return writePosition_ - readPosition_;
  // Wrapped or full: with capacity 8, read 6 and write 2 this gives 8 - 4 = 4; equal positions
  // give 8.
  return capacity_ - (readPosition_ - writePosition_);
}

uint32_t RingBuffer::FreeSpace() const { return capacity_ - Size(); }

uint32_t RingBuffer::Write(const void* source, uint32_t n) {
  uint32_t free = FreeSpace();
  uint32_t count = n < free ? n : free;
  if (count == 0) return 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(source);
  uint32_t toEnd = capacity_ - writePosition_;
  if (count < toEnd) {
    std::memcpy(data_ + writePosition_, bytes, count);
    writePosition_ += count;
  } else {
    // A write that exactly reaches the end also lands here: the second copy is empty and the
    // position wraps to 0.
    std::memcpy(data_ + writePosition_, bytes, toEnd);
    std::memcpy(data_, bytes + toEnd, count - toEnd);
    writePosition_ = count - toEnd;
  }
  empty_ = false;
  return count;
}

uint32_t RingBuffer::Peek(void* destination, uint32_t n) const {
  uint32_t size = Size();
  uint32_t count = n < size ? n : size;
  if (count == 0) return 0;
  uint8_t* bytes = static_cast<uint8_t*>(destination);
  uint32_t toEnd = capacity_ - readPosition_;
  if (count < toEnd) {
    std::memcpy(bytes, data_ + readPosition_, count);
  } else {
    std::memcpy(bytes, data_ + readPosition_, toEnd);
    std::memcpy(bytes + toEnd, data_, count - toEnd);
  }
  return count;
}

uint32_t RingBuffer::Read(void* destination, uint32_t n) {
  return Consume(Peek(destination, n));
}

uint32_t RingBuffer::Consume(uint32_t n) {
  uint32_t size = Size();
  uint32_t count = n < size ? n : size;
  if (count == 0) return 0;
  uint32_t toEnd = capacity_ - readPosition_;
  readPosition_ = count < toEnd ? readPosition_ + count : count - toEnd;
  if (readPosition_ == writePosition_) {
    // Rewinding an emptied buffer lets the next write start at 0 and stay in one piece.
    readPosition_ = writePosition_ = 0;
    empty_ = true;
  }
  return count;
}

}  // namespace Vell
