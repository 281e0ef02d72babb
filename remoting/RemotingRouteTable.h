// RemotingRouteTable: finds the function (or the redirect) that serves a request path
// and method.
//
// A route is filed under the literal part of its URL template before the first "{"
// (the whole path for a template without parameters). A parameter "{name}" takes one
// path segment, "{+name}" the rest of the path and "{#name}" a "#" followed by the rest;
// everything else in a template must match literally, and a route matches only the
// whole path. A lookup tries the whole path as key, then cuts it back to each parent
// "/" in turn; among the routes that match, one without parameters ends the lookup at
// once, and otherwise the match with the shortest decoded parameter values wins (the
// first found on a tie). Parameter values are percent-decoded (UrlDecode).
//
// Matching walks the template's pieces with a small matcher whose depth is the number
// of parameters, not the length of the path, so hostile paths of any length cannot
// exhaust the stack.
//
// A table belongs to one owner (a transport, or a lookup) and is used on one thread; it
// is rebuilt from scratch, never edited route by route. Function entries are not owned.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "binding/BindingRegistry.h"

namespace Vell {

struct RemotingFunctionEntry;

enum RemotingRouteParameterKind : uint32_t {
  kRouteSegment = 1,   // {name}: up to the next "/"
  kRouteRest = 2,      // {+name}: the rest of the path
  kRouteFragment = 3,  // {#name}: "#" and the rest
};

struct RemotingRouteParameter {
  uint32_t kind = kRouteSegment;
  std::string name;
};

struct RemotingRoute {
  const BindingFunctionEntry* function = nullptr;  // null for an alias route
  RemotingFunctionEntry* entry = nullptr;
  std::string literal;      // the key: the template before its first "{"
  std::string aliasTarget;  // where an alias route redirects; empty for function routes
  std::vector<RemotingRouteParameter> parameters;
  // The template from its first "{" on, cut into literal texts and parameters: piece i
  // is literal texts[i] followed by parameter i; the last text has no parameter after it.
  std::vector<std::string> texts;
};

struct RemotingRouteMatch {
  // The question.
  uint32_t method = 0;  // HttpMethodCode
  std::string methodName;
  std::string path;
  // The answer.
  const BindingFunctionEntry* function = nullptr;
  RemotingFunctionEntry* entry = nullptr;
  std::unordered_map<std::string, std::string> parameters;
  std::string aliasTarget;
  uint32_t capturedLength = 0;

  bool Found() const { return function != nullptr || !aliasTarget.empty(); }
};

class RemotingRouteTable {
 public:
  // An alias route: GET and HEAD on `path` are redirected to `target`.
  void AddRoute(const std::string& path, const std::string& target);
  void AddRoute(const std::string& path, const BindingFunctionEntry* function, RemotingFunctionEntry* entry);
  void Clear() { routes_.clear(); }
  bool Empty() const { return routes_.empty(); }

  // Fills the answer of a match whose method, method name and path are set; true when a
  // route matched. With `ignoreMethod` any route's method is accepted.
  bool MatchRoute(RemotingRouteMatch& match, bool ignoreMethod) const;
  // The methods the routes at `path` accept, in byte order, "OPTIONS" always among them.
  std::vector<std::string> GetAllowedMethods(const std::string& path) const;

  // Tests one route against the whole path; on success its decoded parameter values are
  // stored in `parameters` and their total length in `capturedLength`.
  static bool TestRoute(const RemotingRoute& route, const std::string& path,
                        std::unordered_map<std::string, std::string>& parameters, uint32_t& capturedLength);

 private:
  void Add(RemotingRoute route, const std::string& path);

  std::unordered_map<std::string, std::vector<RemotingRoute>, BindingNameHash> routes_;
};

// A JSON-RPC or WAMP method text as a route question: "<METHOD> <path>" names the method
// (an unknown name becomes kHttpOtherMethod with the name as written) and compares it;
// a text without a blank is a path that any method may take.
struct RemotingRouteQuestion {
  uint32_t method = 0;
  std::string methodName;
  std::string path;
  bool ignoreMethod = true;
};
RemotingRouteQuestion ParseRouteQuestion(const std::string& text);

}  // namespace Vell
