/*
 * Encodes a value tree as MessagePack in one growing heap buffer. Serialize creates a writer, lets
 * the tree walk call it for the values, keys and containers it meets, and copies the bytes out at
 * the end. A header form is chosen by size or range, room for the item is claimed in one step and
 * filled through the returned pointer, which is good only until the next claim because growing may
 * move the buffer. Containers write just a count, so exactly that many elements or pairs must
 * follow.
 */
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/ByteOrder.h"
#include "binding/BindingPropertyWalk.h"
#include "binding/BindingRegistry.h"
#include "binding/MessagePack.h"

namespace Vell {

MessagePackWriter::MessagePackWriter(const BindingRegistry* registry, bool enumsAsNames)
    : registry_(registry), enumsAsNames_(enumsAsNames) {
  // Small trees are written without growing the buffer.
  Grow(4096);
  used_ = 0;
}

MessagePackWriter::~MessagePackWriter() { std::free(data_); }

// A vector cannot adopt a block that came from realloc, so the bytes are copied and the block
// stays with the writer until its destructor.
std::vector<uint8_t> MessagePackWriter::TakeBytes() {
  std::vector<uint8_t> bytes(data_, data_ + used_);
  used_ = 0;
  return bytes;
}

void MessagePackWriter::Grow(size_t count) {
  // Doubling keeps many small appends cheap, and the second term covers one large item: with 4096
  // bytes full, a claim of 10000 gives max(8192, 14096) = 14096.
  const size_t capacity = std::max(capacity_ * 2, used_ + count);
  void* data = std::realloc(data_, capacity);
  // A failed realloc leaves the old block allocated, so data_ must keep pointing to it for the
  // destructor to free.
  if (data == nullptr) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(data);
  capacity_ = capacity;
}

namespace {

void Store16(uint8_t* at, uint64_t value) {
  const uint16_t big = ByteOrder::Swap16(static_cast<uint16_t>(value));
  std::memcpy(at, &big, 2);
}

void Store32(uint8_t* at, uint64_t value) {
  const uint32_t big = ByteOrder::Swap32(static_cast<uint32_t>(value));
  std::memcpy(at, &big, 4);
}

void Store64(uint8_t* at, uint64_t value) {
  const uint64_t big = ByteOrder::Swap64(value);
  std::memcpy(at, &big, 8);
}

// Copies fewer than 32 bytes with at most two fixed-size moves each way, which the
// compiler turns into plain loads and stores: most texts of a tree (member names, short
// values) are this short, and a call into the library's memcpy costs more than the copy.
void CopyShort(uint8_t* to, const char* from, size_t count) {
  // The two moves may overlap: 20 bytes go as 0-15 and 4-19, so nothing past count is touched.
  if (count >= 16) {
    std::memcpy(to, from, 16);
    std::memcpy(to + count - 16, from + count - 16, 16);
  } else if (count >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + count - 8, from + count - 8, 8);
  } else if (count >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + count - 4, from + count - 4, 4);
  } else if (count != 0) {
    // For 3 bytes the indexes are 0, 1, 2, for 2 bytes 0, 1, 1, and for a single byte all are 0.
    to[0] = static_cast<uint8_t>(from[0]);
    to[count / 2] = static_cast<uint8_t>(from[count / 2]);
    to[count - 1] = static_cast<uint8_t>(from[count - 1]);
  }
}

}  // namespace

void MessagePackWriter::Tagged(uint8_t type, uint64_t value, unsigned width) {
  uint8_t* at = Room(1 + width);
  at[0] = type;
  switch (width) {
    case 1:
      at[1] = static_cast<uint8_t>(value);
      break;
    case 2:
      Store16(at + 1, value);
      break;
    case 4:
      Store32(at + 1, value);
      break;
    default:
      Store64(at + 1, value);
      break;
  }
}

void MessagePackWriter::Signed(int64_t value) {
  const auto bits = static_cast<uint64_t>(value);
  // Here the low byte is the whole item: -1 becomes FF, -32 becomes E0. The next branch is
  // therefore left with -128 to -33, and writes -33 as D0 DF.
  if (value >= -32 && value <= 127) {
    Byte(static_cast<uint8_t>(bits));
  } else if (value >= INT8_MIN && value <= INT8_MAX) {
    Tagged(0xD0, bits, 1);
  } else if (value >= INT16_MIN && value <= INT16_MAX) {
    Tagged(0xD1, bits, 2);
  } else if (value >= INT32_MIN && value <= INT32_MAX) {
    Tagged(0xD2, bits, 4);
  } else {
    Tagged(0xD3, bits, 8);
  }
}

