// The parse tree of a console command line: the tokens of the line and the nodes the
// console parser builds from them, and the listener interface through which the tree is
// checked.
//
// A command line is cut into ConsoleTokens (kind, start and end offsets, and whether the
// parser put the token in where the line lacked it); the nodes hold tokens and child
// nodes, and the root holds a copy of the line, which every node reaches through its
// parents. A tree is built, checked and bound for one call on the server's loop thread
// and then dropped; it is not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Vell {

class ConsoleParseListener;

enum ConsoleTokenKind : uint32_t {
  kConsoleAnyToken = 0,
  kConsoleIdentifier = 1,
  kConsoleString = 2,
  kConsoleInteger = 3,
  kConsoleFloat = 4,
  kConsoleBoolean = 5,
  kConsoleBlob = 6,
  kConsoleUnderscore = 7,
  kConsoleOpenParen = 8,
  kConsoleCloseParen = 9,
  kConsoleOpenBracket = 10,
  kConsoleCloseBracket = 11,
  kConsoleOpenBrace = 12,
  kConsoleCloseBrace = 13,
  kConsoleColon = 14,
  kConsoleComma = 15,
  kConsoleInvalid = 16,
  kConsoleEnd = 17,
};

struct ConsoleToken {
  uint32_t kind = kConsoleAnyToken;
  uint32_t start = 0;  // offsets into the line; the end is exclusive
  uint32_t end = 0;
  uint8_t expected = 0;  // put in by the parser, or a stray character: reported

  // Whether a literal's text holds a valid value of its kind. A string is either in
  // double quotes (at least two characters) or has a double quote at neither end; an
  // integer is read whole by strtoll with base 0, a float by strtod; a blob is in single
  // quotes around Base64 characters only.
  static bool IsString(const std::string& text);
  static bool IsInteger(const std::string& text);
  static bool IsFloat(const std::string& text);
  static bool IsBlob(const std::string& text);
};

enum ConsoleNodeKind : uint32_t {
  kConsoleCommandNode = 1,
  kConsoleValueNode = 2,
  kConsoleTupleNode = 3,
  kConsoleCollectionNode = 4,
  kConsoleStructureNode = 5,
  kConsoleMemberNode = 6,
  kConsoleMissingNode = 7,
  kConsoleTokenListNode = 8,
};

// The base of the parse tree's nodes. Stray tokens met before a node are its leading
// tokens, those met after it its trailing tokens.
class ConsoleNode {
 public:
  ConsoleNode(uint32_t kind, const ConsoleNode* parent) : kind_(kind), parent_(parent) {}
  virtual ~ConsoleNode() = default;
  ConsoleNode(const ConsoleNode&) = delete;
  ConsoleNode& operator=(const ConsoleNode&) = delete;

  // Appends the node's tokens in line order: the leading tokens, its own tokens and those
  // of its children, the trailing tokens. The base has no tokens of its own.
  virtual void CollectTokens(std::vector<ConsoleToken>& tokens) const;
  // Calls the listener for this node and then visits its parts in line order; the base
  // does nothing.
  virtual void Accept(ConsoleParseListener& listener) const;

  uint32_t Kind() const { return kind_; }
  const ConsoleNode* Parent() const { return parent_; }
  std::vector<ConsoleToken>& LeadingTokens() { return leading_; }
  const std::vector<ConsoleToken>& LeadingTokens() const { return leading_; }
  std::vector<ConsoleToken>& TrailingTokens() { return trailing_; }
  const std::vector<ConsoleToken>& TrailingTokens() const { return trailing_; }
  // Makes this node the holder of the command line (the root).
  void SetCommandText(std::string text) {
    commandText_ = std::move(text);
    holdsText_ = true;
  }

  // The command line: held by the root, found through the parents; empty when no node
  // on the way holds one.
  static const std::string& SourceText(const ConsoleNode& node);
  // The start of the first and the end of the last collected token; 0 and 0 without any.
  static std::pair<uint32_t, uint32_t> ChildrenRange(const ConsoleNode& node);
  // The part of the line that `token` covers.
  static std::string Text(const ConsoleNode& node, const ConsoleToken& token);
  // The line from `offset` to its end.
  static std::string TextFrom(const ConsoleNode& node, uint32_t offset);

 private:
  uint32_t kind_;
  const ConsoleNode* parent_;
  std::vector<ConsoleToken> leading_;
  std::vector<ConsoleToken> trailing_;
  std::string commandText_;
  bool holdsText_ = false;
};

// Visits a parse tree. Every operation does nothing unless a listener overrides it.
class ConsoleParseListener {
 public:
  virtual ~ConsoleParseListener() = default;

  // A token the parser put in where the line lacked it, or a stray character.
  virtual void ExpectedToken(const ConsoleToken& /*token*/, const ConsoleNode& /*node*/) {}
  // The token of a value node.
  virtual void CheckLiteral(const ConsoleToken& /*token*/, const ConsoleNode& /*node*/) {}
  // A value the line lacks.
  virtual void MissingValue(const ConsoleNode& /*node*/) {}
  // A list of tokens that should hold nothing but the end of the line.
  virtual void EndOfCommand(const ConsoleNode& /*node*/) {}
};

}  // namespace Vell
