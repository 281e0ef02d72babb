// The registry's descriptions of its own functions, types and events.
#include <algorithm>
#include <sstream>

#include "binding/BindingBuiltinTypes.h"
#include "binding/BindingConverter.h"
#include "binding/BindingRegistry.h"
#include "binding/Epytext.h"

namespace Vell {
namespace {

// Appends the help structure of one entry as a new element of `out`; the element stays
// empty when the structure does not convert.
template <typename Help>
void AppendHelpValue(BindingRegistry* registry, BindingProperty& out, const Help& help) {
  // The element is added before the conversion, so the list keeps one element for each entry
  // described.
  BindingProperty& element = out.Append();
  BindingResult value;
  // The help structures go through the ordinary structure converter, driven by this registry's own
  // type entry for Help.
  BindingConverter::StructToValue(registry, value, &help, BindingRegistry::TypeEntryOf<Help>(*registry));
  if (value.Succeeded()) element.MoveFrom(value);
}

// Sorts a copy of the pointers, so the caller's list keeps its order. Only names are compared and
// std::sort is not stable, so two entries with the same name in different namespaces may come out
// in either order.
template <typename Entry>
std::vector<const Entry*> SortedByName(const std::vector<const Entry*>& entries) {
  std::vector<const Entry*> sorted = entries;
  std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->name < b->name; });
  return sorted;
}

}  // namespace

// Names a type for the help output, with at most one level of element type. For a vector of maps
// of X the recursive call returns both the map's name and X, but only its `type` is kept, so the
// result reads vector of map and X is lost.
BindingFullTypeIdentifier BindingTypeRef::HelpTypeName(const BindingTypeRef& type) {
  BindingFullTypeIdentifier identifier;
  switch (type.nativeId) {
    case Binding::kNativeVector:
    case Binding::kNativeMap:
      identifier.type = Binding::NativeTypeName(type.nativeId);
      identifier.elementType = HelpTypeName(type.ElementType()).type;
      break;
    case Binding::kNativeEnum:
    case Binding::kNativeStruct:
      // Without a type entry the registered name is unknown, so the generic name of the native
      // kind stands in for it.
      identifier.type = type.entry != nullptr ? type.entry->name : Binding::NativeTypeName(type.nativeId);
      break;
    default:
      identifier.type = Binding::NativeTypeName(type.nativeId);
      break;
  }
  return identifier;
}

void BindingRegistry::MakeFunctionHelp(BindingFullFunctionHelp& help, const BindingFunctionEntry& function) {
  help.name = function.name;
  help.nameSpace = function.nameSpace;
  help.description = function.description;
  help.help = function.help;
  help.threadSafe = function.threadSafe != 0;
  // This help field carries a type name, not a flag: the name of the return type's entry. It is
  // empty for a synchronous function and also for an asynchronous one whose return type has no
  // entry.
  help.async = function.async != 0 && function.returnType.entry != nullptr ? function.returnType.entry->name : "";
  help.tags = function.tags;
  help.returns = BindingTypeRef::HelpTypeName(function.returnType);
  // Cleared first, so that filling the same structure twice does not accumulate arguments.
  help.arguments.clear();
  for (const BindingArgument& argument : function.arguments) {
    help.arguments.push_back({argument.name, argument.description, BindingTypeRef::HelpTypeName(argument.nativeType),
                              argument.optional != 0});
  }
}

// Fills the value list and does not touch `fields`, so a reused structure would keep its old ones;
// DescribeType passes a fresh structure each time.
void BindingRegistry::MakeEnumTypeHelp(BindingFullTypeHelp& help, const BindingTypeEntry& type) {
  help.name = type.name;
  help.nameSpace = type.nameSpace;
  help.size = type.size;
  help.description = type.description;
  help.tags = type.tags;
  help.values.clear();
  // The map key is not needed, because each enumerator carries its own copy of the name.
  for (const auto& [name, enumerator] : type.enumerators) {
    help.values.push_back({enumerator.name, enumerator.description, enumerator.value});
  }
}

