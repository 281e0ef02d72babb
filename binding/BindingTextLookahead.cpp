#include "binding/BindingTextLookahead.h"

namespace Vell {

void BindingTextLookahead::Assign(BindingProperty& target, const char* text, size_t length) {
  if (!target.IsEmpty()) {
    // What it holds goes first, as any setter releases it; it may be a text that waits.
    Settle();
    target.ReleasePayload();
  }
  if (length == 0) {
    target = "";
    return;
  }
  Add(target.GetArena(), &target, text, length);
}

void BindingTextLookahead::Intern(BindingPropertyArena* arena, const char* text, size_t length) {
  if (length != 0) Add(arena, nullptr, text, length);
}

void BindingTextLookahead::Add(BindingPropertyArena* arena, BindingProperty* target, const char* text,
                               size_t length) {
  if (arena != arena_) {
    Settle();
    arena_ = arena;
  }
  const BindingInternedString* now = arena->CachedValue(text, length);
  BindingInternedString* entry = nullptr;
  if (now == nullptr) {
    entry = arena->BeginText(text, length);
    if (entry == nullptr) {
      now = arena->InternText(text, length);
      arena->NoteValue(now);
    }
  }
  if (target != nullptr) {
    target->payload_.text = now != nullptr ? now : &BindingPropertyArena::EmptyText();
    target->kind_ = BindingProperty::kString;
  }
  if (now != nullptr) return;

  if (count_ == kDepth) {
    Finish(ring_[head_]);
    head_ = (head_ + 1) % kDepth;
    --count_;
  }
  ring_[(head_ + count_) % kDepth] = {target, entry};
  ++count_;
  // The text that is half-way through has its table line by now.
  if (count_ > kDepth / 2) arena->AheadText(ring_[(head_ + count_ - 1 - kDepth / 2) % kDepth].entry);
}

BindingProperty& BindingTextLookahead::AppendMoving(BindingProperty& collection) {
  const BindingProperty::ElementArray* array = collection.payload_.elements;
  const BindingProperty* before = array->data;
  const size_t count = array->count;
  BindingProperty& element = collection.Append();
  // The elements moved as plain bytes: a waiting one among them is the same value at the
  // same index of the new array.
  BindingProperty* after = array->data;
  if (after != before && count != 0) {
    for (size_t i = 0; i < count_; ++i) {
      Waiting& waiting = ring_[(head_ + i) % kDepth];
      if (waiting.target >= before && waiting.target < before + count) {
        waiting.target = after + (waiting.target - before);
      }
    }
  }
  return element;
}

void BindingTextLookahead::Finish(const Waiting& waiting) {
  const BindingInternedString* entry = arena_->FinishText(waiting.entry);
  if (waiting.target != nullptr) waiting.target->payload_.text = entry;
}

void BindingTextLookahead::Settle() {
  for (; count_ != 0; --count_) {
    Finish(ring_[head_]);
    head_ = (head_ + 1) % kDepth;
  }
}

}  // namespace Vell
