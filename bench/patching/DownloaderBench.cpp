// The patch Downloader against the curl tool, both fetching from nginx on 127.0.0.1 in
// one run:
//   - 1 GiB as 256 files of 4 MiB over 8 connections (curl --parallel --parallel-max 8
//     on the same URLs);
//   - the same files as range requests of 64 ranges each, every other 32 KiB of the file
//     (half of it), against curl with the same range list on every URL.
// The Downloader's bodies and range buffers are dropped as soon as they arrive, as curl
// writes its answers to /dev/null. Range requests are kept 16 at a time in the
// Downloader (8 running, 8 waiting), since their buffers are allocated when they are
// queued; whole files are all queued at once, as curl is given all its URLs.
//
// Every record the Downloader logs goes to a sink that counts it, as a patch run's
// event registry takes every record. The contenders take turns, five rounds each, in
// alternating order; the figures are wall-clock medians with the fastest and slowest
// round. Memory: the Downloader's resident-set growth during a round, sampled every
// 10 ms, and curl's peak resident set as the kernel reports it for finished children.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "patching/Download/PatchDownloader.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NginxServer.h"

namespace {

using Vell::MaybeType;
using Vell::PatchDownloader::ByteRange;
using Vell::PatchDownloader::Downloader;
using Vell::PatchDownloader::RangeBuffers;
using Vell::Testing::NginxServer;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 256;
constexpr uint64_t kFileSize = 4u << 20;
constexpr int kConnections = 8;
constexpr int kRangesPerFile = 64;
constexpr uint64_t kRangeStride = kFileSize / kRangesPerFile;
constexpr uint64_t kRangeSize = kRangeStride / 2;
constexpr int kRangeWindow = 16;
constexpr int kRounds = 5;

NginxServer* server = nullptr;

struct Figures {
  std::vector<double> seconds;
  double memoryMiB = 0;  // the largest growth (ours) or peak (curl) seen
};
Figures oursFiles, curlFiles, oursRanges, curlRanges;

std::string FileUrl(int index) {
  char name[32];
  std::snprintf(name, sizeof name, "/bench/f%03d.bin", index);
  return server->HttpUrl(name);
}

std::vector<ByteRange> Ranges() {
  std::vector<ByteRange> ranges;
  for (int i = 0; i < kRangesPerFile; ++i) ranges.push_back({i * kRangeStride, kRangeSize});
  return ranges;
}

std::string RangeText() {
  std::string text;
  for (const ByteRange& range : Ranges()) {
    if (!text.empty()) text += ',';
    text += std::to_string(range.offset) + "-" + std::to_string(range.offset + range.size - 1);
  }
  return text;
}

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

// Samples this process's resident set while it lives; Growth() is the peak above the
// level at its start.
class MemorySampler {
 public:
  MemorySampler() : start_(ResidentMiB()), peak_(start_), thread_([this] {
    while (!done_) {
      peak_ = std::max(peak_.load(), ResidentMiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }) {}
  ~MemorySampler() { Stop(); }
  double Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_ - start_;
  }

 private:
  double start_;
  std::atomic<double> peak_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::unique_ptr<Downloader> MakeDownloader(std::atomic<uint64_t>& records) {
  Vell::PatchDownloader::Options options;
  options.connectionCount = kConnections;
  options.maxRetries = 0;
  Vell::PatchLogger logger(
      [&records](int32_t, Vell::PatchLogger::FieldMap&, const std::string&) { ++records; }, 0);
  auto made = Downloader::Create(
      options, logger,
      [](const Vell::HttpClient::Options& clientOptions) { return Vell::PatchDownloader::CreateClient(nullptr, clientOptions); },
      [](const std::string&, uint32_t, const Vell::PatchDownloader::ServerUse&, const Vell::CancellationToken*)
          -> MaybeType<Vell::Failure, std::string> { return std::string("127.0.0.1"); });
  return made.Succeeded() ? made.TakeValue() : nullptr;
}

// Counts finished requests and their bytes; Wait returns once all are in.
struct Tally {
  std::mutex mutex;
  std::condition_variable done;
  int finished = 0;
  int failed = 0;
  uint64_t bytes = 0;

  void Add(bool ok, uint64_t size) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++finished;
      failed += !ok;
      bytes += size;
    }
    done.notify_all();
  }
  void Wait(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return finished >= count; });
  }
};

