/*
 * Runs the server side of TLS for one connection and passes the decrypted stream to an inner
 * transport. Setup prepares the SSL object over two memory BIOs; after that ParseInput does the
 * work: received bytes enter readBio_, SSL_read yields plaintext, the inner transport appends its
 * answer to plaintext_, SSL_write encrypts that, and FlushCiphertext moves the result from
 * writeBio_ to the connection's output. CreateInner makes the inner transport when the first
 * plaintext arrives, and until then the forwarding methods do nothing, report failure or fall back
 * to their own handling. Room flows the other way: innerRoom_ limits how much is decrypted and
 * whether the connection accepts more.
 */
#include "remoting/transports/SecureSocketTransport.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "base/OpenSslUtilities.h"
#include "logging/Log.h"
#include "remoting/RemotingServer.h"

namespace Vell {
namespace {

constexpr uint64_t kRuntimeChannels = Log::Channel::GEN | Log::Channel::NET;
constexpr uint64_t kAcceptChannels = Log::Channel::DBG | Log::Channel::XTR | Log::Channel::NET;
constexpr uint64_t kSetupChannels = Log::Channel::DBG | Log::Channel::NET;
constexpr int32_t kInputRoom = 0x4545;
// Size of the stack buffer that ParseInput decrypts into, and so the most plaintext one round of
// its loop hands on.
constexpr size_t kPlaintextPiece = 4096;

// A steady clock, so that changing the system time neither shortens nor extends a deadline.
int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The verification result is kept and looked at once the handshake is done.
int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

// Call it after SSL_get_error, not before: that function looks at the error queue, which this one
// takes from.
std::string ErrorText() { return OpenSslErrorFailure().GetMessage(); }

// The subject's common name; empty when there is none or it holds a NUL.
std::string CommonName(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  // Searching from -1 starts at the first entry, so the first common name counts when the subject
  // has several.
  const int index = subject == nullptr ? -1 : X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return std::string();
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  // The conversion allocates the buffer, and the caller must free it with OPENSSL_free. The
  // explicit length keeps an embedded NUL visible to the check below, where a C string would
  // silently end at it.
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return std::string();
  std::string name(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return name.find('\0') == std::string::npos ? name : std::string();
}

}  // namespace

SecureSocketTransport::SecureSocketTransport() = default;

// The qualified name makes plain that this class's version runs, since a destructor does not
// dispatch to a derived class.
SecureSocketTransport::~SecureSocketTransport() { SecureSocketTransport::ReleaseRequests(); }

bool SecureSocketTransport::Setup(const SecureSocketTransportSettings& settings, EVP_PKEY* dhGroup,
                                  uint32_t sessionNumber, uint32_t connectionId, const std::string& peer,
                                  RemotingServer* server) {
  ReleaseRequests();
  settings_ = settings;
  Initialize(true, settings_.prettyOutput, "SSL", sessionNumber, connectionId, peer, nullptr, server);
  startedAt_ = SteadyNow();

  ssl_ = settings_.sslContext == nullptr ? nullptr : SSL_new(settings_.sslContext);
  if (ssl_ == nullptr) {
    Log::Write(Log::WARN, kSetupChannels,
               "SecureSocketTransport: Failed to initialize secure socket. SSL_new returned: %s", ErrorText().c_str());
    return false;
  }
  // The first certificate is the server's own and must be set before the others:
  // SSL_add1_chain_cert adds to the certificate that is current.
  if (settings_.certificates.empty() || SSL_use_certificate(ssl_, settings_.certificates.front()) != 1) {
    Log::Write(Log::ERROR, kSetupChannels,
               "SecureSocketTransport: Failed to initialize secure socket. SSL_use_certificate returned: %s",
               ErrorText().c_str());
    return false;
  }
  // Set after the certificate, so that OpenSSL refuses a key that does not belong to it.
  if (SSL_use_PrivateKey(ssl_, settings_.privateKey) != 1) {
    Log::Write(Log::ERROR, kSetupChannels,
               "SecureSocketTransport: Failed to initialize secure socket. SSL_use_PrivateKey returned: %s",
               ErrorText().c_str());
    return false;
  }
  for (size_t i = 1; i < settings_.certificates.size(); ++i) {
    if (SSL_add1_chain_cert(ssl_, settings_.certificates[i]) != 1) {
      Log::Write(Log::ERROR, kSetupChannels,
                 "SecureSocketTransport: Failed to initialize secure socket. SSL_add1_chain_cert returned: %s",
                 ErrorText().c_str());
      return false;
    }
  }
  // Without SSL_VERIFY_FAIL_IF_NO_PEER_CERT a client that sends no certificate still completes the
  // handshake. One whose certificate fails verification does too, but CreateInner then leaves it
  // unauthenticated.
  if (settings_.requestClientCertificate) SSL_set_verify(ssl_, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, AcceptAnyCertificate);
  // Partial writes let SSL_write report progress record by record. The moving buffer mode is
  // needed because plaintext_ can reallocate between a write and its retry. With automatic
  // chaining off, only the chain certificates added above are sent.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_NO_AUTO_CHAIN |
                         SSL_MODE_RELEASE_BUFFERS);
  SSL_set_options(ssl_, SSL_OP_NO_SSLv3 | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_set_min_proto_version(ssl_, settings_.allowLegacyTls ? TLS1_VERSION : TLS1_2_VERSION);
  SSL_set_cipher_list(ssl_, settings_.cipherList.c_str());
  SSL_set1_sigalgs_list(ssl_, settings_.signatureAlgorithms.c_str());
  EVP_PKEY* dh = settings_.dhParameters != nullptr ? settings_.dhParameters : dhGroup;
  // SSL_set0_tmp_dh_pkey takes over a reference when it succeeds, so one is added first and given
  // back if it fails. The borrowed parameters keep their owner's reference either way.
  if (dh != nullptr && EVP_PKEY_up_ref(dh) == 1 && SSL_set0_tmp_dh_pkey(ssl_, dh) != 1) EVP_PKEY_free(dh);
  // Settings the library refused above leave its defaults in place; their errors are old.
  ERR_clear_error();

  readBio_ = BIO_new(BIO_s_mem());
  writeBio_ = BIO_new(BIO_s_mem());
  if (readBio_ == nullptr || writeBio_ == nullptr) {
    Log::Write(Log::WARN, kSetupChannels, "SecureSocketTransport: Failed to initialize secure socket. BIO_new returned: %s",
               ErrorText().c_str());
    // The SSL object does not own the BIOs yet, so they are freed here; BIO_free accepts the null
    // one.
    BIO_free(readBio_);
    BIO_free(writeBio_);
    readBio_ = writeBio_ = nullptr;
    return false;
  }
  // From here the SSL object owns both BIOs, and SSL_free releases them. The members are only
  // borrowed pointers.
  SSL_set_bio(ssl_, readBio_, writeBio_);
  SSL_set_accept_state(ssl_);
  return true;
}

void SecureSocketTransport::ReleaseRequests() {
  if (!IsActive()) return;
  inner_.reset();
  if (ssl_ != nullptr) SSL_free(ssl_);  // with its BIOs
  ssl_ = nullptr;
  readBio_ = writeBio_ = nullptr;
  std::vector<uint8_t>().swap(plaintext_);
  plaintextSent_ = 0;
  RemotingTransport::ReleaseRequests();
}

// ---- The input pass ----

int32_t SecureSocketTransport::ParseInput(std::vector<RemotingFunctionCall*>& calls, std::vector<uint8_t>& output,
                                          bool& wantsPoll, const uint8_t* bytes, uint32_t count) {
  // With the input closed nothing more is decrypted, but ciphertext still waiting in writeBio_ is
  // moved out.
  if (ssl_ == nullptr || !IsInputOpen()) {
    if (inner_ != nullptr && ssl_ != nullptr) FlushCiphertext(output);
    return 0;
  }
  // The handshake's limit runs from the connection's first byte.
  if (!handshakeDone_ && InputStart() != 0) startedAt_ = std::min(startedAt_, InputStart());
  bool good = true;
  if (count != 0 && BIO_write(readBio_, bytes, static_cast<int>(count)) < 1) {
    Log::Write(Log::OKAY, kRuntimeChannels, "SecureSocketTransport: Failed to write inbound data. BIO_write returned: %s",
               ErrorText().c_str());
    good = false;
  }
  uint8_t plain[kPlaintextPiece];
  for (;;) {
    if (good && !handshakeDone_) {
      // Each call carries the handshake as far as the received bytes allow. Wanting more input is
      // no error: the loop flushes the reply so far, and a later ParseInput continues.
      const int accepted = SSL_accept(ssl_);
      if (accepted == 1) {
        handshakeDone_ = true;
        // Restarts the clock, so that the first plaintext gets the full time limit again, however
        // long the handshake took.
        startedAt_ = SteadyNow();
      } else {
        const int error = SSL_get_error(ssl_, accepted);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
          Log::Write(Log::OKAY, kAcceptChannels,
                     "SecureSocketTransport: Failed to accept SSL connection. SSL_accept returned: %s",
                     ErrorText().c_str());
          good = false;
        }
      }
    }
    size_t read = 0;
    if (good && handshakeDone_) {
      // Decrypts no more than the inner transport can take: with a room of 1000, at most 1000
      // bytes are read and the rest stays with OpenSSL. A room of zero or less reads nothing.
      const size_t limit = inner_ == nullptr ? sizeof plain : std::min<size_t>(sizeof plain, std::max(innerRoom_, 0));
      while (read < limit) {
        const int got = SSL_read(ssl_, plain + read, static_cast<int>(limit - read));
        if (got > 0) {
          read += static_cast<size_t>(got);
          continue;
        }
        const int error = SSL_get_error(ssl_, got);
        if (error == SSL_ERROR_ZERO_RETURN) {
          // The peer ended the session: nothing more will come.
          if (inner_ != nullptr) inner_->CloseInput();
          RemotingTransport::CloseInput();
        } else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
          Log::Write(Log::OKAY, kRuntimeChannels, "RemotingServer: Failed to read from secure socket. SSL_read returned: %s",
                     ErrorText().c_str());
          good = false;
        }
        break;
      }
    }
    // The first plaintext is needed to make the inner transport. CreateInner only looks at the
    // bytes; the same bytes are passed to ParseInput below.
    if (good && inner_ == nullptr && read != 0 && !CreateInner(plain, read)) good = false;
    const size_t pending = plaintext_.size() - plaintextSent_;
    // New input is always delivered, since it has already left OpenSSL. Without any, the inner
    // transport still gets a turn to produce output, but only while both the unencrypted and the
    // outgoing data are below their limits, so a slow reader cannot make them grow without end.
    if (good && inner_ != nullptr &&
        (read != 0 || (pending < kMaxPendingPlaintext && output.size() < kMaxWaitingOutput))) {
      innerRoom_ = inner_->ParseInput(calls, plaintext_, wantsPoll, plain, static_cast<uint32_t>(read));
    }
    OPENSSL_cleanse(plain, read);  // no decrypted byte stays on the stack
    while (good && plaintextSent_ < plaintext_.size()) {
      // With the default size of 1400, 3000 waiting bytes go out as 1400, 1400 and 200. Only what
      // SSL_write reports as written is counted as sent.
      const size_t piece = std::min<size_t>(plaintext_.size() - plaintextSent_, settings_.maxWriteSize);
      const int written = SSL_write(ssl_, plaintext_.data() + plaintextSent_, static_cast<int>(piece));
      if (written > 0) {
        plaintextSent_ += static_cast<size_t>(written);
        continue;
      }
      const int error = SSL_get_error(ssl_, written);
      if (written == 0 || (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)) {
        Log::Write(Log::OKAY, kRuntimeChannels, "RemotingServer: Failed to write to secure socket. SSL_write returned: %s",
                   ErrorText().c_str());
        good = false;
      }
      break;
    }
    // The buffer is emptied only when all of it is encrypted; until then plaintextSent_ marks
    // where the next write resumes.
    if (plaintextSent_ == plaintext_.size()) {
      plaintext_.clear();
      plaintextSent_ = 0;
    }
    // Runs after a failure as well, because OpenSSL may have written an alert for the peer.
    if (!FlushCiphertext(output)) good = false;
    // Waits for plaintext_ to be empty, so that the inner transport's last answer is encrypted
    // ahead of the closing alert. shutDown_ keeps that alert from being sent twice.
    if (inner_ != nullptr && !inner_->IsInputOpen() && plaintext_.empty()) {
      // A polite end, so that the peer can tell it from a cut connection.
      if (!shutDown_) {
        SSL_shutdown(ssl_);
        shutDown_ = true;
        FlushCiphertext(output);
      }
      RemotingTransport::CloseInput();
      break;
    }
    if (!good || !IsInputOpen()) break;
    // Go on while plaintext was read, or while the inner transport can take more of what
    // OpenSSL still holds.
    const bool more = innerRoom_ > 0 && (SSL_pending(ssl_) > 0 || BIO_ctrl_pending(readBio_) > 0);
    // Another round is needless once nothing was read, nothing waits for encryption and the inner
    // transport cannot take more from OpenSSL.
    if (read == 0 && plaintext_.empty() && !more) break;
  }
  if (!good) CloseInput();
  if (!IsInputOpen()) return 0;
  // The room reported is a fixed figure for ciphertext, not the inner transport's own. When the
  // inner transport has none left, 0 passes the back-pressure on to the connection.
  return innerRoom_ != 0 ? kInputRoom : 0;
}

