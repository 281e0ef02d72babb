// The remoting server's HTTP, TLS and WebSocket transports under load, next to peers in
// one run, one load generator per figure:
//   - keep-alive GETs of a trivial route by wrk (one thread, 32 connections) against
//     nginx with one worker returning the same bytes and against Node's http module,
//     over plain HTTP and (ours and nginx) over TLS;
//   - the same GETs with Basic credentials on every request, against nginx checking
//     them against its user file (auth_basic) and answering from memory (empty_gif);
//     ours keeps its password hashes as PBKDF2-HMAC-SHA256 of 1000 iterations;
//   - JSON-RPC "Echo" calls on 32 WebSocket connections from one node ws client against
//     an npm ws server answering with json-rpc-2.0;
//   - our live heap bytes and resident size while wrk loads the route for 60 s.
// The shared comparison (bench/README.md) runs the contenders' turns interleaved; each
// turn is one load run that reports the seconds a request took (1 / its rate), so every
// figure is a speed ratio. VELL_BENCH_TURN_SECONDS (3) and VELL_BENCH_MEMORY_SECONDS (60)
// shorten a trial run.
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

#include "base/Base64.h"
#include "base/ByteOrder.h"
#include "bench/support/Comparison.h"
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

// The user both servers know, and the header that names him.
constexpr char kUser[] = "alice";
constexpr char kPassword[] = "correct horse";
std::string BasicHeader() {
  const std::string credentials = std::string(kUser) + ":" + kPassword;
  return "Authorization: Basic " + Vell::Text::Base64Encode(credentials.data(), credentials.size());
}

