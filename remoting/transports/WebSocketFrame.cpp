/*
 * Turns bytes into WebSocket frames and back, and supplies the handshake and close-code helpers
 * around them. ReadFrame checks a header in stages and fills the caller's frame once everything
 * has arrived; WriteFrame works the other way and serves both MakeControlFrame and MakeDataFrame.
 * Both directions share ApplyMask, since XOR with the same key masks and unmasks alike. The one
 * state that moves between calls is the options' key generator, which advances with each client
 * frame written, so a copy of the options has to hand it back.
 */
#include "remoting/transports/WebSocketFrame.h"

#include <algorithm>
#include <cstring>
#include <random>

#include <openssl/evp.h>

#include "base/Base64.h"
#include "base/StringPrintf.h"

namespace Vell {
namespace {

// RFC 6455 fixes this text: client and server both append it to the key, so any change here makes
// clients reject the upgrade.
constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Opcodes 3 to 7 and 11 to 15 are reserved and fail here, which makes ReadFrame refuse the frame
// with 1002.
bool IsKnownOpcode(uint32_t opcode) {
  return opcode <= kWebSocketBinary || (opcode >= kWebSocketClose && opcode <= kWebSocketPong);
}

// XORs the bytes with the big-endian key, eight at a time where it can.
void ApplyMask(uint8_t* bytes, size_t size, uint32_t key) {
  // The key is laid out twice in wire order: 0x01020304 becomes 01 02 03 04 01 02 03 04. Going
  // through memcpy keeps that order whatever the machine's byte order and asks no alignment of the
  // payload.
  uint8_t pattern[8];
  for (size_t i = 0; i < 8; ++i) pattern[i] = static_cast<uint8_t>(key >> (8 * (3 - i % 4)));
  uint64_t wide;
  std::memcpy(&wide, pattern, sizeof wide);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t chunk;
    std::memcpy(&chunk, bytes + i, sizeof chunk);
    chunk ^= wide;
    std::memcpy(bytes + i, &chunk, sizeof chunk);
  }
  // The wide loop stops at a multiple of 8, so the pattern carries on unbroken: 11 bytes take one
  // wide step, then pattern[0] to pattern[2].
  for (; i < size; ++i) bytes[i] ^= pattern[i % 8];
}

}  // namespace

void WebSocketFrameOptions::SeedMaskGenerator() {
  std::random_device device;
  // The remainder lies in 0 to 2147483646, below the generator's modulus. Zero is no usable state
  // for a generator that only multiplies, so 1 takes its place.
  const uint32_t seed = device() % 2147483647u;
  maskGenerator.seed(seed == 0 ? 1 : seed);
}

uint32_t WebSocketFrameOptions::NextMaskingKey() {
  std::uniform_int_distribution<uint32_t> draw(0, 0xFFFFFFFFu);
  // XOR with a zero key would send the payload unmasked, so zero is drawn again.
  uint32_t key = 0;
  while (key == 0) key = draw(maskGenerator);
  return key;
}

