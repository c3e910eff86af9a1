#include "world/Level.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <typeinfo>

#include "platform/AtomicFile.h"
#include "platform/InputFile.h"
#include "world/CalmLiquidTile.h"
#include "world/ErrorLines.h"
#include "world/FallingTile.h"
#include "world/GlassTile.h"
#include "world/LogTile.h"
#include "world/SpongeTile.h"
#include "world/Tile.h"
#include "world/TransparentTile.h"

namespace {

constexpr uint32_t kMagic = 0xDEADBEEFu;
constexpr int32_t kVersion = 1;
constexpr size_t kHeaderSize = 36;
constexpr int kQueuePassInterval = 5;     // ticks between passes over the queue
constexpr size_t kQueuePassLimit = 1000;  // entries handled by one pass
constexpr int kCellsPerRandomTick = 200;
// Cells of the random ticks asked from memory before they are read.
constexpr int64_t kPrefetchAhead = 32;
constexpr int kSpawnTries = 1000;
constexpr int kSpongeId = 19;
constexpr int kSpongeReach = 2;

Tile* tileFor(int id) { return id > 0 ? Tile::tiles[id] : nullptr; }

// Whether a sponge lies in the cube of kSpongeReach cells around (x, y, z),
// the cell itself included.
bool spongeWithinReach(const Level& level, int x, int y, int z) {
    for (int xx = x - kSpongeReach; xx <= x + kSpongeReach; ++xx)
        for (int yy = y - kSpongeReach; yy <= y + kSpongeReach; ++yy)
            for (int zz = z - kSpongeReach; zz <= z + kSpongeReach; ++zz)
                if (level.getTile(xx, yy, zz) == kSpongeId) return true;
    return false;
}

// Ids whose tile does something when ticked. Most cells a random tick draws
// are air or plain solid blocks whose tick is empty; skipping those keeps the
// hot loop free of a hard-to-predict branch and an indirect call per cell,
// which is what lets the memory reads of successive ticks overlap. Only
// classes known to keep the empty tick are skipped, so any other tile
// (including ones added later) is still ticked.
std::array<bool, 256> tickingIds() {
    std::array<bool, 256> ticking{};
    for (int id = 1; id < 256; ++id) {
        const Tile* tile = Tile::tiles[id];
        if (tile == nullptr) continue;
        const std::type_info& type = typeid(*tile);
        ticking[id] = type != typeid(Tile) && type != typeid(TransparentTile) && type != typeid(GlassTile) &&
                      type != typeid(FallingTile) && type != typeid(SpongeTile) && type != typeid(LogTile) &&
                      type != typeid(CalmLiquidTile);
    }
    return ticking;
}

void putInt(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t getInt(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
           static_cast<uint32_t>(in[3]) << 24;
}

// The one writer of the file format; save() and saveSnapshot() both end here
// so that they write identical bytes.
bool writeLevelFile(const std::string& path, const std::array<int32_t, 7>& fields, const uint8_t* blocks,
                    size_t size) {
    // A directory at the path cannot be opened as a file for writing. The
    // temporary file beside it could, and only the final rename would fail,
    // after writing the whole level for nothing.
    std::error_code error;
    platform::AtomicFile file(path);
    if (std::filesystem::is_directory(path, error) || !file.open()) {
        writeErrorLine("Failed to open " + path + " for writing.");
        return false;
    }
    uint8_t header[kHeaderSize];
    putInt(header, kMagic);
    putInt(header + 4, static_cast<uint32_t>(kVersion));
    for (size_t i = 0; i < fields.size(); ++i) putInt(header + 8 + 4 * i, static_cast<uint32_t>(fields[i]));
    // commit() fails too when a write failed, and then leaves the old file.
    bool ok = file.write(header, sizeof header);
    ok = ok && file.write(blocks, size);
    ok = file.commit() && ok;
    if (!ok) {
        writeErrorLine("Failed to write " + path + ".");
        return false;
    }
    return true;
}

// Number of cells of a level with these extents, or -1 when an extent is
// negative or the count does not fit a signed 32-bit integer (the random
// ticks count cells in that range).
int64_t cellCount(int64_t width, int64_t depth, int64_t height) {
    if (width < 0 || depth < 0 || height < 0) return -1;
    int64_t cells = width * depth;
    if (cells > std::numeric_limits<int32_t>::max()) return -1;
    cells *= height;
    if (cells > std::numeric_limits<int32_t>::max()) return -1;
    return cells;
}

}  // namespace

Level::Level() : random(std::make_unique<Random>()) {}

// ---- Queries ----

int Level::getTile(int x, int y, int z) const {
    if (!inside(x, y, z)) return 0;
    return blocks[index(x, y, z)];
}

bool Level::isTile(int x, int y, int z) const { return getTile(x, y, z) != 0; }

bool Level::isSolidTile(int x, int y, int z) const {
    Tile* tile = tileFor(getTile(x, y, z));
    return tile != nullptr && tile->isSolid();
}

bool Level::isLightBlocker(int x, int y, int z) const {
    Tile* tile = tileFor(getTile(x, y, z));
    return tile != nullptr && tile->blocksLight();
}

bool Level::isLit(int x, int y, int z) const {
    if (!inside(x, y, z)) return true;
    return y >= lightDepths[column(x, z)];
}

float Level::getBrightness(int x, int y, int z) const { return isLit(x, y, z) ? 1.0f : 0.5f; }

bool Level::isLiquidTile(int id) {
    return id == Tile::water->id || id == Tile::calmWater->id || id == Tile::lava->id || id == Tile::calmLava->id;
}

int Level::getHighestTile(int x, int z) const {
    if (x < 0 || z < 0 || x >= width || z >= depth) return 0;
    for (int y = height - 1; y >= 0; --y) {
        int id = blocks[index(x, y, z)];
        if (id == 0) continue;
        Tile* tile = tileFor(id);
        if (tile == nullptr || tile->getLiquidType() == 0) return y + 1;
    }
    return 0;
}

float Level::getGroundLevel() const { return static_cast<float>(height / 2 - 2); }

float Level::getWaterLevel() const { return static_cast<float>(height / 2); }

// ---- Changes ----

void Level::store(int x, int y, int z, int id) {
    blocks[index(x, y, z)] = static_cast<uint8_t>(id);
    ++blocksVersion;
    if (server != nullptr) server->sendBlockUpdate(x, y, z, id);
    if (blockChangedListener) blockChangedListener(x, y, z, id);
}

bool Level::setTile(int x, int y, int z, int id) {
    if (!inside(x, y, z) || id < 0 || id > 255) return false;

    // Air placed on a side face at the sea's height becomes water, so the
    // sea does not drain out through the border.
    if (id == 0 && (x == 0 || z == 0 || x == width - 1 || z == depth - 1)) {
        float fy = static_cast<float>(y);
        if (fy >= getGroundLevel() && fy < getWaterLevel()) id = Tile::water->id;
    }

    // The cube includes the cell itself: water placed on a sponge removes it.
    if ((id == Tile::water->id || id == Tile::calmWater->id) && spongeWithinReach(*this, x, y, z)) id = 0;

    if (blocks[index(x, y, z)] == id) return false;
    store(x, y, z, id);

    // The hooks may change the level again, recursively; the light depth is
    // computed afterwards so that it sees their result.
    if (Tile* tile = tileFor(id)) tile->onBlockAdded(this, x, y, z);
    notifyNeighbors(x, y, z, id);
    calcLightDepth(x, z);
    return true;
}

bool Level::setTileNoUpdate(int x, int y, int z, int id) {
    if (!inside(x, y, z) || id < 0 || id > 255) return false;
    if (blocks[index(x, y, z)] == id) return false;
    store(x, y, z, id);
    return true;
}

void Level::swap(int x1, int y1, int z1, int x2, int y2, int z2) {
    int t1 = getTile(x1, y1, z1);
    int t2 = getTile(x2, y2, z2);
    setTileNoUpdate(x1, y1, z1, t2);
    setTileNoUpdate(x2, y2, z2, t1);
    notifyNeighbors(x1, y1, z1, t2);
    notifyNeighbors(x2, y2, z2, t1);
}

void Level::neighborChanged(int x, int y, int z, int changedId) {
    if (Tile* tile = tileFor(getTile(x, y, z))) tile->neighborChanged(this, x, y, z, changedId);
}

void Level::notifyNeighbors(int x, int y, int z, int changedId) {
    neighborChanged(x - 1, y, z, changedId);
    neighborChanged(x + 1, y, z, changedId);
    neighborChanged(x, y - 1, z, changedId);
    neighborChanged(x, y + 1, z, changedId);
    neighborChanged(x, y, z - 1, changedId);
    neighborChanged(x, y, z + 1, changedId);
}

void Level::calcLightDepth(int x, int z) {
    int result = 1;
    if (height - 1 <= 0) {
        result = height;
    } else {
        // A light blocker at y = 0 does not count.
        for (int y = height - 1; y >= 1; --y) {
            Tile* tile = tileFor(blocks[index(x, y, z)]);
            if (tile != nullptr && tile->blocksLight()) {
                result = y + 1;
                break;
            }
        }
    }
    lightDepths[column(x, z)] = result;
}

void Level::calcLightDepths(int x0, int z0, int w, int d) {
    // Callers pass a rectangle inside the level; one reaching past the edges
    // is cut to the level rather than writing outside the arrays.
    int x1 = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(x0) + w, width));
    int z1 = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(z0) + d, depth));
    x0 = std::max(x0, 0);
    z0 = std::max(z0, 0);
    w = x1 - x0;
    d = z1 - z0;
    if (w < 1 || d < 1) return;
    if (height - 1 <= 0) {
        for (int x = x0; x < x0 + w; ++x)
            for (int z = z0; z < z0 + d; ++z) lightDepths[column(x, z)] = height;
        return;
    }
    // Every column gets the same depth as calcLightDepth would give it, but
    // the scan runs layer by layer from the top, along the block array,
    // instead of column by column with a stride of a whole layer: over a
    // large level that is the difference between streaming and a cache
    // miss per cell.
    std::array<bool, 256> blocksLight{};
    for (int id = 1; id < 256; ++id) blocksLight[id] = Tile::tiles[id] != nullptr && Tile::tiles[id]->blocksLight();

    for (int z = z0; z < z0 + d; ++z)
        for (int x = x0; x < x0 + w; ++x) lightDepths[column(x, z)] = 0;  // 0: no blocker found yet
    int64_t open = static_cast<int64_t>(w) * d;
    for (int y = height - 1; y >= 1 && open > 0; --y) {
        for (int z = z0; z < z0 + d; ++z) {
            const uint8_t* row = &blocks[index(x0, y, z)];
            for (int x = 0; x < w; ++x) {
                if (blocksLight[row[x]]) {
                    int32_t& depthValue = lightDepths[column(x0 + x, z)];
                    if (depthValue == 0) {
                        depthValue = y + 1;
                        --open;
                    }
                }
            }
        }
    }
    for (int z = z0; z < z0 + d; ++z) {
        for (int x = x0; x < x0 + w; ++x) {
            int32_t& depthValue = lightDepths[column(x, z)];
            if (depthValue == 0) depthValue = 1;
        }
    }
}

