// Agent mode: what the process does when it is started with --agent (RunAgent). The
// agent is a second, possibly elevated, instance of the program. Without a server option
// it does one-shot tasks and ends; with one it serves the agent's routes
// (agent/AgentRemotingServer.h) on 127.0.0.1 to the process that started it, keeps a
// client connection back to that parent, and runs until the parent goes away, asks it to
// quit, or a bootstrap hand-over times out.
//
// Options (the process's primary arguments; unknown arguments are ignored):
//   --agent-prepare-directory=<path>  repeatable: one-shot, prepare the folder
//                                     (agent/DirectoryPreparation.h)
//   --agent-check-installs            one-shot: check the watched installs (none here)
//   --agent-bootstrap                 the first parent is a stepping stone: after losing
//                                     it, wait up to 10 s for a new one (/agent/bootstrap/connect)
//   --agent-port=<n>                  server mode; the port to listen on (0: any free one)
//   --agent-auth-token=<text>         server mode
//   --vellclient-app-port=<n>         server mode; the parent's port
//   --vellclient-auth-token=<text>    server mode
// With a non-zero parent port the agent reads the parent's one-time token and
// certificate fingerprint from its standard input (agent/LinkSecrets.h): tokens are never
// taken from the command line, whose values are ignored. An agent that is not
// bootstrapped and has no parent to report to (no parent port, or no token and
// fingerprint on its input) ends at once with a failure saying so.
//
// RunAgent runs on the main thread; the quit route sets the host's flag from the
// server's loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/AgentRemotingServer.h"
#include "agent/AgentRequestWorker.h"
#include "agent/LinkSecrets.h"
#include "base/CommandLineOptions.h"
#include "base/Folders.h"
#include "base/MaybeType.h"

namespace Vell {

// The agent options of a command line.
struct AgentOptions {
  std::vector<std::string> directories;
  bool checkInstalls = false;
  bool bootstrap = false;
  bool serverMode = false;
  uint16_t port = 0;
  uint16_t parentPort = 0;
};

AgentOptions ParseAgentOptions(const Arguments& primary);

// The record agent mode runs on; the launcher run keeps it on its stack and destroys it
// after RunAgent, the server before the worker.
class AgentHost {
 public:
  static constexpr uint32_t kBootstrapWaitMs = 10000;
  static constexpr uint32_t kPollPauseMs = 50;
  static constexpr uint32_t kPollMessagesMs = 10;

  AgentHost(std::string version, const Paths::Folders* folders);
  ~AgentHost();
  AgentHost(const AgentHost&) = delete;
  AgentHost& operator=(const AgentHost&) = delete;

  const std::string name = AgentRemotingServer::kName;
  const std::string version;
  const Paths::Folders* const folders;
  std::atomic<bool> quit{false};
  std::unique_ptr<AgentRequestWorker> worker;    // destroyed after the server
  std::unique_ptr<AgentRemotingServer> server;

  // What tests change: the jobs (empty: the program's), where the parent's secrets come
  // from (empty: the standard input), and the bootstrap wait.
  ThirdPartyDependencyJobFactory jobFactory;
  std::function<MaybeType<Failure, LinkSecrets>()> readParentSecrets;
  uint32_t bootstrapWaitMs = kBootstrapWaitMs;
};

// The whole of agent mode. Fails in one-shot mode with the failed task's failure under
// "Failed checking installs", and in server mode only when a bootstrapped agent gets no
// new parent in time: "Timed out while waiting for new parent to connect. Exiting."
// (error_name "agent_bootstrap_timeout").
MaybeType<Failure, void> RunAgent(AgentHost& host, const Arguments& primary);

// The --agent-check-installs task: the platform keeps no watched installs, so there is
// nothing to check.
MaybeType<Failure, void> CheckInstalls();

}  // namespace Vell
