// The "Resolver" worker: literals, the fallback chain with its log lines and events,
// and the stop. Scripted resolver functions stand in for the strategies, except in the
// last test, where the fallbacks ask a real dnsmasq and a DNS-over-HTTPS server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/FailureCodes.h"
#include "patching/download/PatchResolver.h"
#include "tests/support/DnsmasqServer.h"
#include "tests/support/RecordingPatchSink.h"
#include "tests/support/ScriptedHttpServer.h"

namespace Vell {
namespace {

using Protocol = PatchResolver::Protocol;
using Result = PatchResolver::Result;
using List = std::vector<std::string>;
using StructuredLogging::Field;
using Testing::LoggedRecord;
using Testing::RecordingSink;

// One call of the resolver function.
struct Call {
  // Records just whether a client was passed, so a call can be checked without keeping the
  // worker's pointer.
  bool http;
  std::string hostname;
  List servers;
  Protocol protocol;
};

// A resolver function that answers each kind of attempt (default, name servers, DNS
// over HTTPS) as the test says and records the calls.
class ScriptedResolve {
 public:
  // The three answers are set without the lock, so a test must set them before its first request.
  // Left alone, each is a success with no addresses, not a failure.
  Result defaultAnswer = List();
  Result nameserverAnswer = List();
  Result dohAnswer = List();

  // The returned function holds a pointer to this object, so the object has to outlive the
  // resolver it is given to. The tests declare it before the resolver, and locals are destroyed in
  // reverse order.
  PatchResolver::ResolveFunction Function() {
    return [this](HttpClient* http, const std::string& hostname, const List& servers,
                  Protocol protocol, const CancellationToken*) -> Result {
      // The resolver may call this from another thread than the one that reads Calls(), so both
      // take the same mutex.
      std::lock_guard<std::mutex> guard(mutex_);
      calls_.push_back({http != nullptr, hostname, servers, protocol});
      // An empty server list marks the default attempt. It is tested before the protocol because
      // the default attempt also carries Protocol::Dns and would otherwise get the name server
      // answer.
      if (servers.empty()) return defaultAnswer;
      return protocol == Protocol::DnsOverHttps ? dohAnswer : nameserverAnswer;
    };
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }

 private:
  // Mutable so that the const Calls() can lock it.
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// "Resolved hostname <host> in <seconds with three decimals> secs: <addresses>".
bool IsEndOfResolution(const std::string& message, const std::string& host,
                       const std::string& addresses) {
  const std::string head = "Resolved hostname " + host + " in ";
  const std::string tail = " secs: " + addresses;
  // The 5 is the length of the shortest duration with three decimals, such as "0.123". The size
  // test also keeps head and tail from overlapping, so the length computed for substr below cannot
  // wrap below zero.
  if (message.size() < head.size() + tail.size() + 5 || message.rfind(head, 0) != 0 ||
      message.compare(message.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  const std::string seconds = message.substr(head.size(), message.size() - head.size() - tail.size());
  const size_t dot = seconds.find('.');
  // A digit is needed before the point and exactly three characters after it. For "12.345" the
  // point is at 2 and 6 - 2 - 1 = 3, while ".123" is rejected because its point is at 0.
  if (dot == 0 || dot == std::string::npos || seconds.size() - dot - 1 != 3) return false;
  // Counting alone would let "1.2.3" through, since three characters follow its first point. The
  // search for a second point rejects it.
  return seconds.find_first_not_of("0123456789.") == std::string::npos &&
         seconds.find('.', dot + 1) == std::string::npos;
}

// Puts one request through the worker's queue and blocks for its result. A request not answered
// within 30 seconds is recorded as a failure of the calling test.
Result Ask(PatchResolver& resolver, const std::string& hostname) {
  std::future<Result> future = resolver.GetWorker().Enqueue(hostname);
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return future.get();
}

// The extra field lets a test see that a failure travels whole, with its own fields, into a log
// record or back to the requester, and not just as a code and a message.
Failure FailureWithField(int32_t code, const char* message) {
  Failure failure(code, message);
  failure.SetIntField("detail_int", 42);
  return failure;
}

PatchResolver::Options WithFallbacks(List nameservers, List dohServers) {
  PatchResolver::Options options;
  options.fallbackNameservers = std::move(nameservers);
  options.fallbackDohServers = std::move(dohServers);
  return options;
}

TEST(ResolverWorker, AddressLiteralsComeBackUnchangedAndUnlogged) {
  RecordingSink log;
  ScriptedResolve resolve;
  // A name server is configured, so an attempt of either kind would show up in the recorded calls.
  PatchResolver resolver(WithFallbacks({"192.0.2.53"}, {}), log.MakeLogger(2), resolve.Function());
  // The list covers both address families, with and without a port. The expected answer is the
  // literal itself, so port and brackets have to survive.
  for (const char* literal : {"127.0.0.1", "::1", "2001:db8::1", "192.0.2.1:8080", "[::1]:443"}) {
    Result result = Ask(resolver, literal);
    ASSERT_TRUE(result.Succeeded()) << literal;
    EXPECT_EQ(*result, List{literal});
  }
  // The scripted default answer is an empty list, so a literal that did reach the function could
  // not have come back as itself from there.
  EXPECT_TRUE(resolve.Calls().empty());
  EXPECT_TRUE(log.Records().empty());
}

TEST(ResolverWorker, DefaultResolutionLogsStartAndEndOnly) {
  RecordingSink log;
  ScriptedResolve resolve;
  resolve.defaultAnswer = List{"192.0.2.1", "2001:db8::1"};
  // Both kinds of fallback are configured, so the single call counted below shows that a default
  // attempt with addresses skips them both.
  PatchResolver resolver(WithFallbacks({"192.0.2.53"}, {"https://doh.example.test/q"}),
                         log.MakeLogger(2), resolve.Function());
  Result result = Ask(resolver, "cdn.example.test");
  ASSERT_TRUE(result.Succeeded());
  EXPECT_EQ(*result, (List{"192.0.2.1", "2001:db8::1"}));

  const std::vector<LoggedRecord> records = log.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, 0);
  EXPECT_EQ(records[0].message, "Resolving hostname cdn.example.test");
  EXPECT_EQ(records[0].fields.at("hostname").text, "cdn.example.test");
  // The duration differs from run to run, so this message is checked by its shape and not by
  // equality.
  EXPECT_TRUE(IsEndOfResolution(records[1].message, "cdn.example.test", "192.0.2.1, 2001:db8::1"))
      << records[1].message;
  EXPECT_EQ(records[1].fields.at("addresses").text, "192.0.2.1, 2001:db8::1");
  // The duration field is a number, while the message holds the same time as text with three
  // decimals.
  EXPECT_EQ(records[1].fields.at("duration").tag, Field::kDouble);

  const std::vector<Call> calls = resolve.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].servers.empty());
  EXPECT_EQ(calls[0].protocol, Protocol::Dns);
  EXPECT_TRUE(calls[0].http) << "the worker's client goes to every attempt";
}

TEST(ResolverWorker, NameServerFallbackAnswersAfterAFailedDefault) {
  RecordingSink log;
  ScriptedResolve resolve;
  resolve.defaultAnswer = FailureWithField(11001, "No such host is known");
  resolve.nameserverAnswer = List{"192.0.2.7"};
  // Each attempt has a different answer, so the address in the result tells which one supplied it.
  resolve.dohAnswer = List{"192.0.2.99"};
  PatchResolver resolver(WithFallbacks({"192.0.2.53", "[2001:db8::53]:5353"}, {"https://doh.example.test/q"}),
                         log.MakeLogger(1), resolve.Function());
  Result result = Ask(resolver, "cdn.example.test");
  ASSERT_TRUE(result.Succeeded());
  EXPECT_EQ(*result, List{"192.0.2.7"});

  const std::vector<LoggedRecord> records = log.Records();
  // The five records are the start, the failed default attempt, the start of the fallback, its
  // success event and the end.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].message, "Resolving hostname cdn.example.test");
  EXPECT_EQ(records[1].message,
            "Error performing default name resolution for cdn.example.test: No such host is known");
  // The record of a failed attempt has verbosity 1, so the logger made with 1 lets it through. Its
  // fields join the failure's code with the failure's own detail_int.
  EXPECT_EQ(records[1].fields.at("verbosity_int").AsInt(), 1);
  EXPECT_EQ(records[1].fields.at("failureCode_int").AsInt(), 11001);
  EXPECT_EQ(records[1].fields.at("detail_int").AsInt(), 42);
  EXPECT_EQ(records[2].message,
            "Resolving hostname cdn.example.test using fallback DNS servers: 192.0.2.53 "
            "[2001:db8::53]:5353");
  EXPECT_EQ(records[3].message, "Performed fallback name resolution for hostname cdn.example.test");
  EXPECT_EQ(records[3].fields.at("event").text, "resolver.dns_fallback");
  // The event has verbosity 2 and still arrives through a logger made with 1, so the events do not
  // depend on the verbosity that holds back the failure records.
  EXPECT_EQ(records[3].fields.at("verbosity_int").AsInt(), 2);
  EXPECT_EQ(records[3].level, 0);
  EXPECT_TRUE(IsEndOfResolution(records[4].message, "cdn.example.test", "192.0.2.7"));

  const std::vector<Call> calls = resolve.Calls();
  ASSERT_EQ(calls.size(), 2u) << "the DNS-over-HTTPS fallback is not tried";
  // The whole list goes to one call, in the configured order and with the port still attached,
  // instead of one call for each server.
  EXPECT_EQ(calls[1].servers, (List{"192.0.2.53", "[2001:db8::53]:5353"}));
  EXPECT_EQ(calls[1].protocol, Protocol::Dns);
}

TEST(ResolverWorker, DohFallbackAnswersWhenNameServersKnowNothing) {
  RecordingSink log;
  ScriptedResolve resolve;
  // The default answer stays an empty success here. The chain treats that like a failure and logs
  // it as "No addresses found" before it goes on to the name servers.
  resolve.nameserverAnswer = Failure(9003, "DNS name does not exist");
  resolve.dohAnswer = List{"2001:db8::7"};
  PatchResolver resolver(WithFallbacks({"192.0.2.53"}, {"https://a.test/q", "https://b.test/q"}),
                         log.MakeLogger(1), resolve.Function());
  Result result = Ask(resolver, "cdn.example.test");
  ASSERT_TRUE(result.Succeeded());
  EXPECT_EQ(*result, List{"2001:db8::7"});

  const List messages = log.Messages();
  ASSERT_EQ(messages.size(), 7u);
  // The seventh message, the end of the resolution, is left out of the comparison because it holds
  // a duration that varies.
  EXPECT_EQ(List(messages.begin(), messages.begin() + 6),
            (List{"Resolving hostname cdn.example.test",
                  "Error performing default name resolution for cdn.example.test: No addresses found",
                  "Resolving hostname cdn.example.test using fallback DNS servers: 192.0.2.53",
                  "Error performing fallback name resolution for cdn.example.test: DNS name does not exist",
                  "Resolving hostname cdn.example.test using fallback DNS-over-HTTPS servers: "
                  "https://a.test/q https://b.test/q",
                  "Performed fallback DNS-over-HTTPS name resolution for hostname cdn.example.test"}));
  EXPECT_EQ(log.Records()[5].fields.at("event").text, "resolver.doh_fallback");
  const std::vector<Call> calls = resolve.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].protocol, Protocol::DnsOverHttps);
  // As with name servers, one call receives the full list of URLs.
  EXPECT_EQ(calls[2].servers, (List{"https://a.test/q", "https://b.test/q"}));
  EXPECT_TRUE(calls[2].http);
}

