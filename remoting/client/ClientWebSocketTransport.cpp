/*
 * Connects a client to a remoting server over a WebSocket, with or without TLS, and exchanges
 * messages as JSON, YAML or MessagePack. Connect opens the socket and runs SetupTls (for https and
 * wss) and Handshake, after which Send and Receive carry messages. Outgoing frames queue in
 * pending_ and leave through SendPending; incoming bytes gather in input_, from which ReadFrames
 * builds message_ and DecodeMessage makes the value. The socket is non-blocking, so waiting is
 * done by polling against deadlines. A failed read or write closes the socket at once; Close then
 * releases the TLS objects and the buffers.
 */
#include "remoting/client/ClientWebSocketTransport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "base/Base64.h"
#include "base/OpenSslUtilities.h"
#include "base/StringPrintf.h"
#include "base/StringUtils.h"
#include "base/Utf8Decoder.h"
#include "base/platform/ErrorText.h"
#include "binding/Json.h"
#include "binding/MessagePack.h"
#include "binding/Yaml.h"
#include "logging/Log.h"
#include "remoting/RemotingSerializedFormat.h"

namespace Vell {

namespace {

constexpr uint64_t kFailureChannels = Log::Channel::DBG | Log::Channel::NET;
constexpr uint64_t kNoteChannels = Log::Channel::GEN | Log::Channel::NET;
// Limits each single wait of the handshake, not its total: a server that sends its answer in small
// pieces gets a new 5000 ms for each one.
constexpr int32_t kHandshakeWaitMs = 5000;
// The blank line that ends the server's response has to lie within this many bytes, or Handshake
// gives up.
constexpr size_t kMaxResponseHead = 4095;
// The most that one ReceiveBytes call adds to input_; its callers loop for more.
constexpr size_t kReadPiece = 1024;

// Deadlines are computed from the steady clock, so setting the system time neither shortens nor
// lengthens a wait.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string ErrorText(uint32_t error) {
  char buffer[256];
  return GetErrorText(error, buffer, sizeof buffer);
}

// These two errors mean "try again", not that the connection is broken: a signal cut the call
// short, or the non-blocking socket had nothing to give or no room.
bool IsRetry(uint32_t error) { return error == Win32Error::SocketInterrupted || error == Win32Error::SocketWouldBlock; }

// Folds ASCII letters only, whatever the locale, which is enough for header names and hex digits.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool IsIPv4Literal(const std::string& host) {
  int parts = 0;
  size_t i = 0;
  // The bound includes host.size(), so that a trailing dot gets one more round: in "1.2.3." that
  // round finds no digits and returns false.
  while (i <= host.size()) {
    size_t digits = 0;
    int value = 0;
    // Stopping at four digits keeps value at 9999 or less, so a long run of digits can't overflow
    // it, and still lets the next check see that there were too many.
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && digits < 4) {
      value = value * 10 + (host[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++parts;
    if (i == host.size()) break;
    if (host[i] != '.') return false;
    ++i;
  }
  return parts == 4;
}

// Stands in for OpenSSL's chain verification when the options pin the server's
// certificate: the leaf's SHA-256 must be the pinned one.
int VerifyPinnedCertificate(X509_STORE_CTX* store, void* pin) {
  // The certificate is borrowed from the store context and must not be freed here.
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A SHA-256 digest has 32 bytes and so 64 hex digits. The comparison is exact, which is why
  // SetupTls lower-cases the pin before handing over its address.
  if (leaf != nullptr && X509_digest(leaf, EVP_sha256(), digest, &length) == 1 &&
      BytesToHex(std::vector<uint8_t>(digest, digest + length)) == *static_cast<const std::string*>(pin)) {
    return 1;
  }
  // Returning 0 ends the handshake; the error set here is the reason OpenSSL keeps for it.
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

void LogOpenSslErrors() {
  // Asking for a failure from an empty queue would log a message with no cause behind it.
  if (ERR_peek_error() == 0) return;
  Failure failure = OpenSslErrorFailure();
  Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: OpenSSL error: %s", failure.GetMessage());
}

// The TLS connection reads and writes through the transport's socket, whose sends never
// raise a signal when the peer has gone (OpenSSL's own socket layer would write with
// plain write() and let SIGPIPE end the process).
int SocketBioWrite(BIO* bio, const char* data, int size) {
  auto* socket = static_cast<Net::Socket*>(BIO_get_data(bio));
  // A retry flag left from an earlier call would make a real error look like a full socket, so the
  // flags are cleared before each write.
  BIO_clear_retry_flags(bio);
  const Net::SocketIo io = socket->Send(data, static_cast<size_t>(size));
  if (io.value >= 0) return static_cast<int>(io.value);
  // With this flag SSL_get_error reports SSL_ERROR_WANT_WRITE, and HandleSslError waits for the
  // socket. Without it the same -1 would count as an I/O error and end the connection.
  if (IsRetry(io.error)) BIO_set_retry_write(bio);
  return -1;
}

int SocketBioRead(BIO* bio, char* data, int size) {
  auto* socket = static_cast<Net::Socket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const Net::SocketIo io = socket->Receive(data, static_cast<size_t>(size));
  // A value of 0 is passed on as it is: it tells OpenSSL that the peer has ended its side.
  if (io.value >= 0) return static_cast<int>(io.value);
  if (IsRetry(io.error)) BIO_set_retry_read(bio);
  return -1;
}

// OpenSSL flushes its BIO during the handshake and takes a result of 0 as a failure, so the flush
// has to answer 1 although nothing is buffered here. Other commands answer 0, meaning unsupported.
long SocketBioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int SocketBioCreate(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO that isn't marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  // Made once, on first use, and kept until the process ends: each BIO of this kind refers to the
  // same method table, and each call to BIO_get_new_index uses up a type number.
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "Vell client socket");
    BIO_meth_set_write(made, SocketBioWrite);
    BIO_meth_set_read(made, SocketBioRead);
    BIO_meth_set_ctrl(made, SocketBioControl);
    BIO_meth_set_create(made, SocketBioCreate);
    return made;
  }();
  return method;
}

}  // namespace

// ---- Base ----

