// AgentRemotingServer: the agent's side of the agent link.
//
// It serves the agent's routes over HTTPS (and plain HTTP and WebSocket for local peers)
// on 127.0.0.1 through a LocalLinkServer (agent/LocalLinkServer.h), with a certificate
// made for this start. Callers authenticate per connection as the user "vell" with a
// one-time token that this server issued (CreateNonceToken): a token admits exactly one
// connection, which stays authenticated. It holds the client with which the agent stays
// connected to its parent (ConnectToParent), keeps the latest status of every
// third-party dependency request and publishes each change as the event
// "AgentResourceEvent" to subscribed connections.
//
// Routes:
//   GET    /agent/requests                                   GetRequests
//   GET    /agent/requests/current                           GetCurrentRequest
//   POST   /agent/requests/third-party-dependency            QueueThirdPartyDependency
//   GET    /agent/requests/third-party-dependency/{requestId} GetThirdPartyDependencyStatus
//   DELETE /agent/requests/third-party-dependency/{requestId} CancelThirdPartyDependency
//   POST   /agent/requests/prepare-directory-permissions     PrepareDirectoryPermissions
//   POST   /agent/bootstrap/spawn                            OnBootstrapSpawn
//   POST   /agent/bootstrap/connect                          OnBootstrapConnect
//   POST   /agent/v1/connection-info                         OnAgentConnectionInfo
//   POST   /agent/quit                                       Quit
//
// The agent host owns the server and the request worker and destroys the server first;
// its thread calls Start, ConnectToParent, PollParent and Shutdown. The handlers run on
// the server's "Remoting" loop, and the worker's thread reports statuses.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/AgentRequestWorker.h"
#include "agent/AgentTypes.h"
#include "agent/AuthToken.h"
#include "agent/LocalLinkServer.h"
#include "agent/NonceTokens.h"
#include "base/Folders.h"
#include "base/MaybeType.h"
#include "base/Mutex.h"
#include "base/Thread.h"
#include "binding/BindingTypedRegistration.h"
#include "remoting/RemotingResult.h"
#include "remoting/client/RemotingClient.h"

namespace Vell {

class AgentRemotingServer {
 public:
  static constexpr char kName[] = "Vell Client Agent";
  // The budget of a connection to a parent, and of one attempt.
  static constexpr uint32_t kConnectBudgetMs = 5000;
  static constexpr uint32_t kConnectAttemptMs = 1000;
  static constexpr char kBootstrapSpawnRoute[] = "/agent/bootstrap/spawn";
  // How long a bootstrap spawn waits for the new agent's connection information, and
  // how often it looks.
  static constexpr uint32_t kBootstrapSpawnWaitMs = 5000;
  static constexpr uint32_t kBootstrapSpawnPollMs = 50;

  // `quit` is what POST /agent/quit does (the host sets its quit flag); `folders` and
  // `worker` belong to the host and outlive the server.
  AgentRemotingServer(AuthTokenGenerator tokenGenerator, std::string name, std::string version,
                      const Paths::Folders* folders, std::function<void()> quit, AgentRequestWorker* worker);
  // Shutdown.
  ~AgentRemotingServer();
  AgentRemotingServer(const AgentRemotingServer&) = delete;
  AgentRemotingServer& operator=(const AgentRemotingServer&) = delete;

  // Starts serving on 127.0.0.1 at `port` (0: a free one); logged and not running on
  // failure. Called once: a server that was stopped is not started again.
  MaybeType<Failure, void> Start(uint16_t port);
  bool IsRunning() const { return link_.IsRunning(); }
  // The bound port (0 before Start) and the certificate's fingerprint.
  uint16_t Port() const { return link_.Port(); }
  const std::string& Fingerprint() const { return link_.Fingerprint(); }
  X509* Certificate() const { return link_.Certificate(); }
  // The remoting server, whose registry holds the agent's types.
  RemotingServer& Server() { return link_.Server(); }

