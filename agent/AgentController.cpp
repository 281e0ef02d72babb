// How the controller links to its agent (see agent/AgentController.h):
//
//   1. StartConnectionInfoServer: a link server of the launcher's own on 127.0.0.1 (a
//      port the system picks, a certificate made for this run) with one route, POST
//      /agent/v1/connection-info, on which a started agent reports how to reach it.
//   2. StartAgent / SpawnAgent: starts "<executable> --agent --vellclient-app-port=<port>"
//      with the five folder options and the session id; a one-time token of the server
//      and the server's certificate fingerprint go to the agent's standard input
//      (agent/LinkSecrets.h), never onto its command line.
//   3. OnConnectionInfo: the agent's report (its port, a one-time token of its own and
//      its certificate's fingerprint) connects the client back to the agent, pinning that
//      certificate, and checks the connection with GET /agent/requests.
//   4. SpawnAgent, which waits for the client to connect (and looks at the agent process
//      every 50 ms meanwhile), sees it connected.
//
// An agent that needs no elevation starts from this program's own file held open, never
// from its path. Elevation goes through the elevator (base/platform/Elevation.h), which
// starts by path only a program nobody but root and this account can change, and refuses
// one in a folder others may write (an installation a group shares), naming it. Its
// prompt is awaited up to 2 minutes: the agent has started once it has read its secrets
// from the pipe. An elevator that ends with exit code 126 or 127 without starting the
// agent means the user declined: StartAgent then fails at once with
// LauncherErrorCode::DeclinedUAC. Once the agent runs, it has 5 s (a steady-clock
// deadline) to report; an agent that ends before it reports fails the start at once.
//
// Destroying the controller answers the reports in progress, stops the agent (POST
// /agent/quit, 500 ms, then a kill) and then the server, so that the agent quits over a
// link that still stands. Each report runs OnConnectionInfo on
// a short-lived thread "AgentReport" of its own, so the server's loop thread never waits
// for the connect. The controller's lock is held only to read and change its state: a
// connect in progress (connecting_) keeps every other user off the client, and
// IsConnected, SpawnAgent's checks and StopAgent wait for it to settle, which it does
// within the connect budget. One poll thread takes in what the agent sends right after
// it has connected; it is joined before another starts and by StopAgent.

#include "agent/AgentController.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "agent/AgentRemotingServer.h"
#include "agent/ConnectWithRetry.h"
#include "agent/LinkSecrets.h"
#include "base/CommandLineOptions.h"
#include "products/LauncherErrors.h"
#include "base/Paths.h"
#include "base/ServiceThread.h"
#include "base/platform/Elevation.h"
#include "base/platform/FileImage.h"
#include "base/platform/Folder.h"
#include "base/platform/FolderPermissions.h"
#include "base/platform/ProgramFolders.h"
#include "binding/BindingCallReply.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "remoting/HttpMethod.h"
#include "telemetry/Telemetry.h"

namespace Vell {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kPassMs = 50;
constexpr uint32_t kPollMessagesMs = 10;

void Say(const char* line) { Log::Write(Log::ALWAYS, Log::Channel::DBG, "%s", line); }

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(kPassMs)); }

RemotingResult Reply(uint32_t status, const char* error = nullptr) {
  RemotingResult result;
  if (error != nullptr) result.SetError(error);
  result.Http().status = status;
  return result;
}

}  // namespace

AgentController::AgentController(AuthTokenGenerator tokenGenerator, std::string title, std::string version,
                                 const Paths::Folders* folders, bool elevationDisabled, Telemetry* telemetry,
                                 Options options)
    : tokenGenerator_(std::move(tokenGenerator)),
      title_(std::move(title)),
      version_(std::move(version)),
      folders_(folders),
      elevationDisabled_(elevationDisabled),
      telemetry_(telemetry),
      options_(std::move(options)) {}

AgentController::~AgentController() {
  // Reports in progress are answered (through the loop, which must still run) before the
  // server goes; later ones are refused at once. The agent is asked to quit while its link
  // to the server still stands: it ends that link itself, as it quits, rather than find it
  // cut under it (which it would take for a failure). Then the server goes.
  std::vector<std::unique_ptr<Thread>> reports;
  {
    MutexLock hold(lock_);
    closing_ = true;
    reports.swap(reports_);
  }
  for (auto& report : reports) report->Join();
  (void)StopAgent();
  link_.Stop();
}

