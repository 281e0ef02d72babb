// The routing side of the HTTP transport: the address checks, framing headers, routes
// and calls by name, Accept, Basic authentication, the hooks, redirects, OPTIONS answers
// and the calls made of requests.
#include <algorithm>

#include <openssl/crypto.h>

#include "base/OpenSslUtilities.h"
#include "base/StringUtils.h"
#include "base/UrlEncode.h"
#include "binding/BindingRegistryEntries.h"
#include "binding/Json.h"
#include "binding/MessagePack.h"
#include "binding/Yaml.h"
#include "remoting/HttpMethod.h"
#include "remoting/RemotingServer.h"
#include "remoting/transports/HttpArguments.h"
#include "remoting/transports/HttpTransport.h"

namespace Vell {
namespace {

constexpr char kBadRequest[] = "BAD_REQUEST";
constexpr char kNotFound[] = "RESOURCE_NOT_FOUND";

// Request headers the server itself reads, which a preflight may ask to send.
constexpr std::string_view kReadHeaders[] = {"accept", "accept-encoding", "authorization", "content-type"};

std::string JoinMethods(const std::vector<std::string>& methods) { return Text::Join(methods, ", ", 0, methods.size()); }

}  // namespace

// Has to see the target as it arrived, so it must run before ResolveTarget, which cuts off the
// scheme and authority that TargetAllowed judges. On false the error reply is already written, and
// the caller must not answer again.
bool HttpTransport::CheckAddress(HttpRequest& request) {
  const std::string* host = Http::FindHeader(request.headers, "host");
  if (host == nullptr && !request.http10) {
    WriteErrorResponse(request, 400, "BAD_REQUEST_HEADERS", "Missing Host header");
    return false;
  }
  if ((host != nullptr && !originPolicy_.HostAllowed(*host)) || !originPolicy_.TargetAllowed(request.target)) {
    WriteErrorResponse(request, 403, "HOST_NOT_ALLOWED", "Host not served here");
    return false;
  }
  const std::string* origin = Http::FindHeader(request.headers, "origin");
  // A missing Origin header is no reason to refuse: clients other than browsers usually send none.
  if (origin != nullptr && !originPolicy_.OriginAllowed(*origin)) {
    WriteErrorResponse(request, 403, "ORIGIN_NOT_ALLOWED", "Origin not allowed");
    return false;
  }
  return true;
}

// Settles request.chunked and request.closeConnection from the headers. As in CheckAddress, false
// means the refusal is already written.
bool HttpTransport::CheckFraming(HttpRequest& request) {
  const std::string* expect = Http::FindHeader(request.headers, "expect");
  if (expect != nullptr && !Text::EqualsIgnoringCase(*expect, "100-continue")) {
    WriteErrorResponse(request, 417, "BAD_REQUEST_HEADERS", "Unsupported Expect header value");
    return false;
  }
  // Framed twice, a request is read one way here and maybe the other way by whatever
  // passed it on (RFC 9112 6.3): it is refused, and the connection ends.
  if (Http::FindHeader(request.headers, "transfer-encoding") != nullptr &&
      Http::FindHeader(request.headers, "content-length") != nullptr) {
    WriteErrorResponse(request, 400, "BAD_REQUEST_HEADERS", "Content-Length and Transfer-Encoding together");
    return false;
  }
  if (const std::string* coding = Http::FindHeader(request.headers, "transfer-encoding")) {
    // The value has to be a single coding: "gzip, chunked" equals neither accepted name and gets
    // 501. An empty value or "identity" passes and leaves chunked false.
    request.chunked = Text::EqualsIgnoringCase(*coding, "chunked");
    if (!coding->empty() && !request.chunked && !Text::EqualsIgnoringCase(*coding, "identity")) {
      WriteErrorResponse(request, 501, "BAD_REQUEST_HEADERS", "Unsupported transfer encoding");
      return false;
    }
  }
  const std::string* connection = Http::FindHeader(request.headers, "connection");
  request.closeConnection = connection != nullptr && *connection == "close";
  // An HTTP/1.0 client keeps the connection only when it asks to.
  if (request.http10 && (connection == nullptr || !Text::EqualsIgnoringCase(*connection, "keep-alive"))) {
    request.closeConnection = true;
  }
  return true;
}

bool HttpTransport::ResolveTarget(HttpRequest& request) {
  std::string& target = request.target;
  if (target.empty() || target[0] != '/') {
    const size_t slashes = target.find("//");
    if (slashes != std::string::npos) {
      const size_t path = target.find('/', slashes + 2);
      if (path != std::string::npos) target.erase(0, path);
    }
  }
  const size_t question = target.find('?');
  if (question != std::string::npos) {
    request.queryText = target.substr(question + 1);
    target.erase(question);
  }
  // Comes after the query is cut off, else the slash in "/users/?a=1" would not be the last
  // character. A lone "/" is kept, because an empty target would no longer start with the base
  // path.
  if (target.size() > 1 && target.back() == '/') target.pop_back();

  // These values answer a target outside the base path. RouteRequest and ResolveByName replace
  // them with their own reason whenever they return false.
  int32_t status = 404;
  const char* errorCode = "SERVER_ENDPOINT_NOT_FOUND";
  const char* message = "Request URI is not within base URI";
  Http::HeaderMap headers;
  bool found = Text::StartsWith(target, settings_.basePath);
  if (found) found = RouteRequest(request, status, errorCode, message, headers);
  if (found && request.function == nullptr && request.aliasTarget.empty()) {
    found = ResolveByName(request, status, errorCode, message);
  }
  // Without a function nothing is parsed: for an alias or the bare base path, request.query stays
  // unfilled and queryText keeps the raw text.
  if (found && request.function != nullptr) {
    Http::ParseQueryString(request.query, request.queryText);
    Http::CollectHeaderArguments(request.headerArgs, request.headers, *request.function, request.functionEntry);
  }
  if (found) return true;
  // An installed endpoint handler answers what no function serves, in place of the error.
  if (settings_.endpointHandler) {
    // Set only under this test, so HandleRequest calls the handler without testing for it again.
    // The 405 of RouteRequest ends here too, and its allow header is then not sent.
    request.toEndpointHandler = true;
    Http::ParseQueryString(request.query, request.queryText);
    return true;
  }
  WriteErrorResponse(request, status, errorCode, message, headers);
  return false;
}

// True does not promise a match: a path that no route knows also returns true, with function and
// aliasTarget unset, which sends ResolveTarget on to ResolveByName. False is kept for a path that
// exists, but under other methods.
bool HttpTransport::RouteRequest(HttpRequest& request, int32_t& status, const char*& errorCode,
                                 const char*& message, Http::HeaderMap& headers) {
  RemotingServer* server = GetServer();
  // Read before the entries are copied: if they change in between, routeVersion_ keeps the older
  // number and the next request builds the table again. Read afterwards, the new number could be
  // stored with old entries.
  const uint32_t version = server->FunctionEntryVersion();
  if (!routesBuilt_ || version != routeVersion_) {
    routes_.Clear();
    for (const auto& [path, aliasTarget] : settings_.extraRoutes) routes_.AddRoute(path, aliasTarget);
    const RemotingServer::FunctionEntryPointers entries = server->CopyFunctionEntries();
    for (BindingFunctionEntry* function : GetFunctionList()) {
      auto found = entries.find(function);
      RemotingFunctionEntry* entry = found == entries.end() ? nullptr : found->second;
      std::string path = settings_.basePath;
      if (entry != nullptr && !entry->urlTemplate.empty()) {
        // The template's leading slash is dropped because the base path brings one: "/" and
        // "/users/{id}" give "/users/{id}", not "//users/{id}". A function without a template is
        // routed under its plain name.
        path += entry->urlTemplate.front() == '/' ? entry->urlTemplate.substr(1) : entry->urlTemplate;
      } else {
        path += function->name;
      }
      routes_.AddRoute(path, function, entry);
    }
    routeVersion_ = version;
    routesBuilt_ = true;
  }

  RemotingRouteMatch match;
  match.method = request.method;
  match.methodName = request.methodName;
  match.path = request.target;
  // The first look asks for path and method together. Aliases sit in the same table, so a match
  // can bring an aliasTarget in place of a function.
  if (routes_.MatchRoute(match, false)) {
    request.function = const_cast<BindingFunctionEntry*>(match.function);
    request.functionEntry = match.entry;
    request.pathParams = std::move(match.parameters);
    request.aliasTarget = std::move(match.aliasTarget);
    return true;
  }
  RemotingRouteMatch any;
  any.method = request.method;
  any.methodName = request.methodName;
  any.path = request.target;
  // The second look disregards the method. It tells an unknown path, which is left to
  // ResolveByName, from a known path asked for with the wrong method.
  if (!routes_.MatchRoute(any, true)) return true;
  request.allowedMethods = routes_.GetAllowedMethods(request.target);
  // OPTIONS on a known path is not an error. The function found under another method is kept so
  // that AnswerOptions can read its header arguments; no path parameters are stored, as that
  // answer does not use them.
  if (request.method == kHttpOptions) {
    request.function = const_cast<BindingFunctionEntry*>(any.function);
    request.functionEntry = any.entry;
    return true;
  }
  status = 405;
  errorCode = "WRONG_METHOD";
  message = "Wrong HTTP method for this URI";
  headers["allow"] = JoinMethods(request.allowedMethods);
  return false;
}

// Relies on ResolveTarget having checked that the target starts with basePath; substr would throw
// on a shorter one. With the base "/", the target "/add" gives the name "add", while "/math/add"
// is refused for its second slash.
bool HttpTransport::ResolveByName(HttpRequest& request, int32_t& status, const char*& errorCode,
                                  const char*& message) {
  const std::string name = request.target.substr(settings_.basePath.size());
  status = 404;
  errorCode = kNotFound;
  if (name.find('/') != std::string::npos) {
    message = "Invalid URI format";
    return false;
  }
  // The bare base path names no function, yet it is accepted: Dispatch takes a body sent there as
  // a protocol message.
  if (name.empty()) return true;
  request.function = FindFunction(name);
  if (request.function == nullptr) {
    message = "Invalid function";
    return false;
  }
  request.functionEntry = GetServer()->FindFunctionEntry(request.function);
  return true;
}

// ---- Handling a complete request ----

void HttpTransport::HandleRequest(std::unique_ptr<HttpRequest> request) {
  // The local variable keeps kFormatNone until the hook and the endpoint handler have had their
  // turn, since they supply their own body; 406 is only for requests that would go on to Dispatch.
  // The request itself falls back to JSON, so that an error reply written earlier still has a
  // format.
  const uint32_t format = NegotiateFormat(*request);
  request->replyFormat = format == kFormatNone ? kFormatJson : format;
  if (!AuthenticateBasic(*request)) {
    // A connection that failed to authenticate is not kept: it would hold one of the
    // server's few connections for as long as its peer likes.
    CloseInput();
    return;
  }
  if (settings_.requestHook) {
    HttpResponse response;
    settings_.requestHook(response, *request);
    // The hook answers by setting a status. With 0 the handling goes on, including whatever the
    // hook changed in the request.
    if (response.status != 0) {
      WriteResponse(*request, response.status, response.body.data(), response.body.size(), response.headers,
                    response.errorCode, response.message);
      AnswerDone(*request);
      return;
    }
  }
  if (request->toEndpointHandler) {
    HttpResponse response;
    if (settings_.endpointHandler(response, *request)) {
      WriteResponse(*request, response.status, response.body.data(), response.body.size(), response.headers,
                    response.errorCode, response.message);
    } else {
      WriteErrorResponse(*request, 404, kNotFound, "Endpoint not registered.");
    }
    AnswerDone(*request);
    return;
  }
  if (format == kFormatNone) {
    WriteErrorResponse(*request, 406, "BAD_RESPONSE_FORMAT", "Unsupported response format");
    AnswerDone(*request);
    return;
  }
  Dispatch(std::move(request));
}

// Belongs after the reply is written: it stops further input when either the reply or the request
// calls for the connection to end.
void HttpTransport::AnswerDone(const HttpRequest& request) {
  if (body_.closeAfterReply || request.closeConnection) CloseInput();
}

uint32_t HttpTransport::NegotiateFormat(const HttpRequest& request) const {
  const std::string* accept = Http::FindHeader(request.headers, "accept");
  if (accept == nullptr) return kFormatJson;
  std::vector<Http::WeightedEntry> entries;
  Http::ParseWeightedList(entries, *accept);
  // Indexed by the format constants, so a new format whose constant is 4 or more needs a larger
  // array.
  float quality[4] = {0, 0, 0, 0};
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    const uint32_t format = Http::MediaTypeToFormat(entry->value);
    if (format != kFormatNone) {
      quality[format] = entry->quality;
    } else if (entry->value == "*/*") {
      quality[kFormatJson] = quality[kFormatYaml] = quality[kFormatMsgPack] = entry->quality;
    } else if (entry->value == "application/*" || entry->value == "application/octet-stream") {
      // Both get the same quality, so a lone "application/octet-stream" ends as JSON through the
      // tie rule.
      quality[kFormatJson] = quality[kFormatMsgPack] = entry->quality;
    } else if (entry->value == "text/*") {
      quality[kFormatYaml] = entry->quality;
    }
  }
  if (quality[kFormatMsgPack] > quality[kFormatYaml] && quality[kFormatMsgPack] > quality[kFormatJson]) {
    return kFormatMsgPack;
  }
  if (quality[kFormatYaml] > quality[kFormatJson]) return kFormatYaml;
  // When no entry fits a known format, or those that fit have quality 0, the result is
  // kFormatNone, which HandleRequest turns into 406.
  return quality[kFormatJson] > 0 ? kFormatJson : kFormatNone;
}

