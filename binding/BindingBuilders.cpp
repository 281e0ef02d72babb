/*
 * Fills in registry entries for functions, types and events through chained calls, each of which
 * returns the builder. The builders write straight into the entry they point at, so each call
 * takes effect at once and there is no closing step. A builder marked as failed ignores the calls
 * but still accepts them, so a registration chain needs no error checks. Function builders also
 * tolerate a null entry; type and event builders need a valid one unless they have failed.
 * Descriptions replace earlier text, whereas tags and fields accumulate.
 */
#include "binding/BindingBuilders.h"

#include <memory>

#include "binding/BindingConverters.h"
#include "binding/BindingRegistry.h"
#include "binding/BindingTypeKeys.h"

namespace Vell {
namespace {

// Narrowed to 32 bits, so equal hashes do not prove equal names.
uint32_t NameHash(const std::string& name) { return static_cast<uint32_t>(BindingNameHash{}(name)); }

// Assigning a null pointer to a std::string is undefined, so optional texts pass through here
// first.
const char* OrEmpty(const char* text) { return text == nullptr ? "" : text; }

bool IsEmptyText(const char* text) { return text == nullptr || text[0] == '\0'; }

}  // namespace

// Describes arguments by position: the first call belongs to argument 0, the second to argument 1,
// so calls must follow the order of the parameters.
BindingFunctionBuilder& BindingFunctionBuilder::Argument(const char* name, const char* description,
                                                         const BindingTypeRef* declaredType,
                                                         const std::map<std::string, BindingProperty>* extra) {
  const uint32_t index = argumentIndex_++;
  if (failed_ || entry_ == nullptr) return *this;
  // Grows the list only when needed. An element that already exists keeps the members not set
  // here, such as its native type, and a null `declaredType` or `extra` leaves the present value.
  if (entry_->arguments.size() <= index) entry_->arguments.resize(index + 1);
  BindingArgument& argument = entry_->arguments[index];
  argument.name = OrEmpty(name);
  argument.nameHash = NameHash(argument.name);
  argument.description = OrEmpty(description);
  if (declaredType != nullptr) argument.declaredType = *declaredType;
  if (extra != nullptr) argument.extra = *extra;
  // A plain back pointer, valid only while the entry stays at its address.
  argument.owner = entry_;
  return *this;
}

BindingFunctionBuilder& BindingFunctionBuilder::Description(const char* text) {
  if (!failed_ && entry_ != nullptr) entry_->description = OrEmpty(text);
  return *this;
}

BindingFunctionBuilder& BindingFunctionBuilder::Help(const char* text) {
  if (!failed_ && entry_ != nullptr) entry_->help = OrEmpty(text);
  return *this;
}

BindingFunctionBuilder& BindingFunctionBuilder::Tag(const char* tag) {
  if (!failed_ && entry_ != nullptr && !IsEmptyText(tag)) entry_->tags.emplace_back(tag);
  return *this;
}

BindingFunctionBuilder& BindingFunctionBuilder::Tags(const char* first, const char* second, const char* third,
                                                     const char* fourth) {
  // Tag skips null and empty texts, so unused places add nothing.
  for (const char* tag : {first, second, third, fourth}) Tag(tag);
  return *this;
}

BindingFunctionBuilder& BindingFunctionBuilder::ThreadSafe() {
  if (!failed_ && entry_ != nullptr) entry_->threadSafe = 1;
  return *this;
}

BindingTypeBuilder& BindingTypeBuilder::Description(const char* text) {
  if (!failed_) entry_->description = OrEmpty(text);
  return *this;
}

BindingTypeBuilder& BindingTypeBuilder::Tag(const char* tag) {
  if (!failed_ && !IsEmptyText(tag)) entry_->tags.emplace_back(tag);
  return *this;
}

BindingTypeBuilder& BindingTypeBuilder::Tags(const char* first, const char* second, const char* third,
                                             const char* fourth) {
  for (const char* tag : {first, second, third, fourth}) Tag(tag);
  return *this;
}

BindingTypeBuilder& BindingTypeBuilder::AddField(const char* name, const char* description, uint32_t offset,
                                                 const BindingTypeKey* fieldKey, const BindingTypeRef& nativeType,
                                                 const BindingTypeRef& declaredType, uint32_t flags,
                                                 BindingConverter* converter, bool optional) {
  // Takes ownership before the failure check, so that the early return below frees the converter.
  std::unique_ptr<BindingConverter> owned(converter);
  // A failed builder stands for an entry registered earlier, whose fields are complete.
  if (failed_) return *this;
  offset_ = offset;
  BindingField field;
  field.name = OrEmpty(name);
  field.nameHash = NameHash(field.name);
  field.description = OrEmpty(description);
  field.key = fieldKey;
  field.offset = offset;
  field.nativeType = nativeType;
  // An unset declared type leaves the field's default in place.
  if (declaredType.IsSet()) field.declaredType = declaredType;
  field.flags = flags;
  field.converter = std::move(owned);
  field.owner = entry_;
  field.optional = optional ? 1 : 0;
  // Fields are kept in call order and duplicates are not checked, so adding a name twice gives two
  // fields.
  entry_->fields.push_back(std::move(field));
  return *this;
}

BindingTypeBuilder& BindingTypeBuilder::AddStringField(const char* name, uint32_t offset, const char* description,
                                                       uint32_t flags, const BindingTypeRef& declaredType) {
  // Checked here as well, so that a failed builder does not allocate a converter only to discard
  // it.
  if (failed_) return *this;
  // The new converter belongs to AddField from this call on. String fields added this way are
  // never optional.
  return AddField(name, description, offset, &BindingTypeKeyOf<std::string>(), {Binding::kNativeString},
                  declaredType, flags, new BindingStringConverter, false);
}

BindingTypeBuilder& BindingTypeBuilder::AddEnumValue(const char* name, int32_t value, const char* description) {
  if (failed_) return *this;
  // Enumerators are keyed by name: repeating a name overwrites its earlier value and description,
  // while two names may share one value.
  BindingEnumerator& enumerator = entry_->enumerators[OrEmpty(name)];
  enumerator.value = value;
  enumerator.name = OrEmpty(name);
  enumerator.description = OrEmpty(description);
  enumerator.owner = entry_;
  return *this;
}

BindingEventBuilder& BindingEventBuilder::Description(const char* text) {
  if (!failed_) entry_->description = OrEmpty(text);
  return *this;
}

BindingEventBuilder& BindingEventBuilder::Tag(const char* tag) {
  if (!failed_ && !IsEmptyText(tag)) entry_->tags.emplace_back(tag);
  return *this;
}

}  // namespace Vell
