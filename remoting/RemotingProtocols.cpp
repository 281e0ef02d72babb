// The message protocols every transport carries: recognition, JSON-RPC 2.0, WAMP
// version 1 and the binding of their argument values (console command lines are in
// ConsoleCommand.cpp).
#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "binding/BindingPropertyWriter.h"
#include "binding/Json.h"
#include "binding/MessagePack.h"
#include "binding/Yaml.h"
#include "base/StringPrintf.h"
#include "remoting/RemotingServer.h"
#include "remoting/RemotingTransport.h"

namespace Vell {
namespace {

// The one version HandleJsonRpc accepts, compared as text, so a numeric 2.0 in the request is
// refused. Responses carry the same constant.
constexpr char kJsonRpcVersion[] = "2.0";

// About the length of a value written as compact JSON, without writing it: enough to
// hold a reply to a bound.
struct JsonSizeEstimate : BindingPropertyWriter {
  // Scalars are charged near their longest text: 5 for a Bool is the length of "false", 20 for a
  // Signed that of -9223372036854775808. So {"id":1,"jsonrpc":"2.0","result":true}, 38 characters
  // long, counts as 59: 5 for braces and commas, 24 for the three keys and 30 for the values.
  void Null() override { bytes += 4; }
  void Bool(bool) override { bytes += 5; }
  void Signed(int64_t) override { bytes += 20; }
  void Unsigned(uint64_t) override { bytes += 20; }
  void Float(double) override { bytes += 24; }
  // The 2 stands for the quotes. The text counts at its stored size, without what escaping would
  // add.
  void String(const std::string& text) override { bytes += text.size() + 2; }
  // Counted at 4 characters for 3 bytes, the ratio of base64, so 300 bytes come to 404.
  void Blob(const std::vector<uint8_t>& data) override { bytes += data.size() * 4 / 3 + 4; }
  void Enum(const BindingEnumValue&) override { bytes += 20; }
  void BeginCollection(uint32_t count) override { bytes += 2 + count; }
  void EndCollection() override {}
  void BeginStructure(uint32_t count) override { bytes += 2 + count; }
  void MemberKey(const std::string& name) override { bytes += name.size() + 3; }
  void EndStructure() override {}
  bool WantsPositions() const override { return false; }

