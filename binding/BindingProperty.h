// BindingProperty: the one dynamic value of the system.
//
// Settings, documents, request and reply bodies, events and API descriptions are all
// trees of these values. A value is one of ten kinds (see Kind); a collection holds an
// ordered list of values, a structure holds named members walked in byte-wise name order,
// so any document is one tree.
//
// Ownership: a value made by a constructor is a root, which owns its tree's storage
// (BindingPropertyArena); every element and member lives inside its parent until the
// parent drops it. Moving one root into another is a constant-time exchange; every other
// copy or move is a deep copy. A reference from operator[], Find or At stays valid until
// the container that holds the value changes: appending to a collection may move all of
// its elements; member values never move while their structure lives.
//
// Errors: no operation reports one. Lookups that find nothing give the shared empty
// value, getters of another kind give the caller's default. A collection never holds
// more than kMaxElements elements: Reserve refuses a larger count, and indexing past it
// throws std::length_error before anything is allocated or changed.
//
// Thread-safety: a tree is not synchronised; one thread at a time may use it. Different
// trees may be used on different threads at the same time. Copying, and releasing
// anything below a root, recurse once per level of the tree, so readers of outside input
// bound the depth of what they build.
#pragma once

#include <concepts>
#include <cstddef>
#include <new>
#include <cstdint>
#include <string>
#include <vector>

#include "binding/BindingPropertyArena.h"

namespace Vell {

class BindingTypeKey;
struct BindingMemberMap;
struct BindingMemberLeaf;

// The payload of an enumeration value: the enumerator and the type it belongs to.
struct BindingEnumValue {
  int32_t value = 0;
  const BindingTypeKey* type = nullptr;
};

class BindingProperty {
 public:
  enum Kind : uint8_t {
    kEmpty = 0,
    kBool = 1,
    kSigned = 2,
    kUnsigned = 3,
    kFloat = 4,
    kString = 5,
    kBlob = 6,
    kEnum = 7,
    kCollection = 8,
    kStructure = 9,
  };

  static constexpr size_t kMaxElements = 0x0FFFFFFF;

  class Member;
  template <bool kConst>
  class MemberIteratorOf;
  using MemberIterator = MemberIteratorOf<false>;
  using ConstMemberIterator = MemberIteratorOf<true>;

  constexpr BindingProperty() noexcept = default;
  BindingProperty(const BindingProperty& other);
  BindingProperty(BindingProperty&& other) noexcept;
  ~BindingProperty();

  BindingProperty& operator=(const BindingProperty& other);
  BindingProperty& operator=(BindingProperty&& other) noexcept;

  BindingProperty& operator=(bool value);
  BindingProperty& operator=(double value);
  BindingProperty& operator=(const char* text);
  BindingProperty& operator=(const std::string& text);
  BindingProperty& operator=(std::string&& text);
  // Kind 5 holding the `length` bytes at `text`, NUL bytes included; for readers that
  // hold a text without a std::string around it.
  void SetString(const char* text, size_t length);
  // Signed integers of any width are kind 2, unsigned ones kind 3.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  BindingProperty& operator=(T value) {
    if constexpr (std::is_signed_v<T>) {
      SetScalar(kSigned, static_cast<uint64_t>(static_cast<int64_t>(value)));
    } else {
      SetScalar(kUnsigned, static_cast<uint64_t>(value));
    }
    return *this;
  }

  void SetBlob(const std::vector<uint8_t>& bytes);
  // Takes the bytes; `bytes` is left empty.
  void SetBlob(std::vector<uint8_t>&& bytes);
  void SetEnum(const BindingEnumValue& value);
  // Nothing happens when the value already is a collection (structure).
  void MakeCollection();
  void MakeStructure();
  // Releases the payload; the value becomes empty and keeps its storage for reuse.
  void Reset();

  // Deep copy of `other` into this value's tree; texts are shared only within one tree.
  void CopyFrom(const BindingProperty& other);
  // Two roots exchange their trees in constant time; otherwise the content is moved
  // within one tree or copied across trees. `other` ends empty either way.
  void MoveFrom(BindingProperty& other);

  // The member of that name, created empty when absent; a value of another kind first
  // becomes an empty structure.
  BindingProperty& operator[](const char* name);
  BindingProperty& operator[](const std::string& name);
  // The element at `index`; a value of another kind first becomes an empty collection,
  // and empty elements are appended until the element exists.
  BindingProperty& operator[](size_t index);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  BindingProperty& operator[](T index) {
    return (*this)[static_cast<size_t>(index)];
  }
  // A new empty element at the end of the collection.
  BindingProperty& Append();
  // Grows a collection's capacity to exactly `count`; other kinds are left alone.
  // False, with nothing changed, when `count` exceeds kMaxElements.
  bool Reserve(size_t count);
  // Makes room for `count` members in a structure that has none yet, for readers that
  // know a map's size before its members; anything else is left alone.
  void ReserveMembers(size_t count);
  // Removes the member of that name from a structure; anything else is left alone.
  void Remove(const char* name);
  void Remove(const std::string& name);

