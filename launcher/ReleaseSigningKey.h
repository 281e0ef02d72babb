// The public key whose signatures make a release manifest acceptable to the launcher's
// self-update: a build setting (cmake/VellReleaseSigning.cmake), as DER bytes that
// ReadDerPublicKey (base/OpenSslUtilities.h) reads. Any thread.
#pragma once

#include <cstdint>
#include <vector>

#include <openssl/types.h>

namespace Vell {

const std::vector<uint8_t>& EmbeddedReleaseSigningKey();

// The same key, read once for the whole process and kept for its life; null when the
// bytes cannot be read (then every manifest is refused). The one place that reads it.
EVP_PKEY* ReleaseSigningPublicKey();

}  // namespace Vell
