// The server side of one connection for the transport fuzzers: a running remoting server
// with a few functions, and a driver that feeds a transport the bytes of a connection,
// runs and answers its calls and ends the connection, in the order the server's loop does
// (remoting/RemotingServer.cpp).
//
// A transport authenticates through the server's record of its connection, and only the
// loop makes such records, for sockets it accepted. So the harness starts the server on
// an ephemeral port of 127.0.0.1 and connects to it once; a factory of its own recognises
// that connection and makes its transport, an anchor whose first turn keeps the loop
// thread for good. From then on the fuzzer's thread is the only one touching the loop's
// state. Each input gets a fresh transport from the real factory with the anchor as its
// outer transport, as TLS holds an inner one: the caller is the trusted local peer of that
// connection, and the scheme of its origin is "https". The server's Host is "fuzz.test"
// (allowed by the settings) since its port changes from run to run.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "binding/BindingTypedRegistration.h"
#include "logging/Log.h"
#include "remoting/RemotingServer.h"
#include "remoting/transports/HttpRequest.h"

// The server keeps released calls for its next requests, poisoned for the address
// sanitizer, with the room of their batches and argument values (RemotingTransport.cpp).
// The leak checker is told to follow pointers in poisoned memory, so that this room is
// not reported as lost when it checks between inputs.
extern "C" const char* __lsan_default_options() { return "use_poisoned=1"; }

namespace FuzzHarness {

using namespace Vell;

struct Point {
  static constexpr uint32_t kBindingTypeId = 0x0F0F0C01;
  int32_t x = 0;
  int32_t y = 0;
};

// The outer transport of every fuzzed one. Its first turn, on the loop thread, reports
// the anchor ready and never returns. It passes the events routed to its connection on
// to the transport inside, as TLS does.
class AnchorTransport : public RemotingTransport {
 public:
  int32_t ParseInput(std::vector<RemotingFunctionCall*>&, std::vector<uint8_t>&, bool&, const uint8_t*,
                     uint32_t) override {
    std::unique_lock<std::mutex> hold(mutex_);
    ready_ = true;
    changed_.notify_all();
    changed_.wait(hold, [] { return false; });
    return 0;
  }
  void DeliverEvent(RemotingEventRecord* record) override {
    if (inner != nullptr && inner->IsInputOpen()) inner->DeliverEvent(record);
  }
  bool SendBinary(RemotingResult&, const std::vector<uint8_t>&, RemotingTransportRequest*) override { return true; }
  bool SendText(RemotingResult&, const std::string&, RemotingTransportRequest*) override { return true; }

  RemotingTransport* inner = nullptr;  // the fuzzed transport of the moment

