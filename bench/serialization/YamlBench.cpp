// YAML text to value tree and back: Vell::Yaml (over libyaml) against yaml-cpp, on the
// same document. Reading includes dropping the tree.
#include <yaml-cpp/yaml.h>

#include <string>

#include "SampleDocument.h"
#include "bench/support/Comparison.h"
#include "binding/Yaml.h"

namespace {

// Serialized once, on the first call, so both benchmarks and both libraries work from one and the
// same text. Callers fetch it before a comparison starts, which keeps the making of it out of the
// timed turns.
const std::string& Text() {
  static const std::string text = Vell::Yaml::Serialize(VellBench::SampleDocument(), nullptr, "\n", false);
  return text;
}

void YamlRead(benchmark::State& state) {
  const std::string& text = Text();
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "YAML read of the sample");
    comparison
        .Ours("ours",
              [&](VellBench::Turn&) {
                Vell::BindingResult result = Vell::Yaml::Parse(text);
                if (!result.Succeeded()) state.SkipWithError("parse failed");
                benchmark::DoNotOptimize(result);
              })
        .Peer("yaml-cpp",
              [&](VellBench::Turn&) {
                // The node goes out of scope inside the body, so yaml-cpp pays for freeing its
                // tree just as our reader does.
                YAML::Node document = YAML::Load(text);
                benchmark::DoNotOptimize(document);
              })
        .SpeedAtLeast("ours", "yaml-cpp", 2)
        .Run();
  }
}

void YamlWrite(benchmark::State& state) {
  Vell::BindingResult ours = Vell::Yaml::Parse(Text());
  YAML::Node peer;
  {
    // The peer's tree is built with the counting hooks off, as in its timed turns. The scope must
    // close before the comparison runs: our contender reports an error if it finds the hooks
    // missing.
    VellBench::PeerAllocations peerSetUp;
    peer = YAML::Load(Text());
  }
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "YAML write of the sample");
    comparison
        .Ours("ours",
              [&](VellBench::Turn&) {
                std::string text = Vell::Yaml::Serialize(ours, nullptr, "\n", false);
                benchmark::DoNotOptimize(text);
              })
        .Peer("yaml-cpp",
              [&](VellBench::Turn&) {
                YAML::Emitter emitter;
                emitter << peer;
                // Copied out of the emitter so that both sides end with the text in a std::string.
                std::string text = emitter.c_str();
                benchmark::DoNotOptimize(text);
              })
        .Speed("ours", "yaml-cpp")
        .Run();
  }
}

VELL_COMPARISON(YamlRead, benchmark::kMillisecond);
VELL_COMPARISON(YamlWrite, benchmark::kMillisecond);

}  // namespace

VELL_BENCHMARK_MAIN();
