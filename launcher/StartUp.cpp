#include "launcher/StartUp.h"

#include <cstdlib>
#include <memory>
#include <optional>

#include "base/BuildStamp.h"
#include "base/DirectoryRemoval.h"
#include "base/Guid.h"
#include "base/Paths.h"
#include "base/PosixPatchFileSystem.h"
#include "base/StringPrintf.h"
#include "base/platform/Clock.h"
#include "base/platform/Net.h"
#include "base/platform/Process.h"
#include "base/platform/ProgramFolders.h"
#include "http/HttpClient.h"
#include "launcher/ClientConfig.h"
#include "launcher/ComponentHandOver.h"
#include "launcher/FlowDecision.h"
#include "launcher/LauncherFolders.h"
#include "launcher/LauncherRun.h"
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

void LogArguments(const char* title, const Arguments& arguments) {
  std::string lines;
  for (const std::string& argument : RedactCommandLine(arguments)) lines += "    " + argument + "\n";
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

// Starts the launcher again after a self-update; failures are logged and change nothing.
void Restart(const Paths::Folders& folders, const std::string& componentPath, const Arguments& primary,
             const Arguments& passThrough, const std::string& sessionId, int64_t startTime, Telemetry& telemetry) {
  const std::string workingFolder = Paths::GetCurrentDirectory();
  std::string executable = Paths::Join(folders.applicationRoot, kExecutableName);
  if (ShouldInstall(componentPath, primary)) Paths::GetExecutablePath(executable);
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Restarting \"%s\"", executable.c_str());

  const int64_t now = Clock::QueryCounter();
  telemetry.SendTimeSampleEvent({"self_update_applied", (now - startTime) / 1000});
  const Arguments arguments = RestartArguments(primary, passThrough, sessionId, now / 1000);
  auto started = ProcessSpawn(executable.c_str(), workingFolder.c_str(), arguments, false);
  if (started.Failed()) {
    StructuredLogging::Log(Log::ERROR, started.TakeFailure().AddContext("Failed restarting Vell Client {#error_name!}",
                                                                        "launcher_self_update_restart"));
  }
}

}  // namespace

int ExitCodeForFailure(const Failure& failure) {
  const int32_t code = failure.GetCode();
  return code >= 1 && code <= 255 ? code : kExitSettingsNotLoaded;
}

Arguments RestartArguments(const Arguments& primary, const Arguments& passThrough, const std::string& sessionId,
                           int64_t timestampMicroseconds) {
  Arguments arguments = primary;
  std::erase(arguments, std::string(Option::kInstallFlow));
  if (!HasOption(Option::kSessionId, arguments)) arguments.push_back(StringPrintf("%1=%2", Option::kSessionId, sessionId));
  RemoveArgumentsContaining(arguments, Option::kRestartTimestamp);
  arguments.push_back(StringPrintf("%1=%2", Option::kRestartTimestamp, timestampMicroseconds));
  if (!passThrough.empty()) {
    Arguments rest = passThrough;
    RemoveArgumentsContaining(rest, Option::kRestartTimestamp);
    arguments.push_back("--");
    arguments.insert(arguments.end(), rest.begin(), rest.end());
  }
  return arguments;
}

void EndProcessAtOnce(int exitCode) {
  if (gLogFile != nullptr) gLogFile->GetTarget().Close();
  std::_Exit(exitCode);
}