Net::Socket RemotingClientTransport::ConnectSocket(const Net::SocketAddress& address, uint32_t timeoutMs) {
  uint32_t error = 0;
  Net::Socket socket = Net::Socket::Create(Net::kSocketStream, error);
  if (!socket.IsValid()) {
    Log::Write(Log::WARN, kFailureChannels,
               "RemotingClientTransport: Couldn't create socket, socket() returned: %d with errno: %d: %s", -1,
               static_cast<int>(error), ErrorText(error).c_str());
    return {};
  }
  // Must come before Connect, so that connect returns at once and the poll below can enforce the
  // time limit. The socket stays non-blocking for its whole life, and later reads and writes count
  // on that.
  socket.SetNonBlocking();
  socket.SetNoDelay();
  error = socket.Connect(address);
  // SocketWouldBlock is the normal answer of a non-blocking connect: the attempt has started and
  // goes on in the background.
  if (error != 0 && error != Win32Error::SocketWouldBlock) {
    Log::Write(Log::WARN, kFailureChannels,
               "RemotingClientTransport: Couldn't connect to host, connect() returned: %d with errno: %d: %s", -1,
               static_cast<int>(error), ErrorText(error).c_str());
    return {};
  }
  if (error == 0) return socket;
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    Net::PollEntry entry{socket.Handle(), Net::kPollWrite, 0};
    // A timeout of 0 means no limit, which poll expects as -1. Otherwise only the rest is waited
    // for: with 3000 ms and an interruption after 1000, the next poll gets 2000.
    const int64_t left = timeoutMs == 0 ? -1 : std::max<int64_t>(0, deadline - NowMs());
    const Net::SocketIo waited = Net::Poll(&entry, 1, static_cast<int>(left));
    // An interrupted wait is repeated while time is left; one interrupted at the deadline falls
    // through and is reported as a timeout.
    if (waited.value < 0 && IsRetry(waited.error) && (timeoutMs == 0 || NowMs() < deadline)) continue;
    if (waited.value == 0 || (waited.value < 0 && IsRetry(waited.error))) {
      Log::Write(Log::WARN, kFailureChannels,
                 "RemotingClientTransport: Couldn't connect to host, select() timed out after %ums.", timeoutMs);
      return {};
    }
    if (waited.value < 0) {
      Log::Write(Log::WARN, kFailureChannels,
                 "RemotingClientTransport: Couldn't connect to host, select() returned: %d with errno: %d: %s", -1,
                 static_cast<int>(waited.error), ErrorText(waited.error).c_str());
      return {};
    }
    break;
  }
  // The wait ends for a refused connection too: its pending error tells them apart.
  error = socket.ConnectResult();
  if (error != 0) {
    Log::Write(Log::WARN, kFailureChannels,
               "RemotingClientTransport: Couldn't connect to host, connect() returned: %d with errno: %d: %s", -1,
               static_cast<int>(error), ErrorText(error).c_str());
    return {};
  }
  return socket;
}

// ---- Set-up ----

ClientWebSocketTransport::ClientWebSocketTransport() {
  // These defaults hold until Connect replaces options_ with the caller's.
  options_.format = kFormatMsgPack;
  options_.prettyJson = true;
  // The WebSocket standard has clients mask the frames they send, so the generator of masks is
  // seeded here, before a frame can be written.
  frameOptions_.isServer = false;
  frameOptions_.SeedMaskGenerator();
}

// The qualified call fixes which Close runs, as a destructor can't reach an override in a derived
// class. On an upgraded connection it sends a close frame and can block for up to
// options_.closeWaitMs.
ClientWebSocketTransport::~ClientWebSocketTransport() { ClientWebSocketTransport::Close(); }

bool ClientWebSocketTransport::SplitUrl(const std::string& url, UrlParts& parts) {
  const size_t separator = url.find("://");
  if (separator == std::string::npos || separator == 0) return false;
  parts.scheme = url.substr(0, separator);
  const size_t start = separator + 3;
  const size_t slash = url.find('/', start);
  // The authority ends at the first slash after "://", or at the end of the URL when there is
  // none.
  const std::string authority = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  const size_t colon = authority.find(':');
  if (colon != std::string::npos) {
    parts.host = authority.substr(0, colon);
    const std::string port = authority.substr(colon + 1);
    if (parts.host.empty() || port.empty()) return false;
    parts.port = 0;
    // The loop stops once the value passes 65535, so a long number can't overflow: "700000" stops
    // at 70000 and is then refused.
    for (size_t i = 0; i < port.size() && port[i] >= '0' && port[i] <= '9' && parts.port <= 65535; ++i) {
      parts.port = parts.port * 10 + (port[i] - '0');
    }
    if (parts.port > 65535) return false;
  } else {
    parts.host = authority;
    if (parts.host.empty()) return false;
    // The scheme matters here only for the default port; any other scheme has to name its port in
    // the URL.
    if (parts.scheme == "http" || parts.scheme == "ws") {
      parts.port = 80;
    } else if (parts.scheme == "https" || parts.scheme == "wss") {
      parts.port = 443;
    } else {
      return false;
    }
  }
  parts.path = slash == std::string::npos ? "" : url.substr(slash + 1);
  return true;
}

// The values are bits that WaitForSocket combines: 4 is writeable, 8 readable and 16 exceptable,
// so 12 is 4 + 8 and 28 is all three.
const char* ClientWebSocketTransport::WaitResultName(uint32_t result) {
  switch (result) {
    case 0:
      return "Unknown";
    case 2:
      return "TimedOut";
    case 4:
      return "Writeable";
    case 8:
      return "Readable";
    case 12:
      return "Readable|Writeable";
    case 16:
      return "Exceptable";
    case 20:
      return "Writeable|Exceptable";
    case 24:
      return "Readable|Exceptable";
    case 28:
      return "Readable|Writeable|Exceptable";
    default:
      return "invalid";
  }
}

