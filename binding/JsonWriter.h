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
// interface RapidJSON's writers use for their fast path.
class JsonTextBuffer {
 public:
  using Ch = char;

  JsonTextBuffer() : text_(256, '\0') {}

  void Reserve(size_t count) {
    if (text_.size() - used_ < count) text_.resize(std::max(text_.size() * 2, used_ + count));
  }
  void PutUnsafe(char c) { text_[used_++] = c; }
  void Put(char c) {
    Reserve(1);
    PutUnsafe(c);
  }
  void Flush() {}
  std::string Take() {
    text_.resize(used_);
    used_ = 0;
    return std::move(text_);
  }

 private:
  std::string text_;
  size_t used_ = 0;
};

// RapidJSON's writers reserve room for a token, then put its characters unchecked; found
// through the buffer's namespace.
inline void PutReserve(JsonTextBuffer& buffer, size_t count) { buffer.Reserve(count); }
inline void PutUnsafe(JsonTextBuffer& buffer, char c) { buffer.PutUnsafe(c); }

template <typename RapidWriter>
class BasicJsonWriter : public BindingPropertyWriter {
 public:
  explicit BasicJsonWriter(const BindingRegistry* registry) : writer_(buffer_), registry_(registry) {}

  // The text written so far.
  std::string TakeText() { return buffer_.Take(); }

  void Null() override { writer_.Null(); }
  void Bool(bool value) override { writer_.Bool(value); }
  void Signed(int64_t value) override { writer_.Int64(value); }
  void Unsigned(uint64_t value) override { writer_.Uint64(value); }
  void Float(double value) override;
  void String(const std::string& text) override {
    writer_.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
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
  RapidWriter writer_;
  const BindingRegistry* registry_;
};

class JsonWriter final : public BasicJsonWriter<rapidjson::Writer<JsonTextBuffer>> {
 public:
  explicit JsonWriter(const BindingRegistry* registry) : BasicJsonWriter(registry) {}
};

class JsonPrettyWriter final : public BasicJsonWriter<rapidjson::PrettyWriter<JsonTextBuffer>> {
 public:
  explicit JsonPrettyWriter(const BindingRegistry* registry) : BasicJsonWriter(registry) {
    Writer().SetIndent(' ', 4);
  }
};

extern template class BasicJsonWriter<rapidjson::Writer<JsonTextBuffer>>;
extern template class BasicJsonWriter<rapidjson::PrettyWriter<JsonTextBuffer>>;

}  // namespace Vell
