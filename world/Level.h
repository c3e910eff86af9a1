#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "world/LevelServer.h"
#include "world/Random.h"

// A scheduled tile tick: the cell to tick and the id the cell must still hold
// when the entry comes up, or the entry is dropped.
struct TickEntry {
    int32_t x, y, z, tileId;
};

// Everything the level file holds, copied out of a level so that it can be
// written without the level (and whatever lock guards it) being held.
struct LevelSnapshot {
    int32_t width, depth, height, spawnX, spawnY, spawnZ, spawnRot;
    std::vector<uint8_t> blocks;
};

// The world: width (x) × height (y, vertical) × depth (z) cells of one tile id
// each, a light depth per column, the spawn point, the scheduled-tick queue
// and the random-tick state.
//
// Not thread-safe: one thread changes and ticks it (the server loop); readers
// on other threads (the savers) must be serialised with those changes by the
// owner. Every tile hook and every report runs synchronously on the thread
// that made the change.
//
// Cells outside the level read as air and are never written.
class Level {
public:
    // An empty level: no cells until load() or setData().
    Level();

    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

    // ---- Queries (never change the level) ----

    // Whether (x, y, z) is a cell of the level.
    bool inside(int x, int y, int z) const {
        return x >= 0 && y >= 0 && z >= 0 && x < width && y < height && z < depth;
    }
    // The cell's tile id 0..255; 0 outside.
    int getTile(int x, int y, int z) const;
    // The cell is inside and not air.
    bool isTile(int x, int y, int z) const;
    // The cell's tile object is solid; false for air, ids without an object
    // and outside.
    bool isSolidTile(int x, int y, int z) const;
    // The cell's tile object blocks light; false as above.
    bool isLightBlocker(int x, int y, int z) const;
    // y is at or above the column's light depth; true outside.
    bool isLit(int x, int y, int z) const;
    // 0.5 for an unlit cell inside the level, else 1.0.
    float getBrightness(int x, int y, int z) const;
    // id is water, calm water, lava or calm lava.
    static bool isLiquidTile(int id);
    // 1 + y of the column's highest cell that is neither air nor a liquid;
    // 0 when there is none or the column is outside.
    int getHighestTile(int x, int z) const;
    // height / 2 - 2 and height / 2 (integer division).
    float getGroundLevel() const;
    float getWaterLevel() const;
    // The block array itself, index (y * depth + z) * width + x.
    const std::vector<uint8_t>& getBlocks() const { return blocks; }
    // A number that grows with every stored change of a cell and with every
    // adoption of a whole new block array (setData, load), so two equal
    // readings mean the block array did not change in between (anything
    // derived from it, such as a compressed copy, is still current). Starts
    // at 0; never repeats within the life of the level. Changes that store
    // nothing (the cell already holds the id, a cell outside, a refused
    // setData or load) leave it as it is. Read it under the same rules as
    // the block array.
    uint64_t version() const { return blocksVersion; }

    // ---- Changes ----

    // Places a tile with every world rule: side-border water, the sponge
    // rule, the report, the tile's placement hook, the six neighbour
    // notifications (-x, +x, -y, +y, -z, +z) and the column's light depth.
    // Returns true when the stored id changed; false outside, for an id
    // outside 0..255 (nothing stored or reported) and when the cell already
    // holds the id.
    bool setTile(int x, int y, int z, int id);
    // Stores and reports the id with no rule, hook, notification or light
    // update. Returns true when the stored id changed; false as for setTile.
    bool setTileNoUpdate(int x, int y, int z, int id);
    // Exchanges the ids of two cells (each stored and reported as by
    // setTileNoUpdate) and then notifies the six neighbours of the first
    // cell with its new id, then those of the second.
    void swap(int x1, int y1, int z1, int x2, int y2, int z2);
    // Tells the tile at (x, y, z), if the cell is inside and its id has a
    // tile object, that a neighbour now holds changedId.
    void neighborChanged(int x, int y, int z, int changedId);
    // Recomputes the light depth of every column x0 <= x < x0 + w,
    // z0 <= z < z0 + d (a rectangle inside the level); nothing when w < 1
    // or d < 1.
    void calcLightDepths(int x0, int z0, int w, int d);
    // Stores the spawn point; no check, no report.
    void setSpawnPos(int x, int y, int z, int rot);
    // Replaces the listener that hears every stored change (x, y, z, id),
    // right after the change is reported to the server.
    void setBlockChangedListener(std::function<void(int, int, int, int)> listener);

    // ---- Ticking and set-up ----

    // The most entries the tick queue holds; addToTickNextTick drops the
    // rest. Measured with bench/TickQueueMeasure.cpp on four generated
    // 512 x 512 x 64 worlds with random ticks on, the queue was at its longest
    // 0 entries in ten minutes with nobody playing, 2 to 20 while a player
    // tunnels into a lake at 5 blocks a second, 33 to 42 while one digs out a
    // lake's floor at 20 a second, and 1002 while a lake floods a cave of
    // 9,300 cells. 262,144 entries (4 MiB) is over 250 times that, and the
    // queue passes work a full queue off in about a minute.
    static constexpr size_t kTickQueueLimit = 262144;