bool HttpTransport::AuthenticateBasic(HttpRequest& request) {
  // Browsers send a CORS preflight without credentials, so asking for them would block the call
  // that follows it. Dispatch tests the same condition and calls no function for such a request;
  // the two conditions have to change together.
  if (request.method == kHttpOptions &&
      (request.functionEntry == nullptr || request.functionEntry->httpMethod != kHttpOptions)) {
    return true;
  }
  const std::string* authorization = Http::FindHeader(request.headers, "authorization");
  if (authorization == nullptr) {
    if (IsAuthenticated() || Authenticate(std::string(), "", nullptr)) return true;
  } else {
    // Credentials this connection has proven already are not hashed again: the password
    // hash is made slow on purpose, and a client sends them with every request. Only
    // their digest is kept.
    const std::vector<uint8_t> digest = Sha256(authorization->data(), authorization->size());
    // CRYPTO_memcmp reads the same number of bytes from both sides, hence the size test before it.
    // That test also fails while provenCredentials_ is empty, so nothing matches until some
    // credentials have been proven.
    if (IsAuthenticated() && provenCredentials_.size() == digest.size() &&
        CRYPTO_memcmp(provenCredentials_.data(), digest.data(), digest.size()) == 0) {
      return true;
    }
    // Forgotten before the new attempt, because Authenticate may change who the connection stands
    // for; the earlier credentials must then be hashed again and not pass on their old digest.
    provenCredentials_.clear();
    std::string user;
    std::string password;
    std::string hash;
    if (Http::ParseBasicCredentials(*authorization, user, password)) hash = GetServer()->HashUserPassword(user, password);
    if (Authenticate(user, hash.c_str(), nullptr)) {
      // Success as the empty or the anonymous user proves no password, so that digest is not
      // remembered.
      if (!user.empty() && user != kAnonymousUser) provenCredentials_ = digest;
      return true;
    }
    // Credentials that fail get the same last attempt as a request without any: the empty user
    // with an empty hash. Only when this fails too is 401 written.
    if (Authenticate(std::string(), "", nullptr)) return true;
  }
  WriteErrorResponse(request, 401, "CREDENTIALS_INVALID", "Invalid username or password",
                     {{"www-authenticate", "Basic realm=\"VellRemoting\""}, {"connection", "close"}});
  return false;
}

