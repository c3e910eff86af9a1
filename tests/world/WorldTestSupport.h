#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "world/Level.h"
#include "world/LevelServer.h"
#include "world/Tile.h"

namespace worldtest {

// Records every report the level makes, in order.
class RecordingServer : public LevelServer {
public:
    void sendBlockUpdate(int x, int y, int z, int tileId) override { updates.push_back({x, y, z, tileId}); }
    std::vector<std::array<int, 4>> updates;
};

// A tile that writes every hook call into a shared log, so that tests can see
// which hooks the level calls and in which order. It takes a free id for the
// life of the test and gives it back afterwards.
class ProbeTile : public Tile {
public:
    explicit ProbeTile(std::vector<std::string>& log, int id = 250) : Tile(id), log(log) {}
    ~ProbeTile() { tiles[id] = nullptr; }

    void tick(Level*, int x, int y, int z, Random*) override { log.push_back(call("tick", x, y, z)); }
    void neighborChanged(Level*, int x, int y, int z, int changedId) override {
        log.push_back(call("neighbor", x, y, z) + " " + std::to_string(changedId));
    }
    void onBlockAdded(Level*, int x, int y, int z) override { log.push_back(call("added", x, y, z)); }

    static std::string call(const char* what, int x, int y, int z) {
        return std::string(what) + " " + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(z);
    }

    std::vector<std::string>& log;
};

// A level of the given extents (note: width, height, depth) filled with one id.
inline void fill(Level& level, int width, int height, int depth, int id) {
    level.setData(width, height, depth,
                  std::vector<uint8_t>(static_cast<size_t>(width) * height * depth, static_cast<uint8_t>(id)));
}

// Fills the box x0..x1, y0..y1, z0..z1 (inclusive) without rules or hooks.
inline void fillBox(Level& level, int x0, int y0, int z0, int x1, int y1, int z1, int id) {
    for (int x = x0; x <= x1; ++x)
        for (int y = y0; y <= y1; ++y)
            for (int z = z0; z <= z1; ++z) level.setTileNoUpdate(x, y, z, id);
}

}  // namespace worldtest
