/*
 * Splits form data into named texts and leaves decoding of the values by type to the caller. Query
 * text is cut at its separators and then percent-decoded. A multipart body is searched for its end
 * mark first and then read part by part, each beginning where the line break after the previous
 * value ended. Parts are appended as they are read, so a failure leaves the earlier ones in the
 * list.
 */
#include "remoting/transports/HttpForms.h"

#include <string_view>

#include "base/StringUtils.h"
#include "base/UrlEncode.h"
#include "remoting/transports/HttpHeaders.h"

namespace Vell::Http {

void ParseQueryString(FieldMap& fields, const std::string& text) {
  if (text.empty()) return;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('&', start);
    const std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Splitting at the first "=" before decoding keeps "a=b=c" as the value "b=c" and lets an
    // encoded "%26" or "%3D" stand inside a value.
    const size_t equals = piece.find('=');
    if (equals == std::string::npos) {
      fields[UrlDecode(piece)] = std::string();
    } else {
      fields[UrlDecode(piece.substr(0, equals))] = UrlDecode(piece.substr(equals + 1));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

bool ParseMultipart(BindingResult& result, std::vector<MultipartPart>& parts, const std::string& delimiter,
                    const std::string& body) {
  const std::string_view text(body);
  auto fail = [&result](const std::string& message) {
    result.SetError(message);
    return false;
  };
  // The last end mark counts, so anything behind it is not read as a part.
  const size_t end = text.rfind(delimiter + "--");
  if (delimiter.empty() || end == std::string_view::npos) {
    return fail("Invalid multipart form data. End boundary not found.");
  }
  const bool crlf = body.size() >= 2 && body[body.size() - 2] == '\r';
  const std::string_view lineBreak = crlf ? "\r\n" : "\n";
  const std::string headerEnd = crlf ? "\r\n\r\n" : "\n\n";
  // With the line break in front, delimiter text in the middle of a value's line does not end the
  // value.
  const std::string nextDelimiter = std::string(lineBreak) + delimiter;

  size_t at = 0;
  while (at < end) {
    // Every part begins with a delimiter line; nothing may come before the first.
    if (text.compare(at, delimiter.size(), delimiter) != 0 ||
        text.compare(at + delimiter.size(), lineBreak.size(), lineBreak) != 0) {
      return fail("Invalid multipart form data. Malformed part headers found.");
    }
    const size_t headersStart = at + delimiter.size() + lineBreak.size();
    // Searching only before the end mark keeps a part's headers from running past the last part.
    const size_t headersEnd = text.substr(0, end).find(headerEnd, headersStart);
    if (headersEnd == std::string_view::npos) return fail("Invalid multipart form data. End of part headers not found.");
    HeaderMap headers;
    if (!ParseHeaderBlock(headers, text.substr(headersStart, headersEnd - headersStart), lineBreak)) {
      return fail("Invalid multipart form data. Malformed part headers found.");
    }
    const std::string* disposition = FindHeader(headers, "content-disposition");
    if (disposition == nullptr) return fail("Invalid multipart form data. Content-Disposition header not found.");
    std::vector<HeaderValueEntry> entries;
    ParseHeaderValueList(entries, *disposition);
    const std::string* name = nullptr;
    if (!entries.empty() && entries[0].value == "form-data") {
      auto found = entries[0].parameters.find("name");
      if (found != entries[0].parameters.end()) name = &found->second;
    }
    MultipartPart part;
    // Needs two characters so that a lone quote is not taken as both ends. A name with a stray
    // quote matches neither branch, stays empty and is refused below.
    if (name != nullptr && name->size() >= 2 && name->front() == '"' && name->back() == '"') {
      part.name = name->substr(1, name->size() - 2);
    } else if (name != nullptr && name->find('"') == std::string::npos) {
      part.name = *name;  // a bare token
    }
    if (part.name.empty()) return fail("Invalid Content-Disposition header: " + *disposition);

    const size_t valueStart = headersEnd + headerEnd.size();
    const size_t valueEnd = text.find(nextDelimiter, valueStart);
    if (valueStart > end || valueEnd == std::string_view::npos || valueEnd > end) {
      return fail("Invalid multipart form data. End of part value not found.");
    }
    part.value.assign(text.substr(valueStart, valueEnd - valueStart));
    if (const std::string* type = FindHeader(headers, "content-type")) part.contentType = *type;
    parts.push_back(std::move(part));
    // Skips the line break only, landing on the next delimiter or, after the last part, exactly on
    // `end`, which stops the loop.
    at = valueEnd + lineBreak.size();
  }
  return true;
}

}  // namespace Vell::Http