// The counterpart for structures: fills `fields`, in the order of the type's field list, and
// leaves `values` alone.
void BindingRegistry::MakeStructTypeHelp(BindingFullTypeHelp& help, const BindingTypeEntry& type) {
  help.name = type.name;
  help.nameSpace = type.nameSpace;
  help.size = type.size;
  help.description = type.description;
  help.tags = type.tags;
  help.fields.clear();
  for (const BindingField& field : type.fields) {
    help.fields.push_back({field.name, field.description, field.offset, BindingTypeRef::HelpTypeName(field.nativeType),
                           field.optional != 0});
  }
}

void BindingRegistry::MakeEventHelp(BindingFullEventHelp& help, const BindingEventEntry& event) {
  help.name = event.name;
  help.nameSpace = event.nameSpace;
  // An event without a payload gets an empty identifier, assigned explicitly so that no earlier
  // type remains in `help`.
  help.type = event.payloadType != nullptr ? BindingTypeRef::HelpTypeName(BindingTypeRef::FromTypeEntry(event.payloadType))
                                           : BindingFullTypeIdentifier();
  help.description = event.description;
  help.tags = event.tags;
}

// The format decides the shape of `out` as well as the text: the full form appends list elements,
// while the epytext form stores text under the function's name, where functions of the same name
// share one key. One `out` should therefore see a single format. With a format other than these
// two, nothing is written.
void BindingRegistry::DescribeFunction(BindingProperty& out, const BindingFunctionEntry* function, uint32_t format) {
  if (format == kHelpFull) {
    BindingFullFunctionHelp help;
    MakeFunctionHelp(help, *function);
    AppendHelpValue(this, out, help);
  } else if (format == kHelpEpytext) {
    std::ostringstream text;
    Epytext::WriteFunction(text, *function);
    out[function->name] = text.str();
  }
}

void BindingRegistry::DescribeType(BindingProperty& out, const BindingTypeEntry* type, uint32_t format) {
  if (format == kHelpFull) {
    BindingFullTypeHelp help;
    // Enumerations and structures share one help structure, and this flag selects which of its
    // lists is filled.
    if (type->isEnum) {
      MakeEnumTypeHelp(help, *type);
    } else {
      MakeStructTypeHelp(help, *type);
    }
    AppendHelpValue(this, out, help);
  } else if (format == kHelpEpytext) {
    std::ostringstream text;
    if (type->isEnum) {
      Epytext::WriteEnumType(text, *type);
    } else {
      Epytext::WriteStructType(text, *type);
    }
    out[type->name] = text.str();
  }
}

void BindingRegistry::DescribeEvent(BindingProperty& out, const BindingEventEntry* event, uint32_t format) {
  if (format == kHelpFull) {
    BindingFullEventHelp help;
    MakeEventHelp(help, *event);
    AppendHelpValue(this, out, help);
  } else if (format == kHelpEpytext) {
    std::ostringstream text;
    Epytext::WriteEvent(text, *event);
    out[event->name] = text.str();
  }
}

// Writes three sections, each sorted by name, and passes the same format to all of them.
void BindingRegistry::DescribeApi(BindingProperty& out, const std::vector<const BindingFunctionEntry*>& functions,
                                  const std::vector<const BindingTypeEntry*>& types,
                                  const std::vector<const BindingEventEntry*>& events, uint32_t format) {
  BindingProperty& functionsOut = out["functions"];
  for (const BindingFunctionEntry* function : SortedByName(functions)) DescribeFunction(functionsOut, function, format);
  // The previous section is complete before the next key is looked up, so no section reference has
  // to survive a later change to `out`.
  BindingProperty& typesOut = out["types"];
  for (const BindingTypeEntry* type : SortedByName(types)) DescribeType(typesOut, type, format);
  BindingProperty& eventsOut = out["events"];
  for (const BindingEventEntry* event : SortedByName(events)) DescribeEvent(eventsOut, event, format);
}

}  // namespace Vell
