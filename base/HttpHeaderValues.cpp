/*
 * Reads header values in two steps: TokenizeHeaderValue cuts the text into a flat token list with
 * the delimiters kept in it, and ParseHeaderValueList walks that list once with an index, using
 * those delimiter tokens to tell entries, parameters and values apart.
 */
#include "base/HttpHeaderValues.h"

#include <utility>

#include "base/StringUtils.h"

namespace Vell::Http {

namespace {

size_t SkipBlanks(const std::string& text, size_t position) {
  while (position < text.size() && (text[position] == ' ' || text[position] == '\t')) ++position;
  return position;
}

}  // namespace

void TokenizeHeaderValue(std::vector<std::string>& tokens, const std::string& text,
                         const char* delimiters) {
  tokens.clear();
  size_t position = SkipBlanks(text, 0);
  while (position < text.size()) {
    const size_t delimiter = text.find_first_of(delimiters, position);
    const size_t end = delimiter == std::string::npos ? text.size() : delimiter;
    if (end > position) tokens.emplace_back(text, position, end - position);
    if (delimiter == std::string::npos) break;
    tokens.emplace_back(1, text[delimiter]);
    position = SkipBlanks(text, delimiter + 1);
  }
}

// For "a;Q=1, b" the tokens are a ; Q = 1 , b, which give entry a with q -> 1, then entry b.
void ParseHeaderValueList(std::vector<HeaderValueEntry>& entries, const std::string& text) {
  entries.clear();
  std::vector<std::string> tokens;
  TokenizeHeaderValue(tokens, text, ",;=");
  size_t next = 0;
  const auto remaining = [&] { return tokens.size() - next; };
  while (next < tokens.size()) {
    HeaderValueEntry entry;
    // Takes one token on every turn, whatever it is, so the outer loop ends on malformed text too.
    entry.value = Text::ToLower(tokens[next++]);
    while (remaining() >= 2 && tokens[next] == ";") {
      std::string name = Text::ToLower(tokens[next + 1]);
      next += 2;
      std::string value;
      if (remaining() >= 2 && tokens[next] == "=") {
        value = std::move(tokens[next + 1]);
        next += 2;
      }
      // emplace leaves a name that is already there alone, so "a;q=1;q=2" keeps 1.
      entry.parameters.emplace(std::move(name), std::move(value));
    }
    if (remaining() >= 1 && tokens[next] == ",") ++next;
    entries.push_back(std::move(entry));
  }
}

}  // namespace Vell::Http
