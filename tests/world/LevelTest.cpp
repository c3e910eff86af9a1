/*
 * Exercises Level with gtest: bounds handling, id checks, the order in which setTile and swap
 * report to the server, call the block-changed listener and run tile hooks, the border-water and
 * sponge rules, light depths, spawn heights and the change version. Most tests use the LevelTest
 * fixture, which fills a 16 cube with air, attaches a RecordingServer and logs every listener call
 * into a shared string vector. ProbeTile, built over the same vector, appends its hook calls
 * there, and logReports sends server reports there too, so one vector shows the exact
 * interleaving. Set-up usually uses setTileNoUpdate, which runs no tile hooks but is still heard
 * by the listener, so tests clear the log before the step they measure.
 */
#include "world/Level.h"

#include <gtest/gtest.h>

#include "WorldTestSupport.h"
#include "world/Tile.h"

namespace {

using worldtest::fill;
using worldtest::fillBox;
using worldtest::ProbeTile;
using worldtest::RecordingServer;
using Update = std::array<int, 4>;

// Fixture whose log holds strings such as "neighbor 4,5,5 250", so a whole sequence of reports,
// listener calls and hook calls can be compared in one EXPECT_EQ.
class LevelTest : public ::testing::Test {
protected:
    // 16 x 16 x 16 of air unless a test makes its own; the border water band
    // of this height is y = 6 and 7.
    void SetUp() override {
        // fill replaces both size and contents, so tests that call it again work on a fresh level
        // of the new size.
        fill(level, 16, 16, 16, 0);
        level.server = &server;
        // Hears every stored change with its new id, including those from setTileNoUpdate and
        // swap.
        level.setBlockChangedListener([this](int x, int y, int z, int id) {
            log.push_back(ProbeTile::call("listener", x, y, z) + " " + std::to_string(id));
        });
    }

    // Routes the server's reports into the same log as the hooks.
    struct LoggingServer : LevelServer {
        // Set by logReports before this server is installed; each report writes through it.
        std::vector<std::string>* log;
        void sendBlockUpdate(int x, int y, int z, int id) override {
            log->push_back(ProbeTile::call("report", x, y, z) + " " + std::to_string(id));
        }
    };

    // Call after set-up and log.clear(): from here server.updates no longer grows, so tests using
    // this compare the log instead.
    void logReports() {
        loggingServer.log = &log;
        level.server = &loggingServer;
    }

    Level level;
    // Records each report as x, y, z and id, compared below as Update arrays.
    RecordingServer server;
    LoggingServer loggingServer;
    std::vector<std::string> log;
};

// A default-constructed Level has width 0, so every cell is outside: reads give air and full
// light, writes are refused, and swap and tick report nothing.
TEST(LevelEmptyTest, NewLevelAnswersEveryQueryAsOutside) {
    Level level;
    RecordingServer server;
    level.server = &server;
    EXPECT_EQ(level.width, 0);
    EXPECT_EQ(level.getTile(0, 0, 0), 0);
    EXPECT_FALSE(level.isTile(0, 0, 0));
    EXPECT_FALSE(level.isSolidTile(0, 0, 0));
    EXPECT_TRUE(level.isLit(0, 0, 0));
    EXPECT_FLOAT_EQ(level.getBrightness(0, 0, 0), 1.0f);
    EXPECT_EQ(level.getHighestTile(0, 0), 0);
    EXPECT_FALSE(level.setTile(0, 0, 0, 1));
    EXPECT_FALSE(level.setTileNoUpdate(0, 0, 0, 1));
    level.swap(0, 0, 0, 1, 1, 1);
    level.tick();
    EXPECT_TRUE(server.updates.empty());
    EXPECT_TRUE(level.getBlocks().empty());
    EXPECT_TRUE(level.randomTicks);
    EXPECT_EQ(level.server, &server);
}

TEST_F(LevelTest, CellsOutsideReadAsAirAndAreNeverWritten) {
    // Shrinks the level to a 4 x 5 x 6 block of rock, so each entry below is one past an edge or
    // an extreme int on one axis.
    fill(level, 4, 5, 6, Tile::rock->id);
    const struct {
        int x, y, z;
    } outside[] = {{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}, {4, 0, 0}, {0, 5, 0}, {0, 0, 6}, {INT32_MIN, 0, 0}, {0, INT32_MAX, 0}};
    for (const auto& c : outside) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + "," + std::to_string(c.z));
        EXPECT_EQ(level.getTile(c.x, c.y, c.z), 0);
        EXPECT_FALSE(level.isTile(c.x, c.y, c.z));
        EXPECT_FALSE(level.isSolidTile(c.x, c.y, c.z));
        EXPECT_TRUE(level.isLit(c.x, c.y, c.z));
        // Refused writes reach neither the server nor the listener, which the checks after the
        // loop confirm.
        EXPECT_FALSE(level.setTile(c.x, c.y, c.z, Tile::dirt->id));
        EXPECT_FALSE(level.setTileNoUpdate(c.x, c.y, c.z, Tile::dirt->id));
    }
    EXPECT_TRUE(server.updates.empty());
    EXPECT_TRUE(log.empty());
    // The inside corners are there.
    EXPECT_EQ(level.getTile(3, 4, 5), Tile::rock->id);
    EXPECT_EQ(level.getTile(0, 0, 0), Tile::rock->id);
}

