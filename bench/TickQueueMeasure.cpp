// Measures how long the scheduled-tick queue of a level gets, in ordinary play
// on generated worlds of the server's size and under the block-change floods a
// hostile client can send. Prints one line per run: the longest the queue was
// (sampled after every tick and at every stored change), the stored changes
// and the game time simulated.
//
//   tick_queue_measure [worlds]      (default 2)
//
// Ordinary play, on each world, with random ticks on as the server runs them:
//   idle     ten minutes of game time with nobody playing;
//   dig      a player tunnels into a lake at the water's height, one block every
//            4 ticks (5 per second), then the water runs in;
//   fastdig  the same tunnel, then 50 cells of the lake floor under water, one
//            block every tick (20 per second, faster than anyone clicks);
//   cave     a player in a cave under a lake breaks the rock ceiling up into it,
//            one block every 4 ticks, then the water floods the cave for ten
//            minutes (the three largest caves found under lakes, and the
//            ones at a quarter and at half of that list).
// Floods, for 30 seconds of game time, at 1, 32 and 1000 changes per tick:
//   flood-over     dirt and rock alternating on one cell above a lake;
//   flood-in       the same on a cell inside a lake (water on every side);
//   flood-sponge   a sponge placed and removed inside a lake (1 and 32 only).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "bench/SilentListener.h"
#include "world/Level.h"
#include "world/LevelGen.h"
#include "world/LevelServer.h"
#include "world/Tile.h"

namespace {

constexpr int kWidth = 512, kDepth = 512, kHeight = 64;
constexpr int kTicksPerSecond = 20;
constexpr int kWaterY = kHeight / 2 - 1;  // the sea's surface layer

// Watches the queue at every stored change, which is where it grows.
class Probe : public LevelServer {
public:
    explicit Probe(Level& level) : level(level) { level.server = this; }
    ~Probe() override { level.server = nullptr; }

    void sendBlockUpdate(int, int, int, int) override {
        ++changes;
        sample();
    }
    void sample() { peak = std::max(peak, level.tickQueue.size()); }

    Level& level;
    size_t peak = 0;
    long changes = 0;
};

bool isWater(int id) { return id == Tile::water->id || id == Tile::calmWater->id; }

bool isGround(int id) { return id != 0 && !Level::isLiquidTile(id); }

struct Cell {
    int x, y, z;
};

class Measure {
public:
    explicit Measure(const std::vector<uint8_t>& world) : world(world) {}

    void report(const char* name, int worldNumber, const Probe& probe, long ticks) {
        std::printf("world %d  %-22s peak %8zu  changes %8ld  game time %6.1f s\n", worldNumber, name, probe.peak,
                    probe.changes, static_cast<double>(ticks) / kTicksPerSecond);
        std::fflush(stdout);
    }

    // A fresh copy of the generated world, queue empty, random ticks on.
    void reset() {
        level.setData(kWidth, kHeight, kDepth, world);
        level.randomTicks = true;
    }

    void tick(Probe& probe) {
        level.tick();
        probe.sample();
    }

    // Ticks until the queue has been empty for ten seconds or maxTicks ran.
    long settle(Probe& probe, long maxTicks) {
        long ticks = 0, quiet = 0;
        while (ticks < maxTicks && quiet < 10 * kTicksPerSecond) {
            tick(probe);
            ++ticks;
            quiet = level.tickQueue.empty() ? quiet + 1 : 0;
        }
        return ticks;
    }

    // Breaks the cells in order, one every `interval` ticks.
    long dig(Probe& probe, const std::vector<Cell>& cells, int interval) {
        long ticks = 0;
        for (const Cell& c : cells) {
            level.setTile(c.x, c.y, c.z, 0);
            for (int i = 0; i < interval; ++i, ++ticks) tick(probe);
        }
        return ticks;
    }

