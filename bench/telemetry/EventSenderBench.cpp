// The event sender's caller-side cost and its memory bound, with the collector stalled.
//
// EnqueueInstallFlowEvent: HttpEventSender::EnqueueEvent of a typical InstallFlow event
// (stamping the "metadata" member, compact JSON, queueing) against RapidJSON's Writer
// serialising the same stamped event, already built as a Document, into a string; with
// a collector that answers (the queue emptied between turns) and with one that stalls
// (the queue full, so every event also evicts the oldest one). Timed in the calling
// thread's processor time: the sender's own thread works beside it. A caller builds each
// payload, hands it over and drops it: that building, timed on its own in the same
// rounds, is taken off ours. RapidJSON keeps one output buffer across the turn, which
// favours it. Target: at most 1.5 times RapidJSON's time.
//
// StalledCollectorMemory: 1,000,000 InstallFlow events meet a collector that never
// answers. The largest queued byte total seen must stay within the capacity plus one
// event; the counters also give the heap's growth over the run (the in-flight batches
// included).
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/HeapFigures.h"
#include "bench/support/Comparison.h"
#include "binding/BindingProperty.h"
#include "binding/Json.h"
#include "http/HttpClient.h"
#include "telemetry/HttpEventSender.h"
#include "tests/support/ScriptedHttpServer.h"

namespace {

using Vell::BindingProperty;
using Vell::HttpEventSender;
using Vell::Testing::ScriptedHttpServer;

// Events between two drains of the queue, while the collector answers.
constexpr int kEventsPerDrain = 2000;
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

// `stalled`: the queue is full and every event evicts the oldest one. Otherwise the
// collector takes everything and the queue is emptied every kEventsPerDrain events, as
// when events come at the pace a launcher makes them.
void EnqueueInstallFlowEvent(benchmark::State& state, bool stalled) {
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
    for (int i = 0; i < 400 && sender->GetWorker().QueuedBytes() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };

  rapidjson::Document document;
  rapidjson::StringBuffer buffer;
  {
    VellBench::PeerAllocations peer;
    document.Parse(text.c_str());
  }
  int sinceDrain = 0;
  for (auto _ : state) {
    VellBench::Comparison comparison(
        state, std::string("an InstallFlow event enqueued, collector ") + (stalled ? "stalled" : "answering"),
        VellBench::Clock::kThread);
    comparison
        .Ours("EnqueueEvent",
              [&](VellBench::Turn& turn) {
                if (!stalled && ++sinceDrain == kEventsPerDrain) {
                  sinceDrain = 0;
                  turn.Pause();
                  drain();
                  turn.Resume();
                }
                BindingProperty event = payload;
                sender->EnqueueEvent(kSchema, event);
              })
        .Ours("payload copy",
              [&](VellBench::Turn&) {
                BindingProperty event = payload;
                benchmark::DoNotOptimize(event);
              })
        .Peer("RapidJSON Writer",
              [&](VellBench::Turn&) {
                buffer.Clear();
                rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
                document.Accept(writer);
                std::string out(buffer.GetString(), buffer.GetSize());
                benchmark::DoNotOptimize(out);
              })
        .Net("EnqueueEvent", "payload copy")
        .TimeAtMost("EnqueueEvent", "RapidJSON Writer", 1.5)
        .Run();
  }
  state.counters["event_bytes"] = static_cast<double>(text.size());
  sender.reset();
}

void EnqueueAnswering(benchmark::State& state) { EnqueueInstallFlowEvent(state, false); }
void EnqueueStalled(benchmark::State& state) { EnqueueInstallFlowEvent(state, true); }
VELL_COMPARISON(EnqueueAnswering, benchmark::kNanosecond);
VELL_COMPARISON(EnqueueStalled, benchmark::kNanosecond);

void StalledCollectorMemory(benchmark::State& state) {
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
    char bound[64];
    std::snprintf(bound, sizeof bound, "at most the cap plus one event, %.3f MiB",
                  static_cast<double>(capacity + largestEvent) / (1 << 20));
    VellBench::Figure("1,000,000 events to a stalled collector", "largest queue in MiB",
                      static_cast<double>(peakQueued) / (1 << 20), bound, peakQueued <= capacity + largestEvent);
    state.counters["heap_growth_MiB"] = static_cast<double>(peakHeap - heapBefore) / (1 << 20);
    sender.reset();
  }
}

BENCHMARK(StalledCollectorMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The sender and the collector run threads of their own: the program is not held to one
// core.
int main(int argc, char** argv) { return VellBench::Main(argc, argv, {.pinToOneCore = false}); }
