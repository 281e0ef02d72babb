#include "launcher/StartUp.h"

#include <cstdlib>
#include <memory>
#include <optional>

#include "launcher/BuildStamp.h"
#include "base/DirectoryRemoval.h"
#include "base/Guid.h"
#include "base/FolderInTheWay.h"
#include "base/Paths.h"
#include "base/StringPrintf.h"
#include "base/platform/Clock.h"
#include "base/platform/CurlImports.h"
#include "base/platform/FileImage.h"
#include "base/platform/Net.h"
#include "base/platform/Process.h"
#include "base/platform/ProgramFolders.h"
#include "http/HttpClient.h"
#include "launcher/ClientConfig.h"
#include "launcher/ComponentHandOver.h"
#include "launcher/FailureLine.h"
#include "launcher/LauncherContext.h"
#include "launcher/LauncherFolders.h"
#include "launcher/LauncherRun.h"
#include "launcher/LauncherThreads.h"
#include "launcher/SelfUpdate.h"
#include "logging/FileLogger.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "products/MachineSettings.h"
#include "products/ProgramNames.h"
#include "telemetry/StructuredLogTarget.h"
#include "telemetry/Telemetry.h"
#include "telemetry/TelemetryLogTarget.h"
#include "ui/NativeResourceManager.h"

