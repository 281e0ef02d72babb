// RemotingServer's lifecycle and socket loop (see remoting/RemotingServer.h): starting and
// stopping, the transport factories, and the "Remoting" loop thread that accepts
// connections up to kMaxConnections, identifies each one's transport from its first
// bytes, feeds it what arrives, writes what it produces, and closes connections that are
// done, idle, unidentified or in the way of a new one.
//
// Ownership: the server owns the listening socket, the wake-up event, the loop thread,
// the connections (by socket handle) with their transports, and the factories.
//
// Threads and locks: the connections and their three maps belong to the loop thread and
// are not locked; they are written before the loop starts and after Shutdown joins it,
// else only by the loop. wakeMutex_ guards the wake-up event against Wake from any
// thread; factoryMutex_ guards the factory lists and the number engine, and is released
// before a factory is asked anything.
//
// At kMaxConnections a connection that has not proven credentials (or is closing) gives
// way to a new one, the oldest first, so that peers which never authenticate cannot lock
// out those who do. A transport is identified through the transport factories
// (remoting/RemotingTransportFactory.h). A completed call returns to the loop, which
// writes its reply, also to a peer that has shut down its sending side meanwhile. A
// JSON-RPC batch takes the loop one entry per turn (SetBatchLimits). Events fired in the
// registry are queued by the emitter and fanned out on the loop thread. Each queue,
// callback and the function-entry map has a mutex of its own, never held while outside
// code runs; Shutdown joins the loop before it touches what the loop owns.
#include "remoting/RemotingServer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/StringPrintf.h"
#include "base/platform/ErrorText.h"
#include "logging/Log.h"

