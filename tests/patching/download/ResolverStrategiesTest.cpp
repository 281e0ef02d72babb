// The resolution strategies: the system resolver (only names the machine answers itself,
// so no DNS traffic leaves it), chosen name servers (a real dnsmasq and a silent
// scripted server on loopback) and DNS over HTTPS (nginx over TLS and scripted servers).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "patching/download/PatchResolver.h"
#include "tests/http/HttpTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DnsmasqServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ScriptedDnsServer.h"

namespace Vell {
namespace {

using Testing::ScriptedHttpServer;
using Protocol = PatchResolver::Protocol;
using List = std::vector<std::string>;

// The names dnsmasq answers for, in hosts file form. The families are interleaved on purpose of
// the order check: the IPv4 addresses must come first in the result although an IPv6 line stands
// between them. The addresses are from the ranges reserved for documentation.
constexpr char kHosts[] =
    "192.0.2.10 files.example.test\n"
    "2001:db8::10 files.example.test\n"
    "192.0.2.11 files.example.test\n"
    "2001:db8::20 v6only.example.test\n";

// The first entry is an alias (type 5) whose data is a host name, so it has to be skipped by its
// type. The address entries carry the alias target's name, not the name that was asked for, and
// still count.
constexpr char kAnswerA[] =
    R"({"Status":0,"Answer":[{"name":"files.example.test","type":5,"data":"cdn.example.test."},)"
    R"({"name":"cdn.example.test","type":1,"TTL":60,"data":"192.0.2.10"},)"
    R"({"name":"cdn.example.test","type":1,"TTL":60,"data":"192.0.2.11"}]})";
constexpr char kAnswerAAAA[] =
    R"({"Status":0,"Answer":[{"name":"files.example.test","type":28,"data":"2001:db8::10"}]})";

// Sets `token` on a thread of its own once `ready` has returned; the destructor joins
// the thread.
class CancelLater {
 public:
  // The token is kept by reference and must outlive this object. The tests declare it first, so
  // that the destructor joins the thread before the token goes away.
  CancelLater(CancellationToken& token, std::function<void()> ready)
      : thread_([&token, ready = std::move(ready)] {
          ready();
          token.Cancel();
        }) {}
  // Blocks until the ready function has returned, so that function needs a time limit of its own;
  // the tests give it 30 or 60 seconds.
  ~CancelLater() { thread_.join(); }