// Runs wrk against `url` for `seconds`, with `header` on every request when it is not
// empty; its requests per second (0 when it failed or saw errors, so that a broken
// contender cannot look fast).
double Wrk(const std::string& url, int seconds, const std::string& scratch, const std::string& header = "") {
  const std::string out = scratch + "/wrk.out";
  const std::string command = "wrk -t1 -c" + std::to_string(kConnections) + " -d" + std::to_string(seconds) + "s " +
                              (header.empty() ? "" : "-H '" + header + "' ") + url + " > " + out + " 2>&1";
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

// Our server: HTTP, WebSocket and TLS on one port, "GET /hello" and "Echo" answered on
// the loop thread. Every local peer is trusted, or, with `passwords`, only kUser is let
// in, by his password.
class OurServer {
 public:
  explicit OurServer(bool passwords = false) {
    identity_ = authority_.IssueServerCertificate("127.0.0.1", {"127.0.0.1"}, {"localhost"});
    context_.Initialize();
    server_.RegisterRoute<Vell::kHttpGet, std::string()>("/hello", [] { return std::string("hello"); });
    server_.RegisterFunction<std::string(const std::string&)>("Echo", [](const std::string& text) { return text; })
        .Argument("text", "");
    Vell::RemotingSecurityOptions security;
    security.trustLocalPeers = !passwords;
    if (passwords) {
      security.digestName = "sha256";
      security.iterations = 1000;
      security.cryptoProvider = &context_;
      Vell::RemotingUser user;
      user.salt = {'b', 'e', 'n', 'c', 'h', 's', 'a', 'l', 't'};
      user.passwordEnabled = true;
      user.privilege = Vell::kPrivilegeAdmin;
      user.grants = {""};
      user.passwordHash = context_.HashPassword(user, kPassword, security.digestName, security.iterations);
      security.users[kUser] = user;
    }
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

// The servers every figure uses, started once.
struct Servers {
  Servers() {
    // nginx's own plain form of a user file entry: the cheapest check it can make.
    std::ofstream(scratch.Path("htpasswd")) << kUser << ":{PLAIN}" << kPassword << "\n";
    auto started = Vell::Testing::NginxServer::Start(
        {"location = /hello { default_type application/json; return 200 '\"hello\"'; }\n"
         "location = /private { auth_basic \"VellRemoting\"; auth_basic_user_file " +
         scratch.Path("htpasswd") + "; empty_gif; }"});
    if (started.Failed()) std::abort();
    nginx = started.TakeValue();
  }
  Vell::Testing::ScopedTemporaryFolder scratch{"transport-bench"};
  OurServer ours;
  OurServer oursWithPasswords{true};
  std::unique_ptr<Vell::Testing::NginxServer> nginx;
  NodePeer nodeHttp{"http"};
  NodePeer nodeWs{"ws"};
};
std::unique_ptr<Servers> servers;

Servers& Started() {
  if (servers == nullptr) servers = std::make_unique<Servers>();
  return *servers;
}

// A turn body that makes one load run and reports the seconds one request took.
std::function<void(VellBench::Turn&)> PerRequest(benchmark::State& state, std::function<double()> run) {
  return [&state, run](VellBench::Turn& turn) {
    const double rate = run();
    if (rate <= 0) state.SkipWithError("a load run failed");
    turn.Took(rate > 0 ? 1 / rate : 0);
  };
}

std::function<void(VellBench::Turn&)> WrkTurn(benchmark::State& state, const std::string& url,
                                              const std::string& header = "") {
  const std::string folder = Started().scratch.Path();
  return PerRequest(state, [url, folder, header] { return Wrk(url, kTurnSeconds, folder, header); });
}

void HttpGets(benchmark::State& state) {
  Servers& s = Started();
  for (auto _ : state) {
    VellBench::Comparison(state, "keep-alive GETs over HTTP, wrk on 32 connections", VellBench::Clock::kWall)
        .CallsPerTurn(1)
        .Ours("ours", WrkTurn(state, s.ours.Url("http", "/hello")))
        .Peer("nginx", WrkTurn(state, s.nginx->HttpUrl("/hello")))
        .Peer("node http", WrkTurn(state, "http://127.0.0.1:" + std::to_string(s.nodeHttp.port) + "/hello"))
        .SpeedAtLeast("ours", "nginx", 0.5)
        .SpeedAtLeast("ours", "node http", 1)
        .Run();
  }
}
VELL_COMPARISON(HttpGets, benchmark::kMicrosecond);

void HttpGetsWithCredentials(benchmark::State& state) {
  Servers& s = Started();
  for (auto _ : state) {
    VellBench::Comparison(state, "keep-alive GETs with Basic credentials on every request over HTTP, wrk on 32 connections",
                          VellBench::Clock::kWall)
        .CallsPerTurn(1)
        .Ours("ours", WrkTurn(state, s.oursWithPasswords.Url("http", "/hello"), BasicHeader()))
        .Peer("nginx auth_basic", WrkTurn(state, s.nginx->HttpUrl("/private"), BasicHeader()))
        .SpeedAtLeast("ours", "nginx auth_basic", 0.5)
        .Run();
  }
}
VELL_COMPARISON(HttpGetsWithCredentials, benchmark::kMicrosecond);

void TlsGets(benchmark::State& state) {
  Servers& s = Started();
  for (auto _ : state) {
    VellBench::Comparison(state, "keep-alive GETs over TLS, wrk on 32 connections", VellBench::Clock::kWall)
        .CallsPerTurn(1)
        .Ours("ours", WrkTurn(state, s.ours.Url("https", "/hello")))
        .Peer("nginx", WrkTurn(state, s.nginx->HttpsUrl("/hello")))
        .SpeedAtLeast("ours", "nginx", 0.5)
        .Run();
  }
}
VELL_COMPARISON(TlsGets, benchmark::kMicrosecond);

void WebSocketCalls(benchmark::State& state) {
  Servers& s = Started();
  const std::string folder = s.scratch.Path();
  const auto client = [&state, folder](std::string url) {
    return PerRequest(state, [url, folder] { return WsClient(url, kTurnSeconds, folder); });
  };
  for (auto _ : state) {
    VellBench::Comparison(state, "JSON-RPC Echo calls on 32 WebSocket connections", VellBench::Clock::kWall)
        .CallsPerTurn(1)
        .Ours("ours", client(s.ours.Url("ws", "/")))
        .Peer("ws+json-rpc-2.0", client("ws://127.0.0.1:" + std::to_string(s.nodeWs.port) + "/"))
        .SpeedAtLeast("ours", "ws+json-rpc-2.0", 1)
        .Run();
  }
}
VELL_COMPARISON(WebSocketCalls, benchmark::kMicrosecond);

void Memory(benchmark::State& state) {
  Servers& s = Started();
  const std::string folder = s.scratch.Path();
  OurServer& ours = s.ours;
  for (auto _ : state) {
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
    VellBench::Figure("live heap under " + std::to_string(kMemorySeconds) + " s of keep-alive GETs",
                      "lowest of the second half over the first", heapRatio, "at most 1.10", heapRatio <= 1.1);
    VellBench::Figure("resident size under " + std::to_string(kMemorySeconds) + " s of keep-alive GETs",
                      "at the end over at 5 s", residentRatio, "at most 1.10", residentRatio <= 1.1);
  }
}
BENCHMARK(Memory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// The servers and load generators are threads and processes of their own: nothing is
// held to one core.
int main(int argc, char** argv) {
  VellBench::Start(argc, argv, {.pinToOneCore = false});
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  servers.reset();
  VellBench::Finish();
  return 0;
}
