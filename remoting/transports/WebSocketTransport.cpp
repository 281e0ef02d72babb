/*
 * Serves one WebSocket connection from the server's side: received bytes go in, calls and reply
 * bytes come out. Setup has to run first; then each ParseInput pass appends to the input buffer,
 * and ProcessNextMessage answers the HTTP upgrade once and afterwards joins frames into messages
 * that become requests. One call is handed out at a time, and WriteCallResult clears the way for
 * the next. What is sent gathers in output_, which a pass hands over at its end. SendClose or a
 * failed step closes the input, after which nothing more is parsed.
 */
#include "remoting/transports/WebSocketTransport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string_view>

#include "base/ByteOrder.h"
#include "base/StringUtils.h"
#include "base/UrlEncode.h"
#include "base/Utf8Decoder.h"
#include "remoting/RemotingSerializedFormat.h"
#include "remoting/RemotingServer.h"
#include "remoting/transports/HttpHeaders.h"

namespace Vell {
namespace {

// The upgrade request, its closing blank line included, has to fit in this many bytes.
constexpr size_t kMaxHandshake = 4095;
constexpr char kWampServerIdentity[] = "WAMP-1.0-VellRemoting";

// Nanoseconds on a clock that does not jump when the system time is changed; InputDeadline returns
// its result on the same scale.
int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The key is built on the first call and shared by all requests of this type.
const BindingTypeKey& WebSocketRequest::TypeKey() {
  static const BindingTypeKey key(kContextTypeId);
  return key;
}

WebSocketTransport::WebSocketTransport() { frameOptions_.SeedMaskGenerator(); }

// The qualified name says which version runs: during destruction a virtual call would not reach a
// derived class anyway.
WebSocketTransport::~WebSocketTransport() { WebSocketTransport::ReleaseRequests(); }

void WebSocketTransport::Setup(const WebSocketTransportSettings& settings, uint32_t sessionNumber,
                               uint32_t connectionId, const std::string& peer, RemotingTransport* outer,
                               RemotingServer* server) {
  // A transport may be set up again for another connection, so what the last one held is let go
  // before any field is replaced.
  ReleaseRequests();
  settings_ = settings;
  // Lower-cased in the transport's own copy of the settings, and before the origin policy below is
  // built from that list.
  for (std::string& origin : settings_.allowedOrigins) Text::ToLowerInPlace(origin);
  Initialize(true, settings_.prettyJson, "WebSocket", sessionNumber, connectionId, peer, outer, server);
  originPolicy_ = LocalOriginPolicy(ByteOrder::Swap16(server->GetBoundAddress().portNetworkOrder), outer != nullptr,
                                    settings_.allowedHosts, settings_.allowedOrigins);
  // A frame header is at most 14 bytes; the upgrade request must fit as well.
  input_.Reset(std::max<size_t>(static_cast<size_t>(settings_.maxFrameSize) + WebSocket::kMaxHeaderSize,
                                kMaxHandshake + 1));
  // From here on the state of the last connection is wiped. A half-assembled message, an agreed
  // extension or a subscription left over would otherwise leak into the new one.
  assembled_.clear();
  assembled_.reserve(4096);
  kindInProgress_ = WebSocketMessage::kNone;
  compressedInProgress_ = false;
  deflateNegotiated_ = false;
  inflater_.Configure(15, true);
  frameOptions_.s2cMaxWindowBits = 15;
  frameOptions_.s2cContextTakeover = true;
  subprotocol_.clear();
  subscriptions_.clear();
  // JSON holds unless the upgrade's path names another format.
  SetFormat(kFormatJson);
  handshakeComplete_ = false;
  waitingForResult_ = false;
  // The handshake clock starts now, so a peer that connects and sends nothing runs into the limit
  // too.
  waitingSince_ = SteadyNow();
}

void WebSocketTransport::ReleaseRequests() {
  // Setup and the destructor both come through here, also when the transport is not active, and
  // then there is nothing to release.
  if (!IsActive()) return;
  input_.Release();
  RemotingTransport::ReleaseRequests();
}

// ---- The input pass ----

int32_t WebSocketTransport::ParseInput(std::vector<RemotingFunctionCall*>& calls, std::vector<uint8_t>& output,
                                       bool&, const uint8_t* bytes, uint32_t count) {
  // The server reads no more than the room this transport reported.
  if (count != 0 && IsInputOpen() && !input_.Append(bytes, count)) CloseInput();
  // While a call is out, later messages stay in the input buffer unparsed. This keeps replies in
  // the order of the requests and lets a fast sender fill no more than that buffer.
  if (!waitingForResult_) {
    // Rounds that yield no call, such as an empty message or one the incoming filter answered,
    // simply go on to the next message.
    while (IsInputOpen() && ProcessNextMessage()) {
      if (RemotingFunctionCall* call = PopRequest()) {
        calls.push_back(call);
        waitingForResult_ = true;
        break;
      }
    }
  }
  // The time limit runs while an upgrade or a frame is begun and not finished; the
  // upgrade's from the connection's first byte.
  if (!IsInputOpen() || waitingForResult_ || (handshakeComplete_ && InputSize() == 0)) {
    // Zero means that no clock is running.
    waitingSince_ = 0;
  } else if (waitingSince_ == 0) {
    // Set once per unfinished item: more bytes of the same frame do not push the deadline back, as
    // only ConsumeInput clears the value.
    waitingSince_ = SteadyNow();
  } else if (!handshakeComplete_ && InputStart() != 0) {
    waitingSince_ = std::min(waitingSince_, InputStart());
  }
  if (!output_.empty()) {
    output.insert(output.end(), output_.begin(), output_.end());
    // Swapping with a temporary frees the memory as well, so one large reply does not stay
    // allocated for the life of the connection.
    std::vector<uint8_t>().swap(output_);
  }
  // Zero tells the server to read nothing more, while the output handed over above still goes out.
  if (!IsInputOpen()) return 0;
  return input_.Room();
}

void WebSocketTransport::ConsumeInput(size_t count) {
  input_.Consume(count);
  // Finishing the upgrade or a frame ends its wait; bytes left behind it get a fresh clock at the
  // end of the pass.
  waitingSince_ = 0;
}

int64_t WebSocketTransport::InputDeadline() const {
  // A limit of 0 switches the timeout off, and a result of 0 means there is no deadline. The limit
  // is widened before it is scaled to nanoseconds: 5000 ms add 5000000000, more than 32 bits hold.
  const uint32_t limit = handshakeComplete_ ? settings_.inputTimeoutMs : settings_.handshakeTimeoutMs;
  if (waitingSince_ == 0 || limit == 0 || !IsInputOpen()) return 0;
  return waitingSince_ + static_cast<int64_t>(limit) * 1000000;
}

void WebSocketTransport::InputTimedOut() {
  // Before the upgrade the peer still speaks HTTP and gets a status line; afterwards it gets a
  // close frame, and SendClose closes the input itself.
  if (!handshakeComplete_) {
    WriteResponse(408, "Request Timeout", {"Content-Length: 0"});
    CloseInput();
  } else {
    SendClose(1008, std::string());
  }
}

bool WebSocketTransport::WriteCallResult(RemotingFunctionCall* call) {
  // A call with neither a function nor a batch leaves the wait as it is. Once the flag is cleared,
  // the next ParseInput pass takes up the messages still buffered.
  if (call->function != nullptr || !call->batch.empty()) waitingForResult_ = false;
  return RemotingTransport::WriteCallResult(call);
}

bool WebSocketTransport::ProcessNextMessage() {
  // A completed upgrade falls through to the frames, so a message that arrived right behind the
  // request is handled in the same call. The result is true when the caller may go on to the next
  // message.
  if (!handshakeComplete_) {
    const HandshakeStatus status = Handshake();
    if (status == HandshakeStatus::kRefused) {
      CloseInput();
      return false;
    }
    if (status == HandshakeStatus::kIncomplete) return false;
  }
  std::string message;
  const Assembly assembly = ProcessFrames(message);
  if (assembly == Assembly::kDropped) return true;  // nothing to answer; read on
  if (assembly == Assembly::kNothing) return false;

  auto* request = new WebSocketRequest;
  FillCallOrigin(*request);
  request->message = message;
  // The filter may answer in place of the normal handling. An answer of text or binary kind is
  // sent and the request destroyed here; with any other kind the request goes on to HandleMessage
  // and is not touched here again.
  if (settings_.incomingFilter) {
    WebSocketMessage answer;
    settings_.incomingFilter(answer, request);
    if (answer.kind == WebSocketMessage::kText || answer.kind == WebSocketMessage::kBinary) {
      RemotingResult result;
      const bool sent = answer.kind == WebSocketMessage::kText ? SendText(result, answer.text, request)
                                                               : SendBinary(result, answer.bytes, request);
      DestroyRequest(request);
      // An answer that cannot be sent ends the connection, as a reply that cannot be
      // written does; the messages buffered after it would otherwise wait for bytes
      // that a peer waiting for its answers never sends.
      if (!sent) CloseInput();
      return sent;
    }
  }
  if (!HandleMessage(message, GetPrivilege(), CollectGrantedNames(), Format(), request,
                     WebSocketRequest::kContextTypeId, GetConnectionId())) {
    CloseInput();
    return false;
  }
  return true;
}

// ---- The upgrade ----

void WebSocketTransport::WriteResponse(int32_t status, const char* reason, const std::vector<std::string>& headerLines) {
  // No body is ever written, which is why the refusals pass "Content-Length: 0". The text waits in
  // output_ and goes out even when the input is closed right after.
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const std::string& line : headerLines) head += line + "\r\n";
  head += "\r\n";
  output_.insert(output_.end(), head.begin(), head.end());
}

// Reads the upgrade request and answers it, with 101 or an error status. It changes nothing while
// the request is incomplete, so each pass can simply call it again; ProcessNextMessage closes the
// input on a refusal.
WebSocketTransport::HandshakeStatus WebSocketTransport::Handshake() {
  auto refuse = [this](int32_t status, const char* reason) {
    WriteResponse(status, reason, {"Content-Length: 0"});
    return HandshakeStatus::kRefused;
  };
  // The search looks at the first 4095 bytes only. A blank line that starts at offset 4091 is just
  // found; one that starts at 4092 is not, and the request is refused once 4095 bytes are there.
  const std::string_view buffered(reinterpret_cast<const char*>(InputData()), std::min(InputSize(), kMaxHandshake));
  const size_t end = buffered.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    return buffered.size() >= kMaxHandshake ? refuse(400, "Bad Request") : HandshakeStatus::kIncomplete;
  }
  // The head is copied before the bytes are consumed, because the view points into the input
  // buffer. What follows the blank line stays there as the first frames.
  const std::string head(buffered.substr(0, end));
  ConsumeInput(end + 4);

