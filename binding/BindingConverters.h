// The converters of native values: one BindingConverter per native type that a
// registered field, argument or event can carry, and the vector routines they share.
//
// Assigning (ValueToNative) checks the value and names the field or argument in its
// message; a scalar target is always written, so after a failure, or on a result that
// had already failed, it holds false, 0 or the empty text. Making a value
// (NativeToValue) resets the result and stores the native value's kind. Structures go
// field by field through their registered type entry, vectors element by element; the
// first failure stops the conversion.
//
// Converters are stateless and may be shared between threads; the type entries they
// read are not changed after registration.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "binding/BindingConverter.h"
#include "binding/BindingRegistryEntries.h"
#include "binding/BindingResult.h"

namespace Vell {

// BindingField::flags.
inline constexpr uint32_t kFieldOmitWhenDefault = 1;
inline constexpr uint32_t kFieldRequired = 2;

namespace Binding {

// True when some enumerator of the enumeration has that value.
bool IsDeclaredEnumValue(const BindingTypeEntry* type, int32_t value);

}  // namespace Binding

// Vectors of registered structures of type T.
template <typename T>
void VectorToValue(BindingResult& result, const std::vector<T>& native, const BindingTypeEntry* elementType,
                   BindingRegistry* registry) {
  result.MakeCollection();
  result.Reserve(native.size());
  for (size_t i = 0; i < native.size() && result.Succeeded(); ++i) {
    BindingResult element;
    BindingConverter::StructToValue(registry, element, &native[i], elementType);
    if (!element.Succeeded()) {
      const std::string error = element.GetError();
      result.SetError(error);
      return;
    }
    result[i].MoveFrom(element);
  }
}

// Vector assignment: the target is emptied first (also on a failed result), then gets one
// element per element of the collection; an empty element keeps its default.
template <typename T, typename AssignElement>
void AssignVector(BindingResult& result, std::vector<T>& target, const BindingProperty& value, const char* name,
                  AssignElement assign) {
  target.clear();
  if (!result.Succeeded()) return;
  if (!value.IsCollection()) {
    result.SetError("Couldn't assign value to '" + std::string(name != nullptr ? name : "") +
                    "' of type vector because the input not a collection.");
    return;
  }
  target.resize(value.Size());
  for (size_t i = 0; i < target.size() && result.Succeeded(); ++i) {
    const BindingProperty& element = value.At(i);
    if (!element.IsEmpty()) assign(target[i], element);
  }
}

class BindingBoolConverter : public BindingConverter {
 public:
  void ValueToNative(BindingResult& result, void* target, const BindingProperty& value, const char* name,
                     const BindingTypeEntry*, BindingRegistry*, uint32_t) override {
    *static_cast<bool*>(target) = ToBool(result, value, name);
  }
  void NativeToValue(BindingResult& result, const void* native, const BindingTypeEntry*, BindingRegistry*) override {
    result.Reset();
    static_cast<BindingProperty&>(result) = *static_cast<const bool*>(native);
  }
};

// Integers of type T checked against T's range, under the native type's name.
template <typename T>
class BindingIntegerConverter : public BindingConverter {
 public:
  explicit BindingIntegerConverter(const char* typeName) : typeName_(typeName) {}

  void ValueToNative(BindingResult& result, void* target, const BindingProperty& value, const char* name,
                     const BindingTypeEntry*, BindingRegistry*, uint32_t) override {
    if constexpr (std::is_signed_v<T>) {
      *static_cast<T*>(target) = static_cast<T>(ToSignedInteger(
          result, value, name, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), typeName_));
    } else {
      *static_cast<T*>(target) =
          static_cast<T>(ToUnsignedInteger(result, value, name, std::numeric_limits<T>::max(), typeName_));
    }
  }
  void NativeToValue(BindingResult& result, const void* native, const BindingTypeEntry*, BindingRegistry*) override {
    result.Reset();
    static_cast<BindingProperty&>(result) = *static_cast<const T*>(native);
  }

 private:
  const char* typeName_;
};

class BindingDoubleConverter : public BindingConverter {
 public:
  void ValueToNative(BindingResult& result, void* target, const BindingProperty& value, const char* name,
                     const BindingTypeEntry*, BindingRegistry*, uint32_t) override {
    *static_cast<double*>(target) = ToDouble(result, value, name, -1.7976931348623157e308,
                                             1.7976931348623157e308, "double");
  }
  void NativeToValue(BindingResult& result, const void* native, const BindingTypeEntry*, BindingRegistry*) override {
    result.Reset();
    static_cast<BindingProperty&>(result) = *static_cast<const double*>(native);
  }
};