bool ClientWebSocketTransport::Connect(const RemotingClientConnectOptions& options, const Net::SocketAddress& address,
                                       const std::string& url, const std::string& origin, BindingRegistry* context) {
  // Whatever connection came before is ended first, with its close frame if it was upgraded, and
  // under the old options_, which hold the time allowed for closing.
  Close();
  CloseConnection();
  options_ = options;
  context_ = context;
  format_ = options.format;
  connected_ = true;
  frameOptions_.maxFrameSize = options_.maxFrameSize;
  frameOptions_.isServer = false;
  // The request in Handshake offers no extension, and RSV1 has a meaning only when an extension
  // gives it one.
  frameOptions_.rsv1Allowed = false;
  statistics_ = {};
  // Room for the largest allowed frame with its header, but at least 4096 bytes. With less than
  // kMaxResponseHead, ReceiveBytes would find no room and return true without reading, and the
  // loop in Handshake would never end.
  inputLimit_ =
      std::max<size_t>(static_cast<size_t>(options_.maxFrameSize) + WebSocket::kMaxHeaderSize, kMaxResponseHead + 1);
  input_.clear();
  // A large frame limit isn't allocated up front: the reservation stops at 64 KiB plus a header,
  // and input_ grows beyond that when needed.
  input_.reserve(std::min<size_t>(inputLimit_, 65536 + WebSocket::kMaxHeaderSize));
  // The format's name is appended directly to the URL, so url has to end where that name belongs.
  const std::string requestUrl = url + SerializedFormatName(format_);

  bool ok = false;
  UrlParts parts;
  socket_ = ConnectSocket(address, options_.connectTimeoutMs);
  if (socket_.IsValid()) {
    if (!SplitUrl(requestUrl, parts)) {
      Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: before handshake, failed to split uri: %s",
                 requestUrl.c_str());
    } else {
      secure_ = parts.scheme == "https" || parts.scheme == "wss";
      // TLS has to be up before the handshake, as SendPending and ReceiveBytes go through ssl_ as
      // soon as it is set.
      ok = (!secure_ || SetupTls(parts.host, options_.connectTimeoutMs)) && Handshake(requestUrl, origin);
      // Close sends a close frame only when this is set: before the upgrade the server isn't
      // reading frames yet.
      upgraded_ = ok;
    }
  }
  if (!ok) {
    CloseConnection();
    Close();
  }
  return ok;
}

// ---- TLS ----

bool ClientWebSocketTransport::SetupTls(const std::string& host, uint32_t timeoutMs) {
  // The OpenSSL error queue belongs to the thread and may hold entries from other work, which
  // would otherwise be reported as this connection's errors.
  ERR_clear_error();
  sslContext_ = SSL_CTX_new(TLS_client_method());
  if (sslContext_ == nullptr) {
    Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: Couldn't create SSL_CTX.");
    LogOpenSslErrors();
    return false;
  }
  // Nothing older than TLS 1.2 is spoken.
  SSL_CTX_set_min_proto_version(sslContext_, TLS1_2_VERSION);
  const bool pinned = !options_.pinnedCertificateSha256.empty();
  // A pin switches verification on even when verifyPeer is off, because with SSL_VERIFY_NONE the
  // handshake would go on after the callback had refused the certificate.
  SSL_CTX_set_verify(sslContext_, options_.verifyPeer || pinned ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  if (pinned) {
    options_.pinnedCertificateSha256 = Lower(options_.pinnedCertificateSha256);
    // OpenSSL keeps the address of this member and not a copy, so the string must stay in place
    // and unchanged while the context is in use.
    SSL_CTX_set_cert_verify_callback(sslContext_, VerifyPinnedCertificate, &options_.pinnedCertificateSha256);
  }
  for (X509* certificate : options_.trustedCertificates) {
    if (!AddCertificateToStore(sslContext_, certificate)) {
      Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: Couldn't add a trusted certificate.");
      LogOpenSslErrors();
      return false;
    }
  }
  // The new object copies the protocol limit and the verification mode from the context, so both
  // have to be set before this line.
  ssl_ = SSL_new(sslContext_);
  if (ssl_ == nullptr) {
    Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: Couldn't create SSL.");
    LogOpenSslErrors();
    return false;
  }
  X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl_);
  if (parameters == nullptr) {
    Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: Couldn't get the verification parameter.");
    return false;
  }
  const bool literal = IsIPv4Literal(host);
  // Server names are host names: an address literal is not sent as one.
  if (!literal && SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1) {
    // This is logged but not treated as a failure: the handshake goes on without a server name.
    Log::Write(Log::ERROR, kFailureChannels,
               "ClientWebSocketTransport: Failed to set the TLS-extension-0 (SNI) host name!");
  }
  X509_VERIFY_PARAM_set_hostflags(parameters, 0);
  // With a pin the callback replaces the whole of OpenSSL's verification, and the certificate's
  // identity rests on its digest instead of the host name.
  if (options_.verifyHost && !pinned) {
    // An address is matched against the IP entries of the certificate, a name against its DNS
    // names.
    if (literal) {
      if (X509_VERIFY_PARAM_set1_ip_asc(parameters, host.c_str()) != 1) {
        Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: Couldn't set the verification IP.");
        return false;
      }
    } else if (X509_VERIFY_PARAM_set1_host(parameters, host.c_str(), host.size()) != 1) {
      Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: Couldn't set the verification hostname.");
      return false;
    }
  }
  BIO* bio = SocketBioMethod() != nullptr ? BIO_new(SocketBioMethod()) : nullptr;
  // The BIO borrows the address of socket_, so the member must not move while ssl_ exists. Freeing
  // the BIO doesn't close the socket; CloseSocket does.
  if (bio != nullptr) BIO_set_data(bio, &socket_);
  // From here ssl_ owns the BIO, and SSL_free releases it. Passing the same BIO for both
  // directions uses up one reference, not two.
  if (bio != nullptr) SSL_set_bio(ssl_, bio, bio);
  if (bio == nullptr) {
    Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: Couldn't set the socket.");
    LogOpenSslErrors();
    return false;
  }
  // Lets SSL_write report success once part of the data has gone out, which is why SendPending
  // removes only the written bytes from pending_.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE);
  // As in ConnectSocket, 0 means no limit. The value applies to each wait for the socket, not to
  // the TLS handshake as a whole.
  const int32_t wait = timeoutMs == 0 ? -1 : static_cast<int32_t>(timeoutMs);
  for (;;) {
    const int result = SSL_connect(ssl_);
    if (result == 1) return true;
    if (result == 0) {
      Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: Connect failed because %d.",
                 SSL_get_error(ssl_, result));
      LogOpenSslErrors();
      return false;
    }
    if (result > 0) {
      Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: Connect failed, SSL_connect returned %d",
                 result);
      return false;
    }
    const int outcome = HandleSslError(result, wait, "SSL_connect");
    if (outcome == kSslNoError) return true;
    if (outcome != kSslRetry) return false;
  }
}