  const size_t lineEnd = head.find("\r\n");
  const std::vector<std::string> requestLine = Text::Split(head.substr(0, lineEnd), " ");
  if (requestLine.size() != 3 || requestLine[0] != "GET" || requestLine[2] != "HTTP/1.1") {
    return refuse(400, "Bad Request");
  }
  std::string path = requestLine[1];
  // The policy sees the target as sent, before the scheme and host are cut away below.
  if (!originPolicy_.TargetAllowed(path)) return refuse(403, "Forbidden");
  if (path.empty() || path[0] != '/') {
    const size_t slashes = path.find("//");
    if (slashes != std::string::npos) {
      const size_t start = path.find('/', slashes + 2);
      if (start != std::string::npos) path.erase(0, start);
    }
  }
  // The query is cut off before decoding, so an encoded question mark (%3F) remains part of the
  // path.
  path = UrlDecode(path.substr(0, path.find('?')));

  Http::HeaderMap headers;
  // Without a line end the head is a request line alone, with no header to parse.
  if (lineEnd == std::string::npos || !Http::ParseHeaderBlock(headers, std::string_view(head).substr(lineEnd + 2), "\r\n")) {
    return refuse(400, "Bad Request");
  }
  // Runs ahead of the prefix check, so it is called for paths that then get a 404 as well.
  if (settings_.pathCallback) settings_.pathCallback(path);
  if (!Text::StartsWith(path, settings_.basePath)) return refuse(404, "Not Found");
  // The format name follows the base path: with "/rc" the slash is at index 3 and the name begins
  // at 4; with "/" they are at 0 and 1. A path that ends at the base path or at its slash keeps
  // JSON, and an unknown name is a 404.
  const size_t at = settings_.basePath == "/" ? 0 : settings_.basePath.size();
  if (path.size() > at + 1 && path[at] == '/') {
    const uint32_t format = SerializedFormatFromName(path.c_str() + at + 1);
    if (format == kFormatNone) return refuse(404, "Not Found");
    SetFormat(format);
  }

