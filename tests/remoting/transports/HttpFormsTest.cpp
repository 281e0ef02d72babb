/*
 * Checks the two form parsers: ParseQueryString, which fills a map of fields, and ParseMultipart,
 * which fills a list of parts or leaves an error text in its result. Body builds one well-formed
 * multipart text for a given line break, used as it stands for the success test and with junk in
 * front for a failure.
 */
#include "remoting/transports/HttpForms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Vell::Http {
namespace {

TEST(HttpForms, QueryFieldsDecodeAndTheLastOfANameWins) {
  FieldMap fields;
  // Splitting comes before decoding: in enc%3D=x%26y the encoded = and & stay part of the name and
  // value. A name without = gets an empty value, and the & at the end adds a field with an empty
  // name.
  ParseQueryString(fields, "verbose&a=1&a=2&name=two%20words+here&enc%3D=x%26y&");
  const FieldMap expected = {{"verbose", ""}, {"a", "2"}, {"name", "two words here"}, {"enc=", "x&y"}, {"", ""}};
  EXPECT_EQ(fields, expected);
  FieldMap none;
  ParseQueryString(none, "");
  EXPECT_TRUE(none.empty());
}

// The three parts differ on purpose: a quoted name, a file with its own content type and a value
// of two lines, and a lower-case header with an unquoted name and an empty value. The break in
// front of a boundary belongs to the boundary, so the first value is "first" without it.
std::string Body(const std::string& lineBreak) {
  const std::string& n = lineBreak;
  return "--XyZ" + n + "Content-Disposition: form-data; name=\"a\"" + n + n + "first" + n + "--XyZ" + n +
         "Content-Disposition: form-data; name=\"file\"; filename=\"f.bin\"" + n +
         "Content-Type: application/octet-stream" + n + n + "two" + n + "lines" + n + "--XyZ" + n +
         "content-disposition: form-data; name=bare" + n + n + n + "--XyZ--" + n;
}

TEST(HttpForms, MultipartPartsReadWithEitherLineBreak) {
  for (const std::string lineBreak : {"\r\n", "\n"}) {
    BindingResult result;
    std::vector<MultipartPart> parts;
    // The boundary is passed with its two leading dashes, as it stands in the body.
    ASSERT_TRUE(ParseMultipart(result, parts, "--XyZ", Body(lineBreak))) << result.GetError();
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "a");
    EXPECT_EQ(parts[0].value, "first");
    EXPECT_EQ(parts[0].contentType, "");
    EXPECT_EQ(parts[1].name, "file");
    // A break inside a value is kept as it was sent and not normalised.
    EXPECT_EQ(parts[1].value, "two" + lineBreak + "lines");
    EXPECT_EQ(parts[1].contentType, "application/octet-stream");
    EXPECT_EQ(parts[2].name, "bare");
    EXPECT_EQ(parts[2].value, "");
  }
}

TEST(HttpForms, MultipartFailuresNameTheirCause) {
  const std::string ok = Body("\r\n");
  // The messages are compared whole. The last case has its boundary right after the value, without
  // a line break, so the value has no end even though the closing boundary is there.
  const struct {
    std::string body;
    const char* message;
  } cases[] = {
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n", "Invalid multipart form data. End boundary not found."},
      {"junk\r\n" + ok, "Invalid multipart form data. Malformed part headers found."},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n--XyZ--\r\n",
       "Invalid multipart form data. End of part headers not found."},
      {"--XyZ\r\nBad Header: x\r\n\r\nv\r\n--XyZ--\r\n", "Invalid multipart form data. Malformed part headers found."},
      {"--XyZ\r\nContent-Type: text/plain\r\n\r\nv\r\n--XyZ--\r\n",
       "Invalid multipart form data. Content-Disposition header not found."},
      {"--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--XyZ--\r\n",
       "Invalid Content-Disposition header: attachment; name=\"a\""},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"\"\r\n\r\nv\r\n--XyZ--\r\n",
       "Invalid Content-Disposition header: form-data; name=\"\""},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv--XyZ--\r\n",
       "Invalid multipart form data. End of part value not found."},
  };
  for (const auto& c : cases) {
    BindingResult result;
    std::vector<MultipartPart> parts;
    EXPECT_FALSE(ParseMultipart(result, parts, "--XyZ", c.body)) << c.message;
    EXPECT_EQ(result.GetError(), c.message);
  }
}

}  // namespace
}  // namespace Vell::Http