TEST_F(LevelTest, BlockOrderIsLayersOfRowsOfX) {
    fill(level, 3, 4, 5, 0);
    level.setTileNoUpdate(2, 3, 1, 77);
    // The index is (y * depth + z) * width + x: width 3, depth 5 and cell (2,3,1) give (3 * 5 + 1)
    // * 3 + 2 = 50.
    EXPECT_EQ(level.getBlocks()[(3 * 5 + 1) * 3 + 2], 77);
}

TEST_F(LevelTest, SetTileReportsThenRunsHooksInOrder) {
    ProbeTile probe(log);
    const int p = probe.id;
    // Probes in all six neighbours, placed without hooks.
    const int n[6][3] = {{4, 5, 5}, {6, 5, 5}, {5, 4, 5}, {5, 6, 5}, {5, 5, 4}, {5, 5, 6}};
    // Each neighbour holds a probe so its neighbour hook logs; the listener still logs these
    // stores, hence the clear below.
    for (const auto& c : n) level.setTileNoUpdate(c[0], c[1], c[2], p);
    log.clear();
    logReports();

    EXPECT_TRUE(level.setTile(5, 5, 5, p));
    // Server report first, then listener, then the new tile's placement hook, then neighbours
    // along -x, +x, -y, +y, -z, +z, each passed the new id 250.
    const std::vector<std::string> expected = {
        "report 5,5,5 250",      "listener 5,5,5 250",    "added 5,5,5",           "neighbor 4,5,5 250",
        "neighbor 6,5,5 250",    "neighbor 5,4,5 250",    "neighbor 5,6,5 250",    "neighbor 5,5,4 250",
        "neighbor 5,5,6 250",
    };
    EXPECT_EQ(log, expected);

    // Air calls no placement hook and passes 0 to the neighbours.
    log.clear();
    EXPECT_TRUE(level.setTile(5, 5, 5, 0));
    const std::vector<std::string> expectedAir = {
        "report 5,5,5 0",     "listener 5,5,5 0",   "neighbor 4,5,5 0",   "neighbor 6,5,5 0",
        "neighbor 5,4,5 0",   "neighbor 5,6,5 0",   "neighbor 5,5,4 0",   "neighbor 5,5,6 0",
    };
    EXPECT_EQ(log, expectedAir);
}

