// Builds, deep-copies, walks, destroys and moves about a value tree of 100,000 nodes shaped like
// a JSON API reply (a page of records with texts, numbers, flags, a tag list and a nested
// address), with BindingProperty, nlohmann::json and RapidJSON's Document on the same
// data, and reports the memory each keeps per node.
//
// Each step is one comparison (bench/support/Comparison.h) in which the three libraries
// take interleaved turns; only the step itself is inside the timed span (setting up and
// tearing down are paused out of it). The targets: at least twice nlohmann's speed, and
// at most 1.5 times RapidJSON's time for building, copying and walking, 5 times for
// destroying (RapidJSON drops its pool of blocks whole and keeps texts in it; a tree
// gives its chunks back whole too, with the characters of its texts in them, and hands
// its storage to the thread's cache for the next tree).
//
// Every library does the same work: texts and member names are copied into the tree
// (RapidJSON is handed copies of the names too, not references to the literals), and
// all three build with the same calls in the same order.
#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <string>
#include <vector>

#include "base/platform/HeapFigures.h"
#include "bench/support/Comparison.h"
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

using VellBench::Turn;

size_t HeapInUse() { return Vell::Platform::HeapBytesInUse(); }

// Pages of value trees come from their own chunks, not from the heap; spare chunks are
// kept for reuse and belong to no tree.
size_t PagesInUse() {
  auto& pages = Vell::BindingPageAllocator::Instance();
  return (pages.ChunkCount() - pages.SpareChunkCount()) * Vell::BindingPageAllocator::kChunkSize;
}

// The same document built by each library, for the steps that read one; the peers'
// under their own allocation conditions.
struct Sources {
  Sources() {
    BuildVell(vell);
    VellBench::PeerAllocations peers;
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

// The targets every step but destroying and the moves is held to.
void AgainstTargets(VellBench::Comparison& comparison) {
  comparison.SpeedAtLeast("ours", "nlohmann", 2).TimeAtMost("ours", "RapidJSON", 1.5);
}

void Build(benchmark::State& state) {
  Records();
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "value tree: build 100,000 nodes");
    comparison
        .Ours("ours",
              [](Turn& turn) {
                auto* root = new Vell::BindingProperty;
                BuildVell(*root);
                turn.Pause();
                delete root;
                turn.Resume();
              })
        .Peer("nlohmann",
              [](Turn& turn) {
                auto* root = new nlohmann::json;
                BuildNlohmann(*root);
                turn.Pause();
                delete root;
                turn.Resume();
              })
        .Peer("RapidJSON", [](Turn& turn) {
          auto* root = new rapidjson::Document;
          BuildRapid(*root);
          turn.Pause();
          delete root;
          turn.Resume();
        });
    AgainstTargets(comparison);
    comparison.Run();
  }
  state.counters["vell_bytes_per_node"] = BytesPerNode<Vell::BindingProperty>(BuildVell, true);
  VellBench::PeerAllocations peers;
  state.counters["nlohmann_bytes_per_node"] = BytesPerNode<nlohmann::json>(BuildNlohmann, false);
  state.counters["rapidjson_bytes_per_node"] = BytesPerNode<rapidjson::Document>(BuildRapid, false);
}

void Copy(benchmark::State& state) {
  Sources sources;
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "value tree: deep copy");
    comparison
        .Ours("ours",
              [&](Turn& turn) {
                auto* copy = new Vell::BindingProperty(sources.vell);
                turn.Pause();
                delete copy;
                turn.Resume();
              })
        .Peer("nlohmann",
              [&](Turn& turn) {
                auto* copy = new nlohmann::json(sources.nlohmann);
                turn.Pause();
                delete copy;
                turn.Resume();
              })
        .Peer("RapidJSON", [&](Turn& turn) {
          auto* copy = new rapidjson::Document;
          copy->CopyFrom(sources.rapid, copy->GetAllocator());
          turn.Pause();
          delete copy;
          turn.Resume();
        });
    AgainstTargets(comparison);
    comparison.Run();
  }
}

