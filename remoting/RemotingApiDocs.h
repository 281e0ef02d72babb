// API documents of a remoting server's HTTP interface: an OpenAPI 3.0.0 document, a
// Swagger 2.0 document, and a Swagger 1.2 resource listing with one API declaration per
// API group (the first path segment of the routes).
//
// Each writer fills a value tree from copies the caller took under the server's and
// the registry's locks (functions, their remoting entries in the server's entry order,
// types) and the server's RemotingApiInfo; nothing is shared or locked here, and
// nothing fails: what is missing is left out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "binding/BindingRegistry.h"
#include "remoting/RemotingFunctionEntry.h"
#include "remoting/RemotingServer.h"

namespace Vell::RemotingApiDocs {

using Functions = std::vector<const BindingFunctionEntry*>;
using Entries = std::vector<const RemotingFunctionEntry*>;
using Types = std::vector<const BindingTypeEntry*>;

enum Mode : uint32_t {
  kOpenApi3 = 0,
  kSwagger2 = 1,
};

// One operation of a Swagger 1.2 API group.
struct Swagger12Operation {
  const BindingFunctionEntry* function = nullptr;
  std::string path;
  std::string method;
};
using ApiGroups = std::map<std::string, std::vector<Swagger12Operation>>;

void WriteOpenApi3(BindingProperty& document, const Functions& functions, const Entries& entries, const Types& types,
                   const RemotingApiInfo& info);
void WriteSwagger2(BindingProperty& document, const Functions& functions, const Entries& entries, const Types& types,
                   const RemotingApiInfo& info);
void WriteSwagger12Listing(BindingProperty& document, const Functions& functions, const Entries& entries,
                           const RemotingApiInfo& info);
// A group name the listing does not name gives an empty "apis" (and the full "models").
void WriteSwagger12Declaration(BindingProperty& document, const std::string& group, const Functions& functions,
                               const Entries& entries, const Types& types, const RemotingApiInfo& info);

// ---- Shared steps ----

// The path key of a URL template: "{+rest}" and "{#part}" read "{rest}" and "{part}",
// and the key always begins with "/".
std::string PathKey(const std::string& urlTemplate);
void WritePaths(BindingProperty& paths, const Functions& functions, const Entries& entries, Mode mode);
void WriteOperation(BindingProperty& operation, const BindingFunctionEntry& function,
                    const RemotingFunctionEntry* entry, const std::string& url, Mode mode);
void Schema(BindingProperty& node, const BindingTypeRef& type, Mode mode);
void TypeSchema(BindingProperty& node, const BindingTypeEntry& type, Mode mode);
void EnumValues(BindingProperty& node, const BindingTypeEntry& enumeration);
// The declared location when not 0; else path when the URL names "{argument}", form for
// vectors, structures and maps, query for the rest (RemotingArgumentLocation).
uint32_t ParameterLocation(const BindingArgument& argument, const BindingTypeRef& type, const std::string& url,
                           uint32_t declared);
// The short description, and " [a OR (b AND c)]" for the entry's authorization.
std::string Summary(const BindingFunctionEntry& function, const RemotingFunctionEntry* entry);
std::string AuthText(const std::vector<std::vector<std::string>>& alternatives);
ApiGroups GroupApis(const Functions& functions, const Entries& entries, const RemotingApiInfo& info);
void Swagger12DataType(BindingProperty& node, const BindingTypeRef& type, const char* key);
// "boolean", "integer", "number", "string", "array", a structure's name, "map"; "" none.
std::string SchemaType(const BindingTypeRef& type);
// "int32", "int64", "float", "double", "byte"; null for none.
const char* SchemaFormat(uint32_t nativeId);

}  // namespace Vell::RemotingApiDocs
