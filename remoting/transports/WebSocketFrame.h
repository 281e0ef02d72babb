// WebSocket frames (RFC 6455) as both WebSocket transports use them: the server's
// (remoting/transports/WebSocketTransport.h) and the remoting client's. A connection's
// WebSocketFrameOptions fix its role and limits; ReadFrame takes one frame from the front
// of the bytes received so far, WriteFrame cuts a message into frames, and the helpers
// build control frames, compute the handshake's accept value and name close codes.
//
// Roles: a server requires masked frames and sends unmasked ones; a client the reverse,
// masking each frame with a fresh key from the options' generator. A frame is decoded
// only once its header and whole payload have arrived; a frame that breaks the protocol
// or exceeds the frame limit is refused with the close code to answer (1002 or 1009)
// before its payload is waited for.
//
// Pure functions over caller-owned buffers; the options belong to one connection and are
// used on its thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace Vell {

enum WebSocketOpcode : uint32_t {
  kWebSocketContinuation = 0,
  kWebSocketText = 1,
  kWebSocketBinary = 2,
  kWebSocketClose = 8,
  kWebSocketPing = 9,
  kWebSocketPong = 10,
};

struct WebSocketFrameOptions {
  uint64_t maxFrameSize = 65536;
  // Set when permessage-deflate was agreed (server role only): received messages may
  // then be compressed.
  bool rsv1Allowed = false;
  // What the server agreed to for its own messages; kept for the record, as the server
  // sends nothing compressed.
  int32_t s2cMaxWindowBits = 15;
  bool s2cContextTakeover = true;
  bool isServer = true;
  // The client role's masking-key generator (minimal standard, 48271 mod 2^31 - 1).
  std::minstd_rand maskGenerator{1};

  // Seeds the generator from the system's random device (never 0).
  void SeedMaskGenerator();
  // A non-zero 32-bit key.
  uint32_t NextMaskingKey();
};

struct WebSocketFrame {
  bool complete = false;
  bool fin = false;
  bool rsv1 = false;
  bool rsv2 = false;
  bool rsv3 = false;
  uint32_t opcode = 0;
  bool masked = false;
  uint64_t payloadLength = 0;
  uint32_t maskingKey = 0;
  std::vector<uint8_t> payload;  // unmasked
};

namespace WebSocket {

// The most bytes a frame header takes.
constexpr size_t kMaxHeaderSize = 14;
// The longest payload of a control frame.
constexpr size_t kMaxControlPayload = 125;

enum class ReadStatus {
  kIncomplete,  // more bytes are needed; nothing was taken
  kComplete,    // `frame` holds the frame; `consumed` bytes were taken
  kRefused,     // `closeCode` says why; nothing was taken
};

ReadStatus ReadFrame(const WebSocketFrameOptions& options, const uint8_t* data, size_t size, WebSocketFrame& frame,
                     size_t& consumed, uint16_t& closeCode);

// Appends the frames of one message: fragments of at most maxFrameSize bytes, the first
// with the opcode (and RSV1 when asked), the others continuations, FIN on the last; an
// empty message is one empty frame.
void WriteFrame(WebSocketFrameOptions& options, std::vector<uint8_t>& out, uint32_t opcode, bool rsv1,
                const void* data, size_t size);
// One control frame with FIN; a payload beyond 125 bytes is cut there.
std::vector<uint8_t> MakeControlFrame(WebSocketFrameOptions& options, const void* payload, size_t size,
                                      uint32_t opcode);
std::vector<uint8_t> MakeDataFrame(WebSocketFrameOptions& options, const void* data, size_t size, uint32_t opcode);

// The Sec-WebSocket-Accept value of a Sec-WebSocket-Key.
std::string AcceptKey(const std::string& key);

// Whether a close code received from the peer is one to answer with the same code:
// 1000 to 1003, 1007 to 1011 and the private range 3000 to 4999.
bool IsEchoedCloseCode(uint32_t code);

// "Normal Closure" ... "Undefined Reason %1" (the code).
std::string CloseCodeName(uint32_t code);

}  // namespace WebSocket
}  // namespace Vell
