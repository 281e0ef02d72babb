/*
 * Reads header lines into a map with lower-case names and interprets some of the values. Both
 * parsers drive HeaderReader, which holds each header back until the next one starts, because
 * continuation lines may still extend it; a Flush therefore has to follow the last line. A bad
 * line stops the parsing with false, while headers already stored remain in the map.
 */
#include "remoting/transports/HttpHeaders.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "base/Base64.h"
#include "base/StringUtils.h"

namespace Vell::Http {
namespace {

bool IsTokenCharacter(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper-case letters onto lower case, so one range test covers both.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Refuses control characters except the tab, so a stray CR or LF cannot stay inside a value; bytes
// from 0x80 on pass.
bool IsValueText(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string_view SkipBlanks(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  return text.substr(start);
}

// Reads one logical header (its first line and its continuation lines) into the map.
class HeaderReader {
 public:
  explicit HeaderReader(HeaderMap& map) : map_(map) {}

  bool Line(std::string_view line) {
    // A line starting with a blank continues the held header: "a: 1" followed by "  2" gives "1
    // 2". Without a held header it falls through and is refused, since a blank is not allowed in a
    // name.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && pending_) {
      std::string_view more = SkipBlanks(line);
      if (!IsValueText(more)) return false;
      value_ += ' ';
      value_.append(more);
      return true;
    }
    // The held header is complete once a new one begins and must be stored before name_ and value_
    // are overwritten.
    if (!Flush()) return false;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view name = line.substr(0, colon);
    // Blanks are not token characters, so "Host : x" is refused.
    if (!std::all_of(name.begin(), name.end(), [](char c) { return IsTokenCharacter(static_cast<unsigned char>(c)); })) {
      return false;
    }
    std::string_view value = SkipBlanks(line.substr(colon + 1));
    if (!IsValueText(value)) return false;
    name_.assign(name);
    Text::ToLowerInPlace(name_);
    value_.assign(value);
    pending_ = true;
    return true;
  }

  bool Flush() {
    if (!pending_) return true;
    pending_ = false;
    // A repeated header is joined to the first in order of arrival: "a" and then "b" become "a,
    // b". try_emplace leaves name_ unmoved when the key exists; clearing both strings below gives
    // them a known state in either case.
    auto [slot, inserted] = map_.try_emplace(std::move(name_), std::string());
    if (inserted) {
      slot->second = std::move(value_);
    } else {
      slot->second += ", ";
      slot->second += value_;
    }
    name_.clear();
    value_.clear();
    return true;
  }

 private:
  HeaderMap& map_;
  std::string name_;
  std::string value_;
  bool pending_ = false;
};

}  // namespace

// Lines before `first` are not looked at, which lets a caller pass a list that still has its start
// line.
bool ParseHeaderLines(HeaderMap& map, const std::vector<std::string>& lines, size_t first) {
  map.clear();
  HeaderReader reader(map);
  for (size_t i = first; i < lines.size(); ++i) {
    if (!reader.Line(lines[i])) return false;
  }
  return reader.Flush();
}

// With `append`, headers already in the map stay and equal names are joined to them. The block
// must come without a final line break: an empty line has no colon and fails, and so does an empty
// block.
bool ParseHeaderBlock(HeaderMap& map, std::string_view block, std::string_view lineBreak, bool append) {
  if (!append) map.clear();
  HeaderReader reader(map);
  size_t start = 0;
  for (;;) {
    const size_t end = block.find(lineBreak, start);
    const std::string_view line = block.substr(start, end == std::string_view::npos ? end : end - start);
    if (!reader.Line(line)) return false;
    if (end == std::string_view::npos) break;
    start = end + lineBreak.size();
  }
  return reader.Flush();
}

// The name must already be in lower case, as the keys are. The pointer refers into the map and
// must not be used after the map is cleared or destroyed.
const std::string* FindHeader(const HeaderMap& map, const std::string& lowerCaseName) {
  auto found = map.find(lowerCaseName);
  return found == map.end() ? nullptr : &found->second;
}

void ParseWeightedList(std::vector<WeightedEntry>& entries, const std::string& text) {
  std::vector<HeaderValueEntry> values;
  ParseHeaderValueList(values, text);
  entries.clear();
  entries.reserve(values.size());
  for (HeaderValueEntry& value : values) {
    WeightedEntry entry;
    entry.value = std::move(value.value);
    auto q = value.parameters.find("q");
    if (q != value.parameters.end()) {
      float quality = 0.0f;
      const std::string& number = q->second;
      const auto read = std::from_chars(number.data(), number.data() + number.size(), quality);
      // A quality that cannot be read counts as 0, placing the entry behind those with a positive
      // one; without "q" the entry keeps its default.
      entry.quality = read.ec == std::errc() ? quality : 0.0f;
    }
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const WeightedEntry& a, const WeightedEntry& b) {
    if (a.quality != b.quality) return a.quality > b.quality;
    const bool aStarts = !a.value.empty() && a.value.front() == '*';
    const bool bStarts = !b.value.empty() && b.value.front() == '*';
    if (aStarts != bStarts) return !aStarts;
    const bool aEnds = !a.value.empty() && a.value.back() == '*';
    const bool bEnds = !b.value.empty() && b.value.back() == '*';
    if (aEnds != bEnds) return !aEnds;
    return a.value < b.value;
  });
}

uint32_t MediaTypeToFormat(std::string_view text) {
  if (Text::StartsWithIgnoringCase(text, "application/x-msgpack")) return 3;
  if (Text::StartsWithIgnoringCase(text, "application/json") ||
      Text::StartsWithIgnoringCase(text, "application/vnd.api+json")) {
    return 1;
  }
  if (Text::StartsWithIgnoringCase(text, "application/x-yaml")) return 2;
  return 0;
}

const char* GetReasonPhrase(int32_t status) {
  static const std::unordered_map<int32_t, const char*> phrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request-URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
  };
  auto found = phrases.find(status);
  if (found != phrases.end()) return found->second;
  // An unlisted code takes the phrase of its class: 499 / 100 * 100 is 400, "Bad Request". Where
  // the class is not listed either, as for 600, the phrase of 500 is used, so the result is never
  // null.
  found = phrases.find(status / 100 * 100);
  if (found != phrases.end()) return found->second;
  return phrases.at(500);
}

bool IsSafeHeaderText(std::string_view text) {
  // A CR or LF would end the header line and let the rest of the text pass as another. The
  // explicit length 3 is needed because a view built from the literal alone would stop before the
  // NUL.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Both outputs are cleared first, so they are empty whenever this returns false.
bool ParseBasicCredentials(const std::string& authorization, std::string& user, std::string& password) {
  user.clear();
  password.clear();
  if (!Text::StartsWithIgnoringCase(authorization, "Basic")) return false;
  // 5 is the length of "Basic".
  size_t at = 5;
  while (at < authorization.size() && (authorization[at] == ' ' || authorization[at] == '\t')) ++at;
  const std::string credentials = Text::Base64Decode(authorization.substr(at));
  // The first colon separates the two, so a password may contain colons but a user name cannot:
  // "ann:a:b" gives "ann" and "a:b".
  const size_t colon = credentials.find(':');
  if (colon == std::string::npos) return false;
  user = credentials.substr(0, colon);
  password = credentials.substr(colon + 1);
  return true;
}

}  // namespace Vell::Http
