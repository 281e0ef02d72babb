// Builds, deep-copies, walks, destroys and moves about a value tree of 100,000 nodes shaped like
// a JSON API reply (a page of records with texts, numbers, flags, a tag list and a nested
// address), with BindingProperty, nlohmann::json and RapidJSON's Document on the same
// data, and reports the memory each keeps per node.
//
// Each step is one benchmark in which the three libraries take turns, round after round,
// so that all three see the same machine load; each turn is timed in processor time,
// which other work on a busy machine does not inflate, and only the step itself is
// inside the timed span (setting up and tearing down happen outside it). The reported
// time is BindingProperty's median; the counters give every library's median in
// milliseconds and the two ratios the target is stated in: nlohmann's time over ours
// (x_nlohmann, at least 2 wanted) and ours over RapidJSON's (x_rapidjson, at most 1.5).
//
// Every library does the same work: texts and member names are copied into the tree
// (RapidJSON is handed copies of the names too, not references to the literals), and
// all three build with the same calls in the same order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <string>
#include <vector>

#include "base/platform/HeapFigures.h"
#include "binding/BindingPageAllocator.h"
#include "binding/BindingProperty.h"

namespace {

struct Record {
  int64_t id;
  std::string uuid, name, email, created, street, city, zip;
  bool active;
  double score;
  uint64_t views;
  std::string tags[3];
};

constexpr int kNodesPerRecord = 18;  // the record, 9 scalars, tags + 3, address + 3
constexpr int kRecords = 100000 / kNodesPerRecord;
constexpr int kNodes = kRecords * kNodesPerRecord + 4;

const std::vector<Record>& Records() {
  static const std::vector<Record> records = [] {
    static const char* const kTags[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"};
    static const char* const kCities[] = {"Amsterdam", "Lisbon", "Reykjavik", "Montevideo"};
    std::vector<Record> out(kRecords);
    uint64_t seed = 88172645463325252ull;
    auto next = [&] {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      return seed;
    };
    char buffer[64];
    for (int i = 0; i < kRecords; ++i) {
      Record& r = out[i];
      r.id = 1000000 + i;
      snprintf(buffer, sizeof buffer, "%08llx-%04llx-4%03llx-a%03llx-%012llx",
               (unsigned long long)(next() & 0xffffffff), (unsigned long long)(next() & 0xffff),
               (unsigned long long)(next() & 0xfff), (unsigned long long)(next() & 0xfff),
               (unsigned long long)(next() & 0xffffffffffff));
      r.uuid = buffer;
      r.name = "User " + std::to_string(next() % 100000);
      r.email = "user" + std::to_string(next() % 100000) + "@example.org";
      snprintf(buffer, sizeof buffer, "2024-%02d-%02dT%02d:%02d:00Z", int(1 + next() % 12),
               int(1 + next() % 28), int(next() % 24), int(next() % 60));
      r.created = buffer;
      r.street = std::to_string(1 + next() % 999) + " Harbour Street";
      r.city = kCities[next() % 4];
      r.zip = std::to_string(10000 + next() % 90000);
      r.active = next() % 2 == 0;
      r.score = double(next() % 100000) / 100.0;
      r.views = next() % 1000000;
      for (auto& tag : r.tags) tag = kTags[next() % 6];
    }
    return out;
  }();
  return records;
}

// --- BindingProperty -----------------------------------------------------------------------

void BuildVell(Vell::BindingProperty& root) {
  const auto& records = Records();
  root["status"] = "ok";
  root["page"] = 1;
  root["total"] = kRecords;
  Vell::BindingProperty& items = root["items"];
  items.MakeCollection();
  items.Reserve(records.size());
  for (const Record& r : records) {
    Vell::BindingProperty& item = items.Append();
    item["id"] = r.id;
    item["uuid"] = r.uuid;
    item["name"] = r.name;
    item["email"] = r.email;
    item["created"] = r.created;
    item["active"] = r.active;
    item["score"] = r.score;
    item["views"] = r.views;
    Vell::BindingProperty& tags = item["tags"];
    for (int t = 0; t < 3; ++t) tags[t] = r.tags[t];
    Vell::BindingProperty& address = item["address"];
    address["street"] = r.street;
    address["city"] = r.city;
    address["zip"] = r.zip;
  }
}

void WalkVell(const Vell::BindingProperty& value, uint64_t& sum) {
  switch (value.Kind()) {
    case Vell::BindingProperty::kStructure:
      for (auto it = value.MembersBegin(); it != value.MembersEnd(); ++it) {
        sum += it->Name().size();
        WalkVell(it->Value(), sum);
      }
      break;
    case Vell::BindingProperty::kCollection:
      for (size_t i = 0, n = value.Size(); i < n; ++i) WalkVell(value.At(i), sum);
      break;
    case Vell::BindingProperty::kString:
      sum += value.GetString(nullptr)->size();
      break;
    case Vell::BindingProperty::kSigned:
    case Vell::BindingProperty::kUnsigned:
      sum += value.GetInteger(0);
      break;
    case Vell::BindingProperty::kFloat:
      sum += static_cast<uint64_t>(value.GetFloat(0));
      break;
    case Vell::BindingProperty::kBool:
      sum += value.GetBool(false);
      break;
    default:
      break;
  }
}

// --- nlohmann::json ------------------------------------------------------------------------

void BuildNlohmann(nlohmann::json& root) {
  const auto& records = Records();
  root["status"] = "ok";
  root["page"] = 1;
  root["total"] = kRecords;
  nlohmann::json& items = root["items"];
  items = nlohmann::json::array();
  items.get_ref<nlohmann::json::array_t&>().reserve(records.size());
  for (const Record& r : records) {
    nlohmann::json& item = items.emplace_back();
    item["id"] = r.id;
    item["uuid"] = r.uuid;
    item["name"] = r.name;
    item["email"] = r.email;
    item["created"] = r.created;
    item["active"] = r.active;
    item["score"] = r.score;
    item["views"] = r.views;
    nlohmann::json& tags = item["tags"];
    for (int t = 0; t < 3; ++t) tags[t] = r.tags[t];
    nlohmann::json& address = item["address"];
    address["street"] = r.street;
    address["city"] = r.city;
    address["zip"] = r.zip;
  }
}

void WalkNlohmann(const nlohmann::json& value, uint64_t& sum) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      for (auto it = value.begin(); it != value.end(); ++it) {
        sum += it.key().size();
        WalkNlohmann(it.value(), sum);
      }
      break;
    case nlohmann::json::value_t::array:
      for (const auto& element : value) WalkNlohmann(element, sum);
      break;
    case nlohmann::json::value_t::string:
      sum += value.get_ref<const std::string&>().size();
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      sum += value.get<int64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      sum += static_cast<uint64_t>(value.get<double>());
      break;
    case nlohmann::json::value_t::boolean:
      sum += value.get<bool>();
      break;
    default:
      break;
  }
}