// The order of the cases matters. An alias has no function and must be redirected first; OPTIONS
// must be answered before a body or a function is considered; and the 404 for a null function
// stands before the code that dereferences it.
void HttpTransport::Dispatch(std::unique_ptr<HttpRequest> request) {
  if (!request->aliasTarget.empty()) {
    std::string location = request->aliasTarget;
    // Each "{name}" in the alias target takes the path parameter of that name: "/v2/users/{id}"
    // with id 7 becomes "/v2/users/7". A placeholder without a parameter stays as it is.
    for (const auto& [name, value] : request->pathParams) {
      // Encoded whole, so that no value can turn the location into another site's.
      location = Text::ReplaceAll(location, "{" + name + "}", UrlEncode(value, true));
    }
    SendEmptyReply(*request, 302, {{"location", location}});
    AnswerDone(*request);
    return;
  }
  if (request->method == kHttpOptions &&
      (request->functionEntry == nullptr || request->functionEntry->httpMethod != kHttpOptions)) {
    AnswerOptions(*request);
    AnswerDone(*request);
    return;
  }
  // When request->body is set, the request counts here as having no body: content is not read, and
  // the arguments come from headers, path and query alone.
  const bool hasBody = request->body == nullptr && (Http::FindHeader(request->headers, "content-length") != nullptr ||
                                                    Http::FindHeader(request->headers, "transfer-encoding") != nullptr);
  if (hasBody && request->function == nullptr) {
    // The body is a protocol message (JSON-RPC, WAMP, a console line).
    const std::string message = std::move(request->content);
    // Copied out beforehand, like the content, because C++ does not fix the order in which call
    // arguments are evaluated: request->replyFormat beside request.release() could read through a
    // null pointer.
    const uint32_t replyFormat = request->replyFormat;
    if (!HandleMessage(message, GetPrivilege(), CollectGrantedNames(), replyFormat, request.release(),
                       HttpRequest::kContextTypeId, GetConnectionId())) {
      CloseInput();
    }
    return;
  }
  if (hasBody) {
    CallWithBody(std::move(request));
    return;
  }
  if (request->function == nullptr) {
    WriteErrorResponse(*request, 404, kNotFound, "Invalid function");
    AnswerDone(*request);
    return;
  }
  BindingResult gathered;
  // The gatherer fills request->values and reports errors through gathered, so the result of
  // SetAll can be ignored: MakeCall tests gathered first. Moving the unique_ptr does not move the
  // request, so references into it stay valid.
  Http::ArgumentGatherer arguments(gathered, request->values, *request->function, request->functionEntry);
  arguments.SetAll(request->headerArgs, request->pathParams, request->query, kArgumentInQuery);
  MakeCall(std::move(request), gathered);
}

