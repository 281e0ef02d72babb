/*
 * Turns value trees into JSON text and wraps that in file access. Serialize picks a compact or an
 * indenting writer and lets the property walk drive it; the save functions hand its text on, and
 * LoadFile passes a file's text to Parse.
 */
#include "binding/Json.h"

#include "base/StringPrintf.h"
#include "base/StringUtils.h"
#include "binding/BindingPropertyWalk.h"
#include "binding/BindingTextFileByPath.h"
#include "binding/JsonWriter.h"

namespace Vell::Json {

std::string Serialize(const BindingProperty& value, const BindingRegistry* registry,
                      const char* lineBreak) {
  // Returns before any writer is made; the save functions pass this empty text on as it is.
  if (value.IsEmpty()) return std::string();
  // The null test must come first, since the second test reads the first character.
  if (lineBreak == nullptr || lineBreak[0] == '\0') {
    JsonWriter writer(registry);
    WalkBindingPropertyWith(value, writer);
    return writer.TakeText();
  }
  // This writer breaks lines with "\n" alone; with "\r\n" asked for, an object holding a = 1 ends
  // up as "{\r\n    \"a\": 1\r\n}".
  JsonPrettyWriter writer(registry);
  WalkBindingPropertyWith(value, writer);
  std::string text = writer.TakeText();
  // Line feeds occur only between tokens (a line feed inside a string is escaped), so the
  // replacement touches the layout alone.
  if (std::string(lineBreak) != "\n") text = Text::ReplaceAll(text, "\n", lineBreak);
  return text;
}

BindingResult LoadFile(const std::string& path) {
  std::string text;
  if (!Binding::LoadTextFile(path, text)) {
    return BindingResult::FromError(StringPrintf("Couldn't read file: %1", path));
  }
  return Parse(text);
}

MaybeType<Failure, void> SaveFile(const std::string& path, const BindingProperty& value,
                                  const BindingRegistry* registry, const char* lineBreak) {
  return Binding::SaveSerializedFile(path, Serialize(value, registry, lineBreak));
}

MaybeType<Failure, void> SaveFileIn(int folder, const std::string& name, const BindingProperty& value,
                                    const BindingRegistry* registry, const char* lineBreak, bool forFolderGroup) {
  return Binding::SaveSerializedFileIn(folder, name, Serialize(value, registry, lineBreak), forFolderGroup);
}

}  // namespace Vell::Json
