#include "world/core_api.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "world/Level.h"
#include "world/LevelGen.h"
#include "world/WorldGeneratorWrapper.h"

// The callers are foreign programs: no C++ exception may unwind into them.
// Every function that can fail inside runs its body through guarded(), which
// turns any exception into one line on standard error and the function's
// failure result.

namespace {

void reportFailure(const char* function, const char* reason) {
    std::fprintf(stderr, "%s: %s\n", function, reason);
    std::fflush(stderr);
}

template <typename Result, typename Body>
Result guarded(const char* function, Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        reportFailure(function, e.what());
    } catch (...) {
        reportFailure(function, "unknown error");
    }
    return failure;
}

template <typename Body>
void guardedVoid(const char* function, Body&& body) noexcept {
    guarded(function, 0, [&] {
        body();
        return 0;
    });
}

// A copy the caller owns; new[] of zero bytes still gives a pointer that
// free_world_data can release.
WorldData copyBlocks(const Level& level) {
    const std::vector<uint8_t>& blocks = level.getBlocks();
    uint8_t* data = new uint8_t[blocks.size()];
    std::copy(blocks.begin(), blocks.end(), data);
    return WorldData{data, static_cast<uint64_t>(blocks.size())};
}

constexpr WorldData kNoWorldData{nullptr, 0};

}  // namespace

extern "C" {

WorldGeneratorWrapper* create_world_generator(void) {
    return guarded("create_world_generator", static_cast<WorldGeneratorWrapper*>(nullptr),
                   [] { return new WorldGeneratorWrapper(); });
}

void destroy_world_generator(WorldGeneratorWrapper* handle) { delete handle; }

WorldData generate_world(WorldGeneratorWrapper* handle, int32_t width, int32_t depth,
                         int32_t height) {
    // The generator refuses bad extents before it touches the level, so a
    // refusal leaves the earlier world in place.
    return guarded("generate_world", kNoWorldData, [&] {
        handle->levelGen->generateLevel(handle->level.get(), "server", width, depth, height);
        return copyBlocks(*handle->level);
    });
}

void free_world_data(WorldData worldData) { delete[] worldData.data; }

WorldData get_world_data(WorldGeneratorWrapper* handle) {
    if (handle == nullptr) return kNoWorldData;
    return guarded("get_world_data", kNoWorldData, [&] { return copyBlocks(*handle->level); });
}

bool set_block(WorldGeneratorWrapper* handle, int32_t x, int32_t y, int32_t z, int32_t tileId) {
    return guarded("set_block", false, [&] { return handle->level->setTile(x, y, z, tileId); });
}

void set_block_changed_callback(WorldGeneratorWrapper* handle, BlockChangedCallback callback) {
    handle->blockChangedCallback = callback;
}

void tick_world(WorldGeneratorWrapper* handle) {
    guardedVoid("tick_world", [&] {
        handle->timer->advanceTime();
        for (int32_t i = 0; i < handle->timer->ticks; ++i) handle->level->tick();
    });
}

bool save_world_to_file(WorldGeneratorWrapper* handle, const char* path) {
    if (path == nullptr) {
        reportFailure("save_world_to_file", "no path given");
        return false;
    }
    return guarded("save_world_to_file", false, [&] { return handle->level->save(path); });
}

bool load_world_from_file(WorldGeneratorWrapper* handle, const char* path) {
    if (path == nullptr) {
        reportFailure("load_world_from_file", "no path given");
        return false;
    }
    return guarded("load_world_from_file", false, [&] { return handle->level->load(path); });
}

SpawnPosition get_spawn_position(WorldGeneratorWrapper* handle) {
    if (handle == nullptr) return SpawnPosition{0, 0, 0, 0};
    const Level& level = *handle->level;
    return SpawnPosition{level.spawnX, level.spawnY, level.spawnZ, level.spawnRot};
}

void set_spawn_position(WorldGeneratorWrapper* handle, int32_t x, int32_t y, int32_t z,
                        int32_t rot) {
    if (handle == nullptr) return;
    handle->level->setSpawnPos(x, y, z, rot);
}

}  // extern "C"
