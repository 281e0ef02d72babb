// Reading structured HTTP header values: lists of comma-separated entries, each a value
// with ";"-separated name=value parameters, as in
//   Content-Type: multipart/byteranges; boundary=3d6b6a416f9b5
//   Accept: text/html;q=0.9, application/json
//
// The reading is lenient and never fails: blanks and tabs before tokens are skipped,
// empty tokens are dropped, values and parameter names are lower-cased, and parameter
// values are kept exactly as sent (quotes included). The HTTP client's downloads and the
// remoting server's HTTP transport share these readers.
//
// Pure functions: safe on any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace Vell::Http {

// One entry of a header value list.
struct HeaderValueEntry {
  std::string value;                              // lower-cased
  std::map<std::string, std::string> parameters;  // lower-case name -> value as sent
};

// Cuts `text` into tokens: the runs of text between the characters of `delimiters`
// (kept only when not empty; blanks and tabs before a run are skipped, blanks after it
// stay), each delimiter being a one-character token of its own.
void TokenizeHeaderValue(std::vector<std::string>& tokens, const std::string& text,
                         const char* delimiters);

// Reads `text` as a list of entries separated by ",", each a value followed by
// parameters after ";" written as name "=" value (a parameter without "=" has an empty
// value; of repeated names the first counts). `entries` is replaced.
void ParseHeaderValueList(std::vector<HeaderValueEntry>& entries, const std::string& text);

}  // namespace Vell::Http