  bool WaitReady() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(20), [this] { return ready_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
};

constexpr char kAnchorMarker[] = "\x01" "anchor";

class AnchorFactory : public RemotingTransportFactory {
 public:
  const std::vector<std::string>& GetProtocols() const override {
    static const std::vector<std::string> none;
    return none;
  }
  uint8_t GetPriority() const override { return 200; }
  void RegisterBuiltins(RemotingServer&) override {}
  bool Detect(const uint8_t* bytes, uint32_t count) const override {
    return count >= sizeof kAnchorMarker - 1 && std::memcmp(bytes, kAnchorMarker, sizeof kAnchorMarker - 1) == 0;
  }
  RemotingTransport* CreateTransport(uint32_t sessionNumber, uint32_t connectionId, const std::string& peer,
                                     RemotingTransport*, RemotingServer& server) override {
    auto* anchor = new AnchorTransport;
    anchor->Initialize(true, false, "Anchor", sessionNumber, connectionId, peer, nullptr, &server);
    made.store(anchor);
    return anchor;
  }
  std::atomic<AnchorTransport*> made{nullptr};  // owned by the server's connection
};

// Registers the functions the fuzzed requests and messages call.
inline void RegisterFunctions(RemotingServer& server) {
  BindingTypeBuilder point = server.RegisterType(sizeof(Point), "Point", BindingTypeKeyOf<Point>(), false);
  Binding::AddField<int32_t>(point, "x", "", offsetof(Point, x));
  Binding::AddField<int32_t>(point, "y", "", offsetof(Point, y));
  server.RegisterFunction<int32_t(int32_t, int32_t)>("Add", [](int32_t a, int32_t b) { return a + b; })
      .Argument("a", "")
      .Argument("b", "");
  server.RegisterFunction<std::string(const std::string&)>("Echo", [](const std::string& text) { return text; })
      .Argument("text", "");
  server.RegisterFunction<RemotingTypedResult<std::string>()>(
      "Fail", [] { return RemotingTypedResult<std::string>::FromError("Broken"); });
  server.RegisterFunction<std::string(bool, const std::string&)>(
            "Greet", [](bool verbose, const std::string& name) { return (verbose ? "Dear " : "") + name; })
      .Argument("Verbose", "")
      .Argument("Name", "");
  server.RegisterFunction<int32_t(const Point&)>("Sum", [](const Point& p) { return p.x + p.y; })
      .Argument("point", "");
  server.RegisterFunction<BindingProperty(const BindingProperty&)>(
            "Same", [](const BindingProperty& value) { return value; })
      .Argument("value", "");
  server.RegisterRoute<kHttpGet, std::string(const std::string&, const std::string&)>(
            "/items/{id}/{+rest}", [](const std::string& id, const std::string& rest) { return id + "|" + rest; })
      .PathArgument("id", "")
      .PathArgument("rest", "");
  server.RegisterRoute<kHttpPut, BindingProperty(const std::string&, const BindingProperty&)>(
            "/things/{id}",
            [](const std::string& id, const BindingProperty& value) {
              BindingProperty out;
              out["id"] = id;
              out["value"].CopyFrom(value);
              return out;
            })
      .PathArgument("id", "")
      .BodyArgument("value", "");
  server.RegisterFunction<std::string(const std::string&, const std::string&, const std::string&)>(
            "Form", [](const std::string& a, const std::string& q, const std::string& token) {
              return a + "," + q + "," + token;
            })
      .Argument("a", "", kArgumentInForm)
      .Argument("q", "", kArgumentInQuery)
      .Argument("X-Token", "", kArgumentInHeader);
  server.RegisterFunction<RemotingResult()>("Nothing", [] { return RemotingResult(); });
  // An asynchronous function answers with its operation's token.
  server.RegisterFunction<uint32_t()>("StartJob", [] { return uint32_t{77}; }).Function()->async = 1;
  server.RegisterFunction<std::string(uint32_t)>("Big", [](uint32_t size) {
    return std::string(std::min<uint32_t>(size, 300000), 'x');
  }).Argument("size", "");
  server.RegisterFunction<RemotingResult(uint32_t)>("Status", [](uint32_t status) {
    RemotingResult result;
    static_cast<BindingProperty&>(result) = "status";
    result.Http().status = status;
    result.Http().headers = {{"X-Custom", "v"}, {"X-Bad", "a\r\nInjected: 1"}, {"Content-Type", "text/plain"}};
    return result;
  }).Argument("status", "");
  // A reply body that the handler writes into a stream, closed with success or failure.
  server.RegisterFunction<RemotingResult(uint32_t, bool)>("Streamed", [](uint32_t size, bool fail) {
    size = std::min<uint32_t>(size, 300000);
    RemotingResult result;
    result.Stream() = std::make_unique<RemotingStream>(size + 1);
    const std::string bytes(size, 's');
    result.Stream()->Write(bytes.data(), size);
    result.Stream()->Close(!fail);
    return result;
  })
      .Argument("size", "")
      .Argument("fail", "");
  // Reads the request body from its stream as far as it has arrived, without waiting:
  // the handler runs on the fuzzer's thread, between the transport's turns.
  RemotingFunctionBuilder upload = server.RegisterContextFunction<std::string()>(
      "Upload", HttpRequest::TypeKey(), [](RemotingTransportRequest* context) {
        if (context == nullptr || context->body == nullptr) return std::string("no stream");
        size_t received = 0;
        char piece[4096];
        for (;;) {
          uint32_t count = sizeof piece;
          bool more = true;
          if (!context->body->Read(piece, count, more, 0)) return "failed after " + std::to_string(received);
          received += count;
          if (!more || count == 0) break;
        }
        return std::to_string(received);
      });
  upload.Entry()->streamedBody = 1;
}

// A server with the functions above, running and held by its anchor connection.
class Server {
 public:
  // Installs the options and factories, starts the server and connects the anchor; the
  // process ends when any of it fails.
  explicit Server(const std::vector<RemotingTransportFactory*>& factories) {
    Log::SetLevel(Log::ERROR);
    RemotingSecurityOptions options;
    options.trustLocalPeers = true;
    server.SetSecurityOptions(options);
    RegisterFunctions(server);
    auto* anchors = new AnchorFactory;
    server.AddTransportFactory(anchors);
    for (RemotingTransportFactory* factory : factories) server.AddTransportFactory(factory);
    server.SetIdleTimeout(0);
    RemotingApiInfo info;
    info.serviceUrl = "https://fuzz.test";
    if (!server.Start("127.0.0.1", 0, info)) std::abort();
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = server.GetBoundAddress().portNetworkOrder;
    if (socket < 0 || ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(socket, kAnchorMarker, sizeof kAnchorMarker - 1, 0) != static_cast<ssize_t>(sizeof kAnchorMarker - 1)) {
      std::abort();
    }
    // The socket stays open with the connection for the life of the process.
    for (int waited = 0; anchors->made.load() == nullptr; ++waited) {
      if (waited == 20000) std::abort();
      usleep(1000);
    }
    anchor = anchors->made.load();
    if (!anchor->WaitReady()) std::abort();
  }

