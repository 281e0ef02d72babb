// The event sender's caller-side cost and its memory bound, with the collector stalled.
//
// BM_EnqueueInstallFlowEvent: HttpEventSender::EnqueueEvent of a typical InstallFlow
// event (stamping the "metadata" member, compact JSON, queueing) against RapidJSON's
// Writer serialising the same stamped event, already built as a Document, into a
// string. Our side runs with the queue full, so every event also evicts the oldest
// one, as it does while the collector does not answer. The two take turns, round after
// round, so both see the same machine load; each turn is timed in the calling thread's
// processor time. A caller builds each payload, hands it over and drops it: a turn that
// only builds and drops the payloads is timed beside ours and taken off it. Both sides allocate through the same global allocator; RapidJSON
// keeps one output buffer across the turn, which favours it. The counters give each
// side's median nanoseconds per event, the spread of its turns (fastest and slowest),
// and the ratio of the medians (x_rapidjson, at most 1.5 wanted).
//
// BM_StalledCollectorMemory: 1,000,000 InstallFlow events meet a collector that never
// answers. The counters give the largest queued byte total seen against the capacity
// plus one event, and the heap's growth over the run (the in-flight batches included).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/HeapFigures.h"
#include "bench/ThreadClock.h"
#include "binding/BindingProperty.h"
#include "binding/Json.h"
#include "http/HttpClient.h"
#include "telemetry/HttpEventSender.h"
#include "tests/support/ScriptedHttpServer.h"

namespace {

using Vell::BindingProperty;
using Vell::HttpEventSender;
using Vell::Testing::ScriptedHttpServer;

constexpr int kRounds = 41;
constexpr int kEventsPerTurn = 2000;
constexpr char kSchema[] = "vellclient__InstallFlow__v4";

// What the launcher's telemetry puts into an InstallFlow event before the sender
// stamps it.
BindingProperty InstallFlowPayload() {
  BindingProperty payload;
  BindingProperty& identity = payload["vellclientMetadata"];
  identity["appName"] = "Vell Client Launcher (Installer vell_game.live Upgrade)";
  identity["version"] = "1.0.0.2903936";
  identity["machineId"] = "q1xZ3yq7T0+Vq2m0n9bWzA==";
  identity["os"] = "linux";
  identity["sessionId"] = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
  payload["stage"] = "clientInstalling";
  payload["sessionId"] = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
  payload["isUpgrade"] = true;
  return payload;
}

// A collector that reads every request and never answers, or one that answers 200.
std::unique_ptr<ScriptedHttpServer> Collector(bool stalled) {
  return std::make_unique<ScriptedHttpServer>([stalled](const ScriptedHttpServer::Request&) {
    ScriptedHttpServer::Reply reply;
    if (stalled) {
      reply.after = ScriptedHttpServer::Reply::After::kStall;
    } else {
      reply.bytes = ScriptedHttpServer::Response(200, {}, "");
    }
    return reply;
  });
}

std::unique_ptr<HttpEventSender> MakeSender(const ScriptedHttpServer& collector) {
  HttpEventSender::Options options;
  options.sendInterval = 0;
  options.flushTimeout = 0;
  return std::make_unique<HttpEventSender>("live.use1.blue.vell.launcher", collector.Url("/"),
                                           std::make_shared<Vell::HttpClient>(Vell::HttpClient::Options()),
                                           options);
}

struct Side {
  std::vector<double> nsPerEvent;

