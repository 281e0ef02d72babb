/*
 * Gives handlers safe-on-null lookups into the function they serve, and gives registration a
 * chainable builder. Each builder call passes the binding side to binding_ and writes the HTTP
 * side to entry_ only while the builder is active. Arguments are matched by position, so Argument
 * calls must follow the order of the native parameters.
 */
#include "remoting/RemotingFunctionEntry.h"

#include <utility>

namespace Vell {

// The pointer refers to the name held by the function's record, so it is valid only while that
// record and name stay unchanged. An index past the end gives "".
const char* RemotingFunctionHandler::ArgumentName(uint32_t index) const {
  if (entry_ == nullptr || entry_->function == nullptr || index >= entry_->function->arguments.size()) return "";
  return entry_->function->arguments[index].name.c_str();
}

// Looks at the native type, not the declared one; null also stands for a type without an entry.
const BindingTypeEntry* RemotingFunctionHandler::ArgumentTypeEntry(uint32_t index) const {
  if (entry_ == nullptr || entry_->function == nullptr || index >= entry_->function->arguments.size()) {
    return nullptr;
  }
  return entry_->function->arguments[index].nativeType.entry;
}

const BindingTypeEntry* RemotingFunctionHandler::ReturnTypeEntry() const {
  return entry_ == nullptr || entry_->function == nullptr ? nullptr : entry_->function->returnType.entry;
}

// The parameter has a name, so binding_ is copied from it, and only then is the source released.
RemotingFunctionBuilder::RemotingFunctionBuilder(BindingFunctionBuilder&& binding, RemotingFunctionEntry* entry)
    : binding_(binding), entry_(entry) {
  binding.Release();
}

RemotingFunctionBuilder& RemotingFunctionBuilder::Argument(const char* name, const char* description,
                                                           uint32_t location, const BindingTypeRef* declaredType,
                                                           const std::map<std::string, BindingProperty>* extra) {
  if (Active()) {
    // Read before binding_.Argument below, which advances the index; afterwards the location would
    // land on the next argument.
    const uint32_t index = binding_.ArgumentIndex();
    // Skipped positions count as not declared: index 2 on an empty list makes three elements, the
    // first two kArgumentNotDeclared.
    if (entry_->argumentLocations.size() <= index) entry_->argumentLocations.resize(index + 1, kArgumentNotDeclared);
    entry_->argumentLocations[index] = location;
  }
  // Called even on an inactive builder, so that the argument index still advances.
  binding_.Argument(name, description, declaredType, extra);
  return *this;
}

RemotingFunctionBuilder& RemotingFunctionBuilder::PathArgument(const char* name, const char* description,
                                                               const BindingTypeRef* declaredType) {
  return Argument(name, description, kArgumentInPath, declaredType);
}

RemotingFunctionBuilder& RemotingFunctionBuilder::BodyArgument(const char* name, const char* description,
                                                               const BindingTypeRef* declaredType) {
  return Argument(name, description, kArgumentInBody, declaredType);
}

RemotingFunctionBuilder& RemotingFunctionBuilder::Description(const char* text) {
  binding_.Description(text);
  return *this;
}

RemotingFunctionBuilder& RemotingFunctionBuilder::Help(const char* text) {
  binding_.Help(text);
  return *this;
}

RemotingFunctionBuilder& RemotingFunctionBuilder::Tags(const char* first, const char* second, const char* third,
                                                       const char* fourth) {
  binding_.Tags(first, second, third, fourth);
  return *this;
}

RemotingFunctionBuilder& RemotingFunctionBuilder::ThreadSafe() {
  binding_.ThreadSafe();
  return *this;
}

RemotingFunctionBuilder& RemotingFunctionBuilder::HttpMethod(uint32_t code) {
  if (Active()) {
    entry_->httpMethod = code;
    // A method name has meaning only with kHttpOtherMethod, so one left from before must not
    // survive a new code.
    entry_->methodName.clear();
  }
  return *this;
}

RemotingFunctionBuilder& RemotingFunctionBuilder::Url(const char* urlTemplate) {
  if (!Active()) return *this;
  // A null template is stored as empty, which routes the function under its name. One slash at
  // most is cut: "/items/" becomes "/items", "/items//" becomes "/items/".
  std::string url = urlTemplate == nullptr ? "" : urlTemplate;
  if (url.size() > 1 && url.back() == '/') url.pop_back();
  entry_->urlTemplate = std::move(url);
  return *this;
}

}  // namespace Vell