 private:
  std::thread thread_;
};

// How long a question to name servers may take before it is given up.
constexpr double kQueryLimitSeconds = 5.0;

// Uses the steady clock, so a change of the system time during a test can't falsify the measured
// wait.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(ResolverStrategies, ParsesJsonAnswersOfOneRecordType) {
  struct Case {
    const char* body;
    uint16_t type;
    List addresses;
  };
  // The type is the record type asked for: 1 for IPv4, 28 for IPv6. An answer holding just other
  // types is a success with an empty list, as the second row shows. An unusable address text drops
  // that entry alone, and the entries after it are still read.
  const Case cases[] = {
      {kAnswerA, 1, {"192.0.2.10", "192.0.2.11"}},
      {kAnswerA, 28, {}},
      {kAnswerAAAA, 28, {"2001:db8::10"}},
      {R"({"Answer":[]})", 1, {}},
      // Entries of other types need no data member.
      {R"({"Answer":[{"type":5},{"type":1,"data":"192.0.2.1"}]})", 1, {"192.0.2.1"}},
      // Remote texts that are no plain address of the record's family are dropped.
      {R"({"Answer":[{"type":1,"data":"<script>"},{"type":1,"data":"192.0.2.1:80"},)"
       R"({"type":1,"data":"2001:db8::1"},{"type":1,"data":" 192.0.2.2"},)"
       R"({"type":1,"data":"192.0.2.3"}]})",
       1,
       {"192.0.2.3"}},
      {R"({"Answer":[{"type":28,"data":"192.0.2.1"},{"type":28,"data":"fe80::1%eth0"},)"
       R"({"type":28,"data":"::1"}]})",
       28,
       {"::1"}},
  };
  for (const Case& c : cases) {
    PatchResolver::Result result = PatchResolver::ParseDohAnswer(c.body, c.type);
    ASSERT_TRUE(result.Succeeded()) << c.body << ": " << result.GetFailure().GetMessage();
    EXPECT_EQ(*result, c.addresses) << c.body;
  }
}

TEST(ResolverStrategies, RefusesJsonAnswersThatDoNotHoldTogether) {
  struct Case {
    std::string body;
    const char* message;
  };
  const Case cases[] = {
      {"", "Error parsing response: The document is empty."},
      {R"({"Answer":[]} x)", "Error parsing response: The document root must not be followed by other values."},
      {R"({"Answer":[1 2]})", "Error parsing response: Missing a comma or ']' after an array element."},
      {R"([{"Answer":[]}])", "Error parsing response: No Answer member"},
      {R"({"answer":[]})", "Error parsing response: No Answer member"},
      {R"({"Answer":{}})", "Error parsing response: Answer is not an array"},
      {R"({"Answer":[1]})", "Error parsing response: Answer entry is not an object"},
      {R"({"Answer":[{"data":"192.0.2.1"}]})", "Error parsing response: Answer entry has no type member"},
      {R"({"Answer":[{"type":1.0,"data":"192.0.2.1"}]})", "Error parsing response: Answer entry type is not a number"},
      {R"({"Answer":[{"type":"1","data":"192.0.2.1"}]})", "Error parsing response: Answer entry type is not a number"},
      {R"({"Answer":[{"type":4294967297,"data":"192.0.2.1"}]})", "Error parsing response: Answer entry type is not a number"},
      {R"({"Answer":[{"type":1,"data":"192.0.2.1"},{"type":1}]})", "Error parsing response: Answer entry has no data member"},
      {R"({"Answer":[{"type":1,"data":3221225985}]})", "Error parsing response: Answer entry data is not a string"},
      // Deep nesting is parsed without recursion.
      {std::string(200000, '[') + std::string(200000, ']'), "Error parsing response: No Answer member"},
  };
  for (const Case& c : cases) {
    PatchResolver::Result result = PatchResolver::ParseDohAnswer(c.body, 1);
    // Prints just the first 60 characters, since the nested body is 400000 characters long.
    ASSERT_TRUE(result.Failed()) << c.body.substr(0, 60);
    EXPECT_STREQ(result.GetFailure().GetMessage(), c.message);
    EXPECT_EQ(result.GetFailure().GetCode(), 0);
  }
}

TEST(ResolverStrategies, WithoutServersTheSystemAnswersWhateverTheProtocol) {
  struct Case {
    const char* host;
    Protocol protocol;
    List addresses;
  };
  // Whether the hosts file also gives localhost ::1 depends on the machine.
  const List loopback = {"127.0.0.1", "::1"};
  // The server list is empty, so the protocol has no say, and the missing HTTP client does no harm
  // even with DNS over HTTPS. The address texts show that the same path also takes a host that is
  // already an address.
  for (const Case& c : {Case{"localhost", Protocol::DnsOverHttps, loopback},
                        Case{"localhost", static_cast<Protocol>(7), loopback},
                        Case{"127.0.0.1", Protocol::Dns, {"127.0.0.1"}},
                        Case{"::1", Protocol::Dns, {"::1"}}}) {
    PatchResolver::Result result = PatchResolver::Resolve(nullptr, c.host, {}, c.protocol, nullptr);
    ASSERT_TRUE(result.Succeeded()) << c.host << ": " << result.GetFailure().GetMessage();
    List unique = *result;
    // Removes neighbouring repeats, as a hosts file may list the same address more than once. What
    // remains must be the full expected list or its first address alone.
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    EXPECT_TRUE(unique == c.addresses || unique == List{c.addresses.front()})
        << c.host << ": " << testing::PrintToString(*result);
  }
}

TEST(ResolverStrategies, SystemEntriesBecomeTextsOfOneFamilyForStreams) {
  auto entry = [](const char* text, int family, int32_t socketType, int32_t protocol) {
    Net::AddressInfo info;
    // An EXPECT is used because an ASSERT returns without a value, which a function that returns
    // an entry can't do.
    EXPECT_TRUE(Net::StringToAddress(text, family, info.address));
    info.socketType = socketType;
    info.protocol = protocol;
    return info;
  };
  const std::vector<Net::AddressInfo> records = {
      entry("192.0.2.1:443", Net::kAddressFamilyIPv4, 1, 6),
      entry("192.0.2.2", Net::kAddressFamilyIPv4, 2, 17),  // datagram only
      entry("2001:db8::1", Net::kAddressFamilyIPv6, 0, 0),
      entry("192.0.2.3", Net::kAddressFamilyIPv4, 0, 0),
      entry("192.0.2.4", Net::kAddressFamilyIPv4, 3, 0),   // raw
  };
  PatchResolver::Result ipv4 = PatchResolver::AddressesToStrings(records, Net::kAddressFamilyIPv4);
  ASSERT_TRUE(ipv4.Succeeded());
  EXPECT_EQ(*ipv4, (List{"192.0.2.1", "192.0.2.3"}));
  PatchResolver::Result ipv6 = PatchResolver::AddressesToStrings(records, Net::kAddressFamilyIPv6);
  ASSERT_TRUE(ipv6.Succeeded());
  EXPECT_EQ(*ipv6, (List{"2001:db8::1"}));
}

// Shares one dnsmasq process among the tests of this suite. It is started before the first of them
// and stopped after the last, and the tests only send it queries, so they don't depend on each
// other's order.
class NameserverStrategy : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = Testing::DnsmasqServer::Start(kHosts);
    ASSERT_TRUE(started.Succeeded()) << started.GetFailure().GetMessage();
    // Ownership passes to the static pointer, and TearDownTestSuite deletes the server. If the
    // start failed, the assertion above has already returned and the pointer is still null.
    server_ = started.TakeValue().release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A failed start does not keep the tests from being run, so this check stops them before they
  // use a null server.
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  static Testing::DnsmasqServer* server_;
};

