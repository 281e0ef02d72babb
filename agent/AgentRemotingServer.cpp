// The agent's server in detail (see agent/AgentRemotingServer.h).
//
// Threads: the server's "Remoting" loop runs the handlers and Authenticate, except the
// handler of POST /agent/bootstrap/spawn, which waits for a new agent to call this very
// server back and so runs on a thread of its own (joined by Shutdown); the request
// worker's thread reports statuses; the owner's thread calls Start, ConnectToParent and
// Shutdown and drives the client (PollParent), which the bootstrap connect replaces from
// the loop: a mutex serialises the two. The nonce set, the status map and the pending
// connection info each have a mutex; no callback runs under one of them.
//
// The requests' status callbacks reach the server through a small shared record that the
// destructor empties; a status being stored and published meanwhile (outside the
// record's mutex) is waited for, and what the worker's jobs report afterwards reaches
// nothing.

#include "agent/AgentRemotingServer.h"

#include <chrono>
#include <utility>

#include "agent/ConnectWithRetry.h"
#include "agent/DirectoryPreparation.h"
#include "agent/LinkSecrets.h"
#include "base/CodeSigning.h"
#include "base/CommandLineOptions.h"
#include "base/Paths.h"
#include "base/ServiceThread.h"
#include "base/platform/FileQueries.h"
#include "base/platform/Process.h"
#include "base/platform/CurrentProcess.h"
#include "binding/BindingCallReply.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "remoting/HttpMethod.h"
#include "remoting/RemotingFunctionHandlers.h"

namespace Vell {

namespace {

constexpr size_t kMaxDependencyNameLength = 200;

// Tests plain ASCII ranges, so the answer does not depend on the locale. A byte of a multi-byte
// UTF-8 character matches none of them, so a name with an accented letter is refused rather than
// altered.
bool IsSafeNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' ||
         c == '_' || c == '-';
}

template <typename T>
RemotingTypedResult<T> Refused(uint32_t status, std::string message) {
  RemotingTypedResult<T> result = RemotingTypedResult<T>::FromError(std::move(message));
  result.http.status = status;
  return result;
}

RemotingResult RefusedResult(uint32_t status, const std::string& message) {
  RemotingResult result;
  result.SetError(message);
  result.Http().status = status;
  return result;
}

// A waiting request is not active, and neither is one in a phase past these two. GetRequests and
// GetCurrentRequest rely on this to tell the running job from the queued and finished ones.
bool IsActive(ThirdPartyDependencyStatusPhase phase) {
  return phase == kDependencyDownload || phase == kDependencyInstall;
}

}  // namespace

