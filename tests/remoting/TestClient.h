// A blocking line client of a test server, on the platform socket layer: connect, send,
// read a "\n"-ended line or the end of the stream, each with a time limit. One thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/ByteOrder.h"
#include "base/platform/Socket.h"

namespace Vell::Testing {

// How long a client waits for what the server is to send, or for its end: a reply comes
// at once, so only a broken server uses up the time, however busy the machine is.
constexpr int kEventWaitMs = 30000;

class TestClient {
 public:
  explicit TestClient(uint16_t port) {
    uint32_t error = 0;
    socket_ = Net::Socket::Create(Net::kSocketStream, error);
    Net::SocketAddress address;
    address.family = Net::kAddressFamilyIPv4;
    address.portNetworkOrder = ByteOrder::Swap16(port);
    address.addressNetworkOrder = 0x0100007F;
    connected_ = socket_.Connect(address) == 0;
  }

  bool Connected() const { return connected_; }
  // Sends every byte unless the connection fails.
  void Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const Net::SocketIo io = socket_.Send(bytes.data() + sent, bytes.size() - sent);
      if (io.value <= 0) return;
      sent += static_cast<size_t>(io.value);
    }
  }
  void ShutdownSend() { socket_.ShutdownSend(); }

  // The next line with its "\n", or what came before the time ran out or the stream ended.
  std::string ReadLine(int timeoutMs = kEventWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline + 1);
        buffer_.erase(0, newline + 1);
        return line;
      }
      if (!Fill(deadline)) {
        std::string rest;
        rest.swap(buffer_);
        return rest;
      }
    }
  }

  // True when the server ends the stream within the time.
  bool WaitClosed(int timeoutMs = kEventWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Fill(deadline)) {
    }
    return ended_;
  }

 protected:
  // Waits until `deadline` for bytes and appends them to the buffer; false when none
  // came or the stream ended.
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    if (ended_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    Net::PollEntry entry{socket_.Handle(), Net::kPollRead, 0};
    if (Net::Poll(&entry, 1, static_cast<int>(left.count())).value <= 0) return false;
    char piece[65536];
    const Net::SocketIo io = socket_.Receive(piece, sizeof piece);
    if (io.value <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(piece, static_cast<size_t>(io.value));
    return true;
  }

  Net::Socket socket_;
  bool connected_ = false;
  bool ended_ = false;
  std::string buffer_;
};

}  // namespace Vell::Testing
