// The API document writers on a small server: paths and operations, parameters by
// location in each format, schemas, tags, summaries, the Swagger 1.2 groups and the
// members copied from the registrations.
#include <gtest/gtest.h>

#include <algorithm>

#include "binding/Json.h"
#include "remoting/RemotingApiDocs.h"
#include "remoting/RemotingDescription.h"
#include "tests/remoting/ProtocolHarness.h"

namespace Vell {
namespace {

// Builds one server that holds a case for each rule the writers follow, then takes the lists they
// read. Functions, types and their extra members have to be in place before the lists are copied
// at the end of the constructor.
class ApiDocsTest : public ::testing::Test {
 protected:
  ApiDocsTest() {
    Testing::ProtocolTest::RegisterFunctions(server_);
    RemotingDescription::RegisterBuiltinEnums(server_);
    // Shares its path with the GET route from the harness, so the documents must put two
    // operations under one path.
    server_.RegisterRoute<kHttpDelete, bool(const std::string&)>("/items/{id}", [](const std::string&) { return true; })
        .PathArgument("id", "The item");
    // One argument in the query, one with no location and one in the body, so that each format has
    // to decide how a form and a body go together.
    server_
        .RegisterFunction<RemotingResult(const Testing::Point&, const Testing::Point&, const BindingProperty&)>(
            "Mixed",
            [](const Testing::Point&, const Testing::Point&, const BindingProperty&) { return RemotingResult(); })
        .Argument("asQuery", "", kArgumentInQuery)
        .Argument("asForm", "")
        .Argument("asBody", "", kArgumentInBody)
        .Url("/mixed")
        .HttpMethod(kHttpPost);
    // The lambda has to return something, so the return type is cleared afterwards; this is what
    // makes the document answer 204 instead of 200.
    server_.FindFunction("Mixed")->returnType = {};  // returns nothing
    std::map<std::string, BindingProperty> extra;
    extra["x-example"] = "abc";
    server_
        .RegisterFunction<std::string(const std::string&, uint32_t)>(
            "Tagged", [](const std::string& text, uint32_t) { return text; })
        .Argument("text", "Some text", kArgumentNotDeclared, nullptr, &extra)
        .Argument("format", "")
        .Description("Tags things")
        .Tags("things", "$hidden");
    BindingFunctionEntry* tagged = server_.FindFunction("Tagged");
    // Turns the uint32_t argument "format" into an enum. The type is looked up by name, so the
    // built-in enums must already be registered.
    tagged->SetArgumentType(1, {Binding::kNativeEnum, Binding::kNativeNone, server_.FindType("RemotingHelpFormat")},
                            true);
    // Extra members on the function, the type and the argument "text" are expected to turn up
    // unchanged in the matching parts of the document.
    tagged->extra["x-operation"] = 1;
    server_.FindType("Point")->extra["x-model"] = true;
    RemotingFunctionEntry* entry = server_.FindFunctionEntry(tagged);
    // The outer list holds alternatives and each inner list holds names needed together: a alone,
    // or b with c.
    entry->authorization = {{"a"}, {"b", "c"}};

    for (const auto& [name, function] : server_.CopyFunctions()) functions_.push_back(function);
    // Sorting by name gives the documents a fixed order, which the tests rely on when they pick an
    // operation with At(0).
    std::sort(functions_.begin(), functions_.end(),
              [](const BindingFunctionEntry* a, const BindingFunctionEntry* b) { return a->name < b->name; });
    const RemotingServer::FunctionEntryPointers entries = server_.CopyFunctionEntries();
    // entries_ runs parallel to functions_, the same index meaning the same function, so it is
    // filled after the sort. at() throws if a function has no entry.
    for (const BindingFunctionEntry* function : functions_) entries_.push_back(entries.at(function));
    for (const auto& [name, type] : server_.CopyTypes()) types_.push_back(type);
    info_.title = "Test API";
  }