void Level::setSpawnPos(int x, int y, int z, int rot) {
    spawnX = x;
    spawnY = y;
    spawnZ = z;
    spawnRot = rot;
}

void Level::setBlockChangedListener(std::function<void(int, int, int, int)> listener) {
    blockChangedListener = std::move(listener);
}

// ---- Ticking and set-up ----

void Level::tick() {
    // Counted in unsigned arithmetic: a server running for years wraps
    // instead of overflowing.
    tickCount = static_cast<int32_t>(static_cast<uint32_t>(tickCount) + 1u);
    if (tickCount % kQueuePassInterval == 0) {
        // Entries appended by the ticks of this pass go to the back and wait
        // for a later pass.
        size_t n = std::min(tickQueue.size(), kQueuePassLimit);
        for (size_t i = 0; i < n && !tickQueue.empty(); ++i) {
            TickEntry entry = tickQueue.front();
            tickQueue.pop_front();
            if (!inside(entry.x, entry.y, entry.z)) continue;
            int id = blocks[index(entry.x, entry.y, entry.z)];
            if (id != entry.tileId) continue;
            if (Tile* tile = tileFor(id)) tile->tick(this, entry.x, entry.y, entry.z, random.get());
        }
    }

    if (randomTicks) {
        // The cell count fits 32 bits (setData and load refuse more), but the
        // carry on top of it might not.
        int64_t total = static_cast<int64_t>(width) * depth * height + randomTickCarry;
        randomTickCarry = static_cast<int32_t>(total % kCellsPerRandomTick);
        int64_t count = total / kCellsPerRandomTick;
        const std::array<bool, 256> ticking = tickingIds();
        Random& r = *random;
        // Each draw lands on a random cell of a block array far larger than
        // the caches, so the loop waits on memory. A copy of the source runs
        // kPrefetchAhead cells ahead and asks for those cells early, so that
        // several reads are under way at once. It is only a hint: the draws
        // and what the ticks do are the same with or without it. A tile tick
        // that draws puts the copy behind by as many outputs, which it skips.
        Random ahead = r.clone();
        const int64_t primed = std::min<int64_t>(count, kPrefetchAhead);
        for (int64_t i = 0; i < primed; ++i) prefetchCell(ahead);
        for (int64_t i = 0; i < count; ++i) {
            int x = r.nextInt(width);
            int y = r.nextInt(height);
            int z = r.nextInt(depth);
            if (i + kPrefetchAhead < count) prefetchCell(ahead);
            int id = blocks[index(x, y, z)];
            if (ticking[id]) {
                const uint64_t before = r.draws();
                Tile::tiles[id]->tick(this, x, y, z, random.get());
                ahead.skip(r.draws() - before);
            }
        }
    }
}