void HttpTransport::AnswerOptions(HttpRequest& request) {
  // RouteRequest fills the list only when the path matched under another method; in the other
  // cases it is worked out now.
  if (request.allowedMethods.empty()) request.allowedMethods = routes_.GetAllowedMethods(request.target);
  const std::string methods = JoinMethods(request.allowedMethods);
  Http::HeaderMap headers = {{"allow", methods},
                             {"access-control-allow-methods", methods},
                             {"accept-charset", "utf-8"},
                             {"accept-encoding", "gzip, deflate"}};
  if (const std::string* asked = Http::FindHeader(request.headers, "access-control-request-headers")) {
    // Only headers this server reads are allowed: the protocol's own and the function's
    // header arguments.
    std::vector<std::string> readable(std::begin(kReadHeaders), std::end(kReadHeaders));
    if (request.function != nullptr) {
      for (size_t i = 0; i < request.function->arguments.size(); ++i) {
        // An argument past the end of the declared locations counts as not declared. Such an
        // argument may arrive in a header, so its name is allowed as well.
        const uint32_t location = request.functionEntry != nullptr && i < request.functionEntry->argumentLocations.size()
                                      ? request.functionEntry->argumentLocations[i]
                                      : kArgumentNotDeclared;
        if (location == kArgumentNotDeclared || location == kArgumentInHeader) {
          readable.push_back(Text::ToLower(request.function->arguments[i].name));
        }
      }
    }
    std::vector<std::string> allowed;
    std::vector<std::string> names;
    TokenizeHeaderNames(names, *asked);
    for (const std::string& name : names) {
      // Compared in lower case but returned as the client spelled it: "Content-Type, X-Other" is
      // answered with "Content-Type" if no argument is named x-other. When no name is left, the
      // header is omitted.
      if (std::find(readable.begin(), readable.end(), Text::ToLower(name)) != readable.end()) allowed.push_back(name);
    }
    if (!allowed.empty()) headers["access-control-allow-headers"] = Text::Join(allowed, ", ", 0, allowed.size());
  }
  SendEmptyReply(request, 204, headers);
}