  uint64_t bytes = 0;
};

// A type number may arrive as a signed or an unsigned value, so both kinds are tested. The
// fallbacks handed to the getters, -1 and ~0, lie outside the range and so can't pass for a type.
bool IsWampType(const BindingProperty& first) {
  if (first.Kind() == BindingProperty::kSigned) {
    const int64_t type = first.GetSigned(-1);
    return type >= kWampWelcome && type <= kWampEvent;
  }
  return first.Kind() == BindingProperty::kUnsigned && first.GetUnsigned(~0ull) <= kWampEvent;
}

// The text of a string, or of a blob taken as text (MessagePack clients may send either).
bool TextOf(const BindingProperty& value, std::string& text) {
  // The nullptr is the fallback for a value of another kind, which then goes on to the next test.
  // When neither fits, text keeps what it held.
  if (const std::string* string = value.GetString(nullptr)) {
    text = *string;
    return true;
  }
  if (const std::vector<uint8_t>* blob = value.GetBlob(nullptr)) {
    text.assign(blob->begin(), blob->end());
    return true;
  }
  return false;
}

}  // namespace

// Tells the protocol from the shape of the parsed message: a structure, a list of structures or an
// empty list is JSON-RPC, a list that starts with a WAMP type number is WAMP, and the rest is
// taken as a console command line. Each path fills in the one call made here and ends by
// dispatching it or writing its result.
bool RemotingTransport::HandleMessage(const std::string& message, uint8_t privilege,
                                      std::vector<std::string> grantedNames, uint32_t replyFormat,
                                      RemotingTransportRequest* request, uint32_t requestType, uint32_t connectionId) {
  BindingResult parsed;
  uint32_t detected = kFormatNone;
  const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
  const auto size = static_cast<uint32_t>(message.size());
  // The first test that accepts the message picks the parser, and there is no second try with
  // another format if that parser fails. A message that no test accepts leaves parsed empty, which
  // sends it on to the console command path.
  if (MessagePack::LooksLikeMessagePack(bytes, size)) {
    uint32_t consumed = 0;
    parsed = MessagePack::Parse(bytes, size, consumed);
    detected = kFormatMsgPack;
  } else if (LooksLikeJson(message)) {
    parsed = Json::Parse(message);
    detected = kFormatJson;
  } else if (LooksLikeYaml(message)) {
    parsed = Yaml::Parse(message);
    detected = kFormatYaml;
  }

  auto* call = NewCall();
  call->privilege = privilege;
  call->grantedNames = std::move(grantedNames);
  call->replyFormat = replyFormat;
  call->request = request;
  call->requestType = requestType;
  call->connectionId = connectionId;
  // A parse failure is answered in the format the caller passed in, since the detected one is
  // taken over only once the protocol is known.
  if (!parsed.Succeeded()) {
    call->result = std::move(parsed);
    return WriteCallResult(call);
  }

  // The size is tested before At(0) is read. An empty list counts as JSON-RPC so that
  // HandleJsonRpcMessage can answer it with its own error.
  const bool collection = parsed.IsCollection();
  if (parsed.IsStructure() || (collection && (parsed.Size() == 0 || parsed.At(0).IsStructure()))) {
    call->replyFormat = detected;
    call->jsonRpc = true;
    HandleJsonRpcMessage(*call, parsed, detected);
    return DispatchCall(call);
  }
  if (collection && IsWampType(parsed.At(0))) return HandleWampMessage(call, parsed, detected);

  // The bound values stay with the request when there is one. Otherwise they need a home only
  // until this function returns, after DispatchCall. The command is read from the raw message, not
  // from the parsed tree.
  std::vector<BindingProperty> scratch;
  std::vector<BindingProperty>& values = request != nullptr ? request->values : scratch;
  HandleConsoleCommand(call->result, call->function, call->arguments, values, message, connectionId);
  call->entry = server_->FindFunctionEntry(call->function);
  return DispatchCall(call);
}

// ---- JSON-RPC ----

void RemotingTransport::HandleJsonRpcMessage(RemotingFunctionCall& call, BindingProperty& value, uint32_t) {
  // HandleJsonRpc searches functionList_, so the cache is brought up to date before a single
  // request is handled below.
  RefreshFunctionCache();
  if (value.IsCollection()) {
    if (value.Size() == 0) {
      MakeJsonRpcError(call.result, -32600, "Invalid Request", "RPC batch can't be empty", BindingProperty());
      return;
    }
    const uint32_t limit = server_->MaxBatchEntries();
    // A limit of 0 means no limit. A batch that is too long is refused as a whole, with one error
    // object and a null id, before an entry is made for it.
    if (limit != 0 && value.Size() > limit) {
      MakeJsonRpcError(call.result, -32600, "Invalid Request",
                       StringPrintf("RPC batch can't hold more than %1 requests", limit), BindingProperty());
      return;
    }
    // Its entries are checked as the server's loop takes them, one per turn.
    call.batch.resize(value.Size());
    // Marks the entries as parts of a batch, so that a batch of one is still answered with a list.
    // By its size alone it would look like a single request.
    for (RemotingBatchEntry& entry : call.batch) entry.batch = 1;
    // The requests move into the call because value belongs to HandleMessage and ends with it,
    // while CheckNextBatchEntry reads them in later turns.
    call.batchRequests.MoveFrom(value);
    call.stepwise = true;
    return;
  }
  call.batch.resize(1);
  // The single entry takes over the call's spare vector, and the binding functions refill it with
  // assign.
  call.batch[0].values = std::move(call.spareValues);
  HandleJsonRpc(call.batch[0], value, call.connectionId);
}

// Checks one entry and returns true once none is left. A batch of three gives false, false, true:
// the turn that takes the last entry reports the end itself. Further calls change no entry and
// return true again.
bool RemotingTransport::CheckNextBatchEntry(RemotingFunctionCall& call) {
  if (call.batchChecked < call.batch.size()) {
    // Functions may come and go between two turns, so the cache is refreshed for each entry and
    // not once for the batch.
    RefreshFunctionCache();
    const uint32_t index = call.batchChecked++;
    RemotingBatchEntry& entry = call.batch[index];
    HandleJsonRpc(entry, call.batchRequests[index], call.connectionId);
    // An entry that already failed keeps its own error and isn't asked for authorization.
    if (entry.result.Succeeded() && entry.function != nullptr) AuthorizeEntry(call, entry);
  }
  if (call.batchChecked < call.batch.size()) return false;
  // The arguments have been moved out into the entries by now, so what is left of the request tree
  // can be freed.
  call.batchRequests = BindingProperty();
  return true;
}

// Turns one finished entry into its response and adds it to batchReply, returning true when the
// reply is complete. Entries are taken in batch order, so the responses keep the order of the
// requests.
bool RemotingTransport::AnswerNextBatchEntry(RemotingFunctionCall& call, uint64_t maxReplySize) {
  if (call.batchAnswered < call.batch.size()) {
    RemotingBatchEntry& entry = call.batch[call.batchAnswered++];
    BindingResult response;
    if (MakeJsonRpcEntryResponse(response, entry)) {
      JsonSizeEstimate size;
      WalkBindingProperty(response, size);
      // The 1 is the comma between responses. The sum is kept on the call, since each turn adds
      // one response only.
      call.batchReplySize += size.bytes + 1;
      // The response that goes over the bound isn't added. A single error object with a null id
      // replaces the ones gathered so far, and moving batchAnswered to the end keeps later turns
      // from adding to it. A maxReplySize of 0 means no bound.
      if (maxReplySize != 0 && call.batchReplySize > maxReplySize) {
        call.batchAnswered = static_cast<uint32_t>(call.batch.size());
        MakeJsonRpcError(call.batchReply, -32603, "Internal error",
                         StringPrintf("RPC batch reply is larger than %1 bytes", maxReplySize), BindingProperty());
        return true;
      }
      call.batchReply.Append().MoveFrom(response);
    }
    entry.result = BindingResult();  // its tree goes now, not with the whole call
  }
  return call.batchAnswered >= call.batch.size();
}

namespace {

// The members of a JSON-RPC request that its handling reads, found in one pass over its
// members (absent ones are the shared empty value).
struct JsonRpcMembers {
  // Keeps pointers into the request and copies nothing, so the request must outlive this object
  // and keep its members in place. Only params is writable, because binding moves the argument
  // values out of it.
  explicit JsonRpcMembers(BindingProperty& request) {
    for (auto member = request.MembersBegin(); member != request.MembersEnd(); ++member) {
      const std::string& name = member->Name();
      if (Is(name, "id")) {
        id = &member->Value();
      } else if (Is(name, "jsonrpc")) {
        version = &member->Value();
      } else if (Is(name, "method")) {
        method = &member->Value();
      } else if (Is(name, "params")) {
        params = &member->Value();
      }
    }
  }
  template <size_t kSize>
  static bool Is(const std::string& name, const char (&literal)[kSize]) {
    // kSize counts the literal's closing zero: "id" has a kSize of 3 and matches names of 2
    // characters. The length is compared first, so memcmp stays within the name.
    return name.size() == kSize - 1 && std::memcmp(name.data(), literal, kSize - 1) == 0;
  }

