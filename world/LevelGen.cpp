#include "world/LevelGen.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <utility>

#include "world/CombinedNoise.h"
#include "world/Level.h"
#include "world/LevelLoaderListener.h"
#include "world/OctaveNoise.h"
#include "world/Tile.h"

namespace {

constexpr int kOctaves = 8;
constexpr double kPi = 3.141592653589793;
// The ore phase's count, cells × abundance with an abundance of at most 90,
// must fit in 32 signed bits: at most 2,147,483,647 / 90 cells.
constexpr int64_t kMaxCells = 2147483647 / 90;

uint8_t tileId(const Tile* tile) { return static_cast<uint8_t>(tile->id); }

}  // namespace

// What tells a cave from an ore vein; the worm's walk is otherwise the same.
struct LevelGen::WormKind {
    bool drawsPitch;       // veins draw a seventh float for their initial pitch
    float lengthFactor;    // multiplies the drawn length
    double radiusFactor;   // K: the radius swells from 1 to 1 + K mid-way
    uint8_t replacement;   // what a carved rock cell becomes
};

LevelGen::LevelGen(LevelLoaderListener* listener) : listener(listener) {}

LevelGen::LevelGen(LevelLoaderListener* listener, uint32_t seed) : random(seed), listener(listener) {}

LevelGen::~LevelGen() = default;

void LevelGen::generateLevel(Level* level, const char* creator, int width, int depth, int height) {
    if (width < 1 || depth < 1 || height < 1)
        throw std::invalid_argument("LevelGen: every extent must be at least 1");
    // Checked in steps so that the 64-bit product itself cannot overflow.
    const int64_t columns = static_cast<int64_t>(width) * depth;
    if (columns > kMaxCells || columns * height > kMaxCells)
        throw std::invalid_argument("LevelGen: width * depth * height * 90 must not exceed 2147483647");

    listener->beginLevelLoading("Generating level");
    this->height = height;
    this->depth = depth;
    this->width = width;
    blocks.assign(static_cast<size_t>(columns) * static_cast<size_t>(height), 0);
    heightmap.assign(static_cast<size_t>(columns), 0);

    listener->levelLoadUpdate("Raising..");
    raise(heightmap);
    listener->levelLoadUpdate("Eroding..");
    erode(heightmap);
    listener->levelLoadUpdate("Soiling..");
    soil(heightmap);
    listener->levelLoadUpdate("Carving..");
    carve();
    listener->levelLoadUpdate("Watering..");
    addWaterAndLava();
    listener->levelLoadUpdate("Growing..");
    growSurface(heightmap);
    listener->levelLoadUpdate("Planting..");
    addTrees(heightmap);
    listener->levelLoadUpdate("Finalizing..");
    listener->levelLoadProgress(50);

    // Note the level's argument order: height before depth.
    level->setData(width, height, depth, blocks);
    level->initTransient();
    level->createTime = static_cast<int64_t>(std::time(nullptr));
    level->creator = creator;
    level->name = "A Nice World";

    listener->levelLoadUpdate("Done");
    listener->levelLoadProgress(100);
}

void LevelGen::reportItem(int64_t i, int64_t n) {
    // A single item would divide by zero; it reports the middle instead.
    listener->levelLoadProgress(n == 1 ? 50 : static_cast<int>(i * 100 / (n - 1)));
}

// ---- Terrain ----

void LevelGen::raise(std::vector<int32_t>& heightmap) {
    auto noise1 = std::make_unique<OctaveNoise>(random, kOctaves);
    auto noise2 = std::make_unique<OctaveNoise>(random, kOctaves);
    auto noise3 = std::make_unique<OctaveNoise>(random, kOctaves);
    auto noise4 = std::make_unique<OctaveNoise>(random, kOctaves);
    auto noise5 = std::make_unique<OctaveNoise>(random, kOctaves);
    const CombinedNoise c1(std::move(noise2), std::move(noise1));
    const CombinedNoise c2(std::move(noise4), std::move(noise3));
    for (int x = 0; x < width; ++x) {
        reportItem(x, width);
        raiseColumn(heightmap, x, c1, c2, *noise5);
    }
}

