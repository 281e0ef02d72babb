// A scripted telemetry collector for the telemetry suites: a ScriptedHttpServer that
// answers each request with the status the test chooses (or holds the answer back), and
// helpers that decode what it received: the gzip body, the JSON array of events, and a
// check by Debian's python3 that the bodies are valid gzip and strict JSON.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "binding/BindingProperty.h"
#include "binding/Json.h"
#include "http/HttpClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell::Testing {

class Collector {
 public:
  // `status` gives the answer to the request with that sequence number (1 for the
  // first); `hold` keeps every answer back until Release.
  explicit Collector(std::function<int(uint64_t sequence)> status = [](uint64_t) { return 200; },
                     bool hold = false)
      : arrivals_(std::make_shared<Arrivals>()),
        server_([status, hold, arrivals = arrivals_](const ScriptedHttpServer::Request& request) {
          {
            std::lock_guard<std::mutex> lock(arrivals->mutex);
            arrivals->times.push_back(std::chrono::steady_clock::now());
          }
          arrivals->changed.notify_all();
          ScriptedHttpServer::Reply reply;
          reply.bytes = ScriptedHttpServer::Response(status(request.sequence), {}, "");
          reply.hold = hold;
          return reply;
        }) {}

  std::string Url(const std::string& path = "") const { return server_.Url("/") + path; }
  std::vector<ScriptedHttpServer::Request> Requests() const { return server_.Requests(); }
  size_t Count() const { return server_.Requests().size(); }
  bool WaitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return server_.WaitForRequests(count, timeout);
  }
  void Release() { server_.Release(); }
  // When each request arrived, in order. The server counts a request before its handler
  // runs, so a caller that waited for `count` requests waits here for as many arrival
  // times; fewer come back only after 20 s.
  std::vector<std::chrono::steady_clock::time_point> ArrivalTimes(size_t count = 0) const {
    std::unique_lock<std::mutex> lock(arrivals_->mutex);
    arrivals_->changed.wait_for(lock, std::chrono::seconds(20),
                                [&] { return arrivals_->times.size() >= count; });
    return arrivals_->times;
  }

 private:
  struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::chrono::steady_clock::time_point> times;
  };

  std::shared_ptr<Arrivals> arrivals_;
  ScriptedHttpServer server_;
};

// A client for the scripted collector, with room for more connections than the tests
// keep requests pending.
inline std::shared_ptr<HttpClient> MakeClient() {
  HttpClient::Options options;
  options.maxHostConnections = 8;
  return std::make_shared<HttpClient>(options);
}

inline bool IsGzipped(const ScriptedHttpServer::Request& request) {
  std::string head = request.head;
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return head.find("\r\ncontent-encoding: gzip\r\n") != std::string::npos;
}

inline std::string Gunzip(const std::string& data) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 31), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16384];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
  }
  EXPECT_EQ(status, Z_STREAM_END);
  inflateEnd(&stream);
  return out;
}

// The request body as the sender wrote it before any compression.
inline std::string PlainBody(const ScriptedHttpServer::Request& request) {
  return IsGzipped(request) ? Gunzip(request.body) : request.body;
}

// The elements of every request's JSON array, in the order they arrived.
inline std::vector<BindingProperty> ReceivedEvents(const Collector& collector) {
  std::vector<BindingProperty> events;
  for (const auto& request : collector.Requests()) {
    BindingResult parsed = Json::Parse(PlainBody(request));
    EXPECT_TRUE(parsed.Succeeded()) << PlainBody(request);
    const BindingProperty& array = parsed;
    EXPECT_TRUE(array.IsCollection());
    for (size_t i = 0; i < array.Size(); ++i) events.push_back(array.At(i));
  }
  return events;
}

// Hands every body to python3, which gunzips those sent with "content-encoding: gzip",
// parses them as JSON refusing NaN and the infinities, and lists each array element's
// member names in order, one element per line ("a,b,c"). Fails the test when python
// refuses a body.
inline std::vector<std::string> MemberOrderByPython(const std::vector<ScriptedHttpServer::Request>& requests) {
  static const char kScript[] = R"(
import gzip, json, sys
def refuse(name):
    raise ValueError("not JSON: " + name)
with open(sys.argv[1], "w") as out:
    for path in sys.argv[2:]:
        data = open(path, "rb").read()
        if path.endswith(".gz"):
            data = gzip.decompress(data)
        items = json.loads(data.decode("utf-8"), parse_constant=refuse,
                           object_pairs_hook=lambda pairs: pairs)
        for item in items:
            out.write(",".join(key for key, _ in item) + "\n")
)";
  ScopedTemporaryFolder folder("vell-telemetry-bodies");
  std::vector<std::string> arguments = {"/usr/bin/python3", "-c", kScript, folder.Path("order.txt")};
  for (size_t i = 0; i < requests.size(); ++i) {
    const std::string path = folder.Path("body" + std::to_string(i) + (IsGzipped(requests[i]) ? ".gz" : ""));
    std::ofstream(path, std::ios::binary) << requests[i].body;
    arguments.push_back(path);
  }
  EXPECT_EQ(RunProgram(arguments, 30000), 0) << "python3 refused a body";
  std::ifstream in(folder.Path("order.txt"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace Vell::Testing
