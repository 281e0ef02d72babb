// One million formatted lines into a log file, from 1 and from 4 producer threads: our
// logger with its asynchronous file target against spdlog's asynchronous file logger.
// Each iteration starts with an empty file and ends when every line is on disk and the
// file is closed. Counters:
//   lines/s      lines per second of wall time, from the first call to the closed file;
//   call_ns      producer-side cost of one log call (time spent inside the calls,
//                averaged over all producers);
// and, for messages that are dropped (below the level), the cost of one call.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "logging/FileLogTarget.h"
#include "logging/Log.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 1000000;

fs::path BenchFolder() {
  fs::path folder = fs::temp_directory_path() / "vell-bench-logging";
  fs::create_directories(folder);
  return folder;
}

// Runs `produce(thread, count)` on `threads` threads, each logging its share, and returns
// the seconds spent inside the calls summed over all threads.
template <typename Produce>
double RunProducers(int threads, Produce produce) {
  std::vector<std::thread> workers;
  std::vector<double> busy(threads, 0.0);
  std::atomic<int> ready{0};
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ++ready;
      while (ready.load() < threads) {
      }
      const auto start = Clock::now();
      produce(t, kLines / threads);
      busy[t] = std::chrono::duration<double>(Clock::now() - start).count();
    });
  }
  for (std::thread& worker : workers) worker.join();
  double total = 0;
  for (double seconds : busy) total += seconds;
  return total;
}

void Report(benchmark::State& state, double busySeconds, double wallSeconds,
            uint64_t fileBytes) {
  state.SetIterationTime(wallSeconds);
  state.counters["lines/s"] = benchmark::Counter(kLines / wallSeconds);
  state.counters["call_ns"] = benchmark::Counter(busySeconds * 1e9 / kLines);
  state.counters["MB"] = benchmark::Counter(static_cast<double>(fileBytes) / 1e6);
}

void BM_LogFile_Vell(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const fs::path path = BenchFolder() / "vell.log";
  Vell::Log::AddLoggerReference();
  Vell::Log::SetLevel(Vell::Log::OKAY);
  for (auto _ : state) {
    fs::remove(path);
    Vell::AsyncFileLogTarget target;
    Vell::LogTargetSettings settings;
    settings.level = Vell::Log::OKAY;
    settings.pattern = "#H| #L| #M";
    Vell::FileLogTargetSettings file;
    file.path = path.string();
    file.unbuffered = 0;
    const auto start = Clock::now();
    target.Open(settings, file, Vell::AsyncFileLogTargetSettings{1000, 100});
    const double busy = RunProducers(threads, [](int t, int count) {
      for (int i = 0; i < count; ++i) {
        Vell::Log::Write(Vell::Log::OKAY, Vell::Log::Channel::GEN,
                         "request %d from thread %d took %.3f ms for %s", i, t, i * 0.25,
                         "/content/bundles/0012.bundle");
      }
    });
    target.Close();
    Report(state, busy, std::chrono::duration<double>(Clock::now() - start).count(),
           fs::file_size(path));
  }
  Vell::Log::ReleaseLogger();
  fs::remove(path);
}
BENCHMARK(BM_LogFile_Vell)->Arg(1)->Arg(4)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LogFile_Spdlog(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const fs::path path = BenchFolder() / "spdlog.log";
  for (auto _ : state) {
    fs::remove(path);
    const auto start = Clock::now();
    spdlog::init_thread_pool(8192, 1);
    auto logger = spdlog::basic_logger_mt<spdlog::async_factory>("bench", path.string(), true);
    logger->set_pattern("%E.%e| %6l| %v");
    logger->set_level(spdlog::level::info);
    const double busy = RunProducers(threads, [&](int t, int count) {
      for (int i = 0; i < count; ++i) {
        logger->info("request {} from thread {} took {:.3f} ms for {}", i, t, i * 0.25,
                     "/content/bundles/0012.bundle");
      }
    });
    logger.reset();
    spdlog::shutdown();  // drains the queue, joins the worker, closes the file
    Report(state, busy, std::chrono::duration<double>(Clock::now() - start).count(),
           fs::file_size(path));
  }
  fs::remove(path);
}
BENCHMARK(BM_LogFile_Spdlog)->Arg(1)->Arg(4)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// A message below the minimum level: the logger's two comparisons.
void BM_Dropped_Vell(benchmark::State& state) {
  Vell::Log::CreateLogger();
  Vell::Log::SetLevel(Vell::Log::WARN);
  int i = 0;
  for (auto _ : state) {
    ++i;
    Vell::Log::Write(Vell::Log::OKAY, Vell::Log::Channel::GEN, "request %d took %.3f ms", i,
                     i * 0.25);
  }
}
BENCHMARK(BM_Dropped_Vell);

// A message on a muted channel.
void BM_DroppedMuted_Vell(benchmark::State& state) {
  Vell::Log::CreateLogger();
  Vell::Log::SetLevel(Vell::Log::OKAY);
  int i = 0;
  for (auto _ : state) {
    ++i;
    Vell::Log::Write(Vell::Log::ERROR, Vell::Log::Channel::XTR, "request %d took %.3f ms", i,
                     i * 0.25);
  }
  Vell::Log::SetLevel(Vell::Log::WARN);
}
BENCHMARK(BM_DroppedMuted_Vell);

void BM_Dropped_Spdlog(benchmark::State& state) {
  spdlog::init_thread_pool(8192, 1);
  auto logger = spdlog::create_async<spdlog::sinks::basic_file_sink_mt>(
      "dropped", (BenchFolder() / "dropped.log").string(), true);
  logger->set_level(spdlog::level::warn);
  int i = 0;
  for (auto _ : state) {
    ++i;
    logger->info("request {} took {:.3f} ms", i, i * 0.25);
  }
  logger.reset();
  spdlog::shutdown();
}
BENCHMARK(BM_Dropped_Spdlog);

}  // namespace

BENCHMARK_MAIN();
