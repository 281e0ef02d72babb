/*
 * Parses the embedded key in a static's initializer, so concurrent first callers wait and a null
 * result stays.
 */
#include "launcher/ReleaseSigningKey.h"

#include "base/OpenSslUtilities.h"

namespace Vell {

EVP_PKEY* ReleaseSigningPublicKey() {
  static const EvpPkeyPtr key = [] {
    const std::vector<uint8_t>& der = EmbeddedReleaseSigningKey();
    return EvpPkeyPtr(ReadDerPublicKey(der.data(), der.size()));
  }();
  return key.get();
}

}  // namespace Vell
