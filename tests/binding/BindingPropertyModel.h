// A differential check of the value tree: a few trees of BindingProperty values and a
// model of each in plain standard containers go through the same random operations
// (setters, member and element access, removal, resets, copies and moves within and
// across trees, whole roots replaced), and after every operation the trees must equal
// their models and every text of a tree must be counted once per holder.
//
// Choices come from a callable returning a number below its argument, so the unit test
// draws them from a seeded generator and the fuzz target from its input bytes. Test
// support only; not thread-safe.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "binding/BindingProperty.h"

namespace Vell::PropertyModel {

// std::string orders its texts byte-wise as unsigned bytes, shorter first on a common
// prefix: the order members must be walked in.
struct Model {
  uint8_t kind = BindingProperty::kEmpty;
  uint64_t bits = 0;  // bool, signed, unsigned, float bits, enumerator value
  std::string text;
  std::vector<uint8_t> bytes;
  std::vector<Model> elements;
  std::map<std::string, Model> members;

  void Reset() { *this = Model(); }
  size_t Nodes() const {
    size_t count = 1;
    for (const Model& element : elements) count += element.Nodes();
    for (const auto& [name, member] : members) count += member.Nodes();
    return count;
  }
};

struct Step {
  bool byName;
  size_t index;
  std::string name;
};
using Path = std::vector<Step>;

inline bool IsPrefix(const Path& prefix, const Path& path) {
  if (prefix.size() > path.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const Step& a = prefix[i];
    const Step& b = path[i];
    if (a.byName != b.byName || (a.byName ? a.name != b.name : a.index != b.index)) return false;
  }
  return true;
}

// Some texts share their first bytes (names are told apart past their order words),
// some hold zero bytes or bytes above 0x7F, some are too long for a std::string to hold
// inside the entry (of each size of the blocks that hold such characters, and one longer
// than every block, which goes to the heap).
inline const std::vector<std::string>& Texts() {
  static const std::vector<std::string> texts = {
      "",
      "a",
      "b",
      "B",
      "ab",
      std::string("a\0", 2),
      std::string("a\0b", 3),
      "\xff",
      "h\xc3\xa9llo",
      "name",
      "names",
      "address",
      "addresS",
      "address_line1",
      "address_line2",
      "address_line10",
      std::string("address\0x", 9),
      "0x10",
      "010",
      "12abc",
      "state",
      "twenty characters...",
      "a text of thirty-odd characters",
      "a text long enough to be kept outside its entry",
      "a text long enough to be kept outside its entry, and longer",
      "a text longer than any block of the tree's storage can hold, so that its characters stay on the heap "
      "as a string keeps them",
  };
  return texts;
}

struct Trees {
  static constexpr size_t kTrees = 4;
  static constexpr size_t kMaxNodes = 4000;

  std::unique_ptr<BindingProperty> real[kTrees];
  Model model[kTrees];

  Trees() {
    for (auto& root : real) root = std::make_unique<BindingProperty>();
  }
};

class Driver {
 public:
  // `choose(n)` gives a number below n (n > 0).
  explicit Driver(std::function<uint32_t(uint32_t)> choose) : choose_(std::move(choose)) {}

  // One random operation on both sides; the text of the operation, for messages.
  std::string Step(Trees& trees);
  // Empty when every tree equals its model and counts its texts right; else the first
  // difference.
  static std::string Check(const Trees& trees);
  // The same for the trees the last Step changed or read from, which is all that step
  // can have changed: cheaper when it runs after every step.
  std::string CheckLastStep(const Trees& trees) const { return Check(trees, touched_); }

 private:
  uint32_t Pick(uint32_t bound) { return bound == 0 ? 0 : choose_(bound); }
  const std::string& PickText() { return Texts()[Pick(static_cast<uint32_t>(Texts().size()))]; }
  Path PickPath(const Model& root);
  // A text held at or below `at`: the string value at `holder`, or (when `isName`) the
  // name of a member of the structure at `holder`, which may be the empty name. False
  // when the walk finds neither.
  bool FindHeldText(const Model& root, const Path& at, Path& holder, bool& isName, std::string& name);

