/*
 * Turns registry entries into trees of BindingProperty values. DescribeAll sorts its lists and
 * hands each item on; in the Console format the path leads through DescribeFunction, DescribeType
 * or DescribeEvent to DescribeTypeRef, which writes a type's name as text or expands an
 * enumeration or structure. DescribeStruct calls DescribeTypeRef again for its fields, so the two
 * recurse, and the thread-local gExpanding, the one piece of state kept between these calls, ends
 * that recursion when a structure turns up inside itself. RegisterBuiltinEnums stands apart and
 * writes to a registry instead.
 */
#include "remoting/RemotingDescription.h"

#include <algorithm>
#include <unordered_set>

#include "base/StringPrintf.h"
#include "binding/BindingBuilders.h"
#include "remoting/HttpMethod.h"
#include "remoting/RemotingFunctionEntry.h"
#include "remoting/RemotingSecurity.h"
#include "remoting/RemotingSerializedFormat.h"

namespace Vell::RemotingDescription {

namespace {

// Structures being expanded on the current thread: a structure that contains itself
// (directly or through a vector or map) is named where it recurs.
thread_local std::unordered_set<const BindingTypeEntry*>* gExpanding = nullptr;

// A declared type, where one is set, hides the native type in the description; the native type is
// the fallback.
const BindingTypeRef& ShownType(const BindingTypeRef& declared, const BindingTypeRef& native) {
  return declared.IsSet() ? declared : native;
}

// The comparison is bytewise, so "Zeta" comes before "alpha".
template <typename Entry>
void SortByName(std::vector<const Entry*>& entries) {
  std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) { return a->name < b->name; });
}

}  // namespace

// Containers unwind by recursion: a vector of maps of int32 gives "vector of map of int32". A
// structure used as an element is only named here, so a field holding a vector of its own
// structure cannot start an endless expansion.
std::string TypeName(const BindingTypeRef& type) {
  switch (type.nativeId) {
    case Binding::kNativeVector:
      return StringPrintf("vector of %1", TypeName(type.ElementType()));
    case Binding::kNativeMap:
      return StringPrintf("map of %1", TypeName(type.ElementType()));
    case Binding::kNativeEnum:
      return type.entry != nullptr ? type.entry->name : "enum";
    case Binding::kNativeStruct:
      return type.entry != nullptr ? type.entry->name : "struct";
    default:
      return Binding::NativeTypeName(type.nativeId);
  }
}

// Two passes put the boolean arguments first, as bare flags in square brackets, even when they are
// not marked optional. For a function copy with path (required text), force (boolean) and depth
// (optional number), the line reads copy, then [force], then path in angle brackets, then depth in
// both kinds. The test is on nativeType, so a declared type does not move an argument.
std::string Usage(const BindingFunctionEntry& function) {
  std::string usage = function.name;
  for (const BindingArgument& argument : function.arguments) {
    if (argument.nativeType.nativeId == Binding::kNativeBool) usage += StringPrintf(" [%1]", argument.name);
  }
  for (const BindingArgument& argument : function.arguments) {
    if (argument.nativeType.nativeId == Binding::kNativeBool) continue;
    usage += StringPrintf(argument.optional != 0 ? " [<%1>]" : " <%1>", argument.name);
  }
  return usage;
}

// "description" and "optional" are left out when empty or false, so a reader must take a missing
// "optional" as required. Structure fields differ: DescribeStruct writes both members for each
// field.
void DescribeArgument(BindingProperty& value, const BindingArgument& argument) {
  value.MakeStructure();
  if (!argument.description.empty()) value["description"] = argument.description;
  if (argument.optional != 0) value["optional"] = true;
  DescribeTypeRef(value["type"], ShownType(argument.declaredType, argument.nativeType));
}

// An enumeration or structure without a registered entry has nothing to expand and takes the last
// branch, where TypeName yields "enum" or "struct".
void DescribeTypeRef(BindingProperty& value, const BindingTypeRef& type) {
  if (type.entry != nullptr && type.nativeId == Binding::kNativeEnum) {
    DescribeEnum(value, type);
  } else if (type.entry != nullptr && type.nativeId == Binding::kNativeStruct) {
    DescribeStruct(value, type);
  } else {
    value = TypeName(type);
  }
}

