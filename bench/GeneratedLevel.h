#pragma once

#include <cstdint>
#include <vector>

#include "bench/SilentListener.h"
#include "world/Level.h"
#include "world/LevelGen.h"

// The blocks of a level of the server's size (512 x 512 x 64) from the
// generator with a fixed seed, made once per program: a real level, the same
// in every run. The gzip benchmark compresses it; the gzip tests, which may
// build on the benchmarks' pieces, compress it too.
inline const std::vector<uint8_t>& generatedLevel() {
    struct SeededLevelGen : LevelGen {
        SeededLevelGen(LevelLoaderListener* listener, uint32_t seed) : LevelGen(listener, seed) {}
    };
    static const std::vector<uint8_t> blocks = [] {
        SilentListener listener;
        SeededLevelGen gen(&listener, 20240601);
        Level level;
        gen.generateLevel(&level, "server", 512, 512, 64);
        return level.getBlocks();
    }();
    return blocks;
}
