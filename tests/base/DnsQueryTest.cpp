/*
 * Runs the DNS query class against real and scripted servers and checks the status and addresses
 * it ends with. Most tests go through one helper, which parses the server texts, starts a query,
 * waits for it and flattens the result into plain values to compare. Lookups that should simply
 * work use a dnsmasq server loaded with a small hosts table, while bad, late or absent replies
 * come from a scripted server whose callback turns a query's bytes into the datagrams to send
 * back. Tests of waiting, cancelling and refused starts hold the query object themselves, because
 * the order of their calls is what they check.
 */
#include "base/platform/DnsQuery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>

#include "tests/support/ChildProcess.h"
#include "tests/support/DnsmasqServer.h"
#include "tests/support/ScriptedDnsServer.h"

namespace Vell {
namespace {

using Testing::ScriptedDnsServer;

// The gaps matter as much as the entries: v6only has no IPv4 address, so asking for one gives
// NoRecords, while a name absent from the table gives NameError.
constexpr char kHosts[] =
    "192.0.2.10 files.example.test\n"
    "192.0.2.11 files.example.test\n"
    "2001:db8::10 files.example.test\n"
    "2001:db8::20 v6only.example.test\n";

// Tries the text as IPv4 first and then as IPv6. Text that is neither marks the test failed but
// still returns an address, since a fatal assertion cannot be used in a function that returns a
// value.
Net::IpAddress Server(const std::string& text) {
  Net::IpAddress address;
  if (!Net::StringToAddress(text, Net::kAddressFamilyIPv4, address)) {
    EXPECT_TRUE(Net::StringToAddress(text, Net::kAddressFamilyIPv6, address)) << text;
  }
  return address;
}

struct Outcome {
  uint32_t status = 0xFFFFFFFF;
  std::vector<std::string> addresses;
};

// Runs one query from start to end. A start that is refused gives its code as the status with no
// addresses, so callers compare both kinds of failure in the same way.
Outcome Ask(const std::string& name, uint16_t type, const std::vector<std::string>& servers) {
  std::vector<Net::IpAddress> parsed;
  for (const std::string& text : servers) parsed.push_back(Server(text));
  std::unique_ptr<Net::DnsQuery> query;
  Outcome outcome;
  const uint32_t started = Net::DnsQuery::Start(name, type, parsed, query);
  // Return before touching the query: a refused start may leave the pointer null.
  if (started != 0) {
    outcome.status = started;
    return outcome;
  }
  EXPECT_TRUE(query->Wait(10000)) << name;
  outcome.status = query->Status();
  for (const Net::IpAddress& address : query->Addresses()) {
    std::string text;
    EXPECT_TRUE(Net::AddressToString(address, text));
    outcome.addresses.push_back(text);
  }
  return outcome;
}

// Takes a copy to sort, so a test does not depend on the order in which a server lists its
// records.
std::vector<std::string> Sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

TEST(DnsQuery, AsksChosenServersOverIPv4AndIPv6) {
  auto server = Testing::DnsmasqServer::Start(kHosts);
  ASSERT_TRUE(server.Succeeded()) << server.GetFailure().GetMessage();
  std::vector<std::string> addresses = {(*server)->IPv4Address()};
  if (!(*server)->IPv6Address().empty()) addresses.push_back((*server)->IPv6Address());

  struct Case {
    const char* name;
    uint16_t type;
    uint32_t status;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"files.example.test", Net::kDnsTypeA, Net::DnsStatus::Success, {"192.0.2.10", "192.0.2.11"}},
      {"files.example.test", Net::kDnsTypeAAAA, Net::DnsStatus::Success, {"2001:db8::10"}},
      {"v6only.example.test", Net::kDnsTypeA, Net::DnsStatus::NoRecords, {}},
      {"missing.example.test", Net::kDnsTypeA, Net::DnsStatus::NameError, {}},
  };
  // Each address is asked alone, so a failure over one protocol cannot be hidden by an answer over
  // the other.
  for (const std::string& address : addresses) {
    for (const Case& c : cases) {
      Outcome outcome = Ask(c.name, c.type, {address});
      EXPECT_EQ(outcome.status, c.status) << c.name << " via " << address;
      EXPECT_EQ(Sorted(outcome.addresses), c.addresses) << c.name << " via " << address;
    }
  }
}

TEST(DnsQuery, MovesOnToTheNextServerWhenOneRefuses) {
  auto server = Testing::DnsmasqServer::Start(kHosts);
  ASSERT_TRUE(server.Succeeded()) << server.GetFailure().GetMessage();
  Testing::ChildProcess ports;
  const uint16_t closed = ports.PickFreePort();
  ASSERT_NE(closed, 0);
  // The closed port comes first, so the two addresses can only arrive if the query goes on to the
  // second server.
  Outcome outcome = Ask("files.example.test", Net::kDnsTypeA,
                        {"127.0.0.1:" + std::to_string(closed), (*server)->IPv4Address()});
  EXPECT_EQ(outcome.status, Net::DnsStatus::Success);
  EXPECT_EQ(Sorted(outcome.addresses), (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
}

// The four bytes of an IPv4 address in network order: A(7) is 198.51.100.7.
std::string A(uint8_t last) { return std::string("\xC6\x33\x64", 3) + static_cast<char>(last); }

// A query for `name` with the same id and type as `query`.
std::string QueryFor(const std::string& query, const std::string& name) {
  // Keeps the 12-byte header, which holds the id, and the last four bytes, type and class, and
  // swaps the name between them. This needs a query that ends with its question.
  return query.substr(0, 12) + ScriptedDnsServer::WireName(name) + query.substr(query.size() - 4);
}

TEST(DnsQuery, TakesOnlyTheReplyThatMatchesIdAndQuestion) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> decoy;
  };
  const Case cases[] = {
      {"another id",
       [](const std::string& query) {
         // The mask keeps the changed id within 16 bits: 65535 becomes 0.
         return ScriptedDnsServer::Reply(query, {{1, A(66), ""}},
                                         (ScriptedDnsServer::QueryId(query) + 1) & 0xFFFF);
       }},
      {"another question",
       [](const std::string& query) {
         return ScriptedDnsServer::Reply(QueryFor(query, "elsewhere.example.test"), {{1, A(66), ""}});
       }},
      {"a header alone", [](const std::string& query) { return query.substr(0, 4); }},
  };
  for (const Case& c : cases) {
    ScriptedDnsServer server([&](const std::string& query) {
      return std::vector<std::string>{c.decoy(query),
                                      ScriptedDnsServer::Reply(query, {{1, A(7), ""}})};
    });
    Outcome outcome = Ask("files.example.test", Net::kDnsTypeA, {server.Address()});
    EXPECT_EQ(outcome.status, Net::DnsStatus::Success) << c.what;
    EXPECT_EQ(outcome.addresses, (std::vector<std::string>{"198.51.100.7"})) << c.what;
  }
}

TEST(DnsQuery, MalformedRepliesEndWithoutRecords) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> reply;
  };
  const Case cases[] = {
      {"record cut short",
       [](const std::string& query) {
         std::string reply = ScriptedDnsServer::Reply(query, {{1, A(7), ""}});
         // Drops half of the four address bytes, while the record's length field still says 4.
         return reply.substr(0, reply.size() - 2);
       }},
      {"more records announced than sent",
       [](const std::string& query) {
         std::string reply = ScriptedDnsServer::Reply(query, {{1, A(7), ""}});
         // Bytes 6 and 7 of the header count the answers, so this announces three where one
         // follows. That one is whole, yet its address must not be reported.
         reply[7] = 3;
         return reply;
       }},
      {"record length past the end",
       [](const std::string& query) {
         std::string reply = ScriptedDnsServer::Reply(query, {{1, A(7), ""}});
         // The last five bytes are the low byte of the record's length and the four address bytes,
         // so the length becomes 64 with only 4 bytes left.
         reply[reply.size() - 5] = static_cast<char>(0x40);
         return reply;
       }},
      {"owner name pointing at itself",
       [](const std::string& query) {
         // The record's owner name starts right after the question and points there.
         const size_t at = query.size();
         std::string owner;
         // A compression pointer is two set bits followed by a 14-bit offset. The query for
         // files.example.test takes 12 + 20 + 4 = 36 bytes, which gives the bytes C0 24.
         owner.push_back(static_cast<char>(0xC0 | (at >> 8)));
         owner.push_back(static_cast<char>(at & 0xFF));
         return ScriptedDnsServer::Reply(query, {{1, A(7), owner}});
       }},
      {"two pointers in a circle",
       [](const std::string& query) {
         const size_t at = query.size();
         // The literal is split because "\x01a" would be read as the single byte 0x1A. The pointer
         // after this label leads back to the label, so a reader that follows it without a limit
         // never reaches the name's end.
         std::string owner = "\x01" "a";
         owner.push_back(static_cast<char>(0xC0 | (at >> 8)));
         owner.push_back(static_cast<char>(at & 0xFF));
         return ScriptedDnsServer::Reply(query, {{1, A(7), owner}});
       }},
  };
  for (const Case& c : cases) {
    ScriptedDnsServer server(
        [&](const std::string& query) { return std::vector<std::string>{c.reply(query)}; });
    Outcome outcome = Ask("files.example.test", Net::kDnsTypeA, {server.Address()});
    EXPECT_EQ(outcome.status, Net::DnsStatus::BadPacket) << c.what;
    EXPECT_TRUE(outcome.addresses.empty()) << c.what;
  }
}

