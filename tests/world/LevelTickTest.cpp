#include <gtest/gtest.h>

#include <string>

#include "WorldTestSupport.h"
#include "world/Level.h"
#include "world/Random.h"
#include "world/Tile.h"

namespace {

using worldtest::fill;
using worldtest::fillBox;
using worldtest::ProbeTile;
using worldtest::RecordingServer;

class LevelTickTest : public ::testing::Test {
protected:
    void SetUp() override {
        fill(level, 16, 16, 16, Tile::rock->id);
        level.randomTicks = false;
        level.server = &server;
    }

    void ticks(int n) {
        for (int i = 0; i < n; ++i) level.tick();
    }

    Level level;
    RecordingServer server;
    std::vector<std::string> log;
};

TEST_F(LevelTickTest, ATickWithNothingToDoChangesNothingAndDrawsNothing) {
    level.random = std::make_unique<Random>(11u);
    Random reference(11u);
    std::vector<uint8_t> before = level.getBlocks();
    ticks(20);
    EXPECT_EQ(level.getBlocks(), before);
    EXPECT_TRUE(server.updates.empty());
    EXPECT_EQ(level.random->nextInt(0), reference.nextInt(0));
}

TEST_F(LevelTickTest, QueuePassesRunEveryFifthTickOnEntriesWaitingBeforeThePass) {
    ProbeTile probe(log);
    level.setTileNoUpdate(3, 3, 3, probe.id);
    ticks(1);
    level.addToTickNextTick(3, 3, 3, probe.id);  // during ticks 1 to 4
    ticks(3);
    EXPECT_TRUE(log.empty());
    ticks(1);  // tick 5
    EXPECT_EQ(log, std::vector<std::string>{"tick 3,3,3"});
    EXPECT_TRUE(level.tickQueue.empty());
}

TEST_F(LevelTickTest, EntriesAppendedDuringAPassWaitForTheNextPass) {
    // Flowing water in a tunnel: the pass of tick 5 ticks it, it spreads one
    // cell and schedules that cell, which moves only at tick 10.
    fillBox(level, 2, 5, 5, 12, 5, 5, 0);
    level.setTileNoUpdate(7, 5, 5, Tile::water->id);
    level.addToTickNextTick(7, 5, 5, Tile::water->id);
    ticks(5);
    EXPECT_EQ(level.getTile(6, 5, 5), Tile::water->id);
    EXPECT_EQ(level.getTile(5, 5, 5), 0);
    EXPECT_FALSE(level.tickQueue.empty());
    ticks(4);
    EXPECT_EQ(level.getTile(5, 5, 5), 0);
    ticks(1);
    EXPECT_EQ(level.getTile(5, 5, 5), Tile::water->id);
}

TEST_F(LevelTickTest, APassHandlesAtMostAThousandEntries) {
    // Entries for a cell of rock are dropped when they come up, so the
    // queue's length shows how many each pass took.
    for (int i = 0; i < 2500; ++i) level.addToTickNextTick(1, 1, 1, Tile::water->id);
    ticks(5);
    EXPECT_EQ(level.tickQueue.size(), 1500u);
    level.addToTickNextTick(2, 2, 2, Tile::lava->id);  // appended in between: waits behind the rest
    ticks(5);
    ASSERT_EQ(level.tickQueue.size(), 501u);
    EXPECT_EQ(level.tickQueue.back().tileId, Tile::lava->id);
    ticks(5);
    EXPECT_TRUE(level.tickQueue.empty());
    EXPECT_TRUE(server.updates.empty());
}

TEST_F(LevelTickTest, AFullQueueDropsNewEntriesWithOneLinePerOverflow) {
    // Entries for a cell of rock are dropped when they come up, so only the
    // queue's length and order matter here.
    const std::string line = "Tick queue full (" + std::to_string(Level::kTickQueueLimit) +
                             " entries): dropping scheduled ticks until it empties.\n";
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < Level::kTickQueueLimit; ++i) level.addToTickNextTick(1, 1, 1, Tile::water->id);
    for (int i = 0; i < 5; ++i) level.addToTickNextTick(1, 1, 1, Tile::lava->id);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
    ASSERT_EQ(level.tickQueue.size(), Level::kTickQueueLimit);
    EXPECT_EQ(level.tickQueue.back().tileId, Tile::water->id);