  const std::string* host = Http::FindHeader(headers, "host");
  const std::string* upgrade = Http::FindHeader(headers, "upgrade");
  const std::string* connection = Http::FindHeader(headers, "connection");
  const std::string* key = Http::FindHeader(headers, "sec-websocket-key");
  const std::string* version = Http::FindHeader(headers, "sec-websocket-version");
  // Connection may hold a list such as "keep-alive, Upgrade", so it is searched for the word and
  // not compared whole.
  if (host == nullptr || upgrade == nullptr || connection == nullptr || key == nullptr || version == nullptr ||
      !Text::EqualsIgnoringCase(*upgrade, "websocket") ||
      Text::ToLower(*connection).find("upgrade") == std::string::npos) {
    return refuse(400, "Bad Request");
  }
  // The answer names the one version spoken here, so that the client can tell why it was refused.
  if (*version != "13") {
    WriteResponse(400, "Bad Request", {"Sec-WebSocket-Version: 13", "Content-Length: 0"});
    return HandshakeStatus::kRefused;
  }
  // A web page may not reach the server through a name of its own, nor from its origin.
  const std::string* origin = Http::FindHeader(headers, "origin");
  // Browsers send an Origin with a WebSocket upgrade while other clients need not, so a missing
  // one passes; the Host is checked in either case.
  if (!originPolicy_.HostAllowed(*host) || (origin != nullptr && !originPolicy_.OriginAllowed(*origin))) {
    return refuse(403, "Forbidden");
  }
  if (const std::string* protocols = Http::FindHeader(headers, "sec-websocket-protocol")) {
    std::vector<Http::HeaderValueEntry> entries;
    Http::ParseHeaderValueList(entries, *protocols);
    // Offers other than "wamp" are passed over. With none chosen the response names no subprotocol
    // and the connection carries plain messages.
    for (const Http::HeaderValueEntry& entry : entries) {
      if (entry.value == "wamp") {
        subprotocol_ = "wamp";
        break;
      }
    }
  }
  // Credentials come after the host and origin checks, so a request from a foreign page is turned
  // away with 403 and never prompts for a password.
  if (!AuthenticateBasic(headers)) {
    WriteResponse(401, "Unauthorized", {"WWW-Authenticate: Basic realm=\"VellRemoting\"", "Content-Length: 0"});
    return HandshakeStatus::kRefused;
  }
  std::string extensions;
  if (const std::string* offers = Http::FindHeader(headers, "sec-websocket-extensions")) {
    std::vector<Http::HeaderValueEntry> entries;
    Http::ParseHeaderValueList(entries, *offers);
    // Offers are tried in the client's order and the first acceptable one wins; a declined offer
    // leaves the way open for a simpler one behind it.
    for (const Http::HeaderValueEntry& entry : entries) {
      if (entry.value == "permessage-deflate" && NegotiateDeflate(extensions, entry)) break;
    }
  }
  std::vector<std::string> lines = {"Upgrade: websocket", "Connection: Upgrade",
                                    "Sec-WebSocket-Accept: " + WebSocket::AcceptKey(*key)};
  if (!extensions.empty()) lines.push_back("Sec-WebSocket-Extensions: " + extensions);
  if (!subprotocol_.empty()) lines.push_back("Sec-WebSocket-Protocol: " + subprotocol_);
  // This has to enter output_ before anything else is sent, since the client reads frames only
  // after the 101.
  WriteResponse(101, "Switching Protocols", lines);

