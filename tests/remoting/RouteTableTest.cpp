/*
 * Checks how a path is matched to a route: which template fits, what its parameters capture, which
 * of several fitting routes wins and how the HTTP method narrows the choice. The fixture's Route
 * adds a function route to one shared table and Match asks that table about a path, so routes
 * added earlier in a test still compete with later ones. The tests rely on this order, adding a
 * route and then asking the same path again to see the winner change.
 */
#include "remoting/RemotingRouteTable.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "remoting/HttpMethod.h"
#include "remoting/RemotingFunctionEntry.h"

namespace Vell {
namespace {

// An unknown or empty name gives kHttpAnyMethod here, while ParseRouteQuestion turns an unknown
// word before the path into kHttpOtherMethod and keeps its spelling. A question without a method
// word sets ignoreMethod.
TEST(HttpMethodFromName, IgnoresCaseAndKnowsOnlySevenNames) {
  EXPECT_EQ(HttpMethodFromName("get"), kHttpGet);
  EXPECT_EQ(HttpMethodFromName("Delete"), kHttpDelete);
  EXPECT_EQ(HttpMethodFromName("PUT"), kHttpPut);
  EXPECT_EQ(HttpMethodFromName("BREW"), kHttpAnyMethod);
  EXPECT_EQ(HttpMethodFromName(""), kHttpAnyMethod);
  EXPECT_EQ(HttpMethodFromName("GETX"), kHttpAnyMethod);

  RemotingRouteQuestion question = ParseRouteQuestion("brew /pot");
  EXPECT_EQ(question.method, kHttpOtherMethod);
  EXPECT_EQ(question.methodName, "brew");
  EXPECT_EQ(question.path, "/pot");
  EXPECT_FALSE(question.ignoreMethod);
  question = ParseRouteQuestion("/pot");
  EXPECT_TRUE(question.ignoreMethod);
  EXPECT_EQ(question.path, "/pot");
}

class RouteTableTest : public ::testing::Test {
 protected:
  // A function route under `path` accepting `method` (0: any).
  const BindingFunctionEntry* Route(const std::string& path, uint32_t method, const char* methodName = "") {
    // The table is given plain addresses, so the records are held by unique_ptr: the vectors may
    // grow and move their elements while the records stay where they are.
    functions_.push_back(std::make_unique<BindingFunctionEntry>());
    functions_.back()->name = path;
    entries_.push_back(std::make_unique<RemotingFunctionEntry>(functions_.back().get()));
    entries_.back()->httpMethod = method;
    entries_.back()->methodName = methodName;
    table_.AddRoute(path, functions_.back().get(), entries_.back().get());
    return functions_.back().get();
  }

  // Asks as a GET by default, which also fits the routes registered with method 0.
  RemotingRouteMatch Match(const std::string& path, uint32_t method = kHttpGet, bool ignoreMethod = false) {
    RemotingRouteMatch match;
    match.method = method;
    match.path = path;
    table_.MatchRoute(match, ignoreMethod);
    return match;
  }

