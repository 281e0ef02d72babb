// A raw HTTP/1.1 client of a test server, a TestClient: it sends bytes
// exactly as given and reads replies strictly (status line, headers, a body framed by
// content-length or chunks), so tests see what the server wrote byte for byte. Each wait
// has a time limit. One thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/StringUtils.h"
#include "tests/remoting/TestClient.h"

namespace Vell::Testing {

struct HttpReply {
  int status = 0;
  std::string reason;
  std::unordered_map<std::string, std::string> headers;  // lower-case names
  std::string body;  // decoded from chunks when it came in chunks
  bool complete = false;  // the whole reply arrived (a chunked one with its last chunk)

  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  std::string Header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

class HttpTestClient : public TestClient {
 public:
  using TestClient::TestClient;

  // The next reply; `head` for a reply to HEAD (no body whatever its headers say).
  HttpReply Read(int timeoutMs = kEventWaitMs, bool head = false) {
    const auto deadline = Deadline(timeoutMs);
    HttpReply reply;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return reply;
    }
    const std::string text = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    size_t lineEnd = text.find("\r\n");
    const std::string line = text.substr(0, lineEnd);
    const size_t space = line.find(' ');
    if (line.rfind("HTTP/1.1 ", 0) != 0 || space == std::string::npos) return reply;
    reply.status = std::atoi(line.c_str() + space + 1);
    reply.reason = line.size() > space + 5 ? line.substr(space + 5) : std::string();
    while (lineEnd != std::string::npos) {
      const size_t start = lineEnd + 2;
      lineEnd = text.find("\r\n", start);
      const std::string header = text.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const size_t colon = header.find(':');
      if (colon == std::string::npos) return reply;
      reply.headers[Text::ToLower(header.substr(0, colon))] = header.substr(header.find_first_not_of(' ', colon + 1));
    }
    if (head || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304) {
      reply.complete = true;
      return reply;
    }
    if (reply.Header("transfer-encoding") == "chunked") {
      for (;;) {
        while ((end = buffer_.find("\r\n")) == std::string::npos) {
          if (!Fill(deadline)) return reply;
        }
        const size_t size = std::stoul(buffer_.substr(0, end), nullptr, 16);
        while (buffer_.size() < end + 2 + size + 2) {
          if (!Fill(deadline)) return reply;
        }
        reply.body += buffer_.substr(end + 2, size);
        buffer_.erase(0, end + 2 + size + 2);
        if (size == 0) {
          reply.complete = true;
          return reply;
        }
      }
    }
    const size_t length = reply.Has("content-length") ? std::stoul(reply.Header("content-length")) : 0;
    while (buffer_.size() < length) {
      if (!Fill(deadline)) return reply;
    }
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    reply.complete = true;
    return reply;
  }

  // Whatever arrives until the stream ends or the time is up, after what is buffered.
  std::string ReadAll(int timeoutMs = 5000) {
    const auto deadline = Deadline(timeoutMs);
    while (Fill(deadline)) {
    }
    std::string all;
    all.swap(buffer_);
    return all;
  }

  // True when nothing arrives for `ms` and the stream is still open.
  bool Quiet(int ms) {
    const size_t before = buffer_.size();
    Fill(Deadline(ms));
    return !ended_ && buffer_.size() == before;
  }

  // What arrived and was not read yet; callers that parse other framings take from it.
  std::string& Buffered() { return buffer_; }
  // Waits up to `ms` for more bytes; false when none came or the stream ended.
  bool FillFor(int ms) { return Fill(Deadline(ms)); }
  bool Ended() const { return ended_; }

 private:
  static std::chrono::steady_clock::time_point Deadline(int ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  }
};

}  // namespace Vell::Testing