// Turns the failed result of an SSL call into one of four outcomes, and does the waiting that
// OpenSSL asks for. On kSslRetry the socket is ready and the caller must repeat its call. It has
// to run right after the failed call on the same thread, since SSL_get_error also looks at the
// thread's error queue.
int ClientWebSocketTransport::HandleSslError(int result, int32_t timeoutMs, const char* operation) {
  const int code = SSL_get_error(ssl_, result);
  if (code == SSL_ERROR_NONE) return kSslNoError;
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
    // The direction comes from OpenSSL and not from the operation: an SSL_write may need to read
    // first, for instance during a key update.
    const bool reading = code == SSL_ERROR_WANT_READ;
    const uint32_t waited = WaitForSocket(timeoutMs, reading, !reading, false);
    if (waited & (reading ? kWaitReadable : kWaitWritable)) return kSslRetry;
    if (waited == kWaitTimedOut) {
      Log::Write(Log::ERROR, kFailureChannels,
                 reading ? "ClientWebSocketTransport: After %s Select timed out waiting to read for %u ms."
                         : "ClientWebSocketTransport: After %s Select timed out waiting to write in %u ms.",
                 operation, static_cast<unsigned>(timeoutMs));
      return kSslTimedOut;
    }
    Log::Write(Log::ERROR, kFailureChannels,
               reading ? "ClientWebSocketTransport: After %s Select failed waiting to read. Select returned %s (%d)"
                       : "ClientWebSocketTransport: After %s Select failed waiting to write. Select returned %s (%d)",
               operation, WaitResultName(waited), static_cast<int>(waited));
    return kSslFailed;
  }
  Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: After %s SSL_get_error returned %d...", operation,
             code);
  switch (code) {
    case SSL_ERROR_SSL:
      LogOpenSslErrors();
      break;
    case SSL_ERROR_WANT_X509_LOOKUP:
      Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: SSL_ERROR_WANT_X509_LOOKUP");
      break;
    case SSL_ERROR_SYSCALL:
      // A system-level error often leaves the queue empty; then the result of the call is the only
      // hint, -1 for a failed BIO and 0 for an unexpected end.
      if (ERR_peek_error() != 0) {
        LogOpenSslErrors();
      } else if (result == -1) {
        Log::Write(Log::ERROR, kFailureChannels,
                   "ClientWebSocketTransport: SSL_ERROR_SYSCALL - The underlying BIO reported an I/O error.");
      } else if (result == 0) {
        Log::Write(Log::ERROR, kFailureChannels,
                   "ClientWebSocketTransport: SSL_ERROR_SYSCALL - An EOF was observed that violates the protocol.");
      } else {
        Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: SSL_ERROR_SYSCALL - Unknown error %d.",
                   result);
      }
      break;
    case SSL_ERROR_ZERO_RETURN:
      Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: SSL_ERROR_ZERO_RETURN");
      break;
    case SSL_ERROR_WANT_CONNECT:
      Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: SSL_ERROR_WANT_CONNECT");
      break;
    case SSL_ERROR_WANT_ACCEPT:
      Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: SSL_ERROR_WANT_ACCEPT");
      break;
    default:
      Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: Connect failed because %d.", code);
      break;
  }
  return kSslFailed;
}

// ---- Socket ----

uint32_t ClientWebSocketTransport::WaitForSocket(int32_t timeoutMs, bool read, bool write, bool exception) {
  if (!socket_.IsValid()) return kWaitFailed;
  const int64_t deadline = NowMs() + std::max(timeoutMs, 0);
  for (;;) {
    Net::PollEntry entry{socket_.Handle(),
                         static_cast<uint16_t>((read ? Net::kPollRead : 0) | (write ? Net::kPollWrite : 0)), 0};
    // Worked out anew in each round, so that interruptions don't extend the wait: of 500 ms with
    // 120 gone, 380 are left.
    const int64_t left = timeoutMs < 0 ? -1 : std::max<int64_t>(0, deadline - NowMs());
    const Net::SocketIo waited = Net::Poll(&entry, 1, static_cast<int>(left));
    if (waited.value < 0 && IsRetry(waited.error)) {
      ++statistics_.retries;
      if (timeoutMs >= 0 && NowMs() >= deadline) return kWaitTimedOut;
      continue;
    }
    if (waited.value == 0) return kWaitTimedOut;
    if (waited.value < 0) {
      Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: Error. select returned: %d, errno: %d %s", -1,
                 static_cast<int>(waited.error), ErrorText(waited.error).c_str());
      Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: Closing socket due to previous error.");
      CloseSocket();
      return kWaitFailed;
    }
    uint32_t result = 0;
    // An error or a hang-up shows as readiness, so that the read or write reports it.
    const bool trouble = (entry.found & (Net::kPollError | Net::kPollHangUp)) != 0;
    if (read && ((entry.found & Net::kPollRead) != 0 || trouble)) result |= kWaitReadable;
    if (write && ((entry.found & Net::kPollWrite) != 0 || trouble)) result |= kWaitWritable;
    if (exception && (entry.found & Net::kPollError) != 0) result |= kWaitException;
    // Poll can return with an event that wasn't asked for; no requested bit is then set, and the
    // caller sees a timeout.
    return result == 0 ? kWaitTimedOut : result;
  }
}

