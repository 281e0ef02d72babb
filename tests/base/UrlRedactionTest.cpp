#include "base/UrlRedaction.h"

#include <gtest/gtest.h>

namespace Vell {
namespace {

TEST(UrlRedaction, DropsUserInfoQueryAndFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://cdn.example/a/b.bin", "https://cdn.example/a/b.bin"},
      {"https://user:secret@cdn.example:8443/a?sig=secret", "https://cdn.example:8443/a"},
      {"http://token@cdn.example", "http://cdn.example"},
      {"http://cdn.example?sig=secret", "http://cdn.example"},
      {"http://cdn.example/a#part", "http://cdn.example/a"},
      // An '@' in the path belongs to the path.
      {"http://cdn.example/a@b?x=1", "http://cdn.example/a@b"},
      {"http://a:b@c:d@cdn.example/", "http://cdn.example/"},
      {"/local/file?name", "/local/file?name"},
      {"file:///local/file?name", "file:///local/file?name"},
      {"", ""},
  };
  for (const auto& [url, redacted] : cases) EXPECT_EQ(RedactUrl(url), redacted) << url;
}

}  // namespace
}  // namespace Vell
