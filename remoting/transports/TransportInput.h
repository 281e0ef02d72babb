// TransportInput: the bytes a server transport has received and not yet read, kept in
// one buffer whose capacity the transport reports to the server as its room, so the
// server never hands it more than fits. Read bytes are dropped from the front lazily:
// the buffer closes the gap only when new bytes would not fit behind it.
//
// Owned by one transport and used on the server's loop thread only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Vell {

class TransportInput {
 public:
  // Empties the buffer and sets how many unread bytes it may hold.
  void Reset(size_t capacity) {
    bytes_.clear();
    start_ = 0;
    capacity_ = capacity;
  }
  // Empties the buffer and gives its memory back.
  void Release() {
    std::vector<uint8_t>().swap(bytes_);
    start_ = 0;
  }
  // Appends `count` bytes; false, keeping none of them, when they do not fit.
  bool Append(const uint8_t* data, size_t count) {
    if (start_ == bytes_.size()) {
      bytes_.clear();
      start_ = 0;
    } else if (bytes_.size() + count > capacity_) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(start_));
      start_ = 0;
    }
    if (Size() + count > capacity_) return false;
    bytes_.insert(bytes_.end(), data, data + count);
    return true;
  }
  // Drops `count` read bytes (at most all of them) from the front.
  void Consume(size_t count) {
    start_ += std::min(count, Size());
    if (start_ == bytes_.size()) {
      bytes_.clear();
      start_ = 0;
    }
  }
  size_t Size() const { return bytes_.size() - start_; }
  const uint8_t* Data() const { return bytes_.data() + start_; }
  // How many more bytes fit, as the server's room figure.
  int32_t Room() const { return static_cast<int32_t>(std::min<size_t>(capacity_ - Size(), 0x7FFFFFFF)); }

 private:
  std::vector<uint8_t> bytes_;  // unread bytes from start_ on
  size_t start_ = 0;
  size_t capacity_ = 0;
};

}  // namespace Vell