  RemotingServer server_;
  RemotingApiDocs::Functions functions_;
  RemotingApiDocs::Entries entries_;
  RemotingApiDocs::Types types_;
  RemotingApiInfo info_;
};

TEST_F(ApiDocsTest, OpenApiPathsOperationsAndParameters) {
  BindingProperty document;
  RemotingApiDocs::WriteOpenApi3(document, functions_, entries_, types_, info_);
  EXPECT_EQ(document.Find("openapi").ToString(), "3.0.0");
  const BindingProperty& paths = document.Find("paths");

  const BindingProperty& items = paths.Find("/items/{id}");
  EXPECT_TRUE(items.Has("get") && items.Has("delete")) << "one path item for both methods";
  EXPECT_EQ(Json::Serialize(items.Find("delete").Find("parameters")),
            R"([{"description":"The item","in":"path","name":"id","required":true,"schema":{"type":"string"}}])");
  // The tag comes from the route: "/items/{id}" gives "items", while "/mixed" with its single
  // segment gives "root" further down.
  EXPECT_EQ(Json::Serialize(items.Find("get").Find("tags")), R"(["items"])");

  const BindingProperty& add = paths.Find("/Add").Find("post");
  EXPECT_EQ(Json::Serialize(add.Find("tags")), R"(["default"])") << "a function without a route";
  // The integers of Add declare no location and end up in the query, though the operation is a
  // POST.
  EXPECT_EQ(Json::Serialize(add.Find("parameters").At(0)),
            R"({"in":"query","name":"a","required":true,"schema":{"format":"int32","type":"integer"}})");
  EXPECT_EQ(
      Json::Serialize(add.Find("responses")),
      R"({"200":{"content":{"application/json":{"schema":{"format":"int32","type":"integer"}}},"description":"Successful response"}})");

  // OpenAPI 3 has no form or body parameters, so asForm and asBody leave this list and are
  // represented by the request body.
  const BindingProperty& mixed = paths.Find("/mixed").Find("post");
  EXPECT_EQ(Json::Serialize(mixed.Find("parameters")),
            R"([{"in":"query","name":"asQuery","required":true,"schema":{"type":"string"}}])");
  EXPECT_EQ(Json::Serialize(mixed.Find("requestBody")), R"({"content":{"application/x-www-form-urlencoded":{}}})")
      << "the form wins over the body";
  EXPECT_EQ(Json::Serialize(mixed.Find("responses")), R"({"204":{"description":"No content"}})");
  EXPECT_EQ(Json::Serialize(mixed.Find("tags")), R"(["root"])");

  const BindingProperty& tagged = paths.Find("/Tagged").Find("post");
  EXPECT_EQ(tagged.Find("summary").ToString(), "Tags things")
      << "a function without a route is written without its entry";
  EXPECT_EQ(Json::Serialize(tagged.Find("tags")), "[]") << "tagged functions without a route";
  EXPECT_EQ(tagged.Find("parameters").At(0).Find("x-example").ToString(), "abc");
  EXPECT_EQ(Json::Serialize(tagged.Find("parameters").At(1).Find("schema")),
            R"({"enum":["Full","Epytext","Brief","Console"],"type":"string"})")
      << "by value, not by name";
  EXPECT_EQ(tagged.Find("x-operation").GetInteger(0), 1);

  // The schema lists the fields with their types and also carries the x-model member set on the
  // type.
  const BindingProperty& point = document.Find("components").Find("schemas").Find("Point");
  EXPECT_EQ(
      Json::Serialize(point),
      R"({"properties":{"x":{"format":"int32","type":"integer"},"y":{"format":"int32","type":"integer"}},"type":"object","x-model":true})");
  EXPECT_EQ(Json::Serialize(paths.Find("/Sum").Find("post").Find("requestBody")),
            R"({"content":{"application/x-www-form-urlencoded":{}}})")
      << "a structure without a location travels as a form";
}

// Here the type stands directly in a query or form parameter, and only the body has a schema. Form
// and body appear side by side, unlike in OpenAPI 3, where the form displaces the body.
TEST_F(ApiDocsTest, SwaggerTwoWritesTypesInlineAndBodiesAsSchemas) {
  BindingProperty document;
  RemotingApiDocs::WriteSwagger2(document, functions_, entries_, types_, info_);
  EXPECT_EQ(document.Find("swagger").ToString(), "2.0");
  EXPECT_EQ(document.Find("basePath").ToString(), "/");
  // Counts the accepted content types, so adding or removing one means changing this number.
  EXPECT_EQ(document.Find("consumes").Size(), 7u);
  const BindingProperty& mixed = document.Find("paths").Find("/mixed").Find("post").Find("parameters");
  EXPECT_EQ(Json::Serialize(mixed),
            R"([{"in":"query","name":"asQuery","required":true,"type":"string"},)"
            R"({"in":"formData","name":"asForm","required":true,"type":"string"},)"
            R"({"in":"body","name":"asBody","required":true,"schema":{"additionalProperties":true,"type":"object"}}])");
  EXPECT_EQ(Json::Serialize(document.Find("paths").Find("/Add").Find("post").Find("responses")),
            R"({"200":{"description":"Successful response","schema":{"format":"int32","type":"integer"}}})");
  EXPECT_TRUE(document.Find("definitions").Has("RemotingPrivilege"));
}

TEST_F(ApiDocsTest, SwaggerOnePointTwoGroupsAndDeclarations) {
  // The base path is expected in front of each API path of a declaration, but neither in its
  // basePath member nor in the paths of the listing.
  info_.basePath = "/api";
  BindingProperty listing;
  RemotingApiDocs::WriteSwagger12Listing(listing, functions_, entries_, info_);
  // Routes are grouped by their first segment; functions without a route, such as Sum and Tagged,
  // are gathered under "base".
  EXPECT_EQ(Json::Serialize(listing.Find("apis")), R"([{"path":"/base"},{"path":"/items"},{"path":"/mixed"}])");
  EXPECT_EQ(Json::Serialize(listing.Find("info")), R"({"description":"","title":"Test API"})");

  BindingProperty items;
  // The group is named without a slash, and resourcePath adds it.
  RemotingApiDocs::WriteSwagger12Declaration(items, "items", functions_, entries_, types_, info_);
  EXPECT_EQ(items.Find("basePath").ToString(), "http://127.0.0.1:80");
  EXPECT_EQ(items.Find("resourcePath").ToString(), "/items");
  // An assertion that ends the test, because the next line takes element 0. The two methods share
  // one API entry with two operations.
  ASSERT_EQ(items.Find("apis").Size(), 1u);
  const BindingProperty& api = items.Find("apis").At(0);
  EXPECT_EQ(api.Find("path").ToString(), "/api/items/{id}");
  EXPECT_EQ(api.Find("operations").Size(), 2u);
  // The description "The item" shows that the first operation is the DELETE, as the GET registers
  // its id with an empty one.
  EXPECT_EQ(Json::Serialize(api.Find("operations").At(0).Find("parameters").At(0)),
            R"({"dataType":"string","description":"The item","name":"id","paramType":"path","required":true})");
  EXPECT_TRUE(items.Find("models").Has("Point"));
  // The type is left out of this group's models, although Swagger 2 lists it among its
  // definitions.
  EXPECT_FALSE(items.Find("models").Has("RemotingPrivilege"));

  BindingProperty base;
  RemotingApiDocs::WriteSwagger12Declaration(base, "base", functions_, entries_, types_, info_);
  // The entry is searched by path, so its position does not matter; the flag makes the test fail
  // if the loop finds no match.
  bool sawSum = false;
  for (size_t i = 0; i < base.Find("apis").Size(); ++i) {
    const BindingProperty& one = base.Find("apis").At(i);
    if (one.Find("path").ToString() != "/api/Sum") continue;
    sawSum = true;
    EXPECT_EQ(one.Find("operations").At(0).Find("method").ToString(), "POST");
    EXPECT_EQ(one.Find("operations").At(0).Find("summary").ToString(), "");
    // A structure without a location makes the operation take a form, here named as multipart.
    EXPECT_EQ(Json::Serialize(one.Find("operations").At(0).Find("consumes")), R"(["multipart/form-data"])");
  }
  EXPECT_TRUE(sawSum);
  for (size_t i = 0; i < base.Find("apis").Size(); ++i) {
    const BindingProperty& one = base.Find("apis").At(i);
    if (one.Find("path").ToString() == "/api/Tagged") {
      // The description is followed by the authorization in brackets, which the OpenAPI 3 summary
      // of the same function lacks.
      EXPECT_EQ(one.Find("operations").At(0).Find("summary").ToString(), "Tags things [a OR (b AND c)]");
    }
  }

  // An unknown group gives an empty list of APIs instead of leaving the member out.
  BindingProperty none;
  RemotingApiDocs::WriteSwagger12Declaration(none, "nothing", functions_, entries_, types_, info_);
  EXPECT_EQ(Json::Serialize(none.Find("apis")), "[]");
}

TEST(RemotingApiDocsTest, PathKeysAndAuthorizationTexts) {
  struct Case {
    const char* url;
    const char* key;
  };
  // A missing leading slash is added, and the operators + and # inside braces are dropped, so
  // "/files/{+path}" becomes "/files/{path}". The bare slash stays as it is.
  const Case cases[] = {{"async/v1/status/{asyncToken}", "/async/v1/status/{asyncToken}"},
                        {"/files/{+path}", "/files/{path}"},
                        {"/page/{#part}", "/page/{part}"},
                        {"/", "/"}};
  for (const Case& test : cases) EXPECT_EQ(RemotingApiDocs::PathKey(test.url), test.key);
  EXPECT_EQ(RemotingApiDocs::AuthText({{"a"}, {"b", "c"}}), "a OR (b AND c)");
  // Names needed together are put in parentheses even when there is no alternative beside them; a
  // single name gets none.
  EXPECT_EQ(RemotingApiDocs::AuthText({{"a", "b"}}), "(a AND b)");
}

}  // namespace
}  // namespace Vell