  frameOptions_.maxFrameSize = settings_.maxFrameSize;
  // Without an agreement ReadFrame refuses a frame with RSV1 set, so compressed data cannot get as
  // far as the inflater.
  frameOptions_.rsv1Allowed = deflateNegotiated_;
  frameOptions_.isServer = true;
  handshakeComplete_ = true;
  if (subprotocol_ == "wamp") {
    std::random_device device;
    char session[16];
    // Eight hex digits, padded with zeros: a draw of 42 gives "0000002a".
    std::snprintf(session, sizeof session, "%08x", static_cast<unsigned>(device()));
    RemotingResult welcome;
    Wamp::MakeWelcome(welcome, session, kWampServerIdentity);
    SendValue(welcome, kSendWamp, Format(), nullptr);
  }
  return HandshakeStatus::kComplete;
}

bool WebSocketTransport::AuthenticateBasic(const Http::HeaderMap& headers) {
  const std::string* authorization = Http::FindHeader(headers, "authorization");
  if (authorization == nullptr) {
    // Without credentials, a connection already authenticated passes; otherwise Authenticate
    // decides on an empty user name. Credentials that are sent get checked in both cases.
    if (IsAuthenticated()) return true;
    return Authenticate(std::string(), "", nullptr);
  }
  std::string user;
  std::string password;
  std::string hash;
  // Credentials that do not parse leave the hash empty, and Authenticate still has the last word.
  if (Http::ParseBasicCredentials(*authorization, user, password)) hash = GetServer()->HashUserPassword(user, password);
  return Authenticate(user, hash.c_str(), nullptr);
}

