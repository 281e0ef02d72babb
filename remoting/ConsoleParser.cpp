/*
 * Turns a console command line into a tree of nodes and walks that tree for a listener. Tokenize
 * cuts the line into offset ranges closed by one End token; Parser then reads them once from left
 * to right and hangs the nodes under the command root. Tokens hold only offsets, so reading their
 * text needs the line that the root keeps. The finished tree has two walks: CollectTokens gathers
 * the tokens, and Accept calls the listener, where the order of calls inside a node decides which
 * problem is heard first.
 */
#include "remoting/ConsoleParser.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "binding/BindingReaderLimits.h"

namespace Vell {
namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentifierChar(char c) { return IsLetter(c) || IsDigit(c) || c == '_' || c == '-'; }

// The end of the line counts as a delimiter, so a loop that steps until it finds one stops there.
bool IsDelimiter(const std::string& line, size_t at) {
  if (at >= line.size()) return true;
  switch (line[at]) {
    case ' ':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case ',':
    case ':':
      return true;
    default:
      return false;
  }
}

// The word must be given in lower case, since only the line's letters are folded. The closing
// delimiter test keeps longer names whole: "TRUE," matches, while "trueish" fails and is read as
// an identifier. A start beyond the line's size would make the subtraction wrap.
bool WordAt(const std::string& line, size_t at, const char* word, size_t length) {
  if (line.size() - at < length) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = line[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return IsDelimiter(line, at + length);
}

// The kind of a number starting at `at` (after an optional sign), or 0 when it reads as
// neither an integer nor a double.
uint32_t NumberKind(const std::string& line, size_t at) {
  size_t digits = at;
  if (line[digits] == '+' || line[digits] == '-') ++digits;
  // The C readers would skip blanks and take a second sign; a number here has neither.
  if (digits >= line.size() || line[digits] == ' ' || line[digits] == '+' || line[digits] == '-') return 0;
  const char* start = line.c_str() + digits;
  char* end = nullptr;
  errno = 0;
  // Base 0 also takes hexadecimal and leading-zero octal forms. Only the place where reading stops
  // matters, not the value: "12" and "12abc" are both integers, while "1.5" stops at the point and
  // goes on to strtod. A number too large for 64 bits still counts as an integer here.
  std::strtoll(start, &end, 0);
  if (end != start) {
    const char next = *end;
    if (next != '.' && next != 'e' && next != 'E' && next != 'p' && next != 'P') return uint32_t{kConsoleInteger};
  }
  // Also reached when strtoll read nothing, as for the ".5" of "-.5".
  std::strtod(start, &end);
  return end != start ? uint32_t{kConsoleFloat} : 0u;
}

// Offsets are narrowed to 32 bits. The parser's own tokens are expected ones of zero width, placed
// where the missing piece belongs.
ConsoleToken MakeToken(uint32_t kind, size_t start, size_t end, bool expected = false) {
  return {kind, static_cast<uint32_t>(start), static_cast<uint32_t>(end), static_cast<uint8_t>(expected ? 1 : 0)};
}

uint32_t SingleCharacterKind(char c) {
  switch (c) {
    case '(':
      return kConsoleOpenParen;
    case ')':
      return kConsoleCloseParen;
    case '[':
      return kConsoleOpenBracket;
    case ']':
      return kConsoleCloseBracket;
    case '{':
      return kConsoleOpenBrace;
    case '}':
      return kConsoleCloseBrace;
    case ',':
      return kConsoleComma;
    case ':':
      return kConsoleColon;
    case '_':
      return kConsoleUnderscore;
    default:
      return 0;
  }
}

// Visits stray tokens as a list of their own, so that the list's test runs first.
void AcceptTokenList(const std::vector<ConsoleToken>& tokens, const ConsoleNode& owner,
                     ConsoleParseListener& listener) {
  if (tokens.empty()) return;
  // This node lives only for the call, so a listener must not keep a pointer to it.
  ConsoleTokenListNode list(&owner, tokens);
  list.Accept(listener);
}

// Tokens that were simply read pass in silence; stray characters are marked expected too, so they
// are reported the same way.
void AcceptToken(const ConsoleToken& token, const ConsoleNode& owner, ConsoleParseListener& listener) {
  if (token.expected != 0) listener.ExpectedToken(token, owner);
}

void Append(std::vector<ConsoleToken>& to, const std::vector<ConsoleToken>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Recursive descent over the token list. The index steps forward only from a token that is not
// End, so it can't leave the list and Current() needs no bounds check. The token list and the root
// must outlive the parser; the nodes take copies of the tokens.
class Parser {
 public:
  Parser(const std::vector<ConsoleToken>& tokens, ConsoleCommandNode& root) : tokens_(tokens), root_(root) {}

  void ParseCommand() {
    // Safe to index even for an empty line, because Tokenize adds the End token in any case.
    const ConsoleToken& first = tokens_[0];
    if (first.kind == kConsoleIdentifier) {
      root_.name = first;
      next_ = 1;
    } else {
      // The token that is not a name stays unread and becomes the first argument: "5 x" gets an
      // empty name at offset 0 and the arguments 5 and x.
      root_.name = MakeToken(kConsoleIdentifier, first.start, first.start, true);
    }
    while (Current().kind != kConsoleEnd) root_.arguments.push_back(ParseValue(&root_, 0, 0, 0));
    // The loop above stops only at End, so the list holds just that token.
    std::vector<ConsoleToken> rest(tokens_.begin() + static_cast<ptrdiff_t>(next_), tokens_.end());
    root_.remaining = std::make_unique<ConsoleTokenListNode>(&root_, std::move(rest));
  }

 private:
  const ConsoleToken& Current() const { return tokens_[next_]; }
  bool AtEnd() const { return Current().kind == kConsoleEnd; }
  // Places a missing closing bracket directly behind the last token read, ahead of any trailing
  // blanks.
  uint32_t LastEnd() const { return next_ == 0 ? 0 : tokens_[next_ - 1].end; }

  // Relies on the literal kinds being numbered in one run from kConsoleIdentifier to
  // kConsoleUnderscore; ParseValue tests the same range.
  static bool StartsValue(uint32_t kind) {
    return (kind >= kConsoleIdentifier && kind <= kConsoleUnderscore) || kind == kConsoleOpenParen ||
           kind == kConsoleOpenBracket || kind == kConsoleOpenBrace;
  }

  // Returns a node in every case and leaves a stop token for the caller. The depth is the number
  // of containers already around the value. For "(:)" the colon becomes a leading token, the
  // bracket then ends the search, and a missing node carries the colon.
  std::unique_ptr<ConsoleNode> ParseValue(const ConsoleNode* parent, uint32_t stop, uint32_t otherStop,
                                          uint32_t depth) {
    std::vector<ConsoleToken> leading;
    while (!AtEnd() && Current().kind != stop && Current().kind != otherStop && !StartsValue(Current().kind)) {
      leading.push_back(Current());
      ++next_;
    }
    std::unique_ptr<ConsoleNode> node;
    const uint32_t kind = AtEnd() ? kConsoleEnd : Current().kind;
    if (kind >= kConsoleIdentifier && kind <= kConsoleUnderscore) {
      node = std::make_unique<ConsoleValueNode>(parent, Current());
      ++next_;
    } else if (kind == kConsoleOpenParen || kind == kConsoleOpenBracket || kind == kConsoleOpenBrace) {
      // A container's own level is depth + 1, so at most kMaxNestingDepth - 1 containers can nest.
      // This bounds the recursion here and in the later walks of the tree.
      if (depth + 1 >= Binding::kMaxNestingDepth) {
        // Too deep to walk safely: the rest of the line is left unparsed.
        if (root_.tooDeepAt < 0) root_.tooDeepAt = Current().start;
        while (!AtEnd()) leading.push_back(tokens_[next_++]);
        // With the index now on End, each enclosing container finishes with an expected closing
        // bracket.
        node = std::make_unique<ConsoleMissingNode>(parent);
      } else if (kind == kConsoleOpenBrace) {
        node = ParseStructure(parent, depth + 1);
      } else {
        node = ParseList(parent, kind, depth + 1);
      }
    } else {
      node = std::make_unique<ConsoleMissingNode>(parent);
    }
    node->LeadingTokens() = std::move(leading);
    return node;
  }

  // Keeps elements and commas alternating, whatever the line holds: a gap between commas gets a
  // missing node and two neighbouring values get an expected comma. A closing bracket of another
  // kind does not end the list; ParseValue collects it as a stray token.
  std::unique_ptr<ConsoleNode> ParseList(const ConsoleNode* parent, uint32_t openKind, uint32_t depth) {
    std::unique_ptr<ConsoleContainerNode> list;
    if (openKind == kConsoleOpenParen) {
      list = std::make_unique<ConsoleTupleNode>(parent);
    } else {
      list = std::make_unique<ConsoleCollectionNode>(parent);
    }
    const uint32_t closeKind = openKind == kConsoleOpenParen ? kConsoleCloseParen : kConsoleCloseBracket;
    list->open = Current();
    ++next_;
    bool expectValue = true;
    bool sawComma = false;
    for (;;) {
      const ConsoleToken& token = Current();
      if (token.kind == closeKind || token.kind == kConsoleEnd) {
        // A comma promises another value, so "(1,)" has two elements, the second missing. Without
        // the sawComma test, "()" would get a missing element too.
        if (expectValue && sawComma) list->parts.push_back({{}, std::make_unique<ConsoleMissingNode>(list.get())});
        if (token.kind == closeKind) {
          list->close = token;
          ++next_;
        } else {
          // For "(1  " the bracket is placed at offset 2, behind the 1.
          list->close = MakeToken(closeKind, LastEnd(), LastEnd(), true);
        }
        break;
      }
      if (token.kind == kConsoleComma) {
        if (expectValue) list->parts.push_back({{}, std::make_unique<ConsoleMissingNode>(list.get())});
        list->parts.push_back({token, nullptr});
        ++next_;
        expectValue = true;
        sawComma = true;
        continue;
      }
      // In "(1 2)" the comma is put in with zero width at offset 3, where the 2 starts.
      if (!expectValue) list->parts.push_back({MakeToken(kConsoleComma, token.start, token.start, true), nullptr});
      list->parts.push_back({{}, ParseValue(list.get(), kConsoleComma, closeKind, depth)});
      expectValue = false;
    }
    return list;
  }

  // Works like ParseList with members for elements, except that a trailing comma adds nothing:
  // "{a:1,}" has one member, while "{,a:1}" gets an empty one in front.
  std::unique_ptr<ConsoleNode> ParseStructure(const ConsoleNode* parent, uint32_t depth) {
    auto structure = std::make_unique<ConsoleStructureNode>(parent);
    structure->open = Current();
    ++next_;
    bool expectMember = true;
    for (;;) {
      const ConsoleToken& token = Current();
      if (token.kind == kConsoleCloseBrace || token.kind == kConsoleEnd) {
        if (token.kind == kConsoleCloseBrace) {
          structure->close = token;
          ++next_;
        } else {
          structure->close = MakeToken(kConsoleCloseBrace, LastEnd(), LastEnd(), true);
        }
        break;
      }
      if (token.kind == kConsoleComma) {
        if (expectMember) {
          // Key, colon and value are all put in at the comma, so that each comma still follows a
          // member.
          auto member = std::make_unique<ConsoleMemberNode>(structure.get());
          member->key = MakeToken(kConsoleString, token.start, token.start, true);
          member->colon = MakeToken(kConsoleColon, token.start, token.start, true);
          member->value = std::make_unique<ConsoleMissingNode>(member.get());
          structure->parts.push_back({{}, std::move(member)});
        }
        structure->parts.push_back({token, nullptr});
        ++next_;
        expectMember = true;
        continue;
      }
      if (!expectMember) {
        structure->parts.push_back({MakeToken(kConsoleComma, token.start, token.start, true), nullptr});
      }
      structure->parts.push_back({{}, ParseMember(structure.get(), depth)});
      expectMember = false;
    }
    return structure;
  }

  // Each missing piece is put in without reading a token. In "{5:1}" the 5 can't be a key, so it
  // becomes the value of a member with expected key and colon; the caller then adds a comma, and
  // ":1" forms a second member.
  std::unique_ptr<ConsoleNode> ParseMember(const ConsoleNode* parent, uint32_t depth) {
    auto member = std::make_unique<ConsoleMemberNode>(parent);
    const ConsoleToken& key = Current();
    if (key.kind == kConsoleIdentifier || key.kind == kConsoleString) {
      member->key = key;
      ++next_;
    } else {
      member->key = MakeToken(kConsoleString, key.start, key.start, true);
    }
    if (Current().kind == kConsoleColon) {
      member->colon = Current();
      ++next_;
    } else {
      member->colon = MakeToken(kConsoleColon, Current().start, Current().start, true);
    }
    member->value = ParseValue(member.get(), kConsoleComma, kConsoleCloseBrace, depth);
    return member;
  }

  const std::vector<ConsoleToken>& tokens_;
  ConsoleCommandNode& root_;
  size_t next_ = 0;
};

}  // namespace

namespace ConsoleTokenizer {

// Appends to the list, so the caller passes an empty one. The order of the tests matters: "_" is
// taken before identifiers, so "_ab" gives two tokens, and true and false are tried before a
// general name.
void Tokenize(const std::string& line, std::vector<ConsoleToken>& tokens) {
  const size_t size = line.size();
  size_t i = 0;
  // A run of stray characters leaves one token, for its first character. Blanks add no token, so
  // they don't break the run.
  auto stray = [&](size_t at) {
    if (!tokens.empty() && tokens.back().kind == kConsoleInvalid) return;
    tokens.push_back(MakeToken(kConsoleInvalid, at, at + 1, true));
  };
  while (i < size) {
    const char c = line[i];
    if (c == ' ') {
      ++i;
      continue;
    }
    // Drops the character together with a name directly behind it. The token has zero width at the
    // place after them and is not marked expected.
    if (c == 0x16) {
      size_t after = i + 1;
      if (after < size && IsLetter(line[after])) {
        while (after < size && IsIdentifierChar(line[after])) ++after;
      }
      tokens.push_back(MakeToken(kConsoleInvalid, after, after));
      i = after;
      continue;
    }
    if (c == '"') {
      // A backslash takes the next character with it, so an escaped quote doesn't close the
      // string. The step of two can pass the line's end, which the next statement cuts back to the
      // size; an unclosed string runs to the end of the line.
      size_t end = i + 1;
      while (end < size && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
      end = end < size ? end + 1 : size;
      tokens.push_back(MakeToken(kConsoleString, i, end));
      i = end;
      continue;
    }
    if (c == '\'') {
      // Blobs have no escapes: the next single quote closes them, and without one they take the
      // rest of the line.
      const size_t close = line.find('\'', i + 1);
      const size_t end = close == std::string::npos ? size : close + 1;
      tokens.push_back(MakeToken(kConsoleBlob, i, end));
      i = end;
      continue;
    }
    if (const uint32_t kind = SingleCharacterKind(c)) {
      tokens.push_back(MakeToken(kind, i, i + 1));
      ++i;
      continue;
    }
    if (IsDigit(c) || c == '+' || c == '-') {
      const uint32_t kind = NumberKind(line, i);
      // Only a sign can get here, since a digit by itself already reads as a number.
      if (kind == 0) {
        stray(i);
        ++i;
        continue;
      }
      // The token runs to the next delimiter rather than to where the number stopped, so "12abc"
      // stays one token and CheckLiteral is given the whole text.
      size_t end = i + 1;
      while (!IsDelimiter(line, end)) ++end;
      tokens.push_back(MakeToken(kind, i, end));
      i = end;
      continue;
    }
    if ((c == 't' || c == 'T') && WordAt(line, i, "true", 4)) {
      tokens.push_back(MakeToken(kConsoleBoolean, i, i + 4));
      i += 4;
      continue;
    }
    if ((c == 'f' || c == 'F') && WordAt(line, i, "false", 5)) {
      tokens.push_back(MakeToken(kConsoleBoolean, i, i + 5));
      i += 5;
      continue;
    }
    if (IsLetter(c)) {
      size_t end = i + 1;
      while (end < size && IsIdentifierChar(line[end])) ++end;
      tokens.push_back(MakeToken(kConsoleIdentifier, i, end));
      i = end;
      continue;
    }
    stray(i);
    ++i;
  }
  // The parser's loops depend on this token to stop.
  tokens.push_back(MakeToken(kConsoleEnd, size, size));
}

}  // namespace ConsoleTokenizer

void ConsoleTokenListNode::CollectTokens(std::vector<ConsoleToken>& tokens) const {
  Append(tokens, LeadingTokens());
  Append(tokens, tokens_);
  Append(tokens, TrailingTokens());
}

// EndOfCommand has to come before the single tokens, so that the list as a whole is judged first.
void ConsoleTokenListNode::Accept(ConsoleParseListener& listener) const {
  listener.EndOfCommand(*this);
  for (const ConsoleToken& token : tokens_) AcceptToken(token, *this, listener);
}

void ConsoleValueNode::CollectTokens(std::vector<ConsoleToken>& tokens) const {
  Append(tokens, LeadingTokens());
  tokens.push_back(token_);
  Append(tokens, TrailingTokens());
}

// The literal is checked even before the stray tokens in front of it, so this walk does not follow
// line order.
void ConsoleValueNode::Accept(ConsoleParseListener& listener) const {
  listener.CheckLiteral(token_, *this);
  AcceptTokenList(LeadingTokens(), *this, listener);
  AcceptToken(token_, *this, listener);
  AcceptTokenList(TrailingTokens(), *this, listener);
}

// The missing value is told before the stray tokens that stand in its place.
void ConsoleMissingNode::Accept(ConsoleParseListener& listener) const {
  listener.MissingValue(*this);
  AcceptTokenList(LeadingTokens(), *this, listener);
  AcceptTokenList(TrailingTokens(), *this, listener);
}

void ConsoleMemberNode::CollectTokens(std::vector<ConsoleToken>& tokens) const {
  Append(tokens, LeadingTokens());
  tokens.push_back(key);
  tokens.push_back(colon);
  // Parser sets a value on each member it makes; the test covers a node that was filled in
  // otherwise.
  if (value != nullptr) value->CollectTokens(tokens);
  Append(tokens, TrailingTokens());
}

void ConsoleMemberNode::Accept(ConsoleParseListener& listener) const {
  AcceptTokenList(LeadingTokens(), *this, listener);
  AcceptToken(key, *this, listener);
  AcceptToken(colon, *this, listener);
  if (value != nullptr) value->Accept(listener);
  AcceptTokenList(TrailingTokens(), *this, listener);
}

void ConsoleContainerNode::CollectTokens(std::vector<ConsoleToken>& tokens) const {
  Append(tokens, LeadingTokens());
  tokens.push_back(open);
  // A part with a node is an element or member; the comma field counts only when the node is null.
  for (const Part& part : parts) {
    if (part.node != nullptr) {
      part.node->CollectTokens(tokens);
    } else {
      tokens.push_back(part.comma);
    }
  }
  tokens.push_back(close);
  Append(tokens, TrailingTokens());
}

void ConsoleContainerNode::Accept(ConsoleParseListener& listener) const {
  AcceptTokenList(LeadingTokens(), *this, listener);
  AcceptToken(open, *this, listener);
  for (const Part& part : parts) {
    if (part.node != nullptr) {
      part.node->Accept(listener);
    } else {
      AcceptToken(part.comma, *this, listener);
    }
  }
  AcceptToken(close, *this, listener);
  AcceptTokenList(TrailingTokens(), *this, listener);
}

// The pointers belong to the container and end with it. Missing nodes are included, so an index
// matches the position in the line: "(1,,2)" gives three elements.
std::vector<const ConsoleNode*> ConsoleContainerNode::Elements() const {
  std::vector<const ConsoleNode*> elements;
  for (const Part& part : parts) {
    if (part.node != nullptr) elements.push_back(part.node.get());
  }
  return elements;
}

void ConsoleCommandNode::CollectTokens(std::vector<ConsoleToken>& tokens) const {
  Append(tokens, LeadingTokens());
  tokens.push_back(name);
  for (const auto& argument : arguments) argument->CollectTokens(tokens);
  if (remaining != nullptr) remaining->CollectTokens(tokens);
  Append(tokens, TrailingTokens());
}

void ConsoleCommandNode::Accept(ConsoleParseListener& listener) const {
  AcceptTokenList(LeadingTokens(), *this, listener);
  AcceptToken(name, *this, listener);
  for (const auto& argument : arguments) argument->Accept(listener);
  // Visited after the arguments, so problems inside them are told before EndOfCommand for the rest
  // of the line.
  if (remaining != nullptr) remaining->Accept(listener);
  AcceptTokenList(TrailingTokens(), *this, listener);
}

namespace ConsoleParser {

std::unique_ptr<ConsoleCommandNode> Parse(const std::string& line) {
  std::vector<ConsoleToken> tokens;
  tokens.reserve(128);
  ConsoleTokenizer::Tokenize(line, tokens);
  auto root = std::make_unique<ConsoleCommandNode>();
  root->SetCommandText(line);
  // The token list can go away after this call, because the nodes hold copies and the root holds
  // the text.
  Parser(tokens, *root).ParseCommand();
  return root;
}

}  // namespace ConsoleParser
}  // namespace Vell