  const BindingProperty* version = &BindingProperty::SharedEmpty();
  const BindingProperty* method = &BindingProperty::SharedEmpty();
  const BindingProperty* id = &BindingProperty::SharedEmpty();
  // Null when the request has no params member. HandleJsonRpc then puts an empty value in its
  // place.
  BindingProperty* params = nullptr;
};

}  // namespace

// Checks version, method and id in that order, finds the function, then binds the arguments into
// the entry. The function isn't run here. On a failure entry.result holds the complete error
// response, and the entry must not be run.
void RemotingTransport::HandleJsonRpc(RemotingBatchEntry& entry, BindingProperty& request, uint32_t connectionId) {
  BindingResult& result = entry.result;
  const JsonRpcMembers members(request);
  std::string version;
  // An absent member is the shared empty value, which has no text, so a missing version or method
  // is refused here like one of the wrong kind.
  if (!TextOf(*members.version, version)) {
    MakeJsonRpcInvalidRequest(result, "Invalid 'jsonrpc' property");
    return;
  }
  if (version != kJsonRpcVersion) {
    MakeJsonRpcInvalidRequest(result, "Invalid JSON-RPC version");
    return;
  }
  std::string method;
  if (!TextOf(*members.method, method)) {
    MakeJsonRpcInvalidRequest(result, "Invalid 'method' property");
    return;
  }
  // The id is copied because the response is written after the request tree is gone. An absent one
  // stays empty, which marks a notification: MakeJsonRpcEntryResponse gives no response when such
  // an entry succeeds.
  entry.id.CopyFrom(*members.id);
  switch (entry.id.Kind()) {
    case BindingProperty::kEmpty:
    case BindingProperty::kString:
    case BindingProperty::kBlob:
    case BindingProperty::kSigned:
    case BindingProperty::kUnsigned:
    case BindingProperty::kFloat:
      break;
    default:
      // Cleared so that a list, structure or boolean sent as the id isn't kept on the entry.
      entry.id.Reset();
      MakeJsonRpcInvalidRequest(result, "Invalid 'id' property");
      return;
  }

  PathParameters parameters;
  entry.function = nullptr;
  // A method with a slash is first tried as a route, such as "GET /users/5", whose path may supply
  // arguments. The name search below runs in either case, and an exact name replaces what the
  // route found.
  if (method.find('/') != std::string::npos) {
    ResolveJsonRpcRoute(method, functionList_, entry.function, entry.entry, parameters);
  }
  for (BindingFunctionEntry* function : functionList_) {
    if (function->name == method) {
      entry.function = function;
      entry.entry = server_->FindFunctionEntry(function);
      break;
    }
  }
  if (entry.function == nullptr) {
    MakeJsonRpcError(result, -32601, "Method not found", StringPrintf("Unknown function: %1", method), entry.id);
    return;
  }

  BindingProperty empty;
  BindingProperty& params = members.params != nullptr ? *members.params : empty;
  if (params.IsStructure()) {
    BindNamedArguments(result, entry.arguments, entry.values, entry.function, params, entry.id, parameters,
                       connectionId);
  } else if (params.IsCollection() || params.IsEmpty()) {
    // Absent and empty params both become a null list, which binds no values. Required arguments
    // are still checked, so a function that has one outside the path answers -32602.
    BindPositionalArguments(result, entry.arguments, entry.values, entry.function, entry.entry,
                            params.IsEmpty() ? nullptr : &params, 0, entry.id, std::string(), false, parameters,
                            connectionId);
  } else {
    MakeJsonRpcError(result, -32600, "Invalid Request", "Invalid 'params' property", BindingProperty());
  }
}

// Builds the whole error response, not only its error member. MakeJsonRpcEntryResponse can
// therefore pass it on as it stands. An empty data text leaves the data member out, and an empty
// id is written as the null id of a request that couldn't be identified.
void RemotingTransport::MakeJsonRpcError(BindingResult& result, int32_t code, const char* message,
                                         const std::string& data, const BindingProperty& id) {
  BindingProperty error;
  error["code"] = int64_t{code};
  error["message"] = message;
  if (!data.empty()) error["data"] = data;
  result.SetError(error);
  result["jsonrpc"] = kJsonRpcVersion;
  result["id"].CopyFrom(id);
}

void RemotingTransport::MakeJsonRpcInvalidRequest(BindingResult& result, const std::string& data) {
  MakeJsonRpcError(result, -32600, "Invalid Request", data, BindingProperty());
}

// Returns false when nothing is to be sent, which is the case only for an entry that succeeded
// without an id. It moves the result out of the entry, so it can be called once per entry.
bool RemotingTransport::MakeJsonRpcEntryResponse(BindingResult& response, RemotingBatchEntry& entry) {
  response.Reset();
  if (entry.result.Succeeded()) {
    if (entry.id.IsEmpty()) return false;
    // In name order, so that each member goes at the end.
    response["id"].CopyFrom(entry.id);
    response["jsonrpc"] = kJsonRpcVersion;
    response["result"].MoveFrom(entry.result);
  } else if (const std::string* text = entry.result.Find("error").GetString(nullptr)) {
    MakeJsonRpcError(response, -32603, "Internal error", *text, entry.id);
  } else {
    response = std::move(entry.result);
  }
  return true;
}

void RemotingTransport::MakeJsonRpcResponse(BindingResult& out, std::vector<RemotingBatchEntry>& entries) {
  out.Reset();
  // A list is written for more than one entry or for an entry marked as part of a batch. Otherwise
  // the lone response goes out bare.
  const bool batch = entries.size() > 1 || (!entries.empty() && entries[0].batch != 0);
  for (RemotingBatchEntry& entry : entries) {
    BindingResult response;
    // Notifications leave no gap in the list. If all entries were notifications, out stays empty.
    if (!MakeJsonRpcEntryResponse(response, entry)) continue;
    if (!batch) {
      out = std::move(response);
      return;
    }
    out.Append().MoveFrom(response);
  }
}

// Sets function, entry and parameters only on a match, so on false the caller's values stand. The
// table is built anew for each call from the functions given, in their order, and that order
// decides between routes that match equally well.
bool RemotingTransport::ResolveJsonRpcRoute(const std::string& methodText,
                                            const std::vector<BindingFunctionEntry*>& functions,
                                            BindingFunctionEntry*& function, RemotingFunctionEntry*& entry,
                                            PathParameters& parameters) {
  const RemotingServer::FunctionEntryPointers entries = server_->CopyFunctionEntries();
  RemotingRouteTable table;
  for (BindingFunctionEntry* candidate : functions) {
    auto found = entries.find(candidate);
    RemotingFunctionEntry* candidateEntry = found == entries.end() ? nullptr : found->second;
    // A function without a URL template is routed by its name, so a slash in the name still works
    // as a path.
    const bool routed = candidateEntry != nullptr && !candidateEntry->urlTemplate.empty();
    table.AddRoute(routed ? candidateEntry->urlTemplate : candidate->name, candidate, candidateEntry);
  }
  const RemotingRouteQuestion question = ParseRouteQuestion(methodText);
  RemotingRouteMatch match;
  match.method = question.method;
  match.methodName = question.methodName;
  match.path = question.path;
  // MatchRoute leaves the function null for an alias route, and an alias is nothing that can be
  // called.
  if (!table.MatchRoute(match, question.ignoreMethod) || match.function == nullptr) return false;
  function = const_cast<BindingFunctionEntry*>(match.function);
  entry = match.entry;
  parameters = std::move(match.parameters);
  return true;
}

// ---- WAMP ----

bool RemotingTransport::HandleWampMessage(RemotingFunctionCall* call, BindingProperty& message,
                                          uint32_t detectedFormat) {
  call->replyFormat = detectedFormat;
  const BindingRegistry::EventMap events = server_->CopyEvents();
  RefreshWampRoutes();
  RefreshFunctionCache();
  const BindingProperty& first = message.At(0);
  // IsWampType has already held the number to the range of message types, so the cast from
  // unsigned can't overflow.
  const int64_t type = first.Kind() == BindingProperty::kSigned ? first.GetSigned(-1)
                                                                : static_cast<int64_t>(first.GetUnsigned(0));
  switch (type) {
    case kWampPrefix: {
      // A prefix message with a missing or non-text part is ignored. Declaring a prefix again
      // replaces its URI.
      const std::string* prefix = message.At(1).GetString(nullptr);
      const std::string* uri = message.At(2).GetString(nullptr);
      if (prefix != nullptr && uri != nullptr) wampPrefixes_[*prefix] = *uri;
      break;
    }
    case kWampCall:
      HandleWampCall(*call, message);
      return DispatchCall(call);
    case kWampSubscribe:
    case kWampUnsubscribe: {
      const BindingEventEntry* topic = FindWampTopic(message, events);
      // An unknown topic ends here without an error, before authorization is asked. Unsubscribing
      // passes the same check as subscribing.
      if (topic == nullptr || !AuthorizeSubscription(*call)) break;
      if (type == kWampSubscribe) {
        // The 1 sets the format override, so the subscription carries the format its own message
        // came in.
        Subscribe(topic, {1, call->replyFormat});
      } else {
        Unsubscribe(topic);
      }
      break;
    }
    default:
      break;
  }
  return WriteCallResult(call);
}

bool RemotingTransport::AuthorizeSubscription(RemotingFunctionCall& call) {
  // A subscription asks what the Subscribe function would be asked, so it passes the
  // same checks a call of it would.
  auto found = functionMap_.find("Subscribe");
  // If there is no Subscribe function, the requirements are asked for with a null entry. The
  // lookup needs a current functionMap_, which HandleWampMessage sees to.
  const RemotingFunctionEntry* entry = found == functionMap_.end() ? nullptr : server_->FindFunctionEntry(found->second);
  uint8_t minimum = 0;
  const std::vector<std::vector<std::string>>* alternatives = nullptr;
  // alternatives is null until GetRequirements succeeds. The order of the two tests keeps it from
  // being read before that.
  if (!server_->GetRequirements(entry, minimum, alternatives) || !IsAuthorized(call.grantedNames, *alternatives)) {
    call.result.SetError("You aren't authorized to call this function");
    return false;
  }
  if (call.privilege < minimum) {
    call.result.SetError("You don't have sufficient privilege to call this function");
    return false;
  }
  return true;
}

// Reads [2, callId, procedure, arguments...]. In [2, "7", "calc:add", 1, 2] the call ID is "7" and
// the arguments start at index 3. The ID is stored on the call before anything else can fail, so
// later errors can name the call they answer.
void RemotingTransport::HandleWampCall(RemotingFunctionCall& call, BindingProperty& message) {
  const std::string* callId = message.At(1).GetString(nullptr);
  if (callId == nullptr) {
    MakeWampCallError(call.result, "InvalidRequest", "Invalid WAMP call ID.", std::string());
    return;
  }
  call.callId = *callId;
  const std::string* procedure = message.At(2).GetString(nullptr);
  if (procedure == nullptr) {
    MakeWampCallError(call.result, "InvalidRequest", "Invalid WAMP call procedure URI.", call.callId);
    return;
  }
  PathParameters parameters;
  call.function = nullptr;
  // Routes are tried only for a procedure with a slash. Unlike in JSON-RPC, a route that matches
  // is final, and the name lookup is left for when none does.
  if (procedure->find('/') != std::string::npos) ResolveWampRoute(*procedure, call, parameters);
  if (call.function == nullptr) {
    auto found = functionMap_.find(ResolveWampUri(*procedure));
    if (found != functionMap_.end()) {
      call.function = found->second;
      call.entry = server_->FindFunctionEntry(call.function);
      if (call.request != nullptr) {
        // The request takes on the method and target of the function it calls. ResolveWampRoute
        // does the same for a route, so both ways leave the request alike.
        call.request->method = call.entry != nullptr ? call.entry->httpMethod : 0;
        call.request->methodName = call.entry != nullptr ? call.entry->methodName : std::string();
        call.request->target = call.entry != nullptr ? call.entry->urlTemplate : call.function->name;
      }
    }
  }
  if (call.function == nullptr) {
    MakeWampCallError(call.result, "MethodNotFound", StringPrintf("Unknown function: %1", *procedure), call.callId);
    return;
  }
  std::vector<BindingProperty> scratch;
  std::vector<BindingProperty>& values = call.request != nullptr ? call.request->values : scratch;
  // The 3 skips type, call ID and procedure. The JSON-RPC id stays empty because errors here are
  // built from the call ID.
  BindPositionalArguments(call.result, call.arguments, values, call.function, call.entry, &message, 3,
                          BindingProperty(), call.callId, true, parameters, call.connectionId);
}

const BindingEventEntry* RemotingTransport::FindWampTopic(const BindingProperty& message,
                                                          const BindingRegistry::EventMap& events) {
  const std::string* uri = message.At(1).GetString(nullptr);
  if (uri == nullptr) return nullptr;
  auto found = events.find(ResolveWampUri(*uri));
  return found == events.end() ? nullptr : found->second;
}

// Drops a declared prefix. Once "calc" is declared, "calc:add" gives "add"; until then it stays
// "calc:add". The stored URI isn't added to the result, and the last colon is the one that cuts.
std::string RemotingTransport::ResolveWampUri(const std::string& uri) const {
  const size_t colon = uri.rfind(':');
  if (colon == std::string::npos) return uri;
  return wampPrefixes_.count(uri.substr(0, colon)) != 0 ? uri.substr(colon + 1) : uri;
}

void RemotingTransport::RefreshWampRoutes() {
  // The version is read before the entries are copied. If they change in between, the older number
  // is stored and the next message rebuilds the table; read afterwards, the change could be
  // missed.
  const uint32_t version = server_->FunctionEntryVersion();
  if (wampRoutesBuilt_ && version == wampRouteVersion_) return;
  const RemotingServer::FunctionEntryPointers entries = server_->CopyFunctionEntries();
  std::vector<std::pair<const BindingFunctionEntry*, RemotingFunctionEntry*>> ordered(entries.begin(), entries.end());
  // The entries come keyed by pointer, in no useful order. Sorting by name makes the choice
  // between equally good routes the same on each rebuild.
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.first->name < b.first->name; });
  wampRoutes_.Clear();
  for (const auto& [function, entry] : ordered) {
    wampRoutes_.AddRoute(entry->urlTemplate.empty() ? function->name : entry->urlTemplate, function, entry);
  }
  wampRouteVersion_ = version;
  wampRoutesBuilt_ = true;
}