void Level::addToTickNextTick(int x, int y, int z, int tileId) {
    // Only a flood of changes fills the queue; while it lasts, one line says
    // so, and once the queue has drained the next flood is reported again.
    if (tickQueue.empty()) tickQueueOverflowed = false;
    if (tickQueue.size() >= kTickQueueLimit) {
        if (!tickQueueOverflowed) {
            writeErrorLine("Tick queue full (" + std::to_string(kTickQueueLimit) +
                           " entries): dropping scheduled ticks until it empties.");
        }
        tickQueueOverflowed = true;
        return;
    }
    tickQueue.push_back(TickEntry{x, y, z, tileId});
}

void Level::initTransient() {
    lightDepths.assign(static_cast<size_t>(width) * static_cast<size_t>(depth), 0);
    calcLightDepths(0, 0, width, depth);
    tickQueue.clear();
    if (spawnX == 0 && spawnY == 0 && spawnZ == 0) findSpawn();
}

void Level::setData(int width, int height, int depth, const std::vector<uint8_t>& blocks) {
    int64_t cells = cellCount(width, depth, height);
    if (cells < 0 || static_cast<uint64_t>(cells) != blocks.size()) return;
    this->width = width;
    this->height = height;
    this->depth = depth;
    this->blocks = blocks;
    ++blocksVersion;
    lightDepths.assign(static_cast<size_t>(width) * static_cast<size_t>(depth), 0);
    calcLightDepths(0, 0, width, depth);
    tickQueue.clear();
    findSpawn();
}