namespace {

// A window-bits parameter's value: its decimal number (quoted or not) within 8 to 15;
// no number at all counts as 8.
int32_t WindowBits(const std::string& value) {
  int32_t bits = 0;
  size_t i = !value.empty() && value[0] == '"' ? 1 : 0;
  // Capping at 16 after each digit keeps a long number from overflowing: "999" runs 9, 16, 16 and
  // is clamped to 15, while "12" runs 1, 12 and stays.
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) bits = std::min(bits * 10 + (value[i] - '0'), 16);
  return std::clamp(bits, 8, 15);
}

}  // namespace

// Agrees to a permessage-deflate offer in this system's own parameter names; an offer
// with any other parameter is declined whole. The server never compresses what it
// sends, so its own parameters are only recorded; the client's decide how its messages
// are inflated.
bool WebSocketTransport::NegotiateDeflate(std::string& answer, const Http::HeaderValueEntry& offer) {
  bool s2cTakeover = true;
  bool c2sTakeover = true;
  int32_t s2cBits = 15;
  int32_t c2sBits = 15;
  // The values collect in locals first, so an offer declined halfway leaves the options and the
  // inflater untouched.
  for (const auto& [name, value] : offer.parameters) {
    if (name == "s2c_no_context_takeover") {
      s2cTakeover = false;
    } else if (name == "c2s_no_context_takeover") {
      c2sTakeover = false;
    } else if (name == "s2c_max_window_bits") {
      s2cBits = WindowBits(value);
    } else if (name == "c2s_max_window_bits") {
      c2sBits = WindowBits(value);
    } else {
      return false;
    }
  }
  frameOptions_.s2cContextTakeover = s2cTakeover;
  frameOptions_.s2cMaxWindowBits = s2cBits;
  // The client's parameters go to the inflater, which has to keep a window as large as the sender
  // uses and drop it between messages exactly when the sender does.
  inflater_.Configure(c2sBits, c2sTakeover);
  if (!answer.empty()) answer += ", ";
  answer += "permessage-deflate";
  if (!s2cTakeover) answer += "; s2c_no_context_takeover";
  if (!c2sTakeover) answer += "; c2s_no_context_takeover";
  // A size is confirmed only if the offer named it, and with the value in effect: an offered 20 is
  // answered with 15.
  if (offer.parameters.count("s2c_max_window_bits") != 0) answer += "; s2c_max_window_bits=" + std::to_string(s2cBits);
  if (offer.parameters.count("c2s_max_window_bits") != 0) answer += "; c2s_max_window_bits=" + std::to_string(c2sBits);
  deflateNegotiated_ = true;
  return true;
}

