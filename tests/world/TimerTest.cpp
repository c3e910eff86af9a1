/*
 * Runs Timer on a fake clock, a lambda that reads the fixture's now, so each advanceTime sees an
 * exact gap in nanoseconds. The tests check how many ticks each advance counts, the fraction
 * carried forward, the cap of 100 ticks, fps, what happens when the clock goes backwards, and
 * msUntilNextTick, which reads the clock without changing any state. The last test builds a Timer
 * with no clock given and checks its readings against the system clock.
 */
#include "world/Timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {

constexpr int64_t kMs = 1000000;  // nanoseconds per millisecond

// A clock that moves only when the test says so.
class TimerTest : public ::testing::Test {
protected:
    Timer makeTimer(float ticksPerSecond) {
        // The lambda captures this, so the timer reads now again on each call and must not outlive
        // the fixture. Its first reading, at construction, starts the count.
        return Timer(ticksPerSecond, [this] { return now; });
    }

    int64_t now = 1700000000LL * 1000 * kMs;  // an ordinary wall-clock reading
};

// Each step moves the fake clock and calls advanceTime once on the same timer.
TEST_F(TimerTest, AdvanceTimeCountsTicksAndCarriesFractions) {
    static const struct {
        const char* name;
        float ticksPerSecond;
        struct Step {
            int64_t advanceNs;
            int32_t ticks;
            float carried;
        } steps[3];
        int stepCount;
    } cases[] = {
        {"50 ms is one tick", 20.0f, {{50 * kMs, 1, 0.0f}}, 1},
        {"25 + 25 ms", 20.0f, {{25 * kMs, 0, 0.5f}, {25 * kMs, 1, 0.0f}}, 2},
        {"5 s counts one second", 20.0f, {{5000 * kMs, 20, 0.0f}}, 1},
        {"no time passes", 20.0f, {{0, 0, 0.0f}}, 1},
        {"a tick and a half, counted from construction", 20.0f, {{75 * kMs, 1, 0.5f}}, 1},
        {"exactly one second is not clamped", 20.0f, {{1000 * kMs, 20, 0.0f}}, 1},
        {"1000 per second caps at 100 and keeps the rest",
         1000.0f,
         {{1000 * kMs, 100, 900.0f}, {0, 100, 800.0f}, {0, 100, 700.0f}},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Timer timer = makeTimer(c.ticksPerSecond);
        for (int i = 0; i < c.stepCount; ++i) {
            SCOPED_TRACE(i);
            now += c.steps[i].advanceNs;
            timer.advanceTime();
            EXPECT_EQ(timer.ticks, c.steps[i].ticks);
            EXPECT_FLOAT_EQ(timer.passedTime, c.steps[i].carried);
            // partialTick is expected to equal passedTime after every advance.
            EXPECT_EQ(timer.partialTick, timer.passedTime);
            EXPECT_EQ(timer.lastTime, now);
        }
    }
}

// A 50 ms gap gives an fps of 20. A 3 s gap gives 1, not 0.33, which matches the one-second limit.
// A zero gap gives 0.
TEST_F(TimerTest, FpsFollowsTheLatestElapsedTime) {
    Timer timer = makeTimer(20.0f);
    now += 50 * kMs;
    timer.advanceTime();
    EXPECT_FLOAT_EQ(timer.fps, 20.0f);
    now += 3000 * kMs;
    timer.advanceTime();
    EXPECT_EQ(timer.fps, 1.0f);
    timer.advanceTime();
    EXPECT_EQ(timer.fps, 0.0f);
}

// When the clock goes back 2 s, the advance counts no time, keeps the half tick it carries,
// reports an fps of 0 and takes the earlier reading as lastTime.
TEST_F(TimerTest, ClockSetBackCountsNoTimeAndAdoptsTheEarlierReading) {
    Timer timer = makeTimer(20.0f);
    now += 25 * kMs;
    timer.advanceTime();  // carries half a tick
    ASSERT_EQ(timer.ticks, 0);

    now -= 2000 * kMs;
    timer.advanceTime();
    EXPECT_EQ(timer.ticks, 0);  // the carried half is not enough for a tick
    EXPECT_FLOAT_EQ(timer.passedTime, 0.5f);
    EXPECT_EQ(timer.fps, 0.0f);
    EXPECT_EQ(timer.lastTime, now);

    // Counting resumes from the earlier reading, not from the one before it.
    now += 25 * kMs;
    timer.advanceTime();
    EXPECT_EQ(timer.ticks, 1);
    EXPECT_FLOAT_EQ(timer.passedTime, 0.0f);
}

// Even after the clock goes back, the 900 carried ticks still yield 100, leaving 800.
TEST_F(TimerTest, ClockSetBackStillReportsWholeCarriedTicks) {
    Timer timer = makeTimer(1000.0f);
    now += 1000 * kMs;
    timer.advanceTime();
    ASSERT_EQ(timer.ticks, 100);
    now -= 500 * kMs;
    timer.advanceTime();
    EXPECT_EQ(timer.ticks, 100);
    EXPECT_FLOAT_EQ(timer.passedTime, 800.0f);
}

// The result is the period (50 ms at 20 ticks per second) minus the whole milliseconds since
// lastTime, and never less than 1. For example, 30 ms gives 20, 50 ms or more gives 1, and a clock
// set back 2000 ms gives 2050.
TEST_F(TimerTest, MsUntilNextTickIsOnePeriodFromTheLatestAdvance) {
    static const struct {
        int64_t sinceAdvanceNs;
        int64_t expected;
    } cases[] = {
        {0, 50},
        {30 * kMs, 20},
        {49 * kMs + 900000, 1},  // 49.9 ms counts as 49 whole milliseconds
        {50 * kMs, 1},
        {60 * kMs, 1},
        {-2000 * kMs, 2050},  // the clock was set back two seconds
        {-1, 50},             // less than a millisecond back truncates to 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sinceAdvanceNs);
        Timer timer = makeTimer(20.0f);
        now += 10 * kMs;
        timer.advanceTime();
        const int64_t advancedAt = now;
        now += c.sinceAdvanceNs;
        EXPECT_EQ(timer.msUntilNextTick(), c.expected);
        // Asking changes nothing.
        EXPECT_EQ(timer.lastTime, advancedAt);
        EXPECT_EQ(timer.msUntilNextTick(), c.expected);
    }
}

TEST_F(TimerTest, MsUntilNextTickIgnoresTheCarry) {
    Timer timer = makeTimer(20.0f);
    now += 45 * kMs;
    timer.advanceTime();  // 0.9 of a tick carried
    ASSERT_EQ(timer.ticks, 0);
    EXPECT_EQ(timer.msUntilNextTick(), 50);
}

// 1000 / 30 = 33.33 ms, and only the whole 33 is used.
TEST_F(TimerTest, PeriodIsTruncatedToWholeMilliseconds) {
    Timer timer = makeTimer(30.0f);  // 33.33 ms
    EXPECT_EQ(timer.msUntilNextTick(), 33);
}

// With no clock given, the Timer reads system_clock in nanoseconds, so lastTime must fall between
// the readings taken just before and just after construction.
TEST(TimerWallClock, ReadsTheSystemClock) {
    const int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    Timer timer(20.0f);
    const int64_t after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    EXPECT_GE(timer.lastTime, before);
    EXPECT_LE(timer.lastTime, after);
    EXPECT_GE(timer.getCurrentTimeNanos(), timer.lastTime);
    EXPECT_GE(timer.msUntilNextTick(), 1);
    EXPECT_LE(timer.msUntilNextTick(), 50);
}

}  // namespace