  double Median() {
    std::sort(nsPerEvent.begin(), nsPerEvent.end());
    return nsPerEvent[nsPerEvent.size() / 2];
  }
};

// `stalled`: the queue is full and every event evicts the oldest one. Otherwise the
// collector takes everything and each round starts with the queue emptied, as when
// events come at the pace a launcher makes them.
void BM_EnqueueInstallFlowEvent(benchmark::State& state, bool stalled) {
  auto collector = Collector(stalled);
  auto sender = MakeSender(*collector);
  const BindingProperty payload = InstallFlowPayload();

  BindingProperty stamped = payload;
  sender->EnqueueEvent(kSchema, stamped);
  const std::string text = Vell::Json::Serialize(stamped);
  if (stalled) {
    const uint64_t fill = HttpEventSender::Options().maxQueuedBytes / text.size() + 1;
    for (uint64_t i = 0; i < fill; ++i) {
      BindingProperty event = payload;
      sender->EnqueueEvent(kSchema, event);
    }
  }
  auto drain = [&] {
    if (stalled) return;
    for (int i = 0; i < 400 && sender->GetWorker().QueuedBytes() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };

  rapidjson::Document document;
  document.Parse(text.c_str());
  rapidjson::StringBuffer buffer;

  // A caller builds a payload, hands it over and drops it. The building and dropping are
  // the caller's own work: a turn that does only them is taken off our turns.
  Side ours, peer;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      drain();
      double start = Vell::Bench::ThreadCpuSeconds();
      for (int i = 0; i < kEventsPerTurn; ++i) {
        BindingProperty event = payload;
        sender->EnqueueEvent(kSchema, event);
      }
      const double withEnqueue = Vell::Bench::ThreadCpuSeconds() - start;

      start = Vell::Bench::ThreadCpuSeconds();
      for (int i = 0; i < kEventsPerTurn; ++i) {
        BindingProperty event = payload;
        benchmark::DoNotOptimize(event);
      }
      const double buildOnly = Vell::Bench::ThreadCpuSeconds() - start;
      ours.nsPerEvent.push_back((withEnqueue - buildOnly) * 1e9 / kEventsPerTurn);

      start = Vell::Bench::ThreadCpuSeconds();
      for (int i = 0; i < kEventsPerTurn; ++i) {
        buffer.Clear();
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        document.Accept(writer);
        std::string out(buffer.GetString(), buffer.GetSize());
        benchmark::DoNotOptimize(out);
      }
      peer.nsPerEvent.push_back((Vell::Bench::ThreadCpuSeconds() - start) * 1e9 / kEventsPerTurn);
    }
  }
  const double v = ours.Median(), r = peer.Median();
  state.counters["event_bytes"] = static_cast<double>(text.size());
  state.counters["vell_ns"] = v;
  state.counters["vell_ns_min"] = ours.nsPerEvent.front();
  state.counters["vell_ns_max"] = ours.nsPerEvent.back();
  state.counters["rapidjson_ns"] = r;
  state.counters["rapidjson_ns_min"] = peer.nsPerEvent.front();
  state.counters["rapidjson_ns_max"] = peer.nsPerEvent.back();
  state.counters["x_rapidjson"] = r > 0 ? v / r : 0;
  sender.reset();
}

void BM_StalledCollectorMemory(benchmark::State& state) {
  constexpr int kEvents = 1'000'000;
  for (auto _ : state) {
    auto collector = Collector(true);
    const size_t heapBefore = Vell::Platform::HeapBytesInUse();
    auto sender = MakeSender(*collector);
    const BindingProperty payload = InstallFlowPayload();
    uint64_t largestEvent = 0;
    uint64_t peakQueued = 0;
    size_t peakHeap = heapBefore;
    for (int i = 0; i < kEvents; ++i) {
      BindingProperty event = payload;
      sender->EnqueueEvent(kSchema, event);
      if (i % 1000 == 0) {
        largestEvent = std::max<uint64_t>(largestEvent, Vell::Json::Serialize(event).size());
        peakQueued = std::max(peakQueued, sender->GetWorker().QueuedBytes());
        peakHeap = std::max(peakHeap, Vell::Platform::HeapBytesInUse());
      }
    }
    const uint64_t capacity = HttpEventSender::Options().maxQueuedBytes;
    state.counters["queued_peak_MiB"] = static_cast<double>(peakQueued) / (1 << 20);
    state.counters["cap_plus_event_MiB"] = static_cast<double>(capacity + largestEvent) / (1 << 20);
    state.counters["within_bound"] = peakQueued <= capacity + largestEvent ? 1 : 0;
    state.counters["heap_growth_MiB"] = static_cast<double>(peakHeap - heapBefore) / (1 << 20);
    sender.reset();
  }
}

BENCHMARK_CAPTURE(BM_EnqueueInstallFlowEvent, answering, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EnqueueInstallFlowEvent, stalled, true)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StalledCollectorMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
