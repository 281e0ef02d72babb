#include "telemetry/HttpEventSender.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "base/Gzip.h"
#include "base/StringUtils.h"
#include "base/platform/RandomBytes.h"
#include "binding/Json.h"
#include "telemetry/TimestampText.h"

namespace Vell {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kScopeMembers[] = {"environment", "datacenter", "deployment", "product",
                                         "component"};
constexpr size_t kBatchReserve = 1024;
constexpr uint32_t kMaxBackOffExponent = 10;
// The generator's modulus less one: the number of values it yields.
constexpr double kJitterSpan = 2147483646.0;

int32_t ClampSeconds(uint32_t seconds) {
  return static_cast<int32_t>(std::min<uint32_t>(seconds, std::numeric_limits<int32_t>::max()));
}

SteadyClock::time_point After(double nanoseconds) {
  // Beyond a few years the wait is as good as endless; the cap keeps the addition in
  // range.
  constexpr double kLongest = 1e17;
  return SteadyClock::now() +
         std::chrono::nanoseconds(static_cast<int64_t>(std::min(nanoseconds, kLongest)));
}

}  // namespace

std::string JoinCollectorUrl(const std::string& base, const char* path) {
  std::string url = base;
  if (url.empty() || url.back() != '/') url += '/';
  url += path;
  return url;
}

std::string QueueableText(std::string text) {
  // The JSON writer makes room for the worst case of escaping (six bytes a character), so
  // a text can hold several times its length; the queue's capacity counts lengths.
  if (text.capacity() - text.size() > text.size() / 4) text.shrink_to_fit();
  return text;
}

std::string HttpEventSender::JsonArrayFormatter::FormatBatch(const std::vector<std::string>& events) {
  size_t size = 2 + (events.empty() ? 0 : events.size() - 1);
  for (const std::string& event : events) size += event.size();
  std::string body;
  body.reserve(size);
  body += '[';
  for (size_t i = 0; i < events.size(); ++i) {
    if (i != 0) body += ',';
    body += events[i];
  }
  body += ']';
  return body;
}

// ---------------------------------------------------------------------------------------
// HttpEventSender

HttpEventSender::HttpEventSender(const std::string& scope, const std::string& baseUrl,
                                 std::shared_ptr<HttpClient> client, Options options)
    : enabled_(!baseUrl.empty()) {
  const std::vector<std::string> pieces = Text::Split(scope, ".");
  for (size_t i = 0; i < std::size(kScopeMembers); ++i) {
    commonAttributes_[kScopeMembers[i]] = i < pieces.size() ? pieces[i] : std::string();
  }
  worker_ = std::make_unique<Worker>(options,
                                     enabled_ ? JoinCollectorUrl(baseUrl, "collector/v2/events")
                                              : std::string(),
                                     std::move(client), std::make_unique<JsonArrayFormatter>(), 1);
}

HttpEventSender::~HttpEventSender() { worker_.reset(); }

void HttpEventSender::EnqueueEvent(const std::string& schema, BindingProperty& payload) {
  BindingProperty& metadata = payload["metadata"];
  if (!metadata.Has("scope")) metadata["scope"] = commonAttributes_;
  if (!metadata.Has("schema")) metadata["schema"] = schema;
  if (!metadata.Has("timestamp")) {
    char stamp[kTimestampTextSize];
    metadata["timestamp"].SetString(stamp, FormatCurrentTimestamp(stamp));
  }
  if (!enabled_) return;
  worker_->Enqueue(QueueableText(Json::Serialize(payload)), 0);
}

void HttpEventSender::Stop() { worker_->RequestStop(); }

// ---------------------------------------------------------------------------------------
// HttpEventSender::Worker

HttpEventSender::Worker::Worker(const Options& options, std::string targetUrl,
                                std::shared_ptr<HttpClient> client,
                                std::unique_ptr<BodyFormatter> formatter, uint32_t bucketCount)
    : options_(options),
      url_(std::move(targetUrl)),
      client_(std::move(client)),
      formatter_(std::move(formatter)),
      buckets_(std::max<uint32_t>(bucketCount, 1)) {
  uint32_t seed = 0;
  Platform::GetRandomBytes(&seed, sizeof seed);
  // The engine reduces the seed modulo its modulus and replaces a zero by 1.
  jitter_.seed(seed);
  if (url_.empty()) return;
  thread_ = Thread::Create(&Worker::ThreadMain, this, ThreadName("EventSender"));
  // Returning only once the worker holds the state lock means a stop always finds it in
  // one of its waits, so a stop with flush always gets its last batch sent.
  if (thread_ != nullptr) running_.wait(false, std::memory_order_acquire);
}

