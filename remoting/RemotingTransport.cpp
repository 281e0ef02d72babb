/*
 * Carries a call from queueing to reply. DispatchCall stamps the caller's name, authorizes the
 * call and either queues it or answers the failure through WriteCallResult; PopRequest takes
 * queued calls out in order. WriteCallResult picks the reply's shape, has SendValue serialize it
 * for the subclass's SendText or SendBinary, then gives the call to ReleaseCall. Released calls
 * refill a per-thread cache that NewCall draws on. Identity questions climb the chain of outer
 * transports, and function lookups use a copy of the server's functions refreshed by version.
 */
#include "remoting/RemotingTransport.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

#include "base/StringUtils.h"
#include "binding/Json.h"
#include "binding/MessagePack.h"
#include "binding/RawTextWriter.h"
#include "binding/Yaml.h"
#include "remoting/RemotingServer.h"

namespace Vell {
namespace {

constexpr char kNotAuthorized[] = "You aren't authorized to call this function";
constexpr char kNoPrivilege[] = "You don't have sufficient privilege to call this function";
constexpr uint32_t kStreamPiece = 4096;
constexpr uint32_t kStreamWaitMilliseconds = 100;

// Calls a thread released lately, emptied, for its next requests: a request then costs
// no heap block for its call, its batch entry or its argument values. A cached call is
// poisoned for the address sanitizer, which then reports a use after release as it
// would for a freed one; all but the two vectors that keep its room, since the leak
// checker passes over pointers in poisoned memory and would count that room as leaked
// (and, with it, hide a real leak behind a report that is always there).
class CallCache {
 public:
  static constexpr size_t kCalls = 4;
  // A batch's room is kept up to this many entries.
  static constexpr size_t kKeptEntries = 16;

  ~CallCache() {
    // The destructor reads the call's members, so the poison must come off before the delete.
    for (size_t i = 0; i < count_; ++i) delete Unpoisoned(calls_[i]);
    count_ = 0;
    closed_ = true;  // calls released later in the thread's exit are deleted
  }
  RemotingFunctionCall* Take() { return count_ == 0 ? nullptr : Unpoisoned(calls_[--count_]); }
  bool Keep(RemotingFunctionCall* call) {
    // Tested before anything is moved out: on false the call is still intact and the caller has to
    // delete it.
    if (count_ == kCalls || closed_) return false;
    // Emptied as a new call is, but for the room of its batch and of its values.
    std::vector<RemotingBatchEntry> batch = std::move(call->batch);
    // Taken before `batch` is cleared, since clearing destroys the entries and the first entry's
    // vector with them.
    std::vector<BindingProperty> values = std::move(batch.empty() ? call->spareValues : batch[0].values);
    values.clear();
    batch.clear();
    if (batch.capacity() > kKeptEntries) batch = {};
    // Destroying and rebuilding in the same storage gives every member its initial value without a
    // new heap block. The two vectors survive because they sit in locals meanwhile.
    call->~RemotingFunctionCall();
    new (call) RemotingFunctionCall;
    call->batch = std::move(batch);
    call->spareValues = std::move(values);
    // The whole call is poisoned first and the two vectors are opened again after; the other way
    // round they would end up poisoned too.
    ASAN_POISON_MEMORY_REGION(call, sizeof *call);
    ASAN_UNPOISON_MEMORY_REGION(&call->batch, sizeof call->batch);
    ASAN_UNPOISON_MEMORY_REGION(&call->spareValues, sizeof call->spareValues);
    calls_[count_++] = call;
    return true;
  }

 private:
  static RemotingFunctionCall* Unpoisoned(RemotingFunctionCall* call) {
    ASAN_UNPOISON_MEMORY_REGION(call, sizeof *call);
    return call;
  }

