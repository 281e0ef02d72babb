/*
 * Brings a remoting server up in a fixed order and takes it down again. Start makes the TLS
 * context, the identity and the user first, so that their failures return before the server is
 * started. It then binds the port, registers the API, adds the transports and sets the security
 * options. Setting running_ comes last, with release order; a thread that reads true from
 * IsRunning therefore also sees the port and identity written before it.
 */
#include "agent/LocalLinkServer.h"

#include <openssl/rand.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "base/ByteOrder.h"
#include "base/StringPrintf.h"
#include "logging/Log.h"
#include "remoting/transports/HttpTransportFactory.h"
#include "remoting/transports/SecureSocketTransportFactory.h"
#include "remoting/transports/WebSocketTransportFactory.h"

namespace Vell {

namespace {

// Goes, like the digest, into both the password hash and the security options; the two uses must
// agree, or a correct password would hash to something else.
constexpr uint32_t kIterations = 1;
constexpr char kDigest[] = "sha256";

Failure Logged(const char* message) {
  Log::Write(Log::ERROR, Log::Channel::DBG, "%s", message);
  return Failure(message);
}

}  // namespace

// Stop also runs here when Start failed or was never called, and a second time when the owner has
// already stopped the server.
LocalLinkServer::~LocalLinkServer() { Stop(); }

std::string LocalLinkServer::Url() const { return StringPrintf("https://%1:%2", kHost, port_); }

MaybeType<Failure, void> LocalLinkServer::Start(const Settings& settings) {
  crypto_ = std::make_unique<SecureSocketServerContext>();
  if (!crypto_->Initialize({"http/1.1"})) return Logged("Failed to initialize remoting crypto provider");
  auto identity = MakeLocalServerIdentity();
  if (identity.Failed()) {
    Failure failure = identity.TakeFailure();
    Log::Write(Log::ERROR, Log::Channel::DBG, "%s", failure.GetMessage());
    return failure;
  }
  identity_ = identity.TakeValue();

  RemotingUser user;
  user.salt.resize(16);
  // The salt has to be filled before HashPassword, which takes it from the user.
  if (RAND_bytes(user.salt.data(), static_cast<int>(user.salt.size())) != 1) {
    return Logged("Failed to generate the password salt");
  }
  user.privilege = kPrivilegeUser;
  // An empty password is not hashed; the user is then entered without a hash.
  if (!settings.password.empty()) {
    user.passwordHash = crypto_->HashPassword(user, settings.password.c_str(), kDigest, kIterations);
    user.passwordEnabled = !user.passwordHash.empty();
    if (!user.passwordEnabled) return Logged("Failed to hash the link password");
  }

  // Started with an empty description, because the service URL needs the port, and for a requested
  // port of 0 that is known only after binding.
  if (!server_.Start(kHost, settings.port, RemotingApiInfo())) {
    const std::string message = StringPrintf("Failed to start remoting server at %1:%2", kHost, settings.port);
    Log::Write(Log::ERROR, Log::Channel::DBG, "%s", message.c_str());
    Failure failure;
    failure.SetMessage(message);
    return failure;
  }
  // The address keeps the port in network byte order: on a little-endian machine port 8080
  // (0x1F90) reads as 0x901F until swapped. Url() uses port_, so this must come before serviceUrl
  // is filled.
  port_ = ByteOrder::Swap16(server_.GetBoundAddress().portNetworkOrder);
  if (settings.registerApi) settings.registerApi(server_);
  server_.SetRequestCallback(settings.requestCallback);

  SecureSocketTransportSettings tls;
  tls.sslContext = crypto_->Context();
  // These are plain pointers; crypto_ and identity_ stay the owners, so neither may be replaced
  // while the server can still use them.
  tls.certificates = {identity_.certificate.get()};
  tls.privateKey = identity_.key.get();
  tls.requestClientCertificate = false;
  server_.AddTransportFactory(new SecureSocketTransportFactory(tls));
  HttpTransportSettings http;
  http.cacheControl = "no-store";
  http.secureOnly = 1;
  http.allowInsecureLocal = 1;
  server_.AddTransportFactory(new HttpTransportFactory(http));
  server_.SetIdleTimeout(std::numeric_limits<int64_t>::max());
  WebSocketTransportSettings webSocket;
  webSocket.secureOnly = false;
  server_.AddTransportFactory(new WebSocketTransportFactory(webSocket));

  RemotingApiInfo info;
  info.title = settings.title;
  info.description = settings.description;
  info.serviceUrl = Url();
  server_.SetApiInfo(info);

  RemotingSecurityOptions security;
  security.digestName = kDigest;
  security.defaultMinimumPrivilege = kPrivilegeUser;
  security.iterations = kIterations;
  security.cryptoProvider = crypto_.get();
  security.users.emplace(kUserName, std::move(user));
  security.credentialsCallback = settings.credentials;
  server_.SetSecurityOptions(security);
  running_.store(true, std::memory_order_release);
  return Ok();
}

void LocalLinkServer::Stop() {
  // Cleared first, so that work on other threads stops using the server before its
  // registrations go.
  running_.store(false, std::memory_order_release);
  server_.Stop();
}

}  // namespace Vell
