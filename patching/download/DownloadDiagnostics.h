// What the Downloader reports about a finished transfer besides its outcome: the
// content delivery network that answered (from its headers), the server's certificate
// after a TLS failure, and the patcher failure code of a transport error.
//
// Pure functions over their arguments: safe on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "base/StructuredFields.h"
#include "http/HttpClient.h"

namespace Vell::PatchDownloader {

struct CdnInfo {
  std::string cdn;        // "unknown" when no network was recognised
  std::string requestId;  // the network's identifier of this answer; empty when none
  std::string cache;      // the network's cache status; empty when none
};

// Reads the answer's headers (names in lower case) in order: the first recognised
// network names `cdn`; later headers overwrite the request ID and the cache status.
CdnInfo DetectCdn(const HttpClient::HeaderList& headers);

// Adds "certCount" and, for the first (the server's own) certificate, "certSubject",
// "certIssuer" and "certSerial" (upper-case hexadecimal) to `fields`.
void DescribeServerCertificates(StructuredLogging::FieldMap& fields,
                                const std::vector<std::shared_ptr<X509>>& certificates);

// The PatchErrors code of a non-zero transport (libcurl) result: 11 for a name that did
// not resolve, 5 for connection failures and time-outs, 7 for TLS failures, 6 otherwise.
int32_t PatchErrorFromTransportCode(int32_t transportCode);

// True for the transport results of a failed TLS handshake or certificate check, whose
// failures carry the server certificate's fields.
bool IsTlsTransportFailure(int32_t transportCode);

// True for the transport results of a server certificate that does not verify against the
// certificate authorities the client trusts (or whose status says it may not be trusted).
bool IsTlsTrustFailure(int32_t transportCode);

// True for the transport results that asking again will meet again: a scheme the client
// does not fetch (also as the target of a redirect), a malformed URL, an answer that is
// no HTTP and endless redirects.
bool IsPermanentTransportFailure(int32_t transportCode);

}  // namespace Vell::PatchDownloader