TEST(DnsQuery, WaitsInSlicesAndCanBeCancelled) {
  ScriptedDnsServer silent([](const std::string&) { return std::vector<std::string>(); });
  std::unique_ptr<Net::DnsQuery> query;
  ASSERT_EQ(Net::DnsQuery::Start("files.example.test", Net::kDnsTypeA,
                                 {Server(silent.Address())}, query),
            0u);
  // The server never answers: the query's own tries run for seconds, and a wait that
  // held the caller until they ended would have answered that the query finished.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(query->Wait(200));
  // Allows 10 ms less than the 200 asked for, so timer rounding does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
  // Makes sure the query has reached the server, so the cancel below meets one that is truly under
  // way.
  EXPECT_TRUE(silent.WaitForQueries(1, std::chrono::seconds(60)));
  query->Cancel();
  EXPECT_TRUE(query->Finished());
  EXPECT_TRUE(query->Wait(0));
  EXPECT_EQ(query->Status(), Net::DnsStatus::Cancelled);
  EXPECT_TRUE(query->Addresses().empty());

  // Destroying a query that is still under way ends it as well.
  ASSERT_EQ(Net::DnsQuery::Start("files.example.test", Net::kDnsTypeAAAA,
                                 {Server(silent.Address())}, query),
            0u);
  query.reset();
}

