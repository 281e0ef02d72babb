#include "binding/BindingPropertyWriter.h"

#include "binding/BindingRegistry.h"

namespace Vell {

void BindingPropertyWriter::WriteEnumNameOrValue(const BindingEnumValue& value,
                                                 const BindingRegistry* registry) {
  const char* name =
      registry == nullptr ? nullptr : Binding::EnumValueName(value.type, value.value, *registry);
  if (name != nullptr) {
    String(std::string(name));
  } else {
    Signed(static_cast<int64_t>(value.value));
  }
}

namespace {

// One open container of the walk: the child in progress is `index` (a collection) or
// `member` (a structure); `inChild` says whether its Begin call has been made.
struct WalkFrame {
  const BindingProperty* container;
  uint32_t index;
  uint32_t count;
  BindingProperty::ConstMemberIterator member;
  bool inChild;
};

}  // namespace

void WalkBindingProperty(const BindingProperty& root, BindingPropertyWriter& writer) {
  std::vector<WalkFrame> stack;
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
          stack.push_back({&value, 0, count, {}, false});
          break;
        }
        case BindingProperty::kStructure: {
          const auto count = static_cast<uint32_t>(value.Size());
          writer.BeginStructure(count);
          stack.push_back({&value, 0, count, value.MembersBegin(), false});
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
      WalkFrame& top = stack.back();
      if (top.container->IsCollection()) {
        if (top.inChild) {
          writer.EndElement(top.index);
          ++top.index;
          top.inChild = false;
        }
        if (top.index < top.count) {
          writer.BeginElement(top.index);
          top.inChild = true;
          next = &top.container->At(top.index);
        } else {
          writer.EndCollection();
          stack.pop_back();
        }
      } else {
        if (top.inChild) {
          writer.EndMember(top.member->Name());
          ++top.member;
          top.inChild = false;
        }
        if (top.member != top.container->MembersEnd()) {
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
