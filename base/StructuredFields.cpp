/*
 * Implements a small name-to-value map as a flat array that starts in the object's own inline
 * slots and moves to a heap array once it outgrows them. Lookups by name go through IndexOf, and a
 * new name is added by Append, which calls Grow when the slots are full. Slots from size_ up are
 * raw storage, so entries are built with placement new and destroyed by hand. Assignments call
 * Release before MoveFrom, because MoveFrom overwrites data_ without destroying or freeing what
 * was there.
 */
#include "base/StructuredFields.h"

#include <new>
#include <stdexcept>

namespace Vell::StructuredLogging {

FieldMap::FieldMap(std::initializer_list<value_type> entries) {
  reserve(entries.size());
  // A name listed twice keeps the position of its first entry and the value of its last.
  for (const value_type& entry : entries) insert_or_assign(entry.first, entry.second);
}

FieldMap::FieldMap(const FieldMap& other) {
  reserve(other.size_);
  for (const value_type& entry : other) ::new (data_ + size_++) value_type(entry);
}

FieldMap::FieldMap(FieldMap&& other) noexcept { MoveFrom(other); }

FieldMap& FieldMap::operator=(const FieldMap& other) {
  if (this != &other) {
    // Copying first means that an allocation failure throws before this map has lost its entries;
    // the two steps after it cannot throw.
    FieldMap copy(other);
    Release();
    MoveFrom(copy);
  }
  return *this;
}

FieldMap& FieldMap::operator=(FieldMap&& other) noexcept {
  if (this != &other) {
    Release();
    MoveFrom(other);
  }
  return *this;
}

FieldMap::~FieldMap() { Release(); }

void FieldMap::Release() noexcept {
  clear();
  if (!IsInline()) {
    ::operator delete(data_);
    data_ = InlineSlots();
    capacity_ = kInlineCapacity;
  }
}

void FieldMap::MoveFrom(FieldMap& other) noexcept {
  // Expects this map empty and inline.
  if (!other.IsInline()) {
    data_ = other.data_;
    capacity_ = other.capacity_;
    size_ = other.size_;
    // Pointing the source back at its own slots keeps its destructor from freeing the array that
    // now belongs here.
    other.data_ = other.InlineSlots();
    other.capacity_ = kInlineCapacity;
    other.size_ = 0;
    return;
  }
  // Inline entries live inside the other object, so they cannot be handed over by pointer and are
  // moved one by one. They always fit, as both maps have the same inline room.
  for (uint32_t i = 0; i < other.size_; ++i) {
    ::new (data_ + i) value_type(std::move(other.data_[i]));
    other.data_[i].~value_type();
  }
  size_ = other.size_;
  other.size_ = 0;
}

void FieldMap::clear() noexcept {
  for (uint32_t i = 0; i < size_; ++i) data_[i].~value_type();
  size_ = 0;
}

void FieldMap::reserve(size_t count) {
  if (count > capacity_) Grow(count);
}

// The new capacity must be at least size_. Entries change address here, which invalidates pointers
// and iterators into the map.
void FieldMap::Grow(size_t capacity) {
  auto* slots = static_cast<value_type*>(::operator new(capacity * sizeof(value_type)));
  for (uint32_t i = 0; i < size_; ++i) {
    ::new (slots + i) value_type(std::move(data_[i]));
    data_[i].~value_type();
  }
  // Only a heap array is freed; the inline slots are part of the object.
  if (!IsInline()) ::operator delete(data_);
  data_ = slots;
  capacity_ = static_cast<uint32_t>(capacity);
}

// Returns size_ for a missing name, which makes data_ + IndexOf(name) equal to end() in find.
size_t FieldMap::IndexOf(std::string_view name) const {
  for (uint32_t i = 0; i < size_; ++i) {
    const std::string& key = data_[i].first;
    if (key.size() == name.size() && std::memcmp(key.data(), name.data(), name.size()) == 0) {
      return i;
    }
  }
  return size_;
}

Field& FieldMap::at(std::string_view name) {
  const size_t index = IndexOf(name);
  if (index == size_) throw std::out_of_range("FieldMap::at: no such field");
  return data_[index].second;
}

const Field& FieldMap::at(std::string_view name) const {
  const size_t index = IndexOf(name);
  if (index == size_) throw std::out_of_range("FieldMap::at: no such field");
  return data_[index].second;
}

Field& FieldMap::operator[](std::string_view name) {
  return try_emplace(name, Field()).first->second;
}

std::pair<FieldMap::iterator, bool> FieldMap::insert_or_assign(std::string_view name,
                                                               const Field& field) {
  // The copy is made before anything moves, so `field` may refer to an entry of this same map.
  return insert_or_assign(name, Field(field));
}

std::pair<FieldMap::iterator, bool> FieldMap::insert_or_assign(std::string_view name,
                                                               Field&& field) {
  const size_t index = IndexOf(name);
  if (index < size_) {
    data_[index].second = std::move(field);
    return {data_ + index, false};
  }
  return Append(name, std::move(field));
}

std::pair<FieldMap::iterator, bool> FieldMap::Append(std::string_view name, Field&& field) {
  std::string key(name);  // before growing: `name` may point into this map
  // Capacity doubles from the inline 2 to 4, then 8; after reserve(3) the next step is 6.
  if (size_ == capacity_) Grow(static_cast<size_t>(capacity_) * 2);
  value_type* slot = data_ + size_;
  ::new (slot) value_type{std::move(key), std::move(field)};
  ++size_;
  return {slot, true};
}

std::pair<FieldMap::iterator, bool> FieldMap::try_emplace(std::string_view name, Field field) {
  const size_t index = IndexOf(name);
  if (index < size_) return {data_ + index, false};
  return Append(name, std::move(field));
}

size_t FieldMap::erase(std::string_view name) {
  const size_t index = IndexOf(name);
  if (index == size_) return 0;
  erase(data_ + index);
  return 1;
}

FieldMap::iterator FieldMap::erase(const_iterator position) {
  const size_t index = static_cast<size_t>(position - data_);
  // Each later entry moves down one place, leaving a moved-from last slot to destroy. `position`
  // must point at an existing entry, not end().
  for (size_t i = index; i + 1 < size_; ++i) data_[i] = std::move(data_[i + 1]);
  data_[size_ - 1].~value_type();
  --size_;
  return data_ + index;
}

void FieldMap::swap(FieldMap& other) noexcept {
  FieldMap held(std::move(other));
  other = std::move(*this);
  *this = std::move(held);
}

bool operator==(const FieldMap& a, const FieldMap& b) {
  // Names are unique within a map, so with equal sizes it is enough to find each entry of `a` in
  // `b`.
  if (a.size() != b.size()) return false;
  for (const FieldMap::value_type& entry : a) {
    auto it = b.find(entry.first);
    if (it == b.end() || !(it->second == entry.second)) return false;
  }
  return true;
}

const char* TypeSuffix(uint32_t tag) {
  switch (tag) {
    case Field::kBool:
      return "_bool";
    case Field::kInt:
    case Field::kUInt:
      return "_int";
    case Field::kDouble:
      return "_float";
    case Field::kText:
      return "_str";
    default:
      return "";
  }
}

}  // namespace Vell::StructuredLogging
