// Synchronous calls per second through RemotingClient (WAMP in JSON and in MessagePack)
// against our server on loopback, next to the npm ws client sending the same CALL
// messages in JSON one at a time to the same server. The contenders take turns, five
// rounds each; the ratios compare the medians. The node peer measures itself.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "binding/Json.h"
#include "binding/BindingTypedRegistration.h"
#include "remoting/RemotingServer.h"
#include "remoting/client/RemotingClient.h"
#include "remoting/transports/WebSocketTransportFactory.h"
#include "tests/support/TemporaryFolder.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCalls = 20000;
constexpr int kRounds = 5;

uint16_t serverPort = 0;
Vell::RemotingServer* server = nullptr;
std::vector<double> jsonRates;
std::vector<double> msgPackRates;
std::vector<double> wsRates;

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Spread(const std::vector<double>& values) {
  if (values.empty()) return 0;
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return *high / std::max(*low, 1.0) - 1;
}

void ClientCalls(benchmark::State& state, uint32_t format, std::vector<double>* rates) {
  Vell::RemotingClient client;
  Vell::RemotingClient::ConnectOptions options;
  options.format = format;
  options.prettyJson = false;
  if (!client.Connect("ws://127.0.0.1:" + std::to_string(serverPort) + "/", "", server, options)) std::abort();
  Vell::BindingProperty arguments;
  arguments[3] = 1;
  arguments[4] = 2;
  for (int i = 0; i < kCalls / 10; ++i) {
    if (client.Call(0, "Add", arguments).Failed()) std::abort();
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      auto reply = client.Call(0, "Add", arguments);
      if (reply.Failed() || reply.GetValue().GetInteger(0) != 3) std::abort();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    rates->push_back(kCalls / seconds);
  }
  state.SetItemsProcessed(kCalls);
}

void WsClientCalls(benchmark::State& state) {
  const char* peers = std::getenv("VELL_NPM_PEERS");
  const std::string modules = std::string(peers != nullptr ? peers : VELL_NPM_PEERS_DEFAULT) + "/node_modules";
  Vell::Testing::ScopedTemporaryFolder folder("client-bench");
  const std::string out = folder.Path("rate");
  const std::string command = "node " VELL_BENCH_CLIENT_DIR "/ws_client_calls.js " + modules + " " +
                              std::to_string(serverPort) + " " + std::to_string(kCalls) + " > " + out;
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) std::abort();
    std::ifstream file(out);
    std::stringstream text;
    text << file.rdbuf();
    const double rate = Vell::Json::Parse(text.str()).Find("callsPerSecond").GetFloat(0);
    if (rate <= 0) std::abort();
    state.SetIterationTime(kCalls / rate);
    wsRates.push_back(rate);
  }
  state.SetItemsProcessed(kCalls);
}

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
  // Calls this small run on the loop thread itself, for both contenders alike.
  ours.SetRequestCallback([](Vell::RemotingServer& s, Vell::RemotingFunctionCall* call) {
    if (call != nullptr) s.ExecuteCall(call);
  });
  server = &ours;
  serverPort = Vell::ByteOrder::Swap16(ours.GetBoundAddress().portNetworkOrder);

  for (int round = 0; round < kRounds; ++round) {
    benchmark::RegisterBenchmark("Calls/RemotingClient/Json",
                                 [](benchmark::State& s) { ClientCalls(s, Vell::kFormatJson, &jsonRates); })
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Calls/WsClient/Json", WsClientCalls)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Calls/RemotingClient/MsgPack",
                                 [](benchmark::State& s) { ClientCalls(s, Vell::kFormatMsgPack, &msgPackRates); })
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ours.Stop();

  const double ws = Median(wsRates);
  const auto ratio = [ws](double ours) { return ws > 0 ? ours / ws : 0.0; };
  std::printf("\nSynchronous WAMP calls per second (median of %d, spread max/min-1): npm ws client %.0f (%.2f); "
              "RemotingClient JSON %.0f (%.2f) ratio %.2f; RemotingClient MessagePack %.0f (%.2f) ratio %.2f; "
              "target >= 1\n",
              kRounds, ws, Spread(wsRates), Median(jsonRates), Spread(jsonRates), ratio(Median(jsonRates)),
              Median(msgPackRates), Spread(msgPackRates), ratio(Median(msgPackRates)));
  return 0;
}
