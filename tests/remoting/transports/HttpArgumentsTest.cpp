/*
 * Runs the HTTP argument gatherer against one registered function, "F", and checks either the
 * values it collects or the message it fails with. The fixture builds the function, and the Gather
 * helper moves the request's headers into a field map, then hands that map, the path parameters
 * and the query fields to SetAll. Success and failure both come back as a string, so a test case
 * is just a set of fields and the text expected for them.
 */
#include "remoting/transports/HttpArguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binding/BindingNativeTypes.h"
#include "binding/Json.h"
#include "remoting/RemotingServer.h"

namespace Vell::Http {
namespace {

class HttpArgumentsTest : public ::testing::Test {
 protected:
  HttpArgumentsTest() {
    server_
        .RegisterFunction<std::string(bool, int32_t, const BindingProperty&, const BindingProperty&,
                                      const std::string&, const std::string&)>(
            "F", [](bool, int32_t, const BindingProperty&, const BindingProperty&, const std::string&,
                    const std::string&) { return std::string(); })
        .Argument("verbose", "")
        .Argument("count", "")
        .Argument("opts", "")
        .Argument("ids", "")
        .Argument("X-Token", "", kArgumentInHeader)
        .PathArgument("id", "");
    // The registration order above fixes the slots seen in each expected array: verbose 0, count
    // 1, opts 2, ids 3, X-Token 4, id 5.
    function_ = server_.FindFunction("F");
    // The gatherer reads only the kind: "ids" is a list.
    function_->SetArgumentType(3, {Binding::kNativeVector, Binding::kNativeString}, false);
    entry_ = server_.FindFunctionEntry(function_);
  }

  // Gathers the query fields; the gathered values as JSON, or the failure's message.
  std::string Gather(const FieldMap& fields, const HeaderMap& headers = {}, const PathParameters& path = {}) {
    BindingResult result;
    std::vector<BindingProperty> values;
    FieldMap headerArguments;
    CollectHeaderArguments(headerArguments, headers, *function_, entry_);
    ArgumentGatherer gatherer(result, values, *function_, entry_);
    // On failure the values gathered so far are dropped and only the error text is returned.
    if (!gatherer.SetAll(headerArguments, path, fields, kArgumentInQuery)) return result.GetError();
    BindingProperty list;
    // Copying by index turns the property into a JSON array, in which an argument that was not
    // given shows as null.
    for (size_t i = 0; i < values.size(); ++i) list[i].CopyFrom(values[i]);
    return Json::Serialize(list);
  }

  RemotingServer server_;
  BindingFunctionEntry* function_ = nullptr;
  RemotingFunctionEntry* entry_ = nullptr;
};

// A flag is false when absent and true when given without a value, while "3" for count stays text
// at this stage. List indexes may be decimal or hexadecimal: "ids.0x1" fills slot 1 and "ids.00"
// slot 0, giving ["b","a"], and "ids.1" alone leaves slot 0 null.
TEST_F(HttpArgumentsTest, FieldsFillArgumentsByKindAndDottedPath) {
  const struct {
    FieldMap fields;
    const char* expected;
  } cases[] = {
      {{}, R"([false,null,null,null,null,null])"},
      {{{"verbose", ""}, {"count", "3"}}, R"([true,"3",null,null,null,null])"},
      {{{"opts.level", "3"}, {"opts.name", "x"}}, R"([false,null,{"level":"3","name":"x"},null,null,null])"},
      {{{"ids.1", "a"}}, R"([false,null,null,[null,"a"],null,null])"},
      {{{"ids.0x1", "a"}, {"ids.00", "b"}}, R"([false,null,null,["b","a"],null,null])"},
      {{{"ids", "[\"j\",\"k\"]"}}, R"([false,null,null,["j","k"],null,null])"},
      {{{"opts", "{\"a\":1}"}}, R"([false,null,{"a":1},null,null,null])"},
      {{{"opts", "--- \nb: 2"}}, R"([false,null,{"b":2},null,null,null])"},
      {{{"opts", ""}, {"ids", ""}}, R"([false,null,{},[],null,null])"},
      {{{"opts.a.b.c", "deep"}}, R"([false,null,{"a":{"b":{"c":"deep"}}},null,null,null])"},
  };
  for (const auto& c : cases) EXPECT_EQ(Gather(c.fields), c.expected);
  // A text argument keeps what looks like JSON as text; headers reach header arguments.
  EXPECT_EQ(Gather({}, {{"x-token", "[1]"}}), R"([false,null,null,null,"[1]",null])");
}

// An empty value is refused for count, although verbose, opts and ids accept one. A null message
// marks the case where only the start of the text is compared, because the parser's own detail
// follows it.
TEST_F(HttpArgumentsTest, RefusalsNameTheArgument) {
  const struct {
    FieldMap fields;
    const char* message;
  } cases[] = {
      {{{"nope", "1"}}, "Unknown argument 'nope' for 'F'."},
      {{{"", ""}}, "Unknown argument '' for 'F'."},
      {{{"count", ""}}, "Expected value for argument 'count'."},
      {{{"ids.1a", "x"}}, "Index 1a is in an incorrect format"},
      {{{"ids.4294967296", "x"}}, "Index 4294967296 is out of range"},
      {{{"ids.65536", "x"}}, "Index 65536 is out of range"},
      {{{"id", "7"}}, "Argument 'id' for 'F' was specified in an invalid location."},
      {{{"X-Token", "t"}}, "Argument 'X-Token' for 'F' was specified in an invalid location."},
      {{{"opts", "{bad"}}, nullptr},
  };
  for (const auto& c : cases) {
    const std::string got = Gather(c.fields);
    if (c.message != nullptr) {
      EXPECT_EQ(got, c.message);
    } else {
      EXPECT_EQ(got.rfind("Couldn't deserialize JSON value for parameter 'opts' of 'F': ", 0), 0u) << got;
    }
  }
}

TEST_F(HttpArgumentsTest, HostileNamesAreBoundedBeforeAnythingGrows) {
  // Each index may be large, but together they grow at most the allowed number of elements.
  FieldMap fields;
  // Builds three separate lists, k0 to k2, where index 65535 alone asks for 65536 elements, so
  // together they would need 196608.
  for (int i = 0; i < 3; ++i) fields["opts.k" + std::to_string(i) + ".65535"] = "x";
  EXPECT_EQ(Gather(fields), "Index 65535 is out of range");
  std::string deep = "opts";
  // The "<=" adds kMaxNesting + 1 levels, one more than the constant.
  for (uint32_t i = 0; i <= ArgumentGatherer::kMaxNesting; ++i) deep += ".a";
  // With start position 0, rfind can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(Gather({{deep, "x"}}).rfind("Argument '", 0), 0u);
}

}  // namespace
}  // namespace Vell::Http
