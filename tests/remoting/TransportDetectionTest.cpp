/*
 * Checks the rules that tell from the first bytes of a connection whether it speaks WebSocket,
 * HTTP or TLS. Three small helpers pass a string's bytes and length to the rules, which keep no
 * state between calls here. The bytes may be incomplete, so a false answer can also mean that too
 * little has arrived.
 */
#include <gtest/gtest.h>

#include <string>

#include "remoting/RemotingTransportFactory.h"

namespace Vell {
namespace {

bool WebSocket(const std::string& bytes) {
  return TransportDetection::LooksLikeWebSocket(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                static_cast<uint32_t>(bytes.size()));
}
bool Http(const std::string& bytes) {
  return TransportDetection::LooksLikeHttp(reinterpret_cast<const uint8_t*>(bytes.data()),
                                           static_cast<uint32_t>(bytes.size()));
}
bool Tls(const std::string& bytes) {
  return TransportDetection::LooksLikeTls(reinterpret_cast<const uint8_t*>(bytes.data()),
                                          static_cast<uint32_t>(bytes.size()));
}

TEST(TransportDetection, EachRuleLooksOnlyAsFarAsItShould) {
  const std::string upgrade = "GET /json HTTP/1.1\r\nSec-WebSocket-Version: 13\r\n\r\n";
  EXPECT_TRUE(WebSocket(upgrade));
  EXPECT_TRUE(Http(upgrade));  // so WebSocket must be asked first
  EXPECT_FALSE(WebSocket("GET /json HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(WebSocket("get /json HTTP/1.1\r\nSec-WebSocket-Version: 13\r\n"));
  EXPECT_TRUE(Http("get /json HTTP/1.1\r\n"));
  EXPECT_FALSE(WebSocket("GET /" + std::string(1024, 'a') + "\r\nSec-WebSocket-Version: 13\r\n"));
  // The header ends at byte 1022 here and is found; in the case before it starts beyond byte 1024
  // and is not.
  EXPECT_TRUE(WebSocket("GET /" + std::string(990, 'a') + "\r\nsec-websocket-version: 13"));
  EXPECT_FALSE(Http("GET /" + std::string(16380, 'a') + " HTTP/1.1"));
  // This request is 16384 bytes long, the refused one above 16394.
  EXPECT_TRUE(Http("GET /" + std::string(16370, 'a') + " HTTP/1.1"));
  EXPECT_FALSE(Http("GET / http/1.1"));
  EXPECT_FALSE(Http("GET / HTT"));  // not yet

  // The lengths are given because some records hold a zero byte, at which a plain literal would
  // end.
  const struct {
    std::string bytes;
    bool tls;
  } records[] = {
      {std::string("\x16\x03\x03", 3), true},   {std::string("\x16\x03\x04", 3), false},
      {std::string("\x16\x03\x00", 3), true},   {std::string("\x16\x03", 2), false},
      {std::string("xx\x01\x02\x00", 5), true}, {std::string("xx\x01\x03\x03", 5), true},
      {std::string("xx\x01\x03\x04", 5), false}, {std::string("xx\x01\x02\x01", 5), false},
      {std::string("xx\x02\x03\x00", 5), false}, {std::string("xx\x01\x03", 4), false},
  };
  for (const auto& r : records) EXPECT_EQ(Tls(r.bytes), r.tls) << r.bytes.size();
}

}  // namespace
}  // namespace Vell