// --- RapidJSON -----------------------------------------------------------------------------

void BuildRapid(rapidjson::Document& root) {
  const auto& records = Records();
  auto& alloc = root.GetAllocator();
  auto text = [&](const std::string& s) { return rapidjson::Value(s.data(), s.size(), alloc); };
  // Names and literal texts are copied into the document, as the other two copy theirs.
  auto literal = [&](const char* s) { return rapidjson::Value(s, alloc); };
  root.SetObject();
  root.AddMember(literal("status").Move(), literal("ok"), alloc);
  root.AddMember(literal("page").Move(), 1, alloc);
  root.AddMember(literal("total").Move(), kRecords, alloc);
  rapidjson::Value items(rapidjson::kArrayType);
  items.Reserve(records.size(), alloc);
  for (const Record& r : records) {
    rapidjson::Value item(rapidjson::kObjectType);
    item.AddMember(literal("id").Move(), r.id, alloc);
    item.AddMember(literal("uuid").Move(), text(r.uuid), alloc);
    item.AddMember(literal("name").Move(), text(r.name), alloc);
    item.AddMember(literal("email").Move(), text(r.email), alloc);
    item.AddMember(literal("created").Move(), text(r.created), alloc);
    item.AddMember(literal("active").Move(), r.active, alloc);
    item.AddMember(literal("score").Move(), r.score, alloc);
    item.AddMember(literal("views").Move(), r.views, alloc);
    rapidjson::Value tags(rapidjson::kArrayType);
    for (int t = 0; t < 3; ++t) tags.PushBack(text(r.tags[t]), alloc);
    item.AddMember(literal("tags").Move(), tags, alloc);
    rapidjson::Value address(rapidjson::kObjectType);
    address.AddMember(literal("street").Move(), text(r.street), alloc);
    address.AddMember(literal("city").Move(), text(r.city), alloc);
    address.AddMember(literal("zip").Move(), text(r.zip), alloc);
    item.AddMember(literal("address").Move(), address, alloc);
    items.PushBack(item, alloc);
  }
  root.AddMember(literal("items").Move(), items, alloc);
}