    // A pass makes room for 1000; the queue has not been empty since, so the
    // entries beyond that are dropped without another line.
    ticks(5);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 1001; ++i) level.addToTickNextTick(2, 2, 2, Tile::lava->id);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(level.tickQueue.size(), Level::kTickQueueLimit);
    EXPECT_EQ(level.tickQueue.back().tileId, Tile::lava->id);

    // Once it has drained, the next overflow is reported again.
    while (!level.tickQueue.empty()) ticks(5);
    testing::internal::CaptureStderr();
    for (size_t i = 0; i <= Level::kTickQueueLimit; ++i) level.addToTickNextTick(1, 1, 1, Tile::water->id);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
    EXPECT_EQ(level.tickQueue.size(), Level::kTickQueueLimit);
}

TEST_F(LevelTickTest, EntriesAreCheckedAgainstTheCellWhenTheyComeUp) {
    ProbeTile probe(log);
    level.setTileNoUpdate(3, 3, 3, probe.id);
    level.addToTickNextTick(3, 3, 3, Tile::water->id);  // the cell holds another id: dropped
    level.addToTickNextTick(3, 3, 3, probe.id);
    level.addToTickNextTick(3, 3, 3, probe.id);  // queued twice: ticked twice
    level.addToTickNextTick(-1, 3, 3, probe.id);  // outside: dropped
    level.addToTickNextTick(3, 3, 16, probe.id);
    level.addToTickNextTick(3, 3, 3, probe.id + 1000);  // no such id
    level.addToTickNextTick(4, 4, 4, 0);  // air has no tile
    ticks(5);
    EXPECT_EQ(log, (std::vector<std::string>{"tick 3,3,3", "tick 3,3,3"}));
    EXPECT_TRUE(level.tickQueue.empty());
}

// Every cell holds the probe, so each random tick shows up in the log.
class RandomTickTest : public ::testing::Test {
protected:
    // A fresh level each time: the carry outlives setData.
    Level& fillWithProbe(int width, int height, int depth) {
        level = std::make_unique<Level>();
        fill(*level, width, height, depth, probe.id);
        level->random = std::make_unique<Random>(2024u);
        return *level;
    }

    std::vector<std::string> log;
    ProbeTile probe{log};
    std::unique_ptr<Level> level;
};

TEST_F(RandomTickTest, OneRandomTickPer200CellsWithTheRemainderCarried) {
    const struct {
        int width, height, depth;
        std::vector<int> perTick;
    } cases[] = {
        {10, 10, 10, {5, 5, 5}},
        {7, 7, 7, {1, 2, 2, 1, 2}},  // carries 143, 86, 29, 172, 115
        {10, 1, 19, {0, 1, 1, 1}},   // 190 cells: carries 190, 180, 170, 160
        {1, 1, 1, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        Level& level = fillWithProbe(c.width, c.height, c.depth);
        for (size_t i = 0; i < c.perTick.size(); ++i) {
            log.clear();
            level.tick();
            EXPECT_EQ(static_cast<int>(log.size()), c.perTick[i])
                << c.width << "x" << c.height << "x" << c.depth << " tick " << i + 1;
        }
    }
}

TEST_F(RandomTickTest, CellsAreDrawnXThenYThenZFromTheLevelsSource) {
    Level& level = fillWithProbe(9, 5, 80);  // 3600 cells: 18 random ticks
    level.tick();
    Random reference(2024u);
    std::vector<std::string> expected;
    for (int i = 0; i < 18; ++i) {
        int x = reference.nextInt(9);
        int y = reference.nextInt(5);
        int z = reference.nextInt(80);
        expected.push_back(ProbeTile::call("tick", x, y, z));
    }
    EXPECT_EQ(log, expected);
}

TEST_F(RandomTickTest, NoRandomTicksWhileTheFlagIsOff) {
    Level& level = fillWithProbe(10, 10, 10);
    level.randomTicks = false;
    level.tick();
    EXPECT_TRUE(log.empty());
    Random reference(2024u);
    EXPECT_EQ(level.random->nextInt(0), reference.nextInt(0));
}

TEST_F(RandomTickTest, TheQueuePassRunsBeforeTheRandomTicks) {
    Level& level = fillWithProbe(10, 10, 10);
    level.addToTickNextTick(0, 0, 0, probe.id);
    for (int i = 0; i < 4; ++i) level.tick();
    log.clear();
    level.tick();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log.front(), "tick 0,0,0");
}

