// Native type ids: the small numbers by which the binding layer describes every native
// type a registered function, structure field or event can carry, and their names.
// 0 means "not set" in a type reference. Constants and a pure function; thread-safe.
#pragma once

#include <cstdint>

namespace Vell::Binding {

enum NativeTypeId : uint32_t {
  kNativeNone = 0,
  kNativeBool = 1,
  kNativeInt8 = 2,
  kNativeUInt8 = 3,
  kNativeInt16 = 4,
  kNativeUInt16 = 5,
  kNativeInt32 = 6,
  kNativeUInt32 = 7,
  kNativeInt64 = 8,
  kNativeUInt64 = 9,
  kNativeFloat = 10,
  kNativeDouble = 11,
  kNativeString = 12,
  kNativeObject = 13,  // any BindingProperty
  kNativeBlob = 14,
  kNativeVector = 15,
  kNativeEnum = 16,
  kNativeStruct = 17,
  kNativeCallback = 18,
  kNativeMap = 19,
};

// "bool", "int8", ... "map"; the empty text for any id outside 1 to 19.
const char* NativeTypeName(uint32_t id);

}  // namespace Vell::Binding