Testing::DnsmasqServer* NameserverStrategy::server_ = nullptr;

TEST_F(NameserverStrategy, AsksForBothFamiliesIPv4First) {
  struct Case {
    const char* host;
    List addresses;
  };
  const Case cases[] = {
      {"files.example.test", {"192.0.2.10", "192.0.2.11", "2001:db8::10"}},
      {"v6only.example.test", {"2001:db8::20"}},
      // No such name is no failure here: both queries give empty lists.
      {"missing.example.test", {}},
  };
  List servers = {server_->IPv4Address()};
  // The IPv6 address is empty when the server has none to offer, and the test then runs over IPv4
  // alone.
  if (!server_->IPv6Address().empty()) servers.push_back(server_->IPv6Address());
  // The servers are asked one at a time, so that an answer over IPv4 can't stand in for a missing
  // one over IPv6.
  for (const std::string& server : servers) {
    for (const Case& c : cases) {
      PatchResolver::Result result =
          PatchResolver::Resolve(nullptr, c.host, {server}, Protocol::Dns, nullptr);
      ASSERT_TRUE(result.Succeeded()) << c.host << ": " << result.GetFailure().GetMessage();
      // dnsmasq may order the records of one family either way; the families may not mix.
      List sorted = *result;
      const auto ipv6 = std::find_if(sorted.begin(), sorted.end(),
                                     [](const std::string& text) { return text.find(':') != std::string::npos; });
      std::sort(sorted.begin(), ipv6);
      std::sort(ipv6, sorted.end());
      EXPECT_EQ(sorted, c.addresses) << c.host << " via " << server;
    }
  }
}

// One bad entry fails the call although the server before it is usable. A host name is not looked
// up here: a name server has to be given as an address.
TEST_F(NameserverStrategy, ServerTextThatIsNoAddressFailsBeforeAnyQuery) {
  PatchResolver::Result result = PatchResolver::ResolveWithNameservers(
      "files.example.test", {server_->IPv4Address(), "dns.example.test"}, nullptr);
  ASSERT_TRUE(result.Failed());
  const Failure& failure = result.GetFailure();
  EXPECT_STREQ(failure.GetMessage(),
               "Error resolving addresses: Error parsing nameserver address dns.example.test: "
               "Invalid argument");
  EXPECT_EQ(failure.GetCode(), 10022);
  // The offending text is also kept as a field of the failure, so a caller needn't take it out of
  // the message.
  EXPECT_EQ(failure.GetFields().at("address").text, "dns.example.test");
}

TEST(ResolverStrategies, SilentNameServerTimesOutOrIsCancelled) {
  // The script returns no replies, so queries arrive and are never answered. The first half of the
  // test ends such a wait by cancelling, the second by letting the time run out.
  Testing::ScriptedDnsServer silent([](const std::string&) { return std::vector<std::string>(); });
  {
    CancellationToken token;
    // Cancelled once the question is out, so that the wait for its answer is what ends.
    CancelLater cancel(token, [&] { EXPECT_TRUE(silent.WaitForQueries(1, std::chrono::seconds(60))); });
    const auto start = std::chrono::steady_clock::now();
    PatchResolver::Result result = PatchResolver::ResolveWithNameservers(
        "files.example.test", {silent.Address()}, &token);
    ASSERT_TRUE(result.Failed());
    EXPECT_STREQ(result.GetFailure().GetMessage(), "Cancelled");
    EXPECT_EQ(result.GetFailure().GetCode(), 1);
    // Before the query's own time limit, counted from after `start`: a cancel seen only
    // at that limit could end the wait no sooner.
    EXPECT_LT(SecondsSince(start), kQueryLimitSeconds);
  }
  // Without a token, nothing but the time limit can end this wait, so the test takes at least five
  // seconds. It asks for a single record type, which keeps it to one such wait.
  const auto start = std::chrono::steady_clock::now();
  PatchResolver::Result result =
      PatchResolver::QueryNameservers("files.example.test", {silent.Address()}, 1, nullptr);
  ASSERT_TRUE(result.Failed());
  EXPECT_STREQ(result.GetFailure().GetMessage(), "DNS resolution timed out");
  EXPECT_EQ(result.GetFailure().GetCode(), 0);
  EXPECT_GE(SecondsSince(start), kQueryLimitSeconds);
}

