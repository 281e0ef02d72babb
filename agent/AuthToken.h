// One-time tokens of the agent link, and request ids: 16 bytes of OpenSSL's
// cryptographic random generator in URL-safe Base64 without padding (22 characters of
// A-Z, a-z, 0-9, '-' and '_').
//
// When the generator fails there is no token, never a weaker one: the caller fails.
// Thread-safe.
#pragma once

#include <functional>
#include <string>

#include "base/MaybeType.h"

namespace Vell {

using AuthTokenGenerator = std::function<MaybeType<Failure, std::string>()>;

MaybeType<Failure, std::string> GenerateAuthToken();

}  // namespace Vell
