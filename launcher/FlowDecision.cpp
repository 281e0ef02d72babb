#include "launcher/FlowDecision.h"

#include "patching/formats/PosixPatchFileSystem.h"

namespace Vell {

bool HasUninstallArgs(const Arguments& arguments) {
  return OptionValue(Option::kUninstallProduct, arguments).has_value() &&
         OptionValue(Option::kUninstallPatchline, arguments).has_value();
}

bool ShouldInstall(const std::string& componentPath, const Arguments& arguments) {
  if (HasUninstallArgs(arguments)) return false;
  PosixPatchFileSystem fileSystem;
  auto exists = fileSystem.Exists(componentPath);
  return exists.Failed() || !exists.GetValue();
}

}  // namespace Vell
