/*
 * Decides by plain string comparison whether granted names meet a requirement and whether two
 * password hashes are equal, keeping no state between calls.
 */
#include "remoting/RemotingSecurity.h"

#include <openssl/crypto.h>

namespace Vell {

const char* const kAnonymousUser = "anonymous";

namespace {

bool Covers(const std::string& grant, const std::string& name) {
  if (grant.empty()) return true;
  if (name.size() < grant.size() || name.compare(0, grant.size(), grant) != 0) return false;
  // The boundary test stops a grant "app.log" from covering "app.logs": the prefix matches, but
  // the next character is "s", not ".".
  return name.size() == grant.size() || name[grant.size()] == '.';
}

}  // namespace

bool IsAuthorized(const std::vector<std::string>& granted,
                  const std::vector<std::vector<std::string>>& alternatives) {
  if (alternatives.empty()) return true;
  for (const std::vector<std::string>& required : alternatives) {
    // Stays true for an alternative that lists no names, so such an alternative authorizes even a
    // caller without grants.
    bool all = true;
    for (const std::string& name : required) {
      bool covered = false;
      for (const std::string& grant : granted) {
        if (Covers(grant, name)) {
          covered = true;
          break;
        }
      }
      if (!covered) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

bool PasswordHashesMatch(const std::string& stored, const std::string& presented) {
  // CRYPTO_memcmp reads the same number of bytes from both buffers, so unequal sizes must be
  // turned away first.
  if (stored.empty() || stored.size() != presented.size()) return false;
  return CRYPTO_memcmp(stored.data(), presented.data(), stored.size()) == 0;
}

}  // namespace Vell
