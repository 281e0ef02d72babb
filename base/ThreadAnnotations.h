// Thread-safety annotations: say which lock guards which member, and which locks a
// function takes, gives back or needs, where the compiler can check it.
//
// clang's -Wthread-safety reads these attributes and warns about an access to a guarded
// member without its lock, a lock taken twice or never given back, and a call that needs
// a lock its caller does not hold. Other compilers (g++ builds the program) see nothing:
// every macro is then empty. The annotations only work on lock types that carry them
// (base/Mutex.h); libstdc++'s std::mutex carries none.
//
//   GUARDED_BY(mu)          a member read or written only while `mu` is held
//   PT_GUARDED_BY(mu)       what a pointer member points to, likewise
//   REQUIRES(mu...)         the function must be called with the locks held
//   EXCLUDES(mu...)         the function must be called without them (it takes them)
//   ACQUIRE(mu...), RELEASE(mu...)
//                           the function takes or gives back the locks (none named: the
//                           object itself, a lock or a scoped holder)
//   RETURN_CAPABILITY(mu)   the function returns a reference to `mu` (an accessor), so
//                           holding what it returns is holding `mu`
//   CAPABILITY(name)        the class is a lock
//   SCOPED_CAPABILITY       the class holds a lock for its lifetime (RAII)
//   NO_THREAD_SAFETY_ANALYSIS
//                           the function is not checked; say why beside it
//
// A lambda that runs under a lock its creator holds (a condition variable's predicate)
// carries REQUIRES after its parameter list: [this]() REQUIRES(mutex_) { ... }.
#pragma once

#if defined(__has_attribute)
#if __has_attribute(guarded_by) && __has_attribute(capability)
#define VELL_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef VELL_THREAD_ANNOTATION
#define VELL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) VELL_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY VELL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VELL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VELL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VELL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VELL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VELL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VELL_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VELL_THREAD_ANNOTATION(no_thread_safety_analysis)
