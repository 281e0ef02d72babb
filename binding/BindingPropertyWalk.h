// The walk behind WalkBindingProperty, as a template over the writer type, for writers
// whose format entry point knows the writer's final type: the calls are then bound at
// compile time instead of through the writer's table. Same calls in the same order as
// WalkBindingProperty (binding/BindingPropertyWriter.h). The open containers of the
// first few levels are kept on the call stack, deeper ones on the heap, so a walk of
// any depth takes a fixed amount of call stack and a reply takes no heap block.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>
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
  static_assert(std::is_trivially_destructible_v<Frame>, "frames are dropped without being destroyed");
  // Frames [0, kNear) in `near` (left unformatted until pushed), the ones past them in
  // `far`.
  constexpr size_t kNear = 16;
  union NearFrames {
    NearFrames() {}
    Frame frames[kNear];
  } near;
  std::vector<Frame> far;
  size_t depth = 0;
  auto push = [&](const Frame& frame) {
    if (depth < kNear) {
      new (&near.frames[depth]) Frame(frame);
    } else {
      far.push_back(frame);
    }
    ++depth;
  };
  auto top = [&]() -> Frame& { return depth <= kNear ? near.frames[depth - 1] : far.back(); };
  auto pop = [&] {
    if (depth > kNear) far.pop_back();
    --depth;
  };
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
          push({&value, 0, count, {}, false, true});
          break;
        }
        case BindingProperty::kStructure: {
          const auto count = static_cast<uint32_t>(value.Size());
          writer.BeginStructure(count);
          push({&value, 0, count, value.MembersBegin(), false, false});
          break;
        }
        default:
          break;
      }
    }
    // Close the child just finished and open the next one, closing every container that
    // has no child left.
    while (next == nullptr) {
      if (depth == 0) return;
      Frame& open = top();
      if (open.isCollection) {
        if (open.inChild) {
          if (positions) writer.EndElement(open.index);
          ++open.index;
          open.inChild = false;
        }
        if (open.index < open.count) {
          if (positions) writer.BeginElement(open.index);
          open.inChild = true;
          next = &open.container->At(open.index);
        } else {
          writer.EndCollection();
          pop();
        }
      } else {
        if (open.inChild) {
          if (positions) writer.EndMember(open.member->Name());
          ++open.member;
          open.inChild = false;
        }
        if (open.member != BindingProperty::ConstMemberIterator()) {
          writer.MemberKey(open.member->Name());
          open.inChild = true;
          next = &open.member->Value();
        } else {
          writer.EndStructure();
          pop();
        }
      }
    }
  }
}

}  // namespace Vell
