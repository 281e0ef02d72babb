// Atomic: untorn reads and updates of plain 64-bit counters that several threads touch.
//
// The counters stay ordinary uint64_t fields (so that structures keep their layout and
// can be read in a debugger or a crash dump); these helpers give every access the
// atomicity the counters need. All accesses are relaxed: counters carry no ordering.
//
// Thread-safety: every function may be called from any thread on any counter.
#ifndef VELL_BASE_ATOMIC_H_
#define VELL_BASE_ATOMIC_H_

#include <atomic>
#include <cstdint>

namespace Vell::Atomic {

inline uint64_t Load64(const uint64_t* value) {
  return std::atomic_ref<uint64_t>(*const_cast<uint64_t*>(value))
      .load(std::memory_order_relaxed);
}

inline void Store64(uint64_t* value, uint64_t newValue) {
  std::atomic_ref<uint64_t>(*value).store(newValue, std::memory_order_relaxed);
}

// Returns the value after the addition.
inline uint64_t Add64(uint64_t* value, uint64_t amount) {
  return std::atomic_ref<uint64_t>(*value).fetch_add(amount, std::memory_order_relaxed) +
         amount;
}

// Raises *value to candidate unless it already holds as much or more.
inline void RaiseTo64(uint64_t* value, uint64_t candidate) {
  std::atomic_ref<uint64_t> target(*value);
  uint64_t seen = target.load(std::memory_order_relaxed);
  while (candidate > seen &&
         !target.compare_exchange_weak(seen, candidate, std::memory_order_relaxed)) {
  }
}

}  // namespace Vell::Atomic

#endif  // VELL_BASE_ATOMIC_H_
