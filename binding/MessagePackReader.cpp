// MessagePack::Parse: one pass over the bytes with an explicit stack of open containers.
// Each type byte is sorted by a table into what it announces, and each value is built in
// place in the element or member it fills.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "base/StringPrintf.h"
#include "binding/BindingReaderLimits.h"
#include "binding/BindingShapeCache.h"
#include "binding/BindingTextLookahead.h"
#include "binding/MessagePack.h"

namespace Vell {
namespace {

// Elements reserved ahead for an announced array, at most: past it the array grows as
// elements really arrive, so that nested announcements cannot claim memory the input
// does not back.
constexpr uint64_t kMaxReserve = 1024;

// What a type byte announces.
enum class Item : uint8_t {
  kFixint,     // 00-7F, E0-FF: the byte itself, read as a signed number
  kFixmap,     // 80-8F
  kFixarray,   // 90-9F
  kFixstr,     // A0-BF
  kNil,        // C0
  kFalse,      // C2
  kTrue,       // C3
  kBin,        // C4-C6: 1-, 2- or 4-byte length
  kFloat32,    // CA
  kFloat64,    // CB
  kUnsigned,   // CC-CF: 1, 2, 4 or 8 bytes
  kSigned,     // D0-D3: 1, 2, 4 or 8 bytes
  kStr,        // D9-DB: 1-, 2- or 4-byte length
  kArray,      // DC, DD: 2- or 4-byte count
  kMap,        // DE, DF: 2- or 4-byte count
  kInvalid,    // C1, extension types C7-C9 and D4-D8
};

constexpr std::array<Item, 256> MakeItemTable() {
  std::array<Item, 256> table{};
  for (int b = 0; b < 256; ++b) {
    Item item = Item::kInvalid;
    if (b <= 0x7F || b >= 0xE0) {
      item = Item::kFixint;
    } else if (b <= 0x8F) {
      item = Item::kFixmap;
    } else if (b <= 0x9F) {
      item = Item::kFixarray;
    } else if (b <= 0xBF) {
      item = Item::kFixstr;
    } else if (b == 0xC0) {
      item = Item::kNil;
    } else if (b == 0xC2) {
      item = Item::kFalse;
    } else if (b == 0xC3) {
      item = Item::kTrue;
    } else if (b >= 0xC4 && b <= 0xC6) {
      item = Item::kBin;
    } else if (b == 0xCA) {
      item = Item::kFloat32;
    } else if (b == 0xCB) {
      item = Item::kFloat64;
    } else if (b >= 0xCC && b <= 0xCF) {
      item = Item::kUnsigned;
    } else if (b >= 0xD0 && b <= 0xD3) {
      item = Item::kSigned;
    } else if (b >= 0xD9 && b <= 0xDB) {
      item = Item::kStr;
    } else if (b == 0xDC || b == 0xDD) {
      item = Item::kArray;
    } else if (b == 0xDE || b == 0xDF) {
      item = Item::kMap;
    }
    table[b] = item;
  }
  return table;
}

constexpr std::array<Item, 256> kItems = MakeItemTable();

// The width of the number, length or count that follows the type byte of the 1-, 2-, 4-
// and 8-byte families, by the family's first type byte.
unsigned Width(uint8_t type, uint8_t first) { return 1u << (type - first); }

}  // namespace

class MessagePackReader {
 public:
  MessagePackReader(const uint8_t* data, uint32_t size) : data_(data), size_(size) {
    // The thread's frames of its last document, so that a message takes no heap block
    // for them.
    frames_.swap(SpareFrames());
    frames_.clear();
    if (frames_.capacity() < 16) frames_.reserve(16);
    if (size >= Binding::kReserveTextsFrom) result_.GetArena()->ReserveTexts(size / Binding::kBytesPerText);
  }
  ~MessagePackReader() {
    frames_.clear();
    SpareFrames().swap(frames_);
  }
  MessagePackReader(const MessagePackReader&) = delete;
  MessagePackReader& operator=(const MessagePackReader&) = delete;

  BindingResult& Run();
  uint32_t Position() const { return position_; }

 private:
  // An open array or map: how many items it announced (two per pair of a map), how many
  // have been read, and for a map the last key read (its bytes in the input).
  struct Frame {
    BindingProperty* value;
    uint64_t expected;
    uint64_t count;
    const char* key;
    size_t keyLength;
    bool structure;
    // The map has siblings of its shape ahead: it is an element of an array, or lies
    // inside one. Lone maps (a request) skip the shapes.
    bool recordShapes;
  };

  static std::vector<Frame>& SpareFrames() {
    thread_local std::vector<Frame> frames;
    return frames;
  }

