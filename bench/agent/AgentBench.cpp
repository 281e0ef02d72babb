// Route calls on the agent's TLS link against nginx, in one run: the same libcurl client
// keeps one connection per thread alive and makes GET after GET, of GET /agent/requests
// on the agent (its certificate pinned, each connection authenticated once with a
// one-time token) and of a small file of the same bytes on nginx (one worker, its test
// authority trusted). Each turn is one load run that reports the seconds a request took
// (1 / its rate), so the figure is a speed ratio. VELL_BENCH_TURN_SECONDS (3) and
// VELL_BENCH_CONNECTIONS (4) change the load.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/x509.h>

#include "agent/AgentRemotingServer.h"
#include "base/Base64.h"
#include "base/OpenSslUtilities.h"
#include "bench/support/Comparison.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestCertificates.h"

namespace {

int Setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

const int kTurnSeconds = Setting("VELL_BENCH_TURN_SECONDS", 3);
const int kConnections = Setting("VELL_BENCH_CONNECTIONS", 4);

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// One transfer of `easy` on `multi`, whose connection pool keeps the connection for the
// next (the program's libcurl functions, base/platform/CurlImports.h, are the multi
// interface's).
CURLcode Perform(CURLM* multi, CURL* easy) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  int running = 1;
  while (running > 0) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  CURLcode result = CURLE_FAILED_INIT;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

// How one connection reaches its server: the URL, the TLS trust, and the headers of its
// first request only.
struct Target {
  std::string url;
  std::string caFile;
  std::string pinnedKey;  // "sha256//<base64>", or empty
  std::vector<std::string> firstHeaders;  // one list per connection
};

// Every connection makes one request, then all make requests for `seconds`; the
// requests per second, or 0 when any request failed.
double Load(const Target& target, int seconds) {
  std::atomic<long> requests{0};
  std::atomic<bool> failed{false};
  std::latch connected(kConnections);
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      CURLM* multi = curl_multi_init();
      CURL* curl = curl_easy_init();
      curl_easy_setopt(curl, CURLOPT_URL, target.url.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
      curl_easy_setopt(curl, CURLOPT_CAINFO, target.caFile.c_str());
      if (!target.pinnedKey.empty()) curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, target.pinnedKey.c_str());
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_slist* headers = nullptr;
      if (!target.firstHeaders.empty()) headers = curl_slist_append(headers, target.firstHeaders[i].c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      auto get = [&] {
        long status = 0;
        const bool ok = Perform(multi, curl) == CURLE_OK &&
                        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
        if (!ok) failed = true;
        return ok;
      };
      get();
      // The connection is authenticated now; later requests carry no credentials.
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
      connected.arrive_and_wait();
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      long made = 0;
      while (!failed && std::chrono::steady_clock::now() < end) made += get() ? 1 : 0;
      requests += made;
      long connects = 0;
      curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
      if (connects != 0) failed = true;  // the connection was not kept
      curl_easy_cleanup(curl);
      curl_multi_cleanup(multi);
      curl_slist_free_all(headers);
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (failed) std::fprintf(stderr, "a load run on %s failed\n", target.url.c_str());
  return failed ? 0 : static_cast<double>(requests) / seconds;
}

// The agent's server with a worker that never gets a request, and nginx.
struct Servers {
  Servers() : worker(nullptr) {
    agent = std::make_unique<Vell::AgentRemotingServer>(Vell::GenerateAuthToken, Vell::AgentRemotingServer::kName,
                                                        "bench", &folders, nullptr, &worker);
    if (agent->Start(0).Failed()) std::abort();
    agentPem = scratch.Path("agent.pem");
    std::ofstream(agentPem) << Vell::Testing::CertificateToPem(agent->Certificate());
    unsigned char* key = nullptr;
    const int length = i2d_PUBKEY(X509_get0_pubkey(agent->Certificate()), &key);
    const std::vector<uint8_t> digest = Vell::Sha256(key, static_cast<size_t>(length));
    OPENSSL_free(key);
    pinnedKey = "sha256//" + Vell::Text::Base64Encode(digest.data(), static_cast<uint32_t>(digest.size()));

    auto started = Vell::Testing::NginxServer::Start();
    if (started.Failed()) std::abort();
    nginx = started.TakeValue();
    // The bytes the route answers with.
    nginx->WriteFile("requests.json", "{\r\n    \"pending\": []\r\n}");
  }

  Target AgentTarget() {
    Target target{"https://127.0.0.1:" + std::to_string(agent->Port()) + "/agent/requests", agentPem, pinnedKey, {}};
    for (int i = 0; i < kConnections; ++i) {
      const std::string token = Vell::GenerateAuthToken().TakeValue();
      if (!agent->CreateNonceToken(token)) std::abort();
      const std::string credentials = "vell:" + token;
      const auto size = static_cast<uint32_t>(credentials.size());
      target.firstHeaders.push_back("Authorization: Basic " + Vell::Text::Base64Encode(credentials.data(), size));
    }
    return target;
  }
  Target NginxTarget() const { return {nginx->HttpsUrl("/requests.json"), nginx->CaFile(), "", {}}; }

  Vell::Testing::ScopedTemporaryFolder scratch{"agent-bench"};
  Vell::Paths::Folders folders;
  Vell::AgentRequestWorker worker;
  std::unique_ptr<Vell::AgentRemotingServer> agent;
  std::string agentPem;
  std::string pinnedKey;
  std::unique_ptr<Vell::Testing::NginxServer> nginx;
};

std::function<void(VellBench::Turn&)> LoadTurn(benchmark::State& state, std::function<Target()> target) {
  return [&state, target](VellBench::Turn& turn) {
    const double rate = Load(target(), kTurnSeconds);
    if (rate <= 0) state.SkipWithError("a load run failed");
    turn.Took(rate > 0 ? 1 / rate : 0);
  };
}

void RouteCalls(benchmark::State& state) {
  Servers servers;
  for (auto _ : state) {
    VellBench::Comparison(state, "kept-alive TLS GETs, agent route against an nginx file, libcurl on " +
                                     std::to_string(kConnections) + " connections",
                          VellBench::Clock::kWall)
        .CallsPerTurn(1)
        .Ours("agent", LoadTurn(state, [&servers] { return servers.AgentTarget(); }))
        .Peer("nginx", LoadTurn(state, [&servers] { return servers.NginxTarget(); }))
        .SpeedAtLeast("agent", "nginx", 0.5)
        .Run();
  }
}
VELL_COMPARISON(RouteCalls, benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int result = VellBench::Main(argc, argv, {.pinToOneCore = false});
  curl_global_cleanup();
  return result;
}
