/*
 * Checks how tiles behave on a small level when they tick or are placed: plants live only on lit
 * grass or dirt, grass turns to dirt in the dark or spreads to lit dirt, sand and gravel fall, and
 * sponges clear water. Each test starts from the fixture's rock floor with air above it. It then
 * changes cells with setTileNoUpdate, which runs no hooks, or with setTile, whose effects are
 * recorded in the server's update list. Draw counts are checked by comparing a Random with a twin
 * that has the same seed.
 */
#include <gtest/gtest.h>

#include <set>

#include "WorldTestSupport.h"
#include "world/Level.h"
#include "world/Random.h"
#include "world/Tile.h"

namespace {

using worldtest::fill;
using worldtest::fillBox;
using worldtest::RecordingServer;
using Update = std::array<int, 4>;

// Each test gets its own Level, server and Random, and the fixed seed makes tick outcomes repeat
// from run to run.
class TileBehaviourTest : public ::testing::Test {
protected:
    // 16 x 16 x 16: rock below y = 4, air above; the border water band
    // (y = 6, 7 on the side faces) stays out of the way of the tests.
    void SetUp() override {
        fill(level, 16, 16, 16, 0);
        fillBox(level, 0, 0, 0, 15, 3, 15, Tile::rock->id);
        level.calcLightDepths(0, 0, 16, 16);
        // With the server attached, every setTile in a test adds {x, y, z, id} entries to
        // server.updates.
        level.server = &server;
    }

    Level level;
    RecordingServer server;
    Random random{12345u};
};

// Each of the five plants is placed at (5, 5, 5) on the case's ground at (5, 4, 5), with rock at
// (5, 9, 5) as a roof in the roofed cases. After one tick the plant must still be there only on
// grass or dirt with no roof, and in every other case the cell must be air.
TEST_F(TileBehaviourTest, PlantsNeedLightAndSoil) {
    const int plants[] = {Tile::bush->id, Tile::redFlower->id, Tile::yellowFlower->id, Tile::redMushroom->id,
                          Tile::brownMushroom->id};
    const struct {
        int below;
        bool roofed;
        bool survives;
    } cases[] = {
        {Tile::grass->id, false, true},  {Tile::dirt->id, false, true},  {Tile::grass->id, true, false},
        {Tile::dirt->id, true, false},   {Tile::sand->id, false, false}, {Tile::gravel->id, false, false},
        {Tile::rock->id, false, false},  {Tile::bush->id, false, false}, {0, false, false},
    };
    for (int plant : plants) {
        for (const auto& c : cases) {
            SCOPED_TRACE("plant " + std::to_string(plant) + " on " + std::to_string(c.below) +
                         (c.roofed ? " under a roof" : ""));
            level.setTileNoUpdate(5, 4, 5, c.below);
            level.setTileNoUpdate(5, 5, 5, plant);
            // Writing air in the open cases removes a roof left by an earlier case, because every
            // case reuses the same cells.
            level.setTileNoUpdate(5, 9, 5, c.roofed ? Tile::rock->id : 0);
            // The cells were changed without hooks, so the light depths are computed again before
            // the tick reads them.
            level.calcLightDepths(0, 0, 16, 16);
            Tile::tiles[plant]->tick(&level, 5, 5, 5, &random);
            EXPECT_EQ(level.getTile(5, 5, 5), c.survives ? plant : 0);
        }
    }
}

// Glass and leaves do not block light, so the first tick keeps the grass. Once water at y = 10
// blocks the light, the tick turns the grass to dirt. Because the next output matches the twin's
// first output, the decay drew nothing.
TEST_F(TileBehaviourTest, GrassInTheDarkTurnsToDirtWithoutDrawing) {
    level.setTileNoUpdate(5, 4, 5, Tile::grass->id);
    level.setTile(5, 5, 5, Tile::glass->id);  // glass lets light through: still lit
    level.setTile(5, 8, 5, Tile::leaves->id);
    Tile::grass->tick(&level, 5, 4, 5, &random);
    EXPECT_EQ(level.getTile(5, 4, 5), Tile::grass->id);

    Random fresh(7u), reference(7u);
    level.setTile(5, 10, 5, Tile::water->id);  // water blocks light
    Tile::grass->tick(&level, 5, 4, 5, &fresh);
    EXPECT_EQ(level.getTile(5, 4, 5), Tile::dirt->id);
    EXPECT_EQ(fresh.nextInt(0), reference.nextInt(0)) << "no draws when decaying";
}

// The cells the grass can reach are only rock or air, so all four attempts miss. Each attempt
// still draws x, y and z, which is 12 draws, and since no setTile runs, nothing is reported.
TEST_F(TileBehaviourTest, LitGrassWithoutDirtInReachDrawsTwelveTimesAndChangesNothing) {
    level.setTileNoUpdate(5, 4, 5, Tile::grass->id);
    server.updates.clear();
    Random fresh(99u), reference(99u);
    Tile::grass->tick(&level, 5, 4, 5, &fresh);
    for (int i = 0; i < 4; ++i) {
        // The twin repeats the draws in x, y, z order. nextInt(5) gives the y offset from -3 to
        // +1.
        reference.nextInt(3);
        reference.nextInt(5);
        reference.nextInt(3);
    }
    EXPECT_EQ(fresh.nextInt(0), reference.nextInt(0));
    EXPECT_TRUE(server.updates.empty());
}

// For each seed the twin replays the four target draws. Only targets on the lit top layer (y = 4)
// turn to grass. For example, draws of 0, 3 and 2 give (4, 4, 6), which must become grass, while a
// y draw of 4 aims at y = 5, which is outside the dirt and stays air.
TEST_F(TileBehaviourTest, GrassSpreadsToTheLitDirtItDraws) {
    // A layer of dirt at y = 4 around grass at (5, 4, 5); the dirt below it is
    // not lit and never turns.
    fillBox(level, 4, 1, 4, 6, 4, 6, Tile::dirt->id);
    level.setTileNoUpdate(5, 4, 5, Tile::grass->id);
    level.calcLightDepths(0, 0, 16, 16);
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        // Refilling undoes the grass spread by the previous seed. The light depths stay valid
        // because grass and dirt both block light.
        fillBox(level, 4, 1, 4, 6, 4, 6, Tile::dirt->id);
        level.setTileNoUpdate(5, 4, 5, Tile::grass->id);
        Random drawn(seed), reference(seed);
        Tile::grass->tick(&level, 5, 4, 5, &drawn);
        std::set<std::array<int, 3>> expected;
        for (int i = 0; i < 4; ++i) {
            int x = 5 + reference.nextInt(3) - 1;
            int y = 4 + reference.nextInt(5) - 3;
            int z = 5 + reference.nextInt(3) - 1;
            // The draws 1, 3, 1 land on the grass cell itself, so that target is left out of the
            // expected set.
            if (y == 4 && !(x == 5 && z == 5)) expected.insert({x, y, z});
        }
        for (int x = 4; x <= 6; ++x) {
            for (int y = 1; y <= 4; ++y) {
                for (int z = 4; z <= 6; ++z) {
                    if (x == 5 && y == 4 && z == 5) continue;
                    int want = expected.count({x, y, z}) ? Tile::grass->id : Tile::dirt->id;
                    EXPECT_EQ(level.getTile(x, y, z), want) << "seed " << seed << " at " << x << "," << y << "," << z;
                }
            }
        }
    }
}