void AgentController::StartConnectionInfoServer(uint16_t port, const std::string&) {
  LocalLinkServer::Settings settings;
  settings.port = port;
  settings.title = title_;
  settings.description = version_;
  settings.registerApi = [this](RemotingServer& server) {
    Agent::RegisterTypes(server);
    server
        .RegisterRoute<kHttpPost, RemotingResult(const ConnectionInfo&)>(
            "/agent/v1/connection-info", [this](const ConnectionInfo& info) { return OnConnectionInfo(info); })
        .BodyArgument("info", "Connection info")
        .Description("Method for the agent to inform Corvane about how to connect");
  };
  settings.requestCallback = [this](RemotingServer& server, RemotingFunctionCall* call) { Dispatch(server, call); };
  settings.credentials = [this](uint8_t& privilege, std::vector<std::string>& granted, const std::string& user,
                                const char* password, const void* certificate) {
    return tokens_.Authenticate(privilege, granted, user, password, certificate);
  };
  // Failures are logged by the server.
  (void)link_.Start(settings);
}

void AgentController::Dispatch(RemotingServer& server, RemotingFunctionCall* call) {
  if (call == nullptr) return;
  // A report connects back to its agent for up to the connect budget: it runs on a
  // thread of its own, and the loop goes on serving meanwhile.
  MutexLock hold(lock_);
  if (!closing_) {
    reports_.erase(std::remove_if(reports_.begin(), reports_.end(),
                                  [](const std::unique_ptr<Thread>& report) {
                                    return report->JoinFor(0) != Thread::TimedOut;
                                  }),
                   reports_.end());
    auto report = LaunchThread(ThreadName("AgentReport"), [&server, call] { server.ExecuteCall(call); });
    if (report.Succeeded()) {
      reports_.push_back(report.TakeValue());
      return;
    }
    StructuredLogging::Log(Log::ERROR, report.TakeFailure());
  }
  // Closing (the handler refuses at once), or no thread to be had.
  server.ExecuteCall(call);
}

bool AgentController::IsConnected() {
  MutexLock hold(lock_);
  connected_.Wait(lock_, [this]() REQUIRES(lock_) { return !connecting_; });
  return client_.IsConnected();
}

uint32_t AgentController::AgentProcessId() const { return agent_ != nullptr ? ProcessGetId(*agent_) : 0; }

MaybeType<Failure, void> AgentController::StartAgent() {
  Say("Starting agent");
  if (agent_ != nullptr) return Ok();
  SendInstallFlowStage(telemetry_, Telemetry::InstallFlowStage::elevationRequired);
  MaybeType<Failure, void> spawned = SpawnAgent();
  if (spawned.Succeeded()) {
    Say("Successfully elevated installer agent.");
    SendInstallFlowStage(telemetry_, Telemetry::InstallFlowStage::elevationSucceeded);
    return spawned;
  }
  Failure failure = spawned.TakeFailure();
  failure.AddContext("Failed elevating installer agent {#error_name!}", std::string("installer_elevation_failure"));
  StructuredLogging::Log(Log::ERROR, failure);
  SendInstallFlowStage(telemetry_, Telemetry::InstallFlowStage::elevationFailed);
  return failure;
}

std::vector<std::string> AgentController::AgentArguments() const {
  std::vector<std::string> arguments = {Option::kAgent,
                                        std::string(Option::kVellClientAppPort) + "=" + std::to_string(ServerPort())};
  if (folders_ != nullptr) {
    const Arguments folderArguments = FolderArguments(*folders_);
    arguments.insert(arguments.end(), folderArguments.begin(), folderArguments.end());
  }
  if (telemetry_ != nullptr) arguments.push_back(std::string(Option::kSessionId) + "=" + telemetry_->GetSessionId());
  return arguments;
}

MaybeType<Failure, std::unique_ptr<Platform::FileImage>> AgentController::HoldAgentProgram(
    const std::string& executable) const {
  Platform::FileImage::Error error;
  std::unique_ptr<Platform::FileImage> image;
  if (options_.executable.empty()) {
    image = Platform::FileImage::HoldRunningProgram(error);
  } else {
    // Another program named for the agent (tests): its file, opened once by its path.
    std::string name;
    const Platform::OpenedFolder folder = Platform::OpenTrustedParent(executable, name);
    Platform::OpenedFile opened = folder.error != 0 ? Platform::OpenedFile{Platform::OwnedFile(), folder.error}
                                                    : Platform::OpenForReadingIn(folder.folder.Get(), name);
    error.code = opened.error;
    if (opened.error == 0) image = Platform::FileImage::Hold(std::move(opened.file), error);
  }
  if (image == nullptr) return Failure::FromWin32Error(error.code, "Failed to open the agent's program {path}", executable);
  return image;
}