void HttpTransport::TokenizeHeaderNames(std::vector<std::string>& names, const std::string& text) {
  std::vector<std::string> tokens;
  Http::TokenizeHeaderValue(tokens, text, ",");
  for (std::string& token : tokens) {
    // The separators come back as tokens of their own and are not names.
    if (token == ",") continue;
    std::string name;
    Text::Trim(token, name, " \t");
    if (!name.empty()) names.push_back(std::move(name));
  }
}

// The content type decides how the body becomes arguments: form and multipart fields are set by
// name, while any other body goes whole into one argument. Errors collect in gathered for MakeCall
// to answer with 400; an unknown format is answered here with 415, before any call is made.
void HttpTransport::CallWithBody(std::unique_ptr<HttpRequest> request) {
  HttpRequest& r = *request;
  const std::string* typeHeader = Http::FindHeader(r.headers, "content-type");
  const std::string contentType = typeHeader == nullptr ? std::string() : *typeHeader;
  BindingResult gathered;
  Http::ArgumentGatherer arguments(gathered, r.values, *r.function, r.functionEntry);

  if (Text::StartsWithIgnoringCase(contentType, "application/x-www-form-urlencoded")) {
    Http::FieldMap bodyFields;
    Http::ParseQueryString(bodyFields, r.content);
    Http::FieldMap queryFields = r.query;
    // A name found in both places is taken from the body: with "?id=1" and the body "id=2", only
    // id=2 is set. The erasing is done on a copy, so r.query keeps what was sent.
    for (const auto& [name, value] : bodyFields) queryFields.erase(name);
    // Fields of the body travelled in the form; those of the target in the query.
    if (arguments.SetAll(r.headerArgs, r.pathParams, queryFields, kArgumentInQuery)) {
      for (const auto& [name, value] : bodyFields) {
        if (!arguments.Set(name, value, std::string(), kArgumentInForm)) break;
      }
    }
  } else if (Text::StartsWithIgnoringCase(contentType, "multipart/form-data")) {
    if (arguments.SetAll(r.headerArgs, r.pathParams, r.query, kArgumentInQuery)) {
      std::vector<Http::HeaderValueEntry> entries;
      Http::ParseHeaderValueList(entries, contentType);
      std::string boundary;
      if (!entries.empty() && entries[0].value == "multipart/form-data") {
        auto found = entries[0].parameters.find("boundary");
        if (found != entries[0].parameters.end()) boundary = found->second;
      }
      // Quotes belong to the header syntax and not to the boundary: a quoted abc gives the
      // delimiter "--abc". The size test keeps a single quote character from counting as both
      // ends.
      if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
        boundary = boundary.substr(1, boundary.size() - 2);
      }
      std::vector<Http::MultipartPart> parts;
      // With an empty boundary the delimiter would be a bare "--", which ordinary content may
      // contain.
      if (boundary.empty()) {
        gathered.SetError("Invalid Content-Type header: " + contentType);
      } else if (Http::ParseMultipart(gathered, parts, "--" + boundary, r.content)) {
        for (const Http::MultipartPart& part : parts) {
          if (!arguments.Set(part.name, part.value, part.contentType, kArgumentInForm)) break;
        }
      }
    }
  } else if (arguments.SetAll(r.headerArgs, r.pathParams, r.query, kArgumentInQuery)) {
    // A negative index means that no argument takes the body; the content is then ignored and the
    // call goes on with the other arguments.
    const int32_t bodyArgument = arguments.BodyArgument();
    if (bodyArgument >= 0) {
      // A body without a Content-Type is read in the reply's format, for which HandleRequest has
      // already replaced kFormatNone with JSON.
      const uint32_t format = typeHeader == nullptr ? r.replyFormat : Http::MediaTypeToFormat(contentType);
      BindingResult parsed;
      if (format == kFormatJson) {
        parsed = Json::Parse(r.content);
      } else if (format == kFormatYaml) {
        parsed = Yaml::Parse(r.content);
      } else if (format == kFormatMsgPack) {
        uint32_t consumed = 0;
        parsed = MessagePack::Parse(reinterpret_cast<const uint8_t*>(r.content.data()),
                                    static_cast<uint32_t>(r.content.size()), consumed);
      } else if (contentType == "application/octet-stream") {
        parsed.SetBlob(std::vector<uint8_t>(r.content.begin(), r.content.end()));
      } else {
        WriteErrorResponse(r, 415, "BAD_REQUEST_FORMAT", "Unsupported request format");
        AnswerDone(r);
        return;
      }
      if (!parsed.Succeeded()) {
        gathered.SetError(parsed.GetError());
      } else {
        // The cast takes just the value part of the result. The index is not checked here, so
        // values must already have a slot for this argument.
        r.values[static_cast<size_t>(bodyArgument)] = std::move(static_cast<BindingProperty&>(parsed));
      }
    }
  }
  MakeCall(std::move(request), gathered);
}