// Runs the whole chain for each case and compares what the requester gets with the result of the
// attempt that ended the chain, whether that is a failure or an empty success.
TEST(ResolverWorker, TheLastAttemptsOwnResultReachesTheRequester) {
  struct Case {
    const char* what;
    List nameservers;
    List dohServers;
    Result defaultAnswer;
    Result nameserverAnswer;
    Result dohAnswer;
    Result expected;
    // Expected number of calls of the resolver function. It is 3 when default, name servers and
    // DNS over HTTPS are all tried, and lower when a list is empty or a cancelled failure stops
    // the chain.
    size_t attempts;
  };
  // In the two cancelled cases the later attempts are scripted with addresses. A chain that went
  // on would therefore return a success, and the wrong result would show as well as the wrong
  // count.
  const Case cases[] = {
      {"no fallbacks: the default failure unchanged", {}, {},
       FailureWithField(11001, "No such host is known"), List(), List(),
       FailureWithField(11001, "No such host is known"), 1},
      {"every attempt empty", {"192.0.2.53"}, {"https://a.test/q"}, List(), List(), List(), List(), 3},
      {"the DNS-over-HTTPS failure", {"192.0.2.53"}, {"https://a.test/q"}, List(),
       Failure(9003, "no name"), Failure("Error resolving addresses: no answer"),
       Failure("Error resolving addresses: no answer"), 3},
      {"a cancelled default ends the chain", {"192.0.2.53"}, {"https://a.test/q"},
       Failure(1, "Cancelled"), List{"192.0.2.1"}, List{"192.0.2.2"}, Failure(1, "Cancelled"), 1},
      {"a cancelled fallback ends the chain", {"192.0.2.53"}, {"https://a.test/q"}, List(),
       Failure(1, "Cancelled"), List{"192.0.2.2"}, Failure(1, "Cancelled"), 2},
  };
  for (const Case& c : cases) {
    RecordingSink log;
    ScriptedResolve resolve;
    resolve.defaultAnswer = c.defaultAnswer;
    resolve.nameserverAnswer = c.nameserverAnswer;
    resolve.dohAnswer = c.dohAnswer;
    PatchResolver resolver(WithFallbacks(c.nameservers, c.dohServers), log.MakeLogger(0),
                           resolve.Function());
    Result result = Ask(resolver, "cdn.example.test");
    EXPECT_EQ(resolve.Calls().size(), c.attempts) << c.what;
    // This has to end the test on a mismatch: the branches below read either the failure or the
    // value from both results, and both must hold the same kind.
    ASSERT_EQ(result.Failed(), c.expected.Failed()) << c.what;
    if (result.Failed()) {
      EXPECT_STREQ(result.GetFailure().GetMessage(), c.expected.GetFailure().GetMessage()) << c.what;
      // Comparing the fields shows that the default failure arrives with its detail_int of 42 and
      // is not rebuilt from its message.
      EXPECT_EQ(result.GetFailure().GetFields(), c.expected.GetFailure().GetFields()) << c.what;
    } else {
      EXPECT_EQ(*result, *c.expected) << c.what;
    }
    // Verbosity 0: no record of a failed attempt.
    for (const std::string& message : log.Messages()) {
      EXPECT_EQ(message.find("Error performing"), std::string::npos) << c.what << ": " << message;
    }
  }
}