MaybeType<Failure, void> AgentController::SpawnAgent() {
  std::string executable = options_.executable;
  if (executable.empty()) Paths::GetExecutablePath(executable);
  const std::string workingFolder = Paths::GetCurrentDirectory();

  // The way back: a token for one connection and the certificate to pin. Without a
  // server there is none, and the agent reports nowhere.
  std::string secrets;
  if (IsServerRunning()) {
    MaybeType<Failure, std::string> token = tokenGenerator_();
    if (token.Failed()) return token.TakeFailure().AddContext("Failed spawning agent process");
    if (tokens_.Add(token.GetValue())) secrets = FormatLinkSecrets({token.GetValue(), link_.Fingerprint()});
  }

  const bool elevate = !elevationDisabled_ && !(options_.isElevated ? options_.isElevated() : Permissions::IsElevated());
  const std::vector<std::string> arguments = AgentArguments();
  MaybeType<Failure, std::unique_ptr<ProcessHandle>> started = Failure();
  if (elevate) {
    // The elevator starts only a program nobody but root and this account can change
    // (base/platform/Elevation.h).
    started = RunElevatedWithInput(executable, workingFolder, arguments, secrets, false);
  } else {
    // The file held, never the path: what anyone puts at its name meanwhile does not run.
    MaybeType<Failure, std::unique_ptr<Platform::FileImage>> image = HoldAgentProgram(executable);
    started = image.Failed() ? MaybeType<Failure, std::unique_ptr<ProcessHandle>>(image.TakeFailure())
                             : ProcessSpawnImageWithInput(*image.GetValue(), executable.c_str(),
                                                          workingFolder.c_str(), arguments, secrets);
  }
  if (started.Failed()) return started.TakeFailure().AddContext("Failed spawning agent process");
  agent_ = started.TakeValue();

  if (elevate) {
    MaybeType<Failure, void> elevated = AwaitElevation();
    if (elevated.Failed()) {
      (void)StopAgent();
      return elevated;
    }
  }
  // The agent has its secrets: the rest of the pipe is of no use.
  ProcessCloseInput(agent_.get());
  return AwaitReport();
}

Failure AgentController::EndedAgent(bool elevated) {
  int32_t exitCode = -1;
  if (ProcessGetExitCode(agent_.get(), &exitCode) != kProcessExitCodeReady) return Failure();
  if (elevated && IsElevationDeclinedExitCode(exitCode)) {
    Failure declined("Elevation was declined: the elevator ended with exit code {exitCode}", exitCode);
    return SetLauncherErrorCode(LauncherErrorCode::DeclinedUAC, declined);
  }
  return Failure("The agent ended with exit code {exitCode} before it connected", exitCode);
}

MaybeType<Failure, void> AgentController::AwaitElevation() {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options_.elevationPromptMs);
  for (;;) {
    if (ProcessInputPending(agent_.get()) <= 0) return Ok();
    Failure ended = EndedAgent(true);
    if (ended.HasMessage()) return ended;
    if (Clock::now() >= deadline) {
      Failure unanswered("The elevation prompt was not answered within {milliseconds} ms",
                         options_.elevationPromptMs);
      return SetLauncherErrorCode(LauncherErrorCode::DeclinedUAC, unanswered);
    }
    Pause();
  }
}

MaybeType<Failure, void> AgentController::AwaitReport() {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options_.connectBudgetMs);
  for (;;) {
    {
      MutexLock hold(lock_);
      const Clock::time_point pass = std::min(deadline, Clock::now() + std::chrono::milliseconds(kPassMs));
      if (connected_.WaitUntil(lock_, pass,
                               [this]() REQUIRES(lock_) { return !connecting_ && client_.IsConnected(); })) {
        Say("Agent launched and connection established");
        return Ok();
      }
    }
    Failure ended = EndedAgent(false);
    if (ended.HasMessage()) {
      (void)StopAgent();
      return ended;
    }
    if (Clock::now() >= deadline) break;
  }
  (void)StopAgent();
  return Failure("Failed to establish a connection to the agent");
}