TEST_F(LevelTest, PlacingTheHeldIdDoesNothing) {
    ProbeTile probe(log);
    // Two probes side by side: if an unchanged id ran hooks, the probe at (5,6,5) would log a
    // neighbour call.
    level.setTileNoUpdate(5, 5, 5, probe.id);
    level.setTileNoUpdate(5, 6, 5, probe.id);
    // Stored without a light update, so a light update would show.
    level.setTileNoUpdate(5, 8, 5, Tile::rock->id);
    log.clear();
    server.updates.clear();

    EXPECT_FALSE(level.setTile(5, 5, 5, probe.id));
    EXPECT_FALSE(level.setTile(5, 8, 5, Tile::rock->id));
    EXPECT_FALSE(level.setTileNoUpdate(5, 5, 5, probe.id));
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(server.updates.empty());
    // The rock at y = 8 was never lit-updated, so (5,7,5) still reads lit; a light update run for
    // the held id would have darkened it.
    EXPECT_TRUE(level.isLit(5, 7, 5));
}

TEST_F(LevelTest, IdsOutsideAByteAreRefused) {
    // -1 and 256 lie just past the byte range; the cell keeps air after each refusal.
    for (int id : {-1, 256, 1000, INT32_MIN}) {
        EXPECT_FALSE(level.setTile(3, 3, 3, id)) << id;
        EXPECT_FALSE(level.setTileNoUpdate(3, 3, 3, id)) << id;
        EXPECT_EQ(level.getTile(3, 3, 3), 0) << id;
    }
    EXPECT_TRUE(server.updates.empty());
    EXPECT_TRUE(log.empty());
}

TEST_F(LevelTest, IdsWithoutTileObjectAreStoredButInert) {
    // 42 to 255 is 214 ids, matching the report count below; each id differs from the one before,
    // so every call stores.
    for (int id = 42; id <= 255; ++id) {
        EXPECT_TRUE(level.setTile(3, 3, 3, id)) << id;
        EXPECT_EQ(level.getTile(3, 3, 3), id);
        EXPECT_TRUE(level.isTile(3, 3, 3));
        EXPECT_FALSE(level.isSolidTile(3, 3, 3)) << id;
        EXPECT_FALSE(level.isLightBlocker(3, 3, 3)) << id;
        EXPECT_TRUE(level.isLit(3, 2, 3)) << id;
    }
    ASSERT_EQ(server.updates.size(), 214u);
    EXPECT_EQ(server.updates.back(), (Update{3, 3, 3, 255}));
    // A neighbour's change reaches no tile object for the cell.
    EXPECT_TRUE(level.setTile(4, 3, 3, Tile::water->id));
    EXPECT_TRUE(level.tickQueue.empty());
    // It counts as ground for the spawn height.
    EXPECT_EQ(level.getHighestTile(3, 3), 4);
}

TEST_F(LevelTest, AirOnTheSideFacesAtSeaHeightBecomesWater) {
    // Height 64 gives ground 30 and water 32, so on the side faces only y = 30 and 31 turn air
    // into water (id 8); y = 29 and 32, the bottom and top rows and the inner cell (5,31,5) stay
    // air.
    fill(level, 16, 64, 16, Tile::rock->id);
    const struct {
        int x, y, z, stored;
    } cases[] = {
        {0, 31, 10, 8},  {0, 30, 10, 8}, {0, 32, 10, 0}, {0, 29, 10, 0}, {15, 31, 4, 8}, {4, 30, 0, 8},
        {4, 31, 15, 8},  {5, 31, 5, 0},  {0, 0, 3, 0},   {0, 63, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + "," + std::to_string(c.z));
        // Every cell held rock, so setting air changes it and returns true whatever is stored; the
        // report carries the stored id, not the requested one.
        EXPECT_TRUE(level.setTile(c.x, c.y, c.z, 0));
        EXPECT_EQ(level.getTile(c.x, c.y, c.z), c.stored);
        EXPECT_EQ(server.updates.back(), (Update{c.x, c.y, c.z, c.stored}));
    }
    EXPECT_FLOAT_EQ(level.getGroundLevel(), 30.0f);
    EXPECT_FLOAT_EQ(level.getWaterLevel(), 32.0f);
    // Only air is turned into water.
    EXPECT_TRUE(level.setTile(0, 31, 12, Tile::dirt->id));
    EXPECT_EQ(level.getTile(0, 31, 12), Tile::dirt->id);
    // The sponge rule comes after the border rule: beside a sponge the
    // water that air became is stored as air.
    level.setTileNoUpdate(2, 29, 12, Tile::sponge->id);
    // Returns true because the cell held dirt, though the requested air is what ends up stored.
    EXPECT_TRUE(level.setTile(0, 31, 12, 0));
    EXPECT_EQ(level.getTile(0, 31, 12), 0);
    EXPECT_EQ(server.updates.back(), (Update{0, 31, 12, 0}));
}

