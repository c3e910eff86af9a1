/*
 * Tests the C-style world API and the DummyListener it reports progress through. A fixture builds
 * a WorldGeneratorWrapper whose timer reads the test's own clock, so tick counts follow from how
 * far now is moved. Refused sizes, thrown exceptions and null paths must come back as the failure
 * form, null data with size 0 or false, with a line on standard error that starts with the
 * function's name. The level held before must stay as it was. The block-changed callback must be
 * forwarded, replaced and removed.
 */
#include "world/core_api.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "world/Level.h"
#include "world/LevelGen.h"
#include "world/WorldGeneratorWrapper.h"

namespace {

constexpr int64_t kMs = 1000000;  // nanoseconds per millisecond

// Copies the returned bytes and frees the buffer with free_world_data, so tests compare plain
// vectors and leak nothing.
std::vector<uint8_t> take(WorldData worldData) {
    std::vector<uint8_t> bytes(worldData.data, worldData.data + worldData.size);
    free_world_data(worldData);
    return bytes;
}

// Every progress call prints, including 0, 7 and negative values, with no filtering.
TEST(DummyListenerTest, PrintsEveryProgressReportWithTitleAndStatus) {
    DummyListener listener;
    testing::internal::CaptureStdout();
    listener.levelLoadProgress(3);  // before any text: both still empty
    listener.beginLevelLoading("Generating level");
    listener.levelLoadUpdate("Raising..");
    listener.levelLoadProgress(0);
    listener.levelLoadProgress(7);  // not a multiple of ten: still printed
    listener.levelLoadUpdate("Done");
    listener.levelLoadProgress(100);
    listener.levelLoadProgress(-5);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "[LEVELGEN]  :  3%\n"
              "[LEVELGEN] Generating level : Raising.. 0%\n"
              "[LEVELGEN] Generating level : Raising.. 7%\n"
              "[LEVELGEN] Generating level : Done 100%\n"
              "[LEVELGEN] Generating level : Done -5%\n");
}

// Changing the caller's array after the call leaves status as it was, so the listener holds its
// own string.
TEST(DummyListenerTest, KeepsCopiesOfTheTexts) {
    DummyListener listener;
    char text[] = "Soiling..";
    listener.levelLoadUpdate(text);
    text[0] = 'X';
    EXPECT_EQ(listener.status, "Soiling..");
}

// A handle whose timer reads a clock the test moves.
class WorldHandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda captures this, so the timer reads now as the test changes it.
        handle = new WorldGeneratorWrapper([this] { return now; });
    }
    void TearDown() override { destroy_world_generator(handle); }

    // 1.7e9 seconds in nanoseconds is 1.7e18, under the int64 limit of about 9.2e18.
    int64_t now = 1700000000LL * 1000 * kMs;
    WorldGeneratorWrapper* handle = nullptr;
};

TEST_F(WorldHandleTest, TickWorldRunsTheDueTicksOfTheLevel) {
    // Entries for cells outside the (empty) level are dropped when they come
    // up; at most 1000 go per pass, one pass every fifth tick, so the queue
    // shows how many level ticks ran.
    for (int i = 0; i < 5000; ++i) handle->level->addToTickNextTick(1, 1, 1, 8);

    now += 3000 * kMs;  // the first call counts from creation, clamped to one second
    tick_world(handle);
    // One second at 20 ticks per second is 20 ticks.
    EXPECT_EQ(handle->timer->ticks, 20);
    // 5000 entries minus four passes of 1000 leaves 1000.
    EXPECT_EQ(handle->level->tickQueue.size(), 1000u);  // passes at ticks 5, 10, 15, 20

    now += 25 * kMs;  // nothing was carried, so half a tick is not enough
    tick_world(handle);
    EXPECT_EQ(handle->timer->ticks, 0);

    // The 25 ms left from the last call and these 25 ms add up to one 50 ms tick.
    now += 25 * kMs;
    tick_world(handle);
    EXPECT_EQ(handle->timer->ticks, 1);
    EXPECT_EQ(handle->level->tickQueue.size(), 1000u);  // tick 21: no pass
}

TEST_F(WorldHandleTest, ClockSetBackRunsNoTicks) {
    // A clock 5 s earlier than at creation yields zero ticks.
    now -= 5000 * kMs;
    tick_world(handle);
    EXPECT_EQ(handle->timer->ticks, 0);
}

TEST_F(WorldHandleTest, RefusedExtentsGiveTheFailureFormAndKeepTheWorld) {
    // A first good generation gives a 16 x 8 x 12 level of 1536 bytes, compared against after each
    // refusal.
    const std::vector<uint8_t> before = take(generate_world(handle, 16, 8, 12));
    ASSERT_EQ(before.size(), 16u * 8 * 12);

    // Products past every integer range count too: INT_MAX cubed, and INT_MIN x INT_MIN x 2 =
    // 2^63, one past int64.
    static const struct {
        int32_t width, depth, height;
    } cases[] = {
        {0, 64, 64},   {64, 0, 64},   {64, 64, 0},        {-1, 64, 64},
        {64, 64, -32}, {512, 512, 92}, {INT_MAX, INT_MAX, INT_MAX},
        {INT_MIN, INT_MIN, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.depth << " x " << c.height);
        // Standard error is captured per case so that each refusal's line is checked alone.
        testing::internal::CaptureStderr();
        const WorldData refused = generate_world(handle, c.width, c.depth, c.height);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(refused.data, nullptr);
        EXPECT_EQ(refused.size, 0u);
        free_world_data(refused);
        // One line naming the reason.
        EXPECT_EQ(err.rfind("generate_world: ", 0), 0u) << err;
        // Longer than the bare prefix and newline, so a reason follows the prefix.
        EXPECT_GT(err.size(), std::string("generate_world: \n").size()) << err;
        // The only newline is the last character: exactly one line.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;

        EXPECT_EQ(handle->level->width, 16);
        EXPECT_EQ(handle->level->depth, 8);
        EXPECT_EQ(handle->level->height, 12);
        // The stored level keeps its bytes, not just its extents.
        EXPECT_EQ(take(get_world_data(handle)), before);
    }
}

