// The secrets a process of the agent link hands its child on the standard input: what
// is written reads back, and every other text is refused.
#include "agent/LinkSecrets.h"

#include <gtest/gtest.h>

#include <string>

namespace Vell {
namespace {

const std::string kFingerprint(64, 'a');

TEST(LinkSecretsTest, WhatIsWrittenReadsBack) {
  const LinkSecrets secrets{"abc-DEF_123", kFingerprint};
  const std::string text = FormatLinkSecrets(secrets);
  EXPECT_EQ(text, "token=abc-DEF_123\nfingerprint=" + kFingerprint + "\n\n");
  auto parsed = ParseLinkSecrets(text);
  ASSERT_TRUE(parsed.Succeeded()) << parsed.GetFailure().GetMessage();
  EXPECT_EQ(parsed->token, secrets.token);
  EXPECT_EQ(parsed->fingerprint, secrets.fingerprint);
  auto reordered = ParseLinkSecrets("fingerprint=" + kFingerprint + "\ntoken=t\n\n");
  ASSERT_TRUE(reordered.Succeeded());
  EXPECT_EQ(reordered->token, "t");
}

TEST(LinkSecretsTest, AnythingButOneWellFormedBlockIsRefused) {
  const std::string fingerprintLine = "fingerprint=" + kFingerprint + "\n";
  const std::string cases[] = {
      "",
      "\n\n",
      "token=t\n\n",                                               // no fingerprint
      fingerprintLine + "\n",                                      // no token
      "token=t\n" + fingerprintLine,                               // no end mark
      "token=t\n" + fingerprintLine + "\n\n",                      // more after the mark
      "token=t\ntoken=u\n" + fingerprintLine + "\n",               // repeated
      "token=t\nport=1\n" + fingerprintLine + "\n",                // unknown line
      "token\n" + fingerprintLine + "\n",                          // no '='
      "token=\n" + fingerprintLine + "\n",                         // empty token
      "token=a b\n" + fingerprintLine + "\n",                      // blank in the token
      "token=t\r\n" + fingerprintLine + "\n",                      // CR in the token
      "token=" + std::string(129, 't') + "\n" + fingerprintLine + "\n",
      "token=t\nfingerprint=" + std::string(63, 'a') + "\n\n",
      "token=t\nfingerprint=" + std::string(63, 'a') + "g\n\n",
      "token=t\n" + fingerprintLine + "\n" + std::string(2000, 'x'),
  };
  for (const std::string& text : cases) {
    auto parsed = ParseLinkSecrets(text);
    EXPECT_TRUE(parsed.Failed()) << text;
    if (parsed.Failed()) {
      EXPECT_EQ(std::string(parsed.GetFailure().GetMessage()).rfind("Link secrets refused: ", 0), 0u);
    }
  }
}

TEST(LinkSecretsTest, ATokenOnlyBlockHoldsTheTokenAndNothingElse) {
  EXPECT_EQ(FormatLinkSecrets({"t1", ""}), "token=t1\n\n");
  auto parsed = ParseLinkSecrets("token=t1\n\n", LinkSecretsLines::kTokenOnly);
  ASSERT_TRUE(parsed.Succeeded()) << parsed.GetFailure().GetMessage();
  EXPECT_EQ(parsed->token, "t1");
  EXPECT_TRUE(parsed->fingerprint.empty());
  // A fingerprint line has no place in it, and the agent's form still needs one.
  EXPECT_TRUE(ParseLinkSecrets("token=t1\nfingerprint=" + kFingerprint + "\n\n", LinkSecretsLines::kTokenOnly).Failed());
  EXPECT_TRUE(ParseLinkSecrets("\n\n", LinkSecretsLines::kTokenOnly).Failed());
  EXPECT_TRUE(ParseLinkSecrets("token=t1\n\n").Failed());
}

}  // namespace
}  // namespace Vell
