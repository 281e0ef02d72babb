// Formatting a typical log message: our printf engine and our `{name}` templates
// against the C library's snprintf and against fmt, on the same arguments.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "logging/MessageTemplate.h"
#include "logging/StringPrintf.h"

namespace {

const std::string kPath = "/home/player/Games/Vell/Client/content/bundles/0012.bundle";
const int kError = 13;
const char* kReason = "Permission denied";

void BM_TextMessage_Snprintf(benchmark::State& state) {
  for (auto _ : state) {
    char buffer[4096];
    const int n = std::snprintf(buffer, sizeof(buffer), "Failed to open file '%s': error %d (%s)",
                                kPath.c_str(), kError, kReason);
    std::string text(buffer, static_cast<size_t>(n));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_TextMessage_Snprintf);

void BM_TextMessage_StringPrintf(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = Vell::StringPrintf("Failed to open file '%s': error %d (%s)", kPath, kError, kReason);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_TextMessage_StringPrintf);

void BM_TextMessage_Fmt(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = fmt::format("Failed to open file '{}': error {} ({})", kPath, kError, kReason);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_TextMessage_Fmt);

void BM_TextMessage_Template(benchmark::State& state) {
  for (auto _ : state) {
    Vell::StructuredLogging::FieldMap fields;
    std::string text = Vell::StructuredLogging::RenderTemplate(
        fields, "Failed to open file '{path}': error {#code} ({reason})", kPath, kError, kReason);
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(fields);
  }
}
BENCHMARK(BM_TextMessage_Template);

}  // namespace

BENCHMARK_MAIN();
