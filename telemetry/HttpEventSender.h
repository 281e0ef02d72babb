// HttpEventSender: delivers telemetry events to the collector service in batches.
//
// A caller hands over one event at a time, a schema name and a structure value. The
// sender stamps it with a "metadata" member (scope, schema, time queued), writes it as
// compact JSON on the caller's thread and queues the text. A worker thread takes
// batches from the queue and posts each as one JSON array to
// "<base>/collector/v2/events", gzip-compressed from a size threshold on. At most a few
// requests are in flight, a failed batch is sent again a few times, cycles back off
// while sends keep failing, and the queue is bounded in bytes: when it is full the
// oldest texts go first. Nothing is reported to the caller; dropped events vanish.
//
// The worker (HttpEventSender::Worker) also serves the remote log target
// (telemetry/StructuredLogTarget.h), which queues ready-made records in four priority
// buckets.
//
// Ownership: the sender owns its worker; the worker owns its thread, its queue, its
// formatter and its in-flight requests, and shares the HttpClient with its other users.
// Owners call Stop() (flush) before destroying a sender; destroying it without Stop()
// ends the worker at its next check without sending anything more.
//
// Thread-safety: EnqueueEvent, Enqueue, Stop and RequestStop may be called from any
// thread at any time between construction and destruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/Mutex.h"
#include "base/Thread.h"
#include "binding/BindingProperty.h"
#include "http/HttpClient.h"

namespace Vell {

class HttpEventSender {
 public:
  struct Options {
    // Nominal time a cycle waits for more events before it takes a batch (jittered by
    // a factor between 0.5 and 1.5); 0 takes a batch every cycle.
    uint64_t sendInterval = 10'000'000'000;  // nanoseconds
    // Byte budget of one batch (its first event is taken whatever its size), and the
    // queued size that wakes the worker early.
    uint32_t maxBatchBytes = 1'048'576;
    // Bodies of at least this many bytes are gzip-compressed.
    uint32_t compressionThreshold = 1'024;
    uint8_t compressionLevel = 3;
    // No new batch is taken while this many requests are pending.
    uint32_t maxRequestsInFlight = 3;
    // Capacity of the queue: the sum of the queued texts' lengths.
    uint32_t maxQueuedBytes = 16'777'216;
    // Re-sends of one batch after its first send.
    uint32_t maxRetries = 5;
    uint32_t connectTimeoutSeconds = 30;
    uint32_t requestTimeoutSeconds = 60;
    // How long a flushing stop waits for pending requests.
    uint64_t flushTimeout = 1'000'000'000;  // nanoseconds
    // The scale of the back-off between cycles: after n failed sends in a row a cycle
    // first waits ((2^n - 1) * (0.5 .. 1.5) + 0.1) units, n at most 10.
    uint64_t backOffUnit = 1'000'000'000;  // nanoseconds
  };

  // Turns a batch of event texts into a request body.
  class BodyFormatter {
   public:
    virtual ~BodyFormatter() = default;
    virtual std::string FormatBatch(const std::vector<std::string>& events) = 0;
    virtual const char* GetContentType() const = 0;
  };

  // "[" event "," event ... "]": the texts go in as they are, not re-encoded.
  class JsonArrayFormatter final : public BodyFormatter {
   public:
    std::string FormatBatch(const std::vector<std::string>& events) override;
    const char* GetContentType() const override { return "application/json"; }
  };

  class Worker;

  // `baseUrl` empty means there is no collector: events are stamped but not queued.
  HttpEventSender(const std::string& scope, const std::string& baseUrl,
                  std::shared_ptr<HttpClient> client, Options options);
  ~HttpEventSender();
  HttpEventSender(const HttpEventSender&) = delete;
  HttpEventSender& operator=(const HttpEventSender&) = delete;

  // Stamps `payload` (it keeps the "metadata" members it gains), writes it as compact
  // JSON and queues it.
  void EnqueueEvent(const std::string& schema, BindingProperty& payload);
  // Asks the worker to send what it can and stop; returns at once.
  void Stop();

  // The worker, for observers of its queue.
  const Worker& GetWorker() const { return *worker_; }

 private:
  // {"environment", "datacenter", "deployment", "product", "component"} of the scope.
  BindingProperty commonAttributes_;
  bool enabled_;
  std::unique_ptr<Worker> worker_;
};

// `base`, a "/" unless `base` already ends with one, and `path`.
std::string JoinCollectorUrl(const std::string& base, const char* path);

// `text` without more spare room than a quarter of its length, as texts should be
// queued: the queue's capacity counts lengths, not the memory behind them.
std::string QueueableText(std::string text);

class HttpEventSender::Worker {
 public:
  // Starts the worker thread. `bucketCount` priority buckets (at least 1) are numbered
  // from 0; a higher number is a higher priority. An empty `targetUrl` makes a worker
  // that queues nothing.
  Worker(const Options& options, std::string targetUrl, std::shared_ptr<HttpClient> client,
         std::unique_ptr<BodyFormatter> formatter, uint32_t bucketCount);
  // Stops without flushing unless RequestStop came first, and joins the thread.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues one ready JSON text in `bucket` (a number past the last bucket means the
  // last), evicting the oldest texts of that bucket and the ones below it when the queue
  // is over capacity; the text is dropped when that does not make room, or after a stop.
  // Takes the queue lock, and the state lock for a moment when the text makes the queue
  // pass the batch budget (to wake the worker).
  void Enqueue(std::string text, uint32_t bucket);
  // Stop with flush: the worker sends one more batch, waits up to flushTimeout for the
  // pending requests, and ends. Returns at once.
  void RequestStop();

  // The sum of the queued texts' lengths.
  uint64_t QueuedBytes() const;

 private:
  struct InFlight {
    HttpClient::Request request;
    std::future<HttpClient::Response> response;
    uint32_t eventCount = 0;
    uint32_t sendCount = 0;
  };

  static void ThreadMain(void* worker);
  // The worker's loop; it holds the state lock but while it waits.
  void Run() REQUIRES(stateLock_);
  // A uniform number in [0, 1) from two draws of the generator.
  double NextUniform();
  bool QueuedAboveBatchBudget() const EXCLUDES(queueLock_);
  void CollectResults();
  // Handles an arrived response; false when the batch was sent again and stays in flight.
  bool HandleResult(InFlight& record);
  std::vector<std::string> TakeBatch();
  void SendBatch(const std::vector<std::string>& batch);
  void Send(InFlight& record);
  void FinalFlush();

  const Options options_;
  const std::string url_;
  std::shared_ptr<HttpClient> client_;
  std::unique_ptr<BodyFormatter> formatter_;

  mutable Mutex queueLock_;
  std::vector<std::deque<std::string>> buckets_ GUARDED_BY(queueLock_);
  uint64_t queuedBytes_ GUARDED_BY(queueLock_) = 0;

  // Guards the setting of stop_ and flush_; the worker holds it except while it waits
  // on wake_. Enqueue reads stop_ without it, and passes through it only to wake the
  // worker when the queue passes the batch budget.
  Mutex stateLock_;
  ConditionVariable wake_;
  std::atomic<bool> stop_{false};
  bool flush_ GUARDED_BY(stateLock_) = false;
  std::atomic<std::thread::id> workerThread_{};
  std::atomic<bool> running_{false};  // set once the worker holds the state lock

  // The worker thread's own.
  uint32_t failureCount_ = 0;
  std::minstd_rand jitter_;
  std::deque<InFlight> inFlight_;

  std::unique_ptr<Thread> thread_;
};

}  // namespace Vell