void LevelGen::raiseColumn(std::vector<int32_t>& heightmap, int x, const Noise& c1, const Noise& c2,
                           const Noise& selector) const {
    const double xs = static_cast<double>(static_cast<float>(x) * 1.3f);
    for (int z = 0; z < depth; ++z) {
        const double zs = static_cast<double>(static_cast<float>(z) * 1.3f);
        const double low = c1.compute(xs, zs) * 0.125 - 8.0;
        const double chooser = selector.compute(x, z) * 0.125;
        // The high field only matters where the selector lets it; noise is
        // pure, so skipping it elsewhere changes nothing.
        const double high = chooser > 0.0 ? low : c2.compute(xs, zs) / 6.0 + 6.0;
        heightmap[static_cast<size_t>(x) + static_cast<size_t>(z) * width] = raisedHeight(low, high, chooser);
    }
}

int32_t LevelGen::raisedHeight(double low, double high, double selector) {
    double h = selector > 0.0 || low >= high ? low : high;
    h *= 0.5;
    if (h < 0.0) h *= 0.5;
    return static_cast<int32_t>(h);
}

void LevelGen::erode(std::vector<int32_t>& heightmap) {
    auto noise1 = std::make_unique<OctaveNoise>(random, kOctaves);
    auto noise2 = std::make_unique<OctaveNoise>(random, kOctaves);
    auto noise3 = std::make_unique<OctaveNoise>(random, kOctaves);
    auto noise4 = std::make_unique<OctaveNoise>(random, kOctaves);
    const CombinedNoise c1(std::move(noise2), std::move(noise1));
    const CombinedNoise c2(std::move(noise4), std::move(noise3));
    for (int x = 0; x < width; ++x) {
        reportItem(x, width);
        erodeColumn(heightmap, x, c1, c2);
    }
}

void LevelGen::erodeColumn(std::vector<int32_t>& heightmap, int x, const Noise& c1, const Noise& c2) const {
    const double X = 2.0 * x;
    for (int z = 0; z < depth; ++z) {
        const double Z = 2.0 * z;
        if (c1.compute(X, Z) * 0.125 > 2.0) {
            // The parity field is read only where erosion applies.
            const int32_t f = c2.compute(X, Z) > 0.0 ? 1 : 0;
            int32_t& v = heightmap[static_cast<size_t>(x) + static_cast<size_t>(z) * width];
            v = erodedHeight(v, f);
        }
    }
}

void LevelGen::soil(std::vector<int32_t>& heightmap) {
    const OctaveNoise noise(random, kOctaves);
    // The column tops first, then the cells layer by layer: the cells of one
    // column lie a whole layer apart, so filling column by column would miss
    // the cache on nearly every cell.
    std::vector<int32_t> rockTops(heightmap.size());
    for (int x = 0; x < width; ++x) {
        reportItem(x, width);
        soilColumn(heightmap, rockTops, x, noise);
    }
    for (int32_t y = 0; y < height; ++y) fillSoilLayer(heightmap, rockTops, y);
}

void LevelGen::soilColumn(std::vector<int32_t>& heightmap, std::vector<int32_t>& rockTops, int x,
                          const Noise& thicknessNoise) const {
    for (int z = 0; z < depth; ++z) {
        const size_t column = static_cast<size_t>(x) + static_cast<size_t>(z) * width;
        const int32_t thickness = static_cast<int32_t>(thicknessNoise.compute(x, z) / 24.0) - 4;
        const int32_t dirtTop = height / 2 + heightmap[column];
        const int32_t rockTop = dirtTop + thickness;
        heightmap[column] = dirtTop > rockTop ? dirtTop : rockTop;
        rockTops[column] = rockTop;
    }
}

void LevelGen::fillSoilLayer(const std::vector<int32_t>& heightmap, const std::vector<int32_t>& rockTops,
                             int32_t y) {
    const uint8_t rock = tileId(Tile::rock);
    const uint8_t dirt = tileId(Tile::dirt);
    const size_t columns = heightmap.size();
    uint8_t* cells = &blocks[static_cast<size_t>(y) * columns];
    // Dirt lies between the rock and the column's top, which is the dirt top
    // wherever the rock stays below it.
    for (size_t column = 0; column < columns; ++column)
        cells[column] = y <= rockTops[column] ? rock : (y <= heightmap[column] ? dirt : 0);
}

