// The reading side of the HTTP transport: the input pass, request heads, bodies with a
// length, chunked or streamed to the handler, and the time limit of a request.
#include "remoting/transports/HttpTransport.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "base/ByteOrder.h"
#include "base/StringUtils.h"
#include "remoting/HttpMethod.h"
#include "remoting/RemotingServer.h"

namespace Vell {
namespace {

// Error code of refusals decided while the head is read; the 413 answers about a body's length use
// it too.
constexpr char kBadHeaders[] = "BAD_REQUEST_HEADERS";

// Steady-clock nanoseconds, so a change of the wall clock cannot stretch or cut a request's time
// limit. InputDeadline returns times on this same scale.
int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The characters HTTP allows in a token. They are spelled out as ranges, so the result does not
// depend on the locale; blanks, control bytes and separators such as "/" or ":" are refused.
bool IsMethodCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '+' || c == '#' || c == '$' ||
         c == '%' || c == '&' || c == '^' || c == '`' || c == '|';
}

bool IsTargetText(std::string_view text) {
  return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test; as
    // unsigned they pass, and only blanks, control bytes and DEL are refused.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

// A decimal length as the request states it: blanks and a "+" may lead; nothing may
// follow. False for anything else, including a value beyond 32 bits.
bool ReadContentLength(const std::string& text, uint64_t& length) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  if (at < text.size() && text[at] == '+') ++at;
  // Only a wholly empty text reaches this with `at` 0; it succeeds and leaves `length` as the
  // caller set it. Blanks alone or a lone "+" have moved `at` and fail.
  if (at == text.size()) return at == 0;  // an empty value: no body
  uint64_t value = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    value = value * 10 + static_cast<uint64_t>(text[at] - '0');
    // Tested after each digit, so the 64-bit value cannot wrap: it is at most 4294967295 before
    // the next digit is added. "4294967295" is accepted and "4294967296" refused.
    if (value > 0xFFFFFFFFull) return false;
  }
  length = value;
  return true;
}

}  // namespace

const BindingTypeKey& HttpRequest::TypeKey() {
  static const BindingTypeKey key(kContextTypeId);
  return key;
}

// Null when the origin holds no transport or one of another kind, so FillCallOrigin has to run on
// a request before this is of use.
HttpTransport* HttpRequest::Transport() const { return dynamic_cast<HttpTransport*>(origin.transport); }

HttpTransport::HttpTransport() = default;

// The qualified call names the version that runs: during destruction a virtual call would not
// reach a further override. It runs here, while the members it clears still exist.
HttpTransport::~HttpTransport() { HttpTransport::ReleaseRequests(); }

void HttpTransport::Setup(const HttpTransportSettings& settings, uint32_t sessionNumber, uint32_t connectionId,
                          const std::string& peer, RemotingTransport* outer, RemotingServer* server) {
  // Drops what an earlier connection left before Initialize and the new settings take effect.
  ReleaseRequests();
  Initialize(false, settings.prettyJson != 0, "HTTP", sessionNumber, connectionId, peer, outer, server);
  settings_ = settings;
  corsOrigins_.clear();
  for (const std::string& origin : settings_.corsOrigins) corsOrigins_.push_back(Text::ToLower(origin));
  // The bound address keeps its port in network order. Port 8080 (0x1F90) reads as 0x901F on a
  // little-endian machine, and the swap restores it. The origin policy below needs this value and
  // the lower-cased origins, so both come first.
  serverPort_ = ByteOrder::Swap16(server->GetBoundAddress().portNetworkOrder);
  originPolicy_ = LocalOriginPolicy(serverPort_, outer != nullptr, settings_.allowedHosts, corsOrigins_);
  // A request whose head and body fit the limits fits the input whole.
  input_.Reset(static_cast<size_t>(settings_.maxBodySize) + kMaxHeadSize + 1);
  headScanned_ = 0;
  routesBuilt_ = false;
  continueSent_ = false;
  callInFlight_ = false;
  inputEnded_ = false;
  requestBegun_ = false;
  requestStartedAt_ = 0;
}

