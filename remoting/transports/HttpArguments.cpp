/*
 * Turns the texts of one HTTP request into the argument values of one function. Every field passes
 * through ArgumentGatherer::Set, which finds the argument, checks where the field travelled and
 * either decodes into that argument's slot or walks into it along the rest of the name; non-empty
 * and nested texts are decoded by ParseArgumentValue. The result, value list, function and entry
 * are held by reference or pointer, so they must outlive the gatherer. Once the result holds an
 * error, Set refuses every further field.
 */
#include "remoting/transports/HttpArguments.h"

#include <cerrno>
#include <cstdlib>

#include "base/StringPrintf.h"
#include "base/StringUtils.h"
#include "binding/BindingNativeTypes.h"
#include "binding/BindingRegistryEntries.h"
#include "binding/Json.h"
#include "binding/MessagePack.h"
#include "binding/Yaml.h"
#include "remoting/RemotingFunctionEntry.h"
#include "remoting/RemotingTransport.h"

namespace Vell::Http {
namespace {

// No entry, or a location list shorter than the argument list, reads as not declared, which the
// callers treat as accepted from anywhere.
uint32_t LocationOf(const RemotingFunctionEntry* entry, size_t index) {
  if (entry == nullptr || index >= entry->argumentLocations.size()) return kArgumentNotDeclared;
  return entry->argumentLocations[index];
}

bool IsStructureKind(uint32_t nativeId) {
  return nativeId == Binding::kNativeObject || nativeId == Binding::kNativeStruct || nativeId == Binding::kNativeMap;
}

bool IsContainerKind(uint32_t nativeId) { return IsStructureKind(nativeId) || nativeId == Binding::kNativeVector; }

}  // namespace

void CollectHeaderArguments(FieldMap& headerArguments, const HeaderMap& headers, const BindingFunctionEntry& function,
                            const RemotingFunctionEntry* entry) {
  for (size_t i = 0; i < function.arguments.size(); ++i) {
    const uint32_t location = LocationOf(entry, i);
    // Arguments declared for another place are skipped here; otherwise a request header that
    // merely shares such a name would reach Set and fail the request on its location.
    if (location != kArgumentNotDeclared && location != kArgumentInHeader) continue;
    const std::string& name = function.arguments[i].name;
    // Header keys are lower case while Set looks names up as declared, so "userId" is searched as
    // "userid" but stored as "userId".
    if (const std::string* value = FindHeader(headers, Text::ToLower(name))) headerArguments[name] = *value;
  }
}

bool ParseArgumentValue(BindingResult& result, BindingProperty& target, const std::string& functionName,
                        const std::string& argumentName, const std::string& text, const std::string& contentType,
                        bool isContainer) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto size = static_cast<uint32_t>(text.size());
  // An explicit content type is always obeyed, and guessing is kept to containers: for a string
  // argument the text {"a":1} stays text.
  const bool sniff = isContainer && contentType.empty();
  // Assigns the target only after a successful parse, so a failure leaves the previous value in
  // place.
  auto parsed = [&](BindingResult&& value, const char* format) {
    if (!value.Succeeded()) {
      result.SetError(StringPrintf("Couldn't deserialize %1 value for parameter '%2' of '%3': %4", format,
                                   argumentName, functionName, value.GetError()));
      return false;
    }
    target = std::move(static_cast<BindingProperty&>(value));
    return true;
  };
  // Types are compared as prefixes, so parameters behind them do not matter: "application/json;
  // charset=utf-8" still selects JSON below.
  if (Text::StartsWithIgnoringCase(contentType, "application/x-msgpack") ||
      (sniff && MessagePack::LooksLikeMessagePack(bytes, size))) {
    uint32_t consumed = 0;
    return parsed(MessagePack::Parse(bytes, size, consumed), "MessagePack");
  }
  if (Text::StartsWithIgnoringCase(contentType, "application/json") || (sniff && LooksLikeJson(text))) {
    return parsed(Json::Parse(text), "JSON");
  }
  if (Text::StartsWithIgnoringCase(contentType, "text/x-yaml") || (sniff && LooksLikeYaml(text))) {
    return parsed(Yaml::Parse(text), "YAML");
  }
  if (Text::StartsWithIgnoringCase(contentType, "application/octet-stream")) {
    target.SetBlob(std::vector<uint8_t>(text.begin(), text.end()));
    return true;
  }
  // A type not handled above, such as "text/plain", is no error; even a container argument then
  // receives plain text.
  target = text;
  return true;
}

ArgumentGatherer::ArgumentGatherer(BindingResult& result, std::vector<BindingProperty>& values,
                                   const BindingFunctionEntry& function, const RemotingFunctionEntry* entry)
    : result_(result), values_(values), function_(function), entry_(entry) {
  const std::vector<BindingArgument>& arguments = function.arguments;
  values_.resize(arguments.size());
  index_.reserve(arguments.size());
  for (size_t i = 0; i < arguments.size(); ++i) {
    index_.emplace(arguments[i].name, i);
    // A flag that is not sent is false.
    if (arguments[i].nativeType.nativeId == Binding::kNativeBool && arguments[i].optional == 0 && values_[i].IsEmpty()) {
      values_[i] = false;
    }
  }
}

