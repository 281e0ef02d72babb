// How the agent reads its options and runs (see agent/AgentHost.h).
//
// Each argument is tried against the options in the order the header lists them, the
// first match wins, a later value replaces an earlier one; a value is everything after
// the first "=", as base/CommandLineOptions.h reads values, so a path may hold "=". Ports
// are read as decimal digits after leading blanks, up to the first other character, and
// only their low 16 bits count (70000 is 4464); a number beyond 32 bits gives 0.
//
// Server mode: the request worker and the server are made and started (a server that
// cannot start ends the agent in order); the agent connects to its parent and posts its
// own ConnectionInfo there (without a parent port, or without the token and fingerprint
// on its input, nobody could reach it: an agent that is not bootstrapped then ends at
// once with a failure saying so); then every 50 ms it lets the parent connection take in
// messages for up to 10 ms, and shuts down once a parent it is to close with has gone.
// Every way out first cancels every request and stops the server. Log lines are written
// at ALWAYS on the DBG channel.

#include "agent/AgentHost.h"

#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include "agent/AuthToken.h"
#include "agent/DirectoryPreparation.h"
#include "agent/ThirdPartyDependencyJob.h"
#include "base/platform/ErrorText.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "products/InstallsRegistry.h"

namespace Vell {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kCheckInstallsIdentifier[] = "com.vell.vellclient.checkinstalls";

// An option's value: everything after the first "=" (base/CommandLineOptions.h).
std::string ValueOf(const std::string& argument) {
  const size_t equals = argument.find('=');
  return equals == std::string::npos ? std::string() : argument.substr(equals + 1);
}

uint16_t ParsePort(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  uint64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + static_cast<uint64_t>(text[at] - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return 0;
  }
  return static_cast<uint16_t>(value & 0xFFFF);
}

bool HasPrefix(const std::string& argument, const char* name) {
  const std::string prefix = std::string(name) + "=";
  return argument.compare(0, prefix.size(), prefix) == 0;
}

void Say(const char* line) { Log::Write(Log::ALWAYS, Log::Channel::DBG, "%s", line); }

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(AgentHost::kPollPauseMs)); }

// One pass: the parent connection takes in its messages; a parent the agent is to close
// with that has gone ends the server. Whether a parent is connected.
bool PollOnce(AgentRemotingServer& server) {
  if (server.PollParent(AgentHost::kPollMessagesMs)) return true;
  if (server.CloseOnDisconnect() && server.IsRunning()) {
    Say("Connection to Vell Client closed, shutting down");
    server.Shutdown();
  }
  return false;
}

bool KeepPolling(const AgentHost& host) { return !host.quit.load() && host.server->IsRunning(); }

MaybeType<Failure, void> RunOneShot(const AgentOptions& options, const Paths::Folders* folders) {
  if (!options.directories.empty()) {
    MaybeType<Failure, void> prepared =
        folders != nullptr ? PrepareDirectories(options.directories, AgentPreparationRoots(*folders), *folders)
                           : MaybeType<Failure, void>(Failure("No folders to prepare below"));
    // Its failure names each folder and why.
    if (prepared.Failed()) return prepared.TakeFailure();
  }
  if (options.checkInstalls) {
    MaybeType<Failure, void> checked = CheckInstalls();
    if (checked.Failed()) return checked.TakeFailure().AddContext("Failed checking installs");
  }
  Say("Complete!");
  return Ok();
}

// Whether there was a parent to connect to: a port, and its token and fingerprint.
bool ConnectToFirstParent(AgentHost& host, const AgentOptions& options) {
  MaybeType<Failure, LinkSecrets> secrets = Failure("No parent port");
  if (options.parentPort != 0) {
    secrets = host.readParentSecrets ? host.readParentSecrets() : ReadLinkSecrets();
    if (secrets.Failed()) StructuredLogging::Log(Log::WARN, secrets.GetFailure());
  }
  if (options.parentPort == 0 || secrets.Failed()) {
    Say("Missing port or auth token, not trying to connect to Vell Client");
    return false;
  }
  MaybeType<Failure, void> connected =
      host.server->ConnectToParent(options.parentPort, secrets->token, secrets->fingerprint, !options.bootstrap);
  if (connected.Failed()) {
    StructuredLogging::Log(Log::ERROR, connected.TakeFailure().AddContext("Failed connecting to Vell Client"));
    host.quit.store(true);
  }
  return true;
}