HttpEventSender::Worker::~Worker() {
  if (thread_ != nullptr) {
    {
      MutexLock hold(stateLock_);
      stop_.store(true, std::memory_order_release);
    }
    wake_.NotifyAll();
    thread_->Join();
  }
}

void HttpEventSender::Worker::Enqueue(std::string text, uint32_t bucket) {
  if (url_.empty()) return;
  bool wake = false;
  {
    MutexLock hold(queueLock_);
    if (stop_.load(std::memory_order_acquire)) return;
    bucket = std::min<uint32_t>(bucket, static_cast<uint32_t>(buckets_.size() - 1));
    // Eviction looks only at buckets of the new text's priority and below: a record of
    // lower priority never pushes out one of higher priority.
    for (uint32_t b = 0; b <= bucket && queuedBytes_ > options_.maxQueuedBytes; ++b) {
      std::deque<std::string>& queue = buckets_[b];
      while (queuedBytes_ > options_.maxQueuedBytes && !queue.empty()) {
        queuedBytes_ -= queue.front().size();
        queue.pop_front();
      }
    }
    if (queuedBytes_ > options_.maxQueuedBytes) return;
    const bool belowBudget = queuedBytes_ <= options_.maxBatchBytes;
    queuedBytes_ += text.size();
    buckets_[bucket].push_back(std::move(text));
    // The worker's batch wait tests the queue itself, so only passing the budget needs
    // a wake-up: a queue that stays above it wakes nobody.
    wake = belowBudget && queuedBytes_ > options_.maxBatchBytes;
  }
  if (!wake) return;
  // Passing through the state lock puts the wake-up after the worker's test of the queue
  // or after its wait has begun, never between the two, where it would be lost. The
  // worker itself (a text queued by something its own sending logged) needs no wake-up.
  if (std::this_thread::get_id() != workerThread_.load(std::memory_order_acquire)) {
    MutexLock hold(stateLock_);
  }
  wake_.NotifyAll();
}

void HttpEventSender::Worker::RequestStop() {
  {
    MutexLock hold(stateLock_);
    stop_.store(true, std::memory_order_release);
    flush_ = true;
  }
  wake_.NotifyAll();
}

uint64_t HttpEventSender::Worker::QueuedBytes() const {
  MutexLock hold(queueLock_);
  return queuedBytes_;
}

void HttpEventSender::Worker::ThreadMain(void* argument) {
  auto* worker = static_cast<Worker*>(argument);
  worker->workerThread_.store(std::this_thread::get_id(), std::memory_order_release);
  MutexLock state(worker->stateLock_);
  worker->running_.store(true, std::memory_order_release);
  worker->running_.notify_all();
  worker->Run();
}

double HttpEventSender::Worker::NextUniform() {
  const double x1 = static_cast<double>(jitter_() - 1);
  const double x2 = static_cast<double>(jitter_() - 1);
  return (x1 + x2 * kJitterSpan) / (kJitterSpan * kJitterSpan);
}

bool HttpEventSender::Worker::QueuedAboveBatchBudget() const {
  MutexLock hold(queueLock_);
  return queuedBytes_ > options_.maxBatchBytes;
}

void HttpEventSender::Worker::Run() {
  auto stopped = [this] { return stop_.load(std::memory_order_acquire); };
  auto stoppedWithoutFlush = [&]() REQUIRES(stateLock_) { return stopped() && !flush_; };
  for (;;) {
    if (stopped() && flush_) {
      FinalFlush();
      break;
    }

    // Back-off: grows with the sends that failed since the last success. A full queue
    // does not cut it short; only a stop does.
    const uint32_t n = std::min(failureCount_, kMaxBackOffExponent);
    const double units = (std::ldexp(1.0, static_cast<int>(n)) - 1) * (0.5 + NextUniform()) + 0.1;
    wake_.WaitUntil(stateLock_, After(units * static_cast<double>(options_.backOffUnit)), stopped);
    if (stoppedWithoutFlush()) break;

    // Batch wait: more events may come, unless the queue already holds a batch.
    const double interval = static_cast<double>(options_.sendInterval) * (0.5 + NextUniform());
    wake_.WaitUntil(stateLock_, After(interval), [&] { return stopped() || QueuedAboveBatchBudget(); });
    if (stoppedWithoutFlush()) break;

    CollectResults();
    if (inFlight_.size() >= options_.maxRequestsInFlight) continue;
    std::vector<std::string> batch = TakeBatch();
    if (batch.empty()) continue;
    SendBatch(batch);
  }
  // Responses still to come are abandoned: the client completes them on its own.
  inFlight_.clear();
}