void DescribeEnum(BindingProperty& value, const BindingTypeRef& type) {
  // DescribeTypeRef has checked the entry already; this covers callers that come here directly.
  if (type.entry == nullptr) {
    value = TypeName(type);
    return;
  }
  const BindingTypeEntry& entry = *type.entry;
  BindingProperty& node = value[entry.name];
  node.MakeStructure();
  if (!entry.description.empty()) node["description"] = entry.description;
  std::vector<const BindingEnumerator*> enumerators;
  for (const auto& [name, enumerator] : entry.enumerators) enumerators.push_back(&enumerator);
  // Listed by numeric value rather than by name. The sort is stable, so enumerators that share a
  // value keep the order in which the entry yields them.
  std::stable_sort(enumerators.begin(), enumerators.end(),
                   [](const BindingEnumerator* a, const BindingEnumerator* b) { return a->value < b->value; });
  BindingProperty& values = node["values"];
  values.MakeCollection();
  for (const BindingEnumerator* enumerator : enumerators) {
    BindingProperty& element = values.Append();
    element["name"] = enumerator->name;
    element["value"] = static_cast<int64_t>(enumerator->value);
    if (!enumerator->description.empty()) element["description"] = enumerator->description;
  }
}

// Expands one structure, with the set of structures now open deciding whether it is expanded or
// just named. For a structure Node whose field next is also a Node, the outer call writes the
// "fields" list and the inner call, reached through DescribeTypeRef, writes the text "Node" as the
// type of next.
void DescribeStruct(BindingProperty& value, const BindingTypeRef& type) {
  if (type.entry == nullptr) {
    value = TypeName(type);
    return;
  }
  const BindingTypeEntry& entry = *type.entry;
  // Used only by the outermost call on this thread; nested calls find gExpanding set and share
  // that call's set. It lives on the stack, so gExpanding must not point to it after that call
  // returns.
  std::unordered_set<const BindingTypeEntry*> outermost;
  std::unordered_set<const BindingTypeEntry*>* expanding = gExpanding != nullptr ? gExpanding : &outermost;
  // A failed insert means this structure is already open further up. Returning here leaves the set
  // and gExpanding alone, as the outer call still needs its own entry.
  if (!expanding->insert(&entry).second) {
    value = entry.name;
    return;
  }
  auto* previous = gExpanding;
  gExpanding = expanding;
  BindingProperty& node = value[entry.name];
  node.MakeStructure();
  if (!entry.description.empty()) node["description"] = entry.description;
  BindingProperty& fields = node["fields"];
  fields.MakeCollection();
  // Each field is a list element with a single member, its name, which keeps the fields in the
  // order of entry.fields.
  for (const BindingField& field : entry.fields) {
    BindingProperty& described = fields.Append()[field.name];
    described["description"] = field.description;
    described["offset"] = static_cast<uint64_t>(field.offset);
    described["optional"] = field.optional != 0;
    DescribeTypeRef(described["type"], ShownType(field.declaredType, field.nativeType));
  }
  // Closing the structure lets a sibling field of the same type be expanded in full again; only
  // nesting is cut short, not repetition.
  expanding->erase(&entry);
  gExpanding = previous;
}

// Builds the part known to the registry first, then the route and access part, which needs the
// remoting entry. A null entry therefore still gives a complete description of arguments and
// results.
void DescribeFunction(BindingProperty& parent, const BindingFunctionEntry& function,
                      const RemotingFunctionEntry* entry) {
  BindingProperty& node = parent[function.name];
  node.MakeStructure();
  if (!function.description.empty()) node["description"] = function.description;
  BindingProperty& arguments = node["arguments"];
  arguments.MakeCollection();
  for (const BindingArgument& argument : function.arguments) {
    DescribeArgument(arguments.Append()[argument.name], argument);
  }
  if (function.returnType.nativeId != Binding::kNativeNone) {
    DescribeTypeRef(node["returns"], function.returnType);
  }
  if (!function.help.empty()) node["help"] = function.help;
  // The result type appears here again, built from its registered entry alone, next to the names
  // of the three events derived from the function's name.
  if (function.async != 0) {
    BindingProperty& async = node["async"];
    DescribeTypeRef(async["type"], BindingTypeRef::FromTypeEntry(function.returnType.entry));
    const BindingAsyncEventNames names = MakeAsyncEventNames(function.name);
    async["success"] = names.success;
    async["failure"] = names.failure;
    async["cancel"] = names.cancel;
  }
  if (entry == nullptr) return;
  if (!entry->urlTemplate.empty()) node["url"] = entry->urlTemplate;
  // A method without a code of its own is shown by its stored text. A function that accepts any
  // method gets no "http_method" at all.
  if (entry->httpMethod == kHttpOtherMethod) {
    node["http_method"] = entry->methodName;
  } else if (entry->httpMethod != kHttpAnyMethod) {
    node["http_method"] = HttpMethodName(entry->httpMethod);
  }
  if (entry->minimumPrivilege != 0) node["privilege"] = static_cast<uint64_t>(entry->minimumPrivilege);
  // A list of lists: the outer one holds alternatives, the inner ones names required together.
  // {{"a", "b"}, {"c"}} reads as a and b, or else c.
  if (!entry->authorization.empty()) {
    BindingProperty& auth = node["auth"];
    auth.MakeCollection();
    for (const std::vector<std::string>& alternative : entry->authorization) {
      BindingProperty& names = auth.Append();
      names.MakeCollection();
      for (const std::string& name : alternative) names.Append() = name;
    }
  }
}

