#pragma once

#include <atomic>
#include <thread>

#include "common/ThreadAnnotations.h"

// The right to touch what one thread owns. It is not a lock: nothing ever
// waits for it, since the design gives the role to one thread at a time
// (the thread that prepares the state before the owner starts, the owner
// while it runs, the thread that finishes after it has ended).
//
// What clang's -Wthread-safety proves with it: every read and write of a
// field GUARDED_BY the role, and every call of a function that REQUIRES it,
// is made from a function that itself REQUIRES the role, or inside a scope
// that plays it (ThreadRoleScope), or after an assertHeld. What it takes on
// trust: the annotation of a lambda that is called through a type-erased
// wrapper (a task posted to the owner); the annotation of the implementation
// of a virtual function, which the analysis neither compares with its
// declaration nor checks at the callers of the interface when only the
// implementation has it (a callback of a component that knows nothing of
// threads); and every assertHeld.
// Builds with assertions check acquire and assertHeld at run time.
//
// Threads: any; the owner is kept in an atomic.
class CAPABILITY("role") ThreadRole {
public:
    ThreadRole() = default;
    ThreadRole(const ThreadRole&) = delete;
    ThreadRole& operator=(const ThreadRole&) = delete;

    // The calling thread plays the role from now on. Playing it while
    // another thread does is a fault of the design (checked with assertions).
    void acquire() ACQUIRE();
    // The calling thread plays it no more.
    void release() RELEASE();

    // States that the caller plays the role, or that nobody does (the state
    // is then the caller's alone: before its owner starts, or after the owner
    // has ended). Builds with assertions end the program when another thread
    // plays it. For the few entry points the analysis cannot follow into.
    void assertHeld() const ASSERT_CAPABILITY(this);

private:
    std::atomic<std::thread::id> owner{};  // empty while nobody plays it
};

// Plays a role for the length of a scope.
class SCOPED_CAPABILITY ThreadRoleScope {
public:
    explicit ThreadRoleScope(ThreadRole& role) ACQUIRE(role) : role(role) { role.acquire(); }
    ~ThreadRoleScope() RELEASE() { role.release(); }

    ThreadRoleScope(const ThreadRoleScope&) = delete;
    ThreadRoleScope& operator=(const ThreadRoleScope&) = delete;

private:
    ThreadRole& role;
};

// The server loop's role: it owns the transport (network/Network.h), the
// game state and the administration lists. One object for the process,
// so that the transport, the server and the administration name the same
// role and the analysis checks the calls between them.
extern ThreadRole serverLoop;
