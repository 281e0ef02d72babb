// One request as a libcurl easy transfer: its settings, default headers, body source
// and destination, the callbacks that feed the request's callbacks, the filling of the
// Response when libcurl reports the transfer done, and its single delivery.
#include <curl/curl.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <string>
#include <string_view>

#include "base/StringPrintf.h"
#include "base/StringUtils.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileFunctions.h"
#include "http/HttpClientImpl.h"

namespace Vell {

namespace {

constexpr char kDefaultUserAgent[] = "User-Agent: VellNetwork/1.0.0";
constexpr char kWhiteSpace[] = " \t\n\v\f\r";
// The body is reserved up front from the announced length only up to this size; beyond
// it the body grows as the data arrives, so a lying Content-Length costs nothing.
constexpr uint64_t kMaxBodyReservation = 16 * 1024 * 1024;
// FinishTransfer keeps up to this many reset handles for StartTransfer to reuse; a handle that
// comes back when the list is full is cleaned up instead.
constexpr size_t kMaxIdleEasyHandles = 16;
constexpr char kAllowedProtocols[] = "http,https";
constexpr long kMaxRedirects = 30;
// Downloads to a file are the large ones: a larger receive buffer halves their system
// calls per byte.
constexpr long kFileDownloadBufferSize = 512 * 1024;

// The host part of `url` (scheme://[user@]host[:port]/...), as the request named it.
std::string HostOf(const std::string& url) {
  // For "me@box:8443/a" there is no scheme, so begin is 0 and authorityEnd is 11, the slash. The
  // '@' at 2 moves begin to 3, the colon is found at 6, and the result is "box". Bounding the
  // search by authorityEnd keeps an '@' or ':' in the path or query from being taken for part of
  // the host.
  const size_t scheme = url.find("://");
  size_t begin = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t authorityEnd = std::min(url.find_first_of("/?#", begin), url.size());
  if (const size_t at = url.rfind('@', authorityEnd); at != std::string::npos && at >= begin) begin = at + 1;
  // An IPv6 literal has colons of its own, so it is cut at its bracket and not at the first colon:
  // "[::1]:8443" gives "::1". Without a closing bracket inside the authority, the text is returned
  // as it stands, up to authorityEnd.
  if (begin < url.size() && url[begin] == '[') {
    const size_t close = url.find(']', begin);
    return close == std::string::npos || close > authorityEnd ? url.substr(begin, authorityEnd - begin)
                                                              : url.substr(begin + 1, close - begin - 1);
  }
  const size_t colon = url.find(':', begin);
  return url.substr(begin, std::min(colon, authorityEnd) - begin);
}

// The date and time `time` gives, as "2026-12-17 09:30 UTC"; empty where it gives none.
std::string UtcText(const ASN1_TIME* time) {
  std::tm parts{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return {};
  char text[32] = {};
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts) == 0) return {};
  return text;
}

// Why the certificate of a handshake that failed verification was refused, after "the
// server ...": out of its dates or for other names where that is why (OpenSSL's verdict,
// `verdict` (HttpClientImpl.h), passed the chain when only the name failed, which libcurl
// checks itself), not issued by an authority this program trusts otherwise. `leaf` is the server's own certificate
// where it was kept, `host` the name the server was reached by.
std::string CertificateRefusal(long verdict, const std::shared_ptr<X509>& leaf, const std::string& host) {
  // The date is added only where the certificate was kept and its time can be read; otherwise the
  // sentence ends without one.
  const auto dated = [&](const char* what, const ASN1_TIME* time) {
    const std::string when = leaf != nullptr ? UtcText(time) : std::string();
    return std::string(what) + (when.empty() ? std::string() : " " + when);
  };
  switch (verdict) {
    // X509_V_OK is what OnVerifyCertificate leaves when OpenSSL's checks all passed. A transfer
    // that failed verification even so failed libcurl's own comparison of the name, hence the same
    // text as for OpenSSL's two mismatch verdicts.
    case X509_V_OK:
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "presented a certificate that is not for the name it was reached by (" + host + ")";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return dated("presented a certificate that expired", leaf != nullptr ? X509_get0_notAfter(leaf.get()) : nullptr);
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return dated("presented a certificate that is valid only from",
                   leaf != nullptr ? X509_get0_notBefore(leaf.get()) : nullptr);
    default:
      return "presented a certificate that does not verify against the certificate authorities this program "
             "trusts";
  }
}

}  // namespace