TEST_F(LevelTest, WaterNearASpongeIsStoredAsAir) {
    fill(level, 20, 20, 20, Tile::rock->id);
    // Stored without hooks, so only setTile's own sponge rule acts on the cases below.
    ASSERT_TRUE(level.setTileNoUpdate(10, 10, 10, Tile::sponge->id));
    const struct {
        int x, y, z, id, stored;
        bool changed;
    } cases[] = {
        {12, 12, 12, 8, 0, true},   // 2 along all three axes: rock replaced by air
        {8, 8, 8, 9, 0, true},      // calm water too
        {13, 10, 10, 8, 8, true},   // 3 along one axis
        {10, 7, 10, 9, 9, true},
        {10, 10, 13, 8, 8, true},
        {12, 12, 11, 10, 10, true},  // lava is not affected
        {11, 11, 11, 11, 11, true},
    };
    // Cases run in order on one level, so (12,12,12) is already air when water is placed there
    // again below.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + "," + std::to_string(c.z));
        EXPECT_EQ(level.setTile(c.x, c.y, c.z, c.id), c.changed);
        EXPECT_EQ(level.getTile(c.x, c.y, c.z), c.stored);
    }
    // Water placed where the cell is already air nearby stores nothing.
    EXPECT_FALSE(level.setTile(12, 12, 12, Tile::water->id));
    // Water placed on the sponge itself removes it.
    EXPECT_TRUE(level.setTile(10, 10, 10, Tile::water->id));
    EXPECT_EQ(level.getTile(10, 10, 10), 0);
}

TEST_F(LevelTest, SwapReportsBothCellsThenNotifiesBothNeighbourhoods) {
    ProbeTile probe(log);
    const int p = probe.id;
    // Neighbours of (4,4,4) and of (4,1,4); the two sets share no cell, so each probe logs once.
    const int first[6][3] = {{3, 4, 4}, {5, 4, 4}, {4, 3, 4}, {4, 5, 4}, {4, 4, 3}, {4, 4, 5}};
    const int second[6][3] = {{3, 1, 4}, {5, 1, 4}, {4, 0, 4}, {4, 2, 4}, {4, 1, 3}, {4, 1, 5}};
    for (const auto& c : first) level.setTileNoUpdate(c[0], c[1], c[2], p);
    for (const auto& c : second) level.setTileNoUpdate(c[0], c[1], c[2], p);
    level.setTileNoUpdate(4, 4, 4, Tile::rock->id);
    log.clear();
    logReports();

    level.swap(4, 4, 4, 4, 1, 4);
    // Both cells are reported and heard before any neighbour hook runs; rock (id 1) ends at
    // (4,1,4) and air at (4,4,4).
    std::vector<std::string> expected = {"report 4,4,4 0", "listener 4,4,4 0", "report 4,1,4 1", "listener 4,1,4 1"};
    for (const auto& c : first) expected.push_back(ProbeTile::call("neighbor", c[0], c[1], c[2]) + " 0");
    for (const auto& c : second) expected.push_back(ProbeTile::call("neighbor", c[0], c[1], c[2]) + " 1");
    EXPECT_EQ(log, expected);
    EXPECT_EQ(level.getTile(4, 4, 4), 0);
    EXPECT_EQ(level.getTile(4, 1, 4), Tile::rock->id);
}