void Walk(benchmark::State& state) {
  Sources sources;
  uint64_t sums[3] = {0, 0, 0};
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "value tree: walk");
    comparison.Ours("ours", [&](Turn&) { WalkVell(sources.vell, sums[0]); })
        .Peer("nlohmann", [&](Turn&) { WalkNlohmann(sources.nlohmann, sums[1]); })
        .Peer("RapidJSON", [&](Turn&) { WalkRapid(sources.rapid, sums[2]); });
    AgainstTargets(comparison);
    comparison.Run();
  }
  // Each walk adds the same sum every call; the turns make different numbers of calls.
  uint64_t one[3] = {0, 0, 0};
  WalkVell(sources.vell, one[0]);
  WalkNlohmann(sources.nlohmann, one[1]);
  WalkRapid(sources.rapid, one[2]);
  benchmark::DoNotOptimize(sums);
  if (one[0] != one[1] || one[0] != one[2]) state.SkipWithError("the walks disagree");
}

void Destroy(benchmark::State& state) {
  Records();
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "value tree: destroy");
    comparison
        .Ours("ours",
              [](Turn& turn) {
                turn.Pause();
                auto* root = new Vell::BindingProperty;
                BuildVell(*root);
                turn.Resume();
                delete root;
              })
        .Peer("nlohmann",
              [](Turn& turn) {
                turn.Pause();
                auto* root = new nlohmann::json;
                BuildNlohmann(*root);
                turn.Resume();
                delete root;
              })
        .Peer("RapidJSON", [](Turn& turn) {
          turn.Pause();
          auto* root = new rapidjson::Document;
          BuildRapid(*root);
          turn.Resume();
          delete root;
        });
    comparison.SpeedAtLeast("ours", "nlohmann", 2).TimeAtMost("ours", "RapidJSON", 5);
    comparison.Run();
  }
}

// The whole page of records moved between two members of one tree and back, many times
// a call.
constexpr int kMoves = 200;

void MoveWithinTree(benchmark::State& state) {
  Sources sources;
  Vell::BindingProperty& vellItems = sources.vell["items"];
  Vell::BindingProperty& vellHeld = sources.vell["held"];
  nlohmann::json* nlohmannItems;
  nlohmann::json* nlohmannHeld;
  rapidjson::Value* rapidItems;
  rapidjson::Value* rapidHeld;
  {
    VellBench::PeerAllocations peers;
    nlohmannItems = &sources.nlohmann["items"];
    nlohmannHeld = &sources.nlohmann["held"];
    sources.rapid.AddMember("held", rapidjson::Value(), sources.rapid.GetAllocator());
    rapidItems = &sources.rapid["items"];
    rapidHeld = &sources.rapid["held"];
  }
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "value tree: 200 moves of the records within the tree");
    comparison
        .Ours("ours",
              [&](Turn&) {
                for (int i = 0; i < kMoves / 2; ++i) {
                  vellHeld = std::move(vellItems);
                  vellItems = std::move(vellHeld);
                }
              })
        .Peer("nlohmann",
              [&](Turn&) {
                for (int i = 0; i < kMoves / 2; ++i) {
                  *nlohmannHeld = std::move(*nlohmannItems);
                  *nlohmannItems = std::move(*nlohmannHeld);
                }
              })
        .Peer("RapidJSON",
              [&](Turn&) {
                for (int i = 0; i < kMoves / 2; ++i) {
                  *rapidHeld = *rapidItems;  // RapidJSON's assignment moves
                  *rapidItems = *rapidHeld;
                }
              })
        .Speed("ours", "nlohmann")
        .Time("ours", "RapidJSON")
        .Run();
  }
  if (vellItems.Size() != static_cast<size_t>(kRecords) || nlohmannItems->size() != static_cast<size_t>(kRecords) ||
      rapidItems->Size() != static_cast<rapidjson::SizeType>(kRecords)) {
    state.SkipWithError("the records were lost on the way");
  }
}