// libcurl calls this once per header line, line end included. A return value other than the line's
// length makes it fail the transfer, which is how a false from onStatusLine or onHeader aborts:
// the 0 returned cannot equal the length of a line that has at least its line end.
size_t HttpClient::Impl::OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  ActiveTransfer* record = static_cast<ActiveTransfer*>(user);
  const HttpClient::Request& request = record->transfer.request;
  const size_t length = size * count;
  // Every line of every response passes here: it is cut up in place rather than copied
  // piece by piece.
  const std::string_view line(data, length);
  const size_t colon = line.find(':');
  // Lines without a colon are the status line and also the empty line that closes a header block,
  // so onStatusLine sees both, with their line ends still on.
  if (colon == std::string_view::npos) {
    if (request.onStatusLine && !request.onStatusLine(std::string(line))) return 0;
    return length;
  }
  std::string name(line.substr(0, colon));
  Text::ToLowerInPlace(name);
  const std::string_view rest = line.substr(colon + 1);
  std::string value;
  // For " text/html\r\n" first is 1 and the last character that is not white space is at 9, so 9
  // characters are kept. A value of nothing but white space finds no first character and stays
  // empty.
  if (const size_t first = rest.find_first_not_of(kWhiteSpace); first != std::string_view::npos) {
    value.assign(rest.substr(first, rest.find_last_not_of(kWhiteSpace) - first + 1));
  }
  if (request.onHeader) {
    // With onHeader set, the headers go to the callback and response.headers stays empty. Without
    // it they pile up in order of arrival: repeated names stay separate entries, and the headers
    // of redirects that were followed come before those of the final answer.
    if (!request.onHeader(name, value)) return 0;
  } else {
    record->response.headers.emplace_back(std::move(name), std::move(value));
  }
  return length;
}

