/*
 * Prices actions in tokens that refill with the caller's nanosecond clock up to the capacity.
 * Every query refills first, from the last reading.
 */
#include "server/TokenBucket.h"

#include <algorithm>

namespace {

constexpr double kNanosPerSecond = 1e9;

}  // namespace

TokenBucket::TokenBucket(double ratePerSecond, double capacity)
    : ratePerSecond(ratePerSecond), capacity(capacity), held(capacity) {}

void TokenBucket::reset(int64_t nowNanos) {
    held = capacity;
    lastNanos = nowNanos;
    started = true;
}

void TokenBucket::refill(int64_t nowNanos) {
    if (started && nowNanos > lastNanos) {
        // For example, 500,000,000 ns at 4 per second gains 2 tokens.
        const double gained = static_cast<double>(nowNanos - lastNanos) * ratePerSecond / kNanosPerSecond;
        held = std::min(capacity, held + gained);
    }
    // An earlier reading also becomes the new base, so later time counts from it.
    lastNanos = nowNanos;
    started = true;
}

bool TokenBucket::allows(double cost, int64_t nowNanos) {
    refill(nowNanos);
    // Capping the cost lets an oversized action pass once the bucket is full.
    return held >= std::min(cost, capacity);
}

void TokenBucket::take(double cost, int64_t nowNanos) {
    refill(nowNanos);
    held -= cost;
}

bool TokenBucket::tryTake(double cost, int64_t nowNanos) {
    if (!allows(cost, nowNanos)) return false;
    held -= cost;
    return true;
}

double TokenBucket::tokens(int64_t nowNanos) {
    refill(nowNanos);
    return held;
}