// Makes one attempt to append up to kReadPiece bytes to input_. False means that the socket is
// closed. True doesn't promise new bytes: the wait may have run out, the buffer may be full, or
// the socket may have had nothing after all. timedOut is set but never cleared here, so callers
// reset it first.
bool ClientWebSocketTransport::ReceiveBytes(bool& timedOut, int32_t timeoutMs) {
  auto closing = [this] {
    Log::Write(Log::OKAY, kNoteChannels, "ClientWebSocketTransport: Closing socket, see previous message for reason.");
    CloseSocket();
    return false;
  };
  if (!socket_.IsValid()) return false;
  // OpenSSL may hold decrypted bytes from a record it has already read. Poll can't see those, and
  // waiting for the socket would stall although data is at hand.
  if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
    const uint32_t waited = WaitForSocket(timeoutMs, true, false, false);
    if (waited == kWaitTimedOut) {
      timedOut = true;
      return true;
    }
    if ((waited & kWaitReadable) == 0) {
      Log::Write(Log::ERROR, kFailureChannels,
                 "ClientWebSocketTransport: Error receiving data. Select returned %s (%d)", WaitResultName(waited),
                 static_cast<int>(waited));
      return closing();
    }
  }
  // With 4096 allowed and 3800 held, room is 296 and the read asks for 296 instead of 1024.
  const size_t room = inputLimit_ > input_.size() ? inputLimit_ - input_.size() : 0;
  const size_t wanted = std::min(room, kReadPiece);
  if (wanted == 0) return true;
  const size_t old = input_.size();
  // The buffer is grown first so that the read can write straight into it, then cut back to what
  // arrived: 100 held bytes become 1124, and after 200 received ones 300.
  input_.resize(old + wanted);
  if (ssl_ == nullptr) {
    Net::SocketIo io;
    for (;;) {
      io = socket_.Receive(input_.data() + old, wanted);
      if (io.value < 0 && io.error == Win32Error::SocketInterrupted) {
        ++statistics_.retries;
        continue;
      }
      break;
    }
    if (io.value > 0) {
      input_.resize(old + static_cast<size_t>(io.value));
      ++statistics_.reads;
      statistics_.bytesRead += static_cast<uint64_t>(io.value);
      return true;
    }
    input_.resize(old);
    // A socket reported as ready can still have nothing to read; that is no error, and the caller
    // tries again.
    if (io.value < 0 && io.error == Win32Error::SocketWouldBlock) return true;
    // A result of 0 is the server's orderly end. It is logged as a note and not as an error, but
    // the socket is closed all the same.
    if (io.value == 0) {
      Log::Write(Log::OKAY, kNoteChannels, "ClientWebSocketTransport: Gracefully closing socket.");
    } else {
      Log::Write(Log::ERROR, kFailureChannels,
                 "ClientWebSocketTransport: Error receiving data. recv returned: %d, errno: %d %s",
                 static_cast<int>(io.value), static_cast<int>(io.error), ErrorText(io.error).c_str());
    }
    return closing();
  }
  for (;;) {
    const int result = SSL_read(ssl_, input_.data() + old, static_cast<int>(wanted));
    if (result > 0) {
      input_.resize(old + static_cast<size_t>(result));
      ++statistics_.reads;
      // Under TLS this counts decrypted bytes, not what crossed the network.
      statistics_.bytesRead += static_cast<uint64_t>(result);
      return true;
    }
    // The unused part is cut off before the branches below, so that no way out leaves filler bytes
    // in input_ for ReadFrames to take as data.
    input_.resize(old);
    if (result == 0) {
      Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: SSL read failed because %d.",
                 SSL_get_error(ssl_, result));
      return closing();
    }
    switch (HandleSslError(result, timeoutMs, "SSL_read")) {
      case kSslNoError:
        return true;
      case kSslRetry:
        // Grown again for the next SSL_read, which would otherwise write past the vector's end.
        input_.resize(old + wanted);
        continue;
      case kSslTimedOut:
        timedOut = true;
        return true;
      default:
        return closing();
    }
  }
}

// Waits for the socket and then makes one successful write at most, so true can leave bytes in
// pending_; a later call goes on from there. False means that the socket is closed. As in
// ReceiveBytes, timedOut is only ever set.
bool ClientWebSocketTransport::SendPending(bool& timedOut, int32_t timeoutMs) {
  auto failed = [this] {
    Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: Closing socket due to previous error.");
    CloseSocket();
    return false;
  };
  if (!socket_.IsValid()) return false;
  if (pending_.empty()) return true;
  const uint32_t waited = WaitForSocket(timeoutMs, false, true, false);
  if (waited == kWaitTimedOut) {
    timedOut = true;
    return true;
  }
  if ((waited & kWaitWritable) == 0) {
    Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: Error sending data. Select returned %s (%d)",
               WaitResultName(waited), static_cast<int>(waited));
    return failed();
  }
  size_t written = 0;
  if (ssl_ == nullptr) {
    Net::SocketIo io;
    for (;;) {
      io = socket_.Send(pending_.data(), pending_.size());
      if (io.value < 0 && io.error == Win32Error::SocketInterrupted) {
        ++statistics_.retries;
        continue;
      }
      break;
    }
    if (io.value < 0 && io.error == Win32Error::SocketWouldBlock) {
      // Treated as nothing written: pending_ stays as it is and the call still succeeds.
      io.value = 0;
    } else if (io.value < 0) {
      Log::Write(Log::ERROR, kFailureChannels,
                 "ClientWebSocketTransport: Error sending data. send returned: %d, errno: %d %s",
                 static_cast<int>(io.value), static_cast<int>(io.error), ErrorText(io.error).c_str());
      return failed();
    }
    written = static_cast<size_t>(io.value);
  } else {
    for (;;) {
      // SSL_write takes its length as an int; the cap of 2^30 bytes keeps the cast in range, and
      // the rest goes out in later calls.
      const int result = SSL_write(ssl_, pending_.data(), static_cast<int>(std::min<size_t>(pending_.size(), 1 << 30)));
      if (result > 0) {
        written = static_cast<size_t>(result);
        break;
      }
      if (result == 0) {
        Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: SSL write failed because %d.",
                   SSL_get_error(ssl_, result));
        return failed();
      }
      const int outcome = HandleSslError(result, timeoutMs, "SSL_write");
      if (outcome == kSslRetry) continue;
      if (outcome == kSslNoError) break;
      if (outcome == kSslTimedOut) {
        timedOut = true;
        break;
      }
      return failed();
    }
  }
  if (written == 0) return true;
  // The swap gives the memory back, which clear() would keep after one large message. A partial
  // write keeps the tail: of 5000 bytes with 1400 written, 3600 remain, still in order.
  if (written >= pending_.size()) {
    std::vector<uint8_t>().swap(pending_);
  } else {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(written));
  }
  ++statistics_.writes;
  statistics_.bytesWritten += written;
  return true;
}