namespace Vell {
namespace {

constexpr uint64_t kFailureChannels = Log::Channel::DBG | Log::Channel::NET;
constexpr uint64_t kNoteChannels = Log::Channel::DBG | Log::Channel::XTR | Log::Channel::NET;
constexpr int kListenBacklog = 62;
constexpr size_t kReadSize = 65536;
constexpr size_t kDrainSize = 4096;
constexpr int64_t kPollWindow = 10000000;  // 10 ms
constexpr size_t kKeptOutputCapacity = 65536;
constexpr uint32_t kLoopbackAddress = 0x0100007F;  // 127.0.0.1 in network order

int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsRetry(uint32_t error) {
  return error == Win32Error::SocketInterrupted || error == Win32Error::SocketWouldBlock;
}

std::string ErrorText(uint32_t error) {
  char buffer[1024];
  return GetErrorText(error, buffer, sizeof buffer);
}

bool IsLoopback(const Net::SocketAddress& address) {
  return (address.addressNetworkOrder & 0xFF) == 127;
}

}  // namespace

RemotingServer::RemotingServer() {
  std::random_device device;
  const uint32_t seed = device() % 0x7FFFFFFF;
  numbers_.seed(seed == 0 ? 1 : seed);
}

// The entries' handlers go before the registry's function entries they point at.
RemotingServer::~RemotingServer() { Shutdown(false); }

// ---- Lifecycle ----

bool RemotingServer::Start(const char* host, int port, const RemotingApiInfo& apiInfo) {
  Net::SocketAddress address;
  const uint32_t resolved = Net::ResolveIPv4(address, host, port);
  if (resolved != 0) {
    Log::Write(Log::ERROR, kFailureChannels,
               "RemotingServer: Failed to resolve host:port '%s:%d' to an ipv4 address. getaddrinfo returned: %d",
               host, port, static_cast<int>(resolved));
    return false;
  }
  // The server speaks to processes of this machine only; it never listens where another
  // machine could reach it.
  if (!IsLoopback(address)) {
    Log::Write(Log::ERROR, kFailureChannels,
               "RemotingServer: Refusing to listen on '%s:%d': only loopback addresses are served.", host, port);
    return false;
  }
  Shutdown(true);

  uint32_t error = 0;
  Net::Socket socket = Net::Socket::Create(Net::kSocketStream, error);
  if (!socket.IsValid()) {
    Log::Write(Log::ERROR, kFailureChannels, "RemotingServer: Couldn't create socket. socket returned: %d",
               static_cast<int>(error));
    return false;
  }
  socket.SetReuseAddress();
  error = socket.Bind(address);
  if (error != 0) {
    Log::Write(Log::ERROR, kFailureChannels, "RemotingServer: Couldn't create socket. bind returned: %d",
               static_cast<int>(error));
    return false;
  }
  return Listen(std::move(socket), apiInfo);
}

bool RemotingServer::Listen(Net::Socket socket, const RemotingApiInfo& apiInfo) {
  Shutdown(true);
  listenSocket_ = std::move(socket);
  stopRequested_.store(false);
  apiInfo_ = apiInfo;
  SetRequestCallback({});
  localAddresses_ = Net::GetLocalIPv4Addresses(Net::kSocketStream);
  running_.store(true, std::memory_order_release);
  if (!BuiltinsRegistered()) {
    RegisterBuiltins();
    RegisterBuiltinFunctions();
    AddEventListener(this);
    MarkFunctionsChanged();
  }

  uint32_t error = listenSocket_.SetNonBlocking();
  if (error == 0) error = listenSocket_.Listen(kListenBacklog);
  if (error != 0) {
    Log::Write(Log::ERROR, kFailureChannels, "RemotingServer: Couldn't initialize socket. listen returned: %d",
               static_cast<int>(error));
    Shutdown(true);
    return false;
  }
  {
    MutexLock hold(wakeMutex_);
    error = wakeEvent_.Open();
  }
  if (error != 0) {
    Log::Write(Log::ERROR, kFailureChannels, "RemotingServer: Couldn't create the wake-up event: %d",
               static_cast<int>(error));
    Shutdown(true);
    return false;
  }
  {
    MutexLock hold(eventMutex_);
    eventsOpen_ = true;
  }
  thread_ = Thread::Create(&RemotingServer::RunLoop, this, ThreadName("Remoting"));
  if (thread_ == nullptr) {
    Shutdown(true);
    return false;
  }
  loopStarted_.store(true);
  return true;
}

void RemotingServer::Stop() { Shutdown(false); }

void RemotingServer::Shutdown(bool keepRegistrations) {
  if (!running_.load(std::memory_order_acquire)) return;
  stopRequested_.store(true);
  Wake();
  if (thread_ != nullptr) {
    thread_->Join();
    thread_.reset();
  }
  SetRequestCallback({});
  {
    MutexLock hold(wakeMutex_);
    wakeEvent_.Close();
  }
  listenSocket_.Close();

  std::deque<RemotingFunctionCall*> completed;
  {
    MutexLock hold(completedMutex_);
    completed.swap(completed_);
  }
  for (RemotingFunctionCall* call : completed) {
    const RemotingConnection* connection =
        call->request == nullptr ? nullptr : FindConnectionById(call->request->origin.connectionId);
    if (connection != nullptr && connection->transport != nullptr) {
      connection->transport->DestroyRequest(call->request);
    } else {
      delete call->request;
    }
    ReleaseCall(call);
  }
  {
    MutexLock hold(eventMutex_);
    eventsOpen_ = false;
    for (RemotingEventRecord* record : events_) delete record;
    events_.clear();
  }
  eventSpace_.NotifyAll();

  while (!connections_.empty()) CloseConnection(connections_.begin()->second.get());
  subscribers_.clear();
  {
    MutexLock hold(factoryMutex_);
    factories_.clear();
    ownedFactories_.clear();
  }
  {
    MutexLock hold(securityMutex_);
    securityView_.store(nullptr, std::memory_order_release);
    security_.reset();
  }

  if (!keepRegistrations) {
    std::vector<const BindingFunctionEntry*> functions;
    {
      MutexLock hold(functionMutex_);
      for (const auto& [function, entry] : functionEntries_) functions.push_back(function);
    }
    for (const BindingFunctionEntry* function : functions) {
      UnregisterFunction(const_cast<BindingFunctionEntry*>(function));
    }
    RemoveEventListener(this);
    Clear();
    running_.store(false, std::memory_order_release);
  }
}
void RemotingServer::AddTransportFactory(RemotingTransportFactory* factory) {
  if (factory == nullptr) return;
  factory->RegisterBuiltins(*this);
  MutexLock hold(factoryMutex_);
  const uint8_t priority = factory->GetPriority();
  auto file = [&](std::vector<RemotingTransportFactory*>& list) {
    auto at = std::find_if(list.begin(), list.end(),
                           [priority](RemotingTransportFactory* other) { return other->GetPriority() <= priority; });
    list.insert(at, factory);
  };
  file(factories_[""]);
  for (const std::string& protocol : factory->GetProtocols()) file(factories_[protocol]);
  ownedFactories_.emplace_back(factory);
}
Net::SocketAddress RemotingServer::GetBoundAddress() const {
  Net::SocketAddress address;
  listenSocket_.GetName(address);
  return address;
}

std::string RemotingServer::PeerAddressText(const Net::SocketAddress& address) {
  uint8_t bytes[4];
  std::memcpy(bytes, &address.addressNetworkOrder, sizeof bytes);
  return StringPrintf("%1.%2.%3.%4:%5", static_cast<uint32_t>(bytes[0]), static_cast<uint32_t>(bytes[1]),
                      static_cast<uint32_t>(bytes[2]), static_cast<uint32_t>(bytes[3]),
                      static_cast<uint32_t>(ByteOrder::Swap16(address.portNetworkOrder)));
}

// ---- The loop ----

void RemotingServer::RunLoop(void* server) { static_cast<RemotingServer*>(server)->Run(); }

void RemotingServer::Run() {
  loopThreadId_.store(GetCurrentThreadId(), std::memory_order_release);
  std::vector<int> readable;
  std::vector<int> writable;
  for (;;) {
    if (stopRequested_.load()) {
      ProcessCompletedCalls();
      DistributeEvents();
      for (auto& [handle, connection] : connections_) WriteConnection(*connection);
      break;
    }
    const int timeout = CollectSockets();
    const Net::SocketIo polled = Net::Poll(pollEntries_.data(), pollEntries_.size(), timeout);
    if (polled.value < 0) {
      if (IsRetry(polled.error)) continue;
      if (!stopRequested_.load()) {
        Log::Write(Log::ERROR, kFailureChannels,
                   "RemotingServer: Failed to select on %d sockets.  select returned: %d, errno: %d %s",
                   static_cast<int>(pollEntries_.size()), -1, static_cast<int>(polled.error),
                   ErrorText(polled.error).c_str());
      }
      break;
    }
    readable.clear();
    writable.clear();
    for (const Net::PollEntry& entry : pollEntries_) {
      const uint16_t trouble = Net::kPollError | Net::kPollHangUp;
      if (entry.handle == wakeEvent_.Handle()) {
        if (entry.found != 0) wakeEvent_.Clear();
        continue;
      }
      if ((entry.wanted & Net::kPollRead) != 0 && (entry.found & (Net::kPollRead | trouble)) != 0) {
        readable.push_back(entry.handle);
      }
      if ((entry.wanted & Net::kPollWrite) != 0 && (entry.found & (Net::kPollWrite | trouble)) != 0) {
        writable.push_back(entry.handle);
      }
    }

    ProcessCompletedCalls();
    AdvanceBatches();
    DistributeEvents();
    for (int handle : writable) {
      auto found = connections_.find(handle);
      if (found != connections_.end()) WriteConnection(*found->second);
    }
    CloseOverdue(SteadyNow());
    FinishClosingConnections();
    for (int handle : readable) {
      if (handle == listenSocket_.Handle()) {
        AcceptConnection();
        continue;
      }
      auto found = connections_.find(handle);
      if (found != connections_.end()) ReadConnection(*found->second);
    }
    ProcessAsyncOperations();
  }
  // Nothing empties the event queue any more: emitters are refused from now on.
  {
    MutexLock hold(eventMutex_);
    eventsOpen_ = false;
  }
  eventSpace_.NotifyAll();
}

void RemotingServer::Wake() {
  MutexLock hold(wakeMutex_);
  if (wakeEvent_.IsOpen()) wakeEvent_.Signal();
}

int RemotingServer::CollectSockets() {
  int timeout = 1000;
  pollEntries_.clear();
  pollEntries_.push_back({wakeEvent_.Handle(), Net::kPollRead, 0});
  if (connections_.size() < kMaxConnections || ChooseConnectionToGiveWay() != nullptr) {
    pollEntries_.push_back({listenSocket_.Handle(), Net::kPollRead, 0});
  }
  const int64_t now = SteadyNow();
  for (auto& [handle, connection] : connections_) {
    uint16_t wanted = 0;
    // A closing connection whose sending side is shut down waits for the peer's end.
    if ((!connection->closing && !connection->peerEnded && connection->inputRoom > 0) ||
        (connection->sendShutDown && !connection->peerEnded)) {
      wanted |= Net::kPollRead;
    }
    if (!connection->output.empty() || !connection->pendingEvents.empty()) {
      wanted |= Net::kPollWrite;
    } else if (connection->wantsPoll) {
      if (now - connection->lastActivity <= kPollWindow || now < connection->lastActivity) {
        timeout = 10;
      } else {
        wanted |= Net::kPollWrite;
      }
    }
    if (wanted != 0) pollEntries_.push_back({handle, wanted, 0});
    if (!connection->batchesToCheck.empty() || !connection->batchesToAnswer.empty()) timeout = 0;
    // A connection whose input has ended and whose output is sent is shut down at once.
    const bool ended = connection->closing || (connection->transport != nullptr &&
                                               (!connection->transport->IsInputOpen() ||
                                                (connection->peerEnded && !connection->wantsPoll)));
    if (ended && !connection->sendShutDown && connection->output.empty() && connection->callsInFlight == 0) timeout = 0;
    const int64_t deadline = connection->closing || connection->transport == nullptr
                                 ? 0
                                 : connection->transport->InputDeadline();
    if (deadline != 0) {
      const int64_t left = (deadline - now) / 1000000 + 1;
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, timeout));
    }
  }
  return timeout;
}

