// HttpClient throughput against nginx on 127.0.0.1, next to the same work done by a bare
// libcurl multi loop and by the curl command-line tool, in elapsed time:
//   - runs of 2,000 small GETs with 16 in flight, the client's responses taken through
//     onComplete callbacks and through futures; each turn lasts at least a second, so
//     that a burst of other work on the machine does not decide a round. Target: through
//     callbacks, at least 0.9 of the bare loop's requests per second;
//   - one 1 GiB download to a file, with the client's resident memory sampled during the
//     download. Target: at least 0.95 of the curl tool's bytes per second.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "bench/support/Comparison.h"
#include "http/HttpClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NginxServer.h"

namespace {

using Vell::HttpClient;
using Vell::Testing::NginxServer;

constexpr int kSmallRequests = 2000;
constexpr int kInFlight = 16;
constexpr uint64_t kLargeSize = 1ull << 30;

NginxServer* server = nullptr;
double worstRssGrowthMiB = 0;

// Memory-backed when the machine has room there, so that both contenders are measured
// rather than the disk's write-back; named for this run, so that runs at the same time
// do not share it.
std::string DownloadPath() {
  static const std::string path = [] {
    std::error_code error;
    const auto space = std::filesystem::space("/dev/shm", error);
    if (!error && space.available > 3 * kLargeSize) {
      return "/dev/shm/vell-bench-large-" + std::to_string(std::random_device()()) + ".download";
    }
    return server->ScratchFolder() + "/large.download";
  }();
  return path;
}

// Resident memory in MiB, from the kernel's per-process statistics.
double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0;
  uint64_t resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

// 2,000 GETs through one client, 16 at a time (the client's own limit holds the rest
// back); the responses come back through futures or through onComplete callbacks.
// False when a request failed.
bool ClientSmallGets(bool callbacks) {
  HttpClient::Options options;
  options.maxConcurrentRequests = kInFlight;
  options.maxHostConnections = kInFlight;
  HttpClient client(options);
  const std::string url = server->HttpUrl("/small.txt");
  std::atomic<int> failures{0};
  if (callbacks) {
    std::atomic<int> left{kSmallRequests};
    std::promise<void> all;
    for (int i = 0; i < kSmallRequests; ++i) {
      HttpClient::Request request;
      request.method = "GET";
      request.url = url;
      request.onComplete = [&](HttpClient::Response&& response) {
        failures += !response.succeeded;
        if (--left == 0) all.set_value();
      };
      client.SendRequest(std::move(request));
    }
    all.get_future().wait();
  } else {
    std::vector<HttpClient::RequestHandle> handles;
    handles.reserve(kSmallRequests);
    for (int i = 0; i < kSmallRequests; ++i) handles.push_back(client.Get(url, {}));
    for (auto& handle : handles) failures += !handle.response.get().succeeded;
  }
  return failures == 0;
}

size_t AppendBody(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// The same 2,000 GETs through libcurl's multi interface alone, with the headers the
// client sends.
bool BareLibcurlSmallGets() {
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(kInFlight));
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  const std::string url = server->HttpUrl("/small.txt");
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  headers = curl_slist_append(headers, "User-Agent: VellNetwork/1.0.0");
  std::vector<CURL*> easies(kInFlight);
  std::vector<std::string> bodies(kInFlight);
  int started = 0;
  int finished = 0;
  int failures = 0;
  for (int i = 0; i < kInFlight; ++i) {
    easies[i] = curl_easy_init();
    curl_easy_setopt(easies[i], CURLOPT_URL, url.c_str());
    curl_easy_setopt(easies[i], CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easies[i], CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(easies[i], CURLOPT_WRITEDATA, &bodies[i]);
    curl_easy_setopt(easies[i], CURLOPT_PRIVATE, &bodies[i]);
    curl_easy_setopt(easies[i], CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easies[i], CURLOPT_NOPROXY, "*");
    curl_multi_add_handle(multi, easies[i]);
    ++started;
  }
  while (finished < kSmallRequests) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      CURL* easy = message->easy_handle;
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      failures += message->data.result != CURLE_OK || status != 200;
      ++finished;
      curl_multi_remove_handle(multi, easy);
      if (started < kSmallRequests) {
        std::string* body = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &body);
        body->clear();
        curl_multi_add_handle(multi, easy);
        ++started;
      }
    }
    if (finished < kSmallRequests) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  for (CURL* easy : easies) curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  curl_multi_cleanup(multi);
  return failures == 0;
}

