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
#include <unordered_map>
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

// Field name -> Field. Setting a name that is present replaces its tag, text and number.
using FieldMap = std::unordered_map<std::string, Field>;

}  // namespace Vell::StructuredLogging