bool ArgumentGatherer::Set(const std::string& key, const std::string& text, const std::string& contentType,
                           uint32_t location) {
  if (!result_.Succeeded()) return false;
  const size_t dot = key.find('.');
  // Without a dot this takes the whole key; "a.b.0" gives the name "a" and leaves the path "b.0"
  // for SetNested.
  const std::string name = key.substr(0, dot);
  auto found = index_.find(name);
  if (found == index_.end()) {
    result_.SetError(StringPrintf("Unknown argument '%1' for '%2'.", name, function_.name));
    return false;
  }
  const size_t index = found->second;
  const uint32_t declared = LocationOf(entry_, index);
  // A declared argument that arrives from elsewhere fails the request instead of being ignored.
  if (entry_ != nullptr && declared != kArgumentNotDeclared && declared != location) {
    result_.SetError(StringPrintf("Argument '%1' for '%2' was specified in an invalid location.", name, function_.name));
    return false;
  }
  const BindingArgument& argument = function_.arguments[index];
  BindingProperty& slot = values_[index];
  if (dot != std::string::npos) return SetNested(slot, key.substr(dot + 1), text, contentType);

  const uint32_t kind = argument.nativeType.nativeId;
  // An empty text depends on the kind: "?flag" makes a bool true, although leaving the flag out
  // makes a required one false; containers become empty ones. For other kinds an optional argument
  // keeps its slot as it is and a required one fails.
  if (text.empty()) {
    if (kind == Binding::kNativeBool) {
      slot = true;
    } else if (IsStructureKind(kind)) {
      slot.Reset();
      slot.MakeStructure();
    } else if (kind == Binding::kNativeVector) {
      slot.Reset();
      slot.MakeCollection();
    } else if (argument.optional == 0) {
      result_.SetError(StringPrintf("Expected value for argument '%1'.", name));
      return false;
    }
    return true;
  }
  return ParseArgumentValue(result_, slot, function_.name, name, text, contentType, IsContainerKind(kind));
}

// Follows the path one segment at a time, moving `target` to the element or member named, and
// decodes the text at the last segment. For the key "items.2.name" the path is "2.name": element 2
// of the argument, then its member "name".
bool ArgumentGatherer::SetNested(BindingProperty& root, const std::string& path, const std::string& text,
                                 const std::string& contentType) {
  BindingProperty* target = &root;
  size_t start = 0;
  for (uint32_t depth = 1;; ++depth) {
    const size_t dot = path.find('.', start);
    const std::string segment = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (depth > kMaxNesting) {
      result_.SetError(StringPrintf("Argument '%1' for '%2' is nested too deeply.", path, function_.name));
      return false;
    }
    // The first character alone decides: "-1" and an empty segment are member names, while "1st"
    // counts as an index and fails as malformed below.
    if (segment.empty() || segment[0] < '0' || segment[0] > '9') {
      target = &(*target)[segment];
    } else {
      // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
      // reject a good index.
      errno = 0;
      char* end = nullptr;
      const unsigned long long index = std::strtoull(segment.c_str(), &end, 0);
      // Base 0 reads "0x10" as 16 and "010" as 8; "08" is refused because octal reading stops at
      // the 8.
      if (*end != '\0') {
        result_.SetError(StringPrintf("Index %1 is in an incorrect format", segment));
        return false;
      }
      // Anything but a list counts as size 0. Index 5 in a list of 3 elements grows it by 5 + 1 -
      // 3 = 3.
      const size_t size = target->IsCollection() ? target->Size() : 0;
      const uint64_t grows = index >= size ? index + 1 - size : 0;
      // The growth budget is shared by all fields of the gatherer: after index 40000 in one empty
      // list (40001 elements), the same index in a second is refused, as only 25535 remain. The
      // subtraction cannot wrap because the total never passes the maximum. This test must come
      // before the element access, which would do the growing.
      if (errno == ERANGE || index > kMaxIndex || grows > kMaxGrownElements - grownElements_) {
        result_.SetError(StringPrintf("Index %1 is out of range", segment));
        return false;
      }
      grownElements_ += static_cast<uint32_t>(grows);
      target = &(*target)[static_cast<size_t>(index)];
    }
    // The kind of a nested value is not known here, so without a content type its text is stored
    // undecoded.
    if (dot == std::string::npos) return ParseArgumentValue(result_, *target, function_.name, path, text, contentType, false);
    start = dot + 1;
  }
}

// The order sets precedence: for an argument accepted from anywhere, a field with text replaces a
// path parameter of the same key, which replaces a header. Values set before a failure stay in the
// list.
bool ArgumentGatherer::SetAll(const FieldMap& headerArguments, const PathParameters& pathParameters,
                              const FieldMap& fields, uint32_t fieldLocation) {
  for (const auto& [key, text] : headerArguments) {
    if (!Set(key, text, std::string(), kArgumentInHeader)) return false;
  }
  for (const auto& [key, text] : pathParameters) {
    if (!Set(key, text, std::string(), kArgumentInPath)) return false;
  }
  for (const auto& [key, text] : fields) {
    if (!Set(key, text, std::string(), fieldLocation)) return false;
  }
  return true;
}

int32_t ArgumentGatherer::BodyArgument() const {
  if (entry_ == nullptr) return -1;
  // Bounded by both lists, since the entry may hold fewer locations than the function has
  // arguments.
  for (size_t i = 0; i < function_.arguments.size() && i < entry_->argumentLocations.size(); ++i) {
    if (entry_->argumentLocations[i] == kArgumentInBody) return static_cast<int32_t>(i);
  }
  return -1;
}

}  // namespace Vell::Http