bool RemotingTransport::ResolveWampRoute(const std::string& procedure, RemotingFunctionCall& call,
                                         PathParameters& parameters) {
  const RemotingRouteQuestion question = ParseRouteQuestion(procedure);
  RemotingRouteMatch match;
  match.method = question.method;
  match.methodName = question.methodName;
  match.path = question.path;
  if (!wampRoutes_.MatchRoute(match, question.ignoreMethod) || match.function == nullptr) return false;
  call.function = const_cast<BindingFunctionEntry*>(match.function);
  call.entry = match.entry;
  if (call.request != nullptr) {
    call.request->method = match.entry != nullptr ? match.entry->httpMethod : 0;
    call.request->methodName = match.entry != nullptr ? match.entry->methodName : std::string();
    // The target is the template, such as "/users/{id}", and not the path that was called.
    call.request->target = match.entry != nullptr ? match.entry->urlTemplate : match.function->name;
  }
  parameters = std::move(match.parameters);
  return true;
}

// Leaves the result failed with a complete message as its value, for instance [4, "7",
// "MethodNotFound", "Unknown function: foo", 0].
void RemotingTransport::MakeWampCallError(BindingResult& result, const char* errorUri, const std::string& description,
                                          const std::string& callId) {
  result.SetError(std::string());
  // The failure's value is the message itself, in place of the usual {"error": text}.
  BindingProperty& value = result;
  // Goes through the base type to replace only the value; the failure that SetError recorded
  // stays.
  value.Reset();
  value[0] = int64_t{kWampCallError};
  value[1] = callId;
  value[2] = errorUri;
  value[3] = description;
  value[4] = int64_t{0};
}

