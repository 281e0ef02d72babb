/*
 * Turns the raw details of a transfer into log fields and failure codes. Response headers are
 * matched by name against a fixed set of networks, the leading certificate is rendered through
 * OpenSSL as text and hexadecimal, and numeric transport results are sorted into patcher codes and
 * yes/no classes. The functions share only the constants below and keep no state, so they can be
 * called in any order.
 */
#include "patching/download/DownloadDiagnostics.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "patching/progress/PatchErrors.h"

namespace Vell::PatchDownloader {

namespace {

// libcurl's results as the Downloader tells them apart.
constexpr int32_t kUnsupportedProtocol = 1;
constexpr int32_t kUrlMalformed = 3;
constexpr int32_t kCouldNotResolveHost = 6;
constexpr int32_t kWeirdServerReply = 8;
constexpr int32_t kTooManyRedirects = 47;
constexpr int32_t kCouldNotConnect = 7;
constexpr int32_t kOperationTimedOut = 28;
constexpr int32_t kSslConnectError = 35;
constexpr int32_t kReceiveError = 56;
constexpr int32_t kPeerFailedVerification = 60;
constexpr int32_t kSslIssuerError = 83;
constexpr int32_t kSslInvalidCertStatus = 91;

// A name longer than the buffer is cut off by OpenSSL rather than overrunning it. A null or
// unprintable name gives an empty string, so the field is still written.
std::string NameText(X509_NAME* name) {
  char buffer[4096];
  if (name == nullptr || X509_NAME_oneline(name, buffer, sizeof buffer) == nullptr) return std::string();
  return buffer;
}

}  // namespace

CdnInfo DetectCdn(const HttpClient::HeaderList& headers) {
  CdnInfo info;
  // With "x-amz-cf-id" followed by "cf-ray", the result is "cloudfront" with the value of "cf-ray"
  // as its request ID.
  const auto network = [&info](const char* name, const std::string& value) {
    if (info.cdn.empty()) info.cdn = name;
    info.requestId = value;
  };
  for (const auto& [name, value] : headers) {
    if (name == "x-amz-cf-id") {
      network("cloudfront", value);
    } else if (name == "x-akamai-request-id") {
      network("akamai", value);
    } else if (name == "cf-ray") {
      network("cloudflare", value);
    } else if (name == "x-hw") {
      network("highwinds", value);
      // The text after the last dot is the cache status: "100.ab.c" gives "c". A value without a
      // dot leaves the status as it was.
      if (const size_t dot = value.rfind('.'); dot != std::string::npos) info.cache = value.substr(dot + 1);
    } else if (name == "x-lg-request-id") {
      network("lg", value);
    } else if (name == "x-cache" || name == "cf-cache-status") {
      info.cache = value;
    }
  }
  if (info.cdn.empty()) info.cdn = "unknown";
  return info;
}

void DescribeServerCertificates(StructuredLogging::FieldMap& fields,
                                const std::vector<std::shared_ptr<X509>>& certificates) {
  using StructuredLogging::Field;
  fields.insert_or_assign("certCount", Field::UInt(certificates.size()));
  if (certificates.empty() || certificates.front() == nullptr) return;
  X509* certificate = certificates.front().get();
  fields.insert_or_assign("certSubject", Field::Text(NameText(X509_get_subject_name(certificate))));
  fields.insert_or_assign("certIssuer", Field::Text(NameText(X509_get_issuer_name(certificate))));
  // The BIGNUM is a new allocation that this function must free. When the conversion fails, the
  // count, subject and issuer already written stay.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get_serialNumber(certificate), nullptr);
  if (serial == nullptr) return;
  if (char* hex = BN_bn2hex(serial)) {
    fields.insert_or_assign("certSerial", Field::Text(hex));
    OPENSSL_free(hex);
  }
  BN_free(serial);
}

int32_t PatchErrorFromTransportCode(int32_t transportCode) {
  switch (transportCode) {
    case kCouldNotResolveHost:
      return PatchErrors::AddressResolution;
    case kCouldNotConnect:
    case kOperationTimedOut:
    case kReceiveError:
      return PatchErrors::DownloaderConnection;
    case kSslConnectError:
    case kPeerFailedVerification:
    case kSslIssuerError:
    case kSslInvalidCertStatus:
      return PatchErrors::DownloaderServerError;
    // Every result not named above lands here, zero included, so ask only about a transfer that
    // failed.
    default:
      return PatchErrors::DownloaderClientError;
  }
}

bool IsTlsTransportFailure(int32_t transportCode) {
  return transportCode == kSslConnectError || transportCode == kPeerFailedVerification ||
         transportCode == kSslIssuerError || transportCode == kSslInvalidCertStatus;
}

bool IsTlsTrustFailure(int32_t transportCode) {
  // kSslConnectError is left out: a handshake that broke says nothing certain about the
  // certificate.
  return transportCode == kPeerFailedVerification || transportCode == kSslIssuerError ||
         transportCode == kSslInvalidCertStatus;
}

bool IsPermanentTransportFailure(int32_t transportCode) {
  return transportCode == kUnsupportedProtocol || transportCode == kUrlMalformed ||
         transportCode == kWeirdServerReply || transportCode == kTooManyRedirects;
}

}  // namespace Vell::PatchDownloader
