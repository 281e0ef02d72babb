/*
 * Checks how syntax problems met in a parsed console command become the error text of a
 * BindingResult. The tests build the parse nodes by hand: tokens are offsets into the command
 * line, which the root node keeps and child nodes reach through their parents. The listener finds
 * a position and quotes the line from there. Only the first problem is kept, so a test that wants
 * a second message makes a new result and listener.
 */
#include "remoting/ConsoleCommandErrorListener.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Vell {
namespace {

// A node that holds tokens of its own, standing in for the parser's value, list and
// token-list nodes.
class TokenNode : public ConsoleNode {
 public:
  TokenNode(uint32_t kind, const ConsoleNode* parent, std::vector<ConsoleToken> tokens)
      : ConsoleNode(kind, parent), tokens_(std::move(tokens)) {}
  // The order matters: the first token collected marks where a message starts quoting, so leading
  // tokens go before the node's own.
  void CollectTokens(std::vector<ConsoleToken>& tokens) const override {
    tokens.insert(tokens.end(), LeadingTokens().begin(), LeadingTokens().end());
    tokens.insert(tokens.end(), tokens_.begin(), tokens_.end());
    tokens.insert(tokens.end(), TrailingTokens().begin(), TrailingTokens().end());
  }

 private:
  std::vector<ConsoleToken> tokens_;
};

// The end is one past the last character, so equal start and end mean a token with no text.
ConsoleToken Token(uint32_t kind, uint32_t start, uint32_t end, bool expected = false) {
  return {kind, start, end, static_cast<uint8_t>(expected ? 1 : 0)};
}

class ConsoleListenerTest : public ::testing::Test {
 protected:
  void Line(const std::string& text) { root_.SetCommandText(text); }

