#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "world/Level.h"
#include "world/Tile.h"

namespace {

constexpr int kWidth = 512, kDepth = 512, kHeight = 64;

// A plausible world of the server's size: rolling ground of rock, dirt and
// grass between y = 22 and 42, calm water up to y = 31 in the low parts with
// sand on its shores, flowers on some of the grass, flowing water on a share
// of the lake surface and a few springs on the hills.
std::vector<uint8_t> layeredWorld() {
    std::vector<uint8_t> blocks(static_cast<size_t>(kWidth) * kDepth * kHeight, 0);
    auto at = [&](int x, int y, int z) -> uint8_t& { return blocks[(static_cast<size_t>(y) * kDepth + z) * kWidth + x]; };
    for (int z = 0; z < kDepth; ++z) {
        for (int x = 0; x < kWidth; ++x) {
            int ground = 32 + static_cast<int>(7.0 * std::sin(x / 23.0) * std::cos(z / 31.0) + 3.0 * std::sin((x + z) / 11.0));
            for (int y = 0; y <= ground; ++y) {
                uint8_t id = static_cast<uint8_t>(Tile::rock->id);
                if (y > ground - 4) id = static_cast<uint8_t>(Tile::dirt->id);
                if (y == ground) {
                    if (ground >= 33) id = static_cast<uint8_t>(Tile::grass->id);
                    else if (ground >= 29) id = static_cast<uint8_t>(Tile::sand->id);
                }
                at(x, y, z) = id;
            }
            for (int y = ground + 1; y <= 31; ++y) at(x, y, z) = static_cast<uint8_t>(Tile::calmWater->id);
            if (ground < 31 && (x * 7 + z * 13) % 97 == 0) at(x, 31, z) = static_cast<uint8_t>(Tile::water->id);
            // Springs on the hills keep the scheduled-tick queue busy as they run downhill.
            if (ground >= 36 && x % 64 == 32 && z % 64 == 32) {
                at(x, ground + 1, z) = static_cast<uint8_t>(Tile::water->id);
            } else if (ground >= 33 && ground + 1 < kHeight && (x * 31 + z * 17) % 23 == 0) {
                at(x, ground + 1, z) = static_cast<uint8_t>((x + z) % 2 ? Tile::redFlower->id : Tile::yellowFlower->id);
            }
        }
    }
    return blocks;
}

Level& sharedLevel() {
    static std::unique_ptr<Level> level = [] {
        auto made = std::make_unique<Level>();
        made->setData(kWidth, kHeight, kDepth, layeredWorld());
        return made;
    }();
    return *level;
}

// A private directory for the file, removed when the program ends.
char benchDirPath[] = "/tmp/level-bench-XXXXXX";

void removeBenchDir() {
    std::remove((std::string(benchDirPath) + "/level.dat").c_str());
    ::rmdir(benchDirPath);
}

std::string benchDir() {
    static bool made = [] {
        if (::mkdtemp(benchDirPath) == nullptr) std::abort();
        std::atexit(removeBenchDir);
        return true;
    }();
    (void)made;
    return benchDirPath;
}

void BM_LevelTick(benchmark::State& state) {
    Level& level = sharedLevel();
    level.randomTicks = true;
    for (auto _ : state) level.tick();
    state.counters["queue"] = static_cast<double>(level.tickQueue.size());
}
BENCHMARK(BM_LevelTick)->Unit(benchmark::kMillisecond)->Iterations(200)->Repetitions(15)->ReportAggregatesOnly(true);

void BM_LevelSave(benchmark::State& state) {
    Level& level = sharedLevel();
    const std::string path = benchDir() + "/level.dat";
    for (auto _ : state) {
        if (!level.save(path)) state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_LevelSave)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_LevelLoad(benchmark::State& state) {
    const std::string path = benchDir() + "/level.dat";
    if (!sharedLevel().save(path)) {
        state.SkipWithError("save failed");
        return;
    }
    Level level;
    for (auto _ : state) {
        if (!level.load(path)) state.SkipWithError("load failed");
    }
}
BENCHMARK(BM_LevelLoad)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
