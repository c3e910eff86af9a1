/*
 * Tests a level generator by handing it a listener that records every status and percent report,
 * then checking the reports, the arrays and the level it fills. One large generation is checked
 * between its phases: a watcher hooked into the listener diffs the block array against the
 * snapshot taken at the previous status, so each check sees only what one phase wrote. A
 * step-by-step reference generator with the same seed must build the same heightmap and blocks
 * byte for byte and draw from its random source exactly as often. Smaller tests pin the height
 * formulas, the flood fill, the report counts per world size, regeneration, and the refusal of
 * empty or oversized extents.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "world/Level.h"
#include "world/LevelGen.h"
#include "world/LevelLoaderListener.h"
#include "world/Random.h"
#include "world/Tile.h"

namespace {

// One status text with the percents reported after it; the title counts as a
// status of its own, marked with a leading "title: ".
struct Step {
    std::string text;
    std::vector<int> percents;

    // Defaulted equality compares the text and the whole percent list, so EXPECT_EQ on steps
    // catches any missing, extra or reordered progress report.
    bool operator==(const Step& other) const = default;
};

// Failure output shows the count, the first six percents and the last; a 512-column ramp prints as
// [512: 0 0 0 0 0 0 ... 100], since 5 * 100 / 511 is still 0.
std::ostream& operator<<(std::ostream& out, const Step& step) {
    out << '"' << step.text << "\" [" << step.percents.size() << ":";
    for (size_t i = 0; i < step.percents.size() && i < 6; ++i) out << ' ' << step.percents[i];
    if (step.percents.size() > 6) out << " ... " << step.percents.back();
    return out << ']';
}

// Records every report in order. `beforeUpdate` runs when a status arrives,
// before it is recorded, so a test can look at the generator between phases.
class RecordingListener final : public LevelLoaderListener {
public:
    void beginLevelLoading(const char* title) override { steps.push_back({std::string("title: ") + title, {}}); }
    void levelLoadUpdate(const char* status) override {
        // The hook runs before the status is stored, while the generator's arrays still hold the
        // result of the phase that just ended.
        if (beforeUpdate) beforeUpdate(status);
        steps.push_back({status, {}});
    }
    void levelLoadProgress(int percent) override {
        // A percent with no status before it gets a placeholder step, so it shows up as a mismatch
        // rather than calling back() on an empty vector.
        if (steps.empty()) steps.push_back({"(none)", {}});
        steps.back().percents.push_back(percent);
    }

    std::vector<Step> steps;
    std::function<void(const std::string&)> beforeUpdate;
};

// i * 100 / (n - 1) for each of n items; 50 for a single item.
std::vector<int> ramp(int n) {
    std::vector<int> percents;
    // For n = 5 this gives 0, 25, 50, 75, 100; for n = 0 it gives nothing, so a phase with no
    // items reports no percents.
    for (int i = 0; i < n; ++i) percents.push_back(n == 1 ? 50 : i * 100 / (n - 1));
    return percents;
}

// The first list is taken by value, so the caller's vector is never modified; the copy is extended
// and returned.
std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The whole report sequence of one generation given the item counts of its
// phases.
std::vector<Step> expectedSteps(int width, int caves, int springs, int pools, int clusters) {
    // Two reports differ from a plain ramp: minerals always report four fixed percents, and
    // Planting.. ends with an extra 100 after one percent per tree cluster. Growing.. is reported
    // twice, the first time with no percents.
    return {
        {"title: Generating level", {}},
        {"Raising..", ramp(width)},
        {"Eroding..", ramp(width)},
        {"Soiling..", ramp(width)},
        {"Carving..", ramp(caves)},
        {"Adding minerals..", {25, 50, 75, 100}},
        {"Watering..", ramp(springs)},
        {"Melting..", ramp(pools)},
        {"Growing..", {}},
        {"Growing..", ramp(width)},
        {"Planting..", concat(ramp(clusters), {100})},
        {"Finalizing..", {50}},
        {"Done", {100}},
    };
}

// Converts a tile to the byte value stored in the block arrays.
uint8_t id(const Tile* tile) { return static_cast<uint8_t>(tile->id); }

// Cell access for the generator's and snapshots' arrays.
struct Grid {
    int width, depth, height;
    // Layout is y-major, then z, then x; in a 512 × 512 world (1, 2, 3) maps to (2 * 512 + 3) *
    // 512 + 1 = 525825. The size_t casts keep the product from overflowing int in large worlds.
    size_t at(int x, int y, int z) const {
        return (static_cast<size_t>(y) * depth + z) * static_cast<size_t>(width) + x;
    }
    // True for any cell on one of the six faces of the box.
    bool outerLayer(int x, int y, int z) const {
        return x == 0 || y == 0 || z == 0 || x == width - 1 || y == height - 1 || z == depth - 1;
    }
    template <typename F>
    void forEach(F f) const {
        for (int y = 0; y < height; ++y)
            for (int z = 0; z < depth; ++z)
                for (int x = 0; x < width; ++x) f(x, y, z);
    }
};

std::string where(const char* what, int x, int y, int z) {
    return std::string(what) + " at " + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(z);
}

// What the phases of the shared generation looked like, checked between its
// reports. Each fault text is empty when its check held, else it names the
// first offending cell.
struct Observed {
    // Each fault keeps only the first failure of its phase, so one bad phase yields one readable
    // message instead of thousands.
    std::string raiseFault, erodeFault, soilFault, caveFault, veinFault, waterFault, lavaFault, surfaceFault,
        treeFault;
    // Counts of cells each phase changed, so the test can demand that every phase actually did
    // something and not just that it broke nothing.
    long erodedColumns = 0, carvedCells = 0, coalCells = 0, ironCells = 0, goldCells = 0, borderCells = 0,
         waterCells = 0, lavaCells = 0, grassCells = 0, sandCells = 0, gravelCells = 0, trees = 0,
         isolatedTrees = 0;
};

// Looks at the generator's arrays each time a phase has ended.
class PhaseWatcher {
public:
    // Keeps references only; the generator and the Observed record must outlive the watcher.
    PhaseWatcher(const LevelGen& gen, Observed& seen) : gen(gen), seen(seen) {}

    // Each status names the phase about to start, so the branch taken checks the phase before it.
    // The Grid is rebuilt on each call because the extents are set inside generateLevel.
    void onStatus(const std::string& status) {
        const Grid g{gen.width, gen.depth, gen.height};
        if (status == "Eroding..") {
            // Keeps the heightmap as raising left it; checkErode compares the eroded heightmap
            // against this copy.
            raised = gen.heightmap;
            checkRaise();
        } else if (status == "Soiling..") {
            checkErode();
        } else if (status == "Carving..") {
            checkSoil(g);
        } else if (status == "Adding minerals..") {
            checkCaves(g);
        } else if (status == "Watering..") {
            checkVeins(g);
        } else if (status == "Melting..") {
            checkLiquid(g, id(Tile::water), g.height / 2 - 1, seen.waterFault, seen.waterCells);
            checkBorderWater(g);
        } else if (status == "Growing.." && !sawGrowing) {
            sawGrowing = true;
            checkLiquid(g, id(Tile::lava), g.height / 4 - 1, seen.lavaFault, seen.lavaCells);
        } else if (status == "Planting..") {
            checkSurface(g);
        } else if (status == "Finalizing..") {
            checkTrees(g);
        }
        // Snapshot on every status, including ones with no check, so the next check diffs exactly
        // one phase.
        previous = gen.blocks;
    }

private:
    static void fault(std::string& slot, std::string text) {
        // Later faults in the same slot are dropped so the message names the first offending cell.
        if (slot.empty()) slot = std::move(text);
    }

    void checkRaise() {
        // Halved, and quartered when negative: -40 .. 48.5 raw gives -10 .. 24.
        for (size_t i = 0; i < raised.size(); ++i)
            if (raised[i] < -10 || raised[i] > 24) fault(seen.raiseFault, "height " + std::to_string(raised[i]));
    }

    // Columns erosion left alone are skipped; changed ones are counted and must have moved by
    // exactly one step toward their parity.
    void checkErode() {
        for (size_t i = 0; i < raised.size(); ++i) {
            const int before = raised[i];
            const int after = gen.heightmap[i];
            if (before == after) continue;
            ++seen.erodedColumns;
            // A terrace step moves by one toward the parity it takes, f.
            const int f = after & 1;
            // Example: 5 eroded to 4 has f = 0 and |4| < |5|, so it passes; a step of two, or a
            // step away from f, fails.
            if (std::abs(after - before) != 1 || std::abs(after - f) >= std::abs(before - f))
                fault(seen.erodeFault, std::to_string(before) + " eroded to " + std::to_string(after));
        }
    }

    // Walks each column bottom-up with a rank that may only fall: rock (2), then dirt (1), then
    // air (0). Any other tile ranks -1 and faults.
    void checkSoil(const Grid& g) {
        const uint8_t rock = id(Tile::rock), dirt = id(Tile::dirt);
        for (int z = 0; z < g.depth; ++z) {
            for (int x = 0; x < g.width; ++x) {
                const int top = gen.heightmap[x + z * g.width];
                int rank = 2;  // rock, then dirt, then air, never back
                for (int y = 0; y < g.height; ++y) {
                    const uint8_t cell = gen.blocks[g.at(x, y, z)];
                    const int cellRank = cell == rock ? 2 : cell == dirt ? 1 : cell == 0 ? 0 : -1;
                    if (cellRank < 0 || cellRank > rank) fault(seen.soilFault, where("column out of order", x, y, z));
                    rank = cellRank;
                    // Solid cells must end exactly at the heightmap value, so after soiling the
                    // heightmap holds the absolute surface y rather than an offset.
                    if ((cell != 0) != (y <= top)) fault(seen.soilFault, where("solid against height map", x, y, z));
                }
            }
        }
    }

    // Every cell carving changed must have gone from rock to air and must lie strictly inside the
    // box.
    void checkCaves(const Grid& g) {
        g.forEach([&](int x, int y, int z) {
            const size_t i = g.at(x, y, z);
            if (gen.blocks[i] == previous[i]) return;
            ++seen.carvedCells;
            if (previous[i] != id(Tile::rock) || gen.blocks[i] != 0) fault(seen.caveFault, where("carved non-rock", x, y, z));
            if (g.outerLayer(x, y, z)) fault(seen.caveFault, where("carved outer layer", x, y, z));
        });
    }

    // Every changed cell must now be coal, iron or gold ore, must have been rock, and must lie
    // inside the outer layer.
    void checkVeins(const Grid& g) {
        g.forEach([&](int x, int y, int z) {
            const size_t i = g.at(x, y, z);
            const uint8_t cell = gen.blocks[i];
            if (cell == previous[i]) return;
            if (cell == id(Tile::coalOre)) ++seen.coalCells;
            else if (cell == id(Tile::ironOre)) ++seen.ironCells;
            else if (cell == id(Tile::goldOre)) ++seen.goldCells;
            else fault(seen.veinFault, where("not ore", x, y, z));
            if (previous[i] != id(Tile::rock)) fault(seen.veinFault, where("ore over non-rock", x, y, z));
            if (g.outerLayer(x, y, z)) fault(seen.veinFault, where("ore on outer layer", x, y, z));
        });
    }

    // Liquid only replaced air, lies at or below `highest`, and has no air
    // beside or below it: every fill ran to completion and none climbed.
    void checkLiquid(const Grid& g, uint8_t liquid, int highest, std::string& slot, long& count) {
        g.forEach([&](int x, int y, int z) {
            const size_t i = g.at(x, y, z);
            const uint8_t cell = gen.blocks[i];
            if (cell == previous[i]) return;
            ++count;
            if (cell != liquid || previous[i] != 0) fault(slot, where("changed other than air to liquid", x, y, z));
            if (y > highest) fault(slot, where("liquid above its level", x, y, z));
            // Only the sideways and downward neighbours are checked; the cell above is left out
            // because fills never move upward.
            const bool airNext = (x > 0 && gen.blocks[g.at(x - 1, y, z)] == 0) ||
                                 (x < g.width - 1 && gen.blocks[g.at(x + 1, y, z)] == 0) ||
                                 (z > 0 && gen.blocks[g.at(x, y, z - 1)] == 0) ||
                                 (z < g.depth - 1 && gen.blocks[g.at(x, y, z + 1)] == 0) ||
                                 (y > 0 && gen.blocks[g.at(x, y - 1, z)] == 0);
            if (airNext) fault(slot, where("air left beside or below liquid", x, y, z));
        });
    }

    // Every border cell at the water level that was air before watering must now be water. It
    // reads previous before it is replaced, so previous still holds the world before watering.
    void checkBorderWater(const Grid& g) {
        const int wy = g.height / 2 - 1;
        for (int z = 0; z < g.depth; ++z) {
            for (int x = 0; x < g.width; ++x) {
                // Skips every column that is not on the x or z edge of the map.
                if (x != 0 && z != 0 && x != g.width - 1 && z != g.depth - 1) continue;
                const size_t i = g.at(x, wy, z);
                if (previous[i] != 0) continue;
                ++seen.borderCells;
                if (gen.blocks[i] != id(Tile::water)) fault(seen.waterFault, where("border air not flooded", x, wy, z));
            }
        }
    }

    // Only the surface cell of each column may change. Open to the air it must be grass, or sand
    // below half the height; under water it may become gravel below half the height; covered by
    // anything else it must be untouched.
    void checkSurface(const Grid& g) {
        const uint8_t grass = id(Tile::grass), sand = id(Tile::sand), gravel = id(Tile::gravel);
        const uint8_t water = id(Tile::water), calmWater = id(Tile::calmWater);
        for (int z = 0; z < g.depth; ++z) {
            for (int x = 0; x < g.width; ++x) {
                const int top = gen.heightmap[x + z * g.width];
                for (int y = 0; y < g.height; ++y) {
                    const size_t i = g.at(x, y, z);
                    if (y != top) {
                        if (gen.blocks[i] != previous[i]) fault(seen.surfaceFault, where("changed off the surface", x, y, z));
                        continue;
                    }
                    // A surface in the top layer has no cell above to test, so it is skipped.
                    if (y >= g.height - 1) continue;
                    const uint8_t cell = gen.blocks[i];
                    const uint8_t above = gen.blocks[g.at(x, y + 1, z)];
                    if (above == 0) {
                        if (cell == grass) ++seen.grassCells;
                        else if (cell == sand && y < g.height / 2) ++seen.sandCells;
                        else fault(seen.surfaceFault, where("open surface neither grass nor low sand", x, y, z));
                    } else if (above == water || above == calmWater) {
                        if (cell == gravel && y < g.height / 2) ++seen.gravelCells;
                        else if (cell != previous[i]) fault(seen.surfaceFault, where("wet surface not gravel", x, y, z));
                    } else if (cell != previous[i]) {
                        fault(seen.surfaceFault, where("covered surface changed", x, y, z));
                    }
                }
            }
        }
    }

    // Runs at Finalizing.., so previous is the world as it stood when planting began.
    void checkTrees(const Grid& g) {
        const uint8_t grass = id(Tile::grass), dirt = id(Tile::dirt), log = id(Tile::log), leaves = id(Tile::leaves);
        // Grass that changed: the grounds of trees (now dirt) and grass that
        // a neighbour's leaves covered.
        std::vector<std::array<int, 3>> touchedGrass, grounds;
        g.forEach([&](int x, int y, int z) {
            const size_t i = g.at(x, y, z);
            const uint8_t cell = gen.blocks[i];
            if (cell == previous[i]) return;
            if (previous[i] == grass) {
                touchedGrass.push_back({x, y, z});
                // Grass that became dirt is a tree's ground; every changed grass cell is also kept
                // to judge which trees had a neighbour nearby.
                if (cell == dirt) grounds.push_back({x, y, z});
            }
            // Dirt may only appear where grass was, and only at the column's surface height.
            if (cell == dirt && (previous[i] != grass || y != gen.heightmap[x + z * g.width]))
                fault(seen.treeFault, where("dirt not on a grass surface", x, y, z));
            if (cell != dirt && cell != log && cell != leaves) fault(seen.treeFault, where("tree wrote other tile", x, y, z));
        });
        // One ground per tree, so the tree count is the number of grass cells turned to dirt.
        seen.trees = static_cast<long>(grounds.size());

        for (const auto& [x, s, z] : grounds) {
            // A ground within two cells of an x or z edge faults.
            if (x < 2 || z < 2 || x > g.width - 3 || z > g.depth - 3) fault(seen.treeFault, where("tree near border", x, s, z));
        }
        g.forEach([&](int x, int y, int z) {
            // Each new log must sit in the column of some ground, from 1 to 6 cells above it.
            if (gen.blocks[g.at(x, y, z)] != log || previous[g.at(x, y, z)] == log) return;
            bool onTrunk = false;
            for (const auto& ground : grounds)
                onTrunk = onTrunk || (ground[0] == x && ground[2] == z && y > ground[1] && y <= ground[1] + 6);
            if (!onTrunk) fault(seen.treeFault, where("log off any trunk", x, y, z));
        });

        // Trees whose neighbourhood no other tree reached show exactly what
        // planting wrote.
        for (const auto& [x, s, z] : grounds) {
            // A tree is isolated when no other changed grass lies within 4 cells of it in both x
            // and z; such a crown cannot have been overwritten by a neighbour.
            bool isolated = true;
            for (const auto& other : touchedGrass) {
                const bool self = other[0] == x && other[1] == s && other[2] == z;
                if (!self && std::abs(other[0] - x) <= 4 && std::abs(other[2] - z) <= 4) isolated = false;
            }
            if (!isolated) continue;
            ++seen.isolatedTrees;
            int logs = 0;
            while (s + 1 + logs < g.height && gen.blocks[g.at(x, s + 1 + logs, z)] == log) ++logs;
            if (logs < 4 || logs > 6) fault(seen.treeFault, where("trunk not 4 to 6 logs", x, s, z));
            // top is the first cell above the last log, which is the highest crown layer.
            const int top = s + 1 + logs;
            for (int y = top - 3; y <= top; ++y) {
                // Integer division truncates toward zero: layers top - 3 and top - 2 get radius 2,
                // top - 1 and top get radius 1.
                const int rad = 1 - (y - top) / 2;
                for (int cx = x - rad; cx <= x + rad; ++cx) {
                    for (int cz = z - rad; cz <= z + rad; ++cz) {
                        const uint8_t cell = gen.blocks[g.at(cx, y, cz)];
                        const bool corner = std::abs(cx - x) == rad && std::abs(cz - z) == rad;
                        if (corner && y == top && cell != 0) fault(seen.treeFault, where("top corner not bare", cx, y, cz));
                        // A lower corner either got leaves or kept what it held.
                        else if (corner && cell != leaves && cell != previous[g.at(cx, y, cz)])
                            fault(seen.treeFault, where("corner", cx, y, cz));
                        else if (!corner && cell != (cx == x && cz == z && y < top ? log : leaves))
                            fault(seen.treeFault, where("crown cell", cx, y, cz));
                    }
                }
            }
        }
    }

    const LevelGen& gen;
    Observed& seen;
    // The block array as it stood at the previous status.
    std::vector<uint8_t> previous;
    // Heightmap as raising left it, captured at Eroding..
    std::vector<int32_t> raised;
    // Set once the first Growing.. has been handled.
    bool sawGrowing = false;
};

// One server-sized generation, checked between its phases and at its end.
// It is the costliest run of the suite (and the test runner starts each test
// in a process of its own), so every check of it lives in this one test, each
// group under its own trace.
TEST(ServerWorldTest, GeneratesTheServerWorldPhaseByPhase) {
    Observed seen;
    RecordingListener listener;
    // No seed is given here; only the seeded constructor in OpenLevelGen takes one.
    LevelGen gen(&listener);
    PhaseWatcher watcher(gen, seen);
    // Routes every status through the watcher, before it is recorded, while the phases run.
    listener.beforeUpdate = [&](const std::string& status) { watcher.onStatus(status); };
    Level level;
    gen.generateLevel(&level, "server", 512, 512, 64);

    {
        SCOPED_TRACE("report sequence");
        // From the reference formulas: caves 16777216 >> 14 = 1024, water sources 262144 / 200 =
        // 1310, lava sources 16777216 / 10000 = 1677, tree clusters 262144 / 4000 = 65.
        const auto expected = expectedSteps(512, 1024, 1310, 1677, 65);
        // ASSERT rather than EXPECT, so the indexing below never reads past the recorded steps.
        ASSERT_EQ(listener.steps.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(listener.steps[i], expected[i]) << "step " << i;
        // The item counts of the server's world, spelled out.
        EXPECT_EQ(listener.steps[4].percents.size(), 1024u);   // caves
        EXPECT_EQ(listener.steps[6].percents.size(), 1310u);   // water sources
        EXPECT_EQ(listener.steps[7].percents.size(), 1677u);   // lava sources
        EXPECT_EQ(listener.steps[10].percents.size(), 66u);    // 65 clusters and the final 100
    }
    {
        SCOPED_TRACE("level adopts the world");
        EXPECT_EQ(level.width, 512);
        EXPECT_EQ(level.depth, 512);
        EXPECT_EQ(level.height, 64);
        // The level must end up holding exactly the generator's final blocks.
        EXPECT_TRUE(level.getBlocks() == gen.blocks);
    }
    {
        SCOPED_TRACE("spawn in the middle half");
        // The spawn must lie in 128 .. 383 on both x and z.
        EXPECT_GE(level.spawnX, 128);
        EXPECT_LT(level.spawnX, 384);
        EXPECT_GE(level.spawnZ, 128);
        EXPECT_LT(level.spawnZ, 384);
    }
    {
        SCOPED_TRACE("terrain halved, then terraced");
        EXPECT_EQ(seen.raiseFault, "");
        EXPECT_EQ(seen.erodeFault, "");
        EXPECT_GT(seen.erodedColumns, 0);
    }
    {
        SCOPED_TRACE("soil stacks rock, dirt, air up to the height map");
        EXPECT_EQ(seen.soilFault, "");
    }
    {
        SCOPED_TRACE("caves carve only inner rock");
        EXPECT_EQ(seen.caveFault, "");
        EXPECT_GT(seen.carvedCells, 0);
    }
    {
        SCOPED_TRACE("ore replaces only inner rock");
        EXPECT_EQ(seen.veinFault, "");
        EXPECT_GT(seen.coalCells, 0);
        EXPECT_GT(seen.ironCells, 0);
        EXPECT_GT(seen.goldCells, 0);
    }
    {
        SCOPED_TRACE("water fills the border air and never rises");
        EXPECT_EQ(seen.waterFault, "");
        EXPECT_GT(seen.borderCells, 0);
        // Water cells outnumber the border cells, so water spread beyond the border cells at the
        // water level.
        EXPECT_GT(seen.waterCells, seen.borderCells);
    }
    {
        SCOPED_TRACE("lava stays in the depths");
        EXPECT_EQ(seen.lavaFault, "");
        EXPECT_GT(seen.lavaCells, 0);
    }
    {
        SCOPED_TRACE("surface becomes grass, sand or gravel");
        EXPECT_EQ(seen.surfaceFault, "");
        EXPECT_GT(seen.grassCells, 0);
        EXPECT_GT(seen.sandCells, 0);
        EXPECT_GT(seen.gravelCells, 0);
    }
    {
        SCOPED_TRACE("trees stand on dirt away from the border");
        EXPECT_EQ(seen.treeFault, "");
        // More trees than the 65 clusters, so clusters planted more than one tree.
        EXPECT_GT(seen.trees, 65);
        EXPECT_GT(seen.isolatedTrees, 0);
    }
}

// Opens the phases and formulas to tests that drive them on prepared arrays.
class OpenLevelGen : public LevelGen {
public:
    using LevelGen::LevelGen;
    // The seeded constructor lets the reference comparison start both generators from the same
    // seed.
    OpenLevelGen(LevelLoaderListener* listener, uint32_t seed) : LevelGen(listener, seed) {}
    using LevelGen::erodedHeight;
    using LevelGen::floodFill;
    using LevelGen::random;
    using LevelGen::raisedHeight;
};

// The generator written out step by step as the design states it: branching
// gradients, true divisions, every noise read for every column, box loops in
// x, y, z order, flood fills that push every neighbour. The generator takes
// short cuts (noises read only where their value counts, fills that push only
// air, soil filled layer by layer, carving boxes clipped and walked in memory
// order, a gradient table); from the same seed both must draw the same values
// and build the same world, byte for byte.
class ReferenceGen {
public:
    // Blocks and heightmap start zeroed, and the random source starts from the seed the generator
    // was given.
    ReferenceGen(uint32_t seed, int width, int depth, int height)
        : random(seed), width(width), depth(depth), height(height),
          blocks(static_cast<size_t>(width) * depth * height, 0), heightmap(static_cast<size_t>(width) * depth, 0) {}

    // Both generators draw from one random stream, so this order must match the generator's;
    // reordering would shift every later draw and change the world.
    void generate() {
        raise();
        erode();
        soil();
        carve();
        addWaterAndLava();
        growSurface();
        addTrees();
    }

    // Public so the test can compare how far each random source has advanced.
    Random random;
    int width, depth, height;
    std::vector<uint8_t> blocks;
    std::vector<int32_t> heightmap;

private:
    // Tile ids as the design numbers them, independent of the registry.
    enum : uint8_t { kRock = 1, kGrass = 2, kDirt = 3, kWater = 8, kCalmWater = 9, kLava = 10, kGravel = 12,
                     kSand = 13, kLog = 14, kLeaves = 15, kGold = 16, kIron = 17, kCoal = 18 };

    struct Perlin {
        std::vector<int> p = std::vector<int>(512);
        // Shuffles 0 .. 255 with one draw per slot, then copies the table into the upper half so
        // p[X + 1] and p[A + 1] can index past 255 without wrapping.
        explicit Perlin(Random& random) {
            for (int i = 0; i < 256; ++i) p[i] = i;
            for (int i = 0; i < 256; ++i) std::swap(p[i], p[i + random.nextInt(256 - i)]);
            for (int i = 0; i < 256; ++i) p[256 + i] = p[i];
        }
        // The smoothing curve 6t^5 - 15t^4 + 10t^3 applied to the fractional position.
        static double fade(double t) { return t * t * t * (t * (t * 6 - 15) + 10); }
        static double lerp(double t, double a, double b) { return a + t * (b - a); }
        // Branching form of the gradient: u is x for h < 8 and y otherwise; v is y for h < 4, x
        // for h of 12 or 14, and 0 otherwise; the low two bits set the signs.
        static double grad(int hash, double x, double y) {
            const int h = hash & 15;
            const double u = h < 8 ? x : y;
            const double v = h < 4 ? y : h == 12 || h == 14 ? x : 0.0;
            return ((h & 1) == 0 ? u : -u) + ((h & 2) == 0 ? v : -v);
        }
        double operator()(double x, double y) const {
            // The lattice cell wraps every 256 units.
            const int X = static_cast<int>(std::floor(x)) & 255;
            const int Y = static_cast<int>(std::floor(y)) & 255;
            x -= std::floor(x);
            y -= std::floor(y);
            const double u = fade(x), v = fade(y);
            const int A = p[X] + Y, B = p[X + 1] + Y;
            // Blends the four corner gradients, first along x, then along y.
            return lerp(v, lerp(u, grad(p[p[A]], x, y), grad(p[p[B]], x - 1, y)),
                        lerp(u, grad(p[p[A + 1]], x, y - 1), grad(p[p[B + 1]], x - 1, y - 1)));
        }
    };
    struct Octaves {
        std::vector<Perlin> octaves;
        // Eight Perlin tables, each drawing 256 values, so every Octaves takes 2048 draws.
        explicit Octaves(Random& random) {
            for (int i = 0; i < 8; ++i) octaves.emplace_back(random);
        }
        double operator()(double x, double y) const {
            double sum = 0, scale = 1;
            for (const Perlin& octave : octaves) {
                // Octave k samples at x / 2^k and is weighted by 2^k, so coarse octaves dominate
                // the sum.
                sum += octave(x / scale, y / scale) * scale;
                scale *= 2;
            }
            return sum;
        }
    };
    // Domain warp: the warp noise shifts the x at which the base noise is read.
    static double combined(const Octaves& base, const Octaves& warp, double x, double y) {
        return base(x + warp(x, y), y);
    }

    // Same index layout as Grid::at.
    uint8_t& cell(int x, int y, int z) { return blocks[(static_cast<size_t>(y) * depth + z) * width + x]; }
    int32_t& column(int x, int z) { return heightmap[x + static_cast<size_t>(z) * width]; }

    void raise() {
        // The five noise sets are built in this order, each drawing its fixed share of the random
        // stream.
        Octaves n1(random), n2(random), n3(random), n4(random), n5(random);
        for (int x = 0; x < width; ++x) {
            for (int z = 0; z < depth; ++z) {
                // The product is computed in float and only then widened, so x * 1.3 is rounded to
                // float precision before the noise reads it.
                const double xs = static_cast<float>(x) * 1.3f;
                const double zs = static_cast<float>(z) * 1.3f;
                const double low = combined(n2, n1, xs, zs) * 0.125 - 8.0;
                const double high = combined(n4, n3, xs, zs) / 6.0 + 6.0;
                // A selector above 0 takes low; 0 or below takes the larger of low and high.
                double h = n5(x, z) * 0.125 > 0 ? low : (low >= high ? low : high);
                h *= 0.5;
                // Negatives are halved twice: raw -10 gives -5, then -2.5, which truncates to -2.
                if (h < 0) h *= 0.5;
                column(x, z) = static_cast<int32_t>(h);
            }
        }
    }

    void erode() {
        Octaves n1(random), n2(random), n3(random), n4(random);
        for (int x = 0; x < width; ++x) {
            for (int z = 0; z < depth; ++z) {
                const double a = combined(n2, n1, 2.0 * x, 2.0 * z) * 0.125;
                const int f = combined(n4, n3, 2.0 * x, 2.0 * z) > 0 ? 1 : 0;
                // Truncating division rounds toward the parity f: 5 with f = 0 gives 4, -3 with f
                // = 0 gives (-3 / 2) * 2 = -2, and 0 with f = 1 gives 1. Noise is read for every
                // column even where a is at most 2.
                if (a > 2.0) column(x, z) = ((column(x, z) - f) / 2) * 2 + f;
            }
        }
    }

    void soil() {
        Octaves noise(random);
        for (int x = 0; x < width; ++x) {
            for (int z = 0; z < depth; ++z) {
                // Example for height 64, column 3 and a thickness of -2: dirtTop 35, rockTop 33,
                // so rock fills 0 .. 33, dirt 34 .. 35 and air lies above. A positive thickness
                // raises rock above dirtTop and leaves no dirt.
                const int thickness = static_cast<int>(noise(x, z) / 24.0) - 4;
                const int dirtTop = height / 2 + column(x, z);
                const int rockTop = dirtTop + thickness;
                // The heightmap now holds the absolute y of the highest solid cell.
                column(x, z) = std::max(dirtTop, rockTop);
                for (int y = 0; y < height; ++y) cell(x, y, z) = y <= rockTop ? kRock : y <= dirtTop ? kDirt : 0;
            }
        }
    }

    void worm(bool vein, float lengthFactor, double k, uint8_t replacement) {
        float x = static_cast<float>(width) * random.nextFloat();
        float y = static_cast<float>(height) * random.nextFloat();
        float z = static_cast<float>(depth) * random.nextFloat();
        const float f4 = random.nextFloat();
        const float f5 = random.nextFloat();
        const float f6 = random.nextFloat();
        // Length is (f4 + f5) * 75 scaled by lengthFactor; caves keep pitch at 0 to start, while
        // veins draw one more value for a random pitch.
        const int length = static_cast<int>((f5 + f4) * 75.0f * lengthFactor);
        float yaw = static_cast<float>((f6 + f6) * 3.141592653589793);
        float pitch = 0;
        if (vein) {
            const float f7 = random.nextFloat();
            pitch = static_cast<float>((f7 + f7) * 3.141592653589793);
        }
        float yawSpeed = 0, pitchSpeed = 0;
        for (int j = 0; j < length; ++j) {
            x += std::sin(yaw) * std::cos(pitch);
            z += std::cos(yaw) * std::cos(pitch);
            y += std::sin(pitch);
            // Four values are drawn on every step, the last one included, so a worm always takes 4
            // × length draws after its setup.
            const float a = random.nextFloat(), b = random.nextFloat(), c = random.nextFloat(), d = random.nextFloat();
            // The radius swells from k * 0 + 1 at the ends to about k + 1 in the middle; j and
            // length pass through float first.
            const float rad = static_cast<float>(
                k * std::sin(static_cast<double>(static_cast<float>(j)) * 3.141592653589793 /
                             static_cast<double>(static_cast<float>(length))) +
                1.0);
            // Box bounds truncate toward zero.
            for (int cx = static_cast<int>(x - rad); cx <= static_cast<int>(x + rad); ++cx) {
                for (int cy = static_cast<int>(y - rad); cy <= static_cast<int>(y + rad); ++cy) {
                    for (int cz = static_cast<int>(z - rad); cz <= static_cast<int>(z + rad); ++cz) {
                        const float dx = static_cast<float>(cx) - x;
                        const float dy = static_cast<float>(cy) - y;
                        const float dz = static_cast<float>(cz) - z;
                        // An ellipsoid squashed in y, since dy counts twice.
                        if (!(dz * dz + (2.0f * (dy * dy) + dx * dx) < rad * rad)) continue;
                        // Cells on the outer layer are never touched.
                        if (cx <= 0 || cy <= 0 || cz <= 0 || cx >= width - 1 || cy >= height - 1 || cz >= depth - 1)
                            continue;
                        // Only rock is replaced; caves replace it with air (0), veins with their
                        // ore.
                        if (cell(cx, cy, cz) == kRock) cell(cx, cy, cz) = replacement;
                    }
                }
            }
            // The last step leaves the heading unchanged, so no update follows it.
            if (j == length - 1) break;
            const float oldYawSpeed = yawSpeed, oldPitchSpeed = pitchSpeed;
            // Yaw and pitch move by the previous speeds; pitch is also halved each step, which
            // pulls it back toward 0, while the speeds decay by 0.9 and take a random kick.
            yaw = yaw + 0.2f * oldYawSpeed;
            yawSpeed = 0.9f * oldYawSpeed + (a - b);
            pitch = (pitch + 0.5f * oldPitchSpeed) * 0.5f;
            pitchSpeed = 0.9f * oldPitchSpeed + (c - d);
        }
    }

    void carve() {
        const int cells = width * depth * height;
        // Example: 128 × 96 × 48 = 589824 cells gives 589824 >> 14 = 36 caves.
        const int caves = cells >= 16384 ? cells >> 14 : 0;
        for (int i = 0; i < caves; ++i) worm(false, 1.0f, 2.5, 0);
        const std::pair<uint8_t, int> ores[] = {{kCoal, 90}, {kIron, 75}, {kGold, 50}};
        for (const auto& [tile, p] : ores) {
            const int product = width * depth * height * p;
            // For 1 × 200 × 64 = 12800 cells the products are 1152000, 960000 and 640000, so each
            // ore gets exactly one vein. The factor p / 100 serves as both the length factor and
            // the radius k.
            const int veins = product >= 640000 ? product / 640000 : 0;
            const float factor = static_cast<float>(p) / 100.0f;
            for (int i = 0; i < veins; ++i) worm(true, factor, factor, tile);
        }
    }

    void floodFill(int x, int y, int z, uint8_t tile) {
        // Explicit stack instead of recursion. Every in-range neighbour is pushed, and cells that
        // are not air are skipped when popped, so a start on solid ground fills nothing.
        std::vector<int> stack{(y * depth + z) * width + x};
        while (!stack.empty()) {
            const int index = stack.back();
            stack.pop_back();
            if (blocks[index] != 0) continue;
            blocks[index] = tile;
            // Splits the flat index back into x, z and y under the y-major layout.
            const int cx = index % width, cz = index / width % depth, cy = index / width / depth;
            if (cx > 0) stack.push_back(index - 1);
            if (cx < width - 1) stack.push_back(index + 1);
            if (cz > 0) stack.push_back(index - width);
            if (cz < depth - 1) stack.push_back(index + width);
            // Only the cell below is pushed, never the one above, so a fill spreads sideways and
            // down but never climbs.
            if (cy > 0) stack.push_back(index - width * depth);
        }
    }

    void addWaterAndLava() {
        const int wy = height / 2 - 1;
        // A world of height 1 has wy = -1, so the border fill is skipped.
        if (wy >= 0) {
            for (int x = 0; x < width; ++x) {
                // Corner cells are filled twice; the second fill pops the corner, finds water
                // there and stops.
                floodFill(x, wy, 0, kWater);
                floodFill(x, wy, depth - 1, kWater);
            }
            for (int z = 0; z < depth; ++z) {
                floodFill(0, wy, z, kWater);
                floodFill(width - 1, wy, z, kWater);
            }
        }
        const int springs = width * depth >= 200 ? width * depth / 200 : 0;
        for (int i = 0; i < springs; ++i) {
            const int x = random.nextInt(width);
            // A water source sits at the water level or one below it; its three draws are made
            // whether or not the cell is air.
            const int y = wy - random.nextInt(2);
            const int z = random.nextInt(depth);
            if (y >= 0 && cell(x, y, z) == 0) floodFill(x, y, z, kWater);
        }
        const int cells = width * depth * height;
        // Example: 100 × 100 × 2 = 20000 cells gives 2 lava sources.
        const int pools = cells >= 10000 ? cells / 10000 : 0;
        for (int i = 0; i < pools; ++i) {
            const int x = random.nextInt(width);
            const int y = random.nextInt(height / 4);
            const int z = random.nextInt(depth);
            // Fills only when height / 4 is positive and the drawn cell is air.
            if (height / 4 > 0 && cell(x, y, z) == 0) floodFill(x, y, z, kLava);
        }
    }

    void growSurface() {
        // Both noise sets are read for every column, whether or not the value is used.
        Octaves sandNoise(random), gravelNoise(random);
        for (int x = 0; x < width; ++x) {
            for (int z = 0; z < depth; ++z) {
                const bool sand = sandNoise(x, z) > 8.0;
                const bool gravel = gravelNoise(x, z) > 12.0;
                const int y = column(x, z);
                // Columns whose surface is out of range, or in the top layer, keep their surface.
                if (y < 0 || y >= height - 1) continue;
                const uint8_t above = cell(x, y + 1, z);
                if (above == kWater || above == kCalmWater) {
                    if (y < height / 2 && gravel) cell(x, y, z) = kGravel;
                } else if (above == 0) {
                    cell(x, y, z) = y < height / 2 && sand ? kSand : kGrass;
                }
            }
        }
    }

    void addTrees() {
        // One cluster per 4000 columns, truncated; 128 × 96 = 12288 gives 3 clusters.
        const int clusters = width * depth / 4000;
        for (int i = 0; i < clusters; ++i) {
            const int x0 = random.nextInt(width);
            const int z0 = random.nextInt(depth);
            // Each cluster makes 20 random walks of 20 steps from its centre; every step is a
            // candidate spot, so a cluster can try up to 400 spots.
            for (int attempt = 0; attempt < 20; ++attempt) {
                int x = x0, z = z0;
                for (int step = 0; step < 20; ++step) {
                    // Each axis moves by the difference of two draws in 0 .. 5, so by -5 .. 5 per
                    // step.
                    x += random.nextInt(6);
                    x -= random.nextInt(6);
                    z += random.nextInt(6);
                    z -= random.nextInt(6);
                    // A step that leaves the map is skipped, but the walk continues from there and
                    // makes no further draws for that step.
                    if (x < 0 || x >= width || z < 0 || z >= depth) continue;
                    const int s = column(x, z);
                    const int y0 = s + 1;
                    // top is 4 to 6 above y0; the trunk fills y0 .. top - 1.
                    const int top = y0 + random.nextInt(3) + 4;
                    if (y0 <= 0 || top + 1 >= height) continue;
                    bool clear = true;
                    // The space from the trunk base to one above top must be all air and inside
                    // the map: radius 1 low down, radius 2 from top - 2 upward.
                    for (int y = y0; y <= top + 1; ++y) {
                        const int r = y >= top - 2 ? 2 : 1;
                        for (int cx = x - r; cx <= x + r; ++cx)
                            for (int cz = z - r; cz <= z + r; ++cz)
                                if (cx < 0 || cz < 0 || cx >= width || cz >= depth || cell(cx, y, cz) != 0)
                                    clear = false;
                    }
                    // The ground must still be grass; the ground below each tree is turned to
                    // dirt.
                    if (!clear || cell(x, s, z) != kGrass) continue;
                    cell(x, s, z) = kDirt;
                    for (int y = top - 3; y <= top; ++y) {
                        // Layers top - 3 and top - 2 get radius 2, top - 1 and top get radius 1.
                        const int rad = 1 - (y - top) / 2;
                        for (int cx = x - rad; cx <= x + rad; ++cx) {
                            for (int cz = z - rad; cz <= z + rad; ++cz) {
                                if (std::abs(cx - x) == rad && std::abs(cz - z) == rad) {
                                    // A corner draw is made for every corner, the top layer
                                    // included, before y is tested, so the number of draws depends
                                    // only on the crown's size; top corners are always bare.
                                    const bool bare = random.nextInt(2) == 1;
                                    if (bare || y == top) continue;
                                }
                                cell(cx, y, cz) = kLeaves;
                            }
                        }
                    }
                    // Logs are written after the leaves, so the trunk overwrites the crown's
                    // centre column up to top - 1.
                    for (int y = y0; y < top; ++y) cell(x, y, z) = kLog;
                }
            }
        }
    }
};

TEST(ReferenceWorldTest, SameSeedGivesTheWorldOfTheStepByStepGenerator) {
    static const struct {
        uint32_t seed;
        int width, depth, height;
        bool trees;
    } cases[] = {
        {1, 128, 96, 48, true},   // every phase has items: 36 caves, 3 tree clusters
        {2, 100, 140, 40, true},  // not square, so x and z cannot be confused
        {3, 64, 200, 24, true},   // narrow and shallow: the sea at y 11 reaches far inland
        {4, 1, 200, 64, false},   // one vein of each ore, all of it on the outer layer
        {5, 100, 100, 3, false},  // lava sources drawn with no layer to land in
    };
    for (const auto& c : cases) {
        const std::string name = "seed " + std::to_string(c.seed) + ", " + std::to_string(c.width) + " x " +
                                 std::to_string(c.depth) + " x " + std::to_string(c.height);
        RecordingListener listener;
        OpenLevelGen gen(&listener, c.seed);
        Level level;
        // Both generators are built at the same extents and seed; the comparison below covers
        // every phase.
        gen.generateLevel(&level, "server", c.width, c.depth, c.height);
        ReferenceGen reference(c.seed, c.width, c.depth, c.height);
        reference.generate();

        EXPECT_EQ(gen.heightmap, reference.heightmap) << name;
        size_t differing = 0;
        // first starts at the array size, so the failure message names that size when nothing
        // differs.
        size_t first = gen.blocks.size();
        for (size_t i = 0; i < gen.blocks.size(); ++i) {
            if (gen.blocks[i] == reference.blocks[i]) continue;
            ++differing;
            first = std::min(first, i);
        }
        EXPECT_EQ(differing, 0u) << name << ": first at index " << first;
        // Both have drawn exactly as often.
        EXPECT_EQ(gen.random.nextFullInt(), reference.random.nextFullInt()) << name;
        // The comparison covers the tree phase too.
        if (c.trees) {
            // In the cases marked for trees, at least one log must exist, which confirms the tree
            // phase was part of the comparison.
            EXPECT_NE(std::count(gen.blocks.begin(), gen.blocks.end(), id(Tile::log)), 0) << name;
        }
    }
}

TEST(LevelGenFormulaTest, RaisedHeightHalvesAndQuartersNegatives) {
    static const struct {
        double low, high, selector;
        int32_t expected;
    } cases[] = {
        {-10.0, -20.0, -1.0, -2},  // raw -10: quartered
        {10.0, 3.0, -1.0, 5},      // raw 10: halved
        {-1.0, -3.0, -1.0, 0},     // -0.25 truncates to 0
        {-7.0, -9.0, -1.0, -1},    // -1.75
        {7.0, 1.0, -1.0, 3},       // 3.5
        {4.0, 30.0, 0.5, 2},       // a selector above 0 takes low even when high is larger
        {4.0, 30.0, 0.0, 15},      // a selector of exactly 0 takes the larger
        {-4.0, 2.0, -3.0, 1},      // high wins over a negative low
    };
    // Arguments are low, high, selector; the expected values follow the halving and quartering of
    // ReferenceGen::raise.
    for (const auto& c : cases)
        EXPECT_EQ(OpenLevelGen::raisedHeight(c.low, c.high, c.selector), c.expected)
            << "low " << c.low << " high " << c.high << " selector " << c.selector;
}

TEST(LevelGenFormulaTest, ErosionStepsTowardTheParityOfF) {
    static const struct {
        int32_t v, f, expected;
    } cases[] = {
        {5, 0, 4}, {-3, 0, -2}, {4, 1, 3}, {-2, 1, -1}, {4, 0, 4}, {3, 1, 3},
        {0, 1, 1}, {1, 0, 0},   {-1, 1, -1}, {0, 0, 0},
    };
    // Already on the parity of f, the value is unchanged: {4, 0} gives 4 and {3, 1} gives 3.
    for (const auto& c : cases)
        EXPECT_EQ(OpenLevelGen::erodedHeight(c.v, c.f), c.expected) << "v " << c.v << " f " << c.f;
}

class FloodFillTest : public ::testing::Test {
protected:
    // A 5 × 1 × 5 slab of rock (x, z = 0 .. 4, y = 0 .. 4 with depth 1) with a
    // U-shaped tube of air: down column x = 1, along y = 1, up column x = 3.
    void SetUp() override {
        // With depth 1, z is always 0, and the index y * 5 + x matches Grid::at.
        gen.width = 5;
        gen.depth = 1;
        gen.height = 5;
        gen.blocks.assign(25, id(Tile::rock));
        for (int y = 1; y <= 4; ++y) air(1, y);
        for (int y = 1; y <= 4; ++y) air(3, y);
        air(2, 1);
    }
    void air(int x, int y) { gen.blocks[y * 5 + x] = 0; }
    uint8_t at(int x, int y) const { return gen.blocks[y * 5 + x]; }

    RecordingListener listener;
    OpenLevelGen gen{&listener};
};

TEST_F(FloodFillTest, FillsSidewaysAndDownButNeverClimbs) {
    // Starts in the first tube column at y 3; the fill runs down to y 1, across to x 3 and must
    // stop there instead of rising.
    gen.floodFill(1, 3, 0, id(Tile::water));
    const uint8_t water = id(Tile::water);
    EXPECT_EQ(at(1, 4), 0) << "above the start";
    for (int y = 1; y <= 3; ++y) EXPECT_EQ(at(1, y), water) << "down the first column, y " << y;
    EXPECT_EQ(at(2, 1), water);
    EXPECT_EQ(at(3, 1), water);
    for (int y = 2; y <= 4; ++y) EXPECT_EQ(at(3, y), 0) << "up the second column, y " << y;
    // A flood fill on its own sends no reports to the listener.
    EXPECT_TRUE(listener.steps.empty());
}

TEST_F(FloodFillTest, StartOnSolidFillsNothing) {
    const auto before = gen.blocks;
    // (0, 2) is rock, so the fill must change nothing.
    gen.floodFill(0, 2, 0, id(Tile::lava));
    EXPECT_EQ(gen.blocks, before);
}

TEST(SmallWorldTest, ReportsFollowTheItemCounts) {
    static const struct {
        int width, depth, height;
        int caves, springs, pools, clusters;
    } cases[] = {
        {16, 16, 16, 0, 1, 0, 0},  // one water source reports 50; no trees: Planting.. 100 only
        {1, 200, 64, 0, 1, 1, 0},  // a single column reports 50 in every column phase
        {64, 64, 16, 4, 20, 6, 1}, // a single tree cluster reports 50, then 100
        {1, 1, 1, 0, 0, 0, 0},     // water level below the world: no border fill
        {100, 100, 2, 1, 50, 2, 2},
    };
    // Example counts: 64 × 64 × 16 gives 65536 >> 14 = 4 caves, 4096 / 200 = 20 water sources,
    // 65536 / 10000 = 6 lava sources and 4096 / 4000 = 1 cluster.
    for (const auto& c : cases) {
        RecordingListener listener;
        LevelGen gen(&listener);
        Level level;
        gen.generateLevel(&level, "server", c.width, c.depth, c.height);
        const std::string name =
            std::to_string(c.width) + " x " + std::to_string(c.depth) + " x " + std::to_string(c.height);
        EXPECT_EQ(listener.steps, expectedSteps(c.width, c.caves, c.springs, c.pools, c.clusters)) << name;
        EXPECT_EQ(level.width, c.width) << name;
        EXPECT_EQ(level.depth, c.depth) << name;
        EXPECT_EQ(level.height, c.height) << name;
        // The level must hold the generator's final blocks at every size, the one-cell world
        // included.
        EXPECT_EQ(level.getBlocks(), gen.blocks) << name;
        EXPECT_EQ(gen.heightmap.size(), static_cast<size_t>(c.width) * c.depth) << name;
        EXPECT_EQ(level.name, "A Nice World") << name;
        EXPECT_EQ(level.creator, "server") << name;
    }
}

TEST(SmallWorldTest, NoLavaWhenTooShallowForIt) {
    // Two lava sources are drawn, but a height below 4 leaves them no layer.
    RecordingListener listener;
    LevelGen gen(&listener);
    Level level;
    // The height of 3 gives height / 4 = 0, leaving no layer for lava.
    gen.generateLevel(&level, "server", 100, 100, 3);
    for (uint8_t cell : gen.blocks) ASSERT_NE(cell, id(Tile::lava));
}

TEST(SmallWorldTest, SecondGenerationReplacesTheFirst) {
    RecordingListener listener;
    LevelGen gen(&listener);
    Level level;
    gen.generateLevel(&level, "server", 32, 32, 32);
    const auto first = gen.blocks;
    // A generation at new extents must resize both arrays and the level to match.
    gen.generateLevel(&level, "server", 24, 40, 16);
    EXPECT_EQ(gen.blocks.size(), 24u * 40u * 16u);
    EXPECT_EQ(gen.heightmap.size(), 24u * 40u);
    EXPECT_EQ(level.width, 24);
    EXPECT_EQ(level.depth, 40);
    EXPECT_EQ(level.height, 16);
    gen.generateLevel(&level, "server", 32, 32, 32);
    // The same extents as the first run, but the random source has moved on, so the blocks differ.
    EXPECT_NE(gen.blocks, first) << "the generator's random source continues, so worlds differ";
}

TEST(SmallWorldTest, UnsupportedExtentsAreRefusedUntouched) {
    static const struct {
        int width, depth, height;
        const char* limit;
    } cases[] = {
        {0, 16, 16, "at least 1"},
        {16, 0, 16, "at least 1"},
        {16, 16, 0, "at least 1"},
        {-5, 16, 16, "at least 1"},
        {512, 512, 92, "2147483647"},  // 92 high is one layer past the limit
        {65536, 65536, 1, "2147483647"},
        {INT_MAX, INT_MAX, INT_MAX, "2147483647"},
    };
    RecordingListener listener;
    LevelGen gen(&listener);
    Level level;
    // A valid first generation sets the baseline that every refused call must leave unchanged.
    gen.generateLevel(&level, "server", 8, 8, 8);
    const auto blocks = level.getBlocks();
    for (const auto& c : cases) {
        // Cleared before each case, so any report seen later comes from the refused call.
        listener.steps.clear();
        const std::string name =
            std::to_string(c.width) + " x " + std::to_string(c.depth) + " x " + std::to_string(c.height);
        try {
            gen.generateLevel(&level, "server", c.width, c.depth, c.height);
            // Reached only if the call returned without throwing.
            ADD_FAILURE() << name << " was accepted";
        } catch (const std::invalid_argument& e) {
            // The message must name the limit that was broken.
            EXPECT_NE(std::string(e.what()).find(c.limit), std::string::npos) << name << ": " << e.what();
        }
        // A refused call must send no reports and leave the level's extents and blocks as they
        // were.
        EXPECT_TRUE(listener.steps.empty()) << name;
        EXPECT_EQ(level.width, 8) << name;
        EXPECT_EQ(level.depth, 8) << name;
        EXPECT_EQ(level.height, 8) << name;
        EXPECT_EQ(level.getBlocks(), blocks) << name;
    }
}

}  // namespace
