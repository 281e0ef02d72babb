#include "binding/BindingShapeCache.h"

#include <cstring>
#include <utility>

#include "binding/BindingMemberMap.h"

namespace Vell {

BindingShapeCache::Level& BindingShapeCache::LevelAt(size_t depth) {
  if (depth >= levels_.size()) levels_.resize(depth + 1);
  return levels_[depth];
}

void BindingShapeCache::Begin(BindingProperty& structure, size_t depth, size_t expected) {
  Level& level = LevelAt(depth);
  Drop(level.current);
  level.currentAscending = true;
  level.onShape = true;
  level.matched = 0;
  if (structure.payload_.members->count == 0) {
    const size_t room = expected != 0 ? expected : level.last.size();
    if (room > 1) structure.ReserveMembers(room);
  }
}

BindingProperty& BindingShapeCache::Member(BindingProperty& structure, size_t depth, const char* name,
                                           size_t length) {
  Level& level = levels_[depth];
  BindingMemberMap* map = structure.payload_.members;
  BindingPropertyArena* arena = structure.arena_;
  arena_ = arena;
  if (level.onShape) {
    if (level.matched < level.last.size()) {
      // A stored name holds no NUL byte, so a key equal to it has none to cut at either.
      const Name expected = level.last[level.matched];
      const std::string& text = expected.entry->Text();
      if (text.size() == length && BindingPropertyArena::SameBytes(text.data(), name, length)) {
        BindingProperty::Member* member;
        if (level.lastAscending && map->count == level.matched) {
          // The structure holds exactly the names before this one, which ascend up to it.
          BindingPropertyArena::AddReference(expected.entry);
          member = &map->AppendGreatest(arena, expected.order, expected.entry);
        } else {
          member = &map->FindOrInsert(arena, name, length, expected.entry);
        }
        ++level.matched;
        return member->value_;
      }
    }
    // Off the shape: the names matched so far become this structure's own record.
    level.onShape = false;
    for (size_t i = 0; i < level.matched; ++i) Record(level, level.last[i].entry, level.last[i].order);
  }
  // A key is a C text: it ends at its first NUL byte.
  if (const void* nul = std::memchr(name, 0, length)) {
    length = static_cast<size_t>(static_cast<const char*>(nul) - name);
  }
  BindingProperty::Member& member = map->FindOrInsert(arena, name, length);
  Record(level, member.name_, member.order_);
  return member.value_;
}

BindingProperty& BindingShapeCache::LoneMember(BindingProperty& structure, const char* name, size_t length) {
  if (const void* nul = std::memchr(name, 0, length)) {
    length = static_cast<size_t>(static_cast<const char*>(nul) - name);
  }
  return structure.payload_.members->FindOrInsert(structure.arena_, name, length).value_;
}

void BindingShapeCache::End(size_t depth) {
  Level& level = levels_[depth];
  if (level.onShape) {
    // The same names as the last structure, or the first of them: the expectation stays,
    // cut to what this structure had.
    if (level.matched < level.last.size()) {
      for (size_t i = level.matched; i < level.last.size(); ++i) arena_->ReleaseString(level.last[i].entry);
      level.last.resize(level.matched);
    }
  } else {
    Drop(level.last);
    std::swap(level.last, level.current);
    level.lastAscending = level.currentAscending;
  }
  level.currentAscending = true;
  level.onShape = true;
  level.matched = 0;
}

void BindingShapeCache::Record(Level& level, const BindingInternedString* entry, uint64_t order) {
  if (!level.current.empty() && level.currentAscending) {
    const Name& previous = level.current.back();
    level.currentAscending = previous.order < order ||
                             (previous.order == order && previous.entry->Text().compare(entry->Text()) < 0);
  }
  BindingPropertyArena::AddReference(entry);
  level.current.push_back({entry, order});
}

void BindingShapeCache::Drop(std::vector<Name>& names) {
  for (const Name& name : names) arena_->ReleaseString(name.entry);
  names.clear();
}

void BindingShapeCache::Release() {
  if (arena_ != nullptr) {
    for (Level& level : levels_) {
      Drop(level.last);
      Drop(level.current);
    }
  }
  levels_.clear();
  arena_ = nullptr;
}

}  // namespace Vell
