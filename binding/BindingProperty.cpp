// How a tree of values keeps its storage (see binding/BindingProperty.h).
//
// The root creates the tree's storage (a BindingPropertyArena) the first time it stores a
// text or a record, and deletes it with itself; every element and member shares it and
// lives inside its parent's element array or member map. Texts and member names are
// interned once per tree. A root is destroyed or reset by emptying its storage whole,
// without a walk of its tree, and a copy of a whole root clones the text table of the
// source's storage before it copies the records.

#include "binding/BindingProperty.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "base/Base64.h"
#include "binding/BindingMemberMap.h"

namespace Vell {

constinit const BindingProperty gBindingSharedEmpty;

namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

uint64_t TruncateToUnsigned(double value) {
  if (std::isnan(value)) return 0;
  if (value >= kTwoTo64) return std::numeric_limits<uint64_t>::max();
  if (value >= kTwoTo63) return static_cast<uint64_t>(value - kTwoTo63) + (uint64_t{1} << 63);
  // Negative numbers wrap as strtoull wraps "-n".
  return static_cast<uint64_t>(static_cast<int64_t>(value));
}

// Element arrays that fit a block live in the tree's pools; larger ones are heap blocks
// of the arena.
bool FitsBlock(size_t capacity) {
  return capacity * sizeof(BindingProperty) <= BindingPropertyArena::kMaxBlockSize;
}

// How a copy gets its texts: the same entry with one more holder within one tree, an
// entry interned anew in another tree, or the counterpart of a cloned table.
struct SameTreeTexts {
  const BindingInternedString* operator()(const BindingInternedString* text) const {
    BindingPropertyArena::AddReference(text);
    return text;
  }
};

struct OtherTreeTexts {
  BindingPropertyArena* arena;
  const BindingInternedString* operator()(const BindingInternedString* text) const {
    return arena->InternEntry(text);
  }
};

struct ClonedTexts {
  const BindingPropertyArena* arena;
  const BindingPropertyArena* source;
  const BindingInternedString* empty = &BindingPropertyArena::EmptyText();
  const BindingInternedString* operator()(const BindingInternedString* text) const {
    return text == empty ? text : arena->ClonedText(*source, text);
  }
};

// Members whose nodes a walk of a structure asks for as it begins.
constexpr ptrdiff_t kPrefetchedMembers = 16;

}  // namespace

