// JSON text to value tree and back: Vell::Json against RapidJSON's Document and
// nlohmann::json, on the same 1 MB document. Every reading step includes dropping the
// tree, as a caller would.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <string>

#include "SampleDocument.h"
#include "binding/Json.h"

namespace {

const std::string& Text() {
  static const std::string text = Vell::Json::Serialize(VellBench::SampleDocument());
  return text;
}

void Report(benchmark::State& state) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Text().size()));
}

void BM_JsonRead_Vell(benchmark::State& state) {
  const std::string& text = Text();
  for (auto _ : state) {
    Vell::BindingResult result = Vell::Json::Parse(text);
    if (!result.Succeeded()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(result);
  }
  Report(state);
}

void BM_JsonRead_RapidJson(benchmark::State& state) {
  const std::string& text = Text();
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(text.c_str());
    if (document.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(document);
  }
  Report(state);
}

void BM_JsonRead_Nlohmann(benchmark::State& state) {
  const std::string& text = Text();
  for (auto _ : state) {
    nlohmann::json document = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(document);
  }
  Report(state);
}

void BM_JsonWrite_Vell(benchmark::State& state) {
  Vell::BindingResult document = Vell::Json::Parse(Text());
  for (auto _ : state) {
    std::string text = Vell::Json::Serialize(document);
    benchmark::DoNotOptimize(text);
  }
  Report(state);
}

void BM_JsonWrite_RapidJson(benchmark::State& state) {
  rapidjson::Document document;
  document.Parse(Text().c_str());
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    std::string text(buffer.GetString(), buffer.GetSize());
    benchmark::DoNotOptimize(text);
  }
  Report(state);
}

void BM_JsonWrite_Nlohmann(benchmark::State& state) {
  nlohmann::json document = nlohmann::json::parse(Text());
  for (auto _ : state) {
    std::string text = document.dump();
    benchmark::DoNotOptimize(text);
  }
  Report(state);
}

BENCHMARK(BM_JsonRead_Vell)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonRead_RapidJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonRead_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonWrite_Vell)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonWrite_RapidJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonWrite_Nlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
