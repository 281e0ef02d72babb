// The walk behind WalkBindingProperty, as a template over the writer type, for writers
// whose format entry point knows the writer's final type: the calls are then bound at
// compile time instead of through the writer's table. Same calls in the same order as
// WalkBindingProperty (binding/BindingPropertyWriter.h); the stack lives on the heap.
#pragma once

#include <cstdint>
#include <vector>

#include "binding/BindingProperty.h"

namespace Vell {

template <typename Writer>
void WalkBindingPropertyWith(const BindingProperty& root, Writer& writer) {
  // One open container: the child in progress is `index` (a collection) or `member` (a
  // structure); `inChild` says whether its Begin call has been made.
  struct Frame {
    const BindingProperty* container;
    uint32_t index;
    uint32_t count;
    BindingProperty::ConstMemberIterator member;
    bool inChild;
    bool isCollection;
  };
  std::vector<Frame> stack;
  const bool positions = writer.WantsPositions();
  const BindingProperty* next = &root;
  for (;;) {
    if (next != nullptr) {
      const BindingProperty& value = *next;
      next = nullptr;
      switch (value.Kind()) {
        case BindingProperty::kEmpty:
          writer.Null();
          break;
        case BindingProperty::kBool:
          writer.Bool(value.GetBool(false));
          break;
        case BindingProperty::kSigned:
          writer.Signed(value.GetSigned(0));
          break;
        case BindingProperty::kUnsigned:
          writer.Unsigned(value.GetUnsigned(0));
          break;
        case BindingProperty::kFloat:
          writer.Float(value.GetFloat(0));
          break;
        case BindingProperty::kString:
          writer.String(*value.GetString(nullptr));
          break;
        case BindingProperty::kBlob:
          writer.Blob(*value.GetBlob(nullptr));
          break;
        case BindingProperty::kEnum:
          writer.Enum(*value.GetEnum(nullptr));
          break;
        case BindingProperty::kCollection: {
          const auto count = static_cast<uint32_t>(value.Size());
          writer.BeginCollection(count);
          stack.push_back({&value, 0, count, {}, false, true});
          break;
        }
        case BindingProperty::kStructure: {
          const auto count = static_cast<uint32_t>(value.Size());
          writer.BeginStructure(count);
          stack.push_back({&value, 0, count, value.MembersBegin(), false, false});
          break;
        }
        default:
          break;
      }
    }
    // Close the child just finished and open the next one, closing every container that
    // has no child left.
    while (next == nullptr) {
      if (stack.empty()) return;
      Frame& top = stack.back();
      if (top.isCollection) {
        if (top.inChild) {
          if (positions) writer.EndElement(top.index);
          ++top.index;
          top.inChild = false;
        }
        if (top.index < top.count) {
          if (positions) writer.BeginElement(top.index);
          top.inChild = true;
          next = &top.container->At(top.index);
        } else {
          writer.EndCollection();
          stack.pop_back();
        }
      } else {
        if (top.inChild) {
          if (positions) writer.EndMember(top.member->Name());
          ++top.member;
          top.inChild = false;
        }
        if (top.member != BindingProperty::ConstMemberIterator()) {
          writer.MemberKey(top.member->Name());
          top.inChild = true;
          next = &top.member->Value();
        } else {
          writer.EndStructure();
          stack.pop_back();
        }
      }
    }
  }
}

}  // namespace Vell
