// Test transports: LineTransport hands every "\n"-ended line to HandleMessage and ends
// every reply with "\n" (the framing of a JSON-RPC client over plain TCP); a line
// "#auth <user> <password>" authenticates the connection instead. EchoTransport sends
// back what it receives. Their factories recognise whatever their predicate says and
// count what they made. Used on the server's loop thread like any transport.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "remoting/RemotingServer.h"

namespace Vell::Testing {

class LineTransport : public RemotingTransport {
 public:
  static constexpr size_t kMaxLine = 65536;

  int32_t ParseInput(std::vector<RemotingFunctionCall*>& calls, std::vector<uint8_t>& output, bool& wantsPoll,
                     const uint8_t* bytes, uint32_t count) override {
    wantsPoll = false;
    if (IsInputOpen()) buffer_.append(reinterpret_cast<const char*>(bytes), count);
    size_t newline;
    while (IsInputOpen() && (newline = buffer_.find('\n')) != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("#auth ", 0) == 0) {
        Authenticate(line.substr(6));
        continue;
      }
      auto* request = new RemotingTransportRequest;
      FillCallOrigin(*request);
      if (!HandleMessage(line, GetPrivilege(), CollectGrantedNames(), kFormatJson, request,
                         RemotingContextTypeKey().Id(), GetConnectionId())) {
        CloseInput();
      }
    }
    while (RemotingFunctionCall* call = PopRequest()) calls.push_back(call);
    output.insert(output.end(), outbox_.begin(), outbox_.end());
    outbox_.clear();
    if (buffer_.size() >= kMaxLine) CloseInput();  // a line without end
    return IsInputOpen() ? static_cast<int32_t>(kMaxLine - buffer_.size()) : 0;
  }

  void DeliverEvent(RemotingEventRecord* record) override {
    auto kind = subscriptionKinds_.find(record->event);
    const RemotingSubscriptionFormat format =
        kind == subscriptionKinds_.end() ? RemotingSubscriptionFormat{0, kFormatJson} : kind->second;
    SendEvent(record, format.kind, format.format, nullptr);
  }

  void Subscribe(const BindingEventEntry* event, const RemotingSubscriptionFormat& format) override {
    subscriptionKinds_[event] = format;
    RemotingTransport::Subscribe(event, format);
  }

  bool SendBinary(RemotingResult&, const std::vector<uint8_t>& bytes, RemotingTransportRequest*) override {
    outbox_.append(bytes.begin(), bytes.end());
    outbox_.push_back('\n');
    return true;
  }
  bool SendText(RemotingResult&, const std::string& text, RemotingTransportRequest*) override {
    outbox_ += text;
    outbox_.push_back('\n');
    return true;
  }

  // What the transport has written and not yet handed to ParseInput's output.
  std::string TakeOutbox() {
    std::string out;
    out.swap(outbox_);
    return out;
  }

 private:
  void Authenticate(const std::string& credentials) {
    const size_t blank = credentials.find(' ');
    const std::string user = credentials.substr(0, blank);
    const std::string password = blank == std::string::npos ? "" : credentials.substr(blank + 1);
    const std::string hash = GetServer()->HashUserPassword(user, password);
    RemotingTransport::Authenticate(user, hash.c_str(), nullptr);
  }

  std::string buffer_;
  std::string outbox_;
  std::map<const BindingEventEntry*, RemotingSubscriptionFormat> subscriptionKinds_;
};

class EchoTransport : public RemotingTransport {
 public:
  int32_t ParseInput(std::vector<RemotingFunctionCall*>&, std::vector<uint8_t>& output, bool& wantsPoll,
                     const uint8_t* bytes, uint32_t count) override {
    wantsPoll = false;
    output.insert(output.end(), bytes, bytes + count);
    return 65536;
  }
  void DeliverEvent(RemotingEventRecord*) override {}
  bool SendBinary(RemotingResult&, const std::vector<uint8_t>&, RemotingTransportRequest*) override { return true; }
  bool SendText(RemotingResult&, const std::string&, RemotingTransportRequest*) override { return true; }
};

// Does at once what the server's loop and an application do with a dispatched call:
// checks the entries of a batch, runs the call and writes its reply.
inline void Complete(RemotingServer& server, RemotingTransport& transport, RemotingFunctionCall* call) {
  if (call->stepwise) {
    while (!transport.CheckNextBatchEntry(*call)) {
    }
  }
  server.RunCall(call);
  transport.WriteCallResult(call);
}

// Makes T for every connection its predicate recognises.
template <typename T>
class TestTransportFactory : public RemotingTransportFactory {
 public:
  using Predicate = std::function<bool(const uint8_t*, uint32_t)>;

  TestTransportFactory(uint8_t priority, Predicate detect, std::vector<std::string> protocols = {},
                       std::string name = "Line")
      : priority_(priority), detect_(std::move(detect)), protocols_(std::move(protocols)), name_(std::move(name)) {}

  const std::vector<std::string>& GetProtocols() const override { return protocols_; }
  uint8_t GetPriority() const override { return priority_; }
  void RegisterBuiltins(RemotingServer&) override {}
  bool Detect(const uint8_t* bytes, uint32_t count) const override { return detect_(bytes, count); }
  RemotingTransport* CreateTransport(uint32_t sessionNumber, uint32_t connectionId, const std::string& peer,
                                     RemotingTransport* outer, RemotingServer& server) override {
    auto* transport = new T;
    transport->Initialize(true, false, name_, sessionNumber, connectionId, peer, outer, &server);
    ++made;
    return transport;
  }

  std::atomic<int> made{0};

 private:
  uint8_t priority_;
  Predicate detect_;
  std::vector<std::string> protocols_;
  std::string name_;
};

// Every connection is a line connection.
inline RemotingTransportFactory* NewLineFactory(uint8_t priority = 50) {
  return new TestTransportFactory<LineTransport>(priority, [](const uint8_t*, uint32_t count) { return count > 0; });
}

}  // namespace Vell::Testing
