/*
 * Keeps a text in one block from the allocation layer, or in the shared empty text while nothing
 * has been allocated. Assignments go through SetContent, which sizes a new block exactly, while
 * appending goes through Grow, which leaves spare room for later calls. Where a block is replaced,
 * the new one is allocated and filled before the old one is freed, so a failed allocation leaves
 * the old block in place and a source inside it can still be read. Any code that writes through
 * data_ must first know that the block is owned.
 */
#include "base/PlatformString.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "base/CString.h"
#include "base/Memory.h"

namespace Vell {

namespace {

// Not const because data_ is a plain char pointer; a write here would show in every string that
// owns no block.
char gSharedEmpty[1] = {'\0'};

// The odd block size for a text of n bytes; 0 when it does not fit in 32 bits.
uint64_t BlockSizeFor(uint64_t n) {
  // Rounds n up to an even capacity and adds the NUL: 0 gives 1, 4 gives 5 and 5 gives 7. The sum
  // is made in 64 bits so that a length near the limit cannot wrap to a small block.
  uint64_t size = ((n + 1) & ~uint64_t{1}) + 1;
  return size <= 0xFFFFFFFFu ? size : 0;
}

// The larger of needed and one and a half times the old capacity, within the limit.
uint32_t GrownCapacity(uint32_t capacity, uint32_t needed) {
  // A full capacity of 10 that needs 11 yields 15, which BlockSizeFor turns into a block of 17 and
  // a capacity of 16; a need of 40 is taken as it is.
  uint64_t wanted = uint64_t{capacity} + capacity / 2;
  if (wanted < needed) wanted = needed;
  if (wanted > PlatformString::kMaxLength) wanted = PlatformString::kMaxLength;
  return static_cast<uint32_t>(wanted);
}

}  // namespace

PlatformString::PlatformString() : data_(gSharedEmpty), length_(0), capacityWord_(0) {}

PlatformString::PlatformString(const char* text) : PlatformString() {
  size_t length = Platform::StrLenA(text);
  // Even an empty text gets a block of its own here, because the NUL written below must not land
  // in the shared text. On failure the string stays as the default constructor left it.
  if (length > kMaxLength || !ReserveDiscard(static_cast<uint32_t>(length))) return;
  if (length > 0) std::memcpy(data_, text, length);
  data_[length] = '\0';
  length_ = static_cast<uint32_t>(length);
}

PlatformString::PlatformString(const PlatformString& other) : PlatformString() {
  Assign(other);
}

PlatformString::PlatformString(PlatformString&& other) noexcept
    : data_(other.data_), length_(other.length_), capacityWord_(other.capacityWord_) {
  // The source must let go of the block, or both destructors would free it.
  other.data_ = gSharedEmpty;
  other.length_ = 0;
  other.capacityWord_ = 0;
}

PlatformString& PlatformString::operator=(const PlatformString& other) {
  Assign(other);
  return *this;
}

PlatformString& PlatformString::operator=(PlatformString&& other) noexcept {
  if (this != &other) {
    // The old block passes to other, which frees it when it is destroyed or given another block.
    std::swap(data_, other.data_);
    std::swap(length_, other.length_);
    std::swap(capacityWord_, other.capacityWord_);
  }
  return *this;
}

PlatformString::~PlatformString() {
  if (IsOwned()) Memory::Free(data_);
}

bool PlatformString::Install(uint32_t capacity, bool keepContent) {
  uint64_t blockSize = BlockSizeFor(capacity);
  if (blockSize == 0) return false;
  char* block = static_cast<char*>(Memory::Allocate(blockSize));
  if (!block) return false;
  // The kept text always fits: Grow, the one caller that keeps it, never asks for less than the
  // present capacity.
  uint32_t kept = keepContent ? length_ : 0;
  std::memcpy(block, data_, kept);
  block[kept] = '\0';
  if (IsOwned()) Memory::Free(data_);
  data_ = block;
  length_ = kept;
  capacityWord_ = static_cast<uint32_t>(blockSize);
  return true;
}

bool PlatformString::Grow(uint32_t needed) {
  if (needed > kMaxLength) return false;
  return Install(GrownCapacity(Capacity(), needed), true);
}

// A new block is taken even when the old one is large enough, so the capacity can also shrink.
// When it fails, the old text stays.
bool PlatformString::ReserveDiscard(uint32_t n) { return Install(n, false); }

// Sets the text to length bytes of source, folding them after the copy so that the source itself
// is not changed unless it lies in this string. A shorter text reuses the block and keeps its
// capacity.
bool PlatformString::SetContent(const char* source, uint32_t length, bool lower) {
  if (length > Capacity()) {
    // A new block first: the source may lie in the block being replaced.
    uint64_t blockSize = BlockSizeFor(length);
    if (blockSize == 0) return false;
    char* block = static_cast<char*>(Memory::Allocate(blockSize));
    if (!block) return false;
    std::memcpy(block, source, length);
    if (IsOwned()) Memory::Free(data_);
    data_ = block;
    capacityWord_ = static_cast<uint32_t>(blockSize);
  } else if (!IsOwned()) {
    return true;  // the shared empty text, and an empty source
  } else {
    // The source may overlap the target, as when a string is assigned a range of itself, so memcpy
    // would not do.
    std::memmove(data_, source, length);
  }
  if (lower) {
    for (uint32_t i = 0; i < length; ++i) data_[i] = Platform::FoldAscii(data_[i]);
  }
  data_[length] = '\0';
  length_ = length;
  return true;
}

bool PlatformString::Assign(const PlatformString& other) {
  if (this == &other) return true;
  return SetContent(other.data_, other.length_, false);
}

bool PlatformString::AssignRange(const char* begin, const char* end) {
  if (!begin || end < begin || static_cast<size_t>(end - begin) > kMaxLength) return false;
  return SetContent(begin, static_cast<uint32_t>(end - begin), false);
}

bool PlatformString::AssignCString(const char* text) {
  size_t length = Platform::StrLenA(text);
  if (length > kMaxLength) return false;
  // The copy needs a valid pointer even for zero bytes, so the shared text stands in for null.
  return SetContent(text ? text : gSharedEmpty, static_cast<uint32_t>(length), false);
}

bool PlatformString::AssignLower(const char* begin, const char* end) {
  if (!begin || end < begin || static_cast<size_t>(end - begin) > kMaxLength) return false;
  return SetContent(begin, static_cast<uint32_t>(end - begin), true);
}

bool PlatformString::Append(const PlatformString& other) {
  // Returning here also keeps the NUL below from being written into the shared text when both
  // strings are empty.
  if (other.length_ == 0) return true;
  uint64_t total = uint64_t{length_} + other.length_;
  if (total > kMaxLength) return false;
  // other may be this string; its data then moves with the growth.
  if (Capacity() < total && !Grow(static_cast<uint32_t>(total))) return false;
  // When a string is appended to itself, source and target are adjacent halves and do not overlap.
  // length_ is raised only afterwards, since other.length_ is then the same field.
  std::memcpy(data_ + length_, other.data_, other.length_);
  length_ = static_cast<uint32_t>(total);
  data_[length_] = '\0';
  return true;
}

bool PlatformString::AppendChar(char c) {
  if (length_ >= kMaxLength) return false;
  // A string without a block has capacity 0, so its first character asks for 1 and gets a block of
  // 3, with room for two.
  if (length_ >= Capacity() && !Grow(length_ + 1)) return false;
  data_[length_++] = c;
  data_[length_] = '\0';
  return true;
}

bool PlatformString::Printf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool done = VPrintf(format, arguments);
  va_end(arguments);
  return done;
}

