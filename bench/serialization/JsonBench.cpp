// JSON text to value tree and back: Vell::Json against RapidJSON's Document and
// nlohmann::json on the same documents, and against the reader's floor. Our reader runs on
// RapidJSON's tokenizer (on a copy of the text, in which it decodes the strings in place)
// and interns every text, which the design prescribes: the floor is that tokenizer, run
// the same way, driving a handler that only interns each key and text into a tree's
// storage, as the reader does (values through the look-ahead of BindingTextLookahead),
// without building the tree (the tokenizer on the caller's text with an empty handler is
// shown too). Reading is measured at 1 MB, 5 MB and 50 MB, so that a cost
// that grows with the size shows; every reading call includes dropping the tree (or the
// storage), as a caller would. Targets: at most 1.2 times the floor and 1.8 times
// RapidJSON at every size; at least twice nlohmann's speed (at 1 MB). After each size,
// the page faults of reading it again are shown (faults_per_read): the tree's pages
// should be found resident.
//
// ResidentAfterLargeDocument: the process's resident memory after a 50 MB document was
// read, dropped and the process left idle for the page allocator's quiet period, against
// what it was before: back within 32 MiB.
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "SampleDocument.h"
#include "base/platform/MemoryFigures.h"
#include "bench/support/Comparison.h"
#include "binding/BindingPageAllocator.h"
#include "binding/BindingReaderLimits.h"
#include "binding/BindingTextLookahead.h"
#include "binding/Json.h"

namespace {

const std::string& Text() {
  static const std::string text = Vell::Json::Serialize(VellBench::SampleDocument());
  return text;
}

// The compact JSON of a document of about `megabytes` MB, made once.
const std::string& SizedText(int megabytes) {
  static std::map<int, std::string> texts;
  auto [it, made] = texts.try_emplace(megabytes);
  if (made) it->second = Vell::Json::Serialize(VellBench::MakeDocument(VellBench::RecordsForMegabytes(megabytes)));
  return it->second;
}

// The floor's handler: every key and every text interned into a tree's storage, as the
// reader interns them, and nothing else kept.
struct InterningHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, InterningHandler> {
  explicit InterningHandler(Vell::BindingPropertyArena* arena_in) : arena(arena_in) {}
  bool String(const char* text, rapidjson::SizeType length, bool) {
    texts.Intern(arena, text, length);
    return true;
  }
  bool Key(const char* name, rapidjson::SizeType length, bool) {
    arena->InternName(name, length, Vell::BindingPropertyArena::OrderWord(name, length));
    return true;
  }
  Vell::BindingPropertyArena* arena;
  Vell::BindingTextLookahead texts;
};

uint64_t PageFaults();

void JsonRead(benchmark::State& state) {
  const int megabytes = static_cast<int>(state.range(0));
  const std::string& text = SizedText(megabytes);
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "JSON read of " + std::to_string(megabytes) + " MB");
    comparison
        .Ours("ours",
              [&](VellBench::Turn&) {
                Vell::BindingResult result = Vell::Json::Parse(text);
                if (!result.Succeeded()) state.SkipWithError("parse failed");
                benchmark::DoNotOptimize(result);
              })
        .Ours("floor",
              [&](VellBench::Turn&) {
                // The storage of a root, as the reader's tree has, sized the same way.
                Vell::BindingProperty holder;
                Vell::BindingPropertyArena* arena = holder.GetArena();
                arena->ReserveTexts(text.size() / Vell::Binding::kBytesPerText);
                InterningHandler handler(arena);
                std::string copy(text);
                rapidjson::Reader reader;
                rapidjson::InsituStringStream stream(copy.data());
                if (reader.Parse<rapidjson::kParseInsituFlag>(stream, handler).IsError()) {
                  state.SkipWithError("parse failed");
                }
                handler.texts.Settle();
              })
        .Peer("RapidJSON",
              [&](VellBench::Turn&) {
                rapidjson::Document document;
                document.Parse(text.c_str());
                if (document.HasParseError()) state.SkipWithError("parse failed");
                benchmark::DoNotOptimize(document);
              })
        .Peer("tokenizer",
              [&](VellBench::Turn&) {
                rapidjson::Reader reader;
                rapidjson::StringStream stream(text.c_str());
                rapidjson::BaseReaderHandler<> handler;
                if (reader.Parse(stream, handler).IsError()) state.SkipWithError("parse failed");
              });
    if (megabytes == 1) {
      comparison.Peer("nlohmann", [&](VellBench::Turn&) {
        nlohmann::json document = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(document);
      });
    }
    comparison.TimeAtMost("ours", "floor", 1.2).TimeAtMost("ours", "RapidJSON", 1.8).Time("floor", "tokenizer");
    if (megabytes == 1) comparison.SpeedAtLeast("ours", "nlohmann", 2);
    comparison.Run();
  }
  // Reading the same size again finds its pages resident (shown as a counter): a cliff
  // would show as a fault per page of the tree.
  const uint64_t faults = PageFaults();
  for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(Vell::Json::Parse(text));
  const double perRead = static_cast<double>(PageFaults() - faults) / 3;
  state.counters["faults_per_read"] = perRead;
}

// Page faults of the process so far.
uint64_t PageFaults() {
  Vell::Platform::ProcessMemoryFigures figures;
  Vell::Platform::ReadProcessMemoryFigures(&figures);
  return figures.pageFaults;
}

// Resident bytes of the process now.
double ResidentBytes() {
  Vell::Platform::ProcessMemoryFigures figures;
  Vell::Platform::ReadProcessMemoryFigures(&figures);
  return static_cast<double>(figures.resident);
}

// Waits until the page allocator has given its spares back after its quiet period.
void Idle() {
  auto& pages = Vell::BindingPageAllocator::Instance();
  const auto quiet = std::chrono::milliseconds(Vell::BindingPageAllocator::kDefaultQuietPeriodMs);
  std::this_thread::sleep_for(quiet);
  for (int i = 0; i < 100 && pages.SpareChunkCount() != 0; ++i) std::this_thread::sleep_for(quiet / 10);
  std::this_thread::sleep_for(quiet / 4);
}

void ResidentAfterLargeDocument(benchmark::State& state) {
  const std::string& text = SizedText(50);
  for (auto _ : state) {
    Idle();
    const double before = ResidentBytes();
    double peak = before;
    {
      Vell::BindingResult result = Vell::Json::Parse(text);
      if (!result.Succeeded()) state.SkipWithError("parse failed");
      peak = ResidentBytes();
    }
    const double dropped = ResidentBytes();
    Idle();
    const double after = ResidentBytes();
    state.SetIterationTime(1);
    const double mib = 1 << 20;
    state.counters["before_MiB"] = before / mib;
    state.counters["read_MiB"] = peak / mib;
    state.counters["dropped_MiB"] = dropped / mib;
    state.counters["idle_MiB"] = after / mib;
    VellBench::Figure("resident memory after a 50 MB JSON document was read, dropped and left idle",
                      "MiB above the start", (after - before) / mib, "at most 32", after - before <= 32 * mib);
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
    VellBench::Comparison comparison(state, "JSON write of the sample");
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

VELL_COMPARISON(JsonRead, benchmark::kMillisecond)->Arg(1)->Arg(5)->Arg(50);
BENCHMARK(ResidentAfterLargeDocument)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
VELL_COMPARISON(JsonWrite, benchmark::kMillisecond);

}  // namespace

VELL_BENCHMARK_MAIN();