// ---- Argument binding ----

void RemotingTransport::DecodeArguments(BindingResult& result, void*& arguments, std::vector<BindingProperty>& values,
                                        BindingFunctionEntry* function, uint32_t connectionId) {
  // arguments is left as it was when the result has failed or the function has no handler. The
  // handler gets a bare pointer, so values must hold one element per declared argument, in
  // declared order.
  if (!result.Succeeded() || function->handler == nullptr) return;
  arguments = function->handler->DecodeArguments(result, values.data(), connectionId);
}

// Path values go in first and named params over them, so a name given in both takes its value from
// params. The values are moved out of params, which is used up afterwards.
void RemotingTransport::BindNamedArguments(BindingResult& result, void*& arguments,
                                           std::vector<BindingProperty>& values, BindingFunctionEntry* function,
                                           BindingProperty& params, const BindingProperty& id,
                                           const PathParameters& parameters, uint32_t connectionId) {
  const std::vector<BindingArgument>& records = function->arguments;
  values.assign(records.size(), BindingProperty());
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < records.size(); ++i) index.emplace(records[i].name, i);
  for (const auto& [name, text] : parameters) {
    auto found = index.find(name);
    // Path parameters that the function doesn't declare are skipped, while an unknown name in
    // params below is an error.
    if (found != index.end()) values[found->second] = text;
  }
  for (auto member = params.MembersBegin(); member != params.MembersEnd(); ++member) {
    auto found = index.find(member->Name());
    if (found == index.end()) {
      MakeJsonRpcError(result, -32602, "Invalid params",
                       StringPrintf("Unknown argument '%1' for '%2'.", member->Name(), function->name), id);
      return;
    }
    // A null member counts as not given: it leaves a path value in place, and without one a
    // required argument is reported as missing.
    if (!member->Value().IsEmpty()) values[found->second].MoveFrom(member->Value());
  }
  // Runs in name order, so with several arguments missing the first by name is reported, not the
  // first declared.
  for (const auto& [name, i] : index) {
    if (values[i].IsEmpty() && records[i].optional == 0) {
      MakeJsonRpcError(result, -32602, "Invalid params",
                       StringPrintf("Argument '%1' for '%2' is required.", name, function->name), id);
      return;
    }
  }
  DecodeArguments(result, arguments, values, function, connectionId);
}

