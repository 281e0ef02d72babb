// Gathering a function's arguments from an HTTP request: header arguments, path
// parameters, query and form fields and multipart parts, each a text (or bytes) decoded
// into the argument's value by its content type and the argument's kind.
//
// A field's name picks the argument by the text before its first "."; the rest walks
// into the value, a number (decimal, "0x" hexadecimal or "0" octal) naming an element
// of a list and any other text a member of a structure. Arguments whose function entry
// declares where they travel are taken only from there. So that one request cannot make
// the server allocate without bound, indexes stay below kMaxIndex, a request adds at most
// kMaxGrownElements elements through them in total, and a name walks at most
// kMaxNesting levels deep.
//
// An ArgumentGatherer fills one value list for one request on one thread; the first
// failure is kept on the result and stops the gathering.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "binding/BindingResult.h"
#include "remoting/transports/HttpForms.h"
#include "remoting/transports/HttpHeaders.h"

namespace Vell {

struct BindingArgument;
struct BindingFunctionEntry;
struct RemotingFunctionEntry;

namespace Http {

using PathParameters = std::unordered_map<std::string, std::string>;

// For each argument taken from anywhere or from headers, the request header of its name
// (compared in lower case), under the argument's declared name.
void CollectHeaderArguments(FieldMap& headerArguments, const HeaderMap& headers, const BindingFunctionEntry& function,
                            const RemotingFunctionEntry* entry);

// Decodes `text` into `target`: MessagePack, JSON or YAML when the content type says so
// (or, for a container argument without a content type, when the text looks like one),
// a blob for "application/octet-stream", else the text itself. A parse failure is set
// on the result naming the argument and the function.
bool ParseArgumentValue(BindingResult& result, BindingProperty& target, const std::string& functionName,
                        const std::string& argumentName, const std::string& text, const std::string& contentType,
                        bool isContainer);

class ArgumentGatherer {
 public:
  static constexpr uint32_t kMaxIndex = 65535;
  static constexpr uint32_t kMaxGrownElements = 65536;
  static constexpr uint32_t kMaxNesting = 32;

  // Sizes the value list to the function's arguments (keeping values already there) and
  // makes every required bool argument that is still empty false.
  ArgumentGatherer(BindingResult& result, std::vector<BindingProperty>& values, const BindingFunctionEntry& function,
                   const RemotingFunctionEntry* entry);

  // One field: `location` is where it travelled (RemotingArgumentLocation).
  bool Set(const std::string& key, const std::string& text, const std::string& contentType, uint32_t location);
  // Header arguments, then path parameters, then the fields (at `fieldLocation`).
  bool SetAll(const FieldMap& headerArguments, const PathParameters& pathParameters, const FieldMap& fields,
              uint32_t fieldLocation);

  // The first argument declared to travel in the body; -1 when none (or no entry).
  int32_t BodyArgument() const;

 private:
  bool SetNested(BindingProperty& target, const std::string& path, const std::string& text,
                 const std::string& contentType);

  BindingResult& result_;
  std::vector<BindingProperty>& values_;
  const BindingFunctionEntry& function_;
  const RemotingFunctionEntry* entry_;
  std::unordered_map<std::string, size_t> index_;
  uint32_t grownElements_ = 0;
};

}  // namespace Http
}  // namespace Vell
