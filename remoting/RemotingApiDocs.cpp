/*
 * Describes the registered functions and types as API documents, written into property trees that
 * the caller supplies. OpenAPI 3 and Swagger 2 share one path: WritePaths groups the routes,
 * WriteOperation describes each function, Schema and TypeSchema describe the types, and the mode
 * picks the differences. Swagger 1.2 goes its own way: GroupApis sorts functions by the first
 * segment of their URL, a listing names the groups, and a declaration describes one of them. In
 * all three formats a function without a URL is shown as a POST under its own name. No state is
 * kept between calls.
 */
#include "remoting/RemotingApiDocs.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/StringPrintf.h"
#include "remoting/HttpMethod.h"

namespace Vell::RemotingApiDocs {

namespace {

// What a Swagger 1.2 declaration names as the service when the server knows none.
constexpr char kDefaultSwagger12BasePath[] = "http://127.0.0.1:80";

// The result refers to one of the two arguments, so both must outlive its use. WriteOperation
// relies on this when it keeps a pointer to the body's type.
const BindingTypeRef& ShownType(const BindingTypeRef& declared, const BindingTypeRef& native) {
  return declared.IsSet() ? declared : native;
}

bool HasTag(const BindingFunctionEntry& function, const char* tag) {
  return std::find(function.tags.begin(), function.tags.end(), tag) != function.tags.end();
}

// The text after one leading "/" up to the next "/"; `whole` tells whether there was one.
std::string FirstSegment(const std::string& url, bool& hasMore) {
  // For "/users/{id}" the start is 1 and the end 6, which gives "users" with more to follow;
  // "/status" gives "status" and no more.
  const size_t start = !url.empty() && url[0] == '/' ? 1 : 0;
  const size_t end = url.find('/', start);
  hasMore = end != std::string::npos;
  return url.substr(start, hasMore ? end - start : std::string::npos);
}

const char* LocationText(uint32_t location, bool swagger12) {
  switch (location) {
    case kArgumentInQuery:
      return "query";
    case kArgumentInPath:
      return "path";
    case kArgumentInForm:
      // The form location is the one whose name differs between Swagger 1.2 and 2. In OpenAPI 3
      // mode WriteOperation moves form arguments out before asking for a text.
      return swagger12 ? "form" : "formData";
    case kArgumentInHeader:
      return "header";
    case kArgumentInBody:
      return "body";
    default:
      return "";
  }
}

// A function without an entry, or with fewer locations than arguments, counts as not declared,
// which leaves the choice to ParameterLocation.
uint32_t DeclaredLocation(const RemotingFunctionEntry* entry, size_t index) {
  if (entry == nullptr || index >= entry->argumentLocations.size()) return kArgumentNotDeclared;
  return entry->argumentLocations[index];
}

// For kHttpOtherMethod the result points into the caller's string, so that string must stay alive
// and unchanged while the key is used. The name is passed on in the case it was registered with.
// An entry that accepts any method is shown as a POST.
const char* OperationKey(const RemotingFunctionEntry& entry, std::string& other) {
  switch (entry.httpMethod) {
    case kHttpDelete:
      return "delete";
    case kHttpGet:
      return "get";
    case kHttpHead:
      return "head";
    case kHttpOptions:
      return "options";
    case kHttpPatch:
      return "patch";
    case kHttpPut:
      return "put";
    case kHttpOtherMethod:
      other = entry.methodName;
      return other.c_str();
    default:
      return "post";
  }
}

// Callers run this after writing their own keys, so that an extra with the same name is copied
// over what they wrote.
void CopyExtra(BindingProperty& node, const std::map<std::string, BindingProperty>& extra) {
  for (const auto& [name, value] : extra) node[name].CopyFrom(value);
}

// The type of a parameter that is not a body: parameters hold plain values, so objects,
// structures and maps travel as text, and enumerations as their names.
void ParameterSchema(BindingProperty& node, const BindingTypeRef& type, Mode mode) {
  const uint32_t id = type.nativeId;
  // The element test stands before the vector case on purpose: a vector of structures becomes one
  // string, while a vector of 32-bit integers goes on to become an array with integer items.
  if (id == Binding::kNativeObject || id == Binding::kNativeStruct || id == Binding::kNativeMap ||
      type.elementId == Binding::kNativeObject || type.elementId == Binding::kNativeStruct) {
    node["type"] = "string";
  } else if (id == Binding::kNativeEnum) {
    node["type"] = "string";
    // The names are written in place, where Schema would write a reference to the enumeration's
    // own definition.
    if (type.entry != nullptr) EnumValues(node, *type.entry);
  } else if (id == Binding::kNativeVector) {
    node["type"] = "array";
    ParameterSchema(node["items"], type.ElementType(), mode);
  } else {
    Schema(node, type, mode);
  }
}

}  // namespace

// Schema handles objects, vectors, enumerations, structures and maps before it asks here, so those
// answers matter to Swagger 1.2, where a structure is named directly by its model. An empty text
// means that the type has no name to show.
std::string SchemaType(const BindingTypeRef& type) {
  switch (type.nativeId) {
    case Binding::kNativeBool:
      return "boolean";
    case Binding::kNativeInt8:
    case Binding::kNativeUInt8:
    case Binding::kNativeInt16:
    case Binding::kNativeUInt16:
    case Binding::kNativeInt32:
    case Binding::kNativeUInt32:
    case Binding::kNativeInt64:
    case Binding::kNativeUInt64:
    case Binding::kNativeCallback:
      return "integer";
    case Binding::kNativeFloat:
    case Binding::kNativeDouble:
      return "number";
    case Binding::kNativeString:
    case Binding::kNativeObject:
    case Binding::kNativeBlob:
    case Binding::kNativeEnum:
      return "string";
    case Binding::kNativeVector:
      return "array";
    case Binding::kNativeStruct:
      return type.entry != nullptr ? type.entry->name : "struct";
    case Binding::kNativeMap:
      return "map";
    default:
      return "";
  }
}

// Null means that no format is written, as for 8-bit and 16-bit integers. Unsigned integers share
// the format of the signed ones of their width.
const char* SchemaFormat(uint32_t nativeId) {
  switch (nativeId) {
    case Binding::kNativeInt32:
    case Binding::kNativeUInt32:
      return "int32";
    case Binding::kNativeInt64:
    case Binding::kNativeUInt64:
      return "int64";
    case Binding::kNativeFloat:
      return "float";
    case Binding::kNativeDouble:
      return "double";
    case Binding::kNativeBlob:
      return "byte";
    default:
      return nullptr;
  }
}

// Lists names, not numbers, in the order of their values. The stable sort leaves enumerators with
// equal values in the order in which the container gave them. The pointers refer into the
// enumeration, so nothing is copied before the names are written.
void EnumValues(BindingProperty& node, const BindingTypeEntry& enumeration) {
  std::vector<const BindingEnumerator*> enumerators;
  for (const auto& [name, enumerator] : enumeration.enumerators) enumerators.push_back(&enumerator);
  std::stable_sort(enumerators.begin(), enumerators.end(),
                   [](const BindingEnumerator* a, const BindingEnumerator* b) { return a->value < b->value; });
  BindingProperty& values = node["enum"];
  values.MakeCollection();
  for (const BindingEnumerator* enumerator : enumerators) values.Append() = enumerator->name;
}

// Containers recurse through their element type, while named enumerations and structures end the
// recursion with a reference. A structure that contains itself therefore can't cause an endless
// descent. A vector of maps to doubles gives an array whose items are objects whose additional
// properties are numbers.
void Schema(BindingProperty& node, const BindingTypeRef& type, Mode mode) {
  switch (type.nativeId) {
    case Binding::kNativeObject:
      node["type"] = "object";
      // Without an element type any value is allowed, which the formats express with a plain true
      // in place of a schema.
      if (type.elementId == Binding::kNativeNone) {
        node["additionalProperties"] = true;
      } else {
        Schema(node["additionalProperties"], type.ElementType(), mode);
      }
      return;
    case Binding::kNativeVector:
      node["type"] = "array";
      Schema(node["items"], type.ElementType(), mode);
      return;
    case Binding::kNativeEnum:
    case Binding::kNativeStruct:
      if (type.entry != nullptr) {
        // The name must also be a key in the section that WriteOpenApi3 or WriteSwagger2 fills
        // from the list of types, so the caller has to include each type that is referred to.
        node["$ref"] =
            StringPrintf(mode == kOpenApi3 ? "#/components/schemas/%1" : "#/definitions/%1", type.entry->name);
      } else {
        node["type"] = type.nativeId == Binding::kNativeEnum ? "string" : "object";
      }
      return;
    case Binding::kNativeMap:
      node["type"] = "object";
      Schema(node["additionalProperties"], type.ElementType(), mode);
      return;
    default: {
      const std::string schemaType = SchemaType(type);
      if (!schemaType.empty()) node["type"] = schemaType;
      if (const char* format = SchemaFormat(type.nativeId)) node["format"] = format;
      // A type with neither name nor format still needs a node that reads as an empty object,
      // which in a schema accepts any value.
      if (node.IsEmpty()) node.MakeStructure();
    }
  }
}

// Writes the definition that the references from Schema point to. Fields that have a named type
// are again written as references, so each definition goes only one level into other types.
void TypeSchema(BindingProperty& node, const BindingTypeEntry& type, Mode mode) {
  node.MakeStructure();
  if (!type.description.empty()) node["description"] = type.description;
  if (type.isEnum != 0) {
    node["type"] = "string";
    EnumValues(node, type);
  } else {
    node["type"] = "object";
    BindingProperty& properties = node["properties"];
    properties.MakeStructure();
    for (const BindingField& field : type.fields) {
      BindingProperty& property = properties[field.name];
      // Made a structure first, so that a field whose type adds no keys still appears as an
      // object.
      property.MakeStructure();
      if (!field.description.empty()) property["description"] = field.description;
      Schema(property, ShownType(field.declaredType, field.nativeType), mode);
    }
  }
  CopyExtra(node, type.extra);
}

// A declared location wins over what the URL and type suggest. Otherwise, with the URL
// "/users/{id}", an argument named id goes into the path, a vector, structure or map into the
// form, and the rest into the query. The name has to fill the braces exactly.
uint32_t ParameterLocation(const BindingArgument& argument, const BindingTypeRef& type, const std::string& url,
                           uint32_t declared) {
  if (declared != kArgumentNotDeclared) return declared;
  if (url.find("{" + argument.name + "}") != std::string::npos) return kArgumentInPath;
  if (type.nativeId == Binding::kNativeVector || type.nativeId == Binding::kNativeStruct ||
      type.nativeId == Binding::kNativeMap) {
    return kArgumentInForm;
  }
  return kArgumentInQuery;
}

// Alternatives are joined by OR and the names within one by AND, with brackets only where an
// alternative has several names. The lists {admin} and {ops, audit} give "admin OR (ops AND
// audit)".
std::string AuthText(const std::vector<std::vector<std::string>>& alternatives) {
  std::string text;
  for (const std::vector<std::string>& alternative : alternatives) {
    if (!text.empty()) text += " OR ";
    std::string names;
    for (const std::string& name : alternative) names += (names.empty() ? "" : " AND ") + name;
    text += alternative.size() > 1 ? "(" + names + ")" : names;
  }
  return text;
}

std::string Summary(const BindingFunctionEntry& function, const RemotingFunctionEntry* entry) {
  std::string summary = function.description;
  if (entry != nullptr && !entry->authorization.empty()) {
    // The blank is added only behind a description; without one the text is just the bracketed
    // part.
    if (!summary.empty()) summary += " ";
    summary += "[" + AuthText(entry->authorization) + "]";
  }
  return summary;
}

// Gives the path the leading slash that the formats demand and drops one marker character behind
// an opening brace. "files/{*path}" becomes "/files/{path}": the slash is added first, and at the
// brace the "*" is skipped because it is not a letter.
std::string PathKey(const std::string& urlTemplate) {
  std::string key;
  key.reserve(urlTemplate.size() + 1);
  if (urlTemplate.empty() || urlTemplate[0] != '/') key += '/';
  for (size_t i = 0; i < urlTemplate.size(); ++i) {
    key += urlTemplate[i];
    if (urlTemplate[i] == '{' && i + 1 < urlTemplate.size()) {
      const char next = urlTemplate[i + 1];
      const bool letter = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z');
      if (!letter) ++i;
    }
  }
  return key;
}

void WriteOperation(BindingProperty& operation, const BindingFunctionEntry& function,
                    const RemotingFunctionEntry* entry, const std::string& url, Mode mode) {
  // The node may already hold an operation when two entries share a path and a method. Clearing it
  // makes the later one replace the earlier instead of mixing with it.
  operation.Reset();
  operation.MakeStructure();
  BindingProperty& tags = operation["tags"];
  tags.MakeCollection();
  if (HasTag(function, "$builtin")) {
    tags.Append() = "builtin";
  } else if (!url.empty()) {
    for (const std::string& tag : function.tags) {
      // Tags that start with "$" are internal marks, such as the "$builtin" tested above, and are
      // not shown.
      if (tag.empty() || tag[0] != '$') tags.Append() = tag;
    }
    // With no tag left to show, the URL supplies one: "/users/{id}" is listed under "users", while
    // "/status", having a single segment, goes under "root".
    if (tags.Size() == 0) {
      bool hasMore = false;
      const std::string segment = FirstSegment(url, hasMore);
      tags.Append() = hasMore ? segment : "root";
    }
  } else if (function.tags.empty()) {
    tags.Append() = "default";
  }
  const std::string summary = Summary(function, entry);
  if (!function.description.empty()) operation["summary"] = summary;
  if (!function.help.empty()) operation["description"] = function.help;
  operation["operationId"] = function.name;

  BindingProperty& parameters = operation["parameters"];
  parameters.MakeCollection();
  bool hasForm = false;
  const BindingTypeRef* bodyType = nullptr;
  for (size_t index = 0; index < function.arguments.size(); ++index) {
    const BindingArgument& argument = function.arguments[index];
    const BindingTypeRef& type = ShownType(argument.declaredType, argument.nativeType);
    const uint32_t location = ParameterLocation(argument, type, url, DeclaredLocation(entry, index));
    // OpenAPI 3 has no parameters in a form or body; such arguments are described by the request
    // body, which is written after the loop.
    if (mode == kOpenApi3 && location == kArgumentInForm) {
      hasForm = true;
      continue;
    }
    if (mode == kOpenApi3 && location == kArgumentInBody) {
      // Points into the function's own arguments, which outlive this call.
      bodyType = &type;
      continue;
    }
    BindingProperty& parameter = parameters.Append();
    parameter["name"] = argument.name;
    parameter["in"] = LocationText(location, false);
    if (!argument.description.empty()) parameter["description"] = argument.description;
    // A path parameter is always required: the route does not match without it.
    if (argument.optional == 0 || location == kArgumentInPath) parameter["required"] = true;
    if (location == kArgumentInBody) {
      // A body can hold structured values, so it gets the full schema with references instead of
      // the plain form used for other parameters.
      Schema(parameter["schema"], type, mode);
    } else if (mode == kOpenApi3) {
      // OpenAPI 3 carries a parameter's type in its schema.
      ParameterSchema(parameter["schema"], type, mode);
    } else {
      // Swagger 2 keeps the type's keys on the parameter itself, beside its name and location.
      ParameterSchema(parameter, type, mode);
    }
    CopyExtra(parameter, argument.extra);
  }
  if (mode == kOpenApi3 && hasForm) {
    operation["requestBody"]["content"]["application/x-www-form-urlencoded"].MakeStructure();
  } else if (mode == kOpenApi3 && bodyType != nullptr) {
    Schema(operation["requestBody"]["content"]["application/json"]["schema"], *bodyType, mode);
  }

  BindingProperty& responses = operation["responses"];
  if (function.returnType.nativeId != Binding::kNativeNone) {
    BindingProperty& ok = responses["200"];
    ok["description"] = "Successful response";
    // OpenAPI 3 places the schema below a content type and Swagger 2 directly below the response.
    // Only the chosen side of the condition runs, so no key is made for the other.
    Schema(mode == kOpenApi3 ? ok["content"]["application/json"]["schema"] : ok["schema"], function.returnType, mode);
  } else {
    responses["204"]["description"] = "No content";
  }
  CopyExtra(operation, function.extra);
}

// Works in two passes: first the entries that have a URL, then the functions that no such entry
// covered. An entry must have its function set, since the pointer is followed without a test. A
// function with several routes appears under each of them.
void WritePaths(BindingProperty& paths, const Functions& functions, const Entries& entries, Mode mode) {
  paths.MakeStructure();
  // The hash map has no useful order, so this list remembers when each template was first seen and
  // keeps the output in the order of registration.
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<const RemotingFunctionEntry*>> groups;
  std::set<const BindingFunctionEntry*> covered;
  for (const RemotingFunctionEntry* entry : entries) {
    if (entry->urlTemplate.empty()) continue;
    auto& group = groups[entry->urlTemplate];
    if (group.empty()) order.push_back(entry->urlTemplate);
    group.push_back(entry);
  }
  for (const std::string& urlTemplate : order) {
    // The item is not cleared, so the templates "users" and "/users", which give the same key, add
    // their methods to one item.
    BindingProperty& item = paths[PathKey(urlTemplate)];
    for (const RemotingFunctionEntry* entry : groups[urlTemplate]) {
      // Made anew for each entry, because the key may point into it until the operation is
      // written.
      std::string other;
      const char* key = OperationKey(*entry, other);
      WriteOperation(item[key], *entry->function, entry, urlTemplate, mode);
      covered.insert(entry->function);
    }
  }
  for (const BindingFunctionEntry* function : functions) {
    // Compared by address, not by name. An entry without a URL was passed over above, so its
    // function is still written here.
    if (covered.count(function) != 0) continue;
    // The empty URL tells WriteOperation that there is no route, so no argument is taken for a
    // path parameter.
    WriteOperation(paths["/" + function->name]["post"], *function, nullptr, "", mode);
  }
}

namespace {

void WriteInfo(BindingProperty& document, const RemotingApiInfo& info) {
  BindingProperty& node = document["info"];
  node["title"] = info.title;
  node["version"] = info.version;
  if (!info.description.empty()) node["description"] = info.description;
}

}  // namespace

void WriteOpenApi3(BindingProperty& document, const Functions& functions, const Entries& entries, const Types& types,
                   const RemotingApiInfo& info) {
  document["openapi"] = "3.0.0";
  WriteInfo(document, info);
  WritePaths(document["paths"], functions, entries, kOpenApi3);
  // The keys below this node have to match the references that Schema builds for OpenAPI 3.
  BindingProperty& schemas = document["components"]["schemas"];
  schemas.MakeStructure();
  for (const BindingTypeEntry* type : types) TypeSchema(schemas[type->name], *type, kOpenApi3);
}

void WriteSwagger2(BindingProperty& document, const Functions& functions, const Entries& entries, const Types& types,
                   const RemotingApiInfo& info) {
  document["swagger"] = "2.0";
  WriteInfo(document, info);
  document["basePath"] = info.basePath;
  BindingProperty& consumes = document["consumes"];
  // These types are a fixed list for the whole document; the operations add none of their own in
  // this format.
  for (const char* type :
       {"application/json", "application/vnd.api+json", "application/x-yaml", "application/x-msgpack",
        "application/octet-stream", "application/x-www-form-urlencoded", "multipart/form-data"}) {
    consumes.Append() = type;
  }
  BindingProperty& produces = document["produces"];
  for (const char* type : {"application/json", "application/x-yaml", "application/x-msgpack"}) {
    produces.Append() = type;
  }
  WritePaths(document["paths"], functions, entries, kSwagger2);
  // This is the Swagger 2 counterpart of the schemas section; the mode given to TypeSchema makes
  // the references point here.
  BindingProperty& definitions = document["definitions"];
  definitions.MakeStructure();
  for (const BindingTypeEntry* type : types) TypeSchema(definitions[type->name], *type, kSwagger2);
}

// Both Swagger 1.2 writers call this with the same inputs, so that each group named in the listing
// can be found again by the declaration. With the base path "/api" and the template "/users/{id}",
// the group is "users" and the full path "/api/users/{id}".
ApiGroups GroupApis(const Functions& functions, const Entries& entries, const RemotingApiInfo& info) {
  std::string base = info.basePath;
  // An empty base becomes "/". The template's own leading slash is cut off below, so exactly one
  // slash joins the two.
  if (base.empty() || base.back() != '/') base += '/';
  ApiGroups groups;
  std::set<std::string> coveredNames;
  for (const RemotingFunctionEntry* entry : entries) {
    if (entry->urlTemplate.empty()) continue;
    bool hasMore = false;
    const std::string group = FirstSegment(entry->urlTemplate, hasMore);
    const size_t skip = entry->urlTemplate[0] == '/' ? 1 : 0;
    // The range test relies on the codes from kHttpDelete to kHttpPut being consecutive. Another
    // method brings its own name, and an entry open to any method is shown as a POST.
    std::string method = entry->httpMethod >= kHttpDelete && entry->httpMethod <= kHttpPut
                             ? HttpMethodName(entry->httpMethod)
                         : entry->httpMethod == kHttpOtherMethod ? entry->methodName
                                                                 : "POST";
    groups[group].push_back(
        {entry->function, StringPrintf("%1%2", base, entry->urlTemplate.substr(skip)), std::move(method)});
    coveredNames.insert(entry->function->name);
  }
  if (coveredNames.size() < functions.size()) {
    for (const BindingFunctionEntry* function : functions) {
      if (coveredNames.count(function->name) != 0) continue;
      // A URL whose first segment is "base" falls into this same group.
      groups["base"].push_back({function, base + function->name, "POST"});
    }
  }
  return groups;
}

void WriteSwagger12Listing(BindingProperty& document, const Functions& functions, const Entries& entries,
                           const RemotingApiInfo& info) {
  document["swaggerVersion"] = "1.2";
  document["info"]["title"] = info.title;
  document["info"]["description"] = info.description;
  BindingProperty& apis = document["apis"];
  apis.MakeCollection();
  for (const auto& [group, operations] : GroupApis(functions, entries, info)) {
    // This is the same text that the declaration of the group writes as its resource path.
    apis.Append()["path"] = "/" + group;
  }
}

// The key is chosen by the caller, since Swagger 1.2 names a type differently by place: "dataType"
// on a parameter, "type" on a field and "$ref" on items that are structures. A vector of User
// structures gives the type "array" with items that refer to "User".
void Swagger12DataType(BindingProperty& node, const BindingTypeRef& type, const char* key) {
  node[key] = SchemaType(type);
  if (const char* format = SchemaFormat(type.nativeId)) node["format"] = format;
  if (type.elementId != Binding::kNativeNone) {
    Swagger12DataType(node["items"], type.ElementType(), type.elementId == Binding::kNativeStruct ? "$ref" : "type");
  }
}

// Describes one group. An unknown group is no error: it leaves the list of operations empty, and
// the models are written all the same.
void WriteSwagger12Declaration(BindingProperty& document, const std::string& group, const Functions& functions,
                               const Entries& entries, const Types& types, const RemotingApiInfo& info) {
  document["swaggerVersion"] = "1.2";
  document["basePath"] = info.serviceUrl.empty() ? kDefaultSwagger12BasePath : info.serviceUrl;
  document["resourcePath"] = "/" + group;
  BindingProperty& apis = document["apis"];
  apis.MakeCollection();
  // Has to live until the operations are written, because the lists by path hold pointers to its
  // records.
  const ApiGroups groups = GroupApis(functions, entries, info);
  auto found = groups.find(group);
  if (found != groups.end()) {
    // Keeps the paths in the order of first appearance, as the hash map beside it can't. Methods
    // that share a path become operations of one API element.
    std::vector<std::string> paths;
    std::unordered_map<std::string, std::vector<const Swagger12Operation*>> byPath;
    for (const Swagger12Operation& record : found->second) {
      auto& list = byPath[record.path];
      if (list.empty()) paths.push_back(record.path);
      list.push_back(&record);
    }
    for (const std::string& path : paths) {
      BindingProperty& api = apis.Append();
      api["path"] = path;
      BindingProperty& operations = api["operations"];
      operations.MakeCollection();
      for (const Swagger12Operation* record : byPath[path]) {
        const BindingFunctionEntry& function = *record->function;
        // The record names only the function, so its entry is looked up again. It stays null for a
        // function that has none, which Summary and DeclaredLocation both accept.
        const RemotingFunctionEntry* entry = nullptr;
        for (const RemotingFunctionEntry* candidate : entries) {
          if (candidate->function == &function) {
            entry = candidate;
            break;
          }
        }
        BindingProperty& operation = operations.Append();
        operation["method"] = record->method;
        operation["nickname"] = function.name;
        operation["summary"] = Summary(function, entry);
        if (!function.help.empty()) operation["notes"] = function.help;
        BindingProperty& parameters = operation["parameters"];
        parameters.MakeCollection();
        bool hasForm = false;
        for (size_t index = 0; index < function.arguments.size(); ++index) {
          const BindingArgument& argument = function.arguments[index];
          const BindingTypeRef& type = ShownType(argument.declaredType, argument.nativeType);
          // The record's path has the base in front, which does not disturb the search for the
          // argument's name in braces.
          const uint32_t location = ParameterLocation(argument, type, record->path, DeclaredLocation(entry, index));
          // Form arguments stay in the parameter list in this format; the flag only adds the
          // content type that the operation consumes.
          hasForm = hasForm || location == kArgumentInForm;
          BindingProperty& parameter = parameters.Append();
          parameter["paramType"] = LocationText(location, true);
          parameter["name"] = argument.name;
          if (!argument.description.empty()) parameter["description"] = argument.description;
          Swagger12DataType(parameter, type, "dataType");
          if (argument.optional == 0) parameter["required"] = true;
          // Swagger12DataType writes an enumeration as a string, so the permitted names are added
          // beside it.
          if (type.entry != nullptr && type.entry->isEnum != 0) EnumValues(parameter, *type.entry);
        }
        if (hasForm) operation["consumes"].Append() = "multipart/form-data";
        BindingProperty& message = operation["responseMessages"].Append();
        message["code"] = 200;
        message["message"] = "Ok";
        const BindingTypeRef& returned = function.returnType;
        // Only a structure has a model to refer to; for other return types the message stands
        // without one.
        if (returned.nativeId == Binding::kNativeStruct && returned.entry != nullptr) {
          message["responseModel"] = returned.entry->name;
        }
      }
    }
  }
  BindingProperty& models = document["models"];
  models.MakeStructure();
  for (const BindingTypeEntry* type : types) {
    // Enumerations get no model, because their names are written wherever a parameter or field
    // uses them.
    if (type->isEnum != 0) continue;
    // The name serves as both key and id, and it is the text by which Swagger12DataType refers to
    // a structure.
    BindingProperty& model = models[type->name];
    model["id"] = type->name;
    if (!type->description.empty()) model["description"] = type->description;
    BindingProperty& properties = model["properties"];
    properties.MakeStructure();
    for (const BindingField& field : type->fields) {
      BindingProperty& property = properties[field.name];
      property.MakeStructure();
      if (!field.description.empty()) property["description"] = field.description;
      const BindingTypeRef& fieldType = ShownType(field.declaredType, field.nativeType);
      Swagger12DataType(property, fieldType, "type");
      if (fieldType.entry != nullptr && fieldType.entry->isEnum != 0) EnumValues(property, *fieldType.entry);
    }
  }
}

}  // namespace Vell::RemotingApiDocs
