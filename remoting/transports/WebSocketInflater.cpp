#include "remoting/transports/WebSocketInflater.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace Vell {
namespace {

// The empty stored block that ends every flushed deflate message; senders leave it off.
constexpr uint8_t kMessageTail[] = {0x00, 0x00, 0xFF, 0xFF};
constexpr size_t kFirstRoom = 4096;

}  // namespace

WebSocketInflater::WebSocketInflater() = default;

WebSocketInflater::~WebSocketInflater() { End(); }

void WebSocketInflater::End() {
  if (stream_ == nullptr) return;
  inflateEnd(stream_.get());
  stream_.reset();
}

void WebSocketInflater::Configure(int32_t windowBits, bool contextTakeover) {
  End();
  // zlib compresses bare deflate data with no window below 512 bytes, so a sender held to
  // 256 bytes may use 512; the inflater allows it that.
  windowBits_ = std::clamp(windowBits, 9, 15);
  contextTakeover_ = contextTakeover;
}

WebSocketInflater::Status WebSocketInflater::Inflate(const std::string& compressed, uint32_t limit,
                                                     std::string& message) {
  message.clear();
  if (stream_ == nullptr) {
    auto stream = std::make_unique<z_stream_s>();
    // Negative window bits: bare deflate data without zlib's header and trailer.
    if (inflateInit2(stream.get(), -windowBits_) != Z_OK) return Status::kNoMemory;
    stream_ = std::move(stream);
  }
  bool ended = false;
  Status status = InflateSegment(reinterpret_cast<const uint8_t*>(compressed.data()), compressed.size(), limit,
                                 message, ended);
  if (status == Status::kOk && !ended) {
    status = InflateSegment(kMessageTail, sizeof kMessageTail, limit, message, ended);
  }
  // With its tail a whole message ends between two blocks (zlib flags that with 128);
  // one cut short leaves the decoder inside a block.
  if (status == Status::kOk && !ended && (stream_->data_type & 128) == 0) status = Status::kCorrupt;
  // A message whose last block is marked final ends the deflate stream; the next message
  // begins a new one, which still sees the window when it is taken over.
  if (status == Status::kOk && (ended || !contextTakeover_) && !Restart()) status = Status::kNoMemory;
  if (status != Status::kOk) {
    End();
    message.clear();
  }
  return status;
}

WebSocketInflater::Status WebSocketInflater::InflateSegment(const uint8_t* data, size_t size, size_t limit,
                                                            std::string& message, bool& ended) {
  z_stream_s& stream = *stream_;
  stream.next_in = const_cast<Bytef*>(data);  // zlib never writes through it
  stream.avail_in = static_cast<uInt>(size);  // a message is at most a 32-bit size
  for (;;) {
    const size_t used = message.size();
    if (used > limit) return Status::kTooLarge;
    // Room doubles, but never beyond one byte past the limit: that byte tells "too large".
    const size_t room = std::min(std::max(used, kFirstRoom), limit + 1 - used);
    message.resize(used + room);
    stream.next_out = reinterpret_cast<Bytef*>(message.data() + used);
    stream.avail_out = static_cast<uInt>(room);
    const int result = inflate(&stream, Z_SYNC_FLUSH);
    message.resize(used + room - stream.avail_out);
    if (result == Z_STREAM_END) {
      ended = true;
      return stream.avail_in == 0 ? Status::kOk : Status::kCorrupt;  // bytes after the end
    }
    if (result == Z_MEM_ERROR) return Status::kNoMemory;
    if (result != Z_OK && result != Z_BUF_ERROR) return Status::kCorrupt;
    if (message.size() > limit) return Status::kTooLarge;
    // Room to spare means zlib took what it could; input left over could not be decoded.
    if (stream.avail_out != 0) return stream.avail_in == 0 ? Status::kOk : Status::kCorrupt;
  }
}

bool WebSocketInflater::Restart() {
  if (!contextTakeover_) return inflateReset(stream_.get()) == Z_OK;
  std::vector<Bytef> window(size_t{1} << windowBits_);
  uInt length = 0;
  return inflateGetDictionary(stream_.get(), window.data(), &length) == Z_OK && inflateReset(stream_.get()) == Z_OK &&
         (length == 0 || inflateSetDictionary(stream_.get(), window.data(), length) == Z_OK);
}

}  // namespace Vell
