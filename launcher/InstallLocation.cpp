/*
 * Decides which folder an install goes under, and whether it reuses a client that is already
 * there. FindRecordedClient takes the folder the installs registry names, resolves and opens it,
 * and accepts it only when this account's records name that same open folder.
 * ChooseInstallLocation builds on that answer and falls back to the product's folder or the
 * location selected on the screens. A failed lookup is logged there and does not stop the install.
 */
#include "launcher/InstallLocation.h"

#include "base/FolderInTheWay.h"
#include "base/Paths.h"
#include "base/platform/ErrorText.h"
#include "base/platform/ProgramFolders.h"
#include "base/platform/TrustedPath.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "patching/formats/InstallFolderRecord.h"
#include "products/InstallPlaces.h"
#include "products/InstallsRegistry.h"
#include "ui/InstallOptions.h"

namespace Vell {

MaybeType<Failure, std::optional<RecordedClient>> FindRecordedClient(const BindingProperty& settings,
                                                                    const Paths::Folders& folders,
                                                                    const Arguments& arguments,
                                                                    std::string& patchline,
                                                                    std::string* unrecorded) {
  MaybeType<Failure, std::string> named =
      ReadDirectLaunchInstalls(settings, OptionValue(Option::kInstallTrackerDir, arguments), patchline);
  if (named.Failed()) return named.TakeFailure();
  // The registry names no folder for this patchline, which is an ordinary answer and not a
  // failure.
  if (named->empty()) return std::optional<RecordedClient>();
  // The folder as the system names it, so that no link in the registry's text chooses
  // where the install goes or which record vouches for it; then the record, on the folder
  // opened there. A link that another account could have put on the way is not followed:
  // the registry's folder is then left alone, as one no record vouches for.
  RecordedClient client;
  const Platform::TrustedPath walked = Platform::WalkTrustedPath(*named);
  if (walked.refused) {
    Log::Write(Log::WARN, Log::Channel::DBG, "The installs registry's Vell Client folder: %s",
               NotFollowedText(*walked.refused).c_str());
  }
  client.folder = walked.real;
  // The order matters: the walk must have succeeded and ended at a folder before its handle is
  // used. The record check and the identity both go through that one open handle, so they speak of
  // the same folder even if its path is changed meanwhile.
  if (walked.error == 0 && walked.isFolder &&
      InstallRecords(folders.dataRoot, ReadInstallFolderRecord).NamesInstall(client.folder, walked.opened.Get()) &&
      Platform::GetIdentityOfOpen(walked.opened.Get(), client.identity) == 0) {
    return std::optional<RecordedClient>(std::move(client));
  }
  // A caller that asks for the unrecorded folder gets its path and decides what to tell the user,
  // so the warning below is left out.
  if (unrecorded != nullptr) {
    *unrecorded = Paths::Normalize(*named);
    return std::optional<RecordedClient>();
  }
  Log::Write(Log::WARN, Log::Channel::DBG,
             "Not reusing the Vell Client folder '%s' that the installs registry names for the patchline '%s': no "
             "patch database of this account records it as that client's install folder, so it is left alone. To "
             "install the client there, choose that place as the install folder in the installer's advanced options.",
             Paths::Normalize(*named).c_str(), patchline.c_str());
  return std::optional<RecordedClient>();
}

MaybeType<Failure, Paths::Folders> ChooseInstallLocation(BindingProperty settings, const Paths::Folders& folders,
                                                         const Arguments& arguments,
                                                         std::optional<std::string>& existingClientFolder,
                                                         const std::string& installLocation,
                                                         const std::optional<std::string>& productFolder,
                                                         std::optional<Platform::FileIdentity>* existingClientIdentity) {
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Preparing installation directories");
  // Only installRoot differs from the caller's folders in the result.
  Paths::Folders chosen = folders;

  std::string patchline;
  MaybeType<Failure, std::optional<RecordedClient>> installed =
      FindRecordedClient(settings, folders, arguments, patchline);
  // Here and in the next branch `existingClientFolder` is left as it came, so a client folder
  // given by the caller still decides the location below.
  if (installed.Failed()) {
    StructuredLogging::Log(Log::ERROR, installed.TakeFailure().AddContext(
                                           "Failed to get potentially existing Vell Client directory, so won't "
                                           "reuse it, if it exists."));
  } else if (!installed->has_value()) {
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "No existing Vell Client for the installer's patchline ('%s') found.",
               patchline.c_str());
  } else {
    // The recorded client replaces a folder the caller gave, and only this case sets the identity.
    existingClientFolder = (*installed)->folder;
    if (existingClientIdentity != nullptr) *existingClientIdentity = (*installed)->identity;
    Log::Write(Log::ALWAYS, Log::Channel::DBG,
               "Reusing existing Vell Client ('%s') that matches the installer's patchline ('%s').",
               (*installed)->folder.c_str(), patchline.c_str());
  }

  std::string location;
  if (existingClientFolder) {
    // The folder-name rule is skipped for a reused client. For a client in "/opt/x/Vell Client"
    // the root stays "/opt/x"; with the rule it would become "/opt/x/Vell Games", and the install
    // would miss the existing folder.
    location = Paths::GetParentPath(*existingClientFolder);
  } else {
    // A root has no parent to install under, so it is passed over like an unknown product folder.
    if (productFolder && !Paths::IsRoot(*productFolder)) {
      location = Paths::GetParentPath(*productFolder);
      Log::Write(Log::ALWAYS, Log::Channel::DBG, "Installing alongside the product's location: '%s'.",
                 location.c_str());
    } else {
      location = installLocation;
      Log::Write(Log::ALWAYS, Log::Channel::DBG, "Installing to the selected location: '%s'.", location.c_str());
    }
    // Applies to both fallbacks: a product in "/srv/games/Product" gives "/srv/games", which
    // becomes "/srv/games/Vell Games".
    location = ApplyInstallFolderNameRule(location);
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "Final installing location: '%s'.", location.c_str());
  }
  chosen.installRoot = location;
  return chosen;
}

MaybeType<Failure, std::string> GetRunningExecutablePath() {
  std::string path;
  Paths::GetExecutablePath(path);
  // An empty path is the only sign of failure that is looked at here.
  if (path.empty()) return Failure("Failed getting executable name");
  return path;
}

}  // namespace Vell
