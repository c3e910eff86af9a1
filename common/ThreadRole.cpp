/*
 * Keeps the role's owner as a thread id in an atomic. acquire swaps in the calling thread and
 * release empties it. With assertions on, acquire and assertHeld abort when a different thread
 * holds the role.
 */
#include "common/ThreadRole.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[maybe_unused]] void fail(const char* what) {
    std::fprintf(stderr, "ThreadRole: %s\n", what);
    std::abort();
}

}  // namespace

void ThreadRole::acquire() {
    // The exchange runs in every build. Only the check of the previous owner is compiled out
    // without assertions.
    [[maybe_unused]] const std::thread::id previous = owner.exchange(std::this_thread::get_id());
#ifndef NDEBUG
    if (previous != std::thread::id() && previous != std::this_thread::get_id()) {
        fail("taken while another thread plays the role");
    }
#endif
}

void ThreadRole::release() { owner.store(std::thread::id()); }

void ThreadRole::assertHeld() const {
#ifndef NDEBUG
    const std::thread::id current = owner.load();
    if (current != std::thread::id() && current != std::this_thread::get_id()) {
        fail("used by a thread that does not play the role");
    }
#endif
}

ThreadRole serverLoop;