  // The value the next item fills, or null when the reading is over (the root is
  // complete, or a failure). A map that is due a key reads it here.
  BindingProperty* NextTarget();
  bool ReadKey(Frame& frame);
  void ReadValue(uint8_t type, BindingProperty& target);
  // The big-endian number of `width` bytes at the position; fails when they are missing.
  bool ReadNumber(unsigned width, uint64_t& value) {
    if (size_ - position_ < width) [[unlikely]]
      return NumberTruncated(width);
    const uint8_t* at = data_ + position_;
    position_ += width;
    switch (width) {
      case 1:
        value = at[0];
        return true;
      case 2:
        value = (uint64_t{at[0]} << 8) | at[1];
        return true;
      case 4: {
        uint32_t word;
        std::memcpy(&word, at, sizeof word);
        value = __builtin_bswap32(word);
        return true;
      }
      default: {
        uint64_t word;
        std::memcpy(&word, at, sizeof word);
        value = __builtin_bswap64(word);
        return true;
      }
    }
  }
  [[gnu::cold]] bool NumberTruncated(unsigned width);
  // `length` bytes at the position; fails with the string or the raw-bytes message.
  const uint8_t* ReadBytes(uint64_t length, bool isString) {
    if (size_ - position_ < length) [[unlikely]]
      return BytesTruncated(length, isString);
    const uint8_t* at = data_ + position_;
    position_ += static_cast<uint32_t>(length);
    return at;
  }
  [[gnu::cold]] const uint8_t* BytesTruncated(uint64_t length, bool isString);
  void StartContainer(BindingProperty& target, uint64_t expected, bool structure);
  [[gnu::cold]] void Fail(const std::string& message) {
    // The names the cache holds, and the texts waiting, live in the tree that the
    // failure resets.
    shapes_.Release();
    texts_.Drop();
    result_.SetError(message);
    failed_ = true;
  }