void WalkRapid(const rapidjson::Value& value, uint64_t& sum) {
  switch (value.GetType()) {
    case rapidjson::kObjectType:
      for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
        sum += it->name.GetStringLength();
        WalkRapid(it->value, sum);
      }
      break;
    case rapidjson::kArrayType:
      for (const auto& element : value.GetArray()) WalkRapid(element, sum);
      break;
    case rapidjson::kStringType:
      sum += value.GetStringLength();
      break;
    case rapidjson::kNumberType:
      if (value.IsInt64()) {
        sum += value.GetInt64();
      } else if (value.IsUint64()) {
        sum += value.GetUint64();
      } else {
        sum += static_cast<uint64_t>(value.GetDouble());
      }
      break;
    case rapidjson::kTrueType:
      sum += 1;
      break;
    default:
      break;
  }
}

// --- the steps -----------------------------------------------------------------------------

constexpr int kRounds = 30;

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

size_t HeapInUse() { return Vell::Platform::HeapBytesInUse(); }

// Pages of value trees come from their own chunks, not from the heap; spare chunks are
// kept for reuse and belong to no tree.
size_t PagesInUse() {
  auto& pages = Vell::BindingPageAllocator::Instance();
  return (pages.ChunkCount() - pages.SpareChunkCount()) * Vell::BindingPageAllocator::kChunkSize;
}

// One library's side of a step: its per-round times, in seconds.
struct Side {
  std::vector<double> seconds;

  template <typename Step>
  void Time(Step step) {
    double start = CpuSeconds();
    step();
    seconds.push_back(CpuSeconds() - start);
  }
  double MedianMs() {
    std::sort(seconds.begin(), seconds.end());
    return seconds.empty() ? 0 : seconds[seconds.size() / 2] * 1e3;
  }
};

struct Sides {
  Side vell, nlohmann, rapid;

  void Report(benchmark::State& state) {
    double v = vell.MedianMs(), n = nlohmann.MedianMs(), r = rapid.MedianMs();
    state.counters["vell_ms"] = v;
    state.counters["nlohmann_ms"] = n;
    state.counters["rapidjson_ms"] = r;
    state.counters["x_nlohmann"] = v > 0 ? n / v : 0;
    state.counters["x_rapidjson"] = r > 0 ? v / r : 0;
  }
};

// The same document built by each library, for the steps that read one.
struct Sources {
  Sources() {
    BuildVell(vell);
    BuildNlohmann(nlohmann);
    BuildRapid(rapid);
  }
  Vell::BindingProperty vell;
  nlohmann::json nlohmann;
  rapidjson::Document rapid;
};

// The memory a freshly built tree keeps, per node, measured outside any timed span.
template <typename Tree, typename Build>
double BytesPerNode(Build build, bool pages) {
  size_t before = HeapInUse() + (pages ? PagesInUse() : 0);
  auto* tree = new Tree;
  build(*tree);
  size_t after = HeapInUse() + (pages ? PagesInUse() : 0);
  delete tree;
  return double(after - before) / kNodes;
}