// The body goes to one of three places, tried in this order: the download file, onData, or
// response.body. Returning fewer bytes than were offered makes libcurl fail the transfer;
// returning the pause value makes it keep the bytes and offer them again once the transfer is
// resumed.
size_t HttpClient::Impl::OnBodyData(char* data, size_t size, size_t count, void* user) {
  ActiveTransfer* record = static_cast<ActiveTransfer*>(user);
  const size_t length = size * count;
  // libcurl forgets a pause set before the transfer began, so a transfer that started
  // paused is held here, before any of its body is taken or written.
  if (record->transfer.paused) return CURL_WRITEFUNC_PAUSE;
  // A short write, on a full disk for instance, returns fewer bytes than libcurl offered and so
  // ends the transfer with a write error.
  if (record->downloadFile != nullptr) return std::fwrite(data, 1, length, record->downloadFile);
  if (record->transfer.request.onData) {
    bool pause = false;
    if (!record->transfer.request.onData(data, length, pause)) return 0;
    // libcurl counts nothing of a paused call as taken, so onData gets these same bytes again
    // after the resume. A callback that asks for a pause must not have consumed them.
    if (pause) {
      record->transfer.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    return length;
  }
  std::string& body = record->response.body;
  // libcurl hands over the body decoded, so a small compressed answer cannot expand
  // past the limit either.
  const uint64_t limit = record->transfer.request.maxBodyBytes;
  // Written as a subtraction so that the sum cannot overflow; the first test keeps limit - length
  // from wrapping. With a limit of 100 and 90 bytes held, 10 more pass (90 > 90 is false) and 11
  // do not (90 > 89). The flag tells CompleteTransfers to replace libcurl's general write error
  // with one that names the limit.
  if (length > limit || body.size() > limit - length) {
    record->bodyTooLarge = true;
    return 0;
  }
  // Done for the first piece, before anything is stored. The announced length is that of the body
  // as sent, so a compressed body can outgrow the reservation, and append then enlarges the string
  // as usual.
  if (body.empty()) {
    curl_off_t announced = -1;
    if (curl_easy_getinfo(record->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0) {
      body.reserve(static_cast<size_t>(
          std::min<uint64_t>({static_cast<uint64_t>(announced), kMaxBodyReservation, limit})));
    }
  }
  body.append(data, length);
  return length;
}

// Feeds the upload from the file or from onRead. To libcurl a return of 0 means the end of the
// body, so "nothing yet" has to be told apart from "no more" by pausing.
size_t HttpClient::Impl::OnUploadRead(char* buffer, size_t size, size_t count, void* user) {
  ActiveTransfer* record = static_cast<ActiveTransfer*>(user);
  if (record->transfer.paused) return CURL_READFUNC_PAUSE;
  if (record->uploadFile != nullptr) return std::fread(buffer, 1, size * count, record->uploadFile);
  auto& onRead = record->transfer.request.onRead;
  if (!onRead) return 0;
  // length goes in as the room in the buffer and comes back as the number of bytes onRead put
  // there.
  size_t length = size * count;
  bool more = false;
  if (!onRead(buffer, length, more)) return CURL_READFUNC_ABORT;
  // These last bytes still have to be sent, so the end cannot be reported in the same call.
  // Clearing onRead makes the next call return 0 above, and it also releases whatever the callback
  // had captured.
  if (!more) {
    onRead = nullptr;  // the next call reports the end of the body
    return length;
  }
  // Returning this 0 would end the body early. The transfer is paused instead, and its paused flag
  // holds further calls back until it is resumed.
  if (length == 0) {
    record->transfer.paused = true;
    return CURL_READFUNC_PAUSE;
  }
  return length;
}

// Called when libcurl has to send the body again from an earlier point, as after some redirects.
// StartTransfer installs it only where onSeek is set, so onSeek is called without a check.
int HttpClient::Impl::OnUploadSeek(void* user, curl_off_t offset, int origin) {
  return static_cast<ActiveTransfer*>(user)->transfer.request.onSeek(offset, origin) ? CURL_SEEKFUNC_OK
                                                                   : CURL_SEEKFUNC_FAIL;
}

// A false from onProgress becomes a nonzero return, on which libcurl aborts the transfer. It is
// installed only where onProgress is set.
int HttpClient::Impl::OnProgress(void* user, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
               curl_off_t uploaded) {
  return static_cast<ActiveTransfer*>(user)->transfer.request.onProgress(downloadTotal, downloaded, uploadTotal, uploaded)
             ? 0
             : 1;
}

// Passes on libcurl's own remarks and drops the headers, the body data and the TLS data that the
// same callback receives. The text has no terminating zero, so its size has to go along.
int HttpClient::Impl::OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type == CURLINFO_TEXT) static_cast<ActiveTransfer*>(user)->transfer.request.onDebugText(std::string(data, size));
  return 0;
}

// Runs after the socket is created and before it connects, so onSocketOption can still set options
// that matter to the connect. Its refusal makes libcurl give up the connection.
int HttpClient::Impl::OnSocketOption(void* user, curl_socket_t socket, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  ActiveTransfer* record = static_cast<ActiveTransfer*>(user);
  // From here on libcurl closes the socket through OnCloseSocket, whatever the answer.
  record->owner->impl_->connectionSockets.insert(socket);
  const auto& onSocketOption = record->transfer.request.onSocketOption;
  if (!onSocketOption) return CURL_SOCKOPT_OK;
  return onSocketOption(socket) ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
}

// The context can live on with its connection after the record is erased. The record is therefore
// used during this call alone, and OnSslContext stores the transfer's ID in the context instead of
// this pointer.
CURLcode HttpClient::Impl::OnSslContextFunction(CURL*, void* sslContext, void* user) {
  ActiveTransfer* record = static_cast<ActiveTransfer*>(user);
  return static_cast<CURLcode>(HttpClient::OnSslContext(record->owner, record, sslContext));
}