TEST_F(TileBehaviourTest, SandFallsThroughAirInOneStep) {
    EXPECT_TRUE(level.setTile(5, 10, 5, Tile::sand->id));
    EXPECT_EQ(level.getTile(5, 4, 5), Tile::sand->id);
    EXPECT_EQ(level.getTile(5, 10, 5), 0);
    // 13 is sand's id. The sand reports its placement, then the cell it left, then the cell it
    // landed in.
    const std::vector<Update> expected = {{5, 10, 5, 13}, {5, 10, 5, 0}, {5, 4, 5, 13}};
    EXPECT_EQ(server.updates, expected);
    // The light depth is computed after the fall.
    EXPECT_FALSE(level.isLit(5, 4, 5));
    EXPECT_TRUE(level.isLit(5, 5, 5));
}

// In each case a tile is placed either on the bottom row of the level or on a support tile at (7,
// 7, 7). The tile must stay where it was placed and be reported there once, as the first update.
TEST_F(TileBehaviourTest, FallingTilesStayOnAnythingButAir) {
    const struct {
        int below;  // -1: the bottom of the level
        Tile* tile;
    } cases[] = {{-1, Tile::sand},           {-1, Tile::gravel},       {Tile::rock->id, Tile::sand},
                 {Tile::water->id, Tile::sand}, {Tile::calmLava->id, Tile::gravel}, {Tile::leaves->id, Tile::sand}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tile->id) + " on " + std::to_string(c.below));
        int y = c.below < 0 ? 0 : 8;
        if (c.below >= 0) level.setTileNoUpdate(7, 7, 7, c.below);
        // The target cell is cleared so that setTile places into air, because the cells are reused
        // from case to case.
        level.setTileNoUpdate(7, y, 7, 0);
        server.updates.clear();
        EXPECT_TRUE(level.setTile(7, y, 7, c.tile->id));
        EXPECT_EQ(level.getTile(7, y, 7), c.tile->id);
        // A liquid below may react to the placement, but the tile is reported once, where it was placed.
        int reports = 0;
        // Only updates that carry the placed tile's id are counted, since a liquid support may add
        // updates of its own.
        for (const Update& u : server.updates) reports += u[3] == c.tile->id;
        EXPECT_EQ(reports, 1);
        EXPECT_EQ(server.updates.front(), (Update{7, y, 7, c.tile->id}));
    }
}

