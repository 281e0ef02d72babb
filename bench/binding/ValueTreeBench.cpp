// Builds, deep-copies, walks and destroys a value tree of about 100,000 nodes shaped like
// a JSON API reply (a page of records with texts, numbers, flags, a tag list and a nested
// address), with BindingProperty, nlohmann::json and RapidJSON's Document on the same
// data, and reports the memory each keeps per node.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <string>
#include <vector>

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
  root.SetObject();
  root.AddMember("status", "ok", alloc);
  root.AddMember("page", 1, alloc);
  root.AddMember("total", kRecords, alloc);
  rapidjson::Value items(rapidjson::kArrayType);
  items.Reserve(records.size(), alloc);
  auto text = [&](const std::string& s) { return rapidjson::Value(s.data(), s.size(), alloc); };
  for (const Record& r : records) {
    rapidjson::Value item(rapidjson::kObjectType);
    item.AddMember("id", r.id, alloc);
    item.AddMember("uuid", text(r.uuid), alloc);
    item.AddMember("name", text(r.name), alloc);
    item.AddMember("email", text(r.email), alloc);
    item.AddMember("created", text(r.created), alloc);
    item.AddMember("active", r.active, alloc);
    item.AddMember("score", r.score, alloc);
    item.AddMember("views", r.views, alloc);
    rapidjson::Value tags(rapidjson::kArrayType);
    for (int t = 0; t < 3; ++t) tags.PushBack(text(r.tags[t]), alloc);
    item.AddMember("tags", tags, alloc);
    rapidjson::Value address(rapidjson::kObjectType);
    address.AddMember("street", text(r.street), alloc);
    address.AddMember("city", text(r.city), alloc);
    address.AddMember("zip", text(r.zip), alloc);
    item.AddMember("address", address, alloc);
    items.PushBack(item, alloc);
  }
  root.AddMember("items", items, alloc);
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

size_t HeapInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

size_t PagesInUse() {
  auto& pages = Vell::BindingPageAllocator::Instance();
  return (pages.ChunkCount() - pages.SpareChunkCount()) * Vell::BindingPageAllocator::kChunkSize;
}

void Report(benchmark::State& state) {
  state.counters["nodes"] = kNodes;
  state.counters["ns_per_node"] = benchmark::Counter(
      double(state.iterations()) * kNodes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Build_Vell(benchmark::State& state) {
  Records();
  size_t memory = 0;
  for (auto _ : state) {
    size_t before = HeapInUse() + PagesInUse();
    Vell::BindingProperty root;
    BuildVell(root);
    memory = HeapInUse() + PagesInUse() - before;
    state.PauseTiming();
    root = Vell::BindingProperty();
    state.ResumeTiming();
  }
  Report(state);
  state.counters["bytes_per_node"] = double(memory) / kNodes;
}

void BM_Build_Nlohmann(benchmark::State& state) {
  Records();
  size_t memory = 0;
  for (auto _ : state) {
    size_t before = HeapInUse();
    nlohmann::json root;
    BuildNlohmann(root);
    memory = HeapInUse() - before;
    state.PauseTiming();
    root = nlohmann::json();
    state.ResumeTiming();
  }
  Report(state);
  state.counters["bytes_per_node"] = double(memory) / kNodes;
}

void BM_Build_RapidJson(benchmark::State& state) {
  Records();
  size_t memory = 0;
  for (auto _ : state) {
    size_t before = HeapInUse();
    rapidjson::Document root;
    BuildRapid(root);
    memory = HeapInUse() - before;
    state.PauseTiming();
    root.SetNull();
    root.GetAllocator().Clear();
    state.ResumeTiming();
  }
  Report(state);
  state.counters["bytes_per_node"] = double(memory) / kNodes;
}

void BM_Copy_Vell(benchmark::State& state) {
  Vell::BindingProperty source;
  BuildVell(source);
  for (auto _ : state) {
    Vell::BindingProperty copy(source);
    benchmark::DoNotOptimize(copy);
    state.PauseTiming();
    copy = Vell::BindingProperty();
    state.ResumeTiming();
  }
  Report(state);
}

void BM_Copy_Nlohmann(benchmark::State& state) {
  nlohmann::json source;
  BuildNlohmann(source);
  for (auto _ : state) {
    nlohmann::json copy(source);
    benchmark::DoNotOptimize(copy);
    state.PauseTiming();
    copy = nlohmann::json();
    state.ResumeTiming();
  }
  Report(state);
}

void BM_Copy_RapidJson(benchmark::State& state) {
  rapidjson::Document source;
  BuildRapid(source);
  for (auto _ : state) {
    rapidjson::Document copy;
    copy.CopyFrom(source, copy.GetAllocator());
    benchmark::DoNotOptimize(copy);
    state.PauseTiming();
    copy.SetNull();
    copy.GetAllocator().Clear();
    state.ResumeTiming();
  }
  Report(state);
}

void BM_Walk_Vell(benchmark::State& state) {
  Vell::BindingProperty source;
  BuildVell(source);
  for (auto _ : state) {
    uint64_t sum = 0;
    WalkVell(source, sum);
    benchmark::DoNotOptimize(sum);
  }
  Report(state);
}

void BM_Walk_Nlohmann(benchmark::State& state) {
  nlohmann::json source;
  BuildNlohmann(source);
  for (auto _ : state) {
    uint64_t sum = 0;
    WalkNlohmann(source, sum);
    benchmark::DoNotOptimize(sum);
  }
  Report(state);
}

void BM_Walk_RapidJson(benchmark::State& state) {
  rapidjson::Document source;
  BuildRapid(source);
  for (auto _ : state) {
    uint64_t sum = 0;
    WalkRapid(source, sum);
    benchmark::DoNotOptimize(sum);
  }
  Report(state);
}

void BM_Destroy_Vell(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto* root = new Vell::BindingProperty;
    BuildVell(*root);
    state.ResumeTiming();
    delete root;
  }
  Report(state);
}

void BM_Destroy_Nlohmann(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto* root = new nlohmann::json;
    BuildNlohmann(*root);
    state.ResumeTiming();
    delete root;
  }
  Report(state);
}

void BM_Destroy_RapidJson(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto* root = new rapidjson::Document;
    BuildRapid(*root);
    state.ResumeTiming();
    delete root;
  }
  Report(state);
}

BENCHMARK(BM_Build_Vell)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Build_Nlohmann)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Build_RapidJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Copy_Vell)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Copy_Nlohmann)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Copy_RapidJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Walk_Vell)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Walk_Nlohmann)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Walk_RapidJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Destroy_Vell)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Destroy_Nlohmann)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Destroy_RapidJson)->Unit(benchmark::kMicrosecond);

}  // namespace

// A first touch of fresh memory costs tens of microseconds on virtual machines like the
// ones this runs on, which would measure the kernel rather than the libraries. glibc
// keeps freed memory for reuse here (as the value trees' page allocator keeps spare
// chunks), and every library runs under the same settings.
int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
