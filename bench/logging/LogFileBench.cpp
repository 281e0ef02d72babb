// One million formatted lines into a log file, from 1 and from 4 producer threads: our
// logger with its asynchronous file target against spdlog's asynchronous file logger,
// in elapsed time. Each call starts with an empty file and ends when every line is on
// disk and the file is closed. Also the cost of a call whose message is dropped (below
// the level, or on a muted channel).
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/Comparison.h"
#include "logging/FileLogTarget.h"
#include "logging/Log.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLines = 1000000;

fs::path BenchFolder() {
  fs::path folder = fs::temp_directory_path() / "vell-bench-logging";
  fs::create_directories(folder);
  return folder;
}

// Runs `produce(thread, count)` on `threads` threads, each logging its share.
template <typename Produce>
void RunProducers(int threads, Produce produce) {
  std::vector<std::thread> workers;
  std::atomic<int> ready{0};
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ++ready;
      while (ready.load() < threads) {
      }
      produce(t, kLines / threads);
    });
  }
  for (std::thread& worker : workers) worker.join();
}

void LogFileVell(const fs::path& path, int threads) {
  fs::remove(path);
  Vell::AsyncFileLogTarget target;
  Vell::LogTargetSettings settings;
  settings.level = Vell::Log::OKAY;
  settings.pattern = "#H| #L| #M";
  Vell::FileLogTargetSettings file;
  file.path = path.string();
  file.unbuffered = 0;
  target.Open(settings, file, Vell::AsyncFileLogTargetSettings{1000, 100});
  RunProducers(threads, [](int t, int count) {
    for (int i = 0; i < count; ++i) {
      Vell::Log::Write(Vell::Log::OKAY, Vell::Log::Channel::GEN, "request %d from thread %d took %.3f ms for %s", i,
                       t, i * 0.25, "/content/bundles/0012.bundle");
    }
  });
  target.Close();
}

void LogFileSpdlog(const fs::path& path, int threads) {
  fs::remove(path);
  spdlog::init_thread_pool(8192, 1);
  auto logger = spdlog::basic_logger_mt<spdlog::async_factory>("bench", path.string(), true);
  logger->set_pattern("%E.%e| %6l| %v");
  logger->set_level(spdlog::level::info);
  RunProducers(threads, [&](int t, int count) {
    for (int i = 0; i < count; ++i) {
      logger->info("request {} from thread {} took {:.3f} ms for {}", i, t, i * 0.25, "/content/bundles/0012.bundle");
    }
  });
  logger.reset();
  spdlog::shutdown();  // drains the queue, joins the worker, closes the file
}

void LogFile(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const fs::path vellPath = BenchFolder() / "vell.log";
  const fs::path spdlogPath = BenchFolder() / "spdlog.log";
  Vell::Log::AddLoggerReference();
  Vell::Log::SetLevel(Vell::Log::OKAY);
  for (auto _ : state) {
    VellBench::Comparison comparison(
        state, "1,000,000 lines to a log file from " + std::to_string(threads) + " thread(s)", VellBench::Clock::kWall);
    comparison.CallsPerTurn(1)
        .Ours("ours", [&](VellBench::Turn&) { LogFileVell(vellPath, threads); })
        .Peer("spdlog", [&](VellBench::Turn&) { LogFileSpdlog(spdlogPath, threads); })
        .Speed("ours", "spdlog")
        .Run();
  }
  if (fs::file_size(vellPath) < fs::file_size(spdlogPath) / 2) state.SkipWithError("lines went missing");
  Vell::Log::ReleaseLogger();
  Vell::Log::SetLevel(Vell::Log::WARN);
  fs::remove(vellPath);
  fs::remove(spdlogPath);
}
VELL_COMPARISON(LogFile, benchmark::kMillisecond)->Arg(1)->Arg(4);

// A message below the minimum level (the logger's two comparisons), and one on a muted
// channel.
void Dropped(benchmark::State& state) {
  Vell::Log::CreateLogger();
  std::shared_ptr<spdlog::logger> logger;
  {
    VellBench::PeerAllocations peer;
    spdlog::init_thread_pool(8192, 1);
    logger = spdlog::create_async<spdlog::sinks::basic_file_sink_mt>("dropped",
                                                                     (BenchFolder() / "dropped.log").string(), true);
    logger->set_level(spdlog::level::warn);
  }
  int i = 0;
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "a dropped message");
    comparison
        .Ours("ours, below the level",
              [&](VellBench::Turn&) {
                ++i;
                Vell::Log::Write(Vell::Log::OKAY, Vell::Log::Channel::GEN, "request %d took %.3f ms", i, i * 0.25);
              })
        .Ours("ours, muted channel",
              [&](VellBench::Turn&) {
                ++i;
                Vell::Log::Write(Vell::Log::ERROR, Vell::Log::Channel::XTR, "request %d took %.3f ms", i, i * 0.25);
              })
        .Peer("spdlog, below the level",
              [&](VellBench::Turn&) {
                ++i;
                logger->info("request {} took {:.3f} ms", i, i * 0.25);
              })
        .Time("ours, below the level", "spdlog, below the level")
        .Time("ours, muted channel", "spdlog, below the level")
        .Run();
  }
  VellBench::PeerAllocations peer;
  logger.reset();
  spdlog::shutdown();
}
VELL_COMPARISON(Dropped, benchmark::kNanosecond);

}  // namespace

// The file benchmarks run producer threads and a writer thread: the program is not held
// to one core.
int main(int argc, char** argv) { return VellBench::Main(argc, argv, {.pinToOneCore = false}); }
