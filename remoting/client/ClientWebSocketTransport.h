// ClientWebSocketTransport: the byte side of the remoting client (RemotingClient.h). It
// opens a TCP connection to a remoting server, wraps it in TLS for "https" and "wss"
// URLs, upgrades it to WebSocket as a client and then exchanges whole messages:
// values sent are serialized in the connection's format (JSON, YAML or MessagePack)
// and written as masked frames; messages received are parsed back into values.
//
// Waits are bounded by the time-outs given (the connect, each TLS and handshake step,
// what is left of a Receive); the socket is non-blocking and Send never waits. Traffic
// statistics are logged once each time the socket closes.
//
// The transport owns its socket, TLS objects and buffers; it does not own the trusted
// certificates of its options. No thread and no lock of its own: one thread at a time
// (the client, under its lock).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "base/platform/Socket.h"
#include "binding/BindingProperty.h"
#include "remoting/RemotingResult.h"
#include "remoting/transports/WebSocketFrame.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_st X509;

namespace Vell {

class BindingRegistry;

struct RemotingClientConnectOptions {
  // The largest payload of a received frame (larger ones close with 1009) and the
  // fragment size of sent messages.
  uint32_t maxFrameSize = 65536;
  // When not empty, asked for as Sec-WebSocket-Protocol and required in the answer.
  std::string subprotocol;
  uint32_t connectTimeoutMs = 0;  // the TCP connect and each TLS wait; 0: no limit
  std::string userName;           // when not empty, Basic credentials go with the upgrade
  std::string password;
  std::vector<X509*> trustedCertificates;  // not owned
  bool verifyPeer = true;
  bool verifyHost = true;            // an IPv4 literal is matched as an address, else as a host name
  // When not empty: the SHA-256 of the server's DER certificate, in hexadecimal (letter
  // case ignored). The server must present exactly that certificate, which then stands
  // in for the chain and host checks above; anything else fails the handshake before a
  // byte of the upgrade (credentials included) is sent.
  std::string pinnedCertificateSha256;
  uint32_t format = kFormatMsgPack;  // RemotingSerializedFormat
  bool prettyJson = true;
  // The largest message assembled from fragments; a longer one closes with 1009.
  uint32_t maxMessageSize = 16777216;
  // How long a close waits for its close frame to be written and for the server to end
  // the connection. What arrives meanwhile is read and dropped, so that no unread byte
  // turns the close into a reset that could cost the server the close frame.
  uint32_t closeWaitMs = 1000;
};

// The base of client transports: the binding context handed to the serializers, the
// message format and whether the connection is up.
class RemotingClientTransport {
 public:
  virtual ~RemotingClientTransport() = default;
  // Serializes and sends one message; false when not connected or the write failed.
  virtual bool Send(const BindingProperty& message) = 0;
  // The next message; a Failure without a message when none arrived in `timeoutMs`
  // (-1: no limit), one with a message when the connection failed (it is then closed).
  virtual MaybeType<Failure, BindingProperty> Receive(int32_t timeoutMs) = 0;
  virtual void Close() { connected_ = false; }

  bool IsConnected() const { return connected_; }
  BindingRegistry* BindingContext() const { return context_; }
  uint32_t Format() const { return format_; }

  // A connected non-blocking TCP socket, or an invalid one (logged) when the connect
  // failed, was refused or took longer than `timeoutMs` (0: no limit).
  static Net::Socket ConnectSocket(const Net::SocketAddress& address, uint32_t timeoutMs);

 protected:
  BindingRegistry* context_ = nullptr;
  uint32_t format_ = kFormatNone;
  bool connected_ = false;
};

struct ClientWebSocketStatistics {
  uint64_t reads = 0;
  uint64_t bytesRead = 0;
  uint64_t writes = 0;
  uint64_t bytesWritten = 0;
  uint64_t retries = 0;
};

class ClientWebSocketTransport : public RemotingClientTransport {
 public:
  struct UrlParts {
    std::string scheme;
    std::string host;
    int port = 0;
    std::string path;  // without its leading "/"
  };

  ClientWebSocketTransport();
  ~ClientWebSocketTransport() override;
  ClientWebSocketTransport(const ClientWebSocketTransport&) = delete;
  ClientWebSocketTransport& operator=(const ClientWebSocketTransport&) = delete;

  // Connects to `address` and upgrades `url` + the format's name ("json", "yaml",
  // "msgpack"); TLS for "https" and "wss". False, with the transport closed, on any
  // failure.
  bool Connect(const RemotingClientConnectOptions& options, const Net::SocketAddress& address, const std::string& url,
               const std::string& origin, BindingRegistry* context);
  bool Send(const BindingProperty& message) override;
  MaybeType<Failure, BindingProperty> Receive(int32_t timeoutMs) override;
  void Close() override;

  // scheme://host[:port][/path]; an explicit port accepts any scheme, otherwise "http"
  // and "ws" give 80 and "https" and "wss" 443. False for a URL without "://", an empty
  // host or an empty port.
  static bool SplitUrl(const std::string& url, UrlParts& parts);
  // The name of a socket wait's result ("TimedOut", "Readable|Writeable", ...).
  static const char* WaitResultName(uint32_t result);

  const ClientWebSocketStatistics& Statistics() const { return statistics_; }
  bool IsSecure() const { return secure_; }

 private:
  enum WaitResult : uint32_t {
    kWaitFailed = 1,
    kWaitTimedOut = 2,
    kWaitWritable = 4,
    kWaitReadable = 8,
    kWaitException = 16,
  };
  enum SslOutcome : int { kSslNoError = 0, kSslRetry = 1, kSslTimedOut = 2, kSslFailed = 3 };

  uint32_t WaitForSocket(int32_t timeoutMs, bool read, bool write, bool exception);
  bool SetupTls(const std::string& host, uint32_t timeoutMs);
  int HandleSslError(int result, int32_t timeoutMs, const char* operation);
  bool ReceiveBytes(bool& timedOut, int32_t timeoutMs);
  bool SendPending(bool& timedOut, int32_t timeoutMs);
  bool Handshake(const std::string& url, const std::string& origin);
  // 1: a whole message is assembled; 0: more bytes are needed; -1: the connection closed.
  int ReadFrames();
  MaybeType<Failure, BindingProperty> DecodeMessage();
  void CloseWithCode(uint16_t code);
  // Sends what is pending, shuts down the sending side and reads until the server's end
  // (at most closeWaitMs in all), then closes the socket.
  void FinishClosing();
  void CloseSocket();
  void CloseConnection();

  RemotingClientConnectOptions options_;
  Net::Socket socket_;
  WebSocketFrameOptions frameOptions_;
  std::vector<uint8_t> input_;  // received bytes not yet decoded
  size_t inputLimit_ = 0;
  std::string message_;  // the message being assembled
  uint32_t messageOpcode_ = 0;
  std::vector<uint8_t> pending_;  // frames not yet written
  bool secure_ = false;
  bool upgraded_ = false;  // the server accepted the upgrade
  SSL_CTX* sslContext_ = nullptr;
  SSL* ssl_ = nullptr;
  ClientWebSocketStatistics statistics_;
};

}  // namespace Vell
