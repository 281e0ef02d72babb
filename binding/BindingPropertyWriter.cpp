/*
 * Holds the two non-template pieces behind the writer interface: the shared rule for enumeration
 * values, and the walk instantiated for the abstract writer, so that its calls go through the
 * virtual table.
 */
#include "binding/BindingPropertyWriter.h"

#include "binding/BindingPropertyWalk.h"
#include "binding/BindingRegistry.h"

namespace Vell {

void BindingPropertyWriter::WriteEnumNameOrValue(const BindingEnumValue& value,
                                                 const BindingRegistry* registry) {
  const char* name =
      registry == nullptr ? nullptr : Binding::EnumValueName(value.type, value.value, *registry);
  if (name != nullptr) {
    String(std::string(name));
  } else {
    Signed(static_cast<int64_t>(value.value));
  }
}

void WalkBindingProperty(const BindingProperty& root, BindingPropertyWriter& writer) {
  WalkBindingPropertyWith(root, writer);
}

}  // namespace Vell
