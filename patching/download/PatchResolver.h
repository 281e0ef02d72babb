// PatchResolver: the patcher's own host-name resolver, and its choice among a host's
// addresses by the throughput measured on them.
//
// The patch downloader asks ChooseServer which address of a download host a connection
// should use. The resolver keeps each host's addresses for `addressLifetimeSeconds`;
// when they are missing or stale it hands the host name to its worker, which resolves
// one name at a time on its own thread, "Resolver": address literals come back as they
// are; other names go through the system resolver first, then through the fallback name
// servers, then through the fallback DNS-over-HTTPS servers of the options, each step
// logged through the patcher's logger and each successful fallback reported as an
// event. Among the host's addresses, a connection whose transfers succeed stays on its
// address; otherwise the address with the best mean of its last four measured rates,
// shared out among the connections on it, wins, and addresses never measured come
// first.
//
// The resolution strategies are free functions of a fixed type (ResolveFunction), so
// that the worker can be given another one; the program binds Resolve. Each blocks its
// caller and looks at the cancellation token between waits of 100 ms.
//
// Ownership: the resolver owns its worker, the worker its thread, its queue and the
// HTTP client for DNS over HTTPS (made only when such servers are configured). Stop
// ends the worker for good: the resolution under way ends cancelled and every request
// after it fails with "Cancelled" (code 1). The destructor stops and joins the worker.
//
// Thread-safety: ChooseServer and AddressRecords belong to one thread (the patch
// downloader's); the host and address tables have no lock. Enqueue and Stop may be
// called from any thread. The logger's sink is called on the worker thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/CancellationToken.h"
#include "base/MaybeType.h"
#include "base/Mutex.h"
#include "base/Thread.h"
#include "base/platform/AddressLookup.h"
#include "http/HttpClient.h"
#include "patching/progress/PatchLogger.h"

namespace Vell {

class PatchResolver {
 public:
  using AddressList = std::vector<std::string>;
  using Result = MaybeType<Failure, AddressList>;

  // How a list of servers is asked. Any value other than DnsOverHttps means Dns.
  enum class Protocol : uint32_t {
    Dns = 0,
    DnsOverHttps = 1,
  };

  // The entry point of resolution: the address texts of `hostname`, IPv4 before IPv6.
  // With no `servers` the system resolver answers; otherwise `servers` are name-server
  // addresses (Dns) or URL prefixes of JSON query endpoints (DnsOverHttps, through
  // `http`). `http` and `cancel` may be null. An empty list is a successful answer.
  using ResolveFunction =
      std::function<Result(HttpClient* http, const std::string& hostname,
                           const std::vector<std::string>& servers, Protocol protocol,
                           const CancellationToken* cancel)>;

  struct Options {
    // How long a host's resolved addresses stay fresh.
    uint32_t addressLifetimeSeconds = 60;
    // Name servers ("192.0.2.53", "[2001:db8::53]:5353" ...) for the first fallback.
    std::vector<std::string> fallbackNameservers;
    // DNS-over-HTTPS URL prefixes for the second fallback.
    std::vector<std::string> fallbackDohServers;
    // Settings of the worker's HTTP client for DNS over HTTPS.
    HttpClient::Options httpOptions;
  };

  // The downloader's report of the previous transfer made on a connection.
  struct TransferStats {
    std::string address;  // empty when the connection has not transferred yet
    bool succeeded = false;
    uint64_t bytes = 0;
    double seconds = 0.0;
  };

  // What is known of one address text, shared by every host that resolved to it.
  struct AddressRecord {
    std::string address;
    uint32_t samples = 0;                           // transfer reports recorded
    std::vector<double> throughput = {0, 0, 0, 0};  // last rates in bytes per second
    uint32_t uses = 0;                              // hand-outs not yet reported back
  };

  struct HostEntry {
    std::vector<AddressRecord*> addresses;  // in the order first resolved; only grows
    std::unordered_map<uint32_t, AddressRecord*> byConnection;
    int64_t expiresAt = 0;  // monotonic nanoseconds; 0 = resolve at the next request
  };

  // One queued host name and the promise its requester waits on.
  struct Request {
    std::string hostname;
    std::promise<Result> promise;
  };

