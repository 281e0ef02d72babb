// LargeBuffers: memory for large buffers that are filled whole soon after they are taken,
// such as a patch run's slice and range buffers.
//
// Each buffer is mapped straight from the operating system with its start on a 2 MiB
// boundary, and the system is asked to back it with huge pages where it offers them.
// Filling such a buffer then takes one page fault every 2 MiB instead of one every
// 4 KiB, and under a hypervisor each fault is dear: a run that fills some hundred MiB
// of fresh buffers spends a large part of its time in faults otherwise. Where huge
// pages are off the buffer is ordinary memory, so this is only ever a speed-up.
//
// The contents of a new buffer are zero (the system clears the pages), but callers that
// write every byte before reading need not rely on it. Thread-safe; a buffer may be
// freed from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Vell::LargeBuffers {

// Below this a buffer would hold no huge page: the heap serves it better.
inline constexpr size_t kMinimumSize = size_t{1} << 20;

// A buffer of `size` bytes (at least 1), or null when the system refuses.
uint8_t* Allocate(size_t size);
// Gives back a buffer that Allocate returned, with the size it was asked for.
void Free(uint8_t* buffer, size_t size);

// Frees its buffer with Free.
struct Deleter {
  size_t size = 0;
  void operator()(uint8_t* buffer) const { Free(buffer, size); }
};
using Buffer = std::unique_ptr<uint8_t[], Deleter>;

// A buffer of `size` bytes as a unique pointer; null when the system refuses.
inline Buffer Make(size_t size) { return Buffer(Allocate(size), Deleter{size}); }

}  // namespace Vell::LargeBuffers
