#include "telemetry/HttpEventSender.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/telemetry/Collector.h"

namespace Vell {
namespace {

using namespace std::chrono_literals;
using Testing::Collector;
using Testing::MakeClient;
using Testing::PlainBody;

constexpr uint64_t kMillisecond = 1'000'000;
constexpr uint64_t kSecond = 1'000 * kMillisecond;

// Cycles about every millisecond while sends succeed, and a batch wait that ends only
// when the queue passes the batch budget or a stop is asked for: what a test queues
// stays queued until it lets the worker go.
HttpEventSender::Options Patient() {
  HttpEventSender::Options options;
  options.sendInterval = 600 * kSecond;
  options.backOffUnit = 10 * kMillisecond;
  options.flushTimeout = 5 * kSecond;
  return options;
}

// The same, taking a batch every cycle.
HttpEventSender::Options Eager() {
  HttpEventSender::Options options = Patient();
  options.sendInterval = 0;
  return options;
}

std::unique_ptr<HttpEventSender::Worker> MakeWorker(const Collector& collector,
                                                   const HttpEventSender::Options& options,
                                                   uint32_t buckets = 1) {
  return std::make_unique<HttpEventSender::Worker>(
      options, collector.Url("collector/v2/events"), MakeClient(),
      std::make_unique<HttpEventSender::JsonArrayFormatter>(), buckets);
}

// A JSON string text of exactly `length` bytes.
std::string JsonText(size_t length, char fill = 'a') { return '"' + std::string(length - 2, fill) + '"'; }

// "2019-09-23T21:14:39.123Z"
bool IsUtcTimestamp(const std::string& text) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  }
  return true;
}

std::vector<std::string> Bodies(const Collector& collector) {
  std::vector<std::string> bodies;
  for (const auto& request : collector.Requests()) bodies.push_back(PlainBody(request));
  return bodies;
}

TEST(HttpEventSender, PostsToTheCollectorPathWithExactlyOneSlash) {
  EXPECT_EQ(JoinCollectorUrl("https://c.example", "collector/v2/events"),
            "https://c.example/collector/v2/events");
  EXPECT_EQ(JoinCollectorUrl("https://c.example/", "collector/v2/events"),
            "https://c.example/collector/v2/events");
  EXPECT_EQ(JoinCollectorUrl("https://c.example/base/", "collector/v1/events/rfc470Logs"),
            "https://c.example/base/collector/v1/events/rfc470Logs");

  Collector collector;
  const std::string withSlash = collector.Url();
  for (const std::string& base : {withSlash, withSlash.substr(0, withSlash.size() - 1)}) {
    HttpEventSender sender("a.b.c", base, MakeClient(), Eager());
    BindingProperty payload;
    payload["n"] = 1;
    sender.EnqueueEvent("schema", payload);
    sender.Stop();
  }
  ASSERT_EQ(collector.Count(), 2u);
  for (const auto& request : collector.Requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/collector/v2/events");
    EXPECT_NE(request.head.find("\r\ncontent-type: application/json\r\n"), std::string::npos)
        << request.head;
  }
}

