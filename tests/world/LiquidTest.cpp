/*
 * Tests how water, lava and their calm forms move, harden and wake, on a 20-cube of rock with
 * random ticks off. Each test either drives the level's own tick, whose queue passes run only on
 * the fifth tick, or calls a tile's tick directly through tickTile with the fixture's seeded
 * Random. The RecordingServer keeps each reported change as {x, y, z, id}, so tests compare exact
 * update sequences. The queued helper checks what a change scheduled for later passes.
 */
#include <gtest/gtest.h>

#include "WorldTestSupport.h"
#include "world/Level.h"
#include "world/Random.h"
#include "world/Tile.h"

namespace {

using worldtest::fill;
using worldtest::fillBox;
using worldtest::RecordingServer;
using Update = std::array<int, 4>;

// A 20 x 20 x 20 block of rock (border water band y = 8, 9 on the side faces,
// far from every test) with scheduled ticks only.
class LiquidTest : public ::testing::Test {
protected:
    // fill rebuilds the whole level, so no state carries between tests. With random ticks off,
    // only queued entries and direct tickTile calls can move anything.
    void SetUp() override {
        fill(level, 20, 20, 20, Tile::rock->id);
        level.randomTicks = false;
        level.server = &server;
    }

    // Bypasses the tick queue and its five-tick cadence, so one call is exactly one tile tick. It
    // draws from the fixture's Random, not from level.random.
    void tickTile(Tile* tile, int x, int y, int z) { tile->tick(&level, x, y, z, &random); }

    // Linear scan that matches position and id together; an entry for the same cell under another
    // id does not count.
    bool queued(int x, int y, int z, int id) const {
        for (const TickEntry& e : level.tickQueue)
            if (e.x == x && e.y == y && e.z == z && e.tileId == id) return true;
        return false;
    }