void Level::findSpawn() {
    Random searchRandom;
    // A level narrower than 2 cells would ask for nextInt(0), a raw 32-bit
    // draw far outside the level; the candidates stay inside instead.
    const int rangeX = std::max(1, width / 2);
    const int rangeZ = std::max(1, depth / 2);
    int x = 0, y = 0, z = 0;
    for (int attempt = 1;; ++attempt) {
        x = width / 4 + searchRandom.nextInt(rangeX);
        z = depth / 4 + searchRandom.nextInt(rangeZ);
        y = getHighestTile(x, z) + 1;
        if (attempt == kSpawnTries) {
            y = -100;
            break;
        }
        if (static_cast<float>(y) > static_cast<float>(height / 2 - 2)) break;
    }
    spawnX = x;
    spawnY = y;
    spawnZ = z;
}

// ---- Level file ----

LevelSnapshot Level::snapshot() const {
    return LevelSnapshot{width, depth, height, spawnX, spawnY, spawnZ, spawnRot, blocks};
}

bool Level::saveSnapshot(const LevelSnapshot& snapshot, const std::string& path) {
    return writeLevelFile(path,
                          {snapshot.width, snapshot.depth, snapshot.height, snapshot.spawnX, snapshot.spawnY,
                           snapshot.spawnZ, snapshot.spawnRot},
                          snapshot.blocks.data(), snapshot.blocks.size());
}