TEST(ResolverStrategies, DohNeedsAnHttpClient) {
  // The server would give a valid answer, so the missing client is the one reason left for the
  // failure. The empty request list below shows that nothing was sent.
  ScriptedHttpServer server(Testing::Answer(ScriptedHttpServer::Response(200, {}, kAnswerA)));
  PatchResolver::Result result = PatchResolver::Resolve(nullptr, "files.example.test",
                                                        {server.Url("/dns-query")},
                                                        Protocol::DnsOverHttps, nullptr);
  ASSERT_TRUE(result.Failed());
  EXPECT_STREQ(result.GetFailure().GetMessage(), "Argument http can't be null");
  EXPECT_EQ(result.GetFailure().GetCode(), 13);
  EXPECT_TRUE(server.Requests().empty());
}

// Answers A and AAAA questions by the "type" argument of the request target.
ScriptedHttpServer::Script ValidAnswers() {
  return [](const ScriptedHttpServer::Request& request) {
    ScriptedHttpServer::Reply reply;
    // Looks for the longer type, because "&type=A" is also the beginning of "&type=AAAA" and would
    // match both questions.
    const bool aaaa = request.target.find("&type=AAAA") != std::string::npos;
    reply.bytes = ScriptedHttpServer::Response(200, {"Content-Type: application/dns-json"},
                                               aaaa ? kAnswerAAAA : kAnswerA);
    return reply;
  };
}

ScriptedHttpServer::Script Silent() {
  return [](const ScriptedHttpServer::Request&) {
    ScriptedHttpServer::Reply reply;
    // Keeps the request open with no answer, so that a client's wait ends by its own decision.
    reply.hold = true;
    return reply;
  };
}

TEST(ResolverStrategies, DohTakesTheFirstUsableAnswerAndCancelsTheRest) {
  // The failing server stands first in the list and can answer at once. Its error must not end the
  // lookup while another server may still give a usable answer.
  ScriptedHttpServer failing(Testing::Answer(
      ScriptedHttpServer::Response(500, {"Content-Type: text/html"}, "<html>Internal error</html>")));
  ScriptedHttpServer valid(ValidAnswers());
  ScriptedHttpServer silent(Silent());
  HttpClient http{HttpClient::Options()};

  // Had it waited for the silent server, which never answers, it would not have returned.
  PatchResolver::Result result = PatchResolver::ResolveDoh(
      &http, "files.example.test",
      {failing.Url("/dns-query"), valid.Url("/resolve"), silent.Url("/dns-query")}, nullptr);
  ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
  EXPECT_EQ(*result, (List{"192.0.2.10", "192.0.2.11", "2001:db8::10"}));
  // The silent server got both questions and answered neither: they were cancelled.
  EXPECT_TRUE(silent.WaitForRequests(2, std::chrono::seconds(60)));

  const std::vector<ScriptedHttpServer::Request> asked = valid.Requests();
  // Stops here on a wrong count, as the lines below index both requests. One is for A and one for
  // AAAA, in that order, which is also the order of the families in the result.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].target, "/resolve?name=files.example.test&type=A");
  EXPECT_EQ(asked[1].target, "/resolve?name=files.example.test&type=AAAA");
  // The line breaks on both sides make this match one whole header line, not a part of a longer
  // one.
  EXPECT_NE(asked[0].head.find("\r\naccept: application/dns-json\r\n"), std::string::npos)
      << asked[0].head;
}