void MessagePackWriter::Unsigned(uint64_t value) {
  if (value < 128) {
    Byte(static_cast<uint8_t>(value));
  } else if (value < 0x100) {
    Tagged(0xCC, value, 1);
  } else if (value < 0x10000) {
    Tagged(0xCD, value, 2);
  } else if (value < 0x100000000) {
    Tagged(0xCE, value, 4);
  } else {
    Tagged(0xCF, value, 8);
  }
}

void MessagePackWriter::Float(double value) {
  // A float holds the value exactly when it converts back unchanged; the range test keeps
  // the conversion defined, and infinities survive it as they are.
  if (std::isinf(value) ||
      (std::fabs(value) <= FLT_MAX && static_cast<double>(static_cast<float>(value)) == value)) {
    const float narrow = static_cast<float>(value);
    uint32_t bits;
    std::memcpy(&bits, &narrow, sizeof bits);
    Tagged(0xCA, bits, 4);
  } else {
    // NaN lands here as well, because its comparison with FLT_MAX is false; so does 0.1, which
    // changes when narrowed.
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    Tagged(0xCB, bits, 8);
  }
}

// With type8 D9, a text of 300 bytes gets the header DA 01 2C, and the caller must fill the 300
// bytes behind it.
uint8_t* MessagePackWriter::Sized(uint8_t type8, size_t size) {
  if (size < 0x100) {
    uint8_t* at = Room(2 + size);
    at[0] = type8;
    at[1] = static_cast<uint8_t>(size);
    return at + 2;
  }
  if (size < 0x10000) {
    uint8_t* at = Room(3 + size);
    at[0] = static_cast<uint8_t>(type8 + 1);
    Store16(at + 1, size);
    return at + 3;
  }
  uint8_t* at = Room(5 + size);
  at[0] = static_cast<uint8_t>(type8 + 2);
  Store32(at + 1, size);
  return at + 5;
}

void MessagePackWriter::String(const std::string& text) {
  const size_t size = text.size();
  if (size < 32) {
    uint8_t* at = Room(1 + size);
    at[0] = static_cast<uint8_t>(0xA0 + size);
    CopyShort(at + 1, text.data(), size);
    return;
  }
  std::memcpy(Sized(0xD9, size), text.data(), size);
}

void MessagePackWriter::Blob(const std::vector<uint8_t>& bytes) {
  uint8_t* at = Sized(0xC4, bytes.size());
  // The data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
}

void MessagePackWriter::Enum(const BindingEnumValue& value) {
  WriteEnumNameOrValue(value, enumsAsNames_ ? registry_ : nullptr);
}

void MessagePackWriter::BeginCollection(uint32_t count) {
  if (count < 16) {
    Byte(static_cast<uint8_t>(0x90 + count));
  } else if (count < 0x10000) {
    Tagged(0xDC, count, 2);
  } else {
    Tagged(0xDD, count, 4);
  }
}

void MessagePackWriter::BeginStructure(uint32_t count) {
  if (count < 16) {
    Byte(static_cast<uint8_t>(0x80 + count));
  } else if (count < 0x10000) {
    Tagged(0xDE, count, 2);
  } else {
    Tagged(0xDF, count, 4);
  }
}

namespace MessagePack {

std::vector<uint8_t> Serialize(const BindingProperty& value, const BindingRegistry* registry,
                               bool enumsAsNames) {
  if (value.IsEmpty()) return {};
  MessagePackWriter writer(registry, enumsAsNames);
  WalkBindingPropertyWith(value, writer);
  return writer.TakeBytes();
}

bool LooksLikeMessagePack(const uint8_t* data, uint32_t size) {
  if (data == nullptr || size == 0) return false;
  // JSON text opening with { (7B) or [ (5B) falls outside both ranges, and so does a message whose
  // root is a scalar.
  return (data[0] >= 0x80 && data[0] <= 0x9F) || (data[0] >= 0xDC && data[0] <= 0xDF);
}

}  // namespace MessagePack
}  // namespace Vell
