// HttpClient throughput against nginx on 127.0.0.1, next to the same work done by a bare
// libcurl multi loop and by the curl command-line tool, in one run:
//   - 2,000 small GETs with 16 in flight (requests per second), the client's responses
//     taken through futures and through onComplete callbacks;
//   - one 1 GiB download to a file (bytes per second), with the client's resident
//     memory sampled during the download.
// The contenders take turns, five runs each; the ratios at the end compare the best runs.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "http/HttpClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NginxServer.h"

namespace {

using Vell::HttpClient;
using Vell::Testing::NginxServer;
using Clock = std::chrono::steady_clock;

constexpr int kSmallRequests = 2000;
constexpr int kInFlight = 16;
constexpr uint64_t kLargeSize = 1ull << 30;
constexpr int kRounds = 5;

NginxServer* server = nullptr;
double bestFutureRps = 0;
double bestCallbackRps = 0;
double bestBareRps = 0;
double bestClientDownload = 0;
double bestCurlDownload = 0;
double worstRssGrowthMiB = 0;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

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

// CPU seconds this process (all its threads, not nginx) has used so far.
double ProcessCpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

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
void ClientSmallGets(benchmark::State& state, bool callbacks) {
  for (auto _ : state) {
    HttpClient::Options options;
    options.maxConcurrentRequests = kInFlight;
    options.maxHostConnections = kInFlight;
    HttpClient client(options);
    const std::string url = server->HttpUrl("/small.txt");
    const double cpuBefore = ProcessCpuSeconds();
    const auto start = Clock::now();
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
    const double seconds = Seconds(start);
    state.SetIterationTime(seconds);
    state.counters["cpuUsPerRequest"] = (ProcessCpuSeconds() - cpuBefore) * 1e6 / kSmallRequests;
    if (failures != 0) state.SkipWithError("requests failed");
    double& best = callbacks ? bestCallbackRps : bestFutureRps;
    best = std::max(best, kSmallRequests / seconds);
  }
  state.SetItemsProcessed(state.iterations() * kSmallRequests);
}

void ClientSmallGetsFutures(benchmark::State& state) { ClientSmallGets(state, false); }
void ClientSmallGetsCallbacks(benchmark::State& state) { ClientSmallGets(state, true); }

size_t AppendBody(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

void BareLibcurlSmallGets(benchmark::State& state) {
  for (auto _ : state) {
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(kInFlight));
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    const std::string url = server->HttpUrl("/small.txt");
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    headers = curl_slist_append(headers, "User-Agent: VellNetwork/1.0.0");
    std::vector<CURL*> easies(kInFlight);
    std::vector<std::string> bodies(kInFlight);
    const double cpuBefore = ProcessCpuSeconds();
    const auto start = Clock::now();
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
    const double seconds = Seconds(start);
    state.SetIterationTime(seconds);
    state.counters["cpuUsPerRequest"] = (ProcessCpuSeconds() - cpuBefore) * 1e6 / kSmallRequests;
    for (CURL* easy : easies) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_multi_cleanup(multi);
    if (failures != 0) state.SkipWithError("requests failed");
    bestBareRps = std::max(bestBareRps, kSmallRequests / seconds);
  }
  state.SetItemsProcessed(state.iterations() * kSmallRequests);
}

void ClientLargeDownload(benchmark::State& state) {
  for (auto _ : state) {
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
    const auto start = Clock::now();
    HttpClient::Response response = client.SendRequest(std::move(request)).response.get();
    const double seconds = Seconds(start);
    done = true;
    sampler.join();
    state.SetIterationTime(seconds);
    if (!response.succeeded || response.downloadedBytes != kLargeSize) {
      state.SkipWithError("download failed");
    }
    std::filesystem::remove(DownloadPath());
    bestClientDownload = std::max(bestClientDownload, kLargeSize / seconds);
    worstRssGrowthMiB = std::max(worstRssGrowthMiB, rssPeak - rssBefore);
    state.counters["rssGrowthMiB"] = rssPeak - rssBefore;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
}

void CurlToolLargeDownload(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    const int64_t status = Vell::Testing::RunProgram(
        {"curl", "-s", "-o", DownloadPath(), server->HttpUrl("/large.bin")}, 600000);
    const double seconds = Seconds(start);
    state.SetIterationTime(seconds);
    if (status != 0 || std::filesystem::file_size(DownloadPath()) != kLargeSize) {
      state.SkipWithError("curl failed");
    }
    std::filesystem::remove(DownloadPath());
    bestCurlDownload = std::max(bestCurlDownload, kLargeSize / seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
}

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

  // The contenders take turns, so that a burst of load elsewhere on the machine does not
  // fall on one of them alone.
  struct Contender {
    const char* name;
    void (*function)(benchmark::State&);
  };
  const std::vector<std::vector<Contender>> groups = {
      {{"SmallGets/HttpClientFutures", ClientSmallGetsFutures},
       {"SmallGets/HttpClientCallbacks", ClientSmallGetsCallbacks},
       {"SmallGets/BareLibcurlMulti", BareLibcurlSmallGets}},
      {{"LargeDownload/HttpClient", ClientLargeDownload}, {"LargeDownload/CurlTool", CurlToolLargeDownload}}};
  for (const auto& group : groups) {
    for (int round = 0; round < kRounds; ++round) {
      for (const Contender& contender : group) {
        benchmark::RegisterBenchmark(contender.name, contender.function)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto ratio = [](double ours, double theirs) { return theirs > 0 ? ours / theirs : 0.0; };
  std::printf("\nSmall GETs, requests/s: bare libcurl multi %.0f; HttpClient with callbacks %.0f (%.3f), "
              "with futures %.0f (%.3f); target >= 0.9\n",
              bestBareRps, bestCallbackRps, ratio(bestCallbackRps, bestBareRps), bestFutureRps,
              ratio(bestFutureRps, bestBareRps));
  std::printf("1 GiB download to a file, MiB/s: curl tool %.0f; HttpClient %.0f (%.3f); target >= 0.95\n",
              bestCurlDownload / (1 << 20), bestClientDownload / (1 << 20),
              ratio(bestClientDownload, bestCurlDownload));
  std::printf("HttpClient resident memory growth during the download: %.1f MiB at most\n", worstRssGrowthMiB);
  server = nullptr;
  nginx.reset();
  curl_global_cleanup();
  return 0;
}
