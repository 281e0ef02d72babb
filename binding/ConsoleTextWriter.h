// Console text: results written for a person at a terminal, as coloured, indented text
// in a JSON-like layout (ConsoleText::FormatResult and its ConsoleTextWriter).
//
// Scalars, keys and failures are coloured with the escapes of binding/ConsoleColors.h.
// Integers beyond the 53 bits a double holds exactly are shown as quoted texts; floats
// with 20 significant digits; strings with JSON-like escapes for the quotation mark, the
// backslash and control bytes, other bytes unchanged; blobs as quoted Base64; member keys
// quoted as they are. Each writer lives for one call; no shared state.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "binding/BindingPropertyWriter.h"
#include "binding/BindingResult.h"

namespace Vell {

class ConsoleTextWriter : public BindingPropertyWriter {
 public:
  ConsoleTextWriter(std::string lineBreak, const BindingRegistry* registry);

  std::string TakeText() { return output_.str(); }

  void Null() override;
  void Bool(bool value) override;
  void Signed(int64_t value) override;
  void Unsigned(uint64_t value) override;
  void Float(double value) override;
  void String(const std::string& text) override;
  void Blob(const std::vector<uint8_t>& bytes) override;
  void Enum(const BindingEnumValue& value) override { WriteEnumNameOrValue(value, registry_); }
  void BeginCollection(uint32_t count) override;
  void BeginElement(uint32_t index) override;
  void EndElement(uint32_t index) override;
  void EndCollection() override;
  void BeginStructure(uint32_t count) override;
  void MemberKey(const std::string& name) override;
  void EndMember(const std::string& name) override;
  void EndStructure() override;

 private:
  void Indent();
  // The number in the integer colour, or quoted in the string colour.
  template <typename T>
  void Integer(T value, bool exact);

  std::string lineBreak_;
  std::ostringstream output_;
  std::vector<uint32_t> counts_;          // element or member count of each open container
  std::vector<uint32_t> membersWritten_;  // of each open structure
  uint32_t level_ = 0;
  const BindingRegistry* registry_;
};

namespace ConsoleText {

// A failure: the failure colour, the result's value ({"error": ...}) as indented JSON,
// and the reset colour, with no final line break. A success: the value as console text
// followed by one more line break; the empty text for an empty value.
std::string FormatResult(const BindingResult& result, const BindingRegistry* registry, const std::string& lineBreak);

}  // namespace ConsoleText
}  // namespace Vell