namespace WebSocket {

ReadStatus ReadFrame(const WebSocketFrameOptions& options, const uint8_t* data, size_t size, WebSocketFrame& frame,
                     size_t& consumed, uint16_t& closeCode) {
  consumed = 0;
  closeCode = 0;
  if (size < 2) return ReadStatus::kIncomplete;
  const uint8_t first = data[0];
  const uint8_t second = data[1];
  const bool fin = (first & 0x80) != 0;
  const bool rsv1 = (first & 0x40) != 0;
  const bool rsv2 = (first & 0x20) != 0;
  const bool rsv3 = (first & 0x10) != 0;
  const uint32_t opcode = first & 0x0F;
  const bool masked = (second & 0x80) != 0;
  // The last test refuses an unmasked frame at a server and a masked one at a client.
  if (rsv2 || rsv3 || (rsv1 && !options.rsv1Allowed) || !IsKnownOpcode(opcode) || masked != options.isServer) {
    closeCode = 1002;
    return ReadStatus::kRefused;
  }
  size_t header = 2;
  // Up to 125 this is the length itself; 126 and 127 announce a big-endian length of 2 or 8 bytes.
  // A second byte of 7E followed by 01 00 means 256.
  uint64_t length = second & 0x7F;
  if (length == 126) {
    if (size < 4) return ReadStatus::kIncomplete;
    length = (uint64_t{data[2]} << 8) | data[3];
    header = 4;
  } else if (length == 127) {
    if (size < 10) return ReadStatus::kIncomplete;
    length = 0;
    for (size_t i = 2; i < 10; ++i) length = (length << 8) | data[i];
    header = 10;
  }
  uint32_t key = 0;
  if (masked) {
    if (size < header + 4) return ReadStatus::kIncomplete;
    key = (uint32_t{data[header]} << 24) | (uint32_t{data[header + 1]} << 16) | (uint32_t{data[header + 2]} << 8) |
          data[header + 3];
    header += 4;
  }
  if (length > options.maxFrameSize) {
    closeCode = 1009;
    return ReadStatus::kRefused;
  }
  // Each stage above made sure that size covers the header, so the subtraction cannot wrap,
  // whereas adding a huge length to header could. Past this line the length also fits size_t.
  if (size - header < length) return ReadStatus::kIncomplete;
  // The caller's frame is written from here on only, so an incomplete or refused read leaves it as
  // it was.
  frame.complete = true;
  frame.fin = fin;
  frame.rsv1 = rsv1;
  frame.rsv2 = rsv2;
  frame.rsv3 = rsv3;
  frame.opcode = opcode;
  frame.masked = masked;
  frame.payloadLength = length;
  frame.maskingKey = key;
  frame.payload.assign(data + header, data + header + length);
  if (masked) ApplyMask(frame.payload.data(), frame.payload.size(), key);
  consumed = header + static_cast<size_t>(length);
  return ReadStatus::kComplete;
}

void WriteFrame(WebSocketFrameOptions& options, std::vector<uint8_t>& out, uint32_t opcode, bool rsv1, const void* data,
                size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // A limit of 0 would cut empty fragments and never advance the offset, so each takes at least
  // one byte.
  const size_t fragment = static_cast<size_t>(std::max<uint64_t>(options.maxFrameSize, 1));
  size_t offset = 0;
  do {
    // With a limit of 4, ten bytes go out as 4, 4 and 2.
    const size_t length = std::min(fragment, size - offset);
    const bool last = offset + length == size;
    uint8_t header[kMaxHeaderSize];
    size_t used = 0;
    header[used++] = static_cast<uint8_t>((last ? 0x80 : 0) | (offset == 0 && rsv1 ? 0x40 : 0) |
                                          (offset == 0 ? opcode : kWebSocketContinuation));
    const uint8_t mask = options.isServer ? 0 : 0x80;
    if (length < 126) {
      header[used++] = static_cast<uint8_t>(mask | length);
    } else if (length <= 0xFFFF) {
      header[used++] = static_cast<uint8_t>(mask | 126);
      header[used++] = static_cast<uint8_t>(length >> 8);
      header[used++] = static_cast<uint8_t>(length);
    } else {
      header[used++] = static_cast<uint8_t>(mask | 127);
      for (int shift = 56; shift >= 0; shift -= 8) header[used++] = static_cast<uint8_t>(uint64_t{length} >> shift);
    }
    uint32_t key = 0;
    if (!options.isServer) {
      key = options.NextMaskingKey();
      for (int shift = 24; shift >= 0; shift -= 8) header[used++] = static_cast<uint8_t>(key >> shift);
    }
    out.insert(out.end(), header, header + used);
    // An index, not a pointer, because the insert may move the buffer. Masking then happens in
    // place on this fragment's copy, and the caller's data stays unchanged.
    const size_t start = out.size();
    if (length != 0) out.insert(out.end(), bytes + offset, bytes + offset + length);
    if (!options.isServer) ApplyMask(out.data() + start, length, key);
    offset += length;
  } while (offset < size);
}

std::vector<uint8_t> MakeControlFrame(WebSocketFrameOptions& options, const void* payload, size_t size,
                                      uint32_t opcode) {
  std::vector<uint8_t> out;
  // The limit of 125 is set on a copy, so it does not stick to the connection; with the payload
  // cut to the same size, the loop in WriteFrame makes exactly one frame.
  WebSocketFrameOptions single = options;
  single.maxFrameSize = kMaxControlPayload;
  WriteFrame(single, out, opcode, false, payload, std::min(size, kMaxControlPayload));
  // Without this step the next client frame would draw the same masking key again.
  options.maskGenerator = single.maskGenerator;
  return out;
}

std::vector<uint8_t> MakeDataFrame(WebSocketFrameOptions& options, const void* data, size_t size, uint32_t opcode) {
  std::vector<uint8_t> out;
  WriteFrame(options, out, opcode, false, data, size);
  return out;
}

std::string AcceptKey(const std::string& key) {
  const std::string text = key + kAcceptGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-1 gives 20 bytes, which become 28 Base64 characters.
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  return Text::Base64Encode(digest, size);
}

bool IsEchoedCloseCode(uint32_t code) {
  switch (code) {
    case 1000:
    case 1001:
    case 1002:
    case 1003:
    case 1007:
    case 1008:
    case 1009:
    case 1010:
    case 1011:
      return true;
    default:
      // 1004 to 1006 end up here and fail, as do 1012 to 2999; the transport answers such codes
      // with 1002.
      return code >= 3000 && code <= 4999;
  }
}

std::string CloseCodeName(uint32_t code) {
  switch (code) {
    case 0:
      return "Do Not Close";
    case 1000:
      return "Normal Closure";
    case 1001:
      return "Going Away";
    case 1002:
      return "Protocol Error";
    case 1003:
      return "Unsupported Data Type";
    case 1007:
      return "Invalid Data";
    case 1008:
      return "Policy Violation";
    case 1009:
      return "Message Too Big";
    case 1010:
      return "Extension Expected";
    case 1011:
      return "Unexpected Condition";
    default:
      break;
  }
  // The first number is the offset within the range: 3005 gives "Library Reason 5 (3005)".
  if (code >= 3000 && code <= 3999) return StringPrintf("Library Reason %1 (%2)", code - 3000, code);
  if (code >= 4000 && code <= 4999) return StringPrintf("Private Reason %1 (%2)", code - 4000, code);
  return StringPrintf("Undefined Reason %1", code);
}

}  // namespace WebSocket
}  // namespace Vell
