// MessagePack bytes to value tree and back: Vell::MessagePack against msgpack-c's object
// tree, and against the reader's floor, on the documents of the JSON benchmark. Our
// reader interns every text, which the design prescribes: the floor is msgpack-c's
// tokenizer (its visitor parse) driving a visitor that only interns each key and text
// into a tree's storage, as the reader does (values through the look-ahead of
// BindingTextLookahead), without building the tree (the tokenizer with an empty visitor
// is shown too). Reading is measured at 1 MB, 5 MB and 50 MB (the
// size of the same document as JSON) and includes dropping the tree. Targets: at most
// 1.2 times the floor and 2.5 times msgpack-c's unpack at every size.
//
// Writing ends, on both sides, with the bytes in a std::vector, the form Serialize
// returns (as the JSON benchmark copies RapidJSON's buffer into a std::string); both
// sides write the same bytes, which is checked before the comparison starts.
#include <msgpack.hpp>

#include <map>
#include <string>
#include <vector>

#include "SampleDocument.h"
#include "bench/support/Comparison.h"
#include "binding/BindingReaderLimits.h"
#include "binding/BindingTextLookahead.h"
#include "binding/MessagePack.h"

namespace {

const std::vector<uint8_t>& Bytes() {
  static const std::vector<uint8_t> bytes =
      Vell::MessagePack::Serialize(VellBench::SampleDocument(), nullptr, false);
  return bytes;
}

// The MessagePack of the document that is about `megabytes` MB as JSON, made once.
const std::vector<uint8_t>& SizedBytes(int megabytes) {
  static std::map<int, std::vector<uint8_t>> documents;
  auto [it, made] = documents.try_emplace(megabytes);
  if (made) {
    it->second = Vell::MessagePack::Serialize(
        VellBench::MakeDocument(VellBench::RecordsForMegabytes(megabytes)), nullptr, false);
  }
  return it->second;
}

// The floor's visitor: every key and every text interned into a tree's storage, as the
// reader interns them, and nothing else kept.
struct InterningVisitor : msgpack::null_visitor {
  explicit InterningVisitor(Vell::BindingPropertyArena* arena_in) : arena(arena_in) {}
  bool start_map_key() {
    key = true;
    return true;
  }
  bool end_map_key() {
    key = false;
    return true;
  }
  bool visit_str(const char* text, uint32_t length) {
    if (key) {
      arena->InternName(text, length, Vell::BindingPropertyArena::OrderWord(text, length));
    } else {
      texts.Intern(arena, text, length);
    }
    return true;
  }
  Vell::BindingPropertyArena* arena;
  Vell::BindingTextLookahead texts;
  bool key = false;
};

void MessagePackRead(benchmark::State& state) {
  const int megabytes = static_cast<int>(state.range(0));
  const std::vector<uint8_t>& bytes = SizedBytes(megabytes);
  const char* data = reinterpret_cast<const char*>(bytes.data());
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "MessagePack read of " + std::to_string(megabytes) + " MB as JSON");
    comparison
        .Ours("ours",
              [&](VellBench::Turn&) {
                uint32_t consumed = 0;
                Vell::BindingResult result =
                    Vell::MessagePack::Parse(bytes.data(), static_cast<uint32_t>(bytes.size()), consumed);
                if (!result.Succeeded()) state.SkipWithError("parse failed");
                benchmark::DoNotOptimize(result);
              })
        .Ours("floor",
              [&](VellBench::Turn&) {
                // The storage of a root, as the reader's tree has, sized the same way.
                Vell::BindingProperty holder;
                Vell::BindingPropertyArena* arena = holder.GetArena();
                arena->ReserveTexts(bytes.size() / Vell::Binding::kBytesPerText);
                InterningVisitor visitor(arena);
                size_t offset = 0;
                if (!msgpack::v2::parse(data, bytes.size(), offset, visitor)) state.SkipWithError("parse failed");
                visitor.texts.Settle();
              })
        .Peer("msgpack-c",
              [&](VellBench::Turn&) {
                msgpack::object_handle handle = msgpack::unpack(data, bytes.size());
                benchmark::DoNotOptimize(handle);
              })
        .Peer("tokenizer",
              [&](VellBench::Turn&) {
                msgpack::null_visitor visitor;
                size_t offset = 0;
                if (!msgpack::v2::parse(data, bytes.size(), offset, visitor)) state.SkipWithError("parse failed");
              })
        .TimeAtMost("ours", "floor", 1.2)
        .TimeAtMost("ours", "msgpack-c", 2.5)
        .Time("floor", "tokenizer")
        .Run();
  }
}

std::vector<uint8_t> PeerWrite(const msgpack::object& object) {
  msgpack::sbuffer buffer;
  msgpack::pack(buffer, object);
  return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(buffer.data()),
                              reinterpret_cast<const uint8_t*>(buffer.data()) + buffer.size());
}

void MessagePackWrite(benchmark::State& state) {
  uint32_t consumed = 0;
  Vell::BindingResult document =
      Vell::MessagePack::Parse(Bytes().data(), static_cast<uint32_t>(Bytes().size()), consumed);
  msgpack::object_handle handle;
  {
    VellBench::PeerAllocations peer;
    handle = msgpack::unpack(reinterpret_cast<const char*>(Bytes().data()), Bytes().size());
    if (PeerWrite(handle.get()) != Bytes()) state.SkipWithError("the peer writes other bytes");
  }
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "MessagePack write of the sample");
    comparison
        .Ours("ours",
              [&](VellBench::Turn&) {
                std::vector<uint8_t> bytes = Vell::MessagePack::Serialize(document, nullptr, false);
                benchmark::DoNotOptimize(bytes);
              })
        .Peer("msgpack-c",
              [&](VellBench::Turn&) {
                std::vector<uint8_t> bytes = PeerWrite(handle.get());
                benchmark::DoNotOptimize(bytes);
              })
        .TimeAtMost("ours", "msgpack-c", 1.0)
        .Run();
  }
}

VELL_COMPARISON(MessagePackRead, benchmark::kMillisecond)->Arg(1)->Arg(5)->Arg(50);
VELL_COMPARISON(MessagePackWrite, benchmark::kMillisecond);

}  // namespace

VELL_BENCHMARK_MAIN();