  const BindingProperty& Find(const char* name) const;
  const BindingProperty& Find(const std::string& name) const;
  const BindingProperty& At(size_t index) const;
  bool Has(const char* name) const { return &Find(name) != &SharedEmpty(); }
  bool Has(const std::string& name) const { return &Find(name) != &SharedEmpty(); }

  // Bytes of a string or blob, elements, members; 0 when empty, 1 for a scalar.
  size_t Size() const {
    if (kind_ == kCollection) return payload_.elements->count;
    if (kind_ == kString) return payload_.text->Text().size();
    return OtherSize();
  }
  uint8_t Kind() const { return kind_; }
  bool IsEmpty() const { return kind_ == kEmpty; }
  bool IsString() const { return kind_ == kString; }
  bool IsCollection() const { return kind_ == kCollection; }
  bool IsStructure() const { return kind_ == kStructure; }
  bool IsInteger() const { return kind_ == kSigned || kind_ == kUnsigned; }

  // Members in byte-wise name order; an empty range for any other kind.
  MemberIterator MembersBegin();
  MemberIterator MembersEnd();
  ConstMemberIterator MembersBegin() const;
  ConstMemberIterator MembersEnd() const;

  // The payload when the kind matches, else the default; nothing is converted.
  bool GetBool(bool defaultValue) const { return kind_ == kBool ? payload_.boolean : defaultValue; }
  int64_t GetSigned(int64_t defaultValue) const { return kind_ == kSigned ? payload_.i : defaultValue; }
  uint64_t GetUnsigned(uint64_t defaultValue) const {
    return kind_ == kUnsigned ? payload_.u : defaultValue;
  }
  double GetFloat(double defaultValue) const { return kind_ == kFloat ? payload_.f : defaultValue; }
  // Signed and unsigned payloads as they are, a float truncated toward zero.
  int64_t GetInteger(int64_t defaultValue) const {
    if (kind_ == kSigned || kind_ == kUnsigned) return payload_.i;
    return kind_ == kFloat ? TruncateToSigned(payload_.f) : defaultValue;
  }
  const std::string* GetString(const std::string* defaultValue) const {
    return kind_ == kString ? &payload_.text->Text() : defaultValue;
  }
  // The text of a string, and the empty text for every other kind (settings read so).
  const std::string& GetText() const;
  const std::vector<uint8_t>* GetBlob(const std::vector<uint8_t>* defaultValue) const {
    return kind_ == kBlob ? &payload_.blob->bytes : defaultValue;
  }
  const BindingEnumValue* GetEnum(const BindingEnumValue* defaultValue) const {
    return kind_ == kEnum ? payload_.enumeration : defaultValue;
  }

  // Numbers of any kind, and texts read as strtoll / strtoull with base 0 read them.
  int64_t ToInt64(int64_t defaultValue) const;
  uint64_t ToUInt64(uint64_t defaultValue) const;
  // Display text: "true"/"false", decimal numbers, "%f" floats, the text itself, Base64
  // of a blob, the enumerator value; empty for empty values and containers.
  std::string ToString() const;

  // "empty", "bool", ... "structure"; the empty text above 9.
  static const char* KindName(uint8_t kind);
  // The value every read-only lookup returns when it finds nothing.
  static const BindingProperty& SharedEmpty();

  // The tree's storage, created on first need.
  BindingPropertyArena* GetArena();
  // The storage without creating it (null before first need).
  BindingPropertyArena* PeekArena() const { return arena_; }
  bool OwnsArena() const { return ownsArena_ != 0; }

 protected:
  // The interned text of a string value (the shared empty text for other kinds).
  const BindingInternedString* InternedText() const;

 private:
  friend struct BindingMemberMap;
  friend class BindingShapeCache;
  friend class BindingTextLookahead;

  struct ElementArray {
    BindingProperty* data;
    uint32_t count;
    uint32_t capacity;
  };

  // A value inside a tree: shares the tree's storage and does not own it.
  explicit BindingProperty(BindingPropertyArena* arena) noexcept : arena_(arena), ownsArena_(0) {}

