// Synchronous calls through RemotingClient (WAMP in JSON and in MessagePack) against our
// server on loopback, next to the npm ws client sending the same CALL messages in JSON
// one at a time to the same server (node, timing itself in a process of its own).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/ByteOrder.h"
#include "bench/support/Comparison.h"
#include "binding/BindingTypedRegistration.h"
#include "binding/Json.h"
#include "remoting/RemotingServer.h"
#include "remoting/client/RemotingClient.h"
#include "remoting/transports/WebSocketTransportFactory.h"
#include "tests/support/TemporaryFolder.h"

namespace {

constexpr int kCalls = 20000;

uint16_t serverPort = 0;
Vell::RemotingServer* server = nullptr;

std::string Origin() { return "http://127.0.0.1:" + std::to_string(serverPort); }

// A client connected in `format`, warmed up with a tenth of the calls.
struct ConnectedClient {
  explicit ConnectedClient(uint32_t format) {
    Vell::RemotingClient::ConnectOptions options;
    options.format = format;
    options.prettyJson = false;
    if (!client.Connect("ws://127.0.0.1:" + std::to_string(serverPort) + "/", Origin(), server, options)) std::abort();
    arguments[3] = 1;
    arguments[4] = 2;
    Calls(kCalls / 10);
  }
  void Calls(int count) {
    for (int i = 0; i < count; ++i) {
      auto reply = client.Call(0, "Add", arguments);
      if (reply.Failed() || reply.GetValue().GetInteger(0) != 3) std::abort();
    }
  }
  Vell::RemotingClient client;
  Vell::BindingProperty arguments;
};

// The node client's calls per second; 0 when it could not run.
double WsClientRate() {
  const char* peers = std::getenv("VELL_NPM_PEERS");
  const std::string modules = std::string(peers != nullptr ? peers : VELL_NPM_PEERS_DEFAULT) + "/node_modules";
  Vell::Testing::ScopedTemporaryFolder folder("client-bench");
  const std::string out = folder.Path("rate");
  const std::string command = "node " VELL_BENCH_CLIENT_DIR "/ws_client_calls.js " + modules + " " +
                              std::to_string(serverPort) + " " + std::to_string(kCalls) + " > " + out;
  if (std::system(command.c_str()) != 0) return 0;
  std::ifstream file(out);
  std::stringstream text;
  text << file.rdbuf();
  return Vell::Json::Parse(text.str()).Find("callsPerSecond").GetFloat(0);
}

void SynchronousCalls(benchmark::State& state) {
  ConnectedClient json(Vell::kFormatJson);
  ConnectedClient msgPack(Vell::kFormatMsgPack);
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "20,000 synchronous WAMP calls of Add over one connection",
                                     VellBench::Clock::kWall);
    comparison.CallsPerTurn(1)
        .Ours("RemotingClient JSON", [&](VellBench::Turn&) { json.Calls(kCalls); })
        .Ours("RemotingClient MessagePack", [&](VellBench::Turn&) { msgPack.Calls(kCalls); })
        .Peer("npm ws client JSON",
              [&](VellBench::Turn& turn) {
                const double rate = WsClientRate();
                if (rate <= 0) state.SkipWithError("the node peer did not run");
                turn.Took(rate > 0 ? kCalls / rate : 0);
              })
        .SpeedAtLeast("RemotingClient JSON", "npm ws client JSON", 1)
        .SpeedAtLeast("RemotingClient MessagePack", "npm ws client JSON", 1)
        .Run();
  }
}
VELL_COMPARISON(SynchronousCalls, benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Vell::RemotingServer ours;
  Vell::RemotingSecurityOptions security;
  security.trustLocalPeers = true;
  ours.SetSecurityOptions(security);
  ours.RegisterFunction<int32_t(int32_t, int32_t)>("Add", [](int32_t a, int32_t b) { return a + b; })
      .Argument("a", "")
      .Argument("b", "");
  Vell::WebSocketTransportSettings settings;
  settings.secureOnly = false;
  settings.prettyJson = false;
  ours.AddTransportFactory(new Vell::WebSocketTransportFactory(settings));
  if (!ours.Start("127.0.0.1", 0, Vell::RemotingApiInfo())) return 1;
  // A call this small runs on the loop thread itself, for every contender alike.
  ours.SetRequestCallback([](Vell::RemotingServer& s, Vell::RemotingFunctionCall* call) {
    if (call != nullptr) s.ExecuteCall(call);
  });
  server = &ours;
  serverPort = Vell::ByteOrder::Swap16(ours.GetBoundAddress().portNetworkOrder);

  // The server runs a loop of its own, and node is a process of its own: nothing is
  // held to one core.
  VellBench::Start(argc, argv, {.pinToOneCore = false});
  benchmark::RunSpecifiedBenchmarks();
  VellBench::Finish();
  ours.Stop();
  return 0;
}