TEST_F(LevelTest, SwapOfEqualAdjacentCellsStillNotifies) {
    ProbeTile probe(log);
    level.setTileNoUpdate(4, 4, 4, probe.id);
    level.setTileNoUpdate(4, 5, 4, probe.id);
    log.clear();
    logReports();
    // Equal ids store nothing, so no report or listener entry appears, yet the neighbour hooks
    // still run; the other neighbours are air and log nothing.
    level.swap(4, 4, 4, 4, 5, 4);
    // Each cell is among the other's neighbours and is told the id the other now holds.
    const std::vector<std::string> expected = {"neighbor 4,5,4 250", "neighbor 4,4,4 250"};
    EXPECT_EQ(log, expected);
}

TEST_F(LevelTest, LightDepthIsOneAboveTheHighestBlockerAboveTheBottom) {
    fill(level, 8, 16, 8, 0);
    // Unlike setTileNoUpdate, setTile updates the column's light depth.
    level.setTile(1, 5, 1, Tile::rock->id);
    level.setTile(2, 0, 2, Tile::rock->id);
    const struct {
        int x, y, z;
        bool lit;
        float brightness;
    } cases[] = {
        {0, 0, 0, false, 0.5f}, {0, 1, 0, true, 1.0f},  // empty column: depth 1
        {2, 0, 2, false, 0.5f}, {2, 1, 2, true, 1.0f},  // a blocker at y = 0 does not count
        {1, 5, 1, false, 0.5f}, {1, 6, 1, true, 1.0f}, {1, 2, 1, false, 0.5f},
        {1, 16, 1, true, 1.0f},  // above the level
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + "," + std::to_string(c.z));
        EXPECT_EQ(level.isLit(c.x, c.y, c.z), c.lit);
        EXPECT_FLOAT_EQ(level.getBrightness(c.x, c.y, c.z), c.brightness);
    }
    // Removing the blocker lights the column again.
    level.setTile(1, 5, 1, 0);
    EXPECT_TRUE(level.isLit(1, 1, 1));
}

TEST_F(LevelTest, WhichTilesBlockLight) {
    const struct {
        Tile* tile;
        bool blocks;
    } cases[] = {{Tile::leaves, false}, {Tile::glass, false},     {Tile::bush, false},      {Tile::redFlower, false},
                 {Tile::yellowFlower, false}, {Tile::redMushroom, false}, {Tile::brownMushroom, false},
                 {Tile::water, true},   {Tile::calmWater, true},  {Tile::lava, true},     {Tile::calmLava, true},
                 {Tile::dirt, true},    {Tile::log, true}};
    for (const auto& c : cases) {
        // setTileNoUpdate leaves light stale, so depths are recomputed over the whole level before
        // each check; every case overwrites the same cell.
        level.setTileNoUpdate(3, 9, 3, c.tile->id);
        level.calcLightDepths(0, 0, level.width, level.depth);
        EXPECT_EQ(level.isLightBlocker(3, 9, 3), c.blocks) << c.tile->id;
        EXPECT_EQ(level.isLit(3, 8, 3), !c.blocks) << c.tile->id;
    }
}

TEST_F(LevelTest, LightDepthOfAFlatLevelIsItsHeight) {
    fill(level, 4, 1, 4, Tile::rock->id);
    EXPECT_FALSE(level.isLit(1, 0, 1));  // depth 1 = height
    // The emptied column still has depth 1, equal to the height, so y = 0 stays dark.
    EXPECT_TRUE(level.setTile(1, 0, 1, 0));
    EXPECT_FALSE(level.isLit(1, 0, 1));
}

