/*
 * Looks up a native type's name in a constant table.
 */
#include "binding/BindingNativeTypes.h"

namespace Vell::Binding {

const char* NativeTypeName(uint32_t id) {
  // Entries stand at their NativeTypeId values, so 19 gives "map"; a new id needs its name at the
  // same position.
  static const char* const kNames[] = {
      "",       "bool",   "int8",   "uint8",  "int16", "uint16", "int32",  "uint32", "int64",    "uint64",
      "float",  "double", "string", "object", "blob",  "vector", "enum",   "struct", "callback", "map"};
  return id < sizeof kNames / sizeof kNames[0] ? kNames[id] : "";
}

}  // namespace Vell::Binding