void HttpTransport::ReleaseRequests() {
  if (!IsActive()) return;
  input_.Release();
  // Fails a body still streaming, so a handler that shares the stream does not wait for bytes that
  // will never come.
  ResetBodyState();
  output_.clear();
  current_.reset();
  chunkedReader_.reset();
  RemotingTransport::ReleaseRequests();
}

// Matches the make_unique that creates requests here. Deleting through the base pointer relies on
// the base having a virtual destructor.
void HttpTransport::DestroyRequest(RemotingTransportRequest* request) { delete request; }

void HttpTransport::CloseInput() {
  // Besides failing an unfinished request body, this drops the reply stream and its compressor, so
  // nothing more of a streamed reply is sent after the input closes.
  ResetBodyState();
  current_.reset();
  RemotingTransport::CloseInput();
}

bool HttpTransport::WriteCallResult(RemotingFunctionCall* call) {
  // Clearing the flag is what lets the next ParseInput pass read another buffered request. A call
  // with neither a function nor a batch leaves it as it is.
  if (call->function != nullptr || !call->batch.empty()) callInFlight_ = false;
  return RemotingTransport::WriteCallResult(call);
}

// ---- The input pass ----

int32_t HttpTransport::ParseInput(std::vector<RemotingFunctionCall*>& calls, std::vector<uint8_t>& output,
                                  bool& wantsPoll, const uint8_t* bytes, uint32_t count) {
  wantsPoll = false;
  // The server reads no more than the room this transport reported.
  if (count != 0 && IsInputOpen() && !input_.Append(bytes, count)) CloseInput();
  // Runs even while a call is in flight, because the handler reading this stream is that call;
  // holding the bytes back until it ended would stall both sides.
  if (body_.requestStream != nullptr) wantsPoll = PumpRequestBody() || wantsPoll;
  // Each turn reads requests until one becomes a call or the bytes run out, then pushes the reply
  // stream. It repeats only when a reply stream has just ended with no call in flight and the
  // input still open.
  for (;;) {
    if (!callInFlight_) {
      while (IsInputOpen() && body_.replyStream == nullptr) {
        // False means that more bytes are needed. True means that a request was used up, whether
        // it was answered, refused or made into a call.
        if (!ReadRequest() || !IsInputOpen()) break;
        // Null when the request was answered directly; the inner loop then goes on to the next
        // buffered request.
        if (RemotingFunctionCall* call = PopRequest()) {
          calls.push_back(call);
          callInFlight_ = true;
          break;
        }
      }
    }
    if (body_.replyStream == nullptr) break;
    // Bytes already in the server's buffer count as waiting output, so a slow client holds back
    // reading from the handler's stream.
    const bool pending = PumpReplyStream(output.size());
    wantsPoll = pending || wantsPoll;
    // A reply stream that ended lets the next buffered request in.
    if (pending || callInFlight_ || !IsInputOpen()) break;
  }
  // A body that began streaming in this pass may have bytes buffered beyond the stream's
  // room, and no more may come from the peer: the transport asks for turns to move them.
  if (body_.requestStream != nullptr) wantsPoll = true;
  if (!output_.empty()) {
    output.insert(output.end(), output_.begin(), output_.end());
    output_.clear();
    // clear() keeps the capacity; swapping with an empty vector gives back the memory after an
    // unusually large reply.
    if (output_.capacity() > kMaxWaitingOutput) std::vector<uint8_t>().swap(output_);
  }

  // The time limit runs while the transport waits for the rest of a request it has begun.
  const bool waiting = IsInputOpen() && !callInFlight_ && body_.replyStream == nullptr &&
                       (current_ != nullptr || InputSize() != 0);
  if (!waiting) {
    // Zero stops the clock. While a request stays incomplete the start time is left alone from
    // pass to pass, so sending single bytes does not extend the limit.
    requestStartedAt_ = 0;
  } else if (requestStartedAt_ == 0) {
    // The first request began with the connection's first byte.
    requestStartedAt_ = !requestBegun_ && InputStart() != 0 ? InputStart() : SteadyNow();
    requestBegun_ = true;
  }
  if (!IsInputOpen()) return 0;
  return input_.Room();
}