  // The resolving thread and its queue.
  class Worker {
   public:
    // Makes the HTTP client when `resolver` has DNS-over-HTTPS servers, and starts the
    // thread.
    Worker(PatchResolver* resolver, const PatchLogger& logger, ResolveFunction resolve);
    // Stops and joins the thread.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Queues `hostname`; after a stop the future is ready at once with "Cancelled".
    std::future<Result> Enqueue(const std::string& hostname);
    // Cancels the resolution under way and returns once the thread has answered every
    // request; later calls return at once.
    void Stop();

    bool HasHttpClient() const { return http_ != nullptr; }

   private:
    friend class PatchResolver;

    void ServeRequests();
    Result ResolveWithFallbacks(const std::string& hostname);
    // Logs why an attempt gave nothing, at verbosity 1, with `context` in front.
    void LogAttemptFailure(const Result& attempt, const char* context,
                           const std::string& hostname) const;

    PatchResolver* resolver_;
    PatchLogger logger_;
    std::unique_ptr<PatchLogger> eventLogger_;
    std::unique_ptr<HttpClient> http_;
    ResolveFunction resolve_;
    std::unique_ptr<Thread> thread_;
    Mutex mutex_;
    ConditionVariable condition_;
    std::deque<Request> queue_ GUARDED_BY(mutex_);
    CancellationToken cancellation_;
    bool stopRequested_ GUARDED_BY(mutex_) = false;
    bool stopped_ GUARDED_BY(mutex_) = false;
  };

  PatchResolver(const Options& options, const PatchLogger& logger, ResolveFunction resolve);
  // Stops the worker, empties the tables, then joins and releases the worker.
  ~PatchResolver();
  PatchResolver(const PatchResolver&) = delete;
  PatchResolver& operator=(const PatchResolver&) = delete;

  // The address for connection `connectionKey` to `hostname`, after recording `last`,
  // the connection's previous transfer. Resolves the host first when its addresses are
  // missing or stale; a failed resolution is returned with code 11.
  MaybeType<Failure, std::string> ChooseServer(const std::string& hostname, uint32_t connectionKey,
                                               const TransferStats& last,
                                               const CancellationToken* cancel);

  void Stop() { worker_->Stop(); }
  Worker& GetWorker() { return *worker_; }
  const Options& GetOptions() const { return options_; }
  // Every address seen so far, by its text.
  const std::map<std::string, AddressRecord>& AddressRecords() const { return addresses_; }

  // Resolution strategies.
  static Result Resolve(HttpClient* http, const std::string& hostname,
                        const std::vector<std::string>& servers, Protocol protocol,
                        const CancellationToken* cancel);
  static Result ResolveSystem(const std::string& hostname, const CancellationToken* cancel);
  static Result ResolveWithNameservers(const std::string& hostname,
                                       const std::vector<std::string>& servers,
                                       const CancellationToken* cancel);
  // The addresses of one record type (1 A, 28 AAAA).
  static Result QueryNameservers(const std::string& hostname,
                                 const std::vector<std::string>& servers, uint16_t type,
                                 const CancellationToken* cancel);
  static Result ResolveDoh(HttpClient* http, const std::string& hostname,
                           const std::vector<std::string>& servers,
                           const CancellationToken* cancel);
  // Asks every server at once; the first answer with addresses wins.
  static Result DohQuery(HttpClient* http, const std::string& hostname,
                         const std::vector<std::string>& servers, const char* typeName,
                         uint16_t type, const CancellationToken* cancel);
  static Result ParseDohAnswer(const std::string& body, uint16_t type);
  // The texts of the stream entries of `family` (2 IPv4, 23 IPv6) in `records`.
  static Result AddressesToStrings(const std::vector<Net::AddressInfo>& records, int family);

  // The body of the worker thread; `worker` is the Worker.
  static void ThreadMain(void* worker);

 private:
  static bool IsCancelled(const CancellationToken* cancel);
  // The A answer followed by the AAAA answer; when both failed, A's failure with
  // context.
  static Result MergeFamilies(Result ipv4, Result ipv6);

  MaybeType<Failure, void> RefreshAddresses(HostEntry& entry, const std::string& hostname,
                                            const CancellationToken* cancel);

  const Options options_;
  std::unique_ptr<Worker> worker_;
  std::map<std::string, HostEntry> hosts_;
  std::map<std::string, AddressRecord> addresses_;
};

}  // namespace Vell
