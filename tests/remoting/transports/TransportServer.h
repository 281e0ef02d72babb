// A remoting server for transport tests: the functions of the protocol tests plus a few
// that exercise HTTP replies (statuses, headers, streams, bodies), started on an
// ephemeral port of 127.0.0.1 with the factories a test gives. Calls run on threads of
// their own, as an application would run them, so a handler may wait for a request body
// that the loop is still reading; the fixture joins them when it ends.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ByteOrder.h"
#include "binding/Json.h"
#include "remoting/RemotingServer.h"
#include "remoting/transports/HttpRequest.h"
#include "remoting/transports/HttpTransportFactory.h"
#include "tests/remoting/ProtocolHarness.h"
#include "tests/remoting/transports/HttpTestClient.h"
#include "tests/support/ChildProcess.h"

namespace Vell::Testing {

// Hashes a password as the salt's length, a colon and the password backwards: enough to
// tell right from wrong. Counts the hashes it made.
class ReversingCryptoProvider : public RemotingCryptoProvider {
 public:
  bool VerifyPublicKey(const RemotingUser&, const void*) override { return false; }
  std::string HashPassword(const RemotingUser& user, const char* password, const std::string&, uint32_t) override {
    ++hashes;
    const std::string text(password);
    return std::to_string(user.salt.size()) + ":" + std::string(text.rbegin(), text.rend());
  }
  std::atomic<int> hashes{0};
};

class TransportServerTest : public ::testing::Test {
 protected:
  TransportServerTest() {
    ProtocolTest::RegisterFunctions(server_);
    RegisterHttpFunctions();
  }
  ~TransportServerTest() override {
    // Calls still running hand their results back before the server goes.
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> hold(workersMutex_);
      workers.swap(workers_);
    }
    for (std::thread& worker : workers) worker.join();
    server_.Stop();
  }

  // Plain connections served, compact JSON.
  static HttpTransportSettings PlainHttp() {
    HttpTransportSettings settings;
    settings.secureOnly = 0;
    settings.prettyJson = 0;
    return settings;
  }
  // Every local caller is an administrator.
  static RemotingSecurityOptions TrustLocal() {
    RemotingSecurityOptions options;
    options.trustLocalPeers = true;
    return options;
  }
  // Only "alice" with the password "se:cret" gets in.
  RemotingSecurityOptions AliceOnly() {
    RemotingSecurityOptions options;
    RemotingUser alice;
    alice.salt = {1, 2};
    alice.passwordEnabled = true;
    alice.privilege = kPrivilegeAdmin;
    alice.grants = {""};
    alice.passwordHash = crypto_.HashPassword(alice, "se:cret", "", 0);
    options.users["alice"] = alice;
    options.digestName = "test";
    options.cryptoProvider = &crypto_;
    return options;
  }

  void Start(std::vector<RemotingTransportFactory*> factories, const RemotingSecurityOptions& options) {
    server_.SetSecurityOptions(options);
    for (RemotingTransportFactory* factory : factories) server_.AddTransportFactory(factory);
    RemotingApiInfo info;
    info.serviceUrl = "https://127.0.0.1:1";
    ASSERT_TRUE(server_.Start("127.0.0.1", 0, info));
    port_ = ByteOrder::Swap16(server_.GetBoundAddress().portNetworkOrder);
    server_.SetRequestCallback([this](RemotingServer& server, RemotingFunctionCall* call) {
      if (call == nullptr) return;
      std::lock_guard<std::mutex> hold(workersMutex_);
      workers_.emplace_back([&server, call] { server.ExecuteCall(call); });
    });
  }
  void StartHttp(const HttpTransportSettings& settings = PlainHttp(),
                 const RemotingSecurityOptions& options = TrustLocal()) {
    Start({new HttpTransportFactory(settings)}, options);
  }

  // "<method> <target> HTTP/1.1" with a Host naming this server, the extra header lines
  // (each ending in CRLF) and the body.
  std::string Request(const std::string& method, const std::string& target, const std::string& headers = "",
                      const std::string& body = "") const {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + headers +
           "\r\n" + body;
  }
  // Sends one request on a new connection and reads its reply.
  HttpReply Exchange(const std::string& bytes, bool head = false) {
    HttpTestClient client(port_);
    client.Send(bytes);
    return client.Read(kEventWaitMs, head);
  }