  static int64_t TruncateToSigned(double value);
  size_t OtherSize() const;
  void SetScalar(uint8_t kind, uint64_t bits);
  void SetText(const BindingInternedString* text);
  // The member of that name, created when absent (operator[] with a name).
  BindingProperty& MemberNamed(const char* name, size_t length);
  // Whether `value` is an element or member of this value's content, at any depth.
  bool Contains(const BindingProperty* value) const;
  // Releases every record, element, member and text reference of the payload.
  void ReleasePayload();
  // Fills this empty value with a deep copy of `other` in this value's storage; `texts`
  // gives this storage's entry for each of `other`'s texts, counted for its new holder.
  template <typename MapText>
  void CopyContent(const BindingProperty& other, const MapText& texts);
  // Hints for a walk that will soon read `value`'s record (its text entry, blob, element
  // array or member map), and the first member index of a structure whose record has
  // been asked for before.
  static void PrefetchRecord(const BindingProperty& value);
  static void PrefetchMembers(const BindingProperty& value);
  // A whole tree copied from another root: the texts are cloned first, then mapped.
  void CopyRoot(const BindingProperty& other);
  void GrowElements(ElementArray* array, size_t needed);
  void SetElementCapacity(ElementArray* array, size_t capacity);
  static void FreeElementData(BindingPropertyArena* arena, ElementArray* array);

  union Payload {
    uint64_t bits;
    bool boolean;
    int64_t i;
    uint64_t u;
    double f;
    const BindingInternedString* text;
    BindingBlobRecord* blob;
    BindingEnumValue* enumeration;
    ElementArray* elements;
    BindingMemberMap* members;
  };

  Payload payload_{0};
  BindingPropertyArena* arena_ = nullptr;
  uint8_t kind_ = kEmpty;
  uint8_t ownsArena_ = 1;
};

// One member of a structure: its interned name and its value.
class BindingProperty::Member {
 public:
  const std::string& Name() const { return name_->Text(); }
  const BindingInternedString* InternedName() const { return name_; }
  BindingProperty& Value() { return value_; }
  const BindingProperty& Value() const { return value_; }

 private:
  friend class BindingProperty;
  friend struct BindingMemberMap;
  friend class BindingShapeCache;

  Member(uint64_t order, const BindingInternedString* name, BindingPropertyArena* arena) noexcept
      : order_(order), name_(name), value_(arena) {}

  // The name's first eight bytes, big-endian and zero-filled: most comparisons of names
  // are settled by this word alone, without reading the texts.
  uint64_t order_;
  const BindingInternedString* name_;
  BindingProperty value_;
};

// Forward iterator over the members of a structure, in name order.
template <bool kConst>
class BindingProperty::MemberIteratorOf {
 public:
  using MemberType = std::conditional_t<kConst, const Member, Member>;

  MemberIteratorOf() = default;
  MemberType& operator*() const { return **slot_; }
  MemberType* operator->() const { return *slot_; }
  MemberIteratorOf& operator++();
  bool operator==(const MemberIteratorOf& other) const { return slot_ == other.slot_; }

 private:
  friend class BindingProperty;

  void NextLeaf();

  Member* const* slot_ = nullptr;  // null at the end
  Member* const* slotEnd_ = nullptr;
  BindingMemberLeaf* const* leaf_ = nullptr;
  BindingMemberLeaf* const* leafEnd_ = nullptr;
};

// The value every read-only lookup returns when it finds nothing.
extern const BindingProperty gBindingSharedEmpty;

inline const BindingProperty& BindingProperty::At(size_t index) const {
  if (kind_ != kCollection || index >= payload_.elements->count) return gBindingSharedEmpty;
  return payload_.elements->data[index];
}

// Inline, so that the length of a literal name is known where the call is made.
inline BindingProperty& BindingProperty::operator[](const char* name) {
  size_t length = name == nullptr ? 0 : std::char_traits<char>::length(name);
  return MemberNamed(length == 0 ? "" : name, length);
}

inline BindingProperty& BindingProperty::operator[](const std::string& name) {
  return MemberNamed(name.data(), name.size());
}

inline BindingProperty& BindingProperty::Append() {
  if (kind_ == kCollection) {
    ElementArray* array = payload_.elements;
    if (array->count < array->capacity) [[likely]] {
      auto* element = new (array->data + array->count) BindingProperty(arena_);
      ++array->count;
      return *element;
    }
    return (*this)[array->count];
  }
  return (*this)[Size()];
}

inline BindingProperty::MemberIterator BindingProperty::MembersEnd() { return {}; }
inline BindingProperty::ConstMemberIterator BindingProperty::MembersEnd() const { return {}; }

template <bool kConst>
inline BindingProperty::MemberIteratorOf<kConst>& BindingProperty::MemberIteratorOf<kConst>::operator++() {
  if (++slot_ == slotEnd_) {
    NextLeaf();
  } else if (slotEnd_ - slot_ > 2) {
    // The record of the member after next (its text, or the index of its members): its
    // node was asked for as the walk began, its record is asked for now.
    const BindingProperty& ahead = slot_[2]->Value();
    if (ahead.kind_ >= kString) __builtin_prefetch(ahead.payload_.members);
  }
  return *this;
}

}  // namespace Vell