TEST_F(LevelTest, CalcLightDepthsCoversOnlyItsRectangle) {
    // Rock over the whole y = 9 layer, stored without light updates, so only recomputed columns
    // turn dark.
    fillBox(level, 0, 9, 0, 15, 9, 15, Tile::rock->id);  // stored without light updates
    // Arguments are x0, z0, width and depth: x 2 to 5 and z 3 to 7.
    level.calcLightDepths(2, 3, 4, 5);
    for (int x = 0; x < 16; ++x) {
        for (int z = 0; z < 16; ++z) {
            bool inRect = x >= 2 && x < 6 && z >= 3 && z < 8;
            EXPECT_EQ(level.isLit(x, 9, z), !inRect) << x << "," << z;
        }
    }
    level.calcLightDepths(0, 0, 0, 16);  // empty rectangle: nothing
    EXPECT_TRUE(level.isLit(0, 9, 0));
    // A rectangle reaching past the edges is cut to the level.
    level.calcLightDepths(-4, 12, 8, INT32_MAX);
    EXPECT_FALSE(level.isLit(0, 9, 15));
    EXPECT_FALSE(level.isLit(3, 9, 12));
    EXPECT_TRUE(level.isLit(4, 9, 12));
    EXPECT_TRUE(level.isLit(0, 9, 11));
}

TEST_F(LevelTest, HighestTileSkipsLiquidsAndAir) {
    // Column (2,2) has rock at 0 to 3, calm water at 4 to 9 and lava at 12, so the answer is 4:
    // liquids above the rock do not count.
    fillBox(level, 2, 0, 2, 2, 3, 2, Tile::rock->id);
    fillBox(level, 2, 4, 2, 2, 9, 2, Tile::calmWater->id);
    level.setTileNoUpdate(2, 12, 2, Tile::lava->id);
    level.setTileNoUpdate(3, 7, 3, Tile::leaves->id);
    level.setTileNoUpdate(4, 0, 4, Tile::water->id);
    EXPECT_EQ(level.getHighestTile(2, 2), 4);
    EXPECT_EQ(level.getHighestTile(3, 3), 8);
    // A column holding only water, an empty column and columns outside the level all give 0.
    EXPECT_EQ(level.getHighestTile(4, 4), 0);
    EXPECT_EQ(level.getHighestTile(5, 5), 0);
    EXPECT_EQ(level.getHighestTile(-1, 5), 0);
    EXPECT_EQ(level.getHighestTile(5, 16), 0);
}

TEST_F(LevelTest, LiquidIds) {
    // Ids 8 to 11 are the four liquid tiles used in these tests: water, calm water, lava and calm
    // lava.
    for (int id = 0; id < 256; ++id) EXPECT_EQ(Level::isLiquidTile(id), id >= 8 && id <= 11) << id;
}

TEST_F(LevelTest, DerivedHeightsTruncate) {
    const struct {
        int height;
        float ground, water;
    } cases[] = {{64, 30, 32}, {7, 1, 3}, {1, -2, 0}, {2, -1, 1}};
    for (const auto& c : cases) {
        fill(level, 1, c.height, 1, 0);
        EXPECT_FLOAT_EQ(level.getGroundLevel(), c.ground) << c.height;
        EXPECT_FLOAT_EQ(level.getWaterLevel(), c.water) << c.height;
    }
}

TEST_F(LevelTest, ListenerHearsEveryStoredChangeWithoutAServer) {
    level.server = nullptr;
    level.setTile(1, 1, 1, Tile::dirt->id);
    level.setTileNoUpdate(2, 2, 2, Tile::dirt->id);
    level.setTileNoUpdate(2, 2, 2, Tile::dirt->id);  // not stored: not heard
    // (1,1,1) holds dirt (id 3) and (2,1,1) air, so the swap is heard as 0 then 3.
    level.swap(1, 1, 1, 2, 1, 1);
    const std::vector<std::string> expected = {"listener 1,1,1 3", "listener 2,2,2 3", "listener 1,1,1 0",
                                               "listener 2,1,1 3"};
    EXPECT_EQ(log, expected);
}

