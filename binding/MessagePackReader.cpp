// MessagePack::Parse: one pass over the bytes with an explicit stack of open nodes.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/StringPrintf.h"
#include "binding/BindingReaderLimits.h"
#include "binding/MessagePack.h"

namespace Vell {
namespace {

// A node being filled: for an array or a map, how many items it announced (two per
// pair) and how many have been read, and the last key read.
constexpr uint64_t kMaxReserve = 1024;

struct MessagePackFrame {
  BindingProperty* value;
  uint64_t expected;
  uint64_t count;
  std::string key;
};

}  // namespace

class MessagePackReader {
 public:
  MessagePackReader(const uint8_t* data, uint32_t size) : data_(data), size_(size) {
    frames_.reserve(16);
  }

  BindingResult& Run();
  uint32_t Position() const { return position_; }

 private:
  BindingProperty* FindTarget(bool& keyExpected);
  void ReadKey(uint8_t type);
  void ReadValue(uint8_t type, BindingProperty& target);
  // The big-endian number of `width` bytes at the position; fails when they are missing.
  bool ReadNumber(unsigned width, uint64_t& value);
  // `length` bytes at the position; fails with the string or the raw-bytes message.
  const uint8_t* ReadBytes(uint64_t length, bool isString);
  void StartContainer(BindingProperty& target, uint64_t expected, bool structure);
  void Fail(const std::string& message) {
    result_.SetError(message);
  }
  void Push(BindingProperty* value) {
    if (depth_ == frames_.size()) frames_.emplace_back();
    MessagePackFrame& frame = frames_[depth_++];
    frame.value = value;
    frame.expected = 0;
    frame.count = 0;
  }