void SmallGets(benchmark::State& state) {
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "2,000 small GETs, 16 in flight", VellBench::Clock::kWall);
    comparison.MinimumTurn(1.0)
        .Ours("HttpClient, callbacks",
              [&](VellBench::Turn&) {
                if (!ClientSmallGets(true)) state.SkipWithError("requests failed");
              })
        .Ours("HttpClient, futures",
              [&](VellBench::Turn&) {
                if (!ClientSmallGets(false)) state.SkipWithError("requests failed");
              })
        .Peer("bare libcurl multi",
              [&](VellBench::Turn&) {
                if (!BareLibcurlSmallGets()) state.SkipWithError("requests failed");
              })
        .SpeedAtLeast("HttpClient, callbacks", "bare libcurl multi", 0.9)
        .Speed("HttpClient, futures", "bare libcurl multi")
        .Run();
  }
}

bool ClientLargeDownload() {
  HttpClient client(HttpClient::Options{});
  HttpClient::Request request;
  request.method = "GET";
  request.url = server->HttpUrl("/large.bin");
  request.downloadFilePath = DownloadPath();
  request.timeoutSeconds = 0;
  const double rssBefore = ResidentMiB();
  std::atomic<bool> done{false};
  double rssPeak = rssBefore;
  std::thread sampler([&] {
    while (!done) {
      rssPeak = std::max(rssPeak, ResidentMiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  HttpClient::Response response = client.SendRequest(std::move(request)).response.get();
  done = true;
  sampler.join();
  const bool whole = response.succeeded && response.downloadedBytes == kLargeSize;
  std::filesystem::remove(DownloadPath());
  worstRssGrowthMiB = std::max(worstRssGrowthMiB, rssPeak - rssBefore);
  return whole;
}

bool CurlToolLargeDownload() {
  const int64_t status =
      Vell::Testing::RunProgram({"curl", "-s", "-o", DownloadPath(), server->HttpUrl("/large.bin")}, 600000);
  std::error_code error;
  const bool whole = status == 0 && std::filesystem::file_size(DownloadPath(), error) == kLargeSize;
  std::filesystem::remove(DownloadPath(), error);
  return whole;
}

void LargeDownload(benchmark::State& state) {
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "1 GiB download to a file", VellBench::Clock::kWall);
    comparison.CallsPerTurn(1)
        .Ours("HttpClient",
              [&](VellBench::Turn&) {
                if (!ClientLargeDownload()) state.SkipWithError("download failed");
              })
        .Peer("curl tool",
              [&](VellBench::Turn&) {
                if (!CurlToolLargeDownload()) state.SkipWithError("curl failed");
              })
        .SpeedAtLeast("HttpClient", "curl tool", 0.95)
        .Run();
  }
  state.counters["rssGrowthMiB"] = worstRssGrowthMiB;
}

VELL_COMPARISON(SmallGets, benchmark::kMillisecond);
VELL_COMPARISON(LargeDownload, benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_ALL);
  auto started = NginxServer::Start();
  if (started.Failed()) {
    std::fprintf(stderr, "nginx: %s\n", started.GetFailure().GetMessage());
    return 1;
  }
  std::unique_ptr<NginxServer> nginx = started.TakeValue();
  server = nginx.get();
  server->WriteFile("small.txt", std::string(128, 's'));
  server->CreateSizedFile("large.bin", kLargeSize);

  // nginx is a child of this program, and the client runs threads of its own: nothing is
  // held to one core.
  VellBench::Start(argc, argv, {.pinToOneCore = false});
  benchmark::RunSpecifiedBenchmarks();
  VellBench::Finish();
  std::printf("HttpClient resident memory growth during the download: %.1f MiB at most\n", worstRssGrowthMiB);
  server = nullptr;
  nginx.reset();
  curl_global_cleanup();
  return 0;
}
