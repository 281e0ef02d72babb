// The writing side of the HTTP transport: call results and error replies, their heads,
// content coding, chunked reply streams, CORS and alt-svc headers.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "base/ByteOrder.h"
#include "base/StringUtils.h"
#include "binding/Json.h"
#include "binding/MessagePack.h"
#include "binding/Yaml.h"
#include "logging/Log.h"
#include "remoting/HttpMethod.h"
#include "remoting/RemotingServer.h"
#include "remoting/transports/HttpTransport.h"

namespace Vell {
namespace {

// Headers a browser shows to scripts without being told; BuildCorsHeaders leaves them out of its
// expose list. The names are compared exactly, so they must be lower case here.
constexpr std::string_view kSafelistedHeaders[] = {"cache-control", "content-language", "content-type",
                                                   "expires",       "last-modified",    "pragma"};

// Accepts visible ASCII without the separators listed below; an empty name is refused. WriteHead
// uses it to decide whether a header can be written at all.
bool IsHeaderName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Unsigned, so that bytes from 0x80 up compare as 128 to 255 and fall under the 0x7F test.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == ':' || c == '(' || c == ')' || c == '<' || c == '>' || c == '@' ||
        c == ',' || c == ';' || c == '\\' || c == '"' || c == '/' || c == '[' || c == ']' || c == '?' || c == '=' ||
        c == '{' || c == '}') {
      return false;
    }
  }
  return true;
}

// Enters the caller's headers with lower-cased names, replacing same-named entries.
void MergeLowerCased(Http::HeaderMap& into, const Http::HeaderMap& headers, bool replace) {
  for (const auto& [name, value] : headers) {
    std::string lower = Text::ToLower(name);
    if (replace) {
      into[std::move(lower)] = value;
    } else {
      into.try_emplace(std::move(lower), value);
    }
  }
}

}  // namespace

// ---- Results ----

bool HttpTransport::SendValue(RemotingResult& result, uint32_t mode, uint32_t format,
                              RemotingTransportRequest* request) {
  // An HTTP reply needs a request to answer, so without one nothing is sent and the caller is told
  // by false.
  if (request == nullptr) return false;
  auto& http = static_cast<HttpRequest&>(*request);
  // The reply goes out in the call's format (a JSON-RPC message's own one, whatever
  // Accept said), and its content type says so.
  if (format == kFormatJson || format == kFormatYaml || format == kFormatMsgPack) http.replyFormat = format;
  // A failed call result is rebuilt in the shape WriteErrorResponse uses: message, httpStatus and
  // errorCode. Whatever else the handler put into the result moves to implementationDetails.
  if (mode == kSendResult && !result.Succeeded()) {
    const int64_t status = result.Http().status != 0 ? result.Http().status : 400;
    const std::string text = result.GetError();
    BindingProperty details;
    details.CopyFrom(result);
    details.Remove("error");
    RemotingResult reply;
    reply.SetError(text);
    // The text goes out as "message", so the "error" entry is taken out again here, as it was from
    // the details above.
    reply.Remove("error");
    reply["message"] = text;
    reply["httpStatus"] = status;
    reply["errorCode"] = "RPC_ERROR";
    reply["implementationDetails"].MoveFrom(details);
    reply.FormatOverride() = result.FormatOverride();
    // Copied after the body is built, so that the handler's own status, headers and content coding
    // still reach WriteResultResponse.
    reply.Http() = result.Http();
    return RemotingTransport::SendValue(reply, kSendResult, format, request);
  }
  // An asynchronous function's unsigned result is its operation's token. It is kept on the request
  // because WriteResultResponse needs it for the location header; 0 there means no token.
  if (http.function != nullptr && http.function->async != 0 && result.Kind() == BindingProperty::kUnsigned) {
    http.asyncToken = static_cast<uint32_t>(result.GetUnsigned(0));
  }
  return RemotingTransport::SendValue(result, mode, format, request);
}

bool HttpTransport::SendStream(RemotingResult& result, RemotingStream*, RemotingTransportRequest* request) {
  if (request == nullptr) return false;
  // The stream is taken from the result, not from the pointer argument, and passed by reference so
  // that WriteResultResponse can move it into body_.
  SendResult(static_cast<HttpRequest&>(*request), result, nullptr, 0, result.Stream());
  return true;
}

bool HttpTransport::SendBinary(RemotingResult& result, const std::vector<uint8_t>& bytes,
                               RemotingTransportRequest* request) {
  if (request == nullptr) return false;
  std::unique_ptr<RemotingStream> none;
  SendResult(static_cast<HttpRequest&>(*request), result, bytes.data(), bytes.size(), none);
  return true;
}

