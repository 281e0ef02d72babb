// Epytext help: the registry's functions, types and events described as blocks of
// epytext, the docstring mark-up with "@" fields, for the help format Epytext.
//
// Every line ends with CR LF; a paragraph of free text ends with an empty line; tag lists
// are joined with "," and no blank. Descriptions and help texts are escaped so that
// braces and a leading "-" read as text; field and enumerator descriptions are written
// as they were registered. The writers append to a stream the caller owns.
//
// Pure functions over entries that no longer change; any thread may call them.
#pragma once

#include <ostream>
#include <string>

#include "binding/BindingRegistryEntries.h"

namespace Vell::Epytext {

// "{" becomes "E{lb}", "}" "E{rb}", a leading "-" "E{-}"; the text ends at its first NUL.
std::string Escape(const std::string& text);

// "bool" ... "bytearray" by native type, "list[...]" and "dict[...]" around the element's
// name, "L{Name}" for a registered enumeration or structure; empty for an unset type.
std::string TypeName(const BindingTypeRef& type);

void WriteArgument(std::ostream& stream, const BindingArgument& argument);
void WriteFunction(std::ostream& stream, const BindingFunctionEntry& function);
void WriteStructType(std::ostream& stream, const BindingTypeEntry& type);
void WriteEnumType(std::ostream& stream, const BindingTypeEntry& type);
void WriteEvent(std::ostream& stream, const BindingEventEntry& event);

}  // namespace Vell::Epytext