  // Runs a peer to its end (every peer bounds its own waits) and returns its exit status.
  static int64_t RunPeer(const std::vector<std::string>& arguments, uint64_t timeoutMs = 60000) {
    ChildProcess peer;
    if (peer.Start(arguments) != 0) return -1;
    if (!peer.WaitFor(timeoutMs)) return -2;
    return peer.ExitStatus();
  }
  static std::string PeerScript(const char* name) { return std::string(VELL_TRANSPORT_PEERS) + "/" + name; }
  static std::string NodeModules() {
    const char* peers = std::getenv("VELL_NPM_PEERS");
    return std::string(peers != nullptr ? peers : VELL_NPM_PEERS_DEFAULT) + "/node_modules";
  }
  // The JSON a peer wrote; an empty value when the file is missing or not JSON.
  static BindingProperty ReadJson(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    BindingResult parsed = Json::Parse(text.str());
    EXPECT_TRUE(parsed.Succeeded()) << path << ": " << text.str();
    return std::move(static_cast<BindingProperty&>(parsed));
  }

  RemotingServer server_;
  uint16_t port_ = 0;
  std::atomic<int> running_{0};
  std::atomic<int> maxRunning_{0};  // the most calls of "Slow" that ran at once
  ReversingCryptoProvider crypto_;  // AliceOnly's

 private:
  void RegisterHttpFunctions() {
    server_.RegisterRoute<kHttpPut, std::string(const std::string&)>("/things/{id}",
                                                                    [](const std::string& id) { return "put " + id; })
        .PathArgument("id", "");
    server_.RegisterFunction<RemotingResult()>("Nothing", [] { return RemotingResult(); });
    server_.RegisterFunction<RemotingTypedResult<std::string>()>("Missing", [] {
      auto result = RemotingTypedResult<std::string>::FromError("No such thing");
      result.http.status = 404;
      return result;
    });
    server_.RegisterFunction<std::string(uint32_t)>("Big", [](uint32_t size) { return std::string(size, 'x'); })
        .Argument("size", "");
    server_.RegisterFunction<RemotingResult()>("Headers", [] {
      RemotingResult result;
      static_cast<BindingProperty&>(result) = "body";
      result.Http().headers = {{"X-Custom", "v"}, {"X-Bad", "a\r\nInjected: 1"}, {"Content-Type", "text/plain"}};
      return result;
    });
    server_.RegisterFunction<RemotingResult(uint32_t, bool)>("Streamed", [](uint32_t size, bool fail) {
      RemotingResult result;
      result.Stream() = std::make_unique<RemotingStream>(size + 1);
      const std::string bytes(size, 's');
      result.Stream()->Write(bytes.data(), size);
      result.Stream()->Close(!fail);
      return result;
    })
        .Argument("size", "")
        .Argument("fail", "");
    server_.RegisterRoute<kHttpPost, BindingProperty(const BindingProperty&, const std::string&)>(
              "/body", [](const BindingProperty& value, const std::string& tag) {
                BindingProperty out;
                out["value"].CopyFrom(value);
                out["tag"] = tag;
                return out;
              })
        .BodyArgument("value", "")
        .Argument("tag", "", kArgumentInQuery);
    server_.RegisterFunction<std::string(const std::string&, const std::string&, const std::string&)>(
              "Form", [](const std::string& a, const std::string& q, const std::string& token) {
                return a + "," + q + "," + token;
              })
        .Argument("a", "", kArgumentInForm)
        .Argument("q", "", kArgumentInQuery)
        .Argument("X-Token", "", kArgumentInHeader);
    // Reads the request body from its stream as it arrives.
    RemotingFunctionBuilder upload = server_.RegisterContextFunction<std::string()>(
        "Upload", HttpRequest::TypeKey(), [](RemotingTransportRequest* context) {
          if (context == nullptr || context->body == nullptr) return std::string("no stream");
          std::string received;
          char piece[4096];
          bool more = true;
          while (more) {
            uint32_t count = sizeof piece;
            if (!context->body->Read(piece, count, more, 5000)) return "failed after " + std::to_string(received.size());
            received.append(piece, count);
          }
          return std::to_string(received.size()) + ":" + received.substr(0, 8);
        });
    upload.Entry()->streamedBody = 1;
    server_.RegisterFunction<std::string(const std::string&)>("Slow", [this](const std::string& text) {
      const int running = ++running_;
      int seen = maxRunning_.load();
      while (running > seen && !maxRunning_.compare_exchange_weak(seen, running)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --running_;
      return text;
    })
        .Argument("text", "");
    // Which transport made the call and as whom.
    static const BindingTypeKey anyContext(RemotingServer::kGenericContextTypeId);
    server_.RegisterContextFunction<BindingProperty()>("WhoAmI", anyContext, [](RemotingTransportRequest* context) {
      BindingProperty who;
      if (context == nullptr || context->origin.transport == nullptr) return who;
      who["transport"] = context->origin.transport->GetName();
      who["user"] = context->origin.transport->GetUserName();
      return who;
    });
    // An asynchronous function answers with its operation's token.
    BindingFunctionEntry* async =
        server_.RegisterFunction<uint32_t()>("StartJob", [] { return uint32_t{77}; }).Function();
    async->async = 1;
  }

  std::mutex workersMutex_;
  std::vector<std::thread> workers_;
};

}  // namespace Vell::Testing