bool HttpTransport::SendText(RemotingResult& result, const std::string& text, RemotingTransportRequest* request) {
  if (request == nullptr) return false;
  std::unique_ptr<RemotingStream> none;
  SendResult(static_cast<HttpRequest&>(*request), result, text.data(), text.size(), none);
  return true;
}

// The common end of SendStream, SendBinary and SendText. The content coding has to be settled
// before WriteResultResponse, which writes the head with the coding and the final size in it.
void HttpTransport::SendResult(HttpRequest& request, RemotingResult& result, const void* data, size_t size,
                               std::unique_ptr<RemotingStream>& stream) {
  request.replyEncoding = result.Http().contentCoding;
  ResetBodyState();
  std::vector<uint8_t> compressed;
  if (request.method != kHttpHead) {
    // A stream's length is unknown, so it counts as the largest possible size and passes the
    // minimum for compression.
    body_.compressor = ChooseContentCoding(request.headers, request.replyEncoding, stream != nullptr ? ~0ull : size);
    // A whole body is compressed in one go, as content-length needs the compressed size. For a
    // stream the compressor stays in body_ and SendStreamPiece feeds it piece by piece.
    if (body_.compressor != nullptr && stream == nullptr) {
      const auto* bytes = static_cast<const uint8_t*>(data);
      if (body_.compressor->Compress(bytes, size, true, compressed)) {
        data = compressed.data();
        size = compressed.size();
      } else {
        request.replyEncoding.clear();  // sent as it is rather than announced and broken
      }
      body_.compressor.reset();
    }
  } else if (request.replyEncoding != "gzip" && request.replyEncoding != "deflate") {
    request.replyEncoding.clear();
  }
  WriteResultResponse(result, request, data, size, stream, result.Succeeded());
  // With a stream pending the input stays open; PumpReplyStream closes it after the last piece.
  if (body_.replyStream == nullptr && body_.closeAfterReply) CloseInput();
}

std::string HttpTransport::ContentTypeOf(uint32_t format) const {
  switch (format) {
    case kFormatJson:
      return "application/json";
    case kFormatYaml:
      return "application/x-yaml";
    case kFormatMsgPack:
      return "application/x-msgpack";
    default:
      return "application/octet-stream";
  }
}

void HttpTransport::WriteResultResponse(RemotingResult& result, HttpRequest& request, const void* data, size_t size,
                                        std::unique_ptr<RemotingStream>& stream, bool succeeded) {
  // A format override in the result beats the request's reply format, and decides the content type
  // only.
  const uint32_t format = result.FormatOverride().set != 0 ? result.FormatOverride().format : request.replyFormat;
  Http::HeaderMap headers;
  // The handler's headers go in first under lower-cased names, so the try_emplace calls below fill
  // in defaults without replacing its choices.
  MergeLowerCased(headers, result.Http().headers, true);
  headers.try_emplace("content-type", ContentTypeOf(format));
  if (stream == nullptr) {
    headers.try_emplace("content-length", std::to_string(size));
  } else {
    headers.try_emplace("transfer-encoding", "chunked");
  }
  if (!request.replyEncoding.empty()) headers.try_emplace("content-encoding", request.replyEncoding);
  // Points a caller of an asynchronous function at its status: base path "/rpc/" and token 7 give
  // the service URL plus "/rpc/async/v1/status/7". substr(1) throws on an empty base path; the
  // factory's NormalisePath rules that out.
  if (request.asyncToken != 0 && headers.count("location") == 0) {
    headers["location"] = GetServer()->GetApiInfo().serviceUrl + "/" + settings_.basePath.substr(1) +
                          "async/v1/status/" + std::to_string(request.asyncToken);
  }
  if (!settings_.altSvcProtocols.empty() && headers.count("alt-svc") == 0) {
    headers["alt-svc"] = BuildAltSvc(settings_.altSvcProtocols, nullptr, serverPort_, true);
  }
  if (!settings_.cacheControl.empty()) headers.try_emplace("cache-control", settings_.cacheControl);
  // Runs after the other headers are in place, because the expose list is made from their names; a
  // location added above is thus readable by scripts.
  for (auto& [name, value] : BuildCorsHeaders(corsOrigins_, request.headers, headers)) {
    headers.try_emplace(name, value);
  }

  int32_t status = static_cast<int32_t>(result.Http().status);
  // 0 means the handler chose no status. The order of the tests matters: an asynchronous function
  // called with PUT gets 202, not 201, and a PUT with an empty body gets 201, not 204.
  if (status == 0) {
    if (!succeeded) {
      status = 400;
    } else if (request.function != nullptr && request.function->async != 0) {
      status = 202;
    } else if (request.method == kHttpPut) {
      status = 201;
    } else if (stream == nullptr && size == 0) {
      status = 204;
    } else {
      status = 200;
    }
  }

  // Declared outside the block because data points into it after the hook has run.
  std::vector<uint8_t> hookBody;
  if (settings_.responseHook) {
    HttpResponse response;
    response.status = status;
    response.headers = std::move(headers);
    const auto* bytes = static_cast<const uint8_t*>(data);
    response.body.assign(bytes, bytes + size);
    response.stream = std::move(stream);
    settings_.responseHook(response, request);
    status = response.status;
    headers = std::move(response.headers);
    hookBody = std::move(response.body);
    data = hookBody.data();
    size = hookBody.size();
    stream = std::move(response.stream);
  }

  // The hook may have changed status, headers, body and stream, so nothing may be written to
  // output_ before this point.
  WriteHead(status, headers);
  if (request.method != kHttpHead) {
    if (stream == nullptr) {
      const auto* bytes = static_cast<const uint8_t*>(data);
      output_.insert(output_.end(), bytes, bytes + size);
    } else {
      // Bytes passed along with a stream go out as its first chunk; with none, WriteChunk writes
      // nothing. The rest follows from PumpReplyStream.
      WriteChunk(static_cast<const uint8_t*>(data), size, false);
      body_.replyStream = std::move(stream);
    }
  }
  // Either side can ask for the close: a wish already in body_ is kept, and the request can add
  // its own.
  body_.closeAfterReply = body_.closeAfterReply || request.closeConnection;
}