TEST_F(LevelTest, VersionGrowsByOneWithEveryStoredChangeOfACell) {
    level.setTileNoUpdate(1, 1, 1, Tile::rock->id);
    level.setTileNoUpdate(2, 1, 1, Tile::dirt->id);
    static const struct {
        const char* name;
        void (*change)(Level&);
        uint64_t stores;
    } cases[] = {
        {"setTile of a new id", [](Level& l) { l.setTile(5, 5, 5, Tile::dirt->id); }, 1},
        {"setTile of the held id", [](Level& l) { l.setTile(1, 1, 1, Tile::rock->id); }, 0},
        {"setTile outside", [](Level& l) { l.setTile(16, 5, 5, Tile::dirt->id); }, 0},
        {"setTile of an id beyond a byte", [](Level& l) { l.setTile(5, 5, 5, 256); }, 0},
        {"setTileNoUpdate of a new id", [](Level& l) { l.setTileNoUpdate(6, 5, 5, Tile::dirt->id); }, 1},
        {"setTileNoUpdate of the held id", [](Level& l) { l.setTileNoUpdate(6, 5, 5, Tile::dirt->id); }, 0},
        {"swap of different ids", [](Level& l) { l.swap(1, 1, 1, 2, 1, 1); }, 2},
        {"swap of equal ids", [](Level& l) { l.swap(5, 5, 5, 6, 5, 5); }, 0},
        {"swap of a cell with itself", [](Level& l) { l.swap(1, 1, 1, 1, 1, 1); }, 0},
        {"set-up that stores no cell",
         [](Level& l) {
             // A spawn change, a light recompute, a queued tick and a tick pass; none of them
             // writes a cell.
             l.setSpawnPos(1, 2, 3, 4);
             l.calcLightDepths(0, 0, 16, 16);
             l.addToTickNextTick(5, 5, 5, Tile::dirt->id);
             l.tick();
         },
         0},
    };
    // Cases share one level in order: the held-id case repeats the cell set by the case before it,
    // and the equal swap pairs (5,5,5) and (6,5,5), both dirt by then.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t before = level.version();
        const size_t reportsBefore = server.updates.size();
        c.change(level);
        EXPECT_EQ(level.version() - before, c.stores);
        // Each stored change reports exactly one cell, so version and report counts rise together.
        EXPECT_EQ(server.updates.size() - reportsBefore, c.stores);
    }
}

TEST_F(LevelTest, VersionCountsTheStoresOfTileHooksToo) {
    // A sponge placed in a pool of calm water clears the pool from its
    // placement hook, each cell through setTile again.
    fillBox(level, 4, 4, 4, 8, 8, 8, Tile::calmWater->id);
    const uint64_t before = level.version();
    const size_t reportsBefore = server.updates.size();
    ASSERT_TRUE(level.setTile(6, 6, 6, Tile::sponge->id));
    const size_t reports = server.updates.size() - reportsBefore;
    // The 5 x 5 x 5 box holds 125 cells: the sponge takes the centre and its hook clears the other
    // 124; the version must match however many reports occur.
    EXPECT_GE(reports, 125u) << "the sponge and the 124 water cells around it";
    EXPECT_EQ(level.version() - before, reports);
}

TEST_F(LevelTest, VersionGrowsWhenSetDataAdoptsABlockArray) {
    const uint64_t start = level.version();
    // A 2 x 2 x 2 level needs 8 bytes, so 7 are refused and the version stays put.
    level.setData(2, 2, 2, std::vector<uint8_t>(7, 1));  // one byte short: refused
    EXPECT_EQ(level.version(), start);
    // Adopting an array raises the version whether or not the contents differ.
    level.setData(16, 16, 16, level.getBlocks());  // the same contents still count as new
    const uint64_t adopted = level.version();
    EXPECT_GT(adopted, start);
    level.setData(2, 2, 2, std::vector<uint8_t>(8, 1));
    EXPECT_GT(level.version(), adopted);
    EXPECT_TRUE(server.updates.empty()) << "a whole-level replacement reports no cell";
}

TEST_F(LevelTest, SetSpawnPosStoresOnly) {
    // Values are stored as given, with no bounds check against the level, and nothing is reported.
    level.setSpawnPos(-5, 100, 7, 3);
    EXPECT_EQ(level.spawnX, -5);
    EXPECT_EQ(level.spawnY, 100);
    EXPECT_EQ(level.spawnZ, 7);
    EXPECT_EQ(level.spawnRot, 3);
    EXPECT_TRUE(server.updates.empty());
}

}  // namespace
