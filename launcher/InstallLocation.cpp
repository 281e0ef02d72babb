#include "launcher/InstallLocation.h"

#include "base/Paths.h"
#include "base/platform/ProgramFolders.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "products/InstallsRegistry.h"
#include "ui/InstallOptions.h"

namespace Vell {

MaybeType<Failure, Paths::Folders> ChooseInstallLocation(BindingProperty settings, const Paths::Folders& folders,
                                                         const Arguments& arguments,
                                                         std::optional<std::string>& existingClientFolder,
                                                         const std::string& installLocation,
                                                         const std::optional<std::string>& productFolder) {
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Preparing installation directories");
  Paths::Folders chosen = folders;

  std::string patchline;
  MaybeType<Failure, std::string> installed =
      ReadDirectLaunchInstalls(settings, OptionValue(Option::kInstallTrackerDir, arguments), patchline);
  if (installed.Failed()) {
    StructuredLogging::Log(Log::ERROR, installed.TakeFailure().AddContext(
                                           "Failed to get potentially existing Vell Client directory, so won't "
                                           "reuse it, if it exists."));
  } else if (installed->empty()) {
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "No existing Vell Client for the installer's patchline ('%s') found.",
               patchline.c_str());
  } else {
    existingClientFolder = installed.GetValue();
    Log::Write(Log::ALWAYS, Log::Channel::DBG,
               "Reusing existing Vell Client ('%s') that matches the installer's patchline ('%s').",
               installed->c_str(), patchline.c_str());
  }

  std::string location;
  if (existingClientFolder) {
    location = Paths::GetParentPath(*existingClientFolder);
  } else {
    if (productFolder && !Paths::IsRoot(*productFolder)) {
      location = Paths::GetParentPath(*productFolder);
      Log::Write(Log::ALWAYS, Log::Channel::DBG, "Installing alongside the product's location: '%s'.",
                 location.c_str());
    } else {
      location = installLocation;
      Log::Write(Log::ALWAYS, Log::Channel::DBG, "Installing to the selected location: '%s'.", location.c_str());
    }
    location = ApplyInstallFolderNameRule(location);
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "Final installing location: '%s'.", location.c_str());
  }
  chosen.installRoot = location;
  return chosen;
}

MaybeType<Failure, std::string> GetRunningExecutablePath() {
  std::string path;
  Paths::GetExecutablePath(path);
  if (path.empty()) return Failure("Failed getting executable name");
  return path;
}

}  // namespace Vell