// Formats twice: once to measure, once to write. The first pass uses up its argument list, so the
// second needs the copy. The text counts as written only if both passes agree on the length;
// otherwise, or when no block can be had, the string ends up empty and keeps whatever block it
// owns.
bool PlatformString::VPrintf(const char* format, va_list arguments) {
  va_list second;
  va_copy(second, arguments);
  int needed = std::vsnprintf(nullptr, 0, format, arguments);
  bool done = needed == 0;
  if (needed > 0) {
    const uint32_t length = static_cast<uint32_t>(needed);
    int written = -1;
    if (length <= Capacity()) {
      written = std::vsnprintf(data_, uint64_t{length} + 1, format, second);
    } else if (uint64_t blockSize = BlockSizeFor(GrownCapacity(Capacity(), length))) {
      // Formatted into the new block before the old one goes: an argument may be a
      // text in the old one.
      if (char* block = static_cast<char*>(Memory::Allocate(blockSize))) {
        written = std::vsnprintf(block, uint64_t{length} + 1, format, second);
        if (IsOwned()) Memory::Free(data_);
        data_ = block;
        capacityWord_ = static_cast<uint32_t>(blockSize);
      }
    }
    if (written == needed) {
      length_ = length;
      done = true;
    }
  }
  va_end(second);
  if (!done || needed == 0) {
    // Without a block data_ is the shared text, which is already empty.
    if (IsOwned()) data_[0] = '\0';
    length_ = 0;
  }
  return done;
}

