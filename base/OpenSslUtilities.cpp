#include "base/OpenSslUtilities.h"

#include <limits>
#include <string>

#include <openssl/err.h>

namespace Vell {

namespace {

// The readers' failures are drained so that they cannot surface later as the cause of
// an unrelated error, and are not reported: callers see only the null result.
void DiscardFailure(const Failure&) {}

bool FitsOpenSslLength(size_t length) {
  return length <= static_cast<size_t>(std::numeric_limits<long>::max());
}

}  // namespace

Failure OpenSslErrorFailure() {
  const unsigned long first = ERR_peek_error();
  if (first == 0) return Failure("unknown error");

  std::string text;
  char buffer[1024];
  while (unsigned long code = ERR_get_error()) {
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += '|';
    text += buffer;
  }
  Failure failure;
  failure.SetMessage(std::move(text));
  failure.SetCode(static_cast<int32_t>(first));
  return failure;
}

X509* ReadDerCertificate(const uint8_t* bytes, size_t length) {
  X509* certificate = nullptr;
  if (bytes != nullptr && FitsOpenSslLength(length)) {
    const unsigned char* cursor = bytes;
    certificate = d2i_X509(nullptr, &cursor, static_cast<long>(length));
  }
  if (certificate == nullptr) DiscardFailure(OpenSslErrorFailure());
  return certificate;
}

EVP_PKEY* ReadDerPrivateKey(const uint8_t* bytes, size_t length) {
  EVP_PKEY* key = nullptr;
  if (bytes != nullptr && FitsOpenSslLength(length)) {
    const unsigned char* cursor = bytes;
    key = d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(length));
  }
  if (key == nullptr) DiscardFailure(OpenSslErrorFailure());
  return key;
}

}  // namespace Vell