  RemotingServer server;
  AnchorTransport* anchor = nullptr;
};

// Drives one transport as the server's loop drives its connection's: bytes no faster
// than the transport's room, every turn's output taken (or kept, for a peer that does not
// read), calls run and answered between turns, and the end of the connection.
class Driver {
 public:
  static constexpr uint32_t kReadSize = 65536;  // the most the loop reads at once
  static constexpr int kMaxIdleTurns = 64;      // turns without input in a row
  static constexpr int kMaxPollTurns = 4096;    // turns at the end, to finish reply streams
  // What the loop reads of a new connection before it knows the protocol, and what TLS
  // hands an inner transport first.
  static constexpr int32_t kFirstRoom = RemotingServer::kDetectRoom;

  Driver(Server& server, RemotingTransport* transport, bool peerReads)
      : server_(server.server), anchor_(*server.anchor), transport_(transport), peerReads_(peerReads) {
    anchor_.inner = transport;
  }
  ~Driver() { Close(); }

  // Fires the event before every read; subscribers get it on their next turn.
  void FireBeforeReads(const BindingEventEntry* event) { event_ = event; }

  // Delivers the bytes as they would arrive, in one or more reads; calls are run after
  // each turn when `callsAtOnce`, else when the transport has no room or the bytes are
  // all in. Stops early when the transport will read nothing more.
  void Feed(const uint8_t* data, size_t size, bool callsAtOnce) {
    int idle = 0;
    while (size != 0 && transport_ != nullptr && transport_->IsInputOpen() && !peerEnded_) {
      if (room_ <= 0) {
        if (!calls_.empty()) {
          CompleteCalls();
        } else if (wantsPoll_ && idle++ < kMaxIdleTurns) {
          Turn(nullptr, 0);
        } else {
          // The server would not read this connection again: its transport must have
          // answered or ended it.
          if (transport_->IsInputOpen() && !wantsPoll_) {
            std::fprintf(stderr, "The transport takes no more bytes and waits for nothing\n");
            std::abort();
          }
          return;
        }
        continue;
      }
      idle = 0;
      if (event_ != nullptr) {
        BindingProperty value;
        value["read"] = int64_t{++reads_};
        server_.FireEventValue(event_, value, 0);
      }
      const auto count = static_cast<uint32_t>(std::min<size_t>({size, static_cast<size_t>(room_), kReadSize}));
      Turn(data, count);
      data += count;
      size -= count;
      if (callsAtOnce) {
        CompleteCalls();
      } else {
        ReadBodies();
      }
    }
    if (!callsAtOnce) CompleteCalls();
  }

  // The peer shut down its sending side.
  void PeerEnded() {
    if (transport_ == nullptr || peerEnded_) return;
    peerEnded_ = true;
    transport_->InputEnded();
    Turn(nullptr, 0);
  }

  // The input deadline passed, if the transport has one.
  void TimeOut() {
    if (transport_ == nullptr || !transport_->IsInputOpen() || transport_->InputDeadline() == 0) return;
    transport_->InputTimedOut();
    Turn(nullptr, 0);
  }

  // Runs and answers every call in flight, with the turns that follow each answer.
  void CompleteCalls() {
    while (transport_ != nullptr && !calls_.empty()) {
      RemotingFunctionCall* call = calls_.front();
      calls_.pop_front();
      Complete(call);
    }
  }

  // The handlers of calls in flight take what has arrived of their request bodies, as
  // they would on their own threads, without answering yet.
  void ReadBodies() {
    for (RemotingFunctionCall* call : calls_) {
      if (call->request == nullptr || call->request->body == nullptr) continue;
      char piece[4096];
      uint32_t count = sizeof piece;
      bool more = true;
      call->request->body->Read(piece, count, more, 0);
    }
  }

  // Turns without input while the transport asks for them.
  void Poll() {
    for (int turn = 0; transport_ != nullptr && wantsPoll_ && turn < kMaxPollTurns; ++turn) {
      Turn(nullptr, 0);
      CompleteCalls();
    }
  }

  // The transport has settled: with nothing in flight and no turn asked for, it holds no
  // work that only a turn would start, since the server gives it none until the peer
  // sends more (which a peer waiting for its answers never does). Aborts otherwise.
  void CheckSettled() {
    if (transport_ == nullptr || !peerReads_ || !transport_->IsInputOpen() || !calls_.empty() || wantsPoll_) return;
    if (Turn(nullptr, 0) != 0 || !calls_.empty()) {
      std::fprintf(stderr, "The transport had work left without asking for a turn\n");
      std::abort();
    }
  }