// Appends the status line, the headers and the blank line to output_; the caller adds the body
// right after it. Headers that fail the check are logged and left out, and the reply still goes
// out.
void HttpTransport::WriteHead(int32_t status, const Http::HeaderMap& headers) {
  // A status that is not three digits cannot be written.
  if (status < 100 || status > 999) status = 500;
  std::string head;
  head.reserve(1024);
  head += "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += Http::GetReasonPhrase(status);
  head += "\r\n";
  for (const auto& [name, value] : headers) {
    // A handler's text must not add lines of its own to the reply.
    if (!IsHeaderName(name) || !Http::IsSafeHeaderText(value)) {
      Log::Write(Log::WARN, Log::Channel::DBG | Log::Channel::NET,
                 "HttpTransport: Dropping reply header '%s': its name or value would break the reply's head.",
                 IsHeaderName(name) ? name.c_str() : "(unprintable)");
      continue;
    }
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";
  output_.insert(output_.end(), head.begin(), head.end());
}

// ---- Whole replies ----

void HttpTransport::WriteResponse(HttpRequest& request, int32_t status, const void* data, size_t size,
                                  const Http::HeaderMap& headers, const std::string& errorCode,
                                  const std::string& message) {
  // Replies written here are always whole, so the body state of an earlier reply is cleared first.
  ResetBodyState();
  HttpResponse response;
  response.status = status;
  // The error code and the message are for the response hook; the client sees them only as part of
  // the body that WriteErrorResponse has built.
  response.errorCode = errorCode;
  response.message = message;
  response.headers["content-length"] = std::to_string(size);
  if (size != 0) response.headers["content-type"] = ContentTypeOf(request.replyFormat);
  for (auto& [name, value] : BuildCorsHeaders(corsOrigins_, request.headers, Http::HeaderMap())) {
    response.headers[name] = value;
  }
  if (!settings_.altSvcProtocols.empty()) {
    response.headers["alt-svc"] = BuildAltSvc(settings_.altSvcProtocols, nullptr, serverPort_, true);
  }
  // Merged last and with replace, so the caller's headers win over the defaults above.
  MergeLowerCased(response.headers, headers, true);
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (settings_.responseHook) {
    response.body.assign(bytes, bytes + size);
    settings_.responseHook(response, request);
    bytes = response.body.data();
    size = response.body.size();
  }
  WriteHead(response.status, response.headers);
  // A HEAD reply keeps the content-length of the body that it leaves out.
  if (request.method != kHttpHead) output_.insert(output_.end(), bytes, bytes + size);
}

// Builds the error body in the request's reply format, then leaves the head and the hook to
// WriteResponse. MessagePack fills bytes, the other two fill text.
void HttpTransport::WriteErrorResponse(HttpRequest& request, int32_t status, const char* errorCode,
                                       const std::string& message, const Http::HeaderMap& headers) {
  BindingProperty error;
  error["httpStatus"] = int64_t{status};
  error["errorCode"] = errorCode;
  error["message"] = message;
  std::string text;
  std::vector<uint8_t> bytes;
  switch (request.replyFormat) {
    case kFormatJson:
      text = Json::Serialize(error, GetServer(), settings_.prettyJson != 0 ? "\r\n" : nullptr);
      break;
    case kFormatYaml:
      text = Yaml::Serialize(error, GetServer(), "\r\n", false);
      break;
    case kFormatMsgPack:
      bytes = MessagePack::Serialize(error, GetServer(), true);
      break;
    // With no known reply format both buffers stay empty: the client gets the status with a
    // content-length of 0 and no content type.
    default:
      break;
  }
  if (!bytes.empty()) {
    WriteResponse(request, status, bytes.data(), bytes.size(), headers, errorCode, message);
  } else {
    WriteResponse(request, status, text.data(), text.size(), headers, errorCode, message);
  }
}

void HttpTransport::SendEmptyReply(HttpRequest& request, int32_t status, const Http::HeaderMap& headers) {
  WriteResponse(request, status, nullptr, 0, headers, std::string(), std::string());
}

// ---- Content coding and streams ----

std::unique_ptr<Compression::DeflateStream> HttpTransport::ChooseContentCoding(const Http::HeaderMap& headers,
                                                                               std::string& replyEncoding,
                                                                               uint64_t size) const {
  // replyEncoding works both ways: a value coming in is the handler's choice and skips the
  // negotiation, and the value going out is what the head announces. Any value other than gzip or
  // deflate is cleared below, so a handler can name another one to keep its body uncompressed.
  const std::string* accepted = Http::FindHeader(headers, "accept-encoding");
  if (size >= 1024 && settings_.compressionLevel != 0 && replyEncoding.empty() && accepted != nullptr) {
    std::vector<Http::WeightedEntry> entries;
    Http::ParseWeightedList(entries, *accepted);
    std::unordered_map<std::string, float> weights;
    for (const Http::WeightedEntry& entry : entries) weights[entry.value] = entry.quality;
    auto weight = [&weights](const char* name, float otherwise) {
      auto found = weights.find(name);
      return found == weights.end() ? otherwise : found->second;
    };
    // A coding must be strictly preferred to sending the body as it is. Without an "identity"
    // entry the "*" weight stands in, else 0. For "gzip;q=0.5, *;q=0.8" identity gets 0.8, so the
    // body stays plain; for "gzip" alone it is 1 against 0 and gzip is used.
    const float identity = weight("identity", weight("*", 0.0f));
    const float gzip = weight("gzip", 0.0f);
    const float deflate = weight("deflate", 0.0f);
    // On equal weights gzip wins, as it is tested first.
    if (gzip > identity && gzip >= deflate) {
      replyEncoding = "gzip";
    } else if (deflate > identity && deflate >= gzip) {
      replyEncoding = "deflate";
    }
  }
  Compression::DeflateStream::Framing framing;
  if (replyEncoding == "gzip") {
    framing = Compression::DeflateStream::kGzip;
  } else if (replyEncoding == "deflate") {
    // HTTP's "deflate" means zlib framing, but old Internet Explorer expects the bare deflate
    // data, so its user agent gets that.
    const std::string* agent = Http::FindHeader(headers, "user-agent");
    framing = agent != nullptr && agent->find("; MSIE ") != std::string::npos ? Compression::DeflateStream::kRaw
                                                                             : Compression::DeflateStream::kZlib;
  } else {
    replyEncoding.clear();
    return nullptr;
  }
  auto compressor = std::make_unique<Compression::DeflateStream>();
  if (!compressor->Start(framing, settings_.compressionLevel)) {
    // Clearing the name also keeps content-encoding out of the head, which would otherwise
    // announce a coding the body lacks.
    replyEncoding.clear();  // the body goes uncompressed
    return nullptr;
  }
  return compressor;
}

void HttpTransport::WriteChunk(const uint8_t* data, size_t size, bool final) {
  // A chunk of size 0 marks the end of a chunked body, so an empty piece must not be written as
  // one in mid-stream.
  if (size == 0 && !final) return;
  char line[24];
  // The size line is in hexadecimal: 26 bytes give "1a". Even a 64-bit size takes 16 digits, two
  // line-end characters and the terminator, 19 of the 24 bytes.
  const int length = std::snprintf(line, sizeof line, "%zx\r\n", size);
  output_.insert(output_.end(), line, line + length);
  if (size != 0) output_.insert(output_.end(), data, data + size);
  output_.push_back('\r');
  output_.push_back('\n');
}

void HttpTransport::SendStreamPiece(const uint8_t* data, size_t size, bool final) {
  if (body_.compressor != nullptr) {
    std::vector<uint8_t> compressed;
    // A compressor may hold data back and return nothing for a piece; WriteChunk then skips it.
    // The final call flushes the rest, so it has to run even with no new data and before the last
    // chunk.
    body_.compressor->Compress(data, size, final, compressed);
    WriteChunk(compressed.data(), compressed.size(), false);
  } else {
    WriteChunk(data, size, false);
  }
  if (final) {
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    output_.insert(output_.end(), kLastChunk.begin(), kLastChunk.end());
  }
}

// Moves the stream on by one pass and returns true while there is more to send. A pass ends when
// its byte budget is used up, enough output is waiting, the stream has nothing ready, or it ends
// or fails.
bool HttpTransport::PumpReplyStream(size_t waitingOutput) {
  uint32_t budget = settings_.maxStreamBytesPerPass;
  uint8_t piece[kStreamPiece];
  // A peer that does not read is not given more: the stream waits with the handler.
  while (body_.replyStream != nullptr && budget != 0 && waitingOutput + output_.size() < kMaxWaitingOutput) {
    uint32_t count = std::min<uint32_t>(budget, kStreamPiece);
    const uint32_t asked = count;
    bool more = true;
    // Never waits: the loop thread serves every connection.
    if (!body_.replyStream->Read(piece, count, more, 0)) {
      // The head is long gone, so the failure cannot be reported as a status. Closing without the
      // last chunk lets the client see that the body is cut short.
      ResetBodyState();
      body_.closeAfterReply = true;
      break;
    }
    SendStreamPiece(piece, count, false);
    if (!more) {
      SendStreamPiece(nullptr, 0, true);
      // Saved and put back around ResetBodyState, so that the request's wish to close outlasts the
      // finished stream.
      const bool close = body_.closeAfterReply;
      ResetBodyState();
      body_.closeAfterReply = close;
      break;
    }
    // A short read means that no more is ready now; the loop stops instead of spinning and the
    // next pass goes on from there.
    if (count < asked) break;
    budget -= count;
  }
  // Makes up for the close that SendResult put off while the stream was running.
  if (body_.replyStream == nullptr && body_.closeAfterReply) CloseInput();
  return body_.replyStream != nullptr;
}

// ---- Headers ----

Http::HeaderMap HttpTransport::BuildCorsHeaders(const std::vector<std::string>& origins,
                                                const Http::HeaderMap& requestHeaders,
                                                const Http::HeaderMap& responseHeaders) {
  // Without configured origins no CORS header is sent, and browsers keep scripts of other sites
  // from reading the reply.
  Http::HeaderMap cors;
  if (origins.empty()) return cors;
  std::string allowed;
  const std::string* origin = Http::FindHeader(requestHeaders, "origin");
  if (std::find(origins.begin(), origins.end(), "*") != origins.end()) {
    allowed = "*";
  } else if (origin != nullptr &&
             std::find(origins.begin(), origins.end(), Text::ToLower(*origin)) != origins.end()) {
    allowed = *origin;
  } else {
    // An origin that is missing or not in the list gets the first configured one, which a browser
    // then finds different from its own and refuses.
    allowed = origins.front();
  }
  cors["access-control-allow-origin"] = allowed;
  // The answer depends on the request's origin here, so caches must not reuse it for another
  // origin; with "*" it is the same for all.
  if (allowed != "*") cors["vary"] = "origin";
  std::vector<std::string> exposed;
  for (const auto& [name, value] : responseHeaders) {
    if (std::find(std::begin(kSafelistedHeaders), std::end(kSafelistedHeaders), name) == std::end(kSafelistedHeaders)) {
      exposed.push_back(name);
    }
  }
  if (!exposed.empty()) cors["access-control-expose-headers"] = Text::Join(exposed, ", ", 0, exposed.size());
  return cors;
}

// Joins one entry per protocol, each with the same host and port. A null host means the host of
// the reply itself: "h2" with port 8443 and persist gives h2=":8443"; persist=1. An empty list
// gives an empty text, without the persist part.
std::string HttpTransport::BuildAltSvc(const std::vector<std::string>& protocols, const char* host, uint16_t port,
                                       bool persist) {
  std::string text;
  for (const std::string& protocol : protocols) {
    if (!text.empty()) text += ", ";
    text += protocol;
    text += "=\"";
    if (host != nullptr) text += host;
    text += ':';
    text += std::to_string(port);
    text += '"';
  }
  if (persist && !text.empty()) text += "; persist=1";
  return text;
}

}  // namespace Vell