int RunMain(const Arguments& commandLine) {
  const int64_t startTime = Clock::QueryCounter();
  Net::StartUp();
  struct SocketsCleanUp {
    ~SocketsCleanUp() { Net::CleanUp(); }
  } socketsCleanUp;

  const SplitArguments split = SplitAtPassThrough(commandLine);
  const Arguments& primary = split.primary;
  const std::string componentPath = Paths::Join(ExecutableFolder(), kComponentName);

  FolderOptions folderOptions;
  folderOptions.appRoot = OptionValue(Option::kAppRoot, primary);
  folderOptions.dataRoot = OptionValue(Option::kDataRoot, primary);
  folderOptions.updateRoot = OptionValue(Option::kUpdateRoot, primary);
  folderOptions.logRoot = OptionValue(Option::kLogRoot, primary);
  folderOptions.userDataRoot = OptionValue(Option::kUserDataRoot, primary);
  std::optional<std::string> folderNameOverride;
  const bool installing = ShouldInstall(componentPath, primary);
  if (installing) {
    std::string executable;
    Paths::GetExecutablePath(executable);
    folderNameOverride = Paths::GetStem(executable);
  }
  // A launcher that may hand over checks its component meanwhile (ComponentCheck).
  std::optional<ComponentCheck> componentCheck;
  if (!installing && !IsAgentMode(primary) && !HasOption(Option::kRemoveUserDataAndExit, primary)) {
    componentCheck.emplace(componentPath);
  }

  const std::string appRoot = folderOptions.appRoot ? *folderOptions.appRoot : ExecutableFolder();
  NativeResourceManager resourceManager(appRoot);
  BindingResult loaded = resourceManager.LoadSystemSettings();
  if (!loaded.Succeeded()) {
    StructuredLogging::Write(
        Log::ERROR, {},
        StringPrintf("Loading embedded system.yaml failed with message: \"%s\". (Also, failed to load embedded "
                     "system.yaml with message: \"%s\")",
                     std::string(), loaded.GetError()));
    return kExitSettingsNotLoaded;
  }
  const BindingProperty settings(std::move(loaded));
  StructuredLogging::Write(Log::OKAY, {}, "Loaded system.yaml from embedded resource in executable.");

  std::optional<std::string> userDataSuffix;
  if (settings.Find("user_data_dir_suffix").GetBool(false)) {
    userDataSuffix = settings.Find("partner_product").Find("visible_name").GetText();
  }
  auto configured = ConfigureFolders(folderOptions, std::nullopt, folderNameOverride, userDataSuffix);
  if (configured.Failed()) {
    StructuredLogging::Log(Log::ERROR, configured.TakeFailure().AddContext("Failed to configure folders"));
    return kExitFoldersNotConfigured;
  }
  const Paths::Folders folders = configured.TakeValue();

  const char* role = IsAgentMode(primary) ? "Agent" : "Launcher";
  const std::string logFolder = Paths::Join(folders.logRoot, role);
  PosixPatchFileSystem fileSystem;
  auto logFolderMade = fileSystem.CreateDirectories(logFolder);
  if (logFolderMade.Failed()) {
    StructuredLogging::Log(Log::ERROR, logFolderMade.TakeFailure().AddContext("Failed to create {path}", logFolder));
    return kExitLogFolderNotCreated;
  }
  std::unique_ptr<Log::FileLogger> logFile = Log::FileLogger::CreateWithLogSuffix(logFolder + "/", role, 10, 1);
  gLogFile = logFile.get();
  struct LogFileRelease {
    ~LogFileRelease() { gLogFile = nullptr; }
  } logFileRelease;
  Log::SetMutedChannels(Log::Channel::XTR);
  Log::SetLevel(Log::OKAY);

  Log::Write(Log::ALWAYS, Log::Channel::DBG, "App Root: %s", appRoot.c_str());
  LogArguments("Command line arguments:", primary);
  LogArguments("Command line arguments (Secondary):", split.passThrough);

  const std::string sessionId = OptionValue(Option::kSessionId, primary).value_or(Guid::NewString(Guid::Create()));
  const std::string clientVersion = ClientVersion(settings);
  Log::Write(Log::OKAY, Log::Channel::GEN, "Client version: %s", clientVersion.c_str());
  const MachineSettings machineSettings;

  const std::string& region = settings.Find("default_region").GetText();
  const BindingProperty& telemetrySettings =
      settings.Find("region_data").Find(region).Find("servers").Find("telemetry");
  const std::string scope = telemetrySettings.Find("scope").GetText();
  const std::string logCollectorUrl =
      OptionValue(Option::kLogCollectorUrl, primary).value_or(telemetrySettings.Find("log_collector_url").GetText());
  const std::string analyticsCollectorUrl = OptionValue(Option::kAnalyticsCollectorUrl, primary)
                                                .value_or(telemetrySettings.Find("analytics_collector_url").GetText());

  HttpClient::Options clientOptions = BuildLauncherHttpOptions(clientVersion);
  clientOptions.productName = scope;
  // The client serves the telemetry senders. With no collector to send to nothing would
  // use it, and making one loads libcurl (base/platform/CurlImports.h), which a launcher
  // that only hands over does not need.
  std::shared_ptr<HttpClient> httpClient;
  if (!logCollectorUrl.empty() || !analyticsCollectorUrl.empty()) httpClient = std::make_shared<HttpClient>(clientOptions);

  auto telemetry = std::make_unique<Telemetry>(scope, clientVersion, machineSettings.GetMachineId(),
                                               analyticsCollectorUrl, httpClient, LoadLocalSettings(settings, folders));
  telemetry->SetSessionId(sessionId);
  telemetry->SetIsUpgrade(HasOption(Option::kUpgradeFlow, primary));

  LogTargetSettings targetSettings;
  targetSettings.level = Log::GetLevel();
  targetSettings.pattern = "#D| #L| #G| #M";
  auto telemetryLogTarget = std::make_unique<TelemetryLogTarget>(telemetry.get());
  telemetryLogTarget->Configure(targetSettings);
  StructuredLogTarget::Options remoteOptions;
  remoteOptions.scope = scope;
  remoteOptions.collectorUrl = logCollectorUrl;
  remoteOptions.hostname = "127.0.0.1";
  remoteOptions.senderOptions.sendInterval = 0;
  remoteOptions.senderOptions.flushTimeout = 100'000'000;
  auto remoteLogTarget = std::make_unique<StructuredLogTarget>(remoteOptions, httpClient);
  remoteLogTarget->Configure(targetSettings);

  int exitCode = 0;
  if (HasOption(Option::kRemoveUserDataAndExit, primary)) {
    gLogFile = nullptr;
    logFile.reset();
    auto removed = RemoveDirectoryTreeQuiet({folders.userDataRoot});
    if (removed.Failed()) {
      StructuredLogging::Log(Log::ERROR, removed.TakeFailure().AddContext("Failed removing user data directory {#error_name!}",
                                                                          "launcher_remove_user_data"));
    }
  } else {
    LauncherInputs inputs;
    inputs.primary = primary;
    inputs.passThrough = split.passThrough;
    inputs.clientVersion = clientVersion;
    inputs.settings = &settings;
    inputs.folders = folders;
    inputs.sessionId = sessionId;
    inputs.componentPath = componentPath;
    inputs.startTime = startTime;
    inputs.telemetry = telemetry.get();
    inputs.componentCheck = componentCheck ? &*componentCheck : nullptr;
    auto result = RunLauncher(inputs, DefaultLauncherSeams());
    if (result.Failed()) {
      StructuredLogging::Log(Log::ERROR, result.GetFailure());
      exitCode = ExitCodeForFailure(result.GetFailure());
    } else {
      if (result.GetValue() == kRestartValue) {
        Restart(folders, componentPath, primary, split.passThrough, sessionId, startTime, *telemetry);
      }
      Log::Write(Log::ALWAYS, Log::Channel::DBG, "Success! Exiting");
    }
  }

  remoteLogTarget->Stop();
  remoteLogTarget.reset();
  telemetryLogTarget.reset();
  telemetry.reset();
  httpClient.reset();
  return exitCode;
}

}  // namespace Vell
