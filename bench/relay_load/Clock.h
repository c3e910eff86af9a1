#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace relay_load {

// The steady clock in nanoseconds: every time the benchmark notes or
// compares.
inline int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline void sleepNs(int64_t ns) {
    if (ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

// The turn after the one due at dueNs of a timetable of periodNs, seen at
// nowNs: a turn that came late is skipped rather than made up in a burst.
inline int64_t nextTurn(int64_t dueNs, int64_t periodNs, int64_t now) {
    int64_t next = dueNs + periodNs;
    if (next <= now) next += ((now - next) / periodNs + 1) * periodNs;
    return next;
}

}  // namespace relay_load