void HttpTransport::MakeCall(std::unique_ptr<HttpRequest> request, BindingResult& gathered) {
  BindingFunctionEntry* function = request->function;
  void* arguments = nullptr;
  if (gathered.Succeeded() && function->handler != nullptr) {
    // Decoding also reports its errors through gathered, which is why gathered is tested again
    // afterwards. It is skipped after an earlier error, when the values may be incomplete.
    arguments = function->handler->DecodeArguments(gathered, request->values.data(), GetConnectionId());
  }
  if (!gathered.Succeeded()) {
    // Decoding can fail and still hand back arguments. No call will take them over, so they are
    // freed here.
    if (arguments != nullptr) function->handler->FreeArguments(arguments);
    WriteErrorResponse(*request, 400, kBadRequest, gathered.GetError());
    AnswerDone(*request);
    return;
  }
  auto* call = NewCall();
  call->function = function;
  call->entry = request->functionEntry;
  call->arguments = arguments;
  call->connectionId = GetConnectionId();
  call->privilege = GetPrivilege();
  call->grantedNames = CollectGrantedNames();
  call->replyFormat = request->replyFormat;
  call->requestType = HttpRequest::kContextTypeId;
  // The call takes over the raw pointer, so this comes after the last read through request.
  call->request = request.release();
  DispatchCall(call);
}

}  // namespace Vell
