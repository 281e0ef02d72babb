// WebSocketInflater: turns the received messages of a connection that agreed on
// permessage-deflate (RFC 7692) back into their plain bytes.
//
// A compressed message is raw deflate data whose closing 00 00 FF FF the sender left
// off; the inflater puts it back and inflates the message whole. With context takeover
// the deflate window runs on from message to message, as the sender's does; without it
// every message starts afresh. The output is bounded: a message that would inflate to
// more than the limit stops as soon as it passes it, so a small message cannot make the
// receiver hold more than the limit (plus zlib's window of at most 32 KiB).
//
// Owned by one WebSocket transport and used on its thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct z_stream_s;

namespace Vell {

class WebSocketInflater {
 public:
  enum class Status {
    kOk,
    kCorrupt,   // not a deflate message (or one that reaches outside the agreed window)
    kTooLarge,  // would inflate to more than the limit
    kNoMemory,  // zlib could not set itself up
  };

  WebSocketInflater();
  ~WebSocketInflater();
  WebSocketInflater(const WebSocketInflater&) = delete;
  WebSocketInflater& operator=(const WebSocketInflater&) = delete;

  // The agreed sender window (8 to 15 bits) and whether the window carries over from one
  // message to the next. Ends any stream in progress.
  void Configure(int32_t windowBits, bool contextTakeover);

  // Inflates one whole message into `message` (replaced), at most `limit` bytes.
  Status Inflate(const std::string& compressed, uint32_t limit, std::string& message);

 private:
  Status InflateSegment(const uint8_t* data, size_t size, size_t limit, std::string& message, bool& ended);
  // Begins a new deflate stream, with the window of the last one when it is taken over.
  bool Restart();
  void End();

  std::unique_ptr<z_stream_s> stream_;
  int32_t windowBits_ = 15;
  bool contextTakeover_ = true;
};

}  // namespace Vell