TEST(ResolverWorker, EmptyResultIsLoggedWithNothingAfterTheColon) {
  RecordingSink log;
  ScriptedResolve resolve;
  // With default options there is no fallback to try: the two messages counted below are the start
  // and the end.
  PatchResolver resolver(PatchResolver::Options(), log.MakeLogger(0), resolve.Function());
  Result result = Ask(resolver, "cdn.example.test");
  ASSERT_TRUE(result.Succeeded());
  EXPECT_TRUE(result->empty());
  const List messages = log.Messages();
  ASSERT_EQ(messages.size(), 2u);
  // With no addresses the expected tail is " secs: ", including the space after the colon.
  EXPECT_TRUE(IsEndOfResolution(messages[1], "cdn.example.test", "")) << messages[1];
}

TEST(ResolverWorker, MakesAnHttpClientOnlyForDohServers) {
  ScriptedResolve resolve;
  // The client is checked without any request, so it depends on the configured servers and not on
  // an attempt having been made.
  PatchResolver without(WithFallbacks({"192.0.2.53"}, {}), PatchLogger(), resolve.Function());
  EXPECT_FALSE(without.GetWorker().HasHttpClient());
  PatchResolver with(WithFallbacks({}, {"https://a.test/q"}), PatchLogger(), resolve.Function());
  EXPECT_TRUE(with.GetWorker().HasHttpClient());
}

