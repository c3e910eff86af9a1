/*
 * The world engine for other programs: twelve C functions exported by their
 * plain names from the shared library tumbleroot-world. A handle owns a
 * complete world: a generator, a level and a 20-ticks-per-second timer.
 *
 * Threads: a handle is used by one thread at a time; distinct handles share
 * nothing but standard output, where generation prints its progress lines.
 *
 * Calling order: create_world_generator; generate_world or
 * load_world_from_file to give the level content; then any mix of set_block,
 * tick_world, get_world_data, the spawn functions and save_world_to_file;
 * destroy_world_generator last. Every WorldData returned is passed to
 * free_world_data exactly once, before or after its handle is destroyed.
 *
 * Unless a function says otherwise, the handle must be live (returned by
 * create_world_generator and not yet destroyed); a null or stale handle is
 * not detected. No C++ exception leaves any of these functions: a failure
 * inside (memory exhausted included) gives the failure form documented for
 * the function, with one line naming the reason on standard error.
 */
#ifndef TUMBLEROOT_WORLD_CORE_API_H
#define TUMBLEROOT_WORLD_CORE_API_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The object behind a handle; callers see only pointers to it. */
typedef struct WorldGeneratorWrapper WorldGeneratorWrapper;

/* A copy of a level's block array, owned by the caller: one tile id per byte
 * at index (y * depth + z) * width + x. Release it with free_world_data. */
typedef struct WorldData {
    uint8_t* data;
    uint64_t size; /* bytes in data */
} WorldData;

/* A level's spawn point and rotation. */
typedef struct SpawnPosition {
    int32_t x;
    int32_t y;
    int32_t z;
    int32_t rot;
} SpawnPosition;

/* Hears every stored change of a cell: its x, y, z and new tile id. Called on
 * the thread that made the change, from inside set_block or tick_world. */
typedef void (*BlockChangedCallback)(int32_t x, int32_t y, int32_t z, int32_t tileId);

/* A new handle with an empty level (no cells); its timer starts counting now.
 * Returns NULL when memory is exhausted. */
WorldGeneratorWrapper* create_world_generator(void);

/* Releases the handle and everything it owns. Block copies handed out earlier
 * stay valid. A null handle does nothing. */
void destroy_world_generator(WorldGeneratorWrapper* handle);

/* Replaces the handle's level with a new world of width (x) x depth (z) x
 * height (y, vertical) cells, printing one progress line per report to
 * standard output, and returns a fresh copy of its blocks (size = width *
 * depth * height). Extents below 1, or more than 23,860,929 cells, are
 * refused: data NULL and size 0, one line on standard error, and the level
 * stays as it was. Memory exhaustion gives the same failure form. */
WorldData generate_world(WorldGeneratorWrapper* handle, int32_t width, int32_t depth,
                         int32_t height);

/* Releases the array of a record returned by generate_world or
 * get_world_data, size 0 included. A record whose data is NULL is ignored. */
void free_world_data(WorldData worldData);

/* A fresh copy of the level's current blocks; size 0 (with data that
 * free_world_data accepts) when the level has no cells yet. A null handle,
 * or memory exhaustion, gives data NULL and size 0. */
WorldData get_world_data(WorldGeneratorWrapper* handle);

/* Places a tile with every world rule (placement hooks, neighbour updates,
 * light). Returns true when the stored id changed; false for a cell outside
 * the level, an id outside 0..255, the id the cell already holds, or a
 * failure inside. */
bool set_block(WorldGeneratorWrapper* handle, int32_t x, int32_t y, int32_t z, int32_t tileId);

/* Stores the callback that hears every stored change, replacing the previous
 * one; NULL removes it. */
void set_block_changed_callback(WorldGeneratorWrapper* handle, BlockChangedCallback callback);

/* Advances the world in real time: runs as many world ticks as are due at 20
 * per second since the previous call (the first call counts from
 * create_world_generator), never more than one second's worth. */
void tick_world(WorldGeneratorWrapper* handle);

/* Writes the level file at path, replacing any file of that name. Returns
 * true when saved; false (with one line on standard error) when the file
 * cannot be written or path is NULL. */
bool save_world_to_file(WorldGeneratorWrapper* handle, const char* path);

/* Reads the level file at path, adopting its extents, spawn and blocks.
 * Returns true when loaded; false (with one line on standard error, the
 * level unchanged) for a missing file, a file of the wrong form, or a NULL
 * path. */
bool load_world_from_file(WorldGeneratorWrapper* handle, const char* path);

/* The level's spawn x, y, z and rotation; all four 0 for a null handle. */
SpawnPosition get_spawn_position(WorldGeneratorWrapper* handle);

/* Stores the spawn point and rotation, nothing else. A null handle does
 * nothing. */
void set_spawn_position(WorldGeneratorWrapper* handle, int32_t x, int32_t y, int32_t z,
                        int32_t rot);

#ifdef __cplusplus
}
#endif

#endif
