// NonceTokens: the one-time tokens of a link server (agent/LocalLinkServer.h). A token
// that Add accepted admits exactly one connection as the user "vell"; Authenticate,
// installed as the server's credentials callback, spends it. Only the token's hashed form
// (RemotingServer::HashUserPassword) is kept.
//
// Thread-safe: Add runs on the owner's threads, Authenticate on the server's loop.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/Mutex.h"

namespace Vell {

class LocalLinkServer;

class NonceTokens {
 public:
  // `link` outlives the object.
  explicit NonceTokens(LocalLinkServer& link) : link_(link) {}
  NonceTokens(const NonceTokens&) = delete;
  NonceTokens& operator=(const NonceTokens&) = delete;

  // Makes `token` acceptable for one connection; false when the server does not run (the
  // token cannot be hashed).
  bool Add(const std::string& token);
  // The credentials callback: accepts "vell" with an unused token and no client
  // certificate, and spends the token; refuses everything else.
  bool Authenticate(uint8_t& privilege, std::vector<std::string>& granted, const std::string& user,
                    const char* hashedPassword, const void* clientCertificate);

 private:
  LocalLinkServer& link_;
  Mutex mutex_;
  std::unordered_set<std::string> hashed_ GUARDED_BY(mutex_);
};

}  // namespace Vell
