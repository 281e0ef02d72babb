// ScriptedDnsServer: a DNS server inside the test process that answers each datagram
// as the test's script says: with well-formed replies, with replies meant to be
// refused (wrong id, another question, truncated or looping records), or not at all.
//
// It listens on one ephemeral UDP port of 127.0.0.1 and runs the script on its own
// thread (a libuv loop), once per datagram received; every datagram the script returns
// is sent back to the sender in order. The server owns its thread and socket;
// destroying it closes the socket and joins the thread. Public methods may be called
// from any thread.
//
// The static helpers read a query's question and build reply messages from it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Vell::Testing {

class ScriptedDnsServer {
 public:
  using Script = std::function<std::vector<std::string>(const std::string& query)>;

  explicit ScriptedDnsServer(Script script);
  ~ScriptedDnsServer();
  ScriptedDnsServer(const ScriptedDnsServer&) = delete;
  ScriptedDnsServer& operator=(const ScriptedDnsServer&) = delete;

  uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string Address() const;
  size_t QueriesReceived() const;
  // Waits until at least `count` queries have arrived; false when the time ran out.
  bool WaitForQueries(size_t count, std::chrono::milliseconds timeout) const;

  // One answer record; `owner` empty means a pointer to the question's name.
  struct Record {
    uint16_t type = 1;
    std::string data;   // the record's data bytes (4 for A, 16 for AAAA)
    std::string owner;  // wire-format owner name, when not the question's
  };

  // The query's id (first two bytes); 0 for a datagram shorter than that.
  static uint16_t QueryId(const std::string& query);
  // The reply to `query` with its id and question and `records` in the answer section;
  // `id` replaces the query's id when not negative.
  static std::string Reply(const std::string& query, const std::vector<Record>& records,
                           int32_t id = -1);
  // A wire-format name from dotted text ("a.test" -> "\1a\4test\0").
  static std::string WireName(const std::string& dotted);

 private:
  struct Loop;

  Script script_;
  std::unique_ptr<Loop> loop_;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  size_t queries_ = 0;
  std::thread thread_;
};

}  // namespace Vell::Testing