    Level level;
    RecordingServer server;
    // A fixed seed gives any draws a tile tick makes the same values on every run.
    Random random{3u};
};

TEST_F(LiquidTest, WaterFillsAShaftInOneTickAndSpreadsBesideItself) {
    fillBox(level, 10, 1, 10, 10, 10, 10, 0);  // the shaft, y = 1 to 10
    level.setTileNoUpdate(10, 11, 10, Tile::water->id);
    const int sides[4][2] = {{9, 10}, {11, 10}, {10, 9}, {10, 11}};
    for (const auto& s : sides) level.setTileNoUpdate(s[0], 11, s[1], 0);
    level.addToTickNextTick(10, 11, 10, Tile::water->id);
    // Drops whatever the setup reported, so front() and [9] below index only the changes the tick
    // pass makes.
    server.updates.clear();

    for (int i = 0; i < 4; ++i) level.tick();
    EXPECT_EQ(level.getTile(10, 10, 10), 0) << "nothing moves before the fifth tick";
    level.tick();
    // One pass fills all ten cells of the shaft, y = 1 to 10, not just the cell below.
    for (int y = 1; y <= 10; ++y) EXPECT_EQ(level.getTile(10, y, 10), Tile::water->id) << "y " << y;
    EXPECT_EQ(level.getTile(10, 0, 10), Tile::rock->id);
    for (const auto& s : sides) {
        EXPECT_EQ(level.getTile(s[0], 11, s[1]), Tile::water->id);
        EXPECT_TRUE(queued(s[0], 11, s[1], Tile::water->id)) << "the new cells move on at a later pass";
    }
    // Filled from the top down.
    EXPECT_EQ(server.updates.front(), (Update{10, 10, 10, 8}));
    // The tenth report is the bottom cell, so the shaft is reported one cell at a time from y = 10
    // downwards.
    EXPECT_EQ(server.updates[9], (Update{10, 1, 10, 8}));
}

TEST_F(LiquidTest, LavaFallsOneCellPerTickAndThenDoesNothingElse) {
    fillBox(level, 10, 1, 10, 10, 10, 10, 0);
    level.setTileNoUpdate(10, 11, 10, Tile::lava->id);
    level.setTileNoUpdate(9, 11, 10, 0);  // room to spread, unused while it falls
    // While the cell below is open, lava falls one cell per tick and leaves the open side at (9,
    // 11, 10) untouched.
    tickTile(Tile::lava, 10, 11, 10);
    EXPECT_EQ(level.getTile(10, 10, 10), Tile::lava->id);
    EXPECT_EQ(level.getTile(10, 9, 10), 0);
    EXPECT_EQ(level.getTile(9, 11, 10), 0);
    tickTile(Tile::lava, 10, 10, 10);
    EXPECT_EQ(level.getTile(10, 9, 10), Tile::lava->id);
    EXPECT_EQ(level.getTile(10, 8, 10), 0);
    // Once it cannot fall, it spreads.
    tickTile(Tile::lava, 10, 11, 10);
    EXPECT_EQ(level.getTile(9, 11, 10), Tile::lava->id);
}

TEST_F(LiquidTest, TheTouchedLiquidHardensWithoutNotifyingItsNeighbours) {
    const struct {
        Tile* resting;
        Tile* placed;
        bool schedulesRock;  // a flowing liquid schedules itself even after hardening
    } cases[] = {
        {Tile::calmWater, Tile::lava, false},
        {Tile::calmWater, Tile::calmLava, false},
        {Tile::calmLava, Tile::water, false},
        {Tile::calmLava, Tile::calmWater, false},
        {Tile::lava, Tile::water, true},
        {Tile::water, Tile::lava, true},
    };
    // Each case refills the level, so a cell hardened in an earlier case cannot affect the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.placed->id) + " beside " + std::to_string(c.resting->id));
        fill(level, 20, 20, 20, Tile::rock->id);
        level.setTileNoUpdate(5, 5, 5, c.resting->id);
        // A flowing cell that touches the resting liquid but not the placed one:
        // it would schedule itself if the hardening notified it.
        level.setTileNoUpdate(5, 6, 5, Tile::water->id == c.resting->id ? Tile::water->id : Tile::lava->id);
        server.updates.clear();

        // Exactly two reports: the placed cell first, then the resting cell turned to rock.
        EXPECT_TRUE(level.setTile(4, 5, 5, c.placed->id));
        EXPECT_EQ(level.getTile(5, 5, 5), Tile::rock->id);
        const std::vector<Update> expected = {{4, 5, 5, c.placed->id}, {5, 5, 5, Tile::rock->id}};
        EXPECT_EQ(server.updates, expected);
        EXPECT_FALSE(queued(5, 6, 5, Tile::water->id) || queued(5, 6, 5, Tile::lava->id));
        // Only the flowing resting liquids leave an entry, for the hardened cell under its old id.
        EXPECT_EQ(level.tickQueue.size(), c.schedulesRock ? 1u : 0u);
        if (c.schedulesRock) {
            EXPECT_TRUE(queued(5, 5, 5, c.resting->id));
            // The entry no longer matches the cell and is dropped.
            for (int i = 0; i < 5; ++i) level.tick();
            EXPECT_TRUE(level.tickQueue.empty());
            EXPECT_EQ(level.getTile(5, 5, 5), Tile::rock->id);
            // The dropped entry adds no report to the two from setTile.
            EXPECT_EQ(server.updates.size(), 2u);
        }
    }
}

TEST_F(LiquidTest, ACalmLakeStartsFlowingOnlyWhereASideOrTheFloorOpens) {
    // The lake spans x and z 4 to 8 and y 5 to 7.
    fillBox(level, 4, 5, 4, 8, 7, 8, Tile::calmWater->id);
    // Air above the lake: nothing happens.
    EXPECT_TRUE(level.setTile(6, 8, 6, 0));
    EXPECT_EQ(level.getTile(6, 7, 6), Tile::calmWater->id);
    EXPECT_TRUE(level.tickQueue.empty());
    // A hole beside it: the calm water next to the hole flows.
    EXPECT_TRUE(level.setTile(9, 6, 6, 0));
    EXPECT_EQ(level.getTile(8, 6, 6), Tile::water->id);
    EXPECT_TRUE(queued(8, 6, 6, Tile::water->id));
    EXPECT_EQ(level.getTile(8, 6, 5), Tile::calmWater->id);
    // A hole in the floor does the same.
    EXPECT_TRUE(level.setTile(5, 4, 5, 0));
    EXPECT_EQ(level.getTile(5, 5, 5), Tile::water->id);
    // Calm lava becomes flowing lava.
    level.setTileNoUpdate(12, 5, 12, Tile::calmLava->id);
    EXPECT_TRUE(level.setTile(12, 5, 13, 0));
    EXPECT_EQ(level.getTile(12, 5, 12), Tile::lava->id);
    EXPECT_TRUE(queued(12, 5, 12, Tile::lava->id));
}