void OursWholeFiles(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<uint64_t> records{0};
    auto downloader = MakeDownloader(records);
    Tally tally;
    MemorySampler memory;
    const auto start = Clock::now();
    for (int i = 0; i < kFiles; ++i) {
      downloader->StartFileDownload(FileUrl(i), nullptr).Then([&tally](MaybeType<Vell::Failure, std::string> body) {
        tally.Add(body.Succeeded(), body.Succeeded() ? body->size() : 0);
      });
    }
    tally.Wait(kFiles);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    oursFiles.memoryMiB = std::max(oursFiles.memoryMiB, memory.Stop());
    state.SetIterationTime(seconds);
    oursFiles.seconds.push_back(seconds);
    state.counters["records"] = static_cast<double>(records);
    if (tally.failed != 0 || tally.bytes != kFiles * kFileSize) state.SkipWithError("downloads failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFiles * kFileSize));
}

void OursRanges(benchmark::State& state) {
  const std::vector<ByteRange> ranges = Ranges();
  for (auto _ : state) {
    std::atomic<uint64_t> records{0};
    auto downloader = MakeDownloader(records);
    Tally tally;
    std::atomic<int> next{0};
    MemorySampler memory;
    // Each finished request queues the next file, so that kRangeWindow are outstanding.
    std::function<void()> queueNext = [&] {
      const int index = next++;
      if (index >= kFiles) return;
      downloader->DownloadRanges(FileUrl(index), ranges, nullptr)
          .Then([&tally, &queueNext](MaybeType<Vell::Failure, RangeBuffers> buffers) {
            tally.Add(buffers.Succeeded(), buffers.Succeeded() ? buffers->size() * kRangeSize : 0);
            queueNext();
          });
    };
    const auto start = Clock::now();
    for (int i = 0; i < kRangeWindow; ++i) queueNext();
    tally.Wait(kFiles);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    oursRanges.memoryMiB = std::max(oursRanges.memoryMiB, memory.Stop());
    state.SetIterationTime(seconds);
    oursRanges.seconds.push_back(seconds);
    state.counters["records"] = static_cast<double>(records);
    if (tally.failed != 0 || tally.bytes != kFiles * kFileSize / 2) state.SkipWithError("range requests failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFiles * kFileSize / 2));
}

void RunCurl(benchmark::State& state, Figures& figures, bool ranges) {
  const std::string config = server->ScratchFolder() + "/urls.cfg";
  {
    std::ofstream out(config);
    for (int i = 0; i < kFiles; ++i) out << "url = \"" << FileUrl(i) << "\"\noutput = \"/dev/null\"\n";
  }
  for (auto _ : state) {
    std::vector<std::string> arguments = {"curl", "-s", "-f", "--parallel", "--parallel-max",
                                          std::to_string(kConnections), "-K", config};
    if (ranges) {
      arguments.push_back("-r");
      arguments.push_back(RangeText());
    }
    const auto start = Clock::now();
    const int64_t status = Vell::Testing::RunProgram(arguments, 600000);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    figures.seconds.push_back(seconds);
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    figures.memoryMiB = std::max(figures.memoryMiB, static_cast<double>(children.ru_maxrss) / 1024.0);
    if (status != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFiles * kFileSize / (ranges ? 2 : 1)));
}

void CurlWholeFiles(benchmark::State& state) { RunCurl(state, curlFiles, false); }
void CurlRanges(benchmark::State& state) { RunCurl(state, curlRanges, true); }

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void Report(const char* name, const Figures& ours, const Figures& curl, double bytes) {
  const auto mib = [bytes](double seconds) { return seconds > 0 ? bytes / seconds / (1 << 20) : 0.0; };
  const auto spread = [&](const Figures& f) {
    if (f.seconds.empty()) return std::string("-");
    const auto [low, high] = std::minmax_element(f.seconds.begin(), f.seconds.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.0f..%.0f", mib(*high), mib(*low));
    return std::string(text);
  };
  const double oursMedian = Median(ours.seconds);
  const double curlMedian = Median(curl.seconds);
  std::printf("%s, MiB/s median (slowest..fastest round): curl %.0f (%s); Downloader %.0f (%s); "
              "ratio %.3f (target >= 0.9)\n",
              name, mib(curlMedian), spread(curl).c_str(), mib(oursMedian), spread(ours).c_str(),
              oursMedian > 0 ? curlMedian / oursMedian : 0.0);
  std::printf("  memory: Downloader resident growth at most %.1f MiB; curl peak resident %.1f MiB\n",
              ours.memoryMiB, curl.memoryMiB);
}

}  // namespace

int main(int argc, char** argv) {
  // nginx is started from this thread, which lives as long as it should.
  auto started = NginxServer::Start();
  if (started.Failed()) {
    std::fprintf(stderr, "nginx: %s\n", started.GetFailure().GetMessage());
    return 1;
  }
  std::unique_ptr<NginxServer> nginx = started.TakeValue();
  server = nginx.get();
  std::string content(kFileSize, '\0');
  std::mt19937_64 generator(42);
  for (size_t i = 0; i < content.size(); i += 8) {
    const uint64_t value = generator();
    std::memcpy(&content[i], &value, 8);
  }
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "bench/f%03d.bin", i);
    content[0] = static_cast<char>(i);  // distinct files
    server->WriteFile(name, content);
  }

  struct Contender {
    const char* name;
    void (*function)(benchmark::State&);
  };
  const std::vector<std::vector<Contender>> groups = {
      {{"WholeFiles/Downloader", OursWholeFiles}, {"WholeFiles/CurlParallel", CurlWholeFiles}},
      {{"Ranges/Downloader", OursRanges}, {"Ranges/CurlParallel", CurlRanges}}};
  for (const auto& group : groups) {
    for (int round = 0; round < kRounds; ++round) {
      for (size_t i = 0; i < group.size(); ++i) {
        // Alternate which contender goes first, so that neither always meets a warm or a
        // cold machine.
        const Contender& contender = group[round % 2 == 0 ? i : group.size() - 1 - i];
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

  std::printf("\n");
  Report("1 GiB as 256 files of 4 MiB over 8 connections", oursFiles, curlFiles,
         static_cast<double>(kFiles * kFileSize));
  Report("64-range requests, half of each file", oursRanges, curlRanges, static_cast<double>(kFiles * kFileSize / 2));
  server = nullptr;
  nginx.reset();
  return 0;
}
