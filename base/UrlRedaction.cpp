#include "base/UrlRedaction.h"

#include "base/StringUtils.h"

namespace Vell {

namespace {

std::string Redacted(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos || url.compare(0, 7, "file://") == 0) return url;
  const size_t authorityStart = scheme + 3;
  const size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  const size_t authorityLength =
      (authorityEnd == std::string::npos ? url.size() : authorityEnd) - authorityStart;
  const size_t at = url.rfind('@', authorityStart + authorityLength);
  std::string redacted = url.substr(0, authorityStart);
  const size_t hostStart = at != std::string::npos && at >= authorityStart ? at + 1 : authorityStart;
  if (authorityEnd == std::string::npos) {
    redacted.append(url, hostStart, std::string::npos);
    return redacted;
  }
  redacted.append(url, hostStart, authorityEnd - hostStart);
  const size_t queryStart = url.find_first_of("?#", authorityEnd);
  redacted.append(url, authorityEnd,
                  queryStart == std::string::npos ? std::string::npos : queryStart - authorityEnd);
  return redacted;
}

}  // namespace

std::string RedactUrl(const std::string& url) { return Text::Printable(Redacted(url)); }

}  // namespace Vell
