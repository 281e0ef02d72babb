// MessagePack bytes to value tree and back: Vell::MessagePack against msgpack-c's object
// tree, on the same 1 MB-as-JSON document. Reading includes dropping the tree. Writing
// ends, on both sides, with the bytes in a std::vector, the form Serialize returns (as
// the JSON benchmark copies RapidJSON's buffer into a std::string); both sides write the
// same bytes, which is checked before the comparison starts.
#include <msgpack.hpp>

#include <vector>

#include "SampleDocument.h"
#include "bench/support/Comparison.h"
#include "binding/MessagePack.h"

namespace {

const std::vector<uint8_t>& Bytes() {
  static const std::vector<uint8_t> bytes =
      Vell::MessagePack::Serialize(VellBench::SampleDocument(), nullptr, false);
  return bytes;
}

void MessagePackRead(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = Bytes();
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "MessagePack read of the sample");
    comparison
        .Ours("ours",
              [&](VellBench::Turn&) {
                uint32_t consumed = 0;
                Vell::BindingResult result =
                    Vell::MessagePack::Parse(bytes.data(), static_cast<uint32_t>(bytes.size()), consumed);
                if (!result.Succeeded()) state.SkipWithError("parse failed");
                benchmark::DoNotOptimize(result);
              })
        .Peer("msgpack-c",
              [&](VellBench::Turn&) {
                msgpack::object_handle handle =
                    msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                benchmark::DoNotOptimize(handle);
              })
        .TimeAtMost("ours", "msgpack-c", 1.0)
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

VELL_COMPARISON(MessagePackRead, benchmark::kMillisecond);
VELL_COMPARISON(MessagePackWrite, benchmark::kMillisecond);

}  // namespace

VELL_BENCHMARK_MAIN();
