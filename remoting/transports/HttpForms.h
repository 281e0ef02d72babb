// Form data of HTTP requests: query strings and URL-encoded bodies into fields, and
// multipart/form-data bodies into their parts. The HTTP transport gathers function
// arguments from both (remoting/transports/HttpArguments.h).
//
// Field names and values are percent-decoded ("+" is a blank); a later field of the
// same name replaces an earlier one. Multipart bodies are read with either line break
// (CRLF or a bare LF, as the body's end shows) and every failure names what is wrong.
//
// Pure functions: safe on any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "binding/BindingResult.h"

namespace Vell::Http {

// Fields in byte order of their names, so that arguments are gathered in an order that
// does not depend on a hash.
using FieldMap = std::map<std::string, std::string>;

// Splits at every "&"; a piece without "=" is a name with an empty value. Nothing for an
// empty text.
void ParseQueryString(FieldMap& fields, const std::string& text);

struct MultipartPart {
  std::string name;
  std::string value;
  std::string contentType;  // empty when the part has no Content-Type
};

// Reads the parts of a body whose parts begin with `delimiter` ("--" and the boundary);
// on failure sets its message on `result` and returns false.
bool ParseMultipart(BindingResult& result, std::vector<MultipartPart>& parts, const std::string& delimiter,
                    const std::string& body);

}  // namespace Vell::Http
