// The configuration query: which release of the client is current, where its release
// manifest lies, which cookie the content servers want and which level the release has,
// as the configuration service of the settings' region (or the one --client-config-url
// names) answers. Every failure carries a launcher error code (products/LauncherErrors.h),
// which picks the error screen the user sees (QueryClientConfig lists them). URLs in
// failure messages and logs are shown through RedactUrl, without their query; the cookie
// is never logged.
//
// Blocking; runs on a launcher thread. Each query makes its own HTTP client (with its own
// loop thread) and destroys it before it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/CommandLineOptions.h"
#include "base/MaybeType.h"
#include "binding/BindingProperty.h"
#include "http/HttpClient.h"
#include "patching/download/PatchDownloader.h"

namespace Vell {

// The configuration service's answer, with the two names the settings supply.
struct SelfUpdateConfig {
  std::string appName;               // settings "app" > "app_name"
  std::string patchlineVisibleName;  // settings "build" > "patchline-visible-name"
  std::string httpCookie;            // "anvelo.self_update.http_cookie"
  std::string manifestUrl;           // "anvelo.self_update.manifest_url"
  std::string level;                 // "anvelo.self_update.level", a decimal number as text
  // The patch checks the manifest's signature with the program's release key.
  bool verifyManifestSignature = true;
  // False: the patch fetches with one engine worker.
  bool parallelDownloads = true;
  // The release's manifest as fetched already from manifestUrl (its signed bytes,
  // unchanged), or null: the patch then takes it in place of a second download, and
  // checks it as it would a download.
  std::shared_ptr<const std::string> signedManifest;
  // What the answer that brought signedManifest showed of how its server takes a request
  // for several ranges, or none: the patch starts from it.
  std::optional<PatchDownloader::ServerRangeSupport> signedManifestRanges;
};

// The launcher's HTTP client options: the client version as the version text, peers
// verified against the system's CA bundle, certificate information collected, HTTP/1.1
// only, and libcurl's global initialisation by the client.
HttpClient::Options BuildLauncherHttpOptions(const std::string& clientVersion);

// Asks the configuration service with a GET of
//
//   <base URL>/api/v1/config/public?region=..&os=linux&app=..&version=..&patchline=..
//       &namespace=anvelo.self_update
//
// (a trailing '/' of the base URL dropped), every value percent-encoded ('/' too), and
// reads the answer, a JSON object of flat keys ("anvelo.self_update.manifest_url" is one
// member name), into a SelfUpdateConfig. The answer is read only up to 1 MiB.
// `patchlineOverride`, when given, replaces the settings' "build" > "patchline". Failures
// by their launcher error code:
//
//   SystemSettingsMissing       the settings lack the app name, the region or the patchline
//   ClientConfigRequestTimeout  no answer within the attempts' waits
//   ClientConfigNoInternet      the last attempt could not resolve or reach the host, or
//                               its TLS handshake failed
//   ClientConfigRequestFailed   any other failed answer
//   ClientConfigMissing         no configuration-service URL at all (neither the settings
//                               nor --client-config-url name one); an answer that is no
//                               JSON object, or lacks the cookie, the manifest URL or the
//                               level, or whose level is no number
//   ClientConfigInvalid         a manifest URL without a release (ValidateUrl)
MaybeType<Failure, SelfUpdateConfig> QueryClientConfig(const HttpClient::Options& httpOptions,
                                                       const BindingProperty& settings, const Arguments& arguments,
                                                       const std::optional<std::string>& patchlineOverride);

// Reads the configuration service's answer `body` (see QueryClientConfig) into the
// cookie, the manifest URL and the level of `config`: ClientConfigMissing when it is no
// JSON object, one of the three is missing, empty or of another JSON type than a text
// (each said as such), or the level is no decimal number of 32 bits (an optional '-' and
// digits, nothing else). Each failure names the service that answered, `url` (shown
// without its query), and shows the answer's text with its control characters escaped.
MaybeType<Failure, void> ReadClientConfigAnswer(const std::string& body, const std::string& url,
                                                SelfUpdateConfig& config);

// GETs `url` through `client` with up to `attempts` attempts, one after the other without
// a pause; each waits for its answer at most 17 times `waitStep` before it is cancelled.
// The body of the first successful answer (transfer result 0, status 200 to 399), at most
// 1 MiB; else the last attempt's failure with its launcher error code. A last attempt
// that got no answer names the whole seconds all the attempts waited without one; one
// answered with a failing status names that status.
MaybeType<Failure, std::string> FetchUrl(const std::string& url, HttpClient& client, int32_t attempts,
                                         std::chrono::milliseconds waitStep = std::chrono::seconds(1));

// The release the manifest URL names: the text between its last '/' and its last '.'
// ("releases/0123456789ABCDEF.manifest" gives "0123456789ABCDEF"). "Invalid url"
// (ClientConfigInvalid) when the URL is empty, has fewer than two '/' or no '.'.
MaybeType<Failure, std::string> ValidateUrl(const SelfUpdateConfig& config);

}  // namespace Vell