void HttpEventSender::Worker::CollectResults() {
  for (auto record = inFlight_.begin(); record != inFlight_.end();) {
    if (record->response.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
        HandleResult(*record)) {
      record = inFlight_.erase(record);
    } else {
      ++record;
    }
  }
}

bool HttpEventSender::Worker::HandleResult(InFlight& record) {
  const HttpClient::Response response = record.response.get();
  if (response.succeeded) {
    failureCount_ = 0;
    return true;
  }
  if (failureCount_ != std::numeric_limits<uint32_t>::max()) ++failureCount_;
  // The collector refused the batch itself: sending it again would meet the same answer.
  if (response.statusCode >= 400 && response.statusCode <= 499) return true;
  if (record.sendCount >= options_.maxRetries) return true;
  ++record.sendCount;
  Send(record);
  return false;
}

std::vector<std::string> HttpEventSender::Worker::TakeBatch() {
  std::vector<std::string> batch;
  batch.reserve(kBatchReserve);
  const uint64_t budget = options_.maxBatchBytes;
  uint64_t taken = 0;
  MutexLock hold(queueLock_);
  for (size_t b = buckets_.size(); b-- > 0 && taken < budget;) {
    std::deque<std::string>& queue = buckets_[b];
    while (!queue.empty() && taken < budget) {
      const size_t length = queue.front().size();
      // The first text always goes, so that a text larger than the budget still leaves.
      if (taken + length > budget && !batch.empty()) break;
      taken += length;
      queuedBytes_ -= length;
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
  }
  return batch;
}

void HttpEventSender::Worker::SendBatch(const std::vector<std::string>& batch) {
  InFlight record;
  HttpClient::Request& request = record.request;
  request.method = "POST";
  request.url = url_;
  request.headers.emplace_back("content-type", formatter_->GetContentType());
  request.body = formatter_->FormatBatch(batch);
  record.eventCount = static_cast<uint32_t>(batch.size());

  const size_t size = request.body.size();
  if (size >= options_.compressionThreshold && size <= std::numeric_limits<uint32_t>::max()) {
    // The output buffer is no larger than the input: a body that does not shrink is
    // sent as it is.
    std::string compressed(size, '\0');
    uint32_t compressedSize = static_cast<uint32_t>(size);
    if (Compression::GzipCompress(reinterpret_cast<uint8_t*>(compressed.data()), &compressedSize,
                                  reinterpret_cast<const uint8_t*>(request.body.data()),
                                  static_cast<uint32_t>(size),
                                  options_.compressionLevel) == Compression::kGzipOk) {
      compressed.resize(compressedSize);
      // The request is kept until its batch is done; it need not keep the room too.
      compressed.shrink_to_fit();
      request.body = std::move(compressed);
      request.headers.emplace_back("content-encoding", "gzip");
    }
  }
  Send(record);
  inFlight_.push_back(std::move(record));
}

void HttpEventSender::Worker::Send(InFlight& record) {
  record.request.connectTimeoutSeconds = ClampSeconds(options_.connectTimeoutSeconds);
  record.request.timeoutSeconds = ClampSeconds(options_.requestTimeoutSeconds);
  record.response = client_->SendRequest(record.request).response;
}

void HttpEventSender::Worker::FinalFlush() {
  const auto deadline = After(static_cast<double>(options_.flushTimeout));
  // Each pending request is waited for once, up to the one deadline; a batch sent again
  // while handling is not waited for again.
  for (InFlight& record : inFlight_) {
    if (record.response.wait_until(deadline) == std::future_status::ready) HandleResult(record);
  }
}

}  // namespace Vell
