/*
 * Checks the path helpers as text in, text out through one table, then the reading of the
 * process's working directory against a real folder. In the table test, small adapters give
 * helpers of different signatures one two-string form, so a single loop can call each row and
 * compare the text. The second test moves the whole process into a deep folder and must move it
 * back, or later tests would run from there.
 */
#include "base/Paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/base/ScratchFolder.h"

namespace Vell::Paths {
namespace {

// One row per call: the helper, its arguments and the text it must give ("true" and
// "false" for the predicates).
TEST(Paths, HelpersFollowTheStoredPathRules) {
  using Fn = std::function<std::string(const std::string&, const std::string&)>;
  // Drops the second argument, which is why rows for one-argument helpers leave b empty.
  auto pred = [](bool (*f)(const std::string&)) {
    return Fn([f](const std::string& a, const std::string&) { return f(a) ? "true" : "false"; });
  };
  auto one = [](std::string (*f)(const std::string&)) {
    return Fn([f](const std::string& a, const std::string&) { return f(a); });
  };
  // Case holds its Fn by reference, so these objects must live as long as the table. Join and
  // MakeAbsolute already take two strings and need no adapter.
  const Fn isRoot = pred(&IsRoot), isAbsolute = pred(&IsAbsolute), normalize = one(&Normalize),
           parent = one(&GetParentPath), fileName = one(&GetFileName), stem = one(&GetStem),
           join = Join, makeAbsolute = MakeAbsolute, longPath = one(&ToLongPath);
  struct Case {
    const char* helper;
    const Fn& fn;
    std::string a, b, expected;
  };
  // ToLongPath gives back 3 + 247 = 250 bytes unchanged, while 5 + 246 = 251 gain the long-path
  // prefix and backslashes. The share of 15 + 285 = 300 bytes also stays as it is, so length alone
  // does not decide.
  const std::string deep = "C:/" + std::string(247, 'a');  // 250 bytes
  const std::string deeper = "C:/a/" + std::string(246, 'b');  // 251 bytes
  const std::string share = "//server/share/" + std::string(285, 'c');  // 300 bytes
  // In MakeAbsolute, ../../../x on C:/a removes a with the first .. and the other two stop at the
  // root, giving C:/x. A path that is already absolute ignores the base, so /.. on C:/q gives /
  // and not C:/.
  const Case cases[] = {
      {"IsRoot", isRoot, "", "", "false"},
      {"IsRoot", isRoot, "\\", "", "true"},
      {"IsRoot", isRoot, "/", "", "true"},
      {"IsRoot", isRoot, "C:", "", "true"},
      {"IsRoot", isRoot, "C:\\", "", "true"},
      {"IsRoot", isRoot, "x:", "", "true"},
      {"IsRoot", isRoot, "C:x", "", "false"},
      {"IsRoot", isRoot, "C:/x", "", "false"},
      {"IsRoot", isRoot, "//", "", "true"},
      {"IsRoot", isRoot, "//server", "", "true"},
      {"IsRoot", isRoot, "//server/share", "", "true"},
      {"IsRoot", isRoot, "//server/share/", "", "true"},
      {"IsRoot", isRoot, "//server/share/x", "", "false"},
      {"IsRoot", isRoot, "a", "", "false"},
      {"Normalize", normalize, "C:", "", "C:/"},
      {"Normalize", normalize, "\\\\server\\share", "", "//server/share/"},
      {"Normalize", normalize, "a//", "", "a/"},
      {"Normalize", normalize, "a\\b\\", "", "a/b"},
      {"Normalize", normalize, "./a/../b", "", "./a/../b"},
      {"Normalize", normalize, "", "", ""},
      {"IsAbsolute", isAbsolute, "C:file", "", "true"},
      {"IsAbsolute", isAbsolute, "\\x", "", "true"},
      {"IsAbsolute", isAbsolute, "/x", "", "true"},
      {"IsAbsolute", isAbsolute, "x/y", "", "false"},
      {"IsAbsolute", isAbsolute, "", "", "false"},
      {"Join", join, "C:", "x", "C:/x"},
      {"Join", join, "a\\b", "c\\d", "a/b/c/d"},
      {"Join", join, "a", "/b", "/b"},
      {"Join", join, "a", "D:b", "D:b"},
      {"Join", join, "", "", ""},
      {"Join", join, "", "b/", "b"},
      {"Join", join, "a/", "", "a"},
      {"Join", join, "/", "x", "/x"},
      {"GetParentPath", parent, "/a", "", "/"},
      {"GetParentPath", parent, "C:/a", "", "C:/"},
      {"GetParentPath", parent, "C:/", "", "C:/"},
      {"GetParentPath", parent, "a", "", ""},
      {"GetParentPath", parent, "a/b/", "", "a"},
      {"GetParentPath", parent, "//server/share/x", "", "//server/share/"},
      {"GetParentPath", parent, "", "", ""},
      {"GetFileName", fileName, "C:/", "", ""},
      {"GetFileName", fileName, "a\\b\\c", "", "c"},
      {"GetFileName", fileName, "b/", "", "b/"},
      {"GetFileName", fileName, "a/b/", "", "b"},
      {"GetStem", stem, "a.b.c", "", "a.b"},
      {"GetStem", stem, "x/.hidden", "", ""},
      {"GetStem", stem, "dir.d/name", "", "name"},
      {"MakeAbsolute", makeAbsolute, "../x", "C:/a/b", "C:/a/x"},
      {"MakeAbsolute", makeAbsolute, "../../../x", "C:/a", "C:/x"},
      {"MakeAbsolute", makeAbsolute, "./x/./y", "/base", "/base/x/y"},
      {"MakeAbsolute", makeAbsolute, "/..", "C:/q", "/"},
      {"MakeAbsolute", makeAbsolute, "x", "", "x"},
      {"MakeAbsolute", makeAbsolute, "a/../..", "", ""},
      {"MakeAbsolute", makeAbsolute, "", "/base", ""},
      {"MakeAbsolute", makeAbsolute, "y/../../z", "//server/share/a", "//server/share/z"},
      {"ToLongPath", longPath, deep, "", deep},
      {"ToLongPath", longPath, deeper, "", "\\\\?\\C:\\a\\" + std::string(246, 'b')},
      {"ToLongPath", longPath, share, "", share},
      {"ToLongPath", longPath, "C:/short", "", "C:/short"},
  };
  for (const Case& c : cases) {
    // A failure in any row points at this same line, so the message names the call. EXPECT lets
    // the remaining rows run.
    EXPECT_EQ(c.fn(c.a, c.b), c.expected) << c.helper << "(" << c.a << ", " << c.b << ")";
  }
}

TEST(Paths, CurrentDirectoryIsReadWhateverItsLength) {
  Testing::ScratchFolder folder;
  // Deeper than any fixed path buffer of the platform layer.
  std::string deep = folder.Path().string();
  while (deep.size() < 600) deep += "/" + std::string(60, 'd');
  // Each round of the loop adds 61 bytes but names stay at 60, so the length comes from depth and
  // no added name nears the usual 255-byte limit.
  std::filesystem::create_directories(deep);
  const std::string before = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(deep.c_str()), 0);
  const std::string seen = GetCurrentDirectory();
  ASSERT_EQ(chdir(before.c_str()), 0);
  // chdir keeps the folder, not the spelling used to reach it, so this equality needs a scratch
  // path without symbolic links.
  EXPECT_EQ(seen, deep);
  EXPECT_EQ(GetCurrentDirectory(), before);
}

}  // namespace
}  // namespace Vell::Paths
