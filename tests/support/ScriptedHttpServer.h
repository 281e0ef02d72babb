// ScriptedHttpServer: a small HTTP/1.1 server inside the test process, for what a real
// server cannot be made to do on cue: report the exact request bytes, answer with odd or
// malformed responses, stall in the middle of a body, or hold answers back until the
// test releases them.
//
// It listens on 127.0.0.1 with an ephemeral port and serves every connection on its own
// thread (a libuv loop). The script runs on that thread once per complete request and
// says what to write back. Bytes that no request line begins with (an upper-case letter,
// or the line end a client may send between requests; a TLS client's hello, say) go to the script at once as a request without a method or
// target, its head the bytes as they came. The server owns its thread and sockets;
// destroying it closes every connection and joins the thread. Public methods may be
// called from any thread.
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

class ScriptedHttpServer {
 public:
  struct Request {
    uint64_t sequence = 0;  // 1 for the first request the server received
    std::string method;
    std::string target;
    std::string head;  // request and header lines as received, blank line included
    std::string body;  // after Content-Length or chunked decoding
  };

  struct Reply {
    enum class After { kClose, kKeepAlive, kStall, kRepeat };
    std::string bytes;  // written exactly as they stand
    bool hold = false;  // written only once Release lets the request go
    // kKeepAlive reads the next request from the connection; kClose closes it once the
    // bytes are written; kStall keeps it open without writing anything more; kRepeat
    // writes `repeat` again and again, `interval` apart (back to back when 0), until the
    // peer goes away: an endless body, or one that trickles.
    After after = After::kKeepAlive;
    std::string repeat;
    std::chrono::milliseconds interval{0};
  };

  using Script = std::function<Reply(const Request&)>;

  explicit ScriptedHttpServer(Script script);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>" + path; `path` begins with "/".
  std::string Url(const std::string& path) const;

  std::vector<Request> Requests() const;
  // Waits until at least `count` requests have arrived; false when the time ran out.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  // Writes the held replies of requests for `target`, or of every request when empty.
  void Release(const std::string& target = std::string());

  // A complete response with Content-Length, e.g. Response(200, {"X-A: 1"}, "body").
  static std::string Response(int status, const std::vector<std::string>& headerLines,
                              const std::string& body);

 private:
  struct Loop;

  Script script_;
  std::unique_ptr<Loop> loop_;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Request> requests_;
  std::vector<std::string> releases_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace Vell::Testing
