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

std::shared_future<SelfUpdateCheckResult> StartCheckForSelfUpdate(const BindingProperty& settings,
                                                                  const Paths::Folders& folders,
                                                                  const std::string& clientVersion,
                                                                  const Arguments& arguments) {
  return std::async(std::launch::async, [&settings, folders, clientVersion, arguments] {
           return CheckForSelfUpdate(settings, folders, clientVersion, arguments);
         }).share();
}

SelfUpdateCheckResult CheckForSelfUpdate(const BindingProperty& settings, const Paths::Folders& folders,
                                         const std::string& clientVersion, const Arguments& arguments) {
  const std::string& installPath = folders.applicationRoot;
  const InstallMetadataPaths metadata = GetInstallMetadataPaths(folders.dataRoot, installPath);
  // The installation's own state is read while the service is asked: neither waits for
  // the other.
  struct Installed {
    MaybeType<Failure, InstallMetadataUrl> sealed = Failure();
    MaybeType<Failure, void> verified = Ok();
  };
  std::future<Installed> local = std::async(std::launch::async, [&metadata, &installPath] {
    Installed installed;
    installed.sealed = ReadInstallMetadataUrl(InstallMetadataFile(metadata.base + ".ok"));
    if (installed.sealed.Succeeded()) {
      installed.verified = VerifyInstall(metadata.base + ".db", installPath, SelfUpdateIgnoredFiles());
    }
    return installed;
  });

  const HttpClient::Options httpOptions = BuildLauncherHttpOptions(clientVersion);
  const std::optional<std::string> patchlineOverride = ReadPatchlineOverride(settings, folders);
  auto queried = QueryClientConfig(httpOptions, settings, arguments, patchlineOverride);
  if (queried.Failed()) return queried.TakeFailure().AddContext("Self update query config failed.");
  SelfUpdateInfo update;
  update.config = queried.TakeValue();
  auto release = ValidateUrl(update.config);
  if (release.Failed()) return release.TakeFailure().AddContext("Self update config failed.");
  update.release = release.TakeValue();

  Installed installed = local.get();
  if (installed.sealed.Failed()) {
    StructuredLogging::Log(
        Log::ERROR, installed.sealed.TakeFailure().AddContext(
                        "Failed to read metadata for install at '{path}' from '{metadataPath}'; will run update",
                        installPath, metadata.folder));
    return std::optional<SelfUpdateInfo>(std::move(update));
  }
  if (installed.verified.Failed()) {
    StructuredLogging::Log(Log::ERROR, installed.verified.TakeFailure().AddContext(
                                           "Validation failed for install at '{path}' at release '{release}'; will "
                                           "run update",
                                           installPath, update.release));
    return std::optional<SelfUpdateInfo>(std::move(update));
  }
  const InstallMetadataUrl& sealed = installed.sealed.GetValue();
  auto installedRelease = GetReleaseFromMetadataUrl(sealed.url);
  if (installedRelease.Failed()) {
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "Current install at '%s' has no release; updating to '%s'",
               installPath.c_str(), update.release.c_str());
    return std::optional<SelfUpdateInfo>(std::move(update));
  }
  if (installedRelease.GetValue() == update.release) {
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "Validated install at '%s' at release '%s'; skipping update",
               installPath.c_str(), installedRelease.GetValue().c_str());
    return std::optional<SelfUpdateInfo>();
  }
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Current install at '%s' at release '%s', but release '%s' available; updating",
             installPath.c_str(), installedRelease.GetValue().c_str(), update.release.c_str());
  return std::optional<SelfUpdateInfo>(std::move(update));
}

}  // namespace Vell
