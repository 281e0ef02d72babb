/*
 * Keeps token hashes in one mutex-guarded set, from which a successful login removes its own
 * entry.
 */
#include "agent/NonceTokens.h"

#include "agent/LocalLinkServer.h"
#include "logging/Log.h"

namespace Vell {

bool NonceTokens::Add(const std::string& token) {
  if (token.empty()) return false;
  const std::string hashed = link_.Server().HashUserPassword(LocalLinkServer::kUserName, token);
  if (hashed.empty()) return false;
  MutexLock hold(mutex_);
  // A token added twice before use is one entry and still admits one connection.
  hashed_.insert(hashed);
  return true;
}

bool NonceTokens::Authenticate(uint8_t& privilege, std::vector<std::string>& granted, const std::string& user,
                               const char* hashedPassword, const void* clientCertificate) {
  privilege = kPrivilegeNone;
  granted.clear();
  if (user != LocalLinkServer::kUserName) return false;
  if (hashedPassword == nullptr || *hashedPassword == '\0' || clientCertificate != nullptr) return false;
  {
    MutexLock hold(mutex_);
    // Lookup and removal are one step under the lock, so two connections racing with the same
    // token cannot both pass.
    if (hashed_.erase(hashedPassword) == 0) return false;
  }
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Connection accepted on a nonce token, invalidating it.");
  privilege = kPrivilegeUser;
  return true;
}

}  // namespace Vell
