// LocalLinkServer: a remoting server of the agent link, set up the one way every such
// server is: listening on 127.0.0.1; HTTPS with a key and self-signed certificate made
// for this start (agent/LocalServerIdentity.h); plain HTTP only from local peers;
// WebSocket; connections never closed for idleness; one user, "vell", whose password is
// either fixed at the start or decided by a credentials callback (one-time tokens).
//
// TLS offers "http/1.1" alone by ALPN: the server has no transport for any other
// protocol, and a client answered with one (HTTP/2) would speak it to the HTTP/1.1
// transport.
//
// The object owns the server, its TLS context and its identity, and stops the server
// when destroyed. Start and Stop run on the owner's thread; the accessors may be read
// from any thread once Start has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/LocalServerIdentity.h"
#include "base/MaybeType.h"
#include "remoting/RemotingServer.h"
#include "remoting/transports/SecureSocketServerContext.h"

namespace Vell {

class LocalLinkServer {
 public:
  static constexpr char kUserName[] = "vell";
  static constexpr char kHost[] = "127.0.0.1";

  struct Settings {
    uint16_t port = 0;  // 0: one the system picks
    std::string title;
    std::string description;
    // Registers the server's types and routes, once it listens.
    std::function<void(RemotingServer&)> registerApi;
    RemotingServer::RequestCallback requestCallback;
    // When set, decides every authentication alone (it receives the presented password
    // hashed for "vell", see RemotingServer::HashUserPassword); otherwise `password` is
    // the password of "vell".
    RemotingSecurityOptions::CredentialsCallback credentials;
    std::string password;
  };

  LocalLinkServer() = default;
  ~LocalLinkServer();
  LocalLinkServer(const LocalLinkServer&) = delete;
  LocalLinkServer& operator=(const LocalLinkServer&) = delete;

  // Sets the server up and starts it; on failure (logged) nothing listens. Called once.
  MaybeType<Failure, void> Start(const Settings& settings);
  void Stop();
  bool IsRunning() const { return running_.load(std::memory_order_acquire); }

  RemotingServer& Server() { return server_; }
  uint16_t Port() const { return port_; }
  // "https://127.0.0.1:<port>".
  std::string Url() const;
  const std::string& Fingerprint() const { return identity_.fingerprint; }
  X509* Certificate() const { return identity_.certificate.get(); }

 private:
  std::unique_ptr<SecureSocketServerContext> crypto_;
  LocalServerIdentity identity_;
  uint16_t port_ = 0;
  std::atomic<bool> running_{false};
  RemotingServer server_;  // last: stopped and destroyed before what it uses
};

}  // namespace Vell
