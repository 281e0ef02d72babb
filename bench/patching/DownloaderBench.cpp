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
// event registry takes every record. In elapsed time, one call a turn. Target: at least
// 0.9 of curl's speed. Memory: the Downloader's resident-set growth during a call,
// sampled every 10 ms, and curl's peak resident set as the kernel reports it for
// finished children, both as counters.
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

#include "bench/support/Comparison.h"
#include "patching/download/PatchDownloader.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NginxServer.h"

namespace {

using Vell::MaybeType;
using Vell::PatchDownloader::ByteRange;
using Vell::PatchDownloader::Downloader;
using Vell::PatchDownloader::RangeBuffers;
using Vell::Testing::NginxServer;

constexpr int kFiles = 256;
constexpr uint64_t kFileSize = 4u << 20;
constexpr int kConnections = 8;
constexpr int kRangesPerFile = 64;
constexpr uint64_t kRangeStride = kFileSize / kRangesPerFile;
constexpr uint64_t kRangeSize = kRangeStride / 2;
constexpr int kRangeWindow = 16;

NginxServer* server = nullptr;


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

// 256 whole files through one Downloader; false when one failed. `memoryMiB` keeps the
// largest growth of the resident set seen.
bool OursWholeFiles(double& memoryMiB) {
  std::atomic<uint64_t> records{0};
  auto downloader = MakeDownloader(records);
  Tally tally;
  MemorySampler memory;
  for (int i = 0; i < kFiles; ++i) {
    downloader->StartFileDownload(FileUrl(i), nullptr).Then([&tally](MaybeType<Vell::Failure, std::string> body) {
      tally.Add(body.Succeeded(), body.Succeeded() ? body->size() : 0);
    });
  }
  tally.Wait(kFiles);
  memoryMiB = std::max(memoryMiB, memory.Stop());
  return tally.failed == 0 && tally.bytes == kFiles * kFileSize;
}

bool OursRanges(double& memoryMiB) {
  const std::vector<ByteRange> ranges = Ranges();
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
  for (int i = 0; i < kRangeWindow; ++i) queueNext();
  tally.Wait(kFiles);
  memoryMiB = std::max(memoryMiB, memory.Stop());
  return tally.failed == 0 && tally.bytes == kFiles * kFileSize / 2;
}

bool RunCurl(bool ranges, double& memoryMiB) {
  const std::string config = server->ScratchFolder() + "/urls.cfg";
  {
    std::ofstream out(config);
    for (int i = 0; i < kFiles; ++i) out << "url = \"" << FileUrl(i) << "\"\noutput = \"/dev/null\"\n";
  }
  std::vector<std::string> arguments = {"curl", "-s", "-f", "--parallel", "--parallel-max",
                                        std::to_string(kConnections), "-K", config};
  if (ranges) {
    arguments.push_back("-r");
    arguments.push_back(RangeText());
  }
  const int64_t status = Vell::Testing::RunProgram(arguments, 600000);
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  memoryMiB = std::max(memoryMiB, static_cast<double>(children.ru_maxrss) / 1024.0);
  return status == 0;
}

void AgainstCurl(benchmark::State& state, bool ranges) {
  double oursMiB = 0, curlMiB = 0;
  for (auto _ : state) {
    VellBench::Comparison comparison(
        state, ranges ? "64-range requests over half of 256 files of 4 MiB" : "1 GiB as 256 files of 4 MiB",
        VellBench::Clock::kWall);
    comparison.CallsPerTurn(1)
        .Ours("Downloader",
              [&](VellBench::Turn&) {
                if (!(ranges ? OursRanges(oursMiB) : OursWholeFiles(oursMiB))) state.SkipWithError("downloads failed");
              })
        .Peer("curl --parallel",
              [&](VellBench::Turn&) {
                if (!RunCurl(ranges, curlMiB)) state.SkipWithError("curl failed");
              })
        .SpeedAtLeast("Downloader", "curl --parallel", 0.9)
        .Run();
  }
  state.counters["Downloader resident growth MiB"] = oursMiB;
  state.counters["curl peak resident MiB"] = curlMiB;
}

void WholeFiles(benchmark::State& state) { AgainstCurl(state, false); }
void RangeRequests(benchmark::State& state) { AgainstCurl(state, true); }
VELL_COMPARISON(WholeFiles, benchmark::kMillisecond);
VELL_COMPARISON(RangeRequests, benchmark::kMillisecond);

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

  // nginx and curl are processes of their own and the Downloader runs threads: nothing
  // is held to one core.
  VellBench::Start(argc, argv, {.pinToOneCore = false});
  benchmark::RunSpecifiedBenchmarks();
  VellBench::Finish();
  server = nullptr;
  nginx.reset();
  return 0;
}
