#include "binding/BindingBuiltinTypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "binding/BindingRegistry.h"
#include "binding/BindingTypedRegistration.h"

namespace Vell {
namespace {

struct Sample {
  static constexpr uint32_t kBindingTypeId = 0x5A5A0001;
  static constexpr uint32_t kBindingVectorTypeId = 0x5A5A0002;
  int32_t value = 0;
};

std::vector<std::string> TypeNames(const BindingRegistry& registry) {
  std::vector<std::string> names;
  for (const auto& [name, entry] : registry.CopyTypes()) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BindingBuiltinTypesTest, RegisterBuiltinsRegistersTheFifteenTypesAndOnCallback) {
  BindingRegistry registry;
  registry.RegisterFunction<bool()>("Early", [] { return true; });
  registry.RegisterBuiltins();
  const std::vector<std::string> expected = {
      "BindingAsyncCancelEvent", "BindingAsyncFailureEvent", "BindingAsyncState",        "BindingCallbackEvent",
      "BindingFullApiHelp",      "BindingFullArgumentHelp",  "BindingFullEnumValueHelp", "BindingFullEventHelp",
      "BindingFullFieldHelp",    "BindingFullFunctionHelp",  "BindingFullTypeHelp",      "BindingFullTypeIdentifier",
      "BindingGenericAsyncEvent", "BindingGenericEvent",     "BindingHelpFormat"};
  EXPECT_EQ(TypeNames(registry), expected);
  ASSERT_EQ(registry.CopyEvents().size(), 1u);
  const BindingEventEntry* onCallback = registry.FindEvent("OnCallback");
  ASSERT_NE(onCallback, nullptr);
  EXPECT_EQ(onCallback->payloadType, registry.FindType("BindingCallbackEvent"));
  EXPECT_EQ(onCallback->description, "Fired when a callback is invoked.");
  EXPECT_EQ(onCallback->tags, (std::vector<std::string>{"$builtin"}));
  EXPECT_TRUE(registry.BuiltinsRegistered());
  EXPECT_NE(registry.FindFunction("Early"), nullptr);  // nothing to clear the first time

  // Every builtin is found by its key.
  const struct {
    uint32_t id;
    const char* name;
  } keys[] = {{0x2698AA94, "BindingHelpFormat"},    {0x88B6D4CA, "BindingFullTypeIdentifier"},
              {0x7DFB1102, "BindingFullApiHelp"},   {0x4B896D21, "BindingAsyncState"},
              {0x4B3E42BB, "BindingCallbackEvent"}, {0x96EAAF44, "BindingAsyncCancelEvent"}};
  for (const auto& k : keys) {
    BindingTypeKey key(k.id);
    ASSERT_NE(registry.FindTypeById(key), nullptr) << k.name;
    EXPECT_EQ(registry.FindTypeById(key)->name, k.name);
  }
  const BindingTypeEntry* state = registry.FindType("BindingAsyncState");
  EXPECT_TRUE(state->isEnum);
  EXPECT_EQ(state->size, 4u);
  EXPECT_EQ(state->enumerators.size(), 6u);
  EXPECT_EQ(state->enumerators.at("Cancelling").value, 2);
  EXPECT_EQ(state->enumerators.at("None").description, "Invalid state");
  EXPECT_EQ(state->tags, (std::vector<std::string>{"$builtin", "async"}));
  const BindingTypeEntry* function = registry.FindType("BindingFullFunctionHelp");
  ASSERT_EQ(function->fields.size(), 9u);
  EXPECT_EQ(function->fields[2].name, "arguments");
  EXPECT_EQ(function->fields[2].key->Id(), 0xAE376D12u);
  EXPECT_EQ(function->fields[2].nativeType.entry, registry.FindType("BindingFullArgumentHelp"));
  EXPECT_EQ(function->fields[8].key->Id(), 0xBFDBCD22u);
  EXPECT_EQ(function->fields[3].offset, offsetof(BindingFullFunctionHelp, returns));
  const BindingTypeEntry* callback = registry.FindType("BindingCallbackEvent");
  EXPECT_EQ(callback->fields[1].key->Id(), 0xE980F126u);
  EXPECT_EQ(callback->fields[1].description, "Callback parameters");

  registry.RegisterFunction<bool()>("Late", [] { return true; });
  registry.FindType("BindingHelpFormat")->description = "changed";
  registry.RegisterBuiltins();
  EXPECT_EQ(registry.FindFunction("Late"), nullptr);
  EXPECT_EQ(registry.FindFunction("Early"), nullptr);
  EXPECT_EQ(TypeNames(registry), expected);
  EXPECT_EQ(registry.CopyEvents().size(), 1u);
  EXPECT_EQ(registry.FindType("BindingHelpFormat")->description, "Help format for binding functions and types.");
}

TEST(BindingBuiltinTypesTest, ExistingTypesAreLeftAsTheyAre) {
  BindingRegistry registry;
  BindingTypeKey own(0x1);
  registry.CreateType(1, "BindingGenericEvent", own, false);
  registry.RegisterBuiltinTypes();
  EXPECT_TRUE(registry.FindType("BindingGenericEvent")->fields.empty());
  EXPECT_EQ(registry.FindType("BindingGenericAsyncEvent")->fields.size(), 2u);
}

TEST(BindingBuiltinTypesTest, HelpTypeNames) {
  BindingRegistry registry;
  registry.RegisterBuiltins();
  const BindingTypeEntry* point = registry.FindType("BindingFullTypeIdentifier");
  const BindingTypeEntry* state = registry.FindType("BindingAsyncState");
  const struct {
    BindingTypeRef type;
    const char* name;
    const char* element;
  } cases[] = {
      {{12}, "string", ""},         {{0}, "", ""},           {{25}, "", ""},
      {{17, 0, point}, "BindingFullTypeIdentifier", ""},    {{17}, "struct", ""},
      {{16, 0, state}, "BindingAsyncState", ""},            {{16}, "enum", ""},
      {{15, 17, point}, "vector", "BindingFullTypeIdentifier"},
      {{15, 15}, "vector", "vector"},                        {{19, 6}, "map", "int32"},
  };
  for (const auto& c : cases) {
    BindingFullTypeIdentifier identifier = BindingTypeRef::HelpTypeName(c.type);
    EXPECT_EQ(identifier.type, c.name);
    EXPECT_EQ(identifier.elementType, c.element);
  }
}

class BindingDescriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.RegisterBuiltins();
    BindingTypeBuilder sample = registry_.RegisterType(sizeof(Sample), "Sample", BindingTypeKeyOf<Sample>(), false);
    sample.Description("One {sample}").Tag("demo");
    Binding::AddField<int32_t>(sample, "value", "The value", offsetof(Sample, value), 0, true);
    registry_.RegisterFunction<bool()>("Zeta", [] { return true; }).Description("Last letter");
    registry_.RegisterFunction<Sample(int32_t)>("alpha", [](int32_t v) { return Sample{v}; })
        .Argument("v", "A value")
        .Tags("x", "y");
    registry_.RegisterFunction<bool()>("Unset", [] { return true; }).Entry()->returnType = BindingTypeRef();
  }