RemotingConnection* RemotingServer::ChooseConnectionToGiveWay() {
  RemotingConnection* chosen = nullptr;
  for (auto& [handle, connection] : connections_) {
    if (connection->callsInFlight != 0) continue;
    // On its way out anyway, with nothing left to send.
    if (connection->closing && connection->output.empty()) return connection.get();
    if (connection->proven && !connection->closing) continue;
    if (chosen == nullptr || connection->acceptedAt < chosen->acceptedAt) chosen = connection.get();
  }
  return chosen;
}

void RemotingServer::AcceptConnection() {
  RemotingConnection* givesWay = connections_.size() < kMaxConnections ? nullptr : ChooseConnectionToGiveWay();
  if (connections_.size() >= kMaxConnections && givesWay == nullptr) return;  // waits in the backlog
  Net::SocketAddress peer;
  uint32_t error = 0;
  Net::Socket socket = listenSocket_.Accept(peer, error);
  if (!socket.IsValid()) {
    if (!IsRetry(error)) Log::Write(Log::WARN, kFailureChannels, "RemotingServer: Failed to accept incoming connection.");
    return;
  }
  if (givesWay != nullptr) {
    // Closed after the accept, so that the new socket cannot reuse its handle while the
    // pass still walks the handles it polled.
    Log::Write(Log::WARN, kFailureChannels,
               "RemotingServer: Closing connection from %s to make room for a new one: the server is full.",
               givesWay->peerText.c_str());
    CloseConnection(givesWay);
  }
  socket.SetNonBlocking();
  socket.SetNoDelay();
  auto connection = std::make_unique<RemotingConnection>();
  connection->socket = std::move(socket);
  connection->peer = peer;
  connection->peerText = PeerAddressText(peer);
  connection->inputRoom = kDetectRoom;
  connection->acceptedAt = connection->lastActivity = SteadyNow();
  {
    MutexLock hold(factoryMutex_);
    connection->id = DrawNumber(true);
  }
  RemotingConnection* record = connection.get();
  connectionsById_[record->id] = record;
  connections_[record->socket.Handle()] = std::move(connection);
  Log::Write(Log::OKAY, kNoteChannels, "RemotingServer: Accepted new connection from %s.", record->peerText.c_str());
}

