#include "launcher/ClientConfig.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <future>
#include <system_error>
#include <utility>

#include "products/LauncherErrors.h"
#include "base/StringPrintf.h"
#include "base/StringUtils.h"
#include "base/UrlEncode.h"
#include "base/UrlRedaction.h"
#include "binding/Json.h"

namespace Vell {

namespace {

// The largest configuration answer read.
constexpr uint64_t kLargestAnswer = 1024 * 1024;
// Waits of one step each for an attempt's answer.
constexpr int kWaitsPerAttempt = 17;
constexpr int32_t kQueryAttempts = 5;
// Transfer results that mean the host could not be reached: not resolved, no connection,
// no TLS handshake.
constexpr int32_t kCurlCouldNotResolveHost = 6;
constexpr int32_t kCurlCouldNotConnect = 7;
constexpr int32_t kCurlSslConnectError = 35;
// Transfer results of a server certificate that does not verify against the trusted
// certificate authorities.
constexpr int32_t kCurlPeerFailedVerification = 60;
constexpr int32_t kCurlSslIssuerError = 83;
constexpr int32_t kCurlSslInvalidCertStatus = 91;

Failure WithCode(LauncherErrorCode code, Failure failure) {
  SetLauncherErrorCode(code, failure);
  return failure;
}

// Whether `text` is a level: a decimal number of 32 bits, with a '-' before it where it
// is negative, and nothing else.
bool IsLevel(const std::string& text) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  const std::from_chars_result read = std::from_chars(text.data(), end, value);
  return read.ec == std::errc() && read.ptr == end;
}

// What a JSON value that is no text is, as a failure names it.
std::string JsonTypeOf(const BindingProperty& value) {
  if (value.IsEmpty()) return "null";
  if (value.IsStructure()) return "a JSON object";
  if (value.IsCollection()) return "a JSON array";
  if (value.Kind() == BindingProperty::kBool) return std::string("the JSON ") + (value.GetBool(false) ? "true" : "false");
  return "the JSON number " + Json::Serialize(value);
}

// The most of an answer's text that a failure shows.
constexpr size_t kShownAnswerText = 40;

Failure WithCode(const char* codeText, Failure failure) {
  SetErrorCodeText(codeText, failure);
  return failure;
}

}  // namespace

HttpClient::Options BuildLauncherHttpOptions(const std::string& clientVersion) {
  HttpClient::Options options;
  options.productVersion = clientVersion;
  options.verifyPeer = true;
  options.collectCertificateInfo = true;
  options.http2 = false;
  options.initializeLibcurl = true;
  // The public roots the launcher trusts are the system's CA bundle, which libcurl trusts
  // by itself here; no further anchors are added.
  return options;
}

