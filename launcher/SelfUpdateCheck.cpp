#include "launcher/SelfUpdateCheck.h"

#include "binding/Yaml.h"
#include "launcher/InstallMetadata.h"
#include "launcher/LauncherFolders.h"
#include "launcher/LauncherInstallVerification.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"

namespace Vell {

std::optional<std::string> ReadPatchlineOverride(const BindingProperty& settings, const Paths::Folders& folders) {
  std::string path;
  auto loaded = LoadLocalSettings(settings, folders, &path);
  if (loaded.Failed()) {
    StructuredLogging::Log(Log::WARN, loaded.TakeFailure().AddContext("Reading self-update install settings"));
    return std::nullopt;
  }
  BindingProperty local = loaded.TakeValue();
  static const std::string kNone;
  const std::string value = *local.Find("install").Find("self-update").Find("patchline-override").GetString(&kNone);
  if (value.empty()) return std::nullopt;
  local["install"]["self-update"].Remove("patchline-override");
  auto saved = Yaml::SaveFile(path, local, nullptr, "\r\n", false);
  if (saved.Failed()) {
    StructuredLogging::Log(Log::ERROR, saved.TakeFailure().AddContext("Saving self-update install settings"));
  }
  return value;
}

MaybeType<Failure, std::optional<SelfUpdateInfo>> CheckForSelfUpdate(const BindingProperty& settings,
                                                                     const Paths::Folders& folders,
                                                                     const std::string& clientVersion,
                                                                     const Arguments& arguments) {
  const HttpClient::Options httpOptions = BuildLauncherHttpOptions(clientVersion);
  const std::optional<std::string> patchlineOverride = ReadPatchlineOverride(settings, folders);
  auto queried = QueryClientConfig(httpOptions, settings, arguments, patchlineOverride);
  if (queried.Failed()) return queried.TakeFailure().AddContext("Self update query config failed.");
  SelfUpdateInfo update;
  update.config = queried.TakeValue();
  auto release = ValidateUrl(update.config);
  if (release.Failed()) return release.TakeFailure().AddContext("Self update config failed.");
  update.release = release.TakeValue();

  const std::string& installPath = folders.applicationRoot;
  const InstallMetadataPaths metadata = GetInstallMetadataPaths(folders.dataRoot, installPath);
  auto sealed = ReadInstallMetadataUrl(InstallMetadataFile(metadata.base + ".ok"));
  if (sealed.Failed()) {
    StructuredLogging::Log(
        Log::ERROR, sealed.TakeFailure().AddContext(
                        "Failed to read metadata for install at '{path}' from '{metadataPath}'; will run update",
                        installPath, metadata.folder));
    return std::optional<SelfUpdateInfo>(std::move(update));
  }
  auto verified = VerifyInstall(metadata.base + ".db", installPath, SelfUpdateIgnoredFiles());
  if (verified.Failed()) {
    StructuredLogging::Log(Log::ERROR, verified.TakeFailure().AddContext(
                                           "Validation failed for install at '{path}' at release '{release}'; will "
                                           "run update",
                                           installPath, update.release));
    return std::optional<SelfUpdateInfo>(std::move(update));
  }
  auto installed = GetReleaseFromMetadataUrl(sealed.GetValue().url);
  if (installed.Failed()) {
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "Current install at '%s' has no release; updating to '%s'",
               installPath.c_str(), update.release.c_str());
    return std::optional<SelfUpdateInfo>(std::move(update));
  }
  if (installed.GetValue() == update.release) {
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "Validated install at '%s' at release '%s'; skipping update",
               installPath.c_str(), installed.GetValue().c_str());
    return std::optional<SelfUpdateInfo>();
  }
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Current install at '%s' at release '%s', but release '%s' available; updating",
             installPath.c_str(), installed.GetValue().c_str(), update.release.c_str());
  return std::optional<SelfUpdateInfo>(std::move(update));
}

}  // namespace Vell