void RemotingServer::ReadConnection(RemotingConnection& connection) {
  if (connection.closing) {
    return;  // its input has ended; FinishClosingConnections drains what still comes
  }
  uint8_t buffer[kReadSize];
  const int64_t room = std::min<int64_t>(connection.inputRoom, kReadSize) -
                       static_cast<int64_t>(connection.detectBuffer.size());
  if (room <= 0) return;
  const Net::SocketIo io = connection.socket.Receive(buffer, static_cast<size_t>(room));
  if (io.value > 0) {
    const auto count = static_cast<uint32_t>(io.value);
    if (connection.transport != nullptr) {
      DeliverInput(connection, buffer, count);
      return;
    }
    if (connection.detectBuffer.empty()) connection.firstByteAt = SteadyNow();
    connection.detectBuffer.insert(connection.detectBuffer.end(), buffer, buffer + count);
    bool recognised = false;
    RemotingTransport* transport =
        CreateTransport(connection.detectBuffer.data(), static_cast<uint32_t>(connection.detectBuffer.size()), "",
                        connection.id, connection.peerText, nullptr, &recognised);
    if (transport != nullptr) {
      // Deadlines on the first request or handshake run from the first byte, not from
      // the moment enough bytes had come to tell the protocol.
      transport->SetInputStart(connection.firstByteAt);
      connection.transport.reset(transport);
      connectionsByTransport_[transport] = &connection;
      std::vector<uint8_t> first;
      first.swap(connection.detectBuffer);
      DeliverInput(connection, first.data(), static_cast<uint32_t>(first.size()));
      return;
    }
    if (recognised) {
      // The factory that knows the protocol refused the connection (and said why).
      Log::Write(Log::ERROR, kFailureChannels, "RemotingServer: Closing socket due to previous error.");
      BeginClosing(connection);
      return;
    }
    if (connection.detectBuffer.size() < static_cast<size_t>(connection.inputRoom)) return;
    const uint8_t* b = connection.detectBuffer.data();
    Log::Write(Log::ERROR, kFailureChannels,
               "RemotingServer: Failed to identify transport for socket %s, data begins with "
               "0x%02hhx%02hhx%02hhx%02hhx %02hhx%02hhx%02hhx%02hhx %02hhx%02hhx%02hhx%02hhx "
               "%02hhx%02hhx%02hhx%02hhx",
               connection.peerText.c_str(), b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10],
               b[11], b[12], b[13], b[14], b[15]);
    Log::Write(Log::ERROR, kFailureChannels, "RemotingServer: Closing socket due to previous error.");
    BeginClosing(connection);
    return;
  }
  if (io.value == 0) {
    if (connection.transport == nullptr) {
      BeginClosing(connection);
      return;
    }
    // A half-close ends the requests, not the replies: what the peer asked for is still
    // answered, and the connection closes once nothing is left to answer.
    connection.peerEnded = true;
    connection.transport->InputEnded();
    DeliverInput(connection, nullptr, 0);
    return;
  }
  if (IsRetry(io.error)) {
    if (connection.transport != nullptr) DeliverInput(connection, nullptr, 0);
    return;
  }
  Log::Write(Log::ERROR, kFailureChannels, "RemotingServer: Failed to read from socket %s, recv() returned: %d, errno: %d %s",
             connection.peerText.c_str(), -1, static_cast<int>(io.error), ErrorText(io.error).c_str());
  Log::Write(Log::ERROR, kFailureChannels, "RemotingServer: Closing socket due to previous error.");
  BeginClosing(connection);
}