// In the Console format result is passed on whole, because an enumeration or structure adds a
// member under its own name. Other formats leave result untouched.
void DescribeType(BindingProperty& result, const BindingTypeEntry& type, uint32_t format) {
  if (format == kHelpFormatBrief) {
    result[type.name] = type.description;
  } else if (format == kHelpFormatConsole) {
    DescribeTypeRef(result, BindingTypeRef::FromTypeEntry(&type));
  }
}

void DescribeEvent(BindingProperty& parent, const BindingEventEntry& event, uint32_t format) {
  if (format == kHelpFormatBrief) {
    parent[event.name] = event.description;
  } else if (format == kHelpFormatConsole) {
    BindingProperty& node = parent[event.name];
    node.MakeStructure();
    if (!event.description.empty()) node["description"] = event.description;
    if (event.payloadType != nullptr) {
      DescribeTypeRef(node["type"], BindingTypeRef::FromTypeEntry(event.payloadType));
    }
  }
}

// The lists are taken by value, so sorting reorders this call's own copies of the pointers and not
// the caller's.
void DescribeAll(BindingProperty& result, std::vector<const BindingFunctionEntry*> functions,
                 const EntryByFunction& entries, std::vector<const BindingTypeEntry*> types,
                 std::vector<const BindingEventEntry*> events, uint32_t format) {
  SortByName(functions);
  SortByName(types);
  SortByName(events);
  BindingProperty& functionNode = result["functions"];
  BindingProperty& typeNode = result["types"];
  BindingProperty& eventNode = result["events"];
  functionNode.MakeStructure();
  typeNode.MakeStructure();
  eventNode.MakeStructure();
  // The three members exist by now, so any other format yields them empty rather than missing.
  if (format != kHelpFormatBrief && format != kHelpFormatConsole) return;
  for (const BindingFunctionEntry* function : functions) {
    if (format == kHelpFormatBrief) {
      functionNode[function->name] = function->description;
      continue;
    }
    // The lookup is by the address of the function's record, not its name. A function without a
    // remoting entry is described without route and access members.
    auto found = entries.find(function);
    DescribeFunction(functionNode, *function, found == entries.end() ? nullptr : found->second);
    // Must follow DescribeFunction, which makes the node this line extends.
    functionNode[function->name]["usage"] = Usage(*function);
  }
  for (const BindingTypeEntry* type : types) DescribeType(typeNode, *type, format);
  for (const BindingEventEntry* event : events) DescribeEvent(eventNode, *event, format);
}

void RegisterBuiltinEnums(BindingRegistry& registry) {
  BindingTypeBuilder help =
      registry.RegisterType(sizeof(uint32_t), "RemotingHelpFormat", BindingTypeKeyOf<RemotingHelpFormat>(), true);
  // A failed builder means the type is registered already; its values and description are then
  // left as they are. The same holds for the privilege type below.
  if (!help.Failed()) {
    help.AddEnumValue("Full", kHelpFormatFull, "Native help format")
        .AddEnumValue("Epytext", kHelpFormatEpytext, "Python epytext format")
        .AddEnumValue("Brief", kHelpFormatBrief, "Short description format")
        .AddEnumValue("Console", kHelpFormatConsole, "Console-friendly description format")
        .Description("Help format for remoting functions and types.")
        .Tags("$builtin", "help");
  }
  RegisterSerializedFormatType(registry);
  BindingTypeBuilder privilege =
      registry.RegisterType(sizeof(uint8_t), "RemotingPrivilege", BindingTypeKeyOf<RemotingPrivilege>(), true);
  if (!privilege.Failed()) {
    privilege.AddEnumValue("None", kPrivilegeNone, "Minimum possible privilege level.")
        .AddEnumValue("User", kPrivilegeUser, "Maximum privilege level for remote non-administrators.")
        .AddEnumValue("Admin", kPrivilegeAdmin, "Maximum privilege level for remote administrators.")
        .AddEnumValue("Local", kPrivilegeLocal, "Maximum possible privilege level. Used for in-process function calls.")
        .Description("Well-known privilege levels for bindable functions.")
        .Tag("$builtin");
  }
}

}  // namespace Vell::RemotingDescription