// The level does not call tiles whose tick is empty. Ticking every drawn cell
// that has a tile object, as the rule reads, must end in the same blocks,
// reports, queue and draws, on a level where every kind of tile is drawn.
TEST(RandomTickSkipTest, LeavingOutEmptyTicksChangesNoDrawAndNoResult) {
    const int width = 16, height = 16, depth = 16;
    std::vector<uint8_t> blocks(static_cast<size_t>(width) * height * depth, 0);
    Random layout(5u);
    for (int y = 0; y < height; ++y) {
        for (int i = 0; i < width * depth; ++i) {
            // Mostly solid ground below, mostly air above, every id somewhere.
            int id = layout.nextInt(44);
            if (id > 41) id = id == 42 ? 200 : 0;
            if (y >= 8 && layout.nextInt(3) != 0) id = 0;
            blocks[static_cast<size_t>(y) * width * depth + i] = static_cast<uint8_t>(id);
        }
    }
    Level fast, reference;
    RecordingServer fastServer, referenceServer;
    for (auto [level, server] : {std::pair{&fast, &fastServer}, std::pair{&reference, &referenceServer}}) {
        level->setData(width, height, depth, blocks);
        level->server = server;
        level->random = std::make_unique<Random>(31u);
    }
    // The reference runs its queue passes through the level and its random
    // ticks here.
    reference.randomTicks = false;
    int carry = 0;
    for (int t = 0; t < 100; ++t) {
        fast.tick();
        reference.tick();
        int total = width * height * depth + carry;
        carry = total % 200;
        Random& r = *reference.random;
        for (int i = 0; i < total / 200; ++i) {
            int x = r.nextInt(width);
            int y = r.nextInt(height);
            int z = r.nextInt(depth);
            int id = reference.getTile(x, y, z);
            if (id != 0 && Tile::tiles[id] != nullptr) Tile::tiles[id]->tick(&reference, x, y, z, &r);
        }
    }
    EXPECT_EQ(fast.getBlocks(), reference.getBlocks());
    EXPECT_EQ(fastServer.updates, referenceServer.updates);
    ASSERT_EQ(fast.tickQueue.size(), reference.tickQueue.size());
    for (size_t i = 0; i < fast.tickQueue.size(); ++i) {
        const TickEntry &a = fast.tickQueue[i], &b = reference.tickQueue[i];
        EXPECT_TRUE(a.x == b.x && a.y == b.y && a.z == b.z && a.tileId == b.tileId) << "entry " << i;
    }
    EXPECT_EQ(fast.random->nextInt(0), reference.random->nextInt(0));
    EXPECT_GT(fastServer.updates.size(), 100u) << "the tiles that do tick had work to do";
}

TEST(LevelSetDataTest, AdoptsExtentsInWidthHeightDepthOrder) {
    Level level;
    std::vector<uint8_t> blocks(256 * 64 * 128, 0);
    blocks[(5 * 128 + 100) * 256 + 200] = 7;  // (200, 5, 100)
    level.setData(256, 64, 128, blocks);
    EXPECT_EQ(level.width, 256);
    EXPECT_EQ(level.height, 64);
    EXPECT_EQ(level.depth, 128);
    EXPECT_EQ(level.getTile(200, 5, 100), 7);
    EXPECT_EQ(level.getBlocks(), blocks);
    EXPECT_FALSE(level.isLit(200, 5, 100));
    EXPECT_TRUE(level.isLit(200, 6, 100));
}

TEST(LevelSetDataTest, ArraysOfTheWrongLengthOrNegativeExtentsLeaveTheLevelUnchanged) {
    Level level;
    fill(level, 4, 4, 4, Tile::dirt->id);
    level.addToTickNextTick(1, 1, 1, 8);
    level.setSpawnPos(1, 2, 3, 4);
    const struct {
        int width, height, depth;
        size_t length;
    } cases[] = {{4, 4, 5, 64}, {4, 4, 4, 63}, {4, 4, 4, 65}, {4, 4, 4, 0}, {-4, -4, 4, 64}, {-1, 1, 0, 0},
                 {65536, 65536, 2, 0}};
    for (const auto& c : cases) {
        level.setData(c.width, c.height, c.depth, std::vector<uint8_t>(c.length, 1));
        EXPECT_EQ(level.width, 4);
        EXPECT_EQ(level.height, 4);
        EXPECT_EQ(level.depth, 4);
        EXPECT_EQ(level.getTile(3, 3, 3), Tile::dirt->id);
        EXPECT_EQ(level.tickQueue.size(), 1u);
        EXPECT_EQ(level.spawnY, 2);
    }
}

