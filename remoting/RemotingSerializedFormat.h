// The names of the serialized formats (RemotingSerializedFormat, remoting/RemotingResult.h)
// as they travel in WebSocket paths, subprotocols and replies ("json", "yaml",
// "msgpack"), and the format as an enumeration of a binding registry ("JSON", "YAML",
// "MsgPack"), for functions that take a format as an argument.
//
// Pure functions and one registration; the registration follows the registry's own
// thread-safety (first registration wins).
#pragma once

#include <cstdint>

#include "binding/BindingRegistry.h"
#include "binding/BindingTypeKeys.h"
#include "remoting/RemotingResult.h"

namespace Vell {

template <>
struct BindingTypeIdOf<RemotingSerializedFormat> {
  static constexpr uint32_t value = 0x5E41F0C3;
};

// "json" 1, "yaml" 2, "msgpack" 3; anything else (letter case counts) 0.
uint32_t SerializedFormatFromName(const char* name);
// The reverse; "" for any other value.
const char* SerializedFormatName(uint32_t format);

// Registers the enumeration "RemotingSerializedFormat" with the registry unless it is
// there already, and returns its entry.
const BindingTypeEntry* RegisterSerializedFormatType(BindingRegistry& registry);

}  // namespace Vell