  const uint8_t* data_;
  uint32_t size_;
  uint32_t position_ = 0;
  BindingResult result_;
  // Frames are reused, so their key buffers keep their room; the live ones are the first
  // depth_.
  std::vector<MessagePackFrame> frames_;
  size_t depth_ = 0;
};

BindingProperty* MessagePackReader::FindTarget(bool& keyExpected) {
  keyExpected = false;
  while (depth_ != 0) {
    MessagePackFrame& top = frames_[depth_ - 1];
    BindingProperty& value = *top.value;
    if (value.IsCollection()) {
      if (top.count == top.expected) {
        --depth_;
        continue;
      }
      if (top.count >= BindingProperty::kMaxElements) {
        Fail(StringPrintf("Invalid MessagePack data at position %1. Too many elements.", position_));
        return nullptr;
      }
      BindingProperty& element = value[static_cast<size_t>(top.count++)];
      Push(&element);
      return &element;
    }
    if (value.IsStructure()) {
      if (top.count == top.expected) {
        --depth_;
        continue;
      }
      if ((top.count++ & 1) == 0) {
        keyExpected = true;
        return &value;
      }
      BindingProperty& member = value[top.key];
      Push(&member);
      return &member;
    }
    return &value;
  }
  return nullptr;
}

bool MessagePackReader::ReadNumber(unsigned width, uint64_t& value) {
  if (size_ - position_ < width) {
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
  uint64_t number = 0;
  for (unsigned i = 0; i < width; ++i) number = (number << 8) | data_[position_ + i];
  position_ += width;
  value = number;
  return true;
}

const uint8_t* MessagePackReader::ReadBytes(uint64_t length, bool isString) {
  if (size_ - position_ < length) {
    Fail(StringPrintf(isString ? "Invalid MessagePack data. String of size %1 at position %2 is truncated."
                               : "Invalid MessagePack data. Raw bytes of size %1 at position %2 are truncated.",
                      static_cast<unsigned long long>(length), position_));
    return nullptr;
  }
  const uint8_t* at = data_ + position_;
  position_ += static_cast<uint32_t>(length);
  return at;
}

void MessagePackReader::ReadKey(uint8_t type) {
  uint64_t length = 0;
  if (type >= 0xA0 && type <= 0xBF) {
    length = type & 0x1F;
  } else if (type < 0xD9 || type > 0xDB || !ReadNumber(1u << (type - 0xD9), length)) {
    if (result_.Succeeded()) {
      Fail(StringPrintf("Invalid MessagePack data at position %1. Map keys must be strings.", position_));
    }
    return;
  }
  const uint8_t* text = ReadBytes(length, true);
  if (text == nullptr) return;
  // A key is a C text: it ends at its first NUL byte.
  const void* nul = std::memchr(text, 0, length);
  const size_t used = nul == nullptr ? length : static_cast<const uint8_t*>(nul) - text;
  frames_[depth_ - 1].key.assign(reinterpret_cast<const char*>(text), used);
}

void MessagePackReader::StartContainer(BindingProperty& target, uint64_t expected, bool structure) {
  // Every open frame below this one is a container.
  if (depth_ > Binding::kMaxNestingDepth) {
    Fail(StringPrintf("Invalid MessagePack data at position %1. Nesting is deeper than %2 levels.",
                      position_, Binding::kMaxNestingDepth));
    return;
  }
  if (structure) {
    target.MakeStructure();
  } else {
    target.MakeCollection();
    // Each element takes at least one byte, so the bytes left bound what is worth
    // reserving; past a modest start the array grows as elements really arrive, so that
    // nested announcements cannot claim memory the input does not back.
    const uint64_t room = std::min<uint64_t>({expected, size_ - position_, kMaxReserve});
    if (room > target.Size()) target.Reserve(static_cast<size_t>(room));
  }
  MessagePackFrame& frame = frames_[depth_ - 1];
  frame.expected = expected;
  frame.count = 0;
}

void MessagePackReader::ReadValue(uint8_t type, BindingProperty& target) {
  uint64_t number = 0;
  if (type <= 0x7F || type >= 0xE0) {
    target = static_cast<int64_t>(static_cast<int8_t>(type));
  } else if (type >= 0xA0 && type <= 0xBF) {
    const uint8_t* text = ReadBytes(type & 0x1F, true);
    if (text != nullptr) target.SetString(reinterpret_cast<const char*>(text), type & 0x1F);
  } else if (type >= 0x90 && type <= 0x9F) {
    StartContainer(target, type & 0x0F, false);
    return;
  } else if (type >= 0x80 && type <= 0x8F) {
    StartContainer(target, uint64_t{type & 0x0Fu} * 2, true);
    return;
  } else {
    switch (type) {
      case 0xC0:
        break;
      case 0xC2:
      case 0xC3:
        target = type == 0xC3;
        break;
      case 0xC4:
      case 0xC5:
      case 0xC6: {
        if (!ReadNumber(1u << (type - 0xC4), number)) return;
        const uint8_t* bytes = ReadBytes(number, false);
        if (bytes == nullptr) return;
        target.SetBlob(std::vector<uint8_t>(bytes, bytes + number));
        break;
      }
      case 0xCA: {
        if (!ReadNumber(4, number)) return;
        const auto bits = static_cast<uint32_t>(number);
        float narrow;
        std::memcpy(&narrow, &bits, sizeof narrow);
        target = static_cast<double>(narrow);
        break;
      }
      case 0xCB: {
        if (!ReadNumber(8, number)) return;
        double wide;
        std::memcpy(&wide, &number, sizeof wide);
        target = wide;
        break;
      }
      case 0xCC:
      case 0xCD:
      case 0xCE:
      case 0xCF:
        if (!ReadNumber(1u << (type - 0xCC), number)) return;
        target = number;
        break;
      case 0xD0:
      case 0xD1:
      case 0xD2:
      case 0xD3: {
        const unsigned width = 1u << (type - 0xD0);
        if (!ReadNumber(width, number)) return;
        // Sign-extend from the top bit of the number's width.
        const unsigned shift = 64 - 8 * width;
        target = static_cast<int64_t>(number << shift) >> shift;
        break;
      }
      case 0xD9:
      case 0xDA:
      case 0xDB: {
        if (!ReadNumber(1u << (type - 0xD9), number)) return;
        const uint8_t* text = ReadBytes(number, true);
        if (text != nullptr) target.SetString(reinterpret_cast<const char*>(text), number);
        break;
      }
      case 0xDC:
      case 0xDD:
        if (!ReadNumber(type == 0xDC ? 2 : 4, number)) return;
        StartContainer(target, number, false);
        return;
      case 0xDE:
      case 0xDF:
        if (!ReadNumber(type == 0xDE ? 2 : 4, number)) return;
        StartContainer(target, number * 2, true);
        return;
      default:
        Fail(StringPrintf("Invalid MessagePack data at position %1.", position_));
        return;
    }
  }
  --depth_;
}

BindingResult& MessagePackReader::Run() {
  Push(&result_);
  while (result_.Succeeded() && position_ < size_) {
    bool keyExpected = false;
    BindingProperty* target = FindTarget(keyExpected);
    if (target == nullptr) break;
    const uint8_t type = data_[position_++];
    if (keyExpected) {
      ReadKey(type);
    } else {
      ReadValue(type, *target);
    }
  }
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
