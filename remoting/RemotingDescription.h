// Self-description of a remoting server in the help formats of its own: "Brief" (one
// text per function, type and event) and "Console" (a value tree per entry with its
// arguments, types, route and access requirements, plus the usage line a console client
// shows). The "Full" and "Epytext" formats are the binding registry's describers
// (binding/BindingRegistry.h); the transports choose between them (RemotingTransport::Help).
//
// Also here: the names of types as descriptions show them ("vector of int32"), and the
// three enumerations every server registers when it starts listening.
//
// Pure functions over entries the caller keeps alive (copies taken under the registry's
// and the server's locks); nothing is shared or locked here.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "binding/BindingRegistry.h"
#include "binding/BindingTypeKeys.h"
#include "remoting/RemotingSecurity.h"
#include "remoting/RemotingServer.h"

namespace Vell {

struct RemotingFunctionEntry;

enum RemotingHelpFormat : uint32_t {
  kHelpFormatFull = 1,
  kHelpFormatEpytext = 2,
  kHelpFormatBrief = 4,
  kHelpFormatConsole = 5,
};

template <>
struct BindingTypeIdOf<RemotingHelpFormat> {
  static constexpr uint32_t value = 0x6B2E51D4;
};

template <>
struct BindingTypeIdOf<RemotingPrivilege> {
  static constexpr uint32_t value = 0x3A90C7E5;
};

namespace RemotingDescription {

using EntryByFunction = RemotingServer::FunctionEntryPointers;

// "vector of %1", "map of %1", the registered enumeration's or structure's name ("enum"
// or "struct" without one), else the native type's name.
std::string TypeName(const BindingTypeRef& type);
// The function's name, then " [name]" for each boolean argument, then " <name>" for each
// other required one and " [<name>]" for each other optional one, in argument order.
std::string Usage(const BindingFunctionEntry& function);

// parent[function name] = {"description", "arguments", "returns", "help", "async", and
// with an entry "url", "http_method", "privilege", "auth"}.
void DescribeFunction(BindingProperty& parent, const BindingFunctionEntry& function,
                      const RemotingFunctionEntry* entry);
void DescribeArgument(BindingProperty& value, const BindingArgument& argument);
// An enumeration or structure becomes {its name: {...}}; any other type its name as text.
// A structure met again inside itself is named, not expanded.
void DescribeTypeRef(BindingProperty& value, const BindingTypeRef& type);
void DescribeEnum(BindingProperty& value, const BindingTypeRef& type);
void DescribeStruct(BindingProperty& value, const BindingTypeRef& type);
// Brief: result[name] = description; Console: DescribeTypeRef of the type.
void DescribeType(BindingProperty& result, const BindingTypeEntry& type, uint32_t format);
// Brief: parent[name] = description; Console: parent[name] = {"description", "type"}.
void DescribeEvent(BindingProperty& parent, const BindingEventEntry& event, uint32_t format);
// The members "functions", "types" and "events", each in byte order of the names; the
// Console format adds each function's "usage".
void DescribeAll(BindingProperty& result, std::vector<const BindingFunctionEntry*> functions,
                 const EntryByFunction& entries, std::vector<const BindingTypeEntry*> types,
                 std::vector<const BindingEventEntry*> events, uint32_t format);

// Registers "RemotingHelpFormat", "RemotingSerializedFormat" and "RemotingPrivilege"
// unless they exist already.
void RegisterBuiltinEnums(BindingRegistry& registry);

}  // namespace RemotingDescription
}  // namespace Vell
