/*
 * Joins the YAML emitter and parser to strings and files. Serialize takes a writer through begin,
 * walk and end, and both save functions pass its text straight to the file helpers; LoadFile has
 * the whole file in memory before parsing starts.
 */
#include "binding/Yaml.h"

#include "base/StringPrintf.h"
#include "binding/BindingTextFileByPath.h"
#include "binding/YamlEmitterWriter.h"

namespace Vell::Yaml {

std::string Serialize(const BindingProperty& value, const BindingRegistry* registry, const char* lineBreak,
                      bool explicitStart) {
  if (value.IsEmpty()) return std::string();
  YamlEmitterWriter writer(registry, YamlEmitterWriter::LineBreakOf(lineBreak));
  writer.Begin(explicitStart);
  WalkBindingProperty(value, writer);
  // The document is closed before Failed is asked, so that a refusal during the closing counts
  // too.
  writer.End();
  // A refused event leaves a cut document behind; no text is better than a wrong one.
  if (writer.Failed()) return std::string();
  return writer.TakeText();
}

BindingResult LoadFile(const std::string& path) {
  std::string text;
  if (!Binding::LoadTextFile(path, text)) {
    return BindingResult::FromError(StringPrintf("Couldn't open file: %1", path));
  }
  return Parse(text);
}

MaybeType<Failure, void> SaveFile(const std::string& path, const BindingProperty& value,
                                  const BindingRegistry* registry, const char* lineBreak, bool explicitStart) {
  // Empty text stands for an empty value as well as a refused tree, and reaches the helper without
  // a check here.
  return Binding::SaveSerializedFile(path, Serialize(value, registry, lineBreak, explicitStart));
}

MaybeType<Failure, void> SaveFileIn(int folder, const std::string& name, const BindingProperty& value,
                                    const BindingRegistry* registry, const char* lineBreak, bool explicitStart,
                                    bool forFolderGroup) {
  return Binding::SaveSerializedFileIn(folder, name, Serialize(value, registry, lineBreak, explicitStart),
                                       forFolderGroup);
}

}  // namespace Vell::Yaml
