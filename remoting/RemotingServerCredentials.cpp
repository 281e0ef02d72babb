// RemotingServer's credentials (see remoting/RemotingServer.h and
// remoting/RemotingSecurity.h): the server's copy of the security options, the check of a
// connection's credentials (a credentials callback, a trusted local peer, or a configured
// user's password or public key), the stored form of a user's password, and the access
// requirements of a function entry.
//
// Ownership: the first SetSecurityOptions installs a copy that the server owns until it
// shuts down; the crypto provider the options name is not owned.
//
// Threads and locks: securityMutex_ guards installing and dropping the copy; readers see
// it through securityView_, without a lock, from any thread. CheckCredentials runs on the
// loop thread inside a transport's turn: it records the accepted user on the connection,
// which belongs to the loop and is not locked, and calls the options' credentials
// callback with no lock of the server held.
#include <memory>
#include <string>
#include <vector>

#include "remoting/RemotingServer.h"

namespace Vell {

bool RemotingServer::SetSecurityOptions(const RemotingSecurityOptions& options) {
  MutexLock hold(securityMutex_);
  if (security_ != nullptr) return true;
  security_ = std::make_unique<RemotingSecurityOptions>(options);
  securityView_.store(security_.get(), std::memory_order_release);
  return true;
}

bool RemotingServer::CheckCredentials(uint8_t& privilege, std::vector<std::string>& granted, const std::string& user,
                                      const char* password, const void* context, RemotingTransport* transport) {
  privilege = kPrivilegeNone;
  granted.clear();
  RemotingConnection* connection = FindConnection(transport);
  if (connection == nullptr) return false;
  const std::string name = user.empty() ? kAnonymousUser : user;
  const RemotingSecurityOptions* options = securityView_.load(std::memory_order_acquire);
  // Without options nobody is known, so nobody is let in.
  if (options == nullptr) return false;
  bool accepted = false;
  if (options->credentialsCallback) {
    accepted = options->credentialsCallback(privilege, granted, name, password, context);
  } else if (options->trustLocalPeers && IsLocalPeer(connection->id)) {
    privilege = kPrivilegeAdmin;
    granted.assign(1, options->localGrant);
    accepted = true;
  } else {
    auto found = options->users.find(name);
    if (found == options->users.end()) return false;
    const RemotingUser& record = found->second;
    accepted = record.passwordEnabled && password != nullptr && PasswordHashesMatch(record.passwordHash, password);
    if (!accepted && context != nullptr && options->cryptoProvider != nullptr) {
      accepted = options->cryptoProvider->VerifyPublicKey(record, context);
    }
    if (accepted) {
      privilege = record.privilege;
      granted = record.grants;
    }
  }
  if (!accepted) {
    privilege = kPrivilegeNone;
    granted.clear();
    return false;
  }
  connection->userName = name;
  // Anyone may be the anonymous user; a named user or a trusted local peer has shown
  // something, and keeps the connection when the server is full.
  if (name != kAnonymousUser || options->trustLocalPeers) connection->proven = true;
  return true;
}

std::string RemotingServer::HashUserPassword(const std::string& user, const std::string& password) const {
  const RemotingSecurityOptions* options = securityView_.load(std::memory_order_acquire);
  if (options == nullptr || password.empty() || options->cryptoProvider == nullptr || options->digestName.empty()) {
    return std::string();
  }
  auto found = options->users.find(user);
  if (found == options->users.end() || found->second.salt.empty()) return std::string();
  return options->cryptoProvider->HashPassword(found->second, password.c_str(), options->digestName,
                                               options->iterations);
}

bool RemotingServer::GetRequirements(const RemotingFunctionEntry* entry, uint8_t& minimumPrivilege,
                                     const std::vector<std::vector<std::string>>*& alternatives) const {
  const RemotingSecurityOptions* options = securityView_.load(std::memory_order_acquire);
  if (options == nullptr) return false;
  if (entry != nullptr && entry->securityDefaultsCopied != 0) {
    minimumPrivilege = entry->minimumPrivilege;
    alternatives = &entry->authorization;
  } else {
    minimumPrivilege = options->defaultMinimumPrivilege;
    alternatives = &options->defaultAuthorizations;
  }
  return true;
}

}  // namespace Vell
