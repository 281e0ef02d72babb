/*
 * Draws 16 random bytes and returns them as URL-safe text; any RAND_bytes result other than 1
 * becomes a failure with context.
 */
#include "agent/AuthToken.h"

#include <openssl/rand.h>

#include "base/Base64.h"
#include "base/OpenSslUtilities.h"

namespace Vell {

MaybeType<Failure, std::string> GenerateAuthToken() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return OpenSslErrorFailure().AddContext("Failed to generate an authentication token");
  }
  return Text::Base64UrlEncode(bytes, sizeof bytes);
}

}  // namespace Vell