  // Makes the token acceptable for exactly one connection; false when the server does not
  // run (the token could not be stored in its hashed form).
  bool CreateNonceToken(const std::string& token);
  // The credentials callback: accepts the user "vell" with an unused token (its hashed
  // form, RemotingServer::HashUserPassword) and no client certificate, and spends the
  // token; refuses everything else.
  bool Authenticate(uint8_t& privilege, std::vector<std::string>& granted, const std::string& user,
                    const char* hashedPassword, const void* clientCertificate);
  // The request callback: runs each call at once on the loop thread, the bootstrap
  // spawn on a thread of its own; a null call is ignored.
  void DispatchCall(RemotingServer& server, RemotingFunctionCall* call);

  // Sends an AgentResourceEvent about `resource` (a registered record) to subscribers;
  // dropped while the server does not run.
  template <typename T>
  void PublishResourceEvent(AgentResourceEventType type, const std::string& uri, const T& resource) {
    PublishResource(type, uri, &resource, BindingRegistry::TypeEntryOf<T>(link_.Server()));
  }
  // The status callback of every queued request: stores the status, then publishes it
  // as an Update.
  void PublishThirdPartyDependencyStatus(const ThirdPartyDependencyStatus& status);

  // Connects the client to the parent's server at `port` as "vell" with `token`,
  // pinning the parent's certificate `fingerprint`, and posts this server's
  // ConnectionInfo (a new one-time token, the port, the process id and the fingerprint)
  // to the parent's POST /agent/v1/connection-info; a refused post counts as a failed
  // attempt. With `closeOnDisconnect`, the agent is to end when this parent goes away.
  MaybeType<Failure, void> ConnectToParent(uint16_t port, const std::string& token, const std::string& fingerprint,
                                           bool closeOnDisconnect);
  // Connects the client to another link server on 127.0.0.1 within the connect budget
  // (agent/ConnectWithRetry.h), with this server's registry for replies.
  MaybeType<Failure, void> ConnectClient(uint16_t port, const std::string& token, const std::string& fingerprint,
                                         const std::function<MaybeType<Failure, void>()>& validate);
  // The client, for a caller that keeps everyone else off it meanwhile (the agent's own
  // uses go through PollParent and the connects above, which serialise among
  // themselves).
  RemotingClient& Client() { return client_; }
  // While the client is connected to a parent, lets it take in messages for up to
  // `limitMs`; whether it is connected afterwards.
  bool PollParent(uint32_t limitMs);
  bool CloseOnDisconnect() const { return closeOnDisconnect_.load(); }
  void SetCloseOnDisconnect(bool close) { closeOnDisconnect_.store(close); }

  // What a newly spawned agent last reported to POST /agent/v1/connection-info, taken
  // out; empty when nothing is pending.
  std::optional<ConnectionInfo> TakePendingConnectionInfo();

  // The bootstrap spawn's wait for the new agent: kBootstrapSpawnWaitMs unless a test
  // sets another.
  void SetBootstrapSpawnWaitForTesting(uint32_t ms) { bootstrapSpawnWaitMs_.store(ms); }

  // Cancels every request ever queued through the worker, waits for the bootstrap spawn
  // calls in progress, and stops the server. Safe to call more than once.
  void Shutdown();