  TokenNode root_{kConsoleCommandNode, nullptr, {}};
  BindingResult result_;
  ConsoleCommandErrorListener listener_{&result_};
};

TEST_F(ConsoleListenerTest, ExpectedTokensQuoteTheLineFromTheirPosition) {
  Line("Foo [1 2]");
  TokenNode list(kConsoleCollectionNode, &root_, {});
  // The comma is reported only when its last field is set. Position 7 in this line is the digit 2,
  // hence the quoted 2].
  listener_.ExpectedToken(Token(kConsoleComma, 7, 7, false), list);
  EXPECT_TRUE(result_.Succeeded());  // not to be reported
  listener_.ExpectedToken(Token(kConsoleComma, 7, 7, true), list);
  EXPECT_EQ(result_.GetError(), "Expected , near: 2]");

  const struct {
    uint32_t kind;
    const char* name;
  } names[] = {{0, "token"}, {1, "identifier"}, {6, "blob"}, {9, ")"}, {14, ":"}, {16, "token"}, {99, "token"}};
  for (const auto& n : names) EXPECT_STREQ(ConsoleCommandErrorListener::TokenName(n.kind), n.name);

  BindingResult atEnd;
  ConsoleCommandErrorListener endListener(&atEnd);
  endListener.ExpectedToken(Token(kConsoleCloseBracket, 9, 9, true), list);
  EXPECT_EQ(atEnd.GetError(), "Expected ] near: ");
}

TEST_F(ConsoleListenerTest, LiteralsMustHoldValidValues) {
  // Each literal starts at offset 4 and runs to the end of the line; an empty error means it is
  // accepted. A lone quote cannot both open and close a string. The last two rows pass because
  // this check does not judge the spelling of booleans and identifiers.
  const struct {
    const char* line;
    uint32_t kind;
    const char* error;
  } cases[] = {
      {"Foo 12abc", kConsoleInteger, "Invalid integer value: 12abc"},
      {"Foo 0x1F", kConsoleInteger, ""},
      {"Foo 017", kConsoleInteger, ""},
      {"Foo -5", kConsoleInteger, ""},
      {"Foo 1.5e", kConsoleFloat, "Invalid float value: 1.5e"},
      {"Foo 1.5e3", kConsoleFloat, ""},
      {"Foo \"abc", kConsoleString, "Invalid string value: \"abc"},
      {"Foo \"", kConsoleString, "Invalid string value: \""},
      {"Foo \"a\\\"b\"", kConsoleString, ""},
      {"Foo 'QUJD'", kConsoleBlob, ""},
      {"Foo 'QU JD'", kConsoleBlob, "Invalid blob value: 'QU JD'"},
      {"Foo 'QUJD", kConsoleBlob, "Invalid blob value: 'QUJD"},
      {"Foo tru", kConsoleBoolean, ""},
      {"Foo 9x", kConsoleIdentifier, ""},
  };
  for (const auto& c : cases) {
    BindingResult result;
    ConsoleCommandErrorListener listener(&result);
    TokenNode root(kConsoleCommandNode, nullptr, {});
    root.SetCommandText(c.line);
    const uint32_t end = static_cast<uint32_t>(std::string(c.line).size());
    TokenNode value(kConsoleValueNode, &root, {Token(c.kind, 4, end)});
    listener.CheckLiteral(Token(c.kind, 4, end), value);
    EXPECT_EQ(result.GetError(), c.error) << c.line;
  }
}

TEST_F(ConsoleListenerTest, MissingValuesQuoteFromTheirFirstTokenOrTheWholeLine) {
  Line("Foo [1,,2]");
  TokenNode list(kConsoleCollectionNode, &root_, {Token(kConsoleOpenBracket, 4, 5)});
  // Without tokens the node has no position, and the list's bracket at 4 is not used instead, so
  // the whole line is quoted.
  TokenNode missing(kConsoleMissingNode, &list, {});
  listener_.MissingValue(missing);
  EXPECT_EQ(result_.GetError(), "Missing value near: Foo [1,,2]");

  BindingResult second;
  ConsoleCommandErrorListener listener(&second);
  TokenNode withLeading(kConsoleMissingNode, &list, {});
  // This comma at 7 gives the node a position, so the quote starts at the second comma.
  withLeading.LeadingTokens().push_back(Token(kConsoleComma, 7, 8));
  listener.MissingValue(withLeading);
  EXPECT_EQ(second.GetError(), "Missing value near: ,2]");
}

TEST_F(ConsoleListenerTest, OnlyTheEndMayFollowTheCommand) {
  Line("Foo a, b");
  TokenNode clean(kConsoleTokenListNode, &root_, {Token(kConsoleEnd, 8, 8)});
  listener_.EndOfCommand(clean);
  EXPECT_TRUE(result_.Succeeded());

  TokenNode rest(kConsoleTokenListNode, &root_,
                 {Token(kConsoleComma, 5, 6), Token(kConsoleIdentifier, 7, 8), Token(kConsoleEnd, 8, 8)});
  listener_.EndOfCommand(rest);
  EXPECT_EQ(result_.GetError(), "Syntax error near: , b");

  BindingResult empty;
  ConsoleCommandErrorListener listener(&empty);
  // A list without even the end token is an error as well, and quotes the whole line for want of a
  // position.
  TokenNode nothing(kConsoleTokenListNode, &root_, {});
  listener.EndOfCommand(nothing);
  EXPECT_EQ(empty.GetError(), "Syntax error near: Foo a, b");
}

TEST_F(ConsoleListenerTest, TheFirstProblemVisitedIsTheOneReported) {
  Line("Foo [,] 12abc");
  TokenNode list(kConsoleCollectionNode, &root_, {Token(kConsoleOpenBracket, 4, 5)});
  TokenNode missing(kConsoleMissingNode, &list, {});
  TokenNode value(kConsoleValueNode, &root_, {Token(kConsoleInteger, 8, 13)});
  // Each of these four calls would report an error by itself; the order in which they are made
  // decides which one stays.
  listener_.MissingValue(missing);
  listener_.CheckLiteral(Token(kConsoleInteger, 8, 13), value);
  listener_.ExpectedToken(Token(kConsoleComma, 8, 8, true), value);
  listener_.EndOfCommand(list);
  EXPECT_EQ(result_.GetError(), "Missing value near: Foo [,] 12abc");
}

TEST(ConsoleNodeTest, TextsComeFromTheRootsLine) {
  ConsoleNode root(kConsoleCommandNode, nullptr);
  root.SetCommandText("Sum 1 2");
  ConsoleNode child(kConsoleValueNode, &root);
  ConsoleNode grandchild(kConsoleValueNode, &child);
  // Compares addresses: a descendant returns the root's own string, not a copy.
  EXPECT_EQ(&ConsoleNode::SourceText(grandchild), &ConsoleNode::SourceText(root));
  EXPECT_EQ(ConsoleNode::Text(grandchild, Token(kConsoleInteger, 4, 5)), "1");
  EXPECT_EQ(ConsoleNode::Text(grandchild, Token(kConsoleEnd, 7, 7)), "");
  // End 40 is cut to the line's length of 7, leaving the character at 6. A start past the end
  // gives an empty text.
  EXPECT_EQ(ConsoleNode::Text(grandchild, Token(kConsoleInteger, 6, 40)), "2");
  EXPECT_EQ(ConsoleNode::TextFrom(grandchild, 40), "");
  ConsoleNode orphan(kConsoleValueNode, nullptr);
  EXPECT_EQ(ConsoleNode::SourceText(orphan), "");
  EXPECT_EQ(ConsoleNode::ChildrenRange(orphan), (std::pair<uint32_t, uint32_t>(0, 0)));
  child.LeadingTokens().push_back(Token(kConsoleComma, 2, 3));
  child.TrailingTokens().push_back(Token(kConsoleColon, 5, 6));
  // The range runs from the leading token's start, 2, to the trailing token's end, 6.
  EXPECT_EQ(ConsoleNode::ChildrenRange(child), (std::pair<uint32_t, uint32_t>(2, 6)));
}

}  // namespace
}  // namespace Vell