MaybeType<Failure, std::string> FetchUrl(const std::string& url, HttpClient& client, int32_t attempts,
                                         std::chrono::milliseconds waitStep) {
  const std::string shown = RedactUrl(url);
  if (attempts < 1) {
    return WithCode(LauncherErrorCode::ClientConfigRequestFailed,
                    Failure("Request of URL \"%s\" failed by never returning a response", shown));
  }
  // The waits that ended without an answer, over all attempts: the time the user waited
  // for none, which the timeout message names.
  int64_t unansweredWaits = 0;
  for (int32_t attempt = 1; attempt <= attempts; ++attempt) {
    const bool last = attempt == attempts;
    HttpClient::Request request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"user-agent", "VellClient"}, {"Accept-Encoding", "gzip"}};
    request.maxBodyBytes = kLargestAnswer;
    HttpClient::RequestHandle handle = client.SendRequest(std::move(request));
    bool arrived = false;
    for (int wait = 0; wait < kWaitsPerAttempt && !arrived; ++wait) {
      arrived = handle.response.wait_for(waitStep) == std::future_status::ready;
      if (!arrived) ++unansweredWaits;
    }
    if (!arrived) {
      // A request given up on must not go on in the background.
      client.CancelRequest(handle.id);
      if (!last) continue;
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(waitStep * unansweredWaits);
      return WithCode(LauncherErrorCode::ClientConfigRequestTimeout,
                      Failure("Failure to connect to URL \"%s\" after \"%d\" seconds", shown,
                              static_cast<int32_t>(waited.count())));
    }
    HttpClient::Response response = handle.response.get();
    if (response.succeeded) return std::move(response.body);
    if (!last) continue;
    const int32_t curlCode = response.curlCode;
    // A handshake the server ended for good (no TLS on that port, a fatal alert) is the
    // server's answer, not a missing connection: only one that broke off may be that.
    const bool refusedHandshake = curlCode == kCurlSslConnectError && !response.tlsRefusal.empty();
    const bool unreachable = curlCode == kCurlCouldNotResolveHost || curlCode == kCurlCouldNotConnect ||
                             (curlCode == kCurlSslConnectError && !refusedHandshake);
    const bool untrusted = curlCode == kCurlPeerFailedVerification || curlCode == kCurlSslIssuerError ||
                           curlCode == kCurlSslInvalidCertStatus;
    const char* code = untrusted     ? kServerNotTrusted
                       : unreachable ? LauncherErrorCodeToString(LauncherErrorCode::ClientConfigNoInternet)
                                     : LauncherErrorCodeToString(LauncherErrorCode::ClientConfigRequestFailed);
    // An answer that came with a status the service does not succeed with: the transfer
    // itself went well (code 0), so the status is what says why.
    if (response.statusCode != 0) {
      return WithCode(code, Failure("Request of URL \"%s\" failed with code:%d, error:\"%s\", HTTP status:%d", shown,
                                    curlCode, response.error, response.statusCode));
    }
    // A handshake that failed for good says why, after the transfer's own words.
    const std::string refusal = response.tlsRefusal.empty() ? "" : "; the server " + response.tlsRefusal;
    return WithCode(code, Failure("Request of URL \"%s\" failed with code:%d, error:\"%s\"%s", shown, curlCode,
                                  response.error, refusal));
  }
  return Failure("unreachable");
}

MaybeType<Failure, SelfUpdateConfig> QueryClientConfig(const HttpClient::Options& httpOptions,
                                                       const BindingProperty& settings, const Arguments& arguments,
                                                       const std::optional<std::string>& patchlineOverride) {
  const std::string& appName = settings.Find("app").Find("app_name").GetText();
  if (appName.empty()) {
    return WithCode(LauncherErrorCode::SystemSettingsMissing, Failure("System settings failed to find [app][app_name]"));
  }
  const std::string& region = settings.Find("default_region").GetText();
  if (region.empty()) {
    return WithCode(LauncherErrorCode::SystemSettingsMissing, Failure("System settings failed to find [default_region]"));
  }
  const std::string patchline =
      patchlineOverride ? *patchlineOverride : settings.Find("build").Find("patchline").GetText();
  if (patchline.empty()) {
    return WithCode(LauncherErrorCode::SystemSettingsMissing,
                    Failure("System settings failed to find [build][patchline] or in patchline override"));
  }
  std::string baseUrl = OptionValue(Option::kClientConfigUrl, arguments)
                            .value_or(settings.Find("region_data").Find(region).Find("servers").Find(
                                "client_config").Find("client_config_url").GetText());
  // The path below is appended with its own '/': a base given with a trailing one
  // ("https://host/") would ask for "https://host//api/...".
  while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.pop_back();
  if (baseUrl.empty()) {
    // Without any address the fetch could only fail. Nothing on this machine is broken
    // (a repair would change nothing) and retrying cannot help: the launcher lacks the
    // configuration it needs, as it does when the service's answer lacks a value.
    return WithCode(LauncherErrorCode::ClientConfigMissing,
                    Failure("System settings failed to find [region_data][{region}][servers][client_config]"
                            "[client_config_url] or a --client-config-url option",
                            region));
  }

  HttpClient client(httpOptions);
  const std::string query =
      StringPrintf("region=%1&os=%2&app=%3&version=%4&patchline=%5&namespace=anvelo.self_update",
                   UrlEncode(region, true), UrlEncode("linux", true), UrlEncode(appName, true),
                   UrlEncode(httpOptions.productVersion, true), UrlEncode(patchline, true));
  const std::string url = baseUrl + "/api/v1/config/public?" + query;
  auto body = FetchUrl(url, client, kQueryAttempts);
  if (body.Failed()) return body.TakeFailure();

  SelfUpdateConfig config;
  config.appName = appName;
  config.patchlineVisibleName = settings.Find("build").Find("patchline-visible-name").GetText();
  MaybeType<Failure, void> read = ReadClientConfigAnswer(body.GetValue(), url, config);
  if (read.Failed()) return read.TakeFailure();
  return config;
}

