// Stream: a byte stream with a position; MemoryFile: a read-only stream over bytes in
// memory (embedded resources, archive entries).
//
// A MemoryFile either owns its bytes, and frees them through the allocation layer
// (base/Memory.h) when destroyed, or borrows them, and then the owner keeps them alive
// while the MemoryFile is used. A stream is used by one thread at a time.
#pragma once

#include <cstdint>

namespace Vell::FileSystem {

class Stream {
 public:
  virtual ~Stream() = default;
  // Copies up to `count` bytes from the position and advances it; returns the count.
  virtual uint64_t Read(void* destination, uint64_t count) = 0;
  virtual uint64_t Write(const void* source, uint64_t count) = 0;
  virtual void Flush() = 0;
  virtual uint64_t Tell() = 0;
  // False, with the position unchanged, when `position` lies beyond the end.
  virtual bool Seek(uint64_t position) = 0;
  virtual uint64_t GetSize() = 0;
};

class MemoryFile : public Stream {
 public:
  // With ownsData the bytes must come from the allocation layer (Memory::Allocate).
  MemoryFile(const void* data, uint32_t size, bool ownsData);
  ~MemoryFile() override;
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  uint64_t Read(void* destination, uint64_t count) override;
  // Writes nothing: the bytes are read-only.
  uint64_t Write(const void* source, uint64_t count) override;
  void Flush() override {}
  uint64_t Tell() override { return position_; }
  bool Seek(uint64_t position) override;
  uint64_t GetSize() override { return size_; }
  // The bytes themselves, for readers that can use them in place.
  const uint8_t* Data() const { return data_; }
  // Hands the bytes over when the file owns them: the caller frees them with
  // Memory::Free, and the file is empty from then on. Null when the file only borrows
  // its bytes.
  const uint8_t* TakeData();

 private:
  const uint8_t* data_;
  uint32_t size_;
  uint32_t position_ = 0;
  bool ownsData_;
};

}  // namespace Vell::FileSystem