// Appends to what `output` already holds: with 500 bytes there and 1300 pending, it grows to 1800
// and the read starts at offset 500. A short read trims it back to the bytes received and counts
// as a failure.
bool SecureSocketTransport::FlushCiphertext(std::vector<uint8_t>& output) {
  const size_t pending = BIO_ctrl_pending(writeBio_);
  if (pending == 0) return true;
  const size_t start = output.size();
  output.resize(start + pending);
  const int read = BIO_read(writeBio_, output.data() + start, static_cast<int>(pending));
  if (read != static_cast<int>(pending)) {
    output.resize(start + static_cast<size_t>(std::max(read, 0)));
    Log::Write(Log::OKAY, kRuntimeChannels, "SecureSocketTransport: Failed to update secure socket. BIO_read returned: %s",
               ErrorText().c_str());
    return false;
  }
  return true;
}

bool SecureSocketTransport::CreateInner(const uint8_t* plaintext, size_t size) {
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  // The name is not NUL-terminated and belongs to the SSL object, so it is copied with its length.
  // NPN is asked only when ALPN agreed on nothing.
  SSL_get0_alpn_selected(ssl_, &name, &length);
  if (length == 0) SSL_get0_next_proto_negotiated(ssl_, &name, &length);
  const std::string protocol(reinterpret_cast<const char*>(name), length);
  RemotingTransport* inner =
      GetServer()->CreateInnerTransport(plaintext, static_cast<uint32_t>(size), protocol, this);
  // No inner transport means nobody can handle the plaintext, and ParseInput then closes the
  // connection's input.
  if (inner == nullptr) return false;
  inner_.reset(inner);
  inner_->SetName(inner_->GetName() + "+SSL");

  X509* certificate = SSL_get1_peer_certificate(ssl_);
  if (certificate != nullptr) {
    // Checked only with a certificate in hand, because OpenSSL also reports X509_V_OK when the
    // peer sent none.
    if (SSL_get_verify_result(ssl_) == X509_V_OK) {
      const std::string user = CommonName(certificate);
      // The key is borrowed from the certificate, so X509_free has to wait until authentication is
      // done.
      EVP_PKEY* key = X509_get0_pubkey(certificate);
      if (!user.empty() && key != nullptr) inner_->AuthenticateClientCertificate(user, key);
    }
    X509_free(certificate);
  }
  return true;
}

