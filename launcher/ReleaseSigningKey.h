// The public key whose signatures make a release manifest acceptable to the launcher's
// self-update: a build setting (cmake/VellReleaseSigning.cmake), as DER bytes that
// ReadDerPublicKey (base/OpenSslUtilities.h) reads. Any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace Vell {

const std::vector<uint8_t>& EmbeddedReleaseSigningKey();

}  // namespace Vell