namespace Vell {

namespace {

// The log file of the running start-up, for EndProcessAtOnce.
Log::FileLogger* gLogFile = nullptr;

// `redacted`: arguments whose sensitive values are already hidden.
void LogArguments(const char* title, const Arguments& redacted) {
  std::string lines;
  for (const std::string& argument : redacted) lines += "    " + argument + "\n";
  if (!lines.empty()) Log::Write(Log::ALWAYS, Log::Channel::DBG, "%s\n%s", title, lines.c_str());
}

std::string ClientVersion(const BindingProperty& settings) {
  const std::string& version = settings.Find("app").Find("version").GetText();
  if (version.empty()) {
    Log::Write(Log::WARN, Log::Channel::DBG, "No version found in system.yaml, computing it. Patch version may be inaccurate");
    return StringPrintf("%d.%d.%d.%d", 1, 7, 0, GetBuildNumber());
  }
  return version + StringPrintf(".%d", GetBuildNumber());
}

std::string ExecutableFolder() {
  std::string folder;
  Paths::GetExecutableFolder(folder);
  return Paths::Normalize(folder);
}

// Starts the launcher again after a self-update (or when the component asks for it); the
// failure when it could not be started.
MaybeType<Failure, void> Restart(const LauncherContext& context) {
  const int64_t now = Clock::QueryCounter();
  context.telemetry->SendTimeSampleEvent({"self_update_applied", (now - context.startTime) / 1000});
  const Arguments arguments =
      RestartArguments(context.primary, context.passThrough, context.sessionId, now / 1000, GetInstalledRelease());
  auto started = StartLauncherAgain(context, arguments);
  if (started.Failed()) {
    return started.TakeFailure().AddContext("Failed restarting Vell Client {#error_name!}",
                                            "launcher_self_update_restart");
  }
  return Ok();
}

// The embedded settings, or the failure (logged) when they cannot be loaded.
MaybeType<Failure, BindingProperty> LoadEmbeddedSettings(NativeResourceManager& resourceManager) {
  BindingResult loaded = resourceManager.LoadSystemSettings();
  if (!loaded.Succeeded()) {
    const std::string message =
        StringPrintf("Loading embedded system.yaml failed with message: \"%s\". (Also, failed to load embedded "
                     "system.yaml with message: \"%s\")",
                     std::string(), loaded.GetError());
    StructuredLogging::Write(Log::ERROR, {}, message);
    Failure failure;
    failure.SetMessage(message);
    return failure;
  }
  StructuredLogging::Write(Log::OKAY, {}, "Loaded system.yaml from embedded resource in executable.");
  return BindingProperty(std::move(loaded));
}

// The run's folders from the folder options; the installer's are named after its executable.
MaybeType<Failure, Paths::Folders> ConfigureRunFolders(const FolderOptions& folderOptions, bool installer,
                                                       const BindingProperty& settings) {
  std::optional<std::string> folderNameOverride;
  if (installer) {
    std::string executable;
    Paths::GetExecutablePath(executable);
    folderNameOverride = Paths::GetStem(executable);
  }
  std::optional<std::string> userDataSuffix;
  if (settings.Find("user_data_dir_suffix").GetBool(false)) {
    userDataSuffix = settings.Find("partner_product").Find("visible_name").GetText();
  }
  return ConfigureFolders(folderOptions, std::nullopt, folderNameOverride, userDataSuffix);
}

// The log file in <logRoot>/Launcher (or Agent, for --agent), with the log's level and
// muted channel; the failure when its folder cannot be made. A stray name where the
// folder belongs (a link, a file, a pipe) is moved aside and the folder made in its
// place (Log::MakeLogFolder); one that cannot be moved costs the run its log file, which
// the standard error says once, never the run.
MaybeType<Failure, std::unique_ptr<Log::FileLogger>> OpenLogFile(const Paths::Folders& folders, bool agent) {
  const char* logName = agent ? "Agent" : "Launcher";
  const std::string logFolder = Paths::Join(folders.logRoot, logName);
  Log::LogFolderMade made = Log::MakeLogFolder(logFolder);
  if (made.failure.HasMessage() && !made.strayStays) {
    return made.failure.AddContext("Failed to create {path}", logFolder);
  }
  std::unique_ptr<Log::FileLogger> logFile = Log::FileLogger::CreateWithLogSuffix(logFolder + "/", logName, 10, 1);
  Log::SetMutedChannels(Log::Channel::XTR);
  Log::SetLevel(Log::OKAY);
  if (!made.movedAside.empty()) {
    Log::Write(Log::WARN, Log::Channel::DBG, "Moved %s, which is no folder, out of the log folder's way to %s",
               logFolder.c_str(), made.movedAside.c_str());
  }
  if (!logFile->GetTarget().IsOpen()) {
    const std::string why = made.failure.HasMessage() ? made.failure.GetMessage()
                                                      : "no new file can be made in " + logFolder;
    Log::Write(Log::WARN, Log::Channel::DBG, "This run writes no log file: %s", why.c_str());
  }
  return logFile;
}

// The run's telemetry: the telemetry object, its HTTP client (made only when there is a
// collector to send to: making one loads libcurl, base/platform/CurlImports.h, which a
// launcher that only hands over does not need) and the log targets that send to it. The
// collector options override the settings' collectors; --upgrade-flow marks the run.
class RunTelemetry {
 public:
  RunTelemetry(const BindingProperty& settings, const StartUpOptions& options, const std::string& clientVersion,
               const std::string& sessionId, const Paths::Folders& folders) {
    const std::string& region = settings.Find("default_region").GetText();
    const BindingProperty& telemetrySettings =
        settings.Find("region_data").Find(region).Find("servers").Find("telemetry");
    const std::string scope = telemetrySettings.Find("scope").GetText();
    const std::string logCollectorUrl =
        options.logCollectorUrl.value_or(telemetrySettings.Find("log_collector_url").GetText());
    const std::string analyticsCollectorUrl =
        options.analyticsCollectorUrl.value_or(telemetrySettings.Find("analytics_collector_url").GetText());

    HttpClient::Options clientOptions = BuildLauncherHttpOptions(clientVersion);
    clientOptions.productName = scope;
    if (!logCollectorUrl.empty() || !analyticsCollectorUrl.empty()) {
      httpClient_ = std::make_shared<HttpClient>(clientOptions);
    }
    const MachineSettings machineSettings;
    telemetry_ = std::make_unique<Telemetry>(scope, clientVersion, machineSettings.GetMachineId(),
                                             analyticsCollectorUrl, httpClient_, LoadLocalSettings(settings, folders));
    telemetry_->SetSessionId(sessionId);
    telemetry_->SetIsUpgrade(options.upgradeFlow);

    LogTargetSettings targetSettings;
    targetSettings.level = Log::GetLevel();
    targetSettings.pattern = "#D| #L| #G| #M";
    telemetryLogTarget_ = std::make_unique<TelemetryLogTarget>(telemetry_.get());
    telemetryLogTarget_->Configure(targetSettings);
    StructuredLogTarget::Options remoteOptions;
    remoteOptions.scope = scope;
    remoteOptions.collectorUrl = logCollectorUrl;
    remoteOptions.hostname = "127.0.0.1";
    remoteOptions.senderOptions.sendInterval = 0;
    remoteOptions.senderOptions.flushTimeout = 100'000'000;
    remoteLogTarget_ = std::make_unique<StructuredLogTarget>(remoteOptions, httpClient_);
    remoteLogTarget_->Configure(targetSettings);
  }
  RunTelemetry(const RunTelemetry&) = delete;
  RunTelemetry& operator=(const RunTelemetry&) = delete;

  Telemetry* Get() const { return telemetry_.get(); }

  // Sends what the remote log target holds, then lets everything go, in the reverse order.
  void Stop() {
    remoteLogTarget_->Stop();
    remoteLogTarget_.reset();
    telemetryLogTarget_.reset();
    telemetry_.reset();
    httpClient_.reset();
  }