  RemotingFunctionCall* calls_[kCalls];
  size_t count_ = 0;
  bool closed_ = false;
};

// One cache per thread needs no lock. A call joins the cache of the thread that releases it, which
// need not be the one that made it.
thread_local CallCache tCalls;

}  // namespace

RemotingFunctionCall* NewCall() {
  if (RemotingFunctionCall* call = tCalls.Take()) return call;
  return new RemotingFunctionCall;
}

// Takes ownership of the call; null is accepted. The request context is not destroyed here, so the
// transport's methods detach and destroy it first.
void ReleaseCall(RemotingFunctionCall* call) {
  if (call == nullptr) return;
  auto free = [](BindingFunctionEntry* function, void* arguments) {
    if (function != nullptr && function->handler != nullptr && arguments != nullptr) {
      function->handler->FreeArguments(arguments);
    }
  };
  // Arguments are freed through their function's handler, so this must come before Keep, which
  // wipes both pointers.
  free(call->function, call->arguments);
  for (RemotingBatchEntry& entry : call->batch) free(entry.function, entry.arguments);
  if (!tCalls.Keep(call)) delete call;
}

namespace Wamp {

void MakeWelcome(BindingProperty& out, const std::string& sessionId, const std::string& serverIdentity) {
  out.Reset();
  out[0] = int64_t{kWampWelcome};
  out[1] = sessionId;
  out[2] = int64_t{1};
  out[3] = serverIdentity;
}

}  // namespace Wamp

// Looks at one character only and does not validate: "  [1" passes, while a tab before "{" fails
// because the tab is the first character that is not a blank.
bool LooksLikeJson(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  return first != std::string::npos && (text[first] == '{' || text[first] == '[');
}

bool LooksLikeYaml(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  // A text that ends early is compared with what it has, so "--" is simply unequal.
  return first != std::string::npos && text.compare(first, 3, "---") == 0;
}

// By now the subclass part is gone, so DestroyRequest also resolves to the base version, a plain
// delete. A subclass that replaces it has to release its pending calls in its own destructor; this
// call then finds the transport inactive and does nothing.
RemotingTransport::~RemotingTransport() { RemotingTransport::ReleaseRequests(); }

void RemotingTransport::Initialize(bool caseSensitiveNames, bool prettyOutput, const std::string& name,
                                   uint32_t sessionNumber, uint32_t connectionId, const std::string& peer,
                                   RemotingTransport* outer, RemotingServer* server) {
  // Does nothing on a new transport, which is still inactive. On one being set up again it drops
  // the old calls before the identity they were made under is overwritten.
  ReleaseRequests();
  caseSensitive_ = caseSensitiveNames;
  pretty_ = prettyOutput;
  name_ = name;
  sessionNumber_ = sessionNumber;
  connectionId_ = connectionId;
  peer_ = peer;
  outer_ = outer;
  server_ = server;
  privilege_ = kPrivilegeNone;
  inputOpen_ = true;
  active_ = true;
}

RemotingTransport* RemotingTransport::GetOutermostTransport() {
  RemotingTransport* transport = this;
  while (transport->outer_ != nullptr) transport = transport->outer_;
  return transport;
}

// ---- Base behaviour of the virtual operations ----

bool RemotingTransport::WriteCallResult(RemotingFunctionCall* call) {
  server_->FlushEvents(this);
  bool sent = true;
  RemotingResult& result = call->result;
  // Stepwise is tested before the plain batch because a stepwise call has batch entries as well.
  if (call->stepwise) {
    // Finishes within this call whatever entries are still unanswered, so the reply is whole
    // before it is moved out.
    while (!AnswerNextBatchEntry(*call, server_->MaxBatchReplySize())) {
    }
    RemotingResult reply;
    reply = std::move(call->batchReply);
    // SendValue looks for the override on the result it is given, and `reply` is a new one;
    // without this line the batch would go out in `replyFormat`.
    reply.FormatOverride() = result.FormatOverride();
    sent = SendValue(reply, kSendJsonRpc, call->replyFormat, call->request);
  } else if (!call->batch.empty()) {
    BindingResult response;
    MakeJsonRpcResponse(response, call->batch);
    RemotingResult reply;
    reply = std::move(response);
    reply.FormatOverride() = result.FormatOverride();
    sent = SendValue(reply, kSendJsonRpc, call->replyFormat, call->request);
  } else if (!call->callId.empty()) {
    if (result.Succeeded()) {
      BindingProperty message;
      message[0] = int64_t{kWampCallResult};
      message[1] = call->callId;
      // The value is moved into the message before `result` is overwritten with it: a value 42 for
      // call "a1" becomes [3, "a1", 42].
      message[2].MoveFrom(result);
      result = BindingResult(std::move(message));
    } else if (!result.IsCollection()) {
      // Only a plain failure is wrapped; one that is already a collection, such as a message built
      // by Authorize, goes out as it is. The text is copied first because the next call writes
      // into the same result.
      const std::string text = result.GetError();
      MakeWampCallError(result, "InternalError", text, call->callId);
    }
    sent = SendValue(result, kSendWamp, call->replyFormat, call->request);
  } else {
    sent = SendValue(result, call->jsonRpc ? kSendJsonRpc : kSendResult, call->replyFormat, call->request);
  }
  // The request is needed until the send is over. ReleaseCall comes last, as `result` refers into
  // the call; the caller must not touch the call afterwards.
  RemotingTransportRequest* request = call->request;
  call->request = nullptr;
  DestroyRequest(request);
  ReleaseCall(call);
  return sent;
}

void RemotingTransport::DestroyRequest(RemotingTransportRequest* request) { delete request; }

void RemotingTransport::CloseInput() { inputOpen_ = false; }

void RemotingTransport::ReleaseRequests() {
  // Makes a second release harmless. Calls already taken by PopRequest are not in the queue and
  // are not released here.
  if (!active_) return;
  for (RemotingFunctionCall* call : pending_) {
    RemotingTransportRequest* request = call->request;
    call->request = nullptr;
    DestroyRequest(request);
    ReleaseCall(call);
  }
  pending_.clear();
  active_ = false;
}

void RemotingTransport::Subscribe(const BindingEventEntry* event, const RemotingSubscriptionFormat&) {
  server_->SubscribeConnection(this, event);
}

void RemotingTransport::Unsubscribe(const BindingEventEntry* event) { server_->UnsubscribeConnection(this, event); }

bool RemotingTransport::SendEvent(RemotingEventRecord* record, uint32_t mode, uint32_t format,
                                  RemotingTransportRequest* request) {
  RemotingResult message;
  // For an event "tick" with data 5, mode 0 gives {"tick": 5}; any other mode gives [8, "tick",
  // 5].
  if (mode == 0) {
    message[record->event->name].CopyFrom(record->sendData);
    return SendValue(message, kSendResult, format, request);
  }
  message[0] = int64_t{kWampEvent};
  message[1] = record->event->name;
  message[2].CopyFrom(record->sendData);
  return SendValue(message, kSendWamp, format, request);
}

bool RemotingTransport::SendStream(RemotingResult& result, RemotingStream* stream, RemotingTransportRequest* request) {
  std::vector<uint8_t> bytes;
  const uint64_t total = stream->TotalSize();
  // The announced size is a hint from the handler, not a promise: reserve no more than
  // a sane first block.
  bytes.reserve(static_cast<size_t>(std::min<uint64_t>(total, 1u << 20)));
  uint8_t piece[kStreamPiece];
  bool more = true;
  while (more) {
    // Set anew each round because Read overwrites it with the count read. A wait that brings
    // nothing gives 0 with `more` still true, so the loop holds the calling thread until the
    // stream is closed or fails. 10,000 bytes buffered in a closed stream come as 4096, 4096 and
    // 1808.
    uint32_t count = sizeof piece;
    if (!stream->Read(piece, count, more, kStreamWaitMilliseconds)) return false;
    bytes.insert(bytes.end(), piece, piece + count);
  }
  return SendBinary(result, bytes, request);
}

bool RemotingTransport::SendValue(RemotingResult& result, uint32_t mode, uint32_t format,
                                  RemotingTransportRequest* request) {
  (void)mode;
  if (result.Stream() != nullptr) return SendStream(result, result.Stream().get(), request);
  // A separate flag marks the override, since format 0 (raw bytes) is itself a valid choice.
  if (result.FormatOverride().set != 0) format = result.FormatOverride().format;
  switch (format) {
    case kFormatNone: {
      RawTextWriter writer(server_);
      WalkBindingProperty(result, writer);
      return SendBinary(result, writer.Bytes(), request);
    }
    case kFormatJson:
      return SendText(result, Json::Serialize(result, server_, pretty_ ? "\r\n" : nullptr), request);
    case kFormatYaml:
      return SendText(result, Yaml::Serialize(result, server_, "\r\n", false), request);
    case kFormatMsgPack:
      return SendBinary(result, MessagePack::Serialize(result, server_, false), request);
    default:
      // Reported as success, so the caller does not take it for a failed write.
      return true;
  }
}

// ---- Identity and security ----

uint8_t RemotingTransport::GetPrivilege() const {
  // Recursion covers the whole chain: own privilege 1 inside an outer transport with 3 yields 3.
  const uint8_t outer = outer_ == nullptr ? uint8_t{kPrivilegeNone} : outer_->GetPrivilege();
  return std::max(privilege_, outer);
}

bool RemotingTransport::IsAuthenticated() const {
  return authenticated_ || (outer_ != nullptr && outer_->IsAuthenticated());
}

std::vector<std::string> RemotingTransport::CollectGrantedNames() const {
  // Names granted at several levels are kept as duplicates.
  std::vector<std::string> names = outer_ == nullptr ? std::vector<std::string>() : outer_->CollectGrantedNames();
  names.insert(names.end(), grantedNames_.begin(), grantedNames_.end());
  return names;
}

bool RemotingTransport::Authenticate(const std::string& user, const char* password, const void* context) {
  const bool accepted = server_->CheckCredentials(privilege_, grantedNames_, user, password, context, this);
  // An accepted anonymous or unnamed caller gets its grants but no authenticated mark, which is
  // what lets Authorize answer 401 instead of 403.
  if (accepted && !user.empty() && user != kAnonymousUser) {
    userName_ = user;
    authenticated_ = true;
  }
  return accepted;
}

bool RemotingTransport::Authorize(RemotingFunctionCall* call) {
  bool refused = false;
  const bool wamp = !call->callId.empty();
  auto fail = [&](BindingResult& result, const char* message, uint32_t status) {
    refused = true;
    // A WAMP caller gets the refusal as a message with its call id, so no HTTP status or header is
    // set.
    if (wamp) {
      MakeWampCallError(result, "Unauthorized", message, call->callId);
      return;
    }
    result.SetError(message);
    if (&result != &call->result) return;
    call->result.Http().status = status;
    if (status == 401) call->result.Http().headers["www-authenticate"] = "Basic realm=\"VellRemoting\"";
  };
  uint8_t minimum = 0;
  const std::vector<std::vector<std::string>>* alternatives = nullptr;
  // A call that has already failed keeps its first error.
  if (call->function != nullptr && call->result.Succeeded()) {
    // `alternatives` is set by GetRequirements, so it may be dereferenced only after that returned
    // true. An entry without requirements on record is refused.
    if (!server_->GetRequirements(call->entry, minimum, alternatives) ||
        !IsAuthorized(call->grantedNames, *alternatives)) {
      // 401 asks a caller that has not authenticated for credentials; 403 tells a known one that
      // they do not suffice. Lack of privilege below is 403 in both cases.
      fail(call->result, kNotAuthorized, IsAuthenticated() ? 403 : 401);
    } else if (call->privilege < minimum) {
      fail(call->result, kNoPrivilege, 403);
    }
  }
  // Each entry is judged alone: a refused one gets its own error and the others stay runnable.
  for (RemotingBatchEntry& entry : call->batch) {
    if (entry.function == nullptr || !entry.result.Succeeded()) continue;
    if (!AuthorizeEntry(*call, entry)) refused = true;
  }
  return !refused;
}

bool RemotingTransport::AuthorizeEntry(const RemotingFunctionCall& call, RemotingBatchEntry& entry) {
  uint8_t minimum = 0;
  const std::vector<std::vector<std::string>>* alternatives = nullptr;
  const char* message = nullptr;
  if (!server_->GetRequirements(entry.entry, minimum, alternatives) || !IsAuthorized(call.grantedNames, *alternatives)) {
    message = kNotAuthorized;
  } else if (call.privilege < minimum) {
    message = kNoPrivilege;
  }
  if (message == nullptr) return true;
  MakeJsonRpcError(entry.result, -32000, "Unauthorized", message, entry.id);
  return false;
}

// ---- Calls ----

const std::string& RemotingTransport::CallerName() const {
  // Stops at the innermost authenticated transport, or at the outermost one if none is.
  if (authenticated_ || outer_ == nullptr) return userName_;
  return outer_->CallerName();
}

bool RemotingTransport::DispatchCall(RemotingFunctionCall* call) {
  call->userName = CallerName();
  // The returned flag can be ignored because every refusal is also recorded in a result, which the
  // next lines examine.
  if (call->result.Succeeded()) Authorize(call);
  bool ok = call->result.Succeeded();
  for (const RemotingBatchEntry& entry : call->batch) ok = ok && entry.result.Succeeded();
  if (ok) {
    pending_.push_back(call);
    return true;
  }
  // A batch whose every entry failed has nothing to run; one with a runnable entry
  // still goes to the application, which skips the failed ones.
  bool runnable = false;
  // Of three entries with the second refused, two can run, so the call is queued. A single failed
  // call has no entries and is answered at once.
  for (const RemotingBatchEntry& entry : call->batch) runnable = runnable || entry.result.Succeeded();
  if (runnable && call->result.Succeeded()) {
    pending_.push_back(call);
    return true;
  }
  return WriteCallResult(call);
}

RemotingFunctionCall* RemotingTransport::PopRequest() {
  if (pending_.empty()) return nullptr;
  RemotingFunctionCall* call = pending_.front();
  // From here the caller owns the call; ReleaseRequests no longer sees it.
  pending_.pop_front();
  return call;
}

void RemotingTransport::FillCallOrigin(RemotingTransportRequest& request) {
  request.origin.connectionId = connectionId_;
  request.origin.peer = peer_;
  request.origin.transport = this;
  request.origin.server = server_;
  // The steady clock is not moved by changes to the system time, so differences between two such
  // values are true durations.
  request.origin.madeAt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
}

// ---- Functions ----

void RemotingTransport::RefreshFunctionCache() {
  // Before the first copy the inverted version is passed, 4294967295 for 0, so that a registry
  // still at version 0 does not look already copied.
  const uint32_t version = server_->CopyFunctionsIfChanged(functionsCopied_ ? functionVersion_ : ~functionVersion_,
                                                           functionMap_);
  if (functionsCopied_ && version == functionVersion_) return;
  functionsCopied_ = true;
  functionVersion_ = version;
  functionList_.clear();
  for (const auto& [name, function] : functionMap_) functionList_.push_back(function);
  // Sorting fixes which function a case-insensitive search meets first, and the order of lists and
  // suggestions.
  std::sort(functionList_.begin(), functionList_.end(),
            [](const BindingFunctionEntry* a, const BindingFunctionEntry* b) { return a->name < b->name; });
}

BindingFunctionEntry* RemotingTransport::FindFunction(const std::string& name) {
  RefreshFunctionCache();
  if (caseSensitive_) {
    auto found = functionMap_.find(name);
    return found == functionMap_.end() ? nullptr : found->second;
  }
  // With "Ping" and "ping" both registered, "PING" finds "Ping", as upper-case letters sort first.
  for (BindingFunctionEntry* function : functionList_) {
    if (Text::EqualsIgnoringCase(function->name, name)) return function;
  }
  return nullptr;
}

const std::vector<BindingFunctionEntry*>& RemotingTransport::GetFunctionList() {
  RefreshFunctionCache();
  // The reference is to the cache itself, whose contents are replaced when a later lookup finds a
  // new version.
  return functionList_;
}

uint32_t RemotingTransport::RefreshFunctions(uint32_t knownVersion, std::vector<BindingFunctionEntry*>& out) {
  RefreshFunctionCache();
  // With an equal version `out` is left untouched, so the caller keeps its own list.
  if (knownVersion != functionVersion_) out = functionList_;
  return functionVersion_;
}

std::vector<std::string> RemotingTransport::SuggestCommands(const std::vector<BindingFunctionEntry*>& functions,
                                                            const std::string& typed) const {
  std::vector<std::string> suggestions;
  const std::string needle = Text::ToLower(typed);
  for (const BindingFunctionEntry* function : functions) {
    // "sub" matches both "Subscribe" and "Unsubscribe"; an empty `typed` matches every function.
    if (Text::ToLower(function->name).find(needle) != std::string::npos) suggestions.push_back(function->name);
  }
  return suggestions;
}

}  // namespace Vell
