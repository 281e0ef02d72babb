// The client install's attempt in detail (see launcher/ClientInstall.h).
//
// RunClientInstall frames one attempt: the install-flow stages, the progress screen
// ("progress.installing"; mode 1 for an upgrade, else 0) with the attempt's cancellation
// token, the time taken, and the outcome. A full disk clears the progress screen's
// completing flag before the move-install screen shows; the context "Failed to install
// {installer!}" is the installer's error-screen style.
//
// InstallAndLaunchClient's steps, each on the fields of the plan it needs:
//   1. the folders' permissions (InstallPermissions::PrepareFolderSet: the folders of the
//      request's folder set, the install location, the recorded product folders and the
//      client's folder, each changed only where this run makes it or a record of this
//      account names it as an install), through the agent for what this process may not
//      do; the chosen install root is first recorded in this account's key store, where
//      the agent derives its roots (InstallPermissions::RecordInstallRoot);
//   2. the client through the patcher (InstallClient, the client's patch run itself),
//      whose progress feeds the progress screen, and, in a window nobody sees
//      (FlowServices::unattended), lines now and then on the standard error
//      (launcher/ProgressLine.h); once it succeeded, the client's folder and its metadata
//      folder are recorded in this account's own key store, which proves them to this
//      account whatever the group does with them (InstallPermissions::RecordInstallFolder);
//   3. the bar runs to its end: with a test interface the event "InstallComplete" is
//      sent instead, and a window nobody sees does not wait; otherwise the wait ends when
//      the bar is full, the window quits, or after 2 s;
//   4. the product settings file is written; a failure, also one of ids that name no
//      file, is logged and dropped;
//   5. the installed client is started with the launch arguments (BuildLaunchArguments)
//      and the claim of the release just installed (InstalledReleaseArgument,
//      launcher/LauncherContext.h, so that its check need not ask the service again) in
//      its folder, from its executable held through the folder the install held
//      (StartInstalledClient), never by its path. When an agent runs, it first starts a
//      bootstrapped agent for the new client: the client is then given --agent-pid and
//      --agent-port on its command line and the new agent's one-time token and
//      certificate fingerprint on its standard input (agent/LinkSecrets.h), never on the
//      command line. Root starts no client that accounts other than root may change (one
//      in a folder its group shares, base/platform/Elevation.h): it logs where the client
//      is, why it is not started, and the command with which one of those accounts starts
//      it (quoted for a shell, and with the --client-config-url this install was given),
//      repeats that line as the run's last (launcher/FailureLine.h), and goes on;
//   6. the "Vell Client" shortcut.
//
// ComputeInstallSize downloads the manifest alone through PatchEngine::OneOffFetcher.

#include "launcher/ClientInstall.h"

#include <openssl/evp.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/AgentController.h"
#include "agent/LinkSecrets.h"
#include "base/OpenSslUtilities.h"
#include "base/Paths.h"
#include "products/Shortcuts.h"
#include "base/DirectoryRemoval.h"
#include "base/StringPrintf.h"
#include "base/StringUtils.h"
#include "base/platform/Clock.h"
#include "base/platform/Elevation.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileHolders.h"
#include "base/platform/FileImage.h"
#include "base/platform/Folder.h"
#include "base/platform/PathBuffer.h"
#include "base/platform/FolderPermissions.h"
#include "base/platform/Process.h"
#include "launcher/FailureLine.h"
#include "launcher/InstallMetadata.h"
#include "launcher/ProgressLine.h"
#include "launcher/ReleaseSigningKey.h"
#include "launcher/SelfUpdate.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "patching/engine/OneOffFetch.h"
#include "patching/engine/PatchEngine.h"
#include "patching/formats/InstallFolderRecord.h"
#include "patching/progress/PatchErrors.h"
#include "products/InstallPermissions.h"
#include "products/InstallPlaces.h"
#include "products/ProductSettings.h"
#include "telemetry/Telemetry.h"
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