// ---- Caves and ores ----

void LevelGen::carve() {
    const int64_t cells = static_cast<int64_t>(width) * depth * height;
    const int64_t caves = cells >= 16384 ? cells >> 14 : 0;
    const WormKind cave{false, 1.0f, 2.5, 0};
    for (int64_t i = 0; i < caves; ++i) {
        reportItem(i, caves);
        worm(cave);
    }
    listener->levelLoadUpdate("Adding minerals..");
    listener->levelLoadProgress(25);
    addVeins(Tile::coalOre->id, 90);
    listener->levelLoadProgress(50);
    addVeins(Tile::ironOre->id, 75);
    listener->levelLoadProgress(75);
    addVeins(Tile::goldOre->id, 50);
    listener->levelLoadProgress(100);
}

void LevelGen::addVeins(int tile, int abundance) {
    const int64_t product = static_cast<int64_t>(width) * depth * height * abundance;
    const int64_t veins = product >= 640000 ? product / 640000 : 0;
    const float factor = static_cast<float>(abundance) / 100.0f;
    const WormKind vein{true, factor, static_cast<double>(factor), static_cast<uint8_t>(tile)};
    for (int64_t i = 0; i < veins; ++i) worm(vein);
}

void LevelGen::worm(const WormKind& kind) {
    float x = static_cast<float>(width) * random.nextFloat();
    float y = static_cast<float>(height) * random.nextFloat();
    float z = static_cast<float>(depth) * random.nextFloat();
    const float f4 = random.nextFloat();
    const float f5 = random.nextFloat();
    const float f6 = random.nextFloat();
    const int32_t length = static_cast<int32_t>((f5 + f4) * 75.0f * kind.lengthFactor);
    float yaw = static_cast<float>(static_cast<double>(f6 + f6) * kPi);
    float pitch = 0.0f;
    if (kind.drawsPitch) {
        const float f7 = random.nextFloat();
        pitch = static_cast<float>(static_cast<double>(f7 + f7) * kPi);
    }
    float yawSpeed = 0.0f;
    float pitchSpeed = 0.0f;

    const uint8_t rock = tileId(Tile::rock);
    const size_t layer = static_cast<size_t>(width) * depth;
    const double lengthAsFloat = static_cast<double>(static_cast<float>(length));
    for (int32_t j = 0; j < length; ++j) {
        x += std::sin(yaw) * std::cos(pitch);
        z += std::cos(yaw) * std::cos(pitch);
        y += std::sin(pitch);
        const float a = random.nextFloat();
        const float b = random.nextFloat();
        const float c = random.nextFloat();
        const float d = random.nextFloat();
        const float rad = static_cast<float>(
            kind.radiusFactor * std::sin(static_cast<double>(static_cast<float>(j)) * kPi / lengthAsFloat) + 1.0);

        // The outermost layer of the world is never touched, so the box is
        // clipped to 1 .. extent - 2. Each cell's fate depends on that cell
        // alone, so the box is walked in memory order.
        const int32_t x0 = std::max(static_cast<int32_t>(x - rad), 1);
        const int32_t x1 = std::min(static_cast<int32_t>(x + rad), width - 2);
        const int32_t y0 = std::max(static_cast<int32_t>(y - rad), 1);
        const int32_t y1 = std::min(static_cast<int32_t>(y + rad), height - 2);
        const int32_t z0 = std::max(static_cast<int32_t>(z - rad), 1);
        const int32_t z1 = std::min(static_cast<int32_t>(z + rad), depth - 2);
        const float radSquared = rad * rad;
        for (int32_t cy = y0; cy <= y1; ++cy) {
            const float dy = static_cast<float>(cy) - y;
            // The vertical distance counts twice: caves are flatter than wide.
            const float dy2 = 2.0f * (dy * dy);
            for (int32_t cz = z0; cz <= z1; ++cz) {
                const float dz = static_cast<float>(cz) - z;
                uint8_t* row = &blocks[static_cast<size_t>(cy) * layer + static_cast<size_t>(cz) * width];
                for (int32_t cx = x0; cx <= x1; ++cx) {
                    const float dx = static_cast<float>(cx) - x;
                    if (dz * dz + (dy2 + dx * dx) < radSquared && row[cx] == rock) row[cx] = kind.replacement;
                }
            }
        }

        if (j == length - 1) break;
        yaw += 0.2f * yawSpeed;
        yawSpeed = 0.9f * yawSpeed + (a - b);
        pitch = (pitch + 0.5f * pitchSpeed) * 0.5f;
        pitchSpeed = 0.9f * pitchSpeed + (c - d);
    }
}

