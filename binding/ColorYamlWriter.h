// Coloured YAML: values written as YAML for a person at a terminal (Yaml::ToColorText,
// Yaml::FormatResult).
//
// ColorYamlWriter emits the same events as the plain YAML writer but hands libyaml each
// scalar's text wrapped in a marker of its kind, "$$" and one digit before the text and
// "$$0" after it; the markers are then turned into the colour escapes of
// binding/ConsoleColors.h. The marker scheme has no escape: a string that itself holds
// "$$" and a digit is coloured too. Each writer lives for one call; no shared state.
#pragma once

#include <string>

#include "binding/BindingResult.h"
#include "binding/YamlEmitterWriter.h"

namespace Vell {

class ColorYamlWriter : public YamlEmitterWriter {
 public:
  ColorYamlWriter(const BindingRegistry* registry, yaml_break_t lineBreak) : YamlEmitterWriter(registry, lineBreak) {}

 protected:
  void Scalar(ScalarKind kind, const char* tag, const char* text, size_t length, yaml_scalar_style_t style) override;
};

// Replaces every marker "$$" + digit in `text` by the colour of its class: 0 the colour
// after a scalar, 1 and 2 null and bool, 3 and 4 integers, 5 floats, 6 strings, 7 blobs,
// 8 keys; 9 is dropped.
std::string ReplaceColorMarkers(const std::string& text);

namespace Yaml {

// The value as coloured YAML indented by four blanks; the empty text for an empty value.
// `lineBreak` chooses the line ends as for Yaml::Serialize; `explicitStart` begins the
// document with "---".
std::string ToColorText(const BindingProperty& value, const BindingRegistry* registry, const std::string& lineBreak,
                        bool explicitStart);

// A failure: the failure colour, the result's value ({"error": ...}) as plain YAML, and
// the reset colour. A success: ToColorText of the value.
std::string FormatResult(const BindingResult& result, const BindingRegistry* registry, const std::string& lineBreak,
                         bool explicitStart);

}  // namespace Yaml
}  // namespace Vell
