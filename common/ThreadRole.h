#pragma once

#include <atomic>
#include <thread>

#include "common/ThreadAnnotations.h"

// The right to touch what one thread owns, such as the game state that the
// server loop alone changes. It is not a lock: nothing ever waits for it,
// since the design gives the role to one thread at a time (the thread that
// prepares the state before the owner starts, the owner while it runs, the
// thread that finishes after it has ended). What it buys is the check: the
// fields a role guards are annotated like fields a lock guards, and clang's
// -Wthread-safety then proves that only code that plays the role touches
// them. Code the analysis cannot follow into, such as a callback made
// through another component's interface, states at its entry that it plays
// the role (assertHeld), and builds with assertions check that at run time.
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
    // plays it.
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
