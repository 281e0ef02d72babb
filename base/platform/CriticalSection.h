// CriticalSection: a mutual-exclusion lock that the thread holding it may enter again.
//
// Every Enter is matched by one Leave on the same thread; the section is free when the
// holder has left as often as it entered. It must not be destroyed while held.
//
// Thread-safety: Enter and Leave may be called from any thread.
#pragma once

#include <mutex>

namespace Vell {

class CriticalSection {
 public:
  CriticalSection() = default;
  ~CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a CriticalSection for the enclosing scope.
class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CriticalSection& section) : section_(section) {
    section_.Enter();
  }
  ~CriticalSectionLock() { section_.Leave(); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CriticalSection& section_;
};

}  // namespace Vell