  static std::string Check(const Trees& trees, uint32_t which);

  std::function<uint32_t(uint32_t)> choose_;
  uint32_t touched_ = 0;  // a bit per tree
};

// ---- navigation -------------------------------------------------------------------------

inline Model& ModelAt(Model& root, const Path& path) {
  Model* node = &root;
  for (const auto& step : path) node = step.byName ? &node->members.at(step.name) : &node->elements.at(step.index);
  return *node;
}

// Only existing members and elements are walked, so nothing is created or moved.
inline BindingProperty& RealAt(BindingProperty& root, const Path& path) {
  BindingProperty* node = &root;
  for (const auto& step : path) node = step.byName ? &(*node)[step.name] : &(*node)[step.index];
  return *node;
}

inline std::string Describe(const Path& path) {
  std::string text = "root";
  for (const auto& step : path) {
    text += step.byName ? "[\"" + step.name + "\"]" : "[" + std::to_string(step.index) + "]";
  }
  return text;
}

inline Path Driver::PickPath(const Model& root) {
  Path path;
  const Model* node = &root;
  while (path.size() < 10 && Pick(4) != 0) {
    if (node->kind == BindingProperty::kCollection && !node->elements.empty()) {
      size_t index = Pick(static_cast<uint32_t>(node->elements.size()));
      path.push_back({false, index, {}});
      node = &node->elements[index];
    } else if (node->kind == BindingProperty::kStructure && !node->members.empty()) {
      auto it = std::next(node->members.begin(), Pick(static_cast<uint32_t>(node->members.size())));
      path.push_back({true, 0, it->first});
      node = &it->second;
    } else {
      break;
    }
  }
  return path;
}

inline bool Driver::FindHeldText(const Model& root, const Path& at, Path& holder, bool& isName,
                                 std::string& name) {
  // A random walk down from `at` that stops at a string or takes a member's name.
  holder = at;
  const Model* node = &ModelAt(const_cast<Model&>(root), at);
  for (int depth = 0; depth < 12; ++depth) {
    if (node->kind == BindingProperty::kString) {
      isName = false;
      name = node->text;
      return true;
    }
    if (node->kind == BindingProperty::kStructure && !node->members.empty()) {
      auto it = std::next(node->members.begin(), Pick(static_cast<uint32_t>(node->members.size())));
      if (Pick(2) == 0) {
        isName = true;
        name = it->first;
        return true;
      }
      holder.push_back({true, 0, it->first});
      node = &it->second;
    } else if (node->kind == BindingProperty::kCollection && !node->elements.empty()) {
      size_t index = Pick(static_cast<uint32_t>(node->elements.size()));
      holder.push_back({false, index, {}});
      node = &node->elements[index];
    } else {
      return false;
    }
  }
  return false;
}

// The tree's own copy of a text FindHeldText found: the string of `holder`, or the name
// of its member `text`. The model says it is there, so a tree that lost it fails loudly
// here rather than reading through a null pointer.
inline const std::string& HeldText(const BindingProperty& holder, bool isName, const std::string& text) {
  static const std::string kLost = "(text missing from the tree)";
  if (!isName) {
    const std::string* held = holder.GetString(nullptr);
    return held != nullptr ? *held : kLost;
  }
  for (auto it = holder.MembersBegin(); it != holder.MembersEnd(); ++it) {
    if (it->Name() == text) return it->Name();
  }
  return kLost;
}

// ---- operations -------------------------------------------------------------------------

inline void ModelIndex(Model& node, size_t index) {
  if (node.kind != BindingProperty::kCollection) {
    node.Reset();
    node.kind = BindingProperty::kCollection;
  }
  if (node.elements.size() <= index) node.elements.resize(index + 1);
}

// Append indexes at Size(), whatever the kind.
inline size_t ModelSize(const Model& node) {
  switch (node.kind) {
    case BindingProperty::kEmpty:
      return 0;
    case BindingProperty::kString:
      return node.text.size();
    case BindingProperty::kBlob:
      return node.bytes.size();
    case BindingProperty::kCollection:
      return node.elements.size();
    case BindingProperty::kStructure:
      return node.members.size();
    default:
      return 1;
  }
}

inline Model& ModelMember(Model& node, const std::string& name) {
  if (node.kind != BindingProperty::kStructure) {
    node.Reset();
    node.kind = BindingProperty::kStructure;
  }
  return node.members[name];
}

inline std::string Driver::Step(Trees& trees) {
  const size_t t = Pick(Trees::kTrees);
  touched_ = 1u << t;
  BindingProperty& realRoot = *trees.real[t];
  Model& modelRoot = trees.model[t];
  if (modelRoot.Nodes() > Trees::kMaxNodes) {
    realRoot.Reset();
    modelRoot.Reset();
    return "reset of a large tree " + std::to_string(t);
  }
  const Path path = PickPath(modelRoot);
  BindingProperty& real = RealAt(realRoot, path);
  Model& model = ModelAt(modelRoot, path);
  const std::string where = "tree " + std::to_string(t) + " " + Describe(path);

  switch (Pick(24)) {
    case 0: {
      const bool flag = Pick(2) != 0;
      real = flag;
      model.Reset();
      model.kind = BindingProperty::kBool;
      model.bits = flag;
      return where + " = bool";
    }
    case 1: {
      const int64_t number = static_cast<int64_t>(Pick(1000)) - 500;
      if (Pick(2) != 0) {
        real = number;
        model.Reset();
        model.kind = BindingProperty::kSigned;
      } else {
        real = static_cast<uint64_t>(number);
        model.Reset();
        model.kind = BindingProperty::kUnsigned;
      }
      model.bits = static_cast<uint64_t>(number);
      return where + " = number";
    }
    case 2: {
      const double number = static_cast<double>(Pick(100000)) / 7.0;
      real = number;
      model.Reset();
      model.kind = BindingProperty::kFloat;
      model.bits = std::bit_cast<uint64_t>(number);
      return where + " = float";
    }
    case 3:
    case 4: {
      std::string text = PickText();
      switch (Pick(4)) {
        case 0:
          real = text.c_str();
          text = text.c_str();
          break;
        case 1:
          real = text;
          break;
        case 2: {
          std::string moved = text;
          real = std::move(moved);
          break;
        }
        default:
          real.SetString(text.data(), text.size());
          break;
      }
      model.Reset();
      model.kind = BindingProperty::kString;
      model.text = text;
      return where + " = text";
    }
    case 5: {
      // A text the tree itself holds, assigned by reference.
      Path holder;
      bool isName = false;
      std::string text;
      if (!FindHeldText(modelRoot, {}, holder, isName, text)) return where + " (no held text)";
      real = HeldText(RealAt(realRoot, holder), isName, text);
      model.Reset();
      model.kind = BindingProperty::kString;
      model.text = text;
      return where + " = held text of " + Describe(holder);
    }
    case 6: {
      std::vector<uint8_t> bytes(Pick(6));
      for (auto& byte : bytes) byte = static_cast<uint8_t>(Pick(256));
      if (Pick(2) != 0) {
        real.SetBlob(bytes);
      } else {
        std::vector<uint8_t> moved = bytes;
        real.SetBlob(std::move(moved));
      }
      model.Reset();
      model.kind = BindingProperty::kBlob;
      model.bytes = bytes;
      return where + " = blob";
    }
    case 7: {
      const int32_t value = static_cast<int32_t>(Pick(20)) - 10;
      real.SetEnum(BindingEnumValue{value, nullptr});
      model.Reset();
      model.kind = BindingProperty::kEnum;
      model.bits = static_cast<uint64_t>(static_cast<int64_t>(value));
      return where + " = enum";
    }
    case 8:
    case 9: {
      std::string name = PickText();
      if (Pick(2) != 0) {
        real[name.c_str()];
        name = name.c_str();
      } else {
        real[name];
      }
      ModelMember(model, name);
      return where + " [name]";
    }
    case 10: {
      // A name the tree itself holds, possibly below the value that changes kind.
      Path holder;
      bool isName = false;
      std::string name;
      if (!FindHeldText(modelRoot, path, holder, isName, name)) return where + " (no held name)";
      real[HeldText(RealAt(realRoot, holder), isName, name)] = 1;
      ModelMember(model, name) = Model{BindingProperty::kSigned, 1, {}, {}, {}, {}};
      return where + " [held name of " + Describe(holder) + "] = 1";
    }
    case 11:
    case 12: {
      const size_t index = Pick(12);
      real[index];
      ModelIndex(model, index);
      return where + " [" + std::to_string(index) + "]";
    }
    case 13: {
      real.Append();
      ModelIndex(model, ModelSize(model));
      return where + " append";
    }
    case 14: {
      std::string name = PickText();
      if (model.kind == BindingProperty::kStructure && !model.members.empty() && Pick(4) != 0) {
        name = std::next(model.members.begin(), Pick(static_cast<uint32_t>(model.members.size())))->first;
      }
      real.Remove(name);
      if (model.kind == BindingProperty::kStructure) model.members.erase(name);
      return where + " remove";
    }
    case 15: {
      switch (Pick(3)) {
        case 0:
          real.Reset();
          model.Reset();
          return where + " reset";
        case 1:
          real.MakeCollection();
          if (model.kind != BindingProperty::kCollection) {
            model.Reset();
            model.kind = BindingProperty::kCollection;
          }
          return where + " make collection";
        default:
          real.MakeStructure();
          if (model.kind != BindingProperty::kStructure) {
            model.Reset();
            model.kind = BindingProperty::kStructure;
          }
          return where + " make structure";
      }
    }
    case 16: {
      const size_t count = Pick(40);
      if (Pick(2) != 0) {
        real.Reserve(count);
      } else {
        real.ReserveMembers(count);
      }
      return where + " reserve";
    }
    case 17: {
      // Many members in a random order, then some of them gone: index leaves split,
      // fill and empty.
      const uint32_t count = 100 + Pick(400);
      std::vector<std::string> names;
      for (uint32_t i = 0; i < count; ++i) names.push_back("member " + std::to_string(Pick(1000)));
      for (const std::string& name : names) {
        real[name] = static_cast<int64_t>(name.size());
        ModelMember(model, name) = Model{BindingProperty::kSigned, name.size(), {}, {}, {}, {}};
      }
      for (uint32_t i = 0, removals = Pick(count); i < removals; ++i) {
        const std::string& name = names[Pick(count)];
        real.Remove(name);
        model.members.erase(name);
      }
      return where + " many members";
    }
    case 18: {
      const uint32_t count = Pick(300);
      for (uint32_t i = 0; i < count; ++i) {
        const std::string& text = PickText();
        real.Append() = text;
        ModelIndex(model, ModelSize(model));
        Model& element = model.elements.back();
        element.kind = BindingProperty::kString;
        element.text = text;
      }
      return where + " many elements";
    }
    case 19:
    case 20:
    case 21: {
      // Copy or move between any two values of any two trees (the same one included).
      const size_t s = Pick(Trees::kTrees);
      touched_ |= 1u << s;
      BindingProperty& sourceRoot = *trees.real[s];
      Model& sourceModelRoot = trees.model[s];
      const Path from = PickPath(sourceModelRoot);
      BindingProperty& source = RealAt(sourceRoot, from);
      Model& sourceModel = ModelAt(sourceModelRoot, from);
      const std::string what = " from tree " + std::to_string(s) + " " + Describe(from);
      const bool sameTree = s == t;
      if (Pick(3) != 0) {
        Model copy = sourceModel;
        switch (Pick(4)) {
          case 0:
            real = source;
            break;
          case 1:
            real.CopyFrom(source);
            break;
          case 2: {
            BindingProperty temporary(source);
            real = std::move(temporary);
            break;
          }
          default:
            real = BindingProperty(source);
            break;
        }
        model = std::move(copy);
        return where + " copied" + what;
      }
      if (sameTree && from.size() == path.size() && IsPrefix(from, path)) {
        real = std::move(source);  // a move onto itself changes nothing
        return where + " moved onto itself";
      }
      if (Pick(2) != 0) {
        real = std::move(source);
      } else {
        real.MoveFrom(source);
      }
      if (sameTree && IsPrefix(from, path)) {
        // The target was inside what moved: the source ends empty.
        sourceModel.Reset();
      } else if (sameTree && IsPrefix(path, from)) {
        Model moved = sourceModel;
        model = std::move(moved);
      } else {
        Model moved = std::move(sourceModel);
        sourceModel.Reset();
        model = std::move(moved);
      }
      return where + " moved" + what;
    }
    case 22: {
      // A whole root replaced: destroyed, or built as a copy of some value.
      const size_t s = Pick(Trees::kTrees);
      touched_ |= 1u << s;
      const Path from = PickPath(trees.model[s]);
      std::unique_ptr<BindingProperty> fresh;
      Model freshModel;
      if (Pick(2) != 0) {
        fresh = std::make_unique<BindingProperty>(RealAt(*trees.real[s], from));
        freshModel = ModelAt(trees.model[s], from);
      } else {
        fresh = std::make_unique<BindingProperty>();
      }
      trees.real[t] = std::move(fresh);
      trees.model[t] = std::move(freshModel);
      return "tree " + std::to_string(t) + " rebuilt from tree " + std::to_string(s) + " " + Describe(from);
    }
    default: {
      // Out to a root of its own and back again: across trees both ways.
      BindingProperty outside(std::move(real));
      real = std::move(outside);
      return where + " out and back";
    }
  }
}

// ---- checking ---------------------------------------------------------------------------

// The place being compared, described only when a difference is found: the walk runs
// after every operation, so it builds no text on the way.
struct Place {
  std::string tree;
  std::vector<std::pair<const std::string*, size_t>> steps;  // a member name, or an index