// Must directly follow the failed open, since another system call in between could replace the
// last error. The error buffer serves as scratch space here: the handle is not yet running, so
// libcurl has nothing in it to lose.
void HttpClient::Impl::ReportFileError(ActiveTransfer& record, const char* format) {
  GetLastErrorText(record.errorBuffer, sizeof record.errorBuffer);
  StringPrintfTo(record.response.error, format, static_cast<const char*>(record.errorBuffer));
}

// Takes libcurl's list where there is one and otherwise the certificates that OnVerifyCertificate
// kept, which covers a failed handshake. It has to run while the easy handle still holds its
// results, before FinishTransfer resets it. Since it may move handshakeCertificates away, whatever
// reads those must come earlier.
void HttpClient::Impl::CollectCertificates(ActiveTransfer& record) {
  auto& certificates = record.response.certificates;
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(record.easy, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr ||
      info->num_of_certs <= 0) {
    certificates = std::move(record.handshakeCertificates);
    return;
  }
  certificates.reserve(static_cast<size_t>(std::max(info->num_of_certs, 0)));
  for (int position = 0; position < info->num_of_certs; ++position) {
    // Each certificate is a list of "name:value" strings. The one named "Cert" holds the PEM text,
    // which starts after the 5 characters of "Cert:"; the other fields are skipped. The first one
    // that parses ends the search for this position.
    for (curl_slist* entry = info->certinfo[position]; entry != nullptr; entry = entry->next) {
      if (std::strncmp(entry->data, "Cert:", 5) != 0) continue;
      BIO* bio = BIO_new(BIO_s_mem());
      if (bio == nullptr) continue;
      BIO_puts(bio, entry->data + 5);
      X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      if (certificate != nullptr) {
        certificates.emplace_back(certificate, X509_free);
        break;
      }
    }
  }
}

