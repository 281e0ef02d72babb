// A raw WebSocket client of a test server: the upgrade request as the test writes it,
// then frames in the client role (masked), sent and read one by one so that tests can
// send malformed ones and see every frame the server answers with. One thread.
#pragma once

#include <string>
#include <vector>

#include "remoting/transports/WebSocketFrame.h"
#include "tests/remoting/transports/HttpTestClient.h"

namespace Vell::Testing {

class WebSocketTestClient {
 public:
  explicit WebSocketTestClient(uint16_t port) : http_(port) {
    options_.isServer = false;
    options_.maxFrameSize = 1 << 24;
    options_.SeedMaskGenerator();
  }

  // An upgrade request for `target` with the usual headers unless `headers` replaces them.
  static std::string Upgrade(uint16_t port, const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n" + extra + "\r\n";
  }

  HttpReply Handshake(const std::string& request) {
    http_.Send(request);
    return http_.Read(kEventWaitMs, true);
  }

  void SendRaw(const std::string& bytes) { http_.Send(bytes); }
  void Send(uint32_t opcode, const std::string& payload) {
    std::vector<uint8_t> bytes;
    WebSocket::WriteFrame(options_, bytes, opcode, false, payload.data(), payload.size());
    http_.Send(std::string(bytes.begin(), bytes.end()));
  }
  // One frame with the first header byte as given (FIN, RSV bits and opcode), masked.
  void SendFrame(uint8_t first, const std::string& payload) {
    std::vector<uint8_t> bytes;
    WebSocketFrameOptions one = options_;
    one.maxFrameSize = payload.size() + 1;
    WebSocket::WriteFrame(one, bytes, first & 0x0F, false, payload.data(), payload.size());
    options_.maskGenerator = one.maskGenerator;
    bytes[0] = first;
    http_.Send(std::string(bytes.begin(), bytes.end()));
  }

  // The next frame from the server; an incomplete frame (opcode 99) when none came in time.
  WebSocketFrame Read(int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    WebSocketFrameOptions reader = options_;
    reader.isServer = false;
    for (;;) {
      std::string& buffer = http_.Buffered();
      WebSocketFrame frame;
      size_t consumed = 0;
      uint16_t code = 0;
      const auto status = WebSocket::ReadFrame(reader, reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size(),
                                               frame, consumed, code);
      if (status == WebSocket::ReadStatus::kComplete) {
        buffer.erase(0, consumed);
        return frame;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (status == WebSocket::ReadStatus::kRefused || left.count() <= 0 || !http_.FillFor(static_cast<int>(left.count()))) {
        WebSocketFrame none;
        none.opcode = 99;
        return none;
      }
    }
  }
  std::string ReadText(int timeoutMs = kEventWaitMs) {
    const WebSocketFrame frame = Read(timeoutMs);
    return std::string(frame.payload.begin(), frame.payload.end());
  }
  // The code of the close frame the server sends next; 0 when another frame or none came.
  uint16_t ReadClose(int timeoutMs = kEventWaitMs) {
    const WebSocketFrame frame = Read(timeoutMs);
    if (frame.opcode != kWebSocketClose || frame.payload.size() < 2) return 0;
    return static_cast<uint16_t>(frame.payload[0] << 8 | frame.payload[1]);
  }
  bool WaitClosed(int timeoutMs = kEventWaitMs) { return http_.WaitClosed(timeoutMs); }
  bool Quiet(int ms) { return http_.Buffered().empty() && http_.Quiet(ms); }

 private:
  HttpTestClient http_;
  WebSocketFrameOptions options_;
};

}  // namespace Vell::Testing
