// Saving the text forms of value trees by path (binding/BindingTextFile.h saves in an
// open folder): in the folder the system finds at the path's parent, so only for folders
// no other account may write.
#pragma once

#include <string>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "binding/BindingResult.h"
#include "binding/BindingTextFile.h"

namespace Vell {

class BindingRegistry;

namespace Binding {

// SaveTextFileIn and SaveSerializedFileIn for the file at `path`, named by it.
MaybeType<Failure, void> SaveTextFile(const std::string& path, const std::string& text);
MaybeType<Failure, void> SaveSerializedFile(const std::string& path, const std::string& text);

}  // namespace Binding

namespace Yaml {

// Yaml::SaveFileIn (binding/Yaml.h) for the file at `path`.
MaybeType<Failure, void> SaveFile(const std::string& path, const BindingProperty& value,
                                  const BindingRegistry* registry, const char* lineBreak,
                                  bool explicitStart);

}  // namespace Yaml

namespace Json {

// Json::SaveFileIn (binding/Json.h) for the file at `path`.
MaybeType<Failure, void> SaveFile(const std::string& path, const BindingProperty& value,
                                  const BindingRegistry* registry = nullptr,
                                  const char* lineBreak = nullptr);

}  // namespace Json
}  // namespace Vell