void BM_Build(benchmark::State& state) {
  Records();
  Sides sides;
  for (auto _ : state) {
    {
      Vell::BindingProperty root;
      sides.vell.Time([&] { BuildVell(root); });
    }
    {
      nlohmann::json root;
      sides.nlohmann.Time([&] { BuildNlohmann(root); });
    }
    {
      rapidjson::Document root;
      sides.rapid.Time([&] { BuildRapid(root); });
    }
    state.SetIterationTime(sides.vell.seconds.back());
  }
  sides.Report(state);
  state.counters["vell_bytes_per_node"] = BytesPerNode<Vell::BindingProperty>(BuildVell, true);
  state.counters["nlohmann_bytes_per_node"] = BytesPerNode<nlohmann::json>(BuildNlohmann, false);
  state.counters["rapidjson_bytes_per_node"] = BytesPerNode<rapidjson::Document>(BuildRapid, false);
}

void BM_Copy(benchmark::State& state) {
  Sources sources;
  Sides sides;
  for (auto _ : state) {
    {
      Vell::BindingProperty* copy = nullptr;
      sides.vell.Time([&] { copy = new Vell::BindingProperty(sources.vell); });
      delete copy;
    }
    {
      nlohmann::json* copy = nullptr;
      sides.nlohmann.Time([&] { copy = new nlohmann::json(sources.nlohmann); });
      delete copy;
    }
    {
      rapidjson::Document* copy = nullptr;
      sides.rapid.Time([&] {
        copy = new rapidjson::Document;
        copy->CopyFrom(sources.rapid, copy->GetAllocator());
      });
      delete copy;
    }
    state.SetIterationTime(sides.vell.seconds.back());
  }
  sides.Report(state);
}

void BM_Walk(benchmark::State& state) {
  Sources sources;
  Sides sides;
  uint64_t sums[3] = {0, 0, 0};
  for (auto _ : state) {
    sides.vell.Time([&] { WalkVell(sources.vell, sums[0]); });
    sides.nlohmann.Time([&] { WalkNlohmann(sources.nlohmann, sums[1]); });
    sides.rapid.Time([&] { WalkRapid(sources.rapid, sums[2]); });
    benchmark::DoNotOptimize(sums);
    state.SetIterationTime(sides.vell.seconds.back());
  }
  if (sums[0] != sums[1] || sums[0] != sums[2]) state.SkipWithError("the walks disagree");
  sides.Report(state);
}

void BM_Destroy(benchmark::State& state) {
  Records();
  Sides sides;
  for (auto _ : state) {
    auto* vell = new Vell::BindingProperty;
    BuildVell(*vell);
    sides.vell.Time([&] { delete vell; });
    auto* nlohmann = new nlohmann::json;
    BuildNlohmann(*nlohmann);
    sides.nlohmann.Time([&] { delete nlohmann; });
    auto* rapid = new rapidjson::Document;
    BuildRapid(*rapid);
    sides.rapid.Time([&] { delete rapid; });
    state.SetIterationTime(sides.vell.seconds.back());
  }
  sides.Report(state);
}

// The whole page of records moved between two members of one tree and back, many times
// a round. A move within one tree takes the records over and copies nothing, but it
// first looks through what moves for the destination (a value moved into its own
// content must not end up holding itself), and without links from a value to its
// parent that look grows with what moves: this step shows what it costs.
constexpr int kMoves = 200;

void BM_MoveWithinTree(benchmark::State& state) {
  Sources sources;
  Vell::BindingProperty& vellItems = sources.vell["items"];
  Vell::BindingProperty& vellHeld = sources.vell["held"];
  nlohmann::json& nlohmannItems = sources.nlohmann["items"];
  nlohmann::json& nlohmannHeld = sources.nlohmann["held"];
  sources.rapid.AddMember("held", rapidjson::Value(), sources.rapid.GetAllocator());
  rapidjson::Value& rapidItems = sources.rapid["items"];
  rapidjson::Value& rapidHeld = sources.rapid["held"];
  Sides sides;
  for (auto _ : state) {
    sides.vell.Time([&] {
      for (int i = 0; i < kMoves / 2; ++i) {
        vellHeld = std::move(vellItems);
        vellItems = std::move(vellHeld);
      }
    });
    sides.nlohmann.Time([&] {
      for (int i = 0; i < kMoves / 2; ++i) {
        nlohmannHeld = std::move(nlohmannItems);
        nlohmannItems = std::move(nlohmannHeld);
      }
    });
    sides.rapid.Time([&] {
      for (int i = 0; i < kMoves / 2; ++i) {
        rapidHeld = rapidItems;  // RapidJSON's assignment moves
        rapidItems = rapidHeld;
      }
    });
    state.SetIterationTime(sides.vell.seconds.back());
  }
  if (vellItems.Size() != static_cast<size_t>(kRecords) || nlohmannItems.size() != static_cast<size_t>(kRecords) ||
      rapidItems.Size() != static_cast<rapidjson::SizeType>(kRecords)) {
    state.SkipWithError("the records were lost on the way");
  }
  sides.Report(state);
}