// The bootstrap's wait for a new parent after the first one has gone; the timeout's
// failure when none comes in time.
MaybeType<Failure, void> WaitForNewParent(AgentHost& host) {
  Say("Connection lost with parent, waiting for bootstrapped process to connect");
  const Clock::time_point start = Clock::now();
  if (host.quit.load()) return Ok();
  for (;;) {
    if (!host.server->IsRunning()) return Ok();
    if (host.server->PollParent(AgentHost::kPollMessagesMs)) return Ok();
    if (Clock::now() - start > std::chrono::milliseconds(host.bootstrapWaitMs)) {
      return Failure("Timed out while waiting for new parent to connect. Exiting. {#error_name!}",
                     std::string("agent_bootstrap_timeout"));
    }
    Pause();
    if (host.quit.load()) return Ok();
  }
}

MaybeType<Failure, void> Serve(AgentHost& host, const AgentOptions& options) {
  host.worker.reset();
  host.worker = std::make_unique<AgentRequestWorker>(
      host.jobFactory ? host.jobFactory : ThirdPartyDependencyJobFactoryWith(ThirdPartyDependencyJobOptions()));
  host.server.reset();
  host.server = std::make_unique<AgentRemotingServer>(
      GenerateAuthToken, host.name, host.version, host.folders, [&host] { host.quit.store(true); },
      host.worker.get());
  // A server that did not start is not running, and the loops below end at once.
  (void)host.server->Start(options.port);

  // Every way out of here cancels the requests and stops the server first.
  struct ShutdownOnExit {
    AgentRemotingServer& server;
    ~ShutdownOnExit() { server.Shutdown(); }
  } shutdownOnExit{*host.server};

  // Nobody but a parent learns the server's token: without one the agent serves nobody,
  // and ends rather than wait to be killed. A bootstrapped agent waits for its new parent.
  if (!ConnectToFirstParent(host, options) && !options.bootstrap) {
    return Failure(static_cast<int32_t>(Win32Error::InvalidParameter),
                   "The agent has no program to serve: it needs {option}=<port> and the link's token and "
                   "fingerprint on its standard input",
                   std::string(Option::kVellClientAppPort));
  }
  if (options.bootstrap) {
    while (KeepPolling(host)) {
      if (!PollOnce(*host.server)) break;
      Pause();
    }
    MaybeType<Failure, void> waited = WaitForNewParent(host);
    if (waited.Failed()) return waited;
  }
  while (KeepPolling(host)) {
    (void)PollOnce(*host.server);
    Pause();
  }
  Say("Complete!");
  return Ok();
}

}  // namespace

AgentOptions ParseAgentOptions(const Arguments& primary) {
  AgentOptions options;
  for (const std::string& argument : primary) {
    if (HasPrefix(argument, Option::kAgentPrepareDirectory)) {
      options.directories.push_back(ValueOf(argument));
    } else if (argument == Option::kAgentCheckInstalls) {
      options.checkInstalls = true;
    } else if (argument == Option::kAgentBootstrap) {
      options.bootstrap = true;
    } else if (HasPrefix(argument, Option::kAgentPort)) {
      options.port = ParsePort(ValueOf(argument));
      options.serverMode = true;
    } else if (HasPrefix(argument, Option::kAgentAuthToken)) {
      options.serverMode = true;
    } else if (HasPrefix(argument, Option::kVellClientAppPort)) {
      options.parentPort = ParsePort(ValueOf(argument));
      options.serverMode = true;
    } else if (HasPrefix(argument, Option::kVellClientAuthToken)) {
      options.serverMode = true;
    }
  }
  return options;
}

AgentHost::AgentHost(std::string version, const Paths::Folders* folders)
    : version(std::move(version)), folders(folders) {}

AgentHost::~AgentHost() {
  server.reset();
  worker.reset();
}

MaybeType<Failure, void> CheckInstalls() {
  // The platform's watch-list store holds no install paths for this entry.
  const InstallWatchEntry entry(kCheckInstallsIdentifier);
  (void)entry;
  return Ok();
}

MaybeType<Failure, void> RunAgent(AgentHost& host, const Arguments& primary) {
  const AgentOptions options = ParseAgentOptions(primary);
  if (!options.serverMode) return RunOneShot(options, host.folders);
  return Serve(host, options);
}

}  // namespace Vell
