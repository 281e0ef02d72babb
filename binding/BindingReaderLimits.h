// Limits that every reader of outside bytes (JSON, MessagePack, YAML) applies to the
// trees it builds. Copying and destroying a value tree recurse once per level, so a
// hostile document nested without bound could exhaust the stack long after it was
// read; the readers refuse to nest deeper than this instead. Constants only.
#pragma once

#include <cstdint>

namespace Vell::Binding {

// Containers (collections and structures) open at once, the root's included.
inline constexpr uint32_t kMaxNestingDepth = 512;

}  // namespace Vell::Binding
