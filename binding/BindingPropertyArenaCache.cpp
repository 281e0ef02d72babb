// BindingPropertyArena's per-thread cache (see binding/BindingPropertyArena.h): each
// thread keeps up to kCachedArenas cleared arenas of the process-wide page allocator, so
// that its next small trees take one without setting up pools or faulting pages in.
//
// Ownership: the cache owns the arenas it holds; Acquire hands one over to a root, and
// Recycle takes it back (or deletes it). The cache deletes what it holds when its thread
// ends.
//
// Threads: one cache per thread, touched only by its own thread, so no lock.
#include "binding/BindingPropertyArena.h"

namespace Vell {
namespace {

// Plain data, so that it stays readable until the thread ends: a root destroyed by
// another thread-local object's destructor after the closer below finds it closed.
struct ArenaCache {
  BindingPropertyArena* arenas[BindingPropertyArena::kCachedArenas];
  size_t count;
  bool closed;
};
thread_local constinit ArenaCache tArenaCache = {};

struct ArenaCacheCloser {
  ~ArenaCacheCloser() {
    tArenaCache.closed = true;
    while (tArenaCache.count != 0) delete tArenaCache.arenas[--tArenaCache.count];
  }
};
thread_local ArenaCacheCloser tArenaCacheCloser;

}  // namespace

BindingPropertyArena* BindingPropertyArena::Acquire() {
  ArenaCache& cache = tArenaCache;
  if (cache.count != 0) return cache.arenas[--cache.count];
  return new BindingPropertyArena;
}

void BindingPropertyArena::Recycle(BindingPropertyArena* arena) {
  if (arena == nullptr) return;
  ArenaCache& cache = tArenaCache;
  if (cache.closed || cache.count == kCachedArenas || &arena->pageSource_ != &BindingPageAllocator::Instance()) {
    delete arena;
    return;
  }
  // The closer is made on first use in a thread; from then on it empties the cache when
  // the thread ends.
  (void)&tArenaCacheCloser;
  arena->Clear();
  cache.arenas[cache.count++] = arena;
}

}  // namespace Vell
