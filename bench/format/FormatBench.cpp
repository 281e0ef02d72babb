// Formatting typical log messages: our printf engine and our `{name}` templates (which
// also fill a field map) against the C library's snprintf and against fmt, on the same
// arguments. Every variant produces a std::string, as the callers need one. Targets:
// StringPrintf at most 1.5 times snprintf's time, templates at most twice. The failure
// benchmarks count heap blocks through the allocation hooks (a count, not a time).
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/Failure.h"
#include "base/Memory.h"
#include "base/MessageTemplate.h"
#include "base/StringPrintf.h"
#include "bench/support/Comparison.h"

namespace {

using Vell::StructuredLogging::FieldMap;

// A text message: a path, an error number and a reason.
const std::string kPath = "/home/player/Games/Vell/Client/content/bundles/0012.bundle";
// 13 is EACCES on Linux, and the reason text is what strerror gives for it, so the rendered
// message ends in "error 13 (Permission denied)" like a real one.
const int kError = 13;
const char* const kReason = "Permission denied";

// A numeric message: a chunk id in hex, a size and a duration.
const unsigned long long kChunk = 0x3F2A9C0011D4E5B7ULL;
const unsigned kSize = 1048576;
// Has more decimals than the formats print, so each variant has to round: with three decimals
// 12.3456 becomes 12.346.
const double kMilliseconds = 12.3456;

// Gives the C baseline the same end product as the others: the text is formatted once into a stack
// buffer, then copied into a std::string. The arguments pass through C varargs, so callers hand
// over plain numbers and pointers, not a std::string.
std::string Snprintf(const char* format, auto... args) {
  char buffer[4096];
  const int n = std::snprintf(buffer, sizeof(buffer), format, args...);
  // snprintf's return value leaves out the terminating null, so the string holds just the text,
  // and no strlen is needed.
  return std::string(buffer, static_cast<size_t>(n));
}

void TextMessage(benchmark::State& state) {
  // One iteration is a whole comparison, not one formatted message; the variants are timed inside
  // Comparison. The names given to the ratio calls have to match those registered above them.
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "text message");
    comparison
        .Ours("StringPrintf",
              [](VellBench::Turn&) {
                std::string text =
                    Vell::StringPrintf("Failed to open file '%s': error %d (%s)", kPath, kError, kReason);
                // Nothing else reads the text, so without this the compiler could drop the work
                // being measured.
                benchmark::DoNotOptimize(text);
              })
        .Ours("template",
              [](VellBench::Turn&) {
                // Starts empty on every call, so building, filling and destroying the map all
                // count towards the template's time.
                FieldMap fields;
                // The arguments carry no names, so their order has to follow the placeholders:
                // kPath for path, kError for code, kReason for reason.
                std::string text = Vell::StructuredLogging::RenderTemplate(
                    fields, "Failed to open file '{path}': error {#code} ({reason})", kPath, kError, kReason);
                benchmark::DoNotOptimize(text);
                benchmark::DoNotOptimize(fields);
              })
        .Peer("snprintf",
              [](VellBench::Turn&) {
                // %s needs a char pointer, hence c_str(); the other variants take the std::string
                // itself.
                std::string text =
                    Snprintf("Failed to open file '%s': error %d (%s)", kPath.c_str(), kError, kReason);
                benchmark::DoNotOptimize(text);
              })
        .Peer("fmt",
              [](VellBench::Turn&) {
                std::string text = fmt::format("Failed to open file '{}': error {} ({})", kPath, kError, kReason);
                benchmark::DoNotOptimize(text);
              })
        .TimeAtMost("StringPrintf", "snprintf", 1.5)
        .TimeAtMost("template", "snprintf", 2)
        .Time("StringPrintf", "fmt")
        .Run();
  }
}
VELL_COMPARISON(TextMessage, benchmark::kNanosecond);

void NumericMessage(benchmark::State& state) {
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "numeric message");
    comparison
        .Ours("StringPrintf",
              [](VellBench::Turn&) {
                std::string text =
                    Vell::StringPrintf("Chunk %016llX: %u bytes in %.3f ms", kChunk, kSize, kMilliseconds);
                benchmark::DoNotOptimize(text);
              })
        .Ours("template",
              [](VellBench::Turn&) {
                FieldMap fields;
                std::string text = Vell::StructuredLogging::RenderTemplate(
                    fields, "Chunk {#chunkId@hex}: {#size} bytes in {#duration_ms:.3f} ms", kChunk, kSize,
                    kMilliseconds);
                benchmark::DoNotOptimize(text);
                benchmark::DoNotOptimize(fields);
              })
        .Peer("snprintf",
              [](VellBench::Turn&) {
                std::string text = Snprintf("Chunk %016llX: %u bytes in %.3f ms", kChunk, kSize, kMilliseconds);
                benchmark::DoNotOptimize(text);
              })
        .Peer("fmt",
              [](VellBench::Turn&) {
                // fmt knows the argument's type, so the ll of %016llX has no counterpart here;
                // both give sixteen uppercase digits, 3F2A9C0011D4E5B7.
                std::string text = fmt::format("Chunk {:016X}: {} bytes in {:.3f} ms", kChunk, kSize, kMilliseconds);
                benchmark::DoNotOptimize(text);
              })
        .TimeAtMost("StringPrintf", "snprintf", 1.5)
        .TimeAtMost("template", "snprintf", 2)
        .Time("StringPrintf", "fmt")
        .Run();
  }
}
VELL_COMPARISON(NumericMessage, benchmark::kNanosecond);

// Heap blocks taken per iteration, through the counting allocation hooks.
template <typename Body>
void CountBlocks(benchmark::State& state, Body body) {
  // Comes before the first reading, so that anything set up here stays out of the difference.
  Vell::Memory::InitializeOnFirstUse();
  const uint64_t before = Vell::Memory::ReadCounters(Vell::Memory::ProcessCounterBlock()).blocksAllocated;
  for (auto _ : state) body();
  const uint64_t after = Vell::Memory::ReadCounters(Vell::Memory::ProcessCounterBlock()).blocksAllocated;
  // kAvgIterations divides by the iteration count: a counter going from 500 to 2500 over 1000
  // iterations is reported as 2.
  state.counters["allocations"] =
      benchmark::Counter(static_cast<double>(after - before), benchmark::Counter::kAvgIterations);
}

void BM_Failure_Literal(benchmark::State& state) {
  CountBlocks(state, [] {
    Vell::Failure failure("Cancelled");
    benchmark::DoNotOptimize(failure);
  });
}
BENCHMARK(BM_Failure_Literal);

void BM_Failure_LiteralWithCode(benchmark::State& state) {
  CountBlocks(state, [] {
    Vell::Failure failure(5, "Access is denied.");
    benchmark::DoNotOptimize(failure);
  });
}
BENCHMARK(BM_Failure_LiteralWithCode);

void BM_Failure_Template(benchmark::State& state) {
  CountBlocks(state, [] {
    // The leading 2 is the failure's own argument and fills no placeholder; {#code} takes kError,
    // 13.
    Vell::Failure failure(2, "Failed to open file '{path}': error {#code} ({reason})", kPath, kError, kReason);
    benchmark::DoNotOptimize(failure);
  });
}
BENCHMARK(BM_Failure_Template);

}  // namespace

VELL_BENCHMARK_MAIN();