int64_t ElapsedMilliseconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Step 1: the chosen root is recorded in this account's key store, where the agent and
// the uninstaller find it, then every folder the install writes is prepared. Failures
// are logged only.
void PrepareInstallFolders(const ClientInstallPlan& plan, const Arguments& arguments,
                           const std::shared_ptr<AgentController>& agentController) {
  MaybeType<Failure, void> recorded = InstallPermissions::RecordInstallRoot(plan.permissionFolders.installRoot);
  if (recorded.Failed()) StructuredLogging::Log(Log::WARN, recorded.TakeFailure());
  MaybeType<Failure, void> prepared =
      InstallPermissions::PrepareFolderSet(plan.permissionFolders, plan.includeShortcutFolders, plan.chosenLocation,
                                           arguments,
                                           InstallRecords(plan.permissionFolders.dataRoot, ReadInstallFolderRecord),
                                           AgentElevatedPreparer(agentController));
  if (prepared.Failed()) {
    StructuredLogging::Log(Log::WARN,
                           prepared.TakeFailure().AddContext("Install: failed to prepare folder permissions, continuing"));
  }
}

// A folder a failed install removes, when this install made it: the folder that holds it,
// held, and which folder was made; only while that one is still at its name.
struct MadeFolder {
  std::string path;
  const Platform::HeldFolder* parent = nullptr;
  std::optional<Platform::FileIdentity> made;
};

// Removes the folders a failed install made, each reached from the folder held that holds
// it without following a link, and only while the folder at its name is still the one
// made: the removal checks that on the folder it opens there, before it lists anything.
void RemoveFoldersMade(const std::vector<MadeFolder>& folders) {
  std::vector<RemovalRoot> roots;
  for (const MadeFolder& folder : folders) {
    if (folder.made) roots.push_back(RemovalRoot{folder.path, folder.parent, false, folder.made});
  }
  if (roots.empty()) return;
  MaybeType<Failure, void> removed = RemoveDirectoryTreesBeneath(roots);
  if (removed.Failed()) {
    StructuredLogging::Log(Log::ERROR, removed.TakeFailure().AddContext("Failed cleaning up new Vell Client data"));
  }
}

// Whether the open folder holds nothing and is this account's own.
bool EmptyAndOwn(int folder) {
  Platform::FileAttributes attributes;
  if (Platform::GetAttributesOfOpen(folder, attributes) != 0 || attributes.owner != Platform::GetEffectiveUserId()) {
    return false;
  }
  Platform::FileIdentity listed;
  const Platform::OpenedFolder listing = Platform::OpenFolderToListIn(folder, ".", listed);
  std::vector<Platform::FolderItem> items;
  return listing.error == 0 && Platform::ListKinds(listing.folder.Get(), items) == 0 && items.empty();
}

// Whether the install may write into `client`, a folder that stood at the client's name
// before this run: a client the installs registry named only as the install its record
// names, whatever stands at its name by now; any other only where the user chose its
// place, a patch database of this account records it, or it holds nothing of anyone's.
MaybeType<Failure, void> WritableAsClient(const Platform::HeldFolder& client, const InstallMetadataPaths& metadata,
                                          const ClientFolderTrust& trust) {
  const int folder = client.folder.Get();
  if (trust.recorded) {
    Platform::FileIdentity held;
    if (Platform::GetIdentityOfOpen(folder, held) == 0 &&
        held.MatchRecord(*trust.recorded) == Platform::FileIdentity::Match::kThisFile) {
      return Ok();
    }
    return Failure("The folder {path} is not the Vell Client install this account recorded, so nothing is written there",
                   client.path);
  }
  if (trust.chosenByUser || EmptyAndOwn(folder) ||
      InstallRecords(Paths::GetParentPath(metadata.folder), ReadInstallFolderRecord).NamesInstall(client.path, folder)) {
    return Ok();
  }
  return Failure(
      "The folder {path} stood at the Vell Client's name before this install and no record of this account names it "
      "as that client's install, so nothing is written there. To install the client there, choose the folder that "
      "holds it as the install folder in the installer's advanced options; where none are shown (with "
      "--skip-to-install), move that folder out of the way, or remove it, and install again.",
      client.path);
}

