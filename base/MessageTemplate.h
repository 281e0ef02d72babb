// Message templates: `{name}` fields that give a message text and its structured fields
// in one pass.
//
// A template such as "Failed to open {path}: error {#code}{#error_name!}" is compiled,
// with the typed arguments, into a printf format for StringPrintf ("Failed to open %1:
// error %2") and a FieldMap ("path", "code_int", "error_name_str"). Fields take the
// arguments in order. Inside the braces:
//   '#' (right after '{')  adds a type suffix to the key: "_bool", "_int", "_float" or
//                          "_str", unless the name already ends in one;
//   '!'                    records the field without printing it (blanks before it are
//                          dropped from the text);
//   ':' conversion         prints with a printf conversion ("{#duration:.3f}");
//   '@hex' / '@str'        records the value as 16 upper-case hex digits / as text;
//   '?' text               prints the text instead, and records nothing, when the value
//                          is empty (false, 0, 0.0, "");
//   '\'                    takes the next character literally.
// Outside the braces "{{" and "}}" are literal braces and a printf directive ("%s", "%2$d")
// prints its argument without recording it. Nothing here fails: a field without an
// argument prints and records nothing.
//
// All functions are re-entrant; the Field array and the map belong to the caller.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "base/StringPrintf.h"
#include "base/StructuredFields.h"

namespace Vell::StructuredLogging {

// The parser's state for one field.
struct Placeholder {
  std::string name;
  std::string alternative;
  std::string printfText;
  std::string suffix;
  bool typedKey = false;            // '#'
  bool hidden = false;              // '!'
  bool alternativePresent = false;  // '?'
  bool printfPresent = false;       // ':'
  bool directPrintf = false;          // a '%' directive outside braces
  bool suffixPresent = false;       // '@'

  void Reset();
};

// Compiles `text` into `format` (appended to) and records its fields in `map`. `fields`
// holds one Field per argument; recorded texts are moved out of it.
void ParseTemplate(const char* text, Field* fields, uint32_t count, std::string& format,
                   FieldMap& map);

// Renders field `number` (1-based) of `fields` as `placeholder` says.
void FormatField(Placeholder& placeholder, Field* fields, uint32_t number, std::string& format,
                 FieldMap& map);

namespace TemplateDetail {

template <typename T>
Field ToField(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return Field::Bool(value);
  } else if constexpr (std::is_enum_v<T>) {
    if constexpr (sizeof(T) <= 4) {
      return Field::Int(static_cast<int32_t>(value));
    } else {
      return Field::Int(static_cast<int64_t>(value));
    }
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Field::Int(static_cast<int64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    return Field::UInt(static_cast<uint64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Field::Double(static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    return Field::Text(value != nullptr ? std::string(value) : std::string("(null)"));
  } else if constexpr (std::is_array_v<T>) {
    const FormatText text = FormatDetail::Traits<T>::Get(value);
    return Field::Text(std::string(text.text, text.length));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Field::Text(value);
  } else {
    static_assert(sizeof(T) == 0, "message templates: unsupported argument type");
  }
}

// A reusable per-thread buffer for the compiled format, so rendering a template does
// not allocate for it; null while the thread's last destructors run.
std::string* ScratchFormat();

// A template compiled for one list of argument types: its printf format and the steps
// that turn the arguments' Fields into the recorded fields.
struct CompiledTemplate {
  struct Step {
    uint32_t argument;   // 1-based
    uint8_t conversion;  // to text, to hex text, or none
    bool record;
    std::string name;
  };
  std::string text;
  std::vector<uint32_t> tags;
  std::string format;
  std::vector<Step> steps;
  uint32_t recorded = 0;  // distinct names the steps record
};

// The calling thread's compiled form of `text` for arguments with these Field tags, or
// null when the template cannot be compiled ahead of its values (or while the thread's
// last destructors run).
const CompiledTemplate* FindCompiledTemplate(const char* text, const uint32_t* tags,
                                             uint32_t count);

// Replays the steps on the arguments' Fields: converts them and records them in `map`.
void ApplySteps(const CompiledTemplate& compiled, Field* fields, FieldMap& map);

template <typename T>
constexpr uint32_t TagOf() {
  if constexpr (std::is_same_v<T, bool>) {
    return Field::kBool;
  } else if constexpr (std::is_enum_v<T> || (std::is_integral_v<T> && std::is_signed_v<T>)) {
    return Field::kInt;
  } else if constexpr (std::is_integral_v<T>) {
    return Field::kUInt;
  } else if constexpr (std::is_floating_point_v<T>) {
    return Field::kDouble;
  } else {
    return Field::kText;
  }
}

}  // namespace TemplateDetail

// Compiles `text` with the arguments' Fields into `format` and `map`.
template <typename... Args>
void FormatFields(std::string& format, FieldMap& map, const char* text, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    ParseTemplate(text, nullptr, 0, format, map);
  } else {
    Field fields[] = {TemplateDetail::ToField(args)...};
    ParseTemplate(text, fields, sizeof...(Args), format, map);
  }
}

// Renders `text` with the arguments: returns the message and adds the fields to `map`.
template <typename... Args>
std::string RenderTemplate(FieldMap& map, const char* text, const Args&... args) {
  if constexpr (sizeof...(Args) > 0) {
    static constexpr uint32_t kTags[] = {TemplateDetail::TagOf<Args>()...};
    if (const TemplateDetail::CompiledTemplate* compiled =
            TemplateDetail::FindCompiledTemplate(text, kTags, sizeof...(Args))) {
      Field fields[] = {TemplateDetail::ToField(args)...};
      TemplateDetail::ApplySteps(*compiled, fields, map);
      return StringPrintf(compiled->format.c_str(), args...);
    }
  }
  std::string own;
  std::string* scratch = TemplateDetail::ScratchFormat();
  std::string& format = scratch != nullptr ? *scratch : own;
  format.clear();
  FormatFields(format, map, text, args...);
  return StringPrintf(format.c_str(), args...);
}

}  // namespace Vell::StructuredLogging
