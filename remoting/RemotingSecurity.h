// Who may call what on a remoting server: privileges, the security options with their
// users, the crypto provider that hashes passwords and checks client keys, and the
// authorization rule that compares a caller's granted names with what a function
// requires.
//
// A server copies the options it is given once (RemotingServer::SetSecurityOptions) and
// reads them on its loop thread without a lock; the crypto provider is not owned and
// must outlive the server's use of it. A server without options authenticates nobody
// and serves no call. IsAuthorized is a pure function.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "binding/BindingRegistry.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace Vell {

enum RemotingPrivilege : uint8_t {
  kPrivilegeNone = 0,
  kPrivilegeUser = 127,
  kPrivilegeAdmin = 254,
  kPrivilegeLocal = 255,
};

// The user name of a connection that authenticates without one.
extern const char* const kAnonymousUser;

struct RemotingUser;

// Hashes passwords and checks client-certificate keys for the server.
class RemotingCryptoProvider {
 public:
  virtual ~RemotingCryptoProvider() = default;
  // True when `key` is one of the user's public keys.
  virtual bool VerifyPublicKey(const RemotingUser& user, const void* key) = 0;
  // The stored form of `password` for the user: PBKDF2-HMAC with the named digest over
  // the password, the user's salt and `iterations`, in base64; empty on any failure.
  virtual std::string HashPassword(const RemotingUser& user, const char* password, const std::string& digestName,
                                   uint32_t iterations) = 0;
};

struct RemotingUser {
  std::string passwordHash;  // the stored form (RemotingServer::HashUserPassword)
  std::vector<uint8_t> salt;
  bool passwordEnabled = false;
  std::vector<EVP_PKEY*> publicKeys;  // not owned
  uint8_t privilege = kPrivilegeNone;
  std::vector<std::string> grants;
};

struct RemotingSecurityOptions {
  // Decides alone when set: fills the privilege and granted names and says whether the
  // user is accepted. Runs on the server's loop thread.
  using CredentialsCallback = std::function<bool(uint8_t& privilege, std::vector<std::string>& granted,
                                                 const std::string& user, const char* password, const void* context)>;

  std::string localGrant;  // the one name granted to trusted local peers
  uint8_t defaultMinimumPrivilege = kPrivilegeNone;
  std::vector<std::vector<std::string>> defaultAuthorizations;
  std::unordered_map<std::string, RemotingUser, BindingNameHash> users;
  std::string digestName;  // an OpenSSL digest name, "sha256"
  uint32_t iterations = 1000;
  // Makes every caller from this machine an administrator, whatever it presents; only
  // for servers that mean to trust every local process.
  bool trustLocalPeers = false;
  RemotingCryptoProvider* cryptoProvider = nullptr;
  CredentialsCallback credentialsCallback;
};

// Whether the granted names satisfy one of the alternatives: every name of some
// alternative covered by a grant. A grant covers a name that equals it or begins with it
// followed by "."; the empty grant covers every name. No alternatives: authorized.
bool IsAuthorized(const std::vector<std::string>& granted,
                  const std::vector<std::vector<std::string>>& alternatives);

// Compares two password hashes in constant time; an empty stored hash never matches.
bool PasswordHashesMatch(const std::string& stored, const std::string& presented);

}  // namespace Vell