bool PlatformString::StartsWith(const PlatformString& prefix) const {
  if (prefix.length_ > length_) return false;
  return Platform::StrNCmpA(data_, prefix.data_, prefix.length_) == 0;
}

bool PlatformString::StartsWithNoCase(const PlatformString& prefix) const {
  if (prefix.length_ > length_) return false;
  // Runs from the last byte to the first; the test comes before the decrement takes effect in the
  // body, so an empty prefix skips the loop and matches.
  for (uint32_t i = prefix.length_; i-- > 0;) {
    if (Platform::FoldAscii(data_[i]) != Platform::FoldAscii(prefix.data_[i])) return false;
  }
  return true;
}

bool PlatformString::EndsWith(const PlatformString& suffix) const {
  if (suffix.length_ > length_) return false;
  return Platform::StrNCmpA(data_ + (length_ - suffix.length_), suffix.data_,
                            suffix.length_) == 0;
}

bool PlatformString::EndsWithNoCase(const PlatformString& suffix) const {
  if (suffix.length_ > length_) return false;
  return Platform::StrNICmpA(data_ + (length_ - suffix.length_), suffix.data_,
                             suffix.length_) == 0;
}

bool PlatformString::Equals(const PlatformString& other) const {
  // Comparing lengths first keeps "ab" from equalling "abc", whose first two bytes are the same.
  return length_ == other.length_ && Platform::StrNCmpA(data_, other.data_, length_) == 0;
}

bool PlatformString::EqualsNoCase(const PlatformString& other) const {
  return length_ == other.length_ && Platform::StrICmp(data_, other.data_) == 0;
}

uint32_t PlatformString::ReplaceChar(char from, char to, uint32_t maxCount, const char* start) {
  // start may point anywhere, and ordering pointers into different objects is not defined to be
  // meaningful, so the addresses are compared as integers.
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data_);
  const uintptr_t position = start ? reinterpret_cast<uintptr_t>(start) : begin;
  // The position of the NUL is already outside, so an empty text returns here and the shared one
  // is never written.
  if (position < begin || position >= begin + length_) return 0;
  uint32_t replaced = 0;
  for (uint32_t i = static_cast<uint32_t>(position - begin); i < length_; ++i) {
    if (data_[i] != from) continue;
    data_[i] = to;
    // replaced is at least 1 here, so a maxCount of 0 never matches and sets no limit.
    if (++replaced == maxCount) break;
  }
  return replaced;
}

}  // namespace Vell