// ---- Frames and messages ----

WebSocketTransport::Assembly WebSocketTransport::ProcessFrames(std::string& message) {
  // Takes frames until one completes a message. The message in progress is kept in members, so its
  // fragments may arrive over many passes; kNothing means that more bytes are needed or that the
  // input has been closed.
  while (IsInputOpen()) {
    WebSocketFrame frame;
    size_t consumed = 0;
    uint16_t closeCode = 0;
    const WebSocket::ReadStatus status =
        WebSocket::ReadFrame(frameOptions_, InputData(), InputSize(), frame, consumed, closeCode);
    if (status == WebSocket::ReadStatus::kRefused) {
      SendClose(closeCode, std::string());
      return Assembly::kNothing;
    }
    if (status == WebSocket::ReadStatus::kIncomplete) return Assembly::kNothing;
    // The payload was copied into the frame, so its bytes in the input buffer can go now.
    ConsumeInput(consumed);
    // RFC 7692 6.1: only the first frame of a data message may carry the compressed bit.
    if (frame.rsv1 && frame.opcode != kWebSocketText && frame.opcode != kWebSocketBinary) {
      SendClose(1002, std::string());
      return Assembly::kNothing;
    }
    switch (frame.opcode) {
      case kWebSocketContinuation:
        // A continuation needs a message to continue, just as a new text or binary frame below
        // needs the last message to be finished.
        if (kindInProgress_ == WebSocketMessage::kNone) {
          SendClose(1002, std::string());
          return Assembly::kNothing;
        }
        if (!AppendFragment(frame)) return Assembly::kNothing;
        break;
      case kWebSocketText:
      case kWebSocketBinary:
        if (kindInProgress_ != WebSocketMessage::kNone) {
          SendClose(1002, std::string());
          return Assembly::kNothing;
        }
        kindInProgress_ = frame.opcode == kWebSocketText ? WebSocketMessage::kText : WebSocketMessage::kBinary;
        // Only the first frame carries the bit, so it is remembered for the whole message.
        compressedInProgress_ = frame.rsv1;
        if (!AppendFragment(frame)) return Assembly::kNothing;
        break;
      case kWebSocketClose:
        HandleClose(frame);
        return Assembly::kNothing;
      case kWebSocketPing: {
        // Checked before the pong is built, because MakeControlFrame would quietly cut a longer
        // payload and the echo would differ from the ping.
        if (!frame.fin || frame.payload.size() > WebSocket::kMaxControlPayload) {
          SendClose(1002, std::string());
          return Assembly::kNothing;
        }
        const std::vector<uint8_t> pong =
            WebSocket::MakeControlFrame(frameOptions_, frame.payload.data(), frame.payload.size(), kWebSocketPong);
        output_.insert(output_.end(), pong.begin(), pong.end());
        // Skips the FIN handling below: a ping between two fragments must not end the message in
        // progress.
        continue;
      }
      default:  // a pong
        continue;
    }
    if (!frame.fin) continue;

    const bool text = kindInProgress_ == WebSocketMessage::kText;
    const bool compressed = compressedInProgress_;
    // The state is reset before the content is checked, so the next data frame starts a new
    // message.
    kindInProgress_ = WebSocketMessage::kNone;
    compressedInProgress_ = false;
    message.swap(assembled_);
    assembled_.clear();
    assembled_.reserve(4096);
    if (compressed) {
      // The inflated message is held to the same limit as a plain one.
      std::string inflated;
      const WebSocketInflater::Status inflatedStatus = inflater_.Inflate(message, settings_.maxMessageSize, inflated);
      if (inflatedStatus != WebSocketInflater::Status::kOk) {
        // Too large closes with 1009, corrupt data with 1007, and a failure of the server's own
        // with 1011.
        SendClose(inflatedStatus == WebSocketInflater::Status::kTooLarge  ? 1009
                  : inflatedStatus == WebSocketInflater::Status::kCorrupt ? 1007
                                                                          : 1011,
                  std::string());
        return Assembly::kNothing;
      }
      message.swap(inflated);
    }
    // Checked on the whole message after inflating, because a fragment may end inside a character:
    // C3 in one frame and A9 in the next are a single letter.
    if (text && !Text::IsValidUtf8(message.data(), static_cast<uint32_t>(message.size()))) {
      if (settings_.errorCallback) settings_.errorCallback({2, 1, 1, message});
      SendClose(1007, std::string());
      return Assembly::kNothing;
    }
    return message.empty() ? Assembly::kDropped : Assembly::kMessage;
  }
  return Assembly::kNothing;
}

