// RawTextWriter: writes a value tree as raw bytes, for the remoting transports' raw
// output form.
//
// Scalars are written as their plain text (numbers in decimal, floats with six
// significant digits, "true"/"false"), texts, member names and blob bytes as they are,
// with no quotes, separators or terminators; containers add nothing. A structure with
// a = 1 and b = [true, "x"] gives the eight bytes "a1btruex". Made for one walk; the
// caller takes Bytes() afterwards. Not synchronised.
#pragma once

#include <cstdint>
#include <vector>

#include "binding/BindingPropertyWriter.h"

namespace Vell {

class RawTextWriter : public BindingPropertyWriter {
 public:
  explicit RawTextWriter(const BindingRegistry* registry) : registry_(registry) {}

  std::vector<uint8_t>& Bytes() { return bytes_; }

  void Null() override {}
  void Bool(bool value) override;
  void Signed(int64_t value) override;
  void Unsigned(uint64_t value) override;
  void Float(double value) override;
  void String(const std::string& text) override;
  void Blob(const std::vector<uint8_t>& bytes) override;
  void Enum(const BindingEnumValue& value) override { WriteEnumNameOrValue(value, registry_); }
  void BeginCollection(uint32_t) override {}
  void EndCollection() override {}
  void BeginStructure(uint32_t) override {}
  void MemberKey(const std::string& name) override { String(name); }
  void EndStructure() override {}
  bool WantsPositions() const override { return false; }

 private:
  void Append(const char* data, size_t size);

  std::vector<uint8_t> bytes_;
  const BindingRegistry* registry_;
};

}  // namespace Vell
