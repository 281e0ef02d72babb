/*
 * Tests how an argument list is split at "--", searched for options, redacted, filtered and copied
 * into an argv array. Each test builds its own list, so they share no state and can run in any
 * order. The lookups keep three cases apart: an option that is absent, one named without "=", and
 * one with an empty value. Only the argv test deals with raw memory, and it frees the copies it
 * receives.
 */
#include "base/CommandLineOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Memory.h"

namespace Vell {
namespace {

TEST(CommandLineOptions, SplitsAtTheFirstDoubleDash) {
  struct Case {
    Arguments arguments;
    Arguments primary;
    Arguments passThrough;
  };
  const Case cases[] = {
      {{"a", "--", "b", "c"}, {"a"}, {"b", "c"}},
      {{"a", "--"}, {"a"}, {}},
      {{"--", "--", "x"}, {}, {"--", "x"}},
      {{"a", "---", "b"}, {"a", "---", "b"}, {}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    SplitArguments split = SplitAtPassThrough(c.arguments);
    EXPECT_EQ(split.primary, c.primary);
    EXPECT_EQ(split.passThrough, c.passThrough);
  }
}

TEST(CommandLineOptions, ValuedOptionsAndFlags) {
  const Arguments arguments = {"--locale=en_US", "--locale=de_DE", "--agent-port=5",
                               "--log-root", "--client-config-url=https://a/?x=1&y=2"};
  // With the option given twice, the first one wins.
  EXPECT_EQ(OptionValue(Option::kLocale, arguments), "en_US");
  // The value is everything after the first "=".
  EXPECT_EQ(OptionValue(Option::kClientConfigUrl, arguments), "https://a/?x=1&y=2");
  // A name without "=" is a flag, not a value; "--agent" is no prefix of "--agent-port=".
  EXPECT_EQ(OptionValue(Option::kLogRoot, arguments, std::string("default")), "default");
  EXPECT_FALSE(OptionValue(Option::kLogRoot, arguments).has_value());
  EXPECT_TRUE(HasOption(Option::kLogRoot, arguments));
  EXPECT_FALSE(OptionValue(Option::kAgent, arguments).has_value());
  EXPECT_FALSE(HasOption(Option::kAgent, arguments));
  EXPECT_FALSE(IsAgentMode(arguments));
  EXPECT_TRUE(IsAgentMode({"--agent"}));
  EXPECT_FALSE(HasOption(Option::kAgent, {}));
  // An empty value is still a value: the result is present and empty, unlike the missing one for a
  // bare flag.
  EXPECT_EQ(OptionValue(Option::kSessionId, {"--session-id="}), "");
}

TEST(CommandLineOptions, RedactsSensitiveValuesAndTokens) {
  // The first argument has its value glued on without "=", and is still redacted as if it had one.
  // The last is shorter than any sensitive name and stays.
  const Arguments arguments = {"--login.sessionKey" + std::string("abc"),
                               "--login.userId=42",
                               "--vso-auth.password=secret=more",
                               "--vellclient-auth-token=T0k3n",
                               "--agent-auth-token=t",
                               "--locale=en_US",
                               "--login.session"};
  const Arguments expected = {"--login.sessionKey=<redacted>", "--login.userId=<redacted>",
                              "--vso-auth.password=<redacted>", "--vellclient-auth-token=<redacted>",
                              "--agent-auth-token=<redacted>", "--locale=en_US",
                              "--login.session"};
  EXPECT_EQ(RedactCommandLine(arguments), expected);
}

TEST(CommandLineOptions, RemovesEveryArgumentContainingText) {
  // The text may stand anywhere in an argument, so the third one goes too.
  Arguments arguments = {"a", "--restart-timestamp=5", "x--restart-timestampy", "b"};
  RemoveArgumentsContaining(arguments, Option::kRestartTimestamp);
  EXPECT_EQ(arguments, (Arguments{"a", "b"}));
}

TEST(CommandLineOptions, ArgumentsToArgvAppendsOwnedCopies) {
  CommandLineArgs list;
  char* slots[3] = {};
  list.values = slots;
  ASSERT_TRUE(ArgumentsToArgv(&list, {"one", ""}));
  // The second call continues at `count`, filling slot 2 after slots 0 and 1.
  ASSERT_TRUE(ArgumentsToArgv(&list, {"three"}));
  ASSERT_EQ(list.count, 3);
  EXPECT_STREQ(list.values[0], "one");
  EXPECT_STREQ(list.values[1], "");
  EXPECT_STREQ(list.values[2], "three");
  // The slots are on the stack, so only the strings are freed.
  for (int32_t i = 0; i < list.count; ++i) Memory::Free(list.values[i]);
}

}  // namespace
}  // namespace Vell
