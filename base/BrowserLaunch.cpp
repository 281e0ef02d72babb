/*
 * Starts the desktop's URL handler for a web address. The URL must pass the checks for emptiness,
 * quotes and scheme, in that order, before PATH is searched or a process started. A missing
 * handler and a failed start share the last log line, told apart by the result code.
 */
#include "base/BrowserLaunch.h"

#include <vector>

#include "base/LogHook.h"
#include "base/StringUtils.h"
#include "base/platform/Environment.h"
#include "base/platform/Process.h"

namespace Vell {

namespace {

constexpr const char kUrlHandler[] = "xdg-open";
// The number the system reports when the handler cannot be found.
constexpr int32_t kErrorFileNotFound = 2;

bool IsWebUrl(const std::string& url) {
  const std::string lower = Text::ToLower(url);
  size_t rest;
  if (Text::StartsWith(lower, "https://")) {
    rest = 8;
  } else if (Text::StartsWith(lower, "http://")) {
    rest = 7;
  } else {
    return false;
  }
  if (url.size() == rest) return false;
  // The unsigned type matters: as negative signed chars, UTF-8 bytes from 0x80 up would count as
  // below 0x20 and be refused.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

bool LoadURLInBrowser(const std::string& url) {
  if (url.empty()) {
    LogHook::Write(Log::ERROR, Log::Channel::DBG, "LoadURLInBrowser: URL is empty");
    return false;
  }
  if (url.find_first_of("'\"") != std::string::npos) {
    LogHook::Write(Log::ERROR, Log::Channel::DBG,
               "LoadURLInBrowser: URL contains a single or double quote: %s", url.c_str());
    return false;
  }
  if (!IsWebUrl(url)) {
    LogHook::Write(Log::ERROR, Log::Channel::DBG,
               "LoadURLInBrowser: URL is not an http or https URL: %s", url.c_str());
    return false;
  }
  const std::string handler = FindProgramOnPath(kUrlHandler);
  // Stays 2 when the PATH search finds nothing; a failed start replaces it with its own code.
  int32_t result = kErrorFileNotFound;
  if (!handler.empty()) {
    auto spawned = ProcessSpawn(handler.c_str(), nullptr, std::vector<std::string>{url}, true);
    if (spawned.Succeeded()) return true;
    result = spawned.GetFailure().GetCode();
  }
  LogHook::Write(Log::ERROR, Log::Channel::DBG,
             "LoadURLInBrowser: ShellExecute() returned %d for URL: %s", result, url.c_str());
  return false;
}

}  // namespace Vell
