// The builtin types every registry carries once its server listens: the help structures
// in which the registry describes its own functions, types and events, the state of an
// asynchronous operation, and the payloads of the builtin and asynchronous events.
//
// The native structures below are registered field by field
// (BindingRegistry::RegisterBuiltinTypes) and filled by the description operations
// (BindingRegistry::Describe*); offsets and sizes in descriptions are those of these
// structures. Plain values: one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "binding/BindingAsyncOperation.h"
#include "binding/BindingProperty.h"
#include "binding/BindingRegistry.h"
#include "binding/BindingTypeKeys.h"

namespace Vell {

struct BindingFullTypeIdentifier {
  static constexpr uint32_t kBindingTypeId = 0x88B6D4CA;
  std::string type;
  std::string elementType;
};

struct BindingFullArgumentHelp {
  static constexpr uint32_t kBindingTypeId = 0x65FF9F6F;
  static constexpr uint32_t kBindingVectorTypeId = 0xAE376D12;
  std::string name;
  std::string description;
  BindingFullTypeIdentifier type;
  bool optional = false;
};

struct BindingFullFunctionHelp {
  static constexpr uint32_t kBindingTypeId = 0x835D167A;
  static constexpr uint32_t kBindingVectorTypeId = 0x334BF406;
  std::string name;
  std::string nameSpace;
  std::vector<BindingFullArgumentHelp> arguments;
  BindingFullTypeIdentifier returns;
  std::string description;
  std::string help;
  bool threadSafe = false;
  std::string async;
  std::vector<std::string> tags;
};

struct BindingFullEnumValueHelp {
  static constexpr uint32_t kBindingTypeId = 0xD0706E0C;
  static constexpr uint32_t kBindingVectorTypeId = 0xF613EC9E;
  std::string name;
  std::string description;
  int32_t value = 0;
};

struct BindingFullFieldHelp {
  static constexpr uint32_t kBindingTypeId = 0x5E9DFDF6;
  static constexpr uint32_t kBindingVectorTypeId = 0x91BDEEC6;
  std::string name;
  std::string description;
  uint32_t offset = 0;
  BindingFullTypeIdentifier type;
  bool optional = false;
};

struct BindingFullTypeHelp {
  static constexpr uint32_t kBindingTypeId = 0x7534AFEA;
  static constexpr uint32_t kBindingVectorTypeId = 0xE98B65D6;
  std::string name;
  std::string nameSpace;
  uint32_t size = 0;
  std::string description;
  std::vector<std::string> tags;
  std::vector<BindingFullFieldHelp> fields;
  std::vector<BindingFullEnumValueHelp> values;
};

struct BindingFullEventHelp {
  static constexpr uint32_t kBindingTypeId = 0x6178093A;
  static constexpr uint32_t kBindingVectorTypeId = 0xC8AF01A6;
  std::string name;
  std::string nameSpace;
  BindingFullTypeIdentifier type;
  std::string description;
  std::vector<std::string> tags;
};

struct BindingFullApiHelp {
  static constexpr uint32_t kBindingTypeId = 0x7DFB1102;
  std::vector<BindingFullFunctionHelp> functions;
  std::vector<BindingFullTypeHelp> types;
  std::vector<BindingFullEventHelp> events;
};

struct BindingGenericEvent {
  static constexpr uint32_t kBindingTypeId = 0x2A500213;
  BindingProperty data;
};

struct BindingCallbackEvent {
  static constexpr uint32_t kBindingTypeId = 0x4B3E42BB;
  uint32_t id = 0;
  std::vector<BindingProperty> parameters;
};

struct BindingGenericAsyncEvent {
  static constexpr uint32_t kBindingTypeId = 0x78B7AC8F;
  uint32_t asyncToken = 0;
  BindingProperty data;
};

struct BindingAsyncFailureEvent {
  static constexpr uint32_t kBindingTypeId = 0x2DB89656;
  uint32_t asyncToken = 0;
  std::string error;
};

struct BindingAsyncCancelEvent {
  static constexpr uint32_t kBindingTypeId = 0x96EAAF44;
  uint32_t asyncToken = 0;
};

template <>
struct BindingTypeIdOf<BindingHelpFormat> {
  static constexpr uint32_t value = 0x2698AA94;
};
template <>
struct BindingTypeIdOf<BindingAsyncState> {
  static constexpr uint32_t value = 0x4B896D21;
};

}  // namespace Vell