  const uint8_t* data_;
  uint32_t size_;
  uint32_t position_ = 0;
  bool failed_ = false;
  bool rootRead_ = false;
  BindingResult result_;
  std::vector<Frame> frames_;
  BindingShapeCache shapes_;
  BindingTextLookahead texts_;
};

BindingProperty* MessagePackReader::NextTarget() {
  while (!frames_.empty()) {
    Frame& top = frames_.back();
    if (top.count == top.expected) {
      if (top.recordShapes) shapes_.End(frames_.size() - 1);
      frames_.pop_back();
      continue;
    }
    if (!top.structure) {
      if (top.count >= BindingProperty::kMaxElements) [[unlikely]] {
        Fail(StringPrintf("Invalid MessagePack data at position %1. Too many elements.", position_));
        return nullptr;
      }
      BindingProperty& collection = *top.value;
      const size_t index = static_cast<size_t>(top.count++);
      // A new collection grows at its end; one read again over an older one (a repeated
      // key) is overwritten from its first element.
      return index == collection.Size() ? &texts_.Append(collection) : &collection[index];
    }
    if ((top.count & 1) == 0) {
      if (!ReadKey(top)) return nullptr;
      if (position_ == size_) return nullptr;
    }
    ++top.count;
    if (top.recordShapes) return &shapes_.Member(*top.value, frames_.size() - 1, top.key, top.keyLength);
    return &BindingShapeCache::LoneMember(*top.value, top.key, top.keyLength);
  }
  // Every container is complete: so is the root, once it has been read.
  if (rootRead_) return nullptr;
  rootRead_ = true;
  return &result_;
}

bool MessagePackReader::ReadKey(Frame& frame) {
  const uint8_t type = data_[position_++];
  uint64_t length = 0;
  if (type >= 0xA0 && type <= 0xBF) {
    length = type & 0x1F;
  } else if (type < 0xD9 || type > 0xDB) {
    Fail(StringPrintf("Invalid MessagePack data at position %1. Map keys must be strings.", position_));
    return false;
  } else if (!ReadNumber(Width(type, 0xD9), length)) {
    return false;
  }
  const uint8_t* text = ReadBytes(length, true);
  if (text == nullptr) return false;
  ++frame.count;
  // Cut at its first NUL byte where the member is found.
  frame.key = reinterpret_cast<const char*>(text);
  frame.keyLength = length;
  return true;
}

bool MessagePackReader::NumberTruncated(unsigned width) {
  static const char* const kMessages[] = {
      "Invalid MessagePack data. 8-bit integer value at position %1 is truncated.",
      "Invalid MessagePack data. 16-bit integer value at position %1 is truncated.",
      "Invalid MessagePack data. 32-bit integer value at position %1 is truncated.",
      "Invalid MessagePack data. 64-bit integer value at position %1 is truncated.",
  };
  const unsigned index = width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3;
  Fail(StringPrintf(kMessages[index], position_));
  return false;
}

const uint8_t* MessagePackReader::BytesTruncated(uint64_t length, bool isString) {
  Fail(StringPrintf(isString ? "Invalid MessagePack data. String of size %1 at position %2 is truncated."
                             : "Invalid MessagePack data. Raw bytes of size %1 at position %2 are truncated.",
                    static_cast<unsigned long long>(length), position_));
  return nullptr;
}

void MessagePackReader::StartContainer(BindingProperty& target, uint64_t expected, bool structure) {
  // Every open frame is a container, and this one is one more.
  if (frames_.size() + 1 > Binding::kMaxNestingDepth) {
    Fail(StringPrintf("Invalid MessagePack data at position %1. Nesting is deeper than %2 levels.", position_,
                      Binding::kMaxNestingDepth));
    return;
  }
  // Each element takes at least one byte and each pair two, so the bytes left bound what
  // is worth reserving.
  const uint64_t left = size_ - position_;
  const bool recordShapes =
      structure && !frames_.empty() && (!frames_.back().structure || frames_.back().recordShapes);
  if (structure) {
    target.MakeStructure();
    const auto pairs = static_cast<size_t>(std::min<uint64_t>({expected / 2, left / 2, kMaxReserve}));
    if (recordShapes) {
      shapes_.Begin(target, frames_.size(), pairs);
    } else {
      target.ReserveMembers(pairs);
    }
  } else {
    target.MakeCollection();
    const uint64_t room = std::min<uint64_t>({expected, left, kMaxReserve});
    if (room > target.Size()) target.Reserve(static_cast<size_t>(room));
  }
  frames_.push_back({&target, expected, 0, nullptr, 0, structure, recordShapes});
}

void MessagePackReader::ReadValue(uint8_t type, BindingProperty& target) {
  // A value that holds anything (a repeated key's) may be a text that waits, or hold some.
  if (!target.IsEmpty()) texts_.Settle();
  uint64_t number = 0;
  switch (kItems[type]) {
    case Item::kFixint:
      target = static_cast<int64_t>(static_cast<int8_t>(type));
      return;
    case Item::kFixstr: {
      const uint8_t* text = ReadBytes(type & 0x1F, true);
      if (text != nullptr) texts_.Assign(target, reinterpret_cast<const char*>(text), type & 0x1F);
      return;
    }
    case Item::kFixarray:
      StartContainer(target, type & 0x0F, false);
      return;
    case Item::kFixmap:
      StartContainer(target, uint64_t{type & 0x0Fu} * 2, true);
      return;
    case Item::kNil:
      return;
    case Item::kFalse:
      target = false;
      return;
    case Item::kTrue:
      target = true;
      return;
    case Item::kBin: {
      if (!ReadNumber(Width(type, 0xC4), number)) return;
      const uint8_t* bytes = ReadBytes(number, false);
      if (bytes != nullptr) target.SetBlob(std::vector<uint8_t>(bytes, bytes + number));
      return;
    }
    case Item::kFloat32: {
      if (!ReadNumber(4, number)) return;
      const auto bits = static_cast<uint32_t>(number);
      float narrow;
      std::memcpy(&narrow, &bits, sizeof narrow);
      target = static_cast<double>(narrow);
      return;
    }
    case Item::kFloat64: {
      if (!ReadNumber(8, number)) return;
      double wide;
      std::memcpy(&wide, &number, sizeof wide);
      target = wide;
      return;
    }
    case Item::kUnsigned:
      if (ReadNumber(Width(type, 0xCC), number)) target = number;
      return;
    case Item::kSigned: {
      const unsigned width = Width(type, 0xD0);
      if (!ReadNumber(width, number)) return;
      // Sign-extend from the top bit of the number's width.
      const unsigned shift = 64 - 8 * width;
      target = static_cast<int64_t>(number << shift) >> shift;
      return;
    }
    case Item::kStr: {
      if (!ReadNumber(Width(type, 0xD9), number)) return;
      const uint8_t* text = ReadBytes(number, true);
      if (text != nullptr) texts_.Assign(target, reinterpret_cast<const char*>(text), number);
      return;
    }
    case Item::kArray:
      if (ReadNumber(type == 0xDC ? 2 : 4, number)) StartContainer(target, number, false);
      return;
    case Item::kMap:
      if (ReadNumber(type == 0xDE ? 2 : 4, number)) StartContainer(target, number * 2, true);
      return;
    case Item::kInvalid:
      Fail(StringPrintf("Invalid MessagePack data at position %1.", position_));
      return;
  }
}

BindingResult& MessagePackReader::Run() {
  while (!failed_ && position_ < size_) {
    BindingProperty* target = NextTarget();
    if (target == nullptr) break;
    ReadValue(data_[position_++], *target);
  }
  if (!failed_) texts_.Settle();
  shapes_.Release();
  return result_;
}

namespace MessagePack {

BindingResult Parse(const uint8_t* data, uint32_t size, uint32_t& consumed) {
  if (data == nullptr) size = 0;
  MessagePackReader reader(data, size);
  BindingResult result(std::move(reader.Run()));
  consumed = reader.Position();
  return result;
}

}  // namespace MessagePack
}  // namespace Vell