// Returns true once the transfer is handed to libcurl. On false the failure has already been
// delivered through FinishTransfer and the record erased, so the caller must neither deliver it
// again nor touch the record.
bool HttpClient::StartTransfer(Transfer transfer) {
  Impl& impl = *impl_;
  const uint64_t id = transfer.id;
  // libcurl is given this record's address as the data of the callbacks below, so the record has
  // to stay where it is until FinishTransfer erases it. The ID must not be in use already, or the
  // running transfer's record would be overwritten.
  ActiveTransfer& record = impl.activeTransfers[id];
  record.owner = this;
  record.transfer = std::move(transfer);
  const Request& request = record.transfer.request;
  const Options& options = impl.options;

  // FinishTransfer reset the handle before it was put in this list, so a reused one starts from
  // libcurl's defaults like a new one.
  if (!impl.idleEasyHandles.empty()) {
    record.easy = impl.idleEasyHandles.back();
    impl.idleEasyHandles.pop_back();
  } else {
    record.easy = curl_easy_init();
  }
  if (record.easy == nullptr) {
    record.response.error = "Error creating transfer";
    FinishTransfer(record);
    return false;
  }
  CURL* easy = record.easy;
  // This is how CompleteTransfers gets from a finished easy handle back to its record.
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &record);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, record.errorBuffer);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // URLs arrive from configuration and manifests, and redirects from servers: only HTTP
  // is spoken, so that none of them can read local files or talk another protocol to a
  // service on this machine, and a redirect loop ends even without a time limit.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.followLocation ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Answers of 400 and above still deliver their headers and body; CompleteTransfers judges the
  // status itself.
  curl_easy_setopt(easy, CURLOPT_FAILONERROR, 0L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, Impl::OnHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &record);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, Impl::OnSslContextFunction);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &record);
  if (request.onProgress) {
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, Impl::OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &record);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  }
  if (request.onDebugText) {
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, Impl::OnDebug);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &record);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, request.tcpKeepAlive ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 60L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 1L);
  // libcurl obeys whichever of the two connect timeouts was set last, so a millisecond value of 0
  // or more replaces the one in seconds, and a negative one leaves the seconds in force.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connectTimeoutSeconds));
  if (request.connectTimeoutMs >= 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeoutMs));
  }
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(request.timeoutSeconds));
  // Ends a transfer that averages less than 1 byte per second for stallSeconds. A large download
  // that is slow but moving goes on, which a total timeout would not allow.
  if (request.stallSeconds > 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stallSeconds));
  }
  // The asterisk matches every host, so proxies named in environment variables such as https_proxy
  // are ignored as well.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, options.verifyPeer ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, options.verifyPeer ? 2L : 0L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, request.forbidReuse ? 1L : 0L);
  // HTTP/2 is negotiated within the TLS handshake only; plain http requests stay at HTTP/1.1 with
  // either setting.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   options.http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS)
                                 : static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_TCP_FASTOPEN, 0L);
  if (impl.resolveList != nullptr) curl_easy_setopt(easy, CURLOPT_RESOLVE, impl.resolveList);
  if (request.acceptEncoding) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  if (options.collectCertificateInfo) curl_easy_setopt(easy, CURLOPT_CERTINFO, 1L);
  if (!options.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.caFile.c_str());
  if (request.maxReceiveBytesPerSecond != 0) {
    curl_easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE,
                     static_cast<curl_off_t>(request.maxReceiveBytesPerSecond));
  }
  if (request.maxSendBytesPerSecond != 0) {
    curl_easy_setopt(easy, CURLOPT_MAX_SEND_SPEED_LARGE,
                     static_cast<curl_off_t>(request.maxSendBytesPerSecond));
  }
  if (request.receiveBufferSize != 0) {
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(request.receiveBufferSize));
  }
  if (request.uploadBufferSize != 0) {
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(request.uploadBufferSize));
  }
  // Both parts are needed: a user name with an empty password sends no credentials.
  if (!request.userName.empty() && !request.password.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(easy, CURLOPT_USERNAME, request.userName.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, request.password.c_str());
  }

  if (!request.downloadFilePath.empty()) {
    // Opening for writing empties an existing file before the server has answered. If the open
    // fails, downloadFile stays null, and so FinishTransfer does not delete whatever is at that
    // path.
    record.downloadFile = FileSystem::FOpenA(request.downloadFilePath.c_str(), "wb");
    if (record.downloadFile == nullptr) {
      Impl::ReportFileError(record, "Error opening download file: %1");
      FinishTransfer(record);
      return false;
    }
    // Set after request.receiveBufferSize, which it therefore overrides for downloads to a file.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kFileDownloadBufferSize);
  }
  // Files are written and read through the client's own callbacks too, as libcurl's
  // plain writer and reader would, so that a transfer that starts paused stays paused.
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Impl::OnBodyData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &record);

  // One source supplies the body: onRead comes before uploadFilePath, and that before
  // request.body. The size of what onRead will supply is not known here, so libcurl is given none.
  if (request.onRead) {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, Impl::OnUploadRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, &record);
    if (request.onSeek) {
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, Impl::OnUploadSeek);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, &record);
    }
  } else if (!request.uploadFilePath.empty()) {
    record.uploadFile = FileSystem::FOpenA(request.uploadFilePath.c_str(), "rb");
    if (record.uploadFile == nullptr) {
      Impl::ReportFileError(record, "Error opening upload file: %1");
      FinishTransfer(record);
      return false;
    }
    // The size is found by seeking to the end; the seek back is needed because OnUploadRead reads
    // from the current position.
    std::fseek(record.uploadFile, 0, SEEK_END);
    const curl_off_t size = static_cast<curl_off_t>(std::ftell(record.uploadFile));
    std::fseek(record.uploadFile, 0, SEEK_SET);
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, size);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, Impl::OnUploadRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, &record);
  } else if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    // The size is given because the body may contain zero bytes, and because an empty POST or PUT
    // must still announce a length of 0. libcurl keeps the pointer without copying, so the body
    // has to stay unchanged in the record while the transfer runs.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  }

  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, Impl::OnSocketOption);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &record);
  // A connection outlives its transfer in libcurl's cache, so its closing reports to
  // the client.
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, Impl::OnCloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);

  // The method is set after the body options because these change it. HTTPGET switches an upload
  // or post back off; NOBODY tells libcurl not to wait for a body that a HEAD answer does not
  // have; CUSTOMREQUEST replaces just the method's name and leaves the body as set above.
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  bool hasAccept = false;
  bool hasExpect = false;
  bool hasUserAgent = false;
  // Names are compared in lower case, so a request's own "USER-AGENT" also keeps the default from
  // being added beside it. An entry with an empty value has nothing after its colon, which libcurl
  // takes as an order to leave that header out.
  for (const auto& [name, value] : request.headers) {
    const std::string lowerName = Text::ToLower(name);
    hasAccept = hasAccept || lowerName == "accept";
    hasExpect = hasExpect || lowerName == "expect";
    hasUserAgent = hasUserAgent || lowerName == "user-agent";
    record.headerList = curl_slist_append(record.headerList, (name + ": " + value).c_str());
  }
  if (!hasAccept) {
    record.headerList =
        curl_slist_append(record.headerList, ("Accept: " + options.defaultAccept).c_str());
  }
  if ((request.method == "PUT" || request.method == "POST") && !hasExpect) {
    // Without it libcurl would wait for a 100-continue answer before sending the body.
    record.headerList = curl_slist_append(record.headerList, "Expect: ");
  }
  if (!hasUserAgent) {
    // The constant already includes the header's name. With the product "Demo" and version "2.1"
    // the line is "User-Agent: VellNetwork/1.0.0 Demo/2.1"; if either is empty, the constant goes
    // out alone.
    const std::string userAgent =
        options.productName.empty() || options.productVersion.empty()
            ? std::string(kDefaultUserAgent)
            : StringPrintf("%1 %2/%3", kDefaultUserAgent, options.productName, options.productVersion);
    record.headerList = curl_slist_append(record.headerList, userAgent.c_str());
  }
  // libcurl uses this list, and the connectTo list below, without copying them, so both stay in
  // the record and are freed in FinishTransfer after the handle has left the multi handle.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, record.headerList);
  for (const std::string& entry : request.connectTo) {
    record.connectTo = curl_slist_append(record.connectTo, entry.c_str());
  }
  if (record.connectTo != nullptr) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, record.connectTo);

  if (record.transfer.paused) curl_easy_pause(easy, CURLPAUSE_ALL);
  curl_multi_add_handle(impl.multi, easy);
  return true;
}