// ---- Handshake ----

bool ClientWebSocketTransport::Handshake(const std::string& url, const std::string& origin) {
  std::random_device device;
  const uint32_t seed = device() % 2147483647u;
  // The generator's states run from 1 to 2147483646, and a state of 0 would stay 0, so a seed of 0
  // is replaced by 1.
  std::minstd_rand generator(seed == 0 ? 1 : seed);
  uint32_t words[4];
  for (uint32_t& word : words) word = static_cast<uint32_t>(generator());
  // Four words make the 16 bytes that the WebSocket standard wants for the key, 24 characters in
  // Base64.
  const std::string key = Text::Base64Encode(words, sizeof words);
  // Worked out beforehand, to be compared with the Sec-WebSocket-Accept header of the answer.
  const std::string expected = WebSocket::AcceptKey(key);

  UrlParts parts;
  if (!SplitUrl(url, parts)) {
    Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: before handshake, failed to split uri: %s",
               url.c_str());
    return false;
  }
  std::string authorization;
  if (!options_.userName.empty()) {
    const std::string credentials = StringPrintf("%1:%2", options_.userName, options_.password);
    authorization = StringPrintf("Authorization: Basic %1\r\n",
                                 Text::Base64Encode(credentials.data(), static_cast<uint32_t>(credentials.size())));
  }
  const std::string protocol =
      options_.subprotocol.empty() ? "" : StringPrintf("Sec-WebSocket-Protocol: %1\r\n", options_.subprotocol);
  // Without an origin the header is left out: an empty one names no origin at all.
  const std::string originLine = origin.empty() ? "" : StringPrintf("Origin: %1\r\n", origin);
  // The optional lines bring their own line ends, so an empty one leaves no gap; a stray blank
  // line would end the header early. The final line end makes the blank line that closes the
  // request.
  const std::string request = StringPrintf(
      "GET /%1 HTTP/1.1\r\nHost: %2:%3\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
      "%4\r\n%5Sec-WebSocket-Version: 13\r\n%6%7\r\n",
      parts.path, parts.host, parts.port, key, originLine, protocol, authorization);
  pending_.insert(pending_.end(), request.begin(), request.end());

  bool timedOut = false;
  auto fail = [&](const std::string& head) {
    Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: failed handshake, server response: %s",
               head.c_str());
    if (timedOut) {
      Log::Write(Log::ERROR, kFailureChannels,
                 "ClientWebSocketTransport: Timed out while trying to perform handshake.");
    }
    return false;
  };
  // The request must be out completely before an answer can be expected, and one SendPending call
  // may write only part of it.
  while (!pending_.empty()) {
    timedOut = false;
    if (!SendPending(timedOut, kHandshakeWaitMs) || timedOut) {
      Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: failed to send a handshake greeting");
      return fail("");
    }
  }
  size_t end = std::string::npos;
  for (;;) {
    // The whole head is searched again after each read, so an end mark split between two reads is
    // still found.
    const size_t searched = std::min(input_.size(), kMaxResponseHead);
    const std::string_view view(reinterpret_cast<const char*>(input_.data()), searched);
    end = view.find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (input_.size() >= kMaxResponseHead) return fail(std::string(view));
    timedOut = false;
    if (!ReceiveBytes(timedOut, kHandshakeWaitMs) || timedOut) {
      return fail(std::string(reinterpret_cast<const char*>(input_.data()), input_.size()));
    }
  }
  const std::string head(reinterpret_cast<const char*>(input_.data()), end);
  // The four bytes of the blank line go too: with end at 150, 154 bytes are erased. What follows
  // stays in input_, as the server may have sent its first frames together with the response.
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(end + 4));

  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    const size_t next = head.find("\r\n", start);
    lines.push_back(head.substr(start, next == std::string::npos ? std::string::npos : next - start));
    if (next == std::string::npos) break;
    start = next + 2;
  }
  // A valid answer has at least the status line and the Upgrade, Connection and
  // Sec-WebSocket-Accept headers. The status line is compared in full, reason phrase included.
  if (lines.size() < 4 || lines[0] != "HTTP/1.1 101 Switching Protocols") return fail(head);
  std::unordered_map<std::string, std::string> headers;
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(": ");
    if (colon == std::string::npos) continue;
    // Names are stored in lower case, as header names ignore case; when a name is repeated, the
    // last value wins.
    headers[Lower(lines[i].substr(0, colon))] = lines[i].substr(colon + 2);
  }
  // Looking up a missing header yields an empty string, which fails its comparison. The accept
  // value is compared exactly because case matters in Base64, and the subprotocol counts only if
  // one was requested.
  if (Lower(headers["upgrade"]) != "websocket" || Lower(headers["connection"]) != "upgrade" ||
      headers["sec-websocket-accept"] != expected ||
      (!options_.subprotocol.empty() && Lower(headers["sec-websocket-protocol"]) != Lower(options_.subprotocol))) {
    return fail(head);
  }
  return true;
}

// ---- Messages ----

bool ClientWebSocketTransport::Send(const BindingProperty& message) {
  if (!connected_ || !socket_.IsValid()) return false;
  uint32_t opcode = kWebSocketText;
  std::string text;
  std::vector<uint8_t> bytes;
  switch (format_) {
    case kFormatJson:
      text = Json::Serialize(message, context_, options_.prettyJson ? "\r\n" : nullptr);
      break;
    case kFormatYaml:
      // The server tells YAML from a console line by its "---".
      text = Yaml::Serialize(message, context_, "\r\n", true);
      break;
    case kFormatMsgPack:
      bytes = MessagePack::Serialize(message, context_, true);
      opcode = kWebSocketBinary;
      break;
    default:
      return false;
  }
  if (opcode == kWebSocketText) {
    // Checked before WriteFrame, so that nothing of a refused message gets into pending_. The
    // WebSocket standard has a receiver fail the connection over a text message that isn't UTF-8.
    if (!Text::IsValidUtf8(text.data(), static_cast<uint32_t>(text.size()))) {
      // The message is dropped, and so are its contents: they may hold credentials.
      Log::Write(Log::ERROR, kFailureChannels,
                 "ClientWebSocketTransport: Dropping outbound WebSocket text message of %zu bytes because it contains "
                 "invalid UTF-8 characters.",
                 text.size());
      return false;
    }
    WebSocket::WriteFrame(frameOptions_, pending_, kWebSocketText, false, text.data(), text.size());
  } else {
    WebSocket::WriteFrame(frameOptions_, pending_, kWebSocketBinary, false, bytes.data(), bytes.size());
  }
  bool timedOut = false;
  const bool sent = SendPending(timedOut, 0);
  // SendPending has closed only the socket by now; Close clears the rest of the connection's
  // state.
  if (!socket_.IsValid()) Close();
  return sent;
}