void RemotingServer::DeliverInput(RemotingConnection& connection, const uint8_t* bytes, uint32_t count) {
  RemotingTransport* transport = connection.transport.get();
  FlushEvents(transport);
  std::vector<RemotingFunctionCall*> calls;
  connection.inputRoom = transport->ParseInput(calls, connection.output, connection.wantsPoll, bytes, count);
  // What the turn produced goes out now rather than one wait later.
  if (!connection.output.empty()) SendOutput(connection);
  connection.lastActivity = SteadyNow();
  if (calls.empty()) return;
  std::vector<RemotingFunctionCall*> ready;
  for (RemotingFunctionCall* call : calls) {
    ++connection.callsInFlight;
    if (call->stepwise) {
      connection.batchesToCheck.push_back(call);
    } else {
      ready.push_back(call);
    }
  }
  HandOver(ready);
}
void RemotingServer::WriteConnection(RemotingConnection& connection) {
  if (connection.transport != nullptr) {
    DeliverInput(connection, nullptr, 0);
  } else {
    SendOutput(connection);
  }
}

void RemotingServer::SendOutput(RemotingConnection& connection) {
  if (connection.output.empty() || connection.sendShutDown) return;
  const Net::SocketIo io = connection.socket.Send(connection.output.data(), connection.output.size());
  if (io.value >= 0) {
    const auto sent = static_cast<size_t>(io.value);
    if (sent >= connection.output.size()) {
      connection.output.clear();
      if (connection.output.capacity() > kKeptOutputCapacity) connection.output.shrink_to_fit();
    } else {
      connection.output.erase(connection.output.begin(), connection.output.begin() + static_cast<ptrdiff_t>(sent));
    }
    return;
  }
  if (IsRetry(io.error)) return;
  Log::Write(Log::ERROR, kFailureChannels, "RemotingServer: Failed to write to socket %s, send() returned: %d, errno: %d %s",
             connection.peerText.c_str(), -1, static_cast<int>(io.error), ErrorText(io.error).c_str());
  Log::Write(Log::ERROR, kFailureChannels, "RemotingServer: Closing socket due to previous error.");
  connection.wantsPoll = false;
  connection.output.clear();
  BeginClosing(connection);
}