// Takes the finished transfers from libcurl one by one, fills in their responses, delivers them
// and starts waiting ones in the places they leave.
void HttpClient::CompleteTransfers() {
  Impl& impl = *impl_;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(impl.multi, &queued)) {
    char* privateData = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &privateData);
    ActiveTransfer& record = *reinterpret_cast<ActiveTransfer*>(privateData);
    Response& response = record.response;
    // The message is no longer valid once FinishTransfer removes the handle, so what is needed
    // from it is read first.
    CURL* easy = record.easy;
    const CURLcode result = message->data.result;

    response.curlCode = static_cast<int32_t>(result);
    response.error = record.errorBuffer;
    switch (result) {
      // Reads the kept certificates before CollectCertificates below can move them away. The first
      // is the server's own, since OnVerifyCertificate stores them in the order the server sent
      // them.
      case CURLE_PEER_FAILED_VERIFICATION: {
        response.tlsRefusal = CertificateRefusal(
            record.handshakeVerdict, record.handshakeCertificates.empty() ? nullptr : record.handshakeCertificates.front(),
            HostOf(record.transfer.request.url));
        break;
      }
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_INVALIDCERTSTATUS:
        response.tlsRefusal = "presented a certificate that does not verify against the certificate authorities "
                              "this program trusts";
        break;
      case CURLE_SSL_CONNECT_ERROR:
        // The text OnTlsMessage or OnTlsState noted; it is empty if neither of them recorded a
        // cause.
        response.tlsRefusal = record.handshakeRefusal;
        break;
      default:
        break;
    }
    // A swap with an empty string releases the memory, where clear() would keep the capacity.
    if (record.bodyTooLarge) {
      // What arrived is no answer; the memory goes at once.
      std::string().swap(response.body);
      response.error = StringPrintf("Response body larger than %1 bytes",
                                    record.transfer.request.maxBodyBytes);
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.statusCode = static_cast<int32_t>(status);
    curl_off_t uploaded = 0;
    curl_off_t downloaded = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &downloaded);
    response.uploadedBytes = static_cast<uint64_t>(uploaded);
    response.downloadedBytes = static_cast<uint64_t>(downloaded);
    curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME, &response.nameLookupTime);
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME, &response.connectTime);
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME, &response.appConnectTime);
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME, &response.preTransferTime);
    curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME, &response.startTransferTime);
    curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME, &response.totalTime);
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_TIME, &response.redirectTime);
    // One unsigned comparison accepts 200 to 399: 204 gives 4 and 399 gives 199, while 404 gives
    // 204 and fails. A status of 0, when no answer came, wraps to 4294967096 and fails too.
    response.succeeded = result == CURLE_OK && static_cast<uint32_t>(status - 200) <= 199;
    char* address = nullptr;
    // The address belongs to the easy handle, so it is copied before the handle is reset.
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &address) == CURLE_OK && address != nullptr) {
      response.serverAddress = address;
    }
    if (impl.options.collectCertificateInfo) Impl::CollectCertificates(record);

    // The record is erased in here, so record and response must not be used afterwards. Waiting
    // transfers are started after that, when this one no longer counts among the active ones.
    FinishTransfer(record);
    StartPendingTransfers();
  }
}

