// MessagePack, the binary form of value trees that remoting peers exchange.
//
// Writing picks the smallest encoding of each value: unsigned numbers use the unsigned
// forms, signed numbers the signed ones (the signed 200 is D1 00 C8, the unsigned 200
// CC C8), a double that a float holds exactly is written in four bytes. Members follow
// in byte-wise name order. Extension types are neither written nor read.
//
// Reading is a loop over an explicit stack of open containers. Running out of bytes
// between items is not an error: the result holds what was read, and the consumed count
// tells the caller how far it got (bytes after a complete root are not read either).
// An item cut in its middle, an unsupported type byte, a map key that is not a string,
// or nesting deeper than Binding::kMaxNestingDepth fails with a message that gives the
// byte position. Lengths and counts are checked against the bytes present before
// anything is allocated for them.
//
// Free functions without state, and a writer made for one walk; any thread may call
// them on trees it owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "binding/BindingPropertyWriter.h"
#include "binding/BindingResult.h"

namespace Vell {

class MessagePackWriter final : public BindingPropertyWriter {
 public:
  MessagePackWriter(const BindingRegistry* registry, bool enumsAsNames);
  ~MessagePackWriter() override;
  MessagePackWriter(const MessagePackWriter&) = delete;
  MessagePackWriter& operator=(const MessagePackWriter&) = delete;

  // The bytes written so far; the writer is spent afterwards.
  std::vector<uint8_t> TakeBytes();

  void Null() override { Byte(0xC0); }
  void Bool(bool value) override { Byte(value ? 0xC3 : 0xC2); }
  void Signed(int64_t value) override;
  void Unsigned(uint64_t value) override;
  void Float(double value) override;
  void String(const std::string& text) override;
  void Blob(const std::vector<uint8_t>& bytes) override;
  void Enum(const BindingEnumValue& value) override;
  void BeginCollection(uint32_t count) override;
  void EndCollection() override {}
  void BeginStructure(uint32_t count) override;
  void MemberKey(const std::string& name) override { String(name); }
  void EndStructure() override {}
  bool WantsPositions() const override { return false; }

 private:
  // `count` bytes of room at the end, taken; the buffer doubles when they do not fit.
  uint8_t* Room(size_t count) {
    if (capacity_ - used_ < count) Grow(count);
    uint8_t* at = data_ + used_;
    used_ += count;
    return at;
  }
  [[gnu::cold, gnu::noinline]] void Grow(size_t count);
  void Byte(uint8_t value) { *Room(1) = value; }
  // The type byte followed by the low `width` bytes of `value`, big-endian.
  void Tagged(uint8_t type, uint64_t value, unsigned width);
  // The header of a text or blob of `size` bytes in its 8-, 16- or 32-bit length form
  // (type bytes `type8`, `type8` + 1, `type8` + 2); returns the room reserved for the
  // bytes themselves, taken in the same step.
  uint8_t* Sized(uint8_t type8, size_t size);

  // A plain heap buffer, so that growing it neither fills nor copies more than realloc must.
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
  size_t used_ = 0;
  const BindingRegistry* registry_;
  bool enumsAsNames_;
};

namespace MessagePack {

// No bytes for an empty value.
std::vector<uint8_t> Serialize(const BindingProperty& value, const BindingRegistry* registry,
                               bool enumsAsNames);

// Reads one value from the start of `data`; `consumed` is always set, also on failure.
BindingResult Parse(const uint8_t* data, uint32_t size, uint32_t& consumed);

// True when the first byte opens an array or a map (80-9F, DC-DF): how a transport tells
// a MessagePack message from text.
bool LooksLikeMessagePack(const uint8_t* data, uint32_t size);

}  // namespace MessagePack
}  // namespace Vell