// Doubles outside the 64-bit range, and NaN, have no integer; they saturate (NaN is 0)
// instead of being undefined.
int64_t BindingProperty::TruncateToSigned(double value) {
  if (std::isnan(value)) return 0;
  if (value >= kTwoTo63) return std::numeric_limits<int64_t>::max();
  if (value < -kTwoTo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// --- construction, copy and move -------------------------------------------------------

BindingProperty::BindingProperty(const BindingProperty& other) { CopyFrom(other); }

BindingProperty::BindingProperty(BindingProperty&& other) noexcept { MoveFrom(other); }

BindingProperty::~BindingProperty() {
  if (ownsArena_) {
    // The whole storage goes with the root: its chunks go back whole, and the tree is
    // not walked.
    BindingPropertyArena::Recycle(arena_);
  } else {
    ReleasePayload();
  }
}

BindingProperty& BindingProperty::operator=(const BindingProperty& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

BindingProperty& BindingProperty::operator=(BindingProperty&& other) noexcept {
  if (this != &other) MoveFrom(other);
  return *this;
}

void BindingProperty::CopyFrom(const BindingProperty& other) {
  if (other.kind_ > kStructure) return;
  if (ownsArena_ && other.ownsArena_ && other.arena_ != nullptr && other.arena_ != arena_ &&
      other.kind_ >= kString) {
    CopyRoot(other);
    return;
  }
  // The copy is built before the old content goes, so copying a value's own descendant
  // over it reads nothing already released.
  BindingProperty copy(other.kind_ >= kString ? GetArena() : arena_);
  if (other.arena_ == arena_) {
    copy.CopyContent(other, SameTreeTexts{});
  } else {
    copy.CopyContent(other, OtherTreeTexts{arena_});
  }
  ReleasePayload();
  payload_ = copy.payload_;
  kind_ = copy.kind_;
  copy.kind_ = kEmpty;
}

void BindingProperty::CopyRoot(const BindingProperty& other) {
  // Two roots hold two separate trees, so nothing of `other` goes with this one's.
  Reset();
  BindingPropertyArena* arena = GetArena();
  arena->CloneTexts(*other.arena_);
  try {
    CopyContent(other, ClonedTexts{arena, other.arena_});
  } catch (...) {
    payload_.bits = 0;
    kind_ = kEmpty;
    arena->Clear();
    throw;
  }
}

void BindingProperty::MoveFrom(BindingProperty& other) {
  if (ownsArena_ && other.ownsArena_) {
    std::swap(payload_, other.payload_);
    std::swap(arena_, other.arena_);
    std::swap(kind_, other.kind_);
    other.Reset();
    return;
  }
  if (arena_ != nullptr && arena_ == other.arena_) {
    // Only a container can hold this value. When this value holds the source (a value
    // replaced by one of its own descendants) the source cannot hold it back; finding
    // that walks only what the release below walks anyway, so the source's content,
    // which nothing else walks, is searched only when it still might hold this value.
    if (other.ownsArena_ ||
        (!ownsArena_ && other.kind_ >= kCollection && !Contains(&other) && other.Contains(this))) {
      // This value lies inside the one that moves, so what moves has nowhere to go: it
      // ends with the source, and this value with it. Taking it over would make it hold
      // itself, out of reach of every release but the whole tree's.
      other.Reset();
      return;
    }
    // Within one tree the records already live in the right storage: take them over.
    // Detaching first keeps a move of a descendant over its ancestor sound.
    Payload payload = other.payload_;
    uint8_t kind = other.kind_;
    other.payload_.bits = 0;
    other.kind_ = kEmpty;
    ReleasePayload();
    payload_ = payload;
    kind_ = kind;
    return;
  }
  CopyFrom(other);
  other.Reset();
}

bool BindingProperty::Contains(const BindingProperty* value) const {
  if (kind_ == kCollection) {
    // Elements lie side by side, so one comparison settles this level; only the
    // containers among them are looked into.
    const ElementArray* array = payload_.elements;
    const BindingProperty* data = array->data;
    if (array->count == 0) return false;
    if (std::less_equal<const BindingProperty*>()(data, value) &&
        std::less<const BindingProperty*>()(value, data + array->count)) {
      return true;
    }
    for (uint32_t i = 0; i < array->count; ++i) {
      if (data[i].kind_ >= kCollection && data[i].Contains(value)) return true;
    }
  } else if (kind_ == kStructure) {
    const BindingMemberMap* map = payload_.members;
    for (uint32_t i = 0; i < map->leafCount; ++i) {
      BindingMemberLeaf* leaf = map->leaves[i];
      Member* const* slots = leaf->Slots();
      for (uint32_t j = 0; j < leaf->count; ++j) {
        const BindingProperty& member = slots[j]->value_;
        if (&member == value || (member.kind_ >= kCollection && member.Contains(value))) return true;
      }
    }
  }
  return false;
}

template <typename MapText>
void BindingProperty::CopyContent(const BindingProperty& other, const MapText& texts) {
  switch (other.kind_) {
    case kBool:
    case kSigned:
    case kUnsigned:
    case kFloat:
      payload_ = other.payload_;
      break;
    case kString:
      payload_.text = texts(other.payload_.text);
      break;
    case kBlob:
      payload_.blob = arena_->NewBlob(std::vector<uint8_t>(other.payload_.blob->bytes));
      break;
    case kEnum:
      payload_.enumeration =
          new (arena_->Allocate(sizeof(BindingEnumValue))) BindingEnumValue(*other.payload_.enumeration);
      break;
    case kCollection: {
      const ElementArray* source = other.payload_.elements;
      auto* array = static_cast<ElementArray*>(arena_->Allocate(sizeof(ElementArray)));
      *array = {nullptr, 0, 0};
      payload_.elements = array;
      kind_ = kCollection;
      if (source->count != 0) {
        GrowElements(array, source->count);
        BindingProperty* data = array->data;
        for (uint32_t i = 0; i < source->count; ++i) {
          // The records of the elements ahead are asked for early: a large tree's
          // copy otherwise waits on every one of them in turn.
          if (i + 2 < source->count) PrefetchRecord(source->data[i + 2]);
          if (i + 1 < source->count) PrefetchMembers(source->data[i + 1]);
          BindingProperty* element = new (data + i) BindingProperty(arena_);
          array->count = i + 1;
          element->CopyContent(source->data[i], texts);
        }
      }
      return;
    }
    case kStructure: {
      const BindingMemberMap* source = other.payload_.members;
      BindingMemberMap* map = BindingMemberMap::Create(arena_);
      payload_.members = map;
      kind_ = kStructure;
      map->Reserve(arena_, source->count);
      for (uint32_t i = 0; i < source->leafCount; ++i) {
        BindingMemberLeaf* leaf = source->leaves[i];
        Member* const* slots = leaf->Slots();
        for (uint32_t j = 0; j < leaf->count; ++j) __builtin_prefetch(slots[j]);
        for (uint32_t j = 0; j < leaf->count; ++j) {
          const Member* from = slots[j];
          map->AppendGreatest(arena_, from->order_, texts(from->name_)).value_.CopyContent(from->value_, texts);
        }
      }
      return;
    }
    default:
      return;
  }
  kind_ = other.kind_;
}

void BindingProperty::PrefetchRecord(const BindingProperty& value) {
  if (value.kind_ >= kString) __builtin_prefetch(value.payload_.members);
}

void BindingProperty::PrefetchMembers(const BindingProperty& value) {
  if (value.kind_ != kStructure) return;
  const BindingMemberMap* map = value.payload_.members;
  if (map->leafCount != 0) __builtin_prefetch(map->leaves[0]);
}

// --- release ---------------------------------------------------------------------------

void BindingProperty::FreeElementData(BindingPropertyArena* arena, ElementArray* array) {
  if (array->data == nullptr) return;
  if (FitsBlock(array->capacity)) {
    arena->Free(array->data, array->capacity * sizeof(BindingProperty));
  } else {
    arena->FreeLarge(array->data);
  }
}

void BindingProperty::ReleasePayload() {
  switch (kind_) {
    case kString:
      // The shared empty text can be held before the tree has any storage.
      if (payload_.text->Count() != 0) arena_->ReleaseString(payload_.text);
      break;
    case kBlob:
      arena_->FreeBlob(payload_.blob);
      break;
    case kEnum:
      arena_->Free(payload_.enumeration, sizeof(BindingEnumValue));
      break;
    case kCollection: {
      ElementArray* array = payload_.elements;
      for (uint32_t i = 0; i < array->count; ++i) array->data[i].ReleasePayload();
      FreeElementData(arena_, array);
      arena_->Free(array, sizeof(ElementArray));
      break;
    }
    case kStructure:
      payload_.members->Destroy(arena_);
      break;
    default:
      break;
  }
  payload_.bits = 0;
  kind_ = kEmpty;
}

void BindingProperty::Reset() {
  if (ownsArena_ && arena_ != nullptr) {
    // A root's storage holds nothing but its tree: it is emptied whole.
    payload_.bits = 0;
    kind_ = kEmpty;
    arena_->Clear();
    return;
  }
  ReleasePayload();
}

// --- setters ---------------------------------------------------------------------------

BindingPropertyArena* BindingProperty::GetArena() {
  if (arena_ == nullptr) arena_ = BindingPropertyArena::Acquire();
  return arena_;
}

void BindingProperty::SetScalar(uint8_t kind, uint64_t bits) {
  ReleasePayload();
  payload_.bits = bits;
  kind_ = kind;
}

BindingProperty& BindingProperty::operator=(bool value) {
  ReleasePayload();
  payload_.boolean = value;
  kind_ = kBool;
  return *this;
}

BindingProperty& BindingProperty::operator=(double value) {
  ReleasePayload();
  payload_.f = value;
  kind_ = kFloat;
  return *this;
}

void BindingProperty::SetText(const BindingInternedString* text) {
  ReleasePayload();
  payload_.text = text;
  kind_ = kString;
}

BindingProperty& BindingProperty::operator=(const char* text) {
  SetString(text, text == nullptr ? 0 : std::strlen(text));
  return *this;
}

BindingProperty& BindingProperty::operator=(const std::string& text) {
  SetString(text.data(), text.size());
  return *this;
}

BindingProperty& BindingProperty::operator=(std::string&& text) {
  if (text.empty()) {
    SetText(&BindingPropertyArena::EmptyText());
  } else {
    SetText(GetArena()->InternText(std::move(text)));
  }
  return *this;
}

void BindingProperty::SetString(const char* text, size_t length) {
  SetText(length == 0 ? &BindingPropertyArena::EmptyText() : GetArena()->InternValue(text, length));
}

void BindingProperty::SetBlob(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> copy(bytes);
  SetBlob(std::move(copy));
}

void BindingProperty::SetBlob(std::vector<uint8_t>&& bytes) {
  BindingBlobRecord* record = GetArena()->NewBlob(std::move(bytes));
  bytes.clear();
  ReleasePayload();
  payload_.blob = record;
  kind_ = kBlob;
}

void BindingProperty::SetEnum(const BindingEnumValue& value) {
  void* block = GetArena()->Allocate(sizeof(BindingEnumValue));
  auto* record = new (block) BindingEnumValue(value);
  ReleasePayload();
  payload_.enumeration = record;
  kind_ = kEnum;
}

void BindingProperty::MakeCollection() {
  if (kind_ == kCollection) return;
  ReleasePayload();
  auto* array = static_cast<ElementArray*>(GetArena()->Allocate(sizeof(ElementArray)));
  *array = {nullptr, 0, 0};
  payload_.elements = array;
  kind_ = kCollection;
}

void BindingProperty::MakeStructure() {
  if (kind_ == kStructure) return;
  ReleasePayload();
  payload_.members = BindingMemberMap::Create(GetArena());
  kind_ = kStructure;
}

// --- elements --------------------------------------------------------------------------

void BindingProperty::GrowElements(ElementArray* array, size_t needed) {
  if (needed > kMaxElements) throw std::length_error("BindingProperty: too many elements");
  // Small collections start with room for four, sparing the first few moves.
  size_t grown = std::max<size_t>(array->capacity + array->capacity / 2, 4);
  SetElementCapacity(array, std::min(std::max(grown, needed), kMaxElements));
}

void BindingProperty::SetElementCapacity(ElementArray* array, size_t capacity) {
  // Elements hold no pointers to themselves, so the array moves as plain bytes.
  void* data;
  if (FitsBlock(capacity)) {
    data = arena_->Allocate(capacity * sizeof(BindingProperty));
  } else if (array->data != nullptr && !FitsBlock(array->capacity)) {
    data = arena_->ReallocateLarge(array->data, capacity * sizeof(BindingProperty));
    array->data = static_cast<BindingProperty*>(data);
    array->capacity = static_cast<uint32_t>(capacity);
    return;
  } else {
    data = arena_->AllocateLarge(capacity * sizeof(BindingProperty));
  }
  if (array->count != 0) {
    std::memcpy(data, static_cast<void*>(array->data), array->count * sizeof(BindingProperty));
  }
  FreeElementData(arena_, array);
  array->data = static_cast<BindingProperty*>(data);
  array->capacity = static_cast<uint32_t>(capacity);
}

BindingProperty& BindingProperty::operator[](size_t index) {
  if (index >= kMaxElements) throw std::length_error("BindingProperty: too many elements");
  MakeCollection();
  ElementArray* array = payload_.elements;
  if (index < array->count) return array->data[index];
  if (index >= array->capacity) GrowElements(array, index + 1);
  for (size_t i = array->count; i <= index; ++i) new (array->data + i) BindingProperty(arena_);
  array->count = static_cast<uint32_t>(index + 1);
  return array->data[index];
}

bool BindingProperty::Reserve(size_t count) {
  if (count > kMaxElements) return false;
  if (kind_ != kCollection) return true;
  ElementArray* array = payload_.elements;
  if (count <= array->capacity) return true;
  SetElementCapacity(array, count);
  return true;
}

// --- members ---------------------------------------------------------------------------

BindingProperty& BindingProperty::MemberNamed(const char* name, size_t length) {
  if (kind_ != kStructure) [[unlikely]] {
    if (kind_ >= kString) {
      // The name may be a text of the content about to be released (a member name or
      // string of this very value): it is kept apart until the structure is made.
      std::string kept(name, length);
      MakeStructure();
      return payload_.members->FindOrInsert(arena_, kept.data(), kept.size()).value_;
    }
    MakeStructure();
  }
  return payload_.members->FindOrInsert(arena_, name, length).value_;
}

void BindingProperty::ReserveMembers(size_t count) {
  if (kind_ != kStructure || payload_.members->count != 0) return;
  payload_.members->Reserve(arena_, static_cast<uint32_t>(std::min<size_t>(count, UINT32_MAX)));
}

const BindingProperty& BindingProperty::Find(const char* name) const {
  if (kind_ != kStructure) return gBindingSharedEmpty;
  size_t length = name == nullptr ? 0 : std::strlen(name);
  Member* member = payload_.members->Find(length == 0 ? "" : name, length);
  return member == nullptr ? gBindingSharedEmpty : member->value_;
}

const BindingProperty& BindingProperty::Find(const std::string& name) const {
  if (kind_ != kStructure) return gBindingSharedEmpty;
  Member* member = payload_.members->Find(name.data(), name.size());
  return member == nullptr ? gBindingSharedEmpty : member->value_;
}

void BindingProperty::Remove(const char* name) {
  if (kind_ != kStructure) return;
  size_t length = name == nullptr ? 0 : std::strlen(name);
  payload_.members->Remove(arena_, length == 0 ? "" : name, length);
}

void BindingProperty::Remove(const std::string& name) {
  if (kind_ != kStructure) return;
  payload_.members->Remove(arena_, name.data(), name.size());
}

template <bool kConst>
void BindingProperty::MemberIteratorOf<kConst>::NextLeaf() {
  if (++leaf_ == leafEnd_) {
    slot_ = slotEnd_ = nullptr;
  } else {
    slot_ = (*leaf_)->Slots();
    slotEnd_ = slot_ + (*leaf_)->count;
  }
}

template class BindingProperty::MemberIteratorOf<false>;
template class BindingProperty::MemberIteratorOf<true>;

BindingProperty::ConstMemberIterator BindingProperty::MembersBegin() const {
  ConstMemberIterator it;
  if (kind_ != kStructure || payload_.members->count == 0) return it;
  const BindingMemberMap* map = payload_.members;
  it.leaf_ = map->leaves;
  it.leafEnd_ = map->leaves + map->leafCount;
  it.slot_ = map->leaves[0]->Slots();
  it.slotEnd_ = it.slot_ + map->leaves[0]->count;
  // A walk reads every member in turn, and the nodes are apart from their index: asking
  // for the first few at once overlaps their reads instead of waiting on each.
  for (Member* const* slot = it.slot_; slot != it.slotEnd_ && slot != it.slot_ + kPrefetchedMembers; ++slot) {
    __builtin_prefetch(*slot);
  }
  return it;
}

BindingProperty::MemberIterator BindingProperty::MembersBegin() {
  ConstMemberIterator from = std::as_const(*this).MembersBegin();
  MemberIterator it;
  it.slot_ = from.slot_;
  it.slotEnd_ = from.slotEnd_;
  it.leaf_ = from.leaf_;
  it.leafEnd_ = from.leafEnd_;
  return it;
}

// --- reading ---------------------------------------------------------------------------

size_t BindingProperty::OtherSize() const {
  switch (kind_) {
    case kEmpty:
      return 0;
    case kString:
      return payload_.text->Text().size();
    case kBlob:
      return payload_.blob->bytes.size();
    case kCollection:
      return payload_.elements->count;
    case kStructure:
      return payload_.members->count;
    default:
      return 1;
  }
}

const BindingInternedString* BindingProperty::InternedText() const {
  return kind_ == kString ? payload_.text : &BindingPropertyArena::EmptyText();
}

int64_t BindingProperty::ToInt64(int64_t defaultValue) const {
  switch (kind_) {
    case kBool:
      return payload_.boolean ? 1 : 0;
    case kSigned:
    case kUnsigned:
      return payload_.i;
    case kFloat:
      return TruncateToSigned(payload_.f);
    case kString:
      return std::strtoll(payload_.text->Text().c_str(), nullptr, 0);
    case kEnum:
      return payload_.enumeration->value;
    default:
      return defaultValue;
  }
}

uint64_t BindingProperty::ToUInt64(uint64_t defaultValue) const {
  switch (kind_) {
    case kFloat:
      return TruncateToUnsigned(payload_.f);
    case kString:
      return std::strtoull(payload_.text->Text().c_str(), nullptr, 0);
    case kEnum:
      return static_cast<uint64_t>(static_cast<int64_t>(payload_.enumeration->value));
    default:
      return static_cast<uint64_t>(ToInt64(static_cast<int64_t>(defaultValue)));
  }
}

std::string BindingProperty::ToString() const {
  char buffer[400];
  switch (kind_) {
    case kBool:
      return payload_.boolean ? "true" : "false";
    case kSigned:
      return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, payload_.i).ptr);
    case kUnsigned:
      return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, payload_.u).ptr);
    case kFloat: {
      // As printf's "%f": fixed notation, six decimals; 309 digits at most before the point.
      auto result = std::to_chars(buffer, buffer + sizeof buffer, payload_.f, std::chars_format::fixed, 6);
      return std::string(buffer, result.ptr);
    }
    case kString:
      return payload_.text->Text();
    case kBlob: {
      const std::vector<uint8_t>& bytes = payload_.blob->bytes;
      return Text::Base64Encode(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    case kEnum:
      return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, payload_.enumeration->value).ptr);
    default:
      return std::string();
  }
}

const char* BindingProperty::KindName(uint8_t kind) {
  static const char* const kNames[] = {"empty", "bool", "signed", "unsigned", "float",
                                       "string", "blob", "enum", "collection", "structure"};
  return kind <= kStructure ? kNames[kind] : "";
}

const BindingProperty& BindingProperty::SharedEmpty() { return gBindingSharedEmpty; }

const std::string& BindingProperty::GetText() const {
  static const std::string kEmpty;
  return *GetString(&kEmpty);
}

}  // namespace Vell