TEST(HttpEventSender, StampsScopeSchemaAndTimeAndKeepsWhatTheCallerSet) {
  struct Case {
    const char* scope;
    std::vector<std::string> pieces;  // environment, datacenter, deployment, product, component
  };
  for (const Case& c : {Case{"live.dc1.blue", {"live", "dc1", "blue", "", ""}},
                        Case{"a.b.c.d.e.f", {"a", "b", "c", "d", "e"}},
                        Case{"a..c", {"a", "", "c", "", ""}}, Case{"", {"", "", "", "", ""}}}) {
    // Without a collector the sender stamps but queues nothing.
    HttpEventSender sender(c.scope, "", MakeClient(), Eager());
    BindingProperty payload;
    payload["stage"] = "clientInstalling";
    sender.EnqueueEvent("vellclient__InstallFlow__v4", payload);
    const BindingProperty& metadata = payload.Find("metadata");
    const char* names[] = {"environment", "datacenter", "deployment", "product", "component"};
    EXPECT_EQ(metadata.Find("scope").Size(), 5u) << c.scope;
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(*metadata.Find("scope").Find(names[i]).GetString(nullptr), c.pieces[i])
          << c.scope << " " << names[i];
    }
    EXPECT_EQ(*metadata.Find("schema").GetString(nullptr), "vellclient__InstallFlow__v4");
    EXPECT_TRUE(IsUtcTimestamp(*metadata.Find("timestamp").GetString(nullptr)));
    EXPECT_EQ(*payload.Find("stage").GetString(nullptr), "clientInstalling");
  }

  HttpEventSender sender("a.b", "", MakeClient(), Eager());
  BindingProperty payload;
  payload["metadata"]["schema"] = "mine";
  payload["metadata"]["timestamp"] = "then";
  sender.EnqueueEvent("theirs", payload);
  EXPECT_EQ(*payload.Find("metadata").Find("schema").GetString(nullptr), "mine");
  EXPECT_EQ(*payload.Find("metadata").Find("timestamp").GetString(nullptr), "then");
  EXPECT_EQ(*payload.Find("metadata").Find("scope").Find("datacenter").GetString(nullptr), "b");
}