// 0 means no deadline. Before the inner transport exists the limit runs from startedAt_: 10000 ms
// become 10,000,000,000 ns, which overflows 32 bits, hence the cast before the multiplication.
// Afterwards the inner transport sets its own deadline.
int64_t SecureSocketTransport::InputDeadline() const {
  if (!IsInputOpen() || settings_.handshakeTimeoutMs == 0) return 0;
  if (inner_ != nullptr) return inner_->InputDeadline();
  return startedAt_ + static_cast<int64_t>(settings_.handshakeTimeoutMs) * 1000000;
}

void SecureSocketTransport::InputTimedOut() {
  if (inner_ != nullptr) {
    inner_->InputTimedOut();
  } else {
    CloseInput();
  }
}

// ---- Passed to the inner transport ----

void SecureSocketTransport::InputEnded() {
  if (inner_ != nullptr) inner_->InputEnded();
}

void SecureSocketTransport::DeliverEvent(RemotingEventRecord* record) {
  if (inner_ != nullptr) inner_->DeliverEvent(record);
}

// Before there is an inner transport, the base class handles the result.
bool SecureSocketTransport::WriteCallResult(RemotingFunctionCall* call) {
  if (inner_ != nullptr) return inner_->WriteCallResult(call);
  return RemotingTransport::WriteCallResult(call);
}