  std::string Describe() const {
    std::string text = tree;
    for (const auto& [name, index] : steps) {
      text += name != nullptr ? "[\"" + *name + "\"]" : "[" + std::to_string(index) + "]";
    }
    return text;
  }
  std::string Difference(const std::string& what) const { return Describe() + ": " + what; }
};

inline std::string Compare(const BindingProperty& real, const Model& model, Place& place) {
  if (real.Kind() != model.kind) {
    return place.Difference("kind " + std::to_string(real.Kind()) + ", model " + std::to_string(model.kind));
  }
  switch (model.kind) {
    case BindingProperty::kEmpty:
      return real.Size() == 0 ? "" : place.Difference("empty with a size");
    case BindingProperty::kBool:
      return real.GetBool(!model.bits) == (model.bits != 0) ? "" : place.Difference("bool");
    case BindingProperty::kSigned:
      return static_cast<uint64_t>(real.GetSigned(~0)) == model.bits ? "" : place.Difference("signed");
    case BindingProperty::kUnsigned:
      return real.GetUnsigned(~model.bits) == model.bits ? "" : place.Difference("unsigned");
    case BindingProperty::kFloat:
      return std::bit_cast<uint64_t>(real.GetFloat(0)) == model.bits ? "" : place.Difference("float");
    case BindingProperty::kString:
      if (real.GetString(nullptr) == nullptr || *real.GetString(nullptr) != model.text) {
        return place.Difference("text");
      }
      return real.Size() == model.text.size() ? "" : place.Difference("text size");
    case BindingProperty::kBlob:
      return *real.GetBlob(nullptr) == model.bytes ? "" : place.Difference("blob");
    case BindingProperty::kEnum:
      return static_cast<uint64_t>(static_cast<int64_t>(real.GetEnum(nullptr)->value)) == model.bits
                 ? ""
                 : place.Difference("enum");
    case BindingProperty::kCollection: {
      if (real.Size() != model.elements.size()) return place.Difference("element count");
      for (size_t i = 0; i < model.elements.size(); ++i) {
        place.steps.emplace_back(nullptr, i);
        std::string difference = Compare(real.At(i), model.elements[i], place);
        if (!difference.empty()) return difference;
        place.steps.pop_back();
      }
      return real.At(model.elements.size()).IsEmpty() ? "" : place.Difference("element past the end");
    }
    case BindingProperty::kStructure: {
      if (real.Size() != model.members.size()) return place.Difference("member count");
      auto it = real.MembersBegin();
      for (const auto& [name, member] : model.members) {
        if (it == real.MembersEnd()) return place.Difference("walk ends early");
        if (it->Name() != name) return place.Difference("walk gives \"" + it->Name() + "\" for \"" + name + "\"");
        if (&real.Find(name) != &it->Value()) return place.Difference("find of \"" + name + "\"");
        place.steps.emplace_back(&name, 0);
        std::string difference = Compare(it->Value(), member, place);
        if (!difference.empty()) return difference;
        place.steps.pop_back();
        ++it;
      }
      return it == real.MembersEnd() ? "" : place.Difference("walk goes on");
    }
    default:
      return place.Difference("unknown kind");
  }
}

// Texts are counted by view into the tree, so counting allocates no text.
using Holders = std::unordered_map<std::string_view, uint32_t>;

inline void CountHolders(const BindingProperty& value, Holders& holders) {
  if (value.IsString() && !value.GetString(nullptr)->empty()) ++holders[*value.GetString(nullptr)];
  for (auto it = value.MembersBegin(); it != value.MembersEnd(); ++it) {
    if (!it->Name().empty()) ++holders[it->Name()];
    CountHolders(it->Value(), holders);
  }
  for (size_t i = 0; value.IsCollection() && i < value.Size(); ++i) CountHolders(value.At(i), holders);
}

// Empty when every text of the tree is stored once and counted once per holder (a string
// value or a member name), and nothing else is stored; else what differs.
inline std::string TextCountsDiffer(const BindingProperty& root) {
  Holders holders;
  CountHolders(root, holders);
  const BindingPropertyArena* arena = root.PeekArena();
  if (arena == nullptr) return holders.empty() ? "" : "texts without storage";
  for (const auto& [text, count] : holders) {
    const BindingInternedString* entry = arena->FindString(BindingStringKey(text.data(), text.size()));
    if (entry == nullptr) return "text \"" + std::string(text) + "\" not stored";
    if (entry->Count() != count) {
      return "text \"" + std::string(text) + "\" counted " + std::to_string(entry->Count()) + " for " +
             std::to_string(count) + " holders";
    }
  }
  if (arena->InternedCount() != holders.size()) {
    return std::to_string(arena->InternedCount()) + " texts stored for " + std::to_string(holders.size()) + " held";
  }
  return "";
}

inline std::string Driver::Check(const Trees& trees) { return Check(trees, (1u << Trees::kTrees) - 1); }

inline std::string Driver::Check(const Trees& trees, uint32_t which) {
  for (size_t t = 0; t < Trees::kTrees; ++t) {
    if ((which & (1u << t)) == 0) continue;
    const BindingProperty& root = *trees.real[t];
    Place place{"tree " + std::to_string(t), {}};
    const std::string& where = place.tree;
    std::string difference = Compare(root, trees.model[t], place);
    if (!difference.empty()) return difference;
    difference = TextCountsDiffer(root);
    if (!difference.empty()) return where + ": " + difference;
  }
  return "";
}

}  // namespace Vell::PropertyModel