// The one way out for a transfer, whether it ran or failed in StartTransfer, so each resource is
// checked before its release. The handle is detached first because libcurl may use the header
// lists and files until then. A handle that was never added is removed without effect.
void HttpClient::FinishTransfer(ActiveTransfer& record) {
  Impl& impl = *impl_;
  if (record.easy != nullptr) {
    curl_multi_remove_handle(impl.multi, record.easy);
    if (impl.idleEasyHandles.size() < kMaxIdleEasyHandles) {
      // Also drops the pointers to this record from the handle, so that nothing leads to it once
      // it is erased.
      curl_easy_reset(record.easy);
      impl.idleEasyHandles.push_back(record.easy);
    } else {
      curl_easy_cleanup(record.easy);
    }
    record.easy = nullptr;
  }
  curl_slist_free_all(record.headerList);
  record.headerList = nullptr;
  curl_slist_free_all(record.connectTo);
  record.connectTo = nullptr;
  if (record.uploadFile != nullptr) {
    std::fclose(record.uploadFile);
    record.uploadFile = nullptr;
  }
  if (record.downloadFile != nullptr) {
    // Closing writes out buffered data, so onComplete finds the whole file. Unless the transfer
    // succeeded the file is deleted, also after a 404, where it would hold the server's error
    // page.
    std::fclose(record.downloadFile);
    record.downloadFile = nullptr;
    if (!record.response.succeeded) {
      FileSystem::DeleteFileA(record.transfer.request.downloadFilePath.c_str());
    }
  }
  // Copied so that the key passed to erase does not lie inside the element being erased. The
  // record is still in activeTransfers while onComplete runs.
  const uint64_t id = record.transfer.id;
  DeliverResponse(record.transfer, std::move(record.response));
  impl.activeTransfers.erase(id);
}

// The promise is fulfilled on both paths, and must be just once, as a second set_value throws.
// With onComplete set, the callback gets the response and the promise an empty one after it
// returns, so whoever waits on the future knows that the callback has finished.
void HttpClient::DeliverResponse(Transfer& transfer, Response response) {
  if (transfer.request.onComplete) {
    transfer.request.onComplete(std::move(response));
    transfer.promise.set_value(Response());
  } else {
    transfer.promise.set_value(std::move(response));
  }
}

}  // namespace Vell