// Takes complete frames from input_ until a message is finished. Returns 1 when message_ holds a
// whole message, 0 when more bytes are needed and -1 when the connection was closed. After 1,
// DecodeMessage must empty message_ before the next call, or the following message would be
// appended to it.
int ClientWebSocketTransport::ReadFrames() {
  size_t offset = 0;
  int outcome = 0;
  while (socket_.IsValid()) {
    WebSocketFrame frame;
    size_t consumed = 0;
    uint16_t closeCode = 0;
    const WebSocket::ReadStatus status =
        WebSocket::ReadFrame(frameOptions_, input_.data() + offset, input_.size() - offset, frame, consumed, closeCode);
    // An incomplete frame isn't consumed; it stays in input_ and is read again from its first byte
    // when more has arrived.
    if (status == WebSocket::ReadStatus::kIncomplete) break;
    if (status == WebSocket::ReadStatus::kRefused) {
      CloseWithCode(closeCode);
      outcome = -1;
      break;
    }
    offset += consumed;
    if (frame.opcode == kWebSocketText || frame.opcode == kWebSocketBinary || frame.opcode == kWebSocketContinuation) {
      // The sum covers the fragments gathered so far, so a message split into many small frames
      // meets the same limit as one large frame.
      if (message_.size() + frame.payload.size() > options_.maxMessageSize) {
        CloseWithCode(1009);
        outcome = -1;
        break;
      }
      if (frame.opcode != kWebSocketContinuation) messageOpcode_ = frame.opcode;
      message_.append(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size());
      if (frame.fin) {
        outcome = 1;
        break;
      }
    } else if (frame.opcode == kWebSocketClose) {
      uint16_t code = 1002;
      // The standard allows a control frame neither fragments nor more than 125 bytes of payload.
      if (!frame.fin || frame.payload.size() >= 126) {
        code = 1002;
      } else if (frame.payload.empty()) {
        code = 1000;
      } else if (frame.payload.size() >= 2) {
        // The code comes with its high byte first: 3 and 232 give 3 * 256 + 232 = 1000.
        const uint32_t received = (static_cast<uint32_t>(frame.payload[0]) << 8) | frame.payload[1];
        const char* reason = reinterpret_cast<const char*>(frame.payload.data() + 2);
        const size_t length = strnlen(reason, frame.payload.size() - 2);
        // The server's code is sent back only if it may be echoed and its reason is valid UTF-8;
        // otherwise the answer is 1002.
        if (WebSocket::IsEchoedCloseCode(received) && Text::IsValidUtf8(reason, static_cast<uint32_t>(length))) {
          code = static_cast<uint16_t>(received);
        }
      }
      CloseWithCode(code);
      outcome = -1;
      break;
    } else if (frame.opcode == kWebSocketPing) {
      if (!frame.fin || frame.payload.size() >= 126) {
        CloseWithCode(1002);
        outcome = -1;
        break;
      }
      const std::vector<uint8_t> pong =
          WebSocket::MakeControlFrame(frameOptions_, frame.payload.data(), frame.payload.size(), kWebSocketPong);
      // The pong is only queued here, with the ping's payload; Receive sends it after this method
      // returns, or a later Send does.
      pending_.insert(pending_.end(), pong.begin(), pong.end());
    }
  }
  if (offset != 0 && offset <= input_.size())
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(offset));
  // Frames behind a finished message stay in input_, and the next Receive finds them before it
  // reads from the socket.
  return outcome;
}

MaybeType<Failure, BindingProperty> ClientWebSocketTransport::DecodeMessage() {
  std::string message;
  // The swap leaves message_ empty for the next message, also when parsing fails.
  message.swap(message_);
  BindingResult parsed;
  switch (format_) {
    // The format agreed in Connect decides how to parse, not the opcode of the frames.
    case kFormatJson:
      parsed = Json::Parse(message);
      break;
    case kFormatYaml:
      parsed = Yaml::Parse(message);
      break;
    case kFormatMsgPack: {
      uint32_t consumed = 0;
      parsed = MessagePack::Parse(reinterpret_cast<const uint8_t*>(message.data()),
                                  static_cast<uint32_t>(message.size()), consumed);
      break;
    }
    default:
      return BindingProperty();
  }
  if (!parsed.Succeeded()) {
    Failure failure;
    failure.SetMessage(parsed.GetError().empty() ? std::string("Couldn't parse the message") : parsed.GetError());
    // This closes the socket but leaves the rest of the state; Receive sees the failure and calls
    // Close.
    CloseWithCode(1003);
    return failure;
  }
  BindingProperty value;
  value.MoveFrom(parsed);
  return value;
}

// Returns the next message, or a failure. A negative timeout waits without limit. A timeout gives
// a Failure without text and leaves the connection open, with partial frames and fragments kept
// for the next call; the failures with text come with a connection that is closed.
MaybeType<Failure, BindingProperty> ClientWebSocketTransport::Receive(int32_t timeoutMs) {
  if (!connected_) return Failure("Disconnected");
  const int64_t deadline = NowMs() + std::max(timeoutMs, 0);
  for (;;) {
    // Buffered bytes come first: an earlier read may have brought several messages, and the socket
    // needn't become readable again for them.
    const int frames = ReadFrames();
    if (frames == 1) {
      MaybeType<Failure, BindingProperty> value = DecodeMessage();
      if (value.Failed()) Close();
      return value;
    }
    if (frames < 0 || !socket_.IsValid()) {
      Close();
      return Failure("Error reading message");
    }
    if (!pending_.empty()) {
      bool ignored = false;
      // Sends queued pongs and leftovers of earlier messages without waiting, so that a busy
      // server can't hold up the reading.
      if (!SendPending(ignored, 0)) {
        Close();
        return Failure("Error sending data");
      }
    }
    if (timeoutMs >= 0 && NowMs() >= deadline && input_.empty()) break;
    bool timedOut = false;
    const int32_t left = timeoutMs < 0 ? -1 : static_cast<int32_t>(std::max<int64_t>(0, deadline - NowMs()));
    if (!ReceiveBytes(timedOut, left)) {
      Close();
      return Failure("Error receiving data");
    }
    if (timeoutMs >= 0 && NowMs() >= deadline) {
      // What arrived by the deadline is still looked at once.
      const int last = ReadFrames();
      if (last == 1) {
        MaybeType<Failure, BindingProperty> value = DecodeMessage();
        if (value.Failed()) Close();
        return value;
      }
      if (last < 0 || !socket_.IsValid()) {
        Close();
        return Failure("Error reading message");
      }
      break;
    }
  }
  return Failure();
}