MaybeType<Failure, void> ReadClientConfigAnswer(const std::string& body, const std::string& url,
                                                SelfUpdateConfig& config) {
  // Every failure names the service that answered: the same query goes to a region's
  // service or to the one --client-config-url names.
  const std::string service = RedactUrl(url);
  const BindingResult answer = Json::Parse(body);
  if (!answer.Succeeded() || !answer.IsStructure()) {
    // The answer lacks every value the launcher needs, as an object without them does.
    return WithCode(LauncherErrorCode::ClientConfigMissing,
                    Failure("Client config data is not a JSON object (the answer of {url})", service));
  }
  const std::pair<const char*, std::string*> keys[] = {
      {"anvelo.self_update.http_cookie", &config.httpCookie},
      {"anvelo.self_update.manifest_url", &config.manifestUrl},
      {"anvelo.self_update.level", &config.level},
  };
  for (const auto& [key, field] : keys) {
    const BindingProperty& value = answer.Find(key);
    *field = value.GetText();
    if (!field->empty()) continue;
    // A value of another type is there, but is no text: said as what it is.
    if (answer.Has(key) && !value.IsString()) {
      return WithCode(LauncherErrorCode::ClientConfigMissing,
                      Failure("Client config data [{key}] is {type} where a text is expected (the answer of {url})",
                              std::string(key), JsonTypeOf(value), service));
    }
    return WithCode(LauncherErrorCode::ClientConfigMissing,
                    Failure(answer.Has(key) ? "Client config data [{key}] is an empty text (the answer of {url})"
                                            : "Client config data is missing [{key}] (the answer of {url})",
                            std::string(key), service));
  }
  // The level is recorded as a number beside the installation: a text that is none is as
  // unusable as no text.
  if (!IsLevel(config.level)) {
    const std::string shown = Text::Printable(
        config.level.size() > kShownAnswerText ? config.level.substr(0, kShownAnswerText) : config.level);
    return WithCode(LauncherErrorCode::ClientConfigMissing,
                    Failure("Client config data [anvelo.self_update.level] is no whole number: \"{level}\"{more}; a "
                            "level is decimal digits, '-' before those below 0, from -2147483648 to 2147483647 (the "
                            "answer of {url})",
                            shown, std::string(config.level.size() > kShownAnswerText ? "..." : ""), service));
  }
  return Ok();
}

MaybeType<Failure, std::string> ValidateUrl(const SelfUpdateConfig& config) {
  const std::string& url = config.manifestUrl;
  auto invalid = [] { return WithCode(LauncherErrorCode::ClientConfigInvalid, Failure("Invalid url")); };
  if (url.empty()) return invalid();
  const size_t last = url.rfind('/');
  if (last == std::string::npos) return invalid();
  // A '/' only at the start is found again by the backward search from the end.
  if (url.rfind('/', last == 0 ? std::string::npos : last - 1) == std::string::npos) return invalid();
  const size_t dot = url.rfind('.');
  if (dot == std::string::npos) return invalid();
  // A last '.' before the last '/' leaves the whole last component.
  return dot > last ? url.substr(last + 1, dot - last - 1) : url.substr(last + 1);
}

}  // namespace Vell