TEST_F(LiquidTest, CalmLiquidsNeverMoveOnATick) {
    fillBox(level, 5, 1, 5, 5, 9, 5, 0);
    level.setTileNoUpdate(5, 10, 5, Tile::calmWater->id);
    server.updates.clear();
    // Air lies below, yet a calm cell neither falls nor reports anything.
    tickTile(Tile::calmWater, 5, 10, 5);
    EXPECT_EQ(level.getTile(5, 9, 5), 0);
    EXPECT_TRUE(server.updates.empty());
}

TEST_F(LiquidTest, WaterDoesNotFlowNearASpongeButLavaDoes) {
    // The tunnel runs x = 6 to 10; the sponge at x = 5 closes its end.
    fillBox(level, 6, 5, 5, 10, 5, 5, 0);  // a tunnel along x
    level.setTileNoUpdate(5, 5, 5, Tile::sponge->id);
    level.setTileNoUpdate(8, 5, 5, Tile::water->id);
    tickTile(Tile::water, 8, 5, 5);
    // Water spreads away from the sponge to x = 9 but not towards it.
    EXPECT_EQ(level.getTile(7, 5, 5), 0) << "two cells from the sponge";
    EXPECT_EQ(level.getTile(9, 5, 5), Tile::water->id);

    // Refilling the tunnel with air leaves the sponge at x = 5 in place.
    fillBox(level, 6, 5, 5, 10, 5, 5, 0);
    level.setTileNoUpdate(8, 5, 5, Tile::lava->id);
    tickTile(Tile::lava, 8, 5, 5);
    EXPECT_EQ(level.getTile(7, 5, 5), Tile::lava->id);
    EXPECT_EQ(level.getTile(9, 5, 5), Tile::lava->id);
}

TEST_F(LiquidTest, WaterAtTheBottomOnlySpreads) {
    // At y = 0 there is no cell below, so water only spreads along the air strip; the rock at z =
    // 4 and z = 6 keeps it to two reports.
    fillBox(level, 4, 0, 5, 6, 0, 5, 0);
    level.setTileNoUpdate(5, 0, 5, Tile::water->id);
    server.updates.clear();
    tickTile(Tile::water, 5, 0, 5);
    EXPECT_EQ(level.getTile(4, 0, 5), Tile::water->id);
    EXPECT_EQ(level.getTile(6, 0, 5), Tile::water->id);
    EXPECT_EQ(level.getTile(5, 0, 4), Tile::rock->id);
    EXPECT_EQ(server.updates.size(), 2u);
}

TEST_F(LiquidTest, FallingWaterStopsWhereTheSpongeRuleStoresAir) {
    fillBox(level, 10, 1, 10, 10, 10, 10, 0);
    // Water falls through the shaft only down to y = 6; cells y = 1 to 5 near the sponge at y = 3
    // stay air.
    level.setTileNoUpdate(11, 3, 10, Tile::sponge->id);  // within reach of y = 1 to 5
    level.setTileNoUpdate(10, 11, 10, Tile::water->id);
    tickTile(Tile::water, 10, 11, 10);
    for (int y = 6; y <= 10; ++y) EXPECT_EQ(level.getTile(10, y, 10), Tile::water->id) << "y " << y;
    for (int y = 1; y <= 5; ++y) EXPECT_EQ(level.getTile(10, y, 10), 0) << "y " << y;
}

}  // namespace
