// BindingTypeKey: the identity of one native type in the binding registry.
//
// Each native type has one key, made once (as a function-local static) and never freed;
// its 32-bit id is fixed at build time and is the key of the registry's id map, and its
// text is the id printed as "#" and eight upper-case hexadecimal digits. Immutable after
// construction; safe to share between threads.
#pragma once

#include <cstdint>

namespace Vell {

class BindingTypeKey {
 public:
  explicit BindingTypeKey(uint32_t id);
  BindingTypeKey(const BindingTypeKey&) = delete;
  BindingTypeKey& operator=(const BindingTypeKey&) = delete;

  uint32_t Id() const { return id_; }
  const char* Text() const { return text_; }

 private:
  uint32_t id_;
  char text_[10];
};

}  // namespace Vell
