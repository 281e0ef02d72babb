/*
 * Serves reads from one block of bytes through a position that Read and Seek keep between zero and
 * the size, until TakeData or the destructor ends the ownership.
 */
#include "base/MemoryFile.h"

#include <cstring>

#include "base/Memory.h"

namespace Vell::FileSystem {

MemoryFile::MemoryFile(const void* data, uint32_t size, bool ownsData)
    : data_(static_cast<const uint8_t*>(data)), size_(size), ownsData_(ownsData) {}

MemoryFile::~MemoryFile() {
  if (ownsData_) Memory::Free(const_cast<uint8_t*>(data_));
}

const uint8_t* MemoryFile::TakeData() {
  if (!ownsData_) return nullptr;
  const uint8_t* data = data_;
  data_ = nullptr;
  size_ = 0;
  position_ = 0;
  ownsData_ = false;
  return data;
}

uint64_t MemoryFile::Read(void* destination, uint64_t count) {
  // Cannot wrap, as position_ stays at or below size_: with 10 bytes and position 8, a count of 5
  // copies 2.
  const uint64_t left = size_ - position_;
  const uint64_t n = count < left ? count : left;
  if (n == 0) return 0;
  std::memcpy(destination, data_ + position_, static_cast<size_t>(n));
  position_ += static_cast<uint32_t>(n);
  return n;
}

uint64_t MemoryFile::Write(const void*, uint64_t) { return 0; }

bool MemoryFile::Seek(uint64_t position) {
  if (position > size_) return false;
  position_ = static_cast<uint32_t>(position);
  return true;
}

}  // namespace Vell::FileSystem
