// The remoting server's HTTP, TLS and WebSocket transports under load, next to peers in
// one run, one load generator per figure:
//   - keep-alive GETs of a trivial route by wrk (one thread, 32 connections) against
//     nginx with one worker returning the same bytes and against Node's http module,
//     over plain HTTP and (ours and nginx) over TLS;
//   - JSON-RPC "Echo" calls on 32 WebSocket connections from one node ws client against
//     an npm ws server answering with json-rpc-2.0;
//   - our live heap bytes and resident size while wrk loads the route for 60 s.
// Contenders take turns round by round, the order shifted each round; every ratio is
// taken within a round, and the median over the rounds (lowest and highest beside it)
// decides the target. VELL_BENCH_ROUNDS (5) and VELL_BENCH_TURN_SECONDS (3) shorten a
// trial run; VELL_BENCH_MEMORY_SECONDS (60) the memory run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ByteOrder.h"
#include "base/Memory.h"
#include "binding/Json.h"
#include "remoting/RemotingServer.h"
#include "remoting/transports/HttpTransportFactory.h"
#include "remoting/transports/SecureSocketServerContext.h"
#include "remoting/transports/SecureSocketTransportFactory.h"
#include "remoting/transports/WebSocketTransportFactory.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestCertificates.h"

namespace {

using Vell::Testing::ChildProcess;

constexpr int kConnections = 32;

int Setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

const int kRounds = Setting("VELL_BENCH_ROUNDS", 5);
const int kTurnSeconds = Setting("VELL_BENCH_TURN_SECONDS", 3);
const int kMemorySeconds = Setting("VELL_BENCH_MEMORY_SECONDS", 60);

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string NodeModules() {
  const char* peers = std::getenv("VELL_NPM_PEERS");
  return std::string(peers != nullptr ? peers : VELL_NPM_PEERS_DEFAULT) + "/node_modules";
}

// Runs wrk against `url` for `seconds`; its requests per second (0 when it failed or
// saw errors, so that a broken contender cannot look fast).
double Wrk(const std::string& url, int seconds, const std::string& scratch) {
  const std::string out = scratch + "/wrk.out";
  const std::string command = "wrk -t1 -c" + std::to_string(kConnections) + " -d" + std::to_string(seconds) + "s " +
                              url + " > " + out + " 2>&1";
  if (std::system(command.c_str()) != 0) return 0;
  const std::string text = ReadFile(out);
  if (text.find("Non-2xx") != std::string::npos || text.find("Socket errors") != std::string::npos) {
    std::fprintf(stderr, "wrk %s:\n%s\n", url.c_str(), text.c_str());
    return 0;
  }
  const size_t at = text.find("Requests/sec:");
  return at == std::string::npos ? 0 : std::atof(text.c_str() + at + 13);
}

// The node WebSocket client against `url`; its calls per second (0 when it failed).
double WsClient(const std::string& url, int seconds, const std::string& scratch) {
  const std::string out = scratch + "/ws.out";
  std::remove(out.c_str());
  ChildProcess client;
  if (client.Start({"node", VELL_BENCH_REMOTING_DIR "/transport_peers.js", NodeModules(), "client", url,
                    std::to_string(kConnections), std::to_string(seconds), out}) != 0 ||
      !client.WaitFor((seconds + 30) * 1000ull) || client.ExitStatus() != 0) {
    return 0;
  }
  return Vell::Json::Parse(ReadFile(out)).Find("callsPerSecond").GetFloat(0);
}

struct Contender {
  std::string name;
  std::function<double()> run;  // one turn: its rate
  std::vector<double> rates;    // one a round
};

struct Spread {
  double median, low, high;
};

Spread SpreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return {0, 0, 0};
  return {values[values.size() / 2], values.front(), values.back()};
}

std::vector<std::string> ratioLines;