    // One world tick: every fifth tick a pass over at most 1000 queued
    // entries, then (while randomTicks is set) one random tick per 200 cells.
    void tick();
    // Appends an entry to the back of the tick queue, unless the queue holds
    // kTickQueueLimit entries already: then the entry is dropped, and the
    // first entry dropped since the queue was last empty writes one line to
    // standard error.
    void addToTickNextTick(int x, int y, int z, int tileId);
    // Calls of tick() so far, wrapping past the largest 32-bit value.
    int32_t getTickCount() const { return tickCount; }
    // Rebuilds the light depths, clears the queue and searches a spawn when
    // spawnX, spawnY and spawnZ are all 0.
    void initTransient();
    // Adopts new extents (note: height before depth) and a copy of blocks,
    // rebuilds the light depths, clears the queue and searches a spawn.
    // An array whose length is not width * depth * height, an extent below
    // 0 or a cell count beyond a signed 32-bit integer leaves the level
    // unchanged.
    void setData(int width, int height, int depth, const std::vector<uint8_t>& blocks);
    // Searches a spawn column in the middle half of the level with a fresh
    // Random and stores spawnX, spawnY, spawnZ (y = -100 when 1000 tries
    // found no column high enough).
    void findSpawn();

    // ---- Level file ----

    // Writes the level file at path, replacing any file of that name only
    // once the whole file is on disk. Returns false, with one line on
    // standard error, when the file cannot be created or written; an
    // existing file then stays as it was.
    bool save(const std::string& path) const;
    // Reads the level file at path and then runs initTransient(). Returns
    // false, with one line on standard error and the level unchanged, when
    // the file is missing, is no regular file, cannot be read, has the wrong
    // magic or version, or breaks the limits of a valid file (an extent
    // below 1, a cell count beyond a signed 32-bit integer, fewer block
    // bytes than the extents need). Never allocates more than the file
    // holds, and never waits for a writer (a FIFO at the path is refused
    // unopened).
    bool load(const std::string& path);

    // Why a load did not take the file.
    enum class LoadStatus {
        Loaded,      // the level was taken from the file
        Unusable,    // missing, no regular file, or read and found to hold no valid level
        Unreadable,  // could not be opened or read: no permission, an I/O error
    };
    // load(), with the same line and the same effect on the level, but
    // telling a file that could not be read (whose contents may be fine)
    // from one that holds no level. For Unreadable, readError is the errno
    // of the failed call; otherwise 0.
    LoadStatus load(const std::string& path, int& readError);
    // A copy of what the level file holds.
    LevelSnapshot snapshot() const;
    // Writes exactly the file that save() writes for the level the snapshot
    // was taken of, with the same messages and results.
    static bool saveSnapshot(const LevelSnapshot& snapshot, const std::string& path);

    // ---- Fields ----

    std::unique_ptr<Random> random;     // drives the random ticks; passed to every tile tick
    std::deque<TickEntry> tickQueue;    // scheduled tile ticks, oldest first
    // Called with (x, y, z, id) right after every reported change; may be empty.
    std::function<void(int, int, int, int)> blockChangedListener;
    int32_t width = 0;   // x extent
    int32_t depth = 0;   // z extent
    int32_t height = 0;  // y extent (vertical)
    bool randomTicks = true;           // random tile ticks run only while set
    LevelServer* server = nullptr;     // not owned; receives every stored change
    int32_t spawnX = 0, spawnY = 0, spawnZ = 0, spawnRot = 0;

    // Filled by the generator; nothing reads them and the file does not hold them.
    std::string name;
    std::string creator;
    int64_t createTime = 0;  // seconds since the epoch

private:
    size_t index(int x, int y, int z) const {
        return (static_cast<size_t>(y) * depth + z) * width + x;
    }
    // The column's slot in lightDepths.
    size_t column(int x, int z) const { return static_cast<size_t>(x) + static_cast<size_t>(z) * width; }
    // Stores, reports and notifies the listener; the common tail of every change.
    void store(int x, int y, int z, int id);
    void notifyNeighbors(int x, int y, int z, int changedId);
    void calcLightDepth(int x, int z);
    // Draws a cell as a random tick does and asks for it from memory.
    void prefetchCell(Random& source) const {
        const int x = source.nextInt(width);
        const int y = source.nextInt(height);
        const int z = source.nextInt(depth);
        __builtin_prefetch(blocks.data() + index(x, y, z));
    }

    int32_t randomTickCarry = 0;  // random-tick budget carried to the next tick
    int32_t tickCount = 0;        // calls of tick()
    uint64_t blocksVersion = 0;   // see version(); 2^64 changes never happen, so no wrap
    bool tickQueueOverflowed = false;  // entries were dropped since the queue was last empty
    std::vector<uint8_t> blocks;
    std::vector<int32_t> lightDepths;  // column (x, z) at x + z * width
};