// The sand at y = 7 falls first and lands on the rock top at y = 4. The sand from y = 8 then lands
// at y = 5, and the sand from y = 9 at y = 6. Each fall reports the cleared cell before the
// landing cell.
TEST_F(TileBehaviourTest, ColumnOfSandFallsBottomFirstWhenItsSupportGoes) {
    level.setTileNoUpdate(5, 6, 5, Tile::dirt->id);
    for (int y = 7; y <= 9; ++y) level.setTileNoUpdate(5, y, 5, Tile::sand->id);
    server.updates.clear();
    EXPECT_TRUE(level.setTile(5, 6, 5, 0));
    const std::vector<Update> expected = {
        {5, 6, 5, 0},
        {5, 7, 5, 0}, {5, 4, 5, 13},
        {5, 8, 5, 0}, {5, 5, 5, 13},
        {5, 9, 5, 0}, {5, 6, 5, 13},
    };
    EXPECT_EQ(server.updates, expected);
}

TEST_F(TileBehaviourTest, GravelFallsOntoTheBottomOfTheLevel) {
    // This clears the column x = 3, z = 3 down to y = 0, so nothing stops the gravel until the
    // bottom of the level.
    fillBox(level, 3, 0, 3, 3, 3, 3, 0);
    EXPECT_TRUE(level.setTile(3, 12, 3, Tile::gravel->id));
    EXPECT_EQ(level.getTile(3, 0, 3), Tile::gravel->id);
}

// The sponge goes in at (7, 7, 7). Every cell within 2 of it must become air, except the two lava
// cells. Cells one step past that cube, such as x = 10 or y = 4, must still hold liquid.
TEST_F(TileBehaviourTest, SpongeClearsWaterAroundItButNotLava) {
    // A lake of calm water from y = 4 to 9 with some lava and flowing water in it.
    fillBox(level, 1, 4, 1, 14, 9, 14, Tile::calmWater->id);
    level.setTileNoUpdate(8, 6, 8, Tile::lava->id);
    level.setTileNoUpdate(9, 8, 7, Tile::calmLava->id);
    level.setTileNoUpdate(6, 5, 6, Tile::water->id);
    level.calcLightDepths(0, 0, 16, 16);

    EXPECT_TRUE(level.setTile(7, 7, 7, Tile::sponge->id));
    for (int x = 5; x <= 9; ++x) {
        for (int y = 5; y <= 9; ++y) {
            for (int z = 5; z <= 9; ++z) {
                if (x == 7 && y == 7 && z == 7) continue;
                // The calm lava turns into its flowing form once water beside it
                // is cleared, but stays lava.
                bool lava = (x == 8 && y == 6 && z == 8) || (x == 9 && y == 8 && z == 7);
                int id = level.getTile(x, y, z);
                if (lava) {
                    EXPECT_TRUE(id == Tile::lava->id || id == Tile::calmLava->id) << x << "," << y << "," << z;
                } else {
                    EXPECT_EQ(id, 0) << x << "," << y << "," << z;
                }
            }
        }
    }
    EXPECT_EQ(level.getTile(7, 7, 7), Tile::sponge->id);
    // Just outside the cube the lake is still water (calm, or flowing where a hole opened beside it).
    EXPECT_TRUE(Level::isLiquidTile(level.getTile(10, 7, 7)));
    EXPECT_TRUE(Level::isLiquidTile(level.getTile(7, 4, 7)));
}

// The water at (7, 7, 7) lies within 2 of the stored sponge. Placing dirt beside the sponge with
// setTile must make the sponge clear that water.
TEST_F(TileBehaviourTest, SpongeReactsToANeighbourChange) {
    level.setTileNoUpdate(5, 5, 5, Tile::sponge->id);
    level.setTileNoUpdate(7, 7, 7, Tile::calmWater->id);  // in the cube, stored without a hook
    level.setTile(4, 5, 5, Tile::dirt->id);
    EXPECT_EQ(level.getTile(7, 7, 7), 0);
}

}  // namespace
