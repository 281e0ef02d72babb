#include "launcher/ClientInstall.h"

#include <openssl/evp.h>

#include <chrono>
#include <set>
#include <utility>

#include "agent/AgentController.h"
#include "agent/LinkSecrets.h"
#include "base/OpenSslUtilities.h"
#include "base/Paths.h"
#include "products/Shortcuts.h"
#include "base/StringPrintf.h"
#include "base/platform/Process.h"
#include "launcher/ReleaseSigningKey.h"
#include "launcher/SelfUpdate.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "patching/engine/OneOffFetch.h"
#include "patching/engine/PatchEngine.h"
#include "base/PosixPatchFileSystem.h"
#include "patching/progress/PatchErrors.h"
#include "products/FolderAccess.h"
#include "products/InstallPermissions.h"
#include "products/InstallsRegistry.h"
#include "products/ProductSettings.h"
#include "telemetry/Telemetry.h"
#include "ui/LauncherResult.h"
#include "ui/LauncherScreens.h"
#include "ui/Localization.h"
#include "ui/MoveInstallScreen.h"
#include "ui/NativeScreenManager.h"
#include "ui/ProgressScreen.h"

namespace Vell {

namespace {

using Stage = Telemetry::InstallFlowStage;

constexpr char kClientExecutable[] = "VellClientServices";
constexpr char kClientShortcutName[] = "Vell Client";

// The permission step: the chosen root is recorded in this account's key store, where the
// agent and the uninstaller find it, then every folder the install writes is prepared.
void PrepareInstallFolders(const ClientInstallInputs& inputs) {
  const Paths::Folders& folders = inputs.installFolders;
  MaybeType<Failure, void> recorded = InstallPermissions::RecordInstallRoot(folders.installRoot);
  if (recorded.Failed()) StructuredLogging::Log(Log::WARN, recorded.TakeFailure());

  Products::AllowedRoots roots = Products::AllowedRoots::FromFolders(folders);
  std::vector<std::string> list = InstallPermissions::GetPermissionFolders(folders, inputs.flags.elevate);
  for (const std::string& folder : list) roots.Add(folder);
  for (const std::string& root : InstallPermissions::ReadOwnInstallRoots()) roots.Add(root);
  if (!inputs.options.installLocation.empty()) {
    roots.Add(inputs.options.installLocation);
    list.push_back(inputs.options.installLocation);
  }
  const std::vector<std::string> products = InstallPermissions::CollectProductInstallFolders(folders, roots);
  list.insert(list.end(), products.begin(), products.end());
  MaybeType<Failure, void> prepared = InstallPermissions::PrepareFolderPermissions(
      list, inputs.arguments, roots, AgentElevatedPreparer(inputs.agentController));
  if (prepared.Failed()) {
    StructuredLogging::Log(Log::WARN,
                           prepared.TakeFailure().AddContext("Install: failed to prepare folder permissions, continuing"));
  }
}

// The bootstrapped agent's connection for the new client, when an agent runs.
std::optional<ConnectionInfo> BootstrapAgent(AgentController* controller, const std::string& executablePath) {
  if (controller == nullptr || controller->AgentProcessId() == 0) return std::nullopt;
  MaybeType<Failure, ConnectionInfo> info = Failure();
  MaybeType<Failure, void> started = Ok();
  if (!controller->IsConnected()) {
    started = controller->StartAgent();
    if (started.Failed()) started = started.TakeFailure().AddContext("Failed starting agent");
  }
  if (started.Succeeded()) info = controller->BootstrapSpawn(executablePath);
  Failure failure = started.Failed() ? started.TakeFailure() : info.Failed() ? info.TakeFailure() : Failure();
  if (started.Succeeded() && info.Succeeded()) return info.TakeValue();
  failure.AddContext("Failed creating agent for bootstrapping {#error_name!}", "install_bootstrap");
  StructuredLogging::Log(Log::ERROR, failure);
  return std::nullopt;
}

}  // namespace

Arguments BuildLaunchArguments(const Arguments& arguments, const std::optional<ProductInstall>& product,
                               const std::string& locale, const std::string& sessionId) {
  Arguments launch = arguments;
  RemoveArgumentsContaining(launch, "--launcher-");
  if (product) {
    for (const char* replaced :
         {"--launch-product=", "--launch-patchline=", "--product-install-root=", "--product-install-path="}) {
      RemoveArgumentsContaining(launch, replaced);
    }
    launch.push_back("--launch-product=" + product->product);
    launch.push_back("--launch-patchline=" + product->patchline);
    launch.push_back("--force-auto-patch");
    const BindingProperty& region = product->regionData.Find("default_region");
    if (product->regionData.IsStructure() && !OptionValue(Option::kRegion, launch) && region.IsString()) {
      launch.push_back(std::string(Option::kRegion) + "=" + *region.GetString(nullptr));
    }
  }
  RemoveArgumentsContaining(launch, "--locale=");
  launch.push_back(std::string(Option::kLocale) + "=" + locale);
  if (!HasOption(Option::kSessionId, launch) && !OptionValue(Option::kSessionId, launch)) launch.push_back(std::string(Option::kSessionId) + "=" + sessionId);
  launch.push_back(Option::kInstallFlow);
  return launch;
}

MaybeType<Failure, void> InstallAndLaunchClient(const ClientInstallInputs& inputs,
                                                const std::shared_ptr<CancellationToken>& token,
                                                std::string& installedFolder) {
  auto listener = std::make_shared<PatchProgressListener>();
  PrepareInstallFolders(inputs);

  MaybeType<Failure, std::string> installed = InstallClient(
      inputs.installFolders, inputs.existingClientFolder, token.get(), inputs.version,
      [listener](const PatchProgress::ProgressState& state) { listener->ReportPatchProgressToScreen(state); },
      inputs.telemetry, installedFolder, inputs.clientConfig);
  listener->Stop();
  LauncherScreens* screens = LauncherScreens::Get();
  if (screens != nullptr && screens->progress) screens->progress->SetCompleting(true);
  if (installed.Failed()) {
    return installed.TakeFailure().AddContext("Failed to install Vell Client {#event_subtype!}",
                                              std::string(token->IsCancelled() ? "install_cancelled" : "install_failed"));
  }
  installedFolder = installed.GetValue();

  NativeScreenManager* manager = NativeScreenManager::Get();
  if (manager != nullptr && manager->GetEventSink() != nullptr) {
    manager->GetEventSink()->SendTestEvent({"InstallComplete", ""});
  } else {
    WaitForProgressBar(*listener);
  }

  const std::string executablePath = Paths::Join(installedFolder, kClientExecutable);
  if (inputs.options.productInstall) {
    MaybeType<Failure, void> written = Products::WriteProductSettings(
        inputs.settings, inputs.installFolders, *inputs.options.productInstall, inputs.options.installLocation,
        inputs.options.productFolder, inputs.options.createShortcut, inputs.options.createUninstallKey,
        Localization::GetCurrentLocale());
    if (written.Failed()) StructuredLogging::Log(Log::WARN, written.TakeFailure());
  }
  Arguments launch = BuildLaunchArguments(inputs.arguments, inputs.options.productInstall,
                                          Localization::GetCurrentLocale(),
                                          inputs.telemetry != nullptr ? inputs.telemetry->GetSessionId() : "");

  // The token goes on the pipe; the command line, which every user may read, carries
  // only where the agent is.
  std::string secrets;
  if (std::optional<ConnectionInfo> agent = BootstrapAgent(inputs.agentController.get(), executablePath)) {
    launch.push_back("--agent-pid=" + std::to_string(agent->pid));
    launch.push_back(std::string(Option::kAgentPort) + "=" + std::to_string(agent->port));
    secrets = FormatLinkSecrets({agent->token, agent->fingerprint});
  }
  auto started = secrets.empty()
                     ? ProcessSpawn(executablePath.c_str(), installedFolder.c_str(), launch, false)
                     : ProcessSpawnWithInput(executablePath.c_str(), installedFolder.c_str(), launch, secrets);
  if (started.Failed()) {
    return started.TakeFailure().AddContext(
        "Failed to launch the install at path '%s', with working dir '%s'{#event_subtype!}", executablePath,
        installedFolder, std::string("launch_failed"));
  }

  if (!inputs.options.productInstall) {
    MaybeType<Failure, std::string> shortcut =
        Shortcuts::Create(kClientShortcutName, kClientExecutable, installedFolder, "", "");
    if (shortcut.Failed()) {
      StructuredLogging::Log(Log::ERROR, shortcut.TakeFailure().AddContext("Failed to create Vell Client shortcut"));
    }
  }
  return Ok();  // the started client is not waited for
}

void RunClientInstall(const ClientInstallInputs& inputs) {
  SendInstallFlowStage(inputs.telemetry, Stage::clientInstalling);
  const auto start = std::chrono::steady_clock::now();
  auto token = std::make_shared<CancellationToken>();
  LauncherScreens* screens = LauncherScreens::Get();
  NativeScreenManager* manager = NativeScreenManager::Get();
  if (screens != nullptr && screens->progress) {
    ProgressScreen::Settings progress;
    progress.mode = inputs.flags.upgrade ? ProgressScreen::kUpgradeInstall : ProgressScreen::kInstall;
    progress.titleKey = "progress.installing";
    progress.cancelToken = token;
    screens->progress->Configure(progress);
    if (manager != nullptr) manager->SetNextScreen(screens->progress.get());
  }

  std::string installedFolder;
  MaybeType<Failure, void> result = InstallAndLaunchClient(inputs, token, installedFolder);
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

  if (result.Succeeded()) {
    SendInstallFlowStage(inputs.telemetry, Stage::clientInstallSucceeded);
    StructuredLogging::Log(Log::OKAY,
                           "Install of Vell Client succeeded. Took {#duration:.3f} milliseconds "
                           "{#event_type!}{#event_subtype!}",
                           static_cast<double>(elapsed), std::string("installer"), std::string("install_complete"));
    SetLauncherResult(kLauncherResultExit);
    return;
  }
  Failure failure = result.TakeFailure();
  if (!token->IsCancelled() && PatchErrors::IsNoDiskSpace(failure)) {
    SendInstallFlowStage(inputs.telemetry, Stage::clientInstallFailedDiskFull);
    StructuredLogging::Log(Log::ERROR, failure);
    if (screens != nullptr) {
      if (screens->progress) screens->progress->SetCompleting(false);
      if (manager != nullptr && screens->moveInstall) manager->SetNextScreen(screens->moveInstall.get());
    }
    return;
  }
  SendInstallFlowStage(inputs.telemetry, token->IsCancelled() ? Stage::clientInstallCancelled : Stage::clientInstallFailed);
  failure.SetStringField("event_type_str", std::string("installer"));
  StructuredLogging::Log(Log::ERROR, failure);
  failure.AddContext("Failed to install {installer!}", true);
  SetLauncherResult(LauncherResult(std::move(failure)));
}

MaybeType<Failure, uint64_t> ComputeInstallSize(const std::string& manifestUrl, const std::string& httpCookie,
                                                const HttpClient::Options& httpOptions,
                                                std::shared_ptr<const std::string>* signedManifest) {
  CancellationToken token;
  const PatchLogger logger(1);
  PatchEngine::OneOffFetcher::Options options;
  options.downloader.httpClient = httpOptions;
  options.downloader.extraHeaders = {{"Cookie", httpCookie}};
  auto fetcher = PatchEngine::OneOffFetcher::Create(options, logger);
  if (fetcher.Failed()) return fetcher.TakeFailure();

  EVP_PKEY* key = ReleaseSigningPublicKey();
  if (key == nullptr) {
    return Failure(PatchErrors::InvalidArgument, "The release signing key of this program cannot be read");
  }
  MaybeType<Failure, uint64_t> releaseId = PatchEngine::ReleaseIdFromUrl(manifestUrl);
  if (releaseId.Failed()) return releaseId.TakeFailure();
  auto manifest = fetcher.GetValue()->LoadSignedManifest(manifestUrl, key, &token);
  if (manifest.Failed()) return manifest.TakeFailure().AddContext("Error downloading release manifest");
  auto size = PatchEngine::InstallSize(*manifest->manifest, logger);
  if (size.Failed()) return size.TakeFailure().AddContext("Error creating patch plan");
  if (signedManifest != nullptr) *signedManifest = manifest->bytes;
  return size;
}

}  // namespace Vell