void RemotingServer::BeginClosing(RemotingConnection& connection) {
  if (connection.closing) return;
  connection.closing = true;
  if (connection.transport != nullptr) connection.transport->CloseInput();
  std::vector<uint8_t>().swap(connection.detectBuffer);
}

void RemotingServer::CloseOverdue(int64_t now) {
  const int64_t idle = idleTimeout_.load(std::memory_order_relaxed);
  const int64_t identify = identifyTimeout_.load(std::memory_order_relaxed);
  for (auto& [handle, connection] : connections_) {
    if (connection->closing) continue;
    if (connection->transport == nullptr && now - connection->acceptedAt >= identify) {
      Log::Write(Log::WARN, kFailureChannels, "RemotingServer: Closing connection from %s: it named no protocol in time.",
                 connection->peerText.c_str());
      BeginClosing(*connection);
      continue;
    }
    if (connection->transport != nullptr) {
      const int64_t deadline = connection->transport->InputDeadline();
      if (deadline != 0 && now >= deadline) {
        connection->transport->InputTimedOut();
        DeliverInput(*connection, nullptr, 0);  // sends the answer it wrote
        continue;
      }
    }
    if (idle > 0 && connection->callsInFlight == 0 && now - connection->lastActivity >= idle) {
      BeginClosing(*connection);
    }
  }
}

void RemotingServer::FinishClosingConnections() {
  std::vector<RemotingConnection*> finished;
  const int64_t now = SteadyNow();
  const int64_t linger = identifyTimeout_.load(std::memory_order_relaxed);
  for (auto& [handle, connection] : connections_) {
    if (connection->transport != nullptr && !connection->transport->IsInputOpen()) BeginClosing(*connection);
    // A peer that ended its input is done once its calls are answered and nothing more
    // is being produced for it.
    if (connection->peerEnded && connection->callsInFlight == 0 && !connection->wantsPoll) BeginClosing(*connection);
    if (!connection->closing || !connection->output.empty() || connection->callsInFlight != 0) continue;
    if (!connection->sendShutDown) {
      connection->socket.ShutdownSend();
      connection->sendShutDown = true;
      connection->shutDownAt = now;
    }
    uint8_t drain[kDrainSize];
    for (;;) {
      const Net::SocketIo io = connection->socket.Receive(drain, sizeof drain);
      if (io.value > 0) continue;
      if (io.value < 0 && io.error == Win32Error::SocketInterrupted) continue;
      if (io.value < 0 && io.error == Win32Error::SocketWouldBlock) {
        // A peer that never closes its end is not waited for without bound.
        if (now - connection->shutDownAt >= linger) finished.push_back(connection.get());
        break;
      }
      finished.push_back(connection.get());
      break;
    }
  }
  for (RemotingConnection* connection : finished) CloseConnection(connection);
}