void HttpTransport::ConsumeInput(size_t count) { input_.Consume(count); }

int64_t HttpTransport::InputDeadline() const {
  if (!IsInputOpen()) return 0;
  const int64_t limit = static_cast<int64_t>(settings_.requestTimeoutMs) * 1000000;
  // A streamed body is limited by its pauses, not its total time: the deadline moves on with each
  // piece put into the stream, and whenever the handler has left no room.
  if (body_.requestStream != nullptr) return settings_.requestTimeoutMs == 0 ? 0 : body_.progressAt + limit;
  if (requestStartedAt_ == 0) return 0;
  // Zero means no limit. With a request limit of 30 s and a head limit of 10 s, a request begun at
  // T has the deadline T + 10 s until its head is parsed, then T + 30 s for its body.
  int64_t deadline = settings_.requestTimeoutMs == 0 ? 0 : requestStartedAt_ + limit;
  // Still reading the head: its own, shorter limit.
  if (current_ == nullptr && settings_.headTimeoutMs != 0) {
    const int64_t head = requestStartedAt_ + static_cast<int64_t>(settings_.headTimeoutMs) * 1000000;
    deadline = deadline == 0 ? head : std::min(deadline, head);
  }
  return deadline;
}

void HttpTransport::InputTimedOut() {
  if (body_.requestStream != nullptr) {
    // The handler reading the body learns that it will not come.
    CloseInput();
    return;
  }
  // Set when the body was being read. When the head was still incomplete there is no request yet,
  // so a blank one with its origin filled in carries the 408.
  std::unique_ptr<HttpRequest> request = std::move(current_);
  if (request == nullptr) {
    request = std::make_unique<HttpRequest>();
    FillCallOrigin(*request);
  }
  WriteErrorResponse(*request, 408, "REQUEST_TIMEOUT", "Request not complete in time");
  CloseInput();
}

void HttpTransport::Refuse(std::unique_ptr<HttpRequest> request, int32_t status, const char* errorCode,
                           const char* message, bool closeInput, const Http::HeaderMap& headers) {
  // The answer is written while the request still exists and before the input closes. The request
  // is held by value, so it is destroyed on return.
  WriteErrorResponse(*request, status, errorCode, message, headers);
  FinishRequest();
  if (closeInput) CloseInput();
}

// Clears the reading state of one request so that the next head starts fresh. It leaves `current_`
// and `body_` alone: callers move the request out themselves, and a streamed body lives on in
// `body_`.
void HttpTransport::FinishRequest() {
  continueSent_ = false;
  bodyKind_ = BodyKind::kNone;
  chunkedReader_.reset();
  requestStartedAt_ = 0;
}

// ---- Requests ----

bool HttpTransport::ReadRequest() {
  // A request whose head is already parsed continues with its body; its bytes must not be searched
  // for another head.
  if (current_ != nullptr) return ReadBody();
  const size_t available = std::min<size_t>(InputSize(), kMaxHeadSize);
  const std::string_view text(reinterpret_cast<const char*>(InputData()), available);
  // The four-byte end mark may be split between two passes, so the search backs up three bytes. If
  // 100 bytes were searched and ended in "\r\n\r", it resumes at 97 and finds the mark once the
  // last "\n" arrives.
  const size_t end = text.find("\r\n\r\n", headScanned_ >= 3 ? headScanned_ - 3 : 0);
  if (end == std::string_view::npos) {
    headScanned_ = available;
    // The searched text is capped at kMaxHeadSize, so a head that fits must have its blank line
    // within those 16383 bytes; waiting for more could not help.
    if (available >= kMaxHeadSize) {
      auto request = std::make_unique<HttpRequest>();
      FillCallOrigin(*request);
      Refuse(std::move(request), 400, kBadHeaders, "Couldn't find end of request headers", true);
    }
    return false;
  }
  headScanned_ = 0;
  return ParseHead(text.substr(0, end));
}