// Records the client's folder and its metadata folder, as installed, in this account's own
// key store, where they stay its install's whatever becomes of the group's write on them;
// a failure is logged. Where the file system does not tell a folder from one made later at
// its number, no record could name it, and none is made.
void RecordInstalledFolders(const Platform::HeldFolder& client, const Platform::HeldFolder& metadata) {
  for (const Platform::HeldFolder* folder : {&client, &metadata}) {
    Platform::FileIdentity identity;
    const bool known = Platform::GetIdentityOfOpen(folder->folder.Get(), identity) == 0;
    if (known && !identity.TellsFromLaterFiles()) continue;
    MaybeType<Failure, void> recorded =
        known ? InstallPermissions::RecordInstallFolder(folder->path, identity)
              : MaybeType<Failure, void>(Failure("The folder {path} cannot be looked at", folder->path));
    if (recorded.Failed()) {
      StructuredLogging::Log(Log::WARN, recorded.TakeFailure().AddContext("Not recording the install folder"));
    }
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

// The "Vell Client" shortcut of a client-only install; a failure is logged.
void CreateClientShortcut(const ClientInstallRequest& request, const ClientInstallPlan& plan) {
  if (request.options.productInstall) return;
  MaybeType<Failure, std::string> shortcut =
      Shortcuts::Create(kClientShortcutName, kClientExecutable, plan.clientFolder, "", "");
  if (shortcut.Failed()) {
    StructuredLogging::Log(Log::ERROR, shortcut.TakeFailure().AddContext("Failed to create Vell Client shortcut"));
  }
}

// Why root may not start the client in the held folder `client`: what of it accounts other
// than root may change (ChangeableByOthers, base/platform/Elevation.h), which in a folder
// its group shares is the group's to change; empty when nothing is, and in a process that
// does not run as root.
std::string ClientOthersMayChange(const Platform::HeldFolder& client) {
  if (!Permissions::IsElevated()) return std::string();
  const Platform::OpenedFile opened = Platform::OpenForReadingIn(client.folder.Get(), kClientExecutable);
  if (opened.error != 0) return Paths::Join(client.path, kClientExecutable) + " cannot be opened";
  return ChangeableByOthers(opened.file.Get(), ElevatingUser());
}

// The command, as a shell reads it, that starts the installed client `executable` for what
// the install asked of it: the product to install, when there is one, and the
// configuration service that this install was given in `arguments`, which the client's
// settings need not name.
std::string ClientCommand(const std::string& executable, const std::optional<ProductInstall>& product,
                          const Arguments& arguments) {
  std::vector<std::string> words = {executable};
  if (product) {
    words.push_back(std::string(Option::kLaunchProduct) + "=" + product->product);
    words.push_back(std::string(Option::kLaunchPatchline) + "=" + product->patchline);
    words.push_back(Option::kInstallFlow);
  }
  if (const std::optional<std::string> url = OptionValue(Option::kClientConfigUrl, arguments)) {
    words.push_back(std::string(Option::kClientConfigUrl) + "=" + *url);
  }
  std::string command;
  for (const std::string& word : words) command += (command.empty() ? "" : " ") + Text::ShellWord(word);
  return command;
}

}  // namespace

Arguments BuildLaunchArguments(const Arguments& arguments, const std::optional<ProductInstall>& product,
                               const std::string& locale, const std::string& sessionId) {
  Arguments launch = arguments;
  RemoveArgumentsContaining(launch, "--launcher-");
  if (product) {
    for (const char* replaced :
         {Option::kLaunchProduct, Option::kLaunchPatchline, Option::kProductInstallRoot, Option::kProductInstallPath}) {
      RemoveArgumentsContaining(launch, std::string(replaced) + "=");
    }
    launch.push_back(std::string(Option::kLaunchProduct) + "=" + product->product);
    launch.push_back(std::string(Option::kLaunchPatchline) + "=" + product->patchline);
    launch.push_back(Option::kForceAutoPatch);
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

ClientInstallPlan PlanClientInstall(const ClientInstallRequest& request) {
  const Paths::Folders& folders = request.installFolders;
  const SelfUpdateConfig& config = request.clientConfig;
  ClientInstallPlan plan;
  plan.permissionFolders = InstallPermissions::ResolvePermissionFolderSet(folders);
  plan.includeShortcutFolders = request.flags.elevate;
  plan.chosenLocation = request.options.installLocation;
  plan.clientTrust.chosenByUser = request.options.locationChosen || request.options.chosenFolder.has_value();
  if (request.existingClientFolder) {
    plan.clientFolder = *request.existingClientFolder;
    plan.clientTrust.recorded = request.existingClientIdentity;
  } else {
    const std::string folderName = config.patchlineVisibleName.empty()
                                       ? config.appName
                                       : StringPrintf("%1 (%2)", config.appName, config.patchlineVisibleName);
    plan.clientFolder = Paths::Join(folders.installRoot, folderName);
  }
  plan.permissionFolders.installFolder = plan.clientFolder;
  plan.metadata = GetInstallMetadataPaths(folders.dataRoot, plan.clientFolder);
  plan.updateRoot = folders.updateRoot;
  if (request.options.productInstall) {
    plan.productSettings = ProductSettingsFileOf(folders.dataRoot, *request.options.productInstall);
    plan.productRecord =
        MakeProductSettingsRecord(request.options.installLocation, request.options.productFolder,
                                  request.options.createShortcut, request.options.createUninstallKey);
  }
  plan.executablePath = Paths::Join(plan.clientFolder, kClientExecutable);
  return plan;
}

MaybeType<Failure, void> InstallAndLaunchClient(const LauncherContext& context, const FlowServices& services,
                                                const ClientInstallRequest& request,
                                                const std::shared_ptr<CancellationToken>& token) {
  const ClientInstallPlan plan = PlanClientInstall(request);
  // The client runs from its folder only where that folder's path is a path part of
  // kLongestPathPart bytes at most (its trailing '/' counted, PathBuffer.h): a longer one
  // is refused before anything is made, not installed for a client that cannot start.
  if (const size_t length = Paths::Normalize(plan.clientFolder).size() + 1; length > Platform::kLongestPathPart) {
    return Failure("The path of the client's folder {folder} is too long: {length} bytes, where the client runs "
                   "from a folder of at most {most}: choose an install folder with a shorter path",
                   Text::Printable(plan.clientFolder), static_cast<uint64_t>(length),
                   static_cast<uint64_t>(Platform::kLongestPathPart));
  }
  LauncherScreens* screens = LauncherScreens::Get();
  auto listener = std::make_shared<PatchProgressListener>(screens != nullptr ? screens->progress.get() : nullptr);
  // Where nobody watches the window, the standard error shows the progress.
  auto lines = std::make_shared<Launcher::ProgressLines>();
  if (services.unattended) lines->Enable(Localization::GetText("progress.installing"));

  PrepareInstallFolders(plan, context.primary, services.agentController);

  std::shared_ptr<const Platform::HeldFolder> clientFolder;
  MaybeType<Failure, std::string> installed = InstallClient(
      plan.clientFolder, plan.metadata, plan.updateRoot, request.clientConfig, token.get(), context.clientVersion,
      [listener, lines](const PatchProgress::ProgressState& state) {
        listener->ReportPatchProgressToScreen(state);
        lines->Report(state);
      },
      context.telemetry, plan.clientTrust, &clientFolder);
  listener->Stop();
  if (screens != nullptr && screens->progress) screens->progress->SetCompleting(true);
  if (installed.Failed()) {
    return installed.TakeFailure().AddContext("Failed to install Vell Client {#event_subtype!}",
                                              std::string(token->IsCancelled() ? "install_cancelled" : "install_failed"));
  }

  NativeScreenManager* manager = NativeScreenManager::Get();
  if (manager != nullptr && manager->GetEventSink() != nullptr) {
    manager->GetEventSink()->SendTestEvent({"InstallComplete", ""});
  } else if (!services.unattended) {
    WaitForProgressBar(*listener);
  }

  if (plan.productSettings) {
    const MaybeType<Failure, ProductSettingsFile>& file = *plan.productSettings;
    MaybeType<Failure, void> written =
        file.Succeeded()
            ? WriteProductSettings(*file, plan.productRecord, context.Settings(), Localization::GetCurrentLocale())
            : MaybeType<Failure, void>(file.GetFailure());
    if (written.Failed()) StructuredLogging::Log(Log::WARN, written.TakeFailure());
  }

  Arguments launch = BuildLaunchArguments(context.primary, request.options.productInstall,
                                          Localization::GetCurrentLocale(),
                                          context.telemetry != nullptr ? context.telemetry->GetSessionId() : "");
  // The client need not ask the service again for the release just installed.
  launch.push_back(InstalledReleaseArgument(installed.GetValue(), Clock::QueryCounter() / 1000));

  // Root starts no program that other accounts may change: a client in a folder its group
  // shares is theirs to start. The command they start it with is the run's last line too,
  // where its reader looks.
  if (const std::string why = ClientOthersMayChange(*clientFolder); !why.empty()) {
    const std::string said = StringPrintf(
        "Vell Client is installed in '%s'. It is not started as root, since accounts other than root may change it "
        "(%s): one of them starts it, with %s",
        plan.clientFolder, why, ClientCommand(plan.executablePath, request.options.productInstall, context.primary));
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "%s", said.c_str());
    WriteClosingLine(said);
    CreateClientShortcut(request, plan);
    return Ok();
  }

  // The token goes on the pipe; the command line, which every user may read, carries
  // only where the agent is.
  std::string secrets;
  if (std::optional<ConnectionInfo> agent = BootstrapAgent(services.agentController.get(), plan.executablePath)) {
    launch.push_back(std::string(Option::kAgentPid) + "=" + std::to_string(agent->pid));
    launch.push_back(std::string(Option::kAgentPort) + "=" + std::to_string(agent->port));
    secrets = FormatLinkSecrets({agent->token, agent->fingerprint});
  }
  auto started = StartInstalledClient(*clientFolder, launch, secrets);
  if (started.Failed()) {
    return started.TakeFailure().AddContext(
        "Failed to launch the install at path '%s', with working dir '%s'{#event_subtype!}", plan.executablePath,
        plan.clientFolder, std::string("launch_failed"));
  }

  CreateClientShortcut(request, plan);
  return Ok();  // the started client is not waited for
}

MaybeType<Failure, std::unique_ptr<ProcessHandle>> StartInstalledClient(const Platform::HeldFolder& client,
                                                                         const Arguments& arguments,
                                                                         const std::string& input) {
  const std::string path = Paths::Join(client.path, kClientExecutable);
  Platform::FileImage::Error error;
  const std::unique_ptr<Platform::FileImage> image =
      Platform::FileImage::HoldOwnIn(client.folder.Get(), kClientExecutable, error);
  if (image == nullptr) {
    return Failure::FromWin32Error(error.code, "The client {path} is not the file the install wrote", path);
  }
  return input.empty() ? ProcessSpawnImageIn(*image, path.c_str(), client.folder.Get(), arguments)
                       : ProcessSpawnImageWithInputIn(*image, path.c_str(), client.folder.Get(), arguments, input);
}

std::string MoveInstallFolderOf(const ClientInstallRequest& request) {
  // A client folder the installs registry named comes with the identity recorded for it;
  // one without is the folder a self-update ran out of space in.
  if (request.existingClientFolder && !request.existingClientIdentity) return *request.existingClientFolder;
  return request.installFolders.installRoot;
}

FlowOutcome RunClientInstall(const LauncherContext& context, const FlowServices& services,
                             const ClientInstallRequest& request) {
  SendInstallFlowStage(context.telemetry, Stage::clientInstalling);
  const auto start = std::chrono::steady_clock::now();
  auto token = std::make_shared<CancellationToken>();
  LauncherScreens* screens = LauncherScreens::Get();
  NativeScreenManager* manager = NativeScreenManager::Get();
  if (screens != nullptr && screens->progress) {
    ProgressScreen::Settings progress;
    progress.mode = request.flags.upgrade ? ProgressScreen::kUpgradeInstall : ProgressScreen::kInstall;
    progress.titleKey = "progress.installing";
    progress.cancelToken = token;
    screens->progress->Configure(progress);
    if (manager != nullptr) manager->SetNextScreen(screens->progress.get());
  }

  MaybeType<Failure, void> result = InstallAndLaunchClient(context, services, request, token);
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

  if (result.Succeeded()) {
    SendInstallFlowStage(context.telemetry, Stage::clientInstallSucceeded);
    StructuredLogging::Log(Log::OKAY,
                           "Install of Vell Client succeeded. Took {#duration:.3f} milliseconds "
                           "{#event_type!}{#event_subtype!}",
                           static_cast<double>(elapsed), std::string("installer"), std::string("install_complete"));
    return LauncherResult(kLauncherResultExit);
  }
  Failure failure = result.TakeFailure();
  if (!token->IsCancelled() && PatchErrors::IsNoDiskSpace(failure)) {
    SendInstallFlowStage(context.telemetry, Stage::clientInstallFailedDiskFull);
    StructuredLogging::Log(Log::ERROR, failure);
    if (screens != nullptr) {
      if (screens->progress) screens->progress->SetCompleting(false);
      if (screens->moveInstall) {
        // The screen names the folder this attempt ran out of space in, whatever the
        // screens showed before, and what it met there.
        screens->moveInstall->SetPathText(MoveInstallFolderOf(request));
        screens->moveInstall->SetFailureMet(failure);
        screens->moveInstall->SetRedraw();
        if (manager != nullptr) manager->SetNextScreen(screens->moveInstall.get());
      }
    }
    return std::nullopt;
  }
  SendInstallFlowStage(context.telemetry, token->IsCancelled() ? Stage::clientInstallCancelled : Stage::clientInstallFailed);
  failure.SetStringField("event_type_str", std::string("installer"));
  StructuredLogging::Log(Log::ERROR, failure);
  failure.AddContext("Failed to install {installer!}", true);
  return LauncherResult(std::move(failure));
}

MaybeType<Failure, std::string> InstallClient(const std::string& clientFolder, const InstallMetadataPaths& metadata,
                                       const std::string& updateRoot, const SelfUpdateConfig& config,
                                       const CancellationToken* token, const std::string& clientVersion,
                                       SelfUpdateProgress listener, Telemetry* telemetry,
                                       const ClientFolderTrust& trust,
                                       std::shared_ptr<const Platform::HeldFolder>* clientHeld) {
  auto release = ValidateUrl(config);
  if (release.Failed()) return release.TakeFailure();

  const auto start = std::chrono::steady_clock::now();
  // The folder reached is the one the run works in, held: never reached by its name
  // again. In a folder that stood there already the install adds and replaces the
  // release's files and removes nothing else, as the patch run does in a folder that is
  // not the one it made (InstallFolderClaim.h); so it is written to only where something
  // vouches for it (WritableAsClient).
  MaybeType<Failure, ReadiedInstallFolder> client = ReadyInstallFolder(clientFolder);
  if (client.Failed()) {
    return WithPatchErrorCode(client.TakeFailure()).AddContext("Failed to install a new Vell Client");
  }
  if (!client->made) {
    MaybeType<Failure, void> writable = WritableAsClient(*client->folder, metadata, trust);
    if (writable.Failed()) return writable.TakeFailure();
  }
  auto metadataFolder = InstallMetadataFolder::Reach(metadata);
  if (metadataFolder.Failed()) {
    return WithPatchErrorCode(metadataFolder.TakeFailure()).AddContext("Failed to install a new Vell Client");
  }
  auto phase = std::make_shared<PatchProgress::ProgressKind>(PatchProgress::ProgressKind::None);
  const SelfUpdateProgress recording = [phase, listener](const PatchProgress::ProgressState& state) {
    *phase = state.kind;
    listener(state);
  };
  const HttpClient::Options httpOptions = BuildLauncherHttpOptions(clientVersion);
  auto installed = PerformSelfUpdate(client->folder, release.GetValue(), httpOptions.extraCaCertificates, config,
                                     metadataFolder.GetValue(), updateRoot, {}, token, recording, true, {}, {}, false,
                                     nullptr, client->made.has_value());

  Telemetry::PatchingStats stats;
  stats.manifestUrl = config.manifestUrl;
  stats.duration = ElapsedMilliseconds(start);
  stats.installId = "anvelo";
  stats.category = installed.Succeeded() ? "patch_update_completed" : "patch_update_failed";
  std::string errorCode;
  std::string phaseName;
  if (installed.Failed()) {
    const int32_t code = installed.GetFailure().GetCode();
    errorCode = PatchErrors::ToString(code);
    const NativeScreenManager* manager = NativeScreenManager::Get();
    const std::optional<std::string> quitReason = manager != nullptr ? manager->GetQuitReason() : std::nullopt;
    if (code == PatchErrors::Cancelled && quitReason) errorCode = "UserCancelled:" + *quitReason;
    switch (*phase) {
      case PatchProgress::ProgressKind::FileDownload: phaseName = "manifest"; break;
      case PatchProgress::ProgressKind::Update: phaseName = "update"; break;
      case PatchProgress::ProgressKind::Rechunk: phaseName = "repair"; break;
      default: phaseName = "none"; break;
    }
    stats.phase = phaseName;
    stats.errorCode = errorCode;
  }
  if (telemetry != nullptr) telemetry->SendPatchingStatsEvent(stats);
  if (installed.Succeeded()) {
    RecordInstalledFolders(*client->folder, metadataFolder.GetValue()->Held());
    if (clientHeld != nullptr) *clientHeld = client->folder;
    return release.TakeValue();
  }

  if (client->made) {
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "Failed to install a new Vell Client, so going to clean up those files");
    const InstallMetadataFolder& made = *metadataFolder.GetValue();
    RemoveFoldersMade({MadeFolder{client->folder->path, &client->parent, client->made},
                       MadeFolder{made.Shown().folder, &made.DataRoot(), made.Made()}});
  }
  return installed.TakeFailure().AddContext("Update failed after {#duration_ms} milliseconds {#phase!}{#error_name!}{#error_code!}",
                                            stats.duration, phaseName, "install_failed", errorCode);
}

MaybeType<Failure, uint64_t> ComputeInstallSize(const std::string& manifestUrl, const std::string& httpCookie,
                                                const HttpClient::Options& httpOptions,
                                                std::shared_ptr<const std::string>* signedManifest,
                                                std::optional<PatchDownloader::ServerRangeSupport>* signedManifestRanges) {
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
  if (signedManifestRanges != nullptr) *signedManifestRanges = manifest->rangeSupport;
  return size;
}

}  // namespace Vell
