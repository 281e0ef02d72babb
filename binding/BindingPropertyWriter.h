// BindingPropertyWriter: the interface every output form of a value tree implements, and
// the walk that drives it.
//
// WalkBindingProperty visits a tree in document order and makes one writer call per
// value, plus a pair of calls around every element and member; structure members come in
// byte-wise order of their names. A writer turns the calls into its format (MessagePack,
// JSON, YAML, raw bytes, ...). The walk keeps its own stack on the heap, so a tree of any
// depth is written without deepening the C stack.
//
// A writer is a short-lived object made by its format's entry point for one walk; it
// owns its output, which the entry point moves out afterwards. Writers that show
// enumeration names hold a registry pointer they do not own. Neither the walk nor a
// writer is synchronised: the tree must not change during the walk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "binding/BindingProperty.h"

namespace Vell {

class BindingRegistry;

class BindingPropertyWriter {
 public:
  virtual ~BindingPropertyWriter() = default;

  virtual void Null() = 0;
  virtual void Bool(bool value) = 0;
  virtual void Signed(int64_t value) = 0;
  virtual void Unsigned(uint64_t value) = 0;
  virtual void Float(double value) = 0;
  virtual void String(const std::string& text) = 0;
  virtual void Blob(const std::vector<uint8_t>& bytes) = 0;
  virtual void Enum(const BindingEnumValue& value) = 0;
  virtual void BeginCollection(uint32_t count) = 0;
  virtual void BeginElement(uint32_t /*index*/) {}
  virtual void EndElement(uint32_t /*index*/) {}
  virtual void EndCollection() = 0;
  virtual void BeginStructure(uint32_t count) = 0;
  virtual void MemberKey(const std::string& name) = 0;
  virtual void EndMember(const std::string& /*name*/) {}
  virtual void EndStructure() = 0;

  // False for writers whose BeginElement, EndElement and EndMember do nothing: the walk
  // then leaves those calls out. Asked once per walk.
  virtual bool WantsPositions() const { return true; }

 protected:
  // The rule all writers share for enumeration values: the enumerator's name through
  // String when `registry` names it, else the value sign-extended through Signed.
  void WriteEnumNameOrValue(const BindingEnumValue& value, const BindingRegistry* registry);
};

// Drives `writer` over `value` and everything below it.
void WalkBindingProperty(const BindingProperty& value, BindingPropertyWriter& writer);

}  // namespace Vell
