/*
 * Checks the header helpers one by one: parsing lines and blocks into a map, weighted lists, media
 * types, reason phrases, the check for text that may stand in a header, and Basic credentials.
 * They are plain functions called without a server, mostly from tables of input and expected
 * result.
 */
#include "remoting/transports/HttpHeaders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Vell::Http {
namespace {

TEST(HttpHeaders, LinesJoinRepeatsFoldContinuationsAndRefuseWhatIsNotAHeader) {
  HeaderMap map;
  // The last argument is the index of the first header line, here 1 to skip the request line,
  // which has no colon and would be refused.
  ASSERT_TRUE(ParseHeaderLines(map, {"GET / HTTP/1.1", "Accept: a", "X-Fold: one", "  b", "accept:\t b ", "Empty:"}, 1));
  // Blanks before a value are dropped but those after it stay, so the second accept line adds "b "
  // with its space.
  EXPECT_EQ(map.at("accept"), "a, b ");
  // The two blanks that start the continuation line become one space.
  EXPECT_EQ(map.at("x-fold"), "one b");
  EXPECT_EQ(map.at("empty"), "");
  EXPECT_EQ(map.size(), 3u);

  // A line that starts with a blank continues the one before it, so " leading: x" has nothing to
  // continue. The last entry shows that continuations are checked for control characters too.
  const std::vector<std::vector<std::string>> refused = {
      {"no colon"}, {""}, {"Bad Name: x"}, {"Name : x"}, {": x"}, {" leading: x"}, {"X: a\nb"}, {"X: a\x01"},
      {"X: ok", " \x7f"}};
  for (const auto& lines : refused) {
    EXPECT_FALSE(ParseHeaderLines(map, lines, 0)) << lines.front();
  }
  // A block keeps the map on request and reads either line break.
  map = {{"host", "h"}};
  ASSERT_TRUE(ParseHeaderBlock(map, "Host: again\nX-Y: 1", "\n", true));
  EXPECT_EQ(map.at("host"), "h, again");
  EXPECT_EQ(map.at("x-y"), "1");
}

TEST(HttpHeaders, WeightedListsSortBestFirstWithWildcardsLast) {
  std::vector<WeightedEntry> entries;
  ParseWeightedList(entries, "text/*;q=0.5, */*;q=0.5, application/json;q=0.9, text/html;q=0.5, A/B, x/y;q=junk");
  std::vector<std::pair<std::string, float>> got;
  for (const WeightedEntry& entry : entries) got.emplace_back(entry.value, entry.quality);
  const std::vector<std::pair<std::string, float>> expected = {
      {"a/b", 1.0f}, {"application/json", 0.9f}, {"text/html", 0.5f}, {"text/*", 0.5f}, {"*/*", 0.5f}, {"x/y", 0.0f}};
  EXPECT_EQ(got, expected);
}

TEST(HttpHeaders, MediaTypesNameFormats) {
  // The numbers are 1 for JSON, 2 for YAML, 3 for MessagePack and 0 for a type without a format.
  const std::pair<const char*, uint32_t> cases[] = {
      {"application/x-msgpack", 3}, {"Application/X-MsgPack-Ext", 3}, {"application/json; charset=utf-8", 1},
      {"application/vnd.api+json", 1}, {"APPLICATION/X-YAML", 2}, {"text/x-yaml", 0}, {"text/plain", 0}, {"", 0}};
  for (const auto& [text, format] : cases) EXPECT_EQ(MediaTypeToFormat(text), format) << text;
}

TEST(HttpHeaders, ReasonPhrasesFallBackToTheirClassThenToServerError) {
  // 299, 308 and 418 have no phrase of their own and take that of 200, 300 and 400.
  const std::pair<int32_t, const char*> cases[] = {
      {200, "OK"}, {207, "Multi-Status"}, {299, "OK"}, {308, "Multiple Choices"}, {408, "Request Timeout"},
      {418, "Bad Request"}, {507, "Insufficient Storage"}, {600, "Internal Server Error"}, {-1, "Internal Server Error"}};
  for (const auto& [status, phrase] : cases) EXPECT_STREQ(GetReasonPhrase(status), phrase) << status;
}

TEST(HttpHeaders, SafeTextHasNoLineBreakOrNul) {
  EXPECT_TRUE(IsSafeHeaderText("a b\tc"));
  EXPECT_FALSE(IsSafeHeaderText("a\r\nb"));
  EXPECT_FALSE(IsSafeHeaderText("a\nb"));
  // The explicit length keeps the NUL and what follows it; built from the literal alone, the
  // string would be just "a".
  EXPECT_FALSE(IsSafeHeaderText(std::string("a\0b", 3)));
}

TEST(HttpHeaders, BasicCredentialsSplitAtTheFirstColon) {
  const struct {
    const char* authorization;
    bool read;
    const char* user;
    const char* password;
  } cases[] = {
      {"Basic YWxpY2U6c2U6Y3JldA==", true, "alice", "se:cret"},  // alice:se:cret
      {"basic \t YWxpY2U6", true, "alice", ""},                   // alice:
      {"Basic YWxpY2U=", false, "", ""},                           // no colon
      {"Bearer YWxpY2U6eA==", false, "", ""},
  };
  for (const auto& c : cases) {
    // Both start as "x" so that a refusal is seen to clear them.
    std::string user = "x";
    std::string password = "x";
    EXPECT_EQ(ParseBasicCredentials(c.authorization, user, password), c.read) << c.authorization;
    EXPECT_EQ(user, c.user) << c.authorization;
    EXPECT_EQ(password, c.password) << c.authorization;
  }
}

}  // namespace
}  // namespace Vell::Http
