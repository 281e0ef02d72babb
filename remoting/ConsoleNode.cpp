/*
 * Literal checks work on the raw text of a token, quotes included. The node functions recover that
 * text from offsets, climbing the parents to the node that holds the line, so a node must not
 * outlive its parents.
 */
#include "remoting/ConsoleNode.h"

#include <cstdlib>

#include "binding/Base64Char.h"

namespace Vell {

bool ConsoleToken::IsString(const std::string& text) {
  const bool opens = !text.empty() && text.front() == '"';
  const bool closes = !text.empty() && text.back() == '"';
  if (!opens && !closes) return true;
  // A lone double quote is both first and last character; the size test keeps it from passing as a
  // quoted string.
  return text.size() > 1 && opens && closes;
}

bool ConsoleToken::IsInteger(const std::string& text) {
  if (text.empty()) return false;
  char* end = nullptr;
  // Base 0 lets "0x1F" and octal "010" pass. A number too large is still read to its end, so range
  // is not judged here.
  std::strtoll(text.c_str(), &end, 0);
  return end == text.c_str() + text.size();
}

bool ConsoleToken::IsFloat(const std::string& text) {
  if (text.empty()) return false;
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

bool ConsoleToken::IsBlob(const std::string& text) {
  if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return false;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    if (!Base64::IsBase64Char(text[i])) return false;
  }
  return true;
}

void ConsoleNode::CollectTokens(std::vector<ConsoleToken>& tokens) const {
  tokens.insert(tokens.end(), leading_.begin(), leading_.end());
  tokens.insert(tokens.end(), trailing_.begin(), trailing_.end());
}

void ConsoleNode::Accept(ConsoleParseListener&) const {}

const std::string& ConsoleNode::SourceText(const ConsoleNode& node) {
  static const std::string kNoText;
  for (const ConsoleNode* current = &node; current != nullptr; current = current->parent_) {
    // The flag, not the text, marks the holder, so an empty line still ends the search.
    if (current->holdsText_) return current->commandText_;
  }
  return kNoText;
}

std::pair<uint32_t, uint32_t> ConsoleNode::ChildrenRange(const ConsoleNode& node) {
  std::vector<ConsoleToken> tokens;
  tokens.reserve(64);
  node.CollectTokens(tokens);
  if (tokens.empty()) return {0, 0};
  return {tokens.front().start, tokens.back().end};
}

std::string ConsoleNode::Text(const ConsoleNode& node, const ConsoleToken& token) {
  const std::string& line = SourceText(node);
  // Bad offsets give an empty text; the subtraction below would wrap around if the end lay before
  // the start.
  if (token.start >= line.size() || token.end <= token.start) return std::string();
  return line.substr(token.start, token.end - token.start);
}

std::string ConsoleNode::TextFrom(const ConsoleNode& node, uint32_t offset) {
  const std::string& line = SourceText(node);
  return offset >= line.size() ? std::string() : line.substr(offset);
}

}  // namespace Vell