TEST(ResolverWorker, StopCancelsTheResolutionUnderWayAndEveryRequestAfterIt) {
  // Tells the test that the worker is inside the resolver function, so that Stop meets a
  // resolution under way and not an idle worker.
  std::atomic<bool> entered{false};
  std::atomic<int> calls{0};
  // Resolves like a slow system resolver: until the token is set.
  auto slow = [&](HttpClient*, const std::string&, const List&, Protocol,
                  const CancellationToken* cancel) -> Result {
    // Counted before the flag is set, so the count is at least 1 by the time the test sees the
    // flag.
    ++calls;
    entered = true;
    while (!cancel->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return MakeCancelledFailure();
  };
  RecordingSink log;
  PatchResolver resolver(WithFallbacks({"192.0.2.53"}, {}), log.MakeLogger(1), slow);
  std::future<Result> running = resolver.GetWorker().Enqueue("first.example.test");
  // The function holds the first request until cancellation, so this one is still waiting in the
  // queue when Stop is called.
  std::future<Result> queued = resolver.GetWorker().Enqueue("second.example.test");
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The resolution under way ends only when its token is set: Stop returning shows it did.
  resolver.Stop();
  // A request made after the stop still gets a future, and that future is ready at once. Without
  // that, a late caller would wait forever.
  std::future<Result> late = resolver.GetWorker().Enqueue("third.example.test");
  EXPECT_EQ(late.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  for (std::future<Result>* future : {&running, &queued, &late}) {
    // A wait of zero seconds only asks for the state: once Stop has returned, none of the three
    // futures may still be open.
    ASSERT_EQ(future->wait_for(std::chrono::seconds(0)), std::future_status::ready);
    Result result = future->get();
    ASSERT_TRUE(result.Failed());
    EXPECT_STREQ(result.GetFailure().GetMessage(), "Cancelled");
    EXPECT_EQ(result.GetFailure().GetCode(), 1);
  }
  // The count of 1 also covers the queued and the late request, which were failed without reaching
  // the resolver function.
  EXPECT_EQ(calls, 1) << "a cancelled default attempt is not followed by a fallback";
  resolver.Stop();  // a second stop returns at once
}

TEST(ResolverWorker, FallbacksReachRealServers) {
  // The name server is given an address for files.example.test. The other name asked below has no
  // entry here, so its question moves on to the DNS-over-HTTPS server.
  auto dns = Testing::DnsmasqServer::Start("192.0.2.10 files.example.test\n");
  ASSERT_TRUE(dns.Succeeded()) << dns.GetFailure().GetMessage();
  Testing::ScriptedHttpServer doh([](const Testing::ScriptedHttpServer::Request& request) {
    Testing::ScriptedHttpServer::Reply reply;
    // "type=A" is also the beginning of "type=AAAA", so the second search is needed to tell the
    // questions apart. The AAAA question gets an empty answer list, and the result holds just the
    // IPv4 address.
    const bool a = request.target.find("name=doh.example.test&type=A") != std::string::npos &&
                   request.target.find("type=AAAA") == std::string::npos;
    reply.bytes = Testing::ScriptedHttpServer::Response(
        200, {}, a ? R"({"Answer":[{"type":1,"data":"192.0.2.20"}]})" : R"({"Answer":[]})");
    return reply;
  });
  // The system resolver is kept out: it would send questions past this machine.
  auto resolve = [](HttpClient* http, const std::string& hostname, const List& servers,
                    Protocol protocol, const CancellationToken* cancel) -> Result {
    // An empty server list is the default attempt. Failing it here forces each question into the
    // fallbacks, which run the real Resolve below.
    if (servers.empty()) return Failure(11001, "No such host is known");
    return PatchResolver::Resolve(http, hostname, servers, protocol, cancel);
  };
  RecordingSink log;
  PatchResolver resolver(WithFallbacks({(*dns)->IPv4Address()}, {doh.Url("/dns-query")}),
                         log.MakeLogger(0), resolve);

  Result viaDns = Ask(resolver, "files.example.test");
  ASSERT_TRUE(viaDns.Succeeded()) << viaDns.GetFailure().GetMessage();
  EXPECT_EQ(*viaDns, List{"192.0.2.10"});
  Result viaDoh = Ask(resolver, "doh.example.test");
  ASSERT_TRUE(viaDoh.Succeeded()) << viaDoh.GetFailure().GetMessage();
  EXPECT_EQ(*viaDoh, List{"192.0.2.20"});

  List events;
  for (const LoggedRecord& record : log.Records()) {
    // Records without an "event" field are the plain start and end messages. What remains is one
    // event per question, in the order asked: name server first, DNS over HTTPS second.
    if (record.fields.count("event")) events.push_back(record.fields.at("event").text);
  }
  EXPECT_EQ(events, (List{"resolver.dns_fallback", "resolver.doh_fallback"}));
}

}  // namespace
}  // namespace Vell