// ---- Water and lava ----

void LevelGen::addWaterAndLava() {
    const uint8_t water = tileId(Tile::water);
    const uint8_t lava = tileId(Tile::lava);
    const int32_t waterLevel = height / 2 - 1;

    if (waterLevel >= 0) {
        for (int x = 0; x < width; ++x) {
            floodFill(x, waterLevel, 0, water);
            floodFill(x, waterLevel, depth - 1, water);
        }
        for (int z = 0; z < depth; ++z) {
            floodFill(0, waterLevel, z, water);
            floodFill(width - 1, waterLevel, z, water);
        }
    }

    const int64_t columns = static_cast<int64_t>(width) * depth;
    const int64_t springs = columns >= 200 ? columns / 200 : 0;
    for (int64_t i = 0; i < springs; ++i) {
        reportItem(i, springs);
        const int x = random.nextInt(width);
        const int y = waterLevel - random.nextInt(2);
        const int z = random.nextInt(depth);
        if (y >= 0 && cellAt(x, y, z) == 0) floodFill(x, y, z, water);
    }

    listener->levelLoadUpdate("Melting..");
    const int64_t cells = columns * height;
    const int64_t pools = cells >= 10000 ? cells / 10000 : 0;
    const int32_t lavaRange = height / 4;
    for (int64_t i = 0; i < pools; ++i) {
        reportItem(i, pools);
        const int x = random.nextInt(width);
        // With no range (height below 4) nextInt(0) would give a raw value
        // far outside the world: the draw is still made, the pool is not.
        const int y = random.nextInt(lavaRange);
        const int z = random.nextInt(depth);
        if (lavaRange > 0 && cellAt(x, y, z) == 0) floodFill(x, y, z, lava);
    }
}

void LevelGen::floodFill(int x, int y, int z, unsigned char tile) {
    const size_t layer = static_cast<size_t>(width) * depth;
    const int32_t start = static_cast<int32_t>(static_cast<size_t>(y) * layer + static_cast<size_t>(z) * width + x);
    // Most border fills start in water an earlier fill placed; they need no stack.
    if (blocks[start] != 0) return;

    std::vector<int32_t> stack;
    stack.reserve(layer);
    stack.push_back(start);
    uint8_t* cells = blocks.data();
    // Only cells that are air when seen are pushed: a cell that is not air
    // now never becomes air during the fill, so the filled set is unchanged.
    auto push = [&](int32_t index) {
        if (cells[index] == 0) stack.push_back(index);
    };
    const int32_t w = width;
    const int32_t rowsAndColumns = static_cast<int32_t>(layer);
    while (!stack.empty()) {
        const int32_t index = stack.back();
        stack.pop_back();
        if (cells[index] != 0) continue;
        cells[index] = tile;
        const int32_t cy = index / rowsAndColumns;
        const int32_t inLayer = index - cy * rowsAndColumns;
        const int32_t cz = inLayer / w;
        const int32_t cx = inLayer - cz * w;
        if (cx > 0) push(index - 1);
        if (cx < width - 1) push(index + 1);
        if (cz > 0) push(index - w);
        if (cz < depth - 1) push(index + w);
        if (cy > 0) push(index - rowsAndColumns);
    }
}

// ---- Surface and trees ----

void LevelGen::growSurface(const std::vector<int32_t>& heightmap) {
    listener->levelLoadUpdate("Growing..");
    const OctaveNoise sandNoise(random, kOctaves);
    const OctaveNoise gravelNoise(random, kOctaves);
    for (int x = 0; x < width; ++x) {
        reportItem(x, width);
        growSurfaceColumn(heightmap, x, sandNoise, gravelNoise);
    }
}

