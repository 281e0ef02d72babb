// The "Resolver" thread: its queue, its stop, and the fallback chain it runs for each
// host name.

#include "base/FailureCodes.h"
#include "base/StringUtils.h"
#include "base/platform/Clock.h"
#include "base/platform/IpAddress.h"
#include "patching/download/PatchResolver.h"

namespace Vell {
namespace {

constexpr int32_t kFallbackEventVerbosity = 2;

bool IsAddressLiteral(const std::string& hostname) {
  Net::IpAddress address;
  return Net::StringToAddress(hostname, Net::kAddressFamilyIPv4, address) ||
         Net::StringToAddress(hostname, Net::kAddressFamilyIPv6, address);
}

// A lookup that succeeds with an empty list counts as no answer, so the chain goes on to its next
// servers.
bool HasAddresses(const PatchResolver::Result& result) {
  return result.Succeeded() && !result->empty();
}

// A cancelled lookup ends the chain, where other failures lead to the next fallback.
bool WasCancelled(const PatchResolver::Result& result) {
  return result.Failed() && result.GetFailure().GetCode() == PatchErrors::Cancelled;
}

}  // namespace

PatchResolver::PatchResolver(const Options& options, const PatchLogger& logger,
                             ResolveFunction resolve)
    : options_(options) {
  // The Worker constructor reads options_ through `this` and starts the thread, so options_ must
  // be set before this line.
  worker_ = std::make_unique<Worker>(this, logger, std::move(resolve));
}

PatchResolver::~PatchResolver() {
  // Returns only after the thread has left ServeRequests and answered its queue, so hosts_ and
  // addresses_ are cleared with no lookup running; the reset then joins the thread.
  worker_->Stop();
  hosts_.clear();
  addresses_.clear();
  worker_.reset();
}

PatchResolver::Worker::Worker(PatchResolver* resolver, const PatchLogger& logger,
                              ResolveFunction resolve)
    : resolver_(resolver),
      logger_(logger),
      eventLogger_(std::make_unique<PatchLogger>(logger)),
      resolve_(std::move(resolve)) {
  // Made before the thread starts, since lookups use it there. Without DNS-over-HTTPS servers it
  // stays null, and resolve_ gets a null client.
  if (!resolver_->options_.fallbackDohServers.empty()) {
    http_ = std::make_unique<HttpClient>(resolver_->options_.httpOptions);
  }
  thread_ = Thread::Create(&PatchResolver::ThreadMain, this, ThreadName("Resolver"));
  if (thread_ == nullptr) {
    // Without a thread nothing would ever answer: every request fails as after a stop.
    cancellation_.Cancel();
    stopRequested_ = true;
    // Lets Stop, which the destructor also calls, return without waiting for a thread that never
    // ran.
    stopped_ = true;
  }
}

PatchResolver::Worker::~Worker() {
  Stop();
  // stopped_ is set before the thread's last NotifyAll, so Stop can return while the thread still
  // uses condition_; the join keeps the members alive until it has ended.
  if (thread_ != nullptr) thread_->Join();
}

std::future<PatchResolver::Result> PatchResolver::Worker::Enqueue(const std::string& hostname) {
  Request request{hostname, std::promise<Result>()};
  std::future<Result> future = request.promise.get_future();
  MutexLock guard(mutex_);
  // Checked under the mutex that ThreadMain holds for its final drain: a request is either queued
  // before the drain and answered there or refused here, so no future is left waiting.
  if (stopRequested_) {
    request.promise.set_value(MakeCancelledFailure());
  } else {
    queue_.push_back(std::move(request));
    condition_.NotifyOne();
  }
  return future;
}

void PatchResolver::Worker::Stop() {
  MutexLock lock(mutex_);
  stopRequested_ = true;
  // A lookup under way holds a pointer to this token. The wait below still lasts until that
  // resolve_ call returns and ThreadMain sets stopped_; a repeated Stop finds it set and returns
  // at once.
  cancellation_.Cancel();
  condition_.NotifyAll();
  condition_.Wait(mutex_, [this]() REQUIRES(mutex_) { return stopped_; });
}

void PatchResolver::ThreadMain(void* argument) {
  auto* worker = static_cast<Worker*>(argument);
  SetCurrentThreadName(ThreadName("Resolver"));
  worker->ServeRequests();
  {
    MutexLock guard(worker->mutex_);
    for (Request& request : worker->queue_) request.promise.set_value(MakeCancelledFailure());
    worker->queue_.clear();
    worker->stopRequested_ = true;
    worker->stopped_ = true;
  }
  worker->condition_.NotifyAll();
}

void PatchResolver::Worker::ServeRequests() {
  for (;;) {
    Request request;
    {
      MutexLock lock(mutex_);
      condition_.Wait(mutex_, [this]() REQUIRES(mutex_) { return stopRequested_ || !queue_.empty(); });
      // Requests still queued at a stop are answered by ThreadMain.
      if (stopRequested_) return;
      request = std::move(queue_.front());
      queue_.pop_front();
    }

    const std::string& hostname = request.hostname;
    Result result;
    if (IsAddressLiteral(hostname)) {
      result = AddressList{hostname};
    } else {
      logger_.Log(0, {}, "Resolving hostname {hostname}", hostname);
      const int64_t started = Clock::QueryCounter();
      result = ResolveWithFallbacks(hostname);
      if (result.Succeeded()) {
        // The counter difference is scaled as nanoseconds: 1,500,000,000 becomes 1.5 and is logged
        // as 1.500.
        const double seconds = static_cast<double>(Clock::QueryCounter() - started) * 1e-9;
        logger_.Log(0, {}, "Resolved hostname {hostname} in {duration:.3f} secs: {addresses}",
                    hostname, seconds, Text::Join(*result, ", ", 0, result->size()));
      }
    }
    request.promise.set_value(std::move(result));
  }
}

// Asks up to three sources in turn and returns at the first non-empty list or cancellation. When
// none answers, the caller gets the last attempt's result, which may be a failure or a success
// with an empty list; earlier ones are only logged.
PatchResolver::Result PatchResolver::Worker::ResolveWithFallbacks(const std::string& hostname) {
  Result result = resolve_(http_.get(), hostname, {}, Protocol::Dns, &cancellation_);
  if (HasAddresses(result) || WasCancelled(result)) return result;
  LogAttemptFailure(result, "Error performing default name resolution for {hostname}", hostname);

  const std::vector<std::string>& nameservers = resolver_->options_.fallbackNameservers;
  if (!nameservers.empty()) {
    logger_.Log(0, {}, "Resolving hostname {hostname} using fallback DNS servers: {nameservers}",
                hostname, Text::Join(nameservers, " ", 0, nameservers.size()));
    result = resolve_(http_.get(), hostname, nameservers, Protocol::Dns, &cancellation_);
    if (HasAddresses(result)) {
      eventLogger_->LogEvent(0, kFallbackEventVerbosity, "resolver.dns_fallback", {},
                             "Performed fallback name resolution for hostname {hostname}",
                             hostname);
      return result;
    }
    if (WasCancelled(result)) return result;
    LogAttemptFailure(result, "Error performing fallback name resolution for {hostname}", hostname);
  }

  const std::vector<std::string>& dohServers = resolver_->options_.fallbackDohServers;
  if (!dohServers.empty()) {
    logger_.Log(0, {},
                "Resolving hostname {hostname} using fallback DNS-over-HTTPS servers: {nameservers}",
                hostname, Text::Join(dohServers, " ", 0, dohServers.size()));
    result = resolve_(http_.get(), hostname, dohServers, Protocol::DnsOverHttps, &cancellation_);
    if (HasAddresses(result)) {
      eventLogger_->LogEvent(
          0, kFallbackEventVerbosity, "resolver.doh_fallback", {},
          "Performed fallback DNS-over-HTTPS name resolution for hostname {hostname}", hostname);
      return result;
    }
    if (WasCancelled(result)) return result;
    LogAttemptFailure(result,
                      "Error performing fallback DNS-over-HTTPS name resolution for {hostname}",
                      hostname);
  }
  return result;
}

void PatchResolver::Worker::LogAttemptFailure(const Result& attempt, const char* context,
                                              const std::string& hostname) const {
  if (logger_.GetVerbosity() < 1 || !logger_.HasSink()) return;
  // An empty success carries no failure, so one is made for the log; the attempt itself is
  // unchanged.
  Failure failure = attempt.Failed() ? attempt.GetFailure() : Failure("No addresses found");
  failure.AddContext(context, hostname);
  logger_.LogVerbose1(failure);
}

}  // namespace Vell