 private:
  std::shared_ptr<HttpClient> httpClient_;
  std::unique_ptr<Telemetry> telemetry_;
  std::unique_ptr<TelemetryLogTarget> telemetryLogTarget_;
  std::unique_ptr<StructuredLogTarget> remoteLogTarget_;
};

// --remove-user-data-and-exit: the user data folder goes; a failure is logged. Its path is
// taken as the system takes it, each ".." the folder above the one reached (after a link,
// above the one it leads to); it is reached from the folder that holds it, as the system
// gives that folder, and nothing from there down is followed: a link at its name goes
// itself, and a folder mounted there is refused whole.
void RemoveUserData(const Paths::Folders& folders) {
  const NamedPath named = AbsoluteNamedPath(folders.userDataRoot, Paths::GetCurrentDirectory());
  const std::string root = Paths::Normalize(named.path);
  Platform::HeldFolderOrError parent;
  parent.error = named.error;
  parent.held.path = root;
  if (parent.error == 0) parent = Platform::HoldTrustedFolder(Paths::GetParentPath(root));
  auto removed = parent.error != 0
                     ? MaybeType<Failure, void>(Failure::FromWin32Error(parent.error, "Failed to open {path}",
                                                                        parent.held.path))
                     : RemoveDirectoryTreesBeneath({RemovalRoot{root, &parent.held}});
  if (removed.Failed()) {
    StructuredLogging::Log(Log::ERROR, removed.TakeFailure().AddContext("Failed removing user data directory {#error_name!}",
                                                                        "launcher_remove_user_data"));
  }
}

// A run that fails: the failure is logged, and its line is the run's last on the
// standard error (FailureLineHold). `exitCode`, for RunMain to return.
int EndWithFailure(const Failure& failure, int exitCode) {
  StructuredLogging::Log(Log::ERROR, failure);
  WriteFailureLine(failure);
  return exitCode;
}

// The launcher run with this context, and what its result means for the process: its
// exit code, after a restart when the run asked for one.
int RunLauncherRole(const LauncherContext& context) {
  auto result = RunLauncher(context, DefaultLauncherSeams());
  if (result.Failed()) return EndWithFailure(result.GetFailure(), ExitCodeForFailure(result.GetFailure()));
  if (result.GetValue() == kLauncherResultRestart) {
    // The run was for what the restarted launcher does (the hand-over, an install the
    // arguments ask for): one that cannot be started leaves it undone, and the run fails.
    MaybeType<Failure, void> restarted = Restart(context);
    if (restarted.Failed()) return EndWithFailure(restarted.GetFailure(), ExitCodeForFailure(restarted.GetFailure()));
  }
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Success! Exiting");
  return 0;
}

}  // namespace

int ExitCodeForFailure(const Failure& failure) {
  const int32_t code = failure.GetCode();
  return code >= 1 && code <= 255 ? code : kExitSettingsNotLoaded;
}

Arguments RestartArguments(const Arguments& primary, const Arguments& passThrough, const std::string& sessionId,
                           int64_t timestampMicroseconds, const std::optional<std::string>& installedRelease) {
  Arguments arguments = primary;
  // A component that asked for the restart has done the install that --install-flow asks
  // for; after this run's update none has run yet, and the restarted launcher's is to do it.
  if (!installedRelease) std::erase(arguments, std::string(Option::kInstallFlow));
  if (!HasOption(Option::kSessionId, arguments)) arguments.push_back(StringPrintf("%1=%2", Option::kSessionId, sessionId));
  RemoveArgumentsContaining(arguments, Option::kRestartTimestamp);
  arguments.push_back(StringPrintf("%1=%2", Option::kRestartTimestamp, timestampMicroseconds));
  RemoveArgumentsContaining(arguments, Option::kInstalledRelease);
  if (installedRelease) arguments.push_back(InstalledReleaseArgument(*installedRelease, timestampMicroseconds));
  if (!passThrough.empty()) {
    Arguments rest = passThrough;
    RemoveArgumentsContaining(rest, Option::kRestartTimestamp);
    arguments.push_back("--");
    arguments.insert(arguments.end(), rest.begin(), rest.end());
  }
  return arguments;
}

MaybeType<Failure, std::unique_ptr<ProcessHandle>> StartLauncherAgain(const LauncherContext& context,
                                                                       const Arguments& arguments) {
  const std::string workingFolder = Paths::GetCurrentDirectory();
  std::string executable = Paths::Join(context.folders.applicationRoot, kExecutableName);
  MaybeType<Failure, std::shared_ptr<Platform::FileImage>> image = Failure();
  if (GetInstalledRelease() && !context.installer) {
    image = TakeUpdatedExecutable();
  } else {
    Paths::GetExecutablePath(executable);
    Platform::FileImage::Error error;
    std::unique_ptr<Platform::FileImage> running = Platform::FileImage::HoldRunningProgram(error);
    image = running != nullptr ? MaybeType<Failure, std::shared_ptr<Platform::FileImage>>(std::move(running))
                               : Failure::FromWin32Error(error.code, "Cannot hold the program that runs, {path}",
                                                         executable);
  }
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Restarting \"%s\"", executable.c_str());
  if (image.Failed()) return image.TakeFailure();
  return ProcessSpawnImage(*image.GetValue(), executable.c_str(), workingFolder.c_str(), arguments);
}