bool WebSocketTransport::AppendFragment(const WebSocketFrame& frame) {
  // Compares with the room left and so avoids a sum that could overflow: with a limit of 1000 and
  // 900 bytes assembled, 100 more pass and 101 do not. The min keeps the room from going below
  // zero. For a compressed message this counts the compressed bytes.
  if (frame.payload.size() > settings_.maxMessageSize - std::min<size_t>(assembled_.size(), settings_.maxMessageSize)) {
    SendClose(1009, std::string());
    return false;
  }
  const size_t needed = assembled_.size() + frame.payload.size();
  // Growing at least twofold keeps a message of many small fragments from being copied again for
  // each one: 5000 bytes needed at a capacity of 4096 reserve 8192.
  if (needed > assembled_.capacity()) assembled_.reserve(std::max(needed, assembled_.capacity() * 2));
  assembled_.append(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size());
  return true;
}

void WebSocketTransport::HandleClose(const WebSocketFrame& frame) {
  const std::vector<uint8_t>& payload = frame.payload;
  // The payload is either empty or starts with a two-byte code, so a single byte is malformed.
  if (!frame.fin || payload.size() > WebSocket::kMaxControlPayload || payload.size() == 1) {
    SendClose(1002, std::string());
    return;
  }
  if (payload.empty()) {
    SendClose(1000, std::string());
    return;
  }
  // Big-endian: 03 E9 is 1001.
  const uint16_t code = static_cast<uint16_t>((payload[0] << 8) | payload[1]);
  if (!WebSocket::IsEchoedCloseCode(code)) {
    SendClose(1002, std::string());
    return;
  }
  const std::string reason(payload.begin() + 2, payload.end());
  if (!Text::IsValidUtf8(reason.data(), static_cast<uint32_t>(reason.size()))) {
    // RFC 6455 7.1.6: a close reason must be UTF-8; one that is not is invalid data.
    if (settings_.errorCallback) settings_.errorCallback({2, 1, 3, reason});
    SendClose(1007, "*UTF-8 validation of close message failed*");
    return;
  }
  // The code goes back to the peer, while the reason is passed to the close callback only.
  SendClose(code, reason);
}