// Replaces first and checks afterwards, so a separator costs the caller nothing but other odd
// characters fail. For example "a/b:c" becomes "a_b_c" and passes, while "../x" becomes ".._x" and
// is refused for its leading dot.
MaybeType<Failure, std::string> SafeDependencyName(const std::string& dependency) {
  std::string name = dependency;
  for (char& c : name) {
    switch (c) {
      case '\\':
      case '/':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  // The replacement is one character for one, so this length is also that of the requested name.
  // The empty test must come first, because name[0] is read only when it holds.
  bool safe = !name.empty() && name.size() <= kMaxDependencyNameLength && name[0] != '.';
  for (char c : name) safe = safe && IsSafeNameCharacter(c);
  if (!safe) return Failure("Invalid dependency name.");
  return name;
}

void DispatchRemotingRequest(RemotingServer& server, RemotingFunctionCall* call) {
  if (call != nullptr) server.ExecuteCall(call);
}

AgentRemotingServer::AgentRemotingServer(AuthTokenGenerator tokenGenerator, std::string name, std::string version,
                                         const Paths::Folders* folders, std::function<void()> quit,
                                         AgentRequestWorker* worker)
    : tokenGenerator_(std::move(tokenGenerator)),
      name_(std::move(name)),
      version_(std::move(version)),
      folders_(folders),
      quit_(std::move(quit)),
      worker_(worker),
      statusSink_(std::make_shared<StatusSink>()) {
  // The record holds a plain pointer back to the server while the queued callbacks share ownership
  // of the record. A callback that outlives the server therefore still finds a valid record, with
  // a null pointer in it.
  statusSink_->server = this;
}

AgentRemotingServer::~AgentRemotingServer() {
  // Runs while the sink still points here and every member is alive, so a status reported during
  // the cancelling is still stored. Only then is the sink cut off.
  Shutdown();
  // No status reaches the server from now on; one being published is waited for.
  StatusSink& sink = *statusSink_;
  MutexLock hold(sink.mutex);
  // Cleared before the wait so that the count can only fall: a later Publish stops at its null
  // check. The wait releases the mutex while it sleeps, which lets a running Publish take it to
  // count itself out.
  sink.server = nullptr;
  sink.idle.Wait(sink.mutex, [&sink]() REQUIRES(sink.mutex) { return sink.publishing == 0; });
}

// Passes a worker's status to the server in three steps: claim the server under the lock, publish
// without it, then give the claim back. The destructor cannot finish between the first and the
// last step.
void AgentRemotingServer::StatusSink::Publish(const ThirdPartyDependencyStatus& status) {
  AgentRemotingServer* target = nullptr;
  {
    MutexLock hold(mutex);
    if (server == nullptr) return;
    target = server;
    // Raised under the same lock as the pointer is read. Either the destructor sees this count and
    // waits, or it cleared the pointer first and this call has already returned; there is no gap
    // between the two.
    ++publishing;
  }
  // Stored and fired outside the sink's lock: the server's own locks and its event queue
  // are taken there.
  target->PublishThirdPartyDependencyStatus(status);
  {
    MutexLock hold(mutex);
    --publishing;
  }
  idle.NotifyAll();
}

MaybeType<Failure, void> AgentRemotingServer::Start(uint16_t port) {
  LocalLinkServer::Settings settings;
  settings.port = port;
  settings.title = name_;
  settings.description = version_;
  // The types go in before the routes, whose signatures and the resource event refer to them.
  settings.registerApi = [this](RemotingServer& server) {
    Agent::RegisterTypes(server);
    RegisterApi(server);
  };
  settings.requestCallback = [this](RemotingServer& server, RemotingFunctionCall* call) { DispatchCall(server, call); };
  settings.credentials = [this](uint8_t& privilege, std::vector<std::string>& granted, const std::string& user,
                                const char* password, const void* context) {
    return Authenticate(privilege, granted, user, password, context);
  };
  return link_.Start(settings);
}

// ---- Authentication ----

bool AgentRemotingServer::CreateNonceToken(const std::string& token) { return nonces_.Add(token); }

bool AgentRemotingServer::Authenticate(uint8_t& privilege, std::vector<std::string>& granted,
                                       const std::string& user, const char* hashedPassword,
                                       const void* clientCertificate) {
  return nonces_.Authenticate(privilege, granted, user, hashedPassword, clientCertificate);
}

// ---- Calls and events ----

void AgentRemotingServer::DispatchCall(RemotingServer& server, RemotingFunctionCall* call) {
  if (call == nullptr) return;
  if (call->entry != nullptr && call->entry->urlTemplate == kBootstrapSpawnRoute) {
    // Declared outside the block so that the failure survives it and the fallback call runs with
    // spawnMutex_ released.
    Failure noThread;
    {
      MutexLock hold(spawnMutex_);
      // The thread keeps a reference to the server and the bare call pointer. Both stay usable
      // because Shutdown joins the stored threads before it stops the link.
      auto spawn = LaunchThread(ThreadName("AgentSpawn"), [&server, call] { server.ExecuteCall(call); });
      if (spawn.Succeeded()) {
        // Stored under the same lock that covered the launch, so Shutdown cannot empty the list
        // between the two and miss this thread. A finished thread stays in the list until Shutdown
        // joins it.
        spawnCalls_.push_back(spawn.TakeValue());
        return;
      }
      noThread = spawn.TakeFailure();
    }
    // Without a thread of its own the call is answered here, on the loop.
    StructuredLogging::Log(Log::ERROR, noThread);
  }
  // Also a call without a function (a protocol error): it is answered, not dropped.
  server.ExecuteCall(call);
}

// The untyped half of PublishResourceEvent: the resource arrives as a bare pointer plus its
// registry entry, and is turned into a generic value that the event can carry. The pointer is
// needed only during this call.
void AgentRemotingServer::PublishResource(AgentResourceEventType type, const std::string& uri, const void* resource,
                                          const BindingTypeEntry* resourceType) {
  if (!IsRunning()) return;
  RemotingServer& server = link_.Server();
  BindingResult data;
  BindingConverter::StructToValue(&server, data, resource, resourceType);
  // A resource that cannot be converted costs only its event. A status stored earlier stays in the
  // map and can still be fetched through the status route.
  if (!data.Succeeded()) {
    StructuredLogging::Log(Log::ERROR, "Couldn't convert resource for event uri \"%s\" {#error_name!}", uri,
                           std::string("agent_serialize_resource"));
    return;
  }
  AgentResourceEvent event;
  event.uri = uri;
  event.eventType = type;
  event.data.MoveFrom(data);
  const BindingEventEntry* entry = server.FindEvent(Agent::kResourceEventName);
  if (entry != nullptr) server.FireEvent(entry, &event, 0);
}

void AgentRemotingServer::PublishThirdPartyDependencyStatus(const ThirdPartyDependencyStatus& status) {
  {
    MutexLock hold(statusMutex_);
    // Replaces the earlier status of the same id, so the map holds the latest state and no
    // history. It is stored before the event goes out, so a subscriber that reacts by asking for
    // the status finds this one or a newer one.
    statuses_[status.id] = status;
  }
  PublishResourceEvent(kAgentResourceUpdate, ThirdPartyDependencyUri(status.id), status);
}

// ---- The parent link ----

MaybeType<Failure, void> AgentRemotingServer::ConnectClient(
    uint16_t port, const std::string& token, const std::string& fingerprint,
    const std::function<MaybeType<Failure, void>()>& validate) {
  // Held across all attempts, so a PollParent on another thread can wait for the whole 5000 ms
  // budget. The validate callback also runs under this lock and must use client_ directly; calling
  // PollParent or ConnectClient from it would lock the mutex a second time.
  MutexLock hold(clientMutex_);
  return ConnectRemotingClientWithRetry(client_, &link_.Server(), "https://127.0.0.1:" + std::to_string(port), token,
                                        fingerprint, validate, kConnectBudgetMs, kConnectAttemptMs);
}

// Builds this server's own connection details first and then connects, posting them as the
// validation step. A connection therefore counts as made only once the parent has accepted the
// details it needs to call back.
MaybeType<Failure, void> AgentRemotingServer::ConnectToParent(uint16_t port, const std::string& token,
                                                              const std::string& fingerprint,
                                                              bool closeOnDisconnect) {
  // The port and the fingerprint sent below exist only once Start has succeeded, so Start must
  // come first.
  if (!IsRunning()) return Failure("The agent's server is not running");
  MaybeType<Failure, std::string> own = tokenGenerator_();
  if (own.Failed()) return own.TakeFailure();
  ConnectionInfo info;
  info.token = own.TakeValue();
  info.port = Port();
  info.pid = Platform::GetCurrentProcessId();
  info.fingerprint = Fingerprint();
  // The token has to be known here before the parent hears of it, since the parent may connect
  // back as soon as the post arrives.
  if (!CreateNonceToken(info.token)) return Failure("The agent's server is not running");

  RemotingServer* registry = &link_.Server();
  // The details are captured by reference and stay the same for each attempt, so a retry posts the
  // same token and does not issue another.
  MaybeType<Failure, void> connected = ConnectClient(port, token, fingerprint, [this, registry, &info] {
    auto call = [this](uint32_t method, const char* route, const BindingProperty& arguments) {
      // Uses the client without locking, because ConnectClient already holds clientMutex_ around
      // this callback.
      return client_.Call(method, route, arguments);
    };
    return Binding::CallAndBindResult<void>(call, registry, kHttpPost, "/agent/v1/connection-info", info);
  });
  // Set only after success. A failed connect, or one made without the option, leaves the flag as
  // it was and does not clear it.
  if (connected.Succeeded() && closeOnDisconnect) {
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "Connection established, will close on disconnect");
    closeOnDisconnect_.store(true);
  }
  return connected;
}

bool AgentRemotingServer::PollParent(uint32_t limitMs) {
  MutexLock hold(clientMutex_);
  // Returns at once when there is no connection, without using up limitMs, so a caller that loops
  // on this must pause by itself.
  if (!client_.IsConnected()) return false;
  client_.ProcessMessages(limitMs);
  // Asked again because the connection can end while messages are being processed.
  return client_.IsConnected();
}

// Hands each reported connection out once, so that a later spawn does not pick up the details of
// an agent already answered for.
std::optional<ConnectionInfo> AgentRemotingServer::TakePendingConnectionInfo() {
  MutexLock hold(connectionInfoMutex_);
  std::optional<ConnectionInfo> pending = std::move(pendingConnectionInfo_);
  // Moving from an optional leaves it engaged with a moved-from value. Without the reset the next
  // call would report a connection that has already been taken.
  pendingConnectionInfo_.reset();
  return pending;
}

// The order matters: cancel the jobs, then join the spawn threads, then stop the link. A second
// call finds the thread list empty, and cancels and stops again.
void AgentRemotingServer::Shutdown() {
  std::vector<std::string> ids;
  {
    MutexLock hold(statusMutex_);
    ids.reserve(statuses_.size());
    // Only the ids are copied, so the worker is called without statusMutex_, which its thread
    // needs to store a status. Entries are not removed, so finished requests are among these ids
    // too.
    for (const auto& entry : statuses_) ids.push_back(entry.first);
  }
  if (worker_ != nullptr) {
    for (const std::string& id : ids) worker_->Cancel(id);
  }
  // The spawn calls answer through the loop, which must still run.
  std::vector<std::unique_ptr<Thread>> spawnCalls;
  {
    MutexLock hold(spawnMutex_);
    // Taken out so that the joins run without spawnMutex_. The loop takes that mutex in
    // DispatchCall, and a loop blocked there could not receive the connection information that a
    // spawn thread is waiting for.
    spawnCalls.swap(spawnCalls_);
  }
  // Can take about as long as the spawn wait, 5000 ms by default, when a new agent has been
  // started but has not reported yet.
  for (const std::unique_ptr<Thread>& call : spawnCalls) call->Join();
  link_.Stop();
}

// ---- Routes ----

void AgentRemotingServer::RegisterApi(RemotingServer& server) {
  server.RegisterRoute<kHttpGet, AgentRequestQueue()>("/agent/requests", [this] { return GetRequests(); })
      .Description("Get the list of pending and active requests being handled by the agent");
  server
      .RegisterRoute<kHttpGet, RemotingTypedResult<AgentRequest>()>("/agent/requests/current",
                                                                    [this] { return GetCurrentRequest(); })
      .Description("Get the active request being handled by the agent");
  server
      .RegisterRoute<kHttpPost, RemotingTypedResult<ThirdPartyDependencyStatus>(const ThirdPartyDependencyRequest&)>(
          "/agent/requests/third-party-dependency",
          [this](const ThirdPartyDependencyRequest& request) { return QueueThirdPartyDependency(request); })
      .BodyArgument("request", "Installation information")
      .Description("Queue a third party dependency for install");
  // Shares its path with the DELETE route below; the method alone tells them apart. The name in
  // braces must match the one given to PathArgument.
  server
      .RegisterRoute<kHttpGet, RemotingTypedResult<ThirdPartyDependencyStatus>(const std::string&)>(
          "/agent/requests/third-party-dependency/{requestId}",
          [this](const std::string& requestId) { return GetThirdPartyDependencyStatus(requestId); })
      .PathArgument("requestId", "Identifier of the original request")
      .Description("Get the current status for a third party dependency job");
  server
      .RegisterRoute<kHttpDelete, RemotingResult(const std::string&)>(
          "/agent/requests/third-party-dependency/{requestId}",
          [this](const std::string& requestId) { return CancelThirdPartyDependency(requestId); })
      .PathArgument("requestId", "Identifier of the original request")
      .Description(
          "Cancel a third party dependency job. NOTE: The job may not instantly cancel. Please wait until the "
          "resource is notified as cancelled to assume it is no longer in progress.");
  server
      .RegisterRoute<kHttpPost, RemotingResult(const PrepareDirectoryPermissionsRequest&)>(
          "/agent/requests/prepare-directory-permissions",
          [this](const PrepareDirectoryPermissionsRequest& request) { return PrepareDirectoryPermissions(request); })
      .BodyArgument("request", "Paths information")
      .Description("Prepare permissions on a collection of paths for use by all users");
  // Registered with the same constant that DispatchCall compares against. If the two texts
  // differed, this handler would run on the loop and block it while it waits.
  server
      .RegisterRoute<kHttpPost, RemotingTypedResult<ConnectionInfo>(const BootstrapProcessRequest&)>(
          kBootstrapSpawnRoute,
          [this](const BootstrapProcessRequest& request) { return OnBootstrapSpawn(request); })
      .BodyArgument("request", "Request containing information about where to find the new agent")
      .Description(
          "Start a new agent using the elevation context of the current running one.Returns connection "
          "information for the new agent.");
  server
      .RegisterRoute<kHttpPost, RemotingResult(const ConnectionInfo&)>(
          "/agent/bootstrap/connect", [this](const ConnectionInfo& info) { return OnBootstrapConnect(info); })
      .BodyArgument("connection-info", "Information for connecting to the client")
      .Description("Complete the bootstrap process with the new client");
  // The receiving end of ConnectToParent: a spawned agent posts here on the agent that started it,
  // and OnBootstrapSpawn picks the details up.
  server
      .RegisterRoute<kHttpPost, RemotingResult(const ConnectionInfo&)>(
          "/agent/v1/connection-info", [this](const ConnectionInfo& info) { return OnAgentConnectionInfo(info); })
      .BodyArgument("connection-info", "Information for connecting to the agent")
      .Description("Accept a connection from another agent");
  server.RegisterRoute<kHttpPost, RemotingResult()>("/agent/quit", [this] { return Quit(); })
      .Description("Quit the agent");
}

// Takes no lock itself: both callers hold statusMutex_ and pass a reference into the map.
AgentRequest AgentRemotingServer::MakeRequestEntry(const ThirdPartyDependencyStatus& status) {
  AgentRequest request;
  request.type = kAgentRequestThirdPartyDependency;
  request.id = status.id;
  RemotingServer& server = link_.Server();
  BindingResult value;
  BindingConverter::StructToValue(&server, value, &status,
                                  BindingRegistry::TypeEntryOf<ThirdPartyDependencyStatus>(server));
  // If the conversion fails, the entry still goes out with its type and id, only without a status.
  if (value.Succeeded()) request.status.MoveFrom(value);
  return request;
}

// Sorts the stored statuses by phase. With A waiting, B downloading and C in neither a waiting nor
// an active phase, the answer has A as pending, B as current and no C. The map is unordered, so
// the order of the pending list says nothing about which job runs next.
AgentRequestQueue AgentRemotingServer::GetRequests() {
  AgentRequestQueue queue;
  MutexLock hold(statusMutex_);
  for (const auto& [id, status] : statuses_) {
    if (status.phase == kDependencyWaiting) {
      AgentRequest pending;
      pending.type = kAgentRequestThirdPartyDependency;
      pending.id = id;
      queue.pending.push_back(std::move(pending));
    } else if (IsActive(status.phase)) {
      queue.current = MakeRequestEntry(status);
    }
  }
  return queue;
}

RemotingTypedResult<AgentRequest> AgentRemotingServer::GetCurrentRequest() {
  MutexLock hold(statusMutex_);
  for (const auto& entry : statuses_) {
    if (IsActive(entry.second.phase)) return RemotingTypedResult<AgentRequest>(MakeRequestEntry(entry.second));
  }
  return Refused<AgentRequest>(404, "No current request.");
}

// Checks the request, gives it an id, records it as waiting and hands it to the worker. The
// install itself happens later on the worker's thread, and its progress comes back through the
// status callback.
RemotingTypedResult<ThirdPartyDependencyStatus> AgentRemotingServer::QueueThirdPartyDependency(
    const ThirdPartyDependencyRequest& request) {
  using Result = RemotingTypedResult<ThirdPartyDependencyStatus>;
  MaybeType<Failure, std::string> name = SafeDependencyName(request.dependency);
  if (name.Failed()) return Refused<ThirdPartyDependencyStatus>(400, name.GetFailure().GetMessage());
  if (worker_ == nullptr || folders_ == nullptr) {
    return Refused<ThirdPartyDependencyStatus>(500, "The agent takes no requests.");
  }
  // The id comes from the generator that also makes login tokens, but it is not passed to
  // CreateNonceToken and so admits no connection.
  MaybeType<Failure, std::string> id = tokenGenerator_();
  if (id.Failed()) return Refused<ThirdPartyDependencyStatus>(500, id.GetFailure().GetMessage());

  AgentRequestWorker::QueuedRequest queued;
  queued.id = id.GetValue();
  queued.name = name.TakeValue();
  queued.arguments = request.args;
  queued.downloadRoot = folders_->dataRoot;
  queued.url = request.url;
  // Captures the shared record and not the server, since the worker is destroyed after the server
  // and may still call this in between.
  queued.statusCallback = [sink = statusSink_](const ThirdPartyDependencyStatus& status) { sink->Publish(status); };

  ThirdPartyDependencyStatus status;
  status.id = queued.id;
  status.phase = kDependencyWaiting;
  // Stored and announced before the worker can see the request, so that its first
  // status is never overwritten by this one nor announced before it.
  {
    MutexLock hold(statusMutex_);
    statuses_[status.id] = status;
  }
  PublishResourceEvent(kAgentResourceCreate, ThirdPartyDependencyUri(status.id), status);
  worker_->Enqueue(std::move(queued));

  Result result(status);
  // 202 because the work has only been accepted. The body is the local waiting status even if the
  // worker has already moved on; the caller follows the id from there.
  result.http.status = 202;
  return result;
}

RemotingTypedResult<ThirdPartyDependencyStatus> AgentRemotingServer::GetThirdPartyDependencyStatus(
    const std::string& requestId) {
  // Held while the answer is built, because the worker's thread may overwrite the entry at any
  // time.
  MutexLock hold(statusMutex_);
  auto found = statuses_.find(requestId);
  if (found == statuses_.end()) return Refused<ThirdPartyDependencyStatus>(404, "Request ID not found.");
  return RemotingTypedResult<ThirdPartyDependencyStatus>(found->second);
}

RemotingResult AgentRemotingServer::CancelThirdPartyDependency(const std::string& requestId) {
  bool known = false;
  {
    MutexLock hold(statusMutex_);
    known = statuses_.count(requestId) != 0;
  }
  if (!known) return RefusedResult(404, "Request ID not found.");
  // Called with statusMutex_ released, so the worker's thread can store a status meanwhile. The
  // map is not touched here; a change of phase shows only once the job reports it. An id whose job
  // has already ended is still known and also gets 204.
  if (worker_ != nullptr) worker_->Cancel(requestId);
  RemotingResult result;
  result.Http().status = 204;
  return result;
}

RemotingResult AgentRemotingServer::PrepareDirectoryPermissions(const PrepareDirectoryPermissionsRequest& request) {
  if (folders_ == nullptr) return RefusedResult(500, "The agent prepares no directories.");
  // Runs to its end on the loop thread, so other calls wait meanwhile, and the 202 below is sent
  // after the folders have been prepared.
  MaybeType<Failure, void> prepared = PrepareDirectories(request.paths, AgentPreparationRoots(*folders_), *folders_);
  if (prepared.Failed()) {
    Failure failure = prepared.TakeFailure();
    // The field is added for the log entry; the caller receives only the message.
    failure.AddFields({{"error_name_str", StructuredLogging::Field::Text("agent_prepare_directory_permissions")}});
    StructuredLogging::Log(Log::ERROR, failure);
    return RefusedResult(500, failure.GetMessage());
  }
  RemotingResult result;
  result.Http().status = 202;
  return result;
}

RemotingTypedResult<ConnectionInfo> AgentRemotingServer::OnBootstrapSpawn(const BootstrapProcessRequest& request) {
  if (!FileSystem::Exists(request.path.c_str())) return Refused<ConnectionInfo>(400, "Requested path does not exist.");
  // What runs is the copy that was checked, so the file may change on disk meanwhile.
  auto verified = CodeSigning::OpenVerified(request.path);
  if (verified.Failed()) {
    return Refused<ConnectionInfo>(400, verified.TakeFailure().AddContext("Failed verifying signature").GetMessage());
  }
  MaybeType<Failure, std::string> token = tokenGenerator_();
  // The new agent logs in to this server with this token, so it must be registered before the
  // process starts. GetValue is reached only when the generator succeeded.
  if (token.Failed() || !CreateNonceToken(token.GetValue())) {
    return Refused<ConnectionInfo>(500, "Failed spawning agent: no token for the new agent");
  }
  // Only the port is put on the command line, for example "--vellclient-app-port=50123". The token
  // and the fingerprint go through the standard input below, which is where the new agent reads
  // them.
  std::vector<std::string> arguments = {Option::kAgent, Option::kAgentBootstrap,
                                        std::string(Option::kVellClientAppPort) + "=" + std::to_string(Port())};
  if (folders_ != nullptr) {
    const Arguments folderArguments = FolderArguments(*folders_);
    arguments.insert(arguments.end(), folderArguments.begin(), folderArguments.end());
  }
  const std::string folder = Paths::GetParentPath(request.path);
  auto spawned = ProcessSpawnImageWithInput(*verified.GetValue(), request.path.c_str(), folder.c_str(), arguments,
                                            FormatLinkSecrets({token.GetValue(), Fingerprint()}));
  if (spawned.Failed()) {
    return Refused<ConnectionInfo>(500, spawned.TakeFailure().AddContext("Failed spawning agent").GetMessage());
  }
  std::unique_ptr<ProcessHandle> agent = spawned.TakeValue();

  using Clock = std::chrono::steady_clock;
  // Measured on the steady clock, so setting the system time does not shorten or stretch the wait.
  // The limit is read once, and a later change applies to the next spawn.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(bootstrapSpawnWaitMs_.load());
  for (;;) {
    // Looked at before the deadline is tested, so information that arrives during the last pause
    // is still accepted and a wait of 0 still looks once. With 5000 ms and pauses of 50 ms this
    // makes at most about 100 looks.
    std::optional<ConnectionInfo> info = TakePendingConnectionInfo();
    if (info.has_value()) {
      Log::Write(Log::ALWAYS, Log::Channel::DBG, "Agent launched and connection info received.");
      return RemotingTypedResult<ConnectionInfo>(std::move(*info));
    }
    if (Clock::now() >= deadline) break;
    // Sleeps with no lock held, so that the loop can store the new agent's post in
    // OnAgentConnectionInfo.
    std::this_thread::sleep_for(std::chrono::milliseconds(kBootstrapSpawnPollMs));
  }
  ProcessTerminate(agent.get());
  return Refused<ConnectionInfo>(500, "Failed to establish a connection to the agent");
}

RemotingResult AgentRemotingServer::OnBootstrapConnect(const ConnectionInfo& info) {
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Received connection from new parent");
  // No validation step: unlike ConnectToParent, this posts nothing back, as the new parent has
  // already reached this server. It runs on the loop, which serves nothing else until the connect
  // succeeds or its budget runs out.
  MaybeType<Failure, void> connected = ConnectClient(info.port, info.token, info.fingerprint, nullptr);
  if (connected.Failed()) {
    Failure failure = connected.TakeFailure();
    failure.AddContext("Failed connecting to new parent {#error_name!}", std::string("agent_bootstrap_connect"));
    StructuredLogging::Log(Log::ERROR, failure);
    return RefusedResult(500, failure.GetMessage());
  }
  // Set only once the new connection stands, so a failed hand-over does not tie the agent's life
  // to a parent it never reached.
  closeOnDisconnect_.store(true);
  RemotingResult result;
  result.Http().status = 200;
  return result;
}

RemotingResult AgentRemotingServer::OnAgentConnectionInfo(const ConnectionInfo& info) {
  MutexLock hold(connectionInfoMutex_);
  // One slot: a newer report replaces one that has not been taken yet. The mutex is needed because
  // the spawn thread polls this slot while the loop writes it.
  pendingConnectionInfo_ = info;
  return RemotingResult();
}

RemotingResult AgentRemotingServer::Quit() {
  // Only passes the wish on. The server is not stopped from here, because this runs on its own
  // loop, which still has to send the answer.
  if (quit_) quit_();
  return RemotingResult();
}

}  // namespace Vell