// A value replaced by its one member, level after level, down a chain of wrappers around
// the page of records (an envelope unwrapped step by step).
constexpr int kWrappers = 200;

void UnwrapWithinTree(benchmark::State& state) {
  Sources sources;
  bool lost = false;
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "value tree: 200 unwrappings within the tree");
    comparison
        .Ours("ours",
              [&](Turn& turn) {
                // Each call wraps the records again, outside the timed span.
                turn.Pause();
                Vell::BindingProperty* vell = &sources.vell["wrapped"];
                for (int i = 0; i < kWrappers; ++i) vell = &(*vell)["inner"];
                *vell = std::move(sources.vell["items"]);
                Vell::BindingProperty& top = sources.vell["wrapped"];
                turn.Resume();
                for (int i = 0; i < kWrappers; ++i) top = std::move(top["inner"]);
                turn.Pause();
                lost |= top.Size() != static_cast<size_t>(kRecords);
                sources.vell["items"] = std::move(top);
                turn.Resume();
              })
        .Peer("nlohmann",
              [&](Turn& turn) {
                turn.Pause();
                nlohmann::json* nlohmann = &sources.nlohmann["wrapped"];
                for (int i = 0; i < kWrappers; ++i) nlohmann = &(*nlohmann)["inner"];
                *nlohmann = std::move(sources.nlohmann["items"]);
                nlohmann::json& top = sources.nlohmann["wrapped"];
                turn.Resume();
                for (int i = 0; i < kWrappers; ++i) {
                  nlohmann::json inner = std::move(top["inner"]);
                  top = std::move(inner);
                }
                turn.Pause();
                lost |= top.size() != static_cast<size_t>(kRecords);
                sources.nlohmann["items"] = std::move(top);
                turn.Resume();
              })
        .Peer("RapidJSON",
              [&](Turn& turn) {
                turn.Pause();
                {
                  // The wrappers live in a document of their own, which takes them all
                  // back at the end of the call: RapidJSON's allocator never frees, and
                  // in the source document they would pile up call after call.
                  rapidjson::Document wrapped;
                  auto& alloc = wrapped.GetAllocator();
                  rapidjson::Value rapid;
                  rapid = sources.rapid["items"];
                  for (int i = 0; i < kWrappers; ++i) {
                    rapidjson::Value wrapper(rapidjson::kObjectType);
                    wrapper.AddMember("inner", rapid, alloc);
                    rapid = wrapper;
                  }
                  wrapped.SetObject();
                  wrapped.AddMember("wrapped", rapid, alloc);
                  rapidjson::Value& top = wrapped["wrapped"];
                  turn.Resume();
                  for (int i = 0; i < kWrappers; ++i) {
                    rapidjson::Value inner;
                    inner = top["inner"];
                    top = inner;
                  }
                  turn.Pause();
                  lost |= top.Size() != static_cast<rapidjson::SizeType>(kRecords);
                  sources.rapid["items"] = top;
                }
                turn.Resume();
              })
        .Speed("ours", "nlohmann")
        .Time("ours", "RapidJSON")
        .Run();
  }
  if (lost) state.SkipWithError("the records were lost on the way");
}

VELL_COMPARISON(Build, benchmark::kMillisecond);
VELL_COMPARISON(Copy, benchmark::kMillisecond);
VELL_COMPARISON(Walk, benchmark::kMillisecond);
VELL_COMPARISON(Destroy, benchmark::kMillisecond);
VELL_COMPARISON(MoveWithinTree, benchmark::kMillisecond);
VELL_COMPARISON(UnwrapWithinTree, benchmark::kMillisecond);

}  // namespace

VELL_BENCHMARK_MAIN();
