/*
 * Turns registry entries into epytext by appending to the caller's stream in a fixed order: free
 * text first, then the lines for arguments, fields or enumerators, then the tags and any closing
 * fields. The function, type and event writers share the tag helper, and types are named through
 * TypeName. Nothing is kept between calls, so the order of the blocks is the caller's.
 */
#include "binding/Epytext.h"

#include <algorithm>
#include <vector>

#include "base/StringPrintf.h"

namespace Vell::Epytext {
namespace {

constexpr const char* kLineEnd = "\r\n";
constexpr const char* kParagraphEnd = "\r\n\r\n";

// An empty list leaves out the whole field; the tags "a" and "b" give "@tags: a,b".
void WriteTags(std::ostream& stream, const std::vector<std::string>& tags) {
  if (tags.empty()) return;
  stream << "@tags: ";
  for (size_t i = 0; i < tags.size(); ++i) stream << (i == 0 ? "" : ",") << tags[i];
  stream << kLineEnd;
}

void WriteParagraph(std::ostream& stream, const std::string& text) {
  if (!text.empty()) stream << Escape(text) << kParagraphEnd;
}

}  // namespace

// Works in a single pass, so the braces of an inserted escape are not escaped again: "-a{b}"
// becomes "E{-}aE{lb}bE{rb}". The dash is tested once, before the loop, and later dashes are
// copied as they are.
std::string Escape(const std::string& text) {
  std::string out;
  const char* c = text.c_str();
  if (*c == '-') {
    out += "E{-}";
    ++c;
  }
  for (; *c != '\0'; ++c) {
    if (*c == '{') {
      out += "E{lb}";
    } else if (*c == '}') {
      out += "E{rb}";
    } else {
      out += *c;
    }
  }
  return out;
}

std::string TypeName(const BindingTypeRef& type) {
  switch (type.nativeId) {
    case Binding::kNativeBool: return "bool";
    case Binding::kNativeInt8: return "int8";
    case Binding::kNativeUInt8: return "uint8";
    case Binding::kNativeInt16: return "int16";
    case Binding::kNativeUInt16: return "uint16";
    case Binding::kNativeInt32: return "int32";
    case Binding::kNativeUInt32: return "uint32";
    case Binding::kNativeInt64: return "int64";
    case Binding::kNativeUInt64: return "uint64";
    case Binding::kNativeFloat: return "float";
    case Binding::kNativeDouble: return "double";
    case Binding::kNativeString: return "string";
    case Binding::kNativeObject: return "object";
    case Binding::kNativeBlob: return "bytearray";
    // The element type is named by recursion: a vector of vectors of int32 reads
    // "list[list[int32]]".
    case Binding::kNativeVector: return StringPrintf("list[%1]", TypeName(type.ElementType()));
    case Binding::kNativeEnum:
    case Binding::kNativeStruct:
      // A type without an entry still gets its frame, as "L{}".
      return StringPrintf("L{%1}", type.entry != nullptr ? type.entry->name : std::string());
    case Binding::kNativeCallback: return "callback";
    case Binding::kNativeMap: return StringPrintf("dict[%1]", TypeName(type.ElementType()));
    default: return std::string();
  }
}

void WriteArgument(std::ostream& stream, const BindingArgument& argument) {
  // Without a description the @param line is dropped, and the "(optional) " mark with it; the
  // @type line is written either way.
  if (!argument.description.empty()) {
    stream << "@param " << argument.name << ": " << (argument.optional ? "(optional) " : "")
           << Escape(argument.description) << kLineEnd;
  }
  stream << "@type " << argument.name << ": " << TypeName(argument.nativeType) << kLineEnd;
}

void WriteFunction(std::ostream& stream, const BindingFunctionEntry& function) {
  WriteParagraph(stream, function.description);
  WriteParagraph(stream, function.help);
  for (const BindingArgument& argument : function.arguments) WriteArgument(stream, argument);
  if (function.returnType.IsSet()) stream << "@rtype: " << TypeName(function.returnType) << kLineEnd;
  WriteTags(stream, function.tags);
  if (function.threadSafe) stream << "@threadsafe: true" << kLineEnd;
  // Carries the return type rather than "true". Unlike @rtype it is written even when no return
  // type is set, and the name is then empty.
  if (function.async) stream << "@async: " << TypeName(function.returnType) << kLineEnd;
}

void WriteStructType(std::ostream& stream, const BindingTypeEntry& type) {
  WriteParagraph(stream, type.description);
  for (const BindingField& field : type.fields) {
    stream << "@ivar " << field.name << ": " << field.description << kLineEnd;
    stream << "@type " << field.name << ": " << TypeName(field.nativeType) << kLineEnd;
  }
  WriteTags(stream, type.tags);
}

void WriteEnumType(std::ostream& stream, const BindingTypeEntry& type) {
  WriteParagraph(stream, type.description);
  // Pointers are sorted instead of the enumerators, which stay uncopied in the entry. The sort is
  // stable, so enumerators sharing a value keep the container's order.
  std::vector<const BindingEnumerator*> byValue;
  for (const auto& [name, enumerator] : type.enumerators) byValue.push_back(&enumerator);
  std::stable_sort(byValue.begin(), byValue.end(),
                   [](const BindingEnumerator* a, const BindingEnumerator* b) { return a->value < b->value; });
  for (const BindingEnumerator* enumerator : byValue) {
    stream << "@cvar " << enumerator->name << ": (" << enumerator->value << ")";
    if (!enumerator->description.empty()) stream << " " << enumerator->description;
    stream << kLineEnd;
  }
  WriteTags(stream, type.tags);
  stream << "@size: " << type.size << kLineEnd;
}

void WriteEvent(std::ostream& stream, const BindingEventEntry& event) {
  // Bypasses WriteParagraph, so an empty description still puts out both line breaks.
  stream << Escape(event.description) << kParagraphEnd;
  WriteTags(stream, event.tags);
}

}  // namespace Vell::Epytext
