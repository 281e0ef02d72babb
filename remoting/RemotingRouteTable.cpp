/*
 * Finds the function or alias that a path leads to. Adding a route files it under the literal text
 * before its first "{"; a lookup starts with the whole path as key and shortens it slash by slash,
 * testing the routes filed under each key. Routes with a template are matched piece by piece, and
 * the captured texts become URL-decoded parameters. Among matches the one that captures least
 * wins, as the most specific. Route questions in text form are split into method and path here
 * too.
 */
#include "remoting/RemotingRouteTable.h"

#include <algorithm>
#include <set>
#include <utility>

#include "remoting/HttpMethod.h"
#include "remoting/RemotingFunctionEntry.h"
#include "base/UrlEncode.h"

namespace Vell {
namespace {

// Cuts the template's remainder (from its first "{" on) into literal texts and
// parameters. A "{" that is never closed, and a "}" without an opening one, are literal.
void ParseTemplate(const std::string& remainder, RemotingRoute& route) {
  // texts has one element more than parameters, and texts[i] stands before parameter i.
  // "{id}/files/{+path}" gives the texts "", "/files/" and "" around id and path. A route that
  // never comes here has no texts, which TestRoute takes as a plain path.
  route.texts.assign(1, std::string());
  size_t i = 0;
  while (i < remainder.size()) {
    const char c = remainder[i];
    const size_t close = c == '{' ? remainder.find('}', i + 1) : std::string::npos;
    if (c != '{' || close == std::string::npos) {
      route.texts.back().push_back(c);
      ++i;
      continue;
    }
    RemotingRouteParameter parameter;
    size_t nameStart = i + 1;
    // A "+" lets the parameter run across slashes, and a "#" makes it match a fragment. The sign
    // isn't part of the name.
    if (nameStart < close && (remainder[nameStart] == '+' || remainder[nameStart] == '#')) {
      parameter.kind = remainder[nameStart] == '+' ? kRouteRest : kRouteFragment;
      ++nameStart;
    }
    parameter.name = remainder.substr(nameStart, close - nameStart);
    route.parameters.push_back(std::move(parameter));
    route.texts.emplace_back();
    i = close + 1;
  }
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// Matches the pieces of a route against path[from, end) as a whole. Parameters take as
// much as they can first and give back from the end, so the captures are those of the
// greedy regular expression the template stands for. The recursion goes one level per
// parameter; positions that are known to fail are remembered, so no suffix is tried twice.
class PieceMatcher {
 public:
  // Keeps references to route and path, which must outlive it. from may not lie beyond the end of
  // the path.
  PieceMatcher(const RemotingRoute& route, const std::string& path, size_t from)
      : route_(route), path_(path), from_(from), captures_(route.parameters.size()) {}

  bool Run() {
    // Only routes with two or more parameters can try a piece twice, so others go without the
    // table. It has a row per parameter and a column per position, the end of the path included.
    if (route_.parameters.size() > 1) failed_.assign(route_.parameters.size() * (path_.size() - from_ + 1), 0);
    return Match(0, from_);
  }
  const std::vector<std::pair<size_t, size_t>>& Captures() const { return captures_; }

 private:
  bool TextAt(const std::string& text, size_t at) const {
    return at <= path_.size() && path_.size() - at >= text.size() && path_.compare(at, text.size(), text) == 0;
  }

  bool Match(size_t piece, size_t at) {
    const std::string& text = route_.texts[piece];
    if (!TextAt(text, at)) return false;
    at += text.size();
    // Reached only by a route without parameters, such as one with an unclosed "{". The last
    // parameter checks the closing text itself.
    if (piece == route_.parameters.size()) return at == path_.size();
    const size_t mark = piece * (path_.size() - from_ + 1) + (at - from_);
    if (!failed_.empty() && failed_[mark] != 0) return false;

    const RemotingRouteParameter& parameter = route_.parameters[piece];
    size_t start = at;
    if (parameter.kind == kRouteFragment) {
      // The "#" must be there, but the capture starts after it.
      if (at >= path_.size() || path_[at] != '#') return Fail(mark);
      start = at + 1;
    }
    size_t longest = start;
    if (parameter.kind == kRouteSegment) {
      while (longest < path_.size() && path_[longest] != '/') ++longest;
    } else {
      while (longest < path_.size() && !IsLineBreak(path_[longest])) ++longest;
    }
    // The last parameter can only end where the closing text ends the path.
    if (piece + 1 == route_.parameters.size()) {
      const std::string& last = route_.texts.back();
      // Keeps the subtraction below from wrapping and end from falling before start.
      if (path_.size() - start < last.size()) return Fail(mark);
      const size_t end = path_.size() - last.size();
      // An end beyond longest would take in a slash or line break the parameter may not cover.
      if (end > longest || !TextAt(last, end)) return Fail(mark);
      captures_[piece] = {start, end};
      return true;
    }
    // Tries longest first and start, an empty capture, last. For "{+dir}/{name}" and "x/y/z", dir
    // first takes everything, then gives back until "/" fits: dir is "x/y" and name "z".
    for (size_t end = longest + 1; end-- > start;) {
      if (Match(piece + 1, end)) {
        captures_[piece] = {start, end};
        return true;
      }
    }
    return Fail(mark);
  }

  bool Fail(size_t mark) {
    if (!failed_.empty()) failed_[mark] = 1;
    return false;
  }

  const RemotingRoute& route_;
  const std::string& path_;
  size_t from_;
  std::vector<std::pair<size_t, size_t>> captures_;
  std::vector<uint8_t> failed_;
};

// The next key of a lookup: cut after the last "/" before the key's final character.
bool NextKey(std::string& key) {
  // "/users/5" is followed by "/users/" and then "/", where the search ends. Besides the whole
  // path, a key therefore ends in a slash or is empty.
  if (key.size() < 2) return false;
  const size_t slash = key.rfind('/', key.size() - 2);
  if (slash == std::string::npos) {
    key.clear();
  } else {
    key.resize(slash + 1);
  }
  return true;
}

}  // namespace

void RemotingRouteTable::AddRoute(const std::string& path, const std::string& target) {
  RemotingRoute route;
  // An alias has no function, and that is how MatchRoute recognizes it.
  route.aliasTarget = target;
  Add(std::move(route), path);
}

void RemotingRouteTable::AddRoute(const std::string& path, const BindingFunctionEntry* function,
                                  RemotingFunctionEntry* entry) {
  RemotingRoute route;
  route.function = function;
  route.entry = entry;
  Add(std::move(route), path);
}

void RemotingRouteTable::Add(RemotingRoute route, const std::string& path) {
  const size_t brace = path.find('{');
  route.literal = path.substr(0, brace);
  if (brace != std::string::npos) ParseTemplate(path.substr(brace), route);
  std::string key = route.literal;
  // Routes with the same literal share a list in the order they were added, which settles ties in
  // MatchRoute.
  routes_[key].push_back(std::move(route));
}

bool RemotingRouteTable::TestRoute(const RemotingRoute& route, const std::string& path,
                                   std::unordered_map<std::string, std::string>& parameters,
                                   uint32_t& capturedLength) {
  capturedLength = 0;
  if (route.texts.empty()) return path == route.literal;
  if (path.compare(0, route.literal.size(), route.literal) != 0) return false;
  PieceMatcher matcher(route, path, route.literal.size());
  if (!matcher.Run()) return false;
  for (size_t i = 0; i < route.parameters.size(); ++i) {
    const auto [start, end] = matcher.Captures()[i];
    // Decoded only after matching, so "a%2Fb" fills one segment and yields "a/b", counted as 3.
    std::string value = UrlDecode(path.substr(start, end - start));
    capturedLength += static_cast<uint32_t>(value.size());
    parameters[route.parameters[i].name] = std::move(value);
  }
  return true;
}

// Tests all keys and keeps the match with the smallest captured length; on a tie the earlier one
// stays. For "/users/5/files", "/users/{id}/files" captures 1 character and "/{+rest}" 13, so the
// first wins. match is changed only when a route fits.
bool RemotingRouteTable::MatchRoute(RemotingRouteMatch& match, bool ignoreMethod) const {
  const bool getOrHead = match.method == kHttpGet || match.method == kHttpHead;
  bool found = false;
  std::string key = match.path;
  do {
    auto list = routes_.find(key);
    if (list == routes_.end()) continue;
    for (const RemotingRoute& route : list->second) {
      const bool alias = route.function == nullptr;
      // Aliases answer only GET and HEAD, even when the method is otherwise ignored.
      if (alias && !getOrHead) continue;
      if (!ignoreMethod && route.entry != nullptr && route.entry->httpMethod != kHttpAnyMethod &&
          (route.entry->httpMethod != match.method || route.entry->methodName != match.methodName)) {
        continue;
      }
      std::unordered_map<std::string, std::string> parameters;
      uint32_t length = 0;
      if (!TestRoute(route, match.path, parameters, length)) continue;
      if (found && length >= match.capturedLength) continue;
      found = true;
      match.function = route.function;
      match.entry = route.entry;
      match.aliasTarget = route.aliasTarget;
      match.parameters = std::move(parameters);
      match.capturedLength = length;
      // A route without parameters captures nothing, so no later one can beat it.
      if (route.parameters.empty()) return true;
    }
  } while (NextKey(key));
  return found;
}

// Gathers the methods of every route that fits the path, not only the best one. The set merges
// duplicates and sorts the names.
std::vector<std::string> RemotingRouteTable::GetAllowedMethods(const std::string& path) const {
  std::set<std::string> methods{"OPTIONS"};
  std::string key = path;
  do {
    auto list = routes_.find(key);
    if (list == routes_.end()) continue;
    for (const RemotingRoute& route : list->second) {
      std::unordered_map<std::string, std::string> parameters;
      uint32_t length = 0;
      if (!TestRoute(route, path, parameters, length)) continue;
      if (route.entry != nullptr && route.entry->httpMethod != kHttpAnyMethod) {
        methods.insert(route.entry->httpMethod == kHttpOtherMethod ? route.entry->methodName
                                                                   : HttpMethodName(route.entry->httpMethod));
      } else {
        // Counts through the codes, so those from kHttpDelete to kHttpPut must stay consecutive.
        for (uint32_t code = kHttpDelete; code <= kHttpPut; ++code) methods.insert(HttpMethodName(code));
      }
    }
  } while (NextKey(key));
  return {methods.begin(), methods.end()};
}

// "PUT /users/5" asks for that method, while "/users/5" alone leaves the question's defaults for
// the method. Only the first blank cuts, so the path may hold more.
RemotingRouteQuestion ParseRouteQuestion(const std::string& text) {
  RemotingRouteQuestion question;
  const size_t blank = text.find(' ');
  if (blank == std::string::npos) {
    question.path = text;
    return question;
  }
  const std::string method = text.substr(0, blank);
  question.method = HttpMethodFromName(method);
  // A name without a code of its own is kept as text, so that MatchRoute can compare it.
  if (question.method == kHttpAnyMethod) {
    question.method = kHttpOtherMethod;
    question.methodName = method;
  }
  question.path = text.substr(blank + 1);
  question.ignoreMethod = false;
  return question;
}

}  // namespace Vell
