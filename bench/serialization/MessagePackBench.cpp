// MessagePack bytes to value tree and back: Vell::MessagePack against msgpack-c's object
// tree, on the same 1 MB-as-JSON document. Reading includes dropping the tree. Writing
// ends, on both sides, with the bytes in a std::vector, the form Serialize returns (as
// the JSON benchmark copies RapidJSON's buffer into a std::string); both sides write the
// same bytes, which the first run checks.
#include <benchmark/benchmark.h>

#include <msgpack.hpp>
#include <vector>

#include "SampleDocument.h"
#include "binding/MessagePack.h"

namespace {

const std::vector<uint8_t>& Bytes() {
  static const std::vector<uint8_t> bytes =
      Vell::MessagePack::Serialize(VellBench::SampleDocument(), nullptr, false);
  return bytes;
}

void Report(benchmark::State& state) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Bytes().size()));
}

void BM_MessagePackRead_Vell(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = Bytes();
  for (auto _ : state) {
    uint32_t consumed = 0;
    Vell::BindingResult result =
        Vell::MessagePack::Parse(bytes.data(), static_cast<uint32_t>(bytes.size()), consumed);
    if (!result.Succeeded()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(result);
  }
  Report(state);
}

void BM_MessagePackRead_MsgpackC(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = Bytes();
  for (auto _ : state) {
    msgpack::object_handle handle =
        msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    benchmark::DoNotOptimize(handle);
  }
  Report(state);
}

void BM_MessagePackWrite_Vell(benchmark::State& state) {
  uint32_t consumed = 0;
  Vell::BindingResult document =
      Vell::MessagePack::Parse(Bytes().data(), static_cast<uint32_t>(Bytes().size()), consumed);
  for (auto _ : state) {
    std::vector<uint8_t> bytes = Vell::MessagePack::Serialize(document, nullptr, false);
    benchmark::DoNotOptimize(bytes);
  }
  Report(state);
}

void BM_MessagePackWrite_MsgpackC(benchmark::State& state) {
  msgpack::object_handle handle =
      msgpack::unpack(reinterpret_cast<const char*>(Bytes().data()), Bytes().size());
  bool checked = false;
  for (auto _ : state) {
    msgpack::sbuffer buffer;
    msgpack::pack(buffer, handle.get());
    std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(buffer.data()),
                               reinterpret_cast<const uint8_t*>(buffer.data()) + buffer.size());
    if (!checked && bytes != Bytes()) state.SkipWithError("the peer wrote other bytes");
    checked = true;
    benchmark::DoNotOptimize(bytes);
  }
  Report(state);
}

BENCHMARK(BM_MessagePackRead_Vell)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessagePackRead_MsgpackC)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessagePackWrite_Vell)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessagePackWrite_MsgpackC)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
