// JSON text to value tree and back: Vell::Json against RapidJSON's Document and
// nlohmann::json, on the same 1 MB document, with RapidJSON's reader driving an empty
// handler as the floor of reading (our reader runs on that same tokenizer). Every
// reading call includes dropping the tree, as a caller would.
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

#include "SampleDocument.h"
#include "bench/support/Comparison.h"
#include "binding/Json.h"

namespace {

const std::string& Text() {
  static const std::string text = Vell::Json::Serialize(VellBench::SampleDocument());
  return text;
}

void JsonRead(benchmark::State& state) {
  const std::string& text = Text();
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "JSON read of the 1 MB sample");
    comparison
        .Ours("ours",
              [&](VellBench::Turn&) {
                Vell::BindingResult result = Vell::Json::Parse(text);
                if (!result.Succeeded()) state.SkipWithError("parse failed");
                benchmark::DoNotOptimize(result);
              })
        .Peer("RapidJSON",
              [&](VellBench::Turn&) {
                rapidjson::Document document;
                document.Parse(text.c_str());
                if (document.HasParseError()) state.SkipWithError("parse failed");
                benchmark::DoNotOptimize(document);
              })
        .Peer("nlohmann",
              [&](VellBench::Turn&) {
                nlohmann::json document = nlohmann::json::parse(text);
                benchmark::DoNotOptimize(document);
              })
        .Peer("reader floor",
              [&](VellBench::Turn&) {
                rapidjson::Reader reader;
                rapidjson::StringStream stream(text.c_str());
                rapidjson::BaseReaderHandler<> handler;
                if (reader.Parse(stream, handler).IsError()) state.SkipWithError("parse failed");
              })
        .TimeAtMost("ours", "RapidJSON", 1.3)
        .SpeedAtLeast("ours", "nlohmann", 2)
        .Time("ours", "reader floor")
        .Run();
  }
}

void JsonWrite(benchmark::State& state) {
  Vell::BindingResult ours = Vell::Json::Parse(Text());
  rapidjson::Document rapid;
  nlohmann::json nlohmann;
  {
    VellBench::PeerAllocations peer;
    rapid.Parse(Text().c_str());
    nlohmann = nlohmann::json::parse(Text());
  }
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "JSON write of the 1 MB sample");
    comparison
        .Ours("ours",
              [&](VellBench::Turn&) {
                std::string text = Vell::Json::Serialize(ours);
                benchmark::DoNotOptimize(text);
              })
        .Peer("RapidJSON",
              [&](VellBench::Turn&) {
                rapidjson::StringBuffer buffer;
                rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
                rapid.Accept(writer);
                std::string text(buffer.GetString(), buffer.GetSize());
                benchmark::DoNotOptimize(text);
              })
        .Peer("nlohmann",
              [&](VellBench::Turn&) {
                std::string text = nlohmann.dump();
                benchmark::DoNotOptimize(text);
              })
        .Speed("ours", "RapidJSON")
        .Speed("ours", "nlohmann")
        .Run();
  }
}

VELL_COMPARISON(JsonRead, benchmark::kMillisecond);
VELL_COMPARISON(JsonWrite, benchmark::kMillisecond);

}  // namespace

VELL_BENCHMARK_MAIN();