// Runs the contenders' turns in shifted order, round by round, prints each one's rate
// and records the ratio of the first over each named peer with its target.
void Compare(const std::string& figure, std::vector<Contender>& contenders,
             const std::vector<std::pair<std::string, double>>& targets) {
  for (int round = 0; round < kRounds; ++round) {
    for (size_t turn = 0; turn < contenders.size(); ++turn) {
      Contender& contender = contenders[(round + turn) % contenders.size()];
      contender.rates.push_back(contender.run());
    }
  }
  for (const Contender& contender : contenders) {
    const Spread spread = SpreadOf(contender.rates);
    std::printf("%-44s %-12s %10.0f /s (%.0f-%.0f)\n", figure.c_str(), contender.name.c_str(), spread.median,
                spread.low, spread.high);
  }
  for (const auto& [peer, target] : targets) {
    const auto found = std::find_if(contenders.begin(), contenders.end(),
                                    [&peer](const Contender& c) { return c.name == peer; });
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
      const double theirs = found->rates[round];
      ratios.push_back(theirs > 0 ? contenders[0].rates[round] / theirs : 0);
    }
    const Spread spread = SpreadOf(ratios);
    char line[256];
    std::snprintf(line, sizeof line, "ratio | bench_remoting_transports | %s, speed of ours over %s | %.2f (%.2f-%.2f) | "
                  "at least %.2f | %s", figure.c_str(), peer.c_str(), spread.median, spread.low, spread.high, target,
                  spread.median >= target ? "held" : "MISSED");
    ratioLines.push_back(line);
  }
}

// Our server: HTTP, WebSocket and TLS on one port, "GET /hello" and "Echo" answered on
// the loop thread.
class OurServer {
 public:
  OurServer() {
    identity_ = authority_.IssueServerCertificate("127.0.0.1", {"127.0.0.1"}, {"localhost"});
    context_.Initialize();
    server_.RegisterRoute<Vell::kHttpGet, std::string()>("/hello", [] { return std::string("hello"); });
    server_.RegisterFunction<std::string(const std::string&)>("Echo", [](const std::string& text) { return text; })
        .Argument("text", "");
    Vell::RemotingSecurityOptions security;
    security.trustLocalPeers = true;
    server_.SetSecurityOptions(security);
    Vell::HttpTransportSettings http;
    http.secureOnly = 0;
    http.prettyJson = 0;
    Vell::WebSocketTransportSettings webSocket;
    webSocket.prettyJson = false;
    Vell::SecureSocketTransportSettings tls;
    tls.sslContext = context_.Context();
    tls.certificates = {identity_.certificate.get()};
    tls.privateKey = identity_.key.get();
    tls.requestClientCertificate = false;
    server_.AddTransportFactory(new Vell::WebSocketTransportFactory(webSocket));
    server_.AddTransportFactory(new Vell::HttpTransportFactory(http));
    server_.AddTransportFactory(new Vell::SecureSocketTransportFactory(tls));
    if (!server_.Start("127.0.0.1", 0, Vell::RemotingApiInfo())) std::abort();
    server_.SetRequestCallback([](Vell::RemotingServer& server, Vell::RemotingFunctionCall* call) {
      if (call != nullptr) server.ExecuteCall(call);
    });
    port_ = Vell::ByteOrder::Swap16(server_.GetBoundAddress().portNetworkOrder);
  }
  ~OurServer() { server_.Stop(); }
  std::string Url(const char* scheme, const char* path) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  Vell::Testing::TestCertificateAuthority authority_;
  Vell::Testing::IssuedCertificate identity_;
  Vell::SecureSocketServerContext context_;
  Vell::RemotingServer server_;
  uint16_t port_ = 0;
};

// A node peer on a free port, stopped with the object.
struct NodePeer {
  ChildProcess process;
  uint16_t port = 0;
  explicit NodePeer(const char* role) {
    port = process.PickFreePort();
    bool accepts = process.Start({"node", VELL_BENCH_REMOTING_DIR "/transport_peers.js", NodeModules(), role,
                                  std::to_string(port)}) == 0;
    // A connection is refused at once until node listens: try again for a while.
    for (int attempt = 0; accepts && !process.PortAccepts(port, 1000); ++attempt) {
      accepts = attempt < 100;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!accepts) {
      std::fprintf(stderr, "the node %s peer did not start\n", role);
      std::abort();
    }
  }
  ~NodePeer() { process.Stop(); }
};

long ResidentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