    // Shore cells: water at the sea's height with eight ground cells east of
    // it, under ground as well, so a tunnel dug there from the east ends in
    // the lake.
    std::vector<Cell> shores() const {
        std::vector<Cell> found;
        for (int z = 8; z < kDepth - 8; z += 3) {
            for (int x = 8; x < kWidth - 16; ++x) {
                if (!isWater(at(x, kWaterY, z))) continue;
                bool ground = true;
                for (int k = 1; k <= 8 && ground; ++k)
                    ground = isGround(at(x + k, kWaterY, z)) && isGround(at(x + k, kWaterY + 1, z));
                if (ground) found.push_back({x, kWaterY, z});
            }
        }
        return found;
    }

    // A lake's floor with a cave under it: `ceiling` are the one to four
    // ground cells between the two, lowest first; `volume` the air cells the
    // water would fill from the cave.
    struct CaveRoof {
        long volume;
        std::vector<Cell> ceiling;
    };

    // Ordered by volume, largest first.
    std::vector<CaveRoof> caveRoofs() const {
        std::vector<CaveRoof> found;
        for (int z = 2; z < kDepth - 2; z += 7) {
            for (int x = 2; x < kWidth - 2; x += 7) {
                for (int y = kHeight - 2; y > 5; --y) {
                    if (!isWater(at(x, y, z)) || !isGround(at(x, y - 1, z))) continue;
                    std::vector<Cell> ceiling;
                    int below = y - 1;
                    for (; below > 0 && isGround(at(x, below, z)) && ceiling.size() < 4; --below)
                        ceiling.insert(ceiling.begin(), {x, below, z});
                    if (at(x, below, z) == 0) found.push_back({floodVolume({x, below, z}), ceiling});
                    break;
                }
            }
        }
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.volume > b.volume; });
        return found;
    }

    // The first cell found, from high up, with water in every cell within
    // two of it; x is -1 when there is none.
    Cell lakeInterior() const {
        for (int y = kWaterY - 2; y > 2; --y)
            for (int z = 3; z < kDepth - 3; ++z)
                for (int x = 3; x < kWidth - 3; ++x) {
                    bool deep = true;
                    for (int dx = -2; dx <= 2 && deep; ++dx)
                        for (int dy = -2; dy <= 2 && deep; ++dy)
                            for (int dz = -2; dz <= 2 && deep; ++dz) deep = isWater(at(x + dx, y + dy, z + dz));
                    if (deep) return {x, y, z};
                }
        return {-1, -1, -1};
    }

    // The cell just above the water in the column of `cell`.
    Cell aboveWater(Cell cell) const {
        while (isWater(at(cell.x, cell.y, cell.z))) ++cell.y;
        return cell;
    }

    const std::vector<uint8_t>& world;
    Level level;

private:
    int at(int x, int y, int z) const {
        if (x < 0 || y < 0 || z < 0 || x >= kWidth || y >= kHeight || z >= kDepth) return 0;
        return world[(static_cast<size_t>(y) * kDepth + z) * kWidth + x];
    }

    // Air cells that water entering at `start` reaches, moving sideways and
    // down as it flows.
    long floodVolume(Cell start) const {
        std::vector<bool> seen(world.size(), false);
        std::deque<Cell> open{start};
        long volume = 0;
        while (!open.empty()) {
            Cell c = open.front();
            open.pop_front();
            if (c.x < 0 || c.y < 0 || c.z < 0 || c.x >= kWidth || c.y >= kHeight || c.z >= kDepth) continue;
            size_t i = (static_cast<size_t>(c.y) * kDepth + c.z) * kWidth + c.x;
            if (seen[i] || world[i] != 0) continue;
            seen[i] = true;
            ++volume;
            open.push_back({c.x - 1, c.y, c.z});
            open.push_back({c.x + 1, c.y, c.z});
            open.push_back({c.x, c.y, c.z - 1});
            open.push_back({c.x, c.y, c.z + 1});
            open.push_back({c.x, c.y - 1, c.z});
        }
        return volume;
    }
};