TEST(HttpEventSender, CompressesBodiesFromTheThresholdWhenThatMakesThemSmaller) {
  std::mt19937 random(7);
  std::string noise(1998, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  struct Case {
    const char* name;
    std::string text;  // the body is "[" text "]"
    bool compressed;
  };
  for (const Case& c : {Case{"1,023 bytes", JsonText(1021), false},
                        Case{"1,024 bytes", JsonText(1022), true},
                        Case{"2,000 incompressible bytes", noise, false}}) {
    Collector collector;
    {
      auto worker = MakeWorker(collector, Eager());
      worker->Enqueue(c.text, 0);
      worker->RequestStop();
    }
    ASSERT_EQ(collector.Count(), 1u) << c.name;
    const auto request = collector.Requests()[0];
    EXPECT_EQ(Testing::IsGzipped(request), c.compressed) << c.name;
    EXPECT_EQ(request.body.size() < c.text.size() + 2, c.compressed) << c.name;
    EXPECT_EQ(PlainBody(request), "[" + c.text + "]") << c.name;
  }
}

TEST(HttpEventSender, BatchesKeepToTheirBudgetButAlwaysTakeTheFirstText) {
  {
    // 2 MiB is twice the default budget: it goes alone, and the next batch starts after it.
    Collector collector;
    const std::string big = JsonText(2 << 20);
    auto worker = MakeWorker(collector, Patient());
    worker->Enqueue(big, 0);
    for (const char* small : {"1", "2", "3"}) worker->Enqueue(small, 0);
    ASSERT_TRUE(collector.WaitFor(1));
    worker->RequestStop();
    worker.reset();
    EXPECT_EQ(Bodies(collector), (std::vector<std::string>{"[" + big + "]", "[1,2,3]"}));
  }
  {
    Collector collector;
    HttpEventSender::Options options = Patient();
    options.maxBatchBytes = 100;
    auto worker = MakeWorker(collector, options);
    for (char name : std::string("abcde")) worker->Enqueue(JsonText(40, name), 0);
    // The queue passes the budget twice; the last text goes with the stop.
    ASSERT_TRUE(collector.WaitFor(2));
    worker->RequestStop();
    worker.reset();
    const auto text = [](char name) { return JsonText(40, name); };
    EXPECT_EQ(Bodies(collector),
              (std::vector<std::string>{"[" + text('a') + "," + text('b') + "]",
                                        "[" + text('c') + "," + text('d') + "]", "[" + text('e') + "]"}));
  }
}

TEST(HttpEventSender, EvictsTheOldestTextsOfTheNewTextsBucketAndBelowOnly) {
  struct Enqueued {
    char name;
    uint32_t bucket;
  };
  struct Case {
    const char* name;
    std::vector<Enqueued> texts;  // each text is 10 bytes; the capacity is 30
    uint64_t queuedBytes;
    std::string batch;            // names in the order the batch carries them
  };
  const Case cases[] = {
      {"at capacity the next text is still taken", {{'a', 0}, {'b', 0}, {'c', 0}, {'d', 0}}, 40, "abcd"},
      {"above capacity the oldest of the bucket go",
       {{'a', 0}, {'b', 0}, {'c', 0}, {'d', 0}, {'e', 0}}, 40, "bcde"},
      {"a higher bucket evicts from bucket 0 first",
       {{'a', 0}, {'b', 1}, {'c', 0}, {'d', 1}, {'e', 1}}, 40, "bdec"},
      {"bucket 0 never evicts higher buckets",
       {{'a', 1}, {'b', 1}, {'c', 1}, {'d', 1}, {'e', 0}}, 40, "abcd"},
      {"a bucket-1 text evicts bucket 1 once bucket 0 is empty",
       {{'a', 1}, {'b', 1}, {'c', 0}, {'d', 2}, {'e', 1}, {'f', 1}}, 40, "dbef"},
  };
  for (const Case& c : cases) {
    Collector collector;
    HttpEventSender::Options options = Patient();
    options.maxQueuedBytes = 30;
    auto worker = MakeWorker(collector, options, 3);
    for (const Enqueued& text : c.texts) worker->Enqueue(JsonText(10, text.name), text.bucket);
    EXPECT_EQ(worker->QueuedBytes(), c.queuedBytes) << c.name;
    worker->RequestStop();
    worker.reset();
    std::string expected;
    for (char name : c.batch) expected += (expected.empty() ? "[" : ",") + JsonText(10, name);
    EXPECT_EQ(Bodies(collector), std::vector<std::string>{expected + "]"}) << c.name;
  }
}

TEST(HttpEventSender, SendsAgainAfterServerErrorsButNotAfterRefusals) {
  struct Case {
    const char* name;
    std::function<int(uint64_t)> status;
    size_t sends;
  };
  const Case cases[] = {
      {"503 on every send", [](uint64_t) { return 503; }, 6},
      {"503 then 200", [](uint64_t n) { return n == 1 ? 503 : 200; }, 2},
      {"404", [](uint64_t) { return 404; }, 1},
      {"304 counts as success", [](uint64_t) { return 304; }, 1},
      {"200", [](uint64_t) { return 200; }, 1},
  };
  for (const Case& c : cases) {
    Collector collector(c.status);
    auto client = MakeClient();
    {
      HttpEventSender::Options options = Eager();
      options.backOffUnit = 2 * kMillisecond;
      HttpEventSender::Worker worker(options, collector.Url("collector/v2/events"), client,
                                     std::make_unique<HttpEventSender::JsonArrayFormatter>(), 1);
      worker.Enqueue("{}", 0);
      ASSERT_TRUE(collector.WaitFor(c.sends)) << c.name;
      // Time for a send too many to show itself.
      std::this_thread::sleep_for(150ms);
      worker.RequestStop();
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Bodies(collector), std::vector<std::string>(c.sends, "[{}]")) << c.name;
  }
}

TEST(HttpEventSender, TakesNoBatchWhileTheRequestLimitIsPending) {
  Collector collector([](uint64_t) { return 200; }, /*hold=*/true);
  HttpEventSender::Options options = Eager();
  options.maxBatchBytes = 4;  // one text per batch
  options.flushTimeout = 100 * kMillisecond;
  auto worker = MakeWorker(collector, options);
  for (const char* text : {"\"1\"", "\"2\"", "\"3\"", "\"4\""}) worker->Enqueue(text, 0);
  ASSERT_TRUE(collector.WaitFor(3));
  std::this_thread::sleep_for(200ms);  // many cycles
  EXPECT_EQ(collector.Count(), 3u);
  collector.Release();
  EXPECT_TRUE(collector.WaitFor(4));
  collector.Release();
  worker.reset();
  EXPECT_EQ(Bodies(collector), (std::vector<std::string>{"[\"1\"]", "[\"2\"]", "[\"3\"]", "[\"4\"]"}));
}

TEST(HttpEventSender, BackOffGrowsWithFailedSendsAndReturnsToItsFloorAfterSuccess) {
  // Batch A fails three times, then succeeds; batch B then fails once and succeeds. The
  // unit is long enough that the waits, not the machine, set the times apart.
  Collector collector([](uint64_t n) { return n == 4 || n == 6 ? 200 : 503; });
  HttpEventSender::Options options = Eager();
  constexpr auto kUnit = std::chrono::seconds(1);
  options.backOffUnit = std::chrono::duration_cast<std::chrono::nanoseconds>(kUnit).count();
  options.maxRequestsInFlight = 1;  // B waits until A is done
  auto worker = MakeWorker(collector, options);
  worker->Enqueue("\"A\"", 0);
  ASSERT_TRUE(collector.WaitFor(1));
  worker->Enqueue("\"B\"", 0);
  ASSERT_TRUE(collector.WaitFor(6, 120s));
  worker.reset();
  ASSERT_EQ(Bodies(collector), (std::vector<std::string>{"[\"A\"]", "[\"A\"]", "[\"A\"]", "[\"A\"]",
                                                         "[\"B\"]", "[\"B\"]"}));
  const auto times = collector.ArrivalTimes(6);
  ASSERT_EQ(times.size(), 6u);
  // The times are arrivals, each a little after its send: the bounds lie halfway.
  // After two failures a cycle waits at least (3 * 0.5 + 0.1) units; without growth it
  // would wait 0.1 units.
  EXPECT_GE(times[3] - times[2], 0.8 * kUnit);
  // After the success the wait is back at 0.1 units; three failures would have kept it at
  // 3.6 units or more.
  EXPECT_LT(times[5] - times[4], 1.8 * kUnit);
}

TEST(HttpEventSender, StopSendsOneLastBatchAndWaitsForPendingRequestsUpToTheTimeOut) {
  Collector collector([](uint64_t) { return 200; }, /*hold=*/true);
  HttpEventSender::Options options = Patient();
  options.maxBatchBytes = 4;
  options.flushTimeout = 300 * kMillisecond;
  auto worker = MakeWorker(collector, options);
  worker->Enqueue("\"1\"", 0);
  worker->Enqueue("\"2\"", 0);  // passes the budget: the first batch leaves at once
  ASSERT_TRUE(collector.WaitFor(1));
  EXPECT_EQ(worker->QueuedBytes(), 3u);  // "2" waits for the next batch
  const auto stopped = std::chrono::steady_clock::now();
  worker->RequestStop();
  worker->Enqueue("\"3\"", 0);  // refused after the stop
  worker.reset();
  const auto waited = std::chrono::steady_clock::now() - stopped;
  EXPECT_GE(waited, 250ms);
  // The held requests never end on their own: without the time-out the wait would have
  // run until the request's own limit.
  EXPECT_LT(waited, std::chrono::seconds(options.requestTimeoutSeconds) / 2);
  collector.Release();
  ASSERT_TRUE(collector.WaitFor(2));  // the last batch left before the stop's end
  EXPECT_EQ(Bodies(collector), (std::vector<std::string>{"[\"1\"]", "[\"2\"]"}));
}

TEST(HttpEventSender, DestroyingWithoutStopSendsNothingMore) {
  Collector collector;
  auto worker = MakeWorker(collector, Patient());
  worker->Enqueue("\"1\"", 0);
  worker.reset();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(collector.Count(), 0u);
}

}  // namespace
}  // namespace Vell