void EndProcessAtOnce(int exitCode) {
  if (gLogFile != nullptr) gLogFile->GetTarget().Close();
  FailureLineHold::WriteKeptLine();
  std::_Exit(exitCode);
}

int RunMain(const Arguments& commandLine) {
  // Made first, so that it ends last: a failure's line comes after everything the run's
  // end still logs.
  FailureLineHold failureLine;
  const int64_t startTime = Clock::QueryCounter();
  Net::StartUp();
  struct SocketsCleanUp {
    ~SocketsCleanUp() { Net::CleanUp(); }
  } socketsCleanUp;

  // The one reading of the command line: every step below takes its fields from here.
  const StartUpOptions options = ParseStartUpOptions(commandLine);
  const std::string componentPath = Paths::Join(ExecutableFolder(), kComponentName);
  // The one look at the disk that decides the run's role.
  const bool installer = ShouldInstall(componentPath, options);
  const LauncherRole role = DecideLauncherRole(options, installer);
  // A launcher that may hand over checks its component meanwhile (ComponentCheck).
  std::optional<ComponentCheck> componentCheck;
  if (!installer && role != LauncherRole::kAgent && role != LauncherRole::kRemoveUserData) {
    componentCheck.emplace(componentPath);
  }

  // The installer asks the configuration service first of all, while it makes its
  // window: the HTTP library (some thirty libraries) is loaded meanwhile.
  NamedTask<bool> httpLibrary;
  if (role == LauncherRole::kInstall) httpLibrary = NamedTask<bool>("HttpLibrary", [] { return Platform::LoadCurl(); });

  const std::string appRoot = options.folders.appRoot.value_or(ExecutableFolder());
  NativeResourceManager resourceManager(appRoot);
  MaybeType<Failure, BindingProperty> loaded = LoadEmbeddedSettings(resourceManager);
  if (loaded.Failed()) {
    WriteFailureLine(loaded.GetFailure());
    return kExitSettingsNotLoaded;
  }
  const BindingProperty& settings = loaded.GetValue();

  MaybeType<Failure, Paths::Folders> configured = ConfigureRunFolders(options.folders, installer, settings);
  if (configured.Failed()) {
    return EndWithFailure(configured.TakeFailure().AddContext("Failed to configure folders"), kExitFoldersNotConfigured);
  }
  const Paths::Folders folders = configured.TakeValue();

  MaybeType<Failure, std::unique_ptr<Log::FileLogger>> opened = OpenLogFile(folders, options.agent);
  if (opened.Failed()) return EndWithFailure(opened.GetFailure(), kExitLogFolderNotCreated);
  std::unique_ptr<Log::FileLogger> logFile = opened.TakeValue();
  gLogFile = logFile.get();
  struct LogFileRelease {
    ~LogFileRelease() { gLogFile = nullptr; }
  } logFileRelease;
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "App Root: %s", appRoot.c_str());
  LogArguments("Command line arguments:", options.loggedPrimary);
  LogArguments("Command line arguments (Secondary):", options.loggedPassThrough);
  // The agent reads options of its own; any other role names what it does not know, on
  // standard error too, and goes on: the option may be the client's.
  if (role != LauncherRole::kAgent) {
    for (const std::string& name : options.unknownOptions) {
      Log::Write(Log::WARN, Log::Channel::DBG,
                 "Unknown option \"%s\": the launcher does not read it; it only hands it on to the client it starts",
                 name.c_str());
    }
  }

  const std::string sessionId = options.sessionId.value_or(Guid::NewString(Guid::Create()));
  const std::string clientVersion = ClientVersion(settings);
  Log::Write(Log::OKAY, Log::Channel::GEN, "Client version: %s", clientVersion.c_str());
  RunTelemetry telemetry(settings, options, clientVersion, sessionId, folders);

  int exitCode = 0;
  if (role == LauncherRole::kRemoveUserData) {
    gLogFile = nullptr;
    logFile.reset();
    RemoveUserData(folders);
  } else {
    LauncherContext context;
    context.primary = options.primary;
    context.passThrough = options.passThrough;
    context.clientVersion = clientVersion;
    context.settings = &settings;
    context.folders = folders;
    context.sessionId = sessionId;
    context.componentPath = componentPath;
    context.startTime = startTime;
    context.telemetry = telemetry.Get();
    context.componentCheck = componentCheck ? &*componentCheck : nullptr;
    context.installedRelease = options.installedRelease;
    context.role = role;
    context.installer = installer;
    exitCode = RunLauncherRole(context);
  }
  telemetry.Stop();
  return exitCode;
}

}  // namespace Vell
