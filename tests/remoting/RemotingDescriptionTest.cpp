// Help and the Brief and Console descriptions: listings, one entry described in each
// format, type names, usage lines, the builtin enumerations and the failures.
#include <gtest/gtest.h>

#include "binding/Json.h"
#include "remoting/RemotingDescription.h"
#include "tests/remoting/ProtocolHarness.h"

namespace Vell {
namespace {

// Gives Help something of every kind to list: on top of whatever the harness registers come the
// builtin functions and one event, OnTick, whose value is a Point.
class DescriptionTest : public Testing::ProtocolTest {
 protected:
  DescriptionTest() {
    server_.RegisterBuiltinFunctions();
    server_.RegisterEvent("OnTick", BindingRegistry::TypeEntryOf<Testing::Point>(server_)).Description("Ticks");
  }
  // The value of a JSON-RPC reply to Help with these params.
  BindingProperty Help(const std::string& params) {
    // The params text is pasted into the request unquoted, so callers pass a complete JSON object;
    // "{}" leaves both target and format to their defaults.
    BindingResult reply = Json::Parse(Send(R"({"jsonrpc":"2.0","method":"Help","id":1,"params":)" + params + "}"));
    EXPECT_TRUE(reply.Succeeded());
    // A failed call has no result, so its error object is handed back instead. That is how the
    // failure cases below can read "data" through the same helper.
    return reply.Find("result").IsEmpty() ? BindingProperty(reply.Find("error"))
                                          : BindingProperty(reply.Find("result"));
  }
};

TEST_F(DescriptionTest, ListingsInBriefAndConsoleFormats) {
  const BindingProperty brief = Help("{}");
  EXPECT_EQ(brief.Find("functions").Find("Help").ToString(), "Returns information on available functions and types");
  // A function registered without a description is still listed, with an empty string as its
  // value.
  EXPECT_EQ(brief.Find("functions").Find("Add").ToString(), "");
  EXPECT_EQ(brief.Find("types").Find("RemotingPrivilege").ToString(),
            "Well-known privilege levels for bindable functions.");
  EXPECT_EQ(brief.Find("events").Find("OnTick").ToString(), "Ticks");

  const BindingProperty console = Help(R"({"format":"Console"})");
  const BindingProperty& greet = console.Find("functions").Find("Greet");
  EXPECT_EQ(greet.Find("usage").ToString(), "Greet [Verbose] <Name>") << "booleans come first";
  // Arguments form an array of objects with one key each, because their order matters: it matches
  // the usage line, with the boolean moved to the front.
  EXPECT_EQ(Json::Serialize(greet.Find("arguments")), R"([{"Verbose":{"type":"bool"}},{"Name":{"type":"string"}}])");
  EXPECT_EQ(greet.Find("returns").ToString(), "string");
  // No arguments gives an empty array rather than a missing key, whereas the url key is left out
  // when there is no route.
  EXPECT_EQ(Json::Serialize(console.Find("functions").Find("Exit").Find("arguments")), "[]");
  EXPECT_FALSE(console.Find("functions").Find("Exit").Has("url"));
  // The event's type is written out under its name. Point holds two int32 fields, so x sits at
  // offset 0 and y at offset 4.
  EXPECT_EQ(
      Json::Serialize(console.Find("events").Find("OnTick")),
      R"({"description":"Ticks","type":{"Point":{"fields":[{"x":{"description":"","offset":0,"optional":false,"type":"int32"}},{"y":{"description":"","offset":4,"optional":false,"type":"int32"}}]}}})");
  EXPECT_TRUE(console.Find("types").Has("RemotingHelpFormat"));

  EXPECT_TRUE(Help(R"({"format":"Full"})").Find("functions").IsCollection()) << "the registry's own describer";
}

TEST_F(DescriptionTest, OneEntryInEachFormat) {
  // Without a format, a single entry comes back in detail, while the listing without a format gave
  // only descriptions.
  const BindingProperty enumeration = Help(R"({"target":"RemotingHelpFormat"})");
  EXPECT_EQ(Json::Serialize(enumeration),
            R"({"RemotingHelpFormat":{"description":"Help format for remoting functions and types.","values":[)"
            R"({"description":"Native help format","name":"Full","value":1},)"
            R"({"description":"Python epytext format","name":"Epytext","value":2},)"
            R"({"description":"Short description format","name":"Brief","value":4},)"
            R"({"description":"Console-friendly description format","name":"Console","value":5}]}})");

  const BindingProperty route = Help(R"({"target":"GetItemsById"})");
  const BindingProperty& item = route.Find("GetItemsById");
  EXPECT_EQ(item.Find("url").ToString(), "/items/{id}");
  EXPECT_EQ(item.Find("http_method").ToString(), "GET");
  EXPECT_FALSE(item.Has("privilege"));
  // The id that the route takes from its path is an ordinary argument in the usage line.
  EXPECT_EQ(item.Find("usage").ToString(), "GetItemsById <id> <extra>");

  const BindingProperty help = Help(R"({"target":"Help"})");
  // The argument's enumeration is expanded in place with all its values, unlike the plain "bool"
  // and "string" of Greet's arguments.
  EXPECT_EQ(
      Json::Serialize(help.Find("Help").Find("arguments").At(1)),
      R"({"format":{"description":"Format for returned information","optional":true,"type":{"RemotingHelpFormat":{"description":"Help format for remoting functions and types.","values":[{"description":"Native help format","name":"Full","value":1},{"description":"Python epytext format","name":"Epytext","value":2},{"description":"Short description format","name":"Brief","value":4},{"description":"Console-friendly description format","name":"Console","value":5}]}}}})");

  EXPECT_EQ(Json::Serialize(Help(R"({"target":"Point","format":"Brief"})")), R"({"Point":""})");
  EXPECT_EQ(Json::Serialize(Help(R"({"target":"OnTick","format":"Brief"})")), R"({"OnTick":"Ticks"})");
  EXPECT_EQ(Help(R"({"target":"Nope"})").Find("data").ToString(), "Unknown function, type or event 'Nope'.");
  // Only the presence of a message is checked here, so its wording may change freely.
  EXPECT_FALSE(Help(R"({"format":"Sideways"})").Find("data").ToString().empty());
}

TEST_F(DescriptionTest, NamesIgnoreLetterCaseUnlessTheTransportIsCaseSensitive) {
  // The harness's own transport compares names exactly, so "add" doesn't find the registered
  // "Add".
  EXPECT_EQ(Help(R"({"target":"add"})").Find("data").ToString(), "Unknown function, type or event 'add'.");
  Testing::LineTransport loose;
  loose.Initialize(false, false, "Loose", 1, 8, "127.0.0.1:2", nullptr, &server_);
  const std::string* target = nullptr;
  std::string name = "remotinghelpformat";
  target = &name;
  // Help is called directly on the transport, where a null format stands for one that wasn't
  // given.
  RemotingResult result = loose.Help(target, nullptr);
  EXPECT_TRUE(result.Has("RemotingHelpFormat")) << "the document keeps the registered name";
  // target still points at name, so assigning the string is enough to change the next lookup.
  name = "ontick";
  EXPECT_TRUE(loose.Help(target, nullptr).Has("OnTick"));
}

TEST(RemotingDescriptionTest, TypeNamesAndUsageLines) {
  RemotingServer server;
  // Borrowed from the harness because it registers Point, which the cases below need as a type
  // entry.
  Testing::ProtocolTest::RegisterFunctions(server);
  const BindingTypeEntry* point = server.FindType("Point");
  struct Case {
    BindingTypeRef type;
    const char* name;
  };
  // For a vector or map the second id names the element, and the entry replaces the bare "struct"
  // when there is one. An id that matches no native type, such as 42, gives an empty name.
  const Case cases[] = {
      {{Binding::kNativeVector, Binding::kNativeInt32, nullptr}, "vector of int32"},
      {{Binding::kNativeMap, Binding::kNativeStruct, point}, "map of Point"},
      {{Binding::kNativeEnum, Binding::kNativeNone, nullptr}, "enum"},
      {{Binding::kNativeStruct, Binding::kNativeNone, nullptr}, "struct"},
      {{Binding::kNativeStruct, Binding::kNativeNone, point}, "Point"},
      {{Binding::kNativeUInt64, Binding::kNativeNone, nullptr}, "uint64"},
      {{42, Binding::kNativeNone, nullptr}, ""},
  };
  for (const Case& test : cases) EXPECT_EQ(RemotingDescription::TypeName(test.type), test.name);

  BindingFunctionEntry sum;
  sum.name = "Sum";
  sum.arguments.resize(3);
  sum.arguments[0].name = "a";
  sum.arguments[0].nativeType.nativeId = Binding::kNativeInt32;
  sum.arguments[1].name = "verbose";
  sum.arguments[1].nativeType.nativeId = Binding::kNativeBool;
  sum.arguments[2].name = "b";
  sum.arguments[2].nativeType.nativeId = Binding::kNativeInt32;
  sum.arguments[2].optional = 1;
  // The flag moves ahead of a although it was declared second, and the others keep their order.
  // Flags are bracketed without angle brackets, while an optional value gets both, as in [<b>].
  EXPECT_EQ(RemotingDescription::Usage(sum), "Sum [verbose] <a> [<b>]");
}

}  // namespace
}  // namespace Vell
