/*
 * Checks joining and splitting of paths, both in buffers the caller supplies and as strings.
 * Joining turns backslashes into forward slashes, while splitting cuts the path and leaves its
 * separators as written. The buffer forms report failure through their return value; the string
 * forms have only their text to show it.
 */
#include "base/platform/PathBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace Vell::Platform {
namespace {

TEST(PathBuffer, JoinsComponentsWithOneSlash) {
  struct Case {
    std::vector<const char*> components;
    const char* joined;
  };
  // An absolute component, or one with a drive such as "D:x", discards everything before it. Null
  // and empty components are skipped without adding a slash, and no components at all give an
  // empty text.
  const Case cases[] = {
      {{"C:\\data", "logs", "a.txt"}, "C:/data/logs/a.txt"},
      {{"base", "/abs"}, "/abs"},
      {{"base", "\\abs"}, "/abs"},
      {{"base", "D:x"}, "D:x"},
      {{"dir/", "x"}, "dir/x"},
      {{"dir\\", "x"}, "dir/x"},
      {{nullptr, "a", "", nullptr, "b"}, "a/b"},
      {{"a", "b", "c", "d", "e", "f", "g", "h"}, "a/b/c/d/e/f/g/h"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    char buffer[64];
    // Filled with non-zero bytes so that a missing NUL shows up instead of being hidden by zeros
    // already there.
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_TRUE(PathJoinArray(buffer, sizeof buffer, static_cast<uint32_t>(c.components.size()),
                              c.components.data()))
        << c.joined;
    EXPECT_STREQ(buffer, c.joined);
  }
  EXPECT_EQ(PathJoinToString("C:\\data", "logs", "a.txt"), "C:/data/logs/a.txt");
  EXPECT_EQ(PathJoinToString("a", "b", "c", "d", "e", "f", "g", "h"), "a/b/c/d/e/f/g/h");
}

TEST(PathBuffer, JoinFailsWhenTheResultAndItsNulDoNotFit) {
  char buffer[8];
  // "abc/def" is 7 bytes: it fits 8 with its NUL...
  EXPECT_TRUE(PathJoin(buffer, 8, "abc", "def"));
  EXPECT_STREQ(buffer, "abc/def");
  // ...but not 7, which it would fill exactly. What was written so far stays.
  EXPECT_FALSE(PathJoin(buffer, 7, "abc", "def"));
  EXPECT_STREQ(buffer, "abc/");
  // "abc" needs 4 bytes with its NUL. The first component already fails, so nothing is kept.
  EXPECT_FALSE(PathJoin(buffer, 3, "abc"));
  EXPECT_STREQ(buffer, "");
  EXPECT_FALSE(PathJoin(nullptr, 8, "a"));
  EXPECT_FALSE(PathJoin(buffer, 0, "a"));

  std::string longComponent(5000, 'n');
  // The string form has a limit too: it returns what was joined before the component that did not
  // fit, which is nothing when that is the first.
  EXPECT_EQ(PathJoinToString("start", longComponent.c_str()), "start/");
  EXPECT_EQ(PathJoinToString(longComponent.c_str()), "");
}

TEST(PathBuffer, JoinTakesItsOwnBufferOnlyAsTheFirstComponent) {
  char buffer[32] = "C:\\base";
  ASSERT_TRUE(PathJoin(buffer, sizeof buffer, buffer, "sub"));
  EXPECT_STREQ(buffer, "C:/base/sub");
  // Copying "x" first would overwrite the buffer before it is read as the second component.
  EXPECT_FALSE(PathJoin(buffer, sizeof buffer, "x", buffer));
  // A text inside the buffer would be overwritten while it is copied.
  std::strcpy(buffer, "abc/def");
  EXPECT_FALSE(PathJoin(buffer, sizeof buffer, buffer + 4));
  // An unterminated buffer is not read past its end.
  char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_FALSE(PathJoin(full, sizeof full, full));
}

TEST(PathBuffer, DirectoryPartKeepsTheTrailingSeparator) {
  struct Case {
    const char* path;
    const char* folder;
  };
  // A trailing separator belongs to the last component, so "a/b/" gives "a/". A single component
  // with its separator, a root or a drive root comes back unchanged.
  const Case cases[] = {
      {"C:\\a\\b.txt", "C:\\a\\"}, {"C:\\a\\b\\", "C:\\a\\"}, {"a/b/", "a/"},
      {"a/b/c.txt", "a/b/"},       {"a\\b/c\\", "a\\b/"},     {"/usr/lib/", "/usr/"},
      {"a/", "a/"},                {"/", "/"},                {"name", ""},
      {"C:name", "C:"},            {"C:\\", "C:\\"},          {"", ""},
  };
  for (const Case& c : cases) {
    char out[260];
    ASSERT_TRUE(PathDirectoryPart(c.path, out, sizeof out)) << c.path;
    EXPECT_STREQ(out, c.folder) << c.path;
    EXPECT_EQ(PathParent(c.path), c.folder);
  }
}

TEST(PathBuffer, DirectoryPartRefusesWhatItCannotSplit) {
  // A folder or name of 256 characters is refused although out has room for 512, so the limit does
  // not come from the caller's buffer. "C:" alone is refused too, unlike "C:name".
  std::string longFolder = std::string(256, 'd') + "/name";
  std::string longName = "dir/" + std::string(256, 'n');
  for (const std::string& path : {longFolder, longName, std::string("C:")}) {
    // Starts with old text to show that a failure empties the buffer.
    char out[512] = "stale";
    EXPECT_FALSE(PathDirectoryPart(path.c_str(), out, sizeof out)) << path;
    EXPECT_STREQ(out, "");
    EXPECT_EQ(PathParent(path), "");
  }
  char small[4];
  // "abc/" needs 5 bytes with its NUL; "ab/" fills the 4 exactly.
  EXPECT_FALSE(PathDirectoryPart("abc/d", small, sizeof small));
  EXPECT_TRUE(PathDirectoryPart("ab/d", small, sizeof small));
  EXPECT_FALSE(PathDirectoryPart(nullptr, small, sizeof small));
}

TEST(PathBuffer, FileNamePartFollowsTheLastSeparator) {
  struct Case {
    const char* path;
    size_t offset;
  };
  const Case cases[] = {
      {"dir/sub\\name.ext", 8}, {"C:name", 2}, {"name", 0}, {"", 0}, {"dir/", 4},
  };
  for (const Case& c : cases) {
    // Compares pointers, not text: the result points into the argument. For "dir/" that is offset
    // 4, the closing NUL, so the name is empty.
    EXPECT_EQ(PathFileNamePart(c.path), c.path + c.offset) << c.path;
  }
  EXPECT_EQ(PathFileNamePart(nullptr), nullptr);
}

}  // namespace
}  // namespace Vell::Platform
