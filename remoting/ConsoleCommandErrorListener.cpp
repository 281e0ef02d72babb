/*
 * Each handler returns at once when the result has already failed, then tests one kind of problem
 * and writes the message into that shared result. The visit itself is not cut short, so these
 * opening tests are what keep a later problem from replacing the first.
 */
#include "remoting/ConsoleCommandErrorListener.h"

#include <vector>

#include "base/StringPrintf.h"

namespace Vell {

const char* ConsoleCommandErrorListener::TokenName(uint32_t kind) {
  // The order must follow ConsoleTokenKind, as the kind is the index. The sixteen names cover
  // kinds 0 to 15; the invalid and end kinds fall back to "token".
  static const char* const kNames[] = {"token", "identifier", "string", "integer", "float", "boolean",
                                       "blob",  "_",          "(",      ")",       "[",     "]",
                                       "{",     "}",          ":",      ","};
  return kind < sizeof kNames / sizeof kNames[0] ? kNames[kind] : "token";
}

void ConsoleCommandErrorListener::ExpectedToken(const ConsoleToken& token, const ConsoleNode& node) {
  if (!result_->Succeeded() || !token.expected) return;
  result_->SetError(
      StringPrintf("Expected %1 near: %2", TokenName(token.kind), ConsoleNode::TextFrom(node, token.start)));
}

void ConsoleCommandErrorListener::CheckLiteral(const ConsoleToken& token, const ConsoleNode& node) {
  if (!result_->Succeeded()) return;
  const std::string text = ConsoleNode::Text(node, token);
  const char* message = nullptr;
  // Identifiers, booleans and the underscore leave `message` null and pass without a check.
  switch (token.kind) {
    case kConsoleString:
      if (!ConsoleToken::IsString(text)) message = "Invalid string value: %1";
      break;
    case kConsoleInteger:
      if (!ConsoleToken::IsInteger(text)) message = "Invalid integer value: %1";
      break;
    case kConsoleFloat:
      if (!ConsoleToken::IsFloat(text)) message = "Invalid float value: %1";
      break;
    case kConsoleBlob:
      if (!ConsoleToken::IsBlob(text)) message = "Invalid blob value: %1";
      break;
    default:
      break;
  }
  if (message != nullptr) result_->SetError(StringPrintf(message, text));
}

void ConsoleCommandErrorListener::MissingValue(const ConsoleNode& node) {
  if (!result_->Succeeded()) return;
  result_->SetError(StringPrintf("Missing value near: %1",
                                 ConsoleNode::TextFrom(node, ConsoleNode::ChildrenRange(node).first)));
}

void ConsoleCommandErrorListener::EndOfCommand(const ConsoleNode& node) {
  if (!result_->Succeeded()) return;
  std::vector<ConsoleToken> tokens;
  tokens.reserve(64);
  node.CollectTokens(tokens);
  // Exactly one end token is accepted. An empty list is an error too, and so is an end token with
  // a stray token before it.
  if (tokens.size() == 1 && tokens[0].kind == kConsoleEnd) return;
  const uint32_t from = tokens.empty() ? 0 : tokens[0].start;
  result_->SetError(StringPrintf("Syntax error near: %1", ConsoleNode::TextFrom(node, from)));
}

}  // namespace Vell