  const BindingFunctionEntry* Function(const char* name) { return registry_.FindFunction(name); }

  BindingRegistry registry_;
};

TEST_F(BindingDescriptionTest, FullDescriptionsFollowTheHelpTypes) {
  BindingProperty out;
  registry_.DescribeFunction(out, Function("Zeta"), kHelpFull);
  registry_.DescribeFunction(out, Function("Unset"), kHelpFull);
  ASSERT_EQ(out.Size(), 2u);
  const BindingProperty& zeta = out.At(0);
  EXPECT_EQ(*zeta.Find("name").GetString(nullptr), "Zeta");
  EXPECT_TRUE(zeta.Find("arguments").IsCollection());
  EXPECT_EQ(zeta.Find("arguments").Size(), 0u);
  EXPECT_EQ(*zeta.Find("returns").Find("type").GetString(nullptr), "bool");
  EXPECT_EQ(*zeta.Find("description").GetString(nullptr), "Last letter");
  const BindingProperty& unset = out.At(1).Find("returns");
  EXPECT_EQ(*unset.Find("type").GetString(nullptr), "");
  EXPECT_EQ(*unset.Find("elementType").GetString(nullptr), "");

  BindingProperty api;
  std::vector<const BindingTypeEntry*> types = {registry_.FindType("Sample"), registry_.FindType("BindingAsyncState"),
                                                registry_.FindType("BindingFullTypeHelp")};
  registry_.DescribeApi(api, {Function("alpha"), Function("Zeta")}, types, {registry_.FindEvent("OnCallback")},
                        kHelpFull);
  const BindingProperty& functions = api.Find("functions");
  ASSERT_EQ(functions.Size(), 2u);
  EXPECT_EQ(*functions.At(0).Find("name").GetString(nullptr), "Zeta");  // byte-wise: upper case first
  const BindingProperty& alpha = functions.At(1);
  EXPECT_EQ(*alpha.Find("returns").Find("type").GetString(nullptr), "Sample");
  EXPECT_EQ(*alpha.Find("arguments").At(0).Find("type").Find("type").GetString(nullptr), "int32");
  EXPECT_EQ(alpha.Find("tags").Size(), 2u);

  const BindingProperty& described = api.Find("types");
  ASSERT_EQ(described.Size(), 3u);
  EXPECT_EQ(*described.At(0).Find("name").GetString(nullptr), "BindingAsyncState");
  EXPECT_EQ(described.At(0).Find("values").Size(), 6u);
  EXPECT_EQ(*described.At(0).Find("values").At(0).Find("name").GetString(nullptr), "Cancelled");
  EXPECT_EQ(described.At(0).Find("fields").Size(), 0u);
  const BindingProperty& helpFields = described.At(1).Find("fields");
  EXPECT_EQ(*helpFields.At(5).Find("type").Find("type").GetString(nullptr), "vector");
  EXPECT_EQ(*helpFields.At(5).Find("type").Find("elementType").GetString(nullptr), "BindingFullFieldHelp");
  const BindingProperty& sample = described.At(2);
  EXPECT_EQ(sample.Find("size").GetUnsigned(0), sizeof(Sample));
  EXPECT_TRUE(sample.Find("fields").At(0).Find("optional").GetBool(false));

  const BindingProperty& event = api.Find("events").At(0);
  EXPECT_EQ(*event.Find("type").Find("type").GetString(nullptr), "BindingCallbackEvent");
}

