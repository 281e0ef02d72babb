/*
 * Judges a connection's first bytes against three wire protocols, and applies the TLS requirement
 * that secure-only factories share. The detection tests read nothing but the bytes passed in, so
 * input too short for a test gives false and longer input can be tested afresh.
 */
#include "remoting/RemotingTransportFactory.h"

#include <algorithm>
#include <cstring>

#include "logging/Log.h"
#include "remoting/RemotingServer.h"

namespace Vell {

bool RemotingTransportFactory::AcceptsConnection(RemotingServer& server, uint32_t connectionId,
                                                 const RemotingTransport* outer, bool secureOnly,
                                                 bool allowInsecureLocal, const char* refusal) {
  if (!secureOnly || outer != nullptr) return true;
  if (allowInsecureLocal && server.IsLocalPeer(connectionId)) return true;
  Log::Write(Log::WARN, Log::Channel::DBG | Log::Channel::NET, "%s", refusal);
  return false;
}

namespace TransportDetection {
namespace {

bool Contains(const uint8_t* bytes, uint32_t count, const char* needle, bool ignoreCase) {
  // With ignoreCase the needle must be lower case, since only the input byte is folded: 'S'
  // becomes 's' before the comparison.
  const size_t length = std::strlen(needle);
  if (count < length) return false;
  auto equal = [ignoreCase](uint8_t a, char b) {
    if (ignoreCase && a >= 'A' && a <= 'Z') a = static_cast<uint8_t>(a - 'A' + 'a');
    return a == static_cast<uint8_t>(b);
  };
  return std::search(bytes, bytes + count, needle, needle + length, equal) != bytes + count;
}

}  // namespace

bool LooksLikeWebSocket(const uint8_t* bytes, uint32_t count) {
  if (count < 3 || std::memcmp(bytes, "GET", 3) != 0) return false;
  return Contains(bytes, std::min<uint32_t>(count, 1024), "sec-websocket-version", true);
}

bool LooksLikeHttp(const uint8_t* bytes, uint32_t count) {
  return Contains(bytes, std::min<uint32_t>(count, 16384), "HTTP/", false);
}

bool LooksLikeTls(const uint8_t* bytes, uint32_t count) {
  // Bytes 22, 3, 1 are accepted here; 22, 3, 4 return false without trying the second layout.
  if (count >= 3 && bytes[0] == 22 && bytes[1] == 3) return bytes[2] < 4;
  if (count < 5 || bytes[2] != 1) return false;
  return (bytes[3] == 2 && bytes[4] == 0) || (bytes[3] == 3 && bytes[4] <= 3);
}

}  // namespace TransportDetection
}  // namespace Vell
