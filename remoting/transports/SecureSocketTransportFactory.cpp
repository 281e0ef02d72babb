#include "remoting/transports/SecureSocketTransportFactory.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "base/OpenSslUtilities.h"

namespace Vell {
namespace {

// The RFC 7919 group ffdhe2048, for DHE suites when the application names no parameters.
EVP_PKEY* MakeDhGroup() {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  EVP_PKEY* group = nullptr;
  if (context == nullptr || EVP_PKEY_paramgen_init(context) != 1 || EVP_PKEY_CTX_set_dh_nid(context, NID_ffdhe2048) != 1 ||
      EVP_PKEY_paramgen(context, &group) != 1) {
    OpenSslErrorFailure();  // drained: without the group, DHE suites are not offered
    group = nullptr;
  }
  EVP_PKEY_CTX_free(context);
  return group;
}

}  // namespace

SecureSocketTransportFactory::SecureSocketTransportFactory(const SecureSocketTransportSettings& settings)
    : settings_(settings) {
  if (settings_.dhParameters == nullptr) dhGroup_ = MakeDhGroup();
}

SecureSocketTransportFactory::~SecureSocketTransportFactory() { FreeEvpPkey(dhGroup_); }

const std::vector<std::string>& SecureSocketTransportFactory::GetProtocols() const {
  static const std::vector<std::string> none;
  return none;
}

bool SecureSocketTransportFactory::Detect(const uint8_t* bytes, uint32_t count) const {
  return TransportDetection::LooksLikeTls(bytes, count);
}

RemotingTransport* SecureSocketTransportFactory::CreateTransport(uint32_t sessionNumber, uint32_t connectionId,
                                                                 const std::string& peer,
                                                                 RemotingTransport* outerTransport,
                                                                 RemotingServer& server) {
  // TLS inside TLS serves nobody and would let a peer stack sessions without bound.
  if (outerTransport != nullptr) return nullptr;
  auto transport = std::make_unique<SecureSocketTransport>();
  if (!transport->Setup(settings_, dhGroup_, sessionNumber, connectionId, peer, &server)) return nullptr;
  return transport.release();
}

}  // namespace Vell