// Queues a close frame that carries just the code (1009 is 03 F1), then closes the input, which
// ends the parsing loops. The callback runs last, when both are done; its first value is true for
// 1000 and 1001.
void WebSocketTransport::SendClose(uint16_t code, const std::string& reason) {
  const uint8_t payload[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  const std::vector<uint8_t> frame = WebSocket::MakeControlFrame(frameOptions_, payload, sizeof payload, kWebSocketClose);
  output_.insert(output_.end(), frame.begin(), frame.end());
  CloseInput();
  if (settings_.closeCallback) {
    settings_.closeCallback({code == 1000 || code == 1001, WebSocket::CloseCodeName(code), reason});
  }
}

// ---- Sending ----

bool WebSocketTransport::SendMessage(uint32_t kind, const void* data, size_t size, RemotingTransportRequest* request) {
  // Declared outside the block because data may point into it until WriteFrame has copied the
  // bytes.
  WebSocketMessage replaced;
  if (request != nullptr && settings_.outgoingFilter) {
    replaced.kind = kind;
    const auto* bytes = static_cast<const char*>(data);
    if (kind == WebSocketMessage::kText) {
      replaced.text.assign(bytes, size);
    } else {
      replaced.bytes.assign(bytes, bytes + size);
    }
    // The filter receives a copy of the message and may change it or its kind. If it sets a kind
    // other than text or binary, the original goes out unchanged.
    settings_.outgoingFilter(replaced, request);
    if (replaced.kind == WebSocketMessage::kText) {
      kind = WebSocketMessage::kText;
      data = replaced.text.data();
      size = replaced.text.size();
    } else if (replaced.kind == WebSocketMessage::kBinary) {
      kind = WebSocketMessage::kBinary;
      data = replaced.bytes.data();
      size = replaced.bytes.size();
    }
  }
  // Comes after the filter, so text that the filter supplied is checked as well. On failure
  // nothing has been written to output_.
  if (kind == WebSocketMessage::kText && !Text::IsValidUtf8(static_cast<const char*>(data), static_cast<uint32_t>(size))) {
    if (settings_.errorCallback) settings_.errorCallback({2, 1, 2, std::string(static_cast<const char*>(data), size)});
    return false;
  }
  // With this subprotocol an empty message is not sent, yet it counts as sent.
  if (size == 0 && subprotocol_ == "wamp") return true;
  WebSocket::WriteFrame(frameOptions_, output_, kind == WebSocketMessage::kText ? kWebSocketText : kWebSocketBinary,
                        false, data, size);
  return true;
}

bool WebSocketTransport::SendText(RemotingResult&, const std::string& text, RemotingTransportRequest* request) {
  return SendMessage(WebSocketMessage::kText, text.data(), text.size(), request);
}

bool WebSocketTransport::SendBinary(RemotingResult&, const std::vector<uint8_t>& bytes,
                                    RemotingTransportRequest* request) {
  return SendMessage(WebSocketMessage::kBinary, bytes.data(), bytes.size(), request);
}

// ---- Events ----

void WebSocketTransport::DeliverEvent(RemotingEventRecord* record) {
  // A target of 0 addresses every connection; any other value names a single one.
  if (record->target != 0 && record->target != GetConnectionId()) return;
  const RemotingSubscriptionFormat& subscription = subscriptions_[record->event];
  WebSocketRequest request;
  FillCallOrigin(request);
  // A subscription without a format of its own uses the connection's. The request lives on the
  // stack, so it is valid only during this call.
  SendEvent(record, subscription.kind, subscription.format != 0 ? subscription.format : Format(), &request);
}

void WebSocketTransport::Subscribe(const BindingEventEntry* event, const RemotingSubscriptionFormat& format) {
  RemotingTransport::Subscribe(event, format);
  // Subscribing again to the same event replaces its kind and format, which DeliverEvent looks up
  // for each delivery.
  subscriptions_[event] = format;
}

void WebSocketTransport::Unsubscribe(const BindingEventEntry* event) {
  RemotingTransport::Unsubscribe(event);
  subscriptions_.erase(event);
}

}  // namespace Vell
