// Limits that every reader of outside bytes (JSON, MessagePack, YAML) applies to the
// trees it builds. Copying and destroying a value tree recurse once per level, so a
// hostile document nested without bound could exhaust the stack long after it was
// read; the readers refuse to nest deeper than this instead. Constants only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Vell::Binding {

// Containers (collections and structures) open at once, the root's included.
inline constexpr uint32_t kMaxNestingDepth = 512;

// Documents of at least this many bytes have the tree's text table sized up front, for
// one text per kBytesPerText bytes: the texts of a large document arrive by the
// thousand, and a table that grows step by step files each of them again and again.
inline constexpr size_t kReserveTextsFrom = 16384;
inline constexpr size_t kBytesPerText = 64;

}  // namespace Vell::Binding
