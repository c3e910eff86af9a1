#pragma once

#include <cstdint>

// A token bucket: it holds up to `capacity` tokens and gains `ratePerSecond`
// of them for every second that passes on the caller's clock. What one
// client may do is priced in tokens; an action is let through while the
// bucket can pay for it, so a client keeps to the rate in the long run and
// may run ahead of it by the capacity.
//
// Times are clock readings in nanoseconds (the server's clock, which tests
// step by hand); a reading earlier than the one before counts as no time
// passing, and time is counted on from it. No lock: the owner serialises its
// use (the server keeps them per client slot and per address, used by the
// server loop alone).
class TokenBucket {
public:
    // A full bucket whose clock starts at the first reading it is given.
    TokenBucket(double ratePerSecond, double capacity);

    // Full again, counting time from nowNanos.
    void reset(int64_t nowNanos);

    // Whether an action of this cost may go now: the bucket holds the cost,
    // or, for a cost above the capacity, it is full. Such a large cost
    // leaves the bucket below zero when it is taken, and that debt is paid
    // off at the rate before anything else may go; so no size of action
    // escapes the rate. Changes nothing but the refill.
    bool allows(double cost, int64_t nowNanos);
    // Takes the cost, whatever the bucket holds; it may go below zero.
    void take(double cost, int64_t nowNanos);
    // allows, and take when it does. Returns whether the cost was taken.
    bool tryTake(double cost, int64_t nowNanos);

    // The tokens held after the refill up to nowNanos; below zero in debt.
    double tokens(int64_t nowNanos);
    // Whether the bucket is full again by nowNanos: as if never used.
    bool full(int64_t nowNanos) { return tokens(nowNanos) >= capacity; }

private:
    void refill(int64_t nowNanos);

    double ratePerSecond;
    double capacity;
    double held;           // tokens; from -infinity up to capacity
    int64_t lastNanos = 0; // the clock reading of the latest refill
    bool started = false;  // lastNanos holds a reading
};