bool HttpTransport::ParseHead(std::string_view head) {
  auto request = std::make_unique<HttpRequest>();
  FillCallOrigin(*request);
  // The four bytes are the blank-line mark that ReadRequest cut off; they are consumed together
  // with the head.
  request->headLength = static_cast<uint32_t>(head.size() + 4);

  const size_t lineEnd = head.find("\r\n");
  const std::string_view line = head.substr(0, lineEnd);
  // A head of a request line alone is valid and leaves the header map empty.
  const bool headersRead = lineEnd == std::string_view::npos ||
                           Http::ParseHeaderBlock(request->headers, head.substr(lineEnd + 2), "\r\n");
  // Exactly three pieces separated by single blanks, the version HTTP/1.x.
  const size_t first = line.find(' ');
  const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  // "GET /a b HTTP/1.1" has a third blank and fails here. The npos test comes first, so `second +
  // 1` is never computed from npos.
  const bool threePieces = second != std::string_view::npos && line.find(' ', second + 1) == std::string_view::npos;
  const std::string_view method = threePieces ? line.substr(0, first) : std::string_view();
  const std::string_view target = threePieces ? line.substr(first + 1, second - first - 1) : std::string_view();
  const std::string_view version = threePieces ? line.substr(second + 1) : std::string_view();
  ConsumeInput(request->headLength);
  if (!headersRead) {
    Refuse(std::move(request), 400, kBadHeaders, "Invalid headers", true);
    return true;
  }
  // all_of is true for an empty range, hence the separate test for an empty method.
  if (!threePieces || version.substr(0, 7) != "HTTP/1." || method.empty() ||
      !std::all_of(method.begin(), method.end(), IsMethodCharacter) || !IsTargetText(target)) {
    Refuse(std::move(request), 400, kBadHeaders, "Invalid request line", true);
    return true;
  }
  request->http10 = version == "HTTP/1.0";
  request->method = HttpMethodFromName(std::string(method));
  // The any-method value does not stay on a request; the method becomes kHttpOtherMethod and its
  // name is kept as sent.
  if (request->method == kHttpAnyMethod) {
    request->method = kHttpOtherMethod;
    request->methodName.assign(method);
  }
  request->target.assign(target);

  const std::string* contentLength = Http::FindHeader(request->headers, "content-length");
  const std::string* transferEncoding = Http::FindHeader(request->headers, "transfer-encoding");
  // The presence of a header decides, not its value: "Content-Length: 0" takes the body path and
  // completes at once with empty content.
  const bool hasBody = contentLength != nullptr || transferEncoding != nullptr;
  // A request refused before its body is read cannot be told apart from the next one:
  // the connection ends after the refusal.
  if (!CheckAddress(*request)) {
    FinishRequest();
    CloseInput();
    return true;
  }
  if (!CheckFraming(*request) || !ResolveTarget(*request)) {
    FinishRequest();
    // Without a body the next request starts right after this head, so the connection can go on
    // after the refusal.
    if (hasBody) CloseInput();
    return true;
  }

  // Known only after ResolveTarget has chosen the function. Such a function is called before its
  // whole body has arrived.
  const bool streamed = request->functionEntry != nullptr && request->functionEntry->streamedBody != 0 &&
                        !request->toEndpointHandler;
  if (!hasBody) {
    if (streamed) {
      // The handler gets a stream even without a body, already closed as complete, so it reads an
      // immediate end instead of meeting a null pointer.
      request->body = std::make_shared<RemotingStream>(1);
      request->body->Close(true);
    }
    FinishRequest();
    HandleRequest(std::move(request));
    return true;
  }
  uint64_t length = 0;
  // A chunked request has no Content-Length (CheckFraming refuses both together).
  if (!request->chunked &&
      !ReadContentLength(contentLength == nullptr ? std::string() : *contentLength, length)) {
    Refuse(std::move(request), 413, kBadHeaders, "Content length not found", true);
    return true;
  }
  // A streamed body may exceed maxBodySize in total, since it passes through in pieces. A chunked
  // body has length 0 here and is measured in ReadBody as it is decoded.
  if (!streamed && length > settings_.maxBodySize) {
    Refuse(std::move(request), 413, kBadHeaders, "Content length is too large", true);
    return true;
  }
  request->bodyLength = length;
  const std::string* expect = Http::FindHeader(request->headers, "expect");
  // Sent only when body bytes are still to come. The line waits in `output_` and leaves at the end
  // of this ParseInput pass.
  if (expect != nullptr && !continueSent_ && (request->chunked || length != 0)) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    output_.insert(output_.end(), kContinue.begin(), kContinue.end());
    continueSent_ = true;
  }
  if (streamed) {
    ResetBodyState();
    body_.requestStream = std::make_shared<RemotingStream>(settings_.maxBodySize);
    if (request->chunked) {
      body_.requestChunks = std::make_unique<Http::ChunkedBodyReader>(settings_.maxBodySize, kMaxHeadSize);
    } else {
      body_.requestStream->SetTotalSize(length);
    }
    body_.length = length;
    body_.delivered = 0;
    body_.progressAt = SteadyNow();
    // Ownership is shared: PumpRequestBody drops its own pointer when the body is complete, and
    // the handler can still read what the stream holds.
    request->body = body_.requestStream;
    FinishRequest();
    // Pumped before the request is handed on, so body bytes that arrived with the head are already
    // in the stream when the handler starts.
    PumpRequestBody();
    HandleRequest(std::move(request));
    return true;
  }
  if (request->chunked) {
    bodyKind_ = BodyKind::kChunked;
    chunkedReader_ = std::make_unique<Http::ChunkedBodyReader>(settings_.maxBodySize, kMaxHeadSize);
  } else {
    bodyKind_ = BodyKind::kLength;
  }
  current_ = std::move(request);
  // The body may already be buffered behind the head, so it is tried now instead of waiting for
  // another pass.
  return ReadBody();
}

