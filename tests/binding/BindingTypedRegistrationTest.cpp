/*
 * Tests how C++ types, functions and events are registered under a name, and how untyped
 * BindingProperty values are turned into native arguments and back. Each test that needs a
 * registry builds its own, so registrations never carry over from one test to another. Tests that
 * use Point or Path as registered structures first run a shared helper that describes their
 * fields, and function calls go through a second helper that decodes, invokes and frees. The last
 * test runs the opposite direction: a lambda stands in for the transport, receives the encoded
 * argument and returns a reply to be bound to a native type.
 */
#include "binding/BindingTypedRegistration.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "binding/BindingCallReply.h"
#include "binding/BindingRegistry.h"

namespace Vell {
namespace {

struct Point {
  static constexpr uint32_t kBindingTypeId = 0x12345678;
  static constexpr uint32_t kBindingVectorTypeId = 0x12345679;
  int32_t x = 0;
  int32_t y = 0;
  std::string label;
};

// Nests a vector of the other structure beside plain fields, so binding a Path has to go through
// the element type as well. The id appears in the key's text as eight upper-case hex digits with
// leading zeros kept: 0x00ABCDEF reads "#00ABCDEF".
struct Path {
  static constexpr uint32_t kBindingTypeId = 0x00ABCDEF;
  std::vector<Point> points;
  std::vector<std::string> tags;
  bool closed = false;
};

// Field offsets come from offsetof and the size from sizeof, so a change to either struct carries
// over, but a new member stays invisible to the binding until a field is added here.
void RegisterPointTypes(BindingRegistry& registry) {
  BindingTypeBuilder point = registry.RegisterType(sizeof(Point), "Point", BindingTypeKeyOf<Point>(), false);
  // The only field marked required: input without "x" is rejected, while "y" and "label" may be
  // missing and the input still binds.
  Binding::AddField<int32_t>(point, "x", "Across", offsetof(Point, x), kFieldRequired);
  Binding::AddField<int32_t>(point, "y", "Down", offsetof(Point, y));
  point.AddStringField("label", offsetof(Point, label), "Name", kFieldOmitWhenDefault, BindingTypeRef());
  BindingTypeBuilder path = registry.RegisterType(sizeof(Path), "Path", BindingTypeKeyOf<Path>(), false);
  Binding::AddField<std::vector<Point>>(path, "points", "", offsetof(Path, points));
  Binding::AddField<std::vector<std::string>>(path, "tags", "", offsetof(Path, tags));
  Binding::AddField<bool>(path, "closed", "", offsetof(Path, closed));
}

// Decodes `values`, invokes, frees: what a caller of a registered function does.
BindingResult Call(BindingFunctionEntry* function, const std::vector<BindingProperty>& values) {
  BindingResult result;
  // Only the data pointer is passed, with no count, so `values` must hold one element per native
  // parameter. An argument the caller wants to leave out has to be passed as an empty
  // BindingProperty.
  void* arguments = function->handler->DecodeArguments(result, values.data(), 0);
  // A failed decode skips the invocation, and `result` then still carries the decoder's error for
  // the caller to compare.
  if (result.Succeeded()) result = function->Invoke(arguments, 0);
  // Runs on both paths, so arguments are also released after a failed decode or a failed call. It
  // has to come after Invoke, which still reads them.
  function->handler->FreeArguments(arguments);
  return result;
}

TEST(BindingTypedRegistrationTest, TypeKeysAreOnePerTypeWithTheirText) {
  EXPECT_STREQ(BindingTypeKeyOf<std::string>().Text(), "#2757680B");
  // Compares addresses, not contents: repeated requests for one type must return the same key
  // object.
  EXPECT_EQ(&BindingTypeKeyOf<std::string>(), &BindingTypeKeyOf<std::string>());
  const struct {
    const BindingTypeKey& key;
    const char* text;
  } cases[] = {
      {BindingTypeKeyOf<int32_t>(), "#1C4DE261"},
      {BindingTypeKeyOf<uint32_t>(), "#3494B562"},
      {BindingTypeKeyOf<bool>(), "#6AB1187C"},
      {BindingTypeKeyOf<BindingProperty>(), "#AF98C378"},
      {BindingTypeKeyOf<std::vector<std::string>>(), "#BFDBCD22"},
      {BindingTypeKeyOf<Path>(), "#00ABCDEF"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.key.Text(), c.text);
}

TEST(BindingTypedRegistrationTest, SecondRegistrationOfANameFailsAndKeepsTheFirst) {
  BindingRegistry registry;
  // Two counters tell which of the two callables really runs, since both are registered under the
  // same name.
  int firstCalls = 0, secondCalls = 0;
  BindingFunctionBuilder first = registry.RegisterFunction<bool(int32_t, int32_t)>(
      "Less", [&](int32_t a, int32_t b) { ++firstCalls; return a < b; });
  first.Argument("a", "Left").Argument("b", "Right").Description("Compares");
  EXPECT_FALSE(first.Failed());

  BindingFunctionBuilder second = registry.RegisterFunction<bool(int32_t, int32_t)>(
      "Less", [&](int32_t, int32_t) { ++secondCalls; return false; });
  EXPECT_TRUE(second.Failed());
  // A failed builder still hands out an entry, namely the one already registered. Callers must ask
  // Failed() to tell a refused registration from a new one.
  EXPECT_EQ(second.Entry(), first.Entry());
  // None of these calls may reach the existing entry; the checks below find the first argument
  // name, description, tags and thread flag unchanged.
  second.Argument("z", "Other").Description("Changed").Tags("t").ThreadSafe();
  // The argument position still advances on the failed builder, from 0 to 1 after one Argument
  // call, although nothing was recorded.
  EXPECT_EQ(second.ArgumentIndex(), 1u);

  BindingFunctionEntry* entry = registry.FindFunction("Less");
  EXPECT_EQ(entry->arguments[0].name, "a");
  EXPECT_EQ(entry->description, "Compares");
  EXPECT_TRUE(entry->tags.empty());
  EXPECT_FALSE(entry->threadSafe);
  // 1 < 2 gives true through the first callable, whereas the second would have returned false.
  BindingResult result = Call(entry, {BindingProperty() = 1, BindingProperty() = 2});
  EXPECT_TRUE(result.GetBool(false));
  EXPECT_EQ(firstCalls, 1);
  EXPECT_EQ(secondCalls, 0);
}

TEST(BindingTypedRegistrationTest, BuilderRecordsArgumentsTagsAndTypes) {
  BindingRegistry registry;
  RegisterPointTypes(registry);
  // Passed by pointer with the first argument and recorded as declaredType, apart from the
  // nativeType that is derived from the C++ signature.
  BindingTypeRef declared{Binding::kNativeString};
  BindingFunctionBuilder builder =
      registry.RegisterFunction<Point(const std::string&, const Point&)>("Make", [](const std::string&, const Point& p) {
        return p;
      });
  // Three arguments are described for a function with two native parameters. The third is recorded
  // by name but has no native type. Empty strings among the tags are dropped, which leaves "a" and
  // "b".
  builder.Argument("name", "The name", &declared)
      .Argument("point", "The point")
      .Argument("extra", "Past the native parameters")
      .Tags("a", "", "b", "")
      .ThreadSafe()
      .Help("Long");
  BindingFunctionEntry* entry = builder.Entry();
  ASSERT_EQ(entry->arguments.size(), 3u);
  EXPECT_EQ(entry->arguments[0].nativeType.nativeId, Binding::kNativeString);
  EXPECT_EQ(entry->arguments[0].declaredType.nativeId, Binding::kNativeString);
  EXPECT_EQ(entry->arguments[0].nameHash, 0x8d39bde6u);  // FNV-1a of "name"
  // The reference to Point resolves to the registry's own entry, so Point had to be registered
  // before this function was.
  EXPECT_EQ(entry->arguments[1].nativeType.entry, registry.FindType("Point"));
  EXPECT_EQ(entry->arguments[1].owner, entry);
  EXPECT_EQ(entry->arguments[2].name, "extra");
  EXPECT_FALSE(entry->arguments[2].nativeType.IsSet());
  EXPECT_EQ(entry->returnType.nativeId, Binding::kNativeStruct);
  EXPECT_EQ(entry->returnType.entry, registry.FindType("Point"));
  EXPECT_EQ(entry->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(entry->threadSafe);
  EXPECT_EQ(entry->help, "Long");
}

TEST(BindingTypedRegistrationTest, TypeBuildersAreFirstWins) {
  BindingRegistry registry;
  BindingTypeKey key(0x77);
  BindingTypeBuilder level = registry.RegisterType(4, "Level", key, true);
  // A null or empty tag is skipped and does not end the list, so "y" after them is still stored.
  level.Description("Loudness").Tags("x", nullptr, "", "y");
  // Within one builder a repeated enumerator replaces the earlier one: "low" ends up as 0 and
  // "Silent", not 1 and "Quiet", and two enumerators remain.
  level.AddEnumValue("low", 1, "Quiet").AddEnumValue("High", 3, "").AddEnumValue("low", 0, "Silent");
  BindingTypeEntry* entry = registry.FindType("Level");
  ASSERT_EQ(entry->enumerators.size(), 2u);
  EXPECT_EQ(entry->enumerators.begin()->first, "High");  // byte-wise order
  EXPECT_EQ(entry->enumerators.at("low").value, 0);
  EXPECT_EQ(entry->enumerators.at("low").description, "Silent");
  EXPECT_EQ(entry->tags, (std::vector<std::string>{"x", "y"}));

  // Across registrations the rule is the reverse of the repeated enumerator above: the second
  // "Level" fails, and whatever its builder is told leaves the first entry as it was.
  BindingTypeBuilder again = registry.RegisterType(4, "Level", key, true);
  EXPECT_TRUE(again.Failed());
  again.Description("Other").AddEnumValue("extra", 9, "");
  again.AddField("f", "", 0, nullptr, {Binding::kNativeBool}, {}, 0, new BindingBoolConverter, false);
  EXPECT_EQ(entry->description, "Loudness");
  EXPECT_EQ(entry->enumerators.size(), 2u);
  EXPECT_TRUE(entry->fields.empty());

  EXPECT_TRUE(registry.RegisterEvent("OnLevel", entry).Tag("t").Entry() != nullptr);
  // A repeated event name fails too. The null payload given here must not overwrite the stored
  // one, and the tag "u" must not be added.
  BindingEventBuilder event = registry.RegisterEvent("OnLevel", nullptr);
  EXPECT_TRUE(event.Failed());
  event.Tag("u");
  EXPECT_EQ(registry.FindEvent("OnLevel")->payloadType, entry);
  EXPECT_EQ(registry.FindEvent("OnLevel")->tags, (std::vector<std::string>{"t"}));
}

TEST(BindingTypedRegistrationTest, ArgumentsAreCheckedWithTheConvertersMessages) {
  BindingRegistry registry;
  RegisterPointTypes(registry);
  registry.RegisterFunction<bool(int32_t, int32_t)>("Less", [](int32_t a, int32_t b) { return a < b; })
      .Argument("left", "")
      .Argument("right", "");
  registry.RegisterFunction<Point(const std::string&, const Point&)>(
      "Rename", [](const std::string& name, const Point& p) {
        Point renamed = p;
        renamed.label = name;
        return renamed;
      })
      .Argument("name", "")
      .Argument("point", "");
  BindingFunctionEntry* less = registry.FindFunction("Less");
  BindingFunctionEntry* rename = registry.FindFunction("Rename");

  // Leaves out "label", which is optional, so this value decodes. noX leaves out the required
  // field and number is not a string, so each of those fails in its own way.
  BindingProperty point;
  point["x"] = 1;
  point["y"] = -2;
  BindingProperty noX;
  noX["y"] = 1;
  BindingProperty number;
  number = 5;
  // Errors name the argument as registered. 2147483648 is one above the largest int32, 2147483647.
  // When both values are bad, as with "x" and "y", the error for the first argument is the one
  // returned. An empty property counts as a missing value.
  const struct {
    BindingFunctionEntry* function;
    std::vector<BindingProperty> values;
    std::string error;
  } cases[] = {
      {less, {BindingProperty() = uint64_t{2147483648u}, BindingProperty() = 1},
       "Value 2147483648 for 'left' of type int32 is out of range"},
      {less, {BindingProperty() = "x", BindingProperty() = "y"},
       "Value x for 'left' of type int32 is in an incorrect format"},
      {less, {BindingProperty() = 1, BindingProperty()}, "A value for 'right' is required."},
      {rename, {number, point}, "Couldn't assign value to 'name' because the input is not a string."},
      {rename, {BindingProperty() = "p", noX},
       "Couldn't assign value to 'point' of type Point because the input structure doesn't have required field 'x'."},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.function, c.values).GetError(), c.error);

  BindingResult renamed = Call(rename, {BindingProperty() = "home", point});
  ASSERT_TRUE(renamed.Succeeded()) << renamed.GetError();
  EXPECT_EQ(*renamed.Find("label").GetString(nullptr), "home");
  EXPECT_EQ(renamed.Find("y").GetSigned(0), -2);
  // The text "3" is accepted for an int32 parameter, and 3 < 2 is false. The fallback given to
  // GetBool is true, so a call that yielded no bool would not pass unnoticed.
  EXPECT_FALSE(Call(less, {BindingProperty() = "3", BindingProperty() = 2}).GetBool(true));
}

TEST(BindingTypedRegistrationTest, AnUnregisteredResultStructureFails) {
  BindingRegistry registry;
  // Registering succeeds even though Point is unknown to this registry. The return type just has
  // no entry, and the error appears when a call has to convert its result.
  BindingFunctionEntry* entry =
      registry.RegisterFunction<Point()>("Origin", [] { return Point(); }).Entry();
  EXPECT_FALSE(entry->returnType.entry);
  EXPECT_EQ(Call(entry, {}).GetError(), "Couldn't convert native value because it's an unregistered structure.");
}

TEST(BindingTypedRegistrationTest, DetachedFunctionsBelongToTheCaller) {
  BindingRegistry registry;
  BindingFunctionBuilder builder =
      registry.RegisterFunction<bool()>("Probe", [] { return true; }, /*detached=*/true);
  // A detached entry is not listed in the registry, so the unique_ptr takes sole ownership. The
  // raw pointer must not be wrapped a second time.
  std::unique_ptr<BindingFunctionEntry> entry(builder.Entry());
  EXPECT_EQ(registry.FindFunction("Probe"), nullptr);
  EXPECT_TRUE(Call(entry.get(), {}).GetBool(false));
}

TEST(BindingCallReplyTest, EncodesTheArgumentAndBindsTheReply) {
  BindingRegistry registry;
  RegisterPointTypes(registry);
  BindingProperty sent;
  // Plays the remote side: checks the method and route, keeps a copy of the arguments for later
  // checks, and answers with a partial Path. "tags" and the point's "y" are left out, which
  // binding accepts.
  auto echo = [&](uint32_t method, const char* route, const BindingProperty& arguments)
      -> MaybeType<Failure, BindingProperty> {
    EXPECT_EQ(method, 6u);
    EXPECT_STREQ(route, "/paths");
    sent = arguments;
    BindingProperty reply;
    reply["points"][0]["x"] = 4;
    reply["closed"] = true;
    return reply;
  };
  Point start;
  start.x = 3;
  start.label = "s";
  MaybeType<Failure, Path> path = Binding::CallAndBindResult<Path>(echo, &registry, 6, "/paths", start);
  ASSERT_FALSE(path.Failed()) << path.GetFailure().GetMessage();
  EXPECT_EQ(path.GetValue().points.at(0).x, 4);
  EXPECT_TRUE(path.GetValue().closed);
  // The single argument is sent at index 3 of a four-element collection, and index 0 stays empty.
  // Code that reads `sent` must not expect the argument first.
  ASSERT_EQ(sent.Size(), 4u);
  EXPECT_TRUE(sent.At(0).IsEmpty());
  EXPECT_EQ(sent.At(3).Find("x").GetSigned(0), 3);
  EXPECT_EQ(*sent.At(3).Find("label").GetString(nullptr), "s");

  // Called without an argument, so the transport gets an empty property rather than a collection
  // of empty slots. The reply itself succeeds; the failure comes from binding a string to the
  // vector field.
  auto noPoints = [](uint32_t, const char*, const BindingProperty& arguments) -> MaybeType<Failure, BindingProperty> {
    EXPECT_TRUE(arguments.IsEmpty());
    BindingProperty reply;
    reply["points"] = "none";
    return reply;
  };
  MaybeType<Failure, Path> unbound = Binding::CallAndBindResult<Path>(noPoints, &registry, 2, "/paths");
  ASSERT_TRUE(unbound.Failed());
  EXPECT_STREQ(unbound.GetFailure().GetMessage(),
               "Couldn't assign value to 'points' of type vector because the input not a collection.");

  auto refused = [](uint32_t, const char*, const BindingProperty&) -> MaybeType<Failure, BindingProperty> {
    return Failure(5, "Refused");
  };
  // A transport failure is passed on with its code, even when no result value is expected.
  MaybeType<Failure, void> none = Binding::CallAndBindResult<void>(refused, &registry, 6, "/x", start);
  ASSERT_TRUE(none.Failed());
  EXPECT_EQ(none.GetFailure().GetCode(), 5);

  // Point is not registered here, so the argument cannot be encoded. The transport would answer
  // "Refused", so the message checked below shows that the encoding error is the one reported.
  BindingRegistry empty;
  MaybeType<Failure, void> unencoded = Binding::CallAndBindResult<void>(refused, &empty, 6, "/x", start);
  ASSERT_TRUE(unencoded.Failed());
  EXPECT_STREQ(unencoded.GetFailure().GetMessage(), "Couldn't convert native value because it's an unregistered structure.");
}

}  // namespace
}  // namespace Vell