void Transports(benchmark::State& state) {
  for (auto _ : state) {
    Vell::Testing::ScopedTemporaryFolder scratch("transport-bench");
    OurServer ours;
    auto nginx = Vell::Testing::NginxServer::Start(
        {"location = /hello { default_type application/json; return 200 '\"hello\"'; }"});
    if (nginx.Failed()) std::abort();
    const std::unique_ptr<Vell::Testing::NginxServer> peer = nginx.TakeValue();
    NodePeer nodeHttp("http");
    NodePeer nodeWs("ws");
    const std::string folder = scratch.Path();

    const auto wrk = [&](std::string url) { return [url, folder] { return Wrk(url, kTurnSeconds, folder); }; };
    std::vector<Contender> http = {{"ours", wrk(ours.Url("http", "/hello")), {}},
                                   {"nginx", wrk(peer->HttpUrl("/hello")), {}},
                                   {"node http", wrk("http://127.0.0.1:" + std::to_string(nodeHttp.port) + "/hello"), {}}};
    Compare("keep-alive GET, HTTP", http, {{"nginx", 0.5}, {"node http", 1.0}});
    std::vector<Contender> tls = {{"ours", wrk(ours.Url("https", "/hello")), {}},
                                  {"nginx", wrk(peer->HttpsUrl("/hello")), {}}};
    Compare("keep-alive GET, TLS", tls, {{"nginx", 0.5}});
    const auto ws = [&](std::string url) { return [url, folder] { return WsClient(url, kTurnSeconds, folder); }; };
    std::vector<Contender> webSocket = {{"ours", ws(ours.Url("ws", "/")), {}},
                                        {"ws+json-rpc", ws("ws://127.0.0.1:" + std::to_string(nodeWs.port) + "/"), {}}};
    Compare("JSON-RPC Echo over WebSocket", webSocket, {{"ws+json-rpc", 1.0}});

    // Memory while our route is loaded: sampled every few seconds from a second thread.
    const auto live = [] {
      const Vell::Memory::Counters counters = Vell::Memory::ReadProcessCounters();
      return static_cast<long>((counters.bytesAllocated - counters.bytesFreed) / 1024);
    };
    std::vector<std::pair<long, long>> samples;  // live heap KiB, resident KiB
    std::thread load([&] { Wrk(ours.Url("http", "/hello"), kMemorySeconds, folder); });
    for (int second = 0; second <= kMemorySeconds; second += 5) {
      if (second > 0) std::this_thread::sleep_for(std::chrono::seconds(5));
      samples.emplace_back(live(), ResidentKilobytes());
    }
    load.join();
    // The live heap swings by the requests in flight at the moment of a sample; what
    // a leak raises is its floor, so flat means the lowest sample of the second half is
    // no higher than the lowest of the first (the sample before the load left out).
    std::printf("live heap / resident KiB every 5 s under %d s of keep-alive GETs:", kMemorySeconds);
    for (const auto& [heap, resident] : samples) std::printf(" %ld/%ld", heap, resident);
    std::printf("\n");
    const size_t half = samples.size() / 2;
    long heapFirst = LONG_MAX, heapSecond = LONG_MAX;
    for (size_t i = 1; i < samples.size(); ++i) {
      long& low = i <= half ? heapFirst : heapSecond;
      low = std::min(low, samples[i].first);
    }
    if (heapSecond == LONG_MAX) heapSecond = heapFirst;  // a run too short to have halves
    const double heapRatio = double(heapSecond) / std::max(1L, heapFirst);
    const double residentRatio = double(samples.back().second) / std::max(1L, samples[1].second);
    char line[256];
    std::snprintf(line, sizeof line, "ratio | bench_remoting_transports | lowest live heap, second half of %d s of "
                  "GETs over first | %.2f | at most 1.10 | %s", kMemorySeconds, heapRatio,
                  heapRatio <= 1.1 ? "held" : "MISSED");
    ratioLines.push_back(line);
    std::snprintf(line, sizeof line, "ratio | bench_remoting_transports | resident size at the end of %d s of GETs "
                  "over at 5 s | %.2f | at most 1.10 | %s", kMemorySeconds, residentRatio,
                  residentRatio <= 1.1 ? "held" : "MISSED");
    ratioLines.push_back(line);
  }
}

}  // namespace

BENCHMARK(Transports)->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n");
  for (const std::string& line : ratioLines) std::printf("%s\n", line.c_str());
  return 0;
}