// The inner transport, once there, disposes of requests itself; without one the request is deleted
// here, so it is released on either path.
void SecureSocketTransport::DestroyRequest(RemotingTransportRequest* request) {
  if (inner_ != nullptr) {
    inner_->DestroyRequest(request);
  } else {
    delete request;
  }
}

// Closes the inner transport before this one. The base version is named explicitly, as an
// unqualified call would recurse.
void SecureSocketTransport::CloseInput() {
  if (inner_ != nullptr) inner_->CloseInput();
  RemotingTransport::CloseInput();
}

void SecureSocketTransport::Subscribe(const BindingEventEntry* event, const RemotingSubscriptionFormat& format) {
  if (inner_ != nullptr) inner_->Subscribe(event, format);
}

void SecureSocketTransport::Unsubscribe(const BindingEventEntry* event) {
  if (inner_ != nullptr) inner_->Unsubscribe(event);
}

// False without an inner transport, as there is nothing that could frame the message; SendText
// does the same.
bool SecureSocketTransport::SendBinary(RemotingResult& result, const std::vector<uint8_t>& bytes,
                                       RemotingTransportRequest* request) {
  return inner_ != nullptr && inner_->SendBinary(result, bytes, request);
}

bool SecureSocketTransport::SendText(RemotingResult& result, const std::string& text,
                                     RemotingTransportRequest* request) {
  return inner_ != nullptr && inner_->SendText(result, text, request);
}

}  // namespace Vell