TEST(LevelSetDataTest, ClearsTheQueueAndAlwaysSearchesASpawn) {
    Level level;
    fill(level, 16, 16, 16, 0);
    level.setSpawnPos(1, 2, 3, 9);
    level.addToTickNextTick(1, 1, 1, 8);
    std::vector<uint8_t> blocks(16 * 16 * 16, 0);
    for (size_t i = 0; i < 16 * 16 * 10; ++i) blocks[i] = Tile::rock->id;  // ground up to y = 9
    level.setData(16, 16, 16, blocks);
    EXPECT_TRUE(level.tickQueue.empty());
    EXPECT_EQ(level.spawnY, 11);
    EXPECT_GE(level.spawnX, 4);
    EXPECT_LT(level.spawnX, 12);
    EXPECT_GE(level.spawnZ, 4);
    EXPECT_LT(level.spawnZ, 12);
    EXPECT_EQ(level.spawnRot, 9);
}

TEST(LevelSpawnTest, InitTransientSearchesOnlyWhenTheSpawnIsZero) {
    Level level;
    std::vector<uint8_t> blocks(16 * 16 * 16, 0);
    for (size_t i = 0; i < 16 * 16 * 8; ++i) blocks[i] = Tile::dirt->id;  // ground up to y = 7
    level.setData(16, 16, 16, blocks);
    level.addToTickNextTick(1, 1, 1, 8);

    level.setSpawnPos(0, 0, 5, 0);
    level.initTransient();
    EXPECT_EQ(level.spawnX, 0);
    EXPECT_EQ(level.spawnY, 0);
    EXPECT_EQ(level.spawnZ, 5);
    EXPECT_TRUE(level.tickQueue.empty());

    level.setSpawnPos(0, 0, 0, 0);
    level.initTransient();
    EXPECT_EQ(level.spawnY, 9);
}

TEST(LevelSpawnTest, TheSearchSkipsLiquidsAndGivesUpAtMinusOneHundred) {
    // Ground at y = 4 under a lake up to y = 12 of a level 16 high: every
    // column's highest non-liquid cell is below height / 2 - 3 = 5.
    Level level;
    std::vector<uint8_t> blocks(16 * 16 * 16, 0);
    for (int y = 0; y <= 12; ++y)
        for (int i = 0; i < 256; ++i) blocks[y * 256 + i] = y <= 4 ? Tile::rock->id : Tile::calmWater->id;
    level.setData(16, 16, 16, blocks);
    EXPECT_EQ(level.spawnY, -100);
    EXPECT_GE(level.spawnX, 4);
    EXPECT_LT(level.spawnX, 12);
    EXPECT_GE(level.spawnZ, 4);
    EXPECT_LT(level.spawnZ, 12);

    // One cell higher is enough: highest cell y = 5 gives spawn y = 7 > 6.
    for (int i = 0; i < 256; ++i) blocks[5 * 256 + i] = Tile::rock->id;
    level.setData(16, 16, 16, blocks);
    EXPECT_EQ(level.spawnY, 7);
}

TEST(LevelSpawnTest, NarrowLevelsSearchInsideTheLevel) {
    const struct {
        int width, depth;
    } cases[] = {{1, 1}, {1, 9}, {9, 1}, {2, 3}};
    for (const auto& c : cases) {
        for (int round = 0; round < 20; ++round) {
            Level level;
            fill(level, c.width, 8, c.depth, Tile::rock->id);
            EXPECT_GE(level.spawnX, 0);
            EXPECT_LT(level.spawnX, c.width);
            EXPECT_GE(level.spawnZ, 0);
            EXPECT_LT(level.spawnZ, c.depth);
            EXPECT_EQ(level.spawnY, 9);
        }
    }
}

}  // namespace