  // How one input's connection goes, beyond its bytes.
  struct Script {
    const uint16_t* readSizes = nullptr;  // the first reads' sizes; the rest comes in one
    size_t readCount = 0;
    bool callsAtOnce = false;        // see Feed
    bool timeOutAfterFirstRead = false;
    bool peerEnds = false;           // the peer closes its side after the last byte
    bool timeOutAtEnd = false;
    bool cutWhileBusy = false;       // closed at once, without letting calls and replies finish
  };

  // Feeds `data` as the script says, lets the connection settle unless it is cut, and
  // ends it.
  void Run(const uint8_t* data, size_t size, const Script& script) {
    bool first = true;
    for (size_t i = 0; i < script.readCount; ++i) {
      const size_t piece = std::min<size_t>(script.readSizes[i], size);
      if (piece == 0) continue;
      Feed(data, piece, script.callsAtOnce);
      data += piece;
      size -= piece;
      if (first && script.timeOutAfterFirstRead) TimeOut();
      first = false;
    }
    if (size != 0) Feed(data, size, script.callsAtOnce);
    if (script.peerEnds) PeerEnded();
    if (script.timeOutAtEnd) TimeOut();
    if (!script.cutWhileBusy) {
      CompleteCalls();
      Poll();
      CheckSettled();
    }
    Close();
  }

  // Ends the connection: its input closes, calls still in flight run and are dropped,
  // and the transport goes.
  void Close() {
    if (transport_ == nullptr) return;
    transport_->CloseInput();
    // The connection's subscriptions end with it; the anchor's record outlives the input.
    for (const BindingEventEntry* event : transport_->ListEvents()) server_.UnsubscribeConnection(transport_, event);
    while (!calls_.empty()) {
      RemotingFunctionCall* call = calls_.front();
      calls_.pop_front();
      server_.RunCall(call);
      Drop(call);
    }
    anchor_.inner = nullptr;
    delete transport_;
    transport_ = nullptr;
  }

  // A turn of the transport, as RemotingServer::DeliverInput gives it; returns how many
  // bytes it wrote.
  size_t Turn(const uint8_t* bytes, uint32_t count) {
    server_.FlushEvents(transport_);
    std::vector<RemotingFunctionCall*> calls;
    const size_t before = output_.size();
    room_ = transport_->ParseInput(calls, output_, wantsPoll_, bytes, count);
    const size_t written = output_.size() - before;
    if (trace_ && !output_.empty()) {
      std::fputs("<<< ", stderr);
      std::fwrite(output_.data(), 1, output_.size(), stderr);
      std::fputs("\n", stderr);
    }
    if (peerReads_) output_.clear();
    for (RemotingFunctionCall* call : calls) calls_.push_back(call);
    return written;
  }

 private:
  void Complete(RemotingFunctionCall* call) {
    if (call->stepwise) {
      // A batch is checked, run, then answered one entry per turn of the loop, while the
      // connection lasts.
      while (transport_->IsInputOpen() && !transport_->CheckNextBatchEntry(*call)) {
      }
      if (!transport_->IsInputOpen()) {
        Drop(call);
        return;
      }
      server_.RunCall(call);
      while (transport_->IsInputOpen() && !transport_->AnswerNextBatchEntry(*call, server_.MaxBatchReplySize())) {
      }
    } else {
      server_.RunCall(call);
    }
    WriteCompleted(call);
  }

  // RemotingServer::WriteCompletedCall.
  void WriteCompleted(RemotingFunctionCall* call) {
    if (!transport_->IsInputOpen()) {
      Drop(call);
      return;
    }
    if (!transport_->WriteCallResult(call)) {
      transport_->CloseInput();
    } else if (transport_->ExitRequested()) {
      Turn(nullptr, 0);
      transport_->CloseInput();
    } else {
      Turn(nullptr, 0);
    }
  }

  void Drop(RemotingFunctionCall* call) {
    transport_->DestroyRequest(call->request);
    ReleaseCall(call);
  }

  RemotingServer& server_;
  AnchorTransport& anchor_;
  RemotingTransport* transport_;
  const BindingEventEntry* event_ = nullptr;
  int64_t reads_ = 0;
  bool peerReads_;
  // VELL_FUZZ_TRACE set: every turn's output goes to standard error, for reading a finding.
  bool trace_ = std::getenv("VELL_FUZZ_TRACE") != nullptr;
  bool peerEnded_ = false;
  bool wantsPoll_ = false;
  int32_t room_ = kFirstRoom;
  std::vector<uint8_t> output_;
  std::deque<RemotingFunctionCall*> calls_;
};

}  // namespace FuzzHarness
