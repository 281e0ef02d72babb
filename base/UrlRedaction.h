// URLs as they may be shown: in log lines, event fields and failure messages.
//
// A URL can carry credentials in two places: the user-info before the host
// ("https://user:password@host/") and the query string ("?token=..."), where signed
// download links keep their signatures. RedactUrl drops both (and a fragment), so that
// every text that names a URL to a person or a log file names it without them. Every
// such text goes through this one function, so a URL redacted in two places stays equal
// and can still be matched.
//
// A pure function: safe on any thread.
#pragma once

#include <string>

namespace Vell {

// `url` without its user-info and without everything from the first '?' or '#' after
// the host. Plain paths and "file://" URLs, which name local files and carry no
// credentials, keep all they hold. A URL often comes from a server (the configuration
// service names the manifest's): what could break its line or steer a terminal is
// shown escaped (Text::Printable).
std::string RedactUrl(const std::string& url);

}  // namespace Vell