TEST(ResolverStrategies, DohWithoutUsableAnswerIsAnEmptyList) {
  // Four ways to get nothing: an error status, JSON without an Answer, a body that is too large,
  // and a port where nobody listens. None of them is a failure of the lookup; together they give
  // an empty list.
  ScriptedHttpServer failing(Testing::Answer(ScriptedHttpServer::Response(404, {}, "not found")));
  ScriptedHttpServer noAnswer(Testing::Answer(ScriptedHttpServer::Response(200, {}, "{}")));
  // A valid answer too large to be one is refused as it arrives.
  std::string oversized = std::string(R"({"Answer":[{"type":1,"data":"192.0.2.1"}],"pad":")") +
                          std::string(2 << 20, 'x') + "\"}";
  ScriptedHttpServer huge(Testing::Answer(ScriptedHttpServer::Response(200, {}, oversized)));
  Testing::ChildProcess ports;
  const std::string closed = "http://127.0.0.1:" + std::to_string(ports.PickFreePort()) + "/q";
  HttpClient http{HttpClient::Options()};

  PatchResolver::Result result = PatchResolver::ResolveDoh(
      &http, "files.example.test",
      {failing.Url("/q"), noAnswer.Url("/q"), huge.Url("/q"), closed}, nullptr);
  ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
  EXPECT_TRUE(result->empty());
  // An unusable answer to the A question does not stop the AAAA question, so the server sees two
  // requests.
  EXPECT_EQ(huge.Requests().size(), 2u);

  // With no servers there is nothing to wait for, and the query returns an empty list at once
  // instead of failing.
  PatchResolver::Result none = PatchResolver::DohQuery(&http, "files.example.test", {}, "A", 1, nullptr);
  ASSERT_TRUE(none.Succeeded());
  EXPECT_TRUE(none->empty());
}

TEST(ResolverStrategies, DohWaitingOnSilentServersCanBeCancelled) {
  ScriptedHttpServer silent(Silent());
  HttpClient http{HttpClient::Options()};
  CancellationToken token;
  // Cancelled only once the question is out, so that the wait for its answer, which never
  // comes, is what ends.
  CancelLater cancel(token,
                     [&] { EXPECT_TRUE(silent.WaitForRequests(1, std::chrono::seconds(30))); });
  PatchResolver::Result result =
      PatchResolver::ResolveDoh(&http, "files.example.test", {silent.Url("/dns-query")}, &token);
  ASSERT_TRUE(result.Failed());
  EXPECT_STREQ(result.GetFailure().GetMessage(), "Cancelled");
  EXPECT_EQ(result.GetFailure().GetCode(), 1);
  // The cancel arrives while the A question is waiting, and the AAAA question is then never sent.
  // Unlike servers without a usable answer, a cancel is reported as a failure and not as an empty
  // list.
  EXPECT_EQ(silent.Requests().size(), 1u);
}

TEST(ResolverStrategies, DohOverTlsFromAnswerFiles) {
  Testing::NginxServer::Options options;
  // nginx picks the answer file by the query's own arguments: type=AAAA leads to the .aaaa.json
  // file of that name, other types to the .a.json file. The break inside the if ends the
  // rewriting, so the second rule does not change the path again.
  options.serverDirectives =
      "    location = /dns-query {\n"
      "      default_type application/dns-json;\n"
      "      if ($arg_type = \"AAAA\") { rewrite ^ /answers/$arg_name.aaaa.json break; }\n"
      "      rewrite ^ /answers/$arg_name.a.json break;\n"
      "    }\n";
  auto server = Testing::NginxServer::Start(options);
  ASSERT_TRUE(server.Succeeded()) << server.GetFailure().GetMessage();
  (*server)->WriteFile("answers/files.example.test.a.json", kAnswerA);
  (*server)->WriteFile("answers/files.example.test.aaaa.json", kAnswerAAAA);
  (*server)->WriteFile("answers/v6only.example.test.a.json", R"({"Status":0})");
  (*server)->WriteFile("answers/v6only.example.test.aaaa.json",
                       R"({"Answer":[{"type":28,"data":"2001:db8::20"}]})");
  HttpClient::Options httpOptions;
  // Gives the client the authority that the test server's certificate is checked against.
  httpOptions.caFile = (*server)->CaFile();
  HttpClient http(httpOptions);

  struct Case {
    const char* host;
    List addresses;
  };
  // The A file of v6only.example.test has no Answer member, which must not spoil the address from
  // its AAAA file. No files exist for missing.example.test, so both questions fail at the server
  // and the result is an empty list.
  for (const Case& c : {Case{"files.example.test", {"192.0.2.10", "192.0.2.11", "2001:db8::10"}},
                        Case{"v6only.example.test", {"2001:db8::20"}},
                        Case{"missing.example.test", {}}}) {
    PatchResolver::Result result = PatchResolver::Resolve(
        &http, c.host, {(*server)->HttpsUrl("/dns-query")}, Protocol::DnsOverHttps, nullptr);
    ASSERT_TRUE(result.Succeeded()) << c.host << ": " << result.GetFailure().GetMessage();
    EXPECT_EQ(*result, c.addresses) << c.host;
  }
}

}  // namespace
}  // namespace Vell
