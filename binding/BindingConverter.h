// BindingConverter: converts one native type to and from value trees.
//
// Each native type that a registered structure field or argument can have has one
// derived class without state; the code that registers a field creates one object for
// it, and the field's record in its type entry owns it. Conversions report into a
// BindingResult, so the first failure, with a message a remote caller can read, stops
// the conversion. Converters are immutable and may be used from several threads.
#pragma once

#include <cstdint>

namespace Vell {

class BindingProperty;
class BindingRegistry;
class BindingResult;
struct BindingTypeEntry;

class BindingConverter {
 public:
  virtual ~BindingConverter() = default;

  // Assigns `value` to the native object at `target`. `name` (a field or argument) is
  // used in messages; `type` is the registered entry of a structure or enumeration target
  // or of a vector's element type, else null; `context` is passed on to nested converters
  // unchanged.
  virtual void ValueToNative(BindingResult& result, void* target, const BindingProperty& value,
                             const char* name, const BindingTypeEntry* type,
                             BindingRegistry* registry, uint32_t context) = 0;
  // Makes the value of the native object at `native` into `result`.
  virtual void NativeToValue(BindingResult& result, const void* native, const BindingTypeEntry* type,
                             BindingRegistry* registry) = 0;
};

}  // namespace Vell