void RemotingServer::CloseConnection(RemotingConnection* connection) {
  Log::Write(Log::OKAY, kNoteChannels, "RemotingServer: Closing connection from %s.", connection->peerText.c_str());
  auto owned = connections_.find(connection->socket.Handle());
  std::unique_ptr<RemotingConnection> record = std::move(owned->second);
  connections_.erase(owned);
  if (record->transport != nullptr) connectionsByTransport_.erase(record->transport.get());
  connectionsById_.erase(record->id);
  for (const BindingEventEntry* event : record->subscriptions) {
    auto list = subscribers_.find(event);
    if (list != subscribers_.end()) {
      std::erase(list->second, record.get());
      if (list->second.empty()) subscribers_.erase(list);
    }
    NotifySubscriptionChanged(event->name, record->id, false);
  }
  for (RemotingEventRecord* pending : record->pendingEvents) ReleaseEventRecord(pending);
  record->pendingEvents.clear();
  for (RemotingFunctionCall* call : record->batchesToCheck) DropCall(*record, call);
  for (RemotingFunctionCall* call : record->batchesToAnswer) DropCall(*record, call);
  record->batchesToCheck.clear();
  record->batchesToAnswer.clear();
}

uint32_t RemotingServer::DrawNumber(bool forConnection) {
  std::uniform_int_distribution<uint32_t> draw(0, 0xFFFFFFFFu);
  for (;;) {
    const uint32_t number = draw(numbers_);
    if (number == 0) continue;
    if (forConnection && connectionsById_.count(number) != 0) continue;
    return number;
  }
}

const RemotingConnection* RemotingServer::FindConnectionById(uint32_t id) const {
  auto found = connectionsById_.find(id);
  return found == connectionsById_.end() ? nullptr : found->second;
}

RemotingConnection* RemotingServer::FindConnection(RemotingTransport* transport) {
  if (transport == nullptr) return nullptr;
  auto found = connectionsByTransport_.find(transport->GetOutermostTransport());
  return found == connectionsByTransport_.end() ? nullptr : found->second;
}

bool RemotingServer::IsLocalPeer(uint32_t connectionId) const {
  const RemotingConnection* connection = FindConnectionById(connectionId);
  if (connection == nullptr) return false;
  const uint32_t address = connection->peer.addressNetworkOrder;
  if (address == kLoopbackAddress) return true;
  for (const Net::SocketAddress& local : localAddresses_) {
    if (local.addressNetworkOrder == address) return true;
  }
  return false;
}

RemotingTransport* RemotingServer::CreateTransport(const uint8_t* bytes, uint32_t count, const std::string& protocol,
                                                   uint32_t connectionId, const std::string& peer,
                                                   RemotingTransport* outer, bool* recognised) {
  // The factories are asked with the lock released; they stay until the server stops.
  std::vector<RemotingTransportFactory*> candidates;
  uint32_t session = 0;
  {
    MutexLock hold(factoryMutex_);
    auto list = factories_.find(protocol);
    if (list == factories_.end()) return nullptr;
    candidates = list->second;
    session = DrawNumber(false);
  }
  for (RemotingTransportFactory* factory : candidates) {
    if (!factory->Detect(bytes, count)) continue;
    if (recognised != nullptr) *recognised = true;
    return factory->CreateTransport(session, connectionId, peer, outer, *this);
  }
  return nullptr;
}

RemotingTransport* RemotingServer::CreateInnerTransport(const uint8_t* bytes, uint32_t count,
                                                        const std::string& protocol, RemotingTransport* outer) {
  return CreateTransport(bytes, count, protocol, outer->GetConnectionId(), outer->GetPeer(), outer);
}

}  // namespace Vell
