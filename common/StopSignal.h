#pragma once

#include <chrono>

#include "common/Mutex.h"

// A one-way signal from the shut-down to a thread that pauses between
// passes (the heartbeat, a minute between announcements): once raised it
// stays raised, and a pause under way ends at once when it is raised, so a
// shut-down never waits out the rest of a pause. Any thread may use it.
class StopSignal {
public:
    void raise() EXCLUDES(mutex) {
        {
            MutexLock lock(mutex);
            isRaised = true;
        }
        changed.notifyAll();
    }

    bool raised() const EXCLUDES(mutex) {
        MutexLock lock(mutex);
        return isRaised;
    }

    // Pauses for duration, or less when the signal is raised meanwhile.
    // Returns whether it is raised.
    template <typename Rep, typename Period>
    bool waitFor(std::chrono::duration<Rep, Period> duration) const EXCLUDES(mutex) {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(duration);
        MutexLock lock(mutex);
        while (!isRaised) {
            if (!changed.waitUntil(mutex, deadline)) break;
        }
        return isRaised;
    }

private:
    mutable Mutex mutex;
    mutable CondVar changed;
    bool isRaised GUARDED_BY(mutex) = false;
};