bool HttpTransport::ReadBody() {
  HttpRequest& request = *current_;
  if (bodyKind_ == BodyKind::kLength) {
    // Nothing is consumed until the whole body is here, which is why Setup sizes the input for a
    // full head and body.
    if (InputSize() < request.bodyLength) return false;
    request.content.assign(reinterpret_cast<const char*>(InputData()), static_cast<size_t>(request.bodyLength));
    ConsumeInput(static_cast<size_t>(request.bodyLength));
  } else {
    size_t consumed = 0;
    // Leaves room for one byte beyond the limit, so that an oversized body shows in the test below
    // without being decoded further. With a limit of 1000 and 900 bytes held, the room is 101. The
    // size_t operand keeps the sum from wrapping in a narrower type.
    const size_t room = settings_.maxBodySize + size_t{1} - std::min<size_t>(request.content.size(), settings_.maxBodySize);
    const Http::ChunkedBodyReader::Status status =
        chunkedReader_->Read(InputData(), InputSize(), consumed, request.content, room);
    ConsumeInput(consumed);
    if (status == Http::ChunkedBodyReader::kFailed) {
      Refuse(std::move(current_), 400, "BAD_REQUEST_BODY", "Invalid chunked body", true);
      return true;
    }
    if (request.content.size() > settings_.maxBodySize) {
      Refuse(std::move(current_), 413, kBadHeaders, "Content length is too large", true);
      return true;
    }
    // The reader and the partial content stay in place, and the next pass resumes from them.
    if (status == Http::ChunkedBodyReader::kNeedMore) return false;
    const std::string& trailers = chunkedReader_->Trailers();
    // Trailers are added to the request's headers before it is handled, so the handler sees both
    // in one map.
    if (!trailers.empty() && !Http::ParseHeaderBlock(request.headers, trailers, "\r\n", true)) {
      Refuse(std::move(current_), 400, "BAD_REQUEST_BODY", "Invalid chunked body", true);
      return true;
    }
    request.bodyLength = request.content.size();
  }
  // Must come before HandleRequest, so that the state of the finished body is gone when the
  // request is answered or called.
  FinishRequest();
  HandleRequest(std::move(current_));
  return true;
}

