/*
 * Puts a table of names through IsSafePathComponent and compares each answer with the one
 * expected.
 */
#include "base/SafeNames.h"

#include <gtest/gtest.h>

#include <string>

namespace Vell {
namespace {

TEST(SafeNames, OnlySingleComponentsThatStayInTheirFolderPass) {
  struct Case {
    // Held as std::string so that the row with a NUL inside keeps all three bytes.
    std::string text;
    bool safe;
  };
  const Case cases[] = {
      {"vell_client", true}, {"live", true},   {"1.2..3", true},   {"App (Beta).desktop", true},
      {"", false},           {".", false},     {"..", false},      {"a/b", false},
      {"..\\x", false},      {"/abs", false},  {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSafePathComponent(c.text), c.safe) << c.text;
}

}  // namespace
}  // namespace Vell