RemotingResult AgentController::OnConnectionInfo(const ConnectionInfo& info) {
  {
    MutexLock hold(lock_);
    if (closing_) return Reply(503, "The launcher is closing");
    if (connecting_ || client_.IsConnected()) return Reply(409, "An agent is already connected");
    connecting_ = true;
  }
  // The connect and its check run without the lock: while they do, connecting_ keeps
  // every other user off the client, and IsConnected and the spawn's wait hold on.
  BindingRegistry* registry = &link_.Server();
  auto validate = [this, registry]() -> MaybeType<Failure, void> {
    Agent::RegisterTypes(*registry);
    auto call = [this](uint32_t method, const char* route, const BindingProperty& arguments) {
      return client_.Call(method, route, arguments);
    };
    auto queue = Binding::CallAndBindResult<AgentRequestQueue>(call, registry, kHttpGet, "/agent/requests");
    if (queue.Failed()) return queue.TakeFailure();
    return Ok();
  };
  MaybeType<Failure, void> connected =
      ConnectRemotingClientWithRetry(client_, registry, "https://127.0.0.1:" + std::to_string(info.port), info.token,
                                     info.fingerprint, validate, options_.connectBudgetMs, kConnectAttemptMs);
  std::unique_ptr<Thread> previousPoll;
  if (connected.Succeeded()) {
    MutexLock hold(lock_);
    // One poll thread at a time: the one of an earlier agent has ended by now.
    previousPoll = std::move(pollThread_);
  }
  if (previousPoll != nullptr) previousPoll->Join();
  std::optional<Failure> noPoll;
  {
    MutexLock hold(lock_);
    connecting_ = false;
    if (connected.Succeeded()) {
      auto poll = LaunchThread(ThreadName("AgentPoll"), [this] { PollConnection(); });
      if (poll.Succeeded()) {
        pollThread_ = poll.TakeValue();
      } else {
        noPoll = poll.TakeFailure();
      }
    }
  }
  connected_.NotifyAll();
  if (noPoll) StructuredLogging::Log(Log::ERROR, *noPoll);
  if (connected.Failed()) {
    Failure failure = connected.TakeFailure();
    failure.AddContext("Failed to connect to agent");
    StructuredLogging::Log(Log::ERROR, failure);
    RemotingResult refused;
    refused.SetError(failure.GetMessage());
    refused.Http().status = 500;
    return refused;
  }
  return Reply(200);
}

void AgentController::PollConnection() {
  if (client_.IsConnected()) client_.ProcessMessages(kPollMessagesMs);
}

MaybeType<Failure, void> AgentController::StopAgent() {
  Say("Stopping agent");
  bool connected = false;
  {
    // A report being connected settles first (within its connect budget).
    MutexLock hold(lock_);
    connected_.Wait(lock_, [this]() REQUIRES(lock_) { return !connecting_; });
    connected = client_.IsConnected();
  }
  // The quit call goes out without the lock: the agent may take its time to answer.
  if (connected) (void)client_.Call(kHttpPost, "/agent/quit", BindingProperty());
  if (agent_ != nullptr) {
    if (ProcessWait(agent_.get(), kQuitGraceMs) != kProcessEnded) ProcessTerminate(agent_.get());
    agent_.reset();
  }
  std::unique_ptr<Thread> poll;
  {
    MutexLock hold(lock_);
    poll = std::move(pollThread_);
  }
  if (poll != nullptr) poll->Join();
  MutexLock hold(lock_);
  connected_.Wait(lock_, [this]() REQUIRES(lock_) { return !connecting_; });
  client_.Disconnect();
  return Ok();
}

MaybeType<Failure, void> AgentController::PrepareDirectoryPermissions(const std::vector<std::string>& paths) {
  PrepareDirectoryPermissionsRequest request;
  request.paths = paths;
  auto call = [this](uint32_t method, const char* route, const BindingProperty& arguments) {
    return client_.Call(method, route, arguments);
  };
  return Binding::CallAndBindResult<void>(call, Registry(), kHttpPost,
                                          "/agent/requests/prepare-directory-permissions", request);
}

MaybeType<Failure, ConnectionInfo> AgentController::BootstrapSpawn(const std::string& executablePath) {
  BootstrapProcessRequest request;
  request.path = executablePath;
  auto call = [this](uint32_t method, const char* route, const BindingProperty& arguments) {
    return client_.Call(method, route, arguments);
  };
  return Binding::CallAndBindResult<ConnectionInfo>(call, Registry(), kHttpPost, "/agent/bootstrap/spawn", request);
}

InstallPermissions::ElevatedPreparer AgentElevatedPreparer(std::shared_ptr<AgentController> controller) {
  return [controller](const std::vector<std::string>& paths) -> MaybeType<Failure, void> {
    if (controller == nullptr) return Failure("There is no agent to prepare the folders");
    if (!controller->IsConnected()) {
      MaybeType<Failure, void> started = controller->StartAgent();
      if (started.Failed()) return started.TakeFailure().AddContext("Failed starting agent");
    }
    return controller->PrepareDirectoryPermissions(paths);
  };
}

}  // namespace Vell