// Serves both protocols: list holds the values from index firstValue on, and wamp chooses the form
// of an error. Arguments located in the path must be declared before the others, because the
// listed values are placed right after them.
void RemotingTransport::BindPositionalArguments(BindingResult& result, void*& arguments,
                                                std::vector<BindingProperty>& values, BindingFunctionEntry* function,
                                                RemotingFunctionEntry* entry, BindingProperty* list,
                                                uint32_t firstValue, const BindingProperty& id,
                                                const std::string& callId, bool wamp,
                                                const PathParameters& parameters, uint32_t connectionId) {
  auto fail = [&](const std::string& text) {
    if (wamp) {
      MakeWampCallError(result, "InvalidParams", text, callId);
    } else {
      MakeJsonRpcError(result, -32602, "Invalid params", text, id);
    }
  };
  const std::vector<BindingArgument>& records = function->arguments;
  values.assign(records.size(), BindingProperty());
  size_t pathArguments = 0;
  if (entry != nullptr) {
    for (size_t i = 0; i < records.size() && i < entry->argumentLocations.size(); ++i) {
      if (entry->argumentLocations[i] != kArgumentInPath) continue;
      // Counted even when the path gave no value for it. Its place then stays empty and is judged
      // by the check for required arguments below.
      ++pathArguments;
      auto found = parameters.find(records[i].name);
      if (found != parameters.end()) values[i] = found->second;
    }
  }
  const size_t total = list == nullptr ? 0 : list->Size();
  // Guards the unsigned subtraction when the list is shorter than its fixed part.
  const size_t count = total > firstValue ? total - firstValue : 0;
  // For a function with arguments id (in the path), name and age, [2, "7", "PUT /users/5", "Ann",
  // 30] has 5 - 3 = 2 values, and 3 - 1 = 2 are allowed. "Ann" goes to values[1] and 30 to
  // values[2]. This test also keeps the loop below inside values.
  if (count > records.size() - std::min(pathArguments, records.size())) {
    fail(StringPrintf("Too many parameters specified for '%1'.", function->name));
    return;
  }
  for (size_t j = 0; j < count; ++j) values[pathArguments + j].MoveFrom((*list)[firstValue + j]);
  for (size_t i = 0; i < records.size(); ++i) {
    if (values[i].IsEmpty() && records[i].optional == 0) {
      fail(StringPrintf("Argument '%1' for '%2' is required.", records[i].name, function->name));
      return;
    }
  }
  DecodeArguments(result, arguments, values, function, connectionId);
}

}  // namespace Vell