// A listener that fails the way an exhausted allocator would, in the middle
// of a generation.
class FailingListener : public DummyListener {
public:
    // Percent 0 passes, so the throw comes after generation has started.
    void levelLoadProgress(int percent) override {
        if (percent > 0) throw std::bad_alloc();
    }
};

TEST_F(WorldHandleTest, FailureInsideGenerationDoesNotEscape) {
    const std::vector<uint8_t> before = take(generate_world(handle, 8, 8, 8));
    auto failing = std::make_unique<FailingListener>();
    // The LevelGen gets the listener's raw pointer before ownership moves into the handle, which
    // then keeps it alive.
    handle->levelGen = std::make_unique<LevelGen>(failing.get());
    handle->listener = std::move(failing);

    testing::internal::CaptureStderr();
    const WorldData failed = generate_world(handle, 32, 32, 16);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed.data, nullptr);
    EXPECT_EQ(failed.size, 0u);
    EXPECT_EQ(err.rfind("generate_world: ", 0), 0u) << err;
    EXPECT_NE(err.find("bad_alloc"), std::string::npos) << err;
    EXPECT_EQ(handle->level->width, 8);
    EXPECT_EQ(take(get_world_data(handle)), before);
}

// Plain functions record into globals, as the callback receives only the four values.
std::vector<std::tuple<int, int, int, int>> recorded;
void recordChange(int32_t x, int32_t y, int32_t z, int32_t tileId) {
    recorded.emplace_back(x, y, z, tileId);
}
int otherCalls = 0;
void countChange(int32_t, int32_t, int32_t, int32_t) { ++otherCalls; }
void failChange(int32_t, int32_t, int32_t, int32_t) { throw std::bad_alloc(); }

TEST_F(WorldHandleTest, CallbackIsForwardedReplacedAndRemoved) {
    // All air: placing glass away from the side faces runs no other rule.
    handle->level->setData(16, 16, 16, std::vector<uint8_t>(16 * 16 * 16, 0));
    recorded.clear();
    otherCalls = 0;

    set_block_changed_callback(handle, recordChange);
    ASSERT_TRUE(set_block(handle, 5, 15, 6, 20));  // glass
    EXPECT_EQ(recorded, (std::vector<std::tuple<int, int, int, int>>{{5, 15, 6, 20}}));

    set_block_changed_callback(handle, countChange);
    // Setting air through the second callback: the first one sees nothing more.
    ASSERT_TRUE(set_block(handle, 5, 15, 6, 0));
    EXPECT_EQ(recorded.size(), 1u);
    EXPECT_EQ(otherCalls, 1);

    set_block_changed_callback(handle, nullptr);
    // With no callback, set_block still places the tile and returns true.
    EXPECT_TRUE(set_block(handle, 5, 15, 6, 20));
    EXPECT_EQ(recorded.size(), 1u);
    EXPECT_EQ(otherCalls, 1);
    EXPECT_EQ(handle->level->getTile(5, 15, 6), 20);
}

TEST_F(WorldHandleTest, ExceptionFromTheCallbackDoesNotEscapeSetBlock) {
    handle->level->setData(16, 16, 16, std::vector<uint8_t>(16 * 16 * 16, 0));
    set_block_changed_callback(handle, failChange);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(set_block(handle, 5, 15, 6, 20));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("set_block: ", 0), 0u) << err;
}

TEST_F(WorldHandleTest, NullPathIsRefusedWithALine) {
    handle->level->setData(4, 4, 4, std::vector<uint8_t>(4 * 4 * 4, 1));
    static const struct {
        const char* function;
        // Both functions share one signature, so a table of pointers runs the same check on each.
        bool (*call)(WorldGeneratorWrapper*, const char*);
    } cases[] = {
        {"save_world_to_file", save_world_to_file},
        {"load_world_from_file", load_world_from_file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(c.call(handle, nullptr));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind(std::string(c.function) + ": ", 0), 0u) << err;
        // A refused path leaves the 4 x 4 x 4 level in place.
        EXPECT_EQ(handle->level->width, 4);
    }
}

TEST(WorldHandleLifecycle, NewHandleIsEmptyWithAStartedTimerAndNoCallback) {
    WorldGeneratorWrapper* handle = create_world_generator();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->blockChangedCallback, nullptr);
    EXPECT_EQ(handle->level->width, 0);
    EXPECT_EQ(handle->level->server, nullptr);
    // The timer starts at 20 ticks per second with a time already read.
    EXPECT_EQ(handle->timer->ticksPerSecond, 20.0f);
    EXPECT_GT(handle->timer->lastTime, 0);
    EXPECT_FALSE(set_block(handle, 0, 0, 0, 1));
    const WorldData empty = get_world_data(handle);
    // An empty world comes back as a non-null buffer of size 0, unlike the failure form's null
    // data.
    EXPECT_NE(empty.data, nullptr);
    EXPECT_EQ(empty.size, 0u);
    free_world_data(empty);
    destroy_world_generator(handle);
}

}  // namespace
