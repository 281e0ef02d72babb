/*
 * Colours YAML in two steps: the emitter lays out scalars wrapped in printable markers, then one
 * scan over the finished text swaps the markers for terminal escapes. The escapes can't go through
 * libyaml themselves, since it would force double quotes and write the ESC character as \e.
 */
#include "binding/ColorYamlWriter.h"

#include <cstring>

#include "binding/ConsoleColors.h"
#include "binding/Yaml.h"

namespace Vell {

// The text is cut at its first NUL byte. `kind` must be 0 to 7: kind 2 with the text 42 gives
// "$$342$$0", and the later scan takes one digit per marker, so 42 survives.
void ColorYamlWriter::Scalar(ScalarKind kind, const char* tag, const char* text, size_t length,
                             yaml_scalar_style_t style) {
  static constexpr char kMarkerDigits[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  std::string marked = "$$";
  marked += kMarkerDigits[kind];
  marked.append(text, strnlen(text, length));
  marked += "$$0";
  YamlEmitterWriter::Scalar(kind, tag, marked.data(), marked.size(), style);
}

std::string ReplaceColorMarkers(const std::string& text) {
  // Indexed by the marker's digit; 9 has no entry, hence the check before the lookup.
  static constexpr ConsoleColor::Index kColorOfClass[] = {
      ConsoleColor::kAfterScalar, ConsoleColor::kNullOrBool, ConsoleColor::kNullOrBool,
      ConsoleColor::kInteger,     ConsoleColor::kInteger,    ConsoleColor::kFloat,
      ConsoleColor::kString,      ConsoleColor::kBlob,       ConsoleColor::kKey};
  std::string out;
  out.reserve(text.size() * 2);
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == '$' && i + 2 < n && text[i + 1] == '$' && text[i + 2] >= '0' && text[i + 2] <= '9') {
      const int colorClass = text[i + 2] - '0';
      if (colorClass != 9) out += ConsoleColor::Text(kColorOfClass[colorClass]);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace Yaml {

std::string ToColorText(const BindingProperty& value, const BindingRegistry* registry, const std::string& lineBreak,
                        bool explicitStart) {
  if (value.IsEmpty()) return std::string();
  ColorYamlWriter writer(registry, YamlEmitterWriter::LineBreakOf(lineBreak.c_str()));
  writer.Begin(explicitStart);
  WalkBindingProperty(value, writer);
  writer.End();
  if (writer.Failed()) return std::string();
  return ReplaceColorMarkers(writer.TakeText());
}

std::string FormatResult(const BindingResult& result, const BindingRegistry* registry, const std::string& lineBreak,
                         bool explicitStart) {
  if (!result.Succeeded()) {
    // Plain YAML, because a coloured scalar would end the failure colour after itself.
    return std::string(ConsoleColor::Text(ConsoleColor::kFailure)) +
           Serialize(result, registry, lineBreak.c_str(), explicitStart) + ConsoleColor::Text(ConsoleColor::kReset);
  }
  return ToColorText(result, registry, lineBreak, explicitStart);
}

}  // namespace Yaml
}  // namespace Vell