  // ---- Route handlers (loop thread) ----
  AgentRequestQueue GetRequests();
  RemotingTypedResult<AgentRequest> GetCurrentRequest();
  RemotingTypedResult<ThirdPartyDependencyStatus> QueueThirdPartyDependency(
      const ThirdPartyDependencyRequest& request);
  RemotingTypedResult<ThirdPartyDependencyStatus> GetThirdPartyDependencyStatus(const std::string& requestId);
  RemotingResult CancelThirdPartyDependency(const std::string& requestId);
  // Prepares the paths (agent/DirectoryPreparation.h) below the roots of the folder set:
  // 202 without a body, or 500 with the failure, which names each folder and why.
  RemotingResult PrepareDirectoryPermissions(const PrepareDirectoryPermissionsRequest& request);
  // The bootstrap hand-over's first half (on a thread of its own): checks the signature
  // of the executable at the request's path on a sealed copy and starts exactly that copy
  // as "--agent --agent-bootstrap --vellclient-app-port=<this port>" with this agent's
  // five folder options, a new one-time token of this server and its certificate
  // fingerprint on the new agent's standard input; answers with the connection
  // information the new agent posts (the pending one) within the spawn wait.
  // Refusals: 400 "Requested path does not exist.", 400 "Failed verifying signature:
  // ...", 500 "Failed spawning agent: ...", 500 "Failed to establish a connection to
  // the agent" (the new agent is ended).
  RemotingTypedResult<ConnectionInfo> OnBootstrapSpawn(const BootstrapProcessRequest& request);
  // The second half, on the new agent: connects the client to the new parent's server
  // described by `info` (its certificate pinned) and from then on ends with it; 500 with
  // "Failed connecting to new parent: ..." when that fails within the connect budget.
  RemotingResult OnBootstrapConnect(const ConnectionInfo& info);
  RemotingResult OnAgentConnectionInfo(const ConnectionInfo& info);
  RemotingResult Quit();

 private:
  // Where the worker's status callbacks go: the server while it exists, nothing after.
  // The mutex guards the pointer and the count of publications in progress, which run
  // without it; the destructor clears the pointer and waits for the count to reach 0.
  struct StatusSink {
    Mutex mutex;
    ConditionVariable idle;  // with mutex: no publication is in progress
    AgentRemotingServer* server GUARDED_BY(mutex) = nullptr;
    int publishing GUARDED_BY(mutex) = 0;

    void Publish(const ThirdPartyDependencyStatus& status);
  };

  void RegisterApi(RemotingServer& server);
  void PublishResource(AgentResourceEventType type, const std::string& uri, const void* resource,
                       const BindingTypeEntry* resourceType);
  AgentRequest MakeRequestEntry(const ThirdPartyDependencyStatus& status);

  const AuthTokenGenerator tokenGenerator_;
  const std::string name_;
  const std::string version_;
  const Paths::Folders* const folders_;
  const std::function<void()> quit_;
  AgentRequestWorker* const worker_;
  const std::shared_ptr<StatusSink> statusSink_;


  Mutex statusMutex_;
  // Never pruned.
  std::unordered_map<std::string, ThirdPartyDependencyStatus> statuses_ GUARDED_BY(statusMutex_);

  Mutex connectionInfoMutex_;
  std::optional<ConnectionInfo> pendingConnectionInfo_ GUARDED_BY(connectionInfoMutex_);

  Mutex spawnMutex_;
  std::vector<std::unique_ptr<Thread>> spawnCalls_ GUARDED_BY(spawnMutex_);  // "AgentSpawn"

  std::atomic<bool> closeOnDisconnect_{false};
  std::atomic<uint32_t> bootstrapSpawnWaitMs_{kBootstrapSpawnWaitMs};
  // Serialises the connects of the client with the polls of the main thread.
  Mutex clientMutex_;
  LocalLinkServer link_;
  NonceTokens nonces_{link_};
  RemotingClient client_;  // after the server whose registry it uses: destroyed first
};

// The request callback of the launcher's own link servers: runs each call at once on the
// loop thread; a null call is ignored.
void DispatchRemotingRequest(RemotingServer& server, RemotingFunctionCall* call);

// The dependency's name as one safe path component: each of \ / : * ? " < > | becomes
// "_", and what remains must be 1 to 200 characters of A-Z a-z 0-9 blank . _ - that do
// not begin with "."; anything else fails.
MaybeType<Failure, std::string> SafeDependencyName(const std::string& dependency);

}  // namespace Vell
