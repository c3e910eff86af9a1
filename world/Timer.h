#pragma once

#include <cstdint>
#include <functional>

// Fixed-rate tick clock: whoever drives a level calls advanceTime once per
// pass and then runs Level::tick as many times as `ticks` says. Time is read
// from the wall clock (it can be set back, which counts as no time passing).
// All tick arithmetic is single precision. No lock: each timer is used by one
// thread at a time.
class Timer {
public:
    // Source of clock readings in nanoseconds since the epoch. Tests pass a
    // fake one to step the time without sleeping.
    using Clock = std::function<int64_t()>;

    // Starts counting at the current reading of the wall clock, or of `clock`
    // when one is given.
    explicit Timer(float ticksPerSecond, Clock clock = {});

    // Counts the time since the previous call (or since construction), at
    // most one second of it, and sets `ticks` to the number of whole ticks now
    // due (0 to 100); fractions and ticks beyond 100 stay in `passedTime`.
    void advanceTime();

    // Whole milliseconds until one tick period has passed since the latest
    // advanceTime, at least 1. Ignores the carried fraction. Changes nothing.
    int64_t msUntilNextTick() const;

    // The current clock reading in nanoseconds since the epoch.
    int64_t getCurrentTimeNanos() const;

    float ticksPerSecond;
    int64_t lastTime;   // clock reading of the latest advanceTime, ns
    int32_t ticks = 0;  // ticks due after the latest advanceTime; owners read it
    float partialTick = 0.0f;
    float timeScale = 1.0f;  // factor on elapsed time; nothing changes it
    float fps = 0.0f;        // rate of advanceTime calls, per second
    float passedTime = 0.0f; // counted tick time not yet turned into ticks

private:
    Clock clock;
};
