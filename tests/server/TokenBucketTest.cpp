/*
 * Checks a token bucket that refills at rate tokens per second up to capacity, on a clock the
 * caller passes in nanoseconds. Table-driven runs start each bucket full at kStart, move the
 * clock, take or try to take, and compare the tokens held. Short tests cover allows, reset and a
 * bucket read before any reset.
 */
#include "server/TokenBucket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// One millisecond in nanoseconds: at rate 40, 25 ms give 40 × 0.025 = 1 token.
constexpr int64_t kMs = 1'000'000;
// Far enough from zero that the reset test can restart the clock a second earlier.
constexpr int64_t kStart = 5'000 * kMs;

// One step of a run against a bucket: the clock moves on by `afterMs`, then
// `cost` is asked for with tryTake (or taken whatever the bucket holds,
// with `force`); `taken` is what tryTake must answer, and `left` the tokens
// held afterwards.
struct Step {
    int64_t afterMs;
    double cost;
    bool force;
    bool taken;
    double left;
};

struct Scenario {
    const char* name;
    double rate;
    double capacity;
    std::vector<Step> steps;
};

TEST(TokenBucketTest, RunsOfTakesAndRefills) {
    // In the debt run, a full 16384 less 1000 leaves 15384. 30000 is refused until 500 ms fill the
    // bucket, then leaves 16384 − 30000 = −13616. 6000 ms add 12288, reaching −1328.
    static const Scenario runs[] = {
        {"starts full and empties",
         40, 4,
         {{0, 1, false, true, 3}, {0, 1, false, true, 2}, {0, 2, false, true, 0}, {0, 1, false, false, 0}}},
        {"refills at its rate, up to its capacity",
         40, 4,
         {{0, 4, false, true, 0}, {25, 1, false, true, 0}, {10, 1, false, false, 0.4}, {1000, 0, false, true, 4}}},
        {"a cost above the capacity needs a full bucket and leaves a debt",
         2048, 16384,
         {{0, 1000, false, true, 15384},
          {0, 30000, false, false, 15384},
          {500, 30000, false, true, -13616},
          {6000, 1, false, false, -1328},
          {8000, 16384, false, false, 15056},
          {1000, 16384, false, true, 0},
          {8000, 0, false, true, 16384}}},
        {"a forced take goes into debt, which is paid before the next take",
         40, 4,
         {{0, 4, false, true, 0}, {0, 1, true, true, -1}, {25, 1, false, false, 0}, {25, 1, false, true, 0}}},
        {"a clock set back counts as no time, and time counts on from there",
         1, 2,
         {{0, 2, false, true, 0}, {-5000, 1, false, false, 0}, {1000, 1, false, true, 0}}},
    };
    for (const Scenario& run : runs) {
        SCOPED_TRACE(run.name);
        TokenBucket bucket(run.rate, run.capacity);
        bucket.reset(kStart);
        int64_t now = kStart;
        for (size_t i = 0; i < run.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = run.steps[i];
            now += step.afterMs * kMs;
            // A forced take answers nothing, so its taken field goes unchecked.
            if (step.force) {
                bucket.take(step.cost, now);
            } else {
                EXPECT_EQ(bucket.tryTake(step.cost, now), step.taken);
            }
            // A tolerance, since fractional refills such as 0.4 come from floating-point products.
            EXPECT_NEAR(bucket.tokens(now), step.left, 1e-9);
        }
    }
}

TEST(TokenBucketTest, AllowsChangesNothingButTheRefill) {
    TokenBucket bucket(10, 5);
    bucket.reset(kStart);
    EXPECT_TRUE(bucket.allows(5, kStart));
    EXPECT_TRUE(bucket.allows(6, kStart));  // above the capacity: the bucket is full
    EXPECT_DOUBLE_EQ(bucket.tokens(kStart), 5);
    ASSERT_TRUE(bucket.tryTake(1, kStart));
    EXPECT_FALSE(bucket.allows(5, kStart));
    EXPECT_FALSE(bucket.allows(6, kStart));
    // 100 ms at rate 10 bring 4 back to 5, which shows allows took nothing.
    EXPECT_TRUE(bucket.allows(5, kStart + 100 * kMs));
    EXPECT_DOUBLE_EQ(bucket.tokens(kStart + 100 * kMs), 5);
}

TEST(TokenBucketTest, ResetFillsAgainAndRestartsTheClock) {
    TokenBucket bucket(1, 3);
    bucket.reset(kStart);
    bucket.take(10, kStart);
    EXPECT_DOUBLE_EQ(bucket.tokens(kStart), -7);
    // Reset fills the bucket over a debt of 7 and restarts its clock a second earlier, so one
    // token has come back by kStart.
    bucket.reset(kStart - 1000 * kMs);
    EXPECT_DOUBLE_EQ(bucket.tokens(kStart - 1000 * kMs), 3);
    EXPECT_TRUE(bucket.tryTake(3, kStart - 1000 * kMs));
    EXPECT_DOUBLE_EQ(bucket.tokens(kStart), 1);
}

// A bucket that was never reset starts counting at its first reading, full.
TEST(TokenBucketTest, FirstReadingStartsTheClock) {
    TokenBucket bucket(1, 2);
    EXPECT_TRUE(bucket.tryTake(2, kStart));
    // 999 ms at rate 1 give 0.999 tokens, short of 1.
    EXPECT_FALSE(bucket.tryTake(1, kStart + 999 * kMs));
    EXPECT_TRUE(bucket.tryTake(1, kStart + 1000 * kMs));
}

}  // namespace