void flood(Measure& m, int worldNumber, const char* name, Cell cell, int perTick, const int ids[2]) {
    m.reset();
    Probe probe(m.level);
    const long ticks = 30 * kTicksPerSecond;
    long sent = 0;
    for (long t = 0; t < ticks; ++t) {
        for (int i = 0; i < perTick; ++i, ++sent) m.level.setTile(cell.x, cell.y, cell.z, ids[sent % 2]);
        m.tick(probe);
    }
    std::string label = std::string(name) + " " + std::to_string(perTick) + "/tick";
    m.report(label.c_str(), worldNumber, probe, ticks);
}

}  // namespace

int main(int argc, char** argv) {
    const int worlds = argc > 1 ? std::atoi(argv[1]) : 2;
    for (int w = 1; w <= worlds; ++w) {
        SilentListener listener;
        LevelGen generator(&listener);
        Level generated;
        generator.generateLevel(&generated, "measure", kWidth, kDepth, kHeight);
        Measure m(generated.getBlocks());

        {
            m.reset();
            Probe probe(m.level);
            const long ticks = 10 * 60 * kTicksPerSecond;
            for (long t = 0; t < ticks; ++t) m.tick(probe);
            m.report("idle", w, probe, ticks);
        }

        // Eight tunnels spread over the shores found.
        std::vector<Cell> shores = m.shores();
        size_t dug = 0;
        for (size_t i = 0; i < shores.size() && dug < 8; i += std::max<size_t>(1, shores.size() / 8), ++dug) {
            const Cell s = shores[i];
            std::vector<Cell> tunnel;
            for (int k = 8; k >= 1; --k) tunnel.push_back({s.x + k, s.y, s.z});
            for (const bool fast : {false, true}) {
                m.reset();
                Probe probe(m.level);
                long ticks = m.dig(probe, tunnel, fast ? 1 : 4);
                if (fast) {
                    // Then the lake floor west of the tunnel, under water.
                    std::vector<Cell> floor;
                    for (int dz = -2; dz <= 2; ++dz) {
                        for (int dx = 1; dx <= 5; ++dx) {
                            const int x = s.x - dx, z = s.z + dz;
                            int y = s.y;
                            while (y > 1 && isWater(m.level.getTile(x, y, z))) --y;
                            for (int k = 0; k < 2 && isGround(m.level.getTile(x, y - k, z)); ++k)
                                floor.push_back({x, y - k, z});
                        }
                    }
                    ticks += m.dig(probe, floor, 1);
                }
                ticks += m.settle(probe, 10 * 60 * kTicksPerSecond);
                m.report(fast ? "fastdig" : "dig", w, probe, ticks);
            }
        }

        // The largest caves under lakes, and a few smaller ones.
        const std::vector<Measure::CaveRoof> roofs = m.caveRoofs();
        for (size_t pick : {size_t{0}, size_t{1}, size_t{2}, roofs.size() / 4, roofs.size() / 2}) {
            if (pick >= roofs.size()) continue;
            m.reset();
            Probe probe(m.level);
            long ticks = m.dig(probe, roofs[pick].ceiling, 4);
            // Only the cells a scheduled tick fills are scheduled again; the
            // cells that water falls into move on when a random tick draws
            // them, so the flood goes on long after the queue is empty.
            for (const long end = ticks + 10 * 60 * kTicksPerSecond; ticks < end; ++ticks) m.tick(probe);
            const std::string label = "cave " + std::to_string(roofs[pick].volume) + " cells";
            m.report(label.c_str(), w, probe, ticks);
        }

        const Cell inside = m.lakeInterior();
        if (inside.x >= 0) {
            const int blocks[2] = {Tile::dirt->id, Tile::rock->id};
            const int sponge[2] = {Tile::sponge->id, 0};
            for (int perTick : {1, 32, 1000}) {
                flood(m, w, "flood-over", m.aboveWater(inside), perTick, blocks);
                flood(m, w, "flood-in", inside, perTick, blocks);
            }
            for (int perTick : {1, 32}) flood(m, w, "flood-sponge", inside, perTick, sponge);
        }
    }
    return 0;
}
