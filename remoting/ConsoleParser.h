// Console command lines: the tokenizer, the parser and the node kinds of the parse tree
// (remoting/ConsoleNode.h has the base and the tokens).
//
// A line is a function name followed by arguments separated by blanks: literals
// (identifiers, "strings", numbers, true/false, 'base64 blobs', "_" for "not given"),
// (tuples), [collections] and {structures: with members}. The parser never fails: it
// puts in the pieces the line lacks as tokens marked expected, or as missing-value
// nodes, and keeps stray tokens as the leading tokens of the node that follows them,
// so that ConsoleCommandErrorListener can report the first problem in line order.
// Containers nested deeper than Binding::kMaxNestingDepth are not parsed; the command
// then reports where the nesting went too deep.
//
// A tree is made for one line, used by one thread and dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "remoting/ConsoleNode.h"

namespace Vell {

namespace ConsoleTokenizer {
// Cuts the line into tokens, the last one an End token at the line's length.
void Tokenize(const std::string& line, std::vector<ConsoleToken>& tokens);
}  // namespace ConsoleTokenizer

// A list of tokens that should hold nothing but the end of the line: a command's
// remaining tokens, or the stray tokens in front of a node.
class ConsoleTokenListNode : public ConsoleNode {
 public:
  ConsoleTokenListNode(const ConsoleNode* parent, std::vector<ConsoleToken> tokens)
      : ConsoleNode(kConsoleTokenListNode, parent), tokens_(std::move(tokens)) {}
  void CollectTokens(std::vector<ConsoleToken>& tokens) const override;
  void Accept(ConsoleParseListener& listener) const override;
  const std::vector<ConsoleToken>& Tokens() const { return tokens_; }

 private:
  std::vector<ConsoleToken> tokens_;
};

class ConsoleValueNode : public ConsoleNode {
 public:
  ConsoleValueNode(const ConsoleNode* parent, const ConsoleToken& token)
      : ConsoleNode(kConsoleValueNode, parent), token_(token) {}
  void CollectTokens(std::vector<ConsoleToken>& tokens) const override;
  void Accept(ConsoleParseListener& listener) const override;
  const ConsoleToken& Token() const { return token_; }

 private:
  ConsoleToken token_;
};

class ConsoleMissingNode : public ConsoleNode {
 public:
  explicit ConsoleMissingNode(const ConsoleNode* parent) : ConsoleNode(kConsoleMissingNode, parent) {}
  void Accept(ConsoleParseListener& listener) const override;
};

// A member of a structure: key, colon and value.
class ConsoleMemberNode : public ConsoleNode {
 public:
  explicit ConsoleMemberNode(const ConsoleNode* parent) : ConsoleNode(kConsoleMemberNode, parent) {}
  void CollectTokens(std::vector<ConsoleToken>& tokens) const override;
  void Accept(ConsoleParseListener& listener) const override;

  ConsoleToken key;
  ConsoleToken colon;
  std::unique_ptr<ConsoleNode> value;
};

// A tuple, collection or structure: its brackets and, in line order, its elements (or
// members) and the commas between them.
class ConsoleContainerNode : public ConsoleNode {
 public:
  struct Part {
    ConsoleToken comma;                 // when node is null
    std::unique_ptr<ConsoleNode> node;  // an element or member
  };

  ConsoleContainerNode(uint32_t kind, const ConsoleNode* parent) : ConsoleNode(kind, parent) {}
  void CollectTokens(std::vector<ConsoleToken>& tokens) const override;
  void Accept(ConsoleParseListener& listener) const override;
  // The elements (members for a structure) in line order.
  std::vector<const ConsoleNode*> Elements() const;

  ConsoleToken open;
  ConsoleToken close;
  std::vector<Part> parts;
};

class ConsoleTupleNode : public ConsoleContainerNode {
 public:
  explicit ConsoleTupleNode(const ConsoleNode* parent) : ConsoleContainerNode(kConsoleTupleNode, parent) {}
};
class ConsoleCollectionNode : public ConsoleContainerNode {
 public:
  explicit ConsoleCollectionNode(const ConsoleNode* parent) : ConsoleContainerNode(kConsoleCollectionNode, parent) {}
};
class ConsoleStructureNode : public ConsoleContainerNode {
 public:
  explicit ConsoleStructureNode(const ConsoleNode* parent) : ConsoleContainerNode(kConsoleStructureNode, parent) {}
};

// The root: the command's name, its arguments and the tokens left after them. It holds
// the line.
class ConsoleCommandNode : public ConsoleNode {
 public:
  ConsoleCommandNode() : ConsoleNode(kConsoleCommandNode, nullptr) {}
  void CollectTokens(std::vector<ConsoleToken>& tokens) const override;
  void Accept(ConsoleParseListener& listener) const override;

  ConsoleToken name;
  std::vector<std::unique_ptr<ConsoleNode>> arguments;
  std::unique_ptr<ConsoleTokenListNode> remaining;
  // The offset of the container that opened one level too many; -1 when none did.
  int64_t tooDeepAt = -1;
};

namespace ConsoleParser {
std::unique_ptr<ConsoleCommandNode> Parse(const std::string& line);
}  // namespace ConsoleParser

}  // namespace Vell
