// Builders: the fluent front ends through which registration code fills the registry's
// entries.
//
// Registration is first-wins. Registering a name that the registry already holds hands
// out a builder marked failed; every setter of a failed builder does nothing (a function
// builder's Argument still advances its index), so the earlier registration stays as it
// was. A builder is a small value returned by the registering call and used by one
// thread to finish the entry before it is first used; it owns nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "binding/BindingRegistryEntries.h"

namespace Vell {

class BindingRegistry;

class BindingFunctionBuilder {
 public:
  BindingFunctionBuilder(BindingFunctionEntry* entry, bool failed) : entry_(entry), failed_(failed) {}

  // Names and describes the argument at the current index, then moves to the next one.
  // The argument vector grows when the index is past its end (such extra records carry
  // no native type). `declaredType`, when given, is the type shown in API documents, and
  // `extra` members are copied into the argument's description there.
  BindingFunctionBuilder& Argument(const char* name, const char* description,
                                   const BindingTypeRef* declaredType = nullptr,
                                   const std::map<std::string, BindingProperty>* extra = nullptr);
  BindingFunctionBuilder& Description(const char* text);
  BindingFunctionBuilder& Help(const char* text);
  // Appends a non-empty tag.
  BindingFunctionBuilder& Tag(const char* tag);
  // Tag for each text given; null and empty texts are skipped.
  BindingFunctionBuilder& Tags(const char* first, const char* second = nullptr, const char* third = nullptr,
                               const char* fourth = nullptr);
  BindingFunctionBuilder& ThreadSafe();

  BindingFunctionEntry* Entry() const { return entry_; }
  uint32_t ArgumentIndex() const { return argumentIndex_; }
  bool Failed() const { return failed_; }
  // Hands the entry over to a builder that extends this one; this builder then points
  // at nothing.
  BindingFunctionEntry* Release() {
    BindingFunctionEntry* entry = entry_;
    entry_ = nullptr;
    return entry;
  }

 private:
  BindingFunctionEntry* entry_;
  uint32_t argumentIndex_ = 0;
  bool failed_;
};

class BindingTypeBuilder {
 public:
  BindingTypeBuilder(BindingRegistry* registry, BindingTypeEntry* entry, bool failed)
      : registry_(registry), entry_(entry), failed_(failed) {}

  BindingTypeBuilder& Description(const char* text);
  BindingTypeBuilder& Tag(const char* tag);
  BindingTypeBuilder& Tags(const char* first, const char* second = nullptr, const char* third = nullptr,
                           const char* fourth = nullptr);

  // Appends a field. The converter becomes the type entry's; on a failed builder it is
  // deleted and nothing is added. The declared type is kept only when it is set.
  BindingTypeBuilder& AddField(const char* name, const char* description, uint32_t offset,
                               const BindingTypeKey* fieldKey, const BindingTypeRef& nativeType,
                               const BindingTypeRef& declaredType, uint32_t flags, BindingConverter* converter,
                               bool optional);
  // A std::string field with its converter.
  BindingTypeBuilder& AddStringField(const char* name, uint32_t offset, const char* description, uint32_t flags,
                                     const BindingTypeRef& declaredType);
  // Adds an enumerator, or replaces value and description of the one of that name.
  BindingTypeBuilder& AddEnumValue(const char* name, int32_t value, const char* description);

  BindingRegistry* Registry() const { return registry_; }
  BindingTypeEntry* Entry() const { return entry_; }
  uint32_t Offset() const { return offset_; }
  bool Failed() const { return failed_; }

 private:
  BindingRegistry* registry_;
  BindingTypeEntry* entry_;
  uint32_t offset_ = 0;
  bool failed_;
};

class BindingEventBuilder {
 public:
  BindingEventBuilder(BindingEventEntry* entry, bool failed) : entry_(entry), failed_(failed) {}

  BindingEventBuilder& Description(const char* text);
  BindingEventBuilder& Tag(const char* tag);

  BindingEventEntry* Entry() const { return entry_; }
  bool Failed() const { return failed_; }

 private:
  BindingEventEntry* entry_;
  bool failed_;
};

}  // namespace Vell
