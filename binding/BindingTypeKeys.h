// The key functions of native types: BindingTypeKeyOf<T>() hands out the one
// BindingTypeKey of the native type T, by which the registry finds T's registered
// structure or enumeration.
//
// A type's id comes from BindingTypeIdOf<T>: the specialisations below for the library
// types the binding layer itself passes around, and, for any other type, the type's own
// `static constexpr uint32_t kBindingTypeId` (and `kBindingVectorTypeId` for vectors of
// it, where such vectors are fields). Ids are fixed at build time; two native
// types never share one. Each key is made on first use as a function-local static and
// never freed, so keys may be fetched from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "binding/BindingTypeKey.h"

namespace Vell {

class BindingProperty;

template <typename T>
struct BindingTypeIdOf {
  static constexpr uint32_t value = T::kBindingTypeId;
};
// A vector of structures has the id its element type declares for it.
template <typename T>
struct BindingTypeIdOf<std::vector<T>> {
  static constexpr uint32_t value = T::kBindingVectorTypeId;
};

template <>
struct BindingTypeIdOf<std::string> {
  static constexpr uint32_t value = 0x2757680B;
};
template <>
struct BindingTypeIdOf<int32_t> {
  static constexpr uint32_t value = 0x1C4DE261;
};
template <>
struct BindingTypeIdOf<uint32_t> {
  static constexpr uint32_t value = 0x3494B562;
};
template <>
struct BindingTypeIdOf<bool> {
  static constexpr uint32_t value = 0x6AB1187C;
};
template <>
struct BindingTypeIdOf<BindingProperty> {
  static constexpr uint32_t value = 0xAF98C378;
};
// A list of tags.
template <>
struct BindingTypeIdOf<std::vector<std::string>> {
  static constexpr uint32_t value = 0xBFDBCD22;
};
template <>
struct BindingTypeIdOf<std::vector<BindingProperty>> {
  static constexpr uint32_t value = 0xE980F126;
};

template <typename T>
const BindingTypeKey& BindingTypeKeyOf() {
  static const BindingTypeKey key(BindingTypeIdOf<T>::value);
  return key;
}

}  // namespace Vell