// ---- Closing ----

void ClientWebSocketTransport::CloseWithCode(uint16_t code) {
  if (code == 1000) {
    Log::Write(Log::ALWAYS, kFailureChannels, "ClientWebSocketTransport: Closing connection normally.");
  } else if (code == 1001) {
    Log::Write(Log::WARN, kFailureChannels, "ClientWebSocketTransport: Connection going away.");
  } else {
    Log::Write(Log::ERROR, kFailureChannels, "ClientWebSocketTransport: Closing connection because: %s",
               WebSocket::CloseCodeName(code).c_str());
  }
  // The close code goes out with its high byte first: 1000 is 0x03E8 and becomes 3 and 232.
  const uint8_t payload[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code & 0xFF)};
  const std::vector<uint8_t> frame =
      WebSocket::MakeControlFrame(frameOptions_, payload, sizeof payload, kWebSocketClose);
  // Placed behind what is already queued, so earlier messages go out first and a half-sent frame
  // is completed before the close frame begins.
  pending_.insert(pending_.end(), frame.begin(), frame.end());
  FinishClosing();
}

void ClientWebSocketTransport::FinishClosing() {
  // One deadline covers both the sending and the reading below, so closing takes about closeWaitMs
  // at the most.
  const int64_t deadline = NowMs() + options_.closeWaitMs;
  auto left = [deadline] { return static_cast<int32_t>(std::max<int64_t>(0, deadline - NowMs())); };
  // If a write fails, SendPending closes the socket, which ends this loop too.
  while (socket_.IsValid() && !pending_.empty() && left() > 0) {
    bool timedOut = false;
    SendPending(timedOut, left());
  }
  if (!socket_.IsValid()) return;
  // The close frame is followed by the end of what this side sends; the server answers
  // and ends its side, which is what the reads below wait for. Whatever the server sent
  // meanwhile (a message that was being refused, its close frame) is read and dropped:
  // a socket closed with unread bytes is reset, and a reset can cost the server the
  // close frame it has not read yet.
  socket_.ShutdownSend();
  uint8_t discard[4096];
  while (left() > 0) {
    Net::PollEntry entry{socket_.Handle(), Net::kPollRead, 0};
    const Net::SocketIo waited = Net::Poll(&entry, 1, left());
    if (waited.value == 0) break;
    if (waited.value < 0 && !IsRetry(waited.error)) break;
    // Reads the socket directly, even under TLS: the bytes are thrown away, so there is no need to
    // decrypt them.
    const Net::SocketIo io = socket_.Receive(discard, sizeof discard);
    // 0 is the end of the server's side that this loop waits for; a retry error goes back to the
    // poll with the time left.
    if (io.value == 0 || (io.value < 0 && !IsRetry(io.error))) break;
  }
  CloseSocket();
}

// A second call finds no valid socket and does nothing, so the several error paths can each call
// it and the statistics are logged once per connection.
void ClientWebSocketTransport::CloseSocket() {
  if (!socket_.IsValid()) return;
  // With this flag a shutdown of the TLS session sends no closing alert, as the socket beneath it
  // is closed next.
  if (ssl_ != nullptr) SSL_set_quiet_shutdown(ssl_, 1);
  socket_.Close();
  // Integer division, with 0 in place of a division by zero when nothing was transferred: 1000
  // bytes in 3 reads average 333.
  auto average = [](uint64_t bytes, uint64_t count) -> unsigned long long { return count == 0 ? 0 : bytes / count; };
  Log::Write(Log::OKAY, kNoteChannels, "ClientWebSocketTransport: Statistics at socket close:");
  Log::Write(Log::OKAY, kNoteChannels, "Reads - Count : %llu   Total Bytes: %llu   Average Bytes: %llu",
             static_cast<unsigned long long>(statistics_.reads), static_cast<unsigned long long>(statistics_.bytesRead),
             average(statistics_.bytesRead, statistics_.reads));
  Log::Write(Log::OKAY, kNoteChannels, "Writes - Count : %llu   Total Bytes: %llu   Average Bytes: %llu",
             static_cast<unsigned long long>(statistics_.writes),
             static_cast<unsigned long long>(statistics_.bytesWritten),
             average(statistics_.bytesWritten, statistics_.writes));
  Log::Write(Log::OKAY, kNoteChannels, "Retries: %llu", static_cast<unsigned long long>(statistics_.retries));
  statistics_ = {};
}

// Releases everything the connection holds without telling the server. Close sends the close frame
// before calling this, because that needs the socket, ssl_ and pending_.
void ClientWebSocketTransport::CloseConnection() {
  if (ssl_ != nullptr) {
    // Also frees the BIO that points at socket_.
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (sslContext_ != nullptr) {
    SSL_CTX_free(sslContext_);
    sslContext_ = nullptr;
  }
  CloseSocket();
  std::vector<uint8_t>().swap(input_);
  std::vector<uint8_t>().swap(pending_);
  std::string().swap(message_);
}

void ClientWebSocketTransport::Close() {
  // An open connection ends with a close frame, so that the server sees a normal end.
  if (upgraded_ && socket_.IsValid()) CloseWithCode(1000);
  // Cleared so that a later Close sends no close frame until a new handshake has succeeded.
  upgraded_ = false;
  CloseConnection();
  RemotingClientTransport::Close();
}

}  // namespace Vell
