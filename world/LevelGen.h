#pragma once

#include <cstdint>
#include <vector>

#include "world/Random.h"

class Level;
class LevelLoaderListener;
class Noise;

// Builds a complete new world from noise into a Level: a terraced height map
// (raise, erode), rock and dirt columns (soil), caves and ore veins (carve),
// seas and lakes of water and pools of lava (addWaterAndLava), grass, sand and
// gravel (growSurface) and tree clusters (addTrees); then hands the blocks to
// the level. Every draw comes from the generator's own Random, seeded once
// from the system's entropy source, so worlds are never reproducible.
//
// Not thread-safe: one thread at a time uses a generator, and the listener is
// called on that thread.
class LevelGen {
public:
    // The caller keeps `listener` alive as long as the generator is used.
    explicit LevelGen(LevelLoaderListener* listener);
    ~LevelGen();

    LevelGen(const LevelGen&) = delete;
    LevelGen& operator=(const LevelGen&) = delete;

    // Generates a world of width (x) × depth (z) × height (y, vertical) cells
    // into `level` (which must exist), replacing whatever it held, and reports
    // every step to the listener. `creator` is never null.
    //
    // Throws std::invalid_argument, before any report and without touching the
    // level, when an extent is below 1 or width × depth × height × 90 exceeds
    // 2,147,483,647 (the cell counts are formed in 32-bit arithmetic). An
    // allocation failure propagates; the level is untouched by any failure.
    void generateLevel(Level* level, const char* creator, int width, int depth, int height);

    // The world of the latest generation, kept after generateLevel returns.
    // Read-only for everyone but the generator; a listener may read them
    // between reports to watch the phases.
    int32_t width = 0;   // along x
    int32_t depth = 0;   // along z
    int32_t height = 0;  // along y, the vertical axis
    // Tile ids, index (y * depth + z) * width + x, as in the level; 0 is air.
    std::vector<uint8_t> blocks;
    // One value per column, index x + z * width. After raise and erode: the
    // terrain height as an offset from height / 2. From soil on: the y of the
    // column's topmost solid cell as soil left it (may lie outside 0 ..
    // height - 1 in extreme columns).
    std::vector<int32_t> heightmap;

protected:
    // A generator whose random source starts from `seed` instead of the
    // entropy source, so that a test can follow its draws one by one.
    LevelGen(LevelLoaderListener* listener, uint32_t seed);

    // The phases, in the order generateLevel runs them. Protected so that a
    // test can drive one of them on arrays it prepared.
    void raise(std::vector<int32_t>& heightmap);
    void erode(std::vector<int32_t>& heightmap);
    void soil(std::vector<int32_t>& heightmap);
    void carve();
    void addVeins(int tile, int abundance);
    void addWaterAndLava();
    void growSurface(const std::vector<int32_t>& heightmap);
    void addTrees(const std::vector<int32_t>& heightmap);

    // The stored height of a raised column from its two candidate heights
    // and the selector's value: low where the selector is above 0, else the
    // larger one; halved, and halved again when negative; truncated.
    static int32_t raisedHeight(double low, double high, double selector);
    // A height stepped by erosion to the parity of f (0 or 1): terraces two
    // cells high.
    static int32_t erodedHeight(int32_t v, int32_t f) { return ((v - f) / 2) * 2 + f; }

    // Fills the air connected to the start cell (inside the world) along x,
    // along z and downward with `tile`; never upward. A start cell that is not
    // air fills nothing.
    void floodFill(int x, int y, int z, unsigned char tile);

    // Every draw of every phase comes from here, in the phases' fixed order.
    Random random;

private:
    struct WormKind;

    // The cell (x, y, z) of blocks; the caller keeps it inside the world.
    uint8_t& cellAt(int x, int y, int z) { return blocks[(static_cast<size_t>(y) * depth + z) * width + x]; }

    // Reports item i of n as i * 100 / (n - 1), or 50 when n is 1.
    void reportItem(int64_t i, int64_t n);
    void worm(const WormKind& kind);

    // Per-column work of the column phases (and soil's per-layer fill). Each
    // writes only its own column (or layer) and only reads the noises, so the
    // columns could be spread over threads.
    void raiseColumn(std::vector<int32_t>& heightmap, int x, const Noise& c1, const Noise& c2,
                     const Noise& selector) const;
    void erodeColumn(std::vector<int32_t>& heightmap, int x, const Noise& c1, const Noise& c2) const;
    void soilColumn(std::vector<int32_t>& heightmap, std::vector<int32_t>& rockTops, int x,
                    const Noise& thicknessNoise) const;
    void fillSoilLayer(const std::vector<int32_t>& heightmap, const std::vector<int32_t>& rockTops, int32_t y);
    void growSurfaceColumn(const std::vector<int32_t>& heightmap, int x, const Noise& sandNoise,
                           const Noise& gravelNoise);

    LevelLoaderListener* listener;  // not owned
};