bool Level::save(const std::string& path) const {
    return writeLevelFile(path, {width, depth, height, spawnX, spawnY, spawnZ, spawnRot}, blocks.data(),
                          blocks.size());
}

bool Level::load(const std::string& path) {
    int readError = 0;
    return load(path, readError) == LoadStatus::Loaded;
}

Level::LoadStatus Level::load(const std::string& path, int& readError) {
    readError = 0;
    // A read that fails is reported with the line of the step it broke, as
    // before; only the status tells it apart from a file that holds no level.
    auto unreadable = [&readError](int error) {
        readError = error;
        return LoadStatus::Unreadable;
    };
    platform::InputFile file;
    switch (file.open(path)) {
        case platform::InputFile::Open::Opened:
            break;
        case platform::InputFile::Open::Failed: {
            const int error = errno;
            writeErrorLine("File " + path + " not found for reading.");
            return unreadable(error);
        }
        case platform::InputFile::Open::Missing:
        case platform::InputFile::Open::NotRegular:
            // A directory, a FIFO, a device or a socket holds no level file.
            writeErrorLine("File " + path + " not found for reading.");
            return LoadStatus::Unusable;
    }

    auto invalid = [] {
        writeErrorLine("Invalid level file format or version.");
        return LoadStatus::Unusable;
    };
    // Reads exactly size bytes; otherwise the file's status: short, or a
    // read that failed.
    auto readExactly = [&file, &unreadable, &invalid](void* data, size_t size) -> std::optional<LoadStatus> {
        const int64_t got = file.read(data, size);
        if (got < 0) {
            const int error = errno;
            invalid();
            return unreadable(error);
        }
        if (static_cast<uint64_t>(got) != size) return invalid();
        return std::nullopt;
    };
    uint8_t header[kHeaderSize];
    if (auto failed = readExactly(header, 8)) return *failed;
    if (getInt(header) != kMagic || static_cast<int32_t>(getInt(header + 4)) != kVersion) return invalid();

    // Beyond this point the file claims to be a level; a header that breaks
    // the limits of a valid file is refused before anything is allocated, so
    // a hostile header cannot make the load allocate more than the file holds.
    if (auto failed = readExactly(header + 8, kHeaderSize - 8)) return *failed;
    int32_t fields[7];
    for (int i = 0; i < 7; ++i) fields[i] = static_cast<int32_t>(getInt(header + 8 + 4 * i));
    const int32_t newWidth = fields[0], newDepth = fields[1], newHeight = fields[2];
    if (newWidth < 1 || newDepth < 1 || newHeight < 1) return invalid();
    int64_t cells = cellCount(newWidth, newDepth, newHeight);
    if (cells < 0) return invalid();

    const int64_t fileSize = file.size();
    if (fileSize < 0) {
        const int error = errno;
        invalid();
        return unreadable(error);
    }
    if (fileSize - static_cast<int64_t>(kHeaderSize) < cells) return invalid();

    std::vector<uint8_t> newBlocks(static_cast<size_t>(cells));
    if (auto failed = readExactly(newBlocks.data(), newBlocks.size())) return *failed;

    width = newWidth;
    depth = newDepth;
    height = newHeight;
    spawnX = fields[3];
    spawnY = fields[4];
    spawnZ = fields[5];
    spawnRot = fields[6];
    blocks.swap(newBlocks);
    ++blocksVersion;
    initTransient();
    return LoadStatus::Loaded;
}