void LevelGen::growSurfaceColumn(const std::vector<int32_t>& heightmap, int x, const Noise& sandNoise,
                                 const Noise& gravelNoise) {
    const uint8_t water = tileId(Tile::water);
    const uint8_t calmWater = tileId(Tile::calmWater);
    const uint8_t grass = tileId(Tile::grass);
    const uint8_t sand = tileId(Tile::sand);
    const uint8_t gravel = tileId(Tile::gravel);
    const int32_t sea = height / 2;
    for (int z = 0; z < depth; ++z) {
        const int32_t y = heightmap[static_cast<size_t>(x) + static_cast<size_t>(z) * width];
        if (y < 0 || y >= height - 1) continue;
        uint8_t& cell = cellAt(x, y, z);
        const uint8_t above = cellAt(x, y + 1, z);
        // The noises are read only where their answer is used; they are pure,
        // so the result is the same as reading them for every column.
        if (above == water || above == calmWater) {
            if (y < sea && gravelNoise.compute(x, z) > 12.0) cell = gravel;
        } else if (above == 0) {
            cell = y < sea && sandNoise.compute(x, z) > 8.0 ? sand : grass;
        }
    }
}

void LevelGen::addTrees(const std::vector<int32_t>& heightmap) {
    const uint8_t grass = tileId(Tile::grass);
    const uint8_t dirt = tileId(Tile::dirt);
    const uint8_t log = tileId(Tile::log);
    const uint8_t leaves = tileId(Tile::leaves);
    // Every cell the tree will occupy, plus a layer above it, must be inside
    // the world and air; the radius-2 layers keep trunks two cells from the
    // x and z borders.
    auto isClear = [&](int x, int y0, int top, int z) {
        for (int y = y0; y <= top + 1; ++y) {
            const int r = y >= top - 2 ? 2 : 1;
            for (int cx = x - r; cx <= x + r; ++cx) {
                for (int cz = z - r; cz <= z + r; ++cz) {
                    if (cx < 0 || cz < 0 || cx >= width || cz >= depth) return false;
                    if (cellAt(cx, y, cz) != 0) return false;
                }
            }
        }
        return true;
    };

    const int64_t clusters = static_cast<int64_t>(width) * depth / 4000;
    for (int64_t i = 0; i < clusters; ++i) {
        reportItem(i, clusters);
        const int x0 = random.nextInt(width);
        const int z0 = random.nextInt(depth);
        for (int attempt = 0; attempt < 20; ++attempt) {
            int x = x0;
            int z = z0;
            for (int step = 0; step < 20; ++step) {
                // Separate statements: the draws must come in this order.
                const int right = random.nextInt(6);
                const int left = random.nextInt(6);
                x += right - left;
                const int forward = random.nextInt(6);
                const int back = random.nextInt(6);
                z += forward - back;
                if (x < 0 || z < 0 || x >= width || z >= depth) continue;

                const int32_t s = heightmap[static_cast<size_t>(x) + static_cast<size_t>(z) * width];
                const int32_t y0 = s + 1;
                const int32_t trunk = random.nextInt(3) + 4;
                const int32_t top = y0 + trunk;
                if (y0 <= 0 || top + 1 >= height) continue;
                if (!isClear(x, y0, top, z)) continue;
                if (cellAt(x, s, z) != grass) continue;

                cellAt(x, s, z) = dirt;
                for (int y = top - 3; y <= top; ++y) {
                    const int rad = 1 - (y - top) / 2;
                    for (int cx = x - rad; cx <= x + rad; ++cx) {
                        for (int cz = z - rad; cz <= z + rad; ++cz) {
                            if (std::abs(cx - x) == rad && std::abs(cz - z) == rad) {
                                // The bit is drawn even on the top layer,
                                // whose corners stay bare anyway.
                                if (random.nextInt(2) == 1 || y == top) continue;
                            }
                            cellAt(cx, y, cz) = leaves;
                        }
                    }
                }
                for (int y = y0; y < top; ++y) cellAt(x, y, z) = log;
            }
        }
    }
    listener->levelLoadProgress(100);
}
