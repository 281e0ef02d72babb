// RemotingResult: what a remoting handler replies, and RemotingTypedResult<T>, the reply
// of a handler typed by its value.
//
// A result is a BindingResult (value or failure) plus how the reply is to be written: a
// serialized format that overrides the one the call asked for, the HTTP status, its text
// and extra headers, and, in place of a value, an owned stream that carries the body
// piece by piece. Handlers return results by value; copying a result copies everything
// but the stream (the copy has none), moving takes the stream along.
//
// Plain values: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "binding/BindingResult.h"
#include "remoting/RemotingStream.h"

namespace Vell {

enum RemotingSerializedFormat : uint32_t {
  kFormatNone = 0,
  kFormatJson = 1,
  kFormatYaml = 2,
  kFormatMsgPack = 3,
};

struct RemotingFormatOverride {
  uint8_t set = 0;
  uint32_t format = kFormatNone;
};

// Header names are lower case.
struct RemotingHttpReply {
  uint32_t status = 0;  // 0: the HTTP layer chooses
  // The content coding of the body: "gzip", "deflate", "identity" (none), or empty to
  // negotiate one from the request's Accept-Encoding.
  std::string contentCoding;
  std::unordered_map<std::string, std::string> headers;
};

class RemotingResult : public BindingResult {
 public:
  RemotingResult() = default;
  RemotingResult(const RemotingResult& other);
  RemotingResult(RemotingResult&& other) noexcept = default;
  RemotingResult& operator=(const RemotingResult& other);
  // Deletes the stream this result held.
  RemotingResult& operator=(RemotingResult&& other) noexcept = default;
  // Replace the value part and delete the stream.
  RemotingResult& operator=(const BindingResult& value);
  RemotingResult& operator=(BindingResult&& value);

  // Fails with the message and deletes the stream.
  void SetError(const std::string& message);

  RemotingFormatOverride& FormatOverride() { return formatOverride_; }
  const RemotingFormatOverride& FormatOverride() const { return formatOverride_; }
  RemotingHttpReply& Http() { return http_; }
  const RemotingHttpReply& Http() const { return http_; }
  std::unique_ptr<RemotingStream>& Stream() { return stream_; }
  const std::unique_ptr<RemotingStream>& Stream() const { return stream_; }

 private:
  RemotingFormatOverride formatOverride_;
  RemotingHttpReply http_;
  std::unique_ptr<RemotingStream> stream_;
};

template <typename T>
struct RemotingTypedResult {
  RemotingTypedResult() = default;
  RemotingTypedResult(T result) : value(std::move(result)), hasValue(1) {}
  static RemotingTypedResult FromError(std::string message) {
    RemotingTypedResult failed;
    failed.error = std::move(message);
    return failed;
  }

  T value{};
  std::string error;  // the failure's message when hasValue is 0
  uint8_t hasValue = 0;
  RemotingFormatOverride formatOverride;
  RemotingHttpReply http;
  std::unique_ptr<RemotingStream> stream;
};

}  // namespace Vell
