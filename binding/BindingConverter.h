// BindingConverter: converts one native type to and from value trees.
//
// Each native type that a registered structure field or argument can have has one
// derived class without state; the code that registers a field creates one object for
// it, and the field's record in its type entry owns it. Conversions report into a
// BindingResult, so the first failure, with a message a remote caller can read, stops
// the conversion. Converters are immutable and may be used from several threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

  // The routines the converters share (binding/BindingConverterRoutines.cpp). Each checks
  // a value for one native type and returns it, or makes `result` fail with a message
  // that names `name` and returns the zero value; on a result that has already failed
  // it only returns the zero value.
  static bool ToBool(BindingResult& result, const BindingProperty& value, const char* name);
  static int64_t ToSignedInteger(BindingResult& result, const BindingProperty& value, const char* name,
                                 int64_t min, int64_t max, const char* typeName);
  static uint64_t ToUnsignedInteger(BindingResult& result, const BindingProperty& value,
                                    const char* name, uint64_t max, const char* typeName);
  static double ToDouble(BindingResult& result, const BindingProperty& value, const char* name,
                         double min, double max, const char* typeName);
  static int32_t ToEnum(BindingResult& result, const BindingProperty& value, const char* name,
                        const BindingTypeEntry* type);
  static std::string ToStringOrEnumName(BindingResult& result, const BindingProperty& value,
                                        const char* name, const BindingRegistry* registry);
  static void ToStdString(BindingResult& result, std::string& target, const BindingProperty& value,
                          const char* name, const BindingTypeEntry* type, const BindingRegistry* registry);
  // A native structure, field by field; runs its first checks even on a failed result.
  static void ToStruct(BindingResult& result, void* target, const BindingProperty& value,
                       const char* name, const BindingTypeEntry* type, BindingRegistry* registry,
                       uint32_t context);
  static void ToStructFields(BindingRegistry* registry, BindingResult& result, void* target,
                             const BindingProperty& value, const char* name,
                             const BindingTypeEntry* type, uint32_t context);

  // Value making: `result` starts succeeded and receives the value.
  static void StructToValue(BindingRegistry* registry, BindingResult& result, const void* native,
                            const BindingTypeEntry* type);
  static void StructToValueArgs(BindingResult& result, const void* native, const BindingTypeEntry* type,
                                BindingRegistry* registry) {
    StructToValue(registry, result, native, type);
  }
  static void StringVectorToValue(BindingResult& result, const std::vector<std::string>& native);
  static void PropertyVectorToValue(BindingResult& result, const std::vector<BindingProperty>& native);
};

}  // namespace Vell
