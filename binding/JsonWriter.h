// JsonWriter and JsonPrettyWriter: value writers that produce compact JSON and JSON
// indented by four blanks per level, over RapidJSON's writers.
//
// Numbers keep their kind: integers are written as integers, floats in the shortest form
// that reads back to the same double, with ".0" on whole numbers (1.0, -0.0, 1e21).
// NaN and the infinities, which JSON cannot express, are written as null. Blobs are
// written as Base64 strings, enumeration values by name when the registry knows them.
// Separators come from RapidJSON's level stack. Each writer serves one walk and owns
// its buffer; Json::Serialize is the usual entry point. Not synchronised.
#pragma once

#include <rapidjson/prettywriter.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <string>

#include "binding/BindingPropertyWriter.h"

namespace Vell {

// The output stream of the JSON writers: a growable byte buffer with the reserve-then-put
// interface RapidJSON's writers use for their fast path. The bytes go into the calling
// thread's scratch buffer, kept from one text to the next (up to kKeptScratch bytes), and
// Take copies them into a text of their exact size: writing many small texts (replies,
// events) then costs one allocation each, with no growth on the way and no spare room
// left in the text. A buffer made while the thread's scratch is taken (a text written
// while another is being written) has storage of its own.
class JsonTextBuffer {
 public:
  using Ch = char;

  static constexpr size_t kKeptScratch = 64 * 1024;

  JsonTextBuffer();
  ~JsonTextBuffer();
  JsonTextBuffer(const JsonTextBuffer&) = delete;
  JsonTextBuffer& operator=(const JsonTextBuffer&) = delete;

  void Reserve(size_t count) {
    if (capacity_ - used_ < count) Grow(count);
  }
  void PutUnsafe(char c) { data_[used_++] = c; }
  void Put(char c) {
    Reserve(1);
    PutUnsafe(c);
  }
  void Flush() {}
  // The text as a JSON string: in quotation marks, with the quotation mark, the backslash
  // and every byte below 0x20 escaped (b, t, n, f, r, or u00XX), every other byte as it
  // is, as RapidJSON's writers escape them; runs of plain bytes are copied whole.
  void PutQuoted(const char* text, size_t length);
  // The text written so far; the buffer is then empty.
  std::string Take() {
    std::string text(data_, used_);
    used_ = 0;
    return text;
  }

 private:
  void Grow(size_t count);

  char* data_ = nullptr;
  size_t used_ = 0;
  size_t capacity_ = 0;
  bool scratch_ = false;  // the thread's scratch buffer, given back by the destructor
};

// The allocator of the JSON writers' level stacks (one entry per open array or object):
// the calling thread's scratch block while it is free and large enough (what a reply or
// an event needs), else the heap. RapidJSON frees through a static function, so the
// block is told apart by its address.
class JsonLevelAllocator {
 public:
  static const bool kNeedFree = true;

  void* Malloc(size_t size);
  void* Realloc(void* block, size_t size, size_t newSize);
  static void Free(void* block);
};

// RapidJSON's writers reserve room for a token, then put its characters unchecked; found
// through the buffer's namespace.
inline void PutReserve(JsonTextBuffer& buffer, size_t count) { buffer.Reserve(count); }
inline void PutUnsafe(JsonTextBuffer& buffer, char c) { buffer.PutUnsafe(c); }

template <typename RapidWriter>
class BasicJsonWriter : public BindingPropertyWriter {
 public:
  explicit BasicJsonWriter(const BindingRegistry* registry)
      : writer_(buffer_, &levelAllocator_), registry_(registry) {}

  // The text written so far.
  std::string TakeText() { return buffer_.Take(); }

  void Null() override { writer_.Null(); }
  void Bool(bool value) override { writer_.Bool(value); }
  void Signed(int64_t value) override { writer_.Int64(value); }
  void Unsigned(uint64_t value) override { writer_.Uint64(value); }
  void Float(double value) override;
  void String(const std::string& text) override {
    // The writer puts the separator before a value or key and counts it; the quoted text
    // itself is written here, faster than the writer's byte at a time.
    writer_.RawValue("", 0, rapidjson::kStringType);
    buffer_.PutQuoted(text.data(), text.size());
  }
  void Blob(const std::vector<uint8_t>& bytes) override;
  void Enum(const BindingEnumValue& value) override { WriteEnumNameOrValue(value, registry_); }
  void BeginCollection(uint32_t) override { writer_.StartArray(); }
  void EndCollection() override { writer_.EndArray(); }
  void BeginStructure(uint32_t) override { writer_.StartObject(); }
  void MemberKey(const std::string& name) override { String(name); }
  void EndStructure() override { writer_.EndObject(); }
  bool WantsPositions() const override { return false; }

 protected:
  RapidWriter& Writer() { return writer_; }

 private:
  JsonTextBuffer buffer_;
  // Handed to the writer, which would otherwise make one on the heap for its level stack.
  JsonLevelAllocator levelAllocator_;
  RapidWriter writer_;
  const BindingRegistry* registry_;
};

using JsonRapidWriter = rapidjson::Writer<JsonTextBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, JsonLevelAllocator>;
using JsonRapidPrettyWriter =
    rapidjson::PrettyWriter<JsonTextBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, JsonLevelAllocator>;

class JsonWriter final : public BasicJsonWriter<JsonRapidWriter> {
 public:
  explicit JsonWriter(const BindingRegistry* registry) : BasicJsonWriter(registry) {}
};

class JsonPrettyWriter final : public BasicJsonWriter<JsonRapidPrettyWriter> {
 public:
  explicit JsonPrettyWriter(const BindingRegistry* registry) : BasicJsonWriter(registry) {
    Writer().SetIndent(' ', 4);
  }
};

extern template class BasicJsonWriter<JsonRapidWriter>;
extern template class BasicJsonWriter<JsonRapidPrettyWriter>;

}  // namespace Vell
