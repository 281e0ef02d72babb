// HTTP/1.1 message pieces shared by the server transports and the client: header blocks
// into a map of lower-case names, weighted lists (Accept, Accept-Encoding), the reply
// formats that media types name, and the reason phrases of status codes. The lists of
// values with parameters themselves are base/HttpHeaderValues.h.
//
// Header maps are keyed by the exact lower-case name; a name sent twice keeps both
// values joined by ", ". Readers of outside bytes here refuse what they cannot read
// safely (a name that is not a token, a value with a control byte) rather than guess.
//
// Pure functions and constant tables: safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/HttpHeaderValues.h"

namespace Vell::Http {

using HeaderMap = std::unordered_map<std::string, std::string>;

// Reads header lines from `lines[first]` on into the cleared map. A line needs a ":";
// the name before it (lower-cased) must be a token, and the value after it loses its
// leading blanks and tabs but keeps trailing ones. A line that begins with a blank or a
// tab continues the value before it (joined by one blank). False, with the map
// undefined, on a line that breaks these rules or a value holding a control byte other
// than a tab.
bool ParseHeaderLines(HeaderMap& map, const std::vector<std::string>& lines, size_t first);
// The same over a block whose lines end in `lineBreak` (the block has no final break);
// `append` adds to the map instead of clearing it first (chunked trailers).
bool ParseHeaderBlock(HeaderMap& map, std::string_view block, std::string_view lineBreak, bool append = false);

// The value of a header, or null.
const std::string* FindHeader(const HeaderMap& map, const std::string& lowerCaseName);

// One entry of a weighted list: the value (lower-cased) and its "q" parameter, 1 when
// absent and 0 when it does not read as a number.
struct WeightedEntry {
  std::string value;
  float quality = 1.0f;
};

// The entries best first: by quality, then those without a "*" at their start, then
// those without one at their end, then in byte order.
void ParseWeightedList(std::vector<WeightedEntry>& entries, const std::string& text);

// RemotingSerializedFormat of a media type, by the start of the text ignoring case:
// "application/x-msgpack" 3, "application/json" and "application/vnd.api+json" 1,
// "application/x-yaml" 2, anything else 0.
uint32_t MediaTypeToFormat(std::string_view text);

// The phrase of a status code, else of its class (code / 100 * 100), else that of 500.
const char* GetReasonPhrase(int32_t status);

// True when the text may stand in a header line as it is: no CR, LF or NUL.
bool IsSafeHeaderText(std::string_view text);

// Reads the user and password of an Authorization value of the Basic scheme. The user
// name ends at the first colon; the password may hold more of them. False, with both
// left empty, for another scheme or credentials without a colon.
bool ParseBasicCredentials(const std::string& authorization, std::string& user, std::string& password);

}  // namespace Vell::Http
