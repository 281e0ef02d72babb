// AgentController: the launcher's side of the agent link.
//
// When a flow needs work done with administrator rights or by a process of its own
// (install-folder permissions, third-party dependencies, starting a newly installed
// client through a bootstrapped agent), the launcher starts its own executable in agent
// mode (agent/AgentHost.h), elevated unless it is elevated already or elevation is
// disabled, and calls the agent's routes through the controller's client. The order:
// StartConnectionInfoServer once; then StartAgent (or SpawnAgent), which returns when the
// started agent has reported back and the client is connected to it; then the routes.
// StartAgent fails with LauncherErrorCode::DeclinedUAC when the user declines elevation,
// and fails when the agent has not reported within 5 s of starting or ends before it
// reports.
//
// Ownership and threads: the UI loop makes one controller per launcher run on the main
// thread, starts its server, shares it with the flows, and the last owner destroys it,
// which stops the agent (while its link to the server still stands) and then the server.
// The flows call StartAgent and the routes from the launcher's threads; the controller's
// lock is never held while the client
// connects or calls, and the flows' calls through the client are serialised by the
// client itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/AgentTypes.h"
#include "agent/AuthToken.h"
#include "agent/LocalLinkServer.h"
#include "agent/NonceTokens.h"
#include "base/Folders.h"
#include "base/MaybeType.h"
#include "base/Mutex.h"
#include "base/Thread.h"
#include "base/platform/FileImage.h"
#include "base/platform/Process.h"
#include "products/InstallPermissions.h"
#include "remoting/RemotingResult.h"
#include "remoting/client/RemotingClient.h"

namespace Vell {

class Telemetry;

// What tests change in an AgentController.
struct AgentControllerOptions {
  std::string executable;            // empty: this program's own executable
  std::function<bool()> isElevated;  // empty: Permissions::IsElevated
  uint32_t connectBudgetMs = 5000;
  uint32_t elevationPromptMs = 120000;
};

class AgentController {
 public:
  static constexpr char kTitle[] = "Vell Client Launcher";
  static constexpr uint32_t kConnectAttemptMs = 1000;
  static constexpr uint32_t kQuitGraceMs = 500;
  using Options = AgentControllerOptions;

  // `folders` and `telemetry` (may be null) outlive the controller.
  AgentController(AuthTokenGenerator tokenGenerator, std::string title, std::string version,
                  const Paths::Folders* folders, bool elevationDisabled, Telemetry* telemetry,
                  Options options = Options());
  ~AgentController();
  AgentController(const AgentController&) = delete;
  AgentController& operator=(const AgentController&) = delete;

  // Starts the connection-info server on 127.0.0.1 at `port` (0: one the system picks);
  // a failure is logged and leaves the controller without a server for the run. The
  // text is not used. Main thread, once.
  void StartConnectionInfoServer(uint16_t port, const std::string& unused);
  bool IsServerRunning() const { return link_.IsRunning(); }
  uint16_t ServerPort() const { return link_.Port(); }

  // Starts the agent unless one is held (then succeeds at once, even when its link is
  // gone), sending the install-flow stages elevationRequired and elevationSucceeded or
  // elevationFailed. A failure carries SpawnAgent's with the context "Failed elevating
  // installer agent" (error_name "installer_elevation_failure").
  MaybeType<Failure, void> StartAgent();
  // Starts the agent process and waits for its report, as the header says. Failures:
  // the start's, with the context "Failed spawning agent process"; a declined
  // elevation; an agent that ended before it reported; "Failed to establish a
  // connection to the agent" (the agent is stopped).
  MaybeType<Failure, void> SpawnAgent();
  // The route's handler: 409 "An agent is already connected" while connected or
  // connecting; 503 "The launcher is closing" once the controller is being destroyed; 500
  // with "Failed to connect to agent: ..." when the client cannot connect back and check
  // the link within the connect budget; else 200.
  RemotingResult OnConnectionInfo(const ConnectionInfo& info);
  // Asks the agent to quit, ends its process (killed after kQuitGraceMs), joins the poll
  // thread and disconnects the client. Always succeeds.
  MaybeType<Failure, void> StopAgent();
  // Lets the client take in messages once, for up to 10 ms (the poll thread's body).
  void PollConnection();

  // The link to the agent. The flows test IsConnected before StartAgent and call the
  // routes through the client (serialised by the client); Registry binds the replies.
  RemotingClient& Client() { return client_; }
  // Waits while a report is being connected (at most the connect budget).
  bool IsConnected();
  BindingRegistry* Registry() { return &link_.Server(); }
  // The agent process's id; 0 while none is held.
  uint32_t AgentProcessId() const;

  // POST /agent/requests/prepare-directory-permissions with `paths`.
  MaybeType<Failure, void> PrepareDirectoryPermissions(const std::vector<std::string>& paths);
  // POST /agent/bootstrap/spawn: the agent starts the signed agent at `executablePath`
  // in its own elevation context; the new agent's connection information.
  MaybeType<Failure, ConnectionInfo> BootstrapSpawn(const std::string& executablePath);

 private:
  // The server's request callback: a call runs on a report thread of its own.
  void Dispatch(RemotingServer& server, RemotingFunctionCall* call);
  std::vector<std::string> AgentArguments() const;
  // The program an agent that is not elevated starts from: this program's own file, held
  // (or the file Options::executable names, opened by its path).
  MaybeType<Failure, std::unique_ptr<Platform::FileImage>> HoldAgentProgram(const std::string& executable) const;
  // Waits until the elevator has handed over to the agent (it read its secrets).
  MaybeType<Failure, void> AwaitElevation();
  MaybeType<Failure, void> AwaitReport();
  // The failure for an agent process that has ended, or the empty Failure while it runs.
  Failure EndedAgent(bool elevated);

  const AuthTokenGenerator tokenGenerator_;
  const std::string title_;
  const std::string version_;
  const Paths::Folders* const folders_;
  const bool elevationDisabled_;
  Telemetry* const telemetry_;
  const Options options_;

  std::unique_ptr<ProcessHandle> agent_;  // launcher thread, and the destructor
  Mutex lock_;
  ConditionVariable connected_;  // with lock_: a connect settled
  bool connecting_ GUARDED_BY(lock_) = false;  // a report is connecting the client
  bool closing_ GUARDED_BY(lock_) = false;     // the destructor runs: reports are refused
  std::vector<std::unique_ptr<Thread>> reports_ GUARDED_BY(lock_);
  std::unique_ptr<Thread> pollThread_ GUARDED_BY(lock_);  // "AgentPoll"

  LocalLinkServer link_;
  NonceTokens tokens_{link_};
  RemotingClient client_;  // after the server whose registry it uses: destroyed first
};

// The permission step's elevated helper on the controller: starts the agent when its
// link is not connected (a failure gets the context "Failed starting agent") and asks it
// to prepare the paths. A null controller fails.
InstallPermissions::ElevatedPreparer AgentElevatedPreparer(std::shared_ptr<AgentController> controller);

}  // namespace Vell
