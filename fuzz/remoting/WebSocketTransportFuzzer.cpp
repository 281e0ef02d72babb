// One WebSocket connection to the remoting server per input: a fresh transport reads a
// valid upgrade request followed by the input's frames, in up to three reads, runs and
// answers the calls its messages make, and the connection ends.
//
// The input begins with two bytes of flags and two 16-bit little-endian lengths (the
// first two reads, counted from the start of the upgrade request; 0 skips a read).
// First byte: the low two bits pick the path ("/", "/json", "/yaml", "/msgpack"), 4 offers
// the subprotocol "wamp", 8 offers permessage-deflate, 16 with c2s_no_context_takeover,
// 32 with c2s_max_window_bits (9 to 15, from the second byte's top three bits), 64 reads
// the rest as records the harness turns into frames, 128 takes the settings with small
// limits, a base path and the callbacks and filters. Second byte: 1 runs each call as
// soon as it is made, 2 shuts the peer's sending side at the end, 4 lets the input
// deadline pass at the end, 8 makes a peer that never reads, 16 cuts the connection at
// the end with its call still running, 32 lets the input deadline pass after the first
// read, 64 fires an event before every read (which a subscription delivers).
//
// A record is an operation byte (the opcode in its low four bits, 16 FIN, 32 RSV1, 64 the
// payload deflated by the harness, as permessage-deflate sends it, 128 the frame left
// unmasked), a length byte (254: a 16-bit little-endian length follows and is written in
// the 64-bit form; 255: the same in the shortest form) and the payload. Otherwise the
// rest goes to the connection as it is.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/remoting/ConnectionHarness.h"
#include "remoting/transports/HttpTransportFactory.h"
#include "remoting/transports/WebSocketFrame.h"
#include "remoting/transports/WebSocketTransportFactory.h"

namespace {

using namespace Vell;

WebSocketTransportSettings CommonSettings() {
  WebSocketTransportSettings settings;
  settings.secureOnly = false;
  settings.prettyJson = false;
  settings.allowedHosts = {"fuzz.test"};
  return settings;
}

WebSocketTransportSettings SmallSettings() {
  WebSocketTransportSettings settings = CommonSettings();
  settings.maxMessageSize = 300;
  settings.maxFrameSize = 100;
  settings.basePath = "/ws";
  settings.allowedOrigins = {"https://app.fuzz.test"};
  settings.errorCallback = [](const WebSocketDiagnostic&) {};
  settings.closeCallback = [](const WebSocketCloseInfo&) {};
  settings.pathCallback = [](std::string& path) {
    if (path.size() > 1 && path.back() == '/') path.pop_back();
  };
  settings.incomingFilter = [](WebSocketMessage& answer, RemotingTransportRequest* request) {
    const auto* message = static_cast<WebSocketRequest*>(request);
    if (message->message.rfind("filter", 0) != 0) return;
    answer.kind = message->message.size() % 2 == 0 ? WebSocketMessage::kText : WebSocketMessage::kBinary;
    answer.text = message->message;
    answer.bytes.assign(message->message.begin(), message->message.end());
  };
  settings.outgoingFilter = [](WebSocketMessage& reply, RemotingTransportRequest*) {
    if (reply.kind == WebSocketMessage::kText && reply.text.rfind("\"swap", 0) == 0) {
      reply.kind = WebSocketMessage::kBinary;
      reply.bytes.assign(reply.text.begin(), reply.text.end());
    }
  };
  return settings;
}

// The server also serves HTTP, as a real one does, so that its builtins are there.
struct Fixture {
  Fixture()
      : wide(new WebSocketTransportFactory(CommonSettings())),
        small(SmallSettings()),
        server({wide, new HttpTransportFactory(HttpTransportSettings())}),
        event(server.server.FindEvent("OnCallback")) {}
  WebSocketTransportFactory* wide;  // owned by the server, which registered its builtin
  WebSocketTransportFactory small;
  FuzzHarness::Server server;
  const BindingEventEntry* event;  // the one event every server has
};

uint16_t Length(const uint8_t* data, size_t size, size_t at) {
  const uint8_t low = at < size ? data[at] : 0;
  const uint8_t high = at + 1 < size ? data[at + 1] : 0;
  return static_cast<uint16_t>(low | high << 8);
}

std::string UpgradeRequest(uint8_t flags, uint8_t more, bool small) {
  static const char* const kFormats[] = {"", "json", "yaml", "msgpack"};
  std::string request = "GET ";
  request += small ? "/ws/" : "/";
  request += kFormats[flags & 3];
  request +=
      " HTTP/1.1\r\nHost: fuzz.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if ((flags & 4) != 0) request += "Sec-WebSocket-Protocol: wamp\r\n";
  if ((flags & 8) != 0) {
    request += "Sec-WebSocket-Extensions: permessage-deflate";
    if ((flags & 16) != 0) request += "; c2s_no_context_takeover";
    if ((flags & 32) != 0) request += "; c2s_max_window_bits=" + std::to_string(std::min(9 + (more >> 5), 15));
    request += "\r\n";
  }
  return request + "\r\n";
}

// The payload as raw deflate data ending in a sync flush, whose closing 00 00 FF FF is
// left off on a message's last frame; each payload is a stream of its own, which any
// window of at least `windowBits` inflates, with or without the window of the messages
// before, and the fragments of one message inflate one after the other.
std::string Deflate(const uint8_t* data, size_t size, int windowBits, bool last) {
  z_stream stream = {};
  if (deflateInit2(&stream, 6, Z_DEFLATED, -windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&stream, size) + 16, '\0');
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_SYNC_FLUSH) != Z_OK) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (last && out.size() >= 4 && out.compare(out.size() - 4, 4, std::string("\0\0\xFF\xFF", 4)) == 0) out.resize(out.size() - 4);
  return out;
}

