// Structured fields: the typed, named values that travel next to a message.
//
// A `Field` is one value (bool, signed or unsigned 64-bit integer, double or text); it has
// no name of its own: the `FieldMap` that holds it keys it by name. Failures, structured
// log messages and telemetry events all carry a FieldMap, filled by the `{name}` message
// templates, so every message has machine-readable fields beside its text.
//
// Fields and maps are plain values without internal locking.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <utility>

namespace Vell::StructuredLogging {

struct Field {
  enum Tag : uint32_t {
    kNone = 0,
    kBool = 1,
    kInt = 2,     // signed 64-bit integer
    kUInt = 3,    // unsigned 64-bit integer
    kDouble = 4,
    kText = 5,
  };

  uint32_t tag = kNone;
  std::string text;  // the value of a kText field
  // The 8-byte number of the other kinds: the bool in its first byte, the integer or the
  // double. Read it through the accessors, which reinterpret the same bytes.
  uint64_t number = 0;

  static Field Bool(bool value) {
    Field f;
    f.tag = kBool;
    f.number = value ? 1 : 0;
    return f;
  }
  static Field Int(int64_t value) {
    Field f;
    f.tag = kInt;
    f.number = static_cast<uint64_t>(value);
    return f;
  }
  static Field UInt(uint64_t value) {
    Field f;
    f.tag = kUInt;
    f.number = value;
    return f;
  }
  static Field Double(double value) {
    Field f;
    f.tag = kDouble;
    std::memcpy(&f.number, &value, sizeof value);
    return f;
  }
  static Field Text(std::string value) {
    Field f;
    f.tag = kText;
    f.text = std::move(value);
    return f;
  }

  bool AsBool() const { return (number & 0xFF) != 0; }
  int64_t AsInt() const { return static_cast<int64_t>(number); }
  uint64_t AsUInt() const { return number; }
  double AsDouble() const {
    double value;
    std::memcpy(&value, &number, sizeof value);
    return value;
  }

  friend bool operator==(const Field& a, const Field& b) {
    return a.tag == b.tag && a.number == b.number && a.text == b.text;
  }
};

// Field name -> Field, in insertion order. Setting a name that is present replaces its
// tag, text and number; erasing keeps the order of the others.
//
// Messages carry a handful of fields, so the map is a flat array searched by name: the
// first kInlineCapacity entries live inside the map itself and need no allocation (a
// failure with a code and one more field allocates nothing for its fields), larger maps
// move to one heap array. The inline room is kept small because every result value
// (MaybeType) carries a Failure, and with it this map, whether it failed or not. The interface follows std::unordered_map where it is
// used; unlike it, inserting may move existing entries, so pointers and iterators into
// the map are valid only until the next insertion or erase.
class FieldMap {
 public:
  // The key must not be changed through an iterator.
  struct value_type {
    std::string first;
    Field second;
  };
  using key_type = std::string;
  using mapped_type = Field;
  using size_type = size_t;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  static constexpr size_t kInlineCapacity = 2;

  FieldMap() noexcept = default;
  FieldMap(std::initializer_list<value_type> entries);
  FieldMap(const FieldMap& other);
  // The source is left empty.
  FieldMap(FieldMap&& other) noexcept;
  FieldMap& operator=(const FieldMap& other);
  FieldMap& operator=(FieldMap&& other) noexcept;
  ~FieldMap();

  iterator begin() { return data_; }
  iterator end() { return data_ + size_; }
  const_iterator begin() const { return data_; }
  const_iterator end() const { return data_ + size_; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() noexcept;
  // Room for `count` entries in all, so that filling the map allocates at most once.
  void reserve(size_t count);

  iterator find(std::string_view name) { return data_ + IndexOf(name); }
  const_iterator find(std::string_view name) const { return data_ + IndexOf(name); }
  size_t count(std::string_view name) const { return IndexOf(name) < size_ ? 1 : 0; }
  bool contains(std::string_view name) const { return IndexOf(name) < size_; }
  // std::out_of_range when the name is missing, as the standard maps do.
  Field& at(std::string_view name);
  const Field& at(std::string_view name) const;
  // The field of that name, inserted empty when missing.
  Field& operator[](std::string_view name);

  std::pair<iterator, bool> insert_or_assign(std::string_view name, const Field& field);
  std::pair<iterator, bool> insert_or_assign(std::string_view name, Field&& field);
  // Inserts only when the name is missing.
  std::pair<iterator, bool> try_emplace(std::string_view name, Field field);
  std::pair<iterator, bool> emplace(std::string_view name, Field field) {
    return try_emplace(name, std::move(field));
  }
  std::pair<iterator, bool> insert(const value_type& entry) { return try_emplace(entry.first, entry.second); }

  size_t erase(std::string_view name);
  // Returns the iterator to the entry that followed the erased one.
  iterator erase(const_iterator position);

  void swap(FieldMap& other) noexcept;

  // Same names with equal fields, in any order.
  friend bool operator==(const FieldMap& a, const FieldMap& b);

 private:
  size_t IndexOf(std::string_view name) const;
  value_type* InlineSlots() { return reinterpret_cast<value_type*>(inline_); }
  bool IsInline() const { return data_ == reinterpret_cast<const value_type*>(inline_); }
  std::pair<iterator, bool> Append(std::string_view name, Field&& field);
  void Grow(size_t capacity);
  // Frees everything and returns to the inline slots.
  void Release() noexcept;
  // Takes over `other`'s entries; this map must be empty and inline.
  void MoveFrom(FieldMap& other) noexcept;

  alignas(value_type) unsigned char inline_[kInlineCapacity * sizeof(value_type)];
  value_type* data_ = reinterpret_cast<value_type*>(inline_);
  uint32_t size_ = 0;
  uint32_t capacity_ = kInlineCapacity;
};

// One (name, signed field) entry for a FieldMap's initializer list, as a caller puts
// "verbosity_int" into the fields of a line it gates itself:
//   logger.Log(0, {MakeField<int>("verbosity_int", 1)}, "Retrying {path}", path);
template <typename T>
  requires(std::is_integral_v<T> && std::is_signed_v<T>)
FieldMap::value_type MakeField(std::string_view name, T value) {
  return {std::string(name), Field::Int(value)};
}

// The key ending that names a field's kind, as "#" fields of message templates carry it:
// "_bool", "_int" (signed and unsigned), "_float", "_str"; empty for a tag of no kind.
const char* TypeSuffix(uint32_t tag);

}  // namespace Vell::StructuredLogging