  RemotingRouteTable table_;
  std::vector<std::unique_ptr<BindingFunctionEntry>> functions_;
  std::vector<std::unique_ptr<RemotingFunctionEntry>> entries_;
};

TEST_F(RouteTableTest, ParametersTakeSegmentsRestsAndFragments) {
  const auto* status = Route("/async/v1/status/{asyncToken}", kHttpGet);
  const auto* files = Route("/files/{+path}/raw", 0);
  const auto* doc = Route("/doc/{name}.json", 0);
  const auto* anchor = Route("/page/{#part}", 0);
  const auto* pair = Route("/pair/{a}-{b}", 0);

  RemotingRouteMatch match = Match("/async/v1/status/abc");
  EXPECT_EQ(match.function, status);
  EXPECT_EQ(match.parameters.at("asyncToken"), "abc");
  EXPECT_FALSE(Match("/async/v1/status/abc/x").Found());  // a segment holds no "/"
  // Decoding comes after matching: "%2F" does not end the segment, yet the captured value holds a
  // real "/", and "+" becomes a space.
  EXPECT_EQ(Match("/async/v1/status/a%2Fb+c").parameters.at("asyncToken"), "a/b c");

  // A "+" placeholder may span slashes, but the literal "/raw" after it still has to end the path,
  // so one more "/" breaks the match.
  match = Match("/files/a/b/c/raw");
  EXPECT_EQ(match.function, files);
  EXPECT_EQ(match.parameters.at("path"), "a/b/c");
  EXPECT_FALSE(Match("/files/a/b/c/raw/").Found());

  match = Match("/doc/x.y.json");
  EXPECT_EQ(match.function, doc);
  EXPECT_EQ(match.parameters.at("name"), "x.y");
  EXPECT_FALSE(Match("/doc/xjson").Found());  // the dot is literal

  // The "#" has to be in the path but is left out of the captured value.
  match = Match("/page/#top");
  EXPECT_EQ(match.function, anchor);
  EXPECT_EQ(match.parameters.at("part"), "top");
  EXPECT_FALSE(Match("/page/top").Found());

  // Greedy like the regular expression: the first parameter takes all it can.
  match = Match("/pair/x-y-z");
  EXPECT_EQ(match.function, pair);
  EXPECT_EQ(match.parameters.at("a"), "x-y");
  EXPECT_EQ(match.parameters.at("b"), "z");
}

TEST_F(RouteTableTest, ExactRoutesWinAtTheirKeyAndShorterCapturesWinTies) {
  // Both templates fit "/agent/requests/current"; the one without a placeholder wins because its
  // key is the whole path.
  const auto* current = Route("/agent/requests/current", kHttpGet);
  const auto* byId = Route("/agent/requests/{id}", kHttpGet);
  EXPECT_EQ(Match("/agent/requests/current").function, current);
  EXPECT_EQ(Match("/agent/requests/other").function, byId);

  const auto* both = Route("/x/{a}{b}", 0);  // "/x/ab": a takes "ab", b ""
  Route("/x/{only}", 0);
  RemotingRouteMatch match = Match("/x/ab");
  EXPECT_EQ(match.function, both);  // equal captured lengths keep the one found first
  EXPECT_EQ(match.capturedLength, 2u);
  const auto* shorter = Route("/x/{a}b", 0);
  EXPECT_EQ(Match("/x/ab").function, shorter);  // captures "a" only
  // A prefix that does not end in "/" is reached only by the path equal to it.
  Route("/x/a{rest}", 0);
  EXPECT_EQ(Match("/x/ab").function, shorter);
}

TEST_F(RouteTableTest, MethodsFilterMatchesAndMakeTheAllowedList) {
  const auto* get = Route("/thing", kHttpGet);
  Route("/thing", kHttpPost);
  Route("/brew", kHttpOtherMethod, "BREW");
  EXPECT_EQ(Match("/thing", kHttpGet).function, get);
  EXPECT_FALSE(Match("/thing", kHttpPut).Found());
  EXPECT_TRUE(Match("/thing", kHttpPut, true).Found());
  // The names come sorted, and "OPTIONS" is in the list even where no route asks for it, as the
  // unknown path below shows.
  EXPECT_EQ(table_.GetAllowedMethods("/thing"), (std::vector<std::string>{"GET", "OPTIONS", "POST"}));

  RemotingRouteMatch brew;
  brew.method = kHttpOtherMethod;
  brew.methodName = "BREW";
  brew.path = "/brew";
  EXPECT_TRUE(table_.MatchRoute(brew, false));
  // Custom method names are compared with their case, unlike the known names in
  // HttpMethodFromName.
  brew.methodName = "brew";
  // The match object is used again, so the function found by the first query is cleared before the
  // second.
  brew.function = nullptr;
  EXPECT_FALSE(table_.MatchRoute(brew, false));
  EXPECT_EQ(table_.GetAllowedMethods("/brew"), (std::vector<std::string>{"BREW", "OPTIONS"}));

  Route("/any", 0);
  EXPECT_TRUE(Match("/any", kHttpPatch).Found());
  const std::vector<std::string> all{"DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"};
  EXPECT_EQ(table_.GetAllowedMethods("/any"), all);
  EXPECT_EQ(table_.GetAllowedMethods("/nothing"), (std::vector<std::string>{"OPTIONS"}));

  // A string in place of a function makes an alias. A match returns the target with "{id}" still
  // unfilled and the captured "7" beside it, so filling it in is left to the caller.
  table_.AddRoute("/old/{id}", std::string("/new/{id}"));
  RemotingRouteMatch alias = Match("/old/7", kHttpHead);
  EXPECT_EQ(alias.aliasTarget, "/new/{id}");
  EXPECT_EQ(alias.parameters.at("id"), "7");
  EXPECT_FALSE(Match("/old/7", kHttpPost).Found());
  EXPECT_EQ(table_.GetAllowedMethods("/old/7"), all);
}

TEST_F(RouteTableTest, TemplatesStartingWithABraceAndNamesWithoutSlash) {
  const auto* bare = Route("{name}", 0);
  const auto* named = Route("Help", 0);
  EXPECT_EQ(Match("Help").function, named);
  EXPECT_EQ(Match("Other").function, bare);
  EXPECT_FALSE(Match("a/b").Found());  // a "/" before the end: the key never becomes ""
  // The name placeholder can't take the "/", so the bare template does not fit this path.
  RemotingRouteMatch match = Match("x/");
  EXPECT_EQ(match.function, nullptr);
}

TEST_F(RouteTableTest, HostilePathsOfAnyLengthNeitherOverflowNorHang) {
  Route("/files/{+path}", 0);
  Route("/many/{a}/{+b}/{c}/x", 0);
  // 4 << 20 is 4194304 characters; a matcher that recursed once per character would exhaust the
  // stack here.
  const std::string longPath = "/files/" + std::string(4 << 20, 'a');
  RemotingRouteMatch match = Match(longPath);
  ASSERT_TRUE(match.Found());
  EXPECT_EQ(match.parameters.at("path").size(), 4u << 20);

  // Many ways to split, none matching at the end: each position is tried once.
  const std::string slashes = "/many/a/" + std::string(20000, '/') + "/y";
  EXPECT_FALSE(Match(slashes).Found());
  const std::string lineBreaks = "/files/a\nb";
  EXPECT_FALSE(Match(lineBreaks).Found());  // like "." in the expression, no line breaks
}

}  // namespace
}  // namespace Vell
