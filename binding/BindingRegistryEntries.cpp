/*
 * Handlers reach their argument names and types through the entry that owns them, and the entry
 * calls back into its handler to run the native code.
 */
#include "binding/BindingRegistryEntries.h"

#include "binding/BindingResult.h"

namespace Vell {

const char* BindingHandlerBase::ArgumentName(uint32_t index) const {
  if (entry_ == nullptr || index >= entry_->arguments.size()) return "";
  // The text is borrowed from the entry: renaming the argument or growing the vector can leave the
  // pointer dangling.
  return entry_->arguments[index].name.c_str();
}

const BindingTypeEntry* BindingHandlerBase::ArgumentTypeEntry(uint32_t index) const {
  if (entry_ == nullptr || index >= entry_->arguments.size()) return nullptr;
  return entry_->arguments[index].nativeType.entry;
}

const BindingTypeEntry* BindingHandlerBase::ReturnTypeEntry() const {
  return entry_ == nullptr ? nullptr : entry_->returnType.entry;
}

void BindingFunctionEntry::SetArgumentType(uint32_t index, const BindingTypeRef& type, bool isOptional) {
  // at() throws std::out_of_range for a bad index, before anything is changed.
  BindingArgument& argument = arguments.at(index);
  argument.nativeType = type;
  argument.optional = isOptional ? 1 : 0;
  argument.owner = this;
}

BindingResult BindingFunctionEntry::Invoke(void* arguments, uint32_t context) {
  BindingResult result;
  if (handler == nullptr) {
    result.SetError("No handler for this function.");
    return result;
  }
  handler->Invoke(result, arguments, context);
  return result;
}

}  // namespace Vell