class BindingStringConverter : public BindingConverter {
 public:
  void ValueToNative(BindingResult& result, void* target, const BindingProperty& value, const char* name,
                     const BindingTypeEntry* type, BindingRegistry* registry, uint32_t) override {
    ToStdString(result, *static_cast<std::string*>(target), value, name, type, registry);
  }
  void NativeToValue(BindingResult& result, const void* native, const BindingTypeEntry*, BindingRegistry*) override {
    result.Reset();
    static_cast<BindingProperty&>(result) = *static_cast<const std::string*>(native);
  }
};

// A BindingProperty field: copied whole.
class BindingObjectConverter : public BindingConverter {
 public:
  void ValueToNative(BindingResult& result, void* target, const BindingProperty& value, const char*,
                     const BindingTypeEntry*, BindingRegistry*, uint32_t) override {
    auto* property = static_cast<BindingProperty*>(target);
    if (property == &value) return;
    property->Reset();
    if (result.Succeeded()) property->CopyFrom(value);
  }
  void NativeToValue(BindingResult& result, const void* native, const BindingTypeEntry*, BindingRegistry*) override {
    result.Reset();
    result.CopyFrom(*static_cast<const BindingProperty*>(native));
  }
};

// An enumeration stored as a signed 32-bit number.
class BindingEnumConverter : public BindingConverter {
 public:
  void ValueToNative(BindingResult& result, void* target, const BindingProperty& value, const char* name,
                     const BindingTypeEntry* type, BindingRegistry*, uint32_t) override {
    *static_cast<int32_t*>(target) = ToEnum(result, value, name, type);
  }
  void NativeToValue(BindingResult& result, const void* native, const BindingTypeEntry* type, BindingRegistry*) override {
    result.Reset();
    result.SetEnum({*static_cast<const int32_t*>(native), type != nullptr ? type->key : nullptr});
  }
};

class BindingStructConverter : public BindingConverter {
 public:
  void ValueToNative(BindingResult& result, void* target, const BindingProperty& value, const char* name,
                     const BindingTypeEntry* type, BindingRegistry* registry, uint32_t context) override {
    ToStruct(result, target, value, name, type, registry, context);
  }
  void NativeToValue(BindingResult& result, const void* native, const BindingTypeEntry* type,
                     BindingRegistry* registry) override {
    StructToValue(registry, result, native, type);
  }
};

// std::vector<T> of a registered structure T.
template <typename T>
class BindingStructVectorConverter : public BindingConverter {
 public:
  void ValueToNative(BindingResult& result, void* target, const BindingProperty& value, const char* name,
                     const BindingTypeEntry* type, BindingRegistry* registry, uint32_t context) override {
    AssignVector(result, *static_cast<std::vector<T>*>(target), value, name,
                 [&](T& element, const BindingProperty& from) {
                   ToStruct(result, &element, from, name, type, registry, context);
                 });
  }
  void NativeToValue(BindingResult& result, const void* native, const BindingTypeEntry* type,
                     BindingRegistry* registry) override {
    VectorToValue(result, *static_cast<const std::vector<T>*>(native), type, registry);
  }
};

class BindingStringVectorConverter : public BindingConverter {
 public:
  void ValueToNative(BindingResult& result, void* target, const BindingProperty& value, const char* name,
                     const BindingTypeEntry* type, BindingRegistry* registry, uint32_t) override {
    AssignVector(result, *static_cast<std::vector<std::string>*>(target), value, name,
                 [&](std::string& element, const BindingProperty& from) {
                   ToStdString(result, element, from, name, type, registry);
                 });
  }
  void NativeToValue(BindingResult& result, const void* native, const BindingTypeEntry*, BindingRegistry*) override {
    StringVectorToValue(result, *static_cast<const std::vector<std::string>*>(native));
  }
};

class BindingPropertyVectorConverter : public BindingConverter {
 public:
  void ValueToNative(BindingResult& result, void* target, const BindingProperty& value, const char* name,
                     const BindingTypeEntry*, BindingRegistry*, uint32_t) override {
    AssignVector(result, *static_cast<std::vector<BindingProperty>*>(target), value, name,
                 [](BindingProperty& element, const BindingProperty& from) { element.CopyFrom(from); });
  }
  void NativeToValue(BindingResult& result, const void* native, const BindingTypeEntry*, BindingRegistry*) override {
    PropertyVectorToValue(result, *static_cast<const std::vector<BindingProperty>*>(native));
  }
};

}  // namespace Vell