// ---- Streamed bodies ----

bool HttpTransport::PumpRequestBody() {
  RemotingStream& stream = *body_.requestStream;
  bool failed = false;
  bool cut = false;  // the peer ended its input before the body's end
  for (;;) {
    const uint32_t room = std::min<uint32_t>(stream.FreeSpace(), kStreamPiece);
    if (room == 0) {
      // Waiting for the handler, not for the peer: the time limit does not run.
      body_.progressAt = SteadyNow();
      return true;
    }
    if (body_.requestChunks != nullptr) {
      std::string piece;
      size_t consumed = 0;
      const Http::ChunkedBodyReader::Status status =
          body_.requestChunks->Read(InputData(), InputSize(), consumed, piece, room);
      ConsumeInput(consumed);
      if (!piece.empty()) {
        stream.Write(piece.data(), static_cast<uint32_t>(piece.size()));
        body_.progressAt = SteadyNow();
      }
      if (status == Http::ChunkedBodyReader::kFailed) {
        failed = true;
        break;
      }
      if (status == Http::ChunkedBodyReader::kDone) break;
      // No progress means that the reader needs bytes the peer has not sent. That is a wait while
      // the peer may still send, and a cut body once it has ended its input.
      if (consumed == 0) {
        if (!inputEnded_) return true;
        failed = cut = true;
        break;
      }
    } else {
      const uint64_t due = body_.length - body_.delivered;
      // At most kStreamPiece, so the cast loses nothing. With 20000 bytes due, 18000 buffered and
      // ample room, the turns take 16384, then 1616, then 0, and 2000 bytes remain due.
      const auto take = static_cast<uint32_t>(std::min<uint64_t>({room, due, InputSize()}));
      if (take != 0) {
        stream.Write(InputData(), take);
        ConsumeInput(take);
        body_.delivered += take;
        body_.progressAt = SteadyNow();
      }
      // Tested before the `take == 0` case, so a body of length 0 ends as complete and not as a
      // wait.
      if (body_.delivered == body_.length) break;
      if (take == 0) {
        if (!inputEnded_) return true;
        failed = cut = true;
        break;
      }
    }
  }
  // The flag tells the handler whether it saw the whole body or one that broke off.
  stream.Close(!failed);
  // Dropped before CloseInput can run, so ResetBodyState does not find the stream and close it a
  // second time.
  body_.requestStream.reset();
  body_.requestChunks.reset();
  // A body that broke off leaves bytes that belong to no request; one that was cut short
  // by the peer's end leaves none, and the handler's answer still goes out.
  if (failed && !cut) CloseInput();
  return false;
}

void HttpTransport::ResetBodyState() {
  bool unfinishedBody = false;
  if (body_.requestStream != nullptr) {
    // The handler may hold this stream through its request; closing it as failed ends its wait,
    // which dropping the pointer alone would not do.
    body_.requestStream->Close(false);
    unfinishedBody = true;
  }
  body_.requestStream.reset();
  body_.requestChunks.reset();
  body_.length = 0;
  body_.delivered = 0;
  body_.replyStream.reset();
  body_.compressor.reset();
  // The rest of a body the handler did not take would be read as the next request.
  body_.closeAfterReply = unfinishedBody;
}

}  // namespace Vell
