// YAML text to value tree and back: Vell::Yaml (over libyaml) against yaml-cpp, on the
// same document. Reading includes dropping the tree.
#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <string>

#include "SampleDocument.h"
#include "binding/Yaml.h"

namespace {

const std::string& Text() {
  static const std::string text = Vell::Yaml::Serialize(VellBench::SampleDocument(), nullptr, "\n", false);
  return text;
}

void Report(benchmark::State& state) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Text().size()));
}

void BM_YamlRead_Vell(benchmark::State& state) {
  const std::string& text = Text();
  for (auto _ : state) {
    Vell::BindingResult result = Vell::Yaml::Parse(text);
    if (!result.Succeeded()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(result);
  }
  Report(state);
}

void BM_YamlRead_YamlCpp(benchmark::State& state) {
  const std::string& text = Text();
  for (auto _ : state) {
    YAML::Node document = YAML::Load(text);
    benchmark::DoNotOptimize(document);
  }
  Report(state);
}

void BM_YamlWrite_Vell(benchmark::State& state) {
  Vell::BindingResult document = Vell::Yaml::Parse(Text());
  for (auto _ : state) {
    std::string text = Vell::Yaml::Serialize(document, nullptr, "\n", false);
    benchmark::DoNotOptimize(text);
  }
  Report(state);
}

void BM_YamlWrite_YamlCpp(benchmark::State& state) {
  YAML::Node document = YAML::Load(Text());
  for (auto _ : state) {
    YAML::Emitter emitter;
    emitter << document;
    std::string text = emitter.c_str();
    benchmark::DoNotOptimize(text);
  }
  Report(state);
}

BENCHMARK(BM_YamlRead_Vell)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YamlRead_YamlCpp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YamlWrite_Vell)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YamlWrite_YamlCpp)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