TEST_F(BindingDescriptionTest, EpytextDescriptionsAreTextsByName) {
  BindingProperty api;
  registry_.DescribeApi(api, {Function("alpha")}, {registry_.FindType("Sample")}, {registry_.FindEvent("OnCallback")},
                        kHelpEpytext);
  EXPECT_EQ(*api.Find("functions").Find("alpha").GetString(nullptr),
            "@param v: A value\r\n@type v: int32\r\n@rtype: L{Sample}\r\n@tags: x,y\r\n");
  EXPECT_EQ(*api.Find("types").Find("Sample").GetString(nullptr),
            "One E{lb}sampleE{rb}\r\n\r\n@ivar value: The value\r\n@type value: int32\r\n@tags: demo\r\n");
  EXPECT_EQ(*api.Find("events").Find("OnCallback").GetString(nullptr),
            "Fired when a callback is invoked.\r\n\r\n@tags: $builtin\r\n");
}

TEST_F(BindingDescriptionTest, OtherFormatsGiveEmptyMembers) {
  for (uint32_t format : {0u, 4u, 5u}) {
    BindingProperty api;
    registry_.DescribeApi(api, {Function("alpha")}, {registry_.FindType("Sample")}, {}, format);
    EXPECT_EQ(api.Size(), 3u);
    for (const char* member : {"functions", "types", "events"}) {
      EXPECT_TRUE(api.Has(member));
      EXPECT_TRUE(api.Find(member).IsEmpty());
    }
  }
}

TEST_F(BindingDescriptionTest, AFullDescriptionReadsBackIntoTheHelpStructure) {
  BindingProperty out;
  registry_.DescribeType(out, registry_.FindType("BindingFullFunctionHelp"), kHelpFull);
  BindingResult result;
  BindingFullTypeHelp help;
  BindingConverter::ToStruct(result, &help, out.At(0), "help", registry_.FindType("BindingFullTypeHelp"), &registry_, 0);
  ASSERT_TRUE(result.Succeeded()) << result.GetError();
  EXPECT_EQ(help.name, "BindingFullFunctionHelp");
  ASSERT_EQ(help.fields.size(), 9u);
  EXPECT_EQ(help.fields[8].type.elementType, "string");
  EXPECT_EQ(help.tags, (std::vector<std::string>{"$builtin", "help"}));
}

}  // namespace
}  // namespace Vell