// A wait longer than the poll call can take in one go still wakes for the retries: the
// server ignores the first try and answers the second.
TEST(DnsQuery, LongestWaitStillRetries) {
  std::atomic<int> tries{0};
  ScriptedDnsServer server([&](const std::string& query) {
    // fetch_add returns the count before adding, so only the first try sees 0 and gets no reply.
    if (tries.fetch_add(1) == 0) return std::vector<std::string>();
    return std::vector<std::string>{ScriptedDnsServer::Reply(query, {{1, A(9), ""}})};
  });
  std::unique_ptr<Net::DnsQuery> query;
  ASSERT_EQ(Net::DnsQuery::Start("files.example.test", Net::kDnsTypeA,
                                 {Server(server.Address())}, query),
            0u);
  // As a signed int this value would be -1, which poll takes as no time limit, and the retry would
  // never be sent.
  ASSERT_TRUE(query->Wait(UINT32_MAX));
  EXPECT_EQ(query->Status(), Net::DnsStatus::Success);
  EXPECT_EQ(query->Addresses().size(), 1u);
  EXPECT_GE(tries.load(), 2);
}

TEST(DnsQuery, RefusesQuestionsItCannotAsk) {
  std::unique_ptr<Net::DnsQuery> query;
  EXPECT_EQ(Net::DnsQuery::Start("a.test", Net::kDnsTypeA, {}, query),
            Net::DnsStatus::InvalidParameter);
  EXPECT_EQ(Net::DnsQuery::Start("a.test", 5, {Server("127.0.0.1")}, query),
            Net::DnsStatus::InvalidParameter);
  // Neither refused start may leave a query behind.
  EXPECT_EQ(query, nullptr);
  // A label longer than 63 bytes cannot be encoded; nothing is sent.
  ScriptedDnsServer server([](const std::string&) { return std::vector<std::string>(); });
  Outcome outcome = Ask(std::string(64, 'a') + ".test", Net::kDnsTypeA, {server.Address()});
  EXPECT_EQ(outcome.status, Net::DnsStatus::InvalidName);
  EXPECT_EQ(server.QueriesReceived(), 0u);
}

}  // namespace
}  // namespace Vell
