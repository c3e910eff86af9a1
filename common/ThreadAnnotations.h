#pragma once

// Clang's thread-safety attributes, checked by -Wthread-safety: which lock
// guards a field, which lock a function needs or must not hold, and which
// functions take and give back a lock. Other compilers see nothing, so these
// cost nothing there and check nothing either; the clang build of the test
// suite is what enforces them.
//
// The analysis works one function at a time and trusts the annotations of
// the functions it sees called; it knows nothing of the order in which two
// locks are taken, nor of calls through a virtual function or a pointer.

#if defined(__clang__)
#define TR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TR_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks (x names the kind in messages).
#define CAPABILITY(x) TR_THREAD_ANNOTATION(capability(x))
// On a class: an object holds a lock from its construction to its
// destruction (std::lock_guard's role).
#define SCOPED_CAPABILITY TR_THREAD_ANNOTATION(scoped_lockable)

// On a field: read and written only while x is held.
#define GUARDED_BY(x) TR_THREAD_ANNOTATION(guarded_by(x))
// On a pointer field: what it points to is touched only while x is held.
#define PT_GUARDED_BY(x) TR_THREAD_ANNOTATION(pt_guarded_by(x))

// On a function: the caller holds these locks.
#define REQUIRES(...) TR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: the caller does not hold these locks (the function takes
// them itself).
#define EXCLUDES(...) TR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it returns holding these locks (none named: the object's own).
#define ACQUIRE(...) TR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// On a function: it returns having released these locks.
#define RELEASE(...) TR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: once it has returned, the caller holds x (it checks, or
// it trusts the caller); for code the analysis cannot follow there.
#define ASSERT_CAPABILITY(x) TR_THREAD_ANNOTATION(assert_capability(x))
