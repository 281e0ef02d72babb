/*
 * Checks the WebSocket frame writer and reader against each other and against bytes written by
 * hand, all in memory with no socket. Role makes the options for one end of a connection: the
 * client role masks what it writes, and the server role expects masked input and writes unmasked.
 * Bytes from MakeDataFrame or WriteFrame go through ReadFrame in the opposite role, or have their
 * headers taken apart here. ReadFrame reports how many bytes it used, so a caller steps through a
 * buffer by that count.
 */
#include "remoting/transports/WebSocketFrame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Vell {
namespace {

using WebSocket::ReadFrame;
using WebSocket::ReadStatus;

// The one limit works in both directions: ReadFrame refuses a larger payload, and the writers
// split a longer message at it. The generator is seeded here because frames written in the client
// role need masking keys.
WebSocketFrameOptions Role(bool server, uint64_t maxFrameSize = 65536) {
  WebSocketFrameOptions options;
  options.isServer = server;
  options.maxFrameSize = maxFrameSize;
  options.SeedMaskGenerator();
  return options;
}

TEST(WebSocketFrame, RefusedFramesNameTheirCloseCodeAndLeaveTheBytes) {
  // Where one bit is at fault, the rest of the frame is valid: 0xC1 is FIN, RSV1 and text,
  // followed by 0x80 for a masked, empty payload. In the limit case 0xFE is the mask bit plus 126,
  // so two length bytes follow, and 0x0065 is 101 against a limit of 100.
  const struct {
    const char* name;
    bool server;
    std::vector<uint8_t> bytes;
    uint16_t code;
  } cases[] = {
      {"unmasked to a server", true, {0x81, 0x01, 'a'}, 1002},
      {"masked to a client", false, {0x81, 0x81, 1, 2, 3, 4, 'a'}, 1002},
      {"RSV1 without an extension", true, {0xC1, 0x80, 0, 0, 0, 0}, 1002},
      {"RSV2", true, {0xA1, 0x80, 0, 0, 0, 0}, 1002},
      {"RSV3", true, {0x91, 0x80, 0, 0, 0, 0}, 1002},
      {"opcode 3", true, {0x83, 0x80, 0, 0, 0, 0}, 1002},
      {"opcode 11", true, {0x8B, 0x80, 0, 0, 0, 0}, 1002},
      // Refused from the header alone, before any payload arrived.
      {"one byte over the limit", true, {0x82, 0xFE, 0x00, 0x65, 1, 2, 3, 4}, 1009},
      {"a 64-bit length", true, {0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, 1009},
  };
  for (const auto& c : cases) {
    const WebSocketFrameOptions options = Role(c.server, 100);
    WebSocketFrame frame;
    // Starts at a wrong value, so the check for 0 proves that a refusal sets it.
    size_t consumed = 99;
    uint16_t code = 0;
    EXPECT_EQ(ReadFrame(options, c.bytes.data(), c.bytes.size(), frame, consumed, code), ReadStatus::kRefused) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(consumed, 0u) << c.name;
  }
}

TEST(WebSocketFrame, AFrameIsTakenOnlyWhenWhole) {
  WebSocketFrameOptions client = Role(false);
  const std::string text(300, 'p');
  std::vector<uint8_t> bytes = WebSocket::MakeDataFrame(client, text.data(), text.size(), kWebSocketText);
  bytes.push_back(0x89);  // the start of the next frame stays
  const WebSocketFrameOptions server = Role(true);
  WebSocketFrame frame;
  size_t consumed = 0;
  uint16_t code = 0;
  // The masked header of a 300-byte payload takes 8 bytes: 2 fixed, 2 of length and 4 of key. The
  // cuts end before and inside the fixed part, before the length, before and inside the key, right
  // after the header, and within the payload.
  for (size_t cut : {0u, 1u, 2u, 4u, 7u, 8u, 100u}) {
    EXPECT_EQ(ReadFrame(server, bytes.data(), cut, frame, consumed, code), ReadStatus::kIncomplete) << cut;
    EXPECT_EQ(consumed, 0u);
  }
  ASSERT_EQ(ReadFrame(server, bytes.data(), bytes.size(), frame, consumed, code), ReadStatus::kComplete);
  EXPECT_EQ(consumed, bytes.size() - 1);
  EXPECT_TRUE(frame.fin);
  EXPECT_TRUE(frame.masked);
  EXPECT_NE(frame.maskingKey, 0u);
  EXPECT_EQ(frame.opcode, kWebSocketText);
  EXPECT_EQ(std::string(frame.payload.begin(), frame.payload.end()), text);
}

TEST(WebSocketFrame, LengthsTakeTheShortestFormAndMessagesSplitAtTheFrameSize) {
  WebSocketFrameOptions server = Role(true);
  // Payload length and expected header length, on both sides of each step. Up to 125 the length
  // fits in the second byte, up to 65535 it takes 2 more bytes, and beyond that 8 more. 65536
  // equals Role's default limit and so still goes out as one frame.
  const std::pair<size_t, size_t> headers[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
  for (const auto& [length, header] : headers) {
    const std::vector<uint8_t> frame = WebSocket::MakeDataFrame(server, std::string(length, 'l').data(), length, kWebSocketBinary);
    EXPECT_EQ(frame.size(), header + length) << length;
    EXPECT_EQ(frame[0], 0x82) << length;
  }

  WebSocketFrameOptions small = Role(true, 1000);
  const std::string message(2100, 'm');
  const std::vector<uint8_t> bytes = WebSocket::MakeDataFrame(small, message.data(), message.size(), kWebSocketText);
  std::vector<std::pair<uint8_t, size_t>> frames;  // first byte, payload length
  for (size_t at = 0; at < bytes.size();) {
    // Server frames carry no mask bit, so the second byte is the plain length or the marker 126.
    // For 1000 the next two are 0x03 and 0xE8, high byte first. The 64-bit form cannot occur with
    // frames of at most 1000 bytes.
    const size_t length = bytes[at + 1] == 126 ? (size_t{bytes[at + 2]} << 8 | bytes[at + 3]) : bytes[at + 1];
    const size_t header = bytes[at + 1] == 126 ? 4 : 2;
    frames.emplace_back(bytes[at], length);
    at += header + length;
  }
  // Text without FIN, a continuation without FIN, then a continuation with FIN: the opcode stands
  // in the first frame alone.
  EXPECT_EQ(frames, (std::vector<std::pair<uint8_t, size_t>>{{0x01, 1000}, {0x00, 1000}, {0x80, 100}}));

  // A control frame's payload is cut at 125 bytes.
  const std::string reason(200, 'r');
  const std::vector<uint8_t> close = WebSocket::MakeControlFrame(server, reason.data(), reason.size(), kWebSocketClose);
  std::vector<uint8_t> expected = {0x88, 125};
  expected.insert(expected.end(), reason.begin(), reason.begin() + 125);
  EXPECT_EQ(close, expected);
}

TEST(WebSocketFrame, ClientFramesRoundTripThroughTheServerRole) {
  WebSocketFrameOptions client = Role(false, 64);
  const WebSocketFrameOptions server = Role(true, 64);
  std::string message;
  for (int i = 0; i < 200; ++i) message.push_back(static_cast<char>(i * 7));
  std::vector<uint8_t> bytes;
  WebSocket::WriteFrame(client, bytes, kWebSocketBinary, false, message.data(), message.size());
  std::string read;
  std::vector<uint32_t> keys;
  for (size_t at = 0; at < bytes.size();) {
    WebSocketFrame frame;
    size_t consumed = 0;
    uint16_t code = 0;
    // Must be an ASSERT: after an incomplete or refused frame consumed is 0, and the loop would
    // not advance.
    ASSERT_EQ(ReadFrame(server, bytes.data() + at, bytes.size() - at, frame, consumed, code), ReadStatus::kComplete);
    read.append(frame.payload.begin(), frame.payload.end());
    keys.push_back(frame.maskingKey);
    at += consumed;
  }
  EXPECT_EQ(read, message);
  // 200 bytes at 64 a frame make 64, 64, 64 and 8.
  EXPECT_EQ(keys.size(), 4u);
  EXPECT_NE(keys[0], keys[1]) << "a fresh key per frame";
}

TEST(WebSocketFrame, AcceptKeyAndCloseCodeNames) {
  // The example pair of RFC 6455. WebSocketTestClient::Upgrade sends the same key, so the
  // handshake tests expect the same answer.
  EXPECT_EQ(WebSocket::AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // From 3000 and from 4000 the name counts within its range, so 4001 is private reason 1. 1005
  // and 5000 fall back to the undefined form.
  const std::pair<uint32_t, const char*> names[] = {
      {0, "Do Not Close"},       {1000, "Normal Closure"},           {1001, "Going Away"},
      {1009, "Message Too Big"}, {3000, "Library Reason 0 (3000)"},  {4001, "Private Reason 1 (4001)"},
      {1005, "Undefined Reason 1005"}, {5000, "Undefined Reason 5000"}};
  for (const auto& [code, name] : names) EXPECT_EQ(WebSocket::CloseCodeName(code), name) << code;
}

}  // namespace
}  // namespace Vell
