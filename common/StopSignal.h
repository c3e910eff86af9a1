#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// A one-way signal from the shut-down to the threads that pause between
// passes (the level save, the heartbeat): once raised it stays raised, and a
// pause under way ends at once when it is raised, so a shut-down never waits
// out a two-minute sleep. Any thread may use it.
class StopSignal {
public:
    void raise() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            isRaised = true;
        }
        changed.notify_all();
    }

    bool raised() const {
        std::lock_guard<std::mutex> lock(mutex);
        return isRaised;
    }

    // Pauses for duration, or less when the signal is raised meanwhile.
    // Returns whether it is raised.
    template <typename Rep, typename Period>
    bool waitFor(std::chrono::duration<Rep, Period> duration) const {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, duration, [this] { return isRaised; });
    }

private:
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool isRaised = false;  // guarded by mutex
};
