#include "world/Timer.h"

#include <chrono>
#include <utility>

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kNanosPerMilli = 1000000;
constexpr int32_t kMaxTicksPerPass = 100;

int64_t wallClockNanos() {
    // The wall clock on purpose: the timer follows the system's date and time.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Timer::Timer(float ticksPerSecond, Clock clock)
    : ticksPerSecond(ticksPerSecond), clock(std::move(clock)) {
    lastTime = getCurrentTimeNanos();
}

int64_t Timer::getCurrentTimeNanos() const {
    return clock ? clock() : wallClockNanos();
}

void Timer::advanceTime() {
    const int64_t now = getCurrentTimeNanos();
    const int64_t elapsed = now - lastTime;
    lastTime = now;

    float counted;
    if (elapsed <= 0) {
        // No time passed, or the clock was set back: only the carry counts.
        counted = 0.0f;
        fps = 0.0f;
    } else if (elapsed > kNanosPerSecond) {
        // A stall longer than a second loses the rest instead of bursting.
        counted = 1.0e9f;
        fps = 1.0f;
    } else {
        counted = static_cast<float>(elapsed);
        fps = 1.0e9f / counted;
    }

    const float amount = counted * timeScale * ticksPerSecond / 1.0e9f + passedTime;
    // Compared before the conversion so that a large carry never overflows int.
    ticks = amount >= static_cast<float>(kMaxTicksPerPass) ? kMaxTicksPerPass
                                                           : static_cast<int32_t>(amount);
    passedTime = amount - static_cast<float>(ticks);
    partialTick = passedTime;
}

int64_t Timer::msUntilNextTick() const {
    const int64_t elapsed = getCurrentTimeNanos() - lastTime;
    const int64_t period = static_cast<int64_t>(1000.0f / ticksPerSecond);
    const int64_t result = period - elapsed / kNanosPerMilli;
    return result <= 0 ? 1 : result;
}