// The records as client frames, masked with a key of their own.
void AppendFrames(std::string& out, const uint8_t* data, size_t size, int windowBits) {
  uint32_t key = 0x12345678;
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t operation = data[at];
    size_t length = data[at + 1];
    at += 2;
    const bool wide = length == 254;
    if (length >= 254) {
      length = Length(data, size, at);
      at += 2;
    }
    length = std::min(length, size - std::min(at, size));
    std::string payload(reinterpret_cast<const char*>(data) + std::min(at, size), length);
    at += length;
    if ((operation & 64) != 0) {
      payload = Deflate(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), windowBits,
                        (operation & 16) != 0);
    }
    // A deflated text or binary frame carries RSV1 like the first frame of a compressed
    // message; a deflated continuation is the rest of one.
    const uint32_t opcode = operation & 0x0F;
    const bool rsv1 = (operation & 32) != 0 ||
                      ((operation & 64) != 0 && (opcode == kWebSocketText || opcode == kWebSocketBinary));
    out.push_back(static_cast<char>(opcode | ((operation & 16) != 0 ? 0x80 : 0) | (rsv1 ? 0x40 : 0)));
    const bool masked = (operation & 128) == 0;
    const uint8_t maskBit = masked ? 0x80 : 0;
    if (wide) {
      out.push_back(static_cast<char>(maskBit | 127));
      for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(uint64_t{payload.size()} >> shift));
    } else if (payload.size() >= 126) {
      out.push_back(static_cast<char>(maskBit | 126));
      out.push_back(static_cast<char>(payload.size() >> 8));
      out.push_back(static_cast<char>(payload.size()));
    } else {
      out.push_back(static_cast<char>(maskBit | payload.size()));
    }
    if (masked) {
      key = key * 1103515245u + 12345u;
      const uint8_t mask[4] = {static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                               static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
      out.append(reinterpret_cast<const char*>(mask), 4);
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    }
    out += payload;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture;
  constexpr size_t kHeader = 6;
  const uint8_t flags = size > 0 ? data[0] : 0;
  const uint8_t more = size > 1 ? data[1] : 0;
  const uint16_t lengths[2] = {Length(data, size, 2), Length(data, size, 4)};
  const uint8_t* rest = data + std::min(size, kHeader);
  const size_t restSize = size - std::min(size, kHeader);
  const bool small = (flags & 128) != 0;

  std::string stream = UpgradeRequest(flags, more, small);
  if ((flags & 64) != 0) {
    const int windowBits = (flags & 8) != 0 && (flags & 32) != 0 ? std::min(9 + (more >> 5), 15) : 15;
    AppendFrames(stream, rest, restSize, windowBits);
  } else {
    stream.append(reinterpret_cast<const char*>(rest), restSize);
  }

  RemotingServer& server = fixture->server.server;
  WebSocketTransportFactory& factory = small ? fixture->small : *fixture->wide;
  RemotingTransport* anchor = fixture->server.anchor;
  RemotingTransport* transport =
      factory.CreateTransport(1, anchor->GetConnectionId(), anchor->GetPeer(), anchor, server);
  if (transport == nullptr) std::abort();
  FuzzHarness::Driver driver(fixture->server, transport, (more & 8) == 0);
  if ((more & 64) != 0) driver.FireBeforeReads(fixture->event);
  FuzzHarness::Driver::Script script;
  script.readSizes = lengths;
  script.readCount = 2;
  script.callsAtOnce = (more & 1) != 0;
  script.timeOutAfterFirstRead = (more & 32) != 0;
  script.peerEnds = (more & 2) != 0;
  script.timeOutAtEnd = (more & 4) != 0;
  script.cutWhileBusy = (more & 16) != 0;
  driver.Run(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), script);
  return 0;
}