// A value replaced by its one member, level after level, down a chain of wrappers around
// the page of records (an envelope unwrapped step by step): the destination holds what
// moves, which settles the look above without reading the records.
constexpr int kWrappers = 200;

void BM_UnwrapWithinTree(benchmark::State& state) {
  Sources sources;
  Sides sides;
  for (auto _ : state) {
    // Each round wraps the records again, outside the timed span.
    Vell::BindingProperty* vell = &sources.vell["wrapped"];
    for (int i = 0; i < kWrappers; ++i) vell = &(*vell)["inner"];
    *vell = std::move(sources.vell["items"]);
    nlohmann::json* nlohmann = &sources.nlohmann["wrapped"];
    for (int i = 0; i < kWrappers; ++i) nlohmann = &(*nlohmann)["inner"];
    *nlohmann = std::move(sources.nlohmann["items"]);
    auto& alloc = sources.rapid.GetAllocator();
    rapidjson::Value rapid;
    rapid = sources.rapid["items"];
    for (int i = 0; i < kWrappers; ++i) {
      rapidjson::Value wrapper(rapidjson::kObjectType);
      wrapper.AddMember("inner", rapid, alloc);
      rapid = wrapper;
    }
    sources.rapid.RemoveMember("wrapped");
    sources.rapid.AddMember("wrapped", rapid, alloc);

    Vell::BindingProperty& vellTop = sources.vell["wrapped"];
    sides.vell.Time([&] {
      for (int i = 0; i < kWrappers; ++i) vellTop = std::move(vellTop["inner"]);
    });
    nlohmann::json& nlohmannTop = sources.nlohmann["wrapped"];
    sides.nlohmann.Time([&] {
      for (int i = 0; i < kWrappers; ++i) {
        nlohmann::json inner = std::move(nlohmannTop["inner"]);
        nlohmannTop = std::move(inner);
      }
    });
    rapidjson::Value& rapidTop = sources.rapid["wrapped"];
    sides.rapid.Time([&] {
      for (int i = 0; i < kWrappers; ++i) {
        rapidjson::Value inner;
        inner = rapidTop["inner"];
        rapidTop = inner;
      }
    });
    state.SetIterationTime(sides.vell.seconds.back());
    if (vellTop.Size() != static_cast<size_t>(kRecords) || nlohmannTop.size() != static_cast<size_t>(kRecords) ||
        rapidTop.Size() != static_cast<rapidjson::SizeType>(kRecords)) {
      state.SkipWithError("the records were lost on the way");
      break;
    }
    sources.vell["items"] = std::move(vellTop);
    sources.nlohmann["items"] = std::move(nlohmannTop);
    sources.rapid["items"] = rapidTop;
  }
  sides.Report(state);
}

BENCHMARK(BM_Build)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Walk)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Destroy)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MoveWithinTree)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnwrapWithinTree)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// A first touch of fresh memory costs tens of microseconds on virtual machines like the
// ones this runs on, which would measure the kernel rather than the libraries. The heap
// keeps freed memory for reuse here (as the value trees' page allocator keeps spare
// chunks), and every library runs under the same settings.
int main(int argc, char** argv) {
  Vell::Platform::KeepFreedHeapMemory(size_t{64} << 20, size_t{512} << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
