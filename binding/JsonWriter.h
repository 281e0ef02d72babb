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
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

#include "binding/BindingPropertyWriter.h"

namespace Vell {

template <typename RapidWriter>
class BasicJsonWriter : public BindingPropertyWriter {
 public:
  explicit BasicJsonWriter(const BindingRegistry* registry) : writer_(buffer_), registry_(registry) {}

  // The text written so far.
  std::string TakeText() { return std::string(buffer_.GetString(), buffer_.GetSize()); }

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

 protected:
  RapidWriter& Writer() { return writer_; }

 private:
  rapidjson::StringBuffer buffer_;
  RapidWriter writer_;
  const BindingRegistry* registry_;
};

class JsonWriter : public BasicJsonWriter<rapidjson::Writer<rapidjson::StringBuffer>> {
 public:
  explicit JsonWriter(const BindingRegistry* registry) : BasicJsonWriter(registry) {}
};

class JsonPrettyWriter : public BasicJsonWriter<rapidjson::PrettyWriter<rapidjson::StringBuffer>> {
 public:
  explicit JsonPrettyWriter(const BindingRegistry* registry) : BasicJsonWriter(registry) {
    Writer().SetIndent(' ', 4);
  }
};

extern template class BasicJsonWriter<rapidjson::Writer<rapidjson::StringBuffer>>;
extern template class BasicJsonWriter<rapidjson::PrettyWriter<rapidjson::StringBuffer>>;

}  // namespace Vell
